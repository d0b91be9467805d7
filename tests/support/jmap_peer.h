// A JMAP server of ours for tests (pipelines/jmap/testdata/jmap_server.py, Python's http.server
// over TLS on 127.0.0.1), playing Fastmail's API for one account, and the wiring that sends a
// test host's account calls through the real accounts service to it with a Fastmail token
// account.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::test {

struct JmapServerOptions {
  std::string token = "fm-test-token";
  std::string user = "ann@example.com";
  std::uint16_t smtp_port = 0;  // where submissions are relayed; 0: recorded only
};

class JmapServer {
 public:
  JmapServer(const IssuedCertificate& cert, JmapServerOptions options = {})
      : dir_("talvick-jmap-"), port_(free_port()), options_(options) {
    const auto& d = dir_.path();
    std::ofstream(d / "cert.pem") << cert.cert_pem;
    std::ofstream(d / "key.pem") << cert.key_pem;
    const std::string script =
        std::string(TALVICK_SOURCE_DIR) + "/pipelines/jmap/testdata/jmap_server.py";
    std::map<std::string, std::string> env{{"JMAP_DIR", d.string()},
                                           {"JMAP_TOKEN", options.token},
                                           {"JMAP_USER", options.user}};
    if (options.smtp_port) env["JMAP_SMTP_PORT"] = std::to_string(options.smtp_port);
    // The server ends without a word when its port was taken first.
    ready_ = start_on_free_ports(
        [&] {
          env["JMAP_PORT"] = std::to_string(port_);
          process_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", script}, env);
          return process_->read_line().value_or("") == "ready";
        },
        port_);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const JmapServerOptions& options() const { return options_; }

  // Puts an email into a mailbox (by name) before the next request is answered.
  void add_email(const std::string& mailbox, const std::string& raw,
                 core::Json keywords = core::Json::object(), std::string received_at = "") {
    core::Json seed{{"mailbox", mailbox}, {"raw", raw}, {"keywords", std::move(keywords)}};
    if (!received_at.empty()) seed["receivedAt"] = received_at;
    std::ofstream(dir_.path() / ("add-" + std::to_string(1000000 + ++added_) + ".json"))
        << core::to_json_text(seed);
  }
  // Replaces the steering file (see the script's notes).
  void control(const core::Json& value) {
    std::ofstream(dir_.path() / "control.json") << core::to_json_text(value);
  }
  // One line per request the server answered ("GET session", "POST api Email/get", …).
  [[nodiscard]] std::vector<std::string> requests() const {
    std::ifstream in(dir_.path() / "requests.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_requests() { std::filesystem::remove(dir_.path() / "requests.txt"); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  JmapServerOptions options_;
  std::unique_ptr<Peer> process_;
  bool ready_ = false;
  int added_ = 0;
};

// What an SMTP sink's event lines say was delivered: the envelope's recipients and the last
// message's bytes.
struct Delivery {
  std::vector<std::string> recipients;
  std::string data;
};
inline Delivery delivery_of(const std::vector<std::string>& events) {
  Delivery d;
  for (const auto& line : events) {
    if (line.starts_with("RCPT ")) d.recipients.push_back(line.substr(5));
    if (line.starts_with("DATA ")) d.data = core::base64_decode(line.substr(5)).value_or("");
  }
  return d;
}

// The accounts service of a test, with one Fastmail account signed in with a pasted token,
// pointed at a JMAP server; `connect` makes a test host send its account calls through it.
class FastmailAccounts {
 public:
  explicit FastmailAccounts(TestCa& ca, JmapServerOptions options = {})
      : server_(ca.issue(), options),
        endpoints_([&](core::Endpoints& e) {
          e.fastmail_api = server_.origin();
          e.fastmail_content = server_.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }),
        shared_(pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
            pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir_), 0},
            std::nullopt))) {
    accounts_->store = shared_;
    accounts_->secrets = keychain_;
    accounts_->http = std::make_shared<core::HttpClient>(runtime_);
    pipelines::auth::Account a;
    a.id = kAccount;
    a.provider = "fastmail";
    a.subject = "sub-fm";
    a.display_name = "Ann";
    a.email = options.user;
    a.client_id = "personal-access-token";
    a.created_ms = 1000;
    a.updated_ms = 1000;
    (void)pipelines::auth::save_account(*shared_, a);
    (void)keychain_->set(pipelines::auth::account_secret_entry(a.id),
                         R"({"clientId":"personal-access-token","accessToken":")" + options.token +
                             "\"}");
  }
  ~FastmailAccounts() { accounts_->http.reset(); }

  static constexpr const char* kAccount = "fm1";

  void connect(pipelines::engine::TestHost& host) {
    host.on_account_call = [this](const std::string& id, pipelines::engine::ApiRequest request) {
      return runtime_.block_on(
          pipelines::auth::send_account_request(accounts_, id, std::move(request), 1'800'000'000'000));
    };
  }
  [[nodiscard]] JmapServer& server() { return server_; }

 private:
  JmapServer server_;
  ScopedEndpoints endpoints_;
  pipelines::store::testing::TempDir dir_;
  std::shared_ptr<pipelines::store::SharedStore> shared_;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain_ =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<pipelines::auth::AccountsContext> accounts_ =
      std::make_shared<pipelines::auth::AccountsContext>();
  core::Runtime runtime_{2, 1};
};

}  // namespace talvick::test
