/*
 * Checks the country memory through its two functions, with made-up times instead of a clock, and
 * looks into the locked table for what they don't return. The looks in a test build on each other,
 * so their order matters.
 */
#include "connections/connections.h"

#include <gtest/gtest.h>

#include <string>

namespace talvick::connections {
namespace {

constexpr std::uint64_t kFirst = 1'800'000'000'000;

TEST(AppNewCountries, CountriesAfterTheFirstTwoMinutesCountAsNew) {
  Connections c;
  struct Look {
    std::uint64_t at;
    std::vector<SeenCountry> countries;
    std::optional<std::string> latest;
  };
  // Every row adds to the same entry for "Zoom", so `latest` is the expected answer after all the
  // rows so far.
  const Look looks[] = {
      {kFirst, {}, std::nullopt},  // the first look makes the entry
      {kFirst + 1000, {{"DE", "Germany"}}, std::nullopt},
      {kFirst + 119'999, {{"FR", "France"}}, std::nullopt},
      {kFirst + 120'000, {{"DE", "Germany"}}, std::nullopt},  // known already
      {kFirst + 120'000, {{"JP", "Japan"}, {"US", "United States"}}, "United States"},
      {kFirst + 500'000, {{"FR", "France"}, {"JP", "Japan"}}, "United States"},
      {kFirst + 600'000, {{"BR", "Brazil"}}, "Brazil"},
      // A clock that went back counts as no time since the first look.
      {kFirst - 5000, {{"CA", "Canada"}}, "Brazil"},
  };
  for (const auto& look : looks) {
    note_app_countries(c, "Zoom", look.countries, look.at);
    EXPECT_EQ(new_country_of(c, "Zoom"), look.latest) << look.at - kFirst;
  }
  auto table = c.app_new_countries.lock();
  ASSERT_TRUE(table);
  const AppCountries& zoom = (*table)->at("Zoom");
  EXPECT_EQ(zoom.first_seen_ms, kFirst);
  // "CA" is here although it never became the latest: the look with the earlier clock still
  // learned it.
  EXPECT_EQ(zoom.codes, (std::set<std::string>{"BR", "CA", "DE", "FR", "JP", "US"}));
}

TEST(AppNewCountries, ExactNamesAtMost300CodesAndPoisonedReadsNothing) {
  Connections c;
  std::vector<SeenCountry> many;
  for (int i = 0; i < 310; ++i)
    many.push_back({"C" + std::to_string(i), "Land " + std::to_string(i)});
  // The first look sets the start time itself, so no time has passed and nothing counts as new,
  // however late the clock stands.
  note_app_countries(c, "Zoom", many, kFirst + 200'000);
  EXPECT_EQ(new_country_of(c, "Zoom"), std::nullopt);  // first look: only learned
  // By now 200,000 ms have passed, beyond the learning time, so only the full set keeps "Late"
  // from becoming the latest.
  note_app_countries(c, "Zoom", {{"XX", "Late"}}, kFirst + 400'000);
  EXPECT_EQ(new_country_of(c, "Zoom"), std::nullopt);  // the set is full: no more are added
  EXPECT_EQ((*c.app_new_countries.lock())->at("Zoom").codes.size(), 300u);

  EXPECT_EQ(new_country_of(c, "zoom"), std::nullopt);
  EXPECT_EQ(new_country_of(c, "Slack"), std::nullopt);

  // A look without countries still starts the learning time, which is why Norway counts as new
  // exactly 120,000 ms later.
  note_app_countries(c, "Mail", {}, kFirst);
  note_app_countries(c, "Mail", {{"NO", "Norway"}}, kFirst + 120'000);
  EXPECT_EQ(new_country_of(c, "Mail"), "Norway");
  c.app_new_countries.poison();
  EXPECT_EQ(new_country_of(c, "Mail"), std::nullopt);
  note_app_countries(c, "Other", {{"NO", "Norway"}}, kFirst);  // skipped, no failure
}

}  // namespace
}  // namespace talvick::connections
