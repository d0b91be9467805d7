// The pipelines commands of trying one step of the pipeline open in the editor, and finding an input to try it with.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_test_node(Invocation& in);
[[nodiscard]] Answer pipelines_sample_input(Invocation& in);

}  // namespace talvick::app
