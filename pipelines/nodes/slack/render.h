// Slack's message text made readable: markup spans (links, mentions, channels, broadcasts),
// HTML entities and emoji shortcodes (with skin tones), and the pieces of a message record that
// need no request (its time, its link, which messages of a channel count).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::pipelines::nodes::slack {

// The emoji of a shortcode (without colons), exact match only.
[[nodiscard]] std::optional<std::string_view> slack_emoji(std::string_view shortcode);
// "skin-tone-3" → 3: "skin-tone-", an optional "+", then digits worth 0 to 255.
[[nodiscard]] std::optional<int> slack_skin_tone(std::string_view text);
// The toned form for tones 2 to 6 of an emoji that takes one; otherwise the plain emoji.
[[nodiscard]] std::optional<std::string> slack_toned_emoji(std::string_view shortcode, int tone);

// A member's display name by id (the caller's lookup and cache).
using NameOf = std::function<std::string(const std::string& member_id)>;

// The three passes over a message's text: spans, then entities, then emoji outside backticks.
[[nodiscard]] std::string render_slack_text(std::string_view text, const NameOf& name_of);

// A message's "ts" as milliseconds since the epoch ("1700000000.5" → 1700000000500).
[[nodiscard]] std::uint64_t slack_ts_ms(std::string_view ts);

// A "ts" as (seconds, fraction): Slack writes six fraction digits, so the pairs order as the
// messages do. Unreadable parts read as 0.
struct SlackTs {
  std::uint64_t seconds = 0;
  std::uint64_t fraction = 0;
  friend auto operator<=>(const SlackTs&, const SlackTs&) = default;
};
[[nodiscard]] SlackTs parse_slack_ts(std::string_view ts);

// {address}/archives/{channel}/p{ts without its dot}[?thread_ts={thread}&cid={channel}]; empty
// when the address, the channel or the ts is empty.
[[nodiscard]] std::string slack_message_link(std::string_view workspace_address,
                                             std::string_view channel, std::string_view ts,
                                             std::string_view thread_ts);

// Which messages of a channel are messages: thread replies only when wanted, and no joins,
// leaves, edits or deletions.
[[nodiscard]] bool keeps_slack_message(bool replies_wanted, const core::Json& message);

// The item a Slack message becomes for the steps after a trigger or a channel read. `name_of`
// looks members up (the author first, then the mentions); `workspace` gives the workspace's
// address ("" when unknown), asked only when a link can be built.
struct MessageContext {
  std::string channel;
  std::string channel_name;
  std::string change;  // "message", "reaction", …
};
[[nodiscard]] core::Json slack_message_record(const core::Json& message,
                                              const MessageContext& where, const NameOf& name_of,
                                              const std::function<std::string()>& workspace);

}  // namespace talvick::pipelines::nodes::slack
