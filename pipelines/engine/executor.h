// The step walk: `execute_run` carries one run from its trigger to its end on the calling thread.
// Steps are taken first in, first out from a ready queue that starts with the trigger; a step
// becomes ready when every edge into it from a reachable step has been passed; a step that
// receives nothing is logged as skipped; a failed step passes nothing on but does not end the
// run; the run ends cancelled, failed, rejected, expired or succeeded by that precedence over its
// steps. The whole state of a run is one `Parked` record, so that it can be stored before any
// step that waits and taken up again after a restart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/time.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/store/records.h"
#include "pipelines/store/run_store.h"

namespace talvick::pipelines::engine {

// The hidden texts of the runs in progress, by run id, so that what leaves the engine about a
// run (console lines, events) passes through the run's redaction.
class RunSecrets {
 public:
  void set(const std::string& run_id, const std::vector<std::string>& hidden);
  void forget(const std::string& run_id);
  // The text with the run's hidden texts replaced (unchanged for an unknown run).
  [[nodiscard]] std::string redact(std::string_view run_id, std::string_view text) const;

 private:
  mutable core::Guarded<std::map<std::string, std::vector<std::string>, std::less<>>> runs_{
      "run secrets"};
};

// What the executor gets besides the run's state.
struct RunContext {
  const registry::Registry& registry;
  PipelineHost& host;
  store::RunStore& store;
  core::Clock& clock;
  RunSecrets* secrets = nullptr;
};

// How the step a run was parked before is taken up again.
enum class Resume {
  No,               // a new run
  ApprovalWaiting,  // resumed with the card its step waits on restored
  Parked,           // resumed without a waiting card
};

// The failure of a resumed sending step that may already have sent before the program stopped:
// it is never run again on its own.
inline constexpr std::string_view kNotSentTwice =
    "Talvick stopped while this step was sending, so it may already have gone out; it wasn't run "
    "again, so nothing is sent twice. Check whether it arrived, then use Run again if needed.";

// The local-AI wait that ran out.
inline constexpr std::string_view kLocalAiWaitExpired =
    "Waited more than 24 hours for the local AI";

// Runs the walk and gives the run's final record, already handed to the store.
[[nodiscard]] store::RunRecord execute_run(const RunContext& context, store::Parked state,
                                           const core::Json& trigger_item,
                                           Resume resume = Resume::No);

// True when a text anywhere in the settings is a "trigger." path or holds a placeholder whose
// name begins "trigger.".
[[nodiscard]] bool settings_read_trigger(const core::Json& config);

// The marks bits that a sending step refuses (every mark but serverLogs).
inline constexpr std::uint8_t kMarksKeptHome = 0b01111;
// "Not sent: the input holds {what} ({why})." for the refused marks, or none.
[[nodiscard]] std::optional<std::string> privacy_refusal(std::uint8_t marks);

}  // namespace talvick::pipelines::engine
