/*
 * Builds Discord web links from ids, recognises pasted ones, and asks Discord for channels and
 * their guilds through the step's account. is_discord_id guards the links built here and the
 * channel lookup: an id is joined to the string only after it has passed. Both network functions
 * go through engine::call_service_json but treat failure differently: list_discord_channels hands
 * the error to its caller, while discord_channel_guild answers with no value.
 */
#include "pipelines/nodes/discord/links.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/auth/options.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::discord {

bool is_discord_id(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> discord_link(const std::optional<std::string>& guild,
                                        std::string_view channel, std::string_view message) {
  if (!guild || !is_discord_id(*guild) || !is_discord_id(channel)) return std::nullopt;
  std::string link = "https://" + std::string(kDiscordWebHost) + "/channels/" + *guild + "/" +
                     std::string(channel);
  if (message.empty()) return link;
  // An empty message has already returned the channel link above. The id rule rejects empty text,
  // so testing the message any earlier would lose that form.
  if (!is_discord_id(message)) return std::nullopt;
  return link + "/" + std::string(message);
}

std::optional<std::string> matching_discord_link(std::string_view text, std::string_view channel,
                                                 std::string_view message) {
  const std::array<std::string_view, 1> hosts = {kDiscordWebHost};
  auto accepted = registry::https_link_on_hosts(text, hosts);
  if (!accepted) return std::nullopt;
  auto url = core::parse_url(*accepted);
  // The presence of a query counts, not its content. The leading slash must be confirmed before
  // substr(1) drops it, as that call throws on an empty path.
  if (!url || url->query || !url->path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> segments;
  std::string_view rest = std::string_view(url->path).substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    // Empty pieces are kept, so "/channels/111/222/333/" splits into five segments and fails the
    // count below.
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.size() != 4 || segments[0] != "channels") return std::nullopt;
  if (segments[1] != "@me" && !is_discord_id(segments[1])) return std::nullopt;
  if (!is_discord_id(segments[2]) || !is_discord_id(segments[3])) return std::nullopt;
  if (segments[2] != channel) return std::nullopt;
  if (!message.empty() && segments[3] != message) return std::nullopt;
  // The caller gets its own text back, not a rebuilt link, so a fragment or the host's letter case
  // survives.
  return std::string(core::trim_white_space(text));
}

StepOr<Json> list_discord_channels(engine::PipelineHost& host, const std::string& account) {
  auto guilds = engine::call_service_json(host, account, auth::discord_guilds_request());
  if (!guilds) return std::unexpected(engine::step_error_from_api(std::move(guilds.error())));
  Json out = Json::array();
  for (const auto& guild : auth::read_discord_guilds(*guilds)) {
    const auto id = auth::listed_discord_guild_id(guild);
    // A guild without an id is skipped, whereas a failed request ends the listing and drops what
    // out already holds.
    if (!id) continue;
    auto channels =
        engine::call_service_json(host, account, auth::discord_guild_channels_request(*id));
    if (!channels) return std::unexpected(engine::step_error_from_api(std::move(channels.error())));
    auth::append_discord_channels(guild, *channels, out);
  }
  return out;
}

std::optional<std::string> discord_channel_guild(engine::PipelineHost& host,
                                                 const std::string& account,
                                                 std::string_view channel) {
  if (!is_discord_id(channel)) return std::nullopt;
  engine::ApiRequest request;
  request.path = "channels/" + std::string(channel);
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (!answer) return std::nullopt;
  const std::string guild = text_of(*answer, "guild_id");
  // A direct message channel has no guild_id, so text_of gives "" and the id rule turns that into
  // no value.
  if (!is_discord_id(guild)) return std::nullopt;
  return guild;
}

}  // namespace talvick::pipelines::nodes::discord
