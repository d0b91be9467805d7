/*
 * Pins down the settings, texts, schedules and immediate checks of the follow-up trigger types
 * against a tracker whose limits and items are set by the test. LimitsTracker stands in for a real
 * service: its constructor numbers flow into the built descriptions and choices, and its two item
 * lists feed followup_check_now. The builder tests start from trello_texts and board_scope and
 * compare exact strings and JSON, so a wording change in the builder has to be made here too. The
 * period override is shared by the whole process, so the test that sets it also has to clear it.
 */
#include "pipelines/trackers/followup_types.h"
#include "pipelines/registry/node_ops.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::trackers {
namespace {

// A tracker with chosen limits and scripted items, for the builder and the check-now run.
class LimitsTracker final : public FollowupTracker {
 public:
  // The two limits are constructor arguments so that one test can compare trackers: 500 open items
  // at 15 minutes, and 150 at 60 minutes.
  LimitsTracker(std::size_t max_open, std::uint32_t min_minutes)
      : max_open_(max_open), min_minutes_(min_minutes) {}
  // Returned whatever account or scope is asked for. Tests fill it through their shared pointer
  // after the tracker is built, so the next check sees the change.
  std::vector<FollowedItem> open;
  std::vector<FollowedItem> done;
  // Mutable because done_since is const; it keeps the start time of the latest call so a test can
  // verify the window that was asked for.
  mutable std::int64_t asked_since = 0;
  std::string_view service_key() const override { return "trello"; }
  std::string_view display_name() const override { return "Trello"; }
  ApiOr<std::vector<FollowedItem>> list_open_items(PipelineHost&, const std::string&,
                                                   const Json&) const override {
    return open;
  }
  // Fails every lookup by id with a 404, so the immediate checks below leave out the "target"
  // setting and work from the lists.
  ApiOr<FollowedItem> fetch_followed_item(PipelineHost&, const std::string&,
                                          const std::string&) const override {
    return std::unexpected(ApiError::plain("not found", 404));
  }
  // An empty optional is a success that found no comment, which is a different answer from an
  // ApiError.
  ApiOr<std::optional<TrackerComment>> comments_since(PipelineHost&, const std::string&,
                                                      const FollowedItem&,
                                                      const std::set<std::string>&, std::int64_t) const override {
    return std::optional<TrackerComment>{};
  }
  ApiOr<std::vector<FollowedItem>> done_since(PipelineHost&, const std::string&, const Json&,
                                              std::int64_t since) const override {
    asked_since = since;
    return done;
  }
  std::size_t max_open_items() const override { return max_open_; }
  std::uint32_t min_check_minutes() const override { return min_minutes_; }
  std::string scope_kind(const Json&) const override { return "board"; }
  // Answers successfully that the account has no known id, so no item can be matched to its owner
  // through it.
  ApiOr<std::optional<std::string>> own_account_id(PipelineHost&,
                                                   const std::string&) const override {
    return std::optional<std::string>{};
  }

 private:
  std::size_t max_open_;
  std::uint32_t min_minutes_;
};

// Every text is a string_view onto a literal, so the struct can be copied and changed freely, as
// the Asana case does. The singular noun "card" also supplies the capitalised name "Card done
// (Trello)".
FollowupTrackerTexts trello_texts() {
  FollowupTrackerTexts t;
  // Having this id is what gives the tracker its third type; resetting it leaves two.
  t.done_type_id = "trello.trigger.done";
  t.quiet_type_id = "trello.trigger.quiet";
  t.past_due_type_id = "trello.trigger.past_due";
  t.service_key = "trello";
  t.noun = "card";
  t.scope_noun = "board";
  t.display_name = "Trello";
  t.examples = {"5f1a", "5f1b", "https://trello.com/c/a", "https://trello.com/c/b", "Launch",
                "Doing", std::nullopt, std::nullopt};
  return t;
}

// One key without a display condition and one that already has its own, so the test can see both
// how the builder adds a condition and how it merges one.
ScopeSettings board_scope() {
  ScopeSettings s;
  s.keys = {"board", "doneList"};
  s.properties = {{"board", {{"type", "string"}}},
                  {"doneList", {{"type", "string"}, {"x-showIf", {{"doneWhen", "list"}}}}}};
  s.defaults = {{"board", ""}, {"doneList", ""}};
  return s;
}

TEST(FollowupTypes, TypesSettingsAndTexts) {
  auto types = build_followup_trigger_types(std::make_shared<LimitsTracker>(500, 15),
                                            trello_texts(), board_scope());
  // An assertion that stops the test, because the lines below index up to types[2].
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].name, "No update for a while (Trello)");
  EXPECT_EQ(types[1].name, "Past due (Trello)");
  EXPECT_EQ(types[2].name, "Card done (Trello)");
  EXPECT_NE(types[0].description.find("Watches one card, or every open one in a board (up to 500)"),
            std::string_view::npos);
  // The scope's keys go in as a block: after "target" and "task" for the quiet type, and first for
  // the other two, which have no choice of target.
  EXPECT_EQ(types[0].config_schema["order"],
            Json({"target", "task", "board", "doneList", "onlyMine", "quietFor", "onlyAssignee",
                  "every", "privateText"}));
  EXPECT_EQ(types[1].config_schema["order"],
            Json({"board", "doneList", "onlyMine", "deliver", "every", "privateText"}));
  EXPECT_EQ(types[2].config_schema["order"],
            Json({"board", "doneList", "onlyMine", "deliver", "leaveOutCancelled", "every",
                  "privateText"}));
  const Json& quiet_props = types[0].config_schema["properties"];
  // Scope settings matter to the quiet type only when a whole scope is watched, so "board" gains
  // the target condition while "doneList" keeps its "doneWhen" condition and gains the same one
  // beside it.
  EXPECT_EQ(quiet_props["board"]["x-showIf"], Json({{"target", "scope"}}));
  EXPECT_EQ(quiet_props["doneList"]["x-showIf"], Json({{"doneWhen", "list"}, {"target", "scope"}}));
  EXPECT_EQ(quiet_props["onlyMine"]["x-showIf"], Json({{"target", "scope"}}));
  // Without a target setting there is nothing to depend on, so the property stays exactly as
  // board_scope wrote it.
  EXPECT_EQ(types[1].config_schema["properties"]["board"], Json({{"type", "string"}}));
  for (const auto& t : types) {
    EXPECT_EQ(t.config_schema["required"], Json({"every"}));
    EXPECT_EQ(t.default_config["every"], "60");
    // A 15-minute minimum leaves seven choices; the 60-minute tracker further down keeps the five
    // from 60 to 1440.
    EXPECT_EQ(t.config_schema["properties"]["every"]["enum"].size(), 7u);
    EXPECT_EQ(t.category, "trello");
    EXPECT_EQ(t.keywords[0], "trello");
    // Stops here when there is no schedule, since the next line dereferences it.
    ASSERT_TRUE(t.check_schedule);
    EXPECT_TRUE(t.check_schedule->checks_outside_service);
  }
  // A link of one space counts as blank, so it gives the same message as a missing one.
  EXPECT_EQ(types[0].check_fn(Json{{"target", "one"}, {"task", " "}}),
            std::vector<std::string>{
                "Paste the link of the one to watch, or set Watch to every open one"});
  // The quiet type has no list fields; the list kinds do, with the example summary.
  auto has = [](const registry::NodeType& t, std::string_view name) {
    return std::any_of(t.output_fields.begin(), t.output_fields.end(),
                       [&](const registry::OutputField& f) { return f.name == name; });
  };
  EXPECT_FALSE(has(types[0], "summary"));
  EXPECT_FALSE(has(types[0], "key"));
  EXPECT_TRUE(has(types[1], "summary"));
  auto summary = std::find_if(types[1].output_fields.begin(), types[1].output_fields.end(),
                              [](const auto& f) { return f.name == "summary"; });
  EXPECT_EQ(summary->example,
            "2 tasks are overdue:\n- Send the launch email (Zir Ruru, due 2026-10-25)\n- Book the "
            "venue (Vu Zura, due 2026-10-26)");

  store::Workflow wf;
  wf.nodes.push_back({"q", store::NodeKind::Trigger, "trello.trigger.quiet", {}, {{"target", "one"}}});
  // The capital "List" isn't the "list" value used by the immediate check below, and the expected
  // sentence still speaks of one run per item, at most 25 a check.
  wf.nodes.push_back({"p", store::NodeKind::Trigger, "trello.trigger.past_due", {}, {{"deliver", "List"}}});
  EXPECT_EQ(*types[0].how_it_works_fn(wf, "q"),
            "starts once per quiet stretch: after a run, only a new comment that Talvick didn't "
            "post starts a new stretch, so it doesn't repeat every check; done ones are skipped; "
            "watches the one in its link");
  // The 500 in this sentence is the tracker's max_open_items, the same number the description
  // shows.
  EXPECT_EQ(*types[1].how_it_works_fn(wf, "p"),
            "starts once per open one and due date (a new due date counts again); a date with no "
            "time is past due from the start of the next day; Talvick never changes due dates; at "
            "most 25 runs a check, the oldest first; the rest come at the next check; a project, "
            "list or sprint with more than 500 open ones fails the check and nothing starts");
  // No node in the workflow has the id "zz", so there is no sentence rather than an empty one.
  EXPECT_EQ(types[2].how_it_works_fn(wf, "zz"), std::nullopt);

  // A tracker without a done type (Asana) gets two; a 60-minute minimum keeps five choices.
  FollowupTrackerTexts asana = trello_texts();
  asana.done_type_id.reset();
  asana.noun = "issue";
  // The empty scope shows that a tracker can bring no scope settings of its own.
  auto two = build_followup_trigger_types(std::make_shared<LimitsTracker>(150, 60), asana, {});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].config_schema["properties"]["every"]["enum"],
            Json({"60", "120", "240", "720", "1440"}));
  EXPECT_NE(two[0].description.find("when an issue has had"), std::string_view::npos);
  EXPECT_EQ(with_article("Apple"), "a Apple");
  EXPECT_EQ(with_article("team"), "a team");
}

// The period comes back in milliseconds, or as none when the text isn't a whole number of minutes.
TEST(FollowupTypes, CheckPeriods) {
  struct Case {
    Json every;
    std::uint32_t min;
    std::optional<std::uint64_t> ms;
  };
  // " 45 " is trimmed and gives 45 × 60,000 = 2,700,000. "5" is raised to the minimum of 15,
  // giving 900,000, and "2000" is capped at 1,440 minutes, giving 86,400,000. The number 30 gives
  // none because the setting must be text. 4294967295 is the largest value that fits 32 bits, so
  // it is read and capped, while one more gives none.
  const Case cases[] = {
      {" 45 ", 15, 2'700'000}, {"5", 15, 900'000},      {"+30", 15, 1'800'000},
      {"2000", 15, 86'400'000}, {"-30", 15, std::nullopt}, {"1.5", 15, std::nullopt},
      {"abc", 15, std::nullopt}, {"", 15, std::nullopt},  {nullptr, 15, std::nullopt},
      {30, 15, std::nullopt},   {"+", 15, std::nullopt},   {"4294967296", 15, std::nullopt},
      {"4294967295", 15, 86'400'000}, {"5", 30, 1'800'000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(followup_check_period({{"every", c.every}}, c.min), c.ms) << c.every.dump();
}

// One override under the service key "trello" reaches all the types built for that service,
// through schedules that were created before it was set.
TEST(FollowupTypes, TheWindowTestsShortenedPeriodHoldsForTheFamily) {
  auto types = build_followup_trigger_types(std::make_shared<LimitsTracker>(500, 15),
                                            trello_texts(), board_scope());
  const Json settings = {{"every", "60"}};
  for (const auto& t : types) EXPECT_EQ(t.check_schedule->interval(settings), 3'600'000u) << t.name;
  // The period is in milliseconds and isn't raised to the tracker's 15 minutes, which lets a test
  // wait two seconds instead.
  ASSERT_TRUE(registry::set_check_period_for_tests("trello", 2000));
  for (const auto& t : types) {
    EXPECT_EQ(t.check_schedule->interval(settings), 2000u) << t.name;
    // The override replaces only a readable period; a setting that can't be read still gives none.
    EXPECT_EQ(t.check_schedule->interval({{"every", "soon"}}), std::nullopt) << t.name;
  }
  // Zero removes the override. Left in place, it would shorten the period for later tests in the
  // same process.
  registry::set_check_period_for_tests("trello", 0);
  EXPECT_EQ(types[0].check_schedule->interval(settings), 3'600'000u);
}

// The cases run in order on one tracker and host: first an input item, then a missing account,
// empty lists and finally two overdue items.
TEST(FollowupTypes, CheckNowPassesItemsOnOrLooksNow) {
  auto tracker = std::make_shared<LimitsTracker>(500, 15);
  engine::TestHost host;
  registry::RunInfo run{"r", "w", "W", "t"};
  std::vector<std::string> hidden;
  std::optional<std::string> account;
  // Captures by reference, so assigning the account or the tracker's lists later changes what the
  // next call sees. The fixed clock of 1,800,000,000,000 ms makes due dates and windows exact.
  auto go = [&](FollowupKind kind, const Json& settings, const Json& input) {
    registry::StepContext c{account, host, "n", 1'800'000'000'000, run, hidden, 0,
                            registry::DryRun::Yes};
    return followup_check_now(*tracker, kind, c, settings, input);
  };
  // std::get throws when the outcome isn't a failure, so an unexpected success fails the test.
  auto message = [](const registry::StepOutcome& o) {
    return std::get<registry::StepFailed>(o).error.message;
  };
  const Json item = {{"id", "x"}};
  // The item is passed on unchanged although no account is connected yet: the account matters only
  // when the tracker has to be asked.
  EXPECT_EQ(std::get<registry::StepOutput>(go(FollowupKind::Quiet, {}, item)).value, item);
  EXPECT_EQ(message(go(FollowupKind::Quiet, {}, nullptr)),
            "Connect this trigger to your Trello account.");
  account = "acct";
  EXPECT_EQ(message(go(FollowupKind::Quiet, {}, nullptr)), "No open task here yet.");
  EXPECT_EQ(message(go(FollowupKind::PastDue, {}, nullptr)), "No open task here is past due.");
  EXPECT_EQ(message(go(FollowupKind::Done, {}, nullptr)),
            "No task here was done in the last 30 days.");
  // The window is 30 days: 30 × 86,400,000 = 2,592,000,000 ms before the fixed clock.
  EXPECT_EQ(tracker->asked_since, 1'800'000'000'000 - 2'592'000'000);

  // Both due dates lie before the fixed clock, so both items are overdue, and the equal creation
  // times make them tie for the quiet check.
  FollowedItem a;
  a.id = "a";
  a.created_at = 1;
  a.due = std::int64_t{1'700'000'000'000};
  FollowedItem b = a;
  b.id = "b";
  b.created_at = 1;
  b.due = std::int64_t{1'750'000'000'000};
  tracker->open = {a, b};
  auto quiet = std::get<registry::StepOutput>(go(FollowupKind::Quiet, {}, nullptr)).value;
  EXPECT_EQ(quiet["id"], "b");  // among equals the later one
  // The single item is b, which came due later than a, whereas the list below begins with a, the
  // older one.
  auto due = std::get<registry::StepOutput>(go(FollowupKind::PastDue, {}, nullptr)).value;
  EXPECT_EQ(due["id"], "b");
  auto listed =
      std::get<registry::StepOutput>(go(FollowupKind::PastDue, {{"deliver", "list"}}, nullptr)).value;
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["tasks"][0]["id"], "a");
  EXPECT_TRUE(host.cursors().empty());  // nothing remembered by a check now
}

}  // namespace
}  // namespace talvick::pipelines::trackers
