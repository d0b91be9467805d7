// Our Microsoft Graph fake (tests/fakes/graph_fake.py, on the Google fake's base and wiring) and
// the accounts service of a test with one Microsoft account signed in, so that a test host's
// account calls go through the real accounts road to the fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/google_peer.h"

namespace talvick::test {

// Starts the Graph fake, points the Microsoft endpoints at it, and builds an accounts service over
// a fresh store and an in-memory keychain that hold one signed-in account. The constructor tells
// the fake the same tokens and scopes that it then saves for the account, so no sign-in has to run
// first. After connect, a host's account call goes through send_account_request to the fake while
// the calling thread waits for the answer. The object must outlive the use of each host it was
// connected to, since the host's callback points back into it.
class MicrosoftAccounts {
 public:
  static constexpr const char* kAccount = "m1";
  static constexpr const char* kClientId = "11111111-2222-3333-4444-555555555555";
  static constexpr std::uint64_t kNow = 1'800'000'000'000;
  // OneDrive's downloads are sent on to a storage host under one of its download domains; the
  // fake plays it too.
  static constexpr const char* kDownloadHost = "dl.fake.1drv.com";

  explicit MicrosoftAccounts(TestCa& ca, std::vector<std::string> scopes = {"Mail.ReadWrite", "Mail.Send"})
      : fake_(ca.issue({kDownloadHost}), "graph_fake.py"),
        endpoints_([&](core::Endpoints& e) {
          e.microsoft_login = fake_.origin();
          e.microsoft_graph = fake_.origin();
          e.test.extra_ca_pem = ca.ca_pem();
          // Leads the download host's name to the fake's port. The certificate above is issued for
          // that name as well, which the TLS check of a redirected download needs.
          e.test.loopback_ports[kDownloadHost] = fake_.port();
        }),
        shared_(pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
            pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir_), 0},
            std::nullopt))) {
    accounts_->store = shared_;
    accounts_->secrets = keychain_;
    accounts_->http = std::make_shared<core::HttpClient>(runtime_);
    accounts_->builtin = [](std::string_view provider) -> std::optional<pipelines::auth::OAuthClient> {
      // The client has no secret, unlike the Google one.
      if (provider == "microsoft") return pipelines::auth::OAuthClient{kClientId, std::nullopt};
      return std::nullopt;
    };
    core::Json scope_list = core::Json::array();
    // The fake takes the scopes as a list, the stored credential as one text: the default scopes
    // give "openid email offline_access Mail.ReadWrite Mail.Send".
    std::string scope_text = "openid email offline_access";
    for (const auto& s : scopes) {
      scope_list.push_back(s);
      scope_text += " " + s;
    }
    (void)fake_.control("/origin", fake_.origin());
    (void)fake_.control("/download-host", kDownloadHost);
    (void)fake_.control("/tokens", {{"at-initial", {{"scopes", scope_list}, {"expires", nullptr}}}});
    (void)fake_.control("/refresh", {{"rt-initial", scope_list}});
    pipelines::auth::Account a;
    a.id = kAccount;
    a.provider = "microsoft";
    a.subject = "sub-m1";
    a.display_name = "Ann";
    a.email = "ann@example.com";
    a.scopes = scopes;
    a.client_id = kClientId;
    a.created_ms = 1000;
    a.updated_ms = 1000;
    a.last_refreshed_ms = kNow - 1000;
    a.signed_in_ms = kNow - 1000;
    (void)pipelines::auth::save_account(*shared_, a);
    (void)keychain_->set(pipelines::auth::account_secret_entry(a.id),
                         core::write_oauth_credential(core::OAuthCredential{
                             // Both token names must match those given to the fake above. The
                             // expiry lies 3,600,000 ms, one hour, after the fixed kNow that
                             // connect passes.
                             kClientId, "at-initial", "rt-initial", kNow + 3'600'000, scope_text,
                             "ann@example.com", std::nullopt}));
  }
  // Members are destroyed in reverse order, runtime_ first, so the HTTP client built on it has to
  // be dropped here.
  ~MicrosoftAccounts() { accounts_->http.reset(); }

  void connect(pipelines::engine::TestHost& host) {
    host.on_account_call = [this](const std::string& id, pipelines::engine::ApiRequest request) {
      return runtime_.block_on(
          pipelines::auth::send_account_request(accounts_, id, std::move(request), kNow));
    };
  }
  [[nodiscard]] GoogleFake& fake() { return fake_; }
  // Puts a Graph message into a folder; its id.
  std::string seed(core::Json message, const std::string& folder = "inbox") {
    return fake_.control("/seed", {{"folder", folder}, {"message", std::move(message)}}).value("id", "");
  }

 private:
  // Must stay declared before endpoints_, whose setup reads the fake's origin and port.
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
