/*
 * Searches the latest snapshot for apps by name, joins each match to its connections by app id,
 * and flattens their non-local endpoints into one row each. A row repeats the app's name, so
 * app_remote_json can turn it into an object on its own.
 */
#include "monitor/connections_lookup.h"

#include "core/unicode.h"
#include "core/text.h"

namespace talvick::monitor {

namespace {

core::Json optional_text(const std::optional<std::string>& v) {
  return v ? core::Json(*v) : core::Json(nullptr);
}

}  // namespace

core::Result<std::vector<AppRemote>> app_connections_lookup(LatestSnapshot* latest, SamplerWake* wake,
                                                            core::Clock& clock, std::string_view query) {
  // Comes before the checks, so a lookup that fails for want of a sample still moves the demand.
  if (wake) wake->wake(clock.now_ms());
  if (!latest) return core::fail(core::ErrorKind::Unavailable, std::string(kNotMeasuredYet));
  auto copy = latest->checked_copy();
  if (!copy) return core::fail(core::ErrorKind::Other, std::string(kSnapshotPoisoned));
  // The copy has two layers: the outer one fails for a poisoned store, the inner one is null until
  // a snapshot is stored.
  if (!*copy) return core::fail(core::ErrorKind::Unavailable, std::string(kNotMeasuredYet));
  const Snapshot& snapshot = **copy;
  const std::string wanted = core::to_lower(core::trim(query));
  std::vector<AppRemote> out;
  // An empty string is found in every name, so without this return a blank query would list all
  // apps.
  if (wanted.empty()) return out;
  for (const AppUsage& app : snapshot.apps) {
    if (core::to_lower(app.name).find(wanted) == std::string::npos) continue;
    auto it = snapshot.connections.find(app.id);
    if (it == snapshot.connections.end()) continue;
    // Rows already gathered from earlier apps are dropped here, so a caller gets no partial list.
    if (it->second.reason) return core::fail(core::ErrorKind::Unavailable, *it->second.reason);
    for (const RemoteEndpoint& r : it->second.remotes) {
      if (r.local) continue;
      out.push_back({app.name, r.ip, r.host, r.country, r.country_name, r.org, r.asn});
    }
  }
  return out;
}

core::Json app_remote_json(const AppRemote& r) {
  core::Json o = core::Json::object();
  o["app"] = r.app;
  o["address"] = r.ip;
  o["host"] = optional_text(r.host);
  o["country"] = optional_text(r.country);
  o["countryName"] = optional_text(r.country_name);
  o["owner"] = optional_text(r.org);
  o["asn"] = r.asn ? core::Json(*r.asn) : core::Json(nullptr);
  return o;
}

}  // namespace talvick::monitor
