// What a Telegram bot's updates bring in: the message item built from an update, the trigger's
// stored cursor, and the parts a long text is cut into. Checks besides no crash: an item always
// has its fourteen members; a cursor that reads writes back to the same pair; the parts join to
// the text and none is longer than the limit; a downloaded file's name is a plain name.
#include <string>

#include "core/json.h"
#include "pipelines/nodes/telegram/actions.h"
#include "pipelines/nodes/telegram/item.h"
#include "pipelines/nodes/telegram/trigger.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace telegram = talvick::pipelines::nodes::telegram;

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> check(std::string_view input) {
  if (auto update = talvick::core::parse_json<talvick::core::Json>(input)) {
    auto item = telegram::telegram_message_item(*update, "helper_bot");
    if (!item.is_object() || item.size() != 14) return "an item without its fourteen members: " + item.dump();
    if (!item["link"].is_string() || !item["text"].is_string() || !item["chat"].is_string())
      return "an item whose texts aren't texts: " + item.dump();
  }
  if (auto cursor = telegram::parse_telegram_cursor(input)) {
    const std::string again = std::to_string(cursor->first) + ":" + std::to_string(cursor->second);
    if (telegram::parse_telegram_cursor(again) != cursor) return "a cursor that doesn't read back: " + again;
  }
  // A saved file's name never names a folder.
  const std::string name = telegram::download_file_name(input, input);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    return "a saved name of " + name;
  const auto parts = telegram::split_message_parts(input, 64);
  std::string joined;
  for (const auto& p : parts) {
    if ((p.empty() && !input.empty()) || code_points(p) > 64) return "a part of " + std::to_string(code_points(p)) + " characters";
    joined += p;
  }
  if (joined != input) return "parts that don't join to the text";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"telegram_update",
       check,
       {R"("update_id":)", R"("message":)", R"("channel_post":)", R"("chat":)", R"("from":)", R"("document":)",
        R"("photo":[)", R"("type":"supergroup")", R"("username":"@)", R"("date":)", "18446744073709551615",
        "-9223372036854775808", "+7:-2", "\n", "\xF0\x9F\x94\x94", "[[[[", "null", "1e400"},
       {},
       16384});
}
