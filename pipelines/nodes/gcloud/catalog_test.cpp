#include "pipelines/nodes/gcloud/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/passes.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

TEST(GcloudCatalog, DefaultsAreValidAndEveryTriggerIsWatched) {
  const auto types = gcloud_catalog();
  engine::TriggerWatchers watchers;
  add_gcloud_watchers(watchers);
  for (const auto& t : types) {
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
    if (t.check_schedule) EXPECT_NE(watchers.find(t.type_id), nullptr) << t.type_id;
  }
}

// The catalog JSON after the finishing passes, as the window receives it, and one line break.
TEST(GcloudCatalog, GoldenFile) {
  namespace fs = std::filesystem;
  const fs::path golden = fs::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/gcloud/testdata/catalog.json";
  registry::Registry r{registry::category_table(), gcloud_catalog()};
  registry::apply_finishing_passes(r);
  r.categories.clear();  // the shared table is not this family's to pin
  const std::string actual = registry::registry_json_text(r) + "\n";
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "wrote " << golden;
  }
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str())
      << "If the change is intended, regenerate the file with TALVICK_UPDATE_GOLDEN=1 and review its diff.";
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
