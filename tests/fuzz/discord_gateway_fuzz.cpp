// What Discord's gateway brings in: one text frame as the session reads it, the repeat key of
// its dispatch, and the message record the triggers make of its data. Checks besides no crash:
// a record always has its twelve members with texts where texts belong; a link, when there is
// one, points at Discord with digit ids only; a repeat key is "m/…" or "r/…".
#include <string>

#include "core/json.h"
#include "pipelines/live/discord_gateway.h"
#include "pipelines/nodes/discord/message.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace live = talvick::pipelines::live;
namespace discord = talvick::pipelines::nodes::discord;

bool link_ok(const std::string& link) {
  if (link.empty()) return true;
  const std::string head = "https://discord.com/channels/";
  if (!link.starts_with(head)) return false;
  std::string_view rest(link);
  rest.remove_prefix(head.size());
  int parts = 0;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!(parts == 0 && part == "@me") && !discord::is_discord_id(part)) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts == 3;
}

std::optional<std::string> check(std::string_view input) {
  auto frame = live::read_gateway_frame(input);
  talvick::core::Json data;
  std::string t = "MESSAGE_CREATE";
  if (frame) {
    data = frame->d;
    if (!frame->t.empty()) t = frame->t;
  } else if (auto any = talvick::core::parse_json<talvick::core::Json>(input)) {
    data = *any;
  }
  if (auto key = live::dispatch_key(t, data)) {
    if (!key->starts_with("m/") && !key->starts_with("r/")) return "a repeat key of " + *key;
  } else if (t == "MESSAGE_REACTION_ADD") {
    return std::string("a reaction without a key");
  }
  const auto record = discord::discord_message_record(data, "general", "message");
  if (!record.is_object() || record.size() != 12) return "a record without its twelve members: " + record.dump();
  for (const char* key : {"messageId", "link", "userName", "text", "channelName", "change"})
    if (!record[key].is_string()) return std::string("a record whose ") + key + " isn't a text";
  if (!record["attachments"].is_array() || !record["isDm"].is_boolean() || !record["date"].is_number_unsigned())
    return "a record of the wrong kinds: " + record.dump();
  if (!link_ok(record["link"].get<std::string>())) return "a link of " + record["link"].get<std::string>();
  (void)discord::discord_readable_text(input, data.is_object() && data.contains("mentions") ? data["mentions"] : data);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"discord_gateway",
       check,
       {R"("op":0)", R"("op":10)", R"("s":)", R"("t":"MESSAGE_CREATE")", R"("t":"MESSAGE_REACTION_ADD")", R"("d":{)",
        R"("id":")", R"("channel_id":")", R"("guild_id":)", R"("author":{)", R"("global_name":)", R"("mentions":[)",
        R"("attachments":[)", R"("emoji":{"name":)", "<@!", "<@&", "<#", "<a:", "<:", ">", "18446744073709551616",
        "/../", "@me", "[[[[", "null", "1e400"},
       {},
       16384});
}
