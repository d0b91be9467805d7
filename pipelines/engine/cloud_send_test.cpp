/*
 * Pins both outcomes of send_cloud_step against a TestHost: a host failure comes back as a step
 * error that is not retryable, and a reply passes through unchanged.
 */
#include "pipelines/engine/cloud_send.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::engine {
namespace {

TEST(CloudSend, HandsTheRequestToTheHostAndFailsPlainlyWithoutACloudService) {
  TestHost host;
  registry::RunInfo run{"r", "wf", "P", "t"};
  std::vector<std::string> hidden;
  registry::StepContext ctx{std::nullopt, host, "n", 0, run, hidden, 0, registry::DryRun::No};
  // No on_cloud_send handler is set yet, so this call takes the failure path.
  auto none = send_cloud_step(ctx, CloudStepRequest{});
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().retryable);

  host.on_cloud_send = [](CloudStepRequest request) -> core::Result<std::string> {
    return "reply to " + request.text;
  };
  CloudStepRequest request;
  request.text = "hello";
  EXPECT_EQ(send_cloud_step(ctx, request).value(), "reply to hello");
}

}  // namespace
}  // namespace talvick::pipelines::engine
