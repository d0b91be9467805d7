/*
 * Takes a shared pipeline through its whole round trip: a small stored pipeline is exported for an
 * app, the exported text is edited as JSON, and the edit is checked, compared for identity and
 * applied to a copy. The fixtures build everything afresh on each call, so a test may change its
 * document without touching the stored pipeline it is judged against. propose keeps the order the
 * code needs, since applying a change takes the check's result. The last test stands apart and
 * pins how a single setting value is worded.
 */
#include "pipelines/service/exchange_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipelines/proposal/fingerprint.h"
#include "pipelines/service/exchange_test_catalog.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using store::Node;
using store::NodeKind;
using store::Workflow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_catalog::catalog;

// Leaves account_ref and parent at their defaults; stored_pipeline sets the one account it needs
// afterwards.
Node node(std::string id, std::string type, NodeKind kind, store::Position at, Json config) {
  Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  n.position = at;
  n.config = std::move(config);
  return n;
}

// The order of the nodes matters: trigger, send step and frame become n1, n2 and n3 in the
// documents below. The fractions 0.4 and 280.6 make any rounding visible, and enabled is true so
// that a switched-off copy can be told from the original.
Workflow stored_pipeline() {
  Workflow w;
  w.id = "w1";
  w.name = "Mine";
  w.enabled = true;
  w.created_at = 5;
  w.updated_at = 6;
  w.nodes = {node("t-long-id", "x.trigger.new", NodeKind::Trigger, {0.4, 0}, Json::object()),
             node("s-long-id", "x.action.send", NodeKind::Action, {280.6, 0},
                  Json{{"to", "me"}, {"list", "L1"}, {"confirm", true}}),
             node("g-long-id", "core.group", NodeKind::Group, {0, 300},
                  Json{{"width", 100}, {"height", 500}})};
  w.nodes[1].account_ref = "acc-1";
  w.edges = {{"e-stored", "t-long-id", "out", "s-long-id", "in"}};
  return w;
}

// Both halves must come from the same export, because the record's id map is what leads from the
// document's short ids back to the stored ones.
struct Shared {
  Json document;  // what the app was shown, as it would send it back unchanged
  SharedPipeline record;
};

// Parsing the exported text also proves that it is valid JSON, since a malformed text would throw
// here.
Shared share() {
  auto shared = export_for_change(stored_pipeline(), catalog(), {}, std::nullopt, "h1");
  EXPECT_TRUE(shared) << shared.error().message;
  return {Json::parse(shared->text), shared->shared};
}

// applied starts as a failure, so an outcome whose change was never applied can't be taken for a
// success.
struct Outcome {
  ProposalCheck check;
  std::vector<std::string> identity;
  core::Result<AppliedChange> applied = core::fail("not run");
};

// Goes through all three calls even when the check finds problems, so a test can read the identity
// sentences of a document that is refused.
Outcome propose(const Json& document, const SharedPipeline& record) {
  Outcome out;
  out.check = validate_pipeline_document(catalog(), document, {});
  out.identity = change_identity_problems(document, record, stored_pipeline().nodes);
  out.applied = apply_change_to_copy(stored_pipeline(), record, document, out.check, catalog());
  return out;
}

// The pointer leads into w.nodes and is null for an unknown id. The tests dereference it directly,
// so the id must exist and w must outlive the pointer.
const Node* find(const Workflow& w, std::string_view id) {
  for (const Node& n : w.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

TEST(ExportForChange, ShortIdsShownSettingsAndRoundedPositions) {
  Shared s = share();
  EXPECT_EQ(s.document["pipeline"], "h1");
  EXPECT_EQ(s.document["switched_on"], true);
  EXPECT_EQ(s.document["nodes"][0]["id"], "n1");
  EXPECT_EQ(s.document["nodes"][1]["id"], "n2");
  // The email list the user picked is never shown; the plain settings are.
  EXPECT_EQ(s.document["nodes"][1]["config"], (Json{{"confirm", true}, {"to", "me"}}));
  // 280.6 rounds up to 281 in the document, and the trigger's 0.4 rounds down to 0 in the record
  // below.
  EXPECT_EQ(s.document["nodes"][1]["position"], (Json{{"x", 281.0}, {"y", 0.0}}));
  // Empty settings and an absent parent are left out of the document, not sent as an empty object
  // or null.
  EXPECT_FALSE(s.document["nodes"][0].contains("config"));
  EXPECT_FALSE(s.document["nodes"][0].contains("parent"));
  EXPECT_EQ(s.document["edges"][0], (Json{{"fromNode", "n1"}, {"fromPort", "out"},
                                          {"toNode", "n2"}, {"toPort", "in"}}));
  EXPECT_EQ(s.document["to_change_it"], std::string(kToChangeIt));
  EXPECT_EQ(s.record.fingerprint, proposal::pipeline_fingerprint(stored_pipeline()));
  EXPECT_EQ(s.record.shown_positions["n1"], (store::Position{0, 0}));
  EXPECT_EQ(share().record, s.record);  // sharing twice gives the same short ids
}

TEST(ApplyChange, EchoIsAnEmptyChangeThatKeepsEverything) {
  Shared s = share();
  Outcome o = propose(s.document, s.record);
  ASSERT_TRUE(o.check.problems.empty()) << o.check.problems.front();
  EXPECT_THAT(o.identity, IsEmpty());
  ASSERT_TRUE(o.applied) << o.applied.error().message;
  EXPECT_TRUE(o.applied->empty());
  const Workflow& w = o.applied->pipeline;
  // The stored pipeline is switched on. The copy comes back switched off even when nothing
  // changed, and that difference doesn't make the change count as non-empty.
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(w.created_at, 5u);
  // Echoed whole-number positions keep the stored fractions, and the account stays.
  EXPECT_EQ(find(w, "t-long-id")->position, (store::Position{0.4, 0}));
  EXPECT_EQ(find(w, "s-long-id")->account_ref, "acc-1");
  EXPECT_EQ(find(w, "s-long-id")->config["list"], "L1");
  EXPECT_EQ(w.edges.size(), 1u);
  // The document's links carry no id, so this one has to come from the stored link with the same
  // ends.
  EXPECT_EQ(w.edges[0].id, "e-stored");
}

TEST(ApplyChange, IdentityTable) {
  Shared s = share();
  // Each case edits its own copy of the document, so one edit doesn't show up in the next.
  Json renamed = s.document;
  renamed["name"] = "Other";
  EXPECT_THAT(propose(renamed, s.record).identity,
              ElementsAre("“name” must stay “Mine”: a change can't rename the pipeline."));
  Json spaced = s.document;
  spaced["name"] = "  Mine ";
  EXPECT_THAT(propose(spaced, s.record).identity, IsEmpty());
  Json retyped = s.document;
  retyped["nodes"][1]["typeId"] = "x.action.plain";
  // The old settings go because the new type need not know them; the identity sentence is expected
  // all the same.
  retyped["nodes"][1].erase("config");
  EXPECT_THAT(propose(retyped, s.record).identity,
              ElementsAre("Node `n2`: it was a x.action.send step; a kept node keeps its typeId. "
                          "Give a new step a new id."));
  // The same step under a new id is a new step, and the old one goes.
  Json replaced = s.document;
  replaced["nodes"][1]["id"] = "fresh";
  replaced["edges"][0]["toNode"] = "fresh";
  // Slots name steps by id too. Left at n2, they would be refused for an unknown id and no draft
  // would be made.
  for (Json& slot : replaced["slots"]) slot["nodes"] = Json::array({"fresh"});
  Outcome o = propose(replaced, s.record);
  ASSERT_TRUE(o.check.problems.empty()) << o.check.problems.front();
  ASSERT_TRUE(o.applied) << o.applied.error().message;
  EXPECT_THAT(o.applied->removed_nodes, ElementsAre("s-long-id"));
  ASSERT_EQ(o.applied->added_nodes.size(), 1u);
  // The account belongs to the stored step, so a step under a new id starts without one although
  // its type is the same.
  EXPECT_FALSE(find(o.applied->pipeline, o.applied->added_nodes[0])->account_ref);
  EXPECT_THAT(o.applied->removed_edges, ElementsAre("e-stored"));
  EXPECT_EQ(o.applied->added_edges.size(), 1u);
}

TEST(ApplyChange, SettingsFramesAndPositions) {
  Shared s = share();
  Json d = s.document;
  d["nodes"][1]["config"]["to"] = "you";
  d["nodes"][1]["parent"] = "n3";
  d["nodes"][1]["position"] = {{"x", 40}, {"y", 350}};
  d["nodes"][0]["position"] = {{"x", -100}, {"y", 7}};
  Outcome o = propose(d, s.record);
  ASSERT_TRUE(o.check.problems.empty()) << o.check.problems.front();
  ASSERT_TRUE(o.applied) << o.applied.error().message;
  // One entry only: the trigger merely moved, and the frame's new width follows from its new
  // child.
  ASSERT_EQ(o.applied->changed_nodes.size(), 1u);
  EXPECT_EQ(o.applied->changed_nodes[0].first, "s-long-id");
  // The list holds display names, here the setting's title and “Frame” for the new parent. The
  // step's own move to (40, 350) isn't named.
  EXPECT_THAT(o.applied->changed_nodes[0].second, ElementsAre("To", "Frame"));
  const Workflow& w = o.applied->pipeline;
  EXPECT_EQ(find(w, "s-long-id")->config["to"], "you");
  EXPECT_EQ(find(w, "s-long-id")->parent, "g-long-id");
  // A move alone is in no list but is taken.
  EXPECT_EQ(find(w, "t-long-id")->position, (store::Position{-100, 7}));
  // The frame grows to hold its new child (x + 270), never shrinks (its height stays).
  EXPECT_EQ(find(w, "g-long-id")->config["width"], 40 + 270);
  EXPECT_EQ(find(w, "g-long-id")->config["height"], 500);
}

TEST(ApplyChange, ResourceSettingsAndAccountsNeverChange) {
  Shared s = share();
  Json d = s.document;
  d["nodes"][1]["config"]["to"] = "me";  // as shown: left alone
  Outcome o = propose(d, s.record);
  ASSERT_TRUE(o.check.draft);
  // Even when the draft would carry the list and an account, the kept step keeps the user's.
  Node& drafted = o.check.draft->pipeline.nodes[1];
  // These edits come after the check has run, so they reach apply_change_to_copy unjudged and it
  // has to keep the stored values by itself.
  drafted.config["list"] = "L2";
  drafted.account_ref = "acc-2";
  d["nodes"][1]["config"]["list"] = "L2";
  auto applied = apply_change_to_copy(stored_pipeline(), s.record, d, o.check, catalog());
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->empty());
  EXPECT_EQ(find(applied->pipeline, "s-long-id")->config["list"], "L1");
  EXPECT_EQ(find(applied->pipeline, "s-long-id")->account_ref, "acc-1");
}

TEST(ApplyChange, NewStepsAreLaidOutBesideTheirNeighbours) {
  Shared s = share();
  Json d = s.document;
  // Neither new step has a position, so a place has to be worked out for both.
  d["nodes"].push_back(Json{{"id", "new1"}, {"typeId", "x.action.plain"}});
  d["nodes"].push_back(Json{{"id", "new2"}, {"typeId", "x.action.plain"}});
  d["edges"].push_back(testing_catalog::edge("n2", "out", "new1", "in"));
  d["edges"].push_back(testing_catalog::edge("n2", "out", "new2", "in"));
  Outcome o = propose(d, s.record);
  ASSERT_TRUE(o.check.problems.empty()) << o.check.problems.front();
  ASSERT_TRUE(o.applied);
  ASSERT_EQ(o.applied->added_nodes.size(), 2u);
  ASSERT_EQ(o.applied->added_edges.size(), 2u);
  const Workflow& w = o.applied->pipeline;
  // Beside the upstream step (280.6 + 280), the second one step further down.
  EXPECT_EQ(find(w, o.applied->added_nodes[0])->position, (store::Position{560.6, 0}));
  // Both steps hang off the same output, so the second keeps the x of the first and moves down by
  // 140 instead of covering it.
  EXPECT_EQ(find(w, o.applied->added_nodes[1])->position, (store::Position{560.6, 140}));
}

TEST(ApplyChange, NewLinkBetweenKeptStepsOnlyWhenListed) {
  Shared s = share();
  Json d = s.document;
  d["edges"].push_back(testing_catalog::edge("n2", "out", "n1", "zz"));
  Outcome bad = propose(d, s.record);
  EXPECT_FALSE(bad.check.problems.empty());  // no such port: the check refuses it
  // A refused document leaves no draft, so applying it must give the fixed sentence and not a
  // partly built pipeline.
  EXPECT_FALSE(bad.applied);
  EXPECT_EQ(bad.applied.error().message, kChangeNotChecked);
}

TEST(ChangeValueText, Table) {
  auto t = testing_catalog::type("x.a", "A", NodeKind::Action);
  // “mode” has a label for both values. “short” has only one, so value b, at index 1, finds no
  // label and is shown as it is.
  t.config_schema = Json::parse(
      R"({"properties":{"mode":{"enum":["a","b"],"enumLabels":["Alpha","Beta"]},
                        "short":{"enum":["a","b"],"enumLabels":["Alpha"]}}})");
  const Json b = "b";
  const Json spaced = "  two\n\nwords ";
  const Json off = false;
  const Json long61 = std::string(61, 'x');
  const Json long60 = std::string(60, 'x');
  EXPECT_EQ(change_value_text(t, "mode", &b), "Beta");
  EXPECT_EQ(change_value_text(t, "short", &b), "b");
  EXPECT_EQ(change_value_text(t, "other", &b), "b");
  EXPECT_EQ(change_value_text(t, "x", &spaced), "two words");
  // false is a real value and is shown as such, unlike the missing one below, which is passed as a
  // null pointer.
  EXPECT_EQ(change_value_text(t, "x", &off), "false");
  EXPECT_EQ(change_value_text(t, "x", nullptr), "(empty)");
  // 61 characters are one over the limit, so 59 are kept and “…” takes the 60th place; exactly 60
  // pass unclipped.
  EXPECT_EQ(change_value_text(t, "x", &long61), std::string(59, 'x') + "…");
  EXPECT_EQ(change_value_text(t, "x", &long60), std::string(60, 'x'));
}

}  // namespace
}  // namespace talvick::pipelines::service
