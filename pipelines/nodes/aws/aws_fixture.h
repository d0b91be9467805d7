// A test fixture for the AWS steps through the real accounts layer: an access-key account whose
// every request is signed, the loopback AWS under the services' real host names with the
// services' state model behind it, and a TestHost on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/runtime.h"
#include "core/time.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/aws/logs.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/aws_peer.h"
#include "tests/support/aws_services.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::aws::testing {

inline constexpr std::int64_t kStart = 1'800'000'000'000;
inline constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
inline constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

class AwsFixture : public ::testing::Test {
 protected:
  AwsFixture()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        peer(ca),
        scoped([this](core::Endpoints& e) { peer.point(e, ca); }),
        host(std::make_shared<engine::TestHost>(&clock)) {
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
    host->on_account_call = [this](const std::string& id, engine::ApiRequest r) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(r), now()));
    };
    services.attach(peer);
  }
  ~AwsFixture() override {
    accounts->http.reset();
    std::string bad;
    EXPECT_TRUE(peer.all_signatures_good(&bad)) << bad;
  }

  [[nodiscard]] std::int64_t now() const { return clock.now_ms(); }
  void advance(std::int64_t ms) { clock.advance(ms); }
  [[nodiscard]] std::uint64_t at() const { return static_cast<std::uint64_t>(now()); }
  [[nodiscard]] AwsCallPath path() { return AwsCallPath{*host, "acct"}; }

  // Requests to the host whose x-amz-target (or query Action) is `what`.
  [[nodiscard]] std::vector<test::HttpExchange> sent(const std::string& what) const {
    std::vector<test::HttpExchange> out;
    for (const auto& x : peer.requests()) {
      if (x.header("x-amz-target").ends_with("." + what) ||
          (x.header("x-amz-target").empty() && test::form_fields(x.body)["Action"] == what) ||
          (what == "ListFunctions" && x.method == "GET" && x.target.starts_with("/2015-03-31/functions/")))
        out.push_back(x);
    }
    return out;
  }
  [[nodiscard]] int count(const std::string& what) const { return static_cast<int>(sent(what).size()); }

  // A step context for the run functions, at the clock's time.
  struct Step {
    registry::RunInfo info{"r1", "w1", "Watch", "t"};
    std::vector<std::string> hidden;
    registry::StepContext context;
    Step(engine::TestHost& host, std::optional<std::string> account, std::int64_t now)
        : context{std::move(account), host, "N", now, info, hidden} {}
  };
  [[nodiscard]] std::unique_ptr<Step> step(std::optional<std::string> account = std::string("acct")) {
    return std::make_unique<Step>(*host, std::move(account), now());
  }

  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::AwsPeer peer;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  core::ManualClock clock{kStart};
  std::shared_ptr<engine::TestHost> host;
  test::AwsServices services;
};

}  // namespace talvick::pipelines::nodes::aws::testing
