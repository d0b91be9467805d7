/*
 * Turns Slack messages, mentions, reactions and slash commands into pipeline items. The watchers
 * registered at the end build a SlackTriggerState for each started trigger, and its poll takes
 * live events from the host and routes them by kind. Message triggers also read channel history
 * when the connection count changes, starting from a cursor stored with the host. Both paths share
 * seen_, so a message that arrives by history and by live event is given once. Run without input,
 * a trigger node makes a sample instead and touches neither cursor nor seen_.
 */
#include "pipelines/nodes/slack/trigger.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/slack/render.h"

namespace talvick::pipelines::nodes::slack {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount = "Connect this trigger to a Slack account's messages.";

std::string trimmed(const Json& settings, std::string_view key) {
  return std::string(core::trim(text_of(settings, key)));
}

// Lets the setting be written as "wave" or ":wave:", since Slack's reaction names come without
// outer colons. Colons inside the name stay.
std::string strip_colons(std::string name) {
  std::string_view v = core::trim(name);
  while (v.starts_with(':')) v.remove_prefix(1);
  while (v.ends_with(':')) v.remove_suffix(1);
  return std::string(v);
}

// Compares parsed timestamps because text order fails across lengths: "10.0" sorts before "9.0" as
// text. Equal timestamps keep their order.
void sort_by_ts(std::vector<Json>& messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const Json& a, const Json& b) {
    return parse_slack_ts(text_of(a, "ts")) < parse_slack_ts(text_of(b, "ts"));
  });
}

// The first message of the answer with exactly this ts (the user token reads what the user can).
std::optional<Json> fetch_slack_message(engine::PipelineHost& host, const std::string& account,
                                        const std::string& channel, const std::string& ts,
                                        const std::string& method, const std::string& limit) {
  engine::Pairs query = {{"channel", channel}};
  // conversations.replies needs a ts to find the thread. Setting oldest and latest to that same
  // ts, inclusive, then narrows either method to one moment.
  if (method == "conversations.replies") query.emplace_back("ts", ts);
  query.insert(query.end(), {{"oldest", ts}, {"latest", ts}, {"inclusive", "true"}, {"limit", limit}});
  auto answer = slack_get(host, account, method, std::move(query), AsUser::Yes);
  // A failed request and a missing message both give nullopt, so the caller can try the other
  // method or fall back without telling them apart.
  if (!answer) return std::nullopt;
  const Json& messages = member_of(*answer, "messages");
  if (!messages.is_array()) return std::nullopt;
  for (const Json& m : messages)
    if (m.is_object() && text_of(m, "ts") == ts) return m;
  return std::nullopt;
}

}  // namespace

std::string_view slack_change_word(SlackTriggerKind kind) {
  switch (kind) {
    case SlackTriggerKind::Message: return "message";
    case SlackTriggerKind::Mention: return "mention";
    case SlackTriggerKind::Dm: return "dm";
    case SlackTriggerKind::Reaction: return "reaction";
    case SlackTriggerKind::Slash: return "command";
  }
  // Reached only by a value outside the enum; the switch has no default.
  return "message";
}

// A toned reaction such as "wave::skin-tone-3" is split at the first "::" into base and tone. If
// the tone is not recognised, the plain base emoji is used. A name with no emoji, such as a
// workspace's own "partyblob", comes back as ":partyblob:".
std::string reaction_emoji(std::string_view name) {
  std::optional<std::string> found;
  if (auto at = name.find("::"); at != std::string_view::npos) {
    const std::string_view base = name.substr(0, at);
    if (auto tone = slack_skin_tone(name.substr(at + 2)))
      found = slack_toned_emoji(base, *tone);
    else if (auto plain = slack_emoji(base))
      found = std::string(*plain);
  } else if (auto plain = slack_emoji(name)) {
    found = std::string(*plain);
  }
  return found ? *found : ":" + std::string(name) + ":";
}

// The cursor key joins trigger and account, as in "slack/t1/a1", so switching accounts starts a
// separate cursor. Members are initialised in the order the class declares them, so cursor_key_
// must stay declared before account_, which moves the account away.
SlackTriggerState::SlackTriggerState(Json settings, const std::string& trigger_key,
                                     std::optional<std::string> account,
                                     std::shared_ptr<engine::PipelineHost> host, SlackTriggerKind kind)
    : key_(trigger_key),
      cursor_key_("slack/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      kind_(kind) {}

// Uses the same key that poll passes to live_events, so the host stops the events belonging to
// this trigger.
SlackTriggerState::~SlackTriggerState() {
  if (host_) host_->stop_live_events(key_);
}

void SlackTriggerState::advance_cursor(const std::string& ts) {
  auto stored = host_->read_cursor(cursor_key_);
  if (!stored || parse_slack_ts(ts) > parse_slack_ts(*stored)) host_->save_trigger_position(cursor_key_, ts);
}

// Fills the gap since the stored cursor and returns an error text, or an empty result on success.
// Messages are handled only after every requested page has arrived, so a failed page leaves the
// cursor, seen_ and caught_up_ as they were and the next poll can try again.
SlackTriggerState::CatchUp SlackTriggerState::catch_up(const std::string& channel, const std::string& channel_name,
                                                       std::uint64_t generation, std::uint64_t now_ms,
                                                       const Json& identity, std::vector<Json>& items) {
  engine::PipelineHost& host = *host_;
  const std::string& account = *account_;
  auto stored = host.read_cursor(cursor_key_);
  std::vector<Json> messages;
  if (!stored) {
    // The first check only sets where the trigger starts: nothing from before counts.
    auto answer = slack_get(host, account, "conversations.history", {{"channel", channel}, {"limit", "1"}});
    if (!answer) return {answer.error().message};
    const Json& listed = member_of(*answer, "messages");
    std::string baseline;
    // History lists the newest message first, so the front one is the latest in the channel.
    if (listed.is_array() && !listed.empty()) baseline = text_of(listed.front(), "ts");
    // An empty channel has no ts to start from, so the current second is used: 1784152770500 ms
    // becomes "1784152770.000000".
    if (baseline.empty()) baseline = fmt::format("{}.000000", now_ms / 1000);
    host.save_trigger_position(cursor_key_, baseline);
  } else {
    // At most a day back; older messages are never given.
    const std::uint64_t floor = (now_ms > 86'400'000 ? now_ms - 86'400'000 : 0) / 1000;
    // Only whole seconds are compared. At 1784152770 the floor is 1784066370; an older cursor is
    // replaced by the floor, while a newer one keeps its exact fraction.
    const std::string oldest =
        parse_slack_ts(*stored).seconds < floor ? fmt::format("{}.000000", floor) : *stored;
    std::string cursor;
    for (int page = 0; page < kMostHistoryPages; ++page) {
      engine::Pairs query = {{"channel", channel}, {"oldest", oldest}, {"limit", "100"}};
      if (!cursor.empty()) query.emplace_back("cursor", cursor);
      auto answer = slack_get(host, account, "conversations.history", std::move(query));
      if (!answer) return {answer.error().message};
      const Json& listed = member_of(*answer, "messages");
      if (listed.is_array())
        for (const Json& m : listed) messages.push_back(m);
      cursor = text_of(member_of(*answer, "response_metadata"), "next_cursor");
      // No next_cursor means the last page was read. Otherwise the loop ends at kMostHistoryPages,
      // which bounds the requests made in one check.
      if (cursor.empty()) break;
    }
    // Pages arrive newest first, but items should go out oldest first.
    sort_by_ts(messages);
  }
  // Set only once the requests have succeeded, because poll compares this value with the
  // connection count to decide whether to catch up.
  caught_up_ = generation;
  for (const Json& m : messages) {
    const std::string ts = text_of(m, "ts");
    // The filter runs first, so a refused message takes no place in seen_.
    if (slack_message_passes(kind_, settings_, m, identity) && seen_.remember(channel + "/" + ts))
      items.push_back(slack_record(host, account, cache_, m, channel, channel_name, "message"));
    // Refused and repeated messages move the cursor too; otherwise each catch-up would fetch them
    // again.
    advance_cursor(ts);
  }
  return {};
}

// Handles one live message for the message, mention and dm kinds. A message trigger needs its
// exact channel, a mention trigger checks the channel only if one is set, and for dm the choice is
// left to slack_message_passes.
void SlackTriggerState::live_message(const Json& event, const Json& identity, std::vector<Json>& items) {
  const std::string channel = text_of(event, "channel");
  const std::string wanted = trimmed(settings_, "channel");
  if (kind_ == SlackTriggerKind::Message && channel != wanted) return;
  if (kind_ == SlackTriggerKind::Mention && !wanted.empty() && channel != wanted) return;
  const std::string ts = text_of(event, "ts");
  if (!slack_message_passes(kind_, settings_, event, identity)) return;
  // The key has the same form as in catch_up, so whichever path sees the message first wins. It
  // comes after the filters because remembering marks the message as given.
  if (!seen_.remember(channel + "/" + ts)) return;
  // Only message triggers catch up from history, so only they keep a cursor.
  if (kind_ == SlackTriggerKind::Message) advance_cursor(ts);
  // The saved name belongs to the configured channel; for another channel it would be wrong, so an
  // empty one is passed.
  const std::string name = channel == wanted ? text_of(settings_, "channelName") : std::string();
  items.push_back(slack_record(*host_, *account_, cache_, event, channel, name, std::string(slack_change_word(kind_))));
}

void SlackTriggerState::reaction(const Json& event, const Json& identity, std::vector<Json>& items) {
  const std::string me = text_of(identity, "userId");
  const std::string reactor = text_of(event, "user");
  // Any value but "anyone", a missing one included, limits the trigger to the connected user's own
  // reactions. The string test stops an event without a user from matching an identity without a
  // userId.
  if (text_of(settings_, "by") != "anyone" && (!member_of(event, "user").is_string() || reactor != me)) return;
  const std::string raw = text_of(event, "reaction");
  const std::string wanted = strip_colons(text_of(settings_, "emoji"));
  // The skin tone is ignored here: "thumbsup::skin-tone-2" matches the setting ":thumbsup:".
  // Without "::", find gives npos and substr keeps the whole name.
  if (!wanted.empty() && raw.substr(0, raw.find("::")) != wanted) return;
  const Json& item = member_of(event, "item");
  if (text_of(item, "type") != "message") return;
  const std::string channel = text_of(item, "channel");
  if (const std::string only = trimmed(settings_, "channel"); !only.empty() && channel != only) return;
  if (member_of(settings_, "onlyMine") == true &&
      (!member_of(event, "item_user").is_string() || text_of(event, "item_user") != me))
    return;
  const std::string ts = text_of(item, "ts");
  // Emoji and reactor are part of the key, so two people, or two emoji from one person, give
  // separate items for the same message.
  if (!seen_.remember(channel + "/" + ts + "/" + raw + "/" + reactor)) return;
  engine::PipelineHost& host = *host_;
  std::optional<Json> message = fetch_slack_message(host, *account_, channel, ts, "conversations.history", "1");
  // Channel history leaves out thread replies, so a reply has to be looked up through its thread.
  // The limit is 2 because the thread's parent can come along with it.
  if (!message) message = fetch_slack_message(host, *account_, channel, ts, "conversations.replies", "2");
  if (message) {
    const Json& thread = member_of(*message, "thread_ts");
    // A thread's parent has a thread_ts equal to its own ts, so only a differing one marks a
    // reply. Replies are dropped only when "threads" is explicitly false.
    if (thread.is_string() && thread.get<std::string>() != ts && member_of(settings_, "threads") == false) return;
  } else {
    // When neither lookup finds the message, the item is still given, with just the ts and author
    // known from the event.
    message = Json{{"ts", ts}, {"user", member_of(event, "item_user")}};
  }
  Json record = slack_record(host, *account_, cache_, *message, channel, "", "reaction");
  record["reaction"] = raw;
  record["emoji"] = reaction_emoji(raw);
  record["reactedBy"] = slack_user_name(cache_, host, *account_, reactor);
  items.push_back(std::move(record));
}

void SlackTriggerState::slash(const Json& payload, const Json& identity, std::uint64_t now_ms,
                              std::vector<Json>& items) {
  const std::string wanted = core::to_lower(trimmed(settings_, "command"));
  const std::string command = text_of(payload, "command");
  if (!wanted.empty() && core::to_lower(command) != wanted) return;
  const std::string who = text_of(payload, "user_id");
  // Only an explicit false opens the command to other people; a missing setting keeps it to the
  // connected user.
  if (member_of(settings_, "onlyMe") != false && who != text_of(identity, "userId")) return;
  const std::string full(core::trim(text_of(payload, "text")));
  std::string text = full;
  // With prefix "deploy", the text "Deploy API now" gives "API now" as text, while fullText keeps
  // the whole line. Text without the prefix gives no item.
  if (const std::string prefix = core::to_lower(trimmed(settings_, "startsWith")); !prefix.empty()) {
    const std::string lowered = core::to_lower(full);
    if (!lowered.starts_with(prefix)) return;
    // Lower-casing that keeps each character's length maps the prefix back byte for byte; for
    // the rest, the prefix is taken off the lowered text.
    const std::string rest = lowered.size() == full.size() ? full.substr(prefix.size()) : lowered.substr(prefix.size());
    text = std::string(core::trim(rest));
  }
  if (!seen_.remember(text_of(payload, "trigger_id") + "/" + who)) return;
  // A command is not a message, so ts and threadTs stay empty, and date is the time of this check.
  items.push_back({{"channel", member_of(payload, "channel_id")},
                   {"channelName", member_of(payload, "channel_name")},
                   {"user", who},
                   {"userName", member_of(payload, "user_name")},
                   {"command", command},
                   {"text", text},
                   {"fullText", full},
                   {"ts", ""},
                   {"threadTs", ""},
                   {"date", now_ms},
                   {"change", "command"}});
}

// One check: items left waiting come first, then history, then live events, and the result is cut
// to kMostItemsPerCheck. Live events are taken from the host here, so whatever is not returned or
// put in waiting_ is gone.
engine::TriggerItems SlackTriggerState::poll(std::uint64_t at_ms) {
  if (!account_ || account_->empty()) return core::fail(core::ErrorKind::Other, std::string(kNoAccount));
  const std::string channel = trimmed(settings_, "channel");
  // Before the queue is taken, so that no event is drained and then lost.
  if (kind_ == SlackTriggerKind::Message && channel.empty())
    return core::fail(core::ErrorKind::Other, "Choose a channel in this trigger's settings.");
  std::vector<Json> items(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  auto batch = host_->live_events(*account_, key_);
  if (!batch) {
    if (items.empty()) return core::fail(batch.error());
    // What waited from the last check is given; the connection's trouble shows next time.
    batch = engine::LiveBatch{};
  }
  const Json identity = batch->info.is_object() ? batch->info : Json::object();
  std::optional<std::string> caught_up_failure;
  // True on the first check and after each reconnect, when messages may have passed unseen. It
  // must run before the live events, because live_message moves the cursor that catch_up starts
  // reading from.
  if (kind_ == SlackTriggerKind::Message && (!caught_up_ || *caught_up_ != batch->connects)) {
    auto done = catch_up(channel, text_of(settings_, "channelName"), batch->connects, at_ms, identity, items);
    caught_up_failure = std::move(done.failure);
  }
  for (engine::LiveEvent& taken : batch->events) {
    const Json& event = taken.json();
    const std::string envelope = text_of(event, "envelopeType");
    // Slash commands arrive in their own envelope type, with the fields at the top level; the
    // other kinds are nested under "event".
    if (kind_ == SlackTriggerKind::Slash) {
      if (envelope == "slash_commands") slash(event, identity, at_ms, items);
      continue;
    }
    if (envelope != "events_api") continue;
    const Json& inner = member_of(event, "event");
    const std::string type = text_of(inner, "type");
    if (type == "reaction_added" && kind_ == SlackTriggerKind::Reaction)
      reaction(inner, identity, items);
    else if (type == "message" && kind_ != SlackTriggerKind::Reaction)
      live_message(inner, identity, items);
  }
  // The earliest items go out now, the next kMostWaiting wait for the next check, and the rest are
  // dropped with a log line. If the limits were 50 and 200, 300 items would give 50, keep 200 and
  // drop 50.
  if (items.size() > kMostItemsPerCheck) {
    for (std::size_t i = kMostItemsPerCheck; i < items.size() && waiting_.size() < kMostWaiting; ++i)
      waiting_.push_back(std::move(items[i]));
    if (items.size() - kMostItemsPerCheck > kMostWaiting)
      core::diag("pipelines: ", fmt::format("Slack trigger {} dropped {} items past its waiting list", key_,
                                            items.size() - kMostItemsPerCheck - kMostWaiting));
    items.resize(kMostItemsPerCheck);
  }
  // A failed catch-up is reported only when there is nothing to give, since returning an error
  // would lose the items already taken. caught_up_ is unchanged, so the next check tries again.
  if (caught_up_failure && items.empty())
    return core::fail(core::ErrorKind::Other, "Couldn't catch up on the channel: " + *caught_up_failure);
  return items;
}

// Makes one item for trying out a pipeline. The message kind needs an account and returns the
// channel's newest real message; the other kinds return invented text, filled in with the user's
// id and name when an account is set.
registry::StepOutcome slack_trigger_sample(const registry::StepContext& context, const Json& settings, SlackTriggerKind kind) {
  const bool has_account = context.account && !context.account->empty();
  engine::PipelineHost& host = engine::pipeline_host(context);
  // Clamped before the cast, because a negative time would turn into a huge unsigned number.
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(context.now_ms, 0));
  if (kind == SlackTriggerKind::Message) {
    if (!has_account) return StepFailed{registry::not_retryable(std::string(kNoAccount))};
    auto channel = resolve_slack_channel(host, *context.account, text_of(settings, "channel"));
    if (!channel) return StepFailed{std::move(channel.error())};
    auto answer = slack_get(host, *context.account, "conversations.history", {{"channel", *channel}, {"limit", "1"}});
    if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
    const Json& messages = member_of(*answer, "messages");
    if (!messages.is_array() || messages.empty())
      return StepFailed{registry::not_retryable("That channel has no messages yet.")};
    SlackLookupCache cache;
    return StepOutput{slack_record(host, *context.account, cache, messages.front(), *channel,
                                   text_of(settings, "channelName"), "message"),
                      {}};
  }
  std::string me, name;
  if (has_account) {
    auto id = slack_my_user_id(host, *context.account);
    if (!id) return StepFailed{std::move(id.error())};
    me = *id;
    SlackLookupCache cache;
    name = slack_user_name(cache, host, *context.account, me);
  }
  Json sample = {{"sample", true}, {"channel", ""},      {"channelName", ""}, {"user", me}, {"userName", name},
                 {"text", ""},     {"ts", ""},           {"threadTs", ""},    {"date", now},
                 {"change", std::string(slack_change_word(kind))}};
  switch (kind) {
    case SlackTriggerKind::Mention:
      sample["text"] = name.empty() ? std::string("@you can you look at this?") : "@" + name + " can you look at this?";
      break;
    case SlackTriggerKind::Dm: sample["text"] = "Hi! Have you got a minute?"; break;
    case SlackTriggerKind::Reaction: {
      const std::string emoji = strip_colons(text_of(settings, "emoji"));
      sample["text"] = "A message you reacted to";
      sample["reaction"] = emoji;
      sample["emoji"] = emoji.empty() ? std::string() : reaction_emoji(emoji);
      sample["reactedBy"] = name;
      break;
    }
    case SlackTriggerKind::Slash:
      sample["text"] = "what to do";
      sample["command"] = "/talvick";
      break;
    // Already returned above; listed so that the switch names every kind.
    case SlackTriggerKind::Message: break;
  }
  return StepOutput{std::move(sample), {}};
}

// Null input means the node was run without an event, so a sample stands in; other input passes
// through unchanged.
registry::StepOutcome slack_trigger_run(const registry::StepContext& context, const Json& settings, const Json& input,
                              SlackTriggerKind kind) {
  if (input.is_null()) return slack_trigger_sample(context, settings, kind);
  return StepOutput{input, {}};
}

void add_slack_watchers(engine::TriggerWatchers& watchers) {
  const std::pair<const char*, SlackTriggerKind> kinds[] = {
      {"slack.trigger.message", SlackTriggerKind::Message}, {"slack.trigger.mention", SlackTriggerKind::Mention},
      {"slack.trigger.dm", SlackTriggerKind::Dm},           {"slack.trigger.reaction", SlackTriggerKind::Reaction},
      {"slack.trigger.slash", SlackTriggerKind::Slash}};
  for (const auto& [type, kind] : kinds)
    watchers.add(type, [kind](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
      // kind is captured by value because this runs after the loop and its table are gone.
      return std::make_unique<SlackTriggerState>(start.settings, start.key, start.account, start.host, kind);
    });
}

}  // namespace talvick::pipelines::nodes::slack
