/*
 * Checks the readers against cases kept in data files and against built inputs that sit right on a
 * limit. The data-file tests loop over read_cases and put the case's name in most messages; the
 * others build their input in code, because its size or shape is the point.
 */
#include "pipelines/web/describe.h"

#include <gtest/gtest.h>

#include "pipelines/web/cases.h"

namespace talvick::pipelines::web {
namespace {

TEST(Descriptions, CasesFromTheDataFile) {
  for (const auto& c : read_cases("descriptions.cases")) {
    auto read = read_description(c.input);
    if (c.expect.starts_with("error: ")) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.expect.substr(7)) << c.name;
    } else if (c.expect.starts_with("error-prefix: ")) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().message.starts_with(c.expect.substr(14))) << read.error().message;
    } else {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, core::Json::parse(c.expect)) << c.name;
    }
  }
  EXPECT_EQ(read_description("\xff\xfe: x").error().message, "The description isn't text.");
  EXPECT_EQ(read_description("").error().message, "The description is empty.");
}

TEST(Descriptions, AliasBombsAreCountedNotBuilt) {
  // One mapping, three keys and three times the sequence with its 3 nodes: 1 + 3 + 9 = 13.
  EXPECT_EQ(count_yaml_nodes("{a: &s [1, 2], b: *s, c: *s}").value(), 13u);
  // Each level from a1 on names the one below nine times, so the sizes grow from 10 to over 3
  // billion in ten short lines.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) bomb += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(read_description(bomb).error().message,
            "The description is too large once its YAML aliases are expanded.");
  // Exactly the limit passes: the root mapping (1) + key (1) + a sequence of n items (n + 1).
  const std::uint64_t items = kMaxYamlNodes - 3;
  std::string exact = "k: [";
  exact.reserve(items * 3);
  for (std::uint64_t i = 0; i < items; ++i) exact += i ? ",1" : "1";
  exact += "]";
  EXPECT_EQ(count_yaml_nodes(exact).value(), kMaxYamlNodes);
  EXPECT_TRUE(read_description(exact));
  // One item more than the limit allows.
  EXPECT_FALSE(read_description(exact.substr(0, exact.size() - 1) + ",1]"));
}

TEST(Descriptions, SeventyLevelsConvertWithNullsBelowSixtyFour) {
  std::string yaml;
  for (int i = 0; i < 70; ++i) yaml += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  yaml += std::string(140, ' ') + "leaf";
  auto read = read_description(yaml);
  ASSERT_TRUE(read) << read.error().message;
  const core::Json* at = &*read;
  int depth = 0;
  while (at->is_object()) {
    at = &(*at)["k"];
    ++depth;
  }
  // Levels 0 to 64 become objects, which makes 65 steps; the mapping at level 65 is null, so the
  // leaf isn't reached.
  EXPECT_EQ(depth, 65);
  EXPECT_TRUE(at->is_null());
}

core::Url url(const char* text) { return *core::parse_url(text); }

TEST(OpenApi, CasesFromTheDataFile) {
  for (const auto& c : read_cases("openapi.cases")) {
    const auto nl = c.input.find('\n');
    // The first line of a case is six characters of label and then the base address; the
    // description starts on the next line.
    const std::string base = c.input.substr(6, nl - 6);
    auto doc = read_description(c.input.substr(nl + 1));
    ASSERT_TRUE(doc) << c.name;
    auto read = read_openapi(*doc, url(base.c_str()));
    if (c.expect.starts_with("error: ")) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().message, c.expect.substr(7));
      continue;
    }
    ASSERT_TRUE(read) << c.name;
    // Both sides are read as the same JSON type, and just the keys the case names are compared, so
    // a case can test a single part of the summary.
    core::Json got = core::Json::parse(read->dump());
    core::Json want = core::Json::parse(c.expect);
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << c.name << ": " << key;
  }
}

TEST(OpenApi, LimitsAndReferences) {
  core::Json doc = {{"openapi", "3.0.0"}, {"paths", core::Json::object()}};
  // Numbers from 1000 to 1500 make 501 paths, one over the limit. Without the last, exactly 500
  // are left and more is false.
  for (int i = 0; i < 501; ++i) doc["paths"]["/p" + std::to_string(1000 + i)] = {{"get", core::Json::object()}};
  auto read = read_openapi(doc, url("https://x.example/"));
  EXPECT_EQ((*read)["operations"].size(), 500u);
  EXPECT_TRUE((*read)["more"].get<bool>());
  doc["paths"].erase("/p1500");
  EXPECT_FALSE((*read_openapi(doc, url("https://x.example/")))["more"].get<bool>());

  core::Json chain = core::Json::object();
  for (int i = 0; i < 9; ++i) chain["r" + std::to_string(i)] = {{"$ref", "#/r" + std::to_string(i + 1)}};
  chain["r9"] = "end";
  // Eight lookups lead from r0 to r8, which is itself still a reference to r9. The self-reference
  // below has to end too.
  EXPECT_EQ(resolve_ref(chain, chain["r0"]), chain["r8"]);
  core::Json self = {{"s", {{"$ref", "#/s"}}}};
  EXPECT_EQ(resolve_ref(self, self["s"]), self["s"]);
}

TEST(LlmsTxt, OverviewAndDescriptionLinks) {
  // The list starts with the address that [Spec] resolves to, so that link must not add it twice.
  std::vector<std::string> candidates{"https://x.example/docs/openapi.yaml"};
  const std::string text =
      "# Example API\n> One line about it\n> second summary\n# Second title\n"
      "- [Before](https://x.example/early-swagger.json)\n"
      "## Docs\n- [Spec](docs/openapi.yaml)\n- [Query](openapi.json?v=1)\n- [Other](data.json)\n"
      "- [Upper](API/Swagger.YML)\n- [Broken)(x.yaml\n- [no close](a.yaml\n";
  auto overview = api_description_links("https://x.example/llms.txt", text, candidates);
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->title, "Example API");
  EXPECT_EQ(overview->summary, "One line about it");
  ASSERT_EQ(overview->sections.size(), 1u);
  // Before stands above the first section and the last two links are malformed, so they have no
  // title here; Before is still a candidate below.
  EXPECT_EQ(overview->sections[0].titles, (std::vector<std::string>{"Spec", "Query", "Other", "Upper"}));
  EXPECT_EQ(candidates, (std::vector<std::string>{"https://x.example/docs/openapi.yaml",
                                                  "https://x.example/early-swagger.json",
                                                  "https://x.example/API/Swagger.YML"}));
  std::vector<std::string> none;
  EXPECT_FALSE(api_description_links("https://x.example/llms.txt", "<html>not found</html>", none));
  std::string many;
  for (int i = 0; i < 14; ++i) many += "## S" + std::to_string(i) + "\n- [t](u)\n";
  auto capped = api_description_links("https://x.example/llms.txt", "# T\n" + many, none);
  EXPECT_EQ(capped->sections.size(), 12u);
  // The headings S12 and S13 are over the limit, so their links land in S11 next to its own: 1 + 2
  // = 3.
  EXPECT_EQ(capped->sections.back().titles.size(), 3u);
  // The blanks push the second heading past the 8192 characters that are read.
  std::string late = "# T\n" + std::string(9000, ' ') + "\n## Late\n";
  EXPECT_TRUE(api_description_links("https://x.example/llms.txt", late, none)->sections.empty());
}

}  // namespace
}  // namespace talvick::pipelines::web
