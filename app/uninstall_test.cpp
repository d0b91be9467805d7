/*
 * Checks the uninstall clean-up from two sides. Some tests run the built program as a child
 * process and judge its exit code, its standard error and the files left behind; others call
 * uninstall_cleanup in this process with a fake or a real network helper. The fixture points the
 * home and config variables into a temporary folder first, and both the child and the in-process
 * path lookups read those variables, so they agree on where registrations lie.
 */
#include "app/uninstall.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/files.h"
#include "platform/native_messaging.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  // -1 is none of the clean-up's own codes (0, 1 and 2), so it can't pass for a result.
  int code = -1;
  std::string stderr_text;
};

// Creates the missing parent folders and replaces what an existing file held.
void touch(const fs::path& path, std::string_view bytes = "{}") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A home of the test's own: the browsers' folders and the autostart folder under its config.
class Uninstall : public ::testing::Test {
 protected:
  // Changes this process's own environment; std::system hands it on to the child, and manifests()
  // resolves its paths from it here.
  void SetUp() override {
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_CONFIG_HOME", config().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("APPDATA", std::nullopt);
    env_.set("LOCALAPPDATA", std::nullopt);
  }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path autostart() const { return config() / "autostart" / "app.talvick.desktop"; }
  std::vector<fs::path> manifests() const {
    return platform::chrome_host_locations().value().manifests;
  }

  // The program itself in the mode, with this test's environment.
  Outcome run_program() const {
    const fs::path err = dir_.path() / "stderr.txt";
    // The single quotes keep spaces in either path from splitting the shell command; a path must
    // hold no single quote itself.
    const std::string command = std::string("'") + TALVICK_PROGRAM + "' --uninstall-cleanup 2>'" +
                                err.string() + "'";
    int status = std::system(command.c_str());
    Outcome out;
    // std::system gives a wait status, not the exit code: on Linux an exit with 1 arrives as 256
    // and is decoded to 1. Anything but a normal exit becomes -1.
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.stderr_text = core::read_file(err).value_or("");
    return out;
  }

  test::TempDir dir_{"talvick-uninstall-"};
  test::ScopedEnv env_;
};

TEST_F(Uninstall, TheBrowsersFoldersAndBothHostNames) {
  auto m = manifests();
  ASSERT_EQ(m.size(), 2 * platform::chrome_host_locations()->browser_folders.size());
  // Each browser folder holds two manifests, one per host name, so two browsers give four. ASSERT
  // ends the test here if there are fewer, before m[3] is read.
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0], config() / "google-chrome/NativeMessagingHosts/app.talvick.tabs.json");
  EXPECT_EQ(m[1], config() / "google-chrome/NativeMessagingHosts/com.orvane.tabs.json");
  EXPECT_EQ(m[2], config() / "chromium/NativeMessagingHosts/app.talvick.tabs.json");
  EXPECT_EQ(m[3], config() / "chromium/NativeMessagingHosts/com.orvane.tabs.json");
}

TEST_F(Uninstall, NothingRegisteredIsSilentAndZero) {
  Outcome out = run_program();
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stderr_text, "");
}

TEST_F(Uninstall, RemovesEveryRegistrationAndLeavesTheDataAlone) {
  for (const auto& m : manifests()) touch(m);
  // Another program's manifest in the same folder, to show that the clean-up goes by file name and
  // doesn't empty the folder.
  touch(config() / "google-chrome/NativeMessagingHosts/other.host.json");
  touch(autostart(), "[Desktop Entry]\nExec=talvick --background\n");
  const fs::path data = dir_.path() / "data" / "app.talvick";
  touch(data / "settings.json", R"({"a":1})");
  touch(data / "pipelines.sqlite3", "db");

  Outcome out = run_program();
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_EQ(out.stderr_text, "");
  for (const auto& m : manifests()) EXPECT_FALSE(fs::exists(m)) << m;
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_TRUE(fs::exists(config() / "google-chrome/NativeMessagingHosts/other.host.json"));
  EXPECT_EQ(core::read_file(data / "settings.json").value_or(""), R"({"a":1})");
  EXPECT_TRUE(fs::exists(data / "pipelines.sqlite3"));
}

TEST_F(Uninstall, ALoginItemThatCannotBeRemovedIsOneLineAndOne) {
  // Turns the login item's path into a folder with a file in it, which a plain file removal can't
  // delete. Unlike permission bits, this also stops a test that runs as root.
  touch(autostart() / "inside.txt", "a folder in the file's place");
  for (const auto& m : manifests()) touch(m);
  Outcome out = run_program();
  EXPECT_EQ(out.code, 1);
  EXPECT_TRUE(out.stderr_text.starts_with("uninstall: ")) << out.stderr_text;
  EXPECT_EQ(std::count(out.stderr_text.begin(), out.stderr_text.end(), '\n'), 1)
      << out.stderr_text;
  // The other steps ran all the same.
  for (const auto& m : manifests()) EXPECT_FALSE(fs::exists(m));
}

// Records the arguments of each elevated run and answers with the failure the test has set. A run
// leaves state_ as it is, so the test alone decides whether the service counts as installed.
class FakeHelper final : public connections::NetHelper {
 public:
  connections::HelperServiceState state_ = connections::HelperServiceState::NotInstalled;
  std::optional<std::string> failure;
  std::vector<std::string> runs;
  connections::HelperServiceState state() override { return state_; }
  core::Status run_elevated(std::string_view args) override {
    runs.emplace_back(args);
    if (failure) return core::fail(*failure);
    return {};
  }
};

TEST_F(Uninstall, TheHelperStepRunsOnlyWhenItsServiceIsInstalled) {
  FakeHelper helper;
  EXPECT_EQ(uninstall_cleanup(helper), 0);
  EXPECT_TRUE(helper.runs.empty());

  // A stopped service is still an installed one: NotInstalled is the one state that skips the
  // step.
  helper.state_ = connections::HelperServiceState::Stopped;
  EXPECT_EQ(uninstall_cleanup(helper), 0);
  ASSERT_EQ(helper.runs.size(), 1u);
  EXPECT_EQ(helper.runs[0], "uninstall --user " + std::to_string(::getuid()));

  // A failing helper step is 2, also when an earlier step failed.
  helper.failure = "The administrator prompt was declined, so nothing changed.";
  // Makes the login item step fail too, which alone would give 1; the 2 below shows that the
  // helper's code wins.
  touch(autostart() / "inside.txt");
  testing::internal::CaptureStderr();
  EXPECT_EQ(uninstall_cleanup(helper), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("uninstall: network helper: The administrator prompt was declined, so "
                     "nothing changed.\n"),
            std::string::npos)
      << err;
}

// The real helper program, as root, under a folder of the test's own.
TEST_F(Uninstall, TheRealHelperIsRemovedWithThisUsersPermission) {
  // Built beside talvick, where the desktop looks for it.
  const fs::path program = fs::path(TALVICK_BINARY_DIR) / "app" / "talvick-nethelper";
  if (::geteuid() != 0) GTEST_SKIP() << "the helper is installed as root";
  if (!fs::exists(program)) GTEST_SKIP() << "talvick-nethelper isn't built";
  test::TempDir root{"talvick-uninstall-helper-"};
  connections::set_helper_test_setup({root.path(), program, false});
  // A failed ASSERT returns from the test at once, so a destructor does the clearing. Declared
  // after root, it runs before root's own destructor.
  struct Reset {
    ~Reset() { connections::clear_helper_test_setup(); }
  } reset;
  ASSERT_TRUE(connections::run_helper_elevated(fmt::format("install --user {}", ::getuid())));
  auto helper = connections::system_net_helper();
  ASSERT_EQ(helper->state(), connections::HelperServiceState::Running);

  EXPECT_EQ(uninstall_cleanup(*helper), 0);
  EXPECT_EQ(helper->state(), connections::HelperServiceState::NotInstalled);
  // Empty folders may stay, but no file of the installation may be left under the test's root.
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST(NetHelper, NoUnitFileIsNotInstalled) {
  test::TempDir dir;
  EXPECT_EQ(connections::helper_service_state(dir.path() / "talvick-nethelper.service"),
            connections::HelperServiceState::NotInstalled);
  // The file's presence is enough to change the answer, even with an empty section; which other
  // state comes back is left open.
  touch(dir.path() / "talvick-nethelper.service", "[Service]\n");
  EXPECT_NE(connections::helper_service_state(dir.path() / "talvick-nethelper.service"),
            connections::HelperServiceState::NotInstalled);
}

}  // namespace
}  // namespace talvick::app
