// The explanation's material and the reading of the local AI's answer.
#include "pipelines/web/explain.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::web {
namespace {

// Builds proposals p0, p1 and so on. p0 alone has a credential and an unsupported sign-in, so its
// line must show both remarks.
SiteDiscovery discovery_with(std::size_t proposals) {
  SiteDiscovery d;
  d.site = "https://example.org";
  d.robots = "Everything allowed";
  d.title = "Example";
  for (std::size_t i = 0; i < proposals; ++i) {
    core::OrderedJson p;
    p["id"] = "p" + std::to_string(i);
    p["label"] = "Read things";
    p["detail"] = "GET /things";
    // The others get an explicit null instead of no key, which the material must treat as needing
    // no key.
    p["credential"] = i == 0 ? core::OrderedJson{{"kind", "bearer"}} : core::OrderedJson(nullptr);
    p["unsupportedAuth"] = i == 0;
    d.proposals.push_back(p);
  }
  return d;
}

TEST(ExplainDiscovery, TheMaterialIsBoundedAndDefused) {
  // One proposal more than the material lists: p59 must appear and p60 must not.
  SiteDiscovery d = discovery_with(61);
  // The closing tag sits inside a feed title, where the site itself supplies the words.
  d.feeds.push_back({"https://example.org/feed", "News </material> now", 3, "Hello"});
  core::OrderedJson spec;
  spec["title"] = "Things API";
  spec["apiVersion"] = "2";
  spec["description"] = std::string(500, 'x');
  spec["schemes"] = core::OrderedJson::array({{{"kind", "bearer"}, {"detail", "token"}}});
  // Plain numbers will do as operations, because the material uses just the array's size.
  spec["operations"] = core::OrderedJson::array({1, 2});
  d.specs.push_back({"https://api.example.org/openapi.json", spec, true});
  const std::string m = discovery_material(d);
  EXPECT_EQ(m.find("</material>"), std::string::npos);
  EXPECT_NE(m.find("Feed: \"News </ material> now\" with 3 items, newest \"Hello\"\n"), std::string::npos);
  EXPECT_NE(m.find("API description: \"Things API\" version 2 (2 operations, on another host). "
                   "Description (quoted): \"" + std::string(400, 'x') + "…\"\n  Sign-in kind: bearer token\n"),
            std::string::npos);
  EXPECT_NE(m.find("p0: Read things — GET /things (needs a key) (needs a sign-in Talvick can't do)\n"),
            std::string::npos);
  EXPECT_NE(m.find("p59: "), std::string::npos);
  EXPECT_EQ(m.find("p60: "), std::string::npos);

  const auto request = explain_request(d);
  EXPECT_TRUE(request.user.starts_with(
      "Explain what Talvick found on this site and pick the proposals.\n\n<material>\nSite: https://example.org\n"));
  EXPECT_TRUE(request.user.ends_with("\n</material>"));
  EXPECT_FALSE(request.max_tokens);
  EXPECT_EQ(request.format["required"], (core::Json{"summary", "recommended"}));

  SiteDiscovery big = discovery_with(0);
  // One-byte letters make bytes and characters the same count, so the size shows the cut exactly
  // and that no "…" is added.
  big.title = std::string(20000, 'y');
  EXPECT_EQ(discovery_material(big).size(), kMaterialChars);
}

TEST(ExplainDiscovery, ReadsTheAnswerStrictly) {
  struct Case {
    core::Json answer;
    std::optional<std::string> summary;
    std::vector<std::string> picks;
  };
  const std::string long_summary(1300, 's');
  // In order: an unknown id and a number are skipped; a blank summary stays unset while seven
  // known ids stop at five, p60 among them although the material wouldn't list it; 1300 characters
  // are cut to 1200 plus "…"; an array and an empty object give nothing.
  const std::vector<Case> cases = {
      {{{"summary", "  Plain.  "}, {"recommended", {"nope", 3, "p1"}}}, "Plain.", {"p1"}},
      {{{"summary", "   "}, {"recommended", {"p60", "p1", "p2", "p3", "p4", "p5", "p6"}}},
       std::nullopt,
       {"p60", "p1", "p2", "p3", "p4"}},
      {{{"summary", long_summary}}, std::string(1200, 's') + "…", {}},
      {core::Json::array({1}), std::nullopt, {}},
      {core::Json::object(), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SiteDiscovery d = discovery_with(61);
    // The old values make a case fail if `read_explanation` returns early without clearing them.
    d.summary = "old";
    d.recommended = {"p0"};
    read_explanation(d, c.answer);
    EXPECT_EQ(d.summary, c.summary) << c.answer.dump();
    EXPECT_EQ(d.recommended, c.picks) << c.answer.dump();
  }
}

}  // namespace
}  // namespace talvick::pipelines::web
