// Linear's steps against the GraphQL stand-in (graphql-js executing a schema of Linear's types)
// through the real accounts service, keychain and store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "core/time.h"
#include "pipelines/nodes/linear/catalog.h"
#include "pipelines/nodes/linear/followup.h"
#include "pipelines/nodes/linear/linear.h"
#include "pipelines/nodes/linear/steps.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/linear_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/token_account.h"

namespace talvick::pipelines::nodes::linear {
namespace {

// Used both for saving the account and for each account request, so the auth code sees a clock
// that stands still.
inline constexpr std::uint64_t kNow = 1'800'000'000'000;
const std::filesystem::path kSource = TALVICK_SOURCE_DIR;

// All states share one type and have rising positions, so they differ only in place and a large
// count simply fills pages.
Json states_of(int count) {
  Json states = Json::array();
  for (int i = 0; i < count; ++i)
    states.push_back({{"id", "s" + std::to_string(i)}, {"name", "State " + std::to_string(i)},
                      {"type", "unstarted"}, {"position", i}});
  return states;
}

// A fresh document on each call, so a test can edit its copy and load it. "key" must equal the
// access token the fixture saves. The Engineering states are listed in reverse workflow order, so
// sorting shows. ENG-7 has an assignee and ENG-8 none, OPS-9 is in the other team, and ENG-10 is
// in the trash; the tests lean on each of these.
Json base_model() {
  return Json::parse(R"j({
    "key": "lin_api_key", "urlKey": "acme", "viewer": "u-me",
    "users": [{"id": "u-me", "name": "me"}, {"id": "u-ada", "name": "Ada"}],
    "teams": [
      {"id": "t-eng", "key": "ENG", "name": "Engineering", "states": [
        {"id": "s-done", "name": "Done", "type": "completed", "position": 3},
        {"id": "s-prog", "name": "In Progress", "type": "started", "position": 2},
        {"id": "s-todo", "name": "Todo", "type": "unstarted", "position": 1},
        {"id": "s-back", "name": "Backlog", "type": "backlog", "position": 0}]},
      {"id": "t-ops", "key": "OPS", "name": "Ops", "states": [
        {"id": "o-todo", "name": "Todo", "type": "unstarted", "position": 1}]}],
    "issues": [
      {"id": "i-7", "identifier": "ENG-7", "title": "Fix login", "teamId": "t-eng", "stateId": "s-todo",
       "assigneeId": "u-ada"},
      {"id": "i-8", "identifier": "ENG-8", "title": "Unassigned", "teamId": "t-eng", "stateId": "s-prog"},
      {"id": "i-9", "identifier": "OPS-9", "title": "Elsewhere", "teamId": "t-ops", "stateId": "o-todo"},
      {"id": "i-10", "identifier": "ENG-10", "title": "Gone", "teamId": "t-eng", "stateId": "s-todo",
       "trashed": true}],
    "comments": [], "failUpdate": false, "failComment": false})j");
}

// Wires a real store, accounts context and HTTP client to the peer, with a TestHost in front.
// Steps call the host, the host's account callback sends through the auth code, and the endpoints
// point at the peer's origin. Tests then compare what a step returned with what the peer logged
// and holds in its model.
class LinearPeerTest : public ::testing::Test {
 protected:
  LinearPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        peer(ca, kSource, dir.path()),
        scoped([this](core::Endpoints& e) {
          e.linear_api = peer.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    // The account "li" belongs to u-me, the model's viewer, and its token is the model's "key".
    test::save_token_account(*shared, *keychain, "li", "linear", "u-me", "me",
                             R"({"clientId":"personal-access-token","accessToken":"lin_api_key"})", kNow);
    host.on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      // Blocks until the answer is there, so the steps run as plain synchronous calls in the
      // tests.
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
    // The constructor runs before SetUp can skip the test, so it must get by with a peer that
    // didn't start.
    if (peer.ready()) peer.load(base_model());
  }
  void SetUp() override {
    // Something missing on the machine skips the test, while a peer that has what it needs but
    // isn't ready fails it. The order of the two checks keeps these cases apart.
    if (auto why = test::LinearPeer::missing(kSource); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(peer.ready());
  }
  // `accounts` is declared before `runtime` and so outlives it. The client was made with that
  // runtime, so the reference is dropped here while the runtime still exists.
  ~LinearPeerTest() override { accounts->http.reset(); }

  // Runs the shared set-status step with Linear's mover, on account "li" and never as a dry run.
  registry::StepOutcome move(const Json& settings, const Json& input = nullptr) {
    registry::StepContext c{std::string("li"), host, "n1", 0, info, hidden, 0, registry::DryRun::No};
    return trackers::set_status_run(mover, c, settings, input);
  }
  registry::StepOutcome comment(const Json& settings, const Json& input = nullptr,
                                registry::DryRun dry = registry::DryRun::No) {
    registry::StepContext c{std::string("li"), host, "n1", 0, info, hidden, 0, dry};
    return linear_comment_run(c, settings, input);
  }
  // Reads the peer's model and not the step's output, so a move counts only once it reached the
  // server. An unknown ID gives an empty string.
  std::string issue_state(std::string_view id) {
    // The named local keeps the document alive for the whole loop.
    const Json model = peer.model();
    for (const Json& i : model["issues"])
      if (i["id"] == std::string(id)) return i["stateId"];
    return {};
  }
  // Recognises a change by the start of its document, just as linear_graphql recognises a query.
  // Entries whose "query" isn't text are passed over.
  std::vector<Json> mutations() {
    std::vector<Json> out;
    const Json log = peer.log();
    for (const Json& r : log)
      if (r["query"].is_string() && r["query"].get<std::string>().starts_with("mutation")) out.push_back(r);
    return out;
  }

  // Declaration order matters from here down: `peer` is built from `ca` and `dir`, and the
  // `scoped` callback reads both `peer` and `ca`.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::LinearPeer peer;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "Issues", "t"};
  std::vector<std::string> hidden;
  LinearStatusMover mover;
};

// The pointer leads into `outcome`, so the outcome must be kept in a variable while it is used.
// Anything but an output gives nullptr.
const Json* output_of(const registry::StepOutcome& outcome) {
  auto* out = std::get_if<registry::StepOutput>(&outcome);
  return out ? &out->value : nullptr;
}
// Gives text for every outcome, so it can be streamed after an assertion, and a step that
// unexpectedly worked shows up as "(not failed)" in the comparison.
std::string failure_of(const registry::StepOutcome& outcome) {
  auto* failed = std::get_if<registry::StepFailed>(&outcome);
  return failed ? failed->error.message : "(not failed)";
}

TEST_F(LinearPeerTest, StatesArePagedAndOrderedAsLinearWorkflow) {
  auto states = linear_team_states(host, "li", "t-eng");
  ASSERT_TRUE(states) << states.error().message;
  ASSERT_EQ(states->size(), 4u);
  EXPECT_EQ((*states)[0].name, "Backlog");
  EXPECT_EQ((*states)[1].order, 1000);
  EXPECT_EQ((*states)[2].order, 2000);
  EXPECT_EQ((*states)[3].order, 3000);

  Json big = base_model();
  // 520 states would need six pages of 100, one more than the walk allows, so the last 20 are left
  // out.
  big["teams"][0]["states"] = states_of(520);
  peer.load(big);
  // Counting from the present length of the log keeps earlier requests out of the total.
  const std::size_t before = peer.log().size();
  states = linear_team_states(host, "li", "t-eng");
  ASSERT_TRUE(states);
  EXPECT_EQ(states->size(), 500u);  // five pages at most
  const Json log = peer.log();
  ASSERT_EQ(log.size() - before, 5u);
  // The first page is asked for with a null cursor, and the second with the "endCursor" of the
  // first answer.
  EXPECT_EQ(log[before]["variables"]["after"], nullptr);
  EXPECT_EQ(log[before + 1]["variables"]["after"], "100");
  EXPECT_EQ(log[before]["auth"], "lin_api_key");
}

TEST_F(LinearPeerTest, ErrorsInAnswersBecomeTheirSentences) {
  auto missing = linear_graphql(host, "li", kIssueStateQuery, Json{{"id", "ENG-404"}});
  ASSERT_FALSE(missing);
  // Both texts of the error are at work here: the raw message's "Entity not found" start picks
  // 404, and the user-presentable sentence is what gets shown.
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "Could not find referenced Issue.");

  // A document the schema refuses fails as Linear's validation does, with its own text.
  auto invalid = linear_graphql(host, "li", "query { issue(id: 5) { nope } }", Json::object());
  ASSERT_FALSE(invalid);
  // 400 is the fallback for any status below 401, so it holds whether the refusal came as HTTP 200
  // or 400.
  EXPECT_EQ(invalid.error().status, 400);
  EXPECT_TRUE(invalid.error().message.starts_with("Linear said: ")) << invalid.error().message;

  // The fault comes with HTTP 200, so only the code in the body can mark it as a rate limit.
  peer.fault(200, Json::parse(R"({"errors":[{"message":"x","extensions":{"code":"RATELIMITED"}}]})"));
  auto limited = linear_graphql(host, "li", kStatesQuery, Json{{"team", "t-eng"}, {"after", nullptr}});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, engine::ApiErrorKind::Wait);
  EXPECT_EQ(limited.error().wait_ms, 60'000u);

  Json wrong_key = base_model();
  // The key changes on the peer's side, which turns the account's saved token into a wrong one
  // without touching the account.
  wrong_key["key"] = "lin_api_other";
  peer.load(wrong_key);
  auto refused = linear_graphql(host, "li", kStatesQuery, Json{{"team", "t-eng"}, {"after", nullptr}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message, "Linear didn't accept the API key.");
}

TEST_F(LinearPeerTest, SetStatusMovesForwardWithinTheTeam) {
  // The padded team ID and the capital in "Acme" must both be accepted: the team is trimmed, and
  // the workspace is matched to "acme" without regard to case.
  auto out = move({{"team", " t-eng "}, {"task", "https://linear.app/Acme/issue/ENG-7/fix-login"},
                   {"status", "s-prog"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["status"]["moved"], true);
  EXPECT_EQ(issue_state("i-7"), "s-prog");
  const auto sent = mutations();
  ASSERT_EQ(sent.size(), 1u);
  // The ID is cut out of the link, without the title part that follows it.
  EXPECT_EQ(sent[0]["variables"], (Json{{"id", "ENG-7"}, {"state", "s-prog"}}));

  // Backwards is left alone by default.
  out = move({{"team", "t-eng"}, {"task", "ENG-7"}, {"status", "s-todo"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["status"]["moved"], false);
  EXPECT_EQ(issue_state("i-7"), "s-prog");
}

TEST_F(LinearPeerTest, SetStatusRefusals) {
  // An issue of another team is a normal output with a reason, while the cases below fail the
  // step.
  auto other_team = move({{"team", "t-eng"}, {"task", "OPS-9"}, {"status", "s-prog"}});
  ASSERT_NE(output_of(other_team), nullptr) << failure_of(other_team);
  EXPECT_EQ((*output_of(other_team))["status"]["moved"], false);
  EXPECT_EQ((*output_of(other_team))["status"]["why"], "This issue is in another team, so Talvick left it.");

  struct Case {
    Json settings;
    std::string message;
  } cases[] = {
      {{{"team", "*"}, {"task", "ENG-7"}, {"status", "s-prog"}}, "Choose a team in this step's settings."},
      {{{"team", "t-eng"}, {"task", "https://linear.app/other/issue/ENG-7"}, {"status", "s-prog"}},
       "That link is in the Linear workspace “other”, but this account is in “acme”. Use an account in “other”."},
      {{{"team", "t-eng"}, {"task", "ENG-10"}, {"status", "s-prog"}}, "That Linear issue is in the trash."},
      {{{"team", "t-eng"}, {"task", "ENG-404"}, {"status", "s-prog"}}, "Could not find referenced Issue."},
  };
  // The settings are printed on a mismatch, since the loop alone wouldn't show which case broke.
  for (const auto& c : cases) EXPECT_EQ(failure_of(move(c.settings)), c.message) << c.settings.dump();

  Json failing = base_model();
  failing["failUpdate"] = true;
  peer.load(failing);
  EXPECT_EQ(failure_of(move({{"team", "t-eng"}, {"task", "ENG-7"}, {"status", "s-done"}})),
            "Linear didn't move ENG-7 to Done.");
}

TEST_F(LinearPeerTest, CommentMentionsTheAssigneeAndIsRememberedAsOwn) {
  // "{{who}}" is filled from the input, giving "Any news, team?", and "first" puts the assignee's
  // profile link before the text.
  auto out = comment({{"issue", "ENG-7"}, {"text", "Any news, {{who}}?"}, {"mention", "first"}},
                     Json{{"who", "team"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  const Json& o = *output_of(out);
  EXPECT_EQ(o["commented"], true);
  EXPECT_EQ(o["service"], "linear");
  EXPECT_EQ(o["issue"]["key"], "ENG-7");
  EXPECT_EQ(o["mentioned"], Json::array({"Ada"}));
  EXPECT_FALSE(o.contains("mentionNote"));
  const Json model = peer.model();
  ASSERT_EQ(model["comments"].size(), 1u);
  EXPECT_EQ(model["comments"][0]["body"], "https://linear.app/acme/profiles/Ada Any news, team?");
  EXPECT_EQ(model["comments"][0]["doNotSubscribeToIssue"], true);
  EXPECT_EQ(o["id"], model["comments"][0]["id"]);
  // The ID is stored as one of our own, which later keeps the follow-up triggers from taking this
  // comment for somebody's reply.
  EXPECT_TRUE(trackers::read_own_comment_ids(host, "linear", "li").contains(o["id"].get<std::string>()));

  // No assignee: the comment goes out alone, with the note.
  out = comment({{"issue", "ENG-8"}, {"text", "Ping"}, {"mention", "everyone"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["mentioned"], Json::array());
  EXPECT_EQ((*output_of(out))["mentionNote"], "No one is assigned, so no one was mentioned.");
  // Index 1, because the comment from the first part is still in the model.
  EXPECT_EQ(peer.model()["comments"][1]["body"], "Ping");

  // A mention value of another case asks with the assignee but mentions no one.
  out = comment({{"issue", "ENG-7"}, {"text", "Hi"}, {"mention", "First"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["mentionNote"], "No one is assigned, so no one was mentioned.");
}

TEST_F(LinearPeerTest, CommentRefusalsSendNothing) {
  struct Case {
    Json settings;
    std::string message;
  } cases[] = {
      {{{"issue", "ENG-7"}, {"text", "{{summary}}"}}, "The comment is empty."},
      {{{"issue", "x/../../databases/1"}, {"text", "Hi"}},
       "“x/../../databases/1” isn't a Linear issue link or ID (such as ENG-123)."},
      {{{"issue", "ENG-7?x=1"}, {"text", "Hi"}},
       "“ENG-7?x=1” isn't a Linear issue link or ID (such as ENG-123)."},
      {{{"issue", "https://linear.app/other/issue/ENG-7"}, {"text", "Hi"}},
       "That link is in the Linear workspace “other”, but this account is in “acme”. Use an account in “other”."},
      {{{"issue", "ENG-404"}, {"text", "Hi"}},
       "There's no Linear issue ENG-404 this account can see. Check the ID, and that the API key isn't "
       "limited to other teams."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(comment(c.settings)), c.message) << c.settings.dump();
  // Only documents that change something are counted; queries may have been sent.
  EXPECT_TRUE(mutations().empty());

  auto dry = comment({{"issue", "eng-7"}, {"text", " Hi "}}, nullptr, registry::DryRun::Yes);
  ASSERT_NE(output_of(dry), nullptr);
  // A dry run shows the issue ID in its normal upper-case form but leaves the spaces around the
  // text as they were.
  EXPECT_EQ(*output_of(dry), (Json{{"dryRun", true}, {"wouldDo", {{"issue", "ENG-7"}, {"text", " Hi "}}}}));

  // An approval can hand back edited values. The setting itself is "Hi", so the failure below can
  // only come from checking the approved text again.
  host.on_notify_approval = [](registry::ApprovalRequest) {
    return registry::ApprovalDecision::approved(Json{{"issue", "ENG-7"}, {"text", "  "}});
  };
  EXPECT_EQ(failure_of(comment({{"issue", "ENG-7"}, {"text", "Hi"}})), "The comment is empty.");
  EXPECT_TRUE(mutations().empty());

  // Left in place, the handler would replace the next comment's text with blanks and the peer's
  // refusal would never be reached.
  host.on_notify_approval = nullptr;
  Json failing = base_model();
  failing["failComment"] = true;
  peer.load(failing);
  EXPECT_EQ(failure_of(comment({{"issue", "ENG-7"}, {"text", "Hi"}})), "Linear didn't add the comment.");
  // A comment Linear didn't add must leave no ID behind. Nothing earlier in this test added one,
  // so the list is empty.
  EXPECT_TRUE(trackers::read_own_comment_ids(host, "linear", "li").empty());
}

// Milliseconds, as the tests add 3'600'000 for an hour. The text must be valid RFC 3339, because
// the result is dereferenced unchecked.
std::int64_t at(const char* text) { return *core::parse_rfc3339(text); }

// Comments one minute apart, oldest first. With issue "i-7", index 119 becomes "i-7-c119" at
// 01:59. The hour is i / 60, so a count above 1440 would run past the end of the day.
Json comments_on(const std::string& issue, int count, const char* day, const std::string& user) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i)
    list.push_back({{"id", fmt::format("{}-c{:03}", issue, i)}, {"issueId", issue}, {"body", "x"},
                    {"userId", user},
                    {"createdAt", fmt::format("{}T{:02}:{:02}:00.000Z", day, i / 60, i % 60)}});
  return list;
}

// Adds a tracker and a shared pointer to the fixture's host, which is what the polls take. The
// pointer has a deleter that does nothing, since the host is a member and mustn't be deleted
// through it.
class LinearFollowupTest : public LinearPeerTest {
 protected:
  LinearFollowupTest() { host_ptr = std::shared_ptr<engine::PipelineHost>(&host, [](engine::PipelineHost*) {}); }
  // The engine rebuilds its polls between checks; only the stored memory carries over.
  engine::TriggerItems check(trackers::FollowupKind kind, const Json& settings, std::int64_t now) {
    // The key "wf/n1" is the same each time, so a new poll finds what the previous check stored.
    trackers::FollowupPoll poll(tracker, kind, settings, "wf/n1", std::string("li"), host_ptr);
    return poll.poll(static_cast<std::uint64_t>(now));
  }
  std::size_t requests() { return peer.log().size(); }
  std::shared_ptr<LinearFollowupTracker> tracker = std::make_shared<LinearFollowupTracker>();
  std::shared_ptr<engine::PipelineHost> host_ptr;
};

TEST_F(LinearFollowupTest, QuietIssuesStartOncePerQuietStretch) {
  Json model = base_model();
  // An early creation date for all issues, so a missing comment already means a month of quiet by
  // the time of the check.
  for (Json& issue : model["issues"]) issue["createdAt"] = "2026-05-01T00:00:00.000Z";
  // This comment is 24 hours old at the check, well short of the 72 hours asked for, so ENG-8
  // isn't quiet.
  model["comments"] = comments_on("i-8", 1, "2026-05-31", "u-ada");  // ENG-8 talked to lately
  model["comments"].push_back({{"id", "own-1"}, {"issueId", "i-7"}, {"body", "nudge"},
                               {"userId", "u-me"}, {"createdAt", "2026-05-31T12:00:00.000Z"}});
  peer.load(model);
  // Must come before the check: the comment is only 12 hours old and would otherwise count as
  // recent talk on ENG-7.
  trackers::remember_own_comment(host, "linear", "li", "own-1");
  const Json settings = {{"team", "t-eng"}, {"quietFor", "72"}, {"every", "60"}};
  const std::int64_t now = at("2026-06-01T00:00:00Z");

  auto items = check(trackers::FollowupKind::Quiet, settings, now);
  ASSERT_TRUE(items) << items.error().message;
  // ENG-8 is too recent, OPS-9 is in another team and ENG-10 is in the trash, which leaves ENG-7.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]["key"], "ENG-7");  // its only comment is our own
  EXPECT_EQ((*items)[0]["change"], "quiet");
  EXPECT_EQ((*items)[0]["project"], "Engineering");
  const Json first_filter = peer.log()[0]["variables"]["filter"];
  EXPECT_EQ(first_filter["team"], (Json{{"id", {{"eq", "t-eng"}}}}));
  // The same three types that state_type_stage counts as finished are left out by the query
  // itself.
  EXPECT_EQ(first_filter["state"]["type"]["nin"], (Json{"completed", "canceled", "duplicate"}));

  // An hour later nothing was said, so it is still the same quiet stretch and the stored memory
  // holds the issue back.
  auto again = check(trackers::FollowupKind::Quiet, settings, now + 3'600'000);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->empty());
}

TEST_F(LinearFollowupTest, CommentWalkFindsTheNewestEitherWay) {
  // The peer can list comments from either end, and the walk must find the newest without relying
  // on one order.
  for (bool newest_first : {false, true}) {
    Json model = base_model();
    model["comments"] = comments_on("i-7", 120, "2026-05-20", "u-ada");
    model["commentsNewestFirst"] = newest_first;
    peer.load(model);
    trackers::FollowedItem item;
    // Only the ID is set; it is enough for the walk.
    item.id = "i-7";
    const std::size_t before = requests();
    auto newest = tracker->comments_since(host, "li", item, {}, 0);
    ASSERT_TRUE(newest) << newest.error().message;
    ASSERT_TRUE(*newest);
    EXPECT_EQ((*newest)->id, "i-7-c119") << newest_first;
    // One request is enough when the newest comment comes first. In the other order the newest of
    // the 120 takes a second request.
    EXPECT_EQ(requests() - before, newest_first ? 1u : 2u);

    // With every one of the newest 200 passed over there is none, after four pages at most.
    std::set<std::string> skip;
    for (int i = 0; i < 120; ++i) skip.insert(fmt::format("i-7-c{:03}", i));
    const std::size_t start = requests();
    auto none = tracker->comments_since(host, "li", item, skip, 0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_LE(requests() - start, 5u);
  }
}

TEST_F(LinearFollowupTest, DoneStartsFromNowThenReportsFinishedIssues) {
  const Json settings = {{"team", "t-eng"}, {"every", "60"}};
  const std::int64_t now = at("2026-06-01T00:00:00Z");
  auto first = check(trackers::FollowupKind::Done, settings, now);
  ASSERT_TRUE(first) << first.error().message;
  // The first check reports nothing and only fixes the moment from which finished issues count.
  EXPECT_TRUE(first->empty());

  Json model = base_model();
  model["issues"][0]["stateId"] = "s-done";
  // Half an hour after the first check and half an hour before the second, so it falls between
  // them.
  model["issues"][0]["completedAt"] = "2026-06-01T00:30:00.000Z";
  peer.load(model);
  auto later = check(trackers::FollowupKind::Done, settings, now + 3'600'000);
  ASSERT_TRUE(later) << later.error().message;
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0]["key"], "ENG-7");
  EXPECT_EQ((*later)[0]["change"], "done");
  const Json filter = peer.log().back()["variables"]["filter"];
  // The lower bound is exactly the time of the first check, so nothing finished between the two is
  // missed.
  EXPECT_EQ(filter["or"][0]["completedAt"]["gte"], "2026-06-01T00:00:00.000Z");
}

TEST_F(LinearFollowupTest, RateLimitHoldsTheTriggerAMinute) {
  // One poll is kept for the whole test, unlike in check(), because the hold is read from the poll
  // through retry_at().
  trackers::FollowupPoll poll(tracker, trackers::FollowupKind::Quiet, {{"team", "t-eng"}, {"every", "60"}}, "wf/rl",
                              std::string("li"), host_ptr);
  const std::int64_t now = at("2026-06-01T00:00:00Z");
  peer.fault(200, Json::parse(R"({"errors":[{"message":"x","extensions":{"code":"RATELIMITED"}}]})"));
  auto limited = poll.poll(static_cast<std::uint64_t>(now));
  ASSERT_FALSE(limited);
  // The hold is the error's wait_ms of 60'000 added to the time of the failed check.
  EXPECT_EQ(poll.retry_at(), static_cast<std::uint64_t>(now + 60'000));
  const std::size_t sent = requests();
  // One second before the hold ends the poll still reports a failure, but without a request.
  EXPECT_FALSE(poll.poll(static_cast<std::uint64_t>(now + 59'000)));
  EXPECT_EQ(requests(), sent);  // still held: nothing asked
  // The end of the hold is inclusive: at exactly 60'000 ms it asks again, and success clears the
  // retry time.
  EXPECT_TRUE(poll.poll(static_cast<std::uint64_t>(now + 60'000)));
  EXPECT_EQ(poll.retry_at(), std::nullopt);
}

TEST_F(LinearFollowupTest, FollowedIssueAndOwnUser) {
  auto item = tracker->fetch_followed_item(host, "li", "eng-7");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->key, "ENG-7");
  // The lower-case "eng-7" is turned into "ENG-7" before it is sent.
  EXPECT_EQ(peer.log().back()["variables"]["id"], "ENG-7");
  EXPECT_EQ(tracker->fetch_followed_item(host, "li", "ENG-10").error().message,
            "That Linear issue is in the trash.");
  EXPECT_EQ(tracker->fetch_followed_item(host, "li", "https://linear.app/other/issue/ENG-7").error().message,
            "That link is in the Linear workspace “other”, but this account is in “acme”. Use an account in “other”.");
  auto me = tracker->own_account_id(host, "li");
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, "u-me");
}

TEST_F(LinearPeerTest, OptionListsOfTeamsProjectsAndStates) {
  Json model = base_model();
  // 58 added to the model's two teams makes 60, ten more than fit on the first page, so the list
  // takes two requests and the second starts after "50".
  for (int i = 0; i < 58; ++i)
    model["teams"].push_back({{"id", fmt::format("t-{:02}", i)}, {"key", fmt::format("K{}", i)},
                              {"name", fmt::format("Team {}", i)}, {"states", Json::array()}});
  // One project in each team, so the result shows whether the chosen team narrows the list.
  model["projects"] = Json::array({{{"id", "p1"}, {"name", "Launch"}, {"teamId", "t-eng"}},
                                   {{"id", "p2"}, {"name", "Other"}, {"teamId", "t-ops"}}});
  peer.load(model);
  registry::OptionListRequest request{"linear", "teams", std::string("li"), {}, registry::Refresh::No};
  const std::size_t before = peer.log().size();
  auto teams = load_linear_options(host, request);
  ASSERT_TRUE(teams) << teams.error().message;
  EXPECT_EQ(teams->size(), 60u);
  const Json log = peer.log();
  ASSERT_EQ(log.size() - before, 2u);
  EXPECT_EQ(log[before + 1]["variables"]["after"], "50");

  request.what = "projects";
  request.parent = {{"team", "t-eng"}};
  auto projects = load_linear_options(host, request);
  ASSERT_TRUE(projects) << projects.error().message;
  EXPECT_EQ(*projects, (std::vector<registry::CloudOption>{{"p1", "Launch", std::nullopt}}));

  request.what = "statuses";
  auto statuses = load_linear_options(host, request);
  ASSERT_TRUE(statuses) << statuses.error().message;
  ASSERT_EQ(statuses->size(), 4u);
  // States come in workflow order, which puts In Progress third although the model lists it
  // second. The last field is the state's type, written as a label.
  EXPECT_EQ((*statuses)[2], (registry::CloudOption{"s-prog", "In Progress", "Started"}));

  // The refusals below are decided before anything is sent, so the log must not grow.
  const std::size_t sent = peer.log().size();
  request.parent = {{"team", "*"}};
  EXPECT_EQ(load_linear_options(host, request).error().message, "Choose a team first.");
  // The parent is still "*", yet the answer is about the unknown list: its name is judged before
  // the team.
  request.what = "cycles";
  EXPECT_EQ(load_linear_options(host, request).error().message, "Linear has no cycles to choose.");
  // The missing account wins over both earlier complaints, as "cycles" and "*" are still in the
  // request.
  request.account_id.reset();
  EXPECT_EQ(load_linear_options(host, request).error().message, "Connect this step to a Linear account first.");
  EXPECT_EQ(peer.log().size(), sent);
}

TEST(LinearIssueNode, FieldsFromAnAnswer) {
  const Json node = Json::parse(R"j({"id": "i1", "identifier": "ENG-1", "title": "T", "url": "u",
    "dueDate": "2024-05-01", "createdAt": "2024-04-01T00:00:00Z", "canceledAt": "2024-04-03T00:00:00Z",
    "state": {"name": "Dup", "type": "duplicate"}, "team": {"name": "Eng"}, "project": {"name": ""},
    "assignee": {"id": "u1", "displayName": "Ada", "url": "p"},
    "head": {"nodes": [{"createdAt": "2024-04-02T10:00:00Z"}]}, "tail": {"nodes": [{"createdAt": "2024-04-02T09:00:00Z"}]}})j");
  const auto item = read_linear_issue_node(node);
  // A duplicate counts as cancelled and not as done, and its finish time is taken from
  // "canceledAt".
  EXPECT_TRUE(item.cancelled);
  EXPECT_FALSE(item.done);
  EXPECT_EQ(item.done_at, at("2024-04-03T00:00:00Z"));
  // The later of the two comment ends is taken, here 10:00 from "head" over 09:00 from "tail".
  EXPECT_EQ(item.latest_comment_at, at("2024-04-02T10:00:00Z"));
  EXPECT_EQ(std::get<std::string>(item.due), "2024-05-01");
  // A project with an empty name stays empty; only a missing project falls back to the team's
  // name, as `bare` shows below.
  EXPECT_EQ(item.project, "");
  EXPECT_EQ(item.assignees.at(0).name, "Ada");

  Json bare = node;
  bare.erase("head");
  bare.erase("tail");
  bare.erase("project");
  bare["dueDate"] = "2024-05-01T10:00:00Z";
  bare["state"]["type"] = "started";
  const auto plain = read_linear_issue_node(bare);
  // Without comments the creation time stands in for the latest one.
  EXPECT_EQ(plain.latest_comment_at, at("2024-04-01T00:00:00Z"));
  EXPECT_EQ(plain.project, "Eng");
  // A due date with a time of day isn't taken as a date, so the field stays unset.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plain.due));
  // "canceledAt" is still in the node, but a started issue has no finish time, so the state type
  // decides.
  EXPECT_FALSE(plain.done_at);
}

TEST(LinearComment, ChecksAndExplanation) {
  // The placeholder in "issue" draws no complaint, since its value is only known when the workflow
  // runs; just the blank text is reported.
  EXPECT_EQ(linear_comment_check({{"text", "  "}, {"issue", "{{key}}"}}),
            std::vector<std::string>{"Comment is empty"});
  EXPECT_EQ(linear_comment_check({{"text", "x"}, {"issue", "ENG-0"}}),
            std::vector<std::string>{"Issue isn't a Linear issue link or ID"});
  EXPECT_TRUE(linear_comment_check({{"text", "x"}, {"issue", "linear.app/acme/issue/ENG-1"}}).empty());
  store::Workflow w;
  store::Node n;
  n.id = "c1";
  // The empty issue is deliberate here: the explanation then has to say where the issue comes
  // from.
  n.config = {{"issue", ""}};
  w.nodes.push_back(n);
  // An ID that no node of the workflow has gives no explanation at all.
  EXPECT_EQ(linear_comment_explanation(w, "nope"), std::nullopt);
  auto text = linear_comment_explanation(w, "c1");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Issue is empty, so it comments on the issue a routed push run names"));
  EXPECT_TRUE(text->ends_with("the comment doesn't subscribe you to the issue"));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::linear
