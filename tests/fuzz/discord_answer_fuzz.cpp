// What the Discord steps read from Discord and from links: guild and channel lists, a message's
// answer, pasted message links and a reaction's emoji. Checks besides no crash: every listed
// record has its four members and a text guildId; a guild that is listed has an id of digits; a
// recognised link is the trimmed input and names that channel; an emoji's path segment holds only
// the kept characters and "%XX" and never walks the path; the pieces of a text join back to it.
#include <string>

#include "core/json.h"
#include "pipelines/auth/options.h"
#include "pipelines/nodes/discord/actions.h"
#include "pipelines/nodes/discord/links.h"
#include "pipelines/registry/node_ops.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace auth = talvick::pipelines::auth;
namespace discord = talvick::pipelines::nodes::discord;
using talvick::core::Json;

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> check_lists(const Json& answer) {
  const auto guilds = auth::read_discord_guilds(answer);
  if (guilds.size() > auth::kDiscordGuildsListed) return "more than 25 guilds";
  Json out = Json::array();
  for (const auto& guild : guilds) {
    if (auto id = auth::listed_discord_guild_id(guild); id && !discord::is_discord_id(*id))
      return "a guild id that isn't digits: " + *id;
    // The same answer as the guild's channels, and as each guild member's.
    auth::append_discord_channels(guild, answer, out);
    if (guild.is_object())
      for (const auto& [key, value] : guild.items())
        auth::append_discord_channels(guild, value, out);
  }
  for (const auto& record : out) {
    if (!record.is_object() || record.size() != 4 || !record["guildId"].is_string())
      return "a channel record of another shape: " + record.dump();
  }
  (void)discord::text_of(answer, "id");
  (void)discord::text_of(answer, "guild_id");
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  if (auto answer = talvick::core::parse_json<Json>(input))
    if (auto problem = check_lists(*answer)) return problem;
  if (auto link = discord::matching_discord_link(input, "222", "")) {
    // A link is read as a browser reads it: tabs and line breaks inside it are dropped.
    std::string read;
    for (char c : *link)
      if (c != '\t' && c != '\n' && c != '\r') read += c;
    if (read.find("/222/") == std::string::npos) return "a matched link of another channel: " + *link;
    if (link->size() > input.size()) return "a matched link longer than its text";
  }
  if (auto segment = discord::reaction_path_emoji(input)) {
    if (*segment == "." || *segment == "..") return "an emoji segment that walks the path";
    for (std::size_t i = 0; i < segment->size(); ++i) {
      const char c = (*segment)[i];
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                        c == ':' || c == '%';
      if (!kept) return "an emoji segment with " + std::string(1, c);
    }
  }
  const auto pieces = talvick::pipelines::registry::split_message_text(input, 64);
  std::string joined;
  for (const auto& p : pieces) {
    if ((p.empty() && !input.empty()) || code_points(p) > 64)
      return "a piece of " + std::to_string(code_points(p));
    joined += p;
  }
  if (joined != input) return "pieces that don't join to the text";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"discord_answer",
                             check,
                             {R"("id":")",
                              R"("name":)",
                              R"("type":0)",
                              R"("type":5)",
                              R"("position":)",
                              R"("guild_id":)",
                              "https://discord.com/channels/",
                              "/@me/",
                              "/222/",
                              "<a:",
                              "<:",
                              ":",
                              "%2e",
                              "..",
                              "18446744073709551615",
                              "-9223372036854775808",
                              "0.0",
                              "\n",
                              "\xF0\x9F\x91\x80",
                              "[[[[",
                              "null",
                              "1e400"},
                             {},
                             16384});
}
