// The remote connections of the apps a pipeline step names, from the latest snapshot: what the
// engine host's `connections` operation answers for the "App talks to a new country or network
// owner" trigger and step. It never opens a socket or asks the network helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "monitor/sampler.h"
#include "monitor/wake.h"

namespace talvick::monitor {

inline constexpr std::string_view kNotMeasuredYet = "Talvick hasn't measured the computer yet";
inline constexpr std::string_view kSnapshotPoisoned = "snapshot poisoned";

struct AppRemote {
  std::string app;
  std::string ip;
  std::optional<std::string> host;
  std::optional<std::string> country;
  std::optional<std::string> country_name;
  std::optional<std::string> org;
  std::optional<std::uint32_t> asn;
  friend bool operator==(const AppRemote&, const AppRemote&) = default;
};

// Wakes the sampler (the demand moves to now; it does not wait for the next sample), then lists
// the non-local remotes of every app whose lower-cased name contains the trimmed, lower-cased
// query, app by app in snapshot order. An app whose connections can't be read fails the whole
// lookup with its sentence.
[[nodiscard]] core::Result<std::vector<AppRemote>> app_connections_lookup(
    LatestSnapshot* latest, SamplerWake* wake, core::Clock& clock, std::string_view query);

// The form the pipeline steps read: "app", "address", "host", "country", "countryName", "owner",
// "asn" (absent values null).
[[nodiscard]] core::Json app_remote_json(const AppRemote& remote);

}  // namespace talvick::monitor
