/*
 * Checks robots.txt handling from text to verdict: cases from a data file are parsed and their
 * paths matched, single strings go through the escape normaliser, and whole-site verdicts are
 * tried without a rule list. New rule cases go into robots.cases and need no code here.
 */
#include "pipelines/web/robots.h"

#include <gtest/gtest.h>

#include "pipelines/web/cases.h"

namespace talvick::pipelines::web {
namespace {

// Each case: a robots.txt text, then "allow PATH" or "deny PATH" lines.
TEST(Robots, CasesFromTheDataFile) {
  for (const auto& c : read_cases("robots.cases")) {
    const RobotsRules rules = parse_robots(c.input);
    for (const auto& line : c.expect_lines()) {
      // Splits at the first space, so a path may hold spaces itself: "deny /a b" gives the verdict
      // "deny" and the path "/a b".
      const auto space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << c.name;
      const std::string verdict = line.substr(0, space), path = line.substr(space + 1);
      EXPECT_EQ(robots_path_match(rules, path), verdict == "allow") << c.name << ": " << path;
    }
  }
}

TEST(Robots, NormalisedEscapesAndWildcards) {
  struct Case {
    const char* in;
    Wildcards w;
    const char* out;
  } cases[] = {{"/a%7eb", Wildcards::Keep, "/a~b"},   {"/a%2fb", Wildcards::Keep, "/a%2Fb"},
               {"/a%zz", Wildcards::Keep, "/a%25zz"}, {"/a%", Wildcards::Keep, "/a%25"},
               {"/*.pdf$", Wildcards::Keep, "/*.pdf$"}, {"/*.pdf$", Wildcards::Encode, "/%2A.pdf%24"},
               {"/a b\xc3\xa9", Wildcards::Keep, "/a%20b%C3%A9"}};
  for (const auto& c : cases) EXPECT_EQ(robots_normalize(c.in, c.w), c.out) << c.in;
}

TEST(Robots, WholeSiteVerdicts) {
  EXPECT_TRUE(robots_path_match(AllowAll{}, "/x"));
  EXPECT_FALSE(robots_path_match(DisallowAll{}, "/x"));
  // The rules file itself stays fetchable even when the whole site is disallowed.
  EXPECT_TRUE(robots_path_match(DisallowAll{}, "/robots.txt"));
  // A byte-order mark hides the first key.
  EXPECT_TRUE(robots_path_match(parse_robots("\xef\xbb\xbfUser-agent: *\nDisallow: /"), "/x"));
}

}  // namespace
}  // namespace talvick::pipelines::web
