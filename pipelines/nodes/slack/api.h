// The Slack Web API as the steps and triggers use it: calls through the step's account (bot
// token, or the user's with `AsUser::Yes`), member names and the workspace address cached per
// caller, message records, who the user is, the workspace id, and the channel list and look-up.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::slack {

using core::Json;
using engine::ApiError;
template <class T>
using ApiOr = std::expected<T, ApiError>;
template <class T>
using StepOr = std::expected<T, registry::StepError>;

enum class AsUser { No, Yes };

[[nodiscard]] ApiOr<Json> slack_get(engine::PipelineHost& host, const std::string& account,
                                    std::string method, engine::Pairs query, AsUser as = AsUser::No);
// A form POST; pairs with an empty value are left out.
[[nodiscard]] ApiOr<Json> slack_post(engine::PipelineHost& host, const std::string& account,
                                     std::string method, const engine::Pairs& form, AsUser as = AsUser::No);

// Names and the workspace address, asked once per cache; its owner decides how long it lives.
struct SlackLookupCache {
  static constexpr std::size_t kMostNames = 500;
  std::map<std::string, std::string> names;
  std::optional<std::string> workspace;
};

// The display name from users.info; the member id itself when Slack has none or the call fails.
[[nodiscard]] std::string slack_user_name(SlackLookupCache& cache, engine::PipelineHost& host,
                                          const std::string& account, const std::string& member);
// The workspace's address from auth.test ("" when Slack gave none).
[[nodiscard]] std::string slack_workspace_address(SlackLookupCache& cache, engine::PipelineHost& host,
                                                  const std::string& account);
// The message record with names and link looked up through the cache.
[[nodiscard]] Json slack_record(engine::PipelineHost& host, const std::string& account, SlackLookupCache& cache,
                                const Json& message, const std::string& channel,
                                const std::string& channel_name, const std::string& change);

// The connected user's member id (auth.test with the user token).
[[nodiscard]] StepOr<std::string> slack_my_user_id(engine::PipelineHost& host, const std::string& account);
// The workspace id for app-redirect links; none on any failure or for an enterprise install.
[[nodiscard]] std::optional<std::string> slack_team_id(engine::PipelineHost& host, const std::string& account);

// The channels the bot can see, as the channel picker lists them.
[[nodiscard]] StepOr<Json> list_slack_channels(engine::PipelineHost& host, const std::string& account);
// A channel setting's text as a channel id: an id as it is, else a name found in the list.
[[nodiscard]] StepOr<std::string> resolve_slack_channel(engine::PipelineHost& host, const std::string& account,
                                                        std::string_view text);

// Members read leniently: a missing member or another JSON type reads as empty.
[[nodiscard]] const Json& member_of(const Json& object, std::string_view key);
[[nodiscard]] std::string text_of(const Json& object, std::string_view key);

}  // namespace talvick::pipelines::nodes::slack
