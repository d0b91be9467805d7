/*
 * Checks the background settings at three levels: as text, as a file in a data folder, and as
 * changes applied to a live Background. Settings go through background_settings_text and
 * save_background_settings to background.json, and come back through load_background_settings or
 * parse_background_settings, so most checks compare whole values or exact text. The change tests
 * run against an autostart file in a temporary folder and look at the returned view, the settings
 * in memory and the file on disk together. Failures are made with real file system conditions,
 * such as a regular file where a folder is needed, and not with fakes. The file size limit and
 * XDG_CONFIG_HOME belong to the whole process, so both are put back after use.
 */
#include "app/background.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "tests/support/temp_dir.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;

// While alive, writing any byte to a regular file fails with EFBIG, as on a full disk; this works
// for every user, root included.
class NoFileWrites {
 public:
  // The old limit and the old handler are stored before either is changed, as the destructor needs
  // both.
  NoFileWrites() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. With the signal ignored, the write call returns EFBIG
    // instead, and the code under test can report it.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    // Only the soft limit drops. The hard limit stays as it was, so the destructor may raise the
    // soft one again without special rights.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // The limit goes back before the handler. In the other order a write by another thread between
  // the two calls could raise SIGXFSZ with its default action and end the test program.
  ~NoFileWrites() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

using test::TempDir;

// The stream is a temporary that closes at the end of the statement, so the text has reached the
// file when the function returns. The parent folder must exist already, because ofstream creates
// none.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A failed read gives a marker text in place of an error, so a comparison with the expected
// content fails and shows why.
std::string read_text(const fs::path& p) {
  auto r = core::read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// ---------------------------------------------------------------------------------------------
// The file's format

constexpr std::string_view kDefaultsText = R"({
  "dontOpenAtLogin": false,
  "dontRunInBackground": false,
  "pauseThisComputer": true,
  "loginItemSetUp": false,
  "hideNoticeShown": false,
  "restartHidden": null,
  "restartNotedMs": null
})";

// Keys with default values are written too, and empty optionals appear as null, so the text has
// the same seven keys whatever the settings. The last step reads the text back and expects an
// equal value.
TEST(BackgroundSettingsText, WritesAllKeysInOrderWithoutTrailingLineEnd) {
  EXPECT_EQ(background_settings_text({}), kDefaultsText);
  BackgroundSettings s;
  s.dontOpenAtLogin = true;
  s.loginItemSetUp = true;
  s.restartHidden = false;
  // This number does not fit in 32 bits, so it also shows that the full 64-bit value is written
  // and read without rounding or an exponent.
  s.restartNotedMs = 1'700'000'000'123;
  EXPECT_EQ(background_settings_text(s), R"({
  "dontOpenAtLogin": true,
  "dontRunInBackground": false,
  "pauseThisComputer": true,
  "loginItemSetUp": true,
  "hideNoticeShown": false,
  "restartHidden": false,
  "restartNotedMs": 1700000000123
})");
  auto back = parse_background_settings(background_settings_text(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

// One text and its outcome. With expected set, the whole parsed value must equal it; without it,
// parsing must fail with a message that contains error_contains.
struct ParseCase {
  std::string name;
  std::string text;
  std::optional<BackgroundSettings> expected;  // none: an error
  // Matched as a part of the message, so a case may leave out the line and column when they don't
  // matter to it.
  std::string error_contains = {};
};

// Starts from the default settings and applies one change, so a case names just the fields that
// differ from the defaults.
BackgroundSettings with(auto&& change) {
  BackgroundSettings s;
  change(s);
  return s;
}

// Covers both accepted forms, object and array, and the refusals. In the array form values go by
// position in the written key order, and missing ones at the end keep their defaults: [true,
// false] sets the first two fields, and pauseThisComputer stays true.
TEST(BackgroundSettingsParse, Cases) {
  const std::vector<ParseCase> cases = {
      {"empty object takes every absent value", "{}", BackgroundSettings{}},
      {"pauseThisComputer missing is true", R"({"dontRunInBackground": true})",
       with([](auto& s) { s.dontRunInBackground = true; })},
      {"pauseThisComputer given false", R"({"pauseThisComputer": false})",
       with([](auto& s) { s.pauseThisComputer = false; })},
      {"unknown keys are skipped", R"({"later": [1, {"x": 2}], "hideNoticeShown": true})",
       with([](auto& s) { s.hideNoticeShown = true; })},
      {"nulls are absent optionals", R"({"restartHidden": null, "restartNotedMs": null})",
       BackgroundSettings{}},
      {"restart note", R"({"restartHidden": true, "restartNotedMs": 5})", with([](auto& s) {
         s.restartHidden = true;
         s.restartNotedMs = 5;
       })},
      {"array form with two elements", "[true, false]",
       with([](auto& s) { s.dontOpenAtLogin = true; })},
      {"array form with all seven", "[false, true, false, true, true, false, 9]", with([](auto& s) {
         // Traced by position: false is dontOpenAtLogin, which is the default and so isn't set
         // here, true is dontRunInBackground, false is pauseThisComputer, and so on up to 9 for
         // restartNotedMs.
         s.dontRunInBackground = true;
         s.pauseThisComputer = false;
         s.loginItemSetUp = true;
         s.hideNoticeShown = true;
         s.restartHidden = false;
         s.restartNotedMs = 9;
       })},
      {"negative restartNotedMs", R"({"restartNotedMs": -1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {"fractional restartNotedMs", R"({"restartNotedMs": 1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {"string for a boolean", R"({"dontOpenAtLogin": "yes"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {"a key given twice", R"({"dontOpenAtLogin": true, "dontOpenAtLogin": false})", std::nullopt,
       "duplicate field `dontOpenAtLogin`"},
      {"trailing characters", "{} x", std::nullopt, "trailing characters at line 1 column 4"},
      {"empty file", "", std::nullopt, "EOF while parsing a value"},
      {"not an object", "7", std::nullopt, "invalid type: integer `7`"},
      {"not JSON", "background", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // An ASSERT below leaves the test at the first bad case, and this trace puts the case's name
    // in the failure.
    SCOPED_TRACE(c.name);
    auto r = parse_background_settings(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      // Columns count from 1: in "{} x" the object takes columns 1 and 2 and the stray x is at
      // column 4.
      EXPECT_NE(r.error().message.find(c.error_contains), std::string::npos) << r.error().message;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Saving and loading

TEST(BackgroundSave, WritesThroughTheTemporaryFileAndCreatesTheFolder) {
  TempDir tmp;
  // Neither of the two levels exists yet, so the save has to create both.
  const fs::path folder = tmp.path() / "deeper" / "app.talvick";
  BackgroundSettings s;
  s.hideNoticeShown = true;
  ASSERT_TRUE(save_background_settings(folder, s));
  EXPECT_EQ(read_text(folder / "background.json"), background_settings_text(s));
  EXPECT_FALSE(fs::exists(folder / "background.json.tmp"));
  // A second save replaces the file.
  s.hideNoticeShown = false;
  // hideNoticeShown was the only field that differed from the defaults, so after this save the
  // file must equal the default text exactly.
  ASSERT_TRUE(save_background_settings(folder, s));
  EXPECT_EQ(read_text(folder / "background.json"), kDefaultsText);
}

// Two failures at different steps: first the folder can't be created, then the folder is there but
// the bytes can't be written. Both must pass on the system's own error text.
TEST(BackgroundSave, FailsWithTheSystemsTextAndKeepsTheOldFile) {
  TempDir tmp;
  // A folder below a regular file cannot be created.
  write_text(tmp.path() / "plain", "x");
  auto r = save_background_settings(tmp.path() / "plain" / "app.talvick", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory");

  // This good save provides the old file that the failing one must leave alone.
  ASSERT_TRUE(save_background_settings(tmp.path(), {}));
  BackgroundSettings changed;
  changed.dontRunInBackground = true;
  {
    // The block keeps the limit short. It applies to the whole process, and a test log written to
    // a regular file would be cut off by it too.
    NoFileWrites full_disk;
    auto failed = save_background_settings(tmp.path(), changed);
    ASSERT_FALSE(failed);
    // This is the system's text for EFBIG, the error that a write past the file size limit
    // returns.
    EXPECT_EQ(failed.error().message, "File too large");
  }
  // Had the failed save touched the file, it would be empty, cut short, or show
  // dontRunInBackground as true.
  EXPECT_EQ(read_text(tmp.path() / "background.json"), kDefaultsText);
}

// Writers on several threads each finish with a whole file: none loses its temporary file to
// another's move, none publishes another's half-written text.
TEST(BackgroundSave, ConcurrentWritersEachSucceed) {
  // Six threads save 40 times each, so 240 saves meet in one folder. The thread objects are joined
  // before the checks, which also keeps the captured locals alive for as long as they are used.
  TempDir tmp;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference.
    writers.emplace_back([&, t] {
      BackgroundSettings s;
      // Each thread writes its own number, 0 to 5, so the texts differ between writers.
      s.restartNotedMs = static_cast<std::uint64_t>(t);
      for (int i = 0; i < 40; ++i)
        if (!save_background_settings(tmp.path(), s)) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Which writer comes last is not fixed, so the check asks for a complete, readable file and not
  // for a certain number.
  EXPECT_TRUE(parse_background_settings(read_text(tmp.path() / "background.json")));
  // Whatever names the temporary files had, none may be left: background.json is the only entry
  // allowed.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename(), "background.json");
}

// The blocks share one folder and depend on their order: "no file" must run before the first
// write, and the last block removes the file that the one before it left. A missing folder or file
// gives plain defaults without a message. An unusable file gives a message, and loginItemSetUp
// comes back true.
TEST(BackgroundLoad, Outcomes) {
  TempDir tmp;
  {
    SCOPED_TRACE("no data folder");
    auto loaded = load_background_settings(std::nullopt);
    EXPECT_EQ(loaded.settings, BackgroundSettings{});
    EXPECT_FALSE(loaded.message);
  }
  {
    SCOPED_TRACE("no file");
    auto loaded = load_background_settings(tmp.path());
    EXPECT_EQ(loaded.settings, BackgroundSettings{});
    EXPECT_FALSE(loaded.message);
  }
  {
    SCOPED_TRACE("a good file");
    write_text(tmp.path() / "background.json", R"({"dontOpenAtLogin": true})");
    auto loaded = load_background_settings(tmp.path());
    EXPECT_TRUE(loaded.settings.dontOpenAtLogin);
    EXPECT_FALSE(loaded.settings.loginItemSetUp);
    EXPECT_FALSE(loaded.message);
  }
  {
    SCOPED_TRACE("not JSON: the defaults, but the login item counts as set up");
    write_text(tmp.path() / "background.json", "not json");
    auto loaded = load_background_settings(tmp.path());
    BackgroundSettings expected;
    // The only difference from the result for a missing file, where this field stays false.
    expected.loginItemSetUp = true;
    EXPECT_EQ(loaded.settings, expected);
    // The n could begin null, so the parser goes on and stops at the o, which is column 2. In the
    // parse cases above, "background" fails at column 1 because b begins no JSON value.
    EXPECT_EQ(loaded.message,
              "can't read background.json, using the defaults: expected ident at line 1 column 2");
  }
  {
    SCOPED_TRACE("a wrong type");
    write_text(tmp.path() / "background.json", R"({"restartNotedMs": -1})");
    auto loaded = load_background_settings(tmp.path());
    EXPECT_TRUE(loaded.settings.loginItemSetUp);
    ASSERT_TRUE(loaded.message);
    // Column 21 is the last digit of the number: the brace is column 1, the quoted key takes 2 to
    // 17, then come the colon, a space, the minus at 20 and the 1 at 21.
    EXPECT_EQ(*loaded.message,
              "can't read background.json, using the defaults: invalid value: integer `-1`, "
              "expected u64 at line 1 column 21");
  }
  {
    SCOPED_TRACE("not UTF-8");
    // The byte 0xff occurs nowhere in valid UTF-8. The hex escape ends at the following backslash,
    // so the closing quote stays part of the JSON text.
    write_text(tmp.path() / "background.json", "{\"x\": \"\xff\"}");
    auto loaded = load_background_settings(tmp.path());
    EXPECT_TRUE(loaded.settings.loginItemSetUp);
    EXPECT_EQ(loaded.message,
              "can't read background.json, using the defaults: stream did not contain valid UTF-8");
  }
  {
    SCOPED_TRACE("unreadable: a folder in the file's place");
    // The file from the block before has to go first, because a folder can't be created under a
    // name that a regular file holds.
    fs::remove(tmp.path() / "background.json");
    fs::create_directory(tmp.path() / "background.json");
    auto loaded = load_background_settings(tmp.path());
    EXPECT_TRUE(loaded.settings.loginItemSetUp);
    EXPECT_EQ(loaded.message, "can't read background.json, using the defaults: Is a directory");
  }
}

// ---------------------------------------------------------------------------------------------
// The sampler wake record

TEST(SamplerWake, LastWakeOnlyGrowsAndAWakeReachesAWaiter) {
  // Two things are tracked apart: the latest wake time, which never goes back, and a pending wake,
  // which one wait uses up.
  SamplerWake wake;
  EXPECT_EQ(wake.last_wake_ms(), 0u);
  wake.wake(100);
  // An earlier time leaves the record alone: after 100 and then 50 it is still 100. The negative
  // time below changes nothing either.
  wake.wake(50);
  EXPECT_EQ(wake.last_wake_ms(), 100u);
  wake.wake(-5);
  EXPECT_EQ(wake.last_wake_ms(), 100u);
  EXPECT_TRUE(wake.woken());
  // The three wakes above count as one. This wait takes it even with a zero limit, and the next
  // wait finds nothing and returns false.
  EXPECT_TRUE(wake.wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(wake.woken());
  EXPECT_FALSE(wake.wait(std::chrono::milliseconds(0)));

  // A waiting sampler wakes as soon as someone wakes it (the long limit only guards a hang).
  std::atomic<bool> woke = false;
  // Kept apart from woke so that the loop below also ends when the wait times out and gives false.
  // It is set last, when woke already holds its result.
  std::atomic<bool> returned = false;
  std::thread sampler([&] {
    woke = wake.wait(std::chrono::minutes(5));
    returned = true;
  });
  // Woken again until the waiter has returned: a wake before it waits must count too.
  while (!returned) {
    // The thread may not have reached its wait yet, or may already be in it; repeating the call
    // covers both.
    wake.wake(200);
    std::this_thread::yield();
  }
  sampler.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(wake.last_wake_ms(), 200u);
}

// Only the step from off to on records a wake, with the clock's time at that moment. The clock is
// set by hand, so each recorded time can be traced to one call.
TEST(Background, PageOnScreenWakesOnlyWhenItTurnsOn) {
  core::ManualClock clock(1'000);
  Background bg(std::nullopt);
  EXPECT_TRUE(bg.page_on_screen);
  set_page_on_screen(bg, true, clock);  // already on: nothing
  // Still 0 and not 1000: a new Background starts with the page on screen, so the call changed
  // nothing.
  EXPECT_EQ(bg.sampler_wake.last_wake_ms(), 0u);
  set_page_on_screen(bg, false, clock);
  EXPECT_FALSE(bg.page_on_screen);
  EXPECT_EQ(bg.sampler_wake.last_wake_ms(), 0u);
  clock.set_wall(2'000);
  set_page_on_screen(bg, true, clock);
  EXPECT_EQ(bg.sampler_wake.last_wake_ms(), 2'000u);
  clock.set_wall(3'000);
  set_page_on_screen(bg, true, clock);
  // The clock says 3000, but the page was on already, so the time from the real switch at 2000
  // stays.
  EXPECT_EQ(bg.sampler_wake.last_wake_ms(), 2'000u);
}

// ---------------------------------------------------------------------------------------------
// Changes

TEST(BackgroundChangeRead, Cases) {
  // The field on is compared just when what is set; error is matched as a part of the message when
  // it is not.
  struct Case {
    std::string text;
    std::optional<BackgroundChange::What> what;  // none: an error
    bool on = false;
    std::string error = {};
  };
  using W = BackgroundChange::What;
  // The good cases show that key order doesn't matter, extra keys are skipped and the array form
  // goes by position. The variant openAtLogin is refused, as the accepted names are the ones in
  // the error text.
  const std::vector<Case> cases = {
      {R"({"what": "pauseThisComputer", "on": false})", W::PauseThisComputer, false},
      {R"({"on": true, "what": "dontOpenAtLogin"})", W::DontOpenAtLogin, true},
      {R"({"what": "dontRunInBackground", "on": true, "extra": 1})", W::DontRunInBackground, true},
      {R"(["dontRunInBackground", true])", W::DontRunInBackground, true},
      {R"({"what": "openAtLogin", "on": true})", std::nullopt, false,
       "unknown variant `openAtLogin`, expected one of `dontOpenAtLogin`, `dontRunInBackground`, "
       "`pauseThisComputer`"},
      {R"({"what": "pauseThisComputer"})", std::nullopt, false, "missing field `on`"},
      {R"({"on": true})", std::nullopt, false, "missing field `what`"},
      {R"({"what": "pauseThisComputer", "on": "yes"})", std::nullopt, false,
       "invalid type: string \"yes\", expected a boolean"},
      {R"("pauseThisComputer")", std::nullopt, false, "invalid type: string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto json = core::parse_json(c.text);
    // Every text here is valid JSON, the refused ones too, so an expected error must come from
    // reading the value as a change and not from the parser.
    ASSERT_TRUE(json);
    auto r = core::read_json_value<BackgroundChange>(*json);
    if (c.what) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->what, *c.what);
      EXPECT_EQ(r->on, c.on);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

// The login item as the real autostart file under a private XDG_CONFIG_HOME.
class BackgroundChanges : public ::testing::Test {
 protected:
  // Points the login item at the temporary folder before a test body runs, so the user's own
  // autostart folder is not touched. The data folder is only named here and not created.
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string, because the pointer from getenv may no longer hold after setenv
    // changes the variable.
    if (old) saved_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
    data_ = tmp_.path() / "data" / "app.talvick";
  }
  // A variable that was unset is removed again and not set to an empty text, so later tests in the
  // process see the environment as it was.
  void TearDown() override {
    if (saved_config_)
      ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  [[nodiscard]] fs::path autostart() const {
    return tmp_.path() / "config" / "autostart" / "app.talvick.desktop";
  }

  TempDir tmp_;
  fs::path data_;
  // Empty when the variable was not set before the test.
  std::optional<std::string> saved_config_;
};

TEST_F(BackgroundChanges, DontOpenAtLoginTurnsTheLoginItemOffAndOn) {
  Background bg(data_);
  // The choice is worded as a negative: false means "do open at login", so this call creates the
  // autostart file, and the one with true removes it.
  auto on = apply_background_change(bg, {BackgroundChange::What::DontOpenAtLogin, false});
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(fs::exists(autostart()));
  // Comparing the text and not the parsed value fixes the order of the keys in the answer as well.
  EXPECT_EQ(
      core::to_json_text(*on),
      R"({"dontOpenAtLogin":false,"dontRunInBackground":false,"pauseThisComputer":true,"login":"on"})");

  auto off = apply_background_change(bg, {BackgroundChange::What::DontOpenAtLogin, true});
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_EQ((*off)["dontOpenAtLogin"], true);
  EXPECT_EQ((*off)["login"], "off");
  // The choice must agree in four places: the returned view, the autostart file, the settings in
  // memory and the saved file.
  EXPECT_TRUE(bg.settings_copy().dontOpenAtLogin);
  auto saved = parse_background_settings(read_text(data_ / "background.json"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->dontOpenAtLogin);
}

TEST_F(BackgroundChanges, TheViewReportsTheLoginItemNotTheStoredChoice) {
  Background bg(data_);
  // Stored "open at login", but no login item exists (the user removed it elsewhere).
  auto view = background_view(bg, check_login_item());
  // The view takes this value from the login item: no item means true here, although the stored
  // value, checked below, is still false.
  EXPECT_EQ(view["dontOpenAtLogin"], true);
  EXPECT_EQ(view["login"], "off");
  EXPECT_FALSE(bg.settings_copy().dontOpenAtLogin);
}

TEST_F(BackgroundChanges, OtherChoicesAreStoredAndSaved) {
  Background bg(data_);
  auto r = apply_background_change(bg, {BackgroundChange::What::PauseThisComputer, false});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["pauseThisComputer"], false);
  // The second change must build on the first. The file read below has to hold both, so a save
  // that started from fresh defaults would fail the check.
  r = apply_background_change(bg, {BackgroundChange::What::DontRunInBackground, true});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["dontRunInBackground"], true);
  auto saved = parse_background_settings(read_text(data_ / "background.json"));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->pauseThisComputer);
  EXPECT_TRUE(saved->dontRunInBackground);
  EXPECT_FALSE(fs::exists(autostart()));  // the login item was not touched
}

TEST_F(BackgroundChanges, NoDataFolderKeepsChangesInMemory) {
  Background bg(std::nullopt);
  // Without a data folder there is nowhere to save, and that is no error: the change succeeds and
  // lives in the Background.
  auto r = apply_background_change(bg, {BackgroundChange::What::DontRunInBackground, true});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(bg.settings_copy().dontRunInBackground);
}

TEST_F(BackgroundChanges, AFailedSaveUndoesTheLoginItemAndKeepsTheSettings) {
  // The login item is on before the change.
  ASSERT_TRUE(set_login_item(LoginItemChange::TurnOn));
  // The exact text is kept, so that the check after the failure notices an item that was rebuilt
  // differently as well as one that is gone.
  const std::string before = read_text(autostart());
  // The data folder cannot be created: it would lie below a regular file.
  fs::create_directories(tmp_.path() / "data");
  write_text(tmp_.path() / "data" / "file", "x");
  Background bg(tmp_.path() / "data" / "file" / "app.talvick");

  auto r = apply_background_change(bg, {BackgroundChange::What::DontOpenAtLogin, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory");
  // The settings in memory must not run ahead of the file: the save failed, so the old choice
  // still holds.
  EXPECT_FALSE(bg.settings_copy().dontOpenAtLogin);
  ASSERT_TRUE(fs::exists(autostart()));
  EXPECT_EQ(read_text(autostart()), before);
  auto view = background_view(bg, check_login_item());
  EXPECT_EQ(view["dontOpenAtLogin"], false);
  EXPECT_EQ(view["login"], "on");

  // The same rule for a choice that has nothing to do with the login item: pauseThisComputer keeps
  // its default, true.
  r = apply_background_change(bg, {BackgroundChange::What::PauseThisComputer, false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(bg.settings_copy().pauseThisComputer);
}

TEST_F(BackgroundChanges, ALoginItemFailureChangesNothing) {
  // The autostart folder cannot be created below a regular file.
  fs::create_directories(tmp_.path());
  // XDG_CONFIG_HOME now names a regular file, so the autostart folder below it can't be made.
  write_text(tmp_.path() / "config", "x");
  Background bg(data_);
  auto r = apply_background_change(bg, {BackgroundChange::What::DontOpenAtLogin, false});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  // The data folder itself is usable here, so a file in it would mean the change was saved in
  // spite of the login item's failure.
  EXPECT_FALSE(fs::exists(data_ / "background.json"));
  EXPECT_EQ(bg.settings_copy(), BackgroundSettings{});
}

}  // namespace
}  // namespace talvick::app
