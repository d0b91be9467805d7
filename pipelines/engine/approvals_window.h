// The approvals window: its preferences (how many cards the window keeps, whether it comes up on
// its own when something new waits) and the file approvals-window.json that remembers both, the
// view the window shows, opening and placing the window, and the work of the window's commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/approvals.h"
#include "shell/window.h"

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
// Each part carries its own lock or is atomic (the locks are never held together), so the state
// itself is shared by pointer and never copied.
struct ApprovalsWindowState {
  ApprovalsWindowState(std::optional<std::filesystem::path> file, ApprovalsPrefs initial,
                       core::Clock& clock_ = core::system_clock())
      : path(std::move(file)), prefs("approvals window preferences", initial), clock(clock_) {}

  // approvals-window.json; none without a data folder, and then nothing is read or written.
  const std::optional<std::filesystem::path> path;
  // The monotonic time of the last automatic opening of the window.
  core::Guarded<std::optional<core::Millis>> lastOpened{"approvals window openings"};
  // The ids of the cards that waited at the last change, so that a card counts as new once.
  core::Guarded<std::set<std::string>> seen{"approvals seen"};
  core::Guarded<ApprovalsPrefs> prefs;
  // Whether the main window shows its approvals panel.
  std::atomic<bool> panelOpen{false};
  // An approvals window is being built: at most one build at a time.
  std::atomic<bool> opening{false};
  core::Clock& clock;

  // The approvals list, once the pipelines run (start-up attaches it); until then the view
  // answers that the pipelines aren't running. Held weakly: the list's hooks hold this state.
  void attach(const std::shared_ptr<Approvals>& approvals);
  [[nodiscard]] std::shared_ptr<Approvals> approvals() const;

 private:
  mutable std::mutex approvals_mutex_;
  std::weak_ptr<Approvals> approvals_;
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
// type), gives the defaults; but for a missing file, a line on standard error says why
// ("pipelines: can't read approvals-window.json, using the defaults: {reason}").
[[nodiscard]] ApprovalsPrefs read_approvals_prefs_file(const std::filesystem::path& path);

// Writes the prefs file through "approvals-window.json.tmp" beside it, then renames it over the
// file, so that a reader never sees half a file.
[[nodiscard]] core::Status write_approvals_prefs_file(const std::filesystem::path& path,
                                                      const ApprovalsPrefs& prefs);

// The preferences command's work: only the windows "main" and "approvals" may change them, and
// `keep` must be 25, 50, 100 or 200. Stores both values, writes the file when its path is known
// (a failed write is not the caller's concern: the prefs hold for this run all the same), tells
// every window with the event "pipelines_approvals_prefs" and the approvals window with its view.
[[nodiscard]] core::Status set_approvals_prefs(shell::App& app, std::string_view window,
                                               ApprovalsWindowState& aw, std::uint16_t keep,
                                               bool open_in_window);

// ---------------------------------------------------------------------------------------------
// The view

inline constexpr std::string_view kApprovalsLabel = "approvals";

// What the window shows: every waiting card (in pending order) and every kept decided card
// (newest first); cutting them to `keep` is the window's task.
struct ApprovalsView {
  std::vector<ApprovalCard> waiting;
  std::vector<DecidedApproval> decided;
  ApprovalsPrefs prefs;
};

// {"waiting": [cards], "decided": [decided cards], "prefs": {…}}.
[[nodiscard]] core::OrderedJson approvals_view_json(const ApprovalsView& view);

// The view; none while the pipelines are not running.
[[nodiscard]] std::optional<ApprovalsView> approvals_view(ApprovalsWindowState& aw);

// Sends "pipelines_approvals_view" to the window "approvals", only while it exists. The approvals
// list's decided-changed hook.
void emit_approvals_view(shell::App& app, ApprovalsWindowState& aw);

// ---------------------------------------------------------------------------------------------
// The window

// The automatic opening's earlier time, which a failed build puts back.
struct PreviousOpening {
  std::optional<core::Millis> lastOpened;
};

// Builds the window "approvals" (page "index.html?approvals=1", 440 x 560, at least 320 x 260,
// beside the main window when it is shown) and raises it without taking the focus; an existing
// window is brought to the front instead. Runs on the window thread. A failed build goes to
// standard error and puts `previous` back, so the next new card may try again at once.
void open_approvals_window(shell::App& app, ApprovalsWindowState& aw,
                           std::optional<PreviousOpening> previous);

// Where a window `offset` logical pixels further in should go beside the main window: 24 pixels
// inside its right edge, 48 below its top. None unless "main" exists, is shown and not minimized.
[[nodiscard]] std::optional<shell::LogicalPosition> position_beside_main(shell::App& app,
                                                                         double offset);

// Puts the window on top without taking the focus, unless it has the focus already.
void raise_without_focus(shell::App& app, std::string_view label);

// Un-minimises and shows the window, focuses it when one of the program's windows has the focus
// (else raises it without the focus), and asks for the user's attention.
void bring_window_to_front(shell::App& app, std::string_view label);

// ---------------------------------------------------------------------------------------------
// The window's commands (each checks the calling window first: "This window can't do that.")

// pipelines_approvals_view, from "approvals": the view, or "Pipelines aren't running.".
[[nodiscard]] core::Result<core::OrderedJson> approvals_view_for_window(std::string_view window,
                                                                        ApprovalsWindowState& aw);
// pipelines_approvals_prefs, from "main".
[[nodiscard]] core::Result<ApprovalsPrefs> approvals_prefs_for_window(std::string_view window,
                                                                      ApprovalsWindowState& aw);
// pipelines_approvals_open_window, from "main": brings an existing window to the front, else
// builds one unless a build is under way. Does not count as an automatic opening.
[[nodiscard]] core::Status open_approvals_window_for(shell::App& app, std::string_view window,
                                                     ApprovalsWindowState& aw);
// pipelines_approvals_panel, from "main": whether its approvals panel is open.
[[nodiscard]] core::Status set_approvals_panel(std::string_view window, ApprovalsWindowState& aw,
                                               bool open);
// pipelines_approval_open_link, from "approvals", "main" and every "pipeline-…" window: opens the
// link of the card with the id (waiting cards first, then decided ones) with the desktop's
// handler.
[[nodiscard]] core::Status open_approval_link(shell::App& app, std::string_view window,
                                              ApprovalsWindowState& aw, std::string_view id);
// pipelines_approvals_clear_decided, from "approvals": drops the decided cards whose step has
// ended.
[[nodiscard]] core::Status clear_decided_for_window(shell::App& app, std::string_view window,
                                                    ApprovalsWindowState& aw);

}  // namespace talvick::pipelines::engine
