#include "pipelines/nodes/microsoft/todo.h"

#include "pipelines/nodes/microsoft/json_reading.h"

#include <fmt/format.h>

#include <utility>

#include "core/diag.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/graph/graph.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::microsoft {

using core::Json;
using engine::ApiError;
using engine::ApiRequest;
using registry::StepError;
using registry::StepOutcome;

namespace {

// Goes out as the Prefer header of a delta walk; it asks for pages of up to 100 tasks.
constexpr std::string_view kPrefer = "odata.maxpagesize=100";
// Ten minutes in milliseconds: how far before the previous check a task's time may lie and still
// count in walk.
constexpr std::int64_t kWindowMs = 600'000;

// Gives null for an absent field, so an item has the same keys whatever the task holds.
Json value_or_null(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  return v ? *v : Json();
}
StepError plain(std::string_view message) { return StepError{core::ErrorKind::Other, std::string(message), false}; }
StepOutcome failed(StepError e) { return registry::StepFailed{std::move(e)}; }
StepOutcome output(Json v) { return registry::StepOutput{std::move(v), std::nullopt}; }

// The id is encoded because it becomes one path segment. Callers pass a list from find_todo_list,
// which has already skipped ids that can't stand as a segment.
std::string tasks_path(const TodoList& list) {
  return "/me/todo/lists/" + core::encode_path_segment(list.id) + "/tasks";
}

// A missing or unreadable time becomes 0, the year 1970, which falls before the window in walk, so
// such a task is skipped.
std::int64_t timestamp(const Json& task, std::string_view name) {
  return core::parse_timestamp_ms(text_of(task, name)).value_or(0);
}

}  // namespace

// Returns at the first match, so of two lists with the same name the earlier one wins and later
// pages aren't fetched. A failed page ends the search with that error; running out of pages, or
// reaching the cap, gives the 404 below.
std::expected<TodoList, ApiError> find_todo_list(engine::PipelineHost& host, const std::string& account,
                                                 std::string_view name) {
  const std::string wanted(core::trim(name));
  std::string address = graph::graph_address("/me/todo/lists");
  for (std::size_t page = 0; page < kMostTodoListPages; ++page) {
    ApiRequest request;
    request.path = address;
    // The next links Graph hands out already carry the query, so it is set on the first request
    // alone.
    if (page == 0) request.query = {{"$select", "id,displayName,wellknownListName"}};
    auto answer = engine::call_service_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const Json* value = member(*answer, "value"); value && value->is_array()) {
      for (const Json& list : *value) {
        // The main list is known by wellknownListName, which works whatever its display name is.
        // The is_string test must come before get_ref, which throws on another type.
        const bool match = wanted.empty() ? text_of(list, "wellknownListName") == "defaultList"
                                          : member(list, "displayName") && list["displayName"].is_string() &&
                                                core::iequals_ascii(list["displayName"].get_ref<const std::string&>(), wanted);
        // A list id that would read as "." or ".." can't be named in a path.
        if (match && registry::id_path_segment(text_of(list, "id"))) return TodoList{text_of(list, "id"), text_of(list, "displayName")};
      }
    }
    // A link outside the Graph base is not followed, since the request is made with the user's
    // account; the search then ends as not found.
    const std::string next = text_of(*answer, "@odata.nextLink");
    if (next.empty() || !graph::graph_link_allowed(next)) break;
    address = next;
  }
  return std::unexpected(ApiError::plain(fmt::format("There's no To Do list called \u201c{}\u201d.", wanted), 404));
}

// The change text is the caller's word and isn't derived from the status: a task that is already
// completed can still be reported as "new". Missing texts become empty strings, while fields read
// with value_or_null become null.
Json todo_task_item(const Json& task, const TodoList& list, std::string_view change) {
  std::string due;
  // The day is taken as written, with no time zone conversion: "2026-10-30T00:00:00.0000000"
  // becomes "2026-10-30".
  if (const Json* d = member(task, "dueDateTime")) {
    due = text_of(*d, "dateTime");
    // The day alone, unless the cut would fall inside a character.
    if (due.size() > 10 && (static_cast<unsigned char>(due[10]) & 0xC0) != 0x80) due.resize(10);
  }
  const Json* completed_at = member(task, "completedDateTime");
  Json item = Json::object();
  item["id"] = value_or_null(task, "id");
  item["gid"] = item["id"];
  item["name"] = text_of(task, "title");
  // Indexing a const object needs the key to be there, so member is asked first.
  item["notes"] = member(task, "body") ? text_of(task["body"], "content") : std::string();
  item["completed"] = text_of(task, "status") == "completed";
  item["completedAt"] = completed_at ? value_or_null(*completed_at, "dateTime") : Json();
  item["due"] = due;
  item["dueOn"] = due;
  item["importance"] = value_or_null(task, "importance");
  item["project"] = list.name;
  item["list"] = list.name;
  item["listId"] = list.id;
  item["createdAt"] = value_or_null(task, "createdDateTime");
  item["modifiedAt"] = value_or_null(task, "lastModifiedDateTime");
  item["change"] = std::string(change);
  item["service"] = "todo";
  return item;
}

// Without stored memory this only records a starting point and reports nothing. After that it
// follows the stored link, filters what changed and returns it in delta order.
std::expected<std::vector<Json>, ApiError> TodoTaskChecker::walk(std::int64_t at_ms) {
  // Once found, the list is reused by later checks until forget() clears it.
  if (!list_) {
    auto list = find_todo_list(*host_, *account_, text_of(settings_, "list"));
    if (!list) return std::unexpected(std::move(list.error()));
    list_ = std::move(*list);
  }
  const std::string start = graph::graph_address(tasks_path(*list_) + "/delta");
  // The stored link is that list's: one made for another list would complete tasks in the wrong
  // list later on.
  auto memory = graph::read_watch_memory(*host_, key_, list_->id);
  // The whole list is walked just to reach its closing link; the tasks already in it are not
  // reported.
  if (!memory) {
    auto pages = graph::graph_delta_pages(*host_, *account_, start, kPrefer, kMostTodoDeltaPages);
    if (!pages) return std::unexpected(std::move(pages.error()));
    graph::save_watch_memory(*host_, key_, list_->id, {pages->link, at_ms, {}});
    return std::vector<Json>{};
  }
  auto pages = graph::graph_delta_pages(*host_, *account_, memory->link, kPrefer, kMostTodoDeltaPages);
  // When Graph no longer accepts the stored link, the list is walked again from its start. That
  // can bring back old tasks, but the memory is kept, so the window and the seen ids below still
  // hold them back.
  if (!pages && graph::delta_needs_resync(pages.error()))
    pages = graph::graph_delta_pages(*host_, *account_, start, kPrefer, kMostTodoDeltaPages);
  if (!pages) return std::unexpected(std::move(pages.error()));

  // With the previous check at T, a task from T - 540,000 ms counts and one from T - 660,000 ms
  // doesn't. Checks overlap because of this, and the seen ids stop a task from being reported
  // twice.
  const std::int64_t window_start = memory->at - kWindowMs;
  const bool completed_mode = text_of(settings_, "when") == "completed";
  const std::string word = core::to_lower(core::trim(text_of(settings_, "titleContains")));
  std::vector<Json> items;
  for (const Json& task : pages->items) {
    // A delta query also lists deleted tasks, marked "@removed".
    if (!task.is_object() || task.contains("@removed")) continue;
    std::int64_t time = 0;
    if (completed_mode) {
      if (text_of(task, "status") != "completed") continue;
      const Json* done = member(task, "completedDateTime");
      // graph_utc_time_ms gives nothing for a completion time in a zone it doesn't read as UTC;
      // the last change then serves as the time.
      auto done_ms = done ? graph::graph_utc_time_ms(*done) : std::nullopt;
      time = done_ms ? *done_ms : timestamp(task, "lastModifiedDateTime");
    } else {
      // The delta also brings edits to older tasks; judging by creation time keeps those from
      // passing as new.
      time = timestamp(task, "createdDateTime");
    }
    if (time < window_start) continue;
    const std::string change = completed_mode ? "completed" : "new";
    // The id is remembered before the title is tested, so a task that fails the title filter isn't
    // reported later if it is renamed. The prefix keeps "new:b" and "completed:b" apart for the
    // same task.
    if (!registry::add_seen_id(memory->seen, change + ":" + text_of(task, "id"))) continue;
    if (!word.empty() && core::to_lower(text_of(task, "title")).find(word) == std::string::npos) continue;
    items.push_back(todo_task_item(task, *list_, change));
  }
  // Keeps the last 25: of 30 matches the first five are dropped, and as their ids are already in
  // seen, the next check doesn't bring them back.
  if (items.size() > kMostNewTasks) items.erase(items.begin(), items.end() - kMostNewTasks);
  memory->link = pages->link;
  memory->at = at_ms;
  graph::save_watch_memory(*host_, key_, list_->id, *memory);
  return items;
}

std::unique_ptr<engine::TriggerState> new_todo_task_checker(const engine::TriggerStart& start) {
  return std::make_unique<TodoTaskChecker>(start.settings, start.key, start.account, start.host);
}

// An item handed in by the trigger passes straight through. With null input it fetches a sample
// task instead, leaving the stored watch memory untouched.
StepOutcome todo_task_trigger_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return output(input);
  if (!context.account) return failed(plain(kNoTodoTriggerAccount));
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto list = find_todo_list(host, *context.account, text_of(settings, "list"));
  if (!list) return failed(engine::step_error_from_api(std::move(list.error())));
  ApiRequest request;
  request.path = graph::graph_address(tasks_path(*list));
  // Newest first, so the first task that fits is the latest created one; in completed mode the
  // search covers these twenty tasks.
  request.query = {{"$top", "20"}, {"$orderby", "createdDateTime desc"}};
  auto answer = engine::call_service_json(host, *context.account, std::move(request));
  if (!answer) return failed(engine::step_error_from_api(std::move(answer.error())));
  const bool completed_mode = text_of(settings, "when") == "completed";
  if (const Json* value = member(*answer, "value"); value && value->is_array()) {
    for (const Json& task : *value) {
      if (completed_mode && text_of(task, "status") != "completed") continue;
      return output(todo_task_item(task, *list, completed_mode ? "completed" : "new"));
    }
  }
  return failed(plain("No task in this list matches these settings yet."));
}

// Looks at the template text before rendering: "{{subject}}" passes here, and create_todo_task_run
// catches it if it renders to nothing.
std::vector<std::string> check_create_todo_task_settings(const Json& settings) {
  if (core::trim(registry::text_setting(settings, "title")).empty()) return {"Title is empty"};
  return {};
}

// Texts are rendered and checked before the host is used, so a bad title or date fails without a
// request.
StepOutcome create_todo_task_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return failed(plain(kNoTodoStepAccount));
  auto render = [&](std::string_view key) { return store::render_template(registry::text_setting(settings, key), input); };
  const std::string title(core::trim(render("title")));
  if (title.empty()) return failed(plain("The task needs a title."));
  const std::string notes = render("notes");
  const bool important = member(settings, "important") && settings["important"] == Json(true);
  Json body{{"title", title}, {"importance", important ? "high" : "normal"}};
  // Blank notes are left out, but other notes are sent untrimmed, with their own spaces and line
  // breaks.
  if (!core::trim(notes).empty()) body["body"] = {{"content", notes}, {"contentType", "text"}};
  const std::string due(core::trim(render("due")));
  if (!due.empty()) {
    auto parts = core::parse_datetime_parts(due);
    if (!parts)
      return failed(plain(fmt::format("\u201c{}\u201d isn't a date Talvick understands. Use 2026-10-20.", due)));
    // Only the written day is kept: 2026-10-20T23:30:00-08:00 gives 2026-10-20, though it is
    // already the 21st in UTC.
    const auto& f = parts->fields;
    body["dueDateTime"] = {{"dateTime", fmt::format("{:04}-{:02}-{:02}T00:00:00", f.year, f.month, f.day)},
                           {"timeZone", "UTC"}};
  }
  // A dry run ends before the list lookup and shows the body that would be posted.
  if (context.testing == registry::DryRun::Yes) return output(Json{{"dryRun", true}, {"wouldCreate", body}});
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto list = find_todo_list(host, *context.account, text_of(settings, "list"));
  if (!list) return failed(engine::step_error_from_api(std::move(list.error())));
  ApiRequest request;
  request.method = "POST";
  request.path = graph::graph_address(tasks_path(*list));
  request.body = engine::JsonBody{std::move(body)};
  // A task that may have been made is not made again.
  auto answer = engine::call_service_json(host, *context.account, std::move(request));
  if (!answer) return failed(engine::send_error_from_api(std::move(answer.error())));
  return output(todo_task_item(*answer, *list, "new"));
}

StepOutcome complete_todo_task_run(const registry::StepContext& context, const Json&, const Json& input) {
  if (!context.account) return failed(plain(kNoTodoStepAccount));
  const Json* id = member(input, "id");
  const Json* list_id = member(input, "listId");
  if (!id || !id->is_string() || !list_id || !list_id->is_string()) return failed(plain(kNoTodoTask));
  if (context.testing == registry::DryRun::Yes) return output(Json{{"dryRun", true}, {"wouldComplete", *id}});
  // Refuses an id such as ".." and encodes the rest, so "t+1" goes into the path as "t%2B1".
  auto task_segment = registry::id_path_segment(id->get_ref<const std::string&>());
  auto list_segment = registry::id_path_segment(list_id->get_ref<const std::string&>());
  if (!task_segment || !list_segment) return failed(plain(kNoTodoTask));
  ApiRequest request;
  request.method = "PATCH";
  request.path = graph::graph_address("/me/todo/lists/" + *list_segment + "/tasks/" + *task_segment);
  request.body = engine::JsonBody{Json{{"status", "completed"}}};
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
  // Setting the status to completed twice ends in the same state, so this uses the ordinary error
  // mapping, unlike the create step.
  if (!answer) return failed(engine::step_error_from_api(std::move(answer.error())));
  // The item gets the unencoded list id back, so a later step can use it again; the list name is
  // whatever the input carried.
  return output(todo_task_item(*answer, TodoList{list_id->get<std::string>(), text_of(input, "list")}, "completed"));
}

}  // namespace talvick::pipelines::nodes::microsoft
