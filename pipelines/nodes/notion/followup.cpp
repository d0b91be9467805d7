/*
 * Turns pages of a Notion database into the follow-up items that the shared trackers work with,
 * and tells which are open, newly done or newly commented on. The listing and done calls resolve
 * the settings into a NotionScope, query the data source, and map each page they report with
 * page_to_followup_item; fetch_followed_item builds its scope from the page itself. Newly done
 * pages are found by comparison with the caller's memory, which maps page ids to 0 while open or
 * to a finish time. done_items writes the first picture, and done_since_list updates it or starts
 * over when the scope has changed.
 */
#include "pipelines/nodes/notion/followup.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/local_time.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/notion/values.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/trackers/notion_ids.h"

namespace talvick::pipelines::nodes::notion {

namespace {

using engine::ApiRequest;
using trackers::FollowedItem;

// A missing key, or a value that isn't an object, gives a shared null, so lookups can be chained
// through absent levels without throwing. Otherwise the result points into object, which must
// outlive it.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
bool is_true(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  return v.is_boolean() && v.get<bool>();
}
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string plain_text(const Json& parts) {
  std::string out;
  if (!parts.is_array()) return out;
  for (const Json& p : parts)
    if (const Json& t = member(p, "plain_text"); t.is_string()) out += t.get<std::string>();
  return out;
}
// A missing or unreadable time becomes 0, which sorts before any real one: such a page counts as
// old, and such a comment loses to one with a date.
std::int64_t stamp_ms(const Json& page, std::string_view key) {
  return core::parse_timestamp_ms(text_of(page, key)).value_or(0);
}
ApiError refusal(std::string message) { return ApiError::plain(std::move(message), 400); }

// The setting's property by id or name; none for an empty setting or "*".
ApiOr<std::optional<PropertyRef>> pick_property(const Json& settings, const Json& properties, std::string_view key,
                                                std::string_view type) {
  const std::string wanted(core::trim(registry::text_setting(settings, key)));
  if (wanted.empty() || wanted == "*") return std::optional<PropertyRef>();
  if (auto ref = find_property(properties, wanted)) return std::optional<PropertyRef>(*ref);
  // The setting may hold an id that means nothing to a reader, so the message prefers the name
  // saved beside it, for example "statusPropertyName" for "statusProperty".
  std::string shown = registry::text_setting(settings, std::string(key) + "Name");
  if (shown.empty()) shown = wanted;
  return std::unexpected(
      refusal(fmt::format("This database has no {} property “{}” any more. Choose it again.", type, shown)));
}

// Takes an option's id or name and gives the name, because the done set, the page check and the
// query filter all work on names. No match, or a name that isn't text, gives none.
std::optional<std::string> option_name(const Json& holder, std::string_view text) {
  const Json& options = member(holder, "options");
  if (!options.is_array()) return std::nullopt;
  for (const Json& o : options)
    if (text_of(o, "id") == text || text_of(o, "name") == text) {
      const Json& name = member(o, "name");
      return name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt;
    }
  return std::nullopt;
}

// The names of the options in every group called "complete".
void add_complete_names(const Json& holder, std::set<std::string>& names) {
  const Json& groups = member(holder, "groups");
  if (!groups.is_array()) return;
  for (const Json& g : groups) {
    if (ascii_lower(text_of(g, "name")) != "complete") continue;
    const Json& ids = member(g, "option_ids");
    if (!ids.is_array()) continue;
    for (const Json& id : ids)
      if (id.is_string())
        if (auto name = option_name(holder, id.get<std::string>())) names.insert(*name);
  }
}

// A property's value sits under a key named after its type:
// {"type":"status","status":{"name":"Done"}} gives "Done". No status property, or no option chosen
// on the page, gives empty text.
std::string page_status_name(const NotionScope& scope, const Json& page) {
  if (!scope.status_property) return {};
  const Json value = page_property_value(*scope.status_property, page);
  return text_of(member(value, scope.status_property->type), "name");
}

std::optional<PropertyRef> first_property_of_type(const Json& page, std::string_view type) {
  const Json& props = member(page, "properties");
  if (!props.is_object()) return std::nullopt;
  for (const auto& [name, value] : props.items())
    if (text_of(value, "type") == type) return property_ref(name, value);
  return std::nullopt;
}


ApiError needs_done_setup(const NotionScope& scope) {
  if (!scope.status_property) return refusal("Choose the status property in this trigger's settings.");
  return refusal("Choose the option that means done, in this trigger's settings.");
}
bool has_done_setup(const NotionScope& scope) { return scope.status_property && !scope.done_names.empty(); }

// Asks for edits from two minutes before since: with since at 1,000,000 ms the filter starts at
// 880,000. Because of this overlap, callers can see the same page in two checks.
ApiOr<std::vector<Json>> query_changed_pages(PipelineHost& host, const std::string& account, const NotionScope& scope,
                                             std::int64_t since) {
  const Json filter = {{"timestamp", "last_edited_time"},
                       {"last_edited_time", {{"on_or_after", core::format_utc_ms(since - 120'000)}}}};
  const Json sorts = Json::array({{{"timestamp", "last_edited_time"}, {"direction", "ascending"}}});
  auto pages = query_data_source(host, account, scope.data_source_id, filter, sorts, std::nullopt, 10);
  if (!pages) return std::unexpected(pages.error());
  // Ten requests of 100 pages are the limit. The oldest edits come first, so a cut list would lack
  // the newest ones; it is refused rather than used in part.
  if (!pages->complete)
    return std::unexpected(refusal(
        "More than 1,000 pages of this database changed since the last check. Check more often, or pick a smaller "
        "database."));
  return std::move(pages->pages);
}

// Gives an object of page id to 0, where 0 means open. query_open_pages returns one page past the
// limit when there are too many.
ApiOr<Json> open_page_map(PipelineHost& host, const std::string& account, const NotionScope& scope) {
  auto open = query_open_pages(host, account, scope);
  if (!open) return std::unexpected(open.error());
  if (open->size() > kMostOpenPages)
    return std::unexpected(refusal(fmt::format(
        "This database has more than {} open tasks. Pick a smaller project, list or sprint.", kMostOpenPages)));
  Json pages = Json::object();
  for (const Json& p : *open)
    if (member(p, "id").is_string()) pages[p["id"].get<std::string>()] = 0;
  return pages;
}

// Replaces the memory with the pages open now and reports nothing. memory is assigned after the
// query has succeeded, so a failed request leaves the old watch as it was.
ApiOr<std::monostate> reset_done_watch(PipelineHost& host, const std::string& account, const NotionScope& scope,
                                       Json& memory) {
  auto pages = open_page_map(host, account, scope);
  if (!pages) return std::unexpected(pages.error());
  memory = Json{{"watching", watching_fingerprint(scope)}, {"pages", std::move(*pages)}};
  return std::monostate{};
}

}  // namespace

// Gives the people in a property's value. A name missing on the page is looked up by a request,
// and names keeps the answer so that the caller can share it across pages.
ApiOr<std::vector<trackers::TrackerPerson>> page_people(UserNames& names, PipelineHost& host,
                                                        const std::string& account, const Json& value) {
  std::vector<trackers::TrackerPerson> out;
  const Json& people = member(value, "people");
  if (!people.is_array()) return out;
  for (const Json& p : people) {
    const std::string id = text_of(p, "id");
    if (!member(p, "id").is_string()) continue;
    std::string name = text_of(p, "name");
    if (name.empty()) {
      if (auto it = names.find(id); it != names.end()) {
        name = it->second;
      } else {
        auto user = notion_get(host, account, "users/" + path_piece(id));
        // A refused (403) or unknown (404) user leaves the name empty and the person still counts;
        // the empty name is remembered, so the request isn't repeated. Other errors fail the whole
        // call.
        if (user) name = text_of(*user, "name");
        else if (user.error().status != 403 && user.error().status != 404) return std::unexpected(user.error());
        names[id] = name;
      }
    }
    out.push_back({id, name, std::nullopt});
  }
  return out;
}

// Identifies what a watch was built on. When the database, status property or done options change,
// the remembered ids no longer mean the same, and done_since_list compares this value to notice.
Json watching_fingerprint(const NotionScope& scope) {
  Json done = Json::array();
  for (const auto& n : scope.done_names) done.push_back(n);  // a std::set is in byte order
  return {{"dataSource", scope.data_source_id},
          {"status", scope.status_property ? Json(scope.status_property->id) : Json()},
          {"done", std::move(done)}};
}

bool is_done_page(const NotionScope& scope, const Json& page) {
  return scope.status_property && scope.done_names.contains(page_status_name(scope, page));
}

// Checks the settings against the database's current schema. The status property is settled before
// the done names, since those come from its options.
ApiOr<NotionScope> resolve_notion_scope(PipelineHost& host, const std::string& account, const Json& settings) {
  auto source = notion_data_source_id(host, account, registry::text_setting(settings, "database"));
  if (!source) return std::unexpected(source.error());
  auto schema = notion_get(host, account, "data_sources/" + path_piece(*source));
  if (!schema) return std::unexpected(schema.error());
  const Json& properties = member(*schema, "properties");
  NotionScope scope;
  scope.data_source_id = *source;
  auto status = pick_property(settings, properties, "statusProperty", "status");
  if (!status) return std::unexpected(status.error());
  scope.status_property = *status;
  // pick_property gives none for both an empty setting and "*". An empty one falls back to the
  // first property of type status; "*" leaves the scope without one.
  if (!scope.status_property && core::trim(registry::text_setting(settings, "statusProperty")).empty() &&
      properties.is_object())
    for (const auto& [name, value] : properties.items())
      if (text_of(value, "type") == "status") {
        scope.status_property = property_ref(name, value);
        break;
      }
  if (scope.status_property) {
    // The schema lists properties by name, with the options under the type's key. Options in a
    // status property's "Complete" group count as done by themselves; for another type, the
    // setting must name the option.
    const Json& holder = member(member(properties, scope.status_property->name), scope.status_property->type);
    if (scope.status_property->type == "status") add_complete_names(holder, scope.done_names);
    const std::string done(core::trim(registry::text_setting(settings, "doneOption")));
    // The chosen option joins those of the group and doesn't replace them. Text that matches no
    // option is kept as typed.
    if (!done.empty()) scope.done_names.insert(option_name(holder, done).value_or(done));
  }
  scope.title = plain_text(member(*schema, "title"));
  auto date = pick_property(settings, properties, "dateProperty", "date");
  if (!date) return std::unexpected(date.error());
  scope.date_property = *date;
  auto people = pick_property(settings, properties, "peopleProperty", "people");
  if (!people) return std::unexpected(people.error());
  scope.people_property = *people;
  return scope;
}

// done_at is left for callers to set. The call can fail, since people without a name on the page
// need a request.
ApiOr<FollowedItem> page_to_followup_item(const NotionScope& scope, PipelineHost& host, const std::string& account,
                                          UserNames& names, const Json& page) {
  FollowedItem item;
  if (const Json& props = member(page, "properties"); props.is_object())
    for (const auto& [name, value] : props.items())
      if (text_of(value, "type") == "title") {
        item.title = plain_text(member(value, "title"));
        break;
      }
  if (scope.people_property) {
    auto people = page_people(names, host, account, page_property_value(*scope.people_property, page));
    if (!people) return std::unexpected(people.error());
    item.assignees = std::move(*people);
  }
  item.id = text_of(page, "id");
  item.link = text_of(page, "url");
  item.project = scope.title;
  item.status = page_status_name(scope, page);
  if (scope.date_property) {
    const Json value = page_property_value(*scope.date_property, page);
    const Json& date = member(value, "date");
    // A date range is due at its end: 3 to 5 May gives 5 May. Without an end, the start is the due
    // date.
    const Json& end = member(date, "end");
    item.due = notion_due(end.is_string() ? end : member(date, "start"));
  }
  item.created_at = stamp_ms(page, "created_time");
  // A page in the trash or archived counts as done whatever its status.
  item.done = is_true(page, "in_trash") || is_true(page, "archived") || is_done_page(scope, page);
  return item;
}

// Reads pages 100 at a time until Notion has no more or a limit is reached; a null filter or sorts
// is left out of the body. complete turns false only when more pages were waiting, so exactly
// 1,000 pages in 10 requests still count as complete.
ApiOr<QueriedPages> query_data_source(PipelineHost& host, const std::string& account, const std::string& data_source,
                                      const Json& filter, const Json& sorts, std::optional<std::size_t> most_items,
                                      std::optional<int> most_requests) {
  QueriedPages out;
  Json body = {{"page_size", 100}};
  if (!filter.is_null()) body["filter"] = filter;
  if (!sorts.is_null()) body["sorts"] = sorts;
  for (int request = 1;; ++request) {
    ApiRequest r;
    r.method = "POST";
    r.path = "data_sources/" + path_piece(data_source) + "/query";
    r.body = engine::JsonBody{body};
    auto answer = engine::call_service_json(host, account, std::move(r));
    if (!answer) return std::unexpected(answer.error());
    if (const Json& results = member(*answer, "results"); results.is_array())
      for (const Json& p : results) out.pages.push_back(p);
    const Json& cursor = member(*answer, "next_cursor");
    if (!is_true(*answer, "has_more") || !cursor.is_string()) return out;
    // Limits are tested after a whole answer has been added, so the list can pass most_items: with
    // a limit of 250, full answers end at 300.
    if ((most_items && out.pages.size() > *most_items) || (most_requests && request >= *most_requests)) {
      out.complete = false;
      return out;
    }
    body["start_cursor"] = cursor;
  }
}

// Gives at most kMostOpenPages + 1 pages. The extra one tells the caller that there are too many.
ApiOr<std::vector<Json>> query_open_pages(PipelineHost& host, const std::string& account, const NotionScope& scope) {
  Json filter;
  if (scope.status_property && !scope.done_names.empty() && scope.done_names.size() <= 100) {
    Json conditions = Json::array();
    for (const auto& name : scope.done_names) {
      // One condition for each done name, all joined by "and": with "Done" and "Cancelled" a page
      // must differ from both. Without a status property or done names, or with over 100 names, no
      // filter is sent and the loop below does the sorting.
      Json c = {{"property", scope.status_property->id}};
      c[scope.status_property->type] = {{"does_not_equal", name}};
      conditions.push_back(std::move(c));
    }
    filter = {{"and", std::move(conditions)}};
  }
  auto pages = query_data_source(host, account, scope.data_source_id, filter, nullptr, kMostOpenPages, std::nullopt);
  if (!pages) return std::unexpected(pages.error());
  std::vector<Json> out;
  for (Json& p : pages->pages) {
    // The check is repeated here because the filter doesn't cover trashed and archived pages and
    // may not have been sent at all.
    if (is_true(p, "in_trash") || is_true(p, "archived") || is_done_page(scope, p)) continue;
    out.push_back(std::move(p));
    if (out.size() == kMostOpenPages + 1) break;
  }
  // Without a filter the cap counts done pages too: a list cut short may miss open ones, and a
  // watch built on it would report them as newly done later.
  if (!pages->complete && out.size() <= kMostOpenPages)
    return std::unexpected(refusal(fmt::format(
        "This database has more than {} open tasks. Pick a smaller project, list or sprint.", kMostOpenPages)));
  return out;
}

ApiOr<std::vector<FollowedItem>> NotionFollowupTracker::list_open_items(PipelineHost& host, const std::string& account,
                                                                        const Json& settings) const {
  auto scope = resolve_notion_scope(host, account, settings);
  if (!scope) return std::unexpected(scope.error());
  auto pages = query_open_pages(host, account, *scope);
  if (!pages) return std::unexpected(pages.error());
  std::vector<FollowedItem> items;
  if (pages->size() > kMostOpenPages) {
    // Only the count matters now: the shared check refuses more than it can watch.
    for (const Json& p : *pages) {
      FollowedItem placeholder;
      placeholder.id = text_of(p, "id");
      items.push_back(std::move(placeholder));
    }
    return items;
  }
  // One cache serves the whole list, so a person assigned to many pages is looked up once.
  UserNames names;
  for (const Json& p : *pages) {
    auto item = page_to_followup_item(*scope, host, account, names, p);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// Reads one page by link or id, with no trigger settings to go by. The scope is made from the
// page: its first date, people and status properties, with done meaning an option in the
// "Complete" group.
ApiOr<FollowedItem> NotionFollowupTracker::fetch_followed_item(PipelineHost& host, const std::string& account,
                                                               const std::string& task) const {
  auto id = trackers::notion_id_from_text(task);
  if (!id) return std::unexpected(refusal("That isn't a Notion page link or ID."));
  auto page = notion_get(host, account, "pages/" + *id);
  if (!page) return std::unexpected(page.error());
  UserNames names;
  NotionScope scope;
  // A trashed or archived page is done already, so no schema is read and the item comes back
  // without status, due date, people or project.
  if (!is_true(*page, "in_trash") && !is_true(*page, "archived")) {
    scope.data_source_id = text_of(member(*page, "parent"), "data_source_id");
    scope.date_property = first_property_of_type(*page, "date");
    scope.people_property = first_property_of_type(*page, "people");
    if (!scope.data_source_id.empty()) {
      scope.status_property = first_property_of_type(*page, "status");
      auto source = notion_get(host, account, "data_sources/" + path_piece(scope.data_source_id));
      if (!source) return std::unexpected(source.error());
      scope.title = plain_text(member(*source, "title"));
      // The page carries its chosen option but not the groups, so these come from the data
      // source's schema.
      if (scope.status_property)
        add_complete_names(member(member(member(*source, "properties"), scope.status_property->name), "status"),
                           scope.done_names);
    }
  }
  return page_to_followup_item(scope, host, account, names, *page);
}

// Gives the newest comment whose id isn't in skip, whatever its age. The whole list is read, so
// nothing depends on the order of the answers. An item id that isn't a Notion id gives none rather
// than an error.
ApiOr<std::optional<trackers::TrackerComment>> NotionFollowupTracker::comments_since(
    PipelineHost& host, const std::string& account, const FollowedItem& item, const std::set<std::string>& skip,
    std::int64_t) const {
  auto id = trackers::notion_id_from_text(item.id);
  if (!id) return std::optional<trackers::TrackerComment>();
  std::optional<trackers::TrackerComment> newest;
  std::string cursor;
  // 100 pages of 100: past that the newest comment can't be told.
  for (int request = 0; request < 100; ++request) {
    ApiRequest r;
    r.path = "comments";
    r.query = {{"block_id", *id}, {"page_size", "100"}};
    if (!cursor.empty()) r.query.emplace_back("start_cursor", cursor);
    auto answer = engine::call_service_json(host, account, std::move(r));
    if (!answer) {
      if (answer.error().status == 403) {
        ApiError e = answer.error();
        e.message =
            "This Notion connection can't read comments. In Notion, open the integration's Capabilities and turn on "
            "Read comments.";
        return std::unexpected(std::move(e));
      }
      return std::unexpected(answer.error());
    }
    if (const Json& results = member(*answer, "results"); results.is_array())
      for (const Json& c : results) {
        const std::string cid = text_of(c, "id");
        if (cid.empty() || skip.contains(cid)) continue;
        const std::int64_t at = stamp_ms(c, "created_time");
        // Of two comments with the same time, the later in the list wins.
        if (newest && newest->written_at > at) continue;
        trackers::TrackerComment comment;
        comment.id = cid;
        comment.written_at = at;
        const Json& by = member(c, "created_by");
        if (member(by, "id").is_string())
          comment.author = trackers::TrackerPerson{text_of(by, "id"), text_of(by, "name"), std::nullopt};
        newest = std::move(comment);
      }
    const Json& next = member(*answer, "next_cursor");
    if (!is_true(*answer, "has_more") || !next.is_string()) return newest;
    cursor = next.get<std::string>();
  }
  return std::unexpected(refusal("This page has more than 10,000 comments. Talvick can't find the newest one."));
}

// Finds done pages from recent edits alone, with no memory. done_at is the page's last edit, so a
// further edit to a done page moves it; done_since_list keeps the first time instead.
ApiOr<std::vector<FollowedItem>> NotionFollowupTracker::done_since(PipelineHost& host, const std::string& account,
                                                                   const Json& settings, std::int64_t since) const {
  auto scope = resolve_notion_scope(host, account, settings);
  if (!scope) return std::unexpected(scope.error());
  if (!has_done_setup(*scope)) return std::unexpected(needs_done_setup(*scope));
  auto pages = query_changed_pages(host, account, *scope, since);
  if (!pages) return std::unexpected(pages.error());
  std::vector<FollowedItem> items;
  UserNames names;
  for (const Json& p : *pages) {
    if (is_true(p, "in_trash") || is_true(p, "archived") || !is_done_page(*scope, p)) continue;
    auto item = page_to_followup_item(*scope, host, account, names, p);
    if (!item) return std::unexpected(item.error());
    item->done_at = stamp_ms(p, "last_edited_time");
    items.push_back(std::move(*item));
  }
  return items;
}

// Starts a watch: memory receives the pages open now, against which done_since_list compares.
// Pages already done are left out, so an edit alone doesn't make old ones news.
ApiOr<std::monostate> NotionFollowupTracker::done_items(PipelineHost& host, const std::string& account,
                                                        const Json& settings, std::int64_t, Json& memory) const {
  auto scope = resolve_notion_scope(host, account, settings);
  if (!scope) return std::unexpected(scope.error());
  if (!has_done_setup(*scope)) return std::unexpected(needs_done_setup(*scope));
  return reset_done_watch(host, account, *scope, memory);
}

// Compares edited pages with memory["pages"], which holds 0 for an open page and otherwise the
// finish time. A finished page can be returned again while its edits fall in the query's window,
// with the same done_at, so a caller can recognise it.
ApiOr<std::vector<FollowedItem>> NotionFollowupTracker::done_since_list(PipelineHost& host, const std::string& account,
                                                                        const Json& settings, std::int64_t since,
                                                                        Json& memory) const {
  auto scope = resolve_notion_scope(host, account, settings);
  if (!scope) return std::unexpected(scope.error());
  if (!has_done_setup(*scope)) return std::unexpected(needs_done_setup(*scope));
  // Without a usable memory, or with one built for another scope, a new watch begins and nothing
  // is reported this time.
  if (!memory.is_object() || !member(memory, "pages").is_object() ||
      member(memory, "watching") != watching_fingerprint(*scope)) {
    auto reset = reset_done_watch(host, account, *scope, memory);
    if (!reset) return std::unexpected(reset.error());
    return std::vector<FollowedItem>{};
  }
  // Work goes on in a copy, stored at the end. If a request fails midway, memory keeps its pages
  // and the next check can go over the same changes.
  Json map = memory["pages"];
  const std::int64_t cutoff = since - 120'000;
  auto pages = query_changed_pages(host, account, *scope, since);
  if (!pages) return std::unexpected(pages.error());
  std::vector<FollowedItem> items;
  UserNames names;
  for (const Json& p : *pages) {
    const Json& id_value = member(p, "id");
    if (!id_value.is_string()) continue;
    const std::string id = id_value.get<std::string>();
    if (is_true(p, "in_trash") || is_true(p, "archived")) {
      // Going to the trash isn't finishing here: the page is forgotten and not reported.
      map.erase(id);
      continue;
    }
    if (!is_done_page(*scope, p)) {
      // A page opened again goes back to 0, so finishing it a second time gets a new time.
      map[id] = 0;
      continue;
    }
    const std::int64_t edited = stamp_ms(p, "last_edited_time");
    std::int64_t finished = 0;
    if (auto it = map.find(id); it != map.end() && it->is_number_integer()) {
      // An open page (0) is finished at this edit; with 900,000 already stored, a later edit at
      // 950,000 still gives 900,000.
      finished = it->get<std::int64_t>() != 0 ? it->get<std::int64_t>() : edited;
    } else if (stamp_ms(p, "created_time") >= cutoff) {
      // Made and finished since the last check: it was never seen open, but it is new.
      finished = edited;
    } else {
      // A done page that isn't remembered and was made before the cutoff counts as finished
      // earlier; an edit to it is no news.
      continue;
    }
    map[id] = finished;
    auto item = page_to_followup_item(*scope, host, account, names, p);
    if (!item) return std::unexpected(item.error());
    item->done_at = finished;
    items.push_back(std::move(*item));
  }
  for (auto it = map.begin(); it != map.end();) {
    // Open pages and recent finishes stay. With since at 1,000,000 the cutoff is 880,000: a finish
    // at 900,000 is kept and one at 870,000 dropped. A later edit to a dropped page then meets the
    // skip above while it stays done.
    const bool keep = it->is_number_integer() && (it->get<std::int64_t>() == 0 || it->get<std::int64_t>() >= cutoff);
    it = keep ? std::next(it) : map.erase(it);
  }
  if (map.size() > kMostWatchedEntries) {
    // Too many remembered: the open ones are read afresh instead of kept from every check.
    for (auto it = map.begin(); it != map.end();) it = it->get<std::int64_t>() == 0 ? map.erase(it) : std::next(it);
    // The finish times are still in the map, so repeated reports keep their done_at. memory hasn't
    // been written yet, and a failed read leaves it unchanged.
    auto open = open_page_map(host, account, *scope);
    if (!open) return std::unexpected(open.error());
    for (const auto& [id, zero] : open->items()) map[id] = 0;
  }
  memory["pages"] = std::move(map);
  return items;
}

// Gives the chosen people property under the key that the comment step reads from its input, or an
// empty object when one task is followed or no property is named.
Json NotionFollowupTracker::people_property(const Json& settings) const {
  if (trackers::followup_target(settings).one_task) return Json::object();
  const std::string p(core::trim(registry::text_setting(settings, "peopleProperty")));
  if (p.empty() || p == "*") return Json::object();
  return Json{{"peopleProperty", p}};
}

// A success here always holds an id; failing to read it is an error, not an empty value.
ApiOr<std::optional<std::string>> NotionFollowupTracker::own_account_id(PipelineHost& host,
                                                                        const std::string& account) const {
  auto id = notion_own_user_id(host, account);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>(*id);
}

}  // namespace talvick::pipelines::nodes::notion
