// The Azure family's catalog entries: their order, slots and forms, and the catalog JSON the
// user interface reads, compared with testdata/catalog.json.
#include "pipelines/nodes/azure/catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::azure {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The Azure steps come first, then the deployment trigger, then the Microsoft entries. Moving out
// of the loop variable is allowed because the vector that microsoft_catalog() returns lives until
// the loop ends.
std::vector<registry::NodeType> family() {
  std::vector<registry::NodeType> types = azure_catalog();
  types.push_back(aca_deploy_trigger());
  for (auto& t : microsoft_catalog()) types.push_back(std::move(t));
  return types;
}

TEST(AzureCatalog, SixTypesInOrderWithTheirSlots) {
  const auto types = azure_catalog();
  const char* ids[] = {"microsoft.azure", "azure.trigger.log_errors", "azure.trigger.new_error_kind",
                       "azure.trigger.alert", "azure.trigger.health", "azure.action.read_logs"};
  // A fatal check, because the code below indexes types[0] to types[5].
  ASSERT_EQ(types.size(), 6u);
  // The deployment trigger is listed apart, with the container triggers.
  EXPECT_EQ(aca_deploy_trigger().type_id, "aca.trigger.deployed");
  EXPECT_EQ(aca_deploy_trigger().category, "containers");
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& t = types[i];
    EXPECT_EQ(t.type_id, ids[i]);
    EXPECT_EQ(t.provider, "microsoft");
    EXPECT_EQ(t.category, "monitoring");
    // Entry 0 is the Azure node itself and neither runs nor checks. Entries 1 to 4 are the
    // triggers and carry a schedule; entry 5, the action, has a check function but no schedule.
    EXPECT_EQ(bool(t.run_fn), i > 0) << ids[i];
    EXPECT_EQ(bool(t.check_fn), i > 0) << ids[i];
    EXPECT_EQ(t.check_schedule.has_value(), i >= 1 && i <= 4) << ids[i];
    EXPECT_EQ(t.private_by_default, i > 0) << ids[i];
    // The validator returns a list of problems, so an empty one means that the defaults satisfy
    // the step's own schema.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << ids[i];
    if (t.config_schema.contains("order")) {
      for (const Json& key : t.config_schema["order"])
        EXPECT_TRUE(t.config_schema["properties"].contains(key.get<std::string>())) << ids[i] << key;
    }
    // The default interval must be one of the choices in the schema, or a new step would start on
    // a value its form doesn't list.
    if (t.default_config.contains("every")) {
      const auto& options = t.config_schema["properties"]["every"]["enum"];
      EXPECT_NE(std::find(options.begin(), options.end(), t.default_config["every"]), options.end()) << ids[i];
    }
  }
  // Both log triggers share one form and one set of defaults, so a change to one has to reach the
  // other.
  EXPECT_EQ(types[1].config_schema, types[2].config_schema);
  EXPECT_EQ(types[1].default_config, types[2].default_config);
  EXPECT_EQ(types[2].output_fields.size(), 19u);
  EXPECT_EQ(types[3].default_config["resourceGroup"], "*");
  EXPECT_EQ(types[4].default_config["resourceGroup"], "");
  EXPECT_EQ(types[5].default_config["max"], 50);
  EXPECT_FALSE(types[5].config_schema.contains("required"));
  EXPECT_EQ(types[1].scopes.size(), 2u);
  EXPECT_EQ(types[3].scopes.size(), 1u);
  EXPECT_EQ(types[3].summary, "{subscriptionName}");

  engine::TriggerWatchers watchers;
  add_azure_watchers(watchers);
  for (const char* id : {"azure.trigger.log_errors", "azure.trigger.new_error_kind", "azure.trigger.alert",
                         "azure.trigger.health"})
    EXPECT_TRUE(watchers.find(id)) << id;
}

// The file holds the family's catalog JSON followed by one line break.
TEST(AzureCatalog, MatchesTheGoldenFile) {
  const fs::path golden = fs::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/azure/testdata/catalog.json";
  registry::Registry r{{}, family()};
  const std::string actual = registry::registry_json_text(r) + "\n";
  // Only a value that begins with 1 rewrites the file. The run then counts as skipped, not passed,
  // as nothing was compared.
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the skip returns.
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "wrote " << golden;
  }
  // Binary mode here and in the writer leaves line breaks alone, so the comparison is byte for
  // byte. A file that can't be opened reads as empty text and fails it.
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str())
      << "If the change is intended, regenerate the file with TALVICK_UPDATE_GOLDEN=1 and review its diff.";
}

}  // namespace
}  // namespace talvick::pipelines::nodes::azure
