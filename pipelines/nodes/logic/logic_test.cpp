/*
 * Tests the logic steps through their public functions and catalog entries, with a test host in
 * place of a real one. Settings come either from an entry's own defaults or from small JSON
 * literals, and outcomes are checked by the variant they hold, their port, value or text. The
 * approval tests swap the host's handler to play the different answers, and dry runs show that
 * asking is skipped.
 */
#include "pipelines/nodes/logic/logic.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::logic {
namespace {

using registry::StepOutput;

// Holds what a step context is built from. Each test that runs a step makes its own, so a handler
// set on the host doesn't carry over to another test.
struct Fixture {
  engine::TestHost host;
  registry::RunInfo run{"run-1", "wf-1", "Files", "t1"};
  std::vector<std::string> hidden;
  // Builds a real run unless told otherwise; pass DryRun::Yes for the test path.
  registry::StepContext context(registry::DryRun testing = registry::DryRun::No) {
    return {std::nullopt, host, "n1", 1000, run, hidden, 0, testing};
  }
};

// "?" stands for both an outcome that isn't an output and an output without a port, so neither can
// pass for "true" or "false".
std::string port_of(const StepOutcome& outcome) {
  const auto* out = std::get_if<StepOutput>(&outcome);
  return out && out->port ? *out->port : std::string("?");
}

TEST(LogicCatalog, FourEntriesInOrderWithTheirForms) {
  auto types = logic_catalog();
  // ASSERT rather than EXPECT: the lines below index up to 3 and must not run on a shorter list.
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0].type_id, "logic.if");
  EXPECT_EQ(types[1].type_id, "logic.approval");
  EXPECT_EQ(types[2].type_id, "logic.delay");
  EXPECT_EQ(types[3].type_id, "logic.merge");
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "logic");
    EXPECT_TRUE(t.run_fn) << t.type_id;
  }
  EXPECT_TRUE(types[3].merges_inputs);
  // Merge leaves the order out of its schema, while If lists its settings in the order they were
  // added.
  EXPECT_FALSE(types[3].config_schema.contains("order"));
  EXPECT_EQ(types[0].config_schema["order"], Json::parse(R"(["field","op","value","matchCase"])"));
  EXPECT_EQ(core::to_json_text(types[0].default_config),
            R"({"field":"name","matchCase":false,"op":"ends_with","value":".pdf"})");
}

// Starts from the defaults, where name must end with ".pdf" in any letter case, so "REPORT.PDF"
// passes until matchCase is turned on.
TEST(LogicIf, CaseAndOperators) {
  Fixture f;
  auto type = logic_catalog()[0];
  Json settings = type.default_config;
  Json upper = {{"name", "REPORT.PDF"}};
  EXPECT_EQ(port_of(condition_run(f.context(), settings, upper)), "true");
  settings["matchCase"] = true;
  EXPECT_EQ(port_of(condition_run(f.context(), settings, upper)), "false");

  struct Case {
    const char* op;
    Json field;
    const char* value;
    bool holds;
  };
  // These rows run with MatchCase::Yes, so the first also shows that "matches" ignores case
  // regardless. The pair with 5.0 shows text against number: its text "5.0" isn't equal to "5",
  // yet it is more than 4.9.
  const Case cases[] = {
      {"matches", "Notes.DOCX", "*.pdf; *.docx", true},
      {"matches", "abc", "a?c", true},
      {"matches", "abbc", "a?c", false},
      {"matches", "anything", " , ; ", true},
      {"contains", "x", "", true},
      {"not_contains", "x", "", false},
      {"greater", 12, "10", true},
      {"greater", "12", "10", true},
      {"greater", " 12 ", "10", true},
      {"greater", "10", "10", false},
      {"greater", "word", "10", false},
      {"greater", "inf", "10", false},
      {"less", "word", "10", false},
      {"equals", 5.0, "5", false},
      {"greater", 5.0, "4.9", true},
      {"empty", nullptr, "", true},
      {"empty", "", "", true},
      {"empty", "   ", "", true},
      {"empty", Json::array(), "", true},
      {"empty", Json::object(), "", true},
      {"empty", 0, "", false},
      {"empty", false, "", false},
      {"empty", "0", "", false},
      {"sideways", "x", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(condition_ops(c.op, c.field, c.value, MatchCase::Yes), c.holds)
        << c.op << " " << c.field.dump() << " " << c.value;
  }
  // A missing field is tested apart from the table, whose Json field can be null but not absent.
  EXPECT_TRUE(condition_ops("empty", std::nullopt, "", MatchCase::No));
  EXPECT_FALSE(condition_ops("greater", std::nullopt, "10", MatchCase::No));
}

TEST(LogicIf, TestNotes) {
  auto type = logic_catalog()[0];
  EXPECT_EQ(condition_test_note(type.default_config, {{"name", "report.pdf"}}),
            "Goes out of Yes: name (\u201creport.pdf\u201d) ends with \u201c.pdf\u201d.");
  EXPECT_EQ(condition_test_note(type.default_config, Json::object()),
            "Goes out of No: name (not in the input) doesn't end with \u201c.pdf\u201d.");
  // Covers two things at once: an operator without a phrase, and a text one character over the
  // limit of 60, which loses its last letter to "…".
  Json odd = {{"field", "name"}, {"op", "sideways"}, {"value", "x"}};
  EXPECT_EQ(condition_test_note(odd, {{"name", std::string(61, 'a')}}),
            "Goes out of No: name (\u201c" + std::string(60, 'a') +
                "\u2026\u201d) doesn't pass \u201cx\u201d.");
}

TEST(LogicApproval, DecisionsAndTest) {
  Fixture f;
  Json settings = {{"title", "Move {{name}}?"}, {"hours", 1}};
  registry::ApprovalRequest seen;
  // Keeps a copy of the request, so the filled-in title and the wait limit can be checked after
  // the step returns.
  f.host.on_notify_approval = [&](registry::ApprovalRequest r) {
    seen = r;
    return registry::ApprovalDecision::expired();
  };
  auto expired = approval_run(f.context(), settings, {{"name", "a.pdf"}});
  ASSERT_TRUE(std::holds_alternative<registry::StepExpired>(expired));
  EXPECT_EQ(std::get<registry::StepExpired>(expired).text, "No answer within 1 hour");
  EXPECT_EQ(seen.title, "Move a.pdf?");
  EXPECT_EQ(seen.wait_limit, std::chrono::hours(1));
  // Repeats the timeout with 24 to cover the plural; 1 gave "hour" above.
  settings["hours"] = 24;
  EXPECT_EQ(std::get<registry::StepExpired>(approval_run(f.context(), settings, {})).text,
            "No answer within 24 hours");
  f.host.on_notify_approval = [](registry::ApprovalRequest) {
    return registry::ApprovalDecision::refused();
  };
  EXPECT_EQ(std::get<registry::StepRejected>(approval_run(f.context(), settings, {})).text,
            "Rejected");
  // Fails the test if it is called at all, which proves that a dry run returns before asking.
  f.host.on_notify_approval = [](registry::ApprovalRequest) {
    ADD_FAILURE() << "a test must not ask";
    return registry::ApprovalDecision::refused();
  };
  auto tested = approval_run(f.context(registry::DryRun::Yes), settings, {{"a", 1}});
  EXPECT_EQ(std::get<StepOutput>(tested).value, (Json{{"a", 1}}));
}

TEST(LogicDelay, DurationsChecksAndNotes) {
  Fixture f;
  // 1440 minutes is exactly the limit and passes; 25 hours is the first whole hour beyond it.
  EXPECT_TRUE(delay_check({{"amount", 1440}, {"unit", "minutes"}}).empty());
  EXPECT_EQ(delay_check({{"amount", 25}, {"unit", "hours"}}),
            std::vector<std::string>{"wait at most 24 hours"});
  EXPECT_EQ(delay_duration_ms({{"amount", 1440}, {"unit", "seconds"}}), 1440000u);
  // The capital letter makes the unit unknown, so the step fails although the amount is valid.
  auto bad = delay_run(f.context(), {{"amount", 1}, {"unit", "Minutes"}}, {});
  EXPECT_EQ(std::get<registry::StepFailed>(bad).error.message, "Invalid wait.");
  EXPECT_EQ(delay_test_note({{"amount", 2}, {"unit", "hours"}}),
            "A run waits 2 hours here; a test goes straight on.");
  EXPECT_EQ(delay_test_note(logic_catalog()[2].default_config),
            "A run waits 1 minute here; a test goes straight on.");
  // With two hours set, this would ask the host for a long sleep if the dry run didn't skip it.
  auto tested = delay_run(f.context(registry::DryRun::Yes), {{"amount", 2}, {"unit", "hours"}},
                          {{"x", 1}});
  EXPECT_EQ(std::get<StepOutput>(tested).value, (Json{{"x", 1}}));
}

TEST(LogicMerge, ListAndFields) {
  Fixture f;
  // Text and a number among the items: list mode must keep them, unlike field mode, which drops
  // "skip" below.
  Json three = Json::array({"text", 3, {{"a", 1}}});
  auto list = merge_run(f.context(), {{"mode", "list"}}, three);
  EXPECT_EQ(std::get<StepOutput>(list).value, (Json{{"items", three}}));
  Json objects = Json::array({{{"a", 1}, {"b", 1}}, "skip", {{"b", 2}}});
  EXPECT_EQ(std::get<StepOutput>(merge_run(f.context(), {{"mode", "fields"}}, objects)).value,
            (Json{{"a", 1}, {"b", 2}}));
  // A single object isn't taken as one branch: without an array around it, the list is empty.
  EXPECT_EQ(std::get<StepOutput>(merge_run(f.context(), {{"mode", "list"}}, Json{{"a", 1}})).value,
            (Json{{"items", Json::array()}}));
  // Without a mode the step merges fields, and a plain text has none to give.
  EXPECT_EQ(std::get<StepOutput>(merge_run(f.context(), Json::object(), "x")).value,
            Json::object());
}

// Catches a default that falls outside the limits or choices of its own form when either is
// edited.
TEST(LogicCatalog, DefaultsPassTheirOwnSchema) {
  for (const auto& t : logic_catalog()) {
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty())
        << t.type_id;
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::logic
