// The one object that makes talvick into talvick-e2e: before anything else runs it reads the
// test file named by "--test-setup FILE" into the in-process tables (the endpoints table with
// its extra CA and host-to-loopback map). The file is JSON:
//   {"endpoints": {"slack_api": "https://127.0.0.1:4431", …},
//    "extraCaFile": "/tmp/…/ca.pem", "loopbackPorts": {"team.atlassian.net": 4432},
//    "publicAddresses": ["127.0.0.2"],
//    "updateKey": "…", "updateTimes": {"firstTurnMs": 3000, "turnMs": 3000},
//    "mailCheckMs": 3000, "checkPeriodsMs": {"web": 3000, "trello": 2000},
//    "hiddenPageDropMs": 2000}
// (the update server is the endpoint "talvick_updates"; "updateKey" is the base64 of a minisign
// public-key file that replaces the build's, "updateTimes" the update loop's turns, "mailCheckMs"
// the check period of every mail trigger, whatever its "every" says; "checkPeriodsMs" the same
// for the trigger families it names: "web" for the feed and page triggers, and the service
// families whose triggers read "every" as minutes, by family name; "hiddenPageDropMs" how long
// the main window stays hidden before its page is let go).
// "seedAccounts" lists accounts the test's user connected earlier: {"id", "provider", "subject",
// "displayName", "email", "clientId", "scopes", "secret", "statusMessage"} (the secret is the
// keychain record's text; a status message marks an account whose sign-in was refused before);
// they are stored once the accounts service stands, before the window opens.
// "netHelper": {"root": DIR, "program": PATH, "countLoopback": true} puts the network helper's
// files under DIR and runs PATH (the test runs as root) where the desktop would run
// talvick-nethelper through pkexec; the service it starts counts loopback traffic.
// A file that does not read stops the program: a test must never run against the real services.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/update_config.h"
#include "core/diag.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "core/time.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/renew.h"
#include "pipelines/email/trigger_types.h"
#include "pipelines/nodes/web/pacing.h"
#include "pipelines/registry/node_ops.h"
#include "connections/net_helper.h"

namespace talvick::app {

namespace {

std::vector<core::Json>& seeded_accounts() {
  static std::vector<core::Json> accounts;
  return accounts;
}

[[noreturn]] void refuse(const std::string& why) {
  core::diag("talvick-e2e: ", why);
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse("can't read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void load(const std::string& path) {
  auto json = core::parse_json(read_file(path));
  if (!json || !json->is_object()) refuse(path + " isn't a JSON object");
  core::Endpoints table;
  if (auto it = json->find("endpoints"); it != json->end()) {
    if (!it->is_object()) refuse("\"endpoints\" isn't an object");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string() || !core::set_endpoint(table, name, value.get<std::string>()))
        refuse("unknown endpoint " + name);
    }
  }
  if (auto it = json->find("extraCaFile"); it != json->end() && it->is_string())
    table.test.extra_ca_pem = read_file(it->get<std::string>());
  if (auto it = json->find("loopbackPorts"); it != json->end() && it->is_object()) {
    for (const auto& [host, port] : it->items()) {
      if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 65535)
        refuse("bad port for " + host);
      table.test.loopback_ports[host] = static_cast<std::uint16_t>(port.get<std::uint64_t>());
    }
  }
  if (auto it = json->find("publicAddresses"); it != json->end()) {
    if (!it->is_array()) refuse("\"publicAddresses\" isn't a list");
    for (const auto& ip : *it) {
      if (!ip.is_string() || !ip.get<std::string>().starts_with("127.") || ip.get<std::string>() == "127.0.0.1")
        refuse("\"publicAddresses\" takes loopback addresses other than 127.0.0.1");
      table.test.public_addresses.insert(ip.get<std::string>());
    }
  }
  core::set_endpoints(std::move(table));
  if (auto it = json->find("seedAccounts"); it != json->end()) {
    if (!it->is_array()) refuse("\"seedAccounts\" isn't a list");
    for (const auto& account : *it) {
      if (!account.is_object() || !account.contains("id") || !account.contains("provider"))
        refuse("a seeded account needs an id and a provider");
      seeded_accounts().push_back(account);
    }
  }
  if (auto it = json->find("updateKey"); it != json->end()) {
    if (!it->is_string()) refuse("\"updateKey\" isn't a text");
    set_updater_public_key(it->get<std::string>());
  }
  if (auto it = json->find("updateTimes"); it != json->end()) {
    const auto ms = [&](const char* name) {
      auto v = it->find(name);
      if (!it->is_object() || v == it->end() || !v->is_number_unsigned())
        refuse(std::string("\"updateTimes\" needs ") + name);
      return static_cast<core::Millis>(v->get<std::uint64_t>());
    };
    set_update_loop_times(ms("firstTurnMs"), ms("turnMs"));
  }
  if (auto it = json->find("hiddenPageDropMs"); it != json->end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 200)
      refuse("\"hiddenPageDropMs\" takes milliseconds, at least 200");
    set_hidden_page_drop_after(std::chrono::milliseconds(it->get<std::uint64_t>()));
  }
  if (auto it = json->find("mailCheckMs"); it != json->end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 500)
      refuse("\"mailCheckMs\" takes milliseconds, at least 500");
    pipelines::email::set_email_check_period_for_tests(it->get<std::uint64_t>());
  }
  if (auto it = json->find("checkPeriodsMs"); it != json->end()) {
    if (!it->is_object()) refuse("\"checkPeriodsMs\" takes an object of family names");
    for (const auto& [family, ms] : it->items()) {
      if (!ms.is_number_unsigned() || ms.get<std::uint64_t>() < 500)
        refuse("\"checkPeriodsMs\" takes milliseconds, at least 500");
      if (family == "web")
        pipelines::nodes::web::set_web_check_period_for_tests(ms.get<std::uint64_t>());
      else if (pipelines::registry::has_test_check_period(family))
        pipelines::registry::set_check_period_for_tests(family, ms.get<std::uint64_t>());
      else
        refuse("\"checkPeriodsMs\" names an unknown family: " + family);
    }
  }
  if (auto it = json->find("netHelper"); it != json->end()) {
    if (!it->is_object() || !it->contains("root") || !it->contains("program") ||
        !(*it)["root"].is_string() || !(*it)["program"].is_string())
      refuse("\"netHelper\" takes {\"root\", \"program\"}");
    connections::set_helper_test_setup({(*it)["root"].get<std::string>(),
                                        (*it)["program"].get<std::string>(),
                                        it->value("countLoopback", false)});
  }
}

}  // namespace

void seed_test_accounts(pipelines::auth::AccountsContext& accounts) {
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::system_clock().now_ms()));
  for (const auto& seed : seeded_accounts()) {
    pipelines::auth::Account a;
    a.id = seed.value("id", "");
    a.provider = seed.value("provider", "");
    a.subject = seed.value("subject", a.id);
    a.display_name = seed.value("displayName", "");
    a.email = seed.value("email", "");
    a.client_id = seed.value("clientId", "");
    a.scopes = seed.value("scopes", std::vector<std::string>{});
    if (seed.contains("statusMessage")) {
      a.needs_relogin = true;
      a.status_message = seed["statusMessage"].get<std::string>();
    }
    a.created_ms = a.updated_ms = a.signed_in_ms = a.last_refreshed_ms = now;
    if (seed.contains("secret") && accounts.secrets)
      if (auto set = accounts.secrets->set(pipelines::auth::account_secret_entry(a.id), seed["secret"].get<std::string>()); !set)
        refuse("can't seed the keychain: " + set.error().message);
    if (!accounts.store) refuse("can't seed accounts without the pipelines store");
    if (auto saved = pipelines::auth::save_account(*accounts.store, a); !saved)
      refuse("can't seed an account: " + saved.error().message);
  }
}

std::vector<std::string> load_test_setup(std::vector<std::string> args) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--test-setup" && i + 1 < args.size()) {
      load(args[++i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  return rest;
}

}  // namespace talvick::app
