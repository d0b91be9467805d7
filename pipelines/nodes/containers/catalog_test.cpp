// The container entries of the catalog: their settings, defaults, checks, schedules and
// watchers, and the catalog JSON against its golden file.
#include "pipelines/nodes/containers/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/engine/schedule.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::containers {
namespace {

using core::Json;

// Runs shared expectations over the whole list, then looks up single types for what sets each
// registry apart. The ids are compared as a list, so adding, dropping or reordering an entry fails
// here first.
TEST(ContainersCatalog, TriggersWithTheirSettingsChecksAndSchedules) {
  auto types = containers_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"dockerhub.provider", "dockerhub.account", "dockerhub.trigger.new_image",
                                                "dockerhub.trigger.tag_moved", "ghcr.provider", "ghcr.account",
                                                "ghcr.trigger.new_image", "ghcr.trigger.tag_moved", "gar.trigger.new_image",
                                                "gar.trigger.tag_moved", "acr.trigger.new_image", "acr.trigger.tag_moved",
                                                "ecr.trigger.new_image",
                                                "ecr.trigger.tag_moved", "oci.trigger.new_image",
                                                "oci.trigger.tag_moved"}));
  // Filled separately from the type list, so the find in the loop catches a trigger that was added
  // to the catalog without a watcher.
  engine::TriggerWatchers watchers;
  add_container_watchers(watchers);
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "containers");
    // Provider and account entries are never polled: they must carry no schedule, and the trigger
    // expectations below don't apply to them.
    if (t.kind != registry::NodeKind::Trigger) {
      EXPECT_FALSE(t.check_schedule.has_value());
      continue;
    }
    // These prefixes split the triggers into the groups whose expected values differ: no account
    // for OCI, slower choices for Docker Hub, and a poll cost for Docker Hub and ghcr.
    const bool oci = t.type_id.starts_with("oci.");
    const bool hub = t.type_id.starts_with("dockerhub.");
    const bool ghcr = t.type_id.starts_with("ghcr.");
    EXPECT_EQ(t.inputs.empty(), oci) << "only an OCI trigger needs no account";
    EXPECT_EQ(t.provider.has_value(), !oci);
    EXPECT_NE(watchers.find(t.type_id), nullptr) << t.type_id;
    // The defaults pass the schema because only "every" is required there. A repository or tag
    // left blank is reported by check_fn instead, as the checks at the end of this test show.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
    EXPECT_EQ(t.config_schema["required"], Json::array({"every"}));
    // Docker Hub triggers offer five intervals starting at 5 minutes; the others also offer 1 and
    // 2 minutes. The default differs too, "10" against "5".
    EXPECT_EQ(t.config_schema["properties"]["every"]["enumLabels"],
              hub ? Json::array({"5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"})
                  : Json::array({"1 minute", "2 minutes", "5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"}));
    EXPECT_EQ(t.default_config["every"], hub ? "10" : "5");
    EXPECT_EQ(t.poll_cost.has_value(), hub || ghcr);
    // Of the two groups with a cost, per_minute is set for Docker Hub and not for ghcr.
    if (t.poll_cost) {
      EXPECT_EQ(t.poll_cost->per_minute, hub);
    }
    EXPECT_EQ(t.output_fields.size(), 21u);
    ASSERT_TRUE(t.check_schedule);
    // The setting is text holding minutes: "15" gives 15 × 60 × 1000 = 900,000 ms. The number 15
    // is the wrong type and "20" is not an offered choice, so both give no interval.
    EXPECT_EQ(t.check_schedule->interval(Json{{"every", "15"}}), 900'000u);
    EXPECT_EQ(t.check_schedule->interval(Json{{"every", 15}}), std::nullopt);
    EXPECT_EQ(t.check_schedule->interval(Json{{"every", "20"}}), std::nullopt);
  }
  // The id must be in the list, because the result of the search is dereferenced directly. The
  // reference points into types, so types has to stay unchanged while it is used.
  const auto type = [&](std::string_view id) -> const registry::NodeType& {
    return *std::find_if(types.begin(), types.end(), [&](const registry::NodeType& t) { return t.type_id == id; });
  };
  EXPECT_EQ(type("dockerhub.trigger.new_image").config_schema["order"], Json::array({"repository", "tags", "every"}));
  EXPECT_EQ(type("ecr.trigger.new_image").config_schema["order"], Json::array({"region", "repository", "tags", "every"}));
  EXPECT_EQ(type("ecr.trigger.new_image").scopes, std::vector<std::string_view>{"aws:read"});
  EXPECT_EQ(type("gar.trigger.new_image").config_schema["order"],
            Json::array({"project", "region", "repository", "image", "tags", "every"}));
  EXPECT_EQ(type("gar.trigger.new_image").provider, "google");
  // The "after" list names the settings that image choices depend on, and they come before image
  // in the order checked above.
  EXPECT_EQ(type("gar.trigger.tag_moved").config_schema["properties"]["image"]["x-choices"],
            Json({{"source", "gar"}, {"what", "images"}, {"after", {"project", "region", "repository"}}}));
  EXPECT_EQ(type("acr.trigger.tag_moved").config_schema["order"],
            Json::array({"subscription", "registry", "repository", "tag", "every"}));
  EXPECT_EQ(type("acr.trigger.tag_moved").config_schema["properties"]["registry"]["maxLength"], 512);
  EXPECT_EQ(type("acr.trigger.new_image").provider, "microsoft");
  EXPECT_EQ(type("acr.trigger.new_image").inputs.at(0).label, "Azure");
  EXPECT_EQ(type("oci.trigger.new_image").config_schema["order"],
            Json::array({"registry", "repository", "credential", "tags", "every"}));
  EXPECT_EQ(type("oci.trigger.tag_moved").config_schema["order"],
            Json::array({"registry", "repository", "credential", "tag", "every"}));
  // "needed" sits on the field itself, apart from the schema's "required" list. A new-image
  // trigger works without tags, while a moved-tag trigger has nothing to follow without its tag.
  EXPECT_FALSE(type("oci.trigger.new_image").config_schema["properties"]["tags"].contains("needed"));
  EXPECT_EQ(type("oci.trigger.tag_moved").config_schema["properties"]["tag"]["needed"], true);
  EXPECT_EQ(type("dockerhub.account").suggest_next,
            (std::vector<std::string_view>{"dockerhub.trigger.tag_moved", "dockerhub.trigger.new_image"}));

  // One object serves several types. It has no tags, which new-image triggers accept, and no tag,
  // which moved-tag triggers refuse. Docker Hub has no registry setting and doesn't complain about
  // the extra key.
  const Json good{{"registry", "registry.example.com"}, {"repository", "acme/api"}, {"every", "5"}};
  EXPECT_TRUE(type("oci.trigger.new_image").check_fn(good).empty());
  EXPECT_TRUE(type("dockerhub.trigger.new_image").check_fn(good).empty());
  EXPECT_EQ(type("oci.trigger.tag_moved").check_fn(good), std::vector<std::string>{"Tag is empty"});
  // Empty settings must yield one sentence for each missing setting, in the order of the form,
  // rather than stop at the first.
  EXPECT_EQ(type("dockerhub.trigger.tag_moved").check_fn(Json::object()),
            (std::vector<std::string>{"Repository is empty", "Tag is empty"}));
  EXPECT_EQ(type("ecr.trigger.tag_moved").check_fn(Json::object()),
            (std::vector<std::string>{"Choose a region", "Choose a repository", "Tag is empty"}));
  EXPECT_EQ(type("oci.trigger.tag_moved").check_fn(Json::object()),
            (std::vector<std::string>{"Registry address is empty", "Repository is empty", "Tag is empty"}));
  EXPECT_EQ(type("gar.trigger.tag_moved").check_fn(Json::object()),
            (std::vector<std::string>{"Choose a project", "Choose a region", "Choose a repository", "Choose an image",
                                      "Tag is empty"}));
  // With subscription and repository filled in, only the two settings still missing are reported.
  EXPECT_EQ(type("acr.trigger.tag_moved").check_fn(Json{{"subscription", "d/s"}, {"repository", "a"}}),
            (std::vector<std::string>{"Choose a registry", "Tag is empty"}));
}

// The file holds the catalog JSON and one line break.
TEST(ContainersCatalog, MatchesTheGoldenFile) {
  namespace fs = std::filesystem;
  // Only the container types are passed in, so the golden file doesn't depend on the entries of
  // other catalogs.
  registry::Registry r{{}, containers_catalog()};
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/containers/testdata/catalog.json", actual);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
