/*
 * Drives one store and one sampler wake through the states a lookup can meet: nothing stored, a
 * readable snapshot, one with an unreadable app, and a poisoned store. The steps share this state,
 * so their order matters.
 */
#include "monitor/connections_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvick::monitor {
namespace {

RemoteEndpoint remote(std::string ip, bool local = false) {
  RemoteEndpoint r;
  r.ip = std::move(ip);
  r.local = local;
  return r;
}

AppUsage named(std::string id, std::string name) {
  AppUsage a;
  a.id = std::move(id);
  a.name = std::move(name);
  return a;
}

TEST(AppConnectionsLookup, MatchesNamesInOrderAndFailsOnASentence) {
  core::ManualClock clock(5'000);
  SamplerWake wake;
  LatestSnapshot latest;
  auto lookup = [&](std::string_view q) { return app_connections_lookup(&latest, &wake, clock, q); };
  // Before the first sample; the demand moved all the same.
  EXPECT_EQ(lookup("chrome").error().message, "Talvick hasn't measured the computer yet");
  // The clock stands at 5000, so this value shows that the failed lookup had already woken the
  // sampler.
  EXPECT_EQ(wake.last_demand_ms(), 5'000u);

  auto s = std::make_shared<Snapshot>();
  // Ids and names differ in case and punctuation, because names are searched while connections are
  // keyed by id.
  s->apps = {named("google-chrome", "Google Chrome"), named("chrome", "chrome"), named("firefox", "Firefox")};
  RemoteEndpoint first = remote("203.0.113.1");
  first.country = "NL";
  first.org = "Example BV";
  first.asn = 64500;
  s->connections["google-chrome"].remotes = {first, remote("192.168.1.2", true)};
  s->connections["chrome"].remotes = {remote("198.51.100.7")};
  latest.store(s);

  // The query becomes "chrome" and matches two names. Three endpoints are stored for them, but the
  // local one is skipped, which leaves two rows.
  auto found = lookup("  CHROME ");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (AppRemote{"Google Chrome", "203.0.113.1", std::nullopt, "NL", std::nullopt, "Example BV", 64500}));
  EXPECT_EQ((*found)[1].app, "chrome");
  EXPECT_EQ(app_remote_json((*found)[0]),
            core::Json({{"app", "Google Chrome"}, {"address", "203.0.113.1"}, {"host", nullptr}, {"country", "NL"},
                        {"countryName", nullptr}, {"owner", "Example BV"}, {"asn", 64500}}));
  EXPECT_TRUE(lookup("   ")->empty());
  EXPECT_TRUE(lookup("firefox")->empty());  // no list: nothing

  // Works on a copy, so the snapshot already stored stays as it was. Google Chrome keeps its
  // readable list and comes first, yet the lookup below must still fail because of the second
  // match.
  auto t = std::make_shared<Snapshot>(*s);
  t->connections["chrome"] = AppConnections{"Run Talvick as administrator to see them", {}};
  latest.store(t);
  EXPECT_EQ(lookup("chrome").error().message, "Run Talvick as administrator to see them");

  latest.poison();
  EXPECT_EQ(lookup("chrome").error().message, "snapshot poisoned");
}

}  // namespace
}  // namespace talvick::monitor
