/*
 * Tests country and owner lookups against small databases written into a temporary folder, from
 * opening the files up to the connection list and its JSON. Two writers build one fixture each,
 * and the tests lean on the same networks, in which complete, odd and missing records lie side by
 * side. The connection-list test passes hand-made tables and a chosen clock value to
 * enrich_connections, so that the two-minute learning period is passed without waiting. Its blocks
 * each start a fresh state but share the folder, so their order matters.
 */
#include "connections/geo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "connections/connection_list.h"
#include "connections/connections.h"
#include "core/unicode.h"
#include "tests/support/geo_db.h"
#include "tests/support/temp_dir.h"

namespace talvick::connections {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Takes only literals that parse_address accepts, since the result is dereferenced without a test.
IpAddress ip(const char* text) { return *parse_address(text); }

// A null `code` or `name` leaves its member out altogether, so the lookups also meet records that
// lack one. The "de" name and the continent's code are decoys: neither may turn up in a result.
Json country(const char* code, const char* name) {
  Json c = Json::object();
  if (code) c["iso_code"] = code;
  if (name) c["names"] = {{"en", name}, {"de", "anders"}};
  return {{"country", c}, {"continent", {{"code", "EU"}}}};
}

void write_country_db(const fs::path& file, const char* type = "DBIP-Country-Lite") {
  test::write_geo_db(file, {{"database_type", type},
                            {"ip_version", 6},
                            {"networks",
                             {{"203.0.113.0/24", country("DE", "Germany")},
                              {"198.51.100.0/24", country("DEU", "Germany")},
                              {"192.0.2.0/25", country("FR", nullptr)},
                              {"192.0.2.128/25", {{"continent", {{"code", "EU"}}}}},
                              {"100.200.0.0/16", {{"country", "not a map"}}},
                              {"2001:db8::/32", country("NL", "Netherlands")}}}});
}

// An IPv4-only database, as some owner databases are.
void write_owner_db(const fs::path& file, const char* type = "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
  // The first owner's name is wrapped in plain, no-break and ideographic spaces and a line break,
  // which must all go. The second is nothing but spaces and must count as no owner, although its
  // number stays valid. The third has a name without a number.
  test::write_geo_db(file, {{"database_type", type},
                            {"ip_version", 4},
                            {"networks",
                             {{"203.0.113.0/24",
                               {{"autonomous_system_number", 64500},
                                {"autonomous_system_organization", " \u00a0Example BV\u3000\n"}}},
                              {"198.51.100.0/24",
                               {{"autonomous_system_number", {{"$uint16", 64501}}},
                                {"autonomous_system_organization", "   "}}},
                              {"192.0.2.0/24", {{"autonomous_system_organization", "Docs Net"}}}}}});
}

TEST(GeoDatabases, LookUpCountriesAndOwnersByTheirRecords) {
  test::TempDir dir;
  write_country_db(dir.path() / kCountryDatabaseFile);
  write_owner_db(dir.path() / kOwnerDatabaseFile);
  GeoReaders geo = open_geo_databases(dir.path());
  ASSERT_TRUE(geo.country);
  ASSERT_TRUE(geo.owner);
  using S = std::optional<std::string>;
  using N = std::optional<std::uint32_t>;
  // std::nullopt means that the lookup must leave the field unset, which an empty string wouldn't
  // satisfy.
  struct Case {
    const char* address;
    S code, name;
    N asn;
    S org;
  };
  const Case cases[] = {
      {"203.0.113.9", "DE", "Germany", 64500, "Example BV"},
      {"::ffff:203.0.113.9", "DE", "Germany", 64500, "Example BV"},  // mapped: the IPv4 address
      {"198.51.100.1", std::nullopt, "Germany", 64501, std::nullopt},  // three letters; blank owner
      {"192.0.2.1", "FR", std::nullopt, std::nullopt, "Docs Net"},     // no English name; no number
      {"192.0.2.200", std::nullopt, std::nullopt, std::nullopt, "Docs Net"},  // no country map
      {"100.200.3.4", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"2001:db8::1", "NL", "Netherlands", std::nullopt, std::nullopt},  // IPv6 in an IPv4 database
      {"8.8.8.8", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CountryResult got = lookup_country(geo, ip(c.address));
    EXPECT_EQ(got.code, c.code) << c.address;
    EXPECT_EQ(got.name, c.name) << c.address;
    OwnerResult owner = lookup_network_owner(geo, ip(c.address));
    EXPECT_EQ(owner.asn, c.asn) << c.address;
    EXPECT_EQ(owner.org, c.org) << c.address;
  }
  // Without a folder no reader is open, and the lookups must still be callable and find nothing.
  GeoReaders none = open_geo_databases(std::nullopt);
  EXPECT_FALSE(none.any());
  EXPECT_FALSE(lookup_country(none, ip("203.0.113.9")).code);
  EXPECT_FALSE(lookup_network_owner(none, ip("203.0.113.9")).asn);
}

// Each unusable file must give no reader, but only a real database of the wrong type is reported;
// the empty, text, folder and missing cases are passed over in silence.
TEST(GeoDatabases, WrongDamagedOrMissingFilesStayAbsent) {
  test::TempDir dir;
  const fs::path asn_as_country = dir.path() / "asn-named-country.mmdb";
  write_owner_db(asn_as_country);
  // GetCapturedStderr also ends the capture, so each check starts its own.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open_geo_database(asn_as_country, kCountryLabel));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "geoip: " + asn_as_country.string() + " isn't a Country database\n");
  // The label is matched with case.
  write_owner_db(dir.path() / "lower.mmdb", "dbip-asn-lite");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open_geo_database(dir.path() / "lower.mmdb", kOwnerLabel));
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");

  std::ofstream(dir.path() / "empty.mmdb");
  // The temporary stream is destroyed at the end of the statement, which puts the text on disk
  // before the file is opened below.
  std::ofstream(dir.path() / "text.mmdb") << "not a database\n";
  fs::create_directory(dir.path() / "folder.mmdb");
  testing::internal::CaptureStderr();
  // One capture spans all four names, so a message about any of them fails the check after the
  // loop.
  for (const char* name : {"empty.mmdb", "text.mmdb", "folder.mmdb", "missing.mmdb"})
    EXPECT_FALSE(open_geo_database(dir.path() / name, kCountryLabel)) << name;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The steps build on each other: the folder named like the country database stays to the end, so
// the final success rests on the owner file alone.
TEST(GeoDatabases, TheFolderCountsWithOneRegularDatabaseFile) {
  test::TempDir dir;
  const fs::path geoip = dir.path() / "geoip";
  EXPECT_EQ(find_geo_folder(std::nullopt), std::nullopt);
  EXPECT_EQ(find_geo_folder(dir.path()), std::nullopt);
  fs::create_directories(geoip / kCountryDatabaseFile);  // a folder of the name
  EXPECT_EQ(find_geo_folder(dir.path()), std::nullopt);
  std::ofstream(dir.path() / "elsewhere.mmdb");
  // The target is a regular file, so a check that followed links would wrongly accept this one.
  fs::create_symlink(dir.path() / "elsewhere.mmdb", geoip / kOwnerDatabaseFile);
  EXPECT_EQ(find_geo_folder(dir.path()), std::nullopt);  // a link of the name
  // The link has to go first: an output stream opened on it would write to its target and leave
  // the link in place.
  fs::remove(geoip / kOwnerDatabaseFile);
  std::ofstream(geoip / kOwnerDatabaseFile);
  EXPECT_EQ(find_geo_folder(dir.path()), geoip);
}

// Trimming works on whole characters at both ends. A no-break space inside a word stays, as do
// accented letters, and text made only of separators becomes empty.
TEST(GeoDatabases, UnicodeSpaceIsTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Example  ", "Example"},
      {"\u00a0\u2003Example\u3000", "Example"},
      {"\u2028\u0085", ""},
      {"Exam\u00a0ple", "Exam\u00a0ple"},
      {"Ünïcode é", "Ünïcode é"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::trim_white_space(in), out) << in;
}

// The name doubles as the id, so the tests can use "Zoom" for either.
monitor::AppUsage app_with(const char* name, std::uint32_t pid) {
  monitor::AppUsage a;
  a.id = name;
  a.name = name;
  monitor::ProcessInfo p;
  p.pid = pid;
  p.name = name;
  a.processes.push_back(p);
  return a;
}

// Each remote gets a row of its own with one connection on port 443. The tests pass the pid they
// gave app_with, so that the rows belong to that app.
ConnectionSlot slot_of(std::uint32_t pid, std::initializer_list<const char*> remotes) {
  ConnectionTable table;
  for (const char* r : remotes) {
    ConnectionUsage c;
    c.pid = pid;
    c.remote = ip(r);
    c.remote_port = 443;
    table.rows.push_back({pid, ip(r), {c}, 0, true});
  }
  return table;
}

// The connection list with the databases of the state: only internet remotes are looked up,
// "geo" says whether a database is open, and the countries met go into the app's memory.
TEST(GeoDatabases, TheConnectionListCarriesCountryAndOwner) {
  test::TempDir dir;
  const auto slot = slot_of(7, {"203.0.113.9", "192.168.1.1", "2001:db8::5"});
  const std::vector<monitor::AppUsage> apps{app_with("Zoom", 7)};

  {  // Only the owner database: owner filled, country none, "geo" true.
    write_owner_db(dir.path() / kOwnerDatabaseFile);
    Connections state;
    state.geo_folder = dir.path();
    auto got = enrich_connections(slot, apps, {"Zoom"}, nullptr, &state, 1'000)["Zoom"];
    EXPECT_TRUE(got.geo);
    ASSERT_EQ(got.remotes.size(), 3u);
    EXPECT_EQ(got.remotes[1].ip, "203.0.113.9");
    EXPECT_EQ(got.remotes[1].asn, 64500u);
    EXPECT_EQ(got.remotes[1].org, "Example BV");
    EXPECT_FALSE(got.remotes[1].country);
    EXPECT_FALSE(got.remotes[1].country_name);
    // Files that appear later aren't seen until the program starts again.
    write_country_db(dir.path() / kCountryDatabaseFile);
    // The same state is used again, so this call still works with what the first one opened.
    got = enrich_connections(slot, apps, {"Zoom"}, nullptr, &state, 2'000)["Zoom"];
    EXPECT_FALSE(got.remotes[1].country);
    EXPECT_TRUE((*state.app_new_countries.lock())->at("Zoom").codes.empty());
  }
  {  // Both: the IPv6 remote gets its country, the local one nothing.
    // A fresh state opens the folder anew and finds both files, the country one left there by the
    // block above.
    Connections state;
    state.geo_folder = dir.path();
    auto got = enrich_connections(slot, apps, {"Zoom"}, nullptr, &state, 1'000)["Zoom"];
    ASSERT_EQ(got.remotes.size(), 3u);
    const auto& local = got.remotes[0];
    EXPECT_EQ(local.ip, "192.168.1.1");
    EXPECT_TRUE(local.local);
    EXPECT_FALSE(local.country || local.country_name || local.asn || local.org);
    EXPECT_EQ(got.remotes[2].country, "NL");
    EXPECT_EQ(got.remotes[1].country_name, "Germany");
    const auto json = monitor::write_connections_json(got);
    EXPECT_NE(json.find(R"("country":"DE","countryName":"Germany")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("geo":true)"), std::string::npos);
    // Met in the first two minutes: learned, not new.
    EXPECT_EQ((*state.app_new_countries.lock())->at("Zoom").codes, (std::set<std::string>{"DE", "NL"}));
    EXPECT_EQ(new_country_of(state, "Zoom"), std::nullopt);
  }
  {  // A country met after two minutes is new; remotes without a code or a name count for none.
    Connections state;
    state.geo_folder = dir.path();
    (void)enrich_connections(slot_of(7, {"203.0.113.9"}), apps, {"Zoom"}, nullptr, &state, 1'000);
    const auto later = slot_of(7, {"198.51.100.1", "192.0.2.1", "203.0.113.9"});
    (void)enrich_connections(later, apps, {"Zoom"}, nullptr, &state, 1'000 + 125'000);
    EXPECT_EQ(new_country_of(state, "Zoom"), std::nullopt);
    (void)enrich_connections(slot_of(7, {"2001:db8::5"}), apps, {"Zoom"}, nullptr, &state, 1'000 + 126'000);
    // NL is met here for the first time, with both code and name; what comes back is the name, not
    // the code.
    EXPECT_EQ(new_country_of(state, "Zoom"), "Netherlands");
  }
  {  // No folder: nothing looked up, "geo" false.
    Connections state;
    auto got = enrich_connections(slot, apps, {"Zoom"}, nullptr, &state, 1'000)["Zoom"];
    EXPECT_FALSE(got.geo);
    EXPECT_FALSE(got.remotes[0].asn);
  }
}

}  // namespace
}  // namespace talvick::connections
