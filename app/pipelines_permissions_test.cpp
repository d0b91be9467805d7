/*
 * Checks the permission list that a window shows before a pipeline is switched on, by storing
 * small pipelines and asking the command about them. The pipelines are built from a three-step
 * catalog made here, so the expected texts and keys don't depend on the shipped one. Acceptance
 * goes through the permissions service directly, and the stored row and the command's next answer
 * are then compared with it.
 */
#include <gtest/gtest.h>

#include "pipelines/registry/catalog.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/permissions.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

using core::Json;
using store::NodeKind;

// Built once and kept for the whole process, because the fixture hands out its address and every
// test's commands object points to it.
const pipelines::registry::Registry& catalog() {
  static const pipelines::registry::Registry r = [] {
    pipelines::registry::Registry r;
    r.categories = pipelines::registry::category_table();
    auto add = [&](std::string_view id, std::string_view name, NodeKind kind) {
      r.types.push_back(pipelines::registry::new_node_type(id, name, kind));
    };
    add("local.file.read", "Read text file", NodeKind::Action);
    add("local.notify.sound", "Play a sound", NodeKind::Action);
    add("custom.script", "Custom code", NodeKind::Action);
    return r;
  }();
  return r;
}

// Numbers the steps n1, n2 and so on in the order given, and joins them with no edges. The steps
// are taken by value so that each config can be moved into its node.
store::Workflow pipeline(std::string id, std::vector<std::pair<std::string, Json>> steps) {
  store::Workflow w;
  w.id = std::move(id);
  w.name = "Flow";
  int n = 0;
  for (auto& [type, config] : steps) {
    store::Node node;
    node.id = "n" + std::to_string(++n);
    node.type_id = type;
    node.kind = NodeKind::Action;
    node.config = std::move(config);
    w.nodes.push_back(std::move(node));
  }
  return w;
}

class PipelinesPermissionsTest : public ::testing::Test {
 protected:
  PipelinesCommands c{PipelinesCommands::Options{.registry = &catalog()}};
};

TEST_F(PipelinesPermissionsTest, AnUnknownPipelineNoLongerExists) {
  for (const char* window : {"main", "pipeline-1"})
    EXPECT_EQ(c.refused("pipelines_permissions", Json{{"id", "nope"}}, window),
              "That pipeline no longer exists.");
}

// The code step is stored second but listed first, so the list does not follow the order of the
// steps. Both windows must get the same answer.
TEST_F(PipelinesPermissionsTest, NeverAcceptedAllAreNewAndOnlyCodeEntriesCarryCode) {
  c.store_workflow(pipeline(
      "w1", {{"local.file.read", Json::object()},
             {"custom.script", Json{{"name", "Tidy"}, {"source", "tidy()"}}}}));
  for (const char* window : {"main", "pipeline-1"}) {
    Json list = c.ok("pipelines_permissions", Json{{"id", "w1"}}, window);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["class"], "code");
    EXPECT_EQ(list[0]["text"],
              "Runs your code “Tidy” in Talvick's sandbox: it only computes, with no network and "
              "no files");
    EXPECT_EQ(list[0]["new"], true);
    EXPECT_EQ(list[0]["code"], Json::array({"tidy()"}));
    EXPECT_EQ(list[1], (Json{{"class", "localRead"},
                             {"text", "Reads text files"},
                             {"keys", Json::array({"file.read"})},
                             {"new", true}}));
    EXPECT_FALSE(list[1].contains("code"));
  }
}

TEST_F(PipelinesPermissionsTest, NothingToAcceptAnswersAnEmptyList) {
  c.store_workflow(pipeline("w1", {}));
  EXPECT_EQ(c.ok("pipelines_permissions", Json{{"id", "w1"}}), Json::array());
}

TEST_F(PipelinesPermissionsTest, AcceptedEntriesAreNotNewAndAcceptingTwiceKeepsOneCopy) {
  namespace service = pipelines::service;
  auto w = pipeline("w1", {{"local.file.read", Json::object()},
                           {"local.notify.sound", Json::object()}});
  c.store_workflow(w);
  // Does what accepting a review does: joins the keys asked for now with those accepted before. An
  // ASSERT in here leaves only the lambda, not the test.
  auto accept = [&] {
    auto list = service::pipeline_permissions(c.p(), w, c.ai());
    ASSERT_TRUE(list);
    auto keys = service::permission_keys(*list);
    auto old = service::accepted_keys(c.p(), "w1");
    ASSERT_TRUE(old);
    keys.insert(keys.end(), old->begin(), old->end());
    // unique drops only neighbours that are equal, so the keys are sorted first. On the second
    // call the two keys and the two old ones make four, and two remain.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    ASSERT_TRUE(service::store_accepted_keys(c.p(), "w1", keys));
  };
  accept();
  accept();
  {
    // The block gives the lock back before the command below takes the store's lock for itself.
    auto lock = c.lock_store();
    auto st = lock->db->prepare("SELECT keys FROM accepted_permissions WHERE workflow_id = 'w1'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), R"(["file.read","sound"])");
  }
  Json list = c.ok("pipelines_permissions", Json{{"id", "w1"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["new"], false);
  EXPECT_EQ(list[1]["new"], false);

  // A step added later is new; what was accepted stays accepted.
  w.nodes.push_back(pipeline("x", {{"custom.script", Json{{"source", "x()"}}}}).nodes[0]);
  // pipeline() numbers from n1 again, so the added step would otherwise share its id with the
  // first one.
  w.nodes.back().id = "n3";
  c.store_workflow(w);
  list = c.ok("pipelines_permissions", Json{{"id", "w1"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["class"], "code");
  EXPECT_EQ(list[0]["new"], true);
  EXPECT_EQ(list[1]["new"], false);
  EXPECT_EQ(list[2]["new"], false);
}

// Not a fixture test, because the fixture's commands object always opens with a database.
TEST(PipelinesPermissionsStore, WithoutADatabaseTheStoreSaysWhy) {
  PipelinesCommands c{PipelinesCommands::Options{.registry = &catalog(), .database = false}};
  auto refused = c.refused("pipelines_permissions", Json{{"id", "w1"}});
  EXPECT_TRUE(refused.starts_with("Pipelines are unavailable: ")) << refused;
}

}  // namespace
}  // namespace talvick::test
