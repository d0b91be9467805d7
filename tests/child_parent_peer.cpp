// The middle process of the killed-parent test: starts a long-running grandchild through
// platform::start_child, prints its pid on one line and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "platform/child_process.h"

int main() {
  auto child = talvick::platform::start_child(
      {.program = "/bin/sleep", .args = {"1000"}, .env = {}, .cwd = {}});
  if (!child) {
    std::printf("error %s\n", child.error().message.c_str());
    return 1;
  }
  std::printf("%d\n", (*child)->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
