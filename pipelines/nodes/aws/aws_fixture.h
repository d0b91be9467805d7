// A test fixture for the AWS steps through the real accounts layer (tests/support's signed
// access-key account and loopback AWS), with the services' state model behind the loopback AWS.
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
#include "tests/support/aws_account_fixture.h"
#include "tests/support/aws_peer.h"
#include "tests/support/aws_services.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::aws::testing {

inline constexpr std::int64_t kStart = test::AwsAccountFixture::kStart;
inline constexpr const char* kKeyId = test::AwsAccountFixture::kKeyId;
inline constexpr const char* kSecretKey = test::AwsAccountFixture::kSecretKey;

class AwsFixture : public test::AwsAccountFixture {
 protected:
  AwsFixture() { services.attach(peer); }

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

  test::AwsServices services;
};

}  // namespace talvick::pipelines::nodes::aws::testing
