// Bringing a pipeline sent by the editor into the form that is stored, tested and listed (the
// engine's normalisation, which the fields a step offers use as well).
#pragma once

#include "pipelines/engine/normalize.h"

namespace talvick::pipelines::service {

using engine::clean_pipeline_name;
using engine::normalize_workflow;

}  // namespace talvick::pipelines::service
