// The "--mcp" bridge in a child process of the test (forked, so it runs this build's bridge code
// without the program around it), its standard input and output on pipes: the test writes the
// AI app's lines with pauses between them, closes the input and reads everything the bridge
// wrote until it ends.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mcp_server/bridge/bridge.h"

namespace talvick::test {

struct TimedLine {
  std::chrono::milliseconds pause_before{0};
  std::string line;  // with its line feed
};

struct BridgeRun {
  std::string output;
  int status = -1;  // the child's wait status
};

// Runs the bridge over `lines` (the environment as the caller set it) and gives what it wrote
// within `limit` after the input ended.
inline BridgeRun run_forked_bridge(const std::vector<TimedLine>& lines,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  BridgeRun run;
  int in[2], out[2];
  if (::pipe(in) != 0) return run;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return run;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::_exit(mcp_server::bridge::mcp_bridge_main());
  }
  ::close(in[0]);
  ::close(out[1]);
  for (const auto& l : lines) {
    std::this_thread::sleep_for(l.pause_before);
    if (::write(in[1], l.line.data(), l.line.size()) != static_cast<ssize_t>(l.line.size())) break;
  }
  // Answers to the last line may still be on their way: read until the bridge ends.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool closed_input = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // The input stays open a moment so that a late answer isn't cut off by the end of input.
    const int ready = ::poll(&p, 1, closed_input ? static_cast<int>(left.count()) : 300);
    if (ready == 0 && !closed_input) {
      ::close(in[1]);
      closed_input = true;
      continue;
    }
    if (ready <= 0) break;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  if (!closed_input) ::close(in[1]);
  ::close(out[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, &run.status, 0);
  return run;
}

}  // namespace talvick::test
