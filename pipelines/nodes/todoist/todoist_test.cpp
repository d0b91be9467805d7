// Todoist's shared readers, and its request road and paging against our TLS Todoist peer through
// the real accounts service, keychain and store.
#include "pipelines/nodes/todoist/todoist.h"
#include "pipelines/nodes/todoist/actions.h"
#include "pipelines/nodes/todoist/followup.h"
#include "pipelines/nodes/todoist/lookups.h"
#include "pipelines/nodes/todoist/status.h"
#include "pipelines/nodes/todoist/trigger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/http.h"
#include "core/local_time.h"
#include "core/runtime.h"
#include "core/time.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/todoist_pages_check.h"
#include "tests/support/todoist_peer.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::todoist {
namespace {

// In milliseconds, 2027-01-15T08:00:00Z. The time windows and ages expected below are worked out
// from it.
constexpr std::uint64_t kNow = 1'800'000'000'000;
// The parse result is used unchecked, so the text must be a valid timestamp.
std::int64_t at(const char* text) { return *core::parse_timestamp_ms(text); }

TEST(TodoistRefs, LinksAndIds) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // In a link with a slug the ID is what follows the last dash, so a link ending in a dash has
  // none. The text of 41 letters is one past the longest ID, and the accented letter fails because
  // only ASCII letters and digits count.
  const Case cases[] = {
      {"https://app.todoist.com/app/task/buy-milk-6X4Vw2Hfmg73Q2XR?x=1", "6X4Vw2Hfmg73Q2XR"},
      {"https://app.todoist.com/app/task/6X4Vw2Hfmg73Q2XR/", "6X4Vw2Hfmg73Q2XR"},
      {"https://todoist.com/showTask?id=12345&sync_id=9", "12345"},
      {"https://todoist.com/showTask?id=&x", std::nullopt},
      {"  6X4Vw2Hfmg73Q2XR  ", "6X4Vw2Hfmg73Q2XR"},
      {std::string(41, 'a'), std::nullopt},
      {"", std::nullopt},
      {"has space", std::nullopt},
      {"under_score", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"https://app.todoist.com/app/task/buy-milk-", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_todoist_task_ref(c.text), c.id) << c.text;

  const Json item = {{"service", "todoist"}, {"id", "T1"}};
  // A setting of one space counts as blank, so the task comes from the item.
  EXPECT_EQ(todoist_task_for_step({{"task", " "}}, item), "T1");
  EXPECT_EQ(todoist_task_for_step({}, {{"service", "asana"}, {"id", "1"}}).error().message,
            "There's no Todoist task here. Connect this after a Todoist trigger or Create task.");
  // Of the 90 marks the first 80 are kept and an ellipsis shows the cut. The input is null here,
  // which does no harm because the setting isn't blank.
  EXPECT_EQ(todoist_task_for_step({{"task", std::string(90, '!')}}, nullptr).error().message,
            "“" + std::string(80, '!') + "…” isn't a Todoist task link or ID.");
  // The setting holds only a placeholder. It has to be rendered first, and the link it gives is
  // then read down to the ID after the dash.
  EXPECT_EQ(todoist_task_for_step({{"task", "{{link}}"}}, {{"link", "https://app.todoist.com/app/task/x-T9"}}), "T9");

  Json task = todoist_task_item({{"id", "T1"}, {"content", "Buy milk"}, {"checked", true}, {"priority", 4},
                                 {"project_id", "P1"}, {"added_at", "2026-10-01T00:00:00Z"}},
                                "Home", "new");
  // A task without a due date gives empty text in both due members, but a missing completion time
  // gives null. Templates that use these members see that difference.
  EXPECT_EQ(task["due"], "");
  EXPECT_EQ(task["dueOn"], "");
  EXPECT_EQ(task["completedAt"], nullptr);
  EXPECT_EQ(task["completed"], true);
  EXPECT_EQ(task["url"], "https://app.todoist.com/app/task/T1");
  EXPECT_EQ(task["service"], "todoist");
  // Even a task with nothing but a due date makes an item, since each missing member has a
  // fallback.
  EXPECT_EQ(todoist_task_item({{"due", {{"date", "2026-10-30"}}}}, "", "completed")["dueOn"], "2026-10-30");
}

// Sends the steps' requests over real TLS to a peer in this process. A step calls the test host,
// the host passes the request to the accounts service, and that finds the account in the store and
// its token in the keychain. The peer records what arrives, so tests can check both the outcome
// and the traffic. A test fills the peer first, then runs the step.
class TodoistPeerTest : public ::testing::Test {
 protected:
  TodoistPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const test::HttpExchange& x) { return peer.handle(x); }),
        scoped([this](core::Endpoints& e) {
          e.todoist_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = keychain;
    // The client is made in the constructor's body, when the runtime member, declared further
    // down, already exists.
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "td";
    a.provider = "todoist";
    a.subject = "u1";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    EXPECT_TRUE(auth::save_account(*shared, a));
    // The token is kept in the keychain under a name made from the account's ID, apart from the
    // account row in the store. Both are needed for a request to go out.
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id),
                              R"({"clientId":"personal-access-token","accessToken":"td-tok"})"));
    // The host's call is synchronous and the accounts service is not, so the runtime blocks until
    // the answer is there. The time passed is kNow, which keeps the real clock out of it.
    host.on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
  }
  // Approves each card at once. The request is copied into the list before any edit, so a test
  // sees the card as it was asked, while the step gets the data after edit_card has changed it.
  void answer_cards() {
    host.on_notify_approval = [this](registry::ApprovalRequest r) {
      asked.push_back(r);
      if (edit_card) edit_card(r.data);
      return registry::ApprovalDecision::approved(r.data);
    };
  }
  // The client uses the runtime, and members are destroyed in reverse order, so the runtime goes
  // before the accounts context that holds the client. Dropping the client here lets it go while
  // its runtime still lives.
  ~TodoistPeerTest() override { accounts->http.reset(); }

  // Runs a step's function directly, with fixed run facts and kNow as the time. An empty account
  // stands for a step that has none chosen.
  registry::StepOutcome run(registry::RunFunction fn, const Json& settings, const Json& input = nullptr,
                            registry::DryRun testing = registry::DryRun::No, std::string account = "td") {
    registry::StepContext c{std::move(account), host, "n1", static_cast<std::int64_t>(kNow), info, hidden, 0,
                            testing};
    return fn(c, settings, input);
  }
  // A failed step marks the test as failed with the step's own message, then gives null, so the
  // test goes on to its other checks instead of stopping here.
  static Json output(const registry::StepOutcome& o) {
    if (auto* f = std::get_if<registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&o);
    return out ? out->value : Json();
  }
  // Gives a fixed text when the step did not fail, so a comparison with an expected message fails
  // readably instead of reading a missing value.
  static std::string failure(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? f->error.message : "(no failure)";
  }

  // The order of these members matters, since they are built from the top down: the store needs
  // the folder, the server needs the authority and the peer, and the endpoints need the running
  // server.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::TodoistPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  // Declared after the accounts context and so destroyed before it, which is why the destructor
  // lets go of the HTTP client first.
  core::Runtime runtime{2, 1};
  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "Tasks", "t"};
  std::vector<std::string> hidden;
  // The approval cards in the order they were asked, filled once answer_cards has been called.
  std::vector<registry::ApprovalRequest> asked;
  std::function<void(Json&)> edit_card;
};

// Checks the sort of sections, which projects are kept, and how each reader ends its paging.
TEST_F(TodoistPeerTest, SectionsInOrderProjectsAndPagingLimits) {
  // The null key reads as empty text and comes first whatever its order of 5. Among the three with
  // key a, the orders -1, 1.5 and 2 count as -1, 0 and 2. The key b comes last although its order
  // is 1, because the key is compared first.
  for (auto [id, key, order] : {std::tuple{"s-b", Json("b"), Json(1)}, std::tuple{"s-empty", Json(nullptr), Json(5)},
                                std::tuple{"s-a2", Json("a"), Json(2)}, std::tuple{"s-a1", Json("a"), Json(1.5)},
                                std::tuple{"s-a0", Json("a"), Json(-1)}})
    peer.add_section("P1", {{"id", id}, {"order_key", key}, {"section_order", order}});
  auto sections = todoist_sections(host, "td", "P1");
  ASSERT_TRUE(sections) << sections.error().message;
  std::vector<std::string> ids;
  for (const Json& s : *sections) ids.push_back(s["id"]);
  // Fractional orders count as 0; equal keys keep Todoist's order.
  EXPECT_EQ(ids, (std::vector<std::string>{"s-empty", "s-a0", "s-a1", "s-a2", "s-b"}));
  // Five sections arrive two to a page, so pages of 2, 2 and 1 take three requests.
  EXPECT_EQ(peer.targets().size(), 3u);
  // The limit comes first, then the caller's own pairs, then the cursor from the page before.
  EXPECT_EQ(peer.targets()[1], "GET /api/v1/sections?limit=200&project_id=P1&cursor=2");

  peer.add_project({{"id", "P1"}, {"name", "Home"}});
  peer.add_project({{"id", 7}, {"name", "no text id"}});
  peer.add_project({{"id", "P2"}});
  auto projects = todoist_projects(host, "td");
  ASSERT_TRUE(projects);
  // The project whose ID is a number is left out, as an ID must be text. The one without a name
  // stays, with an empty name.
  EXPECT_EQ(*projects, (std::vector<std::pair<std::string, std::string>>{{"P1", "Home"}, {"P2", ""}}));

  // An empty cursor ends section paging but goes on for projects; never more than ten requests.
  peer.set_endless_cursor("");
  peer.clear_log();
  ASSERT_TRUE(todoist_sections(host, "td", "P1"));
  EXPECT_EQ(peer.targets().size(), 1u);
  peer.clear_log();
  ASSERT_TRUE(todoist_projects(host, "td"));
  EXPECT_EQ(peer.targets().size(), 10u);
  peer.set_endless_cursor("more");
  peer.clear_log();
  // The wanted number is far beyond what comes back, so only the cap on requests can end this
  // loop.
  ASSERT_TRUE(todoist_list_all(host, "td", "sections", {{"project_id", "none"}}, "results", 1'000'000));
  EXPECT_EQ(peer.targets().size(), 10u);
}

// Each 429 keeps its status and stays retryable. What differs is whether it names a wait, which
// depends on retry_after being in the body.
TEST_F(TodoistPeerTest, SlowDownAnswersBecomeWaits) {
  struct Case {
    std::string body;
    bool wait;
    std::uint64_t ms;
  };
  // A delay of 0.2 seconds is raised to the least wait of one second, 5 seconds become 5000 ms,
  // and a body without a delay leaves the error plain.
  const Case cases[] = {{R"({"error":"slow","error_extra":{"retry_after":0.2}})", true, 1000},
                        {R"({"error":"slow","error_extra":{"retry_after":5}})", true, 5000},
                        {R"({"error":"slow"})", false, 0}};
  for (const Case& c : cases) {
    // Queues one failure, which the next request gets in place of its normal answer.
    peer.fail_next({429, c.body});
    engine::ApiRequest r;
    r.path = "projects";
    auto answer = todoist_call(host, "td", r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().status, 429);
    EXPECT_EQ(answer.error().kind == engine::ApiErrorKind::Wait, c.wait) << c.body;
    if (c.wait) {
      EXPECT_EQ(answer.error().wait_ms, c.ms);
    }
    EXPECT_TRUE(engine::step_error_from_api(answer.error()).retryable);
  }
}

TEST_F(TodoistPeerTest, CreateTaskBodiesProjectsAndTestRuns) {
  peer.add_project({{"id", "P0"}, {"name", "Inbox"}});
  // Two projects whose names differ only in case. The setting is matched without regard to case or
  // outer spaces, and the first one listed wins, so P1 is expected and not P2.
  peer.add_project({{"id", "P1"}, {"name", "Work"}});
  peer.add_project({{"id", "P2"}, {"name", "work"}});
  struct Case {
    Json settings;
    Json body;  // what Todoist is sent
    std::string project;
  };
  const Case cases[] = {
      {{{"title", " Call {{who}} "}, {"priority", "p1"}},
       {{"content", "Call Marit"}, {"priority", 4}}, ""},
      {{{"title", "x"}, {"priority", "p2"}, {"notes", "   "}, {"due", " {{when}} "}},
       {{"content", "x"}, {"priority", 3}, {"due_string", "tomorrow 9am"}}, ""},
      {{{"title", "x"}, {"priority", "p3"}, {"notes", " for {{who}} "}, {"project", " WORK "}},
       {{"content", "x"}, {"priority", 2}, {"description", " for Marit "}, {"project_id", "P1"}}, " WORK "},
      {{{"title", "x"}, {"priority", "urgent"}}, {{"content", "x"}, {"priority", 1}}, ""},
      {{{"title", "x"}, {"priority", 1}}, {{"content", "x"}, {"priority", 1}}, ""},
      {{{"title", "x"}}, {{"content", "x"}, {"priority", 1}}, ""},
  };
  const Json input = {{"who", "Marit"}, {"when", "tomorrow 9am"}};
  for (const Case& c : cases) {
    const Json out = output(run(todoist_create_task_run, c.settings, input));
    ASSERT_FALSE(peer.created().empty());
    // Compares the whole body, so a member sent without need, such as an empty description, fails
    // the case too.
    EXPECT_EQ(peer.created().back(), c.body) << c.settings.dump();
    EXPECT_EQ(out["change"], "new");
    EXPECT_EQ(out["service"], "todoist");
    EXPECT_EQ(out["project"], c.project);
    EXPECT_EQ(out["name"], c.body["content"]);
  }
  const std::size_t made = peer.created().size();

  // Nothing reaches Todoist from a blank name, a missing project or a test run.
  EXPECT_EQ(failure(run(todoist_create_task_run, {{"title", "{{subject}}"}}, input)), "The task is empty.");
  // The check before a run sees a placeholder and can't know that it will render to nothing, so it
  // reports no problem. The run itself finds the empty title. A title of spaces is caught by the
  // check already.
  EXPECT_EQ(todoist_create_task_check({{"title", "{{subject}}"}}), std::vector<std::string>{});
  EXPECT_EQ(todoist_create_task_check({{"title", "  "}}), std::vector<std::string>{"Task is empty"});
  peer.clear_log();
  auto missing = run(todoist_create_task_run, {{"title", "x"}, {"project", " Garden "}}, input);
  EXPECT_EQ(failure(missing), "There's no Todoist project called “Garden”.");
  // Trying again can't make the project appear, so the failure is final.
  EXPECT_FALSE(std::get<registry::StepFailed>(missing).error.retryable);
  EXPECT_EQ(failure(run(todoist_create_task_run, {{"title", "x"}}, input, registry::DryRun::No, "")),
            "Choose a Todoist account in this step's settings, or put it after a Todoist trigger.");
  // Taken after the failed project search, to show that the test run below makes no request at
  // all.
  const std::size_t lookups = peer.targets().size();
  const Json dry = output(run(todoist_create_task_run, {{"title", "x"}, {"project", "Work"}}, input,
                              registry::DryRun::Yes));
  // A test run doesn't look the project up, so the body it shows has no project_id although the
  // settings name a project.
  EXPECT_EQ(dry, Json({{"dryRun", true}, {"wouldCreate", {{"content", "x"}, {"priority", 1}}}}));
  EXPECT_EQ(peer.targets().size(), lookups);
  EXPECT_EQ(peer.created().size(), made);

  // A send that got no answer is not sent again on its own: the task may have been made.
  peer.fail_next({500, R"({"error":"boom"})"});
  auto failed = run(todoist_create_task_run, {{"title", "x"}}, input);
  EXPECT_NE(failure(failed), "(no failure)");
  EXPECT_TRUE(std::get<registry::StepFailed>(failed).error.retryable);
}

// The step works on the task in its input and hands that same item on with two members changed, so
// later steps still have the rest.
TEST_F(TodoistPeerTest, CompleteTaskClosesTheTaskFromTheStepBefore) {
  const Json item = {{"service", "todoist"}, {"id", "T42"}, {"name", "Buy milk"}, {"completed", false},
                     {"change", "new"}};
  const Json out = output(run(todoist_complete_task_run, {}, item));
  EXPECT_EQ(peer.closed(), std::vector<std::string>{"T42"});
  Json expected = item;
  expected["completed"] = true;
  expected["change"] = "completed";
  EXPECT_EQ(out, expected);

  // The test run names the task it would close. The count at the end of this test shows that it
  // closed nothing.
  EXPECT_EQ(output(run(todoist_complete_task_run, {}, item, registry::DryRun::Yes)),
            Json({{"dryRun", true}, {"wouldComplete", "T42"}}));
  const Json not_todoist[] = {{{"service", "asana"}, {"id", "1201"}}, {{"service", "todoist"}, {"id", 42}}, nullptr};
  for (const Json& input : not_todoist)
    EXPECT_EQ(failure(run(todoist_complete_task_run, {}, input)),
              "There's no Todoist task here. Connect this after a Todoist trigger or Create task.");
  EXPECT_EQ(peer.closed().size(), 1u);
}

// Checks who is mentioned and notified for each kind of task, that the step remembers its own
// comments, and when a confirmation card is asked or stops the post.
TEST_F(TodoistPeerTest, CommentsWithMentionsOwnIdsAndTheCard) {
  answer_cards();
  // The tasks differ in what is known of their people: T1 has a known person, T2 nobody, T3
  // someone outside the project, T4 a project whose people can't be read. T5 is found only among
  // completed tasks.
  peer.add_task({{"id", "T1"}, {"project_id", "P1"}, {"responsible_uid", "12345"}});
  peer.add_task({{"id", "T2"}, {"project_id", "P1"}});
  peer.add_task({{"id", "T3"}, {"project_id", "P1"}, {"responsible_uid", "u-77"}});
  peer.add_task({{"id", "T4"}, {"project_id", "P9"}, {"responsible_uid", "12345"}});
  peer.add_done({{"id", "T5"}, {"project_id", "P1"}, {"responsible_uid", "12345"}});
  // The second person has a number as ID and is passed over, which is why mentioning everyone on
  // T1 names one person only.
  peer.set_collaborators("P1", {{{"id", "12345"}, {"name", "Zir Ruru"}}, {{"id", 9}, {"name", "no text id"}}});
  struct Case {
    std::string task;
    std::string mention;
    std::string content;     // what Todoist is sent
    Json notify;             // "uids_to_notify", null for none
    Json mentioned;
    bool note;
  };
  // An ID made of digits is sent as a number, so 12345 has no quotes, while u-77 stays text. A
  // person without a known name is still notified but not written into the comment, and is listed
  // with an empty name. The note appears when a mention was asked for and nobody could be found.
  const Case cases[] = {
      {"T1", "none", "Done, see {{doc}}", nullptr, Json::array(), false},
      {"T1", "everyone", "@Zir Ruru Done, see {{doc}}", {12345}, {"Zir Ruru"}, false},
      {"T1", "first", "@Zir Ruru Done, see {{doc}}", {12345}, {"Zir Ruru"}, false},
      {"T2", "first", "Done, see {{doc}}", nullptr, Json::array(), true},
      // Not among the project's people: notified, named by nobody.
      {"T3", "first", "Done, see {{doc}}", {"u-77"}, {""}, false},
      // People out of reach (403) count as nobody known; a task that isn't there has nobody.
      {"T4", "first", "Done, see {{doc}}", {12345}, {""}, false},
      {"T5", "first", "@Zir Ruru Done, see {{doc}}", {12345}, {"Zir Ruru"}, false},
      {"T6", "first", "Done, see {{doc}}", nullptr, Json::array(), true},
  };
  for (const Case& c : cases) {
    const Json out = output(run(todoist_comment_run, {{"task", c.task}, {"text", "Done, see {{doc}}"},
                                                      {"mention", c.mention}, {"confirm", true}},
                                {{"doc", "{{doc}}"}}));
    ASSERT_FALSE(peer.comments().empty());
    const Json sent = peer.comments().back();
    std::string want = c.content;
    EXPECT_EQ(sent["task_id"], c.task);
    EXPECT_EQ(sent["content"], want) << c.task << " " << c.mention;
    // A missing uids_to_notify is read as null, so the cases can tell no list from a list with
    // people.
    EXPECT_EQ(sent.contains("uids_to_notify") ? sent["uids_to_notify"] : Json(), c.notify) << c.task;
    EXPECT_EQ(out["mentioned"], c.mentioned) << c.task;
    EXPECT_EQ(out.contains("mentionNote"), c.note) << c.task;
    EXPECT_EQ(out["commented"], true);
    EXPECT_EQ(out["taskId"], c.task);
    ASSERT_TRUE(out["commentId"].is_string()) << out.dump();
    // The step records the ID of what it posted, so that its own comments can be told from other
    // people's.
    EXPECT_TRUE(trackers::is_own_comment(host, "todoist", out["commentId"].get<std::string>()));
  }
  // The search among completed tasks covers 89 days back and one minute ahead: from
  // 2026-10-18T08:00:00Z to 2027-01-15T08:01:00Z.
  EXPECT_EQ(peer.completed_queries().front(),
            todoist_time_text(static_cast<std::int64_t>(kNow) - 89 * 86'400'000LL) + " " +
                todoist_time_text(static_cast<std::int64_t>(kNow) + 60'000));
  // Names read while resolving mentions stay in the people cache, under the account and the
  // person's ID.
  EXPECT_EQ(todoist_people_cache().name_of("td", "12345"), "Zir Ruru");
  EXPECT_TRUE(todoist_people_cache().knows_account("td"));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].title, "Post this comment in Todoist?");
  // The link is a function of the card's data, so it is called here with empty data to get its
  // address.
  EXPECT_EQ((*asked[0].link)(Json()), core::endpoints()->todoist_web + "/app/task/T1");

  // The task from the step before; a card emptied by the user posts nothing; without "confirm"
  // it posts at once.
  const std::size_t sent = peer.comments().size();
  const std::size_t cards = asked.size();
  (void)output(run(todoist_comment_run, {{"text", "x"}}, {{"service", "todoist"}, {"id", "T2"}}));
  // No new card, as this run's settings don't ask for confirmation.
  EXPECT_EQ(asked.size(), cards);
  EXPECT_EQ(peer.comments().back()["task_id"], "T2");
  // Stands for a user who clears the text on the card. The text is judged again after approval, so
  // the approved but blank comment is not posted.
  edit_card = [](Json& data) { data["text"] = " "; };
  EXPECT_EQ(failure(run(todoist_comment_run, {{"task", "T1"}, {"text", "x"}, {"confirm", true}})),
            "The comment is empty.");
  EXPECT_EQ(failure(run(todoist_comment_run, {{"task", "T1"}, {"text", "{{none}} "}})), "The comment is empty.");
  EXPECT_EQ(failure(run(todoist_comment_run, {{"task", "x y"}, {"text", "x"}})),
            "“x y” isn't a Todoist task link or ID.");
  EXPECT_EQ(peer.comments().size(), sent + 1);

  // A task given as a placeholder can't be judged before the run and passes the check. Plain text
  // that is no link or ID is reported.
  EXPECT_EQ(todoist_comment_check({{"task", "{{link}}"}, {"text", "x"}}), std::vector<std::string>{});
  EXPECT_EQ(todoist_comment_check({{"task", "not a task"}, {"text", " "}}),
            (std::vector<std::string>{"Comment is empty", "Task isn't a Todoist task link or ID"}));
}

// Adds the task trigger's poll to the fixture. What a poll must remember is kept in the host's
// cursors, so these tests drive it with queued sync answers and read that memory back.
class TodoistTriggerTest : public TodoistPeerTest {
 protected:
  // A new poll for every check, as the engine makes one whenever it sets the triggers up.
  engine::TriggerItems check(const Json& settings, std::uint64_t now) {
    TodoistTaskPoll poll(settings, "wf/t", std::string("td"), shared_host);
    return poll.poll(now);
  }
  // An open task in P1 with the time it was added given in milliseconds. Members in extra replace
  // the ones set here, for example to complete the task or move it to another project.
  static Json task(const std::string& id, const std::string& name, std::uint64_t added, Json extra = Json::object()) {
    Json t = {{"id", id}, {"content", name}, {"project_id", "P1"}, {"checked", false},
              {"added_at", core::format_utc_ms(static_cast<std::int64_t>(added))}};
    t.update(extra);
    return t;
  }
  // A failed check marks the test as failed and gives an empty list. A test that expects no items
  // can therefore not pass by way of an error.
  std::vector<std::string> ids(const engine::TriggerItems& items) {
    std::vector<std::string> out;
    if (!items) ADD_FAILURE() << items.error().message;
    else
      for (const Json& i : *items) out.push_back(i["id"]);
    return out;
  }
  // The poll wants shared ownership, but the host is a member of the fixture. The empty deleter
  // keeps the pointer from destroying it a second time.
  std::shared_ptr<engine::PipelineHost> shared_host{&host, [](engine::PipelineHost*) {}};
};

// Walks one stored memory through successive syncs: a silent first one, new tasks with and without
// a title filter, completed tasks in one project, and a burst larger than one check may start.
TEST_F(TodoistTriggerTest, FirstSyncIsSilentThenNewAndCompletedTasks) {
  constexpr std::uint64_t kMin = 60'000;
  peer.queue_sync({{"sync_token", "s1"}, {"items", {task("OLD", "Old", kNow - kMin)}}});
  EXPECT_TRUE(ids(check({}, kNow)).empty());
  // The memory's name joins the service, the poll's own key and the account. The old task starts
  // nothing and isn't listed as seen either; only the token and the time are kept.
  EXPECT_EQ(Json::parse(host.cursors()["todoist/wf/t/td"]), Json({{"token", "s1"}, {"at", kNow}, {"seen", Json::array()}}));
  // The star asks for a full sync, as there is no token yet. Finding the text at position 0 means
  // the request body begins with it.
  EXPECT_EQ(peer.syncs().back().rfind("sync_token=*&", 0), 0u) << peer.syncs().back();

  // Five minutes after the first check. A was added five minutes before that first check and still
  // counts, while B, eleven minutes before it, is too old. A late arrival thus has some room, but
  // a limited one.
  const std::uint64_t next = kNow + 5 * kMin;
  peer.queue_sync({{"sync_token", "s2"},
                   {"items",
                    {task("A", "Pay the INVOICE", kNow - 5 * kMin), task("B", "too old", kNow - 11 * kMin),
                     task("C", "deleted", kNow, {{"is_deleted", true}}), task("D", "Pay the bill", kNow),
                     task("E", "invoice elsewhere", kNow, {{"project_id", "P2"}})}}});
  // The filter is trimmed and ignores case, so it finds INVOICE. E is in another project and still
  // counts, because these settings name none. C is left out as deleted.
  EXPECT_EQ(ids(check({{"titleContains", " Invoice "}}, next)), (std::vector<std::string>{"A", "E"}));
  // The token saved by the first check is sent by this one, although a new poll object makes the
  // request.
  EXPECT_NE(peer.syncs().back().find("sync_token=s1"), std::string::npos);
  // Seen once, never again; the bill, filtered out, was not remembered.
  peer.queue_sync({{"sync_token", "s3"}, {"items", {task("A", "Pay the INVOICE", next), task("D", "Pay the bill", next)}}});
  // A is remembered from the check before. D was only filtered out then, so it starts now that no
  // filter is set.
  EXPECT_EQ(ids(check({}, next + kMin)), std::vector<std::string>{"D"});

  // Completed tasks, in one project found by name.
  peer.add_project({{"id", "P1"}, {"name", "Home"}});
  peer.queue_sync({{"sync_token", "s4"},
                   {"items",
                    {task("A", "Pay the INVOICE", kNow, {{"checked", true}, {"completed_at", core::format_utc_ms(next)}}),
                     task("F", "open", next),
                     task("G", "done elsewhere", kNow, {{"checked", true}, {"project_id", "P2"},
                                                        {"completed_at", core::format_utc_ms(next)}})}}});
  // A has already started as a new task, and its completion still counts as a separate event. F is
  // left out because it is open, G because it is in P2.
  const auto done = check({{"when", "completed"}, {"project", "home"}}, next + 2 * kMin);
  EXPECT_EQ(ids(done), std::vector<std::string>{"A"});
  EXPECT_EQ((*done)[0]["change"], "completed");
  EXPECT_EQ((*done)[0]["project"], "home");

  // 30 at once start the last 25; the first five never come later.
  Json many = Json::array();
  for (int i = 0; i < 30; ++i) many.push_back(task("M" + std::to_string(i), "m", next));
  peer.queue_sync({{"sync_token", "s5"}, {"items", many}});
  const auto burst = ids(check({}, next + 3 * kMin));
  ASSERT_EQ(burst.size(), 25u);
  // M0 to M4 are dropped and M5 to M29 start.
  EXPECT_EQ(burst.front(), "M5");
  // The same 30 tasks again start nothing, so the five that were dropped must have been remembered
  // as well.
  peer.queue_sync({{"sync_token", "s6"}, {"items", many}});
  EXPECT_TRUE(ids(check({}, next + 4 * kMin)).empty());
}

// Checks how long a slow-down answer holds the poll back, that no request goes out meanwhile, and
// that a failed check leaves the stored memory in place. The end covers the trigger run by hand.
TEST_F(TodoistTriggerTest, SlowDownsHoldTheChecksAndFailuresKeepTheMemory) {
  peer.queue_sync({{"sync_token", "s1"}, {"items", Json::array()}});
  ASSERT_TRUE(check({}, kNow));
  const std::string memory = host.cursors()["todoist/wf/t/td"];
  struct Case {
    std::string body;
    std::uint64_t hold;
  };
  // Two hours are held as asked: 7200 seconds are 7,200,000 ms. Three days, 259200 seconds, are
  // cut to one day. An answer without a delay holds for one minute.
  const Case cases[] = {{R"({"error":"slow","error_extra":{"retry_after":7200}})", 7'200'000},
                        {R"({"error":"slow","error_extra":{"retry_after":259200}})", 86'400'000},
                        {R"({"error":"slow"})", 60'000}};
  for (const Case& c : cases) {
    // One poll object serves the whole case, because the hold is read from the object itself
    // through retry_at.
    TodoistTaskPoll poll({}, "wf/t", std::string("td"), shared_host);
    peer.fail_next({429, c.body});
    auto first = poll.poll(kNow);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message.rfind("Todoist asked Talvick to slow down: ", 0), 0u) << first.error().message;
    EXPECT_EQ(poll.retry_at(), kNow + c.hold) << c.body;
    peer.clear_log();
    EXPECT_FALSE(poll.poll(kNow + c.hold - 1));
    EXPECT_TRUE(peer.targets().empty());
    EXPECT_TRUE(poll.poll(kNow + c.hold)) << c.body;
  }
  peer.fail_next({500, R"({"error":"boom"})"});
  EXPECT_FALSE(check({}, kNow + 1));
  // The token comes from the last check that succeeded, at the end of a hold. The failed check
  // just above has not replaced it.
  EXPECT_EQ(Json::parse(host.cursors()["todoist/wf/t/td"])["token"], "quiet");

  // A run by hand takes the last of the active tasks; a trigger's item passes through.
  peer.add_task(task("T1", "first", kNow, {{"responsible_uid", "u2"}}));
  peer.add_task(task("T2", "second", kNow, {{"responsible_uid", "u1"}}));
  // T2 is the task whose responsible person is u1, the subject of the fixture's account.
  const Json mine = output(run(todoist_task_trigger_run, {{"onlyMine", true}}));
  EXPECT_EQ(mine["id"], "T2") << mine.dump() << peer.targets().back();
  // An input that is there is handed on unchanged, even one with nothing but an ID.
  EXPECT_EQ(output(run(todoist_task_trigger_run, {}, {{"id", "X"}})), Json({{"id", "X"}}));
  EXPECT_EQ(failure(run(todoist_task_trigger_run, {{"project", "Nowhere"}})),
            "There's no Todoist project called “Nowhere”.");
  EXPECT_EQ(failure(run(todoist_task_trigger_run, {}, nullptr, registry::DryRun::No, "")),
            "Connect this trigger to a Todoist account.");
}

TEST(TodoistLookups, UserIdsTimesAndPeople) {
  struct Case {
    std::string id;
    Json value;
  };
  // Text is sent as a number only when all of it reads as a signed 64-bit integer; one leading
  // plus is allowed. The largest such value still converts, the next one up stays text, and so do
  // a double sign, a bare plus and empty text.
  const Case cases[] = {{"12345", 12345},
                        {"+7", 7},
                        {"-3", -3},
                        {"9223372036854775807", 9223372036854775807LL},
                        {"9223372036854775808", "9223372036854775808"},
                        {"+-5", "+-5"},
                        {"12a", "12a"},
                        {"", ""},
                        {"+", "+"}};
  for (const Case& c : cases) EXPECT_EQ(todoist_uid_value(c.id), c.value) << c.id;
  // The 999 milliseconds are cut off, not rounded up to the next second.
  EXPECT_EQ(todoist_time_text(1'793'100'600'999), "2026-10-27T11:30:00Z");
  EXPECT_EQ(todoist_time_text(0), "1970-01-01T00:00:00Z");
  const std::vector<TrackerPerson> people = {{"1", "A", std::nullopt}, {"2", "B", std::nullopt}};
  EXPECT_EQ(todoist_person_by_id(people, "2").name, "B");
  // An ID nobody has gives a person with that ID and an empty name, so the ID isn't lost.
  EXPECT_EQ(todoist_person_by_id(people, "3").name, "");
  EXPECT_EQ(todoist_person_by_id(people, "3").id, "3");
}

// Fixes the order, defaults and flags of the steps, so a change to the catalog that users would
// notice fails here.
TEST(TodoistCatalog, ProviderAccountAndTheTaskSteps) {
  auto types = todoist_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"todoist.provider", "todoist.account", "todoist.trigger.task",
                                                 "todoist.action.create_task",
                                                 "todoist.action.complete_task", "todoist.action.comment"}));
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "todoist");
    // A step freshly added to a pipeline starts with its defaults, so they have to satisfy its own
    // settings schema.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
  }
  ASSERT_TRUE(types[2].check_schedule);
  // 300,000 ms, so tasks are looked for every five minutes by default.
  EXPECT_EQ(types[2].check_schedule->interval(types[2].default_config), 300'000u);
  EXPECT_EQ(types[2].output_fields.size(), 17u);
  engine::TriggerWatchers watchers;
  add_todoist_watchers(watchers);
  // A trigger type needs a watcher under the same ID, and the two are registered separately.
  EXPECT_NE(watchers.find("todoist.trigger.task"), nullptr);
  // The trigger is taken out, which moves the rest up by one: from here on index 2 is create task,
  // 3 is complete task and 4 is comment.
  types.erase(types.begin() + 2);
  EXPECT_EQ(types[2].scopes, std::vector<std::string_view>{"todoist:api"});
  EXPECT_EQ(types[2].default_config, Json({{"project", ""}, {"title", ""}, {"notes", ""}, {"due", ""},
                                           {"priority", "p4"}, {"retries", 1}}));
  EXPECT_EQ(types[2].output_fields.size(), 17u);
  EXPECT_FALSE(types[2].passes_on);
  EXPECT_TRUE(types[3].passes_on);
  EXPECT_EQ(types[3].default_config, Json({{"retries", 1}}));
  EXPECT_EQ(types[4].default_config, Json({{"task", ""}, {"text", ""}, {"mention", "none"}, {"confirm", true},
                                           {"practice", false}, {"retries", 1}}));
  EXPECT_EQ(types[4].outputs[0].data_type, registry::DataKind::Json);
}

// The file holds the catalog JSON of both Todoist tables and one line break.
// ---------------------------------------------------------------------------------------------
// Set status

class TodoistStatusTest : public TodoistPeerTest {
 protected:
  // Sections are added out of order, so a listing has to sort them. Cards are answered for each
  // test, since a move asks for approval unless the settings say otherwise.
  TodoistStatusTest() {
    answer_cards();
    // In order: To do, (one without an id), Doing, Done.
    peer.add_section("P1", {{"id", "s-done"}, {"name", "Done"}, {"section_order", 4}});
    peer.add_section("P1", {{"id", "s-todo"}, {"name", "To do"}, {"section_order", 1}});
    // This section can't be chosen without an ID, yet it still takes up a place in the order.
    // Doing is therefore at position 2 and not 1.
    peer.add_section("P1", {{"name", "no id"}, {"section_order", 2}});
    peer.add_section("P1", {{"id", "s-doing"}, {"name", "Doing"}, {"section_order", 3}});
  }
  // Takes JSON for project and section, so a case can leave the section null or give a project ID
  // that isn't text. Putting the same ID again moves the task to a new state for the next case.
  void put(const std::string& id, Json project, Json section) {
    peer.add_task({{"id", id}, {"content", "Buy tickets"}, {"project_id", project}, {"section_id", section}});
  }
  registry::StepOutcome move(const Json& settings, const Json& input) {
    registry::StepContext c{std::string("td"), host, "n1", 0, info, hidden, 0, registry::DryRun::No};
    return trackers::set_status_run(mover, c, settings, input);
  }
  TodoistStatusMover mover;
};

// Checks the positions of statuses, the state read for a task in and out of the project, the rule
// against moving backward, and how slow-down answers are treated.
TEST_F(TodoistStatusTest, SectionsInOrderNoSectionFirstAndOnlyInTheProject) {
  const Json settings = {{"project", " P1 "}};
  auto statuses = mover.list_statuses(host, "td", settings);
  ASSERT_TRUE(statuses) << statuses.error().message;
  // Positions are 0, 2 and 3. The gap is the section without an ID, which is counted but not
  // listed.
  EXPECT_EQ(*statuses, (std::vector<TrackerStatus>{{true, 0, "s-todo", "To do"},
                                                   {true, 2, "s-doing", "Doing"},
                                                   {true, 3, "s-done", "Done"}}));
  struct State {
    Json project;
    Json section;
    TrackerStatus state;
    std::size_t requests;
  };
  // No section, whether null or empty text, is position -1, before every section, and needs no
  // section list. A section that is gone has no known position and shows its ID as its name. A
  // task in another project, or with a project ID that isn't text, is outside the order whatever
  // its section.
  const State states[] = {
      // The task, then the sections in the peer's pages of two.
      {"P1", "s-doing", {true, 2, "s-doing", "Doing"}, 3},
      {"P1", nullptr, {true, -1, "", "No section"}, 1},
      {"P1", "", {true, -1, "", "No section"}, 1},
      {"P1", "s-gone", {false, 0, "s-gone", "s-gone"}, 3},
      {"P2", "s-doing", {true, trackers::kOutsideOrder, "", "another project"}, 1},
      {7, nullptr, {true, trackers::kOutsideOrder, "", "another project"}, 1},
  };
  for (const State& c : states) {
    put("T1", c.project, c.section);
    peer.clear_log();
    auto state = mover.fetch_state(host, "td", "T1", settings);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(*state, c.state) << c.section.dump();
    EXPECT_EQ(peer.targets().size(), c.requests) << c.section.dump();
  }

  struct Move {
    Json section;  // where it is
    std::string to;
    Json settings;
    std::optional<std::string> why;
  };
  // By default a task may only go forward. Done is at 3 and Doing at 2, so that move is refused
  // until onlyForward is false. A task that already has the wanted status is left alone and told
  // so.
  const Move moves[] = {
      {nullptr, "s-done", {}, std::nullopt},
      {"s-todo", "s-doing", {}, std::nullopt},
      {"s-done", "s-doing", {}, "It's already Done, which is past Doing, so Talvick left it there."},
      {"s-done", "s-doing", {{"onlyForward", false}}, std::nullopt},
      {"s-doing", "s-doing", {}, "It's already Doing."},
  };
  for (const Move& m : moves) {
    put("T1", "P1", m.section);
    // Neither onlyForward nor confirm is set here, so the cases without settings of their own run
    // with the defaults, and both default to on.
    Json s = {{"project", "P1"}, {"status", m.to}};
    // A case written with empty braces holds null instead of an object, and there is nothing to
    // merge from it.
    if (m.settings.is_object()) s.update(m.settings);
    const auto before = peer.moves().size();
    Json out = output(move(s, {{"id", "T1"}, {"service", "todoist"}}));
    EXPECT_EQ(out["status"]["moved"], !m.why.has_value()) << m.section.dump() << " → " << m.to;
    if (m.why) {
      EXPECT_EQ(out["status"]["why"], *m.why);
      // A task left where it is costs no move request.
      EXPECT_EQ(peer.moves().size(), before);
    } else {
      ASSERT_EQ(peer.moves().size(), before + 1);
      EXPECT_EQ(peer.moves().back(), std::make_pair(std::string("T1"), Json({{"section_id", m.to}})));
      EXPECT_EQ(peer.task("T1")["section_id"], m.to);
    }
  }
  // The last card belongs to the move back to Doing. The case after it, Doing to Doing, asked
  // nothing, because a move that isn't needed is settled before any card.
  EXPECT_EQ(asked.back().title, "Move T1 from Done to Doing?");
  EXPECT_EQ((*asked.back().link)(Json()), "https://app.todoist.com/app/task/T1");
  put("T2", "P2", "s-todo");
  // A task from another project is no failure: the step succeeds, moves nothing and gives the
  // reason.
  EXPECT_EQ(output(move({{"project", "P1"}, {"status", "s-done"}}, {{"id", "T2"}, {"service", "todoist"}}))["status"]["why"],
            "This task is in another project, so Talvick left it.");
  // A star means every project elsewhere in the choices, but statuses belong to one project, so it
  // is refused like an empty setting.
  EXPECT_EQ(failure(move({{"project", "*"}, {"status", "s-done"}, {"task", "T2"}}, nullptr)),
            "Choose a project in this step's settings.");
  EXPECT_EQ(todoist_set_status_check({}), (std::vector<std::string>{"Choose a project", "Choose the status"}));
  EXPECT_EQ(todoist_set_status_check({{"project", "*"}, {"status", "s"}}), std::vector<std::string>{"Choose a project"});

  // Reading the task waits as Todoist asks; the move itself never turns into a wait.
  peer.fail_next({429, R"({"error":"Too many requests","error_extra":{"retry_after":30}})"});
  auto slow = mover.fetch_state(host, "td", "T1", settings);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, engine::ApiErrorKind::Wait);
  peer.fail_next({429, R"({"error":"Too many requests","error_extra":{"retry_after":30}})"});
  auto refused = mover.move_item(host, "td", "T1", settings, {true, 0, "s-todo", "To do"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, engine::ApiErrorKind::Plain);
}

// Checks how the project and section settings are read, the property the form uses to offer
// choices, and the lists behind those choices.
TEST_F(TodoistStatusTest, ScopeSettingsAndOptionLists) {
  struct Case {
    Json settings;
    std::optional<std::string> project;
    std::optional<std::string> section;
  };
  // Both settings are trimmed. A section that is a star or not text means every section, while a
  // project that is a star or not text is refused.
  const Case cases[] = {{{{"project", " P1 "}, {"section", " S1 "}}, "P1", "S1"},
                        {{{"project", "P1"}, {"section", "*"}}, "P1", std::nullopt},
                        {{{"project", "P1"}, {"section", 3}}, "P1", std::nullopt},
                        {{{"project", "*"}}, std::nullopt, std::nullopt},
                        {{{"project", 5}}, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    auto scope = todoist_project_and_section(c.settings);
    if (!c.project) {
      ASSERT_FALSE(scope) << c.settings.dump();
      EXPECT_EQ(scope.error().message, "Choose a project in this trigger's settings.");
      // The refusal has the shape of a service error with status 400, though no request was made,
      // so callers handle it like any other.
      EXPECT_EQ(scope.error().status, 400);
      continue;
    }
    ASSERT_TRUE(scope) << c.settings.dump();
    EXPECT_EQ(scope->project, *c.project);
    EXPECT_EQ(scope->section, c.section);
  }
  // The last argument names the setting that must be filled in first. It ends up as a list, here
  // with project alone.
  EXPECT_EQ(todoist_choice_property("Section", "sections", "project"),
            Json({{"type", "string"}, {"title", "Section"}, {"maxLength", 300},
                  {"x-choices", {{"source", "todoist"}, {"what", "sections"}, {"after", {"project"}}}}}));

  peer.add_project({{"id", "P1"}, {"name", "Home"}});
  auto shared_host = std::shared_ptr<engine::PipelineHost>(&host, [](engine::PipelineHost*) {});
  std::vector<registry::OptionSource> sources = {todoist_option_source(shared_host)};
  registry::OptionListCache cache;
  core::ManualClock clock(kNow);
  auto load = [&](std::string what, std::map<std::string, std::string> parent,
                  std::optional<std::string> account = std::string("td")) {
    registry::OptionListRequest r{"todoist", std::move(what), std::move(account), std::move(parent)};
    return registry::load_cloud_options(r, sources, cache, clock);
  };
  using Options = std::vector<registry::CloudOption>;
  EXPECT_EQ(load("projects", {}).value(), (Options{{"P1", "Home", std::nullopt}}));
  // The section without an ID is missing, and no entry is made for tasks without a section, so a
  // task can't be sent there from the form.
  const Options sections = {{"s-todo", "To do", std::nullopt}, {"s-doing", "Doing", std::nullopt},
                            {"s-done", "Done", std::nullopt}};
  EXPECT_EQ(load("sections", {{"project", "P1"}}).value(), sections);
  EXPECT_EQ(load("statuses", {{"project", "P1"}}).value(), sections);
  // Without a parent project there is nothing to list, so the message tells the user which choice
  // comes first.
  EXPECT_EQ(load("statuses", {}).error().message, "Choose a project first.");
  registry::OptionListRequest labels{"todoist", "labels", std::string("td"), {}};
  EXPECT_EQ(load_todoist_options(host, labels).error().message, "Todoist has no labels to choose.");
  EXPECT_EQ(load("projects", {}, std::nullopt).error().message, "Connect this step to a Todoist account first.");
}

// ---------------------------------------------------------------------------------------------
// Follow-ups

class TodoistFollowupTest : public TodoistPeerTest {
 protected:
  // One project, one section and one person, enough for the tracker to turn the IDs on a task into
  // names.
  TodoistFollowupTest() {
    peer.add_project({{"id", "P1"}, {"name", "Launch"}});
    peer.add_section("P1", {{"id", "s1"}, {"name", "Doing"}});
    peer.set_collaborators("P1", {{{"id", "u2"}, {"name", "Zir Ruru"}}});
  }
  // The tracker keeps the clock's address, so the clock is declared first and outlives it.
  core::ManualClock clock{kNow};
  TodoistFollowupTracker tracker{&clock};
  std::shared_ptr<engine::PipelineHost> shared_host{&host, [](engine::PipelineHost*) {}};
};

// Pages of tasks and of comments read in one pass against the tree: the same texts taken, the
// same facts noted of each element and the same next cursor.
TEST(TodoistPagesScan, ReadAsTheTree) {
  // A full task with members the reader doesn't need, such as labels and priority, which it has to
  // step over without losing its place.
  const std::string task =
      R"({"id":"T1","content":"Fix","description":"d","project_id":"P1","section_id":"s1","responsible_uid":"u2",)"
      R"("due":{"date":"2026-10-25","string":"Oct 25","is_recurring":false},"added_at":"2026-10-01T00:00:00Z",)"
      R"("completed_at":null,"checked":false,"labels":["a"],"priority":1})";
  const std::string comment =
      R"({"id":"c1","item_id":"T1","content":"hi","posted_at":"2026-10-02T10:00:00Z","posted_uid":"u2","is_deleted":false})";
  // Wraps elements in a page. The second argument replaces the cursor member, so a case can give
  // text, an escape or nothing usual there.
  auto page = [](const std::string& results, const std::string& rest = R"("next_cursor":null)") {
    return R"({"results":[)" + results + "]," + rest + "}";
  };
  // The nesting is counted from the page down. Page, results and element are 3 levels, so the
  // labels value is cut to 123 brackets to make 126 in all; under due there are 4 levels and 122
  // brackets. The longer text has 127 brackets of its own before the levels around it are added.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const std::vector<std::string> texts = {
      page(task), page(task + "," + task, R"("next_cursor":"c200")"), page(comment), page(comment + "," + task),
      // Escapes in every string that is read.
      page(R"({"id":"T\u0031","content":"Won\u2019t \"do\"\n","section_id":"s\/1","responsible_uid":"\ud83d\ude00",)"
           R"("due":{"date":"2026-10-25\u0020"},"added_at":"2026-10-01T00:00:00Z\u0020","completed_at":"\u0032026",)"
           R"("posted_at":"x\ty","posted_uid":"A\\B"})",
           R"("next_cursor":"c\u0031")"),
      // A member twice: the later one is read, whole.
      page(R"({"id":"1","id":"2","content":"a","content":7,"checked":true,"checked":false,"is_deleted":true,"is_deleted":1})"),
      page(R"({"due":{"date":"2026-01-01"},"due":{"string":"x"}},{"due":{"date":"a","date":"b"}},{"due":{"date":"a"},"due":null})"),
      R"({"results":[{"id":"1"}],"results":[{"id":"2"},{"id":"3"}],"next_cursor":"a","next_cursor":5})",
      R"({"results":[{"id":"1"}],"results":{"id":"2"},"next_cursor":null,"next_cursor":"b"})",
      // Members of other types, and elements that are no objects.
      page(R"(1,null,"x",[],{},true,{"due":"2026-01-01"},{"due":["2026-01-01"]},{"due":{"date":20260101}})"),
      page(R"({"id":5,"content":["n"],"section_id":{"id":"s"},"responsible_uid":null,"added_at":1,"completed_at":false})"),
      page(R"({"checked":"true","is_deleted":1.0},{"checked":[true]},{"is_deleted":{"x":true}},{"checked":true,"is_deleted":true})"),
      page(R"({"posted_at":null,"posted_uid":7,"id":{"id":"c"}})"),
      R"({"items":[{"id":"1"}],"next_cursor":"n"})", R"({"results":"none","next_cursor":""})", "{}", "[]",
      R"([{"results":[{"id":"1"}]}])", "3", "null", "\"x\"", " \n{} \t",
      // Deep values where nothing is read and inside an element, at the limit and past it.
      page("{\"labels\":" + deep.substr(3, deep.size() - 6) + "}"), page("{\"due\":{\"x\":" + deep.substr(4, deep.size() - 8) + "}}"),
      page("{\"x\":" + too_deep + "}"), "{\"y\":" + too_deep + "}",
      // Texts the reader refuses.
      "", " ", page(task).substr(0, 120), page(task) + "x", page(R"({"id":"1",})"), page(R"({"id":"1"},)"),
      page(R"({"content":"a\u00"})"), page("{\"content\":\"\xff\"}"), page("{\"content\":\"a\x01\"}"),
      page(R"({"x":03})"), page(R"({"x":1e999})"), page(R"({"id":"\ud800"})"), page(R"({"checked":tru})"),
      R"({"results":[],"next_cursor":nul})",
  };
  // Each text is read both ways and the difference, if there is one, is shown. Texts that must be
  // refused count too: both readers have to refuse them.
  for (const std::string& text : texts) EXPECT_EQ(test::todoist_pages_difference(text), std::nullopt) << text;

  auto tasks = scan_todoist_task_page(page(task, R"("next_cursor":"c200")"));
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->results.size(), 1u);
  EXPECT_EQ(tasks->next, "c200");
  EXPECT_EQ(tasks->results[0].due_date, "2026-10-25");
  EXPECT_EQ(tasks->results[0].responsible, "u2");
  // The names for the IDs on the task: the project, its section s1 and the person u2.
  TodoistScopeNames names{"Launch", {{"s1", "Doing"}}, {{"u2", "Zir Ruru", std::nullopt}}};
  // The quick reader and the tree reader must lead to the same followed item, since either may
  // supply the tasks.
  EXPECT_EQ(todoist_task_item(tasks->results[0], names), todoist_followup_item(*core::parse_json(task), names));
  auto comments = scan_todoist_comment_page(page(comment));
  ASSERT_TRUE(comments);
  EXPECT_EQ(comments->results[0], (TodoistCommentFacts{"c1", "2026-10-02T10:00:00Z", "u2", false}));
}

// Checks how due dates, sections and people of open tasks are turned into a followed item, and
// which requests are saved.
TEST_F(TodoistFollowupTest, OpenTasksWithNamesAndDues) {
  // Fixes the zone, because a due time without one is read in the machine's local time.
  test::ScopedZone berlin("Europe/Berlin");
  struct Case {
    Json task;
    trackers::ItemDue due;
    std::string status;
    std::vector<TrackerPerson> assignees;
  };
  // A date alone stays text, and a time ending in Z is an exact moment. Without a zone, 11:30 in
  // Berlin is 10:30 UTC in late October at one hour ahead, and 09:30 UTC in July at two.
  // Unreadable or null dates give no due. An unknown section gives an empty status, while an
  // unknown person is kept by ID.
  const Case cases[] = {
      {{{"id", "T1"}, {"due", {{"date", "2026-10-25"}}}, {"section_id", "s1"}, {"responsible_uid", "u2"}},
       std::string("2026-10-25"), "Doing", {{"u2", "Zir Ruru", std::nullopt}}},
      {{{"id", "T2"}, {"due", {{"date", "2026-10-27T11:30:00Z"}}}, {"section_id", "gone"}, {"responsible_uid", "u9"}},
       at("2026-10-27T11:30:00Z"), "", {{"u9", "", std::nullopt}}},
      // A floating time: the zone's offset on that date, summer and winter.
      {{{"id", "T3"}, {"due", {{"date", "2026-10-27T11:30:00"}}}}, at("2026-10-27T10:30:00Z"), "", {}},
      {{{"id", "T4"}, {"due", {{"date", "2026-07-27T11:30:00"}}}}, at("2026-07-27T09:30:00Z"), "", {}},
      {{{"id", "T5"}, {"due", {{"date", "soon"}}}}, std::monostate{}, "", {}},
      {{{"id", "T6"}, {"due", nullptr}}, std::monostate{}, "", {}},
  };
  for (const Case& c : cases) {
    Json task = c.task;
    task["content"] = "Task " + task["id"].get<std::string>();
    task["project_id"] = "P1";
    task["added_at"] = "2026-10-01T00:00:00Z";
    peer.add_task(task);
  }
  // A completed task and one from another project; neither may be among the items, so the list has
  // exactly as many as the cases.
  peer.add_task({{"id", "T7"}, {"project_id", "P1"}, {"checked", true}});
  peer.add_task({{"id", "T8"}, {"project_id", "P2"}});
  // The project is trimmed and the star stands for every section, as in the status step's scope.
  auto items = tracker.list_open_items(host, "td", {{"project", " P1 "}, {"section", "*"}});
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), std::size(cases));
  for (std::size_t i = 0; i < items->size(); ++i) {
    const FollowedItem& item = (*items)[i];
    EXPECT_EQ(item.id, cases[i].task["id"]);
    EXPECT_EQ(item.due, cases[i].due) << item.id;
    EXPECT_EQ(item.status, cases[i].status) << item.id;
    EXPECT_EQ(item.assignees, cases[i].assignees) << item.id;
    EXPECT_EQ(item.project, "Launch");
    EXPECT_EQ(item.link, "https://app.todoist.com/app/task/" + item.id);
    EXPECT_EQ(item.created_at, at("2026-10-01T00:00:00Z"));
  }
  // A known project name saves its request.
  peer.clear_log();
  ASSERT_TRUE(tracker.list_open_items(host, "td", {{"project", "P1"}, {"projectName", "Named"}}));
  // Looks for the request for this one project, which isn't needed when the settings already carry
  // its name.
  for (const std::string& t : peer.targets()) EXPECT_EQ(t.find("GET /api/v1/projects/P1?"), std::string::npos) << t;

  // Past the limit no names are read, and the poll refuses the scope.
  for (int i = 0; i < 151; ++i) peer.add_task({{"id", "B" + std::to_string(i)}, {"project_id", "P9"}});
  peer.clear_log();
  auto big = tracker.list_open_items(host, "td", {{"project", "P9"}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 151u);
  // The 151 tasks fit in one page of 200, so one request means that no project, section or people
  // names were asked for.
  EXPECT_EQ(peer.targets().size(), 1u);
  EXPECT_EQ(tracker.list_open_items(host, "td", {{"project", "*"}}).error().message,
            "Choose a project in this trigger's settings.");
}

// Checks which comment counts as the newest, how a completed task is still found, and the time
// window used for tasks done since a moment.
TEST_F(TodoistFollowupTest, NewestCommentsFollowedTasksAndDoneSince) {
  peer.set_collaborators("P1", {{{"id", "u2"}, {"name", "Zir Ruru"}}});
  // Fills the people cache first, so that the author of a comment can be given a name below.
  ASSERT_TRUE(todoist_project_people(todoist_people_cache(), host, "td", "P1"));
  for (Json c : {Json{{"id", "c1"}, {"posted_at", "2026-10-02T10:00:00Z"}, {"posted_uid", "u2"}},
                 Json{{"id", "c2"}, {"posted_at", "2026-10-02T10:00:00Z"}, {"posted_uid", "u3"}},
                 Json{{"id", "c3"}, {"posted_at", "2026-10-03T10:00:00Z"}, {"is_deleted", true}},
                 Json{{"id", "c4"}, {"posted_at", "2026-10-04T10:00:00Z"}},
                 Json{{"id", 5}, {"posted_at", "2026-10-05T10:00:00Z"}},
                 Json{{"id", "c6"}, {"posted_at", "later"}}})
    peer.add_task_comment("T1", c);
  FollowedItem item;
  item.id = "T1";
  struct Case {
    std::set<std::string> skip;
    std::optional<std::string> id;
  };
  // The latest usable comment is c4. Once it is skipped, c1 and c2 have the same time and the one
  // listed first wins. The deleted one, the one with a number as ID and the one with an unreadable
  // time are never chosen, though two of them would be newer.
  const Case cases[] = {{{}, "c4"}, {{"c4"}, "c1"}, {{"c4", "c1"}, "c2"}, {{"c4", "c1", "c2"}, std::nullopt}};
  for (const Case& c : cases) {
    auto newest = tracker.comments_since(host, "td", item, c.skip, kNow);
    ASSERT_TRUE(newest) << newest.error().message;
    // Compares IDs as optionals, so no comment found is an ordinary expected result.
    EXPECT_EQ(*newest ? std::optional((*newest)->id) : std::nullopt, c.id);
  }
  auto named = tracker.comments_since(host, "td", item, {"c4"}, kNow);
  EXPECT_EQ((*named)->author, (TrackerPerson{"u2", "Zir Ruru", std::nullopt}));
  EXPECT_EQ((*named)->written_at, at("2026-10-02T10:00:00Z"));
  // The newest comment, c4, names nobody who posted it, so there is no author rather than one with
  // an empty name.
  EXPECT_EQ((*tracker.comments_since(host, "td", item, {}, kNow))->author, std::nullopt);

  // A completed task is still found by its link among the last 89 days' completed tasks.
  peer.add_done({{"id", "D1"}, {"content", "Shipped"}, {"project_id", "P1"}, {"completed_at", "2026-10-05T08:00:00Z"}});
  auto followed = tracker.fetch_followed_item(host, "td", "https://app.todoist.com/app/task/D1");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_TRUE(followed->done);
  EXPECT_EQ(followed->done_at, at("2026-10-05T08:00:00Z"));
  EXPECT_EQ(followed->project, "Launch");
  EXPECT_EQ(tracker.fetch_followed_item(host, "td", "../x").error().message, "That isn't a Todoist task link or ID.");
  // A well-formed ID found neither among the active nor the completed tasks keeps the status 404,
  // which tells a missing task from a failed request.
  EXPECT_EQ(tracker.fetch_followed_item(host, "td", "Missing1").error().status, 404);

  // The exact moment D1 was completed. The limit includes it, while D0, one second earlier, stays
  // out.
  const std::int64_t since = at("2026-10-05T08:00:00Z");
  peer.add_done({{"id", "D0"}, {"project_id", "P1"}, {"completed_at", "2026-10-05T07:59:59Z"}});
  auto done = tracker.done_since(host, "td", {{"project", "P1"}, {"section", "s1"}}, since);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].id, "D1");
  // The window ends 89 days after its start, on 2027-01-02, although the fixture's time is nearly
  // two weeks later. One request never covers a longer span.
  EXPECT_EQ(peer.completed_queries().back(), "2026-10-05T08:00:00Z 2027-01-02T08:00:00Z");
  const auto targets = peer.targets();
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [](const std::string& t) {
    return t.starts_with("GET /api/v1/tasks/completed/by_completion_date?limit=200&project_id=P1&section_id=s1&since=");
  }));

  // Watching one task needs its link and no project; watching every open one needs a project.
  EXPECT_EQ(todoist_followup_check({{"target", "one"}, {"task", " "}}),
            std::vector<std::string>{"Paste the link of the one to watch, or set Watch to every open one"});
  EXPECT_EQ(todoist_followup_check({{"project", "*"}}), std::vector<std::string>{"Choose a project"});
  EXPECT_EQ(todoist_followup_check({{"project", "P1"}}), std::vector<std::string>{});
}

// The settings give no length of time, so the default applies, and the two tasks show it to be 72
// hours.
TEST_F(TodoistFollowupTest, QuietTaskFiresOnceThroughThePoll) {
  // Added exactly 72 hours before the first check, so it is just old enough. The next one is an
  // hour younger and has to wait.
  peer.add_task({{"id", "Q1"}, {"content", "Call back"}, {"project_id", "P1"},
                 {"added_at", core::format_utc_ms(kNow - 72 * 3'600'000)}});
  peer.add_task({{"id", "Q2"}, {"content", "Fresh"}, {"project_id", "P1"},
                 {"added_at", core::format_utc_ms(kNow - 71 * 3'600'000)}});
  auto tracker_ptr = std::make_shared<const TodoistFollowupTracker>(&clock);
  // Makes a new poll for each check, so what has already fired must be remembered through the host
  // and not in the object.
  auto check = [&](std::uint64_t now) {
    trackers::FollowupPoll poll(tracker_ptr, trackers::FollowupKind::Quiet, {{"project", "P1"}}, "wf/q",
                                std::string("td"), shared_host);
    return poll.poll(now);
  };
  auto first = check(kNow);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]["id"], "Q1");
  // An hour later Q2 has reached 72 hours as well. Q1 is still quiet but has fired, so it doesn't
  // come again.
  auto again = check(kNow + 3'600'000);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0]["id"], "Q2");
}

// The three follow-up triggers share their settings, so one loop checks them all; the set-status
// step at the end has a test of its own.
TEST(TodoistCatalog, FollowupTriggers) {
  auto types = todoist_tracker_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"todoist.trigger.quiet", "todoist.trigger.past_due",
                                                 "todoist.trigger.done", "todoist.action.set_status"}));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& t = types[i];
    EXPECT_EQ(t.scopes, std::vector<std::string_view>{"todoist:api"}) << t.type_id;
    EXPECT_EQ(t.summary, "{projectName}");
    // The intervals are minutes kept as text, from one hour to one day.
    EXPECT_EQ(t.config_schema["properties"]["every"]["enum"], Json({"60", "120", "240", "720", "1440"}));
    EXPECT_EQ(t.default_config["every"], "60");
    EXPECT_EQ(t.config_schema["properties"]["section"]["x-choices"]["all"], "All sections");
    EXPECT_EQ(t.check_fn({{"project", ""}}), std::vector<std::string>{"Choose a project"});
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
    ASSERT_TRUE(t.check_schedule);
    // 30 is not among the choices, so the interval falls back to 60 minutes, which is 3,600,000
    // ms.
    EXPECT_EQ(t.check_schedule->interval({{"every", "30"}}), 3'600'000u);
  }
  engine::TriggerWatchers watchers;
  add_todoist_watchers(watchers);
  for (const char* id : {"todoist.trigger.quiet", "todoist.trigger.past_due", "todoist.trigger.done"})
    EXPECT_NE(watchers.find(id), nullptr) << id;
}

// Fixes the settings form of the set-status step: the order of its fields, its defaults and where
// its statuses come from.
TEST(TodoistCatalog, SetStatusStep) {
  auto types = todoist_tracker_catalog();
  ASSERT_EQ(types.size(), 4u);
  const auto& t = types[3];
  EXPECT_EQ(t.type_id, "todoist.action.set_status");
  EXPECT_EQ(t.config_schema["order"], Json({"task", "project", "status", "onlyForward", "confirm", "practice"}));
  EXPECT_EQ(t.default_config, Json({{"task", ""}, {"project", ""}, {"status", ""}, {"onlyForward", true},
                                    {"confirm", true}, {"practice", false}}));
  // The status list depends on the project, so the form can offer it only once a project is
  // chosen.
  EXPECT_EQ(t.config_schema["properties"]["status"]["x-choices"],
            Json({{"source", "todoist"}, {"what", "statuses"}, {"after", {"project"}}}));
  EXPECT_FALSE(t.config_schema["properties"].contains("before"));
  EXPECT_EQ(t.scopes, std::vector<std::string_view>{"todoist:api"});
  EXPECT_EQ(t.category, "todoist");
  EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty());
}

TEST(TodoistCatalog, MatchesTheGoldenFile) {
  namespace fs = std::filesystem;
  auto types = todoist_catalog();
  for (auto& t : todoist_tracker_catalog()) types.push_back(std::move(t));
  registry::Registry r{{}, std::move(types)};
  // The stored file ends in a line break, which the JSON text itself doesn't have.
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/todoist/testdata/catalog.json", actual);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::todoist
