// The Slack steps: post, reply in a thread, direct message, reaction, file upload, status and
// reading a channel. Every sending step asks first on an approval card (or only describes what
// it would do in practice and test runs) and sends what the card holds when it is approved.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::slack {

using core::Json;

inline constexpr std::uint64_t kMostUploadBytes = 104'857'600;

[[nodiscard]] registry::StepOutcome slack_post_run(const registry::StepContext& context, const Json& settings,
                                                   const Json& input);
[[nodiscard]] registry::StepOutcome slack_reply_run(const registry::StepContext& context, const Json& settings,
                                                    const Json& input);
[[nodiscard]] registry::StepOutcome slack_dm_run(const registry::StepContext& context, const Json& settings,
                                                 const Json& input);
[[nodiscard]] registry::StepOutcome slack_react_run(const registry::StepContext& context, const Json& settings,
                                                    const Json& input);
[[nodiscard]] registry::StepOutcome slack_upload_run(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);
[[nodiscard]] registry::StepOutcome slack_status_run(const registry::StepContext& context, const Json& settings,
                                                     const Json& input);
[[nodiscard]] registry::StepOutcome slack_read_channel_run(const registry::StepContext& context,
                                                           const Json& settings, const Json& input);

[[nodiscard]] std::vector<std::string> channel_setting_check(const Json& settings);
[[nodiscard]] std::vector<std::string> text_setting_check(const Json& settings);
[[nodiscard]] std::vector<std::string> slack_post_check(const Json& settings);

// The provider, account and service entries, the five triggers and the seven steps, in order.
[[nodiscard]] std::vector<registry::NodeType> slack_catalog();

}  // namespace talvick::pipelines::nodes::slack
