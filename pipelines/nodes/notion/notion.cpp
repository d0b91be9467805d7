/*
 * Turns a pasted database address into a Notion data source id, reads that source's schema, and
 * builds a status mover and a polling trigger on top. Requests go out through
 * engine::call_service_json under the step's account, and failures come back as ApiError values
 * that each layer passes up or rewords. The mover keeps no state: operations that need the status
 * property resolve the database and its schema again. The poll keeps resolved ids and a back-off
 * in the object, and the last check time with the seen ids in the host's store.
 */
#include "pipelines/nodes/notion/notion.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/notion/pages.h"
#include "pipelines/nodes/notion/values.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/notion_ids.h"

namespace talvick::pipelines::nodes::notion {

namespace {

using engine::ApiRequest;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// Gives a shared static null for a non-object or a missing key, so lookups chain, as in
// member(member(me, "bot"), "owner"), with no test between. Otherwise the reference points into
// `object`, which must outlive it: never pass a temporary and keep the result.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
// A missing key and a value that isn't text both give "", which callers treat as absent.
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// An error made here has the same type as one from a request, so callers handle both on one path.
ApiError refusal(std::string message, std::uint16_t status = 400) {
  return ApiError::plain(std::move(message), status);
}

// Touches only the bytes A to Z, so UTF-8 letters outside ASCII pass through unchanged and the
// locale plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::string_view kCantFind =
    "Notion can't find that database, or your token can't open it (is it in the token's workspace? "
    "An integration's secret also needs ••• → Connections).";

}  // namespace

std::string path_piece(std::string_view text) {
  std::string out = core::encode_path_segment(text);
  // A piece made only of dots would read as a relative step in the path, so each dot is written
  // out: ".." becomes "%2E%2E". Any other piece stays as the encoder returned it, and empty text
  // stays empty.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// Falls back to the key when the value has no text id, so `id` is then the name and
// page_property_value finds the property by its name instead. The type is "" when missing, which
// notion_status_property refuses.
PropertyRef property_ref(std::string_view key, const Json& value) {
  const Json& id = member(value, "id");
  return {id.is_string() ? id.get<std::string>() : std::string(key), std::string(key), text_of(value, "type")};
}

// Works from the schema alone. With groups To-do [a], In progress [b, c] and Complete [d], option
// c gets 1 × 1000 + 1 = 1001 and d gets 2000. Groups stay apart as long as none holds more than
// 1000 options.
std::vector<TrackerStatus> status_choices(const Json& options, std::string_view type, const Json& groups) {
  std::vector<TrackerStatus> out;
  if (!options.is_array()) return out;
  for (const Json& option : options) {
    const Json& id = member(option, "id");
    if (!id.is_string()) continue;
    TrackerStatus s;
    s.id = id.get<std::string>();
    const Json& name = member(option, "name");
    s.name = name.is_string() ? name.get<std::string>() : s.id;
    if (type == "status" && groups.is_array()) {
      // The first group that lists the option wins: setting `ordered` ends this loop, and the
      // break ends the inner one.
      for (std::size_t g = 0; g < groups.size() && !s.ordered; ++g) {
        const Json& ids = member(groups[g], "option_ids");
        if (!ids.is_array()) continue;
        for (std::size_t at = 0; at < ids.size(); ++at) {
          if (!ids[at].is_string() || ids[at].get<std::string>() != s.id) continue;
          const std::string group = ascii_lower(text_of(groups[g], "name"));
          std::int64_t level = static_cast<std::int64_t>(g);
          // These three names fix the level wherever the group stands in the array; a group with
          // another name keeps its index g.
          if (group == "to-do" || group == "to do") level = 0;
          else if (group == "in progress") level = 1;
          else if (group == "complete") level = 2;
          s.ordered = true;
          s.position = level * 1000 + static_cast<std::int64_t>(at);
          break;
        }
      }
    }
    // An option that no group lists is still offered, with `ordered` left as TrackerStatus sets it
    // by default.
    out.push_back(std::move(s));
  }
  return out;
}

// The id is tried over all properties before the name, so a property renamed between reading the
// schema and the page is still found. The value is copied out and does not depend on `page`
// afterwards.
Json page_property_value(const PropertyRef& ref, const Json& page) {
  const Json& props = member(page, "properties");
  if (!props.is_object()) return nullptr;
  for (const auto& [name, value] : props.items())
    if (const Json& id = member(value, "id"); id.is_string() && id.get<std::string>() == ref.id) return value;
  if (auto it = props.find(ref.name); it != props.end()) return *it;
  return nullptr;
}

// Id and name are tested together on each property, so an earlier one whose name matches beats a
// later one whose id does. An empty `wanted` is turned away first, as it could otherwise match an
// empty id or name.
std::optional<PropertyRef> find_property(const Json& properties, std::string_view wanted) {
  if (!properties.is_object() || wanted.empty()) return std::nullopt;
  for (const auto& [name, value] : properties.items()) {
    const Json& id = member(value, "id");
    if ((id.is_string() && id.get<std::string>() == wanted) || name == wanted) return property_ref(name, value);
  }
  return std::nullopt;
}

// The path is handed on as given, so callers encode any piece that comes from outside before
// joining it.
ApiOr<Json> notion_get(PipelineHost& host, const std::string& account, std::string path) {
  ApiRequest r;
  r.path = std::move(path);
  return engine::call_service_json(host, account, std::move(r));
}

// Asks for the id as a database first, and as a data source only if that fails with 400 or 404. A
// database that answers without a usable source is refused at once, without the second attempt.
ApiOr<std::string> notion_data_source_id(PipelineHost& host, const std::string& account, std::string_view text) {
  auto id = trackers::notion_id_from_text(text);
  if (!id) return std::unexpected(refusal("Paste the database's address (Share → Copy link) or its id."));
  auto database = notion_get(host, account, "databases/" + *id);
  if (database) {
    const Json& sources = member(*database, "data_sources");
    if (sources.is_array() && !sources.empty()) {
      const Json& first = member(sources[0], "id");
      if (first.is_string() && !first.get<std::string>().empty()) return first.get<std::string>();
    }
    return std::unexpected(refusal("That database has no data source Talvick can use."));
  }
  // Other failures, such as 401 or 429, say nothing about whether the id exists. They go back
  // untouched, so a caller like NotionItemPoll::fail still sees the status and the wait.
  if (database.error().status != 400 && database.error().status != 404) return std::unexpected(database.error());
  // The pasted id may name a data source itself.
  if (notion_get(host, account, "data_sources/" + *id)) return *id;
  // Keeps the first error's status and other fields and replaces only the message.
  ApiError e = database.error();
  e.message = std::string(kCantFind);
  return std::unexpected(std::move(e));
}

// Costs at least two requests, one or two to find the data source and one for its schema. The
// setting may hold the property's id or its name, since find_property accepts both.
ApiOr<NotionStatusProperty> notion_status_property(PipelineHost& host, const std::string& account,
                                                   const Json& settings) {
  const std::string wanted(core::trim(registry::text_setting(settings, "statusProperty")));
  if (wanted.empty()) return std::unexpected(refusal("Choose the status property in this step's settings."));
  auto source = notion_data_source_id(host, account, registry::text_setting(settings, "database"));
  if (!source) return std::unexpected(source.error());
  auto schema = notion_get(host, account, "data_sources/" + path_piece(*source));
  if (!schema) return std::unexpected(schema.error());
  const Json& properties = member(*schema, "properties");
  auto ref = find_property(properties, wanted);
  if (!ref || (ref->type != "status" && ref->type != "select")) {
    // `wanted` may be an id nobody would recognise, so the message prefers the display name saved
    // with the settings.
    std::string shown = registry::text_setting(settings, "statusPropertyName");
    if (shown.empty()) shown = wanted;
    return std::unexpected(refusal(
        fmt::format("This database has no Status or Select property “{}” any more. Choose it again.", shown)));
  }
  // Notion nests a property's configuration under a key equal to its type, as in
  // properties["Status"]["status"]["options"]. Both references point into `schema`, which stays
  // alive until the return.
  const Json& config = member(member(properties, ref->name), ref->type);
  NotionStatusProperty out;
  out.data_source_id = *source;
  out.options = status_choices(member(config, "options"), ref->type, member(config, "groups"));
  // Moved last, because the options above still need ref->type.
  out.property = std::move(*ref);
  return out;
}

// A person's token answers with that person, so the id is at the top level. Any other type is read
// as a bot, whose person sits at bot.owner.user.
ApiOr<std::string> notion_own_user_id(PipelineHost& host, const std::string& account) {
  auto me = notion_get(host, account, "users/me");
  if (!me) return std::unexpected(me.error());
  std::string id = text_of(*me, "type") == "person"
                       ? text_of(*me, "id")
                       : text_of(member(member(member(*me, "bot"), "owner"), "user"), "id");
  // A bot owned by a workspace has no user under its owner and ends here. The status is 502
  // because the answer, not the request, lacks something.
  if (id.empty()) return std::unexpected(refusal("Notion didn't say which user this account is.", 502));
  return id;
}

// ---------------------------------------------------------------------------------------------
// Status mover

ApiOr<std::vector<TrackerStatus>> NotionStatusMover::list_statuses(PipelineHost& host, const std::string& account,
                                                                   const Json& settings) const {
  auto property = notion_status_property(host, account, settings);
  if (!property) return std::unexpected(property.error());
  return property->options;
}

// Reads the schema and then the page, and matches the page's option against the schema's, because
// only the schema gives an option its position.
ApiOr<TrackerStatus> NotionStatusMover::fetch_state(PipelineHost& host, const std::string& account,
                                                    const std::string& item, const Json& settings) const {
  auto property = notion_status_property(host, account, settings);
  if (!property) return std::unexpected(property.error());
  auto page = notion_get(host, account, "pages/" + path_piece(item));
  if (!page) return std::unexpected(page.error());
  const PropertyRef& ref = property->property;
  // Kept in a named variable because `option` below refers into it; passing the call's result
  // straight to member() would leave that reference dangling.
  const Json value = page_property_value(ref, *page);
  const Json& option = member(value, ref.type);
  TrackerStatus state;
  // No option is set, or the page lacks the property. Position -1 sorts before the lowest real
  // one, 0, so the page counts as standing ahead of every group.
  if (!option.is_object()) {
    state.ordered = true;
    state.position = -1;
    state.name = "no " + ref.name;
  } else {
    const std::string id = text_of(option, "id");
    const std::string name = text_of(option, "name");
    // Either a matching id or a matching name is enough, and the first such option in schema order
    // is taken.
    auto match = std::find_if(property->options.begin(), property->options.end(), [&](const TrackerStatus& s) {
      return (!id.empty() && s.id == id) || (!name.empty() && s.name == name);
    });
    if (match != property->options.end()) {
      state = *match;
    } else {
      // The schema doesn't list this option, so it has no known place; the page's own id and name
      // are passed on for display and comparison.
      state.id = id;
      state.name = name.empty() ? id : name;
    }
  }
  // Replaces whatever position was worked out above with the marker that scope_check looks for. A
  // page whose parent names no data source counts as outside too, since "" differs from the
  // resolved id.
  if (text_of(member(*page, "parent"), "data_source_id") != property->data_source_id) {
    state.ordered = true;
    state.position = trackers::kOutsideOrder;
  }
  return state;
}

// For the target s-done on a property Status the body is {"properties": {"Status": {"status":
// {"id": "s-done"}}}}. Only target.id is sent, and nothing here tests which database the page is
// in; that rests on fetch_state and scope_check.
ApiOr<std::monostate> NotionStatusMover::move_item(PipelineHost& host, const std::string& account,
                                                   const std::string& item, const Json& settings,
                                                   const TrackerStatus& target) const {
  auto property = notion_status_property(host, account, settings);
  if (!property) return std::unexpected(property.error());
  ApiRequest r;
  r.method = "PATCH";
  r.path = "pages/" + path_piece(item);
  Json value = Json::object();
  value[property->property.type] = Json{{"id", target.id}};
  Json properties = Json::object();
  properties[property->property.name] = std::move(value);
  r.body = engine::JsonBody{Json{{"properties", std::move(properties)}}};
  auto answer = engine::call_service_json(host, account, std::move(r));
  if (!answer) return std::unexpected(answer.error());
  return std::monostate{};
}

// A task routed to Notion takes precedence; only without one are the step's settings and linked
// items searched. A routed text without an id is an error and does not fall through to that
// search.
std::expected<std::string, registry::StepError> NotionStatusMover::item_ref_from_input(const Json& settings,
                                                                                      const Json& input) const {
  if (auto task = trackers::input_task_for_service(input, "notion")) {
    // A routed push names the page in a commit message: only an id reaches a path.
    if (auto id = trackers::notion_id_from_text(*task)) return *id;
    std::string cut = core::truncate_chars(core::trim(*task), 80);
    // The ellipsis is added only when something was cut off, which shows as fewer bytes than the
    // trimmed text has.
    if (cut.size() < core::trim(*task).size()) cut += "…";
    return std::unexpected(registry::not_retryable(fmt::format("“{}” isn't a Notion page address or id.", cut)));
  }
  return notion_page_from_input(settings, "task", input, LinkedItems::ServiceOrNotionLink);
}

// Makes no request: it reads the marker fetch_state left in `current`, so it depends on that state
// being passed in unchanged. Both fields are tested because a position means something only when
// `ordered` is set.
ApiOr<trackers::Verdict> NotionStatusMover::scope_check(PipelineHost&, const std::string&, const std::string&,
                                                        const Json&, const TrackerStatus& current,
                                                        const TrackerStatus&) const {
  if (current.ordered && current.position == trackers::kOutsideOrder)
    return trackers::Verdict(std::string("This page is in another database, so Talvick left it."));
  return trackers::Verdict();
}

ApiOr<trackers::ItemStatus> NotionStatusMover::fetch_item(PipelineHost& host, const std::string& account,
                                                          const std::string& item, const Json& settings) const {
  auto state = fetch_state(host, account, item, settings);
  if (!state) return std::unexpected(state.error());
  return trackers::ItemStatus{std::move(*state), std::nullopt};
}

// Makes no request of its own; the item's id is looked up among the task references the input
// carries.
std::optional<std::string> NotionStatusMover::item_url(const std::string& item, const Json& settings,
                                                       const Json& input) const {
  return notion_link_for_id(item, trackers::task_refs_from_input(settings, "task", input));
}

// Needed because status_choices assigns positions only for the type "status", so a Select option
// gives no order to compare.
std::optional<Json> NotionStatusMover::extra_setting() const {
  return Json{{"title", "Options that come before it"},
              {"description",
               "Used only for a Select property, whose options have no order Talvick can read: it moves a page "
               "only from the options you mark here. A Status property goes by its groups (To-do, In progress, "
               "Complete) instead."}};
}

// ---------------------------------------------------------------------------------------------
// New database item

NotionItemPoll::NotionItemPoll(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                               std::shared_ptr<PipelineHost> host)
    : settings_(std::move(settings)),
      memory_key_("notion/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      host_(std::move(host)) {}

// Has a value only after fail() has seen a 429, and until a later poll() gets past the wait. The
// floor of 0 keeps a negative time from turning into a huge unsigned one.
std::optional<std::uint64_t> NotionItemPoll::retry_at() {
  if (!waiting_) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(wait_until_, 0));
}

// Failed requests in poll() end here. Nothing is saved, so the stored time and seen ids stay as
// they were and the next check covers the same span again.
engine::TriggerItems NotionItemPoll::fail(const ApiError& error, std::int64_t now) {
  // Looked up afresh next time: the failure may have come from a database that moved.
  data_source_.reset();
  own_user_.reset();
  core::diag("pipelines: ", fmt::format("Notion check failed: {}", error.message));
  if (error.status == 429) {
    // One minute, used when a 429 comes without a wait of its own. A given wait is capped while
    // still unsigned, so a huge value can't turn negative in the cast, and is then held between
    // the shortest and longest wait.
    std::int64_t ms = 60'000;
    if (error.kind == engine::ApiErrorKind::Wait)
      ms = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(std::min<std::uint64_t>(error.wait_ms, trackers::kLongestWaitMs)),
          trackers::kShortestWaitMs, trackers::kLongestWaitMs);
    waiting_ = true;
    // Stops at the largest value instead of overflowing when `now` is close to it.
    wait_until_ = now > std::numeric_limits<std::int64_t>::max() - ms ? std::numeric_limits<std::int64_t>::max()
                                                                     : now + ms;
    // Kept so that poll() can repeat the same message while the wait lasts.
    wait_text_ = fmt::format("{} asked Talvick to slow down: {}", "Notion", error.message);
    return core::fail(core::ErrorKind::Other, wait_text_);
  }
  return core::fail(core::ErrorKind::Other, error.message);
}

// The order matters: wait, resolve ids, load memory, query, filter, save. Saving comes last, so a
// check that fails on the way loses no pages.
engine::TriggerItems NotionItemPoll::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No Notion account is connected to this trigger.");
  const std::int64_t now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Returns before any request, so checking early doesn't add to the load Notion complained about.
  if (waiting_ && now < wait_until_) return core::fail(core::ErrorKind::Other, wait_text_);
  waiting_ = false;
  PipelineHost& host = *host_;
  if (!data_source_) {
    auto source = notion_data_source_id(host, *account_, registry::text_setting(settings_, "database"));
    if (!source) return fail(source.error(), now);
    data_source_ = *source;
  }
  // The outer optional tells whether the lookup was done, the inner one whether to filter: an
  // empty inner value means pages of everyone pass.
  if (!own_user_) {
    const Json& only_mine = member(settings_, "onlyMine");
    if (only_mine.is_boolean() && only_mine.get<bool>()) {
      auto me = notion_own_user_id(host, *account_);
      if (!me) return fail(me.error(), now);
      own_user_ = std::optional<std::string>(*me);
    } else {
      own_user_ = std::optional<std::string>();
    }
  }
  // A memory out of reach fails the check: starting afresh would skip what came meanwhile.
  auto stored = host.read_cursor_checked(memory_key_);
  // Doesn't go through fail(), because Notion isn't at fault and the resolved ids remain good.
  if (!stored) return core::fail(core::ErrorKind::Other, "Pipelines are unavailable.");
  std::optional<registry::SeenMemory> memory = registry::seen_ids_from_memory(*stored);
  // Either nothing usable is stored or the setting now leads to another data source. The place is
  // marked at `now` with no seen ids, so pages already there don't all start runs.
  if (!memory || memory->link != *data_source_) {
    host.save_trigger_position(memory_key_, registry::seen_ids_to_memory({*data_source_, now, {}}));
    return std::vector<Json>{};
  }
  const bool edits = registry::text_setting(settings_, "when") == "edited";
  const std::string stamp = edits ? "last_edited_time" : "created_time";
  // A last check at 1'800'000'000'000 gives a start of 1'799'999'880'000, two minutes earlier.
  // Pages met twice in that overlap are dropped by their seen ids. Very small times are used as
  // they are, to avoid underflow.
  const std::int64_t since = memory->at < std::numeric_limits<std::int64_t>::min() + kOverlapMs
                                 ? memory->at
                                 : memory->at - kOverlapMs;
  // Oldest first, which lets the trim further down drop the oldest items from the front.
  Json body = {{"filter", {{"timestamp", stamp}, {stamp, {{"on_or_after", core::format_utc_ms(since)}}}}},
               {"sorts", Json::array({{{"timestamp", stamp}, {"direction", "ascending"}}})},
               {"page_size", 100}};
  std::vector<Json> pages;
  for (int request = 0; request < kMostQueriesPerCheck; ++request) {
    ApiRequest r;
    r.method = "POST";
    r.path = "data_sources/" + path_piece(*data_source_) + "/query";
    r.body = engine::JsonBody{body};
    auto answer = engine::call_service_json(host, *account_, std::move(r));
    // Pages gathered so far are discarded, but none was recorded as seen yet, so the next check
    // can fetch them again.
    if (!answer) return fail(answer.error(), now);
    if (const Json& results = member(*answer, "results"); results.is_array())
      for (const Json& p : results) pages.push_back(p);
    const Json& more = member(*answer, "has_more");
    const Json& cursor = member(*answer, "next_cursor");
    if (!(more.is_boolean() && more.get<bool>()) || !cursor.is_string()) break;
    // Only the cursor changes in the body; filter and sort must stay the same for it to continue
    // the same query.
    body["start_cursor"] = cursor;
  }
  std::vector<Json> items;
  for (const Json& page : pages) {
    const Json& trash = member(page, "in_trash");
    const Json& archived = member(page, "archived");
    // Skipped before the id is recorded, so a page restored from the trash can still come through
    // later.
    if ((trash.is_boolean() && trash.get<bool>()) || (archived.is_boolean() && archived.get<bool>())) continue;
    std::string key = text_of(page, "id");
    // With the edit time in the key, each later edit of a page counts as a new entry; for created
    // pages the id alone makes it count once.
    if (edits) key += "@" + text_of(page, "last_edited_time");
    // Recorded before the person test, so a page that test rejects isn't judged again under the
    // same key.
    if (!registry::add_seen_id(memory->seen, key)) continue;
    if (*own_user_ && !page_has_person(page, **own_user_)) continue;
    items.push_back(notion_page_item(page, edits ? "edited" : "new"));
  }
  // Keeps the newest 25: of 40 items, the first 15 go. Their keys are already recorded, so they
  // don't return at the next check.
  if (items.size() > kMostItemsPerCheck) items.erase(items.begin(), items.end() - kMostItemsPerCheck);
  // The time this check began, not the time of the last page, so the next overlap is counted from
  // here.
  memory->at = now;
  host.save_trigger_position(memory_key_, registry::seen_ids_to_memory(*memory));
  return items;
}

// An input that isn't null is passed through unchanged without any request. The rest looks up a
// sample page and neither reads nor writes the poll's stored memory.
StepOutcome notion_new_item_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return StepOutput{input, {}};
  if (!context.account || context.account->empty())
    return StepFailed{registry::not_retryable("Connect this trigger to a Notion account.")};
  PipelineHost& host = engine::pipeline_host(context);
  const std::string& account = *context.account;
  auto source = notion_data_source_id(host, account, registry::text_setting(settings, "database"));
  if (!source) return StepFailed{engine::step_error_from_api(source.error())};
  const Json& only_mine = member(settings, "onlyMine");
  std::optional<std::string> me;
  if (only_mine.is_boolean() && only_mine.get<bool>()) {
    auto id = notion_own_user_id(host, account);
    if (!id) return StepFailed{engine::step_error_from_api(id.error())};
    me = *id;
  }
  ApiRequest r;
  r.method = "POST";
  r.path = "data_sources/" + path_piece(*source) + "/query";
  // Newest first. Without the person filter one page is enough; with it, up to 100 are fetched and
  // the first that names the user is taken. No further pages are requested.
  r.body = engine::JsonBody{Json{{"sorts", Json::array({{{"timestamp", "created_time"}, {"direction", "descending"}}})},
                                 {"page_size", me ? 100 : 1}}};
  auto answer = engine::call_service_json(host, account, std::move(r));
  if (!answer) return StepFailed{engine::step_error_from_api(answer.error())};
  const Json& results = member(*answer, "results");
  if (results.is_array())
    for (const Json& page : results)
      if (!me || page_has_person(page, *me)) return StepOutput{notion_page_item(page, "new"), {}};
  return StepFailed{registry::not_retryable("This database has no items yet.")};
}

// Checks only that the text contains an id, without asking Notion, so it can't tell whether the
// database exists or can be opened.
std::vector<std::string> notion_database_problems(const Json& settings) {
  if (trackers::notion_id_from_text(registry::text_setting(settings, "database"))) return {};
  return {"Database isn't a Notion address or id"};
}

}  // namespace talvick::pipelines::nodes::notion
