/*
 * Turns queued Discord gateway events into trigger items. A check in poll moves the host's queue
 * into held_, then walks held_ from the front and gives each event of the wanted type to
 * message_item or reaction_item. Those two filter by kind and settings, ask remember_discord_key
 * whether the event is new, and build the item on top of discord_message_record. A started run
 * then goes through discord_trigger_run, which passes the item on or makes a sample when there is
 * none. The watchers registered at the end create one state per started trigger, and its
 * destructor ends the subscription.
 */
#include "pipelines/nodes/discord/trigger.h"

#include <algorithm>

#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/discord/message.h"

namespace talvick::pipelines::nodes::discord {

namespace {

using core::Json;

// Both texts are errors that poll returns before it asks the host for events. The tests compare
// them word for word.
constexpr std::string_view kNoAccount = "Connect this trigger to a Discord bot's messages.";
constexpr std::string_view kNoChannel = "Choose a channel in this trigger's settings.";

using core::json_member;
using core::json_text_member;
// Trimming makes " 555 " equal to the channel id "555", and a setting of blanks alone counts as
// empty.
std::string trimmed_setting(const Json& settings, const char* key) {
  return std::string(core::trim_white_space(json_text_member(settings, key)));
}

struct KindInfo {
  const char* type_id;
  const char* change;
  const char* sample;
};
const KindInfo& info(DiscordTriggerKind kind) {
  // The enum value is the index, so the rows must stay in the order of DiscordTriggerKind, and a
  // new kind needs its row here. The table is static because callers get a reference into it.
  static const KindInfo kinds[] = {
      {"discord.trigger.message", "message", "Has anyone seen the new build?"},
      {"discord.trigger.mention", "mention", "@Talvick can you look at this?"},
      {"discord.trigger.dm", "dm", "Hi! Have you got a minute?"},
      {"discord.trigger.reaction", "reaction", "A message that got a reaction"},
  };
  return kinds[static_cast<int>(kind)];
}

// The emoji setting as a bare name: ":star:" and "star" are one setting.
std::string emoji_setting(const Json& settings) {
  // Blanks go before colons, so " :party: " becomes ":party:" and then "party". A setting of
  // colons alone ends up empty, which reaction_item takes as any emoji.
  const std::string text = trimmed_setting(settings, "emoji");
  std::string_view e = text;
  while (!e.empty() && e.front() == ':') e.remove_prefix(1);
  while (!e.empty() && e.back() == ':') e.remove_suffix(1);
  return std::string(e);
}

}  // namespace

// The closing ">" is part of the token, so id 12 is not found in "<@123>". A role mention,
// "<@&12>", matches neither form.
bool mentions_discord_user(std::string_view text, std::string_view id) {
  if (id.empty()) return false;
  for (std::string_view open : {std::string_view("<@"), std::string_view("<@!")}) {
    std::string token(open);
    token.append(id).append(">");
    if (text.find(token) != std::string_view::npos) return true;
  }
  return false;
}

// The members are named as in a real item so that later steps find them, but there is no link, as
// no message stands behind the sample.
Json discord_trigger_sample(DiscordTriggerKind kind, std::uint64_t now_ms) {
  Json sample = {{"sample", true},
                 {"channel", ""},
                 {"channelName", ""},
                 {"messageId", ""},
                 {"user", ""},
                 {"userName", "Someone"},
                 {"text", info(kind).sample},
                 {"attachments", Json::array()},
                 {"date", now_ms},
                 {"change", info(kind).change},
                 {"isDm", kind == DiscordTriggerKind::dm}};
  if (kind == DiscordTriggerKind::reaction) {
    sample["reaction"] = "\u2b50";
    sample["reactedBy"] = "You";
  }
  return sample;
}

// Only a null input counts as a run without an item; an empty object is passed on unchanged. The
// settings play no part, since filtering was done in poll.
registry::StepOutcome discord_trigger_run(DiscordTriggerKind kind, const registry::StepContext& context,
                                          const Json&, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, {}};
  return registry::StepOutput{discord_trigger_sample(kind, context.now_ms), {}};
}

DiscordTriggerState::DiscordTriggerState(DiscordTriggerKind kind, Json settings, std::string trigger_key,
                                         std::optional<std::string> account,
                                         std::shared_ptr<engine::PipelineHost> host)
    : kind_(kind),
      settings_(std::move(settings)),
      key_(std::move(trigger_key)),
      account_(std::move(account)),
      host_(std::move(host)) {}

// The key must be the one poll gave to live_events, as it names the subscription to end.
DiscordTriggerState::~DiscordTriggerState() {
  if (host_) host_->stop_live_events(key_);
}

// The search is linear over at most 1000 keys. A repeat does not move its key to the back, so age
// counts from the first sighting: after keys 0 to 1000, key 0 is gone and 1 is next to go.
bool DiscordTriggerState::remember_discord_key(const std::string& key) {
  if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) return false;
  seen_.push_back(key);
  while (seen_.size() > kMostSeenKeys) seen_.pop_front();
  return true;
}

engine::TriggerItems DiscordTriggerState::poll(std::uint64_t) {
  if (!account_ || account_->empty()) return core::fail(std::string(kNoAccount));
  // A setting that can't work fails before the queue is taken, so nothing queued is lost.
  if (kind_ == DiscordTriggerKind::message && trimmed_setting(settings_, "channel").empty())
    return core::fail(std::string(kNoChannel));
  auto batch = host_->live_events(*account_, key_);
  if (!batch) return std::unexpected(batch.error());
  // Room is made before each push, so held_ never passes 500 and the oldest events are the ones
  // given up. A batch of 510 on an empty held_ loses its first 10.
  for (auto& event : batch->events) {
    if (held_.size() >= kMostHeldEvents) held_.pop_front();
    held_.push_back(std::move(event));
  }
  // The ids come with the current batch and also apply to events held over from earlier checks.
  const std::string bot_id = json_text_member(batch->info, "botId");
  const std::string owner_id = json_text_member(batch->info, "ownerId");
  const char* wanted = kind_ == DiscordTriggerKind::reaction ? "MESSAGE_REACTION_ADD" : "MESSAGE_CREATE";

  std::vector<Json> items;
  // Only finished items count towards the 25. Events that are filtered out are used up on the way,
  // so one check may walk far more than 25 of them.
  while (!held_.empty() && items.size() < kMostItemsPerCheck) {
    engine::LiveEvent taken = std::move(held_.front());
    held_.pop_front();
    // The type first: the rest of an event of another type is never read.
    if (taken.member("envelopeType") != "discord") continue;
    const Json t = taken.member("t");
    // The type check comes first because get_ref throws when the value is not a string.
    if (!t.is_string() || t.get_ref<const std::string&>() != wanted) continue;
    const Json& d = json_member(taken.json(), "d");
    auto item = kind_ == DiscordTriggerKind::reaction ? reaction_item(d, bot_id, owner_id)
                                                      : message_item(d, bot_id, owner_id);
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

// All filters run before the key is remembered, so an event that is passed by takes no place in
// seen_. The raw content is tested, with mentions still in their "<@id>" form; the readable text
// is made later by the record.
std::optional<Json> DiscordTriggerState::message_item(const Json& d, const std::string& bot_id,
                                                      const std::string& owner_id) {
  const std::string id = json_text_member(d, "id");
  const Json& author = json_member(d, "author");
  const std::string author_id = json_text_member(author, "id");
  // The bot's own messages never start anything, whatever "bots" says.
  if (!bot_id.empty() && author_id == bot_id) return std::nullopt;
  // Without the empty check, an unknown owner and a message without an author id would count as a
  // match.
  const bool from_owner = !owner_id.empty() && author_id == owner_id;
  // A webhook's message counts as a bot's, even when its author is not marked as one.
  const bool from_bot = json_member(author, "bot") == true || json_member(d, "webhook_id").is_string();
  const std::string content = json_text_member(d, "content");
  std::string channel_name;
  switch (kind_) {
    case DiscordTriggerKind::message: {
      // The id must also be a string in the event, so a numeric channel_id never matches.
      if (json_text_member(d, "channel_id") != trimmed_setting(settings_, "channel") ||
          !json_member(d, "channel_id").is_string())
        return std::nullopt;
      // The two settings have opposite defaults: bots are left out unless "bots" is exactly true,
      // and the owner is let in unless "mine" is exactly false.
      if (from_bot && json_member(settings_, "bots") != true) return std::nullopt;
      if (from_owner && json_member(settings_, "mine") == false) return std::nullopt;
      // Both sides are lowered and the match is a plain substring, so " Build " finds "rebuilding"
      // but not "Bui ld".
      const std::string contains = core::to_lower(trimmed_setting(settings_, "contains"));
      if (!contains.empty() && core::to_lower(content).find(contains) == std::string::npos) return std::nullopt;
      channel_name = json_text_member(settings_, "channelName");
      break;
    }
    case DiscordTriggerKind::mention: {
      if (from_bot || from_owner) return std::nullopt;
      // Any value besides "me" and "bot", a missing one included, accepts a mention of either.
      const std::string who = json_text_member(settings_, "who");
      const bool ok = who == "me"    ? mentions_discord_user(content, owner_id)
                      : who == "bot" ? mentions_discord_user(content, bot_id)
                                     : mentions_discord_user(content, owner_id) ||
                                           mentions_discord_user(content, bot_id);
      if (!ok) return std::nullopt;
      break;
    }
    case DiscordTriggerKind::dm:
      // A missing or null guild_id marks a direct message; an empty string still counts as a
      // server.
      if (from_bot || !json_member(d, "guild_id").is_null()) return std::nullopt;
      // Without "anyone" only the owner gets through, so nobody does while the owner id is
      // unknown.
      if (json_text_member(settings_, "from") != "anyone" && !from_owner) return std::nullopt;
      break;
    case DiscordTriggerKind::reaction:
      return std::nullopt;
  }
  // For messages the key is the bare message id.
  if (!remember_discord_key(id)) return std::nullopt;
  Json item = discord_message_record(d, channel_name, info(kind_).change);
  item["fromOwner"] = from_owner;
  return item;
}

// Filters on the event first and reads the message last, so a reaction that is passed by costs no
// call.
std::optional<Json> DiscordTriggerState::reaction_item(const Json& d, const std::string& bot_id,
                                                       const std::string& owner_id) {
  const std::string user = json_text_member(d, "user_id");
  if (user == bot_id) return std::nullopt;
  if (json_text_member(settings_, "by") != "anyone" && user != owner_id) return std::nullopt;
  const std::string name = json_text_member(json_member(d, "emoji"), "name");
  const std::string emoji = emoji_setting(settings_);
  // The comparison is exact, so "Party" does not match "party". An empty setting takes every
  // emoji.
  if (!emoji.empty() && emoji != name) return std::nullopt;
  const std::string channel = json_text_member(d, "channel_id");
  const std::string message_id = json_text_member(d, "message_id");
  // The key joins message, user and emoji, as in "r/31/100/party", so a second emoji by the same
  // user is a new item. It is remembered before the read, so a repeat makes no second call and a
  // failed read is not tried again.
  if (!remember_discord_key("r/" + message_id + "/" + user + "/" + name)) return std::nullopt;
  Json message;
  // Only digits go into the path: an id from the event can't reach another of Discord's paths.
  if (is_discord_id(channel) && is_discord_id(message_id)) {
    engine::ApiRequest request;
    request.path = "channels/" + channel + "/messages/" + message_id;
    // poll has already made sure that account_ holds a value.
    auto answer = engine::call_service_json(*host_, *account_, std::move(request));
    if (answer && answer->is_object()) message = std::move(*answer);
  }
  // A skipped or failed read leaves the message null. The ids from the event still give an item,
  // with no text or author.
  if (!message.is_object())
    message = Json{{"id", message_id}, {"channel_id", channel}, {"guild_id", json_member(d, "guild_id")}};
  const std::string owner = owner_id;
  // The author of the message that got the reaction, not the user who reacted, decides fromOwner.
  const std::string author_id = json_text_member(json_member(message, "author"), "id");
  Json item = discord_message_record(message, "", "reaction");
  item["fromOwner"] = !owner.empty() && author_id == owner;
  item["reaction"] = name;
  // The name comes from the event's member object and is empty when the event has none.
  item["reactedBy"] = discord_display_name(json_member(json_member(d, "member"), "user"));
  item["reactedById"] = user;
  return item;
}

void add_discord_watchers(engine::TriggerWatchers& watchers) {
  for (auto kind : {DiscordTriggerKind::message, DiscordTriggerKind::mention, DiscordTriggerKind::dm,
                    DiscordTriggerKind::reaction}) {
    // The kind is captured by value because the stored function outlives the loop variable.
    watchers.add(info(kind).type_id, [kind](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<DiscordTriggerState>(kind, start.settings, start.key, start.account, start.host);
    });
  }
}

}  // namespace talvick::pipelines::nodes::discord
