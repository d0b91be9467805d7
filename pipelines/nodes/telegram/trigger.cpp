/*
 * Turns the updates queued for one trigger into items for its pipeline. Each poll moves the new
 * events into a held queue, learns the linked chat and the bot's name from the same batch, reads
 * the stored cursor, and then walks the held events oldest first. The cursor moves before the
 * filters run and is saved once after the walk, so a message that a filter drops isn't looked at
 * again. The held events and the seen ids live only in the state object, while the cursor is kept
 * by the host.
 */
#include "pipelines/nodes/telegram/trigger.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/telegram/item.h"

namespace talvick::pipelines::nodes::telegram {

namespace {

using core::Json;

constexpr std::string_view kNoAccount = "Connect this trigger to a Telegram bot's messages.";
constexpr std::string_view kLinkFirst = "Link your phone first: Pipelines → Accounts → Telegram → Link my phone.";

// A missing key or a non-object gives a shared null, so lookups can be chained without checks in
// between. The reference points into the object passed in, which must outlive it.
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
// The unsigned case comes first because is_number_integer() is true for unsigned values too. An id
// above the signed maximum gives none instead of wrapping to a negative number.
std::optional<std::int64_t> signed_id(const Json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}
const Json& message_of(const Json& update) {
  const Json& m = member(update, "message");
  return m.is_object() ? m : member(update, "channel_post");
}
std::string folded(std::string_view text) { return core::to_lower(core::trim_white_space(text)); }

std::string cursor_text(std::pair<std::uint64_t, std::int64_t> c) {
  return std::to_string(c.first) + ":" + std::to_string(c.second);
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::int64_t>> parse_telegram_cursor(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, colon), id = text.substr(colon + 1);
  // std::from_chars doesn't accept a leading "+", so it is removed first. The digit check then
  // refuses an empty date or a minus sign.
  if (date.starts_with('+')) date.remove_prefix(1);
  if (date.empty() || !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t d = 0;
  // Digits alone can still overflow: 99999999999999999999 doesn't fit 64 bits, and from_chars
  // reports that through ec.
  if (auto [end, ec] = std::from_chars(date.data(), date.data() + date.size(), d);
      ec != std::errc() || end != date.data() + date.size())
    return std::nullopt;
  if (id.starts_with('+')) id.remove_prefix(1);
  std::string_view digits = id.starts_with('-') ? id.substr(1) : id;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t u = 0;
  if (auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), u);
      ec != std::errc() || end != id.data() + id.size())
    return std::nullopt;
  return std::pair{d, u};
}

// Members are initialised in the order the header declares them, and cursor_key_ stands before
// account_. Declaring them the other way round would build the key from a moved-from account.
// Having the account in the key gives each account its own cursor.
TelegramTriggerState::TelegramTriggerState(Json settings, const std::string& trigger_key,
                                           std::optional<std::string> account,
                                           std::shared_ptr<engine::PipelineHost> host)
    : key_(trigger_key),
      cursor_key_("telegram/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      settings_(std::move(settings)),
      host_(std::move(host)) {}

TelegramTriggerState::~TelegramTriggerState() {
  if (host_) host_->stop_live_events(key_);
}

engine::TriggerItems TelegramTriggerState::poll(std::uint64_t at_ms) {
  if (!account_ || account_->empty()) return core::fail(std::string(kNoAccount));
  auto batch = host_->live_events(*account_, key_);
  if (!batch) return std::unexpected(batch.error());
  for (auto& event : batch->events) {
    // At 500 held events the oldest gives way to the newest, which bounds the queue while an
    // unlinked phone keeps it from being walked.
    if (held_.size() >= kMostHeld) held_.pop_front();
    held_.push_back(std::move(event).take());
  }
  const std::string me_chat = text_member(batch->info, "meChat");
  const std::string bot_username = text_member(batch->info, "botUsername");
  // Any other value, or none, limits the trigger to the linked chat.
  const bool anyone = member(settings_, "from") == "anyone";
  // The bot's hub reads who the bot is and which chat is linked when its poll starts: until then
  // (the first look after switching on) nothing is known, so nothing is decided.
  const bool identity_known = batch->info.is_object() && batch->info.contains("meChat");
  // What was taken stays held for the check after the link.
  if (identity_known && !anyone && me_chat.empty()) return core::fail(std::string(kLinkFirst));

  auto stored = host_->read_cursor(cursor_key_);
  auto cursor = stored ? parse_telegram_cursor(*stored) : std::nullopt;
  if (!cursor) {
    // Starts at the current whole second with id 0, so older messages are skipped. It is saved at
    // once, so messages that come while the bot's identity is still unknown count as new later.
    cursor = std::pair<std::uint64_t, std::int64_t>{at_ms / 1000, 0};
    host_->save_trigger_position(cursor_key_, cursor_text(*cursor));
  }
  if (!identity_known) return std::vector<Json>{};
  const std::string chats = text_member(settings_, "chats");
  const std::string starts = folded(text_member(settings_, "startsWith"));

  std::vector<Json> items;
  // Only finished items count towards the 25, so one check may walk many more events that the
  // filters drop.
  while (!held_.empty() && items.size() < kMostItemsPerCheck) {
    Json event = std::move(held_.front());
    held_.pop_front();
    if (!event.is_object() || member(event, "envelopeType") != "telegram") continue;
    const std::int64_t id = signed_id(member(event, "update_id")).value_or(0);
    const Json& message = message_of(event);
    const Json& date_v = member(message, "date");
    const std::uint64_t date =
        date_v.is_number_integer() && date_v.get<std::int64_t>() >= 0 ? date_v.get<std::uint64_t>() : 0;
    // Order is by date, then by update id. With the cursor at 1793100600:5, id 3 of that second is
    // skipped and id 9 is taken.
    if (!(date > cursor->first || (date == cursor->first && id > cursor->second))) continue;
    // Catches an id that the cursor lets through again, for example after the stored position was
    // set back.
    if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) continue;
    seen_.push_back(id);
    while (seen_.size() > kMostSeen) seen_.pop_front();
    *cursor = {date, id};

    if (!message.is_object()) continue;
    const Json& from = member(message, "from");
    // A channel post without a sender gives null here, which isn't true, so it goes on.
    if (member(from, "is_bot") == true) continue;
    const std::string type = text_member(member(message, "chat"), "type");
    // "groups" drops only private chats, so channels pass as well; "private" drops every other
    // type, and any other value filters nothing.
    if (chats == "groups" && type == "private") continue;
    if (chats == "private" && type != "private") continue;
    if (!anyone) {
      auto sender = signed_id(member(from, "id"));
      // Without a sender the chat's own id stands in. The id is compared as text because meChat is
      // a string.
      if (!sender) sender = signed_id(member(member(message, "chat"), "id"));
      if (!sender || std::to_string(*sender) != me_chat) continue;
    }
    if (!starts.empty()) {
      const std::string text = text_member(message, "text");
      // Both sides are trimmed and lower-cased, and a caption is used when there is no text. This
      // is a plain prefix test, so "/note" also matches "/notebook".
      const std::string said = folded(!text.empty() ? text : text_member(message, "caption"));
      if (!said.starts_with(starts)) continue;
    }
    items.push_back(telegram_message_item(event, bot_username));
  }
  // Saved even when no item came out, since dropped messages moved the cursor too.
  host_->save_trigger_position(cursor_key_, cursor_text(*cursor));
  return items;
}

registry::StepOutcome telegram_trigger_run(const registry::StepContext& context, const Json&, const Json& input) {
  // A real item passes through unchanged; the sample below serves a run started without one.
  if (!input.is_null()) return registry::StepOutput{input, {}};
  Json sample = {{"sample", true},
                 {"chat", ""},
                 {"chatTitle", ""},
                 {"from", ""},
                 {"chatType", "private"},
                 {"fromName", "You"},
                 {"text", "Remember to call the dentist"},
                 {"messageId", 0},
                 {"date", context.now_ms},
                 {"change", "message"}};
  return registry::StepOutput{std::move(sample), {}};
}

void add_telegram_watchers(engine::TriggerWatchers& watchers) {
  watchers.add("telegram.trigger.message", [](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<TelegramTriggerState>(start.settings, start.key, start.account, start.host);
  });
}

}  // namespace talvick::pipelines::nodes::telegram
