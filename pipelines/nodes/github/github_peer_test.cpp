// The GitHub steps and item triggers against the GitHub peer through the real accounts service,
// keychain and store.
#include <gtest/gtest.h>

#include "core/http.h"
#include "core/local_time.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/github/actions.h"
#include "pipelines/nodes/github/catalog.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/nodes/github/items.h"
#include "pipelines/nodes/github/pushes.h"
#include "pipelines/nodes/github/push_trigger.h"
#include "pipelines/nodes/github/task_links.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/github_peer.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::github {
namespace {

// Milliseconds since the epoch. Checks are made at offsets from this fixed moment, so results
// don't hang on the clock. It's a whole number of seconds, which keeps the rate limit resets below
// exact when divided by 1000.
inline constexpr std::uint64_t kNow = 1'800'000'000'000;

// Runs steps and triggers with real requests: the host's account call goes through the accounts
// service and the HTTP client to a loopback TLS server, and `peer` answers there as GitHub. Tests
// change `peer` directly, run a step or poll a watch, then look at the result, the stored memory
// or the peer's log of requests.
class GitHubPeerTest : public ::testing::Test {
 protected:
  GitHubPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const test::HttpExchange& x) { return peer.handle(x); }),
        scoped([this](core::Endpoints& e) {
          // Points the API base at the loopback server and tells the peer the same origin. The
          // client has to be given the test CA, or it would refuse the server's certificate. The
          // web address isn't changed, so links in items don't lead to the loopback server.
          e.github_api = server.origin();
          peer.set_origin(server.origin());
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    // This id is the default account of run() and watch(), and it ends the memory keys, as in
    // "github/wf/t/gh".
    a.id = "gh";
    a.provider = "github";
    a.subject = "1";
    a.display_name = "zir";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    EXPECT_TRUE(auth::save_account(*shared, a));
    // The token is kept in the keychain, apart from the account's row, under an entry name derived
    // from the account id. Without it the account would exist but have nothing to sign requests
    // with.
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id),
                              R"({"clientId":"personal-access-token","accessToken":"ghp-test-token"})"));
    // Steps expect a direct answer, so the asynchronous send is waited for here. The accounts
    // service is given kNow on each call, whatever moment a test passes to poll().
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
    // Approves each card. The request is copied into `asked` before edit_card changes the data, so
    // tests see the card as it was offered while the step receives the edited version.
    host->on_notify_approval = [this](registry::ApprovalRequest r) {
      asked.push_back(r);
      if (edit_card) edit_card(r.data);
      return registry::ApprovalDecision::approved(r.data);
    };
  }
  // The HTTP client was made from `runtime`, which is declared after `accounts` and so is
  // destroyed before it. Dropping the client here keeps it from outliving its runtime.
  ~GitHubPeerTest() override { accounts->http.reset(); }

  // Calls a step's function as the engine would, with a null input, a real run and the "gh"
  // account unless told otherwise. Pass std::nullopt as `account` for a step with no account
  // chosen.
  registry::StepOutcome run(const registry::RunFunction& fn, const Json& settings, const Json& input = nullptr,
                            registry::DryRun testing = registry::DryRun::No,
                            std::optional<std::string> account = std::string("gh")) {
    registry::StepContext c{std::move(account), *host, "n1", static_cast<std::int64_t>(kNow), info, hidden, 0,
                            testing};
    return fn(c, settings, input);
  }
  // For steps that should succeed. A failure is recorded with its message and null is returned, so
  // the test goes on and its later checks fail as well.
  static Json output(const registry::StepOutcome& o) {
    if (auto* f = std::get_if<registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&o);
    return out ? out->value : Json();
  }
  // The pointer leads into `o`, so keep the outcome in a variable while using it. failure_text
  // returns a copy and can be given a temporary.
  static const registry::StepError* failure(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? &f->error : nullptr;
  }
  static std::string failure_text(const registry::StepOutcome& o) {
    auto* f = failure(o);
    return f ? f->message : "(no failure)";
  }
  // For polls that should succeed. An error gives an empty list but is also recorded as a failure,
  // so a check for "no items" can't pass because of a refusal. Tests that expect an error call
  // poll() themselves.
  std::vector<Json> check(engine::TriggerState& watch, std::uint64_t at) {
    auto items = watch.poll(at);
    if (!items) {
      ADD_FAILURE() << items.error().message;
      return {};
    }
    return *items;
  }
  // Keeps the order of the items, so comparing with a list checks the order too. Releases are
  // compared by "id" instead of "number".
  static std::vector<std::uint64_t> numbers(const std::vector<Json>& items, const char* key = "number") {
    std::vector<std::uint64_t> out;
    for (const auto& i : items) out.push_back(i[key].get<std::uint64_t>());
    return out;
  }
  // Each watch made here has the id "wf/t", so they share one stored memory: a second watch goes
  // on where the first stopped. The hold after a slow-down isn't shared, as it belongs to the
  // watch object.
  GitHubItemWatch watch(GitHubItemKind kind, Json settings) {
    return GitHubItemWatch(kind, std::move(settings), "wf/t", std::string("gh"), host);
  }
  // The memory a trigger saved under `key`, or null when it has saved none.
  Json memory(const std::string& key = "github/wf/t/gh") {
    return Json::parse(host->read_cursor(key).value_or("null"));
  }

  // The order of these members matters. They're built from top to bottom: `shared` opens its
  // database in `dir`, `server` needs `ca` and `peer`, and `scoped` needs the server's origin.
  // They're destroyed in reverse.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::GitHubPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  registry::RunInfo info{"run", "wf", "Issues", "t"};
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> asked;
  std::function<void(Json&)> edit_card;
};

TEST_F(GitHubPeerTest, IssueActionsOpenCommentLabelAndClose) {
  // Takes number 1, so the issue the step opens below is number 2.
  peer.open_issue("acme/web", "Existing");
  // Opening: labels split and trimmed, an edited title on the card is used, the repository isn't.
  edit_card = [](Json& data) {
    if (data.contains("title")) {
      data["title"] = "  Edited title ";
      data["repo"] = "evil/elsewhere";
    }
  };
  // The repository is given as a web address and comes out as "acme/web". The title and body are
  // filled from the input before the card is shown.
  Json made = output(run(run_create_issue,
                         {{"repo", "https://github.com/acme/web"}, {"title", "Bug: {{subject}}"},
                          {"body", "{{text}}"}, {"labels", " bug, ,triage"}, {"confirm", true}},
                         {{"subject", "login"}, {"text", "It fails"}}));
  ASSERT_EQ(asked.size(), 1u);
  // The card shows the filled title, before the edit, and the labels as they were typed; they're
  // split only when the issue is made.
  EXPECT_EQ(asked[0].data, Json({{"repo", "acme/web"}, {"title", "Bug: login"}, {"body", "It fails"},
                                 {"labels", " bug, ,triage"}}));
  EXPECT_EQ(made["number"], 2);
  // The edited title arrives with spaces around it and is trimmed before it's sent.
  EXPECT_EQ(made["title"], "Edited title");
  EXPECT_EQ(made["labels"], Json({"bug", "triage"}));
  EXPECT_EQ(made["service"], "github");
  EXPECT_EQ(peer.issue("acme/web", 2)["title"], "Edited title");
  // From here on cards are approved as offered.
  edit_card = nullptr;

  // A comment after that item takes its repository and number.
  Json commented = output(run(run_comment, {{"body", "Thanks, {{author}}"}}, made));
  // No repository or number is set in the step, so both come from `made`, which counts because its
  // service is "github".
  EXPECT_EQ(commented["commented"], true);
  EXPECT_EQ(commented["number"], 2);
  EXPECT_TRUE(commented["url"].get<std::string>().ends_with("/acme/web/issues/2#issuecomment-1"));
  ASSERT_EQ(peer.comments("acme/web", 2).size(), 1u);
  EXPECT_EQ(peer.comments("acme/web", 2)[0]["body"], "Thanks, zir");

  // There's no item before this step, so everything comes from the settings; the "#" in front of
  // the number is dropped.
  Json labelled = output(run(run_add_labels, {{"repo", "acme/web"}, {"number", "#2"}, {"labels", "ui"}}));
  EXPECT_EQ(labelled, Json({{"repo", "acme/web"}, {"number", 2}, {"added", {"ui"}}, {"service", "github"}}));
  // "Not planned" isn't the value the step knows, which is "not_planned". The issue is still
  // closed, with the reason "completed"; the next call shows the exact value getting through.
  Json closed = output(run(run_close_issue, {{"repo", "acme/web"}, {"number", "2"}, {"reason", "Not planned"}}));
  EXPECT_EQ(closed["state"], "closed");
  EXPECT_EQ(peer.issue("acme/web", 2)["state_reason"], "completed");
  output(run(run_close_issue, {{"repo", "acme/web"}, {"number", "1"}, {"reason", "not_planned"}}));
  EXPECT_EQ(peer.issue("acme/web", 1)["state_reason"], "not_planned");
}

TEST_F(GitHubPeerTest, ActionsThatSendNothing) {
  peer.open_issue("acme/web", "One");
  // Only what the steps send from here on is in the log, and the last check wants it to be empty.
  peer.clear_log();
  // A case with an `error` must fail with that message; one without must give `output`. Two
  // different switches keep a step from sending: its own "practice" setting, which answers with
  // wouldDo, and a dry run of the context, which answers with wouldAdd or wouldClose.
  struct Case {
    const char* name;
    registry::RunFunction fn;
    Json settings;
    Json input;
    registry::DryRun dry;
    Json output;       // when it succeeds without sending
    const char* error;  // when it fails before sending
  } cases[] = {
      {"title filled empty", run_create_issue, {{"repo", "acme/web"}, {"title", "{{subject}}"}}, Json::object(),
       registry::DryRun::No, nullptr, "The issue needs a title."},
      {"practice", run_create_issue, {{"repo", "acme/web"}, {"title", "T"}, {"practice", true}, {"confirm", false}},
       nullptr, registry::DryRun::No,
       {{"practice", true}, {"wouldDo", {{"repo", "acme/web"}, {"title", "T"}, {"body", ""}, {"labels", ""}}}},
       nullptr},
      {"empty comment", run_comment, {{"repo", "acme/web"}, {"number", "1"}, {"body", "  "}}, nullptr,
       registry::DryRun::No, nullptr, "The comment is empty."},
      {"no issue before", run_comment, {{"repo", "acme/web"}, {"body", "x"}}, Json{{"number", 1}, {"service", "asana"}},
       registry::DryRun::No, nullptr,
       "There's no GitHub issue here. Give its number in the settings, or connect this after a GitHub trigger."},
      {"no labels", run_add_labels, {{"repo", "acme/web"}, {"number", "1"}, {"labels", "{{category}}"}},
       Json{{"category", ""}}, registry::DryRun::No, nullptr, "Name at least one label."},
      {"labels described", run_add_labels, {{"repo", "acme/web"}, {"number", "1"}, {"labels", "a,b"}}, nullptr,
       registry::DryRun::Yes, {{"dryRun", true}, {"wouldAdd", {"a", "b"}}}, nullptr},
      {"close described", run_close_issue, {{"repo", "acme/web"}, {"number", "1"}}, nullptr, registry::DryRun::Yes,
       {{"dryRun", true}, {"wouldClose", 1}}, nullptr},
      {"bad repo", run_close_issue, {{"repo", "acme"}, {"number", "1"}}, nullptr, registry::DryRun::No, nullptr,
       "“acme” isn't a repository. Write it as owner/name, such as octocat/hello-world."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(c.fn, c.settings, c.input, c.dry);
    if (c.error) {
      ASSERT_NE(failure(outcome), nullptr);
      EXPECT_EQ(failure(outcome)->message, c.error);
      // The same settings and input would fail the same way again, so none of these may be
      // retried.
      EXPECT_FALSE(failure(outcome)->retryable);
    } else {
      EXPECT_EQ(output(outcome), c.output);
    }
  }
  // Settings that would otherwise post a comment, run without an account.
  EXPECT_EQ(failure_text(run(run_comment, {{"repo", "acme/web"}, {"number", "1"}, {"body", "x"}}, nullptr,
                             registry::DryRun::No, std::nullopt)),
            "Choose a GitHub account in this step's settings, or put it after a GitHub trigger.");
  EXPECT_TRUE(peer.targets().empty());
}

TEST_F(GitHubPeerTest, RefusalsAreRetriedOnlyWhenTheyMayPass) {
  peer.open_issue("acme/web", "One");
  // Replaces the peer's next answer. A 422 means GitHub understood the request and rejected its
  // content, so repeating it can't help, and GitHub's own words are kept for the user.
  peer.fail_next({422, R"({"message":"Validation Failed"})"});
  auto refused = run(run_add_labels, {{"repo", "acme/web"}, {"number", "1"}, {"labels", "x"}});
  ASSERT_NE(failure(refused), nullptr);
  EXPECT_FALSE(failure(refused)->retryable);
  EXPECT_NE(failure(refused)->message.find("Validation Failed"), std::string::npos);
  // A 502 is a fault on the server's side that may pass, so the same step with the same settings
  // is now retryable.
  peer.fail_next({502, R"({"message":"Server Error"})"});
  refused = run(run_add_labels, {{"repo", "acme/web"}, {"number", "1"}, {"labels", "x"}});
  ASSERT_NE(failure(refused), nullptr);
  EXPECT_TRUE(failure(refused)->retryable);
}

TEST_F(GitHubPeerTest, ApprovalCardLinksToThePullRequestOfTheItem) {
  // The last argument makes this number 1 a pull request.
  peer.open_issue("acme/web", "PR", {}, true);
  const std::string web = "https://github.com/ACME/Web/pull/1";
  // The first item's address names the same pull request as the settings, differing only in the
  // case of the owner and name, so the card links to it as written. The second names pull request
  // 7 while the step works on 1, so its address is set aside and an issue link is made from the
  // settings.
  output(run(run_comment, {{"repo", "acme/web"}, {"number", "1"}, {"body", "x"}}, Json{{"url", web}}));
  output(run(run_comment, {{"repo", "acme/web"}, {"number", "1"}, {"body", "x"}},
             Json{{"url", "https://github.com/acme/web/pull/7"}}));
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_TRUE(asked[0].link);
  // The link is a function of the card's data, so it's called with the data that was offered.
  EXPECT_EQ((*asked[0].link)(asked[0].data), web);
  EXPECT_EQ((*asked[1].link)(asked[1].data), "https://github.com/acme/web/issues/1");
}

TEST_F(GitHubPeerTest, IssueTriggerStartsFromNowThenReportsNewIssuesOnly) {
  for (int i = 1; i <= 40; ++i) peer.open_issue("acme/web", "Issue " + std::to_string(i));
  auto w = watch(GitHubItemKind::Issue, {{"repo", "acme/web"}});
  // The first check is a baseline: it stores the newest number, 40, and hands on none of the old
  // issues.
  EXPECT_TRUE(check(w, kNow).empty());
  Json m = memory();
  EXPECT_EQ(m["last"], 40);
  EXPECT_EQ(m["repo"], "acme/web");
  EXPECT_EQ(m["at"], kNow);
  EXPECT_TRUE(m["etag"].is_string());
  // There was no stored ETag yet, so the request went without one.
  EXPECT_EQ(peer.etags_sent().back(), "");

  // Unchanged: GitHub answers 304 to the stored ETag, nothing changes.
  EXPECT_TRUE(check(w, kNow + 1000).empty());
  EXPECT_EQ(peer.etags_sent().back(), m["etag"].get<std::string>());
  EXPECT_EQ(memory(), m);

  peer.open_issue("acme/web", "Issue 41");
  peer.open_issue("acme/web", "Issue 42");
  peer.open_issue("acme/web", "Pull 43", {}, true);
  const auto items = check(w, kNow + 2000);
  // Oldest first, and without 43, which is a pull request.
  EXPECT_EQ(numbers(items), (std::vector<std::uint64_t>{41, 42}));
  EXPECT_EQ(items[0]["pullRequest"], false);
  EXPECT_EQ(items[0]["service"], "github");
  // The position is the newest issue handed on, not the newest number in the repository: pull
  // request 43 doesn't move it.
  EXPECT_EQ(memory()["last"], 42);

  // The pull request trigger of the same repository sees 43 on its own next check.
  GitHubItemWatch pulls(GitHubItemKind::PullRequest, {{"repo", "acme/web"}}, "wf/p", std::string("gh"), host);
  // This trigger's id is "wf/p", so it has a memory of its own and this is its first check. 43 is
  // part of that baseline and isn't handed on; 44, opened afterwards, is.
  EXPECT_TRUE(check(pulls, kNow).empty());
  peer.open_issue("acme/web", "Pull 44", {}, true);
  const auto pr = check(pulls, kNow + 1000);
  ASSERT_EQ(numbers(pr), (std::vector<std::uint64_t>{44}));
  EXPECT_EQ(pr[0]["pullRequest"], true);

  // Another repository starts afresh, without the other's ETag.
  auto moved = watch(GitHubItemKind::Issue, {{"repo", "acme/api"}});
  // Opened before the first check of this repository, so it belongs to the baseline. The watch
  // shares its memory key with `w`, but the stored "repo" is a different one, so the old position
  // isn't used.
  peer.open_issue("acme/api", "API 1");
  EXPECT_TRUE(check(moved, kNow + 3000).empty());
  EXPECT_EQ(peer.etags_sent().back(), "");
  EXPECT_EQ(memory()["repo"], "acme/api");
}

TEST_F(GitHubPeerTest, ItemTriggerSettingsAndTheCheckLimit) {
  peer.open_issue("acme/web", "Old");
  // The label setting is trimmed and both settings ignore case. A label on an issue must otherwise
  // match whole: "frontend " with a space and "frontends" don't.
  auto w = watch(GitHubItemKind::Issue, {{"repo", "acme/web"}, {"label", " Frontend "}, {"titleContains", "LOGIN"}});
  EXPECT_TRUE(check(w, kNow).empty());
  peer.open_issue("acme/web", "Login form", {"frontend"});
  peer.open_issue("acme/web", "Login page", {"FRONTEND"});
  peer.open_issue("acme/web", "Login spaced", {"frontend "});
  peer.open_issue("acme/web", "Login plural", {"frontends"});
  peer.open_issue("acme/web", "Signup", {"frontend"});
  EXPECT_EQ(numbers(check(w, kNow + 1)), (std::vector<std::uint64_t>{2, 3}));
  // Issues the settings turn away count as seen too. "Old" is 1 and "Signup" is 6, so the position
  // is 6 though only 2 and 3 were handed on.
  EXPECT_EQ(memory()["last"], 6);

  // Shares the memory of `w`, so it starts after 6 and finds nothing new.
  auto all = watch(GitHubItemKind::Issue, {{"repo", "acme/web"}});
  EXPECT_TRUE(check(all, kNow + 2).empty());
  for (int i = 0; i < 28; ++i) peer.open_issue("acme/web", "Many");
  const auto many = check(all, kNow + 3);
  // The 28 new issues are 7 to 34, and one check hands on the newest 25, which are 10 to 34. The
  // position still moves to 34, so 7, 8 and 9 are passed over for good.
  ASSERT_EQ(many.size(), 25u);
  EXPECT_EQ(many.front()["number"], 10);
  EXPECT_EQ(many.back()["number"], 34);
  EXPECT_EQ(memory()["last"], 34);
}

TEST_F(GitHubPeerTest, ReleasesLeaveOutDraftsAndNameByTag) {
  peer.add_release("acme/web", {{"id", 5}, {"tag_name", "v1"}, {"name", "One"}, {"draft", false}});
  auto w = watch(GitHubItemKind::Release, {{"repo", "acme/web"}});
  EXPECT_TRUE(check(w, kNow).empty());
  // An empty name makes the tag the title. The id, 7, is above the baseline's 5, so this release
  // is new.
  peer.add_release("acme/web", {{"id", 7}, {"tag_name", "v2"}, {"name", ""}, {"draft", false},
                                {"author", {{"login", "bo"}}}, {"prerelease", true}, {"published_at", "2026-10-27T11:30:00Z"}});
  // Being a draft, it's left out even though its id is the highest.
  peer.add_release("acme/web", {{"id", 9}, {"tag_name", "v3"}, {"name", "Three"}, {"draft", true}});
  const auto items = check(w, kNow + 1);
  ASSERT_EQ(numbers(items, "id"), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(items[0]["title"], "v2");
  EXPECT_EQ(items[0]["author"], "bo");
  EXPECT_EQ(items[0]["prerelease"], true);
  EXPECT_EQ(memory()["last"], 7);  // the draft's id doesn't count
}

TEST_F(GitHubPeerTest, PollIntervalAndSlowDownHoldTheTrigger) {
  peer.open_issue("acme/web", "One");
  // GitHub's poll interval is in seconds, so 60 holds the next request until 60,000 ms after this
  // check.
  peer.set_poll_interval("60");
  auto w = watch(GitHubItemKind::Issue, {{"repo", "acme/web"}});
  EXPECT_TRUE(check(w, kNow).empty());
  EXPECT_EQ(w.retry_at(), kNow + 60'000);
  // Counted so that the check at 59 s can be shown to send nothing. It isn't an error either: a
  // quiet trigger just has no items.
  const std::size_t sent = peer.targets().size();
  EXPECT_TRUE(check(w, kNow + 59'000).empty());
  EXPECT_EQ(peer.targets().size(), sent);  // quiet: nothing sent
  peer.set_poll_interval("99999");
  EXPECT_TRUE(check(w, kNow + 60'000).empty());  // a 304 keeps the quiet time as it was
  peer.open_issue("acme/web", "Two");
  EXPECT_EQ(check(w, kNow + 60'001).size(), 1u);
  // 99,999 seconds is cut to the longest hold, one hour, which is 3,600,000 ms.
  EXPECT_EQ(w.retry_at(), kNow + 60'001 + 3'600'000);
  // An interval that isn't a number sets no hold. The check at kNow + 4,000,000 comes after the
  // previous hold, which ended at kNow + 3,660,001.
  peer.set_poll_interval("soon");
  peer.open_issue("acme/web", "Three");
  EXPECT_EQ(check(w, kNow + 4'000'000).size(), 1u);
  EXPECT_EQ(w.retry_at(), std::nullopt);

  // A used-up rate limit (403 with no requests left) comes back as 429 with its reset moment.
  const std::uint64_t at = kNow + 5'000'000;
  // The reset moment is given in seconds. It's 600 seconds after `at`, so the poll one second
  // later still falls within the hold.
  peer.fail_next(test::GitHubPeer::rate_limited((kNow + 600'000 + 5'000'000) / 1000));
  auto slowed = w.poll(at);
  ASSERT_FALSE(slowed);
  EXPECT_TRUE(slowed.error().message.starts_with("GitHub asked Talvick to slow down: ")) << slowed.error().message;
  ASSERT_TRUE(w.retry_at());
  const std::size_t before = peer.targets().size();
  // During a slow-down a poll gives the same error again without asking GitHub, unlike the quiet
  // time above, which gives an empty list.
  auto again = w.poll(at + 1000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, slowed.error().message);
  EXPECT_EQ(peer.targets().size(), before);
  // A 429 with no time named waits 60 s.
  auto fresh = watch(GitHubItemKind::Issue, {{"repo", "acme/web"}});
  peer.fail_next({429, R"({"message":"Slow down"})"});
  EXPECT_FALSE(fresh.poll(at));
  EXPECT_EQ(fresh.retry_at(), at + 60'000);
  // Other refusals fail the check without holding it.
  peer.fail_next({500, R"({"message":"Boom"})"});
  // New once more, to start without the 60-second hold that `fresh` now has.
  auto other = watch(GitHubItemKind::Issue, {{"repo", "acme/web"}});
  EXPECT_FALSE(other.poll(at));
  EXPECT_EQ(other.retry_at(), std::nullopt);
}

TEST_F(GitHubPeerTest, TriggerRunTakesTheNewestMatchingItem) {
  peer.open_issue("acme/web", "Login A", {"bug"});
  peer.open_issue("acme/web", "Login B");
  // The newest item, but a pull request, so the run below passes over it and takes issue 2.
  peer.open_issue("acme/web", "Login C", {}, true);
  // The lambda fixes the kind of item, which turns the trigger's run into a function that run()
  // can call.
  Json item = output(run([](auto& c, auto& s, auto& i) { return run_github_item_trigger(GitHubItemKind::Issue, c, s, i); },
                         {{"repo", "acme/web"}, {"titleContains", "login"}}));
  EXPECT_EQ(item["number"], 2);
  // With no match the run fails with a message, where a check would just give an empty list.
  auto none = run([](auto& c, auto& s, auto& i) { return run_github_item_trigger(GitHubItemKind::Issue, c, s, i); },
                  {{"repo", "acme/web"}, {"label", "nothing"}});
  EXPECT_EQ(failure_text(none), "Nothing in this repository matches these settings yet.");
  peer.clear_log();
  // A run that is given an item hands it on unchanged and asks GitHub nothing.
  const Json given = {{"number", 9}};
  EXPECT_EQ(output(run([](auto& c, auto& s, auto& i) { return run_github_item_trigger(GitHubItemKind::Issue, c, s, i); },
                       {{"repo", "acme/web"}}, given)),
            given);
  EXPECT_TRUE(peer.targets().empty());
  // Without an account the poll fails by itself, before any request.
  auto unconnected = GitHubItemWatch(GitHubItemKind::Issue, {{"repo", "acme/web"}}, "wf/t", std::nullopt, host);
  EXPECT_EQ(unconnected.poll(kNow).error().message, "No GitHub account is connected to this trigger.");
}

TEST_F(GitHubPeerTest, DefaultBranchOfARepository) {
  peer.open_issue("acme/web", "x");
  peer.set_default_branch("acme/web", "trunk");
  // The unknown repository shows GitHub's 404 coming through as it is, instead of the 400 that
  // stands for an answer without a branch.
  EXPECT_EQ(repo_default_branch(*host, "gh", "acme/web").value(), "trunk");
  EXPECT_EQ(repo_default_branch(*host, "gh", "acme/none").error().status, 404);
}


// A well-formed 40-digit SHA that can be told apart by its number: sha(12) is 38 times "a"
// followed by "12".
std::string sha(int n) {
  std::string s = std::to_string(n);
  return std::string(40 - s.size(), 'a') + s;
}
// One entry of a repository's activity on main, moving the branch from sha(before) to sha(after).
// Tests change single members for other branches or odd values; the peer gives the ids in order of
// pushing.
Json entry(const std::string& kind, int before, int after, const std::string& at = "2026-12-20T10:00:00Z",
           const std::string& login = "zir") {
  return {{"activity_type", kind}, {"ref", "refs/heads/main"}, {"actor", {{"login", login}}},
          {"before", sha(before)}, {"after", sha(after)}, {"timestamp", at}};
}
// A commit as GitHub lists it. Two parents make it a merge, and the message has a second line so
// that tests can tell the full message from its first line.
Json commit(int n, const std::string& login = "zir", int parents = 1) {
  Json list = Json::array();
  for (int i = 0; i < parents; ++i) list.push_back({{"sha", sha(1000 + i)}});
  return {{"sha", sha(n)}, {"author", {{"login", login}}}, {"parents", list},
          {"commit", {{"message", "Change " + std::to_string(n) + "\r\nmore"}, {"author", {{"name", login}, {"date", "2026-12-20T10:00:00Z"}}}}}};
}

TEST_F(GitHubPeerTest, ActivityIsReadPageByPageWithinItsLimits) {
  peer.open_issue("acme/web", "x");
  // 1,050 entries are more than the ten pages of 100 that one reading may take, so the newest
  // 1,000 are read and the oldest 50 are not.
  for (int i = 0; i < 1050; ++i) peer.push("acme/web", entry("push", i, i + 1));
  const auto first = activity_request("acme/web", "main", "main", "100");
  EXPECT_EQ(first.query, (engine::Pairs{{"direction", "desc"}, {"per_page", "100"}, {"ref", "refs/heads/main"}}));
  // A pattern isn't one ref, so the request has no "ref" and asks for the whole repository's
  // activity; the query keeps its other two pairs.
  EXPECT_EQ(activity_request("acme/web", "release/*", "release/*", "30").query.size(), 2u);
  auto read = read_activity(*host, "gh", first, {});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entries.size(), 1000u);  // ten pages
  EXPECT_EQ(read->entries.front().id, 1050u);
  EXPECT_TRUE(read->stopped_early);
  EXPECT_TRUE(read->etag);
  EXPECT_EQ(peer.targets().size(), 10u);

  peer.clear_log();
  // Reads back to id 1040. Entries come newest first, so 1050 to 1041 are the ten new ones, and
  // the first page already reaches the known id.
  read = read_activity(*host, "gh", first, {std::uint64_t{1040}, std::nullopt, 10});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries.size(), 10u);
  EXPECT_TRUE(read->caught_up);
  EXPECT_EQ(peer.targets().size(), 1u);

  // A baseline reads one page.
  read = read_activity(*host, "gh", first, {std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries.size(), 100u);

  // A time window ends the reading at the first older entry.
  peer.push("acme/web", entry("push", 2000, 2001, "2026-12-27T10:00:00Z"));
  read = read_activity(*host, "gh", first,
                       {std::nullopt, core::parse_timestamp_ms("2026-12-26T00:00:00Z"), 10});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries.size(), 1u);
  EXPECT_TRUE(read->stopped_early);
}

TEST_F(GitHubPeerTest, AForeignNextLinkNeverGetsTheToken) {
  std::vector<std::string> foreign_seen;
  // This server's certificate is from the same test CA, so a request that followed the link would
  // connect and be recorded. The list can't be empty merely because TLS failed.
  test::LoopbackTlsServer foreign(ca, [&](const test::HttpExchange& x) {
    foreign_seen.push_back(x.header("authorization"));
    return test::HttpReply{200, "[]"};
  });
  // More than one page of 100, so the reader has reason to follow the next link.
  for (int i = 0; i < 150; ++i) peer.push("acme/web", entry("push", i, i + 1));
  // Another origin with the right path, another host, and an address that begins with the right
  // origin as text though its real host comes after the "@". The last one needs the origin
  // compared as a parsed address, not as a prefix.
  for (const std::string& next : {foreign.origin() + "/repos/acme/web/activity?page=2",
                                 std::string("https://evil.example/repos/acme/web/activity?page=2"),
                                 server.origin() + "@evil.example/x"}) {
    peer.set_next_link(next);
    peer.clear_log();
    auto read = read_activity(*host, "gh", activity_request("acme/web", "main", "main", "100"), {});
    // The whole reading fails, rather than returning the first page as if it were everything. Just
    // the request for that first page was sent.
    ASSERT_FALSE(read) << next;
    EXPECT_EQ(read.error().status, 400);
    EXPECT_EQ(peer.targets().size(), 1u);
  }
  EXPECT_TRUE(foreign_seen.empty());
  // The link is picked by its rel, wherever it stands in the header and whatever other parameters
  // the entries before it have.
  EXPECT_EQ(next_page_link("<https://a/1>; rel=\"prev\", <https://a/3>; rel=\"last\"; x=1, <https://a/2>; rel=\"next\""),
            "https://a/2");
  EXPECT_EQ(next_page_link("<https://a/1>; rel=\"prev\""), std::nullopt);
}

// Each commit of a compare becomes a record of six members; the table holds what GitHub sends
// and the record it makes, with every fallback.
TEST_F(GitHubPeerTest, CommitRecordsKeepEveryMemberAndFallBack) {
  peer.open_issue("acme/web", "x");
  std::string thousand;
  // "é" takes two bytes, so this is 1,000 characters in 2,000 bytes and would be cut too early if
  // bytes were counted.
  for (int i = 0; i < 1000; ++i) thousand += "é";
  const struct {
    Json commit;
    Json record;
  } cases[] = {
      {{{"sha", sha(1)}, {"html_url", "https://github.example/c/1"}, {"author", {{"login", "zir"}}},
        {"commit", {{"message", "  Fix the form\n\n"}, {"author", {{"name", "Zir N"}, {"date", "2026-12-20T10:00:00Z"}}}}}},
       {{"sha", sha(1)}, {"short", sha(1).substr(0, 7)}, {"message", "Fix the form"}, {"author", "zir"},
        {"at", "2026-12-20T10:00:00Z"}, {"url", "https://github.example/c/1"}}},
      // No GitHub user: the commit's own author name, and a link made from the repository.
      {{{"sha", sha(2)}, {"author", nullptr}, {"commit", {{"message", "Two"}, {"author", {{"name", "Ann"}}}}}},
       {{"sha", sha(2)}, {"short", sha(2).substr(0, 7)}, {"message", "Two"}, {"author", "Ann"}, {"at", nullptr},
        {"url", github_web_base() + "/acme/web/commit/" + sha(2)}}},
      // Messages are cut at 1,000 characters (not bytes), with an ellipsis only when cut.
      {{{"sha", sha(3)}, {"commit", {{"message", thousand + "é"}}}},
       {{"sha", sha(3)}, {"short", sha(3).substr(0, 7)}, {"message", thousand + "…"}, {"author", ""}, {"at", nullptr},
        {"url", github_web_base() + "/acme/web/commit/" + sha(3)}}},
      {{{"sha", sha(4)}, {"commit", {{"message", thousand}}}},
       {{"sha", sha(4)}, {"short", sha(4).substr(0, 7)}, {"message", thousand}, {"author", ""}, {"at", nullptr},
        {"url", github_web_base() + "/acme/web/commit/" + sha(4)}}},
  };
  Json commits = Json::array();
  Json records = Json::array();
  for (const auto& c : cases) {
    commits.push_back(c.commit);
    records.push_back(c.record);
  }
  // The compare is keyed by the push's before and after, joined with three dots, which must match
  // the entry (10, 11) described below.
  peer.set_compare("acme/web", sha(10) + "..." + sha(11), {{"status", "ahead"}, {"behind_by", 0}, {"commits", commits}});
  auto settings = read_push_settings({{"repo", "acme/web"}});
  ASSERT_TRUE(settings);
  auto record = describe_pushes(*host, "gh", *settings, "main", {push_from_activity(entry("push", 10, 11))}, nullptr,
                                false);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["commitCount"], 4);
  ASSERT_EQ((*record)["commits"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*record)["commits"][i], records[i]) << i;
  // The compare had no "files", which gives zero counts and an empty list, not a missing member.
  EXPECT_EQ((*record)["files"], Json({{"changed", 0}, {"added", 0}, {"removed", 0}, {"names", Json::array()}}));
  // With behind_by at 0 nothing was replaced, so the member is left out.
  EXPECT_FALSE(record->contains("replaced"));
}

TEST_F(GitHubPeerTest, PushesAreDescribedFromTheCompare) {
  peer.open_issue("acme/web", "x");
  // 152 commits in all: 150 ordinary ones, one by a bot and one merge with two parents. The bot's
  // commit and the merge are left out of the record.
  Json commits = Json::array();
  for (int i = 1; i <= 150; ++i) commits.push_back(commit(i));
  commits.push_back(commit(151, "dependabot[bot]"));
  commits.push_back(commit(152, "zir", 2));
  // Three pushes are described with one compare, from the first one's before, 1, to the last one's
  // after, 4.
  peer.set_compare("acme/web", sha(1) + "..." + sha(4),
                   {{"status", "diverged"}, {"behind_by", 2}, {"commits", commits},
                    {"files", {{{"filename", "src/a.c"}, {"status", "modified"}, {"patch", "+x"}},
                               {{"filename", "yarn.lock"}, {"status", "modified"}}}}});
  auto settings = read_push_settings({{"repo", "acme/web"}, {"includeCode", true}});
  ASSERT_TRUE(settings);
  const std::vector<Json> pushes = {push_from_activity(entry("push", 1, 2)),
                                    push_from_activity(entry("force_push", 2, 3, "t", "bo")),
                                    push_from_activity(entry("push", 3, 4))};
  auto record = describe_pushes(*host, "gh", *settings, "main", pushes, nullptr, false);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["pushCount"], 3);
  // Each pusher is named once, in order of first appearance, though "zir" pushed twice.
  EXPECT_EQ((*record)["pushers"], Json({"zir", "bo"}));
  EXPECT_EQ((*record)["forced"], true);
  EXPECT_EQ((*record)["commitCount"], 150);
  // The list keeps the last 100 of the 150 commits, so it starts at 51, while commitCount still
  // gives the full number.
  EXPECT_EQ((*record)["commits"].size(), 100u);
  EXPECT_EQ((*record)["commits"][0]["sha"], sha(51));
  EXPECT_EQ((*record)["commits"][0]["message"], "Change 51\r\nmore");
  // Taken from behind_by: the commits the force push removed from the branch.
  EXPECT_EQ((*record)["replaced"], 2);
  EXPECT_EQ((*record)["files"]["changed"], 2);
  // The lock file counts among the changed files, but its code is left out and a closing line says
  // so.
  EXPECT_EQ((*record)["diff"], "--- src/a.c (modified)\n+x\n(Left out: 1 lock or generated file.)");
  EXPECT_EQ((*record)["title"], "3 pushes to main in acme/web: 150 commits");
  EXPECT_EQ((*record)["commitWords"], "150 commits");
  // The text uses just the first line of each message, while the commit records keep the whole of
  // it.
  EXPECT_TRUE((*record)["text"].get<std::string>().starts_with("- Change 51 (zir)\n- Change 52 (zir)"));
  EXPECT_TRUE((*record)["compareUrl"].get<std::string>().ends_with("/acme/web/compare/" + sha(1) + "..." + sha(4)));

  // A compare GitHub can't make is described; any other failure fails.
  const std::vector<Json> one = {push_from_activity(entry("push", 7, 8))};
  // No compare was set up for 7 to 8. The record is still made, with no commits and the reason in
  // compareError.
  record = describe_pushes(*host, "gh", *settings, "main", one, nullptr, true);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["commitCount"], 0);
  EXPECT_EQ((*record)["title"], "1 push to main in acme/web: 0 commits");
  EXPECT_TRUE((*record)["compareError"].get<std::string>().starts_with("GitHub couldn't compare these pushes ("));
  peer.fail_next({500, R"({"message":"Boom"})"});
  EXPECT_FALSE(describe_pushes(*host, "gh", *settings, "main", one, nullptr, true));

  // A new branch compares with the default branch; a new default branch lists its commits.
  Json started = entry("branch_creation", 0, 9);
  // Forty zeros are what git gives as the old SHA of a ref that didn't exist before.
  started["before"] = std::string(40, '0');
  // With no earlier commit to start from, the compare's base is the default branch by name.
  peer.set_compare("acme/web", "main..." + sha(9), {{"status", "ahead"}, {"behind_by", 0}, {"commits", {commit(9)}}});
  record = describe_pushes(*host, "gh", *settings, "feature/x", {push_from_activity(started)}, nullptr, false);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["commitCount"], 1);
  EXPECT_FALSE(record->contains("compareError"));
  EXPECT_TRUE((*record)["link"].get<std::string>().ends_with("/compare/main..." + sha(9)));
  // GitHub lists a branch's commits newest first. The record turns them round, so 8 comes before
  // 9.
  peer.set_branch_commits("acme/web", sha(9), {commit(9), commit(8)});
  record = describe_pushes(*host, "gh", *settings, "main", {push_from_activity(started)}, nullptr, false);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["commits"][0]["sha"], sha(8));
  EXPECT_TRUE((*record)["link"].get<std::string>().ends_with("/acme/web/commits/" + sha(9)));
  EXPECT_EQ((*record)["compareError"],
            "This push started the branch, so there's nothing to compare it with: its commits are listed, its files "
            "aren't.");
}

TEST_F(GitHubPeerTest, ShasAndBranchNamesThatCantEnterAPathSendNothing) {
  peer.open_issue("acme/web", "x");
  auto settings = read_push_settings({{"repo", "acme/web"}});
  ASSERT_TRUE(settings);
  peer.clear_log();
  Json odd = entry("push", 1, 2);
  // In a request path these dots would climb out of the compare address to another one. The SHA is
  // refused with a 400 before anything is sent.
  odd["after"] = "../../user";
  EXPECT_EQ(describe_pushes(*host, "gh", *settings, "main", {push_from_activity(odd)}, nullptr, false).error().status,
            400);
  EXPECT_TRUE(peer.targets().empty());
  // A default branch named "../x" is never put into the compare path.
  peer.set_default_branch("acme/web", "../x");
  // A started branch makes the code ask for the default branch, so requests are sent here; what
  // matters is that none of them is a compare.
  Json started = entry("branch_creation", 0, 9);
  started["before"] = std::string(40, '0');
  EXPECT_FALSE(describe_pushes(*host, "gh", *settings, "feature", {push_from_activity(started)}, nullptr, false));
  for (const auto& t : peer.targets()) EXPECT_EQ(t.find("/compare/"), std::string::npos) << t;
}


// An ordinary commit with its message replaced, for the tests on task links.
Json commit_saying(int n, const std::string& message) {
  Json c = commit(n);
  c["commit"]["message"] = message;
  return c;
}

TEST_F(GitHubPeerTest, PushTriggerStartsFromNowAndHandsOnNewPushesByBranch) {
  peer.open_issue("acme/web", "x");
  peer.set_head("acme/web", "main", sha(1));
  peer.push("acme/web", entry("push", 0, 1));
  // An empty branch setting means the repository's default branch. The name it stood for is kept
  // in the memory as "resolved".
  PushWatch w({{"repo", "acme/web"}, {"branch", ""}}, "wf/push", std::string("gh"), host);
  EXPECT_TRUE(check(w, kNow).empty());  // a baseline
  Json m = memory("github/wf/push/gh");
  EXPECT_EQ(m["lastId"], 1);
  EXPECT_EQ(m["resolved"], "main");

  // These four pushes get the ids 2 to 5, in this order. Two of them aren't for this trigger: the
  // bot's, 3, and the one to dev, 4.
  peer.push("acme/web", entry("push", 1, 2));
  peer.push("acme/web", entry("push", 2, 3, "2026-12-20T11:00:00Z", "dependabot[bot]"));
  Json other = entry("push", 7, 8);
  other["ref"] = "refs/heads/dev";
  peer.push("acme/web", other);
  peer.push("acme/web", entry("force_push", 3, 4, "2026-12-20T12:00:00Z", "bo"));
  // The compare runs from the first wanted push's before to the last one's after, across the bot's
  // push in between.
  peer.set_compare("acme/web", sha(1) + "..." + sha(4),
                   {{"status", "diverged"}, {"behind_by", 1}, {"commits", {commit(2), commit(4)}}});
  const auto items = check(w, kNow + 1000);
  // The wanted pushes of one check are handed on together as one item.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["pushCount"], 2);  // the bot's push and the other branch's are left out
  EXPECT_EQ(items[0]["pushers"], Json({"zir", "bo"}));
  EXPECT_EQ(items[0]["forced"], true);
  EXPECT_EQ(items[0]["commitCount"], 2);
  EXPECT_EQ(items[0]["firstCheck"], false);
  // The position covers the pushes that were left out as well, so they aren't looked at again.
  EXPECT_EQ(memory("github/wf/push/gh")["lastId"], 5);
  EXPECT_TRUE(check(w, kNow + 2000).empty());  // 304
}

TEST_F(GitHubPeerTest, PushTriggerWatchesTheBranchHeadWhenTheActivityIsClosed) {
  peer.open_issue("acme/web", "x");
  peer.set_head("acme/web", "main", sha(1));
  // The token may read the repository but not its activity, so the trigger falls back to comparing
  // the branch's head between checks.
  peer.deny_activity(test::HttpReply{403, R"({"message":"Resource not accessible by personal access token"})"});
  PushWatch w({{"repo", "acme/web"}, {"branch", "main"}}, "wf/push", std::string("gh"), host);
  EXPECT_TRUE(check(w, kNow).empty());
  Json m = memory("github/wf/push/gh");
  // The memory records the fallback and when it began. The head stored here is the baseline of the
  // next check.
  EXPECT_EQ(m["mode"], "commits");
  EXPECT_EQ(m["modeAt"], kNow);
  EXPECT_EQ(m["head"], sha(1));

  peer.set_head("acme/web", "main", sha(2));
  peer.set_compare("acme/web", sha(1) + "..." + sha(2), {{"status", "ahead"}, {"commits", {commit(2)}}});
  peer.clear_log();
  const auto items = check(w, kNow + 60'000);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["fromBranchHead"], true);
  // Two heads show what changed but not who pushed, so the pusher is null instead of a guess from
  // the commits.
  EXPECT_EQ(items[0]["pushes"][0]["pusher"], nullptr);
  for (const auto& t : peer.targets()) EXPECT_EQ(t.find("/activity"), std::string::npos) << t;  // the mode holds
  // A check in this mode doesn't move modeAt, so the day until the next try is counted from the
  // switch.
  EXPECT_EQ(memory("github/wf/push/gh")["modeAt"], kNow);

  // A day later the listing is tried again; it works, and that check is a baseline.
  peer.deny_activity(std::nullopt);
  peer.push("acme/web", entry("push", 2, 3));
  // 86,400,000 ms is exactly 24 hours after modeAt. The push just added is the peer's first
  // activity entry, so the baseline's lastId is 1.
  EXPECT_TRUE(check(w, kNow + 86'400'000).empty());
  m = memory("github/wf/push/gh");
  EXPECT_FALSE(m.contains("mode"));
  EXPECT_EQ(m["lastId"], 1);

  // A used-up rate limit holds the trigger and keeps activity mode.
  peer.fail_next(test::GitHubPeer::rate_limited((kNow + 86'400'000 + 600'000) / 1000));
  auto slowed = w.poll(kNow + 86'500'000);
  ASSERT_FALSE(slowed);
  EXPECT_TRUE(slowed.error().message.starts_with("GitHub asked Talvick to slow down: "));
  EXPECT_FALSE(memory("github/wf/push/gh").contains("mode"));
  ASSERT_TRUE(w.retry_at());

  // A pattern can't be watched by its head.
  peer.deny_activity(test::HttpReply{404, R"({"message":"Not Found"})"});
  // A pattern can stand for many branches, so there's no single head to fall back on. The check
  // fails with an explanation and saves no memory, which leaves the next check to start afresh.
  PushWatch pattern({{"repo", "acme/web"}, {"branch", "release/*"}}, "wf/pat", std::string("gh"), host);
  auto refused = pattern.poll(kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("This GitHub token can't read the repository's activity"));
  EXPECT_FALSE(host->read_cursor("github/wf/pat/gh"));
}

TEST_F(GitHubPeerTest, PushesAreRoutedToTheTasksTheirCommitsLink) {
  peer.open_issue("acme/web", "x");
  peer.set_head("acme/web", "main", sha(1));
  peer.push("acme/web", entry("push", 0, 1));
  const Json settings = {{"repo", "acme/web"}, {"branch", "main"}, {"taskLinks", "asana"}};
  PushWatch w(settings, "wf/push", std::string("gh"), host);
  EXPECT_TRUE(check(w, kNow).empty());
  peer.push("acme/web", entry("push", 1, 2));
  // Commit 11 links two tasks, 12 links the first of them again, and 13 links another tracker. The
  // links come with and without a scheme and with punctuation right behind the id, which must not
  // become part of it.
  peer.set_compare("acme/web", sha(1) + "..." + sha(2),
                   {{"status", "ahead"},
                    {"commits",
                     {commit_saying(11, "Fix login (https://app.asana.com/0/1/1208001).\n\nAlso app.asana.com/0/1/1208002"),
                      commit_saying(12, "Tidy app.asana.com/0/1/1208001, again"),
                      commit_saying(13, "No task here; trello.com/c/AbCd1234 is another tracker's")}}});
  const auto items = check(w, kNow + 1000);
  // One item for each linked task and one for the rest. Commit 11 belongs to both tasks, so the
  // first item has commits 11 and 12 and the second has 11 alone.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["task"], Json({{"tool", "asana"}, {"id", "1208001"}, {"link", "https://app.asana.com/0/1/1208001"}}));
  EXPECT_EQ(items[0]["commitCount"], 2);
  EXPECT_EQ(items[1]["task"]["link"], "https://app.asana.com/0/1/1208002");
  EXPECT_EQ(items[1]["commitCount"], 1);
  // Nothing in these settings says that the next step lacks a task of its own, so the unlinked
  // commit is handed on and not just counted.
  EXPECT_EQ(items[2]["unlinked"], true);
  EXPECT_EQ(items[2]["commits"][0]["sha"], sha(13));

  // A Linear link routes to Linear's item; with no later task of its own, unlinked commits are counted.
  auto linear = read_push_settings({{"repo", "acme/web"}, {"taskLinks", "linear"}, {"_stepHasTask", false}});
  ASSERT_TRUE(linear);
  Json record = {{"repo", "acme/web"},
                 {"commits", {{{"sha", sha(21)}, {"message", "Fixes https://linear.app/acme/issue/ENG-12/x"}, {"url", "u"}},
                              {{"sha", sha(22)}, {"message", "ENG-13 bare keys need known prefixes"}, {"url", "u"}}}}};
  // Called directly with a made-up record. No team keys are known here, so the bare "ENG-13" isn't
  // taken for an issue and ends up in leftOut.
  auto split = split_push_by_task_links(*host, "gh", *linear, record);
  ASSERT_TRUE(split) << split.error().message;
  ASSERT_EQ(split->size(), 1u);
  EXPECT_EQ((*split)[0]["task"]["tool"], "linear");
  EXPECT_EQ((*split)[0]["task"]["id"], "ENG-12");
  EXPECT_EQ((*split)[0]["leftOut"], 1);
}

// One push whose commits name an Asana task by its link and a Linear issue by its bare key: the
// pipeline's Asana-routed trigger hands its comment step one item for the task, the Linear-routed
// one hands its comment step one item for the issue, and each reads only its own tracker's links.
TEST_F(GitHubPeerTest, OnePushNamingAnAsanaTaskAndALinearKeyRoutesTwoItemsToTheirCommentSteps) {
  const auto node = [](std::string id, std::string type, Json config) {
    store::Node n;
    n.id = std::move(id);
    n.type_id = std::move(type);
    n.config = std::move(config);
    return n;
  };
  const auto wire = [](std::string from, std::string to) {
    store::Edge e;
    // The id is put together before `from` and `to` are moved away.
    e.id = from + "-" + to;
    e.from_node = std::move(from);
    e.to_node = std::move(to);
    return e;
  };
  store::Workflow pipeline;
  const Json watched{{"repo", "acme/web"}, {"branch", "main"}};
  Json to_asana = watched, to_linear = watched;
  to_asana["taskLinks"] = "asana";
  to_linear["taskLinks"] = "linear";
  // Two separate chains in one pipeline, both watching the same branch. They differ in the tracker
  // their trigger routes to and in the comment step behind it.
  pipeline.nodes = {node("pa", "github.trigger.new_push", to_asana),
                    node("ca", "asana.action.add_comment", {{"task", "{{gid}}"}, {"text", "{{text}}"}}),
                    node("pl", "github.trigger.new_push", to_linear),
                    node("cl", "linear.action.comment", {{"issue", ""}, {"text", "{{text}}"}})};
  pipeline.edges = {wire("pa", "ca"), wire("pl", "cl")};
  // Gives the trigger's settings together with what the steps wired behind it imply. "{{gid}}" is
  // filled from the item, so it doesn't count as a task of the step's own, and neither does the
  // empty issue.
  auto asana_settings = task_link_settings(pipeline, "pa");
  auto linear_settings = task_link_settings(pipeline, "pl");
  ASSERT_TRUE(asana_settings && linear_settings);
  // Neither comment step names a task of its own, so commits that link none start no run.
  EXPECT_EQ(asana_settings->at("_stepHasTask"), false);
  EXPECT_EQ(linear_settings->at("_stepHasTask"), false);
  // The Linear comment step's account, as the scheduler passes it, and the team keys it can see
  // as read a moment ago.
  (*linear_settings)["_taskAccount"] = "lin";
  // The known team keys are kept beside the trigger's own memory, under its key with "#keys"
  // added. The account must be the same as _taskAccount. With ENG known, the bare key ENG-12 can
  // be recognised without asking Linear.
  host->save_trigger_position("github/wf/pl/gh#keys",
                              Json{{"tool", "linear"}, {"account", "lin"}, {"at", kNow}, {"keys", {"ENG"}},
                                   {"web", "https://linear.app/acme"}}
                                  .dump());

  peer.open_issue("acme/web", "x");
  peer.set_head("acme/web", "main", sha(1));
  peer.push("acme/web", entry("push", 0, 1));
  // Different trigger ids give each watch its own memory, so both see the same push and neither
  // uses it up for the other.
  PushWatch asana(*asana_settings, "wf/pa", std::string("gh"), host);
  PushWatch linear(*linear_settings, "wf/pl", std::string("gh"), host);
  EXPECT_TRUE(check(asana, kNow).empty());
  EXPECT_TRUE(check(linear, kNow).empty());
  peer.push("acme/web", entry("push", 1, 2));
  // Commit 31 names a task of each tracker, and 32 names neither tracker's.
  peer.set_compare("acme/web", sha(1) + "..." + sha(2),
                   {{"status", "ahead"},
                    {"commits",
                     {commit_saying(31, "Fix login for ENG-12 (https://app.asana.com/0/1/1208001)"),
                      commit_saying(32, "Tidy the form; trello.com/c/AbCd1234 is another tracker's")}}});
  const auto to_asana_step = check(asana, kNow + 1000);
  const auto to_linear_step = check(linear, kNow + 1000);
  ASSERT_EQ(to_asana_step.size(), 1u);
  ASSERT_EQ(to_linear_step.size(), 1u);
  EXPECT_EQ(to_asana_step[0]["task"], Json({{"tool", "asana"}, {"id", "1208001"}, {"link", "https://app.asana.com/0/1/1208001"}}));
  EXPECT_EQ(to_linear_step[0]["task"]["tool"], "linear");
  EXPECT_EQ(to_linear_step[0]["task"]["id"], "ENG-12");
  // Both items hold the same commit, each under its own tracker's task.
  for (const auto* item : {&to_asana_step[0], &to_linear_step[0]}) {
    EXPECT_EQ((*item)["commitCount"], 1);
    EXPECT_EQ((*item)["commits"][0]["sha"], sha(31));
    EXPECT_EQ((*item)["leftOut"], 1);  // the commit that links neither
  }
}

TEST_F(GitHubPeerTest, ACompareThatKeepsFailingIsPassedOnTheThirdCheck) {
  peer.open_issue("acme/web", "x");
  peer.set_head("acme/web", "main", sha(1));
  peer.push("acme/web", entry("push", 0, 1));
  PushWatch w({{"repo", "acme/web"}, {"branch", "main"}}, "wf/push", std::string("gh"), host);
  EXPECT_TRUE(check(w, kNow).empty());
  peer.push("acme/web", entry("push", 1, 2));
  const Json before = memory("github/wf/push/gh");
  // Stays in force for each compare, unlike fail_next, which affects one answer.
  peer.fail_compare_with(500);
  std::vector<std::string> failures;
  // The checks are 1 ms apart, so it's their number that decides, not the time passed. The third
  // hands the push on without its commits, so that a lasting failure can't hold back later pushes.
  for (int i = 0; i < 3; ++i) {
    auto items = w.poll(kNow + 1000 + i);
    if (!items) failures.push_back(items.error().message);
    else {
      ASSERT_EQ(items->size(), 1u);
      EXPECT_TRUE((*items)[0]["compareError"].get<std::string>().starts_with("GitHub couldn't compare these pushes"));
    }
  }
  EXPECT_EQ(failures.size(), 2u);  // the first two checks fail and keep the memory
  // The third check moves the memory past this push.
  EXPECT_NE(memory("github/wf/push/gh"), before);
}

TEST_F(GitHubPeerTest, PushTriggerRunsAndAccessExplanations) {
  peer.open_issue("acme/web", "x");
  peer.push("acme/web", entry("push", 1, 2));
  peer.push("acme/web", entry("force_push", 2, 3));
  peer.set_compare("acme/web", sha(1) + "..." + sha(2), {{"status", "ahead"}, {"commits", {commit(2)}}});
  // A run takes the latest push the settings allow. The newest is a force push, which is turned
  // off here, so the one from 1 to 2 is used.
  auto latest = run(run_push_trigger, {{"repo", "acme/web"}, {"forcePushes", false}});
  Json item = output(latest);
  EXPECT_EQ(item["pushes"][0]["after"], sha(2));  // the force push is passed over
  // Running again takes the pushes recorded in the earlier item and describes them anew, whatever
  // has been pushed since.
  const Json again = output(run(run_push_trigger, {{"repo", "acme/web"}}, Json{{"runAgain", item}}));
  EXPECT_EQ(again["runAgain"], true);
  EXPECT_EQ(again["commitCount"], 1);
  // The earlier item has no pushes, so there is nothing to describe, and the run fails instead of
  // taking the latest push.
  EXPECT_EQ(failure_text(run(run_push_trigger, {{"repo", "acme/web"}}, Json{{"runAgain", {{"repo", "acme/web"}}}})),
            "Run history doesn't say which pushes this run had.");
  // Input without "runAgain" is handed on as it is.
  EXPECT_EQ(output(run(run_push_trigger, {{"repo", "acme/web"}}, Json{{"x", 1}})), Json({{"x", 1}}));

  // A branch name git refuses is never sent.
  peer.clear_log();
  PushWatch odd({{"repo", "acme/web"}, {"branch", "../x"}}, "wf/odd", std::string("gh"), host);
  EXPECT_FALSE(odd.poll(kNow));
  for (const auto& t : peer.targets()) EXPECT_EQ(t.find("/branches/"), std::string::npos) << t;

  // The advice depends on the status and on what kind of token it is. A list of scopes without
  // "repo" explains a 404. With "repo" present the token itself is enough, so a 403 points to the
  // organization that owns the repository.
  struct Case {
    std::uint16_t status;
    const char* scopes;  // none: a fine-grained token
    const char* starts;
  } cases[] = {
      {404, nullptr, "GitHub has no repository acme/none that this token can read. If it exists, edit the fine-grained"},
      {404, "read:org, repo , gist", "GitHub has no repository acme/none that this token can read. The token may read"},
      {404, "public_repo", "GitHub has no repository acme/none that this token can read. If it's private, the token"},
      {403, nullptr, "This GitHub token isn't allowed to read acme/none. Give it Contents: read"},
      {403, "repo", "This GitHub token isn't allowed to read acme/none. If an organization owns it"},
  };
  for (const auto& c : cases) {
    // The peer keeps its scopes from one case to the next, so a case without any has to clear
    // them.
    if (c.scopes) peer.set_scopes(c.scopes);
    engine::ApiError e = engine::ApiError::plain("Not Found", c.status);
    // A fine-grained token's /user answer has no scopes header: the peer leaves it out when empty.
    if (!c.scopes) peer.set_scopes("");
    const auto explained = explain_repo_access(*host, "gh", e, "acme/none");
    EXPECT_TRUE(explained.message.starts_with(c.starts)) << explained.message;
    // Just the message is rewritten; the status stays, for callers that decide by it.
    EXPECT_EQ(explained.status, c.status);
  }
  // A rate limit also comes as a 403 but has nothing to do with access, so its message is left as
  // it is.
  EXPECT_EQ(explain_repo_access(*host, "gh", engine::ApiError::plain("API rate limit exceeded", 403), "a/b").message,
            "API rate limit exceeded");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::github
