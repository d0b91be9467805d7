// The pipelines start-up: opens the pipelines database, repairs what an earlier process left
// behind (runs left running), builds the engine's host and tables, starts the console and
// scheduler threads, and returns. The run-history key is read from the keychain on the thread
// "pipelines-key", which then reseals plaintext step values, settles the parked runs the key
// can't open, resumes the others and hands the switched-on pipelines' triggers to the scheduler;
// a keychain that can't be read keeps every parked run for a later reading, and is read again
// before a run's step data is stored. It never fails: every
// problem goes to standard error and the program goes on with less.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "pipelines/engine/approvals_window.h"
#include "pipelines/engine/bridges.h"
#include "pipelines/engine/notifications.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/engine/run_queue.h"
#include "pipelines/registry/catalog.h"
#include "platform/badge.h"
#include "platform/secret_store.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::engine {

// A run parked on a local-AI step for longer than this is expired at start-up.
inline constexpr std::uint64_t kLocalAiParkLimitMs = 86'400'000;

enum class ConsoleWatchdog { Start, Skip };

struct StartupParts {
  // The application data folder, or why there is none.
  core::Result<std::filesystem::path> data_dir = core::fail(core::ErrorKind::NotFound, "no folder");
  std::shared_ptr<platform::SecretStore> keychain;  // none: no run-history key
  shell::App* app = nullptr;                        // none: no events, no clipboard
  const registry::Registry* registry = nullptr;     // the process's catalog when null
  core::Clock* clock = &core::system_clock();
  std::string identity = "app.talvick";
  std::shared_ptr<BridgeRuntime> bridges;
  const NotificationSettings* notifications = nullptr;  // the desktop's when null
  RunThreadLauncher launch;                             // detached threads when empty
  ConsoleWatchdog watchdog = ConsoleWatchdog::Start;
  // The approvals window's state, which start-up connects to the approvals list (the list's
  // view, its automatic opening); none: the approvals have no window.
  std::shared_ptr<ApprovalsWindowState> approvals_window;
  // The launcher badge of waiting approvals; none: no badge (the rest of the waiting-changed
  // work still runs, with an app).
  std::shared_ptr<platform::Badge> badge;
  // The resource folder of the built-in sounds; kept by the process's sound service when it
  // holds "chime.wav". None: the folder stays unset.
  std::optional<std::filesystem::path> sounds_folder;
  // The least time, on `clock`, between two readings of a keychain that could not be read:
  // asking more often would pop the keyring's prompt up again and again.
  std::chrono::milliseconds key_retry{60'000};

  // The saved email lists' reader for list-sending steps; none: no list is found.
  EmailListReader email_lists;
};

[[nodiscard]] std::shared_ptr<Pipelines> start_pipelines(StartupParts parts);

// The account-links upgrade of an older file, on the connection before the store is shared:
// every stored pipeline with its links applied and its "sends as" wires added; the ones that
// got a wire are saved ("pipelines: can't add account links to {id}: {error}" when that fails).
// A list that can't be read skips the upgrade.
void add_account_links_to_stored(core::Database& db, const registry::Registry& catalog);

}  // namespace talvick::pipelines::engine
