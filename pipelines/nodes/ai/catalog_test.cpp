// The AI family's catalog entries: their order, their settings forms, and the catalog JSON the
// user interface reads, compared with testdata/catalog.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/nodes/ai/ai.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::ai {
namespace {

namespace fs = std::filesystem;

// The tests below pick entries by their position here: 2 is Route by topic, 4 Extract an event, 6
// Translate and 7 the cloud step. A step added in the middle shifts them.
std::vector<NodeType> family() {
  std::vector<NodeType> types = ai_catalog();
  types.push_back(translate_catalog());
  for (auto& t : cloud_catalog()) types.push_back(std::move(t));
  return types;
}

TEST(AiCatalog, EntriesInOrderWithWorkingForms) {
  const std::vector<NodeType> types = family();
  const char* ids[] = {"ai.summarize",     "ai.draft_reply", "ai.classify", "ai.extract_task",
                       "ai.extract_event", "ai.ask",         "ai.translate", "ai.cloud"};
  // An assertion that stops the test, since the loop indexes ids, which has eight entries.
  ASSERT_EQ(types.size(), 8u);
  for (std::size_t i = 0; i < types.size(); ++i) {
    const NodeType& t = types[i];
    EXPECT_EQ(t.type_id, ids[i]);
    EXPECT_EQ(t.category, "ai");
    EXPECT_EQ(t.kind, store::NodeKind::Ai);
    EXPECT_TRUE(t.run_fn) << ids[i];
    for (const Json& key : t.config_schema["order"])
      EXPECT_TRUE(t.config_schema["properties"].contains(key.get<std::string>())) << ids[i] << key;
    // A step's defaults must pass the validation of its own schema, so that a freshly added step
    // starts without complaints about its settings.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << ids[i];
    EXPECT_EQ(t.sends_out, i == 7) << ids[i];
    if (i < 7) {
      EXPECT_EQ(t.default_config["retries"], 1) << ids[i];
    }
  }
  const Json& classify = types[2].config_schema;
  EXPECT_EQ(classify["order"].size(), 23u);
  EXPECT_EQ(classify["order"][1], "kind1Hint");
  EXPECT_EQ(classify["order"][22], "retries");
  // Ten named routes and the "other" port make 11 outputs, while ten have a label key.
  EXPECT_EQ(types[2].outputs.size(), 11u);
  EXPECT_EQ(types[2].port_label_keys.size(), 10u);
  EXPECT_EQ(types[6].default_config, (Json{{"language", "en"}, {"field", ""}, {"instructions", ""}, {"retries", 1}}));
  EXPECT_EQ(types[6].config_schema["properties"]["language"]["enum"].size(), 78u);
  EXPECT_EQ(types[7].config_schema["order"], Json::parse(R"(["model","prompt"])"));
  EXPECT_TRUE(types[4].output_fields.back().derived);
}

// The file holds the family's catalog JSON followed by one line break.
TEST(AiCatalog, MatchesTheGoldenFile) {
  const fs::path golden = fs::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/ai/testdata/catalog.json";
  registry::Registry r{{}, family()};
  const std::string actual = registry::registry_json_text(r) + "\n";
  // A value that starts with "1" rewrites the file; "0" or an empty value still compares. The
  // temporary stream is closed at the end of its statement, so the file is complete before the
  // test is skipped.
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "wrote " << golden;
  }
  // Both sides are compared byte for byte. A missing file reads as empty text and fails the
  // comparison, because the actual text has at least its line break.
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str())
      << "If the change is intended, regenerate the file with TALVICK_UPDATE_GOLDEN=1 and review "
         "its diff.";
}

}  // namespace
}  // namespace talvick::pipelines::nodes::ai
