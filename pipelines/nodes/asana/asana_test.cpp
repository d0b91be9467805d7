// The Asana readers and the comment and file steps, against our TLS Asana peer through the real
// accounts service, keychain and store.
#include "pipelines/nodes/asana/asana.h"
#include "pipelines/nodes/asana/actions.h"
#include "pipelines/nodes/asana/followup.h"
#include "pipelines/nodes/asana/mine.h"
#include "pipelines/nodes/asana/project.h"
#include "pipelines/nodes/asana/status.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/time.h"
#include "core/http.h"
#include "core/local_time.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/asana_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::asana {
namespace {

namespace fs = std::filesystem;
using registry::StepFailed;
using store::NodeKind;
using registry::StepOutcome;
using registry::StepOutput;

// This is 2027-01-15T08:00:00Z in milliseconds, the same moment that later tasks and stories spell
// out as text. Requests are signed and sent as if it were this moment, and polls are called with
// it plus or minus a few minutes, so no result here depends on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The parsed value is dereferenced without a check, so pass only timestamps that parse, with their
// offset or Z written out.
std::int64_t at(const char* text) { return *core::parse_timestamp_ms(text); }

// Each text is read once for a task and once for a project, because the same link can answer
// differently: /0/1207000000000002/1208394857261934 holds the project first and the task second. A
// bare number fits either kind, as nothing in it tells them apart.
TEST(AsanaRefs, TaskAndProjectFromIdsAndLinks) {
  struct Case {
    std::string text;
    std::optional<std::string> task;
    std::optional<std::string> project;
  };
  // One digit past the longest gid. The whole text is refused; the parser doesn't cut it to 30
  // digits, which would name some other task.
  const std::string digits31(31, '7');
  // The rows that look odd fix the rules. A 0 in the project's place means no project, so
  // /0/0/{gid} has a task but no project. /0/{gid}/list gives its one number for both kinds.
  // Outside an Asana address, /task/42/ counts but task/abc/42 doesn't. Digits in the query or the
  // fragment, as in ?task=42#99, are not read at all.
  const Case cases[] = {
      {"  1208394857261934 ", "1208394857261934", "1208394857261934"},
      {"0", "0", "0"},
      {digits31, std::nullopt, std::nullopt},
      {"https://app.asana.com/0/1207000000000002/1208394857261934", "1208394857261934", "1207000000000002"},
      {"https://app.asana.com/1/111/project/222/task/333", "333", "222"},
      {"https://app.asana.com/0/0/1208394857261934", "1208394857261934", std::nullopt},
      {"https://app.asana.com/0/1207000000000002/list", "1207000000000002", "1207000000000002"},
      {"see /task/42/ here", "42", std::nullopt},
      {"see task/abc/42", std::nullopt, std::nullopt},
      {"app.asana.com task/abc/42", "42", "42"},
      {"https://app.asana.com/0/abc?task=42#99", std::nullopt, std::nullopt},
  };
  // The text is printed on failure, since both expectations sit on the same two lines for the
  // whole table.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_asana_task_ref(c.text, "task"), c.task) << c.text;
    EXPECT_EQ(parse_asana_task_ref(c.text, "project"), c.project) << c.text;
  }
  // The empty link is skipped and the second one is taken. The third ends in the right gid too but
  // is on another host, and the next expectation shows that such a link isn't used even when it is
  // the sole one: the address is then built from the gid.
  EXPECT_EQ(asana_task_link("42", {"", "https://app.asana.com/0/1/42", "https://evil.example/0/0/42"}),
            "https://app.asana.com/0/1/42");
  EXPECT_EQ(asana_task_link("42", {"https://evil.example/0/0/42"}), "https://app.asana.com/0/0/42");

  // The order of sources shows here: with no Task setting the gid comes from the input. A blank
  // setting counts as none, so with an empty input the answer is the question, while a text that
  // is filled in but unreadable is quoted back.
  EXPECT_EQ(asana_step_task_gid({}, {{"gid", "55"}}), "55");
  EXPECT_EQ(asana_step_task_gid({{"task", " "}}, {}).error().message,
            "Which task? Put this after an Asana trigger or Create task, or set Task.");
  EXPECT_EQ(asana_step_task_gid({{"task", "soon"}}, {}).error().message, "“soon” isn't an Asana task link or ID.");
  // The quoted text is cut to 80 characters and given an ellipsis, so 90 letters come back as 80
  // and a mark. This keeps a long paste from filling the error line.
  EXPECT_EQ(asana_step_task_gid({{"task", std::string(90, 'w')}}, {}).error().message,
            "“" + std::string(80, 'w') + "…” isn't an Asana task link or ID.");
}

TEST(AsanaItem, MembersAndDueMoments) {
  // A null due_at counts as absent, so "due" falls back to the date. Project and section both come
  // from the one membership, and the second argument goes into "change" unread.
  Json item = asana_task_item(
      Json::parse(R"({"gid":"1","name":"Fix","completed":true,"due_on":"2026-10-30","due_at":null,
        "assignee":{"gid":"9","name":"Zir"},"memberships":[{"project":{"gid":"p","name":"Launch"},
        "section":{"name":"Doing"}}],"permalink_url":"https://app.asana.com/0/p/1"})"),
      "assigned");
  EXPECT_EQ(item["due"], "2026-10-30");
  EXPECT_EQ(item["assignee"], "Zir");
  EXPECT_EQ(item["assigneeGid"], "9");
  EXPECT_EQ(item["project"], "Launch");
  EXPECT_EQ(item["section"], "Doing");
  EXPECT_EQ(item["parent"], nullptr);
  EXPECT_EQ(item["change"], "assigned");
  // An empty object still gives an item with its members in place. Names default to an empty
  // string and gids to null, so a later step can tell "no project" from a project without a name.
  Json bare = asana_task_item(Json::object(), "new");
  EXPECT_EQ(bare["project"], "");
  EXPECT_EQ(bare["projectGid"], nullptr);
  EXPECT_EQ(bare["completed"], false);

  // A due_on date has no zone of its own, so the expected moments hold only under a fixed one.
  // Berlin is used because its offset changes twice within the dates below.
  test::ScopedZone berlin("Europe/Berlin");
  struct Case {
    Json task;
    std::optional<std::int64_t> ms;
  };
  // Midnight is worked out with the offset in force at that midnight. On 2026-03-29 Berlin still
  // starts the day at +01:00, so the day begins at 23:00Z the evening before; a day later it is
  // +02:00 and 22:00Z. A date with a time attached is refused, and an unreadable due_at gives
  // nothing: it does not fall back to the due_on beside it.
  const Case cases[] = {
      {{{"due_at", nullptr}, {"due_on", "2026-03-29"}}, at("2026-03-28T23:00:00Z")},  // the switch day starts in winter
      {{{"due_on", "2026-03-30"}}, at("2026-03-29T22:00:00Z")},
      {{{"due_on", "2026-10-25"}}, at("2026-10-24T22:00:00Z")},  // starts in summer
      {{{"due_on", "2026-10-26"}}, at("2026-10-25T23:00:00Z")},
      {{{"due_on", "2026-10-26T10:00"}}, std::nullopt},
      {{{"due_at", "soon"}, {"due_on", "2026-10-26"}}, std::nullopt},
      {{{"due_at", "2026-10-26T10:00:00.000Z"}}, at("2026-10-26T10:00:00Z")},
  };
  for (const Case& c : cases) EXPECT_EQ(asana_due_ms(c.task), c.ms) << c.task.dump();
  // The ampersand of the text becomes &amp; while those of the new entities stay as they are, so
  // nothing is escaped twice. The apostrophe is left alone.
  EXPECT_EQ(html_escape(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
}

// Runs steps and polls against a loopback TLS server whose answers come from the peer, with a
// fresh database and an in-memory keychain. Requests take the real path through the accounts
// service; the host stands between, handing account calls to that service and answering approval
// cards by itself. Tests then compare what the peer received, what the cards showed and what the
// step gave back.
class AsanaPeerTest : public ::testing::Test {
 protected:
  AsanaPeerTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        server(ca, [this](const test::HttpExchange& x) { return peer.handle(x); }),
        scoped([this](core::Endpoints& e) {
          // Both the API calls and the web links are built from this address, which is why card
          // links and pasted links in the tests begin with server.origin() and not with Asana's
          // own host. The certificate line lets the client accept the loopback server.
          e.asana = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    // The context is shared by pointer with the request coroutine, so store, keychain and client
    // must all be set before the first account call.
    accounts->store = shared;
    accounts->secrets = keychain;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auth::Account a;
    a.id = "as";
    a.provider = "asana";
    // The account's own Asana user. Tasks assigned to 1100 are "mine", and comments written by
    // 1100 are the ones "ignoreMine" leaves out.
    a.subject = "1100";
    a.display_name = "Me";
    a.client_id = "personal-access-token";
    a.created_ms = a.updated_ms = 1000;
    a.last_refreshed_ms = a.signed_in_ms = kNow;
    // EXPECT and not ASSERT: a fatal assertion returns from the function with a value, which a
    // constructor can't do.
    EXPECT_TRUE(auth::save_account(*shared, a));
    // The token lives in the keychain under an entry derived from the account's id, apart from the
    // account's row in the store. Both must be there for a request to be signed, and the client id
    // is the same in the two.
    EXPECT_TRUE(keychain->set(auth::account_secret_entry(a.id),
                              R"({"clientId":"personal-access-token","accessToken":"asana-tok"})"));
    // Blocks until the request is done, so a step or poll sees an ordinary call. The time passed
    // on is the fixed kNow even when a poll is called with a later one, so the account never ages
    // during a test.
    host.on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
    // Records the card first, then runs the hook, then approves with the card's data unchanged.
    // That order lets a test change the world between the question and the answer, as happens when
    // a user takes time to approve.
    host.on_notify_approval = [this](registry::ApprovalRequest r) {
      asked.push_back(r);
      if (while_waiting) while_waiting();
      return registry::ApprovalDecision::approved(r.data);
    };
    // The two standing tasks: 1201 has an assignee who isn't the account's user, 1202 has none.
    // Both sit in project 1207, so tests that count that project's tasks or pick one by assignee
    // must reckon with them.
    peer.add_task({"1201", "Assigned task", std::pair<std::string, std::string>{"1300", "Marit"}, "1207", "Launch"});
    peer.add_task({"1202", "Nobody's task", std::nullopt, "1207", "Launch"});
  }
  // The client was built on runtime, which is declared after accounts and so is destroyed before
  // it. Dropping the client here, while runtime still stands, keeps it from outliving what it runs
  // on.
  ~AsanaPeerTest() override { accounts->http.reset(); }

  // Runs one step as the signed-in account with practice mode off, so requests really reach the
  // peer. The input defaults to null, as for a step with nothing before it.
  StepOutcome run(registry::RunFunction fn, const Json& settings, const Json& input = nullptr) {
    registry::StepContext c{std::string("as"), host, "n1", 0, info, hidden, 0, registry::DryRun::No};
    return fn(c, settings, input);
  }
  // A failure is reported with its message and null is returned, so the test goes on to its next
  // expectation and doesn't stop here.
  static Json output(const StepOutcome& o) {
    if (auto* f = std::get_if<StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<StepOutput>(&o);
    return out ? out->value : Json();
  }
  // The pointer leads into the outcome it was given. Keep that outcome in a variable for as long
  // as the pointer is used; failure() below copies the message and can take a temporary.
  static const registry::StepError* error(const StepOutcome& o) {
    auto* f = std::get_if<StepFailed>(&o);
    return f ? &f->error : nullptr;
  }
  static std::string failure(const StepOutcome& o) { return error(o) ? error(o)->message : "(no failure)"; }

  // The order of these members matters, as they are built from top to bottom and torn down in
  // reverse. The store needs dir, the server needs ca and peer, and scoped asks the running server
  // for its address, so each must follow what it uses.
  test::TestCa ca;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  test::AsanaPeer peer;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 1};
  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "Tasks", "t"};
  std::vector<std::string> hidden;
  // The cards shown so far, oldest first. Comparing its size before and after a run tells whether
  // a step asked at all.
  std::vector<registry::ApprovalRequest> asked;
  // Called while a card is open, if set. It stays set for later cards until replaced, and the
  // hooks capture the test's locals by reference, so no card may be raised after the test body
  // ends.
  std::function<void()> while_waiting;
};

// Covers the two forms a comment is sent in. A mention needs HTML, so the text is escaped and put
// in a body after the mention's tag; without one the text goes as it was typed.
TEST_F(AsanaPeerTest, CommentsWithAndWithoutMentions) {
  struct Case {
    std::string task;
    std::string mention;
    std::string member;  // "text" or "html_text"
    std::string sent;
    // The names the step reports as mentioned, compared as JSON because the step hands them on as
    // an array.
    Json mentioned;
    // Whether the step explains that a mention was asked for but nobody could be mentioned.
    bool note;
  };
  // Task 1202 has no assignee, so "first" finds nobody: the comment is still posted, as plain
  // text, with an empty list and a note. With "none" the list is empty too, but there is no note,
  // since nothing was asked for.
  const Case cases[] = {
      {"1201", "everyone", "html_text", "<body><a data-asana-gid=\"1300\"></a> Ship &lt;it&gt; &amp; &quot;go&quot;</body>",
       {"Marit"}, false},
      {"1202", "first", "text", "Ship <it> & \"go\"", Json::array(), true},
      {"1201", "none", "text", "Ship <it> & \"go\"", Json::array(), false},
  };
  for (const Case& c : cases) {
    peer.clear_log();
    // The input carries an older "comment" and a "name". The step replaces the first with the new
    // comment and passes the second on, which the expectations below check.
    Json out = output(run(asana_add_comment_run, {{"text", "Ship <it> & \"go\""}, {"mention", c.mention}},
                          {{"gid", c.task}, {"comment", "old"}, {"name", "kept"}}));
    const auto story = peer.stories().back();
    EXPECT_EQ(story.task, c.task);
    // The whole data object is compared, so a request that held both "text" and "html_text" would
    // fail.
    EXPECT_EQ(story.data, Json({{c.member, c.sent}})) << c.mention;
    EXPECT_EQ(out["mentioned"], c.mentioned);
    EXPECT_EQ(out.contains("mentionNote"), c.note);
    EXPECT_EQ(out["name"], "kept");
    EXPECT_EQ(out["comment"], Json({{"gid", story.gid}, {"text", "Ship <it> & \"go\""}}));
    // The new comment's gid is remembered as the program's own. The comment trigger relies on this
    // to leave it out, or a pipeline that comments on comments would start itself again.
    EXPECT_TRUE(trackers::is_own_comment(host, "asana", story.gid));
    // Without a mention the step needs nothing from the task, so it posts straight away and never
    // reads it.
    if (c.mention == "none") {
      EXPECT_EQ(peer.log(), std::vector<std::string>{"POST /api/1.0/tasks/1201/stories"});
    }
  }
  EXPECT_EQ(asked[0].title, "Post this comment in Asana?");
  // The card's link is a function called with the card's data; here it gets null and still finds
  // the task, because the gid was fixed when the card was made.
  EXPECT_EQ((*asked[0].link)(Json()), server.origin() + "/0/0/1201");

  // An approved card whose text was emptied posts nothing.
  host.on_notify_approval = [](registry::ApprovalRequest r) {
    r.data["text"] = "  ";
    return registry::ApprovalDecision::approved(r.data);
  };
  // Counted before the two refused runs, so the check after them proves that nothing was posted in
  // either.
  const auto before = peer.stories().size();
  // The setting held "x" and passed the first check; the blank text came from the card. The step
  // therefore has to check what was approved, not only what was configured.
  EXPECT_EQ(failure(run(asana_add_comment_run, {{"text", "x"}}, {{"gid", "1201"}})), "The comment is empty.");
  EXPECT_EQ(failure(run(asana_add_comment_run, {{"text", "  "}}, {{"gid", "1201"}})), "The comment is empty.");
  EXPECT_EQ(peer.stories().size(), before);
  registry::StepContext none{std::nullopt, host, "n1", 0, info, hidden, 0, registry::DryRun::No};
  EXPECT_EQ(failure(asana_add_comment_run(none, {{"text", "x"}}, {{"gid", "1"}})),
            "Choose an account in this step's settings, or put it after an Asana trigger.");
}

// Follows a file from its path to the uploaded bytes, then goes through what is refused and when:
// before any card for a path that can be judged at once, and again after the approval for a file
// that changed meanwhile.
TEST_F(AsanaPeerTest, AttachFileSendsTheFileAndRefusesWhatIsNotTheUsers) {
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".ssh");
  // Both variables must be set before app_data_dir() is asked, so that the program's data folder
  // and "~" resolve inside the temporary directory and not in the real home of whoever runs the
  // tests.
  test::ScopedEnv env("HOME", home.string());
  test::ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data").string());
  const fs::path data = *core::app_data_dir();
  fs::create_directories(data);
  // A double quote would end the file name early in a multipart header, so it is dropped from the
  // name that is sent. The card still shows the name as it is on disk.
  const fs::path report = home / "re\"port.pdf";
  // The contents hold a line shaped like a multipart delimiter, with its line breaks. The peer
  // must get these bytes back whole, so the body can't be split at text that comes from the file.
  std::ofstream(report, std::ios::binary) << "PDF bytes\r\n--talvick-asana-7f3c9d2e1b84a6\r\n";
  // The path is a placeholder, filled from the input before it is checked.
  Json out = output(run(asana_attach_file_run, {{"task", "1201"}, {"path", "{{path}}"}},
                        {{"path", report.string()}, {"gid", "1201"}}));
  ASSERT_EQ(peer.attachments().size(), 1u);
  const auto sent = peer.attachments()[0];
  EXPECT_EQ(sent.parent, "1201");
  EXPECT_EQ(sent.file_name, "report.pdf");
  EXPECT_EQ(sent.content_type, "application/octet-stream");
  EXPECT_EQ(sent.bytes, "PDF bytes\r\n--talvick-asana-7f3c9d2e1b84a6\r\n");
  EXPECT_EQ(out["attachment"]["name"], "report.pdf");
  EXPECT_EQ(asked.back().title, "Attach this file in Asana?");
  EXPECT_EQ(asked.back().message, "re\"port.pdf → task 1201");
  EXPECT_EQ(asked.back().data["size"], fs::file_size(report));

  // Refused before any card.
  std::ofstream(home / ".ssh" / "id_ed25519") << "secret key";
  // The path looks like an ordinary one in the home folder, but it leads into the program's data.
  // It is refused because links are followed before the place is judged.
  fs::create_symlink(data, home / "into-data");
  const fs::path big = home / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
  }
  // One byte over the limit, 104,857,601 in all. Resizing sets the length without the test writing
  // 100 MB.
  fs::resize_file(big, kMostAttachmentBytes + 1);
  struct Case {
    std::string path;
    std::string message;
  };
  // The messages name the path after "~" is expanded, so a user sees which file was meant. A bare
  // "report.pdf" is asked about again and not looked up in whatever folder the program was started
  // from.
  const Case refused[] = {
      {"~/.ssh/id_ed25519",
       "Pipelines don't read or write in hidden folders (" + (home / ".ssh" / "id_ed25519").string() + ")."},
      {"/proc/self/environ", "/proc/self/environ isn't a file."},
      {(home / "into-data" / "pipelines.db").string(), "Pipelines don't read or write Talvick's own data."},
      {big.string(), "Asana takes files up to 100 MB."},
      {"report.pdf", "Which file? Give its full path, or put this after a step that has a file."},
      {home.string(), home.string() + " isn't a file."},
      {(home / "missing").string(), "Can't read " + (home / "missing").string() + ": No such file or directory"},
  };
  // The number of cards must not change over the loop: a user is never asked to approve a file
  // that would be refused anyway.
  const auto cards = asked.size();
  for (const Case& c : refused) {
    auto o = run(asana_attach_file_run, {{"task", "1201"}, {"path", c.path}});
    EXPECT_EQ(failure(o), c.message) << c.path;
    // Trying again wouldn't help with any of these paths, so a retry setting must not repeat them.
    // That includes the missing file, in contrast to one that vanishes after the approval.
    if (error(o)) {
      EXPECT_FALSE(error(o)->retryable);
    }
  }
  EXPECT_EQ(asked.size(), cards);
  EXPECT_EQ(peer.attachments().size(), 1u);

  // A hard link of one of the program's own files is refused once opened.
  const fs::path own = data / "attach-own.txt";
  std::ofstream(own) << "own";
  const fs::path linked = home / "innocent.txt";
  // A hard link has no target to follow: its own path is in the home folder and resolves to
  // itself. Only the opened file shows that it is the same one as attach-own.txt.
  fs::create_hard_link(own, linked);
  EXPECT_EQ(failure(run(asana_attach_file_run, {{"task", "1201"}, {"path", linked.string()}})),
            "Pipelines don't read or write Talvick's own data.");

  // A file that grows past the limit while its card waits is refused; one deleted is retryable.
  const fs::path growing = home / "growing.log";
  std::ofstream(growing) << "small";
  // The file is small when the card is made and over the limit when the approval comes back, so
  // the size has to be measured again at sending. The size on the card can't be relied on by then.
  while_waiting = [&] { fs::resize_file(growing, kMostAttachmentBytes + 1); };
  EXPECT_EQ(failure(run(asana_attach_file_run, {{"task", "1201"}, {"path", growing.string()}})),
            "Asana takes files up to 100 MB.");
  const fs::path going = home / "going.txt";
  std::ofstream(going) << "soon gone";
  while_waiting = [&] { fs::remove(going); };
  // The outcome is kept in a variable because error() below points into it.
  auto gone = run(asana_attach_file_run, {{"task", "1201"}, {"path", going.string()}});
  EXPECT_EQ(failure(gone), "Can't read " + going.string() + ": No such file or directory");
  ASSERT_TRUE(error(gone));
  // The file was there when the step began, so its absence may pass, and the step may be tried
  // again.
  EXPECT_TRUE(error(gone)->retryable);
  EXPECT_EQ(peer.attachments().size(), 1u);
  fs::remove(linked);
  fs::remove(own);
}

// Checks the readers of the due and assignee settings by themselves first, then whole runs, so a
// wrong request body can be told apart from a misread setting.
TEST_F(AsanaPeerTest, CreateAndCompleteTasks) {
  test::ScopedZone berlin("Europe/Berlin");
  struct Due {
    std::string text;
    Json members;
  };
  // The form of the text picks the member: a date alone becomes due_on, a date with a time due_at.
  // A time without an offset is taken as local and gets the offset of its own date, +02:00 in July
  // and +01:00 in December. A text ending in Z keeps its meaning and comes out as +00:00, not
  // moved to Berlin time.
  const Due dues[] = {{"", Json::object()},
                      {"2026-10-20", {{"due_on", "2026-10-20"}}},
                      {"2026-07-20 17:00", {{"due_at", "2026-07-20T17:00:00+02:00"}}},  // summer
                      {"2026-12-20 17:00", {{"due_at", "2026-12-20T17:00:00+01:00"}}},  // winter
                      {"2026-12-20T17:00:00Z", {{"due_at", "2026-12-20T17:00:00+00:00"}}}};
  for (const Due& d : dues) {
    auto members = asana_due_members(d.text);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(members) << d.text;
    EXPECT_EQ(*members, d.members) << d.text;
  }
  EXPECT_EQ(asana_due_members("next Friday").error().message,
            "“next Friday” isn't a due date Talvick understands. Use 2026-10-20, or 2026-10-20 17:00.");
  // "me" is recognised whatever its case and surrounding spaces, and is sent in lower case. Gids
  // and email addresses go through as given.
  EXPECT_EQ(asana_assignee_value(" ME ").value(), std::optional<std::string>("me"));
  EXPECT_EQ(asana_assignee_value("1300").value(), std::optional<std::string>("1300"));
  EXPECT_EQ(asana_assignee_value("zir@example.com").value(), std::optional<std::string>("zir@example.com"));
  EXPECT_EQ(asana_assignee_value("zir @example.com").error().message,
            "“zir @example.com” isn't an assignee: use me, an email address, or leave it empty.");
  // Space inside an address is refused, and that includes the no-break space, which is two bytes
  // in UTF-8 and would slip past a check for ASCII blanks.
  EXPECT_FALSE(asana_assignee_value("zir\xC2\xA0@example.com"));  // a no-break space

  Json out = output(run(asana_create_task_run,
                        {{"name", "Follow up {{who}}"}, {"notes", "  "}, {"due", "2026-10-20"}, {"assignee", "me"},
                         {"project", " 1207 "}, {"section", "1500"}},
                        {{"who", "Marit"}}));
  EXPECT_EQ(out["name"], "Follow up Marit");
  EXPECT_EQ(out["change"], "created");
  ASSERT_EQ(peer.created().size(), 1u);
  // The body holds what was filled in and no more: the blank notes are missing, the project is
  // trimmed and the placeholder is replaced. The section isn't part of it, as a task is put in a
  // section by a second request once its gid is known.
  EXPECT_EQ(peer.created()[0], Json({{"name", "Follow up Marit"}, {"due_on", "2026-10-20"}, {"assignee", "me"},
                                     {"projects", {"1207"}}}));
  EXPECT_EQ(peer.added_to_sections(), (std::vector<std::pair<std::string, std::string>>{{"1500", out["gid"]}}));
  // Without a project the task goes to the account's only workspace.
  (void)output(run(asana_create_task_run, {{"name", "Mine"}}));
  EXPECT_EQ(peer.created()[1]["workspace"], "1000");
  // The placeholder names something the input lacks, so the name is empty after filling. This can
  // show only when the step runs; the settings check further down accepts a placeholder, since it
  // can't know what will fill it.
  EXPECT_EQ(failure(run(asana_create_task_run, {{"name", "{{nothing}}"}})), "The task needs a name.");
  EXPECT_EQ(failure(run(asana_create_task_run, {{"name", "x"}, {"due", "soon"}})),
            "“soon” isn't a due date Talvick understands. Use 2026-10-20, or 2026-10-20 17:00.");
  // Both failures came before a request was sent, so the count stays at the two tasks made above.
  EXPECT_EQ(peer.created().size(), 2u);
  EXPECT_EQ(asana_create_task_check({{"name", "{{name}}"}}), std::vector<std::string>{});
  EXPECT_EQ(asana_create_task_check({{"name", " "}}), std::vector<std::string>{"Name is empty"});

  // The step has no settings at all: the gid and the name on the card both come from the input.
  Json done = output(run(asana_complete_task_run, {}, {{"gid", "1201"}, {"name", "Assigned task"}}));
  EXPECT_EQ(done["change"], "completed");
  EXPECT_EQ(done["completed"], true);
  EXPECT_TRUE(peer.completed("1201"));
  EXPECT_EQ(asked.back().title, "Mark this Asana task complete?");
  EXPECT_EQ(asked.back().message, "Assigned task");
}

// An update can send up to two requests: a PUT for the changed members and a POST for a comment.
// Which of them go out depends on the notes and on the switch that lets them replace the
// description.
TEST_F(AsanaPeerTest, UpdateAddsACommentOrReplacesTheDescription) {
  struct Case {
    Json settings;
    std::vector<std::string> log;  // the requests after the approval
    Json put;                      // what the PUT's data held, null for none
    std::optional<std::string> comment;
  };
  // In the third row the blank notes count as not filled in, so neither a comment nor a notes
  // member is sent. In the last one the name is cut to 1000 characters plus an ellipsis, and the
  // notes become a comment because the switch must be a real true.
  const Case cases[] = {
      // Notes alone with the switch off: the task is read, not changed, and the notes become a comment.
      {{{"notes", "  see the doc"}}, {"GET /api/1.0/tasks/1201", "POST /api/1.0/tasks/1201/stories"}, nullptr,
       "  see the doc"},
      {{{"notes", "New text"}, {"replaceDescription", true}, {"name", "Renamed"}},
       {"PUT /api/1.0/tasks/1201"}, {{"name", "Renamed"}, {"notes", "New text"}}, std::nullopt},
      {{{"assignee", "ME"}, {"due", "2026-10-20"}, {"notes", "   "}},
       {"PUT /api/1.0/tasks/1201"}, {{"assignee", "me"}, {"due_on", "2026-10-20"}}, std::nullopt},
      // "true" as text isn't the switch.
      {{{"notes", "x"}, {"replaceDescription", "true"}, {"name", std::string(1500, 'n')}},
       {"PUT /api/1.0/tasks/1201", "POST /api/1.0/tasks/1201/stories"},
       {{"name", std::string(1000, 'n') + "…"}}, "x"},
  };
  for (const Case& c : cases) {
    const auto puts = peer.updates().size();
    peer.clear_log();
    Json out = output(run(asana_update_task_run, c.settings, {{"gid", "1201"}}));
    // The whole log is compared in order, so it also shows that the change to the task goes first
    // and the comment after it.
    EXPECT_EQ(peer.log(), c.log) << c.settings.dump();
    EXPECT_EQ(out["change"], "updated");
    EXPECT_EQ(out["gid"], "1201");
    // With notes alone there is nothing to PUT. The task is read instead, because the step still
    // has to hand on a full task item.
    if (c.put.is_null()) {
      EXPECT_EQ(peer.updates().size(), puts);
    } else {
      ASSERT_EQ(peer.updates().size(), puts + 1);
      EXPECT_EQ(peer.updates().back(), std::make_pair(std::string("1201"), c.put));
    }
    if (c.comment) {
      const auto story = peer.stories().back();
      EXPECT_EQ(story.data, Json({{"text", *c.comment}}));
      EXPECT_EQ(out["comment"], Json({{"gid", story.gid}, {"text", *c.comment}}));
      EXPECT_TRUE(trackers::is_own_comment(host, "asana", story.gid));
    } else {
      EXPECT_FALSE(out.contains("comment"));
    }
  }
  // The name left by the last row, as stored by the peer. The runs were given a gid and no name,
  // which is why the card below calls the task "Task 1201".
  EXPECT_EQ(peer.task("1201").name, std::string(1000, 'n') + "…");
  EXPECT_EQ(asked.back().title, "Change this Asana task?");
  EXPECT_EQ(asked.back().message, "Task 1201");
  // The first card lists its fields even when they are empty, so the user can fill them in before
  // approving. The notes appear as "comment" here because that is what they would become, with
  // their leading spaces kept.
  EXPECT_EQ(asked.front().data, Json({{"name", ""}, {"comment", "  see the doc"}, {"due", ""}, {"assignee", ""},
                                      {"task", "1201"}}));

  // Nothing to do fails before asking; the card's edits count, its task doesn't.
  const auto cards = asked.size();
  EXPECT_EQ(failure(run(asana_update_task_run, {{"notes", " "}}, {{"gid", "1201"}})),
            "Nothing to change: fill in at least one field.");
  // The assignee is checked before the card too, so the count of cards below stays the same for
  // both failures.
  EXPECT_EQ(failure(run(asana_update_task_run, {{"assignee", "Marit"}}, {{"gid", "1201"}})),
            "“Marit” isn't an assignee: use me, an email address, or leave it empty.");
  EXPECT_EQ(asked.size(), cards);
  host.on_notify_approval = [](registry::ApprovalRequest r) {
    r.data["name"] = "From the card";
    // The edited name is used but the edited task is not: the PUT still goes to 1201. The task is
    // settled before the user is asked, so an approval can't be turned to another one.
    r.data["task"] = "1202";
    return registry::ApprovalDecision::approved(r.data);
  };
  (void)output(run(asana_update_task_run, {{"name", "From settings"}}, {{"gid", "1201"}}));
  EXPECT_EQ(peer.updates().back(), std::make_pair(std::string("1201"), Json({{"name", "From the card"}})));
  host.on_notify_approval = [](registry::ApprovalRequest r) {
    r.data["comment"] = "";
    return registry::ApprovalDecision::approved(r.data);
  };
  peer.clear_log();
  // The comment was the sole change and the card emptied it, so the check for something to do runs
  // a second time after the approval. The empty log shows that it comes before any request.
  EXPECT_EQ(failure(run(asana_update_task_run, {{"notes", "a comment"}}, {{"gid", "1201"}})),
            "Nothing to change: fill in at least one field.");
  EXPECT_TRUE(peer.log().empty());
}

TEST_F(AsanaPeerTest, SubtasksAndSectionMoves) {
  Json sub = output(run(asana_add_subtask_run, {{"name", "Check {{what}}"}, {"assignee", "me"}},
                        {{"gid", "1201"}, {"what", "the venue"}}));
  EXPECT_EQ(sub["change"], "created");
  // The input has no task name, so the parent's name can't have come from there; it is the name
  // the peer holds for 1201.
  EXPECT_EQ(sub["parent"], "Assigned task");
  EXPECT_EQ(peer.created().back(), Json({{"name", "Check the venue"}, {"assignee", "me"}}));
  // The parent is named by the address of the request and not by its body, which is why the body
  // above holds just the name and the assignee.
  EXPECT_EQ(peer.log().back(), "POST /api/1.0/tasks/1201/subtasks");
  EXPECT_EQ(asked.back().title, "Add this subtask in Asana?");
  EXPECT_EQ(asked.back().data["parent"], "1201");
  EXPECT_EQ(failure(run(asana_add_subtask_run, {{"name", "{{none}}"}}, {{"gid", "1201"}})),
            "The task needs a name.");

  peer.set_sections("1207", {{"1500", "To do"}, {"1501", "In progress"}});
  // The gid is trimmed and used for the request; the section's name is there for the card and
  // isn't needed to move the task, as the run with task 1202 shows: its card falls back to the two
  // ids.
  Json moved = output(run(asana_move_to_section_run, {{"section", " 1501 "}, {"sectionName", "In progress"}},
                          {{"gid", "1201"}, {"name", "Fix login"}}));
  EXPECT_EQ(moved["change"], "updated");
  EXPECT_EQ(moved["section"], "In progress");
  EXPECT_EQ(peer.added_to_sections().back(), std::make_pair(std::string("1501"), std::string("1201")));
  EXPECT_EQ(asked.back().title, "Move this Asana task?");
  EXPECT_EQ(asked.back().message, "Fix login → In progress");
  (void)output(run(asana_move_to_section_run, {{"section", "1500"}}, {{"gid", "1202"}}));
  EXPECT_EQ(asked.back().message, "Task 1202 → 1500");
  const auto moves = peer.added_to_sections().size();
  // The gid becomes part of the request's path, /sections/1501/addTask, so anything but digits is
  // refused. A text such as 15/../00 would otherwise change the address.
  for (const char* section : {"Doing", "", "15/../00"})
    EXPECT_EQ(failure(run(asana_move_to_section_run, {{"section", section}}, {{"gid", "1201"}})),
              "Choose a section in this step's settings.")
        << section;
  EXPECT_EQ(peer.added_to_sections().size(), moves);

  // A refused service answer: a 503 may be tried again, a 400 not.
  peer.fail_next({503, R"({"errors":[{"message":"Down for a moment"}]})"});
  // fail_next applies to one answer, so each of the two refusals is set up right before its run.
  auto down = run(asana_move_to_section_run, {{"section", "1500"}}, {{"gid", "1201"}});
  ASSERT_TRUE(error(down));
  EXPECT_TRUE(error(down)->retryable);
  peer.fail_next({400, R"({"errors":[{"message":"section: Not a recognized ID"}]})"});
  auto bad = run(asana_move_to_section_run, {{"section", "1500"}}, {{"gid", "1201"}});
  ASSERT_TRUE(error(bad));
  EXPECT_FALSE(error(bad)->retryable);
}

// ---------------------------------------------------------------------------------------------
// Project triggers

class AsanaProjectTest : public AsanaPeerTest {
 protected:
  // A new poll for every check, as the engine makes one whenever it sets the triggers up.
  engine::TriggerItems check(AsanaProjectTriggerKind kind, const Json& settings, std::uint64_t now = kNow) {
    // The key and the account together name the stored state, here "asana/wf/p/as". Since the poll
    // object is new each time, whatever one check knows of the last must have gone through the
    // host's cursors.
    AsanaProjectPoll poll(kind, settings, "wf/p", std::string("as"), shared_host);
    return poll.poll(now);
  }
  // An event that says a task was added under a project. The parent decides whether it counts: a
  // task can be added to several projects, and each time the event names another one.
  static Json task_added(const std::string& gid, const std::string& project = "1207") {
    return {{"action", "added"},
            {"resource", {{"gid", gid}, {"resource_type", "task"}}},
            {"parent", {{"gid", project}, {"resource_type", "project"}}}};
  }
  // Counts the pages of events that were asked for since the log was last cleared.
  std::ptrdiff_t events_requests() {
    const auto log = peer.log();
    return std::count(log.begin(), log.end(), "GET /api/1.0/events");
  }
  // The deleter does nothing because the host belongs to the fixture. A poll holding this pointer
  // must not outlive the test.
  std::shared_ptr<engine::PipelineHost> shared_host{&host, [](engine::PipelineHost*) {}};
  const Json project = {{"project", "1207"}};
};

TEST_F(AsanaProjectTest, NewTasksFromEventsAfterASilentFirstCheck) {
  // The first check has no position to start from. It fetches one, stores it and delivers nothing,
  // so tasks that were there before the trigger was switched on don't start pipelines.
  auto first = check(AsanaProjectTriggerKind::NewTask, project);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(load_asana_trigger_state(host.cursors()["asana/wf/p/as"])->sync, "e0");

  peer.add_task({"3001", "Send the launch email", std::nullopt, "1207", "Launch"});
  peer.add_event("1207", task_added("3001"));
  peer.add_event("1207", task_added("3001"));       // the same task twice
  peer.add_event("1207", task_added("3999"));       // deleted before the check: 404
  peer.add_event("1207", task_added("1202", "77"));  // added to another project
  // The filter is trimmed and compared without regard to case. Of the four events one task is
  // left: the repeat is dropped, the missing task is passed over without failing the check, and
  // the event for project 77 isn't this trigger's.
  auto next = check(AsanaProjectTriggerKind::NewTask, {{"project", "1207"}, {"contains", " LAUNCH "}}, kNow + 60'000);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0]["gid"], "3001");
  EXPECT_EQ((*next)[0]["change"], "new");
  auto memory = load_asana_trigger_state(host.cursors()["asana/wf/p/as"]);
  // The position moves past all four events, used or not, so the next check starts after them.
  EXPECT_EQ(memory->sync, "e4");
  // The deleted task is remembered like the delivered one, so another event about it doesn't lead
  // to another request. The task added to the other project isn't, as it was never a candidate.
  EXPECT_EQ(memory->seen, (std::vector<std::string>{"3001", "3999"}));

  // 30 new ones over pages of 2: ten pages a check, the last 25 of what they held.
  peer.set_events_page(2);
  for (int i = 0; i < 30; ++i) {
    const std::string gid = std::to_string(4100 + i);
    peer.add_task({gid, "New " + std::to_string(i), std::nullopt, "1207", "Launch"});
    peer.add_event("1207", task_added(gid));
  }
  peer.clear_log();
  auto many = check(AsanaProjectTriggerKind::NewTask, project, kNow + 120'000);
  ASSERT_TRUE(many);
  // Ten pages of two hold 20 of the 30 events, which is under the limit of 25, so all 20 come. The
  // position is kept where reading stopped, and the next check goes on with 4100 + 20 = 4120;
  // nothing is lost between the two.
  EXPECT_EQ(events_requests(), 10);
  ASSERT_EQ(many->size(), 20u);
  EXPECT_EQ((*many)[0]["gid"], "4100");
  auto rest = check(AsanaProjectTriggerKind::NewTask, project, kNow + 180'000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 10u);
  EXPECT_EQ((*rest)[0]["gid"], "4120");

  // A project's name isn't enough, since names can change and repeat. The setting needs an ID or a
  // link.
  EXPECT_EQ(check(AsanaProjectTriggerKind::NewTask, {{"project", "Launch"}}).error().message,
            "Choose a project in this trigger's settings.");
  AsanaProjectPoll alone(AsanaProjectTriggerKind::NewTask, project, "wf/x", std::nullopt, shared_host);
  EXPECT_EQ(alone.poll(kNow).error().message, "No Asana account is connected to this trigger.");
  // Unreadable state is an error and isn't taken for a first check, which would set a new position
  // silently and drop what happened since the old one.
  host.cursor_store_unreadable = true;
  EXPECT_EQ(check(AsanaProjectTriggerKind::NewTask, project).error().message, "Pipelines are unavailable.");
  host.cursor_store_unreadable = false;
}

TEST_F(AsanaProjectTest, ExpiredPositionsRefusedEventsAndWaits) {
  // Sets the position and the time of the last check, which the catching up below counts from.
  ASSERT_TRUE(check(AsanaProjectTriggerKind::NewTask, project));
  // An expired position catches up from the task list since the last check (two minutes' overlap).
  peer.add_task({"3101", "Made meanwhile", std::nullopt, "1207", "Launch",
                 {{"created_at", core::format_utc_ms(kNow - 60'000)}}});
  peer.add_task({"3102", "Made long ago", std::nullopt, "1207", "Launch",
                 {{"created_at", core::format_utc_ms(kNow - 600'000)}}});
  peer.add_event("1207", task_added("3101"));
  peer.expire_events("1207");
  // The list is read from kNow - 120,000 on. Task 3101 was made at kNow - 60,000 and comes; 3102,
  // at kNow - 600,000, doesn't. The overlap can bring back tasks that were already delivered, and
  // the remembered gids are there to stop those.
  auto caught = check(AsanaProjectTriggerKind::NewTask, project, kNow + 60'000);
  ASSERT_TRUE(caught) << caught.error().message;
  ASSERT_EQ(caught->size(), 1u);
  EXPECT_EQ((*caught)[0]["gid"], "3101");
  // The position is replaced by a usable one in the same check, so the next check reads events
  // again.
  EXPECT_EQ(load_asana_trigger_state(host.cursors()["asana/wf/p/as"])->sync, "e1");

  // A 403 on events: the same poll reads the task list from then on.
  AsanaProjectPoll poll(AsanaProjectTriggerKind::TaskCompleted, project, "wf/c", std::string("as"), shared_host);
  ASSERT_TRUE(poll.poll(kNow));
  peer.fail_next({403, R"({"errors":[{"message":"Forbidden"}]})"});
  // Completed between the two checks, so the list alone is enough to find it. The refused request
  // does not cost the user this task or show as an error.
  peer.add_task({"3103", "Finished", std::nullopt, "1207", "Launch",
                 {{"completed_at", core::format_utc_ms(kNow + 30'000)}}, true});
  auto refused = poll.poll(kNow + 60'000);
  ASSERT_TRUE(refused) << refused.error().message;
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ((*refused)[0]["change"], "completed");
  peer.clear_log();
  ASSERT_TRUE(poll.poll(kNow + 120'000));
  EXPECT_EQ(events_requests(), 0);

  // A wait of three days holds the checks 24 hours, without requests.
  peer.fail_next({429, R"({"errors":[{"message":"Too many requests"}]})", "application/json", {{"Retry-After", "259200"}}});
  // One object is used for the whole wait, since retry_at() is asked of the poll itself.
  AsanaProjectPoll waiting(AsanaProjectTriggerKind::NewTask, project, "wf/p", std::string("as"), shared_host);
  auto limited = waiting.poll(kNow);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message.rfind("Asana asked Talvick to slow down: ", 0), 0u);
  // The header asks for 259,200 seconds, three days; the wait is capped at 86,400,000 ms. Within
  // it a check fails at once, up to the last millisecond, and exactly at its end requests go out
  // again.
  EXPECT_EQ(waiting.retry_at(), kNow + 86'400'000);
  peer.clear_log();
  EXPECT_FALSE(waiting.poll(kNow + 86'400'000 - 1));
  EXPECT_TRUE(peer.log().empty());
  EXPECT_TRUE(waiting.poll(kNow + 86'400'000));
}

TEST_F(AsanaProjectTest, CommentsSkipOwnOnesAndCompletionsGoAsAList) {
  ASSERT_TRUE(check(AsanaProjectTriggerKind::CommentAdded, project));
  // Registers a story with the peer and an event that points to it. The event has the story's gid
  // and no text or author, so the poll has to fetch the story before it can judge it.
  auto story = [&](const std::string& gid, const std::string& author, const std::string& subtype = "comment_added") {
    peer.set_story(gid, {{"gid", gid},
                         {"text", "Done, see the doc"},
                         {"resource_subtype", subtype},
                         {"created_at", "2027-01-15T08:00:00Z"},
                         {"created_by", {{"gid", author}, {"name", author == "1100" ? "Me" : "Vu Zura"}}},
                         {"target", {{"gid", "1201"}, {"name", "Assigned task"}}}});
    peer.add_event("1207", {{"action", "added"}, {"resource", {{"gid", gid}, {"resource_type", "story"}}}});
  };
  // Four stories, of which one may come through: one the program posted itself, one by the
  // account's user, one that records an assignment and isn't a comment, and one by someone else.
  story("s-own", "1300");
  trackers::remember_own_comment(host, "asana", "as", "s-own");
  story("s-mine", "1100");
  story("s-sys", "1300", "assigned");
  story("s-theirs", "1300");
  peer.clear_log();
  auto got = check(AsanaProjectTriggerKind::CommentAdded, project, kNow + 60'000);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]["change"], "comment");
  // The item's gid is the task's, so that steps placed after the trigger act on the task. The
  // comment's own gid is kept under "comment".
  EXPECT_EQ((*got)[0]["gid"], "1201");
  EXPECT_EQ((*got)[0]["text"], "Done, see the doc");
  EXPECT_EQ((*got)[0]["author"], "Vu Zura");
  EXPECT_EQ((*got)[0]["comment"]["gid"], "s-theirs");
  // A remembered comment is dropped by its gid alone, before its story is fetched. This works even
  // though its author here is another user.
  const auto log = peer.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "GET /api/1.0/stories/s-own"), 0);

  // With "ignoreMine" off the account's own comments come too; an expired position skips ahead.
  story("s-mine2", "1100");
  // The story by 1100 comes now that the setting is off; it is on by default, as the check before
  // showed. The remembered gids keep the earlier comments from coming again.
  auto mine = check(AsanaProjectTriggerKind::CommentAdded, {{"project", "1207"}, {"ignoreMine", false}}, kNow + 120'000);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  story("s-lost", "1300");
  peer.expire_events("1207");
  // Unlike new tasks, lost comments are not searched for after a position expires: the check gives
  // an empty result without an error, and s-lost is never delivered.
  auto skipped = check(AsanaProjectTriggerKind::CommentAdded, project, kNow + 180'000);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(check(AsanaProjectTriggerKind::CommentAdded, {{"task", "soon"}}).error().message,
            "That isn't an Asana task link or ID.");

  // Three completions in one check, delivered as one list.
  const Json list = {{"project", "1207"}, {"deliver", "list"}};
  // The same object is used for both checks here, with its own key, so its state doesn't mix with
  // that of the comment trigger.
  AsanaProjectPoll done(AsanaProjectTriggerKind::TaskCompleted, list, "wf/d", std::string("as"), shared_host);
  ASSERT_TRUE(done.poll(kNow));
  for (const char* gid : {"5001", "5002", "5003"}) {
    peer.add_task({gid, std::string("Done ") + gid, std::nullopt, "1207", "Launch", {{"completed_at", "2027-01-15T08:00:00Z"}}, true});
    peer.add_event("1207", {{"action", "changed"},
                            {"resource", {{"gid", gid}, {"resource_type", "task"}}},
                            {"change", {{"field", "completed"}}}});
  }
  auto completed = done.poll(kNow + 60'000);
  ASSERT_TRUE(completed) << completed.error().message;
  // In list mode the three tasks make one item, so the pipeline runs once. The item has the count,
  // the tasks themselves and a line of text that sums them up.
  ASSERT_EQ(completed->size(), 1u);
  EXPECT_EQ((*completed)[0]["count"], 3);
  EXPECT_EQ((*completed)[0]["tasks"].size(), 3u);
  EXPECT_EQ((*completed)[0]["summary"].get<std::string>().rfind("3 tasks are done:", 0), 0u);

  // A task alone is enough, because a comment trigger can watch a single task; a project is asked
  // for when neither is set.
  EXPECT_EQ(asana_project_trigger_check({{"task", "1201"}}), std::vector<std::string>{});
  EXPECT_EQ(asana_project_trigger_check({}), std::vector<std::string>{"Choose a project"});
}

TEST_F(AsanaProjectTest, SampleRunsWhenTriedByHand) {
  registry::StepContext c{std::string("as"), host, "n1", static_cast<std::int64_t>(kNow), info, hidden, 0,
                          registry::DryRun::No};
  // When there is an input already, it is handed on untouched and nothing is fetched. The samples
  // below pass null to get past this.
  EXPECT_EQ(output(asana_project_run(AsanaProjectTriggerKind::NewTask, c, project, 7)), Json(7));
  peer.add_task({"6001", "Older", std::nullopt, "1207", "Launch", {{"created_at", "2026-10-01T00:00:00Z"}}});
  peer.add_task({"6002", "Newer", std::nullopt, "1207", "Launch", {{"created_at", "2026-10-02T00:00:00Z"}}});
  // The task with the latest created_at is picked, whatever its place in the list. A second
  // reading of the same list for completed tasks finds none and says so, rather than making up a
  // sample.
  EXPECT_EQ(output(asana_project_run(AsanaProjectTriggerKind::NewTask, c, project, nullptr))["name"], "Newer");
  EXPECT_EQ(failure(asana_project_run(AsanaProjectTriggerKind::TaskCompleted, c, project, nullptr)),
            "No task in this project matches yet.");
  peer.set_listed_stories("6002", Json::parse(R"([{"gid":"s9","resource_subtype":"comment_added","text":"Hi",
    "created_by":{"gid":"1300","name":"Marit"},"created_at":"2026-10-03T00:00:00Z"}])"));
  Json comment = output(asana_project_run(AsanaProjectTriggerKind::CommentAdded, c, {{"task", "6002"}}, nullptr));
  EXPECT_EQ(comment["author"], "Marit");
  EXPECT_EQ(comment["comment"]["gid"], "s9");
  EXPECT_EQ(failure(asana_project_run(AsanaProjectTriggerKind::CommentAdded, c, {{"task", "6001"}}, nullptr)),
            "That task has no comments yet.");
  registry::StepContext none{std::nullopt, host, "n1", 0, info, hidden, 0, registry::DryRun::No};
  EXPECT_EQ(failure(asana_project_run(AsanaProjectTriggerKind::NewTask, none, project, nullptr)),
            "Connect this trigger to an Asana account's tasks.");
}

// ---------------------------------------------------------------------------------------------
// Set status

class AsanaStatusTest : public AsanaPeerTest {
 protected:
  // The Stage field is built to be awkward: its second option has no gid and its last is disabled.
  // The text field beside it is there to be refused as a source of statuses.
  AsanaStatusTest() {
    peer.set_sections("1207", {{"1500", "To do"}, {"1501", "Doing"}, {"1502", "Blocked"}});
    peer.set_custom_fields("1207", Json::parse(R"([{"gid":"1600","name":"Stage","resource_subtype":"enum",
      "enum_options":[{"gid":"1610","name":"Planned"},{"name":"no gid"},{"gid":"1612","name":"Building"},
                      {"gid":"1613","name":"Shipped","enabled":false}]},
      {"gid":"1601","name":"Notes","resource_subtype":"text"}])"));
  }
  // Takes the peer's copy of the task, changes where it sits and stores it back under the same
  // gid, so its name and assignee stay as they were.
  void place(const std::string& task, const std::string& project, const std::string& section) {
    auto t = peer.task(task);
    t.project_gid = project;
    t.section_gid = section;
    peer.add_task(t);
  }
  // The rules for whether a task may move live in the trackers' shared runner. The mover gives it
  // the Asana side: the statuses in order, the task's present one and the request that changes it.
  StepOutcome move(Json settings, const Json& input) {
    registry::StepContext c{std::string("as"), host, "n1", 0, info, hidden, 0, registry::DryRun::No};
    return trackers::set_status_run(mover, c, settings, input);
  }
  AsanaStatusMover mover;
};

// Sections have no order the step can trust to mean progress, so a forward move is allowed only
// from a section that the settings list as coming before the target.
TEST_F(AsanaStatusTest, SectionsMoveByTheBeforeListAndOnlyInTheStepsProject) {
  struct Case {
    std::string project;  // the task's project
    std::string section;  // and section
    Json settings;
    std::optional<std::string> why;  // none: moved
  };
  // The project is given as a pasted link, so each row also goes through the link reader.
  const Json base = {{"project", server.origin() + "/0/1207/list"}, {"status", "1501"}, {"statusName", "Doing"}};
  // Copies the base and lays the extra members over it, so a row names just what differs.
  auto with = [&](Json extra) {
    Json s = base;
    s.update(extra);
    return s;
  };
  // From 1502 the move is refused because Blocked isn't in the list, not because it is known to
  // come later; with onlyForward off the same move goes through. The last row has it off as well
  // and is still refused: the step never touches a task of another project.
  const Case cases[] = {
      {"1207", "1500", with({{"before", {"1500"}}}), std::nullopt},
      {"1207", "1500", with({{"field", " section "}, {"before", {"1500"}}}), std::nullopt},
      {"1207", "1501", with({{"before", {"1500"}}}), "It's already Doing."},
      {"1207", "1502", with({{"before", {"1500"}}}),
       "Talvick can't tell whether Blocked comes before Doing, so it left it. Mark Blocked as before Doing in this "
       "step's settings to allow the move."},
      {"1207", "1502", with({{"onlyForward", false}}), std::nullopt},
      {"9999", "", with({{"onlyForward", false}}), "This task is in another project, so Talvick left it."},
  };
  for (const Case& c : cases) {
    // The task is put back before each row, since the rows that succeed leave it in section 1501.
    place("1201", c.project, c.section);
    peer.clear_log();
    Json out = output(move(c.settings, {{"gid", "1201"}, {"name", "Assigned task"}}));
    // A move that isn't made is no failure: output() accepts it, "moved" is false and "why" has
    // the sentence for the user.
    EXPECT_EQ(out["status"]["moved"], !c.why.has_value()) << c.settings.dump();
    if (c.why) {
      EXPECT_EQ(out["status"]["why"], *c.why);
      EXPECT_EQ(peer.task("1201").section_gid, c.section);
    } else {
      EXPECT_EQ(peer.task("1201").section_gid, "1501");
      EXPECT_EQ(peer.log().back(), "POST /api/1.0/sections/1501/addTask");
    }
  }
  // The last row didn't ask, so this is the card of the row before it, from Blocked to Doing.
  EXPECT_EQ(asked.back().title, "Move 1201 from Blocked to Doing?");
  EXPECT_EQ(asked.back().message, "Blocked → Doing");
  EXPECT_EQ(failure(move({{"project", "soon"}, {"status", "1501"}}, {{"gid", "1201"}})),
            "Choose a project in this step's settings.");
  EXPECT_EQ(asana_set_status_check({}), (std::vector<std::string>{"Choose a project", "Choose the status"}));
  EXPECT_EQ(asana_set_status_check({{"project", "1207"}, {"status", "1501"}}), std::vector<std::string>{});
}

// A dropdown's options do have an order, so here the step compares places and needs no "before"
// list.
TEST_F(AsanaStatusTest, DropdownOptionsMoveForwardByTheirPlace) {
  place("1201", "1207", "1500");
  const Json settings = {{"project", "1207"}, {"field", "1600"}};
  auto statuses = mover.list_statuses(host, "as", settings);
  ASSERT_TRUE(statuses) << statuses.error().message;
  // The place is the index in the field's full list. The option without a gid is left out but
  // still counts, so Building is 2 and not 1. The disabled Shipped stays in, as a task may already
  // have it.
  EXPECT_EQ(*statuses, (std::vector<TrackerStatus>{{true, 0, "1610", "Planned"},
                                                   {true, 2, "1612", "Building"},
                                                   {true, 3, "1613", "Shipped"}}));
  auto none = mover.fetch_state(host, "as", "1201", settings);
  ASSERT_TRUE(none);
  // No value is given the place -1, ahead of the first option at 0, so a move to any option counts
  // as forward. The name is made from the field's own.
  EXPECT_EQ(*none, (TrackerStatus{true, -1, "", "no Stage"}));

  struct Case {
    std::string to;
    std::string to_name;
    std::optional<std::string> why;
  };
  // From no value to Building, on to the disabled Shipped, and not back to Planned.
  const Case cases[] = {{"1612", "Building", std::nullopt},
                        {"1613", "Shipped", std::nullopt},
                        {"1610", "Planned", "It's already Shipped, which is past Planned, so Talvick left it there."}};
  // The rows build on one another: the task goes from -1 to 2, then to 3, and the way back to 0 is
  // refused.
  for (const Case& c : cases) {
    Json s = settings;
    s["status"] = c.to;
    s["statusName"] = c.to_name;
    Json out = output(move(s, {{"gid", "1201"}}));
    EXPECT_EQ(out["status"]["moved"], !c.why.has_value()) << c.to;
    if (c.why) {
      EXPECT_EQ(out["status"]["why"], *c.why);
    }
  }
  // The refused third row sent no update, so the last one is still the move to Shipped.
  EXPECT_EQ(peer.updates().back(), std::make_pair(std::string("1201"), Json({{"custom_fields", {{"1600", "1613"}}}})));
  EXPECT_EQ(output(move({{"project", "1207"}, {"field", "1600"}, {"status", "1612"}}, {{"gid", "1202"}}))["status"]["from"],
            "no Stage");

  // A field that left the project, and a task without the field.
  auto gone = mover.list_statuses(host, "as", {{"project", "1207"}, {"field", "1601"}});
  // Fatal, since error() is read next.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "That field isn't a dropdown field of this project any more. Choose the field again.");
  EXPECT_EQ(gone.error().status, 400);
  // With the field gone from the project, the task no longer carries it. That is an error of its
  // own and isn't read as "no Stage", which would let the step try to set a field that isn't
  // there.
  peer.set_custom_fields("1207", Json::array());
  EXPECT_EQ(mover.fetch_state(host, "as", "1201", settings).error().message,
            "This task doesn't have the step's field. Is the field still on the project?");
}

// Goes through the registry's loader, so both the lists and the refusals are those that the
// settings form would get.
TEST_F(AsanaStatusTest, OptionListsThroughTheOptionCommand) {
  peer.set_projects({{"1207", "Launch"}, {"1208", "Ops"}});
  auto shared_host = std::shared_ptr<engine::PipelineHost>(&host, [](engine::PipelineHost*) {});
  std::vector<registry::OptionSource> sources = {asana_option_source(shared_host)};
  registry::OptionListCache cache;
  core::ManualClock clock(kNow);
  // The account is optional and defaults to the signed-in one, so that the last refusal below can
  // leave it out.
  auto load = [&](std::string what, std::map<std::string, std::string> parent,
                  std::optional<std::string> account = std::string("as")) {
    registry::OptionListRequest r{"asana", std::move(what), std::move(account), std::move(parent)};
    return registry::load_cloud_options(r, sources, cache, clock);
  };
  using Options = std::vector<registry::CloudOption>;
  EXPECT_EQ(load("workspaces", {}).value(), (Options{{"1000", "Acme 1000", std::nullopt}}));
  EXPECT_EQ(load("projects", {{"workspace", "1000"}}).value(),
            (Options{{"1207", "Launch", std::nullopt}, {"1208", "Ops", std::nullopt}}));
  // Archived projects are left out by the request itself, and just the name is asked for besides
  // the gid.
  EXPECT_NE(peer.targets().back().find("/projects?workspace=1000&archived=false&opt_fields=name&limit=100"),
            std::string::npos)
      << peer.targets().back();
  // "Section" is always offered and comes first, with a word in place of a gid. Stage follows
  // because it is a dropdown; the text field Notes is left out.
  EXPECT_EQ(load("fields", {{"project", "1207"}}).value(),
            (Options{{"section", "Section", std::nullopt}, {"1600", "Stage", std::nullopt}}));
  EXPECT_EQ(load("fields", {{"project", "1208"}}).value(), (Options{{"section", "Section", std::nullopt}}));
  const Options sections = {{"1500", "To do", std::nullopt}, {"1501", "Doing", std::nullopt},
                            {"1502", "Blocked", std::nullopt}};
  // Without a field the statuses are the project's sections, the same as with "section" chosen.
  // The project may be a link with spaces around it, as in the step itself.
  EXPECT_EQ(load("statuses", {{"project", "1207"}}).value(), sections);
  EXPECT_EQ(load("statuses", {{"project", " " + server.origin() + "/0/1207/board "}, {"field", "section"}}).value(),
            sections);
  // A disabled option isn't offered.
  EXPECT_EQ(load("statuses", {{"project", "1207"}, {"field", "1600"}}).value(),
            (Options{{"1610", "Planned", std::nullopt}, {"1612", "Building", std::nullopt}}));
  struct Refused {
    std::string what;
    std::map<std::string, std::string> parent;
    std::optional<std::string> account;
    std::string sentence;
  };
  // A workspace gid is taken strictly: neither a letter nor a leading space is tolerated, though a
  // project is trimmed. "sections" is refused because the lists are asked for under other names.
  const Refused refused[] = {
      {"projects", {{"workspace", "12a4"}}, "as", "Choose a workspace first."},
      {"projects", {{"workspace", " 1000"}}, "as", "Choose a workspace first."},
      {"fields", {}, "as", "Choose a project first."},
      {"statuses", {{"project", "1207"}, {"field", "1601"}}, "as",
       "That field isn't a dropdown field of this project any more. Choose the field again."},
      {"sections", {{"project", "1207"}}, "as", "Asana has no sections to choose."},
      {"workspaces", {}, std::nullopt, "Connect this step to an Asana account first."},
  };
  for (const Refused& r : refused) {
    auto o = load(r.what, r.parent, r.account);
    ASSERT_FALSE(o) << r.what;
    EXPECT_EQ(o.error().message, r.sentence) << r.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Follow-ups

TEST(AsanaFollowupItem, MembershipsDuesAndDefaults) {
  // The task sits in two projects with a different section in each, so the status depends on which
  // project the reader has in mind.
  const Json task = Json::parse(R"({"gid":"1","name":"Fix","permalink_url":"https://app.asana.com/0/2/1",
    "memberships":[{"project":{"gid":"2","name":"Launch"},"section":{"name":"Doing"}},
                   {"project":{"gid":"3","name":"Ops"},"section":{"name":"Blocked"}}],
    "assignee":{"gid":"9","name":"Zir"},"created_at":"2026-10-01T00:00:00Z","completed":false})");
  struct Case {
    std::optional<std::string> project;
    std::string name;
    std::string status;
  };
  // The trigger's project picks the matching membership. When none is given, or the task isn't in
  // it, the first membership is used, so the item still has a project and a status.
  for (const Case& c : {Case{"3", "Ops", "Blocked"}, Case{std::nullopt, "Launch", "Doing"}, Case{"7", "Launch", "Doing"}}) {
    FollowedItem item = asana_followup_item(task, c.project);
    EXPECT_EQ(item.project, c.name);
    EXPECT_EQ(item.status, c.status);
  }
  FollowedItem item = asana_followup_item(task, std::nullopt);
  EXPECT_EQ(item.assignees, (std::vector<trackers::TrackerPerson>{{"9", "Zir", std::nullopt}}));
  EXPECT_EQ(item.created_at, at("2026-10-01T00:00:00Z"));
  EXPECT_EQ(item.link, "https://app.asana.com/0/2/1");
  struct Due {
    Json members;
    trackers::ItemDue due;
  };
  // A due moment is kept as milliseconds and a date as its text, since a date isn't one moment. An
  // unreadable due_at falls back to the date here, where asana_due_ms gives nothing. A date with a
  // time attached, or a word, counts as no due date.
  const Due dues[] = {
      {{{"due_at", "2026-10-27T11:30:00Z"}, {"due_on", "2026-10-27"}}, at("2026-10-27T11:30:00Z")},
      {{{"due_at", "soon"}, {"due_on", "2026-10-27"}}, std::string("2026-10-27")},
      {{{"due_on", "2026-10-27T10:00"}}, std::monostate{}},
      {{{"due_on", "Friday"}}, std::monostate{}},
      {Json::object(), std::monostate{}},
  };
  for (const Due& d : dues) EXPECT_EQ(asana_followup_item(d.members, std::nullopt).due, d.due) << d.members.dump();
  // A missing creation time reads as 0 and doesn't make the item fail.
  EXPECT_EQ(asana_followup_item(Json::object(), std::nullopt).created_at, 0);
  EXPECT_TRUE(asana_followup_item({{"completed", true}}, std::nullopt).done);
}

TEST_F(AsanaPeerTest, FollowupReadsOpenTasksCommentsAndDoneOnes) {
  AsanaFollowupTracker tracker;
  // The two completion times lie one second apart, on either side of the moment passed to
  // done_since below. The bound itself counts: 08:00:00 is in, 07:59:59 is out.
  peer.add_task({"1203", "Done one", std::nullopt, "1207", "Launch", {{"completed_at", "2026-10-05T08:00:00Z"}}, true});
  peer.add_task({"1204", "Done before", std::nullopt, "1207", "Launch", {{"completed_at", "2026-10-05T07:59:59Z"}}, true});
  peer.add_task({"1205", "Elsewhere", std::nullopt, "1300", "Ops"});
  auto open = tracker.list_open_items(host, "as", {{"project", server.origin() + "/0/1207/list"}});
  ASSERT_TRUE(open) << open.error().message;
  std::vector<std::string> ids;
  for (const FollowedItem& i : *open) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1201", "1202"}));
  // With completed_since=now Asana lists just the tasks that aren't complete, so the finished ones
  // don't have to be read and thrown away.
  EXPECT_NE(peer.targets().back().find("&project=1207&completed_since=now"), std::string::npos) << peer.targets().back();
  EXPECT_EQ(tracker.list_open_items(host, "as", {{"project", "Launch"}}).error().message,
            "Choose a project in this trigger's settings.");

  auto done = tracker.done_since(host, "as", {{"project", "1207"}}, at("2026-10-05T08:00:00Z"));
  // The open tasks 1201 and 1202 are in the same project and must not come back as done, so the
  // result is more than whatever the list holds.
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].id, "1203");
  EXPECT_NE(peer.targets().back().find("completed_since=2026-10-05T08%3A00%3A00"), std::string::npos)
      << peer.targets().back();

  // Built to try the choice of the newest comment: s1 and s2 share a moment, s3 is newer but isn't
  // a comment, s4 has a time that can't be read, and s0 is the oldest and comes last.
  peer.set_listed_stories("1201", Json::parse(R"([
    {"gid":"s1","resource_subtype":"comment_added","created_at":"2026-10-04T10:00:00Z","created_by":{"gid":"9","name":"Zir"}},
    {"gid":"s2","resource_subtype":"comment_added","created_at":"2026-10-04T10:00:00Z"},
    {"gid":"s3","resource_subtype":"assigned","created_at":"2026-10-06T10:00:00Z"},
    {"gid":"s4","resource_subtype":"comment_added","created_at":"later"},
    {"gid":"s0","resource_subtype":"comment_added","created_at":"2026-10-03T10:00:00Z"}])"));
  FollowedItem item;
  item.id = "1201";
  struct Case {
    std::set<std::string> skip;
    std::optional<std::string> id;
  };
  // Of two comments at the same moment the one listed first wins, so s1 comes before s2. Skipping
  // both leads to s0, and then to an empty result without an error; s3 and s4 are never picked. A
  // caller skips the program's own comments this way.
  for (const Case& c : {Case{{}, "s1"}, Case{{"s1"}, "s2"}, Case{{"s1", "s2"}, "s0"}, Case{{"s1", "s2", "s0"}, std::nullopt}}) {
    auto newest = tracker.comments_since(host, "as", item, c.skip, kNow);
    ASSERT_TRUE(newest) << newest.error().message;
    EXPECT_EQ(*newest ? std::optional((*newest)->id) : std::nullopt, c.id);
  }
  EXPECT_EQ((*tracker.comments_since(host, "as", item, {}, kNow))->author,
            (trackers::TrackerPerson{"9", "Zir", std::nullopt}));
  // The newest come first and 25 are asked for, so the latest comment is found without reading the
  // task's whole history.
  EXPECT_NE(peer.targets().back().find("/tasks/1201/stories?resource_subtype=comment_added&sort_ascending=false&limit=25"),
            std::string::npos);

  auto pasted = tracker.fetch_followed_item(host, "as", server.origin() + "/0/0/1201");
  ASSERT_TRUE(pasted) << pasted.error().message;
  EXPECT_EQ(pasted->title, "Assigned task");
  EXPECT_EQ(tracker.fetch_followed_item(host, "as", "soon").error().message, "That isn't an Asana task link or ID.");
  // The status is kept beside the message, so a caller can tell a task that is gone from a service
  // that is down.
  EXPECT_EQ(tracker.fetch_followed_item(host, "as", "999").error().status, 404);
  EXPECT_EQ(tracker.own_account_id(host, "as").value(), std::optional<std::string>("1100"));

  // With "one" as the target a task is needed, and the project that is also set doesn't make up
  // for it.
  EXPECT_EQ(asana_followup_check({{"target", "one"}, {"task", ""}, {"project", "1207"}}),
            std::vector<std::string>{"Paste the link of the one to watch, or set Watch to every open one"});
  EXPECT_EQ(asana_followup_check({{"project", "Launch"}}), std::vector<std::string>{"Choose a project"});
  EXPECT_EQ(asana_followup_check({{"project", "1207"}}), std::vector<std::string>{});
}

// The position of each type in the table is fixed first, as the expectations after it, here and in
// the next test, reach types by index.
TEST(AsanaCatalog, FollowupTriggers) {
  auto types = asana_tracker_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"asana.trigger.quiet", "asana.trigger.past_due",
                                                 "asana.action.set_status"}));
  // The quiet trigger reads comments and has to know whose they are, so it asks for stories and
  // users as well. A due date is part of the task, and the other trigger asks for tasks alone.
  EXPECT_EQ(types[0].scopes, (std::vector<std::string_view>{"tasks:read", "stories:read", "users:read"}));
  EXPECT_EQ(types[1].scopes, std::vector<std::string_view>{"tasks:read"});
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(types[i].summary, "{projectName}");
    EXPECT_EQ(types[i].config_schema["properties"]["every"]["enum"][0], "30");
    EXPECT_EQ(types[i].check_fn({{"project", ""}}), std::vector<std::string>{"Choose a project"});
    EXPECT_TRUE(registry::validate_settings(types[i].config_schema, types[i].default_config).empty());
  }
  engine::TriggerWatchers watchers;
  // A type in the catalog is just its description. The watcher is registered separately under the
  // same id, and a trigger without one would never be checked.
  add_asana_watchers(watchers);
  EXPECT_NE(watchers.find("asana.trigger.quiet"), nullptr);
  EXPECT_NE(watchers.find("asana.trigger.past_due"), nullptr);
}

TEST(AsanaCatalog, SetStatusStep) {
  auto types = asana_tracker_catalog();
  ASSERT_EQ(types.size(), 3u);
  const auto& t = types[2];
  EXPECT_EQ(t.type_id, "asana.action.set_status");
  EXPECT_EQ(t.config_schema["order"], Json({"task", "workspace", "project", "field", "status", "before", "onlyForward",
                                            "confirm", "practice"}));
  EXPECT_EQ(t.default_config, Json({{"task", ""}, {"workspace", ""}, {"project", ""}, {"field", "section"},
                                    {"status", ""}, {"before", Json::array()}, {"onlyForward", true},
                                    {"confirm", true}, {"practice", false}}));
  const Json& props = t.config_schema["properties"];
  // The list of statuses depends on the project and the field, so the form has to ask for it again
  // when either changes.
  EXPECT_EQ(props["status"]["x-choices"], Json({{"source", "asana"}, {"what", "statuses"}, {"after", {"project", "field"}}}));
  EXPECT_EQ(props["before"]["x-choices"]["multiple"], true);
  // Shown for sections alone. Dropdown options are compared by their place in the field, so there
  // is nothing to mark.
  EXPECT_EQ(props["before"]["x-showIf"], Json({{"field", "section"}}));
  EXPECT_EQ(props["before"]["title"], "Sections that come before it");
  EXPECT_EQ(t.scopes, (std::vector<std::string_view>{"tasks:read", "tasks:write", "projects:read"}));
  EXPECT_EQ(t.check_fn({{"project", ""}}), (std::vector<std::string>{"Choose a project", "Choose the status"}));
  // The defaults fit the schema although the project is empty. Choices that are still open are
  // reported by check_fn, so a step can be saved before it is complete.
  EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty());
}

// ---------------------------------------------------------------------------------------------
// Assigned to me and due soon

class AsanaMineTest : public AsanaPeerTest {
 protected:
  // A new poll for every check, as the engine makes one whenever it sets the triggers up.
  engine::TriggerItems check(MineVariant variant, const Json& settings, std::uint64_t now = kNow) {
    // The state is kept as "asana-mine/wf/t/as", with a prefix of its own, so it can't meet that
    // of a project trigger.
    AsanaMinePoll poll(variant, settings, "wf/t", std::string("as"), shared_host);
    return poll.poll(now);
  }
  // Adds a task for the account's own user, 1100. The standing tasks belong to someone else or to
  // nobody and stay out of these lists.
  void assign(const std::string& gid, const std::string& name, Json extra = Json::object()) {
    peer.add_task({gid, name, std::pair<std::string, std::string>{"1100", "Me"}, "1207", "Launch", std::move(extra)});
  }
  std::shared_ptr<engine::PipelineHost> shared_host{&host, [](engine::PipelineHost*) {}};
};

TEST_F(AsanaMineTest, AssignedFirstCheckIsSilentThenNewOnesCome) {
  // Twelve tasks, 2010 to 2021, that exist before the trigger does.
  for (int i = 0; i < 12; ++i) assign("20" + std::to_string(10 + i), "Old " + std::to_string(i));
  auto first = check(MineVariant::Assigned, {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());
  auto memory = load_asana_trigger_state(host.cursors()["asana-mine/wf/t/as"]);
  ASSERT_TRUE(memory);
  // The first check delivers nothing but remembers all twelve, so that a later change to one of
  // them doesn't make it look newly assigned.
  EXPECT_EQ(memory->seen.size(), 12u);
  EXPECT_EQ(memory->at, static_cast<std::int64_t>(kNow));
  EXPECT_NE(peer.targets().back().find("assignee=me&workspace=1000&completed_since=now"), std::string::npos)
      << peer.targets().back();

  assign("3001", "Send the launch email");
  assign("3002", "Book the venue");
  auto next = check(MineVariant::Assigned, {{"contains", " LAUNCH "}}, kNow + 60'000);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0]["gid"], "3001");
  EXPECT_EQ((*next)[0]["change"], "assigned");
  // The list is narrowed to what changed since the last check, less two minutes for clocks that
  // disagree. Just the date is compared, the first ten characters, so the test doesn't depend on
  // how the time is escaped in the address.
  EXPECT_NE(peer.targets().back().find("modified_since=" + core::format_utc_ms(kNow - 120'000).substr(0, 10)),
            std::string::npos);
  // The filtered one was remembered too: it never comes.
  auto again = check(MineVariant::Assigned, {}, kNow + 120'000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // 30 new ones: the last 25 in listing order.
  for (int i = 0; i < 30; ++i) assign("4" + std::to_string(100 + i), "New " + std::to_string(i));
  auto many = check(MineVariant::Assigned, {}, kNow + 180'000);
  ASSERT_TRUE(many);
  // All 30 are new, 4100 to 4129, and the first five are cut off, which leaves 4105 at the front.
  ASSERT_EQ(many->size(), 25u);
  EXPECT_EQ((*many)[0]["gid"], "4105");
}

TEST_F(AsanaMineTest, DueSoonWindowOverdueAndWaits) {
  // A signed copy of the time, for the due dates that are worked out by adding to it and taking
  // from it.
  const std::int64_t now = kNow;
  assign("5001", "In half an hour", {{"due_at", core::format_utc_ms(now + 30 * 60'000)}});
  assign("5002", "In ninety minutes", {{"due_at", core::format_utc_ms(now + 90 * 60'000)}});
  assign("5003", "An hour ago", {{"due_at", core::format_utc_ms(now - 60 * 60'000 - 1)}});
  assign("5004", "No due", {});
  // The window is 60 minutes: the task due in 30 is in it, the one due in 90 isn't. The overdue
  // task stays out because "overdue" is off unless set.
  auto soon = check(MineVariant::DueSoon, {{"within", "60"}});
  ASSERT_TRUE(soon) << soon.error().message;
  ASSERT_EQ(soon->size(), 1u);
  EXPECT_EQ((*soon)[0]["gid"], "5001");
  EXPECT_EQ((*soon)[0]["hoursUntilDue"], 0);
  EXPECT_EQ((*soon)[0]["change"], "dueSoon");
  // Now 5002 is 59 minutes away and enters the window, and 5003 comes with the setting on. 5001 is
  // a minute overdue but was delivered before, so it doesn't come twice.
  auto with_overdue = check(MineVariant::DueSoon, {{"within", "60"}, {"overdue", true}}, now + 31 * 60'000);
  ASSERT_TRUE(with_overdue);
  ASSERT_EQ(with_overdue->size(), 2u);
  EXPECT_EQ((*with_overdue)[0]["gid"], "5002");
  EXPECT_EQ((*with_overdue)[1]["gid"], "5003");
  // It is a little over 91 minutes late, about -1.5 hours, and gives -1: the fraction is dropped
  // towards zero. In the same way the half hour above gave 0.
  EXPECT_EQ((*with_overdue)[1]["hoursUntilDue"], -1);

  // Asana asks to wait: the same text, without requests, until the wait is over (24 h at most).
  struct Case {
    std::string retry_after;
    std::uint64_t wait;
  };
  AsanaMinePoll poll(MineVariant::DueSoon, {}, "wf/t", std::string("as"), shared_host);
  // Hides the helper at() for the rest of this test; from here on the name is the running time.
  std::uint64_t at = kNow;
  // The second wait is three days and is cut to 24 hours. Each round moves the time to the end of
  // its wait and makes one good check, so the next round starts with nothing left over.
  for (const Case& c : {Case{"60", 60'000}, Case{"259200", 86'400'000}}) {
    peer.fail_next({429, R"({"errors":[{"message":"Too many requests"}]})", "application/json",
                    {{"Retry-After", c.retry_after}}});
    auto limited = poll.poll(at);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message.rfind("Asana asked Talvick to slow down: ", 0), 0u) << limited.error().message;
    EXPECT_EQ(poll.retry_at(), at + c.wait);
    peer.clear_log();
    EXPECT_EQ(poll.poll(at + c.wait - 1).error().message, limited.error().message);
    EXPECT_TRUE(peer.log().empty());
    at += c.wait;
    EXPECT_TRUE(poll.poll(at));
  }

  host.cursor_store_unreadable = true;
  EXPECT_EQ(check(MineVariant::Assigned, {}).error().message, "Pipelines are unavailable.");
  host.cursor_store_unreadable = false;
  AsanaMinePoll alone(MineVariant::Assigned, {}, "wf/x", std::nullopt, shared_host);
  EXPECT_EQ(alone.poll(kNow).error().message, "No Asana account is connected to this trigger.");
  peer.set_workspaces({"1", "2"});
  // With one workspace the trigger uses it unasked; with two it can't know which is meant. A
  // workspace in the settings is taken as it is, as the next line shows: 1000 isn't in the new
  // list and the check still works.
  EXPECT_EQ(check(MineVariant::Assigned, {}).error().message, "Choose a workspace in this step's settings.");
  EXPECT_TRUE(check(MineVariant::Assigned, {{"workspace", "1000"}}));
}

TEST_F(AsanaMineTest, MemoryAndSampleRuns) {
  // The stored state is refused as a whole when its time is missing or not an integer, since a
  // check couldn't tell what is new without it. Wrong entries in "seen" are milder and are just
  // left out.
  EXPECT_FALSE(load_asana_trigger_state(std::string(R"({"at":1.5,"seen":[]})")));
  EXPECT_FALSE(load_asana_trigger_state(std::string(R"({"seen":[]})")));
  auto loaded = load_asana_trigger_state(std::string(R"({"at":5,"seen":["a",3,"b"],"sync":"s"})"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(asana_trigger_state_text(*loaded), R"({"at":5,"seen":["a","b"],"sync":"s"})");
  // Filled to the limit of 5000 gids. One that is known returns false and changes nothing; a new
  // one returns true and pushes out the oldest, "0", so "1" is at the front and the size stays the
  // same.
  AsanaTriggerState full;
  for (int i = 0; i < 5000; ++i) full.seen.push_back(std::to_string(i));
  EXPECT_FALSE(asana_state_remember(full, "7"));
  EXPECT_TRUE(asana_state_remember(full, "new"));
  EXPECT_EQ(full.seen.size(), 5000u);
  EXPECT_EQ(full.seen.front(), "1");

  registry::StepContext c{std::string("as"), host, "n1", static_cast<std::int64_t>(kNow), info, hidden, 0,
                          registry::DryRun::No};
  EXPECT_EQ(output(asana_mine_run(MineVariant::Assigned, c, {}, 7)), Json(7));
  EXPECT_EQ(failure(asana_mine_run(MineVariant::Assigned, c, {}, nullptr)), "You have no open tasks with these settings.");
  assign("6001", "Older", {{"created_at", "2026-10-01T00:00:00Z"}});
  assign("6002", "Newer", {{"created_at", "2026-10-02T00:00:00Z"}, {"due_on", "2030-01-01"}});
  EXPECT_EQ(output(asana_mine_run(MineVariant::Assigned, c, {}, nullptr))["name"], "Newer");
  // The due date is years away and outside the window, yet the task serves as a sample, so a user
  // can try the trigger without having something due at that moment.
  EXPECT_EQ(output(asana_mine_run(MineVariant::DueSoon, c, {}, nullptr))["change"], "dueSoon");
  registry::StepContext none{std::nullopt, host, "n1", 0, info, hidden, 0, registry::DryRun::No};
  EXPECT_EQ(failure(asana_mine_run(MineVariant::Assigned, none, {}, nullptr)),
            "Connect this trigger to an Asana account's tasks.");
}

// Works down one table by index and takes out the types it has dealt with, so each index holds
// only until the next erase. The list of ids fixes the order that the indexes rely on.
TEST(AsanaCatalog, ProviderAccountAndTheTwoTaskSteps) {
  auto types = asana_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  // Fatal, because the lines after it use indexes up to 5.
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(types[4].config_schema["order"],
            Json({"workspace", "project", "contains", "onlyMine", "deliver", "every", "privateText"}));
  EXPECT_EQ(types[5].config_schema["order"],
            Json({"workspace", "project", "task", "contains", "onlyMine", "ignoreMine", "every", "privateText"}));
  EXPECT_EQ(types[5].default_config["ignoreMine"], true);
  EXPECT_EQ(types[5].output_fields.size(), 23u);
  for (std::size_t i : {3u, 4u, 5u}) {
    EXPECT_TRUE(registry::validate_settings(types[i].config_schema, types[i].default_config).empty())
        << types[i].type_id;
    ASSERT_TRUE(types[i].check_schedule);
    // Five minutes in milliseconds, worked out from the default settings and not stored as a
    // number of its own.
    EXPECT_EQ(types[i].check_schedule->interval(types[i].default_config), 300'000u);
  }
  // The three project triggers leave both lists at once, so that types and ids still match. What
  // follows counts from here: 6 is update_task, 9 add_subtask and 10 move_to_section.
  types.erase(types.begin() + 3, types.begin() + 6);
  ids.erase(ids.begin() + 3, ids.begin() + 6);
  EXPECT_EQ(ids, (std::vector<std::string_view>{
                     "asana.provider", "asana.account", "asana.tasks", "asana.trigger.assigned_to_me",
                     "asana.trigger.due_soon", "asana.action.create_task", "asana.action.update_task",
                     "asana.action.complete_task", "asana.action.add_comment", "asana.action.add_subtask",
                     "asana.action.move_to_section", "asana.action.attach_file"}));
  // A reference into the vector, good until the erase below moves the elements.
  const auto& update = types[6];
  EXPECT_EQ(update.default_config["assignee"], "");
  EXPECT_EQ(update.scopes, (std::vector<std::string_view>{"tasks:write", "stories:write"}));
  EXPECT_EQ(update.output_fields.size(), 21u);
  EXPECT_EQ(update.config_schema["order"],
            Json({"task", "name", "notes", "replaceDescription", "due", "assignee", "confirm", "practice", "retries"}));
  EXPECT_EQ(types[9].default_config["assignee"], "me");
  EXPECT_EQ(types[10].config_schema["order"], Json({"task", "workspace", "project", "section", "confirm", "practice", "retries"}));
  EXPECT_FALSE(types[10].config_schema.contains("required"));
  for (std::size_t i : {6u, 9u, 10u}) {
    EXPECT_TRUE(registry::validate_settings(types[i].config_schema, types[i].default_config).empty())
        << types[i].type_id;
    EXPECT_FALSE(types[i].passes_on);
  }
  // The later pair goes first, so that index 6 still means update_task on the next line.
  types.erase(types.begin() + 9, types.begin() + 11);
  types.erase(types.begin() + 6);
  EXPECT_EQ(types[2].kind, NodeKind::Service);
  types.erase(types.begin() + 2);
  // With the service type gone, 2 and 3 are the two triggers on the user's own tasks and 4 is
  // create_task.
  ASSERT_TRUE(types[2].check_schedule);
  EXPECT_EQ(types[2].check_schedule->interval(types[2].default_config), 300'000u);
  EXPECT_EQ(types[3].output_fields.size(), 21u);
  engine::TriggerWatchers watchers;
  add_asana_watchers(watchers);
  EXPECT_NE(watchers.find("asana.trigger.assigned_to_me"), nullptr);
  EXPECT_NE(watchers.find("asana.trigger.due_soon"), nullptr);
  EXPECT_EQ(types[4].default_config["assignee"], "me");
  EXPECT_EQ(types[4].default_config["retries"], 0);
  // Leaves provider, account, add_comment and attach_file, so in the expectations after the loop 2
  // is the comment step and 3 the file step.
  types.erase(types.begin() + 2, types.begin() + 6);
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "asana");
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
  }
  EXPECT_EQ(types[2].scopes, std::vector<std::string_view>{"stories:write"});
  EXPECT_EQ(types[3].scopes, std::vector<std::string_view>{"attachments:write"});
  EXPECT_EQ(types[2].default_config, Json({{"task", "{{gid}}"}, {"text", ""}, {"mention", "none"}, {"confirm", true},
                                           {"practice", false}, {"retries", 0}}));
  EXPECT_EQ(types[3].default_config["path"], "{{path}}");
  EXPECT_TRUE(types[3].passes_on);
}

// The file holds the catalog JSON of both Asana tables and one line break.
TEST(AsanaCatalog, MatchesTheGoldenFile) {
  auto types = asana_catalog();
  // Moves each type out of the temporary table, which lives until the loop ends. The order is part
  // of the result: the tracker types follow the others in the golden file.
  for (auto& t : asana_tracker_catalog()) types.push_back(std::move(t));
  registry::Registry r{{}, std::move(types)};
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/asana/testdata/catalog.json", actual);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::asana
