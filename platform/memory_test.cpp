#include "platform/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace talvick::platform {
namespace {

// Resident pages of this test program's own file mappings, in kB.
long program_file_resident_kib() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  const std::string program(exe, static_cast<std::size_t>(n));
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

TEST(TrimIdleMemory, PagesOutTheProgramsCodeAndKeepsWorking) {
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

}  // namespace
}  // namespace talvick::platform
