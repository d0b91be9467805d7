// The local AI's explanation of a site discovery: the request (a fixed instruction, the
// discovery's facts as bounded material, an answer schema) and the reading of its answer.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/engine/local_ai_port.h"
#include "pipelines/web/discovery.h"

namespace talvick::pipelines::web {

inline constexpr std::string_view kExplainTurnLabel = "Find an API";
inline constexpr std::size_t kMaterialChars = 12000;

// The discovery's facts, line by line, cut to 12000 characters, with "</material>" defused.
[[nodiscard]] std::string discovery_material(const SiteDiscovery& discovery);

// The request the explanation sends: system text, user text with the material, the answer's
// schema, no length limit.
[[nodiscard]] engine::LocalAiRequest explain_request(const SiteDiscovery& discovery);

// Fills `summary` (trimmed, at most 1200 characters and "…") and `recommended` (up to five ids
// of the discovery's proposals) from the answer; any other answer leaves both empty.
void read_explanation(SiteDiscovery& discovery, const core::Json& answer);

}  // namespace talvick::pipelines::web
