// A test fixture for requests through the real AWS accounts layer: an access-key account whose
// every request is signed with the test key, the loopback AWS under the services' real host
// names (it checks each signature when the fixture ends), and a TestHost on a manual clock whose
// account calls go through the accounts service.
#pragma once

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/runtime.h"
#include "core/time.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/aws_peer.h"
#include "tests/support/test_endpoints.h"

namespace talvick::test {

class AwsAccountFixture : public ::testing::Test {
 public:
  static constexpr std::int64_t kStart = 1'800'000'000'000;
  static constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
  static constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

 protected:
  AwsAccountFixture()
      : shared(pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
            pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir), 0}, std::nullopt))),
        peer(ca),
        scoped([this](core::Endpoints& e) { peer.point(e, ca); }),
        host(std::make_shared<pipelines::engine::TestHost>(&clock)) {
    namespace auth = pipelines::auth;
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    peer.add_user(kKeyId, {kSecretKey, "123456789012", "arn:aws:iam::123456789012:user/ann", ""});
    auth::Account a;
    a.id = "acct";
    a.provider = "aws";
    a.subject = "arn:aws:iam::123456789012:user/ann";
    a.display_name = "ann";
    a.email = "123456789012 · access key";
    a.client_id = "aws-keys";
    a.scopes = {"aws:read", "aws:keys"};
    EXPECT_TRUE(auth::save_account(*shared, a));
    auth::AwsCredential c;
    c.oauth = {"aws-keys", "", std::nullopt, UINT64_MAX, "default", "123456789012", std::nullopt};
    c.account_id = "123456789012";
    c.access_key_id = kKeyId;
    c.secret_access_key = kSecretKey;
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id), auth::write_aws_credential(c)));
    host->on_account_call = [this](const std::string& id, pipelines::engine::ApiRequest r) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(r), clock.now_ms()));
    };
  }
  ~AwsAccountFixture() override {
    accounts->http.reset();
    std::string bad;
    EXPECT_TRUE(peer.all_signatures_good(&bad)) << bad;
  }

  TestCa ca;
  pipelines::store::testing::TempDir dir;
  std::shared_ptr<pipelines::store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<pipelines::auth::AccountsContext> accounts = std::make_shared<pipelines::auth::AccountsContext>();
  AwsPeer peer;
  ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  core::ManualClock clock{kStart};
  std::shared_ptr<pipelines::engine::TestHost> host;
};

}  // namespace talvick::test
