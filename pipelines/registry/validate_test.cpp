/*
 * Runs the validator over cases from a data file, then over a small inline schema, and last over
 * the schemas of two canvas types taken from the node registry. Expected problems are compared as
 * complete texts in order, so a change of wording or of the order of checks fails here as well as
 * a changed rule. The helpers setting_label and bound_text are also tested directly.
 */
#include "pipelines/registry/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/registry/registry.h"

namespace talvick::pipelines::registry {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const fs::path kCases =
    fs::path(TALVICK_SOURCE_DIR) / "pipelines/registry/testdata/validate/cases.json";

// A file that can't be read or parsed records a failure and gives an empty array, which the size
// check in the caller then refuses.
Json read_cases() {
  std::ifstream in(kCases, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto cases = core::parse_json(text.str());
  EXPECT_TRUE(cases) << kCases << ": " << (cases ? "" : cases.error().message);
  return cases ? *cases : Json::array();
}

// Each case of the file: a schema, the settings, and the exact problem texts in order.
TEST(SettingsValidator, CasesFromTheDataFile) {
  Json cases = read_cases();
  ASSERT_TRUE(cases.is_array());
  ASSERT_GT(cases.size(), 40u);
  for (const Json& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    std::vector<std::string> expected = c.at("problems").get<std::vector<std::string>>();
    EXPECT_EQ(validate_settings(c.at("schema"), c.at("settings")), expected);
  }
}

TEST(SettingsValidator, NeitherSchemaNorSettingsChange) {
  Json schema = Json::parse(R"({"required":["a"],"properties":{"a":{"type":"string"}}})");
  // "b" is blank but neither required nor described by the schema, so "a" alone gives a problem.
  Json settings = Json::parse(R"({"a":5,"b":"  "})");
  Json schema_before = schema, settings_before = settings;
  EXPECT_THAT(validate_settings(schema, settings), ElementsAre("a must be text"));
  EXPECT_EQ(schema, schema_before);
  EXPECT_EQ(settings, settings_before);
}

TEST(SettingsValidator, LabelIsTheTitleOrTheKey) {
  // "c" has no object for a property schema and "d" has a title that is not text, so both fall
  // back to the key.
  Json props = Json::parse(R"({"a":{"title":"Alpha"},"b":{"title":""},"c":"x","d":{"title":1}})");
  EXPECT_EQ(setting_label(&props, "a"), "Alpha");
  EXPECT_EQ(setting_label(&props, "b"), "");
  EXPECT_EQ(setting_label(&props, "c"), "c");
  EXPECT_EQ(setting_label(&props, "d"), "d");
  EXPECT_EQ(setting_label(&props, "missing"), "missing");
  EXPECT_EQ(setting_label(nullptr, "k"), "k");
}

TEST(SettingsValidator, BoundsAreWrittenShortestWithoutExponent) {
  EXPECT_EQ(bound_text(1.0), "1");
  EXPECT_EQ(bound_text(0.5), "0.5");
  EXPECT_EQ(bound_text(30), "30");
  EXPECT_EQ(bound_text(-2.25), "-2.25");
  EXPECT_EQ(bound_text(0.1), "0.1");
  // From here the shortest form would use an exponent, and the digits must be written out instead.
  EXPECT_EQ(bound_text(1e21), "1000000000000000000000");
  EXPECT_EQ(bound_text(1e-7), "0.0000001");
}

// The canvas types' own schemas, as the registry publishes them.
TEST(SettingsValidator, NoteTextIsLimitedTo4000CharactersAndMayBeEmpty) {
  const NodeType* note = find_type(node_registry(), "core.note");
  ASSERT_NE(note, nullptr);
  EXPECT_THAT(validate_settings(note->config_schema, note->default_config), IsEmpty());
  EXPECT_THAT(validate_settings(note->config_schema, Json{{"text", std::string(4000, 'x')}}),
              IsEmpty());
  EXPECT_THAT(validate_settings(note->config_schema, Json{{"text", std::string(4001, 'x')}}),
              ElementsAre("Text is longer than 4000 characters"));
}

TEST(SettingsValidator, GroupSizeStaysWithinItsLimits) {
  const NodeType* group = find_type(node_registry(), "core.group");
  ASSERT_NE(group, nullptr);
  EXPECT_THAT(validate_settings(group->config_schema, group->default_config), IsEmpty());
  // Height comes first because problems follow the key order of "properties", not the order the
  // settings are written in here; the fractional values are compared with the limits as they are,
  // without rounding.
  EXPECT_THAT(validate_settings(group->config_schema,
                                Json{{"title", "G"}, {"width", 100.5}, {"height", 6000.5}}),
              ElementsAre("Height must be at most 6000", "Width must be at least 120"));
}

}  // namespace
}  // namespace talvick::pipelines::registry
