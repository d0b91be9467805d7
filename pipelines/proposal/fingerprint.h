// A stored pipeline's content as one number, so that a change an AI app made against a pipeline
// can tell later whether the pipeline is still the one it read. It covers what a change can
// alter and leaves out what the user may do freely meanwhile: moving steps, switching the
// pipeline on or off, and the order nodes and links happen to be listed in.
#pragma once

#include <cstdint>
#include <string_view>

#include "pipelines/store/records.h"

namespace talvick::pipelines::proposal {

// SipHash-1-3 under the all-zero key: the same bytes give the same number in every run.
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes);

// The name, each node's id, type, settings, account and frame, and each link's two ends.
[[nodiscard]] std::uint64_t pipeline_fingerprint(const store::Workflow& pipeline);

}  // namespace talvick::pipelines::proposal
