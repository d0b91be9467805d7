/*
 * Flattens one Telegram update into the JSON item a run starts with. Lookups go through a
 * null-tolerant helper, so a missing or wrongly typed level turns into null, empty text or zero
 * further down instead of an exception. The builder picks the message, then its chat and sender,
 * and derives names, date, file and link from those. It keeps no state between calls.
 */
#include "pipelines/nodes/telegram/item.h"

#include <limits>

#include "core/endpoints.h"
#include "core/unicode.h"

namespace talvick::pipelines::nodes::telegram {

namespace {

using core::Json;

// Returns a reference into the object, or to one shared null, so lookups can be chained without
// checks. The object must outlive the result.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}
std::string text_member(const Json& object, const char* key) {
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// An integer within signed 64 bits, written in decimal; else empty.
std::string id_text(const Json& v) {
  // Unsigned comes first because the library's integer test also accepts unsigned values, and
  // 18446744073709551615 would then wrap to -1 instead of giving empty text.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return std::to_string(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return {};
}
std::string without_ats(std::string s) {
  // Drops leading @ signs only: "@@helper_bot" gives "helper_bot", and a string of nothing but @
  // gives empty.
  s.erase(0, s.find_first_not_of('@') == std::string::npos ? s.size() : s.find_first_not_of('@'));
  return s;
}

}  // namespace

std::string telegram_display_name(const Json& value) {
  if (!value.is_object()) return {};
  const std::string joined = text_member(value, "first_name") + " " + text_member(value, "last_name");
  // Trimming removes the joining space when either name is missing, and leaves nothing when both
  // are.
  const std::string name(core::trim_white_space(joined));
  if (!name.empty()) return name;
  if (member(value, "title").is_string()) return member(value, "title").get<std::string>();
  if (member(value, "username").is_string()) return "@" + member(value, "username").get<std::string>();
  return {};
}

Json telegram_message_item(const Json& update, std::string_view bot_username) {
  const Json& as_message = member(update, "message");
  const Json& message = as_message.is_object() ? as_message : member(update, "channel_post");
  const Json& chat = member(message, "chat");
  const Json& from = member(message, "from");
  const Json& message_id = member(message, "message_id");

  Json item = Json::object();
  item["change"] = "message";
  item["chat"] = id_text(member(chat, "id"));
  item["chatTitle"] = telegram_display_name(chat);
  // Copied as raw JSON, so a missing type stays null, while the ids and names above become empty
  // strings.
  item["chatType"] = member(chat, "type");
  item["from"] = id_text(member(from, "id"));
  item["fromName"] = telegram_display_name(from);
  item["username"] = member(from, "username");
  const std::string text = text_member(message, "text");
  item["text"] = !text.empty() ? text : text_member(message, "caption");
  item["messageId"] = message_id;
  const Json& date = member(message, "date");
  // A date whose milliseconds don't fit (no real moment) reads as none, as a negative one does.
  const bool dated = date.is_number_integer() && date.get<std::int64_t>() >= 0 &&
                     date.get<std::int64_t>() <= std::numeric_limits<std::int64_t>::max() / 1000;
  item["date"] = dated ? date.get<std::int64_t>() * 1000 : 0;

  const Json& document = member(message, "document");
  const Json& photo = member(message, "photo");
  if (document.is_object()) {
    item["fileId"] = member(document, "file_id");
    item["fileName"] = member(document, "file_name");
    item["fileSize"] = member(document, "file_size");
  } else if (photo.is_array() && !photo.empty()) {
    // Takes the last entry, so the list must run from smallest to largest.
    item["fileId"] = member(photo.back(), "file_id");
    item["fileSize"] = member(photo.back(), "file_size");
    // With no message_id the dump is "null", giving "photo-null.jpg".
    item["fileName"] = "photo-" + message_id.dump() + ".jpg";
  } else {
    item["fileId"] = nullptr;
    item["fileName"] = nullptr;
    item["fileSize"] = nullptr;
  }

  const std::string type = text_member(chat, "type");
  const Json& chat_name = member(chat, "username");
  std::string link;
  // A public link needs a username and a positive message id; otherwise the link opens the bot's
  // chat, or stays empty without a bot name.
  if ((type == "channel" || type == "supergroup") && chat_name.is_string() && message_id.is_number_integer() &&
      message_id.get<std::int64_t>() > 0) {
    link = core::endpoints()->telegram_link + "/" + without_ats(chat_name.get<std::string>()) + "/" +
           std::to_string(message_id.get<std::int64_t>());
  } else if (!bot_username.empty()) {
    link = "tg://resolve?domain=" + without_ats(std::string(bot_username));
  }
  item["link"] = link;
  return item;
}

}  // namespace talvick::pipelines::nodes::telegram
