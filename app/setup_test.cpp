// The setup sequence, the tray menu and the main window's events, driven through the headless
// shell with the program's own builder (the same handlers the real program installs).
#include "app/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ai/settings.h"
#include "app/background.h"
#include "app/context.h"
#include "app/instance.h"
#include "app/run.h"
#include "app/tray.h"
#include "core/files.h"
#include "core/paths.h"
#include "pipelines/engine/approvals_window.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/sounds.h"
#include "pipelines/web/services.h"
#include "monitor/sampler.h"
#include "platform/channel.h"
#include "platform/fake/memory_secret_store.h"
#include "shell/bridge.h"
#include "shell/headless.h"
#include "tests/support/cloud_peer.h"
#include "tests/support/fake_ollama.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;
using shell::headless::HeadlessApp;
using shell::headless::RequestKind;
using shell::headless::TrayHost;

// Where the manual clock starts, in milliseconds. Restart notes are written relative to it, so a
// test can set a note's age to the exact millisecond.
constexpr core::Millis kNow = 1'700'000'000'000;

// Standard error of the calls in between, read through a pipe.
class StderrCapture {
 public:
  StderrCapture() {
    if (::pipe(fds_) != 0) return;
    // Keeps the real standard error for finish() to put back. The pipe's own write end is closed
    // once it is duplicated, which leaves descriptor 2 as the one write end here; with another
    // left open, the read loop in finish() would never see the end of the file.
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
    ::close(fds_[1]);
  }
  // Puts standard error back when a test leaves early, for example through a failed ASSERT. After
  // finish() saved_ is -1 and there is nothing left to restore.
  ~StderrCapture() {
    if (saved_ >= 0) finish();
  }
  // Ends the capture and returns its text; meant to be called once. Standard error is restored
  // first, because that closes the pipe's last write end and lets the loop below end instead of
  // blocking. Nothing drains the pipe before this call, so the captured text has to fit in the
  // pipe's buffer.
  std::string finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds_[0]);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// Creates the folders above the file as well, since data_ does not exist before the first start.
// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before the application reads it.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that can't be read gives a marker text instead of an error, so a comparison fails with a
// message that shows what happened.
std::string read_text(const fs::path& p) {
  auto r = core::read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// One run of the application under the headless shell, with its files in a temporary folder.
class AppRun : public ::testing::Test {
 protected:
  // Gives each test a folder tree of its own and points the config, runtime and local data
  // variables into it, so that what the program resolves through them stays away from the user's
  // real files.
  void SetUp() override {
    std::string tmpl = (core::temp_dir() / "talvick-setup-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl names the real folder only after this call.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "LOCALAPPDATA"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can unset
      // it again rather than leave it set to nothing.
      saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    fs::create_directories(root_ / "rt");
    // The XDG runtime folder is expected to be open to its owner alone.
    fs::permissions(root_ / "rt", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "rt").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    // Just a path: the folder is not created here, so a test that writes nothing into it starts as
    // a clean account would.
    data_ = root_ / "data" / "app.talvick";
  }
  void TearDown() override {
    // The listener's tasks hold the application: they end before it goes.
    runtime_.shutdown();
    app_.reset();
    // The variables come back only after the application is gone, so whatever it looks up while
    // closing still leads to the temporary folders.
    for (const auto& [name, v] : saved_env_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // Removing the folder is best effort: with the error code a failure is dropped instead of
    // thrown out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Builds the application and runs the start of its event loop (which runs setup).
  void start(TrayHost tray, std::vector<std::string> args = {}) {
    // The values fill the first four fields in their order: states, runtime, args, clock. The
    // handlers made by application_builder refer to this object, so it has to live in the fixture
    // and not on this function's stack.
    env_ = std::make_unique<SetupEnv>(SetupEnv{states_, runtime_, std::move(args), clock_});
    env_->data_folder = data_;
    // A flag for each test. With the process-wide one, only the first setup in the test process
    // would get past the single-instance listener.
    env_->setup_ran = &setup_ran_;
    env_->close_notice = [this] { ++notices_; };
    // Never the desktop's keychain from a test.
    env_->keychain = keychain_;
    env_->console_watchdog = pipelines::engine::ConsoleWatchdog::Skip;
    // Runs after the fixture's own values are in place, so a test can override them, and before
    // the builder takes the environment.
    if (adjust_env_) adjust_env_(*env_);
    shell::Context context;
    context.info = {"Talvick", "0.1.1", "app.talvick"};
    context.windows = {main_window_settings()};
    context.permissions = resolve_permissions();
    app_ =
        std::make_unique<HeadlessApp>(application_builder(context, states_, runtime_, *env_), tray);
    // The application is built here but its loop has not run, so what a test changes now, such as
    // the monitors, is in place when setup's first step reads it.
    if (before_start_) before_start_(*app_);
    auto started = app_->start();
    // A failed ASSERT leaves start() only; the calling test's body goes on after it.
    ASSERT_TRUE(started) << started.error().message;
  }

  // Null until setup has registered the state, so tests use it after start().
  [[nodiscard]] std::shared_ptr<Background> background() const { return states_.get<Background>(); }
  // Also false when the window no longer exists. Tests that must tell a hidden window from a
  // destroyed one ask app_->window("main") as well.
  [[nodiscard]] bool main_visible() const {
    auto w = app_->window("main");
    return w && w->state.visible;
  }
  // Lies under the XDG_CONFIG_HOME that SetUp chose. Whether this file exists is how the tests
  // tell that the login item was registered.
  [[nodiscard]] fs::path autostart() const {
    return root_ / "config" / "autostart" / "app.talvick.desktop";
  }
  [[nodiscard]] fs::path background_json() const { return data_ / "background.json"; }
  [[nodiscard]] std::size_t count_events(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : app_->emitted()) n += e.event == name;
    return n;
  }

  fs::path root_;
  fs::path data_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  core::ManualClock clock_{kNow};
  // The runtime outlives the states: their HTTP clients read its event loop as they end.
  core::Runtime runtime_{1, 1};
  States states_;
  std::atomic<bool> setup_ran_{false};
  // Members are destroyed in reverse order, so the application and then its environment go before
  // the flag, the states, the runtime and the clock they refer to. Keep these two below those.
  std::unique_ptr<SetupEnv> env_;
  std::unique_ptr<HeadlessApp> app_;
  std::function<void(HeadlessApp&)> before_start_;
  std::function<void(SetupEnv&)> adjust_env_;
  // Held by the fixture as well as by the environment, so a test can look at the entries and the
  // number of calls after the start.
  std::shared_ptr<platform::fake::MemorySecretStore> keychain_ =
      std::make_shared<platform::fake::MemorySecretStore>();
  int notices_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Setup

TEST_F(AppRun, FirstStartOnACleanAccount) {
  // The capture covers start() alone. Each setup step that fails writes a line, so an empty text
  // means that none of them reported trouble by then.
  StderrCapture err;
  start(TrayHost::Present);
  EXPECT_EQ(err.finish(), "");

  EXPECT_TRUE(main_visible());
  auto bg = background();
  ASSERT_TRUE(bg);
  EXPECT_TRUE(bg->window_shown);
  EXPECT_TRUE(bg->tray_present);
  EXPECT_TRUE(bg->page_on_screen);
  EXPECT_FALSE(bg->quitting);
  EXPECT_TRUE(bg->settings_copy().pauseThisComputer);
  EXPECT_EQ(bg->folder, data_);

  auto tray = app_->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Talvick");
  ASSERT_EQ(tray->items.size(), 4u);
  EXPECT_EQ(tray->items[0].id, "talvick-tray-open");
  EXPECT_EQ(tray->items[0].label, "Open");
  EXPECT_EQ(tray->items[1].id, "talvick-tray-settings");
  EXPECT_EQ(tray->items[1].label, "Settings");
  EXPECT_TRUE(tray->items[2].is_separator());
  EXPECT_EQ(tray->items[3].id, "talvick-tray-quit");
  EXPECT_EQ(tray->items[3].label, "Quit");

  // The login item is registered once and that is remembered.
  EXPECT_TRUE(fs::exists(autostart()));
  // The whole text is compared, so the first start may save loginItemSetUp and must leave every
  // other setting at its default.
  BackgroundSettings expected;
  expected.loginItemSetUp = true;
  EXPECT_EQ(read_text(background_json()), background_settings_text(expected));
}

// The argument asks for a hidden start on purpose. Setup hides the window only if a tray is
// present, because nothing could bring it back otherwise, so here the request loses and the window
// shows.
TEST_F(AppRun, WithoutATrayTheStartSaysSoAndShowsTheWindow) {
  StderrCapture err;
  start(TrayHost::Absent, {"--background"});
  EXPECT_EQ(err.finish(), "background: no tray icon: no tray host is running on this desktop\n");
  EXPECT_TRUE(main_visible());
  EXPECT_FALSE(background()->tray_present);
}

// One row of input to the visibility decision, with the result it should give. The note's two
// parts are separate optionals because either can be missing from the file; a negative age stands
// for a note from the future.
struct VisibilityCase {
  std::string name;
  TrayHost tray;
  std::vector<std::string> args;
  bool dont_run_in_background = false;
  std::optional<bool> restart_hidden;
  std::optional<core::Millis> restart_age_ms;  // now − restartNotedMs
  bool shown;
};

// googletest finds this function through the type's namespace and prints the row's name in a
// failure instead of the bytes of the struct.
void PrintTo(const VisibilityCase& c, std::ostream* os) { *os << c.name; }

// Adds GetParam() to the fixture, so each row runs with a fresh application, clock and folder.
class Visibility : public AppRun, public ::testing::WithParamInterface<VisibilityCase> {};

TEST_P(Visibility, Decides) {
  const VisibilityCase& c = GetParam();
  BackgroundSettings s;
  // With this set, the login item step only checks the entry and saves nothing. A note that is
  // gone from the file afterwards was therefore cleared by the visibility step.
  s.loginItemSetUp = true;
  s.dontRunInBackground = c.dont_run_in_background;
  s.restartHidden = c.restart_hidden;
  // Turns the age into the stored time: 90'000 gives kNow - 90'000, and -1 gives kNow + 1, which
  // is later than the clock.
  if (c.restart_age_ms) s.restartNotedMs = static_cast<std::uint64_t>(kNow - *c.restart_age_ms);
  ASSERT_TRUE(save_background_settings(data_, s));

  start(c.tray, c.args);
  EXPECT_EQ(main_visible(), c.shown);
  EXPECT_EQ(background()->window_shown, c.shown);
  // The restart note is cleared at every start, counted or not.
  auto saved = parse_background_settings(read_text(background_json()));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->restartHidden);
  EXPECT_FALSE(saved->restartNotedMs);
  EXPECT_FALSE(background()->settings_copy().restartNotedMs);
}

// The window stays hidden only if hiding was asked for, a tray is present and dontRunInBackground
// is off. A counted note outranks the argument when it says the window was shown. At an age of
// 90'000 the note still counts, since the limit is inclusive; at 90'001 it is dropped and the
// window shows. A note with a time but no restart_hidden decides nothing, so in the last row the
// argument stands.
const VisibilityCase kVisibility[] = {
    {"no_arguments", TrayHost::Present, {}, false, {}, {}, true},
    {"background_with_tray", TrayHost::Present, {"--background"}, false, {}, {}, false},
    {"background_without_tray", TrayHost::Absent, {"--background"}, false, {}, {}, true},
    {"background_as_a_later_argument",
     TrayHost::Present,
     {"--x", "--background"},
     false,
     {},
     {},
     false},
    {"background_in_other_case", TrayHost::Present, {"--Background"}, false, {}, {}, true},
    {"dont_run_in_background", TrayHost::Present, {"--background"}, true, {}, {}, true},
    {"note_hidden_at_the_limit", TrayHost::Present, {}, false, true, 90'000, false},
    {"note_hidden_past_the_limit", TrayHost::Present, {}, false, true, 90'001, true},
    {"note_hidden_from_the_future", TrayHost::Present, {}, false, true, -1, true},
    {"note_hidden_without_tray", TrayHost::Absent, {}, false, true, 10, true},
    {"note_shown_without_tray", TrayHost::Absent, {"--background"}, false, false, 10, true},
    {"note_shown_overrides_background", TrayHost::Present, {"--background"}, false, false, 0, true},
    {"note_without_restart_hidden", TrayHost::Present, {"--background"}, false, {}, 10, false},
};

// The row names become part of the test names, where googletest accepts only letters, digits and
// underscores and no duplicates.
INSTANTIATE_TEST_SUITE_P(Setup, Visibility, ::testing::ValuesIn(kVisibility),
                         [](const auto& info) { return info.param.name; });

TEST_F(AppRun, AnUnreadableFileGivesTheDefaultsAndNeverRegistersTheLoginItem) {
  write_text(background_json(), "not json");
  StderrCapture err;
  start(TrayHost::Present);
  EXPECT_EQ(err.finish(),
            "background: can't read background.json, using the defaults: expected ident at line 1 "
            "column 2\n");
  // The settings used in place of an unreadable file already say that the login item is set up.
  // That is what sends setup to the check instead of the registration, so no autostart file
  // appears.
  EXPECT_TRUE(background()->settings_copy().loginItemSetUp);
  EXPECT_TRUE(background()->settings_copy().pauseThisComputer);
  EXPECT_FALSE(fs::exists(autostart()));
  // Setup's own saves depend on the file having been read, so the user's bytes are still there
  // after the start.
  EXPECT_EQ(read_text(background_json()), "not json");
  EXPECT_TRUE(main_visible());
}

// The settings a later change saves never silently take the place of a file start-up couldn't
// read: the first save sets it aside with its bytes, says so, and the settings view tells the user.
TEST_F(AppRun, TheFirstSaveSetsAnUnreadableFileAside) {
  write_text(background_json(), "not json");
  start(TrayHost::Present);
  using shell::headless::Answer;
  Answer view = app_->call("main", "background_settings");
  ASSERT_TRUE(view.ok) << view.error;
  EXPECT_EQ(view.value.value("fileNotice", ""), Background::kUnreadableNotice);

  StderrCapture err;
  // The first close records that the hide notice was shown, and that makes it the first save after
  // start-up.
  app_->user_closes("main");
  const std::string said = err.finish();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data_))
    if (e.path().filename().string().starts_with("background.json.unreadable-"))
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), "not json");
  // The set-aside name ends in a part the test can't know beforehand, so the expected line is
  // built from the file found in the folder.
  EXPECT_EQ(said, "background: kept the unreadable background.json as " +
                      aside[0].filename().string() + "\n");
  auto saved = parse_background_settings(read_text(background_json()));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->hideNoticeShown);

  view = app_->call("main", "background_settings");
  ASSERT_TRUE(view.ok) << view.error;
  // Before the save the view gave the general notice; from now on the notice names the file that
  // holds the old bytes.
  EXPECT_NE(view.value.value("fileNotice", "").find(aside[0].filename().string()),
            std::string::npos);
  // Set aside once: a later save writes the new file only.
  ASSERT_TRUE(app_->call("main", "background_set",
                         {{"change", {{"what", "pauseThisComputer"}, {"on", false}}}})
                  .ok);
  std::size_t set_aside = 0;
  for (const auto& e : fs::directory_iterator(data_))
    set_aside += e.path().filename().string().starts_with("background.json.unreadable-");
  EXPECT_EQ(set_aside, 1u);
  EXPECT_EQ(read_text(aside[0]), "not json");
  EXPECT_FALSE(parse_background_settings(read_text(background_json()))->pauseThisComputer);
}

// An unreadable settings.json is said at start, and the first change sets it aside with its bytes
// instead of writing the defaults over it.
TEST_F(AppRun, AnUnreadableAiSettingsFileIsSaidAndSetAsideByTheFirstChange) {
  // The AI settings lie in the config folder, not in data_. The path has to be asked for after
  // SetUp has moved XDG_CONFIG_HOME.
  auto file = ai::ai_settings_path();
  ASSERT_TRUE(file);
  // This is well-formed JSON, so it is the content and not the syntax that makes the file
  // unreadable.
  const std::string broken = R"({"model": "m", "ollamaOffline": "yes", "theirs": [1]})";
  write_text(*file, broken);
  StderrCapture err;
  start(TrayHost::Present);
  EXPECT_NE(err.finish().find("ai: can't read settings.json, using the defaults: "),
            std::string::npos);
  EXPECT_EQ(read_text(*file), broken);

  StderrCapture second;
  // The reverse-DNS switch is part of the AI settings, so this connections command is what saves
  // settings.json for the first time.
  auto a = app_->call("main", "connections_set_reverse_dns", {{"enabled", true}});
  ASSERT_TRUE(a.ok) << a.error;
  const std::string said = second.finish();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(file->parent_path()))
    if (e.path().filename().string().starts_with("settings.json.unreadable-"))
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), broken);
  EXPECT_NE(said.find("ai: kept the unreadable settings.json as " + aside[0].filename().string()),
            std::string::npos)
      << said;
  // The new file holds the change, while the old content lives on in the file set aside.
  EXPECT_TRUE(ai::load_ai_settings(*file).reverse_dns);
}

// A file of members this version doesn't know (a newer Talvick's) is not taken for a first start:
// one line says so, the login item is not registered and the file stays as it was.
TEST_F(AppRun, AFileOfUnknownMembersIsLeftAsItWas) {
  const std::string text = R"({"openAtLoginV2":{"on":true},"restartNote":1})";
  write_text(background_json(), text);
  StderrCapture err;
  start(TrayHost::Present);
  EXPECT_EQ(err.finish(),
            "background: can't read background.json, using the defaults: it holds no setting "
            "this version of Talvick knows\n");
  EXPECT_EQ(read_text(background_json()), text);
  EXPECT_TRUE(background()->settings_copy().loginItemSetUp);
  EXPECT_FALSE(fs::exists(autostart()));
}

// Although loginItemSetUp is false, dontOpenAtLogin alone sends setup to the check-only branch.
// Nothing counts as changed there, so the file keeps its exact text.
TEST_F(AppRun, DontOpenAtLoginOnlyChecksAndSavesNothing) {
  const std::string text = R"({"dontOpenAtLogin":true,"loginItemSetUp":false})";
  write_text(background_json(), text);
  start(TrayHost::Present);
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_EQ(read_text(background_json()), text);
}

// The entry names a program in another place, as after a move. No new registration happens,
// because loginItemSetUp is true; the check itself rewrites the command line.
TEST_F(AppRun, ALaterStartChecksTheLoginItemAndPointsItAtThisProgram) {
  BackgroundSettings s;
  s.loginItemSetUp = true;
  ASSERT_TRUE(save_background_settings(data_, s));
  write_text(autostart(),
             "[Desktop Entry]\nType=Application\nName=Talvick\nExec=\"/old/place/talvick\" "
             "--background\n");
  start(TrayHost::Present);
  // The running program is the test binary here, so its path has to be asked for and can't be
  // written into the test.
  auto program = running_program_path();
  ASSERT_TRUE(program);
  EXPECT_NE(read_text(autostart()).find(login_item_command_line(*program)), std::string::npos)
      << read_text(autostart());
}

// The marker clears loginItemSetUp, and the same start then registers the item and sets the flag
// again. The flag is true before and after, so it is the autostart file that shows the
// registration took place.
TEST_F(AppRun, ATestBuildsMarkerRegistersTheLoginItemAgain) {
  BackgroundSettings s;
  s.loginItemSetUp = true;
  ASSERT_TRUE(save_background_settings(data_, s));
  write_text(data_ / "login-item-fake", "");
  start(TrayHost::Present);
  EXPECT_FALSE(fs::exists(data_ / "login-item-fake"));
  EXPECT_TRUE(fs::exists(autostart()));
  EXPECT_TRUE(background()->settings_copy().loginItemSetUp);
}

TEST_F(AppRun, AFailedRegistrationIsNotRetried) {
  // XDG_CONFIG_HOME points at this path. With a plain file there, the autostart folder can't be
  // created below it and the registration fails.
  write_text(root_ / "config", "a file where the config folder would be");
  StderrCapture err;
  start(TrayHost::Present);
  const std::string out = err.finish();
  EXPECT_EQ(out.rfind("background: couldn't register the login item: ", 0), 0u) << out;
  auto saved = parse_background_settings(read_text(background_json()));
  ASSERT_TRUE(saved);
  // The flag is saved in spite of the failure, so the next start would only check the entry.
  EXPECT_TRUE(saved->loginItemSetUp);
}

TEST_F(AppRun, ASecondSetupInTheProcessStopsAfterTheListener) {
  // Stands for an earlier setup in the same process. The exchange in setup returns true and the
  // sequence ends after the listener: the tray and the window are handled, but the login item
  // step, which would write background.json here, is not reached.
  setup_ran_ = true;
  start(TrayHost::Present);
  EXPECT_TRUE(background());
  EXPECT_TRUE(main_visible());
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(fs::exists(background_json()));
}

TEST_F(AppRun, AnOversizedMainWindowIsMaximized) {
  before_start_ = [](HeadlessApp& app) {
    shell::Monitor small;
    small.name = "small";
    small.size = {1024, 768};
    // Setup compares the window's outer size with the work area and not with the full monitor, and
    // exceeding it in one direction is enough. The main window's configured size has to be wider
    // than 1024 or higher than 740 for this test to hold.
    small.work_area_size = {1024, 740};
    app.set_monitors({small});
  };
  start(TrayHost::Present);
  auto requests = app_->requests();
  EXPECT_NE(
      std::ranges::find(requests, shell::headless::WindowRequest{RequestKind::Maximize, "main"}),
      requests.end());
}

// The counterpart of the test above: no monitor is set, so the headless shell's own applies, and
// the main window fits its work area.
TEST_F(AppRun, AWindowThatFitsIsNotMaximized) {
  start(TrayHost::Present);
  auto requests = app_->requests();
  EXPECT_EQ(
      std::ranges::find(requests, shell::headless::WindowRequest{RequestKind::Maximize, "main"}),
      requests.end());
}

TEST_F(AppRun, TheListenerServesTheClaimedChannelAndShowsTheWindow) {
  // The test claims the channel itself and registers the claim as Instance before start(). Setup
  // takes the listener from there; without an Instance it would start none.
  auto claimed = platform::claim_channel_pipe(platform::ChannelKind::App);
  ASSERT_TRUE(claimed) << claimed.error().message();
  states_.manage(std::make_shared<Instance>(std::move(*claimed)));
  start(TrayHost::Present, {"--background"});
  ASSERT_FALSE(main_visible());
  EXPECT_FALSE(states_.get<Instance>()->take_listener());  // taken by setup
  // Drops the records of the start, so the counts below cover the second launch alone.
  app_->clear_records();

  // A second launch of the program.
  Launch second = claim_single_instance();
  // HandedOver means that a running copy took the start over. The checks after it don't wait, so
  // they rely on the window being shown before the claim returns.
  EXPECT_EQ(second.outcome, LaunchOutcome::HandedOver);
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(background()->window_shown);
  EXPECT_EQ(count_events("background_shown"), 1u);
  // The listener shows the window with OpenSettings::No, so a second launch never leads to the
  // settings.
  EXPECT_EQ(count_events("background_open_settings"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Closing the main window

TEST_F(AppRun, TheFirstCloseHidesAndShowsTheNoticeOnce) {
  start(TrayHost::Present);
  app_->user_closes("main");
  // The window still exists: with a tray present, a close is turned into hiding and the
  // application keeps running.
  EXPECT_TRUE(app_->window("main"));
  EXPECT_FALSE(main_visible());
  EXPECT_FALSE(background()->window_shown);
  EXPECT_FALSE(app_->exit_code());
  EXPECT_EQ(notices_, 1);
  auto saved = parse_background_settings(read_text(background_json()));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->hideNoticeShown);

  // Brings the window back so that it can be closed a second time. That close finds
  // hideNoticeShown set, so it hides the window silently and the count stays at 1.
  app_->user_chooses_tray_item("talvick-tray-open");
  ASSERT_TRUE(main_visible());
  app_->user_closes("main");
  EXPECT_FALSE(main_visible());
  EXPECT_EQ(notices_, 1);
  EXPECT_FALSE(app_->exit_code());
}

TEST_F(AppRun, ANoticeThatCannotBeSavedIsShownAllTheSame) {
  start(TrayHost::Present);
  // The data folder's place becomes a file: nothing can be saved there any more.
  fs::remove_all(data_);
  // Opening a path below a plain file fails with ENOTDIR, whose text ends the expected line. The
  // swap comes after start(), so start-up itself could still save as usual.
  write_text(data_, "x");
  StderrCapture err;
  app_->user_closes("main");
  EXPECT_EQ(err.finish(), "background: couldn't save the first-hide notice: Not a directory\n");
  EXPECT_EQ(notices_, 1);
  // The flag is set in memory even though it could not be saved, which keeps the second close in
  // this run from showing the notice again.
  EXPECT_TRUE(background()->settings_copy().hideNoticeShown);
  app_->user_closes("main");
  EXPECT_EQ(notices_, 1);
}

TEST_F(AppRun, ClosingQuitsWhenBackgroundRunningIsOff) {
  BackgroundSettings s;
  s.loginItemSetUp = true;
  s.dontRunInBackground = true;
  ASSERT_TRUE(save_background_settings(data_, s));
  start(TrayHost::Present);
  app_->user_closes("main");
  // With background running turned off, a close ends the application with code 0 instead of hiding
  // the window, so there is no hiding to explain and no notice.
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(background()->quitting);
  EXPECT_EQ(notices_, 0);
}

// Nothing could bring a hidden window back without a tray icon: closing it ends the application
// with the default settings too, shows no notice, and gives the single-instance channel up, so
// that a launch at that moment becomes the running copy.
TEST_F(AppRun, ClosingWithoutATrayQuits) {
  auto claimed = platform::claim_channel_pipe(platform::ChannelKind::App);
  ASSERT_TRUE(claimed) << claimed.error().message();
  states_.manage(std::make_shared<Instance>(std::move(*claimed)));
  start(TrayHost::Absent);
  // Rules out the other reason for a close to quit, so that the missing tray is what decides here.
  ASSERT_FALSE(background()->settings_copy().dontRunInBackground);
  app_->user_closes("main");
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(background()->quitting);
  EXPECT_EQ(notices_, 0);
  EXPECT_FALSE(background()->settings_copy().hideNoticeShown);
  EXPECT_TRUE(states_.get<Instance>()->stop.is_set());
  Launch next = claim_single_instance();
  // If the old listener still served the channel, this launch would be handed over to it, as in
  // the listener test above.
  EXPECT_EQ(next.outcome, LaunchOutcome::RunningCopy);
}

// Both reasons to quit hold at once: no tray, and background running turned off. The result is the
// same as for either alone.
TEST_F(AppRun, ClosingWithoutATrayQuitsWhenBackgroundRunningIsOff) {
  BackgroundSettings s;
  s.loginItemSetUp = true;
  s.dontRunInBackground = true;
  ASSERT_TRUE(save_background_settings(data_, s));
  start(TrayHost::Absent);
  app_->user_closes("main");
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(notices_, 0);
}

// A pipeline window whose page holds edits back asks it to save them and goes only once it has
// answered (or its time is up); one whose page doesn't listen goes at once.
TEST_F(AppRun, APipelineWindowGoesOnceItsPageHasSaved) {
  using shell::kEventListen;
  start(TrayHost::Present);
  shell::WindowSettings w;
  w.label = "pipeline-p1";
  ASSERT_TRUE(app_->create_window(w));
  ASSERT_TRUE(
      app_->call("pipeline-p1", kEventListen, {{"event", "app_save_pending"}, {"handler", 1}}).ok);

  app_->user_closes("pipeline-p1");
  ASSERT_TRUE(app_->window("pipeline-p1"));
  // The event carries a round number, which the page has to send back with app_pending_saved. An
  // answer counts only with that round and from the window that was asked.
  std::optional<std::uint64_t> round;
  for (const auto& d : app_->deliveries())
    if (d.event == "app_save_pending" && d.label == "pipeline-p1")
      round = d.payload.at("round").get<std::uint64_t>();
  ASSERT_TRUE(round);
  // A second close while it saves changes nothing.
  app_->user_closes("pipeline-p1");
  EXPECT_TRUE(app_->window("pipeline-p1"));
  // Another window's answer is not this page's.
  ASSERT_TRUE(app_->call("main", "app_pending_saved", {{"round", *round}}).ok);
  EXPECT_TRUE(app_->window("pipeline-p1"));
  ASSERT_TRUE(app_->call("pipeline-p1", "app_pending_saved", {{"round", *round}}).ok);
  EXPECT_FALSE(app_->window("pipeline-p1"));
  EXPECT_TRUE(main_visible());

  // This window never registers for app_save_pending, so its close has nothing to wait for.
  w.label = "pipeline-p2";
  ASSERT_TRUE(app_->create_window(w));
  app_->user_closes("pipeline-p2");
  EXPECT_FALSE(app_->window("pipeline-p2"));
}

// Quit waits for the pages that hold edits; a page that never answers delays it only so long.
TEST_F(AppRun, QuitWaitsForThePagesToSave) {
  using shell::kEventListen;
  start(TrayHost::Present);
  shell::WindowSettings w;
  w.label = "pipeline-p1";
  ASSERT_TRUE(app_->create_window(w));
  ASSERT_TRUE(app_->call("main", kEventListen, {{"event", "app_save_pending"}, {"handler", 1}}).ok);
  ASSERT_TRUE(
      app_->call("pipeline-p1", kEventListen, {{"event", "app_save_pending"}, {"handler", 2}}).ok);
  app_->user_chooses_tray_item("talvick-tray-quit");
  EXPECT_FALSE(app_->exit_code());
  // Keeps each window's round by its label. Both pages have to answer before the application ends;
  // after the first answer alone there is still no exit code.
  std::map<std::string, std::uint64_t> rounds;
  for (const auto& d : app_->deliveries())
    if (d.event == "app_save_pending") rounds[d.label] = d.payload.at("round").get<std::uint64_t>();
  ASSERT_EQ(rounds.size(), 2u);
  ASSERT_TRUE(app_->call("main", "app_pending_saved", {{"round", rounds["main"]}}).ok);
  EXPECT_FALSE(app_->exit_code());
  // A second Quit meanwhile asks nothing more.
  app_->user_chooses_tray_item("talvick-tray-quit");
  // Still the two deliveries of the first Quit: choosing it again neither asks the pages anew nor
  // cuts the wait short.
  EXPECT_EQ(app_->deliveries().size(), 2u);
  ASSERT_TRUE(app_->call("pipeline-p1", "app_pending_saved", {{"round", rounds["pipeline-p1"]}}).ok);
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(background()->quitting);
}

TEST_F(AppRun, QuitGoesWithoutAPageThatNeverAnswers) {
  start(TrayHost::Present);
  ASSERT_TRUE(app_->call("main", shell::kEventListen,
                         {{"event", "app_save_pending"}, {"handler", 1}})
                  .ok);
  StderrCapture err;
  app_->user_chooses_tray_item("talvick-tray-quit");
  EXPECT_FALSE(app_->exit_code());
  // The wait for the page runs on real time, since nothing moves the manual clock here. The 20
  // seconds are only this test's upper bound; the loop ends as soon as an exit code appears.
  const auto waited_from = std::chrono::steady_clock::now();
  while (!app_->exit_code() && std::chrono::steady_clock::now() - waited_from < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A page that did not answer does not change the result: the code is 0, as after a normal Quit,
  // and the one line on standard error is the difference.
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(err.finish(), "app: a window didn't save its edits in time; it goes without them\n");
}

// Only the main window is hidden when it is closed. A window with another label, whose page holds
// nothing back, is really destroyed, and no hide notice is shown.
TEST_F(AppRun, ClosingAnotherWindowIsLeftToTheShell) {
  start(TrayHost::Present);
  shell::WindowSettings feed;
  feed.label = "feed-1";
  ASSERT_TRUE(app_->create_window(feed));
  app_->user_closes("feed-1");
  EXPECT_FALSE(app_->window("feed-1"));
  EXPECT_TRUE(main_visible());
  EXPECT_FALSE(app_->exit_code());
  EXPECT_EQ(notices_, 0);
}

TEST_F(AppRun, TheLastWindowGoingDoesNotEndTheApplication) {
  start(TrayHost::Present);
  // Destroys the window directly, without the close handler deciding anything. The application
  // stays, in line with the rule that an exit request without a code is refused while it is not
  // quitting.
  app_->destroy_window("main");
  EXPECT_FALSE(app_->exit_code());
}

// ---------------------------------------------------------------------------------------------
// The tray menu

TEST_F(AppRun, TraySettingsShowsTheWindowAndOpensTheSettings) {
  start(TrayHost::Present, {"--background"});
  ASSERT_FALSE(main_visible());
  clock_.set_wall(kNow + 5);
  app_->clear_records();
  app_->user_chooses_tray_item("talvick-tray-settings");
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(background()->window_shown);
  EXPECT_TRUE(background()->sampler_wake.woken());
  using shell::headless::WindowRequest;
  // The whole list is compared, so the order counts too: the window is shown first, then restored
  // from its minimized state, then focused.
  EXPECT_EQ(app_->requests(), (std::vector<WindowRequest>{{RequestKind::Show, "main"},
                                                          {RequestKind::Unminimize, "main"},
                                                          {RequestKind::Focus, "main"}}));
  auto events = app_->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "background_shown");
  // background_shown carries no target, while background_open_settings is addressed to the main
  // window. Their order is checked as well: the page hears that it is shown before it is asked for
  // the settings.
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].payload, nullptr);
  EXPECT_EQ(events[1].event, "background_open_settings");
  EXPECT_EQ(events[1].target, "main");
}

TEST_F(AppRun, TrayQuitEndsAndReleasesTheChannel) {
  auto claimed = platform::claim_channel_pipe(platform::ChannelKind::App);
  ASSERT_TRUE(claimed) << claimed.error().message();
  states_.manage(std::make_shared<Instance>(std::move(*claimed)));
  start(TrayHost::Present);
  // No page has registered for app_save_pending in this test, so Quit has nothing to wait for and
  // the exit code is there at once.
  app_->user_chooses_tray_item("talvick-tray-quit");
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(background()->quitting);
  EXPECT_TRUE(states_.get<Instance>()->stop.is_set());
  // A launch at this moment becomes the running copy once the listener has let go of the name.
  Launch next = claim_single_instance();
  EXPECT_EQ(next.outcome, LaunchOutcome::RunningCopy);
}

TEST_F(AppRun, OtherTrayIdsAreIgnored) {
  start(TrayHost::Present, {"--background"});
  app_->clear_records();
  // Tray ids are matched exactly: this one differs from the real id only in its capital letter and
  // must do nothing, and so must the empty id.
  app_->user_chooses_tray_item("talvick-tray-Open");
  app_->user_chooses_tray_item("");
  EXPECT_TRUE(app_->requests().empty());
  EXPECT_FALSE(app_->exit_code());
}

// Calls the exit handler directly, without setup. A request with a code goes ahead, both with no
// Background registered (0) and with one that is not quitting (3). A request without a code is
// refused until quitting is set.
TEST(ExitDecision, CodesAndQuittingGoAheadOthersAreRefused) {
  States states;
  shell::Builder none;
  HeadlessApp app(std::move(none));
  EXPECT_EQ(on_exit_requested(app, states, 0), shell::ExitDecision::Proceed);
  EXPECT_EQ(on_exit_requested(app, states, std::nullopt), shell::ExitDecision::Prevent);
  auto bg = std::make_shared<Background>(std::nullopt);
  states.manage(bg);
  EXPECT_EQ(on_exit_requested(app, states, std::nullopt), shell::ExitDecision::Prevent);
  EXPECT_EQ(on_exit_requested(app, states, 3), shell::ExitDecision::Proceed);
  bg->quitting = true;
  EXPECT_EQ(on_exit_requested(app, states, std::nullopt), shell::ExitDecision::Proceed);
}

// An empty builder has no main window, and no Background is registered either. The call has to
// return without a window request and without an event.
TEST(ShowMainWindow, WithoutAWindowNothingHappens) {
  States states;
  HeadlessApp app(shell::Builder{});
  show_main_window(app, states, OpenSettings::Yes);
  EXPECT_TRUE(app.requests().empty());
  EXPECT_TRUE(app.emitted().empty());
}

// ---------------------------------------------------------------------------------------------
// The commands of the topic, through the shell's permission check and the dispatcher

TEST_F(AppRun, Commands) {
  start(TrayHost::Present);
  using shell::headless::Answer;
  Answer a = app_->call("main", "app_info");
  ASSERT_TRUE(a.ok) << a.error;
  // The version is the one start() puts into the context. The other two values describe the
  // machine, so the expectation holds for Linux on x86_64.
  EXPECT_EQ(a.value, core::Json({{"version", "0.1.1"}, {"os", "linux"}, {"arch", "x86_64"}}));

  a = app_->call("main", "third_party_notices");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_NE(a.value.get<std::string>().find("OpenSSL"), std::string::npos);

  a = app_->call("main", "background_open_login_items");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Unsupported on this system");

  a = app_->call("main", "background_settings");
  ASSERT_TRUE(a.ok) << a.error;
  // The whole object is compared, so this also checks that there is no fileNotice when the file
  // was readable. The login value is on because this first start registered the item.
  EXPECT_EQ(a.value, core::Json({{"dontOpenAtLogin", false},
                                 {"dontRunInBackground", false},
                                 {"pauseThisComputer", true},
                                 {"login", "on"}}));

  a = app_->call("main", "background_set",
                 {{"change", {{"what", "dontOpenAtLogin"}, {"on", true}}}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["dontOpenAtLogin"], true);
  // Turning the setting on also takes the entry away that the first start wrote, so the login
  // value changes and the autostart file is gone.
  EXPECT_EQ(a.value["login"], "off");
  EXPECT_FALSE(fs::exists(autostart()));

  a = app_->call("main", "background_set", {{"change", {{"what", "sometimes"}, {"on", true}}}});
  EXPECT_FALSE(a.ok);
  // The message lists the accepted names, so a setting added to this command changes the expected
  // text.
  EXPECT_EQ(a.error,
            "invalid args `change` for command `background_set`: unknown variant `sometimes`, "
            "expected one of `dontOpenAtLogin`, `dontRunInBackground`, `pauseThisComputer`");
  a = app_->call("main", "background_set");
  EXPECT_EQ(a.error,
            "invalid args `change` for command `background_set`: command background_set missing "
            "required key change");

  // The flag is true after a start, so it is cleared by hand; otherwise the command would have no
  // visible effect on it.
  background()->page_on_screen = false;
  a = app_->call("main", "background_set_on_screen", {{"on", true}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, nullptr);
  EXPECT_TRUE(background()->page_on_screen);
  EXPECT_TRUE(background()->sampler_wake.woken());
  EXPECT_GT(background()->sampler_wake.last_wake_ms(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The cloud questions

// A key saved through the settings reaches the provider as the one authentication header of a
// prepared request's send, through the credentials the setup wires.
TEST_F(AppRun, ACloudSendCarriesTheKeySavedInTheSettings) {
  // Plays the provider's server: it gives the answer queued below and keeps the requests it
  // receives for the checks at the end.
  test::CloudPeer peer;
  start(TrayHost::Present);
  using shell::headless::Answer;
  // The blanks around the key are deliberate: the header checked at the end must carry it trimmed.
  Answer a = app_->call("main", "cloud_set_key", {{"provider", "gemini"}, {"key", " AIza-canary-71 "}});
  ASSERT_TRUE(a.ok) << a.error;
  a = app_->call("main", "cloud_set_settings", {{"provider", "gemini"}, {"keepIdentifiers", false}});
  ASSERT_TRUE(a.ok) << a.error;
  // The sampler thread is not started in this environment, so a snapshot with the manual clock's
  // time is stored by hand before the request is prepared.
  auto snapshot = std::make_shared<monitor::Snapshot>();
  snapshot->timestamp_ms = static_cast<std::uint64_t>(kNow);
  states_.get<monitor::LatestSnapshot>()->store(snapshot);
  a = app_->call("main", "cloud_prepare", {{"messages", {{{"role", "user"}, {"content", "Busy?"}}}}});
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(a.value["request"].is_object()) << a.value.dump();
  // The prepared request goes back to the page, so the key must not be in it; it is joined to the
  // request only when that is sent.
  EXPECT_EQ(a.value["request"].dump().find("AIza-canary-71"), std::string::npos);
  // Kept to show that the body sent later is exactly the one the page was given, with nothing
  // altered in between.
  const std::string body = a.value["request"]["body"].dump();

  peer.answer(test::CloudPeer::stream(ai::CloudProvider::Gemini, test::CloudStream{{"Not really."}}));
  Answer sent = app_->call("main", "cloud_send",
                           {{"requestId", a.value["request"]["id"]}, {"chatId", "c1"}, {"skipPreviewFromNow", false}});
  ASSERT_TRUE(sent.ok) << sent.error;
  const auto got = peer.server().requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, body);
  // Collects all three header names and not just the expected one, so a second authentication
  // header would fail the comparison too.
  std::vector<std::pair<std::string, std::string>> auth;
  for (const auto& [name, value] : got[0].header_lines)
    if (name == "authorization" || name == "x-api-key" || name == "x-goog-api-key") auth.emplace_back(name, value);
  EXPECT_EQ(auth, (std::vector<std::pair<std::string, std::string>>{{"x-goog-api-key", "AIza-canary-71"}}));
  // The events sent to the pages must not contain the key either.
  for (const auto& e : app_->emitted()) EXPECT_EQ(e.payload.dump().find("AIza-canary-71"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The pipelines step

namespace engine = pipelines::engine;

TEST_F(AppRun, ThePipelinesStartWithTheirApprovalsWindowAndSounds) {
  write_text(data_ / "approvals-window.json", R"({"keep":100})");
  const fs::path sounds = root_ / "resources" / "sounds";
  write_text(sounds / "chime.wav", "RIFF");
  // Asked before start(), because an earlier test in this process may have set the folder already.
  // The last check of this test is then left out.
  const bool sounds_unset = !engine::sound_service().sound_folder();
  // The hook captures a local variable by reference, which holds because start() calls it before
  // this test returns.
  adjust_env_ = [&](SetupEnv& env) { env.sounds_folder = sounds; };
  start(TrayHost::Present);

  auto pipelines = states_.get<engine::Pipelines>();
  ASSERT_TRUE(pipelines);
  EXPECT_FALSE(pipelines->unavailable);
  EXPECT_TRUE(fs::is_regular_file(data_ / "pipelines.sqlite3"));
  // The run-history key went to the keychain the environment gave, on the key's own thread.
  engine::wait_for_history_key(*pipelines);
  auto entries = keychain_->entries();
  ASSERT_TRUE(entries.contains("pipelines-history-key"));
  EXPECT_EQ(entries["pipelines-history-key"].size(), 44u);

  // The approvals window's state is registered, read from its file and holds the live list.
  auto aw = states_.get<engine::ApprovalsWindowState>();
  ASSERT_TRUE(aw);
  EXPECT_EQ(aw->path, data_ / "approvals-window.json");
  EXPECT_EQ(aw->approvals(), pipelines->approvals_state);
  using shell::headless::Answer;
  Answer a = app_->call("main", "pipelines_approvals_prefs");
  ASSERT_TRUE(a.ok) << a.error;
  // The file gave only keep, so openInWindow shows its default here: a missing member does not
  // spoil the rest.
  EXPECT_EQ(a.value, core::Json({{"keep", 100}, {"openInWindow", true}}));

  // The sound folder is process-wide and kept once: only a first setting can be seen here.
  if (sounds_unset) {
    EXPECT_EQ(engine::sound_service().sound_folder(), sounds);
  }
}

TEST_F(AppRun, TheSoundsAndTheirMuteSwitchGoThroughThePipelinesStore) {
  start(TrayHost::Present);
  using shell::headless::Answer;
  Answer a = app_->call("main", "pipelines_sounds");
  ASSERT_TRUE(a.ok) << a.error;
  // The four members are system, supported, talvick and muted, each checked below; the count
  // catches one that is added.
  EXPECT_EQ(a.value.size(), 4u);
  EXPECT_EQ(a.value["system"], core::Json::array());
  EXPECT_EQ(a.value["supported"], true);
  // The size is taken from the built-in table, so the list can grow without a change here as long
  // as the chime stays first.
  ASSERT_EQ(a.value["talvick"].size(), engine::kBuiltInSounds.size());
  EXPECT_EQ(a.value["talvick"][0], core::Json({{"id", "chime"}, {"label", "Chime"}}));
  EXPECT_EQ(a.value["muted"], false);

  struct Case {
    bool muted;
  };
  // The order covers changes and repeats: on, on again, off, off again, and on once more. Setting
  // the value it already has must succeed and be reported the same way.
  for (const Case c : {Case{true}, Case{true}, Case{false}, Case{false}, Case{true}}) {
    SCOPED_TRACE(c.muted);
    a = app_->call("main", "pipelines_set_sounds_muted", {{"muted", c.muted}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, c.muted);
    a = app_->call("main", "pipelines_sounds");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["muted"], c.muted);
  }

  a = app_->call("main", "pipelines_set_sounds_muted");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error,
            "invalid args `muted` for command `pipelines_set_sounds_muted`: command "
            "pipelines_set_sounds_muted missing required key muted");
}

TEST_F(AppRun, TheStartGivesTheStepsTheMailPool) {
  start(TrayHost::Present);
  auto pipelines = states_.get<engine::Pipelines>();
  ASSERT_TRUE(pipelines && pipelines->host);
  // The host hands mail jobs on to the pool, which asks the accounts service about the account
  // (without the pool the host would answer that accounts aren't ready).
  auto answer = pipelines->host->account_call_typed("no-such-account", engine::mail::Address{});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "That account was removed.");
}

// The program as set up: the explanation of a site's discovery takes a turn of the local-AI queue
// and asks the model the settings choose, through Ollama's chat.
TEST_F(AppRun, TheLocalAiAnswersThroughTheQueueAndTheChosenModel) {
  test::FakeOllama ollama;
  test::FakeOllama::Model model;
  model.name = "qwen3:8b";
  model.size = 5'000'000'000;
  ollama.add_model(model);
  // The reply arrives in two pieces that form one JSON object only when joined, so the text has to
  // be put together before it is parsed.
  ollama.chat_pieces = {R"({"summary": "A weather site with one feed.",)", R"( "recommended": ["feed-0", "op-9"]})"};
  // Written before start(), because setup reads the AI settings once. The address in it leads the
  // local-AI client to the fake server.
  write_text(root_ / "config" / "app.talvick" / "settings.json",
             R"({"ollamaUrl": ")" + ollama.base() + R"(", "model": "qwen3:8b"})");
  start(TrayHost::Present);
  auto web = states_.get<pipelines::web::WebServices>();
  ASSERT_TRUE(web);
  {
    // Puts a finished discovery with a single proposal, feed-0, straight into the web services, so
    // the command has something to explain without any site being visited.
    pipelines::web::SiteDiscovery found;
    found.site = "https://weather.example";
    found.title = "Garden Weather";
    found.proposals.push_back({{"id", "feed-0"}, {"typeId", "web.feed.new_item"}, {"label", "New item in Garden news"}});
    **web->last_discovery.lock() = found;
  }
  shell::headless::Answer a = app_->call("main", "pipelines_explain_discovery");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["summary"], "A weather site with one feed.");
  // The model also recommended op-9, which is not among the proposals found, so it is dropped from
  // the answer.
  EXPECT_EQ(a.value["recommended"], core::Json::array({"feed-0"}));
  std::vector<std::string> models;
  for (const auto& r : ollama.requests())
    if (r.target == "/api/chat") models.push_back(core::parse_json(r.body).value().value("model", ""));
  // One entry means that a single chat request was made, and that it named the model from the
  // settings file.
  EXPECT_EQ(models, std::vector<std::string>{"qwen3:8b"});
}

TEST_F(AppRun, WithoutADataFolderThePipelinesAreDisabledAndSetupGoesOn) {
  // The hook runs after start() has filled in the folder, so this stands for a system where the
  // data folder can't be resolved.
  adjust_env_ = [](SetupEnv& env) { env.data_folder.reset(); };
  StderrCapture err;
  start(TrayHost::Present);
  const std::string out = err.finish();
  EXPECT_NE(out.find("pipelines disabled: no app data directory: "), std::string::npos) << out;

  auto pipelines = states_.get<engine::Pipelines>();
  ASSERT_TRUE(pipelines);
  // The state is registered even so. Commands can then find it and answer with the reason, instead
  // of failing because no such state exists.
  EXPECT_TRUE(pipelines->unavailable);
  auto aw = states_.get<engine::ApprovalsWindowState>();
  ASSERT_TRUE(aw);
  EXPECT_FALSE(aw->path);
  // Nothing asked the keychain: without a database there is no history to key.
  EXPECT_EQ(keychain_->calls(), 0);

  using shell::headless::Answer;
  Answer a = app_->call("main", "pipelines_sounds");
  ASSERT_TRUE(a.ok) << a.error;
  // Reading still works and gives the unmuted default; changing the switch needs the store, so the
  // next call is refused with the reason.
  EXPECT_EQ(a.value["muted"], false);
  a = app_->call("main", "pipelines_set_sounds_muted", {{"muted", true}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("Pipelines are unavailable: no app data directory: ", 0), 0u) << a.error;
  // The steps after the pipelines still ran.
  EXPECT_TRUE(fs::exists(autostart()));
}

TEST_F(AppRun, CommandsThatNeedBackgroundBeforeItExists) {
  shell::Context context;
  context.windows = {main_window_settings()};
  context.permissions = resolve_permissions();
  // start() is not used here: the application is built, but its event loop never begins, so setup
  // does not run and no Background is registered.
  env_ = std::make_unique<SetupEnv>(SetupEnv{states_, runtime_, {}, clock_});
  app_ = std::make_unique<HeadlessApp>(application_builder(context, states_, runtime_, *env_));
  auto a = app_->call("main", "background_settings");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error,
            "state not managed for field `background` on command `background_settings`: the state "
            "was never registered");
  // Commands that need no state work.
  EXPECT_TRUE(app_->call("main", "app_info").ok);
}

}  // namespace
}  // namespace talvick::app
