/*
 * Builds the real catalog from the registered families and checks what the compiler can't: that
 * each polled trigger has a watcher, that types and categories come in palette order, that ids are
 * unique and that cloud examples match their cloud. The first test registers and builds for
 * itself, and the two order tests share one registry built on first use. That way each test can
 * run alone or in any order. The last test calls the cloud catalogs directly and needs no
 * registration.
 */
#include "app/node_families.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/aws/catalog.h"
#include "pipelines/nodes/azure/catalog.h"
#include "pipelines/registry/registry.h"

namespace talvick::app {
namespace {

namespace registry = pipelines::registry;

// The scheduler only checks a polled trigger whose family gave it a watcher; one without is
// switched on and never heard from.
TEST(NodeFamilies, EveryPolledTriggerHasAWatcher) {
  // Has to come first: the registry and the watcher table read below are both filled from what
  // this call installs.
  register_node_families();
  const registry::Registry built = registry::build_node_registry();
  const auto watchers = pipelines::engine::family_watchers();
  // Fatal, because the loop below dereferences the table.
  ASSERT_TRUE(watchers);
  // Gathers the ids instead of stopping at the first, so that one failure names every trigger left
  // without a watcher.
  std::vector<std::string> missing;
  for (const registry::NodeType& t : built.types) {
    // A type without a check_schedule isn't polled, so it needs no watcher.
    if (!t.check_schedule) continue;
    const auto* start = watchers->find(t.type_id);
    // Either no entry for the id or an entry that holds nothing counts as missing.
    if (!start || !*start) missing.emplace_back(t.type_id);
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace talvick::app

namespace talvick::app {
namespace {

namespace registry = pipelines::registry;

// Built on the first call and kept for the life of the process, so references and views into it
// stay valid across tests. Registration sits inside the initialiser so that it can't be skipped or
// come after the build.
const registry::Registry& families_registry() {
  static const registry::Registry built = [] {
    register_node_families();
    return registry::build_node_registry();
  }();
  return built;
}

// Index of the first type with this id, or -1 when there is none. It is signed so that callers can
// compare against -1 and do arithmetic on neighbouring places; check it before casting it to an
// index.
std::ptrdiff_t position_of(const registry::Registry& r, std::string_view id) {
  for (std::size_t i = 0; i < r.types.size(); ++i)
    if (r.types[i].type_id == id) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

TEST(NodeFamilies, ThePaletteListsTheCategoriesInOrder) {
  // Categories have an order of their own, apart from that of the types: "ai" stands third here,
  // although its types come near the end of the type list.
  std::vector<std::string> ids;
  for (const auto& c : families_registry().categories) ids.emplace_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"local", "logic", "ai", "google", "microsoft", "mail", "asana", "slack",
                                           "telegram", "discord", "github", "notion", "todoist", "trello", "linear",
                                           "instagram", "whatsapp", "x", "monitoring", "containers", "websites",
                                           "mcp", "canvas"}));
}

// Each family's place in the assembled list: every row comes after the one above it, under its
// category. The Google Cloud, Azure and AWS lists come after Google, then the container
// registries, then the three deployment triggers, and Microsoft after them.
TEST(NodeFamilies, EachFamilyHasItsPlaceAndCategory) {
  const registry::Registry& r = families_registry();
  struct Row {
    std::string_view type;
    std::string_view category;
  };
  // A sample of the catalog, not the whole of it: other types may stand between two rows. A
  // category may come back later, as "microsoft" does after the mail rows, and custom.script
  // belongs to "logic" far from the other logic types. When a family moves in
  // register_node_families, its rows have to move here too.
  const Row rows[] = {
      {"core.empty", "canvas"},
      {"local.schedule.every", "local"},
      {"local.cpu.high", "local"},
      {"local.machine.use", "local"},
      {"local.app.opened", "local"},
      {"local.connections.new", "local"},
      {"logic.if", "logic"},
      {"google.provider", "google"},
      {"google.calendar", "google"},
      {"gmail.trigger.new_email", "google"},
      {"gmail.trigger.starred", "google"},
      {"gmail.action.send", "google"},
      {"gmail.trigger.auto_reply", "google"},
      {"drive.trigger.comment_docs", "google"},
      {"sheets.trigger.row", "google"},
      {"docs.action.from_template", "google"},
      {"calendar.trigger.event_changed", "google"},
      {"calendar.trigger.starting_soon", "google"},
      {"calendar.action.find_free_time", "google"},
      {"google.cloud", "monitoring"},
      {"gcloud.action.read_logs", "monitoring"},
      {"microsoft.azure", "monitoring"},
      {"azure.action.read_logs", "monitoring"},
      {"aws.provider", "monitoring"},
      {"aws.action.read_logs", "monitoring"},
      {"dockerhub.provider", "containers"},
      {"oci.trigger.new_image", "containers"},
      {"cloudrun.trigger.deployed", "containers"},
      {"ecs.trigger.deployed", "containers"},
      {"aca.trigger.deployed", "containers"},
      {"microsoft.provider", "microsoft"},
      {"outlook.trigger.new_email", "microsoft"},
      {"outlook.trigger.auto_reply", "microsoft"},
      {"outlook.calendar.trigger.event_changed", "microsoft"},
      {"outlook.calendar.action.find_free_time", "microsoft"},
      {"mail.provider", "mail"},
      {"fastmail.provider", "mail"},
      {"onedrive.trigger.file", "microsoft"},
      {"todo.trigger.task", "microsoft"},
      {"asana.provider", "asana"},
      {"asana.action.set_status", "asana"},
      {"slack.provider", "slack"},
      {"telegram.provider", "telegram"},
      {"discord.provider", "discord"},
      {"github.provider", "github"},
      {"notion.provider", "notion"},
      {"notion.action.set_status", "notion"},
      {"todoist.provider", "todoist"},
      {"trello.provider", "trello"},
      {"jira.provider", "jira"},
      {"linear.provider", "linear"},
      {"instagram.provider", "instagram"},
      {"whatsapp.provider", "whatsapp"},
      {"x.provider", "x"},
      {"web.http.request", "websites"},
      {"mcp.tool", "mcp"},
      {"ai.summarize", "ai"},
      {"ai.translate", "ai"},
      {"ai.cloud", "ai"},
      {"custom.script", "logic"},
      {"core.note", "canvas"},
      {"core.group", "canvas"},
  };
  // One below the first index, so a first row found at place 0 still counts as coming after it.
  std::ptrdiff_t before = -1;
  std::string_view above = "(start)";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type));
    const std::ptrdiff_t at = position_of(r, row.type);
    // Fatal, since a place of -1 would be cast to a huge index two lines down.
    ASSERT_GE(at, 0) << "not in the catalog";
    // Strictly greater, so a row entered twice fails as well. The message names the row above,
    // which is the one it was expected to follow.
    EXPECT_GT(at, before) << "listed before " << above;
    EXPECT_EQ(r.types[static_cast<std::size_t>(at)].category, row.category);
    // Moves on even after a row out of order, so each row is measured against its direct neighbour
    // and not against the furthest place reached.
    before = at;
    above = row.type;
  }
  // The deployment triggers follow the last container registry entry directly, one after another.
  const std::ptrdiff_t deployed = position_of(r, "cloudrun.trigger.deployed");
  // The loop has already ended the test if this id is absent, so the place is a real one. If it is
  // 100, tag_moved must be at 99, the ecs and aca triggers at 101 and 102, and microsoft.provider
  // at 103; a type slipped in between breaks one of these.
  EXPECT_EQ(r.types[static_cast<std::size_t>(deployed - 1)].type_id, "oci.trigger.tag_moved");
  EXPECT_EQ(position_of(r, "ecs.trigger.deployed"), deployed + 1);
  EXPECT_EQ(position_of(r, "aca.trigger.deployed"), deployed + 2);
  EXPECT_EQ(position_of(r, "microsoft.provider"), deployed + 3);
  EXPECT_EQ(r.types.back().type_id, "core.group");
  // Every family present: 291 types, no two with one id.
  EXPECT_EQ(r.types.size(), 291u);
  // insert reports false in its second member for an id already in the set, so the failure names
  // the repeated id. Adding or removing a type also means changing the total above.
  std::set<std::string_view> ids;
  for (const auto& t : r.types) EXPECT_TRUE(ids.insert(t.type_id).second) << t.type_id;
}

// The Azure and AWS types show their own cloud's examples under the fields they share with the
// other clouds; the deployment triggers, listed apart, keep the shared examples.
TEST(NodeFamilies, CloudFieldsShowTheirOwnCloudsExamples) {
  struct Example {
    std::string_view field;
    std::string_view example;
  };
  // Expected example by field name. The "link" entry is only the beginning of the address; the
  // others must match in full.
  const Example azure[] = {{"cloud", "azure"},
                           {"where", "Production (subscription)"},
                           {"resource", "checkout (Container App)"},
                           {"location", "westeurope"},
                           {"resourceType", "microsoft.app/containerapps"},
                           {"link", "https://portal.azure.com/"}};
  // There are no rows for location and resourceType, so those fields aren't compared for AWS.
  const Example aws[] = {{"cloud", "aws"},
                         {"where", "eu-central-1"},
                         {"resource", "/aws/lambda/checkout"},
                         {"link", "https://console.aws.amazon.com/cloudwatch/"}};
  // Looks at each output field of each type and compares it with the row of the same name; fields
  // without a row are passed over.
  auto check = [](const std::vector<registry::NodeType>& types, std::span<const Example> examples) {
    std::size_t seen = 0;
    for (const auto& t : types)
      for (const auto& f : t.output_fields)
        for (const auto& e : examples) {
          if (f.name != e.field) continue;
          ++seen;
          if (e.field == "link")
            EXPECT_TRUE(std::string_view(f.example).starts_with(e.example)) << t.type_id << " " << f.example;
          else
            EXPECT_EQ(f.example, e.example) << t.type_id << " " << f.name;
        }
    // Without this, a catalog in which no field name matched would pass with nothing compared.
    EXPECT_GT(seen, 0u);
  };
  check(pipelines::nodes::azure::azure_catalog(), azure);
  check(pipelines::nodes::aws::aws_catalog(), aws);
  // The braced list holds its own copies of the two triggers, and they live until the loop ends.
  for (const auto& t : {pipelines::nodes::azure::aca_deploy_trigger(), pipelines::nodes::aws::ecs_deploy_trigger()})
    for (const auto& f : t.output_fields)
      if (f.name == "cloud") {
        // The shared example names Google Cloud even on the Azure and AWS triggers, where their
        // catalogs' own types show "azure" and "aws".
        EXPECT_EQ(f.example, "Google Cloud") << t.type_id;
      }
}

}  // namespace
}  // namespace talvick::app
