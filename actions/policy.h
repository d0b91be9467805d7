// What an AI may propose, what Talvick refuses to do, and every text of a proposal card.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/actions.h"
#include "monitor/snapshot.h"

namespace talvick::actions {

using monitor::AppUsage;
using monitor::ProcessInfo;

// The freedesktop Trash stands where the texts name the place a cleared cache goes.
inline constexpr std::string_view kTrash = "Trash";

// 999,999 → "1000 KB", 1,000,000 → "1 MB", 1,500,000,000 → "1.5 GB" (decimal units).
[[nodiscard]] std::string size_text(std::uint64_t bytes);
// The same units rounded half to even, with "at least " for a lower bound.
[[nodiscard]] std::string cache_size_text(std::uint64_t bytes, bool lower_bound);

struct ReopenInfo {
  std::string program;
  std::optional<std::string> script;
  friend bool operator==(const ReopenInfo&, const ReopenInfo&) = default;
};

// Why the app must not be asked to quit; none when it may.
[[nodiscard]] std::optional<std::string> quit_refusal(const AppUsage& app);
// The processes whose parent (and responsible process) lie outside the app, in app order; all
// of them when none does (a cycle).
[[nodiscard]] std::vector<const ProcessInfo*> root_processes(const std::vector<ProcessInfo>& ps);
// A program that runs scripts: py, python3.11, node, perl, ruby … by its file name.
[[nodiscard]] bool is_script_interpreter(std::string_view path);
// The path when it names a program file that can be started again: absolute, a regular file
// with an execute bit. None otherwise.
[[nodiscard]] std::optional<std::string> launchable_exe_path(std::string_view path);
// Reads the command line of a process now (none when gone); replaceable in tests.
using CommandLineReader = std::optional<std::vector<std::string>> (*)(std::uint32_t pid);
[[nodiscard]] std::optional<std::vector<std::string>> read_command_line(std::uint32_t pid);
// The script file a command line ran, when it names one (absolute, existing regular file).
[[nodiscard]] std::optional<std::string> script_of(const std::vector<std::string>& args);
[[nodiscard]] std::optional<ReopenInfo> reopen_info(const std::vector<ProcessInfo>& processes,
                                                    CommandLineReader read = read_command_line);

// The candidate list for an AI and the map from candidate id to target.
struct Candidates {
  core::Json json;  // sorted members: "clearCache", "quitApp", "turnOffStartupItem"
  std::map<std::string, ActionTarget> targets;
};
[[nodiscard]] Candidates build_candidates(const std::vector<AppUsage>& apps,
                                          std::string_view mention,
                                          const std::vector<StartupItem>& startup,
                                          const std::vector<CacheEntry>& caches);

struct ChosenTarget {
  ActionTarget target;
  std::string reason;
};
// Builds the cards of the chosen targets and stores them as waiting proposals (dropping those
// 600 s old first). A quit of an app that isn't in `apps` any more gives no card.
[[nodiscard]] std::vector<ActionProposal> make_proposals(
    Actions& actions, const std::vector<AppUsage>& apps, const std::vector<CacheEntry>& caches,
    const std::vector<ChosenTarget>& chosen, const std::optional<std::string>& from,
    CommandLineReader read = read_command_line);

}  // namespace talvick::actions
