#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipelines/proposal/fingerprint.h"
#include "pipelines/service/drafts.h"
#include "pipelines/service/exchange_test_catalog.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using store::Node;
using store::NodeKind;
using store::Workflow;
using testing_catalog::catalog;

// The pipelines state on a real store file.
struct StoredPipelines {
  store::testing::TempDir dir;
  engine::Pipelines p;
  StoredPipelines() {
    auto opened = store::open_pipelines_database(dir.db_file());
    EXPECT_TRUE(opened) << opened.error().message;
    p.store =
        store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
    p.registry = &catalog();
  }
  Workflow load(const std::string& id) {
    auto locked = store::lock_open_store(*p.store);
    auto w = store::load_workflow(*(*locked)->db, id);
    EXPECT_TRUE(w && *w);
    return **w;
  }
  void save(const Workflow& w) {
    auto locked = store::lock_open_store(*p.store);
    ASSERT_TRUE(store::save_workflow(*(*locked)->db, w));
  }
};

Workflow first_pipeline() {
  Workflow w;
  w.id = "w1";
  w.name = "Mine";
  w.enabled = true;
  Node t;
  t.id = "t";
  t.type_id = "x.trigger.new";
  t.kind = NodeKind::Trigger;
  t.config = Json::object();
  Node s;
  s.id = "s";
  s.type_id = "x.action.send";
  s.kind = NodeKind::Action;
  s.position = {280, 0};
  s.config = Json{{"to", "me"}, {"confirm", true}};
  w.nodes = {t, s};
  w.edges = {{"e1", "t", "out", "s", "in"}};
  return w;
}

// Shares the stored pipeline and proposes one new step after the sending one.
std::string propose_new_step(StoredPipelines& s) {
  auto shared = share_for_change(s.p, "w1", "h");
  EXPECT_TRUE(shared) << shared.error().message;
  Json d = Json::parse(shared->text);
  d["nodes"].push_back(Json{{"id", "added"}, {"typeId", "x.action.plain"}});
  d["edges"].push_back(testing_catalog::edge("n2", "out", "added", "in"));
  auto id = propose_change(s.p, shared->shared, d, "Claude");
  EXPECT_TRUE(id) << id.error().message;
  return id ? *id : std::string();
}

TEST(ProposedChanges, AcceptSavesSwitchedOffAndUndoPutsItBack) {
  StoredPipelines s;
  s.save(first_pipeline());
  const std::string id = propose_new_step(s);
  auto accepted = accept_proposed_change({}, s.p, id, 777);
  ASSERT_TRUE(accepted) << accepted.error().message;
  Workflow saved = s.load("w1");
  EXPECT_FALSE(saved.enabled);
  EXPECT_EQ(saved.nodes.size(), 3u);
  EXPECT_EQ(saved.updated_at, 777u);
  // Accepting again: it isn't waiting any more.
  auto again = accept_proposed_change({}, s.p, id, 778);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kChangeNotWaiting);

  // A step moved on the canvas is no edit: the undo goes ahead and puts the position back too.
  Workflow moved = s.load("w1");
  moved.nodes[0].position = {-300, 90};
  s.save(moved);
  auto undone = undo_accepted_change({}, s.p, id, 800);
  ASSERT_TRUE(undone) << undone.error().message;
  Workflow back = s.load("w1");
  EXPECT_EQ(back.nodes, first_pipeline().nodes);
  EXPECT_EQ(proposal::pipeline_fingerprint(back), proposal::pipeline_fingerprint(first_pipeline()));
  // On before the change, off after the undo as after the acceptance.
  EXPECT_FALSE(back.enabled);
  EXPECT_FALSE(undone->workflow.enabled);
  EXPECT_EQ(back.updated_at, 800u);
  auto twice = undo_accepted_change({}, s.p, id, 801);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, kNothingToUndo);
}

TEST(ProposedChanges, AChangeAfterTheUsersOwnEditIsStaleAndKeepsTheEdit) {
  struct Case {
    std::string what;
    bool edit_before_prepare;
  };
  for (const Case& c : {Case{"edited while waiting", true}, Case{"edited while saving", false}}) {
    SCOPED_TRACE(c.what);
    StoredPipelines s;
    s.save(first_pipeline());
    const std::string id = propose_new_step(s);
    Workflow edited = first_pipeline();
    edited.nodes[1].config["to"] = "the user's own edit";
    if (c.edit_before_prepare) {
      s.save(edited);
      auto accepted = accept_proposed_change({}, s.p, id, 900);
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error().message, kChangeNoLongerFits);
    } else {
      // The user saves between the change being prepared and its save under the store lock.
      auto prepared = prepare_proposed_change(s.p, id);
      ASSERT_TRUE(prepared) << prepared.error().message;
      s.save(edited);
      auto saved = save_prepared_change(s.p, id, *prepared, 900);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message, kChangeNoLongerFits);
    }
    EXPECT_EQ(s.load("w1").nodes, edited.nodes);
    auto list = proposed_changes_json(s.p);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0]["state"], "stale");
  }
}

TEST(ProposedChanges, MovingAStepAloneKeepsTheChangeFresh) {
  StoredPipelines s;
  s.save(first_pipeline());
  const std::string id = propose_new_step(s);
  Workflow moved = first_pipeline();
  moved.nodes[0].position = {-500, 40};
  moved.enabled = false;
  s.save(moved);
  auto prepared = prepare_proposed_change(s.p, id);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->applied.added_nodes.size(), 1u);
}

TEST(ProposedChanges, UndoAfterAnotherSaveIsStale) {
  StoredPipelines s;
  s.save(first_pipeline());
  const std::string id = propose_new_step(s);
  ASSERT_TRUE(accept_proposed_change({}, s.p, id, 777));
  Workflow after = s.load("w1");
  after.name = "Renamed by the user";
  s.save(after);
  auto undone = undo_accepted_change({}, s.p, id, 800);
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().message, kUndoAfterEdit);
  EXPECT_EQ(s.load("w1").name, "Renamed by the user");
}

TEST(ProposedChanges, DeletedPipelineMakesTheChangeStale) {
  StoredPipelines s;
  s.save(first_pipeline());
  const std::string id = propose_new_step(s);
  {
    auto locked = store::lock_open_store(*s.p.store);
    ASSERT_TRUE((*locked)->db->exec("DELETE FROM workflows"));
  }
  auto prepared = prepare_proposed_change(s.p, id);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, kChangeNoLongerFits);
}

}  // namespace
}  // namespace talvick::pipelines::service
