// What every recorded change of a run tells the user: the console lines of the steps that started,
// retried, waited, finished or failed since the last report, a line when the run starts and one
// when it ends, and then the whole run record to the windows ("pipelines_run").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipelines/engine/console.h"
#include "pipelines/store/records.h"
#include "pipelines/store/run_store.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::engine {

// The run's redaction of texts that leave the engine: given the run id and a text, the text with
// the run's hidden values replaced. The executor keeps each run's hidden texts and supplies it;
// without one, texts pass unchanged.
using RunRedaction = std::function<std::string(std::string_view run_id, std::string_view text)>;

// How long a step or a run took: under a second in whole milliseconds ("999 ms"), under a minute
// in seconds with one decimal ("1.0 s", "59.9 s"), from a minute on as duration_text ("1 min 1 s").
[[nodiscard]] std::string short_duration_text(std::uint64_t ms);

// A step's failure as a console line shows it: "no reason given" when absent; every run of white
// space (any Unicode white space, line breaks too) one space; trimmed; more than 300 characters
// cut to 300 with "…" appended.
[[nodiscard]] std::string console_error_text(const std::optional<std::string>& error);

// The application's run observer: the console lines of the report (when the console's lock is
// not broken), then "pipelines_run" with the run record to every window. Called by the run store
// after every record_run, on the run's thread. Step errors in the event and every line's text
// pass through `redact` first.
void on_run_event(shell::App& app, PipelineConsole& console, const RunRedaction& redact,
                  const store::RunRecord& run);

// on_run_event bound to the application and the console, as the run store takes it.
[[nodiscard]] store::RunObserver make_run_observer(shell::App& app,
                                                   std::shared_ptr<PipelineConsole> console,
                                                   RunRedaction redact = {});

}  // namespace talvick::pipelines::engine
