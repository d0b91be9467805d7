/*
 * Checks that a call sent to the dispatcher is matched by its exact name, reaches its handler on
 * the right kind of thread and gets one answer with the exact text. Most checks are rows of a case
 * table: each row builds a fixture and a call, dispatches it, then compares the recorded answers
 * and any change of state. The rows run either on the application's own command table or on a
 * small test table whose handlers echo their arguments, throw or wait. Task-mode commands have
 * their own test, which holds the runtime's threads back to prove that dispatching returns before
 * the answer.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "ai/ai.h"
#include "app/command_table.h"
#include "core/files.h"
#include "core/random.h"
#include "pipelines/engine/approvals_window.h"
#include "shell/app.h"
#include "tests/support/recording_app.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using pipelines::engine::ApprovalsPrefs;
using pipelines::engine::ApprovalsWindowState;

// Records every answer, not only the first, so that a test sees a second answer if one is sent.
class RecordingReply : public shell::Reply {
 public:
  struct Answer {
    bool ok;
    Json value;           // when ok
    std::string message;  // when not
    std::thread::id thread;
  };

  // The thread id is taken here, inside the answering call, so it tells which thread the handler's
  // answer was sent from.
  void resolve(Json value) override {
    add({true, std::move(value), {}, std::this_thread::get_id()});
  }
  void reject(std::string message) override {
    add({false, nullptr, std::move(message), std::this_thread::get_id()});
  }

  // Returns a copy made under the lock, so a test can look through the answers while a task thread
  // may still be adding one.
  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // Waits for the first answer (the test program's own time limit guards a hang).
  Answer wait_first() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping as well as after each wake, so an answer that came
    // before this call is not missed and a false wake-up does no harm.
    cv_.wait(lock, [&] { return !answers_.empty(); });
    return answers_.front();
  }

 private:
  void add(Answer a) {
    {
      // The inner block ends the lock before the notify, so the woken waiter doesn't run straight
      // into a mutex that is still held.
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

using test::RecordingApp;

// ---------------------------------------------------------------------------------------------
// Test-only commands, registered through the same table type as the application's. Their names
// and arguments are those of real commands whose handlers live in other modules, so that the
// cases read like the calls they stand for.

Answer test_run_now(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  return Json{{"ran", id}};
}

// Never reads an argument, so it succeeds even when the call carries raw bytes: that failure
// arises in reading a key, not in dispatching.
Answer test_approvals_clear_decided(Invocation&) { return nullptr; }

Answer test_pull(Invocation& in) {
  auto model = TRY(in.arg<std::string>("model"));
  return Json(model);
}

// Takes the invocation by reference across a suspension. That works because the dispatcher's
// run_async owns the invocation in its own coroutine frame until the answer is sent.
core::asio::awaitable<Answer> test_pull_async(Invocation& in) {
  auto model = in.arg<std::string>("model");
  // A coroutine can't leave by a plain return, so the failure is handed on with co_return where
  // the plain handlers use TRY.
  if (!model) co_return std::unexpected(std::move(model).error());
  // Puts an awaited wait between reading the argument and answering, so the test covers a handler
  // that is resumed and not just one that runs straight through.
  co_await core::async_sleep(std::chrono::milliseconds(0));
  co_return Json(*model);
}

// An optional text, then a list of texts, then a whole number: the first failure answers.
Answer test_feed_tag_save(Invocation& in) {
  auto id = TRY(in.optional_arg<std::string>("id"));
  auto names = TRY(in.arg<std::vector<std::string>>("names"));
  auto limit = TRY(in.arg<std::uint32_t>("limit"));
  Json out = Json::object();
  // Writes null for an empty optional, which lets the cases see that an absent id and a null id
  // come out the same.
  out["id"] = id ? Json(*id) : Json(nullptr);
  out["names"] = names;
  out["limit"] = limit;
  return out;
}

// The exception's own text goes to the diagnostic log; the page gets the general "Command app_info
// failed." instead.
Answer test_throws(Invocation&) { throw std::runtime_error("boom"); }

// The constructor runs at compile time and sorts the rows by name length: ai_pull (7), app_info
// (8), cloud_send (10), then 17, 23 and 33 bytes. The start table then has start_[8] = 1 and
// start_[9] = 2, so a name of 8 bytes is compared with app_info alone. The index is a view into
// this object, which therefore has to be static.
constexpr CommandTable kTestCommands({
    at_once("pipelines_run_now", test_run_now),
    at_once("pipelines_approvals_clear_decided", test_approvals_clear_decided),
    at_once("pipelines_feed_tag_save", test_feed_tag_save),
    at_once("app_info", test_throws),
    task("ai_pull", test_pull),
    task("cloud_send", test_pull_async),
});

// ---------------------------------------------------------------------------------------------

struct DispatchFixture;

enum class Table { App, Test };
enum class WithStates { Yes, No };

// One call and what must come of it. The defaults describe a call from the main window to the
// application's table with the states registered, so a row names just what differs.
struct Case {
  const char* label;
  std::string name;
  std::variant<Json, shell::RawBody> args = Json::object();
  std::string window = "main";
  Table table = Table::App;
  WithStates states = WithStates::Yes;
  // False means the name is in no row of the table: the dispatcher must then send no answer, and
  // both expectations below stay empty.
  bool handled = true;
  std::optional<Json> resolved = std::nullopt;         // the success answer expected
  std::optional<std::string> rejected = std::nullopt;  // the failure text expected
  // Checks of what the call changed, run after the answer.
  std::function<void(DispatchFixture&)> after = nullptr;
};

// Built afresh for each case, so a flag or file changed by one row can't decide the result of the
// next.
struct DispatchFixture {
  fs::path dir;
  fs::path prefs_file;
  RecordingApp app;
  // The runtime outlives the states: their HTTP clients read its event loop as they end.
  core::Runtime runtime{1, 1};
  States states;
  // Nothing is ever registered here; it stands in for the real states in the rows that test the
  // missing-state text.
  States empty_states;
  std::shared_ptr<ai::Ai> ai = std::make_shared<ai::Ai>();
  std::shared_ptr<ApprovalsWindowState> aw;

  DispatchFixture() {
    // The random part keeps test programs that run at the same time out of each other's folders.
    dir = fs::path(testing::TempDir()) / ("dispatch-" + core::random_hex(8));
    fs::create_directories(dir);
    // The path is only chosen here, not written. A file at it after a call therefore means the
    // call saved the preferences.
    prefs_file = dir / "approvals-window.json";
    // Not the defaults, so that a call that applies the defaults is visible.
    aw = std::make_shared<ApprovalsWindowState>(prefs_file, ApprovalsPrefs{100, false});
    states.manage(ai);
    states.manage(aw);
  }
  ~DispatchFixture() {
    // Stops the runtime before the folder is removed and before the members are destroyed, so no
    // task still uses the states or the files.
    runtime.shutdown();
    std::error_code ec;
    // The overload with an error code is used because an exception must not leave a destructor.
    fs::remove_all(dir, ec);
  }

  // The context holds references to the fixture's members, so it must not outlive the fixture.
  // Both branches name an existing object, so the choice copies no states.
  CommandContext context(WithStates with) {
    return CommandContext{with == WithStates::Yes ? states : empty_states, runtime};
  }

  // The copy is made while the temporary from lock() still exists, so the caller compares a value
  // that no longer needs the lock.
  ApprovalsPrefs prefs() { return **aw->prefs.lock(); }
  // Empty when the file can't be read, which the cases take to mean that nothing was saved.
  std::optional<std::string> prefs_file_text() {
    auto text = core::read_file(prefs_file);
    if (!text) return std::nullopt;
    return *text;
  }
};

// The test keeps its own share of the reply, because the call's share moves into the invocation.
shell::Call make_call(const Case& c, std::shared_ptr<RecordingReply> reply, shell::App* app) {
  shell::Call call;
  call.name = c.name;
  call.args = c.args;
  call.window = c.window;
  call.reply = std::move(reply);
  call.app = app;
  return call;
}

const std::string kMissingAi =
    "state not managed for field `ai` on command `cloud_set_preview_skipped`: the state was "
    "never registered";

std::vector<Case> cases() {
  // For refused calls: the starting preferences still hold, no file was written and no event was
  // sent. Checking these together catches a handler that saves or announces before it has
  // validated.
  const auto unchanged_prefs = [](DispatchFixture& f) {
    EXPECT_EQ(f.prefs(), (ApprovalsPrefs{100, false}));
    EXPECT_FALSE(f.prefs_file_text());
    EXPECT_TRUE(f.app.events().empty());
  };
  // Checks that the flag is off; it doesn't switch anything. Rows use it to show that a refused or
  // unmatched call left the flag alone.
  const auto switch_off = [](DispatchFixture& f) { EXPECT_FALSE(f.ai->preview_skipped.load()); };
  // The rejected names fail at different points of the lookup. A name of 6 or 34 bytes is outside
  // the length limits and is never compared. "app_info " with its blank has 9 bytes, a length with
  // no rows, so its range is empty. "App_info" and "pipelines_run_new" have lengths that do occur
  // and fail in the byte comparison. The rows on arguments then fix which failure wins when
  // several are possible: the first one the handler reads.
  return {
      // Names are matched exactly: case, blanks and missing letters count.
      {.label = "upper-case letter", .name = "App_info", .table = Table::Test, .handled = false},
      {.label = "trailing blank, test table",
       .name = "app_info ",
       .table = Table::Test,
       .handled = false},
      {.label = "missing last letter, test table",
       .name = "app_inf",
       .table = Table::Test,
       .handled = false},
      {.label = "trailing blank",
       .name = "cloud_set_preview_skipped ",
       .handled = false,
       .after = switch_off},
      {.label = "missing last letter", .name = "cloud_set_preview_skippe", .handled = false},
      {.label = "leading blank", .name = " cloud_set_preview_skipped", .handled = false},
      {.label = "upper-case command", .name = "Cloud_set_preview_skipped", .handled = false},
      {.label = "empty name", .name = "", .handled = false},
      {.label = "6 bytes", .name = "ai_pul", .table = Table::Test, .handled = false},
      {.label = "34 bytes",
       .name = "pipelines_approvals_clear_decidedx",
       .table = Table::Test,
       .handled = false},
      {.label = "33 bytes",
       .name = "pipelines_approvals_clear_decided",
       .table = Table::Test,
       .resolved = Json(nullptr)},
      {.label = "unknown name of a known length",
       .name = "pipelines_run_new",
       .table = Table::Test,
       .handled = false},
      {.label = "a command of another table",
       .name = "ai_apps_undo_change",
       .table = Table::Test,
       .handled = false},

      // Reading arguments.
      {.label = "missing key",
       .name = "pipelines_run_now",
       .table = Table::Test,
       .rejected = "invalid args `id` for command `pipelines_run_now`: command pipelines_run_now "
                   "missing required key id"},
      {.label = "wrong type",
       .name = "pipelines_run_now",
       .args = Json{{"id", 5}},
       .table = Table::Test,
       .rejected = "invalid args `id` for command `pipelines_run_now`: invalid type: integer "
                   "`5`, expected a string"},
      {.label = "null for a required text",
       .name = "pipelines_run_now",
       .args = Json{{"id", nullptr}},
       .table = Table::Test,
       .rejected = "invalid args `id` for command `pipelines_run_now`: invalid type: null, "
                   "expected a string"},
      {.label = "arguments that are not an object hold no keys",
       .name = "pipelines_run_now",
       .args = Json::array({"p1"}),
       .table = Table::Test,
       .rejected = "invalid args `id` for command `pipelines_run_now`: command pipelines_run_now "
                   "missing required key id"},
      {.label = "raw byte body",
       .name = "pipelines_run_now",
       .args = shell::RawBody{"id=p1"},
       .table = Table::Test,
       .rejected = "invalid args `id` for command `pipelines_run_now`: command pipelines_run_now "
                   "expected a value for key id but the IPC call used a bytes payload"},
      {.label = "a command without arguments ignores a raw byte body",
       .name = "pipelines_approvals_clear_decided",
       .args = shell::RawBody{"x"},
       .table = Table::Test,
       .resolved = Json(nullptr)},
      {.label = "right type",
       .name = "pipelines_run_now",
       .args = Json{{"id", "p1"}, {"extra", true}},
       .table = Table::Test,
       .resolved = Json{{"ran", "p1"}}},
      {.label = "optional argument absent",
       .name = "pipelines_feed_tag_save",
       .args = Json{{"names", {"a"}}, {"limit", 3}},
       .table = Table::Test,
       .resolved = Json{{"id", nullptr}, {"names", {"a"}}, {"limit", 3}}},
      {.label = "optional argument null",
       .name = "pipelines_feed_tag_save",
       .args = Json{{"id", nullptr}, {"names", Json::array()}, {"limit", 0}},
       .table = Table::Test,
       .resolved = Json{{"id", nullptr}, {"names", Json::array()}, {"limit", 0}}},
      {.label = "optional argument of the wrong type",
       .name = "pipelines_feed_tag_save",
       .args = Json{{"id", true}, {"names", {"a"}}, {"limit", 3}},
       .table = Table::Test,
       .rejected = "invalid args `id` for command `pipelines_feed_tag_save`: invalid type: "
                   "boolean `true`, expected a string"},
      {.label = "first failing parameter in declared order answers",
       .name = "pipelines_feed_tag_save",
       .args = Json{{"id", "t"}},
       .table = Table::Test,
       .rejected = "invalid args `names` for command `pipelines_feed_tag_save`: command "
                   "pipelines_feed_tag_save missing required key names"},
      {.label = "wrong element of a list",
       .name = "pipelines_feed_tag_save",
       .args = Json{{"names", {"a", 2}}, {"limit", 3}},
       .table = Table::Test,
       .rejected = "invalid args `names` for command `pipelines_feed_tag_save`: invalid type: "
                   "integer `2`, expected a string"},
      {.label = "whole number out of range",
       .name = "pipelines_feed_tag_save",
       .args = Json{{"names", {"a"}}, {"limit", -1}},
       .table = Table::Test,
       .rejected = "invalid args `limit` for command `pipelines_feed_tag_save`: invalid value: "
                   "integer `-1`, expected u32"},
      {.label = "a handler that throws still answers once",
       .name = "app_info",
       .table = Table::Test,
       .rejected = "Command app_info failed."},

      // cloud_set_preview_skipped.
      {.label = "preview skipped on",
       .name = "cloud_set_preview_skipped",
       .args = Json{{"skipped", true}},
       .resolved = Json(nullptr),
       .after = [](DispatchFixture& f) { EXPECT_TRUE(f.ai->preview_skipped.load()); }},
      {.label = "preview skipped as text",
       .name = "cloud_set_preview_skipped",
       .args = Json{{"skipped", "yes"}},
       .rejected = "invalid args `skipped` for command `cloud_set_preview_skipped`: invalid type: "
                   "string \"yes\", expected a boolean",
       .after = switch_off},
      {.label = "preview skipped without the key",
       .name = "cloud_set_preview_skipped",
       .rejected = "invalid args `skipped` for command `cloud_set_preview_skipped`: command "
                   "cloud_set_preview_skipped missing required key skipped",
       .after = switch_off},
      {.label = "preview skipped with a raw body",
       .name = "cloud_set_preview_skipped",
       .args = shell::RawBody{"true"},
       .rejected = "invalid args `skipped` for command `cloud_set_preview_skipped`: command "
                   "cloud_set_preview_skipped expected a value for key skipped but the IPC call "
                   "used a bytes payload",
       .after = switch_off},
      {.label = "preview skipped without the Ai state",
       .name = "cloud_set_preview_skipped",
       .args = Json{{"skipped", true}},
       .states = WithStates::No,
       .rejected = kMissingAi,
       .after = switch_off},

      // pipelines_approvals_set_prefs.
      {.label = "empty prefs apply the defaults",
       .name = "pipelines_approvals_set_prefs",
       .args = Json{{"prefs", Json::object()}},
       .resolved = Json(nullptr),
       .after =
           [](DispatchFixture& f) {
             // An empty record is valid: the missing keys take the defaults 50 and true, which
             // differ from the fixture's 100 and false in both fields.
             EXPECT_EQ(f.prefs(), (ApprovalsPrefs{50, true}));
             // The saved text is compared byte for byte, so the indent of two blanks, the key
             // order and the missing final line break are all part of the check.
             EXPECT_EQ(f.prefs_file_text(), "{\n  \"keep\": 50,\n  \"openInWindow\": true\n}");
             auto events = f.app.events();
             ASSERT_EQ(events.size(), 1u);
             EXPECT_EQ(events[0].name, "pipelines_approvals_prefs");
             EXPECT_EQ(events[0].payload, (Json{{"keep", 50}, {"openInWindow", true}}));
             // The event carries no target, so it isn't addressed to one particular window.
             EXPECT_FALSE(events[0].target);
           }},
      {.label = "prefs from the approvals window, other keys ignored",
       .name = "pipelines_approvals_set_prefs",
       .args = Json{{"prefs", {{"keep", 200}, {"openInWindow", false}, {"colour", "red"}}}},
       .window = "approvals",
       .resolved = Json(nullptr),
       .after =
           [](DispatchFixture& f) {
             EXPECT_EQ(f.prefs(), (ApprovalsPrefs{200, false}));
             // The unknown "colour" key is accepted in the call but doesn't reach the file.
             EXPECT_EQ(f.prefs_file_text(), "{\n  \"keep\": 200,\n  \"openInWindow\": false\n}");
           }},
      {.label = "keep 30 refused",
       .name = "pipelines_approvals_set_prefs",
       .args = Json{{"prefs", {{"keep", 30}}}},
       .rejected = "The window shows 25, 50, 100 or 200 approvals, not 30.",
       .after = unchanged_prefs},
      {.label = "another window refused",
       .name = "pipelines_approvals_set_prefs",
       .args = Json{{"prefs", Json::object()}},
       .window = "feed-x",
       .rejected = "This window can't do that.",
       .after = unchanged_prefs},
      {.label = "keep of the wrong type",
       .name = "pipelines_approvals_set_prefs",
       .args = Json{{"prefs", {{"keep", "50"}}}},
       .rejected = "invalid args `prefs` for command `pipelines_approvals_set_prefs`: invalid "
                   "type: string \"50\", expected u16",
       .after = unchanged_prefs},
      {.label = "keep beyond 16 bits",
       .name = "pipelines_approvals_set_prefs",
       .args = Json{{"prefs", {{"keep", 70000}}}},
       .rejected = "invalid args `prefs` for command `pipelines_approvals_set_prefs`: invalid "
                   "value: integer `70000`, expected u16",
       .after = unchanged_prefs},
      {.label = "prefs that are not a record",
       .name = "pipelines_approvals_set_prefs",
       .args = Json{{"prefs", 5}},
       .rejected = "invalid args `prefs` for command `pipelines_approvals_set_prefs`: invalid "
                   "type: integer `5`, expected struct ApprovalsPrefs",
       .after = unchanged_prefs},
      {.label = "prefs missing",
       .name = "pipelines_approvals_set_prefs",
       .rejected = "invalid args `prefs` for command `pipelines_approvals_set_prefs`: command "
                   "pipelines_approvals_set_prefs missing required key prefs",
       .after = unchanged_prefs},
      {.label = "the state is read before the arguments",
       .name = "pipelines_approvals_set_prefs",
       .args = Json{{"prefs", 5}},
       .window = "feed-x",
       .states = WithStates::No,
       .rejected = "state not managed for field `aw` on command `pipelines_approvals_set_prefs`: "
                   "the state was never registered",
       .after = unchanged_prefs},
  };
}

// Runs each row through the dispatcher on the test's own thread. The rows that match a command all
// name ones that run at once, so the answers can be read straight after the call without waiting.
TEST(Dispatch, CasesAnswerOnceWithTheExactText) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    DispatchFixture f;
    auto reply = std::make_shared<RecordingReply>();
    auto ctx = f.context(c.states);
    shell::Call call = make_call(c, reply, &f.app);
    // The move is only a cast to an rvalue reference. The dispatcher takes the contents once it
    // has found the command, so after a false result the call can still be read.
    bool handled = c.table == Table::App
                       ? dispatch_command(std::move(call), ctx)
                       : dispatch_command(kTestCommands.index(), std::move(call), ctx);
    // Stops the test here if the result is wrong, because the checks below depend on which of the
    // two outcomes happened.
    ASSERT_EQ(handled, c.handled);
    auto answers = reply->answers();
    if (!c.handled) {
      // Unanswered and left to the shell, which still has what it needs for its own answer.
      EXPECT_TRUE(answers.empty());
      EXPECT_EQ(call.name, c.name);
      EXPECT_EQ(call.reply, reply);
    } else {
      ASSERT_EQ(answers.size(), 1u);
      // A command that runs at once must answer on the thread that delivered the call.
      EXPECT_EQ(answers[0].thread, std::this_thread::get_id());
      if (c.resolved) {
        EXPECT_TRUE(answers[0].ok) << answers[0].message;
        EXPECT_EQ(answers[0].value, *c.resolved);
      }
      if (c.rejected) {
        EXPECT_FALSE(answers[0].ok) << answers[0].value.dump();
        EXPECT_EQ(answers[0].message, *c.rejected);
      }
    }
    // Runs for unmatched names too, which is how the row with the trailing blank shows that the
    // flag was not touched.
    if (c.after) c.after(f);
  }
}

// Both calls share one fixture, so the second really has to clear what the first set. On a fresh
// state, false would pass without the handler doing anything.
TEST(Dispatch, PreviewSkippedTurnsOffAgain) {
  DispatchFixture f;
  for (bool skipped : {true, false}) {
    auto reply = std::make_shared<RecordingReply>();
    shell::Call call;
    call.name = "cloud_set_preview_skipped";
    call.args = Json{{"skipped", skipped}};
    call.window = "main";
    call.reply = reply;
    call.app = &f.app;
    ASSERT_TRUE(dispatch_command(std::move(call), f.context(WithStates::Yes)));
    EXPECT_EQ(reply->answers().size(), 1u);
    EXPECT_EQ(f.ai->preview_skipped.load(), skipped);
  }
}

// Task-mode commands return at once and answer later, from the runtime's thread. The runtime's
// only worker and only blocking thread are held until the dispatcher has returned, so the answer
// cannot come before.
TEST(Dispatch, TaskModeAnswersLaterFromItsTask) {
  struct TaskCase {
    const char* label;
    const char* name;
    Json args;
    std::optional<Json> resolved;
    std::optional<std::string> rejected;
  };
  // Crosses the two kinds of task handler with a bad and a good argument. The bad ones show that
  // arguments are read inside the task: their failure also comes later, from another thread.
  const TaskCase task_cases[] = {
      {"blocking handler, wrong argument", "ai_pull", Json{{"model", 5}}, std::nullopt,
       "invalid args `model` for command `ai_pull`: invalid type: integer `5`, expected a string"},
      {"blocking handler, right argument", "ai_pull", Json{{"model", "llama3"}}, Json("llama3"),
       std::nullopt},
      {"coroutine handler, wrong argument", "cloud_send", Json::object(), std::nullopt,
       "invalid args `model` for command `cloud_send`: command cloud_send missing required key "
       "model"},
      {"coroutine handler, right argument", "cloud_send", Json{{"model", "m"}}, Json("m"),
       std::nullopt},
  };
  for (const auto& c : task_cases) {
    SCOPED_TRACE(c.label);
    DispatchFixture f;
    // Declared after the fixture, so it is destroyed first. If an assertion leaves the loop early,
    // the broken promise ends both waits and the fixture's shutdown isn't left waiting for them.
    std::promise<void> gate;
    // Shared because two tasks wait on it; a plain future could be moved into only one of them.
    std::shared_future<void> open = gate.get_future().share();
    // Occupies the single worker, where the coroutine handler would run.
    f.runtime.spawn([open] { open.wait(); });
    // Occupies the single blocking thread, where the plain handler would run. Holding both means
    // the loop needn't know which kind a case uses.
    f.runtime.spawn_blocking([open] { open.wait(); });

    auto reply = std::make_shared<RecordingReply>();
    shell::Call call;
    call.name = c.name;
    call.args = c.args;
    call.window = "main";
    call.reply = reply;
    call.app = &f.app;
    ASSERT_TRUE(
        dispatch_command(kTestCommands.index(), std::move(call), f.context(WithStates::Yes)));
    // With both threads held, an answer here could only have come from a handler run inside the
    // dispatcher call.
    EXPECT_TRUE(reply->answers().empty());

    gate.set_value();
    // Waits instead of reading at once, since the task starts at some moment after the gate opens.
    auto first = reply->wait_first();
    EXPECT_NE(first.thread, std::this_thread::get_id());
    if (c.resolved) {
      EXPECT_TRUE(first.ok) << first.message;
      EXPECT_EQ(first.value, *c.resolved);
    }
    if (c.rejected) {
      EXPECT_FALSE(first.ok);
      EXPECT_EQ(first.message, *c.rejected);
    }
    // The count is taken after the shutdown, so a second answer from a task still ending would be
    // seen. The fixture's destructor calls shutdown once more, so it has to accept being called
    // twice.
    f.runtime.shutdown();
    EXPECT_EQ(reply->answers().size(), 1u);
  }
}

TEST(Dispatch, TableHoldsOnlyCommandsWithHandlers) {
  auto table = command_table();
  ASSERT_FALSE(table.commands().empty());
  for (const Command& c : table.commands()) {
    SCOPED_TRACE(std::string(c.name));
    // Compares addresses, not names: the lookup must lead back to this very row. That fails if the
    // start table is off by one or if another row with the same name is found first.
    EXPECT_EQ(table.find(c.name), &c);
    EXPECT_TRUE(c.handler || c.async_handler);
  }
  // The two commands the dispatcher handles itself run at once.
  for (const char* name : {"cloud_set_preview_skipped", "pipelines_approvals_set_prefs"}) {
    const Command* c = table.find(name);
    ASSERT_NE(c, nullptr) << name;
    // The case table reads its answers right after dispatching, so moving either command to a task
    // would break those rows as well.
    EXPECT_EQ(c->mode, Mode::AtOnce) << name;
  }
}

// Looks at the order the compile-time constructor produced, since the rows were written in another
// one. Lookup depends on names of equal length standing together.
TEST(Dispatch, TestTableIsOrderedByLength) {
  auto index = kTestCommands.index();
  for (const Command& c : index.commands()) EXPECT_EQ(index.find(c.name), &c);
  auto rows = index.commands();
  // Starts at 1 because each row is compared with the one before it. Equal lengths are allowed,
  // hence less or equal.
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_LE(rows[i - 1].name.size(), rows[i].name.size());
  EXPECT_EQ(index.find("ai_pull")->mode, Mode::Task);
  // The row was written with the same task() call as ai_pull; the handler's type picks the
  // overload, and a coroutine has to land in async_handler.
  EXPECT_NE(index.find("cloud_send")->async_handler, nullptr);
}

}  // namespace
}  // namespace talvick::app
