/*
 * Decides whether one Slack message starts a run, given the trigger kind, the node's settings and
 * the connection's identity. Refusals shared by the kinds come first: unsuitable subtypes, then
 * the app's own posts; only then does each kind apply its own rules. No state is kept between
 * calls. Text fields that are missing or of another type read as empty, and such flags as unset,
 * so odd input leads to an answer rather than an exception.
 */
#include "pipelines/nodes/slack/filter.h"

#include <optional>
#include <string>

#include "core/text.h"
#include "core/unicode.h"

namespace talvick::pipelines::nodes::slack {

namespace {

std::string text_of(const core::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A boolean setting: none when missing or of another type.
std::optional<bool> flag_of(const core::Json& settings, const char* key) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

bool slack_message_passes(SlackTriggerKind kind, const core::Json& settings,
                          const core::Json& message, const core::Json& identity) {
  if (kind == SlackTriggerKind::Reaction || kind == SlackTriggerKind::Slash || !message.is_object())
    return false;
  bool bot_subtype = false, broadcast = false;
  // A subtype not named here, such as message_changed, ends the check at once, while an empty one
  // counts as none.
  if (auto st = message.find("subtype"); st != message.end() && st->is_string()) {
    const std::string s = st->get<std::string>();
    if (s == "bot_message")
      bot_subtype = true;
    else if (s == "thread_broadcast")
      broadcast = true;
    else if (!s.empty() && s != "file_share" && s != "me_message")
      return false;
  }
  const std::string user = text_of(message, "user");
  const std::string bot_user = text_of(identity, "botUserId");
  const std::string bot_id = text_of(identity, "botId");
  const std::string me = text_of(identity, "userId");
  // The empty checks matter because text_of gives "" for a missing id: without them, an unknown
  // bot user would equal a message that has no user.
  if (!bot_user.empty() && bot_user == user) return false;
  if (!bot_id.empty() && bot_id == text_of(message, "bot_id")) return false;
  const bool from_me = !me.empty() && me == user;

  switch (kind) {
    case SlackTriggerKind::Dm:
      return !from_me && text_of(message, "channel_type") == "im";
    case SlackTriggerKind::Mention:
      if (from_me || me.empty()) return false;
      return text_of(message, "text").find("<@" + me + ">") != std::string::npos;
    case SlackTriggerKind::Message: {
      // The key is tested before it is indexed, since a const object can't be indexed by a missing
      // key.
      const bool bot = bot_subtype || (message.contains("bot_id") && !message["bot_id"].is_null());
      // An unset flag fails "== true" and "== false" alike, so bots and replies are off until set
      // to true, while mine stays on until set to false.
      if (bot && flag_of(settings, "bots") != true) return false;
      if (from_me && flag_of(settings, "mine") == false) return false;
      auto thread = message.find("thread_ts");
      // A thread's parent carries a thread_ts equal to its own ts, so only a differing value marks
      // a reply.
      const bool reply = thread != message.end() && thread->is_string() &&
                         thread->get<std::string>() != text_of(message, "ts");
      if (reply && !broadcast && flag_of(settings, "replies") != true) return false;
      const std::string contains = core::to_lower(core::trim(text_of(settings, "contains")));
      if (contains.empty()) return true;
      auto text = message.find("text");
      if (text == message.end() || !text->is_string()) return false;
      return core::to_lower(text->get<std::string>()).find(contains) != std::string::npos;
    }
    default:
      return false;
  }
}

}  // namespace talvick::pipelines::nodes::slack
