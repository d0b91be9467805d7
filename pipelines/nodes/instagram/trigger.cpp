// The message and comment triggers: a first check marks what is there; later checks read only
// the conversations that changed and the posts whose comment count rose, within 12 requests.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/instagram/instagram.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::instagram {

namespace {

// Polls Instagram for new direct messages or comments and turns them into items for a pipeline.
// One check loads the saved memory (start time, seen ids, and a mark for each conversation or
// post), compares the marks with a fresh list, reads only what differs, then filters, trims and
// saves. The first check stores marks and returns nothing, so old messages don't set off a
// pipeline. A mark moves only once its conversation or post has been dealt with, so work cut short
// by the request budget is taken up by the next check. A check that fails saves nothing, and poll
// turns its error into text, with a pause after a 429.
constexpr std::int64_t kEarlier =
    600'000;  // what is dated this much before the first check still counts
// Counted from the front of a conversation's list before ages and seen ids are looked at, so
// messages already seen use up places too.
constexpr std::size_t kMostMessagesLooked = 20;

// Gives a shared null for a missing key or a value that is no object, so lookups can be nested
// without checks. The result refers into the object passed in, which must outlive it; that is why
// check keeps each answer in a variable.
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
// Anything but an array reads as an empty list, so a loop over a malformed answer simply does
// nothing.
const Json& list_of(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json& v = member_of(object, key);
  return v.is_array() ? v : empty;
}
// Null, text or a negative number counts as 0, so a post without a mark is compared with 0 and its
// first comment is a rise.
std::uint64_t count_of(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}

// The path is joined as it stands, so ids must go through segment first. The address is looked up
// at each call, which lets tests point it at their own server.
engine::ApiRequest get(std::string path, engine::Pairs query) {
  engine::ApiRequest r;
  r.path = core::endpoints()->instagram_graph + "/v25.0" + path;
  r.query = std::move(query);
  return r;
}

// An id from an answer as one path segment.
std::optional<std::string> segment(const std::string& id) { return registry::id_path_segment(id); }

// fromOwner can be a fixed false because check drops the account's own messages before it builds
// an item.
Json message_item(const std::string& conversation, const Json& message) {
  const Json& from = member_of(message, "from");
  const std::string username = text_of(from, "username");
  Json links = Json::array();
  for (const Json& a : list_of(member_of(message, "attachments"), "data")) {
    // One link for each attachment at most, the first found of picture, video and file; an
    // attachment with none of them is left out.
    for (const Json* link :
         {&member_of(member_of(a, "image_data"), "url"),
          &member_of(member_of(a, "video_data"), "url"), &member_of(a, "file_url")})
      if (link->is_string()) {
        links.push_back(*link);
        break;
      }
  }
  const Json& id = member_of(message, "id");
  return {{"conversationId", conversation},
          {"messageId", id},
          {"from", member_of(from, "id")},
          {"fromUsername", username},
          {"fromName", "@" + username},
          {"text", text_of(message, "message")},
          {"attachments", std::move(links)},
          {"date", instagram_time_ms(member_of(message, "created_time"))},
          {"fromOwner", false},
          {"service", "instagram"},
          {"change", "message"}};
}

Json comment_item(const Json& post, const Json& comment) {
  std::string username = text_of(comment, "username");
  // The name may stand on the comment itself or only under "from"; the second is used when the
  // first isn't text.
  if (!member_of(comment, "username").is_string())
    username = text_of(member_of(comment, "from"), "username");
  const Json& permalink = member_of(post, "permalink");
  return {{"commentId", member_of(comment, "id")},
          {"mediaId", member_of(post, "id")},
          {"postUrl", permalink},
          {"postCaption", core::truncate_chars(text_of(post, "caption"), 300)},
          {"from", member_of(member_of(comment, "from"), "id")},
          {"fromUsername", username},
          {"fromName", "@" + username},
          {"text", text_of(comment, "text")},
          {"date", instagram_time_ms(member_of(comment, "timestamp"))},
          {"fromOwner", false},
          {"service", "instagram"},
          {"change", "comment"}};
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::iequals_ascii(a, b);
}

}  // namespace

// Milliseconds from a whole number, a string of digits or a time text. What can't be read gives 0,
// which check takes as older than its cutoff, so an entry without a usable date is left out.
std::int64_t instagram_time_ms(const Json& value) {
  // The largest count of seconds that still fits 64 bits once multiplied by 1,000.
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max() / 1000;
  if (value.is_number_integer()) {
    // Looked at as unsigned first, because a value above the signed range would turn negative in
    // the conversion below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(kTop))
      return 0;
    const std::int64_t s = value.get<std::int64_t>();
    return s > kTop || s < -kTop ? 0 : s * 1000;
  }
  std::string text(
      core::trim_white_space(value.is_string() ? value.get<std::string>() : std::string()));
  if (text.empty()) return 0;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t s = 0;
    for (char c : text) {
      // Tests the next digit before it is added. With 922337203685477 read so far, a 5 just
      // reaches kTop and is taken; a 6 would pass it and gives 0.
      if (s > (kTop - (c - '0')) / 10) return 0;
      s = s * 10 + (c - '0');
    }
    return s * 1000;
  }
  if (text.size() >= 5) {
    const std::string_view zone = std::string_view(text).substr(text.size() - 5);
    // "+0200" becomes "+02:00" for the parser. In "+02:00" the last five characters start with a
    // digit, so it is left alone.
    if ((zone[0] == '+' || zone[0] == '-') &&
        std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; }))
      text.insert(text.size() - 2, ":");
  }
  return core::parse_timestamp_ms(text).value_or(0);
}

// Both sides are put in lower case and only the filter is trimmed. A blank filter matches any
// text, even an empty one.
bool contains_filter_matches(std::string_view text, std::string_view filter) {
  const std::string wanted = core::to_lower(core::trim_white_space(filter));
  return wanted.empty() || core::to_lower(text).find(wanted) != std::string::npos;
}

// The key holds the kind, the trigger and the account, so linking another account starts a memory
// of its own. The class declares memory_key_ above account_, so the account is read here before it
// is moved away; swapping the two would lose it from the key.
InstagramTriggerPoller::InstagramTriggerPoller(Json settings, const std::string& trigger_key,
                                               std::optional<std::string> account,
                                               std::shared_ptr<engine::PipelineHost> host,
                                               InstagramKind kind)
    : memory_key_(fmt::format("instagram-{}/{}/{}",
                              kind == InstagramKind::Messages ? "messages" : "comments",
                              trigger_key, account.value_or(""))),
      account_(std::move(account)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      kind_(kind) {}

std::optional<std::uint64_t> InstagramTriggerPoller::retry_at() { return pause_.end(); }

// An unlinked trigger and a running pause are answered before any request is made. Only a 429
// starts a pause; after other errors the next poll asks again.
engine::TriggerItems InstagramTriggerPoller::poll(std::uint64_t at_ms) {
  if (!account_ || account_->empty())
    return core::fail("Connect this trigger to an Instagram account.");
  if (auto held = pause_.holding(at_ms)) return core::fail(std::move(*held));
  auto items = check(static_cast<std::int64_t>(at_ms));
  if (items) return std::move(*items);
  engine::ApiError& error = items.error();
  if (error.status != 429) return core::fail(std::move(error.message));
  return core::fail(pause_.start(at_ms, "Instagram", error));
}

// An early return skips the save at the end, so ids and marks noted up to then are lost on
// purpose: the next check finds the same items again.
std::expected<std::vector<Json>, engine::ApiError> InstagramTriggerPoller::check(std::int64_t now) {
  std::size_t requests = 0;
  // Each request goes through here so that the budget counts them all, /me and the lists included.
  auto call = [&](engine::ApiRequest request) {
    ++requests;
    return engine::call_service_json(*host_, *account_, std::move(request));
  };
  // Asked once and kept for the poller's life. A new poller spends one of its 12 requests on this,
  // later checks have all 12 for the list and what changed.
  if (!own_) {
    auto me = call(get("/me", {{"fields", "user_id,username"}}));
    if (!me) return std::unexpected(std::move(me.error()));
    // The answer may wrap the account in a "data" array; then its first entry is used, otherwise
    // the answer itself.
    const Json* node = &*me;
    if (const Json& data = member_of(*me, "data"); data.is_array() && !data.empty())
      node = &data[0];
    const Json& id = member_of(*node, "user_id");
    own_ = std::pair{id.is_string()            ? id.get<std::string>()
                     : id.is_number_unsigned() ? std::to_string(id.get<std::uint64_t>())
                                               : std::string(),
                     text_of(*node, "username")};
  }
  const auto& [own_id, own_name] = *own_;

  Json memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = Json::parse(*stored, nullptr, false);
  // Missing or unreadable memory is no object, so both lead to a first check, which marks anew.
  const bool first = !memory.is_object();
  std::int64_t started = now;
  // The start time stays that of the first check. A stored number too large for a signed value is
  // ignored and now is used instead.
  if (const Json& s = member_of(memory, "started");
      s.is_number_integer() &&
      !(s.is_number_unsigned() && s.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    started = s.get<std::int64_t>();
  std::vector<std::string> seen;
  for (const Json& id : list_of(memory, "seen"))
    if (id.is_string()) seen.push_back(id.get<std::string>());
  Json marks = member_of(memory, "marks").is_object() ? member_of(memory, "marks") : Json::object();
  auto was_seen = [&](const std::string& id) {
    return std::find(seen.begin(), seen.end(), id) != seen.end();
  };
  // With a first check at 09:30 the cutoff is 09:20 from then on, however late the current check
  // runs.
  const std::int64_t oldest = started - kEarlier;

  std::vector<Json> items;
  if (kind_ == InstagramKind::Comments) {
    auto media = call(get("/me/media", {{"fields", "id,caption,permalink,timestamp,comments_count"},
                                        {"limit", "10"}}));
    if (!media) return std::unexpected(std::move(media.error()));
    const std::string filter = text_of(settings_, "contains");
    for (const Json& post : list_of(*media, "data")) {
      const Json& id = member_of(post, "id");
      if (!id.is_string()) continue;
      const std::string post_id = id.get<std::string>();
      if (first) {
        marks[post_id] = member_of(post, "comments_count");
        continue;
      }
      const std::uint64_t count = count_of(member_of(post, "comments_count"));
      // The mark follows a falling count too. If it stayed at 3 after a drop to 2, one new comment
      // would bring the count back to 3 and go unnoticed.
      if (count <= count_of(member_of(marks, post_id))) {
        marks[post_id] = count;
        continue;
      }
      // Stops before the mark is moved, so this post still shows a rise at the next check.
      if (requests >= kMostRequests) break;
      auto path = segment(post_id);
      if (!path) continue;
      auto comments = call(get("/" + *path + "/comments",
                               {{"fields", "id,text,timestamp,username,from"}, {"limit", "50"}}));
      if (!comments) return std::unexpected(std::move(comments.error()));
      std::vector<const Json*> kept;
      for (const Json& c : list_of(*comments, "data")) {
        const Json& cid = member_of(c, "id");
        // A risen count doesn't say which comments are new, so age and seen ids decide.
        if (cid.is_string() && instagram_time_ms(member_of(c, "timestamp")) >= oldest &&
            !was_seen(cid.get<std::string>()))
          kept.push_back(&c);
      }
      // The answer is taken as newest first; turned round, items leave in the order they were
      // written.
      std::reverse(kept.begin(), kept.end());
      for (const Json* c : kept) {
        // Noted before the filters, so a comment they drop isn't looked at again when the count
        // next rises.
        seen.push_back(member_of(*c, "id").get<std::string>());
        Json item = comment_item(post, *c);
        // The account's own comments are known by name here, because the name is what comments
        // carry; if the account's name is unknown, none is dropped.
        if (!own_name.empty() && item["fromUsername"] == own_name) continue;
        if (!contains_filter_matches(item["text"].get<std::string>(), filter)) continue;
        items.push_back(std::move(item));
      }
      marks[post_id] = count;
    }
  } else {
    auto listed =
        call(get("/me/conversations",
                 {{"platform", "instagram"}, {"fields", "id,updated_time"}, {"limit", "25"}}));
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<std::pair<std::string, Json>> conversations;
    for (const Json& c : list_of(*listed, "data"))
      if (member_of(c, "id").is_string())
        conversations.emplace_back(text_of(c, "id"), member_of(c, "updated_time"));
    if (first) {
      for (const auto& [id, updated] : conversations) marks[id] = updated;
    } else {
      std::string sender(core::trim_white_space(text_of(settings_, "fromUser")));
      // "@@Alice" becomes "Alice"; a setting of nothing but @ signs becomes empty and filters
      // nobody.
      sender.erase(0, std::min(sender.find_first_not_of('@'), sender.size()));
      const std::string filter = text_of(settings_, "contains");
      std::vector<std::pair<std::string, Json>> changed;
      // Times are compared as the values Instagram sent, so any difference counts as a change, and
      // a conversation without a mark is new.
      for (const auto& c : conversations)
        if (!marks.contains(c.first) || marks[c.first] != c.second) changed.push_back(c);
      // Oldest change first, so the conversations that have waited longest are served before the
      // budget runs out.
      std::stable_sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) {
        return instagram_time_ms(a.second) < instagram_time_ms(b.second);
      });
      bool out_of_requests = false;
      for (const auto& [conversation, updated] : changed) {
        if (requests >= kMostRequests) break;
        auto path = segment(conversation);
        if (!path) continue;
        auto thread = call(get("/" + *path, {{"fields", "messages"}}));
        if (!thread) return std::unexpected(std::move(thread.error()));
        const Json& data = list_of(member_of(*thread, "messages"), "data");
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < data.size() && i < kMostMessagesLooked; ++i) {
          const Json& mid = member_of(data[i], "id");
          if (mid.is_string() && instagram_time_ms(member_of(data[i], "created_time")) >= oldest &&
              !was_seen(mid.get<std::string>()))
            ids.push_back(mid.get<std::string>());
        }
        // Read oldest first, so when the budget ends in the middle, the messages left over are the
        // newer ones.
        std::reverse(ids.begin(), ids.end());
        for (const std::string& id : ids) {
          if (requests >= kMostRequests) {
            // Say the list and the conversation took two requests and 14 messages are new: ten are
            // read and marked seen. The next check asks the conversation again and reads only the
            // other four.
            out_of_requests = true;
            break;
          }
          auto message_path = segment(id);
          if (!message_path) {
            // An id that can't be put in a path can never be asked for, so it is noted as seen and
            // not tried again.
            seen.push_back(id);
            continue;
          }
          auto message = call(get("/" + *message_path,
                                  {{"fields", "id,created_time,from,to,message,attachments"}}));
          if (!message) {
            // A message Instagram refuses to show (gone, not allowed) would fail every later check
            // at the same place: it is marked seen and passed over. Other failures end the check.
            const std::uint16_t status = message.error().status;
            // A 429 is in the 4xx range but concerns the whole account; it has to reach poll,
            // which starts the pause.
            if (status < 400 || status >= 500 || status == 429)
              return std::unexpected(std::move(message.error()));
            seen.push_back(id);
            continue;
          }
          seen.push_back(id);
          const Json& from_id = member_of(member_of(*message, "from"), "id");
          // A message without a sender's id is dropped along with the account's own, since nobody
          // could be answered.
          if (!from_id.is_string() || from_id.get<std::string>().empty() ||
              from_id.get<std::string>() == own_id)
            continue;
          Json item = message_item(conversation, *message);
          if (!sender.empty() && !same_name(item["fromUsername"].get<std::string>(), sender))
            continue;
          if (!contains_filter_matches(item["text"].get<std::string>(), filter)) continue;
          items.push_back(std::move(item));
        }
        // Leaves before the mark is moved; with the new mark, the unread messages would wait until
        // the conversation changed again.
        if (out_of_requests) break;
        marks[conversation] = updated;
      }
    }
  }
  // New ids are added at the end, so the ones cut off are the oldest.
  if (seen.size() > kMostSeen) seen.erase(seen.begin(), seen.end() - kMostSeen);
  // Keeps the last 25. Of 30 items the first five go, and as their ids are in the seen list, later
  // checks don't bring them back.
  if (items.size() > kMostItems) items.erase(items.begin(), items.end() - kMostItems);
  // Saved before the items are handed over, and also when there are none, since marks may have
  // moved.
  host_->save_trigger_position(memory_key_,
                               Json{{"started", started}, {"seen", seen}, {"marks", marks}}.dump());
  return items;
}

// Both triggers share one class and differ only in kind, which each factory holds as a copy
// because it is called after this loop has ended.
void add_instagram_watchers(engine::TriggerWatchers& watchers) {
  for (auto [type, kind] : {std::pair{"instagram.trigger.message", InstagramKind::Messages},
                            std::pair{"instagram.trigger.comment", InstagramKind::Comments}}) {
    watchers.add(
        type, [kind](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
          return std::make_unique<InstagramTriggerPoller>(start.settings, start.key, start.account,
                                                          start.host, kind);
        });
  }
}

}  // namespace talvick::pipelines::nodes::instagram
