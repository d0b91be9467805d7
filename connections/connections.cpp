/*
 * Remembers, per app, the country codes already met and the last country that counted as new.
 * Noting and asking both take the table's lock, but only noting makes entries, so a question about
 * an unknown app adds nothing.
 */
#include "connections/connections.h"

namespace talvick::connections {

void note_app_countries(Connections& connections, std::string_view app,
                        const std::vector<SeenCountry>& countries, std::uint64_t now_ms) {
  auto table = connections.app_new_countries.lock();
  if (!table) return;
  auto [it, made] = (*table)->try_emplace(std::string(app));
  AppCountries& entry = it->second;
  if (made) entry.first_seen_ms = now_ms;
  const std::uint64_t since_first = now_ms > entry.first_seen_ms ? now_ms - entry.first_seen_ms : 0;
  for (const auto& country : countries) {
    if (entry.codes.size() >= kMaxCountriesPerApp) break;
    // The insert comes first, so codes met while learning are stored too and can't count as new
    // later.
    if (entry.codes.insert(country.code).second && since_first >= kLearningMs)
      entry.latest = country.name;
  }
}

std::optional<std::string> new_country_of(Connections& connections, std::string_view app) {
  auto table = connections.app_new_countries.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(std::string(app));
  if (it == (*table)->end()) return std::nullopt;
  return it->second.latest;
}

}  // namespace talvick::connections
