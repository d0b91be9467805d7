// The desktop side of the network helper's installation: whether its system service is
// installed, and running the helper program as root for a change to it.
//
// The helper runs as a systemd service from the unit file "talvick-nethelper.service"; changes
// to it (install, uninstall, a user's permission) go through the helper program beside Talvick,
// started through pkexec so that the desktop asks for an administrator's consent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::connections {

inline constexpr std::string_view kHelperProgram = "talvick-nethelper";
inline constexpr std::string_view kHelperUnitFile = "/etc/systemd/system/talvick-nethelper.service";
// "<pid> <capture>" while the service runs; the service writes it and removes it when it stops.
inline constexpr std::string_view kHelperPidFile = "/run/talvick-nethelper.pid";
inline constexpr std::chrono::seconds kHelperTimeLimit{120};

// Where the helper's files are and how it is run as root: the live system's paths and pkexec,
// unless a whole-program test (talvick-e2e, which runs as root) sets another root folder and the
// helper program to run directly. The shipped program never sets it.
struct HelperTestSetup {
  std::filesystem::path root;     // the helper's TALVICK_NETHELPER_ROOT
  std::filesystem::path program;  // the helper program, run without pkexec
  bool count_loopback = false;    // the service counts loopback traffic (tests make no other)
};
void set_helper_test_setup(HelperTestSetup setup);
void clear_helper_test_setup();
[[nodiscard]] const std::optional<HelperTestSetup>& helper_test_setup();
// The unit file, pid file and socket of this run (under the test root when one is set).
[[nodiscard]] std::filesystem::path helper_unit_file();
[[nodiscard]] std::filesystem::path helper_pid_file();
[[nodiscard]] std::filesystem::path helper_socket();

enum class HelperServiceState {
  NotInstalled,  // no unit file
  Stopped,
  Running,
  Other,  // installed, its state unknown
};

// The helper service as this computer has it: not installed without its unit file; running
// while the process its pid file names is there; stopped otherwise.
[[nodiscard]] HelperServiceState helper_service_state(
    const std::filesystem::path& unit_file = helper_unit_file(),
    const std::filesystem::path& pid_file = helper_pid_file());
// The running service's process id, from its pid file; none when it isn't running.
[[nodiscard]] std::optional<std::uint32_t> helper_service_pid(
    const std::filesystem::path& pid_file = helper_pid_file());

// The word the user interface reads for a state: "notInstalled", "stopped", "running" or "other".
[[nodiscard]] std::string_view helper_state_word(HelperServiceState state);

// The helper program in `dir` (Talvick's own folder): a regular file of more than 0 bytes named
// talvick-nethelper, not a symbolic link; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> find_helper_program(
    const std::filesystem::path& dir);
// The same beside the running program; none when its folder can't be read.
[[nodiscard]] std::optional<std::filesystem::path> find_helper_program();

// Runs the helper program beside Talvick as root with `args` (split at spaces) and waits at most
// two minutes for it; only a helper file and folder that nobody but root can change are run.
// Success when it ends with 0; otherwise a sentence for the user.
[[nodiscard]] core::Status run_helper_elevated(std::string_view args);

// What the user is told for the exit code of an elevated helper run: pkexec's own codes for a
// dismissed or refused prompt, then the helper's (2 to 5); empty for 0.
[[nodiscard]] std::string_view helper_exit_text(int code);

// The helper operations that the uninstall clean-up uses, so that tests can stand in for the
// service manager and the administrator prompt.
class NetHelper {
 public:
  virtual ~NetHelper() = default;
  [[nodiscard]] virtual HelperServiceState state() = 0;
  [[nodiscard]] virtual core::Status run_elevated(std::string_view args) = 0;
};

// The real service manager and helper program.
[[nodiscard]] std::unique_ptr<NetHelper> system_net_helper();

}  // namespace talvick::connections
