// The names every port of the engine host uses.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::engine {

using core::Json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace talvick::pipelines::engine
