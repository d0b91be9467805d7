// The To Do trigger and steps on a test host whose account answers as Graph does.
#include "pipelines/nodes/microsoft/todo.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/nodes/microsoft/outlook_test_support.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

using core::Json;
using registry::StepFailed;
using registry::StepOutput;
using testing::GraphHost;
using testing::kGraph;

// Without a next link the page is the last one, as in Graph's own paging.
Json lists_page(Json lists, std::optional<std::string> next = std::nullopt) {
  Json page{{"value", std::move(lists)}};
  if (next) page["@odata.nextLink"] = *next;
  return page;
}

// Checks the request count beside the result, which shows that the search stops on the page where
// it finds a match.
TEST(TodoLists, ByNameOrTheMainListAcrossPages) {
  const Json first = Json::array({{{"id", "L1"}, {"displayName", "Tasks"}, {"wellknownListName", "defaultList"}},
                                  {{"id", "L2"}, {"displayName", "Shopping"}, {"wellknownListName", "none"}}});
  // Has no wellknownListName, so this list can be found by its name but not as the main list.
  const Json second = Json::array({{{"id", "L3"}, {"displayName", "Caf\u00e9"}}});
  struct Case {
    std::string name;
    std::string want;  // the id, or the failure's message
    std::size_t requests;
  };
  // The first two names match on page one and cost one request. The accented name is on page two;
  // in capitals it differs in a non-ASCII letter, so both pages are read and the search fails with
  // the trimmed name in its message.
  const Case cases[] = {
      {"", "L1", 1},
      {"  shopping ", "L2", 1},
      {"Caf\u00e9", "L3", 2},
      {"CAF\u00c9", "There's no To Do list called \u201cCAF\u00c9\u201d.", 2},  // only ASCII letters fold
      {" Nope ", "There's no To Do list called \u201cNope\u201d.", 2},
  };
  for (const auto& c : cases) {
    GraphHost g;
    // Routes are looked up without the query, so both pages reach this handler and it has to tell
    // them apart by the full address.
    g.routes["GET /me/todo/lists"] = [&](const engine::ApiRequest& r) {
      if (r.path.find("skip=2") != std::string::npos) return GraphHost::ok(lists_page(second));
      return GraphHost::ok(lists_page(first, kGraph + "/me/todo/lists?skip=2"));
    };
    auto got = find_todo_list(*g.host, "m1", c.name);
    // One column serves both outcomes: the id on success, the message on failure.
    EXPECT_EQ(got ? got->id : got.error().message, c.want) << c.name;
    EXPECT_EQ(g.sent.size(), c.requests) << c.name;
  }
  // Pages that never end stop at ten; a link elsewhere is not followed.
  GraphHost endless;
  // The same empty page keeps offering a link that may be followed, so nothing but the page cap
  // can end the loop.
  endless.answer("GET /me/todo/lists", lists_page(Json::array(), kGraph + "/me/todo/lists?more"));
  EXPECT_FALSE(find_todo_list(*endless.host, "m1", "x"));
  EXPECT_EQ(endless.sent.size(), kMostTodoListPages);
  GraphHost foreign;
  foreign.answer("GET /me/todo/lists", lists_page(Json::array(), "https://evil.example/v1.0/me/todo/lists"));
  EXPECT_FALSE(find_todo_list(*foreign.host, "m1", "x"));
  EXPECT_EQ(foreign.sent.size(), 1u);
}

// Covers a task with most fields set, then an empty object, which must still give an item.
TEST(TodoItems, FromAGraphTask) {
  const TodoList list{"L1", "Tasks"};
  const Json item = todo_task_item({{"id", "t1"}, {"title", "Renew"}, {"status", "completed"},
                                    {"importance", "high"},
                                    {"dueDateTime", {{"dateTime", "2026-10-30T00:00:00.0000000"}, {"timeZone", "UTC"}}},
                                    {"completedDateTime", {{"dateTime", "2026-10-27T00:00:00.0000000"}}}},
                                   list, "completed");
  // The due date is cut to its first ten characters, while completedAt below keeps the full text
  // Graph sent.
  EXPECT_EQ(item["due"], "2026-10-30");
  EXPECT_EQ(item["dueOn"], "2026-10-30");
  EXPECT_EQ(item["completed"], true);
  EXPECT_EQ(item["completedAt"], "2026-10-27T00:00:00.0000000");
  EXPECT_EQ(item["notes"], "");
  EXPECT_EQ(item["list"], "Tasks");
  EXPECT_EQ(item["project"], "Tasks");
  EXPECT_EQ(item["listId"], "L1");
  EXPECT_EQ(item["gid"], "t1");
  // An absent creation time is null, unlike the absent notes above, which are an empty string.
  EXPECT_EQ(item["createdAt"], nullptr);
  EXPECT_EQ(item["service"], "todo");
  EXPECT_EQ(item.size(), 16u);
  EXPECT_EQ(todo_task_item(Json::object(), list, "new")["due"], "");
}

// The time of the first check, in milliseconds; the other times in these tests are offsets from
// it.
constexpr std::int64_t kFirst = 1'793'100'000'000;

// Creation and last change get the same time; a test that needs them apart overwrites one of them
// afterwards.
Json task(const std::string& id, std::int64_t created, std::string title = "Task", std::string status = "notStarted") {
  return {{"id", id}, {"title", std::move(title)}, {"status", std::move(status)},
          {"createdDateTime", core::rfc3339_ms(created)}, {"lastModifiedDateTime", core::rfc3339_ms(created)}};
}

// An account with two lists whose delta addresses hand out queued tasks. The handlers here and in
// GraphHost capture this, so a box must stay where it was built: a copy's handlers would still use
// the first box.
struct TodoBox : GraphHost {
  std::map<std::string, std::vector<Json>> next;  // list id → the tasks the next walk brings
  // Counts the walks of both lists together, which gives each closing link a token of its own.
  int walks = 0;
  // While set, it fails just the requests made with a stored link; a walk from the list's plain
  // delta address still succeeds.
  std::optional<engine::ApiError> stored_failure;
  TodoBox() {
    answer("GET /me/todo/lists",
           lists_page(Json::array({{{"id", "L1"}, {"displayName", "Tasks"}, {"wellknownListName", "defaultList"}},
                                   {{"id", "L2"}, {"displayName", "Work"}}})));
    for (std::string id : {"L1", "L2"}) {
      routes["GET /me/todo/lists/" + id + "/tasks/delta"] = [this, id](const engine::ApiRequest& r) -> engine::ApiResult {
        if (stored_failure && r.path.find("token") != std::string::npos) return std::unexpected(*stored_failure);
        // The page closes with a delta link and has no next link, so a walk takes one request. The
        // queue is emptied after it is copied into the page, so a task is delivered once, as a
        // delta would do.
        Json page{{"value", next[id]}, {"@odata.deltaLink", kGraph + "/me/todo/lists/" + id + "/tasks/delta?token=" + std::to_string(++walks)}};
        next[id].clear();
        return ok(page);
      };
    }
  }
  // Trigger key and account are fixed, so two checkers made from one box share the same stored
  // memory; the list switch test relies on that.
  TodoTaskChecker checker(Json settings) { return TodoTaskChecker(settings, "w1/n1", std::string("m1"), host); }
  // Joins title and change, as in "Renew b/new", so one comparison covers both the order and the
  // kind of change.
  static std::vector<std::string> names(const std::vector<Json>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["name"].get<std::string>() + "/" + i["change"].get<std::string>());
    return out;
  }
};

// Follows one trigger through three checks: the silent first one, one where window, title and
// duplicates each hold a task back, and one with more matches than may be returned.
TEST(TodoTrigger, NewTasksAfterTheFirstCheckWithinTheWindowOnce) {
  TodoBox box;
  auto c = box.checker({{"list", ""}, {"when", "new"}, {"titleContains", "  RENEW "}, {"every", "5"}});
  // The title fits the filter, so it is the first check itself that keeps this task out.
  box.next["L1"] = {task("old", kFirst - 86'400'000, "renew old")};
  auto first = c.check(kFirst);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->empty());
  // The memory is stored under the service, the trigger key and the account.
  auto memory = registry::seen_ids_from_memory(box.host->cursors().at("todo/w1/n1/m1"));
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->at, kFirst);
  EXPECT_TRUE(memory->seen.empty());
  EXPECT_EQ(box.sent.back().headers, (engine::Pairs{{"Prefer", "odata.maxpagesize=100"}}));

  // The previous check was at kFirst, so the window opens at kFirst - 600,000. Task a is a minute
  // too old, b is inside it, c has the wrong title and the second b is a duplicate. That b is
  // already completed makes no difference in "new" mode.
  box.next["L1"] = {task("a", kFirst - 660'000, "renew a"), task("b", kFirst - 540'000, "Renew b", "completed"),
                    task("c", kFirst + 10, "other"), task("b", kFirst - 540'000, "Renew b")};
  auto second = c.check(kFirst + 60'000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(TodoBox::names(*second), (std::vector<std::string>{"Renew b/new"}));
  memory = registry::seen_ids_from_memory(box.host->cursors().at("todo/w1/n1/m1"));
  // Task c is remembered although its title didn't fit; a is not, because the window test comes
  // before the ids are recorded.
  EXPECT_EQ(memory->seen, (std::vector<std::string>{"new:b", "new:c"}));

  // Thirty at once: the last 25 in delta order, all thirty remembered.
  for (int i = 0; i < 30; ++i) box.next["L1"].push_back(task("n" + std::to_string(i), kFirst + 100'000, "renew " + std::to_string(i)));
  auto many = c.check(kFirst + 120'000);
  ASSERT_EQ(many->size(), 25u);
  // Thirty matches less the 25 kept drops "renew 0" to "renew 4".
  EXPECT_EQ(many->front()["name"], "renew 5");
  // The two ids from the check before plus thirty new ones.
  EXPECT_EQ(registry::seen_ids_from_memory(box.host->cursors().at("todo/w1/n1/m1"))->seen.size(), 32u);
}

// The steps build on each other: the memory left by one check decides what the next one reports,
// so their order matters.
TEST(TodoTrigger, CompletedTasksRestartsFailuresAndAListSwitch) {
  TodoBox box;
  auto c = box.checker({{"list", "work"}, {"when", "completed"}, {"every", "5"}});
  ASSERT_TRUE(c.check(kFirst));
  // Created a day before the first check, so it can be reported only because its completion time
  // is what counts.
  Json done = task("d", kFirst - 86'400'000, "Done now", "completed");
  done["completedDateTime"] = {{"dateTime", core::rfc3339_ms(kFirst + 30'000)}, {"timeZone", "UTC"}};
  Json long_ago = task("e", kFirst - 86'400'000, "Done long ago", "completed");
  long_ago["completedDateTime"] = {{"dateTime", core::rfc3339_ms(kFirst - 86'000'000)}, {"timeZone", "UTC"}};
  // Its completion time is as old as that of the task above but isn't in UTC, so the later
  // modification time is used and brings it inside the window.
  Json zoned = task("f", kFirst - 86'400'000, "Zoned", "completed");
  zoned["completedDateTime"] = {{"dateTime", core::rfc3339_ms(kFirst - 86'000'000)}, {"timeZone", "Pacific Standard Time"}};
  zoned["lastModifiedDateTime"] = core::rfc3339_ms(kFirst + 40'000);
  // The open task is recent enough and is left out for its status alone.
  box.next["L2"] = {done, long_ago, zoned, task("open", kFirst + 1)};
  auto got = c.check(kFirst + 60'000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(TodoBox::names(*got), (std::vector<std::string>{"Done now/completed", "Zoned/completed"}));
  EXPECT_EQ(got->front()["listId"], "L2");
  EXPECT_EQ(got->front()["list"], "Work");

  // An expired link: a second walk from the list's delta address in the same check.
  engine::ApiError expired = engine::ApiError::plain("resync", 400);
  // The code that asks for a fresh walk sits in the error's body; the message and the status alone
  // don't say it.
  expired.body = {{"error", {{"code", "RESYNCREQUIRED"}}}};
  box.stored_failure = expired;
  box.next["L2"] = {done};
  auto resynced = c.check(kFirst + 120'000);
  ASSERT_TRUE(resynced) << resynced.error();
  // The window now opens at kFirst - 540,000 and the task was completed at kFirst + 30,000, so the
  // remembered id is what holds it back.
  EXPECT_TRUE(resynced->empty());  // already seen
  EXPECT_EQ(box.sent.back().path, kGraph + "/me/todo/lists/L2/tasks/delta");

  // Any other failure: the memory stays, the list is looked up again next time.
  const std::string before = box.host->cursors().at("todo/w1/n1/m1");
  box.stored_failure = engine::ApiError::plain("Graph is busy", 503);
  // This error doesn't ask for a resync, so no second walk follows and the check reports it.
  EXPECT_EQ(c.check(kFirst + 180'000).error(), "Graph is busy");
  EXPECT_EQ(box.host->cursors().at("todo/w1/n1/m1"), before);
  box.stored_failure.reset();
  const auto earlier = box.requests();
  // Lookups so far are counted first, so that the next check can be shown to add exactly one.
  const auto lookups = std::count(earlier.begin(), earlier.end(), std::string("GET /me/todo/lists"));
  ASSERT_TRUE(c.check(kFirst + 240'000));
  const auto after = box.requests();
  EXPECT_EQ(std::count(after.begin(), after.end(), std::string("GET /me/todo/lists")), lookups + 1);

  // The same trigger switched to another list starts afresh there instead of walking Work's link.
  auto switched = box.checker({{"list", "Tasks"}, {"when", "completed"}, {"every", "5"}});
  box.next["L1"] = {done};
  auto fresh = switched.check(kFirst + 300'000);
  ASSERT_TRUE(fresh);
  // The stored memory belongs to L2, so L1 gets a first walk of its own, and the completed task is
  // not reported even though its time is recent.
  EXPECT_TRUE(fresh->empty());
  EXPECT_EQ(box.sent.back().path, kGraph + "/me/todo/lists/L1/tasks/delta");
  // Without an account the check fails with the message shared by the Microsoft triggers.
  TodoTaskChecker no_account({}, "w1/n2", std::nullopt, box.host);
  EXPECT_EQ(no_account.check(kFirst).error(), kNoMicrosoftAccount);
}

// Adds replies for creating, completing and listing tasks to the box's lists. A request to another
// address gets a 404, so a wrong list or a badly encoded id shows up as a failed step.
class TodoSteps : public ::testing::Test {
 protected:
  TodoSteps() {
    box.answer("POST /me/todo/lists/L1/tasks", task("t9", kFirst, "made"));
    // The id in this route is encoded: the step answers only if it turns "t+1" into "t%2B1".
    box.answer("PATCH /me/todo/lists/L2/tasks/t%2B1", task("t+1", kFirst, "done", "completed"));
    box.answer("GET /me/todo/lists/L1/tasks", {{"value", {task("x", kFirst, "open"), task("y", kFirst - 1, "closed", "completed")}}});
  }
  // The three step functions share one signature, so a single helper runs them; by default it is a
  // real run with an account.
  registry::StepOutcome run(registry::StepOutcome (*fn)(const registry::StepContext&, const Json&, const Json&),
                            const Json& settings, const Json& input, registry::DryRun dry = registry::DryRun::No,
                            std::optional<std::string> account = std::string("m1")) {
    registry::StepContext context{account, *box.host, "N", kFirst, info, hidden};
    context.testing = dry;
    return fn(context, settings, input);
  }
  // Returns a fixed text for a step that succeeded, so a comparison with an expected message fails
  // readably instead of crashing.
  static std::string failure(const registry::StepOutcome& o) {
    const auto* f = std::get_if<StepFailed>(&o);
    return f ? f->error.message : "(no failure)";
  }
  TodoBox box;
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(TodoSteps, CreateFillsInTheTaskAndItsDay) {
  struct Case {
    Json settings;
    Json input;
    Json body;  // what would be sent, or null for a failure
    std::string failure;
  };
  // In the first case the title is trimmed after rendering, the notes keep their spaces, and the
  // due day stays the 20th despite its offset. In the second, blank notes and an empty date are
  // left out of the body. The third title renders to nothing.
  const Case cases[] = {
      {{{"title", "  {{subject}} "}, {"notes", " line\n"}, {"due", "2026-10-20T23:30:00-08:00"}, {"important", true}},
       {{"subject", "Invoice"}},
       {{"title", "Invoice"}, {"importance", "high"}, {"body", {{"content", " line\n"}, {"contentType", "text"}}},
        {"dueDateTime", {{"dateTime", "2026-10-20T00:00:00"}, {"timeZone", "UTC"}}}},
       ""},
      {{{"title", "Call"}, {"notes", "   "}, {"due", ""}}, Json::object(), {{"title", "Call"}, {"importance", "normal"}}, ""},
      {{{"title", "{{subject}}"}}, Json::object(), nullptr, "The task needs a title."},
      {{{"title", "Call"}, {"due", "next week"}}, Json::object(), nullptr,
       "\u201cnext week\u201d isn't a date Talvick understands. Use 2026-10-20."},
  };
  for (const auto& c : cases) {
    auto dry = run(create_todo_task_run, c.settings, c.input, registry::DryRun::Yes);
    if (c.body.is_null()) {
      EXPECT_EQ(failure(dry), c.failure);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<StepOutput>(dry)) << failure(dry);
    EXPECT_EQ(std::get<StepOutput>(dry).value, (Json{{"dryRun", true}, {"wouldCreate", c.body}}));
  }
  // Neither the dry runs nor the failed cases sent a request, not even to look up the list.
  EXPECT_TRUE(box.sent.empty());

  // No list is set, so the task must go to the main list, L1, the one list with a POST route.
  auto made = run(create_todo_task_run, {{"title", "made"}}, Json::object());
  ASSERT_TRUE(std::holds_alternative<StepOutput>(made)) << failure(made);
  EXPECT_EQ(std::get<StepOutput>(made).value["listId"], "L1");
  EXPECT_EQ(std::get<StepOutput>(made).value["change"], "new");
  EXPECT_EQ(check_create_todo_task_settings({{"title", " "}}), std::vector<std::string>{"Title is empty"});
  // A template counts as a title here, even though it may render to nothing later.
  EXPECT_TRUE(check_create_todo_task_settings({{"title", "{{subject}}"}}).empty());
  EXPECT_EQ(failure(run(create_todo_task_run, {{"title", "x"}}, Json::object(), registry::DryRun::No, std::nullopt)),
            kNoTodoStepAccount);
}

TEST_F(TodoSteps, CompleteAndTheTriggersRun) {
  // The input has the shape of an item from an earlier step; its listId leads straight to the
  // task.
  auto done = run(complete_todo_task_run, Json::object(), {{"id", "t+1"}, {"listId", "L2"}, {"list", "Work"}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(done)) << failure(done);
  const Json& item = std::get<StepOutput>(done).value;
  EXPECT_EQ(item["completed"], true);
  EXPECT_EQ(item["change"], "completed");
  // The reply names no list, so this comes from the input's "list".
  EXPECT_EQ(item["project"], "Work");
  EXPECT_EQ(std::get<engine::JsonBody>(box.sent.back().body).value, (Json{{"status", "completed"}}));
  const std::size_t before = box.sent.size();
  // The first input lacks a listId and the second has an id that can't stand in a path; both must
  // fail before a request is made.
  EXPECT_EQ(failure(run(complete_todo_task_run, Json::object(), {{"id", "t1"}})), kNoTodoTask);
  EXPECT_EQ(failure(run(complete_todo_task_run, Json::object(), {{"id", ".."}, {"listId", "L2"}})), kNoTodoTask);
  EXPECT_EQ(box.sent.size(), before);

  // Null input asks for a sample: the newer task is still open, so the completed one behind it is
  // chosen.
  auto newest = run(todo_task_trigger_run, {{"when", "completed"}}, nullptr);
  EXPECT_EQ(std::get<StepOutput>(newest).value["name"], "closed");
  box.answer("GET /me/todo/lists/L1/tasks", {{"value", {task("x", kFirst, "open")}}});
  EXPECT_EQ(failure(run(todo_task_trigger_run, {{"when", "completed"}}, nullptr)),
            "No task in this list matches these settings yet.");
  EXPECT_EQ(std::get<StepOutput>(run(todo_task_trigger_run, {}, Json{{"id", "z"}})).value, (Json{{"id", "z"}}));
  EXPECT_EQ(failure(run(todo_task_trigger_run, {}, nullptr, registry::DryRun::No, std::nullopt)), kNoTodoTriggerAccount);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
