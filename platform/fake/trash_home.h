// For tests that move files to the Trash. GIO reads HOME and XDG_DATA_HOME once per process, so
// such a test runs again in a child process of the test program, whose HOME is a folder of the
// test (XDG_DATA_HOME its "data" folder): the user's own Trash is never touched.
//
//   TEST(Suite, Name) {
//     auto home = fake::trash_child_home();
//     if (!home) {  // the test program the runner started
//       TempFolder folder;
//       auto ran = fake::run_in_trash_home("Suite.Name", folder.path);
//       ASSERT_TRUE(ran) << ran.error().message;
//       return;
//     }
//     ASSERT_EQ(platform::home_trash(), *home / "data" / "Trash");
//     …  // the child: trash files here
//   }
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

extern char** environ;

namespace talvick::platform::fake {

inline constexpr std::string_view kTrashHomeVariable = "TALVICK_TEST_TRASH_HOME";

// In the child: its home folder (and a mark there that the test ran); none in the program that
// the test runner started.
inline std::optional<std::filesystem::path> trash_child_home() {
  const char* home = std::getenv(std::string(kTrashHomeVariable).c_str());
  if (!home || !*home) return std::nullopt;
  std::filesystem::path path(home);
  std::ofstream(path / "child-ran") << "yes\n";
  return path;
}

// Runs the test `full_name` ("Suite.Name") of this test program again in a child process whose
// home is `home`; the child's output goes to ours. Fails unless the child ran it and passed.
inline core::Status run_in_trash_home(const std::string& full_name,
                                      const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    // No sharding or report file of the runner's: the child runs just this one test.
    if (name == "HOME" || name == "XDG_DATA_HOME" || name == kTrashHomeVariable ||
        name.starts_with("GTEST_"))
      continue;
    env.emplace_back(text);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back(std::string(kTrashHomeVariable) + "=" + home.string());
  std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + full_name};

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data());
      err != 0)
    return core::fail("the test's child process didn't start (error " + std::to_string(err) + ")");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::fail("the test's child process was lost");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return core::fail("the test failed in its child process (status " + std::to_string(status) +
                      ")");
  std::error_code ec;
  if (!std::filesystem::exists(home / "child-ran", ec))
    return core::fail("the child process didn't run " + full_name);
  return {};
}

}  // namespace talvick::platform::fake
