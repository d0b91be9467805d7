// The helper's command line: install and uninstall (run as root through pkexec by the desktop),
// status, start and stop, run (the service itself), console (the same in a terminal) and trace
// (each socket's traffic as it happens, printed).
//
// Every file lives under a root folder: "/" normally, TALVICK_NETHELPER_ROOT for tests (pkexec
// clears the environment, so only root itself can point it elsewhere).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::netsvc {

inline constexpr std::string_view kUsage =
    "usage: talvick-nethelper install --user <uid> | uninstall [--user <uid>] | status | start | "
    "stop | console [--loopback] [--capture bpf|sock_diag] | trace [seconds] [--capture "
    "bpf|sock_diag] | run";

struct Paths {
  std::filesystem::path root;
  std::filesystem::path unit;       // the systemd unit
  std::filesystem::path program;    // the installed copy
  std::filesystem::path allowed;    // the allowed users, one uid a line
  std::filesystem::path socket;
  std::filesystem::path pid_file;   // "<pid> <capture>" while the service runs
};
[[nodiscard]] Paths paths_under(const std::filesystem::path& root);
[[nodiscard]] Paths current_paths();

// 1 to 10 decimal digits, at most 4294967294 (the kernel's "no user" is refused).
[[nodiscard]] bool looks_like_uid(std::string_view text);
// The valid entries of the file in order; an unreadable file reads as none.
[[nodiscard]] std::vector<std::uint32_t> read_allowed_users(const std::filesystem::path& file);

// The running service's pid and capture, from its pid file when that process is alive.
struct Running {
  std::uint32_t pid = 0;
  std::string capture;
};
[[nodiscard]] std::optional<Running> running_service(const Paths& paths);

[[nodiscard]] int netsvc_main(const std::vector<std::string>& args);

}  // namespace talvick::netsvc
