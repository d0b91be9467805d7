// Jira's steps against the Jira peer served as acme.atlassian.net through the loopback map, by way
// of the real accounts service (its site swap and site checks as shipped), keychain and store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "core/time.h"
#include "pipelines/nodes/jira/catalog.h"
#include "pipelines/nodes/jira/followup.h"
#include "pipelines/nodes/jira/steps.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/jira_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/token_account.h"

namespace talvick::pipelines::nodes::jira {
namespace {

// The one instant used both when the account is saved and when requests are sent through it, so
// neither depends on the real clock.
inline constexpr std::uint64_t kNow = 1'800'000'000'000;
// The TLS server, the loopback map and the saved account all use this host; they have to agree for
// a request to reach the peer.
inline constexpr const char* kSite = "acme.atlassian.net";

// Runs steps end to end against an in-process peer. A step calls host, whose on_account_call hands
// the request to the accounts service; its HTTP client looks the site up in the loopback map and
// reaches the TLS server, which passes each exchange to peer.handle. Tests then check both the
// step's outcome and what the peer logged or now holds.
class JiraPeerTest : public ::testing::Test {
 protected:
  JiraPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const test::HttpExchange& x) { return peer.handle(x); }, {kSite}),
        scoped([this](core::Endpoints& e) {
          // Leads the real host name to the local server's port and trusts the test CA, so the
          // code under test keeps using the site's own address with TLS.
          e.test.loopback_ports[kSite] = server.port();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    // The context is filled in here, not in the initializer list, because the HTTP client needs
    // runtime, which is declared later than accounts.
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    // Account "jr" belongs to Jira user acc-ann. The tests for own comments and for own_account_id
    // depend on that id.
    test::save_token_account(*shared, *keychain, "jr", "jira", "acc-ann", "Ann",
                             std::string(R"({"clientId":"personal-access-token","accessToken":"ann@example.com:jt",)") +
                                 R"("host":")" + kSite + R"(","cloudId":"c1","gateway":false})",
                             kNow, "ann@example.com");
    // Steps make this call synchronously, so block_on waits for the accounts service to finish
    // before returning its answer.
    host.on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
    // These are status ids, not category ids. Status "3" is In Progress here, whereas a category
    // id of 3 means Done to read_jira_status. Statuses 3 and 4 share a category on purpose.
    peer.add_status({"1", "To Do", "new"});
    peer.add_status({"3", "In Progress", "indeterminate"});
    peer.add_status({"4", "In Review", "indeterminate"});
    peer.add_status({"10001", "Done", "done"});
    // HELP is a service desk, which sends its comments down the internal route. OPS has no In
    // Review.
    peer.add_project({"ABC", "software", {"1", "3", "4", "10001"}});
    peer.add_project({"OPS", "software", {"1", "3", "10001"}});
    peer.add_project({"HELP", "service_desk", {"1", "10001"}});
    // The fifth value is the issue's current status and the pair is its assignee. ABC-1 and HELP-4
    // have an assignee for the mention tests; ABC-2 has none.
    peer.add_issue({"10010", "ABC-1", "ABC", "Fix login", "1", std::pair{"acc-zir", "Zir Ruru"}});
    peer.add_issue({"10011", "ABC-2", "ABC", "Unassigned", "3", std::nullopt});
    peer.add_issue({"10012", "OPS-9", "OPS", "Elsewhere", "1", std::nullopt});
    peer.add_issue({"10013", "HELP-4", "HELP", "Printer", "1", std::pair{"acc-zir", "Zir Ruru"}});
    // The last argument makes this an issue without a request type, on which an internal comment
    // can't be posted.
    peer.add_issue({"10014", "HELP-5", "HELP", "No request type", "1", std::nullopt, false});
    // Each entry is an id, the status it leaves and the status it reaches. Nothing leads from 3
    // straight to 10001, which the test of refused moves needs.
    peer.add_transition({"11", "1", "3"});    // start
    peer.add_transition({"12", "1", "3"});    // a second way to the same status
    peer.add_transition({"21", "3", "4"});    // review
    peer.add_transition({"31", "4", "10001"});  // done
  }
  // Members are destroyed in reverse order, so runtime goes before accounts. Dropping the client
  // here lets it go while the runtime it was made with still exists.
  ~JiraPeerTest() override { accounts->http.reset(); }

  // Runs the whole set-status step as a real run, not just mover's part of it.
  registry::StepOutcome move(const Json& settings, const Json& input = nullptr) {
    registry::StepContext c{std::string("jr"), host, "n1", 0, info, hidden, 0, registry::DryRun::No};
    return trackers::set_status_run(mover, c, settings, input);
  }
  // The comment step, with the same account and run as move. Passing DryRun::Yes shows what it
  // would do.
  registry::StepOutcome comment(const Json& settings, const Json& input = nullptr,
                                registry::DryRun dry = registry::DryRun::No) {
    registry::StepContext c{std::string("jr"), host, "n1", 0, info, hidden, 0, dry};
    return jira_comment_run(c, settings, input);
  }
  // The log also holds the reads, so writes are picked out by method. It isn't cleared within a
  // test: counts cover all steps run so far.
  std::vector<test::HttpExchange> posts() {
    std::vector<test::HttpExchange> out;
    for (auto& x : peer.log())
      if (x.method == "POST") out.push_back(x);
    return out;
  }

  // Declaration order is construction order, and the constructor counts on it: server needs ca and
  // peer, shared needs dir, and scoped asks server for its port.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::JiraPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  // Declared after runtime and accounts, which its callback uses, so it's destroyed before them.
  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "Issues", "t"};
  std::vector<std::string> hidden;
  JiraStatusMover mover;
};

// Null for any outcome other than an output. The pointer is into outcome, so keep that in a
// variable while reading it.
const Json* output_of(const registry::StepOutcome& outcome) {
  auto* out = std::get_if<registry::StepOutput>(&outcome);
  return out ? &out->value : nullptr;
}
// Gives a fixed marker instead of failing, so it can be streamed into an assertion about success
// and compared in one about failure.
std::string failure_of(const registry::StepOutcome& outcome) {
  auto* failed = std::get_if<registry::StepFailed>(&outcome);
  return failed ? failed->error.message : "(not failed)";
}

TEST_F(JiraPeerTest, MovesByTheFirstTransitionToTheStatus) {
  auto out = move({{"project", "ABC"}, {"task", "https://acme.atlassian.net/browse/ABC-1"}, {"status", "3"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["status"]["moved"], true);
  EXPECT_EQ(peer.issue("ABC-1").status, "3");
  const auto sent = posts();
  // Looking up the transition is a GET, so a single POST means the move was sent once.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/rest/api/3/issue/ABC-1/transitions");
  // Transitions 11 and 12 both lead from To Do to In Progress; the first one offered has to be
  // taken.
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"transition", {{"id", "11"}}}}));
  // The connection goes to a local port, yet the Host header must still name the site.
  EXPECT_EQ(sent[0].header("host"), kSite);

  // Within one category is not forward.
  out = move({{"project", "ABC"}, {"task", "ABC-1"}, {"status", "4"}});
  // ABC-1 stands at status 3 after the move above. Statuses 3 and 4 both read as position 1, so
  // the target isn't ahead.
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["status"]["moved"], false);
  // With "onlyForward" off it moves when Jira offers the transition.
  out = move({{"project", "ABC"}, {"task", "ABC-1"}, {"status", "4"}, {"onlyForward", false}});
  // Transition 21 was there all along, so the setting alone held the issue back a moment ago.
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["status"]["moved"], true);
  EXPECT_EQ(peer.issue("ABC-1").status, "4");
}

// Leaving an issue alone is a normal output with moved set to false and a reason, not a failed
// step.
TEST_F(JiraPeerTest, LeavesIssuesItCannotMoveAndSaysWhy) {
  struct Case {
    Json settings;
    std::string why;
  } cases[] = {
      {{{"project", "ABC"}, {"task", "ABC-2"}, {"status", "10001"}},
       "Jira doesn't offer a move from In Progress straight to Done, so Talvick left it."},
      {{{"project", "ABC"}, {"task", "OPS-9"}, {"status", "3"}, {"onlyForward", false}},
       "This issue is in another project, so Talvick left it."},
  };
  // ABC-2 is In Progress, where transition 21 to In Review is the one way out, so Done can't be
  // reached. OPS-9 is in a project other than the chosen one, and onlyForward is off to keep that
  // rule out of the result.
  for (const auto& c : cases) {
    auto out = move(c.settings);
    ASSERT_NE(output_of(out), nullptr) << failure_of(out);
    EXPECT_EQ((*output_of(out))["status"]["moved"], false);
    EXPECT_EQ((*output_of(out))["status"]["why"], c.why);
  }
  EXPECT_TRUE(posts().empty());
}

// Covers a link on another site, a key the peer doesn't know, a malformed project key and two
// pasted texts that aren't issue keys. Unlike an issue left in place, these are failures.
TEST_F(JiraPeerTest, RefusalsSendNothing) {
  struct Case {
    Json settings;
    std::string message;
  } cases[] = {
      {{{"project", "ABC"}, {"task", "https://other.atlassian.net/browse/ABC-1"}, {"status", "3"}},
       "That link is on other.atlassian.net, but this Jira account is on acme.atlassian.net. Use an account on "
       "other.atlassian.net, or a link on acme.atlassian.net."},
      {{{"project", "ABC"}, {"task", "ABC-404"}, {"status", "3"}},
       "There's no Jira issue ABC-404 this account can see. Check the key, and that the account can browse its "
       "project."},
      {{{"project", "AB-C"}, {"task", "ABC-1"}, {"status", "3"}}, "Choose a project in this step's settings."},
      {{{"project", "ABC"}, {"task", "x/../../databases/1"}, {"status", "3"}},
       "“x/../../databases/1” isn't a Jira issue link or key (such as ABC-123)."},
      {{{"project", "ABC"}, {"task", "ABC-1?fields=all"}, {"status", "3"}},
       "“ABC-1?fields=all” isn't a Jira issue link or key (such as ABC-123)."},
  };
  // Messages are compared whole because users read them. "AB-C" gives no project key on account of
  // its hyphen.
  for (const auto& c : cases) EXPECT_EQ(failure_of(move(c.settings)), c.message) << c.settings.dump();
  EXPECT_TRUE(posts().empty());
  // Reads are allowed here, so their paths are checked as well: the pasted "x/../../databases/1"
  // must not have become part of one.
  for (const auto& x : peer.log()) EXPECT_EQ(x.target.find(".."), std::string::npos) << x.target;
}

TEST_F(JiraPeerTest, ATransitionGoneAfterTheApprovalLeavesTheIssue) {
  // Changes Jira while the step waits for approval: both transitions to In Progress go, and the
  // data is approved unchanged. The step has to look again afterwards instead of trusting its
  // first answer.
  host.on_notify_approval = [this](registry::ApprovalRequest request) {
    peer.remove_transitions_to("3");
    return registry::ApprovalDecision::approved(request.data);
  };
  auto out = move({{"project", "ABC"}, {"task", "ABC-1"}, {"status", "3"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["status"]["moved"], false);
  EXPECT_EQ((*output_of(out))["status"]["why"],
            "Jira doesn't offer a move from To Do straight to In Progress, so Talvick left it.");
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(peer.issue("ABC-1").status, "1");
  // Gone between the last look and the move itself.
  auto moved = mover.move_item(host, "jr", "ABC-1", Json{{"project", "ABC"}},
                               TrackerStatus{true, 1, "3", "In Progress"});
  // Called directly, move_item reports a missing transition as an error, where the full step above
  // reports an issue left in place.
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "Jira no longer offers a move from where ABC-1 is now straight to In Progress.");
  EXPECT_TRUE(posts().empty());
}

TEST_F(JiraPeerTest, CommentIsAnAtlassianDocumentWithTheMention) {
  // One comment tries several things: a link without a scheme, a placeholder filled from the
  // input, a line starting with "- " that becomes a list, and a mention of the assignee.
  auto out = comment({{"issue", "acme.atlassian.net/browse/ABC-1"}, {"text", "Fixed in {{ref}}.\n- see https://e.com/x"},
                      {"mention", "first"}},
                     Json{{"ref", "main"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  const Json& o = *output_of(out);
  EXPECT_EQ(o["internal"], false);
  EXPECT_EQ(o["mentioned"], Json::array({"Zir Ruru"}));
  // The comment's id comes from the peer's answer, so the expected address is built from the
  // output itself.
  EXPECT_EQ(o["url"], "https://acme.atlassian.net/browse/ABC-1?focusedCommentId=" + o["id"].get<std::string>());
  EXPECT_EQ(o["issue"], (Json{{"key", "ABC-1"}, {"title", "Fix login"}, {"url", "https://acme.atlassian.net/browse/ABC-1"}}));
  const auto posted = peer.issue("ABC-1").comments;
  ASSERT_EQ(posted.size(), 1u);
  const Json body = posted[0]["body"];
  // The mention is a node of its own carrying the account id. The text is at index 2, with one
  // node between them.
  EXPECT_EQ(body["content"][0]["content"][0], (Json{{"type", "mention"}, {"attrs", {{"id", "acc-zir"}, {"text", "@Zir Ruru"}}}}));
  EXPECT_EQ(body["content"][0]["content"][2], (Json{{"type", "text"}, {"text", "Fixed in main."}}));
  EXPECT_EQ(body["content"][1]["type"], "bulletList");
  // The posted id must be remembered for this account; the quiet-issue follow-up uses such ids to
  // skip Talvick's own comments.
  EXPECT_TRUE(trackers::read_own_comment_ids(host, "jira", "jr").contains(o["id"].get<std::string>()));

  out = comment({{"issue", "ABC-2"}, {"text", "Ping"}, {"mention", "everyone"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  // With no assignee the comment is still posted, and the output says why no one was mentioned.
  EXPECT_EQ((*output_of(out))["mentioned"], Json::array());
  EXPECT_EQ((*output_of(out))["mentionNote"], "No one is assigned, so no one was mentioned.");
}

// On a service desk project the comment goes through the request route with public set to false.
// The mention is plain "@" text there, not a document node.
TEST_F(JiraPeerTest, ServiceManagementCommentsAreInternal) {
  auto out = comment({{"issue", "HELP-4"}, {"text", "Looking into it"}, {"mention", "first"}});
  ASSERT_NE(output_of(out), nullptr) << failure_of(out);
  EXPECT_EQ((*output_of(out))["internal"], true);
  const auto sent = peer.issue("HELP-4").request_comments;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["public"], false);
  EXPECT_EQ(sent[0]["body"], "@Zir Ruru Looking into it");
  // Nothing may show up among the ordinary comments, which would mean the other route was used
  // too.
  EXPECT_TRUE(peer.issue("HELP-4").comments.empty());

  std::string title;
  // Keeps the title so the test can tell that approval was asked for, and that its wording already
  // says "internal", before the missing request type stopped the post.
  host.on_notify_approval = [&](registry::ApprovalRequest request) {
    title = request.title;
    return registry::ApprovalDecision::approved(request.data);
  };
  EXPECT_EQ(failure_of(comment({{"issue", "HELP-5"}, {"text", "Hi"}})),
            "HELP-5 is a Service Management issue without a request type, so Talvick can't post an internal "
            "comment on it. Nothing was posted.");
  EXPECT_EQ(title, "Post this internal comment on HELP-5 in Jira?");
}

TEST_F(JiraPeerTest, CommentFailuresInTheirWords) {
  // With a limit of 0 the peer refuses the first comment posted. The limit stays for the rest of
  // the test, and the later cases stop before posting.
  peer.set_comment_limit(0);
  EXPECT_EQ(failure_of(comment({{"issue", "ABC-1"}, {"text", "Hi"}})),
            "ABC-1 has as many comments as Jira allows on one issue.");
  EXPECT_EQ(failure_of(comment({{"issue", "ABC-404"}, {"text", "Hi"}})),
            "There's no Jira issue ABC-404 this account can see. Check the key, and that the account can browse "
            "its project.");
  EXPECT_EQ(failure_of(comment({{"issue", "https://other.atlassian.net/browse/ABC-1"}, {"text", "Hi"}})),
            "That link is on other.atlassian.net, but this Jira account is on acme.atlassian.net. Use an account "
            "on other.atlassian.net, or a link on acme.atlassian.net.");
  // An unknown placeholder renders as nothing, leaving just spaces, which count as empty.
  EXPECT_EQ(failure_of(comment({{"issue", "ABC-1"}, {"text", " {{nothing}} "}})), "The comment is empty.");

  // An approval can return changed data. Here the text comes back empty, so the emptiness check
  // has to run again on what was approved.
  host.on_notify_approval = [](registry::ApprovalRequest) {
    return registry::ApprovalDecision::approved(Json{{"issue", "ABC-1"}, {"text", ""}});
  };
  EXPECT_EQ(failure_of(comment({{"issue", "ABC-1"}, {"text", "Hi"}})), "The comment is empty.");
  EXPECT_TRUE(posts().size() == 1u);  // only the refused one at the comment limit

  // ABC-7 isn't in the peer, so this passes only if a dry run doesn't look the issue up. The key
  // is put in upper case, while the text keeps its spaces.
  auto dry = comment({{"issue", "abc-7"}, {"text", " Hi "}}, nullptr, registry::DryRun::Yes);
  ASSERT_NE(output_of(dry), nullptr);
  EXPECT_EQ(*output_of(dry), (Json{{"dryRun", true}, {"wouldDo", {{"issue", "ABC-7"}, {"text", " Hi "}}}}));
}

// The first refusal has to be remembered, so that a later step fails without sending the token
// again.
TEST_F(JiraPeerTest, ARefusedTokenIsReportedAndNotSentAgain) {
  peer.fault(test::HttpReply{401, "", "text/html", {{"x-seraph-loginreason", "AUTHENTICATED_FAILED"}}});
  const std::string first = failure_of(comment({{"issue", "ABC-1"}, {"text", "Hi"}}));
  EXPECT_NE(first, "(not failed)");
  // Counts all requests, reads included, because the second try must not send even a lookup.
  const std::size_t sent = peer.log().size();
  const std::string second = failure_of(comment({{"issue", "ABC-1"}, {"text", "Hi"}}));
  EXPECT_NE(second, "(not failed)");
  EXPECT_EQ(peer.log().size(), sent) << second;
}

TEST_F(JiraPeerTest, OptionListsOfProjectsStatusesAndSprints) {
  // One request object is used for all the lists; what and parent are changed between calls.
  registry::OptionListRequest request{"jira", "projects", std::string("jr"), {}, registry::Refresh::No};
  auto projects = load_jira_options(host, request);
  ASSERT_TRUE(projects) << projects.error().message;
  ASSERT_EQ(projects->size(), 3u);
  EXPECT_EQ((*projects)[0], (registry::CloudOption{"ABC", "ABC project", std::nullopt}));

  request.what = "statuses";
  // The spaces around the key are deliberate: a project setting is trimmed before use.
  request.parent = {{"project", " ABC "}};
  auto statuses = load_jira_options(host, request);
  ASSERT_TRUE(statuses) << statuses.error().message;
  ASSERT_EQ(statuses->size(), 4u);  // two issue types, each status once
  // The third value is the category's name. It equals the status name here by chance of the data;
  // In Review would show In Progress.
  EXPECT_EQ((*statuses)[1], (registry::CloudOption{"3", "In Progress", "In Progress"}));

  // Sprint 71 is on both boards and has to be listed once.
  peer.add_board(7, "ABC", {{{"id", 70}, {"name", "Sprint 4"}, {"state", "active"}},
                            {{"id", 71}, {"name", "Sprint 5"}, {"state", "future"}}});
  peer.add_board(8, "ABC", {{{"id", 71}, {"name", "Sprint 5"}, {"state", "future"}}});
  request.what = "sprints";
  request.parent = {{"project", "ABC"}};
  auto sprints = load_jira_options(host, request);
  ASSERT_TRUE(sprints) << sprints.error().message;
  // The values are what jira_scope_jql accepts: "active" becomes openSprints() and "70" is used as
  // a sprint id.
  EXPECT_EQ(*sprints, (std::vector<registry::CloudOption>{{"active", "Active sprints", std::nullopt},
                                                          {"70", "Sprint 4 (active)", std::nullopt},
                                                          {"71", "Sprint 5 (next)", std::nullopt}}));
  // Taken before the bad choices, none of which may reach the peer, so the count still holds for
  // the paging check at the end.
  const std::size_t sent = peer.log().size();
  request.what = "statuses";
  // One has a hyphen and the other starts with a digit, so neither passes as a project key.
  for (const char* bad : {"ABC-1", "10001"}) {
    request.parent = {{"project", bad}};
    EXPECT_EQ(load_jira_options(host, request).error().message, "Choose a project first.") << bad;
  }
  request.what = "boards";
  EXPECT_EQ(load_jira_options(host, request).error().message, "Jira has no boards to choose.");
  EXPECT_EQ(peer.log().size(), sent);

  // A site with 300 projects lists the first five pages of 50.
  for (int i = 0; i < 300; ++i) peer.add_project({"P" + std::to_string(1000 + i), "software", {"1"}});
  request.what = "projects";
  request.parent.clear();
  auto many = load_jira_options(host, request);
  ASSERT_TRUE(many) << many.error().message;
  // There are 303 projects by now, and 5 pages of 50 give 250. The rest are left out without an
  // error.
  EXPECT_EQ(many->size(), 250u);
  EXPECT_EQ(peer.log().size(), sent + 5);
}

// Adds the polling side: the same peer and account, read by follow-up triggers through
// JiraFollowupTracker.
class JiraFollowupTest : public JiraPeerTest {
 protected:
  // The poll takes a shared_ptr but host is a member of the fixture, so the deleter does nothing.
  // No poll may outlive the fixture.
  JiraFollowupTest() { host_ptr = std::shared_ptr<engine::PipelineHost>(&host, [](engine::PipelineHost*) {}); }
  // Makes a new poll object for each call. Give the same key to continue one trigger and a
  // different key to start another with nothing remembered.
  engine::TriggerItems check(trackers::FollowupKind kind, const Json& settings, std::int64_t now,
                             const std::string& key = "wf/n1") {
    trackers::FollowupPoll poll(tracker, kind, settings, key, std::string("jr"), host_ptr);
    return poll.poll(static_cast<std::uint64_t>(now));
  }
  // Picks the issue searches out of the log, oldest first, so tests can count pages and read the
  // JQL sent.
  std::vector<test::HttpExchange> searches() {
    std::vector<test::HttpExchange> out;
    for (auto& x : peer.log())
      if (x.target.starts_with("/rest/api/3/search/jql")) out.push_back(x);
    return out;
  }
  std::shared_ptr<JiraFollowupTracker> tracker = std::make_shared<JiraFollowupTracker>();
  std::shared_ptr<engine::PipelineHost> host_ptr;
};

// Takes the result without checking it, so pass valid RFC 3339 literals only.
std::int64_t at(const char* text) { return *core::parse_rfc3339(text); }

TEST_F(JiraFollowupTest, DoneIssuesAreFoundWhateverTheUsersZone) {
  const Json settings = {{"project", "ABC"}, {"every", "60"}};
  // UTC+14 and UTC-12 are the two ends of the world's time zones. Jira reads JQL dates in the
  // user's own zone, so these shift the query the furthest.
  for (int zone_hours : {14, -12}) {
    peer.set_user_zone_minutes(zone_hours * 60);
    const std::int64_t start = at("2026-10-27T11:30:00Z");
    const std::string key = "wf/zone" + std::to_string(zone_hours);
    // The first poll sets the starting point; no ABC issue is done yet, so it finds nothing.
    auto first = check(trackers::FollowupKind::Done, settings, start, key);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->empty());

    // This is a copy: changes reach the peer when set_issue is called.
    auto issue = peer.issue("ABC-2");
    issue.status = "10001";
    issue.category_changed = "2026-10-27T13:31:00.000+0200";  // 11:31 UTC, a minute after the start
    peer.set_issue(issue);
    auto early = peer.issue("ABC-1");
    early.status = "10001";
    early.category_changed = "2026-10-27T13:29:00.000+0200";  // before the start
    peer.set_issue(early);
    auto later = check(trackers::FollowupKind::Done, settings, start + 3'600'000, key);
    ASSERT_TRUE(later) << later.error().message;
    // 11:29 UTC is before the 11:30 start but still inside the wide date range of the query, so
    // the tracker has to drop ABC-1 by comparing exact times itself.
    ASSERT_EQ(later->size(), 1u) << zone_hours;
    EXPECT_EQ((*later)[0]["key"], "ABC-2");
    EXPECT_EQ((*later)[0]["link"], "https://acme.atlassian.net/browse/ABC-2");
    const std::string jql = core::form_urldecode(searches().back().target.substr(searches().back().target.find('?') + 1))[0].second;
    // The date is the start less 15 hours: 11:30 on the 27th becomes 20:30 on the 26th. Read at
    // UTC-12 that is 08:30 UTC on the 27th, still before the start; at UTC+14 it is earlier still.
    // So no zone makes the query miss an issue.
    EXPECT_EQ(jql, "project = \"ABC\" AND statusCategory = Done AND statusCategoryChangedDate >= \"2026/10/26 20:30\" "
                   "ORDER BY statusCategoryChangedDate ASC");
    // Put both back for the other zone; the other zone's trigger has its own memory.
    issue.status = "3";
    // The changed times stay behind, which does no harm because the next round writes them again.
    early.status = "1";
    peer.set_issue(issue);
    peer.set_issue(early);
  }
}

TEST_F(JiraFollowupTest, QuietIssuesSkipOwnComments) {
  auto talked = peer.issue("ABC-1");
  // Someone else wrote this 14 hours before the poll, well within the 72 quiet hours, so ABC-1
  // must not be reported.
  talked.comments.push_back({{"id", "500"}, {"created", "2026-05-31T10:00:00.000+0000"},
                             {"author", {{"accountId", "acc-zir"}, {"displayName", "Zir Ruru"}}}});
  peer.set_issue(talked);
  auto quiet = peer.issue("ABC-2");
  quiet.comments.push_back({{"id", "501"}, {"created", "2026-05-31T11:00:00.000+0000"},
                            {"author", {{"accountId", "acc-ann"}, {"displayName", "Ann"}}}});
  peer.set_issue(quiet);
  // Marks comment 501 as posted by Talvick. It's newer than the one on ABC-1, so ABC-2 can count
  // as quiet only if that comment is skipped.
  trackers::remember_own_comment(host, "jira", "jr", "501");
  auto items = check(trackers::FollowupKind::Quiet, {{"project", "ABC"}, {"quietFor", "72"}, {"every", "60"}},
                     at("2026-06-01T00:00:00Z"));
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]["key"], "ABC-2");
  const std::string target = searches().at(0).target;
  const auto pairs = core::form_urldecode(target.substr(target.find('?') + 1));
  EXPECT_EQ(pairs[0].second, "project = \"ABC\" AND statusCategory != Done ORDER BY created ASC");
  EXPECT_EQ(pairs[1].second, std::string(kIssueFields));
}

TEST_F(JiraFollowupTest, SearchPagesWithTokensUpToTwoThousand) {
  // The 2100 issues belong to OPS despite their BIG keys, because the search filters by project.
  // That puts it past the 2000 limit.
  for (int n = 0; n < 2100; ++n)
    peer.add_issue({std::to_string(20000 + n), "BIG-" + std::to_string(n + 1), "OPS", "x", "1", std::nullopt});
  auto open = tracker->list_open_items(host, "jr", {{"project", "OPS"}});
  ASSERT_TRUE(open) << open.error().message;
  // Pages hold 100 issues: 100 is not yet past 150 but 200 is, so reading ends after two searches
  // with whole pages kept.
  EXPECT_EQ(open->size(), 200u);  // stops once past 150
  EXPECT_EQ(searches().size(), 2u);
  auto all = search_jira_issues(host, "jr", "project = \"OPS\" AND statusCategory != Done ORDER BY created ASC",
                                std::nullopt);
  // Going over the limit is an error, so a caller doesn't mistake a shortened list for the full
  // one.
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "Jira has more than 2000 issues to read here. Pick a smaller project or sprint.");
  // The two searches above plus 20 pages of 100, which is where the 2000 limit falls.
  EXPECT_EQ(searches().size(), 22u);
  // The second search carries the token from the first answer as its last parameter.
  const auto second = core::form_urldecode(searches()[1].target.substr(searches()[1].target.find('?') + 1));
  EXPECT_EQ(second.back(), (std::pair<std::string, std::string>{"nextPageToken", "p100"}));
}

TEST_F(JiraFollowupTest, FollowedIssueOwnUserAndTimes) {
  auto item = tracker->fetch_followed_item(host, "jr", "https://acme.atlassian.net/browse/ABC-1");
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->title, "Fix login");
  // A link on another site is refused with 400, though this site has an issue of the same key.
  EXPECT_EQ(tracker->fetch_followed_item(host, "jr", "https://other.atlassian.net/browse/ABC-1").error().status, 400);
  EXPECT_EQ(tracker->own_account_id(host, "jr").value(), "acc-ann");
  // Jira writes the offset without a colon, and 13:31 at +0200 is 11:31 UTC. A date without a time
  // is refused.
  EXPECT_EQ(parse_jira_time("2026-10-27T13:31:00.000+0200"), at("2026-10-27T11:31:00Z"));
  EXPECT_EQ(parse_jira_time("2026-10-27"), std::nullopt);
  // Seconds are cut off, not rounded: 03:05:59 gives 03:05. As a lower bound this can only widen
  // the search.
  EXPECT_EQ(jql_date_literal(at("2026-10-27T03:05:59Z")), "\"2026/10/27 03:05\"");
  // The category has just an id, given as text, and the name has a curly apostrophe, so this
  // covers both the fallback on the id and the apostrophe handling of is_cancelled_status.
  const Json done_by_id = {{"key", "A-1"}, {"fields", {{"status", {{"name", "Won’t Do"}, {"statusCategory", {{"id", "3"}}}}},
                                                      {"resolutiondate", "2026-10-27T12:00:00.000+0000"}}}};
  const auto done = jira_issue_to_item(done_by_id, std::nullopt, false);
  // An issue can be done and cancelled at once: the category decides the first, the status name
  // the second.
  EXPECT_TRUE(done.done);
  EXPECT_TRUE(done.cancelled);
  EXPECT_EQ(done.done_at, at("2026-10-27T12:00:00Z"));
  // Without a site no link can be built, so it stays empty.
  EXPECT_EQ(done.link, "");
}

// A real Jira Cloud client (npm jira.js) reads the peer once, so the peer's answers keep the
// shapes Jira's own clients rely on.
TEST_F(JiraPeerTest, JiraJsReadsThePeer) {
  namespace fs = std::filesystem;
  const fs::path npm = fs::path(TALVICK_SOURCE_DIR) / "tests/npm";
  std::string node;
  // The last path that exists wins, so a node in /usr/local/bin is preferred.
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (fs::exists(p)) node = p;
  // Node and its packages are optional on a build machine, so the test is skipped without them.
  if (node.empty() || !fs::exists(npm / "node_modules/jira.js/package.json"))
    GTEST_SKIP() << "node or tests/npm's jira.js is missing (npm ci in tests/npm)";
  const fs::path ca_file = dir.path() / "ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // client starts.
  std::ofstream(ca_file) << ca.ca_pem();
  // The client is a separate process and doesn't see this one's loopback map or extra CA, so it
  // gets the port and the CA file as arguments.
  test::Peer client({node, (npm / "jira_client_check.mjs").string(), kSite, std::to_string(server.port()),
                     ca_file.string(), "ann@example.com", "jt"});
  ASSERT_TRUE(client.started());
  // The script answers with one line of JSON; a failure on its side arrives as an "error" field.
  const auto line = client.read_line();
  ASSERT_TRUE(line);
  const Json answer = Json::parse(*line);
  ASSERT_FALSE(answer.contains("error")) << *line;
  EXPECT_EQ(answer["key"], "ABC-1");
  EXPECT_EQ(answer["status"], "To Do");
  // Both ways out of To Do are listed in the order they were added, which the choice of the first
  // transition relies on.
  EXPECT_EQ(answer["transitions"], Json({"11", "12"}));
  EXPECT_EQ(answer["statuses"], Json({"To Do", "In Progress", "In Review", "Done"}));
  EXPECT_EQ(answer["found"], Json({"ABC-1"}));
  EXPECT_EQ(answer["next"], "p1");
}

// The window tests trust several CAs made for the run, each named "Talvick test CA": the site's
// certificate must still lead to its own CA, not to the first one of that name.
TEST_F(JiraPeerTest, ReachesTheSiteWhenAnotherRunCaOfTheSameNameIsTrustedFirst) {
  test::TestCa other;
  // Sets the port and the CAs again on top of the fixture's endpoints, for the rest of this test.
  test::ScopedEndpoints both([&](core::Endpoints& e) {
    e.test.loopback_ports[kSite] = server.port();
    // The unrelated CA comes first, so a lookup that stopped at the first matching name would pick
    // the wrong one and the connection would fail.
    e.test.extra_ca_pem = other.ca_pem() + ca.ca_pem();
  });
  JiraFollowupTracker tracker;
  auto own = tracker.own_account_id(host, "jr");
  ASSERT_TRUE(own) << own.error().message;
  // Any successful call would show that the certificate was accepted; the id also shows that the
  // right peer answered.
  EXPECT_EQ(*own, std::optional<std::string>("acc-ann"));
}

TEST(JiraComment, ChecksAndExplanation) {
  // Both problems are reported together. "see ABC-7" contains a key but isn't one, so it doesn't
  // pass.
  EXPECT_EQ(jira_comment_check({{"text", " "}, {"issue", "see ABC-7"}}),
            (std::vector<std::string>{"Comment is empty", "Issue isn't a Jira issue link or key"}));
  // A placeholder gets its value when the step runs, so it can't be judged here and isn't
  // reported.
  EXPECT_TRUE(jira_comment_check({{"text", "x"}, {"issue", "{{issue.key}}"}}).empty());
  store::Workflow w;
  store::Node n;
  n.id = "c1";
  n.config = {{"issue", "ABC-1"}};
  w.nodes.push_back(n);
  auto text = jira_comment_explanation(w, "c1");
  ASSERT_TRUE(text);
  // Checks the opening and one later phrase, so the rest of the explanation can be reworded
  // without breaking this test.
  EXPECT_TRUE(text->starts_with("it comments on the issue in its Issue setting (a link or a key such as ABC-123); "
                                "Jira Cloud only (….atlassian.net), Jira Server"));
  EXPECT_NE(text->find("made at id.atlassian.com → Security → API tokens"), std::string::npos);
  // A node id that isn't in the workflow gives no explanation, not an empty one.
  EXPECT_EQ(jira_comment_explanation(w, "c2"), std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::jira
