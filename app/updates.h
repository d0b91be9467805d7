// The update flow: the user allows a daily check (or says no), checks by hand at any time, and
// installs a release a check found. No automatic check runs before the user said yes, and
// nothing is installed unless the user asks.
//
// What survives restarts is updates.json in the data folder (the answer and the last check's
// outcome); the page sees the status record through "updates-changed" and the commands below.
// This build contacts an update server only when it was built with one (TALVICK_UPDATE_HOST)
// and with a signing key of its own; otherwise the status says why checks are unavailable.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/states.h"
#include "app/update_config.h"
#include "app/update_fetch.h"
#include "app/update_signature.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "shell/app.h"

namespace talvick::app {

inline constexpr std::string_view kUpdatesFile = "updates.json";
// The manifest's entry for this system.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::int64_t kDailySeconds = 86'400;

// The program's version, the user-agent text ("Talvick/0.1.1 (linux; x86_64)") and the two
// lines that say what a check sends.
[[nodiscard]] std::string_view current_version();
[[nodiscard]] std::string update_user_agent();
[[nodiscard]] std::vector<std::string> update_disclosure();

struct Found {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "YYYY-MM-DD"
  friend bool operator==(const Found&, const Found&) = default;
};

// The content of updates.json.
struct Prefs {
  std::optional<bool> consent;
  std::optional<std::int64_t> last_check;  // Unix seconds
  std::optional<std::string> last_error;
  std::optional<Found> found;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// The release a check found, with what the install needs.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

// The shared state of the flow.
class Updates {
 public:
  Updates(std::optional<std::filesystem::path> settings_path, Prefs prefs, UpdateConfig config,
          std::shared_ptr<UpdateFetcher> fetcher, core::Clock& clock = core::system_clock());
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  const std::optional<std::filesystem::path> settings_path;  // none: memory only
  core::Guarded<Prefs> prefs{"updates state"};
  core::Guarded<std::optional<Release>> pending{"updates state"};
  // Held by one check at a time, from before the server is asked until the outcome is saved.
  std::mutex check_lock;
  std::atomic<bool> checking{false};  // true while a check holds the lock
  std::atomic<bool> installing{false};
  const UpdateConfig config;
  const std::optional<std::string> unavailable;
  const std::shared_ptr<UpdateFetcher> fetcher;
  core::Clock& clock;
  // How an installed update restarts the program; returns only when it could not.
  std::function<core::Status()> restart;
};

// updates.json: any trouble (missing, unreadable, not UTF-8, not one object, a key twice, a
// wrong type, "found" without "version") gives all four fields null.
[[nodiscard]] Prefs read_updates_prefs(const std::optional<std::filesystem::path>& path);
// The file's text: two-space indentation, keys in order, nulls written.
[[nodiscard]] std::string updates_prefs_text(const Prefs& prefs);
// Writes the preferences (call with the preferences lock held). The file is replaced atomically,
// so a crash mid-write can't leave a torn file that would reset the user's answer.
[[nodiscard]] core::Status save_updates_prefs(const Updates& updates, const Prefs& prefs);

[[nodiscard]] bool is_newer_release(std::string_view found, std::string_view current);

[[nodiscard]] core::OrderedJson build_updates_status(Updates& updates);
void emit_updates_changed(shell::App& app, Updates& updates);

// One check. Manual checks need no consent and ignore the last check's age. Server, network and
// manifest failures are recorded as the last error and answer success; the answer fails only
// with "updates state poisoned", the save's failure or, for a manual check, the reason this
// build can't check.
[[nodiscard]] core::Status update_check(shell::App& app, Updates& updates, bool manual);

// The loop: a first turn after `first_turn_ms`, then a turn every `turn_ms`, each an automatic
// check. Runs on its own thread until the object goes (the program's lives with the process).
class UpdateLoop {
 public:
  UpdateLoop(shell::App& app, std::shared_ptr<Updates> updates);
  ~UpdateLoop();
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

 private:
  std::shared_ptr<Updates> updates_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Installs a found release (checking first when none is pending) and restarts into it.
// `note_restart(yes)` records whether the main window was on screen before the restart; no
// clears that note after a failure.
[[nodiscard]] core::Status update_install(shell::App& app, Updates& updates,
                                          const std::function<void(bool)>& note_restart);

// The restart note in background.json, through the Background state (nothing without it).
void note_restart(States& states, core::Clock& clock, bool yes);

// Setup's step: reads updates.json from the data folder, registers Updates and starts the loop.
void start_updates(shell::App& app, States& states,
                   const std::optional<std::filesystem::path>& data_folder, UpdateConfig config,
                   core::Clock& clock);

// Commands (task mode).
[[nodiscard]] Answer updates_status(Invocation& in);
[[nodiscard]] Answer updates_set_consent(Invocation& in);
[[nodiscard]] Answer updates_check_now(Invocation& in);
[[nodiscard]] Answer updates_install(Invocation& in);

}  // namespace talvick::app
