// Small readers the Google Cloud steps share for service answers and settings: a member of an
// object (null when it isn't one or lacks it), a text member (empty otherwise), and the check
// time in the signed range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::pipelines::nodes::gcloud {

inline constexpr std::string_view kNoGoogleAccount = "Connect this step to a Google account's Google Cloud node.";

[[nodiscard]] inline const core::Json& member(const core::Json& v, std::string_view key) {
  static const core::Json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

[[nodiscard]] inline std::string text_of(const core::Json& v, std::string_view key) {
  const core::Json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

[[nodiscard]] inline std::int64_t clamp_now(std::uint64_t at_ms) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace talvick::pipelines::nodes::gcloud
