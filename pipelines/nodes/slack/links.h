// What a Slack action makes of what the user typed or a trigger passed on: channel ids and
// names, message links (read, and matched to the message or thread a step acts on), the
// channel link of an approval card, and the object an action passes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace talvick::pipelines::nodes::slack {

// The domain every workspace's own host ends with (a domain for reading links, not an address
// that is contacted).
inline constexpr std::string_view kSlackWorkspaceDomain = "slack.com";

// 9 to 20 bytes, C, G, U or D first, then only A–Z and 0–9.
[[nodiscard]] bool is_slack_channel_id(std::string_view text);

// The channel a step's "channel" text names: an id as it is, else the first channel of `listed`
// (as Slack listed them) whose name matches without "#" and without regard to case. Errors:
// "Choose a channel in this step's settings." and "Slack has no channel called #{name} that the
// Talvick app can see.". `needs_list` tells the caller whether a listing is wanted at all.
[[nodiscard]] bool slack_channel_needs_list(std::string_view text);
[[nodiscard]] core::Result<std::string> pick_slack_channel(std::string_view text,
                                                           const core::Json& listed);

struct SlackMessageLink {
  std::string channel;
  std::string ts;
  std::optional<std::string> thread_ts;
};
[[nodiscard]] std::optional<SlackMessageLink> parse_slack_message_link(std::string_view text);
// The trimmed text when it links into `channel` and into `thread` (no thread: a top-level
// message).
[[nodiscard]] std::optional<std::string> matching_message_link(std::string_view text,
                                                               std::string_view channel,
                                                               std::string_view thread);
// Slack's app-redirect link of a channel in a workspace; none for direct messages and users.
[[nodiscard]] std::optional<std::string> slack_channel_link(
    const std::optional<std::string>& team_id, std::string_view channel);

// What a direct message's "To" names, before any lookup: the connected user, a member id as
// written, a name to find in the member list, or an e-mail address to look up. Anything else
// (a lone "@" included) is refused with "“To” is me, @name, an email address, or a Slack member
// ID (U…)."
struct DmRecipient {
  enum class Kind { Me, MemberId, Name, Email };
  Kind kind = Kind::Me;
  std::string value;  // the id, the name (after "@", trimmed) or the address
};
[[nodiscard]] core::Result<DmRecipient> read_dm_recipient(std::string_view to);

// The object an action's output starts from: an object's members, {} for null, else {"input": …}.
[[nodiscard]] core::Json pass_on_item(const core::Json& item);
// "postAs" is exactly "me": the request goes with the user token.
[[nodiscard]] bool posts_as_me(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::slack
