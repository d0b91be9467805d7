#include "pipelines/service/exchange_check.h"

#include "pipelines/service/exchange_test_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace talvick::pipelines::service {
namespace {

using core::Json;
using registry::DataKind;
using registry::NodeType;
using store::NodeKind;
using ::testing::ElementsAre;
using testing_catalog::catalog;
using testing_catalog::doc;
using testing_catalog::edge;
using testing_catalog::step;
using testing_catalog::with;

const Json kOne = doc(Json::array({step("a", "x.trigger.new")}));

TEST(CheckProposalDocument, DocumentTable) {
  struct Case {
    std::string what;
    Json document;
    std::vector<std::string> problems;
  };
  std::string big_name(1'048'576 - 200, 'a');
  const Case cases[] = {
      {"plain pass", kOne, {}},
      {"list", Json::array(), {"The pipeline must be a JSON object with name, nodes and edges."}},
      {"number", Json(3), {"The pipeline must be a JSON object with name, nodes and edges."}},
      {"too big", with(kOne, "pad", std::string(1'048'577, 'x')),
       {"The pipeline is too big (over 1 MB)."}},
      {"earlier format", with(kOne, "format", "orvane.pipeline"), {}},
      {"capital format", with(kOne, "format", "Talvick.pipeline"),
       {"“format” must be “talvick.pipeline”."}},
      {"version 1.0", with(kOne, "version", 1.0), {"“version” must be 1."}},
      {"version text", with(kOne, "version", "1"), {"“version” must be 1."}},
      {"version null", with(kOne, "version", nullptr), {"“version” must be 1."}},
      {"name of spaces", with(kOne, "name", "   "),
       {"“name” is missing: give the pipeline a short name."}},
      {"name 120", with(kOne, "name", std::string(120, 'n')), {}},
      {"name 121", with(kOne, "name", std::string(121, 'n')),
       {"“name” must be at most 120 characters."}},
      {"name key", with(kOne, "name", "sk-ant-abcdefghijklmnopqrstuvwxyz0123456789"),
       {"“name” looks like a key or token."}},
      {"nodes object", with(kOne, "nodes", Json::object()),
       {"“nodes” must be a list.", "“nodes” is empty: a pipeline needs at least one step."}},
      {"nodes missing", Json{{"name", "x"}},
       {"“nodes” is empty: a pipeline needs at least one step."}},
      {"edges null", with(kOne, "edges", nullptr), {"“edges” must be a list."}},
      {"slots null", with(kOne, "slots", nullptr), {}},
      {"slots text", with(kOne, "slots", "x"), {"“slots” must be a list (or left out)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_proposal_document(catalog(), c.document).problems, c.problems);
  }
}

TEST(CheckProposalDocument, StepCountIsCheckedAloneAt501) {
  Json nodes = Json::array();
  for (int i = 0; i < 500; ++i) nodes.push_back(step("s" + std::to_string(i), "x.trigger.new"));
  EXPECT_TRUE(check_proposal_document(catalog(), doc(nodes)).accepted());
  nodes.push_back(step("last", "x.trigger.new"));
  EXPECT_THAT(check_proposal_document(catalog(), with(doc(nodes), "name", "")).problems,
              ElementsAre("A pipeline can have at most 500 nodes."));
}

TEST(CheckProposalDocument, StepTable) {
  struct Case {
    std::string what;
    Json step;
    std::vector<std::string> problems;
  };
  const std::string id64(64, 'i');
  const std::string id65(65, 'i');
  const Case cases[] = {
      {"not an object", Json(3), {"Node 1: must be an object."}},
      {"no id", Json{{"typeId", "x.trigger.new"}}, {"Node 1: “id” is missing."}},
      {"id 64", step(id64, "x.trigger.new"), {}},
      {"id 65", step(id65, "x.trigger.new"),
       {"Node `" + std::string(63, 'i') + "…`: “id” must be at most 64 characters."}},
      {"no type", Json{{"id", "a"}},
       {"Node `a`: “typeId” is missing (list_step_types shows the types)."}},
      {"unknown type", step("a", "x.nope"),
       {"Node `a`: Talvick has no step “x.nope” that AI apps can use (list_step_types shows "
        "them)."}},
      {"hidden type", step("a", "x.action.hidden"),
       {"Node `a`: Talvick has no step “x.action.hidden” that AI apps can use (list_step_types "
        "shows them)."}},
      {"hidden script", step("a", "custom.script"), {}},
      {"note", step("a", "core.note"), {}},
      {"hidden group", step("a", "core.group"), {}},
      {"accountRef null", with(step("a", "x.trigger.new"), "accountRef", nullptr), {}},
      {"accountRef text", with(step("a", "x.trigger.new"), "accountRef", "acc"),
       {"Node `a` (New thing): “accountRef” can't be set. The user picks the account in Talvick; "
        "leave it out."}},
      {"position null", with(step("a", "x.trigger.new"), "position", nullptr),
       {"Node `a` (New thing): “position” must be {\"x\": number, \"y\": number} (or left out)."}},
      {"position mixed numbers", with(step("a", "x.trigger.new"), "position", {{"x", 1}, {"y", 2.5}}),
       {}},
      {"config list", with(step("a", "x.trigger.new"), "config", Json::array()),
       {"Node `a` (New thing): “config” must be an object."}},
      {"settings on a type without any", step("a", "x.action.bare", {{"k", 1}}),
       {"Node `a` (Bare step): this step has no settings; leave “config” out."}},
      {"pick left empty", step("a", "x.action.send", {{"list", "  "}, {"channel", Json::array()}}),
       {}},
      {"pick equal to default", step("a", "x.action.send", {{"list", "default-list"}}), {}},
      {"pick given", step("a", "x.action.send", {{"list", "list-7"}}),
       {"Node `a` (Send it): setting “list” (List) is chosen by the user in Talvick; leave it "
        "out."}},
      {"companion given", step("a", "x.action.send", {{"listName", "Team"}}),
       {"Node `a` (Send it): no setting “listName” (its settings: channel, confirm, extra, list, "
        "to)."}},
      {"token in a list",
       step("a", "x.action.send", {{"to", Json::array({"ghp_abcdefghijklmnopqrstuvwxyz0123456789"})}}),
       {"Node `a` (Send it): setting “to” (To) looks like it holds a key or token. Keys never go "
        "in a pipeline; the user adds them in Talvick."}},
      {"too long", step("a", "x.action.send", {{"to", "01234567890"}}),
       {"Node `a` (Send it): setting “to”: To is longer than 10 characters."}},
      {"object setting", step("a", "x.action.send", {{"extra", "x"}}),
       {"Node `a` (Send it): setting “extra”: Extra must be an object."}},
      {"unknown equal to default", step("a", "x.action.send", {{"fixed", 1}}), {}},
      {"unknown key clipped", step("a", "x.action.send", {{std::string(70, 'k'), 1}}),
       {"Node `a` (Send it): no setting “" + std::string(59, 'k') +
        "…” (its settings: channel, confirm, extra, list, to)."}},
      {"parent not a frame", with(step("a", "x.trigger.new"), "parent", "a"),
       {"Node `a`: “parent” must be the id of a frame (core.group) in this pipeline."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_proposal_document(catalog(), doc(Json::array({c.step}))).problems, c.problems);
  }
}

TEST(CheckProposalDocument, RepeatedIdsAndConfirmNotes) {
  auto twice = check_proposal_document(
      catalog(), doc(Json::array({step("a", "x.trigger.new"), step("a", "x.trigger.new")})));
  EXPECT_THAT(twice.problems, ElementsAre("Node `a`: two nodes have this id."));
  // The first step was refused, so the second is checked as the first of its id.
  auto refused_first = check_proposal_document(
      catalog(), doc(Json::array({step("a", "x.nope"), step("a", "x.trigger.new")})));
  EXPECT_EQ(refused_first.problems.size(), 1u);

  auto confirm = check_proposal_document(
      catalog(), doc(Json::array({step("a", "x.action.send", {{"confirm", false}}),
                                  step("b", "x.action.plain", {{"confirm", false}})})));
  ASSERT_TRUE(confirm.accepted()) << confirm.problems.front();
  EXPECT_THAT(confirm.notes,
              ElementsAre("Node `a` (Send it): “confirm” stays on: steps that ask first always "
                          "ask in a proposal."));
  auto unplaced = check_proposal_document(catalog(), doc(Json::array({Json{{"id", "a"}, {"typeId", "x.trigger.new"}}})));
  EXPECT_FALSE(unplaced.positions_given);
  EXPECT_EQ(unplaced.document["nodes"][0]["position"], (Json{{"x", 0.0}, {"y", 0.0}}));
}

TEST(CheckProposalDocument, MessagesAreDedupedAndCut) {
  std::vector<std::string> many;
  for (int i = 0; i < 45; ++i) many.push_back("p" + std::to_string(i));
  auto cut = dedupe_messages(many);
  ASSERT_EQ(cut.size(), 41u);
  EXPECT_EQ(cut.back(), "…and 5 more.");
  many.resize(40);
  many.push_back("p3");
  EXPECT_EQ(dedupe_messages(many).size(), 40u);
  EXPECT_EQ(clip_for_message("a\tb\x7f", 10), "a b ");
  EXPECT_EQ(clip_for_message("ééééé", 4), "ééé…");
}

TEST(CheckProposalLinks, Table) {
  const Json nodes = Json::array({step("t", "x.trigger.new"), step("s", "x.action.send"),
                                  step("p", "x.action.plain"), step("b", "x.action.bare"),
                                  step("acc", "x.account"), step("yacc", "y.account"),
                                  step("bad", "x.nope")});
  struct Case {
    std::string what;
    Json edges;
    std::vector<std::string> problems;  // beyond the refused step's own sentence
    std::size_t kept = 0;
  };
  const std::string long_id(41, 'z');
  const Case cases[] = {
      {"ok and repeat dropped",
       Json::array({edge("t", "out", "s", "in"), edge(" t ", "out", "s", "in")}), {}, 1},
      {"same link from another port is its own",
       Json::array({edge("t", "out", "s", "in"), edge("t", "nope", "s", "in")}),
       {"Edge 2 (t → s): New thing has no output “nope” (its outputs: out)."}, 1},
      {"missing member", Json::array({Json{{"fromNode", "t"}}}),
       {"Edge 1 (t → ): needs fromNode, fromPort, toNode and toPort."}},
      {"self before ports", Json::array({edge("t", "x", "t", "y")}),
       {"Edge 1 (t → t): a node can't feed itself."}},
      {"refused step is not named again", Json::array({edge("t", "out", "bad", "in")}), {}},
      {"unknown once", Json::array({edge("t", "out", "ghost", "in"), edge("t", "out", "ghost", "in")}),
       {"Edge 1 (t → ghost): no node has the id `ghost`."}},
      {"long unknown each time",
       Json::array({edge("t", "out", long_id, "in"), edge("t", "out", long_id, "in")}),
       {"Edge 1 (t → " + std::string(39, 'z') + "…): no node has the id `" +
            std::string(39, 'z') + "…`.",
        "Edge 2 (t → " + std::string(39, 'z') + "…): no node has the id `" +
            std::string(39, 'z') + "…`."}},
      {"no input", Json::array({edge("t", "out", "s", "zz")}),
       {"Edge 1 (t → s): Send it has no input “zz” (its inputs: in, account)."}},
      {"any into text passes", Json::array({edge("t", "out", "p", "in")}), {}, 1},
      {"any into account clashes", Json::array({edge("t", "out", "s", "account")}),
       {"Edge 1 (t → s): New thing's “out” gives any but Send it's “account” takes account."}},
      {"text into text", Json::array({edge("s", "out", "p", "in")}), {}, 1},
      {"self with ports", Json::array({edge("p", "out", "p", "in")}),
       {"Edge 1 (p → p): a node can't feed itself."}},
      {"via without linksFrom", Json::array({edge("acc", "account", "b", "via")}),
       {"Edge 1 (acc → b): Bare step's “Sends as” link must come from nothing."}},
      {"account of another provider", Json::array({edge("yacc", "account", "s", "account")}),
       {"Edge 1 (yacc → s): a yprov box can't give its account to Send it (xprov)."}},
      {"account of its provider", Json::array({edge("acc", "account", "s", "account")}), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_proposal_document(catalog(), doc(nodes, c.edges));
    std::vector<std::string> expected = {
        "Node `bad`: Talvick has no step “x.nope” that AI apps can use (list_step_types shows "
        "them)."};
    expected.insert(expected.end(), c.problems.begin(), c.problems.end());
    EXPECT_EQ(checked.problems, expected);
    // The kept links of a document that passes.
    Json good = nodes;
    good.erase(good.size() - 1);
    auto passed = check_proposal_document(catalog(), doc(good, c.edges));
    // (The refused step's links name it; without the step they name an unknown id.)
    if (c.problems.empty() && c.what != "refused step is not named again") {
      ASSERT_TRUE(passed.accepted()) << passed.problems.front();
      EXPECT_EQ(passed.document["edges"].size(), c.kept);
    }
  }
}

TEST(CheckProposalSlots, Table) {
  const Json nodes = Json::array({step("t", "x.trigger.new"), step("s", "x.action.send")});
  struct Case {
    std::string what;
    Json slot;
    std::vector<std::string> problems;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"setting slot", Json{{"kind", "setting"}}, {},
       {"Slot 1: “setting” slots come only from Talvick's templates; left out."}},
      {"Setting with a capital", Json{{"kind", "Setting"}},
       {"Slot 1: “kind” must be account (with provider), webCredential (with origin), mcpServer "
        "(with serverName and tools) or emailList."},
       {}},
      {"unknown provider", Json{{"kind", "account"}, {"provider", "zprov"}, {"nodes", {"s"}}},
       {"Slot 1: Talvick has no accounts of “zprov”."}, {}},
      {"only numbers", Json{{"kind", "account"}, {"provider", "xprov"}, {"nodes", {1, 2}}},
       {"Slot 1: “nodes” lists no node ids."}, {}},
      {"unknown node", Json{{"kind", "emailList"}, {"listName", "T"}, {"nodes", {"s", "q"}}},
       {"Slot 1: no node has the id `q`."}, {}},
      {"kept", Json{{"kind", "account"}, {"provider", "xprov"}, {"nodes", {"s"}}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked =
        check_proposal_document(catalog(), with(doc(nodes), "slots", Json::array({c.slot})));
    EXPECT_EQ(checked.problems, c.problems);
    if (checked.accepted()) EXPECT_EQ(checked.notes, c.notes);
  }
  auto kept = check_proposal_document(
      catalog(), with(doc(nodes), "slots",
                      Json::array({Json{{"kind", "account"}, {"provider", "xprov"},
                                        {"nodes", {"s"}}, {"id", "mine"}, {"steps", 9}}})));
  ASSERT_TRUE(kept.accepted());
  EXPECT_EQ(kept.document["slots"][0]["id"], "slot-1");
  EXPECT_EQ(kept.document["slots"][0]["steps"], 1);
}

TEST(CheckPushFields, OnlyAFieldReferenceAfterAPushIsRefused) {
  auto with_task = [](std::string task) {
    return doc(Json::array({step("push", "github.trigger.new_push"), step("if", "logic.if"),
                            step("c", "asana.action.add_comment", {{"task", task}})}),
               Json::array({edge("push", "out", "if", "in"), edge("if", "true", "c", "in")}));
  };
  EXPECT_THAT(check_proposal_document(catalog(), with_task("{{ task id }}")).problems,
              ElementsAre("Node `c` (Comment on task): setting `task` can't be a field: a push "
                          "run has no {{ task id }}. Leave it empty so each run updates the task "
                          "its commits link to (New push's taskLinks), or put one task's link or "
                          "ID."));
  EXPECT_TRUE(check_proposal_document(catalog(), with_task("T-1 {{task}}")).accepted());
  EXPECT_TRUE(check_proposal_document(catalog(), with_task("")).accepted());
}

TEST(CheckHandedOnFields, FieldsTheSourcesDontHandOn) {
  const Json d = doc(Json::array({step("t", "x.trigger.new"),
                                  step("s", "x.action.send",
                                       {{"extra", {{"text", "{{subject}}{{nope}}{{trigger.gone}}{{ subject }}"}}}})}),
                     Json::array({edge("t", "out", "s", "in")}));
  EXPECT_THAT(check_proposal_document(catalog(), d).problems,
              ElementsAre("Node `s` (Send it): uses {{nope}}, which the step before it (`t`, New "
                          "thing) doesn't hand on. It has: {{subject}}.",
                          "Node `s` (Send it): uses {{trigger.gone}}, which the trigger (`t`, New "
                          "thing) doesn't hand on. It has: {{trigger.subject}}."));
  // Known fields pass.
  const Json ok = doc(Json::array({step("t", "x.trigger.new"),
                                   step("s", "x.action.send", {{"extra", {{"text", "{{subject}}"}}}})}),
                      Json::array({edge("t", "out", "s", "in")}));
  EXPECT_TRUE(check_proposal_document(catalog(), ok).accepted());
}

TEST(BuildStepForms, OnlyTheDocumentsStepsThatLackSomething) {
  registry::Registry r;
  auto t = registry::new_node_type("x.trigger.t", "Watch", NodeKind::Trigger);
  t.config_schema = Json::parse(R"({"type":"object","required":["folder"],"order":["folder"],
      "properties":{"folder":{"type":"string","title":"Folder"},
                    "channel":{"type":"string","title":"Channel","x-choices":{},"needed":true},
                    "confirm":{"type":"boolean"}}})");
  auto done = registry::new_node_type("x.action.done", "Done", NodeKind::Action);
  auto hidden = registry::new_node_type("x.action.hidden", "Hidden", NodeKind::Action);
  hidden.hidden = true;
  hidden.config_schema = t.config_schema;
  r.types = {t, done, hidden};
  auto make = [](std::string id, std::string type) {
    store::Node n;
    n.id = std::move(id);
    n.type_id = std::move(type);
    n.config = Json::object();
    return n;
  };
  const std::vector<store::Node> nodes = {make("d1", "x.trigger.t"), make("d2", "x.action.done"),
                                          make("d3", "x.action.hidden"), make("box", "x.trigger.t")};
  const std::map<std::string, std::string> ids = {{"d1", "watch"}, {"d2", "done"}, {"d3", "h"}};
  const auto forms = build_step_forms(nodes, ids, r);
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].step, "watch");
  EXPECT_EQ(forms[0].step_type, "Watch");
  EXPECT_THAT(forms[0].to_fill, ElementsAre("folder (Folder)"));
  EXPECT_THAT(forms[0].to_choose, ElementsAre("channel (Channel)"));
  EXPECT_FALSE(forms[0].problems.empty());
  EXPECT_TRUE(build_step_forms(nodes, {}, r).empty());
}

TEST(DescribeDraftNeeds, ArticlesAndCounts) {
  auto names = [](std::string_view id) -> std::optional<std::string> {
    if (id == "google") return "Google";
    if (id == "outlook") return "Outlook";
    return std::nullopt;
  };
  EXPECT_THAT(describe_draft_needs({Slot{"a", account_need("google"), {"x"}, 1},
                                    Slot{"b", account_need("outlook"), {"x"}, 3},
                                    Slot{"c", account_need("imap"), {"x"}, 2},
                                    Slot{"d", web_credential_need("https://a.example"), {"x"}, 1},
                                    Slot{"e", mcp_server_need("files", {}), {"x"}, 1},
                                    Slot{"f", email_list_need("T"), {"x"}, 1}},
                                   names),
              ElementsAre("A Google account, used by 1 step", "An Outlook account, used by 3 steps",
                          "A imap account, used by 2 steps",
                          "A web credential for https://a.example, used by 1 step",
                          "The MCP server “files”, used by 1 step",
                          "An email list, used by 1 step"));
}

TEST(ValidatePipelineDocument, DraftWithBoxesNotesAndStepIds) {
  // One sending step of xprov: the import adds no provider box (the catalog has none), so no
  // boxes; a step without a trigger gets the no-trigger note last.
  auto check = validate_pipeline_document(
      catalog(), doc(Json::array({step("s", "x.action.send", {{"confirm", false}, {"to", "me"}})})),
      {});
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  ASSERT_TRUE(check.draft);
  EXPECT_EQ(check.notes.back(),
            "Nothing starts this pipeline: without a trigger it only runs when the user runs it by "
            "hand.");
  ASSERT_EQ(check.step_ids.size(), 1u);
  EXPECT_EQ(check.step_ids[0].first, "s");
  EXPECT_EQ(check.step_ids[0].second, check.draft->pipeline.nodes[0].id);
  // confirm stays on whatever the proposal said.
  EXPECT_EQ(check.draft->pipeline.nodes[0].config["confirm"], true);
  EXPECT_EQ(check.draft->pipeline.nodes[0].config["to"], "me");

  auto refused = validate_pipeline_document(catalog(), Json::array(), {});
  EXPECT_FALSE(refused.draft);
  EXPECT_EQ(refused.problems.size(), 1u);
}

}  // namespace
}  // namespace talvick::pipelines::service
