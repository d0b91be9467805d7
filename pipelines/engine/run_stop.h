// Whether a run should end while one of its steps waits for the user: the user stopped the run
// (the Work Queue's cancel), or the program is stopping. A waiting step asks at each look at the
// clock and ends without doing its work.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvick::pipelines::engine {

class AppHost;

enum class RunStop { Cancelled, ShuttingDown };
using RunStopCheck = std::function<std::optional<RunStop>()>;

inline constexpr std::string_view kRunStoppedNothingSent =
    "The run was stopped, so nothing was sent.";

// The check for `run_id` on `host`; the host outlives the waiting step.
[[nodiscard]] RunStopCheck run_stop_check(AppHost& host, std::string run_id);

}  // namespace talvick::pipelines::engine
