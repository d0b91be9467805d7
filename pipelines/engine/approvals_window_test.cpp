#include "pipelines/engine/approvals_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/random.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;

class RecordingApp : public shell::App {
 public:
  struct Event {
    std::string name;
    Json payload;
    std::optional<std::string> target;
  };
  void emit(std::string_view event, const Json& payload,
            const shell::EventTarget& target) override {
    std::lock_guard lock(mutex_);
    events.push_back({std::string(event), payload, target.label});
  }
  // Nothing else is used here: no windows, no tray, no dialogs.
  const shell::AppInfo& info() const override { return info_; }
  core::Status create_window(const shell::WindowSettings&) override {
    return core::fail("no windows here");
  }
  bool has_window(std::string_view) override { return false; }
  std::vector<std::string> window_labels() override { return {}; }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void unminimize_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void maximize_window(std::string_view) override {}
  void raise_window_without_focus(std::string_view) override {}
  void request_user_attention(std::string_view) override {}
  void set_window_title(std::string_view, std::string_view) override {}
  void set_window_size(std::string_view, shell::LogicalSize) override {}
  void set_window_position(std::string_view, shell::LogicalPosition) override {}
  void close_window(std::string_view) override {}
  void destroy_window(std::string_view) override {}
  std::optional<shell::WindowState> window_state(std::string_view) override { return {}; }
  std::optional<shell::Monitor> window_monitor(std::string_view) override { return {}; }
  std::vector<shell::Monitor> monitors() override { return {}; }
  void post(std::function<void()> task) override { task(); }
  core::Status create_tray(const shell::TraySettings&) override { return core::fail("no tray"); }
  bool has_tray() override { return false; }
  void pick_save_path(const shell::SaveDialogSettings&, shell::SaveDialogDone done) override {
    done(std::nullopt);
  }
  core::Status open_url(std::string_view) override { return core::fail("no opener"); }
  core::Status reveal_path(const std::filesystem::path&) override {
    return core::fail("no file manager");
  }
  core::Result<std::uint32_t> write_clipboard_text(std::string_view) override {
    return core::fail("no clipboard");
  }
  std::uint32_t clipboard_sequence() override { return 0; }
  core::Result<std::optional<std::string>> read_clipboard_text() override {
    return std::optional<std::string>();
  }
  void exit(int) override {}

  shell::AppInfo info_{"Talvick", "0.1.1", "app.talvick"};
  std::mutex mutex_;
  std::vector<Event> events;
};

class TempDir {
 public:
  TempDir() : path_(fs::path(testing::TempDir()) / ("approvals-" + core::random_hex(8))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_text(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(core::write_file_atomic(path, text));
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  return *text;
}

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
    if (c.content) write_text(path, *c.content);
    EXPECT_EQ(read_approvals_prefs_file(path), c.expected);
  }
}

TEST(ApprovalsPrefsFile, UnreadableFileGivesDefaults) {
  TempDir dir;
  // A folder where the file should be.
  auto path = dir.path() / "approvals-window.json";
  fs::create_directories(path);
  EXPECT_EQ(read_approvals_prefs_file(path), (ApprovalsPrefs{50, true}));
}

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
  EXPECT_EQ(core::read_json_value<ApprovalsPrefs>(Json{{"keep", 65535}, {"x", 1}}),
            (ApprovalsPrefs{65535, true}));
}

TEST(ApprovalsPrefsFile, WrittenPrettyThroughItsTemporaryFile) {
  EXPECT_EQ(approvals_prefs_file_text({50, true}),
            "{\n  \"keep\": 50,\n  \"openInWindow\": true\n}");

  TempDir dir;
  auto path = dir.path() / "approvals-window.json";
  write_text(path, "old");
  ASSERT_TRUE(write_approvals_prefs_file(path, {200, false}));
  EXPECT_EQ(read_text(path), "{\n  \"keep\": 200,\n  \"openInWindow\": false\n}");
  EXPECT_FALSE(fs::exists(dir.path() / "approvals-window.json.tmp"));
  EXPECT_EQ(read_approvals_prefs_file(path), (ApprovalsPrefs{200, false}));

  // The temporary file has exactly that name: when it cannot be made, the old file stays.
  fs::create_directories(dir.path() / "approvals-window.json.tmp");
  EXPECT_FALSE(write_approvals_prefs_file(path, {25, true}));
  EXPECT_EQ(read_approvals_prefs_file(path), (ApprovalsPrefs{200, false}));
}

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
    ApprovalsWindowState aw(path, {100, false});
    auto r = set_approvals_prefs(app, c.window, aw, 25, true);
    if (c.allowed) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(**aw.prefs.lock(), (ApprovalsPrefs{25, true}));
      EXPECT_EQ(read_approvals_prefs_file(path), (ApprovalsPrefs{25, true}));
      ASSERT_EQ(app.events.size(), 1u);
      EXPECT_EQ(app.events[0].name, "pipelines_approvals_prefs");
      EXPECT_EQ(app.events[0].payload, (Json{{"keep", 25}, {"openInWindow", true}}));
      EXPECT_FALSE(app.events[0].target);  // every window
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "This window can't do that.");
      EXPECT_EQ(**aw.prefs.lock(), (ApprovalsPrefs{100, false}));
      EXPECT_FALSE(fs::exists(path));
      EXPECT_TRUE(app.events.empty());
    }
  }
}

TEST(ApprovalsSetPrefs, KeepIsOneOfFourSizes) {
  for (unsigned keep : {0u, 24u, 25u, 30u, 50u, 100u, 199u, 200u, 201u, 65535u}) {
    bool allowed = keep == 25 || keep == 50 || keep == 100 || keep == 200;
    SCOPED_TRACE(keep);
    RecordingApp app;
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
      EXPECT_TRUE(app.events.empty());
    }
  }
}

TEST(ApprovalsSetPrefs, WithoutAFileOrWhenWritingFailsThePrefsStillApply) {
  struct Case {
    const char* label;
    bool has_path;
    bool folder_missing;
  };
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
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].payload, (Json{{"keep", 50}, {"openInWindow", false}}));
  }
}

TEST(ApprovalsSetPrefs, PoisonedPrefsAreReported) {
  RecordingApp app;
  ApprovalsWindowState aw(std::nullopt, {});
  aw.prefs.poison();
  auto r = set_approvals_prefs(app, "main", aw, 50, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "approvals window preferences poisoned");
  EXPECT_TRUE(app.events.empty());
}

}  // namespace
}  // namespace talvick::pipelines::engine
