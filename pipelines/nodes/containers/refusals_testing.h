// For the registries' tests: a listing the source must refuse before it sends anything.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "pipelines/engine/host.h"
#include "pipelines/nodes/containers/images.h"

namespace talvick::pipelines::nodes::containers::testing {

struct Refusal {
  std::optional<std::string> account;
  Json settings;
  std::string message;
  std::uint16_t status;
};

// Each listing fails with its message and status, and no request leaves.
inline void expect_refused_without_a_request(const ImageSource& source, std::span<const Refusal> refusals) {
  engine::TestHost host;
  host.on_account_call = [](const std::string&, engine::ApiRequest) -> engine::ApiResult {
    ADD_FAILURE() << "no request was to be sent";
    return std::unexpected(engine::ApiError::plain("no", 500));
  };
  Json scratch;
  for (const auto& r : refusals) {
    auto refused = source.list_images(host, r.account, r.settings, std::nullopt, scratch);
    ASSERT_FALSE(refused) << r.settings;
    EXPECT_EQ(refused.error().message, r.message);
    EXPECT_EQ(refused.error().status, r.status);
  }
}

}  // namespace talvick::pipelines::nodes::containers::testing
