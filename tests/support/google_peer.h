// Our Google fake (tests/fakes/google_fake.py, Python over TLS on 127.0.0.1 with the run's CA)
// and the wiring that sends a test host's account calls through the real accounts service to it
// with a signed-in Google account. The fake is steered through its control port.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/oauth.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/renew.h"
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

class GoogleFake {
 public:
  // `script`: a fake under tests/fakes on the same base (the Graph fake shares this wiring).
  explicit GoogleFake(const IssuedCertificate& cert, const std::string& script_name = "google_fake.py")
      : dir_("talvick-google-"), port_(free_port()), control_port_(free_port()) {
    const auto& d = dir_.path();
    std::ofstream(d / "cert.pem") << cert.cert_pem;
    std::ofstream(d / "key.pem") << cert.key_pem;
    const std::string script = std::string(TALVICK_SOURCE_DIR) + "/tests/fakes/" + script_name;
    // The fake ends at once when one of its ports was taken first.
    ready_ = start_on_free_ports(
        [&] {
          process_ = std::make_unique<Peer>(std::vector<std::string>{
              "/usr/bin/python3", script, std::to_string(port_), std::to_string(control_port_),
              (d / "cert.pem").string(), (d / "key.pem").string()});
          return process_->read_line().value_or("") == "ready";
        },
        port_, control_port_);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  // One call of the control port; null when it can't be reached.
  core::Json control(const std::string& path, const core::Json& arg = nullptr) const {
    const std::string body = arg.is_null() ? std::string() : arg.dump();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return nullptr;
    sockaddr_in address = loopback_address(control_port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return nullptr;
    }
    const std::string request = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t start = answer.find("\r\n\r\n");
    if (start == std::string::npos) return nullptr;
    return core::Json::parse(answer.substr(start + 4), nullptr, false);
  }
  // Puts a raw message into the mailbox; its Gmail id.
  std::string seed(const std::string& raw, core::Json labels = {"INBOX", "UNREAD"}) const {
    return control("/seed", {{"raw", raw}, {"labels", std::move(labels)}}).value("id", "");
  }
  void fault(const core::Json& fault) const { (void)control("/fault", fault); }
  [[nodiscard]] core::Json log() const { return control("/log"); }
  void forget_log() const { (void)control("/forget-log"); }
  [[nodiscard]] core::Json state() const { return control("/state"); }
  // The paths of the logged requests (with their status), in order.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> out;
    const core::Json entries = log();
    if (!entries.is_array()) return out;
    for (const auto& e : entries)
      out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>() + " " +
                    std::to_string(e["status"].get<int>()));
    return out;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::uint16_t control_port_;
  std::unique_ptr<Peer> process_;
  bool ready_ = false;
};

// The accounts service of a test with one Google account signed in with the built-in client,
// its token issued by the fake; `connect` makes a test host send its account calls through it.
class GoogleAccounts {
 public:
  static constexpr const char* kAccount = "g1";
  static constexpr std::uint64_t kNow = 1'800'000'000'000;

  explicit GoogleAccounts(TestCa& ca, std::vector<std::string> scopes = {
                                          "https://www.googleapis.com/auth/gmail.modify",
                                          "https://www.googleapis.com/auth/gmail.send"})
      : fake_(ca.issue()),
        endpoints_([&](core::Endpoints& e) {
          e.google_accounts = fake_.origin();
          e.google_oauth2 = fake_.origin();
          e.gmail_api = fake_.origin();
          e.google_apis = fake_.origin();
          e.google_sheets = fake_.origin();
          e.google_docs = fake_.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }),
        shared_(pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
            pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir_), 0},
            std::nullopt))) {
    accounts_->store = shared_;
    accounts_->secrets = keychain_;
    accounts_->http = std::make_shared<core::HttpClient>(runtime_);
    accounts_->builtin = [](std::string_view provider) -> std::optional<pipelines::auth::OAuthClient> {
      if (provider == "google") return pipelines::auth::OAuthClient{"builtin-id", "builtin-secret"};
      return std::nullopt;
    };
    // The fake hands out an access token and a refresh token as a sign-in would.
    std::string scope_text = "openid email";
    core::Json scope_list = core::Json::array();
    for (const auto& s : scopes) {
      scope_text += " " + s;
      scope_list.push_back(s);
    }
    (void)fake_.control("/tokens", {{"at-initial", {{"scopes", scope_list}, {"expires", nullptr}}}});
    state_refresh(scope_list);
    pipelines::auth::Account a;
    a.id = kAccount;
    a.provider = "google";
    a.subject = "sub-g1";
    a.display_name = "Ann";
    a.email = "ann@example.com";
    a.scopes = scopes;
    a.client_id = "builtin-id";
    a.created_ms = 1000;
    a.updated_ms = 1000;
    a.last_refreshed_ms = kNow - 1000;
    a.signed_in_ms = kNow - 1000;
    (void)pipelines::auth::save_account(*shared_, a);
    (void)keychain_->set(pipelines::auth::account_secret_entry(a.id),
                         core::write_oauth_credential(core::OAuthCredential{
                             "builtin-id", "at-initial", "rt-initial", kNow + 3'600'000, scope_text,
                             "ann@example.com", std::nullopt}));
  }
  ~GoogleAccounts() { accounts_->http.reset(); }

  void connect(pipelines::engine::TestHost& host) {
    host.on_account_call = [this](const std::string& id, pipelines::engine::ApiRequest request) {
      return runtime_.block_on(
          pipelines::auth::send_account_request(accounts_, id, std::move(request), kNow));
    };
  }
  [[nodiscard]] GoogleFake& fake() { return fake_; }
  [[nodiscard]] std::string access_token() const {
    auto c = keychain_->get(pipelines::auth::account_secret_entry(kAccount));
    if (!c || !*c) return {};
    auto parsed = core::parse_oauth_credential_json(**c);
    return parsed ? parsed->access_token : std::string();
  }

 private:
  void state_refresh(const core::Json& scopes) {
    (void)fake_.control("/refresh", {{"rt-initial", scopes}});
  }

  GoogleFake fake_;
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
