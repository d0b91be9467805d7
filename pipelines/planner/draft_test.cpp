/*
 * Runs plan_answer_to_draft on hand-written outlines and settings answers, with no model call, and
 * checks the nodes, edges, configs, warnings and questions it returns. Settings answers are keyed
 * by the one-based place of a step in the outline ("s1", "s2"), while step(r, i) counts from zero,
 * so "s2" is read back as step(r, 1). The catalog is the shared fixture plus three types added
 * here, and many expected texts quote its display names, defaults and field keys, so a change
 * there can fail tests here.
 */
#include <gtest/gtest.h>

#include "pipelines/planner/plan.h"
#include "pipelines/planner/planner_fixture.h"

namespace talvick::pipelines::planner {
namespace {

using core::Json;
using store::NodeKind;

// Works on its own copy of the fixture catalog, so the added types reach no other test file. They
// supply a task with "title" and "due", a drafted reply, and a mail step that can send to a saved
// list.
registry::Registry wider_catalog() {
  auto r = fixture::catalog();
  auto task = fixture::type("todoist.action.create_task", "Add a task", NodeKind::Action, "todoist", "Adds a task.");
  task.inputs = {{"in", "Anything", registry::DataKind::Any}};
  task.config_schema = {{"type", "object"},
                        {"properties", {{"title", {{"type", "string"}}}, {"due", {{"type", "string"}}}}}};
  auto draft = fixture::type("ai.draft_reply", "Draft a reply", NodeKind::Ai, "ai", "Drafts a reply.");
  draft.inputs = {{"in", "Email", registry::DataKind::Email}};
  draft.outputs = {{"out", "Email", registry::DataKind::Email}};
  // The key "reply" is what RulesByStepType later expects as {{reply}} in the body of a Gmail
  // reply.
  draft.output_fields = {{"reply", "The reply", "", registry::FieldKind::LongText}};
  auto send = fixture::type("mail.action.send", "Send an email", NodeKind::Action, "mail", "Sends an email.");
  send.inputs = {{"in", "Anything", registry::DataKind::Any}};
  // step_settings_form keeps only "to" and "text" of these: "sendTo" is a common setting, "list"
  // is a choice by its emailList format, and "listName" is the name twin of "list".
  send.config_schema = {{"type", "object"},
                        {"properties", {{"to", {{"type", "string"}}},
                                        {"sendTo", {{"type", "string"}}},
                                        {"list", {{"type", "string"}, {"format", "emailList"}}},
                                        {"listName", {{"type", "string"}}},
                                        {"text", {{"type", "string"}}}}}};
  r.types.push_back(task);
  r.types.push_back(draft);
  r.types.push_back(send);
  return r;
}

// Purposes, summary and missing stay empty; a test that needs more sets it on the returned
// outline. A type that is not in the catalog, such as "none", makes a step that can't be matched.
PlanOutline outline_of(std::initializer_list<const char*> types) {
  PlanOutline o;
  for (const char* t : types) o.steps.push_back({t, ""});
  return o;
}

// Looks a planned step up by its node id, because r.nodes also holds provider and account nodes
// and so doesn't line up with the outline. The reference points into r.nodes, so don't keep it
// once r is assigned the next plan.
const store::Node& step(const PlanResult& r, std::size_t i) {
  for (const auto& n : r.nodes)
    if (n.id == r.steps.at(i)) return n;
  // Reached when an id in steps has no node; an index past the end throws earlier, from at().
  // Either way the test fails instead of reading a wrong node.
  throw std::runtime_error("no step");
}

TEST(PlanDraftTest, AccountsRowsAndWiring) {
  const auto registry = wider_catalog();
  auto r = plan_answer_to_draft(registry, "reply to mail", outline_of({"gmail.trigger.new_email", "gmail.action.reply"}),
                                nullptr, {}, "m", {}, {});
  // Provider, account and the two steps; both steps use one account node.
  ASSERT_EQ(r.nodes.size(), 4u);
  // Nodes come out as provider, account, then steps, and the fixed indexes below rely on that
  // order.
  EXPECT_EQ(r.nodes[0].type_id, "google.provider");
  EXPECT_EQ(r.nodes[0].position, (store::Position{0, 0}));
  EXPECT_EQ(r.nodes[1].type_id, "google.account");
  EXPECT_EQ(r.nodes[1].position, (store::Position{0, 140}));
  // Steps share the row at y 420 and stand 300 apart, so the second one is at x 300.
  EXPECT_EQ(step(r, 0).position, (store::Position{0, 420}));
  EXPECT_EQ(step(r, 1).position, (store::Position{300, 420}));
  // Counts only edges that leave the account node; the trigger and the reply each have an Account
  // input, which makes two. The edges from the provider and between the steps have other sources.
  std::size_t from_account = 0;
  for (const auto& e : r.edges)
    if (e.from_node == r.nodes[1].id) ++from_account;
  EXPECT_EQ(from_account, 2u);
  ASSERT_FALSE(r.needed.empty());
  EXPECT_EQ(r.needed[0].items, std::vector<std::string>{"Choose which account"});
  // An account node already on the canvas is linked to, not copied.
  store::Node existing;
  existing.id = "mine";
  existing.kind = NodeKind::Account;
  existing.type_id = "google.account";
  r = plan_answer_to_draft(registry, "x", outline_of({"gmail.trigger.new_email"}), nullptr, {existing}, "m", {}, {});
  // Only the trigger is new: with an account on the canvas, no provider node is added either.
  ASSERT_EQ(r.nodes.size(), 1u);
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].from_node, "mine");
  // Steps after a missing step aren't wired; two triggers in a row are refused.
  r = plan_answer_to_draft(registry, "x",
                           outline_of({"local.schedule.daily", "none", "local.notify.desktop", "local.schedule.daily"}),
                           nullptr, {}, "m", {}, {});
  // None of these types has an Account input, so no account edge is expected either and the list
  // must be fully empty.
  EXPECT_TRUE(r.edges.empty());
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            "Every day starts a pipeline by itself, so it can't come after Notify me."});
  // The unmatched step keeps its place in steps as a note, so the indexes of later steps don't
  // shift.
  EXPECT_EQ(step(r, 1).config["text"],
            "Missing step: a step Talvick doesn't have. No Talvick step does this yet; replace this note "
            "with an HTTP request, a custom step (the local AI can write its code) or another step.");
}

TEST(PlanDraftTest, RulesByStepType) {
  const auto registry = wider_catalog();
  // Both requests below get this same answer, so only their wording can change the result.
  const Json daily = {{"s1", {{"at", "06:00"}}}};
  auto r = plan_answer_to_draft(registry, "every day tell me", outline_of({"local.schedule.daily"}), daily, {}, "m", {}, {});
  // The request names no time of day, so the type's default stays and the answer's 06:00 is
  // dropped.
  EXPECT_EQ(step(r, 0).config["at"], "08:00");
  r = plan_answer_to_draft(registry, "every evening tell me", outline_of({"local.schedule.daily"}), daily, {}, "m", {}, {});
  EXPECT_EQ(step(r, 0).config["at"], "06:00");

  // A raw time becomes its readable twin; nine placeholders keep three.
  const Json notify = {{"s2", {{"message", "At {{trigger.received}} or {{received}}"},
                               {"title", "{{from}}{{from}}{{from}}{{from}}{{from}}{{from}}{{from}}{{from}}{{from}}"}}}};
  r = plan_answer_to_draft(registry, "tell me about mail", outline_of({"gmail.trigger.new_email", "local.notify.desktop"}),
                           notify, {}, "m", {}, {});
  // The fixture marks "when" as the readable text derived from "received"; the swap must work with
  // and without the "trigger." prefix.
  EXPECT_EQ(step(r, 1).config["message"], "At {{trigger.when}} or {{when}}");
  // Nine times the 8 characters of {{from}} is 72, under the title's maxLength of 80, so it is the
  // placeholder count and not the length that cuts this text.
  EXPECT_EQ(step(r, 1).config["title"], "{{from}}{{from}}{{from}}");
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Notify me: a text listed every field; it keeps the first 3."});

  // A task from a task extraction, a reply to a drafted reply.
  r = plan_answer_to_draft(registry, "x", outline_of({"gmail.trigger.new_email", "ai.extract_task", "todoist.action.create_task"}),
                           nullptr, {}, "m", {}, {});
  // The answer is null, so both values come from the planner's own matching of the extraction's
  // output fields; "due" takes "dueDate" although the keys differ.
  EXPECT_EQ(step(r, 2).config["title"], "{{title}}");
  EXPECT_EQ(step(r, 2).config["due"], "{{dueDate}}");
  r = plan_answer_to_draft(registry, "x", outline_of({"gmail.trigger.new_email", "ai.draft_reply", "gmail.action.reply"}),
                           Json{{"s3", {{"body", "Thanks!"}}}}, {}, "m", {}, {});
  // The field of the draft before it replaces the model's "Thanks!"; without a draft step, as in
  // the next plan, the model's body is kept.
  EXPECT_EQ(step(r, 2).config["body"], "{{reply}}");
  // Settings the form leaves out never come from the model: the reply still asks first.
  r = plan_answer_to_draft(registry, "reply to mail", outline_of({"gmail.trigger.new_email", "gmail.action.reply"}),
                           Json{{"s2", {{"confirm", false}, {"retries", 9}, {"body", "Thanks"}}}}, {}, "m", {}, {});
  // Comparing the whole object also proves that "retries" was not added. The true comes from the
  // type's default, not from the answer.
  EXPECT_EQ(step(r, 1).config, (Json{{"body", "Thanks"}, {"confirm", true}}));

  // The saved list the request names.
  r = plan_answer_to_draft(registry, "mail the summary to the team list", outline_of({"local.schedule.daily", "mail.action.send"}),
                           Json{{"s2", {{"sendToList", "Team"}, {"to", "team"}}}}, {}, "m", {},
                           {{"l1", "team"}});
  // "Team" in the answer matches the stored "team" despite the capital; the config gets the list's
  // id and its stored name, not the model's spelling.
  EXPECT_EQ(step(r, 1).config["sendTo"], "list");
  EXPECT_EQ(step(r, 1).config["list"], "l1");
  EXPECT_EQ(step(r, 1).config["listName"], "team");
}

// Checks what a push trigger changes in the steps after it, and that suggested values with no
// basis in the request or in earlier steps are dropped and reported.
TEST(PlanDraftTest, PushFollowUps) {
  const auto registry = wider_catalog();
  const Json settings = {{"s1", {{"repo", "acme/site"}, {"taskLinks", "jira"}}},
                         {"s3", {{"text", " {{summary}} "}, {"issue", "{{key}}"}}}};
  auto r = plan_answer_to_draft(registry, "when I push, comment on jira",
                                outline_of({"github.trigger.new_push", "ai.summarize", "jira.action.comment"}),
                                settings, {}, "m", {}, {});
  // The request names no repository, so the suggested one is replaced by the blank default.
  EXPECT_EQ(step(r, 0).config["repo"], "");
  EXPECT_EQ(step(r, 0).config["taskLinks"], "");
  // No answer was given for this step; the type's default is "short", so "progress" comes from the
  // planner.
  EXPECT_EQ(step(r, 1).config["length"], "progress");
  // The answer's outer spaces are trimmed, and the added last line uses the push trigger's own
  // output fields.
  EXPECT_EQ(step(r, 2).config["text"],
            "{{summary}}\n\nSummarized locally by Talvick from {{commitWords}} · {{compareUrl}}");
  // No earlier step here has an output field "key", so the placeholder would have nothing to stand
  // for.
  EXPECT_EQ(step(r, 2).config["issue"], "");
  EXPECT_EQ(step(r, 2).config["confirm"], true);
  // Two push settings and one comment setting were dropped, which covers both the plural and the
  // singular wording.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "New push: 2 suggested settings didn't fit and are left for you.",
                            "Comment on an issue: 1 suggested setting didn't fit and is left for you."}));
  // Searches by node id because needed can also hold entries for other nodes.
  const auto hint = std::find_if(r.needed.begin(), r.needed.end(), [&](const NeededItem& n) { return n.node_id == r.steps[2]; });
  ASSERT_NE(hint, r.needed.end());
  ASSERT_FALSE(hint->items.empty());
  // Only the first letter of the last item is checked; a failure prints the whole text.
  EXPECT_TRUE(hint->items.back().starts_with("P")) << hint->items.back();
  const auto q = std::find_if(r.questions.begin(), r.questions.end(), [&](const PlanQuestion& q) { return q.node_id == r.steps[2]; });
  ASSERT_NE(q, r.questions.end());
  EXPECT_EQ(q->keys.front(), "issue");
  // The repository the request names stays, whatever its letter case.
  r = plan_answer_to_draft(registry, "when I push to ACME/Site with links to issues",
                           outline_of({"github.trigger.new_push"}), settings, {}, "m", {}, {});
  // The match ignores case, and the config keeps the answer's spelling, not the request's.
  EXPECT_EQ(step(r, 0).config["repo"], "acme/site");
  EXPECT_EQ(step(r, 0).config["taskLinks"], "jira");
}

TEST(PlanDraftTest, SiteAndName) {
  const auto registry = wider_catalog();
  PlanOutline o = outline_of({"local.schedule.daily"});
  // Both plans below use this outline, so only the request text decides whether a site is found.
  o.missing = {"read the page"};
  auto r = plan_answer_to_draft(registry, "check example.org/news daily and mail me at ann@other.net",
                                o, nullptr, {}, "m", {}, {});
  // The path stays part of the site, and the domain of the mail address is not taken for one.
  EXPECT_EQ(r.site, std::optional<std::string>("example.org/news"));
  r = plan_answer_to_draft(registry, "mail ann@other.net", o, nullptr, {}, "m", {}, {});
  EXPECT_FALSE(r.site);
  struct Name {
    std::string raw;
    std::optional<std::string> name;
  };
  // Quotes, closing punctuation and repeated white space are removed first, and a generic or empty
  // rest gives no name. The long row has 55 characters and is cut after a whole word to 39; one
  // more word would make 45.
  for (const auto& c : std::vector<Name>{
           {"“Pipeline 3.”", std::nullopt},
           {"Daily   mail\tdigest!!", "Daily mail digest"},
           {"'Untitled'", std::nullopt},
           {"A very long pipeline name that keeps on going and going", "A very long pipeline name that keeps on"},
           {"Über Liste", "Über Liste"},
           {"***", std::nullopt}}) {
    // The outline is empty, so a name must be read even when there are no steps.
    r = plan_answer_to_draft(registry, "x", outline_of({}), Json{{"whole_pipeline_name", c.raw}}, {}, "m", {}, {});
    EXPECT_EQ(r.name, c.name) << c.raw;
  }
}

}  // namespace
}  // namespace talvick::pipelines::planner
