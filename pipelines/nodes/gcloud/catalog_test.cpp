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
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

// The family's types and its deployment trigger, which the palette lists apart.
std::vector<registry::NodeType> family() {
  auto types = gcloud_catalog();
  types.push_back(cloudrun_deploy_trigger());
  return types;
}

TEST(GcloudCatalog, DefaultsAreValidAndEveryTriggerIsWatched) {
  const auto types = family();
  engine::TriggerWatchers watchers;
  add_gcloud_watchers(watchers);
  for (const auto& t : types) {
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
    if (t.check_schedule) {
      EXPECT_NE(watchers.find(t.type_id), nullptr) << t.type_id;
    }
  }
}

// The catalog JSON after the finishing passes, as the window receives it, and one line break.
TEST(GcloudCatalog, GoldenFile) {
  namespace fs = std::filesystem;
  registry::Registry r{registry::category_table(), family()};
  registry::apply_finishing_passes(r);
  r.categories.clear();  // the shared table is not this family's to pin
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/gcloud/testdata/catalog.json", actual);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
