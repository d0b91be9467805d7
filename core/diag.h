// Diagnostics the user never sees: one line on standard error with the subsystem's prefix.
#pragma once

#include <string_view>

namespace talvick::core {

// Writes prefix + message + "\n" in one write, with line ends inside the message turned into
// spaces so that a diagnostic is always exactly one line. prefix is e.g. "pipelines: ".
void diag(std::string_view prefix, std::string_view message);

}  // namespace talvick::core
