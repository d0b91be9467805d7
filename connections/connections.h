// The connections shared state ("connections"): what the connection features keep between
// sampler ticks: the geo databases (opened on first need), the memory of the countries each app
// talked to, which the connection enrichment fills while it looks at an app's connections and
// the pipelines' suggestions read, and the reverse-DNS names with their switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connections/explain.h"
#include "connections/geo.h"
#include "connections/reverse_dns.h"
#include "core/guarded.h"

namespace talvick::connections {

inline constexpr std::size_t kMaxCountriesPerApp = 300;
// Countries met this soon after an app was first seen are learned without counting as new.
inline constexpr std::uint64_t kLearningMs = 120'000;

// One app's memory; never removed while the process runs, never stored.
struct AppCountries {
  std::uint64_t first_seen_ms = 0;
  std::set<std::string> codes;        // at most kMaxCountriesPerApp
  std::optional<std::string> latest;  // the name of the newest country that counted as new
  friend bool operator==(const AppCountries&, const AppCountries&) = default;
};

// By app name: the exact text the snapshot gives the app.
using AppNewCountries = std::map<std::string, AppCountries>;

struct Connections {
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // The resource folder "geoip" when it holds one of the two databases; set once at start-up.
  std::optional<std::filesystem::path> geo_folder;
  core::Guarded<AppNewCountries> app_new_countries{"app new countries"};
  // Server names of the addresses the connection list shows; the sampler's copy is the same.
  std::shared_ptr<ReverseDns> reverse_dns = std::make_shared<ReverseDns>();
  // "Explain this connection" previews between prepare and send.
  ExplainPreviews previews;

  // The geo databases of `geo_folder`, opened by the first call; a database absent then stays
  // absent until the program restarts. Concurrent first calls wait for the one that opens.
  [[nodiscard]] const GeoReaders& geo() {
    std::call_once(geo_once_, [this] { geo_ = open_geo_databases(geo_folder); });
    return geo_;
  }

 private:
  std::once_flag geo_once_;
  GeoReaders geo_;
};

// One internet remote's country, as the enrichment reads it.
struct SeenCountry {
  std::string code;  // such as "DE"
  std::string name;  // such as "Germany"
};

// Notes the countries of one look at the app's connections, made at `now_ms`: the app's entry
// is made on its first look; each code joins the set while it holds fewer than 300, and a code
// new to the set 2 minutes or more after the first look makes its country the latest new one.
// Skipped when the lock is poisoned.
void note_app_countries(Connections& connections, std::string_view app,
                        const std::vector<SeenCountry>& countries, std::uint64_t now_ms);

// The latest new country of the app; none for an unknown app, an app without one, or a
// poisoned lock.
[[nodiscard]] std::optional<std::string> new_country_of(Connections& connections,
                                                        std::string_view app);

}  // namespace talvick::connections
