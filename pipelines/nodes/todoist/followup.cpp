#include "pipelines/nodes/todoist/followup.h"

#include <iterator>
#include <limits>
#include <memory>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/todoist/lookups.h"
#include "pipelines/nodes/todoist/status.h"
#include "pipelines/nodes/todoist/todoist.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/answer_scan.h"
#include "pipelines/trackers/followup_types.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

using engine::ApiError;

constexpr std::int64_t kDayMs = 86'400'000;

// Returns a reference into the object, or to one static null when there is nothing to find, so
// lookups can be chained without checks. The object must outlive the reference.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A scope without a section asks for the whole project; the section is added only when one was
// chosen.
engine::Pairs scope_query(const TodoistScope& scope) {
  engine::Pairs q = {{"project_id", scope.project}};
  if (scope.section) q.emplace_back("section_id", *scope.section);
  return q;
}

// Gathers what turns ids into names for one project. Any failed lookup fails the whole call, so
// callers don't get items with half their names.
ApiOr<TodoistScopeNames> scope_names(engine::PipelineHost& host, const std::string& account,
                                     const std::string& project, const std::string& known_name) {
  TodoistScopeNames names;
  // A name kept in the settings saves the request for the project. It is used as stored, so a
  // project renamed since then keeps its old name here.
  if (!core::trim(known_name).empty()) {
    names.project = known_name;
  } else {
    engine::ApiRequest r;
    r.path = "projects/" + core::encode_path_segment(project);
    auto answer = todoist_call(host, account, std::move(r));
    if (!answer) return std::unexpected(std::move(answer.error()));
    names.project = text_of(*answer, "name");
  }
  auto sections = todoist_sections(host, account, project);
  if (!sections) return std::unexpected(std::move(sections.error()));
  // Sections without a text id are passed over, as a task could not refer to them.
  for (const Json& s : *sections)
    if (member_of(s, "id").is_string()) names.sections[s["id"].get<std::string>()] = text_of(s, "name");
  auto people = todoist_project_people(todoist_people_cache(), host, account, project);
  if (!people) return std::unexpected(std::move(people.error()));
  names.people = std::move(*people);
  return names;
}

// A date alone stays a day; a time with a zone is a moment; a floating time is read on this
// computer's clock, at the zone's offset on that date.
trackers::ItemDue due_of(const std::optional<std::string>& date) {
  // A missing, unreadable or unknown kind of date ends as "no due date", never as an error, so one
  // odd task can't fail a whole poll.
  if (!date) return std::monostate{};
  const std::string text(core::trim(*date));
  auto parts = core::parse_datetime_parts(text);
  if (!parts) return std::monostate{};
  switch (parts->kind) {
    case core::DateTimeKind::Date:
      // Kept as text because a day has no single moment: "2026-10-30" starts at different times in
      // different zones.
      return text;
    case core::DateTimeKind::ZonedDateTime:
      // Having a zone in its shape doesn't prove that the text converts to a time, so the result
      // is tested too.
      if (auto ms = core::parse_timestamp_ms(text)) return *ms;
      return std::monostate{};
    case core::DateTimeKind::LocalDateTime:
      return core::local_to_utc_ms(parts->fields);
  }
  return std::monostate{};
}

}  // namespace

// The tree's counterpart of scan_todoist_task_page: a member read in one has to be read in the
// other. Members that are missing or not text stay unset, which keeps "absent" apart from an empty
// string.
TodoistTaskFacts todoist_task_facts(const Json& task) {
  TodoistTaskFacts f;
  auto text = [](const Json& object, std::string_view key) -> std::optional<std::string> {
    const Json& v = member_of(object, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  f.id = text(task, "id");
  f.content = text(task, "content");
  f.section = text(task, "section_id");
  f.responsible = text(task, "responsible_uid");
  f.due_date = text(member_of(task, "due"), "date");
  f.added_at = text(task, "added_at");
  f.completed_at = text(task, "completed_at");
  // Only a real JSON true counts; "true" as text or the number 1 leaves the task unchecked.
  f.checked = member_of(task, "checked") == Json(true);
  return f;
}

// Takes the facts by value so that id and title can be moved out instead of copied. Names that
// can't be found never fail the item; they only leave it less complete.
FollowedItem todoist_task_item(TodoistTaskFacts task, const TodoistScopeNames& names) {
  auto time_of = [](const std::optional<std::string>& text) -> std::optional<std::int64_t> {
    if (!text) return std::nullopt;
    return core::parse_timestamp_ms(*text);
  };
  FollowedItem item;
  item.id = std::move(task.id).value_or("");
  item.title = std::move(task.content).value_or("");
  // Built from item.id and not from task.id, which was moved from two lines above.
  item.link = core::endpoints()->todoist_web + "/app/task/" + item.id;
  item.project = names.project;
  // A task outside any section looks up an empty id, which normally matches nothing, so the status
  // stays unset. The same happens for a section that isn't in the list.
  if (auto it = names.sections.find(task.section.value_or("")); it != names.sections.end()) item.status = it->second;
  if (task.responsible) item.assignees.push_back(todoist_person_by_id(names.people, *task.responsible));
  item.due = due_of(task.due_date);
  // A missing or unreadable creation time becomes 0, while completion stays empty, because an
  // absent completion time has a meaning of its own.
  item.created_at = time_of(task.added_at).value_or(0);
  item.done_at = time_of(task.completed_at);
  // Either sign is enough: a completion time that reads as a time marks the task done even when
  // checked is missing or false.
  item.done = task.checked || item.done_at.has_value();
  return item;
}

FollowedItem todoist_followup_item(const Json& task, const TodoistScopeNames& names) {
  return todoist_task_item(todoist_task_facts(task), names);
}

namespace {

// A page read by core's scanner on its one pass, with parse_json's nesting limit (127 levels
// read, 128 do not). Of two members with one name the later is the one read, as in parse_json's
// tree: each member's fact is reset before its value is read. `element` notes one element of
// "results" that is an object.
template <class Facts, class Element>
std::optional<TodoistPage<Facts>> scan_page(std::string_view text, Element&& element) {
  core::JsonScanner scan(text, 128);
  TodoistPage<Facts> page;
  // Text that isn't JSON makes this false and the function returns nothing. Valid JSON that isn't
  // an object is skipped and gives an empty page instead.
  const bool read = scan.document([&] {
    if (scan.peek() != '{') return scan.skip();
    return scan.object([&](std::string_view name) {
      if (name == "next_cursor") return scan.text(page.next);
      if (name != "results") return scan.skip();
      // Emptied before the value's kind is known: with "results" given twice, as two tasks and
      // then as null, the page ends with none, as it would from the tree.
      page.results.clear();
      if (scan.peek() != '[') return scan.skip();
      return scan.array([&] {
        // The record is added before the element is looked at, so a null in the array still yields
        // a blank record. tree_page does the same, and both ways count alike.
        Facts& f = page.results.emplace_back();
        if (scan.peek() != '{') return scan.skip();
        return scan.object([&](std::string_view member) { return element(scan, f, member); });
      });
    });
  });
  if (!read) return std::nullopt;
  return page;
}

// Brings a parsed answer to the same page that scan_page makes from text. Results that aren't an
// array give an empty list, and a cursor that isn't text means there is no next page.
template <class Facts, class Of>
TodoistPage<Facts> tree_page(const Json& answer, Of&& of) {
  TodoistPage<Facts> page;
  if (const Json& results = member_of(answer, "results"); results.is_array()) {
    page.results.reserve(results.size());
    for (const Json& r : results) page.results.push_back(of(r));
  }
  if (const Json& next = member_of(answer, "next_cursor"); next.is_string()) page.next = next.get<std::string>();
  return page;
}

}  // namespace

TodoistPage<TodoistTaskFacts> todoist_task_page(const Json& answer) {
  return tree_page<TodoistTaskFacts>(answer, todoist_task_facts);
}

std::optional<TodoistPage<TodoistTaskFacts>> scan_todoist_task_page(std::string_view text) {
  return scan_page<TodoistTaskFacts>(text, [](core::JsonScanner& scan, TodoistTaskFacts& f, std::string_view name) {
    if (name == "id") return scan.text(f.id);
    if (name == "content") return scan.text(f.content);
    if (name == "section_id") return scan.text(f.section);
    if (name == "responsible_uid") return scan.text(f.responsible);
    if (name == "added_at") return scan.text(f.added_at);
    if (name == "completed_at") return scan.text(f.completed_at);
    if (name == "checked") return trackers::scan_true(scan, f.checked);
    if (name == "due") {
      // Cleared first so that a second "due" holding null removes the date of the first. Without
      // this the earlier date would remain, unlike in the tree.
      f.due_date.reset();
      if (scan.peek() != '{') return scan.skip();
      return scan.object([&](std::string_view n) { return n == "date" ? scan.text(f.due_date) : scan.skip(); });
    }
    return scan.skip();
  });
}

// Only four members of a comment are kept, and its text is not among them.
// scan_todoist_comment_page must read the same four.
TodoistPage<TodoistCommentFacts> todoist_comment_page(const Json& answer) {
  return tree_page<TodoistCommentFacts>(answer, [](const Json& c) {
    TodoistCommentFacts f;
    if (const Json& id = member_of(c, "id"); id.is_string()) f.id = id.get<std::string>();
    if (const Json& at = member_of(c, "posted_at"); at.is_string()) f.posted_at = at.get<std::string>();
    if (const Json& by = member_of(c, "posted_uid"); by.is_string()) f.posted_by = by.get<std::string>();
    f.deleted = member_of(c, "is_deleted") == Json(true);
    return f;
  });
}

std::optional<TodoistPage<TodoistCommentFacts>> scan_todoist_comment_page(std::string_view text) {
  return scan_page<TodoistCommentFacts>(
      text, [](core::JsonScanner& scan, TodoistCommentFacts& f, std::string_view name) {
        if (name == "id") return scan.text(f.id);
        if (name == "posted_at") return scan.text(f.posted_at);
        if (name == "posted_uid") return scan.text(f.posted_by);
        if (name == "is_deleted") return trackers::scan_true(scan, f.deleted);
        return scan.skip();
      });
}

// Reads the tasks of the chosen scope page by page, then the names, then builds the items. Names
// come last because the number of tasks decides whether they are needed.
ApiOr<std::vector<FollowedItem>> TodoistFollowupTracker::list_open_items(engine::PipelineHost& host,
                                                                         const std::string& account,
                                                                         const Json& settings) const {
  auto scope = todoist_project_and_section(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The pages are read from their text in one pass: the tasks' few members, never the tree.
  std::vector<TodoistTaskFacts> tasks;
  // The callback takes over one page, passes the cursor on and reports whether enough has been
  // read. An empty cursor stands for the last page.
  auto read_all = todoist_read_pages(host, account, "tasks", scope_query(*scope),
                                     [&](const engine::ApiResponse& answer, std::string& next) {
                                       // A text that is not JSON lists nothing, as a tree that is no object does.
                                       auto page = answer.text ? scan_todoist_task_page(*answer.text)
                                                                     .value_or(TodoistPage<TodoistTaskFacts>{})
                                                               : todoist_task_page(answer.body);
                                       if (tasks.empty()) tasks = std::move(page.results);
                                       else std::move(page.results.begin(), page.results.end(), std::back_inserter(tasks));
                                       next = std::move(page.next).value_or("");
                                       // One task beyond the limit is enough to show that it is
                                       // passed. If the limit were 200, reading would end as soon
                                       // as 201 or more were held.
                                       return tasks.size() >= max_open_items() + 1;
                                     });
  if (!read_all) return std::unexpected(std::move(read_all.error()));
  TodoistScopeNames names;
  // Past the limit the poll refuses the scope: no names are read for it.
  if (tasks.size() <= max_open_items()) {
    auto read = scope_names(host, account, scope->project, text_of(settings, "projectName"));
    if (!read) return std::unexpected(std::move(read.error()));
    names = std::move(*read);
  }
  std::vector<FollowedItem> out;
  out.reserve(tasks.size());
  for (TodoistTaskFacts& task : tasks) {
    // Moves each record's texts into its item, so the tasks list must not be read after this loop.
    FollowedItem item = todoist_task_item(std::move(task), names);
    if (!item.done) out.push_back(std::move(item));
  }
  return out;
}

ApiOr<FollowedItem> TodoistFollowupTracker::fetch_followed_item(engine::PipelineHost& host,
                                                                const std::string& account,
                                                                const std::string& task) const {
  auto id = parse_todoist_task_ref(task);
  if (!id) return std::unexpected(ApiError::plain("That isn't a Todoist task link or ID.", 400));
  auto found = fetch_todoist_task(host, account, *id, clock_->now_ms());
  if (!found) return std::unexpected(std::move(found.error()));
  auto names = scope_names(host, account, text_of(*found, "project_id"), "");
  if (!names) return std::unexpected(std::move(names.error()));
  return todoist_followup_item(*found, *names);
}

// Finds the newest comment that isn't deleted and isn't in skip. The order of pages and comments
// isn't relied on, so all pages are read.
ApiOr<std::optional<TrackerComment>> TodoistFollowupTracker::comments_since(engine::PipelineHost& host,
                                                                            const std::string& account,
                                                                            const FollowedItem& item,
                                                                            const std::set<std::string>& skip,
                                                                            std::int64_t) const {
  // Each page is read from its text in one pass; the newest comment so far is all that is kept.
  std::optional<TodoistCommentFacts> newest;
  std::int64_t newest_at = 0;
  auto read_all = todoist_read_pages(
      host, account, "comments", {{"task_id", item.id}}, [&](const engine::ApiResponse& answer, std::string& next) {
        auto page = answer.text ? scan_todoist_comment_page(*answer.text).value_or(TodoistPage<TodoistCommentFacts>{})
                                : todoist_comment_page(answer.body);
        for (TodoistCommentFacts& c : page.results) {
          // A comment without an id can't be compared with skip, and one without a time can't be
          // ranked, so both are left out together with deleted ones.
          if (!c.id || c.deleted || !c.posted_at) continue;
          auto at = core::parse_timestamp_ms(*c.posted_at);
          if (!at || skip.contains(*c.id)) continue;
          // Among equal times the first listed stays.
          if (!newest || *at > newest_at) {
            newest = std::move(c);
            newest_at = *at;
          }
        }
        next = std::move(page.next).value_or("");
        // False asks for the next page, since a later one may hold a newer comment.
        return false;
      });
  if (!read_all) return std::unexpected(std::move(read_all.error()));
  // No comment is a normal answer and not an error: the result succeeds and the optional inside it
  // is empty.
  if (!newest) return std::optional<TrackerComment>{};
  TrackerComment out{std::move(*newest->id), std::nullopt, newest_at};
  if (newest->posted_by) {
    // The name is looked up before the id is moved into the author below. This call gets no host,
    // so it can only give what the cache already holds.
    std::string name = todoist_people_cache().name_of(account, *newest->posted_by);
    out.author = TrackerPerson{std::move(*newest->posted_by), std::move(name), std::nullopt};
  }
  return std::optional<TrackerComment>{std::move(out)};
}

// Lists the tasks of the scope completed since the given moment. It uses another endpoint than the
// open tasks, with its list under "items" and not "results", so it goes through the tree and not
// the page scanner.
ApiOr<std::vector<FollowedItem>> TodoistFollowupTracker::done_since(engine::PipelineHost& host,
                                                                    const std::string& account,
                                                                    const Json& settings, std::int64_t since) const {
  auto scope = todoist_project_and_section(settings);
  if (!scope) return std::unexpected(std::move(scope.error()));
  engine::Pairs query = scope_query(*scope);
  query.emplace_back("since", todoist_time_text(since));
  // The window ends 89 days after its start, 7,689,600,000 ms later. Completions after that aren't
  // in this answer, whatever the current time is.
  query.emplace_back("until", todoist_time_text(since + 89 * kDayMs));
  // The largest possible size means no limit on the count, unlike the open tasks: each completion
  // in the window is wanted.
  auto tasks = todoist_list_all(host, account, "tasks/completed/by_completion_date", query, "items",
                                std::numeric_limits<std::size_t>::max());
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  std::vector<FollowedItem> out;
  // With nothing completed there is nothing to name, which saves the requests for project,
  // sections and people.
  if (tasks->empty()) return out;
  auto names = scope_names(host, account, scope->project, text_of(settings, "projectName"));
  if (!names) return std::unexpected(std::move(names.error()));
  for (const Json& task : *tasks) {
    FollowedItem item = todoist_followup_item(task, *names);
    // The query's bounds aren't relied on alone: an item without a readable completion time, or
    // with one before since, is dropped here.
    if (item.done_at && *item.done_at >= since) out.push_back(std::move(item));
  }
  return out;
}

ApiOr<std::optional<std::string>> TodoistFollowupTracker::own_account_id(engine::PipelineHost& host,
                                                                         const std::string& account) const {
  auto id = todoist_own_user_id(host, account);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>{std::move(*id)};
}

std::vector<std::string> todoist_followup_check(const Json& settings) {
  auto target = trackers::followup_target(settings);
  // Watching one task needs no project, so this case returns before the project is checked. A set
  // but empty value means that one task was chosen and no link given yet.
  if (target.one_task) {
    if (target.one_task->empty()) return {"Paste the link of the one to watch, or set Watch to every open one"};
    return {};
  }
  if (!todoist_project_and_section(settings)) return {"Choose a project"};
  return {};
}

namespace {

// One tracker for the whole process, made on first use; the language guarantees that this happens
// once even when threads race for it. The catalog and the watchers both hold this instance.
const std::shared_ptr<const TodoistFollowupTracker>& followup_tracker() {
  static const auto tracker = std::make_shared<const TodoistFollowupTracker>();
  return tracker;
}

}  // namespace

std::vector<registry::NodeType> todoist_followup_catalog() {
  trackers::ScopeSettings scope;
  scope.keys = {"project", "section"};
  Json project = todoist_choice_property("Project", "projects", std::nullopt);
  project["needed"] = true;
  project["description"] = "The tasks in this project. Listed from the connected Todoist account.";
  // The last argument ties the section list to the "project" setting, so sections are offered for
  // the project chosen there.
  Json section = todoist_choice_property("Section", "sections", "project");
  section["x-choices"]["all"] = "All sections";
  section["description"] = "Only the tasks in this section, or All sections (empty is the same).";
  scope.properties = {{"project", std::move(project)}, {"section", std::move(section)}};
  scope.defaults = {{"project", ""}, {"section", ""}};

  const std::string web = core::endpoints()->todoist_web;
  trackers::FollowupTrackerTexts texts;
  // These three ids have to match the ones in add_todoist_followup_watchers, which links each to
  // its kind of watching. A change to one side alone would leave a trigger type without its
  // watcher.
  texts.done_type_id = "todoist.trigger.done";
  texts.quiet_type_id = "todoist.trigger.quiet";
  texts.past_due_type_id = "todoist.trigger.past_due";
  texts.service_key = "todoist";
  texts.noun = "task";
  texts.scope_noun = "project";
  texts.display_name = "Todoist";
  // The two links are put together at run time from the configured web address, so they are
  // interned; the local string they come from ends with this function.
  texts.examples = {"6X7rM8997g3RQmvh",
                    "6X7rfFVPjhvv84XG",
                    registry::intern_text(web + "/app/task/6X7rM8997g3RQmvh"),
                    registry::intern_text(web + "/app/task/6X7rfFVPjhvv84XG"),
                    "Launch",
                    "In progress",
                    std::nullopt,
                    std::nullopt};
  registry::PollCost cost;
  cost.service = "Todoist";
  cost.unit = "requests";
  cost.item = "task";
  cost.per_check = 3;
  cost.per_item = 1;
  cost.free_per_day = 96000;
  cost.per_minute = false;
  texts.poll_cost = cost;

  std::vector<registry::NodeType> types = trackers::build_followup_trigger_types(followup_tracker(), texts, scope);
  // Runs after the builder because it replaces values on finished types. All of them get the same
  // check, which itself tells one task from a whole project.
  for (registry::NodeType& t : types) {
    t.scopes = {"todoist:api"};
    t.summary = "{projectName}";
    t.check_fn = todoist_followup_check;
  }
  return types;
}

// Registers the watchers with the same tracker instance that the catalog was built with.
void add_todoist_followup_watchers(engine::TriggerWatchers& watchers) {
  trackers::add_followup_watchers(watchers, followup_tracker(),
                                 {{"todoist.trigger.quiet", trackers::FollowupKind::Quiet},
                                  {"todoist.trigger.past_due", trackers::FollowupKind::PastDue},
                                  {"todoist.trigger.done", trackers::FollowupKind::Done}});
}

}  // namespace talvick::pipelines::nodes::todoist
