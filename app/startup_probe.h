// Marks of the start-up steps, for the start-up benchmark: when TALVICK_STARTUP_PROBE names a file,
// each mark appends "<step> <wall-clock nanoseconds>" to it, on the same clock as the benchmark's
// own start stamp. Without it a mark does nothing but read a flag.
#pragma once

#include <string_view>

namespace talvick::app {

void startup_mark(std::string_view step);

}  // namespace talvick::app
