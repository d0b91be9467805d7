#include "pipelines/engine/approvals_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;

using test::RecordingApp;

using test::TempDir;

// Returns void because ASSERT_TRUE leaves the function with a plain return. It ends only this
// helper, not the test that called it.
void write_text(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(core::write_file_atomic(path, text));
}

// Folds every read failure into an empty optional, so the result compares directly with a case's
// optional content.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  return *text;
}

// Each case writes one content and compares the prefs read back. A file is taken whole or not at
// all: in the array of three, the first two values are fine, yet the result is the defaults and
// not {25, false}.
TEST(ApprovalsPrefsFile, ReadsWhatStartUpAccepts) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // none: no file
    ApprovalsPrefs expected;
  };
  const ApprovalsPrefs defaults{50, true};
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"empty file", "", defaults},
      {"not JSON", "keep=100", defaults},
      {"only openInWindow", R"({"openInWindow": false})", {50, false}},
      {"only keep", R"({"keep": 200})", {200, true}},
      {"both, any order", R"({"openInWindow": false, "keep": 25})", {25, false}},
      {"keep taken as stored", R"({"keep": 30})", {30, true}},
      {"other keys skipped", R"({"keep": 100, "extra": {"a": [1, {"b": null}]}})", {100, true}},
      {"array of one", "[100]", {100, true}},
      {"array of two", "[25, false]", {25, false}},
      {"empty array", "[]", defaults},
      {"array of three", "[25, false, 1]", defaults},
      {"white space around", " \n\t{\"keep\": 200}\r\n ", {200, true}},
      {"a second value after it", R"({"keep": 100} {"keep": 200})", defaults},
      {"trailing text", R"({"keep": 100}x)", defaults},
      {"a key given twice", R"({"keep": 100, "keep": 200})", defaults},
      {"keep of the wrong type", R"({"keep": "100"})", defaults},
      {"keep as a float", R"({"keep": 100.0})", defaults},
      {"keep negative", R"({"keep": -1})", defaults},
      {"keep beyond 16 bits", R"({"keep": 65536})", defaults},
      {"keep null", R"({"keep": null})", defaults},
      {"openInWindow of the wrong type", R"({"openInWindow": 0})", defaults},
      {"a bare number", "100", defaults},
      {"the file as written", "{\n  \"keep\": 100,\n  \"openInWindow\": false\n}", {100, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto path = dir.path() / "approvals-window.json";
    // No content leaves the folder without a file, while an empty string creates an empty file;
    // the two take different paths in the reader.
    if (c.content) write_text(path, *c.content);
    EXPECT_EQ(read_approvals_prefs_file(path), c.expected);
  }
}

// A file that is there but can't be taken says why in one line, and is left as it was; a missing
// file and any file that reads say nothing.
TEST(ApprovalsPrefsFile, AFileThatGivesTheDefaultsSaysWhy) {
  const std::string line = "pipelines: can't read approvals-window.json, using the defaults: ";
  // Columns in the reasons count from 1. In {"keep": "100"} the wrong value takes columns 10 to
  // 14, and the reason names its last one. The object without its closing brace is 12 characters
  // long, and its reason names column 12.
  const struct {
    std::optional<std::string> content;
    std::string said;  // the reason after the line's start; empty: nothing said
  } cases[] = {
      {std::nullopt, ""},
      {R"({"keep": 25})", ""},
      {"[]", ""},
      {"{}", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"keep=100", "expected value at line 1 column 1"},
      {R"({"keep": "100"})", "invalid type: string \"100\", expected u16 at line 1 column 14"},
      {R"({"keep": 100)", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    TempDir dir;
    auto path = dir.path() / "approvals-window.json";
    if (c.content) write_text(path, *c.content);
    // Capturing must start before the read, since the message goes to standard error during the
    // call.
    testing::internal::CaptureStderr();
    (void)read_approvals_prefs_file(path);
    const std::string said = testing::internal::GetCapturedStderr();
    // The whole output is compared, so a second line or a missing line break would fail as well.
    EXPECT_EQ(said, c.said.empty() ? "" : line + c.said + "\n");
    // Reading must not repair or replace a broken file, so its bytes are compared with what was
    // written.
    if (c.content) EXPECT_EQ(read_text(path), c.content);
  }
}

TEST(ApprovalsPrefsFile, UnreadableFileGivesDefaults) {
  TempDir dir;
  // A folder where the file should be.
  auto path = dir.path() / "approvals-window.json";
  // Something does exist under the name, so this isn't the silent missing-file case: the defaults
  // must come with a message. Only the line's start is compared, and the reason after it is left
  // open.
  fs::create_directories(path);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_approvals_prefs_file(path), (ApprovalsPrefs{50, true}));
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
      "pipelines: can't read approvals-window.json, using the defaults: "));
}

// Reads from values that are parsed already, so these reasons carry no line and column, unlike
// those for a file. An integer outside the 16-bit range, such as -3 or 70000, is called an invalid
// value, while 1.5 or a string is an invalid type.
TEST(ApprovalsPrefsJson, ReasonsNameTheWrongAndTheExpectedType) {
  struct Case {
    Json value;
    std::string reason;
  };
  const Case cases[] = {
      {5, "invalid type: integer `5`, expected struct ApprovalsPrefs"},
      {"x", "invalid type: string \"x\", expected struct ApprovalsPrefs"},
      {nullptr, "invalid type: null, expected struct ApprovalsPrefs"},
      {Json{{"keep", "x"}}, "invalid type: string \"x\", expected u16"},
      {Json{{"keep", 1.5}}, "invalid type: floating point `1.5`, expected u16"},
      {Json{{"keep", -3}}, "invalid value: integer `-3`, expected u16"},
      {Json{{"keep", 70000}}, "invalid value: integer `70000`, expected u16"},
      {Json{{"openInWindow", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {Json{{"openInWindow", nullptr}}, "invalid type: null, expected a boolean"},
      {Json::array({25, true, 1}), "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto prefs = core::read_json_value<ApprovalsPrefs>(c.value);
    ASSERT_FALSE(prefs);
    EXPECT_EQ(prefs.error().message, c.reason);
  }
  EXPECT_EQ(core::read_json_value<ApprovalsPrefs>(Json::object()), (ApprovalsPrefs{50, true}));
  // 65535 is the largest value the field can hold. It is accepted although it isn't one of the
  // four sizes, because only set_approvals_prefs checks those.
  EXPECT_EQ(core::read_json_value<ApprovalsPrefs>(Json{{"keep", 65535}, {"x", 1}}),
            (ApprovalsPrefs{65535, true}));
}

TEST(ApprovalsPrefsFile, WrittenPrettyThroughItsTemporaryFile) {
  EXPECT_EQ(approvals_prefs_file_text({50, true}),
            "{\n  \"keep\": 50,\n  \"openInWindow\": true\n}");

  TempDir dir;
  auto path = dir.path() / "approvals-window.json";
  // An existing file makes sure that the write replaces old content and doesn't only create a
  // file.
  write_text(path, "old");
  ASSERT_TRUE(write_approvals_prefs_file(path, {200, false}));
  EXPECT_EQ(read_text(path), "{\n  \"keep\": 200,\n  \"openInWindow\": false\n}");
  // After a successful write the rename has used up the temporary file, so its name must be free
  // again.
  EXPECT_FALSE(fs::exists(dir.path() / "approvals-window.json.tmp"));
  EXPECT_EQ(read_approvals_prefs_file(path), (ApprovalsPrefs{200, false}));

  // The temporary file has exactly that name: when it cannot be made, the old file stays.
  fs::create_directories(dir.path() / "approvals-window.json.tmp");
  // A folder can't be opened for writing, so the write fails before the rename, and the file must
  // still hold the 200 and false from above.
  EXPECT_FALSE(write_approvals_prefs_file(path, {25, true}));
  EXPECT_EQ(read_approvals_prefs_file(path), (ApprovalsPrefs{200, false}));
}

// Labels are compared exactly: "Main" with a capital and "approvals " with a trailing space are
// refused like unrelated windows.
TEST(ApprovalsSetPrefs, OnlyMainAndApprovalsWindows) {
  struct Case {
    const char* window;
    bool allowed;
  };
  const Case cases[] = {{"main", true},        {"approvals", true},  {"feed-x", false},
                        {"pipeline-1", false}, {"", false},          {"Main", false},
                        {"approvals ", false}, {"drag-ghost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    TempDir dir;
    RecordingApp app;
    auto path = dir.path() / "approvals-window.json";
    // The start values differ from the requested 25 and true in both fields, so a change to either
    // one shows.
    ApprovalsWindowState aw(path, {100, false});
    auto r = set_approvals_prefs(app, c.window, aw, 25, true);
    if (c.allowed) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(**aw.prefs.lock(), (ApprovalsPrefs{25, true}));
      EXPECT_EQ(read_approvals_prefs_file(path), (ApprovalsPrefs{25, true}));
      // No approvals list is attached to this state, so emit_approvals_view has nothing to send
      // and only the prefs event counts.
      ASSERT_EQ(app.events().size(), 1u);
      EXPECT_EQ(app.events()[0].name, "pipelines_approvals_prefs");
      EXPECT_EQ(app.events()[0].payload, (Json{{"keep", 25}, {"openInWindow", true}}));
      EXPECT_FALSE(app.events()[0].target);  // every window
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "This window can't do that.");
      EXPECT_EQ(**aw.prefs.lock(), (ApprovalsPrefs{100, false}));
      // A refused call must stop before the file is written, not merely report an error
      // afterwards.
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(app.events().empty());
    }
  }
}

TEST(ApprovalsSetPrefs, KeepIsOneOfFourSizes) {
  // Besides the four sizes, the list has close neighbours (24, 199, 201), the two ends of the
  // 16-bit range, and 30, which a file may hold but a command may not set.
  for (unsigned keep : {0u, 24u, 25u, 30u, 50u, 100u, 199u, 200u, 201u, 65535u}) {
    bool allowed = keep == 25 || keep == 50 || keep == 100 || keep == 200;
    SCOPED_TRACE(keep);
    RecordingApp app;
    // Without a path nothing is written, so this test is about the check and the stored value
    // alone.
    ApprovalsWindowState aw(std::nullopt, {100, false});
    auto r = set_approvals_prefs(app, "main", aw, static_cast<std::uint16_t>(keep), true);
    if (allowed) {
      EXPECT_TRUE(r);
      EXPECT_EQ(aw.prefs.lock().value()->keep, keep);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                "The window shows 25, 50, 100 or 200 approvals, not " + std::to_string(keep) + ".");
      EXPECT_EQ(**aw.prefs.lock(), (ApprovalsPrefs{100, false}));
      EXPECT_TRUE(app.events().empty());
    }
  }
}

TEST(ApprovalsSetPrefs, WithoutAFileOrWhenWritingFailsThePrefsStillApply) {
  struct Case {
    const char* label;
    bool has_path;
    bool folder_missing;
  };
  // In the first case the path is built but not handed to the state, so its absence shows that
  // nothing was written there. In the second the folder "gone" is never created, so making the
  // temporary file fails. Both must still store the prefs, send the event and report success.
  for (const Case& c : {Case{"no data folder", false, false}, Case{"folder gone", true, true}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    RecordingApp app;
    auto path =
        dir.path() / (c.folder_missing ? "gone/approvals-window.json" : "approvals-window.json");
    ApprovalsWindowState aw(c.has_path ? std::optional<fs::path>(path) : std::nullopt,
                            {100, false});
    ASSERT_TRUE(set_approvals_prefs(app, "approvals", aw, 50, false));
    EXPECT_EQ(**aw.prefs.lock(), (ApprovalsPrefs{50, false}));
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].payload, (Json{{"keep", 50}, {"openInWindow", false}}));
  }
}

TEST(ApprovalsSetPrefs, PoisonedPrefsAreReported) {
  RecordingApp app;
  ApprovalsWindowState aw(std::nullopt, {});
  // From here on lock() gives an error, which set_approvals_prefs returns before it sends an
  // event.
  aw.prefs.poison();
  auto r = set_approvals_prefs(app, "main", aw, 50, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "approvals window preferences poisoned");
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace talvick::pipelines::engine

namespace talvick::pipelines::engine {
namespace {

using namespace std::chrono_literals;

// Allows https links only; the link test relies on this to have a tg: link turned down.
std::shared_ptr<shell::ResolvedPermissions> opener_permissions() {
  auto p = std::make_shared<shell::ResolvedPermissions>();
  p->opener.allow = {"https://*"};
  return p;
}

// Starts an application with a main window and, on request, an approvals window. Tests that expect
// the view event need the second one, because emit_approvals_view sends nothing unless that window
// exists.
std::unique_ptr<shell::headless::HeadlessApp> headless_app(bool approvals_window) {
  shell::Builder builder;
  builder.context.info = {"Talvick", "0.1.1", "app.talvick"};
  builder.context.permissions = opener_permissions();
  shell::WindowSettings main;
  main.label = "main";
  main.position = shell::LogicalPosition{0, 0};
  builder.context.windows = {main};
  if (approvals_window) {
    shell::WindowSettings w;
    w.label = "approvals";
    w.focus = false;
    builder.context.windows.push_back(w);
  }
  auto app = std::make_unique<shell::headless::HeadlessApp>(std::move(builder));
  EXPECT_TRUE(app->start());
  return app;
}

// An approvals list with cards in every state, attached to a window state.
struct Cards {
  // Declared before the list and the window state, which both refer to it. Members are destroyed
  // in reverse order, so the clock outlives them.
  core::ManualClock clock{1'700'000'000'000};
  // This member owns the list. The window state holds it only weakly and would answer that the
  // pipelines aren't running if nothing else kept it.
  std::shared_ptr<Approvals> approvals =
      std::make_shared<Approvals>(nullptr, ApprovalsSettings{&clock, 1});
  ApprovalsWindowState aw{std::nullopt, {100, false}, clock};
  // One thread for each card raised by waiting(), blocked in raise_approval until the card is
  // decided.
  std::vector<std::thread> threads;

  Cards() { aw.attach(approvals); }
  // Rejecting every card that still waits lets the blocked threads return, so the joins can
  // finish. Without the joins, destroying a running std::thread would end the program.
  ~Cards() {
    for (auto& c : pending_approvals(*approvals))
      (void)decide_approval(*approvals, c.info.id, ApprovalDecision::rejected());
    for (auto& t : threads) t.join();
  }

  ApprovalRequest request(std::string run, std::optional<std::string> link) {
    ApprovalRequest r;
    r.runId = std::move(run);
    r.workflowId = "wf";
    r.nodeId = "n";
    r.title = "Send";
    // Long enough that a waiting card doesn't expire during a test; expired() replaces it with
    // zero.
    r.timeout = std::chrono::hours(1);
    r.data = Json::object();
    // The link is captured by value, as the function may be called after request() has returned.
    // Without a link the function stays unset.
    if (link) r.linkOf = [link](const Json&) { return link; };
    return r;
  }
  // A card that waits.
  std::string waiting(std::string run, std::optional<std::string> link = std::nullopt) {
    // The card is raised on another thread, so its arrival shows as a change in this count. That
    // works only while no other card is raised or decided at the same time.
    auto before = pending_approvals(*approvals).size();
    threads.emplace_back([this, r = request(run, link)]() mutable {
      (void)raise_approval(*approvals, r, static_cast<std::uint64_t>(clock.now_ms()));
    });
    while (pending_approvals(*approvals).size() == before) std::this_thread::sleep_for(1ms);
    // The card is found by its run, so a test must give each waiting card a run name of its own.
    for (auto& c : pending_approvals(*approvals))
      if (c.info.run_id == run) return c.info.id;
    return {};
  }
  // A card that expired at once.
  std::string expired(std::string run, std::optional<std::string> link = std::nullopt) {
    auto r = request(run, link);
    // With no time to wait, raise_approval returns on the calling thread, and the card is already
    // among the decided ones.
    r.timeout = std::chrono::duration<std::uint64_t, std::milli>(0);
    (void)raise_approval(*approvals, r, static_cast<std::uint64_t>(clock.now_ms()));
    // Decided cards come newest first, so the front one is the card that has just expired.
    return decided_approvals(*approvals).front().card.id;
  }
  // A card approved whose step still runs: the step has its answer (its wait, and the hooks
  // that follow the decision, are over) but hasn't ended.
  std::string approved_running(std::string run) {
    auto id = waiting(run);
    EXPECT_TRUE(decide_approval(*approvals, id, ApprovalDecision::approved(Json::object())));
    // The last thread is the one that waiting() has just started. Joining it makes sure that
    // raise_approval has returned before the test looks at the list.
    threads.back().join();
    // Removed because the destructor joins every thread left in the vector, and a thread can't be
    // joined twice.
    threads.pop_back();
    EXPECT_TRUE(!decided_approvals(*approvals).empty() &&
                decided_approvals(*approvals).front().card.id == id);
    return id;
  }
};

// One expired and one waiting card must land in their own lists, next to the prefs the fixture
// starts with.
TEST(ApprovalsView, WaitingDecidedAndPrefs) {
  Cards c;
  c.expired("old");
  c.waiting("now");
  auto view = approvals_view_for_window("approvals", c.aw);
  ASSERT_TRUE(view) << view.error().message;
  auto text = core::to_json_text(*view);
  // rfind with position 0 tests for a prefix: "waiting" must be the first key of the view, and
  // "id" the first key of a card.
  EXPECT_EQ(text.rfind(R"({"waiting":[{"id":")", 0), 0u) << text;
  EXPECT_EQ((*view)["waiting"].size(), 1u);
  EXPECT_EQ((*view)["waiting"][0]["runId"], "now");
  EXPECT_EQ((*view)["decided"].size(), 1u);
  EXPECT_EQ((*view)["decided"][0]["runId"], "old");
  EXPECT_EQ((*view)["decided"][0]["outcome"], "expired");
  EXPECT_EQ((*view)["decided"][0]["running"], false);
  EXPECT_EQ((*view)["prefs"], (core::OrderedJson{{"keep", 100}, {"openInWindow", false}}));
  EXPECT_EQ(text.find("\"restored\""), std::string::npos);

  // Nothing is attached to this state, which is how it looks before the pipelines run.
  ApprovalsWindowState idle(std::nullopt, {});
  auto none = approvals_view_for_window("approvals", idle);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Pipelines aren't running.");
}

// Runs every command from every window. Besides the allowed labels the windows include near
// misses: "pipelines" lacks the hyphen of the "pipeline-" prefix, "approvals2" has a character too
// many, and "Main" differs in case.
TEST(ApprovalsWindowCommands, EachAnswersOnlyItsWindows) {
  auto app = headless_app(false);
  Cards c;
  struct Case {
    const char* command;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"view", {"approvals"}},
      {"prefs", {"main"}},
      {"open_window", {"main"}},
      {"panel", {"main"}},
      {"open_link", {"approvals", "main", "pipeline-", "pipeline-42", "pipeline-x/y"}},
      {"clear_decided", {"approvals"}},
  };
  const std::string windows[] = {"main",   "approvals", "pipeline-",  "pipeline-42", "pipeline-x/y",
                                 "feed-1", "Main",      "approvals2", "pipelines",   ""};
  for (const auto& cs : cases) {
    for (const auto& window : windows) {
      SCOPED_TRACE(std::string(cs.command) + " from " + window);
      core::Status r;
      std::string cmd = cs.command;
      // The commands return different result types; this reduces each to its status, so that one
      // check fits them all.
      auto status_of = [](const auto& result) -> core::Status {
        if (!result) return std::unexpected(result.error());
        return {};
      };
      if (cmd == "view") r = status_of(approvals_view_for_window(window, c.aw));
      if (cmd == "prefs") r = status_of(approvals_prefs_for_window(window, c.aw));
      if (cmd == "open_window") r = open_approvals_window_for(*app, window, c.aw);
      if (cmd == "panel") r = set_approvals_panel(window, c.aw, false);
      // No card has this id, so an allowed window gets the error about a missing page and not the
      // refusal.
      if (cmd == "open_link") r = open_approval_link(*app, window, c.aw, "none");
      if (cmd == "clear_decided") r = clear_decided_for_window(*app, window, c.aw);
      bool allowed = std::find(cs.allowed.begin(), cs.allowed.end(), window) != cs.allowed.end();
      if (allowed) {
        // An allowed call may still fail for another reason, as open_link does here; only the
        // refusal text would be wrong.
        EXPECT_TRUE(r || r.error().message != "This window can't do that.");
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "This window can't do that.");
      }
    }
  }
}

TEST(ApprovalsWindowCommands, PrefsAndPanel) {
  Cards c;
  EXPECT_EQ(approvals_prefs_for_window("main", c.aw).value(), (ApprovalsPrefs{100, false}));
  ASSERT_TRUE(set_approvals_panel("main", c.aw, true));
  EXPECT_TRUE(c.aw.panelOpen.load());
  ASSERT_TRUE(set_approvals_panel("main", c.aw, false));
  EXPECT_FALSE(c.aw.panelOpen.load());
}

// Covers a waiting card, a decided card, a card without a link, an unknown id and a link the
// application turns down.
TEST(ApprovalsWindowCommands, OpenLinkFindsWaitingCardsFirstThenDecidedOnes) {
  auto app = headless_app(false);
  Cards c;
  auto waiting = c.waiting("w", "https://example.com/waiting");
  auto decided = c.expired("d", "https://example.com/decided");
  auto plain = c.expired("p");
  auto refused = c.waiting("tg", "tg://resolve?domain=talvick_bot");
  ASSERT_TRUE(open_approval_link(*app, "approvals", c.aw, waiting));
  ASSERT_TRUE(open_approval_link(*app, "pipeline-7", c.aw, decided));
  // Exactly the two allowed links, in the order of the calls.
  EXPECT_EQ(app->opened_urls(), (std::vector<std::string>{"https://example.com/waiting",
                                                          "https://example.com/decided"}));
  // A card without a link and an id that matches no card give the same answer.
  for (const auto& id : {plain, std::string("no-such-card")}) {
    auto r = open_approval_link(*app, "main", c.aw, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "This step doesn't have a page to open.");
  }
  // The card is found and has a link, but the permissions allow only https, so the failure comes
  // from the application. Only the start of the text is fixed; the application's reason follows
  // it.
  auto r = open_approval_link(*app, "main", c.aw, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Couldn't open the link: ", 0), 0u) << r.error().message;
}

TEST(ApprovalsWindowCommands, ClearingKeepsCardsWhoseStepStillRuns) {
  auto app = headless_app(true);
  Cards c;
  int decided_changes = 0;
  // This hook only counts and sends nothing, so the view event seen below must come from the
  // command itself.
  c.approvals->set_decided_changed_hook([&] { ++decided_changes; });
  c.expired("a");
  auto running = c.approved_running("b");
  c.expired("c");
  // Expiring and approving the cards may have run the hook already; only the clearing is to be
  // counted.
  decided_changes = 0;
  ASSERT_TRUE(clear_decided_for_window(*app, "approvals", c.aw));
  auto left = decided_approvals(*c.approvals);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].card.id, running);
  // Two cards, "a" and "c", are dropped, but the hook runs once for the whole clearing.
  EXPECT_EQ(decided_changes, 1);
  auto events = app->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "pipelines_approvals_view");
  EXPECT_EQ(events[0].target, "approvals");
  EXPECT_EQ(events[0].payload["decided"].size(), 1u);
  // Nothing to clear: the hook stays quiet, the view still goes out.
  ASSERT_TRUE(clear_decided_for_window(*app, "approvals", c.aw));
  EXPECT_EQ(decided_changes, 1);
  EXPECT_EQ(app->emitted().size(), 2u);
}

// With an open window and an attached list both events go out: first the prefs, then the view,
// which must already hold the new values.
TEST(ApprovalsWindowCommands, SettingPrefsAlsoSendsTheViewToAnOpenWindow) {
  auto app = headless_app(true);
  Cards c;
  ASSERT_TRUE(set_approvals_prefs(*app, "approvals", c.aw, 25, true));
  auto events = app->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "pipelines_approvals_prefs");
  EXPECT_EQ(events[1].event, "pipelines_approvals_view");
  EXPECT_EQ(events[1].target, "approvals");
  EXPECT_EQ(events[1].payload["prefs"], (Json{{"keep", 25}, {"openInWindow", true}}));
}

TEST(ApprovalsWindow, OpeningByCommandBuildsOnceThenBringsItUp) {
  auto app = headless_app(false);
  Cards c;
  ASSERT_TRUE(open_approvals_window_for(*app, "main", c.aw));
  ASSERT_TRUE(app->window("approvals"));
  EXPECT_FALSE(c.aw.opening.load());
  // The command passes no previous opening and doesn't touch the time, so a window opened by hand
  // doesn't count as an automatic opening.
  EXPECT_EQ(**c.aw.lastOpened.lock(), std::nullopt);  // not an automatic opening
  // Drops the records of the build, so the requests read below come from the second call alone.
  app->clear_records();
  // Hidden so that the second call has something to undo; the window must be visible again
  // afterwards.
  app->hide_window("approvals");
  ASSERT_TRUE(open_approvals_window_for(*app, "main", c.aw));
  auto requests = app->requests();
  using shell::headless::RequestKind;
  ASSERT_FALSE(requests.empty());
  // Asking for attention is the last step of bring_window_to_front, so seeing it last shows that
  // the existing window went that way.
  EXPECT_EQ(requests.back(),
            (shell::headless::WindowRequest{RequestKind::RequestAttention, "approvals"}));
  EXPECT_TRUE(app->window_state("approvals")->visible);
  // A build already under way is not doubled.
  app->destroy_window("approvals");
  // Set by hand to stand for a build in progress. The command must then succeed without creating
  // the window.
  c.aw.opening = true;
  ASSERT_TRUE(open_approvals_window_for(*app, "main", c.aw));
  EXPECT_FALSE(app->window("approvals"));
}

TEST(ApprovalsWindow, AFailedBuildPutsThePreviousOpeningBack) {
  RecordingApp app;  // builds no windows
  ApprovalsWindowState aw(std::nullopt, {});
  **aw.lastOpened.lock() = 5000;
  aw.opening = true;
  testing::internal::CaptureStderr();
  // The state holds 5000, the time of the opening that now fails; 1234 is the earlier time that
  // must come back.
  open_approvals_window(app, aw, PreviousOpening{1234});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pipelines: couldn't open the approvals window: no windows here\n");
  EXPECT_EQ(**aw.lastOpened.lock(), 1234);
  // The flag must be down after a failure as well, or no later command could build the window.
  EXPECT_FALSE(aw.opening.load());
  // Without a previous value the time stays.
  testing::internal::CaptureStderr();
  open_approvals_window(app, aw, std::nullopt);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(**aw.lastOpened.lock(), 1234);
}

TEST(ApprovalsWindow, PlacedBesideAShownMainWindowOnly) {
  auto app = headless_app(false);
  app->set_window_position("main", {200, 100});
  app->set_window_size("main", {1000, 700});
  // The 464 is the window's width of 440 plus the gap of 24, which gives x = 736; y is 100 + 48 =
  // 148.
  EXPECT_EQ(position_beside_main(*app, 0), (shell::LogicalPosition{200 + 1000 - 464, 148}));
  // An offset of 30 moves the window 30 to the left and 30 down, to 706 and 178.
  EXPECT_EQ(position_beside_main(*app, 30), (shell::LogicalPosition{200 + 1000 - 494, 178}));
  // A narrow main window keeps the new one at its left edge.
  app->set_window_size("main", {300, 700});
  // Here 200 + 300 - 464 is 36, which lies left of main, so main's own left edge at 200 is used.
  EXPECT_EQ(position_beside_main(*app, 0), (shell::LogicalPosition{200, 148}));
  app->hide_window("main");
  EXPECT_EQ(position_beside_main(*app, 0), std::nullopt);
  // This application has no main window at all, which gives no position, just as a hidden one
  // does.
  RecordingApp none;
  EXPECT_EQ(position_beside_main(none, 0), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::engine
