// The setup steps of the activity sampler: history.sqlite3 with its writer, the code-signature
// checker, and the thread "stats-sampler" with its inputs; and the pipelines' view of the
// sampler's snapshots.
#pragma once

#include <memory>

#include "app/setup.h"
#include "monitor/sampler.h"
#include "monitor/signatures.h"

namespace talvick::app {

// Steps 15 and 16: the history start-up (History is registered whatever happens) and the
// signature checker, which gets the history file for its cache. Gives the checker's structures.
std::shared_ptr<monitor::SignatureShared> start_history_and_signatures(SetupEnv& env);

// Step 20: the sampler, fed by Background, fed to LatestSnapshot, DetailApps, the history writer
// and window "main". Fails with "failed to spawn stats sampler thread". The program never stops
// the sampler; tests do through the answer.
[[nodiscard]] core::Result<std::shared_ptr<monitor::Sampler>> start_sampler_step(shell::App& app, SetupEnv& env,
                                              std::shared_ptr<monitor::SignatureShared> signatures);

// The pipelines read the latest snapshot with each app's processes; every read asks the sampler
// to keep sampling (a paused sampler keeps its 5-s pace while a machine trigger reads).
void connect_pipelines_to_sampler(SetupEnv& env);

}  // namespace talvick::app
