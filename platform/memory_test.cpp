#include "platform/memory.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace talvick::platform {
namespace {

constexpr const char* kInPrivateCopy = "TALVICK_TRIM_TEST_COPY";

std::string own_program() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

// Resident pages of this test program's own file mappings, in kB.
long program_file_resident_kib() {
  const std::string program = own_program();
  if (program.empty()) return -1;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  long kib = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      ours = line.size() >= program.size() && line.compare(line.size() - program.size(), program.size(), program) == 0;
    } else if (ours && line.starts_with("Rss:")) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

void check_trim_in_this_process() {
  const long before = program_file_resident_kib();
  ASSERT_GT(before, 0);
  const TrimmedMemory trimmed = trim_idle_memory();
  EXPECT_GT(trimmed.code_bytes, 0u);
  const long after = program_file_resident_kib();
  // The kernel may keep pages it can't page out yet (and this code runs from some of them).
  EXPECT_LT(after, before);
  // Code paged out comes back when it runs again.
  EXPECT_GT(trim_idle_memory().code_bytes, 0u);
}

// The kernel pages out only pages no other process maps, and the test runner starts this same
// program many times at once; so the measurement runs in a private copy of the program, which
// nothing else maps.
TEST(TrimIdleMemory, PagesOutTheProgramsCodeAndKeepsWorking) {
  if (std::getenv(kInPrivateCopy)) {
    check_trim_in_this_process();
    return;
  }
  const std::filesystem::path program = own_program();
  ASSERT_FALSE(program.empty());
  const std::filesystem::path copy =
      program.parent_path() / (program.filename().string() + ".trim-copy-" + std::to_string(::getpid()));
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  std::string filter = "--gtest_filter=TrimIdleMemory.PagesOutTheProgramsCodeAndKeepsWorking";
  std::string program_arg = copy.string();
  char* argv[] = {program_arg.data(), filter.data(), nullptr};
  ::setenv(kInPrivateCopy, "1", 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program_arg.c_str(), nullptr, nullptr, argv, environ);
  ::unsetenv(kInPrivateCopy);
  int status = -1;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  std::filesystem::remove(copy);
  ASSERT_EQ(spawned, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the private copy's check failed (status " << status << ")";
}

}  // namespace
}  // namespace talvick::platform
