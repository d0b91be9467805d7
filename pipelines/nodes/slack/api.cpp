/*
 * Carries out the Slack calls of the steps and triggers and reads the answers leniently. Calls go
 * through slack_get and slack_post, which put the method name and the choice of token into a
 * request for call_service_json; the channel list brings its own request. Look-ups that only
 * decorate a message, names and the workspace address, fall back to an id or an empty string on
 * failure, and the caller's cache keeps that result. Those a step depends on, the user's id and
 * the channels, return a step error instead.
 */
#include "pipelines/nodes/slack/api.h"

#include "core/text.h"
#include "pipelines/auth/options.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/slack/links.h"
#include "pipelines/nodes/slack/render.h"

namespace talvick::pipelines::nodes::slack {

// The result points into object or at one shared null, so object must outlive it.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}

std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

ApiOr<Json> slack_get(engine::PipelineHost& host, const std::string& account, std::string method,
                      engine::Pairs query, AsUser as) {
  engine::ApiRequest request;
  request.path = std::move(method);
  request.query = std::move(query);
  request.as_user = as == AsUser::Yes;
  return engine::call_service_json(host, account, std::move(request));
}

ApiOr<Json> slack_post(engine::PipelineHost& host, const std::string& account, std::string method,
                       const engine::Pairs& form, AsUser as) {
  engine::ApiRequest request = engine::form_post_request(std::move(method), form);
  request.as_user = as == AsUser::Yes;
  return engine::call_service_json(host, account, std::move(request));
}

// Takes the first non-blank of the profile's display_name and real_name, then the user's real_name
// and name.
std::string slack_user_name(SlackLookupCache& cache, engine::PipelineHost& host, const std::string& account,
                            const std::string& member) {
  if (member.empty()) return {};
  if (auto it = cache.names.find(member); it != cache.names.end()) return it->second;
  std::string name = member;
  if (auto answer = slack_get(host, account, "users.info", {{"user", member}})) {
    const Json& user = member_of(*answer, "user");
    const Json& profile = member_of(user, "profile");
    for (const Json* v : {&member_of(profile, "display_name"), &member_of(profile, "real_name"),
                          &member_of(user, "real_name"), &member_of(user, "name")}) {
      if (v->is_string() && !core::trim(v->get<std::string>()).empty()) {
        name = v->get<std::string>();
        break;
      }
    }
  }
  // A failed look-up is stored too, as the bare id. At 500 names nothing is evicted; further
  // members cost a call each time.
  if (cache.names.size() < SlackLookupCache::kMostNames) cache.names.emplace(member, name);
  return name;
}

std::string slack_workspace_address(SlackLookupCache& cache, engine::PipelineHost& host,
                                    const std::string& account) {
  // Unset means not asked yet. An empty string means asked without result, and isn't asked again
  // while the cache lives.
  if (!cache.workspace) {
    auto answer = slack_post(host, account, "auth.test", {});
    cache.workspace = answer ? text_of(*answer, "url") : std::string();
  }
  return std::string(core::trim(*cache.workspace));
}

Json slack_record(engine::PipelineHost& host, const std::string& account, SlackLookupCache& cache,
                  const Json& message, const std::string& channel, const std::string& channel_name,
                  const std::string& change) {
  // The lambdas borrow cache, host and account, and call Slack only when the record asks for a
  // name or the address.
  return slack_message_record(
      message, MessageContext{channel, channel_name, change},
      [&](const std::string& member) { return slack_user_name(cache, host, account, member); },
      [&] { return slack_workspace_address(cache, host, account); });
}

StepOr<std::string> slack_my_user_id(engine::PipelineHost& host, const std::string& account) {
  // With the bot token, auth.test would name the app's bot user, not the person.
  auto answer = slack_post(host, account, "auth.test", {}, AsUser::Yes);
  if (!answer) return std::unexpected(engine::step_error_from_api(std::move(answer.error())));
  const Json& id = member_of(*answer, "user_id");
  if (!id.is_string()) return std::unexpected(registry::not_retryable("Slack didn't say who you are."));
  return id.get<std::string>();
}

std::optional<std::string> slack_team_id(engine::PipelineHost& host, const std::string& account) {
  auto answer = slack_post(host, account, "auth.test", {});
  if (!answer) return std::nullopt;
  // A missing flag reads as null, which doesn't equal true, so the check goes on to the id.
  if (member_of(*answer, "is_enterprise_install") == true) return std::nullopt;
  const std::string id = text_of(*answer, "team_id");
  // T01ABCDEF passes; a lone T, or an id with lower case or punctuation, gives none.
  if (id.size() < 2 || id.front() != 'T') return std::nullopt;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  return id;
}

StepOr<Json> list_slack_channels(engine::PipelineHost& host, const std::string& account) {
  Json out = Json::array();
  std::string cursor;
  // Ends at an empty cursor or the page limit, returning what was read so far; one failed page
  // fails the whole list.
  for (int page = 0; page < auth::kSlackChannelPages; ++page) {
    auto answer = engine::call_service_json(host, account, auth::slack_channel_page_request(cursor));
    if (!answer) return std::unexpected(engine::step_error_from_api(std::move(answer.error())));
    cursor = auth::read_slack_channel_page(*answer, out);
    if (cursor.empty()) break;
  }
  return out;
}

StepOr<std::string> resolve_slack_channel(engine::PipelineHost& host, const std::string& account,
                                          std::string_view text) {
  Json listed = Json::array();
  // Text that needs no look-up, such as an id, costs no call and is picked against an empty list.
  if (slack_channel_needs_list(text)) {
    auto channels = list_slack_channels(host, account);
    if (!channels) return std::unexpected(std::move(channels.error()));
    listed = std::move(*channels);
  }
  auto picked = pick_slack_channel(text, listed);
  if (!picked) return std::unexpected(registry::not_retryable(picked.error().message));
  return *picked;
}

}  // namespace talvick::pipelines::nodes::slack
