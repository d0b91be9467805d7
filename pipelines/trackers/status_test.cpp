/*
 * Drives the set-status step at three depths: the bare verdict of `should_move`, whole runs
 * through `set_status_run`, and the node type with its texts. A scripted tracker hands out
 * statuses in a fixed order and logs moves, while a small rig builds the run's context around a
 * test host that answers the approval. A run is judged by its output and by what the tracker was
 * asked on the way, so the counters matter as much as the Json. The last test covers the push item
 * readers, which need neither tracker nor host.
 */
#include "pipelines/trackers/status.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "pipelines/engine/host.h"
#include "pipelines/registry/gate.h"

namespace talvick::pipelines::trackers {
namespace {

using registry::StepOutcome;

// The name is made to differ from the id ("doing" gives "doing name"), so an expected text shows
// which of the two the step used.
TrackerStatus ordered(std::int64_t pos, std::string id) {
  return {true, pos, id, id + " name"};
}
// The position 0 is a filler: with `ordered` false it must not be compared, and the rows below
// would give other verdicts if it were.
TrackerStatus unordered(std::string id) { return {false, 0, id, id + " name"}; }

// A tracker whose answers the test scripts: the statuses, the item's status at each read, and
// the scope check's verdict. It records the moves it was asked for.
class ScriptedMover final : public StatusMover {
 public:
  std::vector<TrackerStatus> statuses;
  // Needs at least one entry before a run that gets as far as reading the item, since `next_read`
  // takes the front without a check.
  mutable std::deque<TrackerStatus> reads;  // fetch_item, then fetch_state
  Verdict scope;
  std::optional<ApiError> list_error;
  // When set, the tracker offers a "before" setting under this title; when empty, the node type
  // has none.
  std::optional<std::string> extra_title;
  mutable std::vector<std::string> moves;
  mutable int list_calls = 0;
  mutable int read_calls = 0;
  // Tells a verdict reached by the forward rules (0) from one left to the scope check (1).
  mutable int scope_calls = 0;

  std::string_view service_key() const override { return "trello"; }
  std::string_view item_noun() const override { return "card"; }
  ApiOr<std::vector<TrackerStatus>> list_statuses(PipelineHost&, const std::string&,
                                                  const Json&) const override {
    // Counted before the scripted error is returned, so a failed listing counts as a call too.
    ++list_calls;
    if (list_error) return std::unexpected(*list_error);
    return statuses;
  }
  ApiOr<TrackerStatus> fetch_state(PipelineHost&, const std::string&, const std::string&,
                                   const Json&) const override {
    return next_read();
  }
  ApiOr<std::monostate> move_item(PipelineHost&, const std::string&, const std::string& item,
                                  const Json&, const TrackerStatus& target) const override {
    // Logged as item and target id together, so one comparison proves both what was moved and
    // where to.
    moves.push_back(item + "→" + target.id);
    return std::monostate{};
  }
  std::expected<std::string, registry::StepError> item_ref_from_input(
      const Json& settings, const Json& input) const override {
    // A non-empty "task" setting wins over the input's "id". With neither, the error is the one
    // the run must pass on unchanged.
    if (settings.contains("task") && settings["task"].is_string() &&
        !settings["task"].get<std::string>().empty())
      return settings["task"].get<std::string>();
    if (input.is_object() && input.contains("id")) return input["id"].get<std::string>();
    return std::unexpected(registry::not_retryable("No card to move."));
  }
  ApiOr<Verdict> scope_check(PipelineHost&, const std::string&, const std::string&, const Json&,
                             const TrackerStatus&, const TrackerStatus&) const override {
    ++scope_calls;
    return scope;
  }
  ApiOr<ItemStatus> fetch_item(PipelineHost&, const std::string&, const std::string&,
                               const Json&) const override {
    // Gives no link of its own, so the address seen in the approval has to come from `item_url`.
    return ItemStatus{next_read(), std::nullopt};
  }
  std::optional<std::string> item_url(const std::string& item, const Json&,
                                      const Json&) const override {
    return "https://trello.com/c/" + item;
  }
  std::optional<Json> extra_setting() const override {
    if (!extra_title) return std::nullopt;
    return Json{{"title", *extra_title}};
  }

 private:
  TrackerStatus next_read() const {
    ++read_calls;
    TrackerStatus s = reads.front();
    if (reads.size() > 1) reads.pop_front();
    return s;
  }
};

// Holds what a run's context is built from. The host lives as long as the rig, so its call counts
// and its approval handler carry over from one `go` to the next within a test.
struct StepRig {
  engine::TestHost host;
  registry::RunInfo info{"run-1", "wf-1", "Cards", "t1"};
  std::vector<std::string> hidden;
  std::optional<std::string> account = std::string("acct-1");
  registry::DryRun testing = registry::DryRun::No;

  // Builds a new context each time, so a change to `account` or `testing` between two calls takes
  // effect on the next one.
  StepOutcome go(const StatusMover& mover, const Json& settings, const Json& input) {
    registry::StepContext context{account, host, "n1", 0, info, hidden, 0, testing};
    return set_status_run(mover, context, settings, input);
  }
};

// Folds an outcome into one Json value, so a test can compare it whole and a mismatch prints
// something readable. A failure keeps only its message; tests that care about `retryable`, or
// about a rejection, look at the outcome itself.
Json output_of(const StepOutcome& outcome) {
  if (auto* out = std::get_if<registry::StepOutput>(&outcome)) return out->value;
  if (auto* f = std::get_if<registry::StepFailed>(&outcome)) return {{"failed", f->error.message}};
  return {{"other", outcome.index()}};
}

// The forward rules: each row is a current and target status under the settings, and the
// verdict (empty: the scope check decides, here "may move").
TEST(ShouldMove, RulesByOrderOnlyForwardAndBeforeForms) {
  const std::string past = "It's already {c}, which is past {t}, so Talvick left it there.";
  const std::string unknown =
      "Talvick can't tell whether {c} comes before {t}, so it left it. Mark {c} as before {t} in "
      "this step's settings to allow the move.";
  struct Case {
    const char* what;
    TrackerStatus current;
    TrackerStatus target;
    Json settings;
    std::string want;  // "" = moves; templates with {c} and {t}
  };
  // Stands for an item in no section: ordered, but with an empty id and a place below 0. It must
  // move even to an unordered target, where an ordinary ordered status such as position 1 ends as
  // unknown.
  const TrackerStatus no_status{true, -1, "", "No section"};
  // Rows differ from a neighbour in one point where possible, so a failing row names the rule. The
  // last row gives current and target the same id "b": outside the order even the "already there"
  // rule is skipped, and the scope check alone decides.
  const Case cases[] = {
      {"earlier ordered moves", ordered(1, "a"), ordered(2, "b"), Json::object(), ""},
      {"later ordered stays", ordered(3, "c"), ordered(2, "b"), Json::object(), past},
      {"equal position counts as past", ordered(2, "x"), ordered(2, "b"), Json::object(), past},
      {"same id stays even backwards allowed", ordered(2, "b"), ordered(2, "b"),
       {{"onlyForward", false}}, "It's already b name."},
      {"same id unordered", unordered("u"), unordered("u"), Json::object(), "It's already u name."},
      {"backwards allowed when off", ordered(3, "c"), ordered(2, "b"), {{"onlyForward", false}},
       ""},
      {"text false counts as on", ordered(3, "c"), ordered(2, "b"), {{"onlyForward", "false"}},
       past},
      {"unordered current unknown", unordered("u"), ordered(2, "b"), Json::object(), unknown},
      {"unordered marked before (list)", unordered("u"), ordered(2, "b"),
       {{"before", {"z", "u"}}}, ""},
      {"unordered marked before (text, trimmed)", unordered("u"), unordered("b"),
       {{"before", " u "}}, ""},
      {"blank before text is empty", unordered("u"), unordered("b"), {{"before", "  "}}, unknown},
      {"before list keeps elements untrimmed", unordered("u"), unordered("b"),
       {{"before", {" u", 7}}}, unknown},
      {"before of another type", unordered("u"), unordered("b"), {{"before", 3}}, unknown},
      {"ordered current, unordered target", ordered(1, "a"), unordered("b"), Json::object(),
       unknown},
      {"no status comes before everything", no_status, unordered("b"), Json::object(), ""},
      {"no status before ordered too", no_status, ordered(0, "b"), Json::object(), ""},
      {"outside order skips every rule", {true, kOutsideOrder, "b", "B"}, ordered(0, "b"),
       Json::object(), ""},
  };
  engine::TestHost host;
  for (const Case& c : cases) {
    // A new mover for each row, so `scope_calls` starts from 0.
    ScriptedMover mover;
    auto got = should_move(mover, host, "acct", "card1", c.settings, c.current, c.target);
    ASSERT_TRUE(got) << c.what;
    std::string want = c.want;
    // Fills the status names into the template. Both placeholders are three characters long, which
    // is the length `replace` takes out, and no name may contain a placeholder or the inner loop
    // would not end.
    for (auto [key, value] : {std::pair{"{c}", c.current.name}, std::pair{"{t}", c.target.name}})
      for (std::size_t at; (at = want.find(key)) != std::string::npos;)
        want.replace(at, 3, value);
    EXPECT_EQ(got->value_or(""), want) << c.what;
    // The scope check must run once when the rules let the item through and not at all when they
    // already stopped it, which spares a needless request.
    EXPECT_EQ(mover.scope_calls, want.empty() ? 1 : 0) << c.what;
  }
  // The scope check has the last word when the rules allow a move.
  ScriptedMover outside;
  outside.scope = "It's on another board.";
  auto got = should_move(outside, host, "acct", "c", Json::object(), ordered(1, "a"),
                         ordered(2, "b"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("It's on another board."));
}

// Walks the early exits in the order the run takes them: account, item, status setting, test run,
// status list. Each call repairs the setting that stopped the one before, so the next check is the
// one that answers.
TEST(SetStatusRun, FailsFirstThenDescribesInTestRuns) {
  ScriptedMover mover;
  mover.statuses = {ordered(1, "todo"), ordered(2, "doing")};
  mover.reads = {ordered(1, "todo")};
  StepRig run;
  run.account.reset();
  EXPECT_EQ(output_of(run.go(mover, {{"task", "abc"}, {"status", "doing"}}, nullptr)),
            Json({{"failed", "Choose an account in this step's settings, to move the card."}}));
  run.account = "acct-1";
  EXPECT_EQ(output_of(run.go(mover, {{"status", "doing"}}, nullptr)),
            Json({{"failed", "No card to move."}}));
  EXPECT_EQ(output_of(run.go(mover, {{"task", "abc"}, {"status", "  "}}, nullptr)),
            Json({{"failed", "Choose the status to move the card to."}}));
  run.testing = registry::DryRun::Yes;
  // The blank "statusName" must not be shown, so "to" falls back to the status id.
  EXPECT_EQ(output_of(run.go(mover, {{"task", "abc"}, {"status", "doing"}, {"statusName", " "}},
                             nullptr)),
            Json({{"dryRun", true}, {"wouldDo", {{"task", "abc"}, {"to", "doing"}}}}));
  // Covers the runs so far: setting errors and a test run end before the tracker is asked for its
  // statuses or the item.
  EXPECT_EQ(mover.list_calls, 0);
  EXPECT_EQ(mover.read_calls, 0);
  run.testing = registry::DryRun::No;
  // Letter case matters: "Doing" is not "doing".
  EXPECT_EQ(output_of(run.go(mover, {{"task", "abc"}, {"status", "Doing"}, {"statusName", "Doing!"}},
                             nullptr)),
            Json({{"failed",
                   "“Doing!” isn't one of the statuses here any more. Choose the status again."}}));
  // A service failure keeps its message; 429 may be tried again.
  mover.list_error = ApiError::plain("Too many requests", 429);
  auto limited = run.go(mover, {{"task", "abc"}, {"status", "doing"}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(limited));
  EXPECT_TRUE(std::get<registry::StepFailed>(limited).error.retryable);
  mover.list_error = ApiError::plain("Not allowed", 403);
  auto refused = run.go(mover, {{"task", "abc"}, {"status", "doing"}}, nullptr);
  // `std::get` throws when the outcome is no failure, so the test fails here even without a
  // separate check of the kind.
  EXPECT_FALSE(std::get<registry::StepFailed>(refused).error.retryable);
  EXPECT_TRUE(mover.moves.empty());
}

TEST(SetStatusRun, AsksThenReadsAgainAndMoves) {
  ScriptedMover mover;
  mover.statuses = {ordered(1, "todo"), ordered(2, "doing"), ordered(3, "done")};
  // One entry for the read before the question and one for the read after the answer; both allow
  // the move.
  mover.reads = {ordered(1, "todo"), ordered(1, "todo")};
  StepRig run;
  std::vector<registry::ApprovalRequest> asked;
  // Approves with the data exactly as asked. Changed data would end the run, as the next test
  // shows.
  run.host.on_notify_approval = [&](registry::ApprovalRequest r) {
    asked.push_back(r);
    return registry::ApprovalDecision::approved(r.data);
  };
  // The input brings its own "status", which the result must replace while "id" and "title" pass
  // through.
  const Json input = {{"id", "c9"}, {"status", "old"}, {"title", "Fix"}};
  auto out = output_of(run.go(mover, {{"status", "doing"}, {"statusName", "Doing"}}, input));
  // "to" is the tracker's current name, "doing name", not the "Doing" stored in the settings.
  EXPECT_EQ(out, Json({{"id", "c9"},
                       {"title", "Fix"},
                       {"status", {{"from", "todo name"}, {"to", "doing name"}, {"moved", true}}}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Move c9 from todo name to doing name?");
  EXPECT_EQ(asked[0].message, "todo name → doing name");
  EXPECT_EQ(asked[0].data, Json({{"task", "c9"}, {"from", "todo name"}, {"to", "doing name"}}));
  ASSERT_TRUE(asked[0].link);
  EXPECT_EQ((*asked[0].link)(asked[0].data), "https://trello.com/c/c9");
  EXPECT_EQ(mover.moves, std::vector<std::string>{"c9→doing"});
  EXPECT_EQ(mover.read_calls, 2);
}

// Goes through the ways a run can end without a move. One mover serves them all, so the checks
// that `moves` is empty cover the earlier cases as well.
TEST(SetStatusRun, SecondVerdictWinsAndNothingElseMoves) {
  ScriptedMover mover;
  mover.statuses = {ordered(1, "todo"), ordered(2, "doing"), ordered(3, "done")};
  StepRig run;
  const Json settings = {{"task", "c1"}, {"status", "doing"}};

  // Already there: no question at all.
  mover.reads = {ordered(2, "doing")};
  EXPECT_EQ(output_of(run.go(mover, settings, "text input")),
            Json({{"status", {{"from", "doing name"},
                              {"to", "doing name"},
                              {"moved", false},
                              {"why", "It's already doing name."}}}}));
  EXPECT_EQ(run.host.calls("notify_approval"), 0);

  // Moved past the target by somebody else while the card waited.
  mover.reads = {ordered(1, "todo"), ordered(3, "done")};
  EXPECT_EQ(output_of(run.go(mover, settings, nullptr))["status"],
            Json({{"from", "done name"},
                  {"to", "doing name"},
                  {"moved", false},
                  {"why", "It's already done name, which is past doing name, so Talvick left it "
                          "there."}}));
  EXPECT_TRUE(mover.moves.empty());

  // An edited card or target is refused, never moved.
  mover.reads = {ordered(1, "todo")};
  for (const Json& edited : {Json({{"task", "other"}, {"from", "todo name"}, {"to", "doing name"}}),
                             Json({{"task", "c1"}, {"from", "todo name"}, {"to", "done name"}})}) {
    // Captured by copy: the handler stays on the host after the loop's list is gone.
    run.host.on_notify_approval = [edited](registry::ApprovalRequest) {
      return registry::ApprovalDecision::approved(edited);
    };
    auto outcome = run.go(mover, settings, nullptr);
    ASSERT_TRUE(std::holds_alternative<registry::StepFailed>(outcome)) << edited.dump();
  }
  EXPECT_TRUE(mover.moves.empty());

  // Refused, and practice mode: nothing moved, the status not read again.
  run.host.on_notify_approval = [](registry::ApprovalRequest) {
    return registry::ApprovalDecision::refused();
  };
  mover.reads = {ordered(1, "todo")};
  // Two runs follow with one read each, hence the 2 further down. A read after a refusal or in
  // practice mode would push the count higher.
  const int reads_before = mover.read_calls;
  EXPECT_TRUE(std::holds_alternative<registry::StepRejected>(run.go(mover, settings, nullptr)));
  Json practice = settings;
  // The refusing handler is still set, yet this run must end in an output: practice mode reports
  // what it would do instead of being turned down.
  practice["practice"] = true;
  auto practised = output_of(run.go(mover, practice, nullptr));
  EXPECT_EQ(practised["practice"], true);
  EXPECT_EQ(practised["wouldDo"], Json({{"task", "c1"}, {"from", "todo name"}, {"to", "doing name"}}));
  EXPECT_EQ(mover.read_calls, reads_before + 2);
  EXPECT_TRUE(mover.moves.empty());
}

TEST(SetStatusNodeType, SettingsTextsAndDescribe) {
  auto mover = std::make_shared<ScriptedMover>();
  ScopeSettings scope;
  // One key for each case: "board" names a source, "plain" names one too but comes second and so
  // loses, and "missing" has no property yet keeps its place in the form order.
  scope.keys = {"board", "plain", "missing"};
  scope.properties = {
      {"board", {{"type", "string"}, {"x-choices", {{"source", "trello.boards"}}}, {"needed", true}}},
      {"plain", {{"type", "string"}, {"x-choices", {{"source", "ignored.second"}}}}}};
  scope.defaults = {{"board", ""}};
  auto t = set_status_node_type(mover, "trello.action.set_status", "Set status (Trello)", scope);
  EXPECT_EQ(t.config_schema["order"], Json({"task", "board", "plain", "missing", "status",
                                            "onlyForward", "confirm", "practice"}));
  EXPECT_EQ(t.config_schema["properties"]["task"]["title"], "Card");
  EXPECT_EQ(t.config_schema["properties"]["missing"], nullptr);
  // The source is that of "board", the first key to name one, and "after" lists "board" but not
  // "plain".
  EXPECT_EQ(t.config_schema["properties"]["status"]["x-choices"],
            Json({{"source", "trello.boards"}, {"what", "statuses"}, {"after", {"board"}}}));
  EXPECT_EQ(t.default_config["onlyForward"], true);
  EXPECT_EQ(t.default_config["confirm"], true);
  EXPECT_EQ(t.category, "trello");
  ASSERT_GE(t.keywords.size(), 3u);
  EXPECT_EQ(t.keywords[0], "trello");
  EXPECT_EQ(t.keywords[1], "card");
  EXPECT_EQ(t.keywords[2], "status");
  EXPECT_TRUE(t.passes_on);
  EXPECT_EQ(t.check_fn(Json{{"status", " x "}}), std::vector<std::string>{});
  EXPECT_EQ(t.check_fn(Json{{"status", "   "}}), std::vector<std::string>{"Choose the status"});

  // `t` was built while this was empty, so its form has no "before"; the extra setting is asked
  // for when a node type is built, and a second one is needed to see it.
  mover->extra_title = "Lists before it";
  auto with_before = set_status_node_type(mover, "trello.action.set_status", "Set status (Trello)",
                                          ScopeSettings{});
  const Json& before = with_before.config_schema["properties"]["before"];
  EXPECT_EQ(before["title"], "Lists before it");
  EXPECT_EQ(before["type"], "array");
  // With an empty scope there is no source to name and nothing to wait for, so null and an empty
  // list are expected. "multiple" is there because several statuses can be marked as coming before
  // the target.
  EXPECT_EQ(before["x-choices"],
            Json({{"source", nullptr}, {"what", "statuses"}, {"after", Json::array()}, {"multiple", true}}));
  EXPECT_EQ(with_before.config_schema["order"],
            Json({"task", "status", "before", "onlyForward", "confirm", "practice"}));

  // One node for each wording: s1 has a blank task, which counts as empty; s2 has a task and may
  // move back; s3 holds the text "false", which is not the boolean and so leaves "Only move
  // forward" on.
  store::Workflow wf;
  wf.nodes.push_back({"s1", store::NodeKind::Action, "trello.action.set_status", {}, {{"task", "  "}}});
  wf.nodes.push_back({"s2", store::NodeKind::Action, "trello.action.set_status", {},
                      {{"task", "abc"}, {"onlyForward", false}}});
  wf.nodes.push_back({"s3", store::NodeKind::Action, "trello.action.set_status", {},
                      {{"onlyForward", "false"}}});
  EXPECT_EQ(*t.how_it_works_fn(wf, "s1"),
            "its card setting is empty, so it moves the card a routed push run names, else the "
            "card from the step before; a card already at the status, or past it, is left where it "
            "is and the run says why; nothing else changes, never a due date; the status list is "
            "read from the connected account");
  EXPECT_EQ(*t.how_it_works_fn(wf, "s2"),
            "it moves the card in its card setting; “Only move forward” is off, so it can move "
            "back too; nothing else changes, never a due date; the status list is read from the "
            "connected account");
  EXPECT_NE(t.how_it_works_fn(wf, "s3")->find("is left where it is"), std::string::npos);
  EXPECT_EQ(t.how_it_works_fn(wf, "nope"), std::nullopt);
}

TEST(PushItems, DetailTextAndTaskForService) {
  // "commitCount" says 12 while the loop below adds just 11 commits, so the test can tell which
  // number each part of the text uses.
  Json push = {{"service", "github"},
               {"pushes", 1},
               {"repo", "me/app"},
               {"branch", "main"},
               {"commitCount", 12},
               {"task", {{"tool", "trello"}, {"id", "AbC"}, {"link", "https://trello.com/c/AbC"}}},
               {"commits", Json::array()}};
  // Leading spaces and a second line after "\r\n" check that a commit shows only its trimmed first
  // line.
  for (int i = 0; i < 11; ++i)
    push["commits"].push_back({{"message", "  fix " + std::to_string(i) + "\r\nbody"}, {"author", "ann"}});
  auto text = push_comment_text(push);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, text->find('\n')),
            "From 12 commits on me/app (main) that link https://trello.com/c/AbC:");
  // Ten of the 11 commits are listed, fix 1 to fix 10, and fix 0 drops out. The "2 earlier" is 12
  // − 10, counted from "commitCount" and not from the list.
  EXPECT_NE(text->find("\n…2 earlier, then:\n• fix 1 (ann)\n"), std::string::npos);
  EXPECT_EQ(text->substr(text->rfind('\n') + 1), "• fix 10 (ann)");
  EXPECT_EQ(approval_detail_text(push, "x"), *text);
  // "service" alone does not make a push item, so the default text comes back.
  EXPECT_EQ(approval_detail_text(Json{{"service", "github"}}, "a → b"), "a → b");
  EXPECT_EQ(input_task_for_service(push, "trello"), "AbC");
  EXPECT_EQ(input_task_for_service(push, "asana"), std::nullopt);
  // Without "commitCount" the text still says 1 commit, in the singular. The missing repo and
  // branch leave their places empty, which explains the double space and the bare brackets.
  Json one = {{"service", "github"}, {"pushes", 1}, {"unlinked", true},
              {"commits", {{{"message", "m"}, {"author", "a"}}}}};
  EXPECT_EQ(push_comment_text(one), "From 1 commit on  () that link no task:\n• m (a)");
}

}  // namespace
}  // namespace talvick::pipelines::trackers
