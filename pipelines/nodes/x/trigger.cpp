// The mention and posts triggers: one timeline page a check, from the newest post seen (or the
// trigger's first check), oldest first; X's limits pause the trigger until X's reset.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/x/x.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::x {

namespace {

// Equals the max_results asked of X, so a full page fits. A smaller cap would lose posts, because
// "since" moves on to the page's newest id however many items are returned.
constexpr std::size_t kMostItems = 100;

// A missing key, or an object that isn't one, gives a shared null, so lookups can be chained
// through an answer without checks between them. Otherwise the reference points into the object,
// which must outlive it.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The path starts with a slash. Callers pass ids and names through id_path_segment before putting
// them in it.
engine::ApiRequest get(std::string path, engine::Pairs query = {}) {
  engine::ApiRequest r;
  r.path = core::endpoints()->x_api + "/2" + path;
  r.query = std::move(query);
  return r;
}

// A stored "started" that is a whole number within 64 signed bits.
std::optional<std::int64_t> started_ms(const Json& started) {
  // Tested before the signed case because is_number_integer is true for unsigned numbers too; a
  // value above the signed maximum would otherwise come out wrong instead of being turned down.
  if (started.is_number_unsigned()) {
    const auto u = started.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (started.is_number_integer()) return started.get<std::int64_t>();
  return std::nullopt;
}

// "2024-05-01T12:30:00Z": whole seconds.
std::string start_time(std::int64_t ms) { return core::format_utc_ms(ms).substr(0, 19) + "Z"; }

// Joins a post to its author in the answer's included users. Missing texts become empty strings
// and a missing or unreadable date becomes 0, but conversationId is passed on as it came, so it
// can be null.
Json post_item(const Json& post, const Json& users, const std::string& me,
               std::string_view change) {
  const std::string author = text_of(post, "author_id");
  const Json* user = nullptr;
  // The is_string test matters when a post has no author_id: that reads as an empty string, and so
  // would the id of a user without one, and the two would match.
  if (users.is_array())
    for (const Json& u : users)
      if (u.is_object() && text_of(u, "id") == author && member_of(u, "id").is_string()) {
        user = &u;
        break;
      }
  const std::string username = user ? text_of(*user, "username") : std::string();
  std::string name;
  // An included author without a name goes by the username; an author who isn't included leaves
  // both empty.
  if (user) name = member_of(*user, "name").is_string() ? text_of(*user, "name") : username;
  const std::string id = text_of(post, "id");
  std::int64_t date = 0;
  if (const Json& created = member_of(post, "created_at"); created.is_string())
    date = core::parse_timestamp_ms(created.get<std::string>()).value_or(0);
  // The name goes into the link as one path segment.
  auto segment = registry::id_path_segment(username);
  // User "ann" and post "1" give /ann/status/1. Without a usable username the link is
  // /i/web/status/1, which needs only the post's id.
  std::string url = core::endpoints()->x_web +
                    (segment ? "/" + *segment + "/status/" : "/i/web/status/") +
                    registry::id_path_segment(id).value_or("");
  return {{"postId", id},
          {"text", text_of(post, "text")},
          {"from", author},
          {"fromUsername", username},
          {"fromName", name},
          {"conversationId", member_of(post, "conversation_id")},
          {"date", date},
          {"url", url},
          {"fromOwner", !me.empty() && me == author},
          {"service", "x"},
          {"change", change}};
}

}  // namespace

// The key holds kind, trigger and account, as in "x-mentions/wf/t1/x-1", so each combination has
// its own memory. It reads the account before the next initializer moves it away; that holds
// because cursor_key_ is declared before account_ in the class.
XTriggerPoller::XTriggerPoller(Json settings, const std::string& trigger_key,
                               std::optional<std::string> account,
                               std::shared_ptr<engine::PipelineHost> host, XTriggerKind kind)
    : cursor_key_(fmt::format("x-{}/{}/{}", kind == XTriggerKind::Mentions ? "mentions" : "posts",
                              trigger_key, account.value_or(""))),
      account_(std::move(account)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      kind_(kind) {}

std::optional<std::uint64_t> XTriggerPoller::retry_at() { return pause_.end(); }

// Every failure returns before the memory is saved at the end, so a failed check leaves the stored
// position as it was and the next one asks for the same posts again.
engine::TriggerItems XTriggerPoller::poll(std::uint64_t at_ms) {
  if (!account_ || account_->empty()) return core::fail("Connect this trigger to an X account.");
  if (auto held = pause_.holding(at_ms)) return core::fail(std::move(*held));
  const auto now = static_cast<std::int64_t>(at_ms);

  Json memory;
  // Parsing doesn't throw here: text that isn't JSON gives a value that is no object, and the
  // trigger then starts afresh from this check.
  if (auto stored = host_->read_cursor(cursor_key_)) memory = Json::parse(*stored, nullptr, false);
  if (!memory.is_object()) memory = Json{{"started", now}};

  // Only a 429 starts the pause. After other errors the next check asks X again.
  auto failed = [&](engine::ApiError error) -> engine::TriggerItems {
    if (error.status != 429) return core::fail(std::move(error.message));
    return core::fail(pause_.start(at_ms, "X", error));
  };
  auto call = [&](engine::ApiRequest request) {
    return engine::call_service_json(*host_, *account_, std::move(request));
  };

  // The account's own id is needed for the mentions path and for fromOwner, and is kept so that
  // later checks save a request. If X gives no id, mentions fail below, while posts go on with
  // fromOwner false.
  if (text_of(memory, "me").empty()) {
    auto me = call(get("/users/me"));
    if (!me) return failed(std::move(me.error()));
    memory["me"] = member_of(member_of(*me, "data"), "id");
  }
  const std::string me = text_of(memory, "me");

  std::string timeline;
  if (kind_ == XTriggerKind::Posts) {
    // "  @@NASA " becomes "nasa" and " @ " becomes empty. Lower case keeps a change of capitals
    // alone from counting as a new account.
    std::string name(core::trim_white_space(text_of(settings_, "username")));
    name.erase(0, name.find_first_not_of('@') == std::string::npos ? name.size()
                                                                   : name.find_first_not_of('@'));
    name = core::to_lower(name);
    if (name.empty()) return core::fail("Write whose posts to watch (a username).");
    std::string user_id;
    if (const Json& known = member_of(memory, "username");
        known.is_string() && known.get<std::string>() == name) {
      user_id = text_of(memory, "userId");
    } else {
      auto segment = registry::id_path_segment(name);
      if (!segment) return core::fail(fmt::format("X has no account @{}.", name));
      auto found = call(get("/users/by/username/" + *segment));
      if (!found) return failed(std::move(found.error()));
      user_id = text_of(member_of(*found, "data"), "id");
      // An answer can succeed and still hold no user, so the missing id is what shows that the
      // name is unknown.
      if (user_id.empty()) return core::fail(fmt::format("X has no account @{}.", name));
      memory["username"] = name;
      memory["userId"] = user_id;
      // The old position belongs to another account's timeline. "started" stays, so the new
      // account is read from the trigger's first check on.
      memory.erase("since");
    }
    auto segment = registry::id_path_segment(user_id);
    if (!segment) return core::fail(fmt::format("X has no account @{}.", name));
    timeline = "/users/" + *segment + "/tweets";
  } else {
    auto segment = registry::id_path_segment(me);
    if (!segment) return core::fail("X didn't say who this account is.");
    timeline = "/users/" + *segment + "/mentions";
  }

  engine::Pairs query = {{"max_results", "100"},
                         {"tweet.fields", "created_at,author_id,conversation_id"},
                         {"expansions", "author_id"},
                         {"user.fields", "username,name"}};
  if (kind_ == XTriggerKind::Posts) {
    std::string left_out;
    // Only an explicit false lets replies or reposts in; an absent setting leaves them out. With
    // both left out the value is "replies,retweets".
    if (member_of(settings_, "noReplies") != Json(false)) left_out = "replies";
    if (member_of(settings_, "noReposts") != Json(false))
      left_out += left_out.empty() ? "retweets" : ",retweets";
    if (!left_out.empty()) query.emplace_back("exclude", left_out);
  }
  // One bound or the other is sent: the start time serves until a first post has been seen.
  if (const std::string since = text_of(memory, "since"); !since.empty()) {
    query.emplace_back("since_id", since);
  } else {
    query.emplace_back("start_time",
                       start_time(started_ms(member_of(memory, "started")).value_or(now)));
  }
  auto answer = call(get(timeline, std::move(query)));
  if (!answer) return failed(std::move(answer.error()));
  // An empty page has no newest_id and keeps the old position. The position also passes posts the
  // filter drops below, so a later change of filter doesn't bring them back.
  if (const Json& newest = member_of(member_of(*answer, "meta"), "newest_id"); newest.is_string())
    memory["since"] = newest;

  const std::string filter = core::to_lower(core::trim_white_space(text_of(settings_, "contains")));
  const Json& users = member_of(member_of(*answer, "includes"), "users");
  const std::string_view change = kind_ == XTriggerKind::Mentions ? "mention" : "post";
  std::vector<Json> items;
  if (const Json& data = member_of(*answer, "data"); data.is_array()) {
    // The page lists the newest post first, so it is walked backwards.
    for (auto it = data.rbegin(); it != data.rend() && items.size() < kMostItems; ++it) {
      if (!it->is_object()) continue;
      Json item = post_item(*it, users, me, change);
      // Mentions written by the account itself don't count. The posts trigger keeps them, as it
      // may be watching that very account.
      if (kind_ == XTriggerKind::Mentions && item["fromOwner"] == true) continue;
      if (!filter.empty() &&
          core::to_lower(item["text"].get<std::string>()).find(filter) == std::string::npos)
        continue;
      items.push_back(std::move(item));
    }
  }
  // Saved even when no item passed, so that "started" and "me" last from the first check.
  host_->save_trigger_position(cursor_key_, memory.dump());
  return items;
}

// Carries the same keys as post_item, plus "sample"; a field added there belongs here too.
Json x_sample_item(std::int64_t now_ms, std::string_view change, std::string_view text) {
  return {{"sample", true},
          {"postId", ""},
          {"text", text},
          {"from", ""},
          {"fromUsername", "someone"},
          {"fromName", "Someone"},
          {"conversationId", ""},
          {"date", now_ms},
          {"url", ""},
          {"fromOwner", false},
          {"service", "x"},
          {"change", change}};
}

// The lambda outlives the loop, so it holds its kind by value. Each start makes a new poller with
// its own pause.
void add_x_watchers(engine::TriggerWatchers& watchers) {
  for (auto [type, kind] : {std::pair{"x.trigger.mention", XTriggerKind::Mentions},
                            std::pair{"x.trigger.posts", XTriggerKind::Posts}}) {
    watchers.add(
        type, [kind](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
          return std::make_unique<XTriggerPoller>(start.settings, start.key, start.account,
                                                  start.host, kind);
        });
  }
}

}  // namespace talvick::pipelines::nodes::x
