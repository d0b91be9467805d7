/*
 * Checks the network helper from the file on disk up to the commands the window calls. The lower
 * tests hand temporary paths to the lookup functions, so they see how a program file, a unit file
 * and a pid file turn into a service state. The status tests then follow that state, with at most
 * one query, into the word shown to the user. The last test goes through the commands themselves
 * and replaces the helper's shared setup while it runs, so it has to put it back.
 */
#include "app/net_helper_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/peer_process.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/temp_dir.h"

namespace talvick::app {
namespace {

namespace fs = std::filesystem;
using connections::HelperServiceState;
using core::Json;

TEST(NetHelper, TheHelperProgramIsANonEmptyFileBesideTalvick) {
  test::TempDir dir;
  const fs::path helper = dir.path() / "talvick-nethelper";
  EXPECT_FALSE(connections::find_helper_program(dir.path()));
  // The temporary stream creates the file and leaves it at zero bytes, which must not pass for a
  // program.
  std::ofstream(helper).close();  // empty
  EXPECT_FALSE(connections::find_helper_program(dir.path()));
  // The stream is destroyed at the end of this statement, so the bytes are on disk before the
  // lookup reads the size.
  std::ofstream(helper) << "#!/bin/sh\n";
  EXPECT_EQ(connections::find_helper_program(dir.path()), helper);

  // A link or a folder of that name is not the helper.
  test::TempDir other;
  // The link points at the helper just accepted above, so being a link is the only thing that can
  // rule it out.
  fs::create_symlink(helper, other.path() / "talvick-nethelper");
  EXPECT_FALSE(connections::find_helper_program(other.path()));
  test::TempDir third;
  fs::create_directory(third.path() / "talvick-nethelper");
  EXPECT_FALSE(connections::find_helper_program(third.path()));
}

TEST(NetHelper, StatusWords) {
  struct Case {
    bool available;
    HelperServiceState state;
    const char* word;
  };
  // No query is passed here, and an empty std::function tests false, so Running keeps its plain
  // word and nothing is asked of a service.
  for (const Case& c : {Case{false, HelperServiceState::NotInstalled, "notInstalled"},
                        Case{true, HelperServiceState::Stopped, "stopped"},
                        Case{true, HelperServiceState::Running, "running"},
                        Case{true, HelperServiceState::Other, "other"}})
    EXPECT_EQ(net_helper_status_json(c.available, c.state),
              (Json{{"applicable", true}, {"available", c.available}, {"state", c.word}}));
}

// The evidence is added one piece at a time: no unit file means NotInstalled, a unit file alone
// means Stopped, and only a pid file that passes each check makes it Running.
TEST(NetHelper, RunningIsAPidFileOfRootNamingALiveProcess) {
  test::TempDir dir;
  const fs::path unit = dir.path() / "talvick-nethelper.service";
  const fs::path pid = dir.path() / "talvick-nethelper.pid";
  EXPECT_EQ(connections::helper_service_state(unit, pid), HelperServiceState::NotInstalled);
  std::ofstream(unit) << "[Service]\n";
  EXPECT_EQ(connections::helper_service_state(unit, pid), HelperServiceState::Stopped);
  if (::geteuid() != 0) GTEST_SKIP() << "only root's pid file counts";
  // A live process that is something else: a pid file the helper left when it died.
  std::ofstream(pid) << ::getpid() << " sock_diag\n";
  // The test's own pid is alive and the file belongs to root, so the process's name is what keeps
  // this at Stopped.
  EXPECT_EQ(connections::helper_service_state(unit, pid), HelperServiceState::Stopped);
  // A process named as the helper is.
  fs::copy_file("/bin/sleep", dir.path() / "talvick-nethelper");
  // A copy of sleep under the helper's name gives a live process with the right name; 30 seconds
  // outlasts the checks below.
  test::Peer helper({(dir.path() / "talvick-nethelper").string(), "30"});
  // Leaves the child time to be running under the copied name before its pid is looked up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream(pid) << helper.pid() << " sock_diag\n";
  EXPECT_EQ(connections::helper_service_state(unit, pid), HelperServiceState::Running);
  EXPECT_EQ(connections::helper_service_pid(pid), static_cast<std::uint32_t>(helper.pid()));
  // Another user's file doesn't count, and neither does a process that has gone.
  ASSERT_EQ(::chown(pid.c_str(), 1, 1), 0);
  // The process is the one that counted as Running a moment ago; only the file's owner has
  // changed.
  EXPECT_EQ(connections::helper_service_state(unit, pid), HelperServiceState::Stopped);
  // Root owns the file again, so the next Stopped can come only from the pid written into it.
  // Rewriting an existing file keeps its owner.
  ASSERT_EQ(::chown(pid.c_str(), 0, 0), 0);
  // This number fits a signed 32-bit pid but lies above the 4194304 that Linux allows at most, so
  // no process can have it.
  std::ofstream(pid) << "2147483600 sock_diag\n";  // gone
  EXPECT_EQ(connections::helper_service_state(unit, pid), HelperServiceState::Stopped);
}

TEST(NetHelper, ARunningServiceThatRefusesThisUserIsNotAllowed) {
  using connections::HelperError;
  using connections::HelperErrorKind;
  struct Case {
    HelperServiceState state;
    std::optional<HelperErrorKind> failure;  // none: the query answers
    const char* word;
  };
  // Only Running together with NotAllowed changes the word. Other failures, and an answer, leave
  // "running", and a stopped service stays "stopped" even though its query would have refused.
  for (const Case& c : {Case{HelperServiceState::Running, HelperErrorKind::NotAllowed, "notAllowed"},
                        Case{HelperServiceState::Running, HelperErrorKind::NotRunning, "running"},
                        Case{HelperServiceState::Running, HelperErrorKind::Other, "running"},
                        Case{HelperServiceState::Running, std::nullopt, "running"},
                        Case{HelperServiceState::Stopped, HelperErrorKind::NotAllowed, "stopped"}}) {
    // Counts the calls to show that the service is asked exactly once when it runs and not at all
    // otherwise.
    int queries = 0;
    const HelperQuery query =
        [&]() -> std::expected<connections::CountersResponse, HelperError> {
      ++queries;
      if (c.failure) return std::unexpected(HelperError{*c.failure, "x"});
      return connections::CountersResponse{};
    };
    EXPECT_EQ(net_helper_status_json(true, c.state, query)["state"], c.word) << c.word;
    EXPECT_EQ(queries, c.state == HelperServiceState::Running ? 1 : 0);
  }
}

TEST(NetHelper, WhatEachExitCodeTells) {
  struct Case {
    int code;
    std::string_view text;
  };
  for (const Case& c : {Case{0, ""},
                        Case{126, "The administrator prompt was declined, so nothing changed."},
                        Case{127, "The administrator prompt was declined, so nothing changed."},
                        Case{2, "The helper needs administrator rights"},
                        Case{3, "Couldn't copy the helper into its system folder"},
                        Case{4, "Couldn't register the system service"},
                        Case{5, "The service was installed but didn't start"},
                        Case{1, "The helper reported an unexpected error"},
                        Case{7, "The helper reported an unexpected error"}})
    EXPECT_EQ(connections::helper_exit_text(c.code), c.text) << c.code;
}

TEST(NetHelper, WithoutTheHelperProgramNothingAsksForAnAdministrator) {
  // No helper where the program looks for it, and no helper service on this computer.
  test::TempDir root;
  connections::set_helper_test_setup({root.path(), root.path() / "talvick-nethelper", false});
  // The destructor puts the setup back even when a failed assertion leaves the test early.
  // Declared before the commands object, it runs after that object is destroyed and before the
  // temporary folder goes.
  struct Clear {
    ~Clear() { connections::clear_helper_test_setup(); }
  } clear;
  test::PipelinesCommands c;
  EXPECT_EQ(c.ok("net_helper_status"),
            (Json{{"applicable", true}, {"available", false}, {"state", "notInstalled"}}));
  const std::string missing =
      "talvick-nethelper wasn't found next to Talvick. Reinstall Talvick to get it.";
  // The error from run_helper_elevated is passed on by TRY as the command's refusal, so both
  // commands give the same text.
  EXPECT_EQ(c.refused("install_net_helper"), missing);
  EXPECT_EQ(c.refused("uninstall_net_helper"), missing);
}

}  // namespace
}  // namespace talvick::app
