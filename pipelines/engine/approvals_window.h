// The approvals window's preferences and shared state: how many cards the window keeps, whether
// it comes up on its own when something new waits, and the file approvals-window.json that
// remembers both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::engine {

// Fields in declared order, which is also the order of their JSON keys.
struct ApprovalsPrefs {
  // How many cards the window shows in all, waiting ones first. Commands set only 25, 50, 100 or
  // 200; a value read from the file is taken as stored.
  std::uint16_t keep = 50;
  // Bring the approvals window up when something new waits.
  bool openInWindow = true;

  friend bool operator==(const ApprovalsPrefs&, const ApprovalsPrefs&) = default;
};

// The approvals window's shared state, one per application, registered as an application state.
// The engine's window bookkeeping (last automatic opening, cards seen, panel and build flags)
// joins it here; each part carries its own lock or is atomic, so the state itself is shared by
// pointer and never copied.
struct ApprovalsWindowState {
  ApprovalsWindowState(std::optional<std::filesystem::path> file, ApprovalsPrefs initial)
      : path(std::move(file)), prefs("approvals window preferences", initial) {}

  // approvals-window.json; none without a data folder, and then nothing is read or written.
  const std::optional<std::filesystem::path> path;
  core::Guarded<ApprovalsPrefs> prefs;
};

// The file's name inside the application's data folder.
inline constexpr std::string_view kApprovalsWindowFile = "approvals-window.json";

// The prefs as a JSON object {"keep", "openInWindow"}, keys in declared order.
[[nodiscard]] core::OrderedJson approvals_prefs_json(const ApprovalsPrefs& prefs);

// The file's content: two-space pretty printing, no line break at the end.
[[nodiscard]] std::string approvals_prefs_file_text(const ApprovalsPrefs& prefs);

// Reads prefs as the JSON layer reads records (core::JsonRead<ApprovalsPrefs>): an object with
// "keep" and "openInWindow" in any order (other members skipped, a missing one keeps its
// default), or an array of the two values in that order (missing values keep their defaults).
// Failures are the reader's texts, naming the wrong and the expected type ("invalid type: string
// \"x\", expected u16").
[[nodiscard]] core::Result<ApprovalsPrefs> read_json(const core::JsonIn& in,
                                                     std::type_identity<ApprovalsPrefs>);

// Reads approvals-window.json as start-up does. A missing or unreadable file, one that does not
// hold exactly one JSON value of the right shape (trailing data, a key given twice, a wrong
// type), gives the defaults.
[[nodiscard]] ApprovalsPrefs read_approvals_prefs_file(const std::filesystem::path& path);

// Writes the prefs file through "approvals-window.json.tmp" beside it, then renames it over the
// file, so that a reader never sees half a file.
[[nodiscard]] core::Status write_approvals_prefs_file(const std::filesystem::path& path,
                                                      const ApprovalsPrefs& prefs);

// The preferences command's work: only the windows "main" and "approvals" may change them, and
// `keep` must be 25, 50, 100 or 200. Stores both values, writes the file when its path is known
// (a failed write is not the caller's concern: the prefs hold for this run all the same), and
// tells every window with the event "pipelines_approvals_prefs".
[[nodiscard]] core::Status set_approvals_prefs(shell::App& app, std::string_view window,
                                               ApprovalsWindowState& aw, std::uint16_t keep,
                                               bool open_in_window);

}  // namespace talvick::pipelines::engine
