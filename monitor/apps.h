// Processes into apps: the app a program belongs to and its display name, the two classifiers
// (the local AI runtime, critical system processes) and the grouping of one tick's rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "monitor/snapshot.h"

namespace talvick::monitor {

// The names the installed desktop entries give their programs: program file name → Name=.
class DesktopNames {
 public:
  DesktopNames() = default;
  // Reads <folder>/applications/**.desktop of each data folder, the first folder first; the
  // first entry that names a program wins. Hidden entries are passed over. An Exec program that
  // is a link counts under its own file name and under the file it leads to.
  static DesktopNames load(const std::vector<std::filesystem::path>& data_folders);
  // $XDG_DATA_HOME (~/.local/share) then $XDG_DATA_DIRS (/usr/local/share:/usr/share).
  static std::vector<std::filesystem::path> standard_folders();

  [[nodiscard]] const std::string* find(std::string_view program_file) const;
  [[nodiscard]] std::size_t size() const { return names_.size(); }

 private:
  std::unordered_map<std::string, std::string> names_;
};

// The program named by a desktop entry's Exec line: its first word after "env" and VAR=value
// words, quotes removed; empty when there is none.
[[nodiscard]] std::string exec_program(std::string_view exec);

// The app a process belongs to: the program's file name (the exe's, else the process name),
// looked up lower-cased in the table of well-known programs, else in the desktop entries, else
// the file name itself. Without a program file, " Helper" and what follows is cut from the name.
[[nodiscard]] std::string normalise_app_name(std::string_view name,
                                             const std::optional<std::string>& exe,
                                             const DesktopNames& desktop);

// Part of the local AI runtime: an Ollama server or runner from an "ollama" folder or file.
[[nodiscard]] bool is_ollama_process(std::string_view name, const std::optional<std::string>& exe);

// A process the system can't run without: pid 1, the init, session, display and bus daemons,
// run from a system folder (or with no readable program file).
[[nodiscard]] bool is_critical_system_process(std::uint32_t pid, std::string_view name,
                                              const std::optional<std::string>& exe);

// Whether a program runs from one of this system's own program places: no path or an empty one,
// or a path under /usr/lib/systemd/, /usr/libexec/, /lib/systemd/, /sbin/ or /usr/sbin/. Such
// programs are started again by the system when needed, so quitting or ending them never helps.
[[nodiscard]] bool is_protected_system_path(std::optional<std::string_view> path);

// The renderer client id of a browser renderer, from its command line.
[[nodiscard]] std::optional<std::uint32_t> renderer_client_id(const std::vector<std::string>& args);

// Groups the rows into apps (self first by parent chain, then the AI runtime, then by name),
// with their sums and flags, in app order.
[[nodiscard]] std::vector<AppUsage> group_processes_into_apps(std::vector<ProcessInfo> rows,
                                                              std::uint32_t own_pid,
                                                              const DesktopNames& desktop);

}  // namespace talvick::monitor
