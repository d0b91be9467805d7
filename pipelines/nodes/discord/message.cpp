/*
 * Turns a Discord message's JSON into the flat record that triggers pass on.
 * discord_message_record reads the members and hands them to the other functions for the link, the
 * names, the text, the attachments and the date. The text is scanned once for "<...>" tokens:
 * discord_readable_text finds them, token_text rewrites each by its first characters, and
 * mention_name looks up users. Input of the wrong type leads to an empty, null or zero value
 * instead of an error.
 */
#include "pipelines/nodes/discord/message.h"

#include <algorithm>
#include <charconv>

#include "core/shared_text.h"

namespace talvick::pipelines::nodes::discord {

namespace {

using core::Json;

using core::json_member;
using core::json_text_member;

// The name a mention of this id reads as: the first matching user's display name, else the id.
std::string mention_name(const std::string& id, const Json& mentions) {
  if (mentions.is_array()) {
    for (const Json& m : mentions) {
      if (!m.is_object()) continue;
      const Json& mid = json_member(m, "id");
      // Ids are compared as text, so an entry whose id is a JSON number never matches.
      if (!mid.is_string() || mid.get<std::string>() != id) continue;
      if (const Json& g = json_member(m, "global_name"); g.is_string()) return g.get<std::string>();
      if (const Json& u = json_member(m, "username"); u.is_string()) return u.get<std::string>();
      // The first entry with this id settles the answer; without a name in it, later duplicates
      // aren't tried.
      return id;
    }
  }
  return id;
}

// Takes what stands between "<" and ">" without the brackets. "@!42" loses its "!" and becomes "@"
// plus the name found for 42, and a role such as "@&7" reads "@7" unless a mentioned user has that
// id. A form not known here gets its brackets back unchanged.
std::string token_text(std::string_view inner, const Json& mentions) {
  if (inner.empty()) return "<>";
  if (inner.front() == '#') return "#" + std::string(inner.substr(1));
  if (inner.front() == '@') {
    std::string_view id = inner.substr(1);
    while (!id.empty() && (id.front() == '&' || id.front() == '!')) id.remove_prefix(1);
    return "@" + mention_name(std::string(id), mentions);
  }
  // Both ":wave:123" and the animated "a:wave:123" end up as ":wave:". Dropping the leading "a"
  // makes the two alike, so the name is what follows the first colon up to the next.
  if (inner.front() == ':' || (inner.size() >= 2 && inner.starts_with("a:"))) {
    std::string_view rest = inner;
    while (!rest.empty() && rest.front() == 'a') rest.remove_prefix(1);
    // The second ":"-separated piece: the emoji's name.
    const auto first = rest.find(':');
    std::string_view name;
    if (first != std::string_view::npos) {
      name = rest.substr(first + 1);
      name = name.substr(0, name.find(':'));
    }
    return ":" + std::string(name) + ":";
  }
  return "<" + std::string(inner) + ">";
}

// True for empty text as well, so a caller that needs a digit has to test for emptiness itself.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::uint64_t discord_snowflake_ms(std::string_view id) {
  // std::from_chars takes no leading plus sign, so one is removed by hand; a second one fails the
  // digit test.
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty() || !all_digits(id)) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // Digits alone can still be too large for 64 bits; from_chars then reports an error and the
  // result is 0.
  if (ec != std::errc() || end != id.data() + id.size()) return 0;
  // The bits above the lowest 22 count milliseconds since Discord's epoch. For example, 4194304 is
  // 1 << 22, so it gives 1 and the result is 1420070400001.
  return (n >> 22) + kDiscordEpochMs;
}

std::string discord_message_link(std::string_view guild, std::string_view channel, std::string_view message) {
  // Only digits enter the link: a text from a message can't steer where it points.
  if (!is_discord_id(message)) return {};
  // The message must be checked before this call, because discord_link takes an empty message as a
  // request for the channel's link.
  if (!guild.empty() && guild != "@me")
    return discord_link(std::string(guild), channel, message).value_or(std::string());
  if (!is_discord_id(channel)) return {};
  return "https://" + std::string(kDiscordWebHost) + "/channels/@me/" + std::string(channel) + "/" + std::string(message);
}

std::string discord_readable_text(std::string_view content, const Json& mentions) {
  std::string out;
  out.reserve(content.size());
  std::size_t at = 0;
  // For "hi <@42>!" the first pass copies "hi ", replaces the token and moves to index 8; no other
  // "<" follows, so the "!" is added after the loop. An unclosed "<" also ends the loop and is
  // copied as it stands. Inserted names aren't scanned again, since the search runs over content
  // only.
  while (at < content.size()) {
    const auto open = content.find('<', at);
    if (open == std::string_view::npos) break;
    const auto close = content.find('>', open + 1);
    if (close == std::string_view::npos) break;
    out.append(content.substr(at, open - at));
    out += token_text(content.substr(open + 1, close - open - 1), mentions);
    at = close + 1;
  }
  if (at < content.size()) out.append(content.substr(at));
  return out;
}

std::string discord_display_name(const Json& user) {
  if (const Json& g = json_member(user, "global_name"); g.is_string()) return g.get<std::string>();
  if (const Json& u = json_member(user, "username"); u.is_string()) return u.get<std::string>();
  return {};
}

Json discord_attachment_records(const Json& attachments) {
  Json out = Json::array();
  if (!attachments.is_array()) return out;
  for (const Json& a : attachments)
    out.push_back(Json{{"name", json_member(a, "filename")}, {"url", json_member(a, "url")}, {"size", json_member(a, "size")}});
  return out;
}

Json discord_message_record(const Json& message, std::string_view channel_name, std::string_view change) {
  const Json& guild = json_member(message, "guild_id");
  const Json& channel = json_member(message, "channel_id");
  const std::string id = json_text_member(message, "id");
  const Json& author = json_member(message, "author");
  const Json& mentions_v = json_member(message, "mentions");
  // Static, so that the reference chosen below stays valid and neither branch copies the array.
  static const Json kNoMentions = Json::array();
  const Json& mentions = mentions_v.is_array() ? mentions_v : kNoMentions;
  std::string link;
  // The link stays "" when the channel is no text or the id is missing. Without a guild the empty
  // string selects the "@me" form.
  if (channel.is_string() && !id.empty())
    link = discord_message_link(guild.is_string() ? guild.get<std::string>() : std::string(),
                                channel.get<std::string>(), id);
  Json record = Json::object();
  record["channel"] = channel;
  record["channelName"] = std::string(channel_name);
  record["guild"] = guild;
  // Only a null or missing guild_id marks a direct message; the channel itself isn't consulted.
  record["isDm"] = guild.is_null();
  record["messageId"] = id;
  record["link"] = std::move(link);
  record["user"] = json_member(author, "id");
  record["userName"] = discord_display_name(author);
  record["text"] = discord_readable_text(json_text_member(message, "content"), mentions);
  record["attachments"] = discord_attachment_records(json_member(message, "attachments"));
  // The date comes from the id, not from a timestamp member, so a message without a usable id has
  // date 0.
  record["date"] = discord_snowflake_ms(id);
  record["change"] = std::string(change);
  return record;
}

}  // namespace talvick::pipelines::nodes::discord
