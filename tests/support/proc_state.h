// A process's state as /proc/<pid>/stat gives it, for tests that wait on processes that aren't
// their children (or that hold one still).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace talvick::test {

// The text of /proc/<pid>/<name>; empty when the process is gone or the file can't be read.
inline std::string proc_file(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The state letter ('R', 'S', 'T', 'Z', …); '\0' when the process is gone or its stat can't be read.
inline char process_state(pid_t pid) {
  const std::string text = proc_file(pid, "stat");
  // The name in parentheses may hold anything, so the state is read after the last ')'.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Gone, or a zombie waiting for its parent to reap it.
inline bool process_gone(pid_t pid) {
  const char state = process_state(pid);
  return state == '\0' || state == 'Z';
}

}  // namespace talvick::test
