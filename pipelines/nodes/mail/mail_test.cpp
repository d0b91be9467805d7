// The email-account steps against real peers: Dovecot for IMAP and aiosmtpd for SMTP, reached
// through the mail transport's pool exactly as the program's host reaches them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "core/endpoints.h"
#include "core/runtime.h"
#include "pipelines/email/actions.h"
#include "pipelines/email/reader.h"
#include "pipelines/email/trigger_types.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/mailbox/mail_test_support.h"
#include "pipelines/nodes/mail/mail.h"
#include "tests/support/mail_peers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::nodes::mail {
namespace {

namespace fs = std::filesystem;
namespace job = engine::mail;
using mailbox::testing::MemoryAccounts;
using mailbox::testing::quick_limits;
using mailbox::testing::settings_for;

// The path test comes first, so Python is started only if Dovecot is there. A result of 0 means
// that the import worked.
bool have_peers() {
  return fs::exists("/usr/sbin/dovecot") &&
         std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

// The subject is also the left part of the Message-ID, so emails with different subjects can be
// told apart by id. Lines in `extra` must each end in CRLF, because the blank line before the body
// follows directly.
std::string message(std::string subject, std::string from = "anna@example.org",
                    std::string extra = {}, std::string body = "Hello there.\r\n") {
  return "From: Anna Berg <" + from + ">\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.org>\r\n" + extra + "\r\n" + body;
}

// The names are looked up by the variant's index and must keep the order of MailJob's
// alternatives. A new alternative without a name here would read past the array.
std::string job_name(const engine::MailJob& j) {
  static const char* names[] = {"Address", "ListFolders", "Examine", "Fetch", "Search",
                                "StoreFlags", "Move", "Append", "Send"};
  return names[j.index()];
}

// Runs the steps and triggers against a Dovecot and an SMTP sink started for each test. Jobs from
// the code under test go through the test host's callback, which records them and passes them to
// the pool; the fixture's own look at the mailbox uses job() and leaves no record.
class MailNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_peers()) GTEST_SKIP() << "dovecot-imapd or python3-aiosmtpd is not installed";
    // The test certificate authority has to be in the endpoint table before the first connection,
    // or the TLS connections to both servers would not verify.
    core::Endpoints table;
    table.test.extra_ca_pem = certs_.ca_pem();
    core::set_endpoints(std::move(table));
    dovecot_ = std::make_unique<test::Dovecot>(leaf_);
    ASSERT_TRUE(dovecot_->ready());
    start_sink("");
  }
  // Also runs after a skipped SetUp, when the pool is still null. The pool goes before the runtime
  // that carries its jobs is shut down.
  void TearDown() override {
    pool_.reset();
    runtime_.shutdown();
    core::reset_endpoints();
  }
  // A new SMTP server (and account settings pointing at it); `sent_copy_after` in seconds.
  void start_sink(std::string sent_copy_after, std::string refuse = {}) {
    test::SmtpSinkOptions o;
    o.sent_copy_after = std::move(sent_copy_after);
    o.refuse = std::move(refuse);
    // The sink is told where Dovecot's configuration is so that it can file its own Sent copy,
    // which means dovecot_ has to exist before this is called.
    o.dovecot_conf = dovecot_->conf();
    sink_ = std::make_unique<test::SmtpSink>(leaf_, o);
    ASSERT_TRUE(sink_->ready());
    accounts_ = std::make_shared<MemoryAccounts>();
    accounts_->add("a1", settings_for(dovecot_->tls_port(), "tls", sink_->port(), "tls"), "wonderland");
    pool_ = std::make_shared<mailbox::MailPool>(accounts_, mailbox::MailContext{quick_limits(), {}, &clock_});
    // A new host comes with empty cursors and sleeps, so a trigger made before this call keeps the
    // old host. The recorded jobs_ belong to the fixture and are not cleared.
    host_ = std::make_shared<engine::TestHost>();
    host_->on_mail_job = [this](const std::string& id, engine::MailJob j) -> engine::MailResult {
      // The host's sleeps are kept by the test host; carry them out before the next job, so a
      // server that files its copy a while later is seen as a real wait would see it.
      auto sleeps = host_->sleeps();
      // Only sleeps added since the previous job are carried out; slept_ marks how far the list
      // has been worked through.
      for (std::size_t i = slept_; i < sleeps.size(); ++i) std::this_thread::sleep_for(sleeps[i]);
      // Assigned, not added up: after start_sink has made a new host with an empty list, the first
      // job brings the count back to 0.
      slept_ = sleeps.size();
      {
        // The lock covers the list alone and is released before the job blocks on the server.
        std::lock_guard g(mutex_);
        jobs_.push_back(job_name(j));
      }
      // An injected error answers one job and is then used up. The job was recorded above, so
      // count() includes it even though nothing reached the server.
      if (inject_) {
        auto e = std::move(*inject_);
        inject_.reset();
        return std::unexpected(std::move(e));
      }
      return runtime_.block_on(pool_->run_job(id, std::move(j)));
    };
  }
  // Goes to the pool directly, so these jobs are not counted, don't use up an injected error and
  // don't carry out sleeps.
  engine::MailResult job(engine::MailJob j) { return runtime_.block_on(pool_->run_job("a1", std::move(j))); }
  // A new mailbox whose folders carry no roles, holding `folders`, for an account of `preset`.
  void bare_mailbox(const std::vector<std::string>& folders, const std::string& preset) {
    test::DovecotOptions bare;
    bare.special_use = false;
    dovecot_ = std::make_unique<test::Dovecot>(leaf_, bare);
    ASSERT_TRUE(dovecot_->ready());
    for (const auto& f : folders) ASSERT_EQ(dovecot_->doveadm("mailbox create -u alice '" + f + "'"), 0) << f;
    // Has to come after the new Dovecot, whose configuration it reads, and before the preset,
    // because it creates the account again with plain settings.
    start_sink("");
    auto settings = settings_for(dovecot_->tls_port(), "tls", sink_->port(), "tls");
    settings.preset = preset;
    accounts_->set_settings("a1", settings);
  }
  int count(std::string_view name) {
    std::lock_guard g(mutex_);
    int n = 0;
    for (auto& j : jobs_) n += j == name;
    return n;
  }
  void save(const std::string& folder, const std::string& text) { ASSERT_EQ(dovecot_->save("alice", folder, text), 0); }
  std::vector<job::FetchedMessage> folder_messages(const std::string& folder) {
    auto status = job(job::Examine{folder, 1000, 0});
    EXPECT_TRUE(status) << status.error().message;
    auto uids = std::get<job::Status>(*status).uids;
    // An empty folder has no UIDs to name in a fetch, so the answer is given here.
    if (uids.empty()) return {};
    auto fetched = job(job::Fetch{folder, uids, true});
    EXPECT_TRUE(fetched);
    return std::get<job::Messages>(*fetched).messages;
  }
  registry::StepContext ctx(registry::DryRun testing = registry::DryRun::No,
                            std::optional<std::string> account = std::string("a1")) {
    return registry::StepContext{account, *host_, "n1", 1'799'312'703'000, run_, hidden_, 0, testing};
  }
  // Builds the trigger state directly, without the watchers. Its key gives the cursor
  // "mail/wf/t1/a1", which the tests read back from the host.
  std::unique_ptr<MailTriggerState> trigger(TriggerMode mode, core::Json settings = core::Json::object()) {
    return std::make_unique<MailTriggerState>(std::move(settings), mail_cursor_key("wf/t1", "a1"),
                                              std::string("a1"), host_, mode);
  }
  const registry::NodeType& type(std::string_view id) {
    for (auto& t : types_)
      if (t.type_id == id) return t;
    throw std::runtime_error("no type");
  }
  registry::StepOutcome run(std::string_view id, core::Json settings, const core::Json& input,
                            registry::DryRun testing = registry::DryRun::No) {
    const auto& t = type(id);
    // Fills in the defaults that a saved step would have, at the top level only. A send test that
    // leaves out "confirm" gets the default and raises the approval card, which is why most of
    // them set it to false.
    for (auto& [k, v] : t.default_config.items())
      if (!settings.contains(k)) settings[k] = v;
    return t.run_fn(ctx(testing), settings, input);
  }
  // A failed step is reported as a test failure with its own message. A rejected one gives null
  // without a message, so the checks on the members have to catch it.
  core::Json output(const registry::StepOutcome& o) {
    if (auto* f = std::get_if<registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&o);
    return out ? out->value : core::Json();
  }
  // Anything that isn't a StepFailed gives the fixed text, a rejected step included.
  std::string failure(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? f->error.message : "(no failure)";
  }
  // The email a trigger gives for the newest message of INBOX.
  core::Json newest_item(std::string folder = "INBOX") {
    auto out = trigger_type_run(folder);
    return output(out);
  }
  registry::StepOutcome trigger_type_run(std::string folder) {
    // With null as input the trigger has no event to pass on, so it looks in the folder for a
    // sample.
    return type("mail.trigger.new_email").run_fn(ctx(), core::Json{{"folder", folder}}, nullptr);
  }
  std::vector<std::string> sink_events(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : sink_->events())
      if (e.starts_with(prefix)) out.push_back(e);
    return out;
  }
  // Takes the latest submission, since a test may send several. The 5 skips "DATA ", and what
  // follows is the message in Base64. No submission gives an empty text.
  std::string submitted() {
    auto data = sink_events("DATA ");
    if (data.empty()) return {};
    return core::base64_decode(data.back().substr(5)).value_or("");
  }

  test::MailCerts certs_;
  // Members are initialised in the order they are declared, so certs_ has to stay above this one.
  test::Pem leaf_ = certs_.leaf();
  core::Runtime runtime_{1, 1};
  core::ManualClock clock_;
  std::unique_ptr<test::Dovecot> dovecot_;
  std::unique_ptr<test::SmtpSink> sink_;
  std::shared_ptr<MemoryAccounts> accounts_;
  std::shared_ptr<mailbox::MailPool> pool_;
  std::shared_ptr<engine::TestHost> host_;
  std::mutex mutex_;
  std::vector<std::string> jobs_;
  std::size_t slept_ = 0;
  std::optional<engine::ApiError> inject_;
  registry::RunInfo run_{"run1", "wf", "Mail test", "t1"};
  std::vector<std::string> hidden_;
  std::vector<registry::NodeType> types_ = mail_catalog();
};

// ---------------------------------------------------------------------------------------------
// Triggers

TEST_F(MailNodes, NewEmailStartsFromABaselineAndPassesOnlyNewMail) {
  save("INBOX", message("old1"));
  save("INBOX", message("old2"));
  auto t = trigger(TriggerMode::NewEmail);
  auto first = t->poll(1000);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());  // mail already there never starts a run
  // "u" is the highest UID the check has passed. The two saved emails have UIDs 1 and 2, so the
  // baseline is 2.
  EXPECT_EQ(core::parse_json(host_->cursors().at("mail/wf/t1/a1")).value()["u"], 2);

  save("INBOX", message("new1"));
  save("INBOX", message("draft", "anna@example.org", "X-A: 1\r\n"));
  // The \Draft flag is set separately, on UID 4, the second of the two emails saved after the
  // baseline.
  ASSERT_EQ(dovecot_->doveadm("flags add -u alice '\\Draft' mailbox INBOX uid 4"), 0);
  auto second = t->poll(2000);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->size(), 1u);  // the draft is passed over, and the cursor passes it too
  const auto& item = (*second)[0];
  EXPECT_EQ(item["subject"], "new1");
  EXPECT_EQ(item["fromAddress"], "anna@example.org");
  EXPECT_EQ(item["account"], "alice@example.test");
  EXPECT_EQ(item["folder"], "INBOX");
  EXPECT_EQ(item["uid"], 3);
  EXPECT_EQ(item["text"], "Hello there.\r\n");
  EXPECT_EQ(item["unread"], true);
  // UID 3 was delivered and UID 4 skipped, yet the cursor stands at 4. If it stopped at 3, the
  // draft would be looked at again on each check.
  EXPECT_EQ(core::parse_json(host_->cursors().at("mail/wf/t1/a1")).value()["u"], 4);
  auto third = t->poll(3000);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  // Reading peeks: the email is still unread on the server.
  const auto flags = folder_messages("INBOX")[2].flags;
  EXPECT_EQ(std::find(flags.begin(), flags.end(), "\\Seen"), flags.end());
}

TEST_F(MailNodes, NewEmailFiltersAndKeepsTheNewestTwentyFiveOfThirty) {
  auto t = trigger(TriggerMode::NewEmail, core::Json{{"ignore", "noreply*"}, {"subject", "Batch"}});
  // Sets the baseline on an empty folder, so everything saved below counts as new.
  ASSERT_TRUE(t->poll(1000));
  // Matches the subject filter but not the sender rule, so it is new mail that must not come
  // through.
  save("INBOX", message("batch-skipped", "noreply@example.org"));
  for (int i = 0; i < 30; ++i) save("INBOX", message("batch" + std::to_string(i)));
  save("INBOX", message("other"));
  ::testing::internal::CaptureStderr();
  auto items = t->poll(2000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_NE(err.find("pipelines: 32 new emails at once; passing on the newest 25"), std::string::npos) << err;
  // The skipped email has UID 1, batch0 to batch29 have 2 to 31 and "other" has 32, which makes
  // the 32 of the log line. The newest 25 are UIDs 8 to 32, starting at batch6. The filters come
  // after this cut, so dropping "other" leaves 24 and no older email moves up.
  ASSERT_EQ(items->size(), 24u);  // the newest 25 UIDs, less "other"
  EXPECT_EQ((*items)[0]["subject"], "batch6");
  EXPECT_EQ(items->back()["subject"], "batch29");
  // The cursor has passed the emails that were cut off too, so they don't arrive at a later check.
  auto again = t->poll(3000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());  // the oldest ones never run
}

TEST_F(MailNodes, NewEmailStartsAgainWhenTheFolderIsRebuilt) {
  auto t = trigger(TriggerMode::NewEmail);
  ASSERT_TRUE(t->poll(1000));
  save("INBOX", message("before"));
  // The email "before" is already waiting when the folder gets a new UIDVALIDITY. Its UID can't be
  // compared with the old cursor, so the next check takes a new baseline and that email is not
  // passed on.
  ASSERT_EQ(dovecot_->doveadm("mailbox update -u alice --uid-validity 777 INBOX"), 0);
  ::testing::internal::CaptureStderr();
  auto items = t->poll(2000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_TRUE(items->empty());
  EXPECT_NE(err.find("pipelines: mail folder INBOX was rebuilt (UIDVALIDITY); starting again"),
            std::string::npos);
  auto cursor = core::parse_json(host_->cursors().at("mail/wf/t1/a1")).value();
  EXPECT_EQ(cursor["v"], 777);
  EXPECT_EQ(cursor["rebuilt"], true);
  // Shows that the new baseline works: one email saved after it comes through, carrying the new
  // validity.
  save("INBOX", message("after"));
  auto next = t->poll(3000);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0]["subject"], "after");
  EXPECT_EQ((*next)[0]["uidValidity"], 777);
}

// Whole messages come in batches of at most 64 MiB; one over 40 MiB gives the too-big text.
TEST_F(MailNodes, BigMessagesComeInBatchesAndTheHugeOneAsItsHeaders) {
  auto t = trigger(TriggerMode::NewEmail);
  ASSERT_TRUE(t->poll(1000));
  // Builds a body of 1,000-byte lines that ends about 4 KB short of the given size. The 998
  // characters are the longest line the mail format allows before its CRLF.
  auto big = [](std::size_t mib) {
    std::string body;
    const std::string line = std::string(998, 'x') + "\r\n";
    while (body.size() < (mib << 20) - 4096) body += line;
    return body;
  };
  save("INBOX", message("big33a", "anna@example.org", "", big(33)));
  save("INBOX", message("big33b", "anna@example.org", "", big(33)));
  save("INBOX", message("huge45", "anna@example.org", "", big(45)));
  const int fetches = count("Fetch");
  auto items = t->poll(2000);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 3u);
  // Two bodies of 33 MiB make 66, over the limit of 64, so they need separate fetches. The 45 MiB
  // email fits in with the second one only because its body isn't asked for.
  EXPECT_EQ(count("Fetch") - fetches, 3);  // the headers, then [33a] and [33b, 45]
  // A long text is cut at 20,000 bytes, and one more byte stands between it and the note about the
  // cut.
  EXPECT_EQ((*items)[0]["text"].get<std::string>().size(), 20'000u + 1 + std::string(email::kCutNote).size());
  // The body ends just short of 45 MiB, and the figure is rounded down to 44.
  EXPECT_EQ((*items)[2]["text"], "[This email is too big to read here (44 MB).]");
  EXPECT_EQ((*items)[2]["subject"], "huge45");
}

TEST_F(MailNodes, FlaggedCountsNewFlagsAndSkipsTheSearchWhileNothingChanged) {
  for (int i = 1; i <= 3; ++i) save("INBOX", message("f" + std::to_string(i)));
  ASSERT_EQ(dovecot_->doveadm("flags add -u alice '\\Flagged' mailbox INBOX uid 1"), 0);
  auto t = trigger(TriggerMode::Flagged);
  auto first = t->poll(1000);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->empty());  // flagged before the switch-on: never counts
  auto cursor = core::parse_json(host_->cursors().at("mail/wf/t1/a1")).value();
  EXPECT_EQ(cursor["f"], core::Json::array({1}));
  // Needed for the next part: without a HIGHESTMODSEQ there would be nothing to tell the trigger
  // that the folder is unchanged.
  ASSERT_TRUE(cursor["m"].is_number()) << cursor;  // Dovecot reports HIGHESTMODSEQ

  const int searches = count("Search");
  auto quiet = t->poll(2000);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  // The same count as before the poll shows that the check ended without a search; an empty result
  // alone would not prove that.
  EXPECT_EQ(count("Search"), searches);  // unchanged HIGHESTMODSEQ: no search sent

  ASSERT_EQ(dovecot_->doveadm("flags add -u alice '\\Flagged' mailbox INBOX uid 3"), 0);
  auto second = t->poll(3000);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]["subject"], "f3");
  EXPECT_EQ((*second)[0]["starred"], true);

  // Unflagged at one check and flagged again before the next: it counts again.
  ASSERT_EQ(dovecot_->doveadm("flags remove -u alice '\\Flagged' mailbox INBOX uid 3"), 0);
  // This check has to see the email without its flag, so that UID 3 leaves the stored list.
  // Without it the trigger would find 3 flagged as before and report nothing.
  ASSERT_TRUE(t->poll(4000));
  ASSERT_EQ(dovecot_->doveadm("flags add -u alice '\\Flagged' mailbox INBOX uid 3"), 0);
  auto third = t->poll(5000);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 1u);
}

TEST_F(MailNodes, ABusyServerPostponesChecksOnTheInjectedClock) {
  auto t = trigger(TriggerMode::NewEmail);
  ASSERT_TRUE(t->poll(1000));
  // The error is used up by the first job of the next poll, so the server itself never has to be
  // busy.
  inject_ = engine::mail_api_error(engine::MailError{engine::MailErrorKind::Busy, "Too many connections."});
  ::testing::internal::CaptureStderr();
  auto busy = t->poll(10'000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(busy);
  const std::string text = "The mail server asked Talvick to slow down: Too many connections.";
  EXPECT_EQ(busy.error().message, text);
  EXPECT_NE(err.find("pipelines: mail check failed: " + text), std::string::npos);
  // The postponement is one minute from the time of the failed check: 10,000 + 60,000 ms.
  EXPECT_EQ(t->retry_at(), std::optional<std::uint64_t>(70'000));
  // The Examine that met the injected error is already in this count, so the checks below measure
  // only what comes after it.
  const int jobs = count("Examine");
  // One millisecond before the time is up, the stored error text is given again without a job. At
  // exactly 70,000 the check runs.
  auto still = t->poll(69'999);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message, text);
  EXPECT_EQ(count("Examine"), jobs);  // nothing went to the server
  auto after = t->poll(70'000);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(count("Examine"), jobs + 1);
}

TEST_F(MailNodes, TriggerSampleAndHowItWorks) {
  // The folder is still empty, so there is no sample to show.
  EXPECT_EQ(failure(trigger_type_run("INBOX")), "No email in this folder matches these settings yet.");
  save("INBOX", message("one"));
  save("INBOX", message("two"));
  EXPECT_EQ(newest_item()["subject"], "two");
  const core::Json event{{"subject", "given"}};
  // An event handed in is passed on unchanged, without a look at the mailbox.
  EXPECT_EQ(output(type("mail.trigger.new_email").run_fn(ctx(), core::Json::object(), event)), event);
  EXPECT_EQ(failure(type("mail.trigger.flagged").run_fn(ctx(registry::DryRun::No, std::nullopt),
                                                        core::Json::object(), nullptr)),
            "Connect this trigger to a mailbox (an email account).");
  EXPECT_EQ(email_check_interval_ms(core::Json{{"every", "60"}}), std::optional<std::uint64_t>(3'600'000));
  EXPECT_EQ(email_check_interval_ms(core::Json{{"every", "7"}}), std::nullopt);
  // The end-to-end build's shortened period stands in for every valid "every", and only those.
  email::set_email_check_period_for_tests(3'000);
  EXPECT_EQ(email_check_interval_ms(core::Json{{"every", "60"}}), std::optional<std::uint64_t>(3'000));
  EXPECT_EQ(email_check_interval_ms(core::Json{{"every", "7"}}), std::nullopt);
  // The period is shared by the whole process. Zero restores the normal ones, and without this
  // later tests would get 3 seconds.
  email::set_email_check_period_for_tests(0);
  EXPECT_EQ(email_check_interval_ms(core::Json{{"every", "2"}}), std::optional<std::uint64_t>(120'000));
  store::Workflow w;
  // The folder is a single space, which the explanation has to show as INBOX.
  w.nodes.push_back(store::Node{.id = "t", .type_id = "mail.trigger.flagged", .config = core::Json{{"folder", " "}}});
  EXPECT_TRUE(mail_trigger_how_it_works(w, "t")->starts_with(
      "It checks which emails in \u201cINBOX\u201d are flagged, over IMAP; reading never marks mail as read; "));
  EXPECT_FALSE(mail_trigger_how_it_works(w, "x"));
  w.nodes.push_back(store::Node{.id = "d", .type_id = "mail.action.draft"});
  w.nodes.push_back(store::Node{.id = "s", .type_id = "mail.action.send"});
  // Both texts share the general hints, so the difference in length has to be exactly the sentence
  // about sending limits.
  EXPECT_EQ(mail_actions_how_it_works(w, "s")->size(),
            mail_actions_how_it_works(w, "d")->size() +
                std::string_view("; a refusal that mentions a limit or quota means the provider's daily "
                                 "sending limit was reached: it lifts after a day").size());
}

// ---------------------------------------------------------------------------------------------
// Sending

TEST_F(MailNodes, SendDropsBccFromTheWireAndKeepsItInTheSentCopy) {
  // The second Bcc address is the To address in other letters. It must not be delivered to twice,
  // yet the Bcc line in the Sent copy has to keep it as written.
  core::Json settings{{"to", "Tom <tom@example.org>"},
                      {"cc", "carl@example.org"},
                      {"bcc", "hidden@example.org, TOM@example.org"},
                      {"subject", "Hello {{name}}"},
                      {"body", "Dear {{name}},\nhello."},
                      {"confirm", false}};
  auto out = output(run("mail.action.send", settings, core::Json{{"name", "Tom"}}));
  EXPECT_EQ(out["sent"], true);
  EXPECT_EQ(out["to"], "Tom <tom@example.org>");
  EXPECT_EQ(out["cc"], "carl@example.org");
  EXPECT_FALSE(out.contains("bcc"));
  EXPECT_EQ(out["subject"], "Hello Tom");
  // This sink files no copy of its own, so both searches come back empty and the step appends one.
  EXPECT_EQ(out["sentCopy"], "talvick");
  EXPECT_FALSE(out.contains("warning"));
  EXPECT_EQ(sink_events("RCPT "), (std::vector<std::string>{"RCPT tom@example.org", "RCPT carl@example.org",
                                                             "RCPT hidden@example.org"}));
  const std::string wire = submitted();
  EXPECT_EQ(wire.find("Bcc:"), std::string::npos) << wire;
  EXPECT_NE(wire.find("Message-ID: " + out["messageId"].get<std::string>()), std::string::npos);
  EXPECT_EQ(email::parse_raw_email(wire, {})["text"], "Dear Tom,\nhello.");
  auto sent = folder_messages("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].raw.find("Bcc: hidden@example.org, TOM@example.org\r\n"), std::string::npos);
  EXPECT_NE(std::find(sent[0].flags.begin(), sent[0].flags.end(), "\\Seen"), sent[0].flags.end());
  // The wait is recorded by the test host even though the fixture also carries it out.
  EXPECT_EQ(host_->sleeps().size(), 1u);  // one 3-second wait between the two searches
}

TEST_F(MailNodes, TheServersOwnSentCopyIsFoundAtOnceOrAfterTheWait) {
  struct Case {
    std::string after;
    std::string copy;
    std::size_t copies;
  };
  // A copy filed at once is found by the first search and one filed after 2 seconds by the second,
  // 3 seconds later. After 5 seconds both have missed it, so Talvick's copy and the server's are
  // both in Sent.
  for (const Case& c : {Case{"0", "server", 1}, Case{"2", "server", 1}, Case{"5", "talvick", 2}}) {
    start_sink(c.after);
    // Emptied for each round, because the number of copies is compared below.
    ASSERT_EQ(dovecot_->doveadm("expunge -u alice mailbox Sent all"), 0);
    if (c.after == "0") std::this_thread::sleep_for(std::chrono::milliseconds(0));
    auto out = output(run("mail.action.send",
                          core::Json{{"to", "tom@example.org"}, {"subject", "copy " + c.after}, {"confirm", false}},
                          core::Json::object()));
    EXPECT_EQ(out["sentCopy"], c.copy) << c.after;
    // The step is done after about 3 seconds and the server's copy arrives at 5, so the count has
    // to wait for it.
    if (c.after == "5") std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(folder_messages("Sent").size(), c.copies) << c.after;
  }
}

TEST_F(MailNodes, AFailedSubmissionSearchesNothingAndAMissingSentFolderOnlyWarns) {
  // The server refuses the recipient with a 550, so the submission fails before the message is
  // accepted.
  start_sink("", "RCPT:550");
  auto refused = run("mail.action.send", core::Json{{"to", "tom@example.org"}, {"confirm", false}},
                     core::Json::object());
  EXPECT_NE(failure(refused), "(no failure)");
  // No search and no append: the step ended at the failed Send and didn't touch the Sent folder.
  EXPECT_EQ(count("Search"), 0);
  EXPECT_EQ(count("Append"), 0);

  // A mailbox without a Sent folder: the message goes out, the step says where the copy isn't.
  test::DovecotOptions bare;
  // Without special-use roles, and with no folders created, there is nothing that could stand for
  // Sent.
  bare.special_use = false;
  dovecot_ = std::make_unique<test::Dovecot>(leaf_, bare);
  ASSERT_TRUE(dovecot_->ready());
  start_sink("");
  auto out = output(run("mail.action.send", core::Json{{"to", "tom@example.org"}, {"confirm", false}},
                        core::Json::object()));
  // The missing folder is noticed after the message has gone out, so the step still succeeds.
  EXPECT_EQ(out["sent"], true);
  EXPECT_EQ(out["sentCopy"], "none");
  EXPECT_TRUE(out["warning"].get<std::string>().starts_with("Sent, but no copy in Sent: ")) << out;
  EXPECT_EQ(sink_events("RCPT "), std::vector<std::string>{"RCPT tom@example.org"});
}

// Where the copy in Sent goes on a mailbox whose folders carry no roles: the account's preset
// names first, then the usual names, never a folder that only holds others; and what the step
// says when there is none.
TEST_F(MailNodes, TheSentCopyFindsTheSentFolderByItsName) {
  struct Case {
    const char* name;
    std::string preset;
    std::vector<std::string> folders;
    std::string copied_to;  // empty: no copy
  } cases[] = {
      {"the usual names in their order", "", {"INBOX/Sent", "Sent Messages"}, "Sent Messages"},
      {"the same for a preset that names it", "icloud", {"INBOX/Sent", "Sent Messages"}, "Sent Messages"},
      {"the preset's own name before the usual ones", "gmail", {"Sent", "[Gmail]/Sent Mail"}, "[Gmail]/Sent Mail"},
      {"names in any letter case", "", {"SENT ITEMS"}, "SENT ITEMS"},
      {"a folder that only holds others is passed over", "", {"Sent Items/2026", "Sent Mail"}, "Sent Mail"},
      {"no Sent folder", "", {"Archive"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bare_mailbox(c.folders, c.preset);
    // A failed ASSERT inside bare_mailbox leaves only that helper. Without this check the loop
    // would go on with a mailbox that isn't set up.
    if (HasFatalFailure()) return;
    auto out = output(run("mail.action.send",
                          core::Json{{"to", "tom@example.org"}, {"subject", c.name}, {"confirm", false}},
                          core::Json::object()));
    EXPECT_EQ(out["sent"], true);
    if (c.copied_to.empty()) {
      EXPECT_EQ(out["sentCopy"], "none");
      EXPECT_EQ(out["warning"],
                "Sent, but no copy in Sent: This mailbox has no Sent folder Talvick can find. Choose the "
                "folder by name.");
      continue;
    }
    EXPECT_EQ(out["sentCopy"], "talvick");
    EXPECT_FALSE(out.contains("warning")) << out.dump();
    for (const auto& f : c.folders) {
      // This folder is there only to make "Sent Items" a parent that holds others, so its own
      // content isn't checked.
      if (f == "Sent Items/2026") continue;
      // The other folders are checked as well, so a copy in the wrong place, or one in each, fails
      // the test.
      EXPECT_EQ(folder_messages(f).size(), f == c.copied_to ? 1u : 0u) << f;
    }
  }
}

// A draft is stored the same way, in the folder the Drafts role finds; without one the step fails
// and says to choose the folder by name.
TEST_F(MailNodes, ADraftFindsTheDraftsFolderByItsName) {
  struct Case {
    const char* name;
    std::string preset;
    std::vector<std::string> folders;
    std::string stored_in;  // empty: the step fails
  } cases[] = {
      {"the preset's name first", "gmail", {"Drafts", "[Gmail]/Drafts"}, "[Gmail]/Drafts"},
      {"a usual name under INBOX", "", {"INBOX/Drafts"}, "INBOX/Drafts"},
      {"no Drafts folder", "", {"Sent"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bare_mailbox(c.folders, c.preset);
    if (HasFatalFailure()) return;
    // Mode "new" needs no incoming email, so the empty input is enough and the outcome depends on
    // the folder alone.
    auto saved = run("mail.action.draft", core::Json{{"mode", "new"}, {"to", "x@example.org"}, {"body", "Later"}},
                     core::Json::object());
    // Unlike a Sent copy, storing the draft is the whole purpose of the step, so a missing folder
    // is a failure here and not a warning.
    if (c.stored_in.empty()) {
      EXPECT_EQ(failure(saved), "This mailbox has no Drafts folder Talvick can find. Choose the folder by name.");
      continue;
    }
    EXPECT_EQ(output(saved)["saved"], true);
    for (const auto& f : c.folders) EXPECT_EQ(folder_messages(f).size(), f == c.stored_in ? 1u : 0u) << f;
  }
}

TEST_F(MailNodes, ReplyForwardAndDraft) {
  // The email already belongs to a thread, which lets the test see whether the reply carries that
  // on.
  save("INBOX", message("question", "anna@example.org", "References: <r0@example.org>\r\n"));
  const core::Json email = newest_item();
  auto reply = output(run("mail.action.reply", core::Json{{"body", "Yes, {{fromName}}."}, {"confirm", false}}, email));
  EXPECT_EQ(reply["inReplyTo"], "<question@example.org>");
  EXPECT_EQ(reply["to"], "anna@example.org");
  EXPECT_EQ(reply["subject"], "Re: question");
  std::string wire = submitted();
  // The reply's References are those of the original followed by the original's own id; mail
  // programs use this chain to build threads.
  EXPECT_NE(wire.find("References: <r0@example.org> <question@example.org>\r\n"), std::string::npos) << wire;
  auto inbox = folder_messages("INBOX");
  // Sending a reply also marks the original on the server, through set_email_mark.
  EXPECT_NE(std::find(inbox[0].flags.begin(), inbox[0].flags.end(), "\\Answered"), inbox[0].flags.end());

  EXPECT_EQ(failure(run("mail.action.reply", core::Json{{"confirm", false}}, email)),
            "The reply is empty. Put an AI \u201cDraft a reply\u201d step before this, or write the reply here.");

  auto fwd = output(run("mail.action.forward", core::Json{{"to", "boss@example.org"}, {"note", "FYI"}, {"confirm", false}}, email));
  EXPECT_EQ(fwd["forwarded"], "<question@example.org>");
  EXPECT_EQ(fwd["subject"], "Fwd: question");
  wire = submitted();
  // The original travels as a single attached message, with its headers inside, and not as quoted
  // text.
  auto files = email::extract_attachments(wire);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].bytes.find("Subject: question"), std::string::npos);

  // No mode is given, so the default applies: the draft answers the incoming email and takes its
  // sender as the recipient.
  auto draft = output(run("mail.action.draft", core::Json{{"body", "Draft text"}}, email));
  EXPECT_EQ(draft["saved"], true);
  EXPECT_EQ(draft["to"], "anna@example.org");
  auto drafts = folder_messages("Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_NE(drafts[0].raw.find("From: alice@example.test\r\n"), std::string::npos);
  // A test run wins over the practice setting: the output says dryRun, practice is false, and the
  // Drafts folder still holds the one message from before.
  auto tested = output(run("mail.action.draft", core::Json{{"mode", "new"}, {"to", "x@example.org"}, {"practice", true}},
                           email, registry::DryRun::Yes));
  EXPECT_EQ(tested["dryRun"], true);
  EXPECT_EQ(tested["practice"], false);
  EXPECT_EQ(folder_messages("Drafts").size(), 1u);
  // In mode "new" the sender of the incoming email isn't used, so an empty To stays empty.
  EXPECT_EQ(failure(run("mail.action.draft", core::Json{{"mode", "new"}}, email)),
            "The email has no recipient. Fill in To.");
}

TEST_F(MailNodes, TheGateAsksAndARefusedCardSendsNothing) {
  std::vector<registry::ApprovalRequest> asked;
  host_->on_notify_approval = [&](registry::ApprovalRequest r) {
    asked.push_back(r);
    // The first card is refused and the second approved with changes, so one handler serves both
    // runs below.
    if (asked.size() == 1) return registry::ApprovalDecision::refused();
    core::Json edited = r.data;
    edited["subject"] = "Edited subject";
    // A number where text belongs: the edited card must still lead to a sent email.
    edited["cc"] = 5;
    return registry::ApprovalDecision::approved(edited);
  };
  const core::Json settings{{"to", "tom@example.org"}, {"subject", "Original"}, {"body", "b"}};
  auto refused = run("mail.action.send", settings, core::Json::object());
  // A refusal is its own outcome, not a failure, and has to be checked before the text can be
  // read.
  ASSERT_TRUE(std::holds_alternative<registry::StepRejected>(refused));
  EXPECT_EQ(std::get<registry::StepRejected>(refused).text, "You chose not to send it");
  EXPECT_TRUE(sink_events("RCPT ").empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Send this email?");
  EXPECT_EQ(asked[0].message, "To tom@example.org: Original");
  // The card waits for one day, 86,400 seconds.
  EXPECT_EQ(asked[0].wait_limit, std::chrono::seconds(86'400));

  auto out = output(run("mail.action.send", settings, core::Json::object()));
  EXPECT_EQ(out["subject"], "Edited subject");
  // The edited subject has to be in the message itself, not just in the step's output.
  EXPECT_NE(submitted().find("Subject: Edited subject\r\n"), std::string::npos);

  // Practice reports what would be sent and submits nothing.
  auto practice = output(run("mail.action.send", core::Json{{"to", "tom@example.org"}, {"practice", true}, {"confirm", false}},
                             core::Json::object()));
  EXPECT_EQ(practice["practice"], true);
  EXPECT_EQ(practice["wouldSend"]["to"], "tom@example.org");
  EXPECT_EQ(failure(run("mail.action.send", core::Json{{"to", "not an address"}}, core::Json::object())),
            "To: \u201cnot an address\u201d isn't an email address.");
  EXPECT_EQ(asked.size(), 2u);  // a bad address raises no card
}

// ---------------------------------------------------------------------------------------------
// Mailbox actions

TEST_F(MailNodes, MarkFlagMoveAndArchiveTheIncomingEmail) {
  save("INBOX", message("act"));
  // The item is taken once and used for the whole test, so its uid and uidValidity grow stale
  // while the mailbox changes, as in a pipeline that runs late.
  core::Json email = newest_item();
  auto read = output(run("mail.action.mark_read", core::Json::object(), email));
  EXPECT_EQ(read["unread"], false);
  EXPECT_EQ(folder_messages("INBOX")[0].flags, std::vector<std::string>{"\\Seen"});
  auto unflag = output(run("mail.action.flag", core::Json{{"flagged", false}}, email));
  EXPECT_EQ(unflag["starred"], false);
  EXPECT_EQ(unflag["flagged"], false);

  // After the folder is rebuilt the email is found by its Message-ID.
  ASSERT_EQ(dovecot_->doveadm("mailbox update -u alice --uid-validity 4242 INBOX"), 0);
  auto flagged = output(run("mail.action.flag", core::Json::object(), email));
  EXPECT_EQ(flagged["starred"], true);

  auto tested = output(run("mail.action.move", core::Json{{"folder", "Receipts {{subject}}"}}, email, registry::DryRun::Yes));
  EXPECT_EQ(tested["wouldMoveTo"], "Receipts act");
  // The key would hold the reason if a test run couldn't find the email; its absence means that
  // the lookup worked.
  EXPECT_FALSE(tested.contains("notLookedUp"));
  auto archived = output(run("mail.action.archive", core::Json::object(), email));
  EXPECT_EQ(archived["folder"], "\\Archive");
  EXPECT_EQ(archived["labels"], core::Json::array({"\\Archive"}));
  EXPECT_EQ(folder_messages("Archive").size(), 1u);
  EXPECT_TRUE(folder_messages("INBOX").empty());

  // Without a Message-ID the UID is all that is left, and the old validity rules that out, so the
  // email counts as gone.
  core::Json gone = email;
  gone.erase("messageId");
  EXPECT_EQ(failure(run("mail.action.mark_read", core::Json::object(), gone)),
            "The email isn't in \u201cINBOX\u201d any more (it was moved or deleted).");
  // A test run reports the same text in its output where the real step fails.
  auto test_gone = output(run("mail.action.move", core::Json{{"folder", "\\Trash"}}, gone, registry::DryRun::Yes));
  EXPECT_EQ(test_gone["notLookedUp"], "The email isn't in \u201cINBOX\u201d any more (it was moved or deleted).");
  EXPECT_EQ(failure(run("mail.action.move", core::Json{{"folder", " "}}, email)), "Choose the folder to move it to.");
  // The item has no "folder", which is how the back end tells that the input isn't an email of
  // this family.
  EXPECT_EQ(failure(run("mail.action.flag", core::Json::object(), core::Json{{"subject", "x"}})),
            "There's no email here. Connect this after an email-account trigger (New email or Email flagged).");
}

// ---------------------------------------------------------------------------------------------
// Save attachments

TEST_F(MailNodes, SaveAttachmentsNeverOverwritesAndStaysInItsFolder) {
  test::TempDir home("talvick-home-");
  // "~" now leads to the temporary folder, so nothing lands in the real home folder.
  test::ScopedEnv env("HOME", home.path().string());
  fs::create_directories(home.path() / "Saved");
  std::ofstream(home.path() / "Saved" / "invoice.pdf") << "old";
  // Five attachments, each with its own difficulty: two share a name that is already taken on
  // disk, one brings a path, one is just "..", and one would become a hidden file.
  const std::string raw =
      "From: a@example.org\r\nSubject: files\r\nMessage-ID: <files@example.org>\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"invoice.pdf\"\r\n\r\nPDF1\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"invoice.pdf\"\r\n\r\nPDF2\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"../x/report.txt\"\r\n\r\nR\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"..\"\r\n\r\nD\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\".bashrc\"\r\n\r\nE\r\n"
      "--b--\r\n";
  save("INBOX", raw);
  const core::Json email = newest_item();
  auto tested = output(run("mail.action.attachments", core::Json{{"folder", "~/Saved"}, {"pattern", "*.pdf"}},
                           email, registry::DryRun::Yes));
  EXPECT_EQ(tested["dryRun"], true);
  ASSERT_EQ(tested["count"], 2);
  // A test run writes nothing, so the first name isn't taken when the second is worked out, and
  // both show "invoice 2.pdf".
  EXPECT_EQ(tested["files"][0]["path"], (home.path() / "Saved" / "invoice 2.pdf").string());
  EXPECT_EQ(tested["files"][1]["path"], (home.path() / "Saved" / "invoice 2.pdf").string());

  // A pattern of a comma and spaces contains no pattern at all, which means all attachments. The
  // subject "files" names a new folder, so the first invoice keeps its name.
  auto saved = output(run("mail.action.attachments", core::Json{{"folder", "~/Saved/{{subject}}"}, {"pattern", " , "}}, email));
  ASSERT_EQ(saved["count"], 5);
  const fs::path dir = home.path() / "Saved" / "files";
  EXPECT_EQ(saved["files"][0]["path"], (dir / "invoice.pdf").string());
  EXPECT_EQ(saved["files"][1]["path"], (dir / "invoice 2.pdf").string());
  EXPECT_EQ(saved["files"][2]["name"], "report.txt");
  // Nothing usable is left of "..", so the file gets the general name; ".bashrc" loses its dot and
  // is saved in plain sight.
  EXPECT_EQ(saved["files"][3]["name"], "attachment");
  EXPECT_EQ(saved["files"][4]["name"], "bashrc");
  EXPECT_EQ(saved["files"][1]["size"], 4);
  std::ifstream in(dir / "invoice 2.pdf");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "PDF2");
  // The file that was there before the step has to keep its content.
  std::ifstream old(home.path() / "Saved" / "invoice.pdf");
  std::string kept((std::istreambuf_iterator<char>(old)), {});
  EXPECT_EQ(kept, "old");
}

TEST(SaveAttachments, HostileFoldersAndNames) {
  test::TempDir home("talvick-home-");
  test::ScopedEnv env("HOME", home.path().string());
  fs::create_directories(home.path() / "ok");
  // Links are followed before the folder is judged. This one leads out of the home folder, and the
  // one below leads to a hidden folder inside it.
  fs::create_directory_symlink("/etc", home.path() / "link-out");
  fs::create_directories(home.path() / ".secret");
  fs::create_directory_symlink(home.path() / ".secret", home.path() / "link-hidden");
  // These values go into the folder through {{...}} and must not add a level to the path or leave
  // it. The length 3 is needed because a plain C string would end at the NUL.
  const core::Json item{{"up", ".."}, {"dot", "."}, {"slash", "a/../../etc"}, {"back", "a\\b"},
                        {"nul", std::string("a\0b", 3)}, {"name", "Anna"}};
  const std::string H = home.path().string();
  struct Case {
    std::string setting;
    std::string answer;  // the folder, or the refusal
  };
  // In filled-in values the separators and NULs are dropped: "a/../../etc" becomes the single name
  // "a....etc", and a bare ".." becomes "_". The same characters typed in the setting itself are
  // judged as a path and refused with a reason.
  const Case cases[] = {
      {"~/ok/{{name}}", H + "/ok/Anna"},
      {"~/ok/{{up}}", H + "/ok/_"},
      {"~/ok/{{dot}}", H + "/ok/_"},
      {"~/ok/{{slash}}", H + "/ok/a....etc"},
      {"~/ok/{{back}}", H + "/ok/ab"},
      {"~/ok/{{nul}}", H + "/ok/ab"},
      {"ok/sub", "Save attachments needs a folder such as ~/Downloads, not \u201cok/sub\u201d."},
      {"/tmp", "Save attachments only saves inside your home folder, not in /tmp."},
      {"~/../../tmp", "Save attachments only saves inside your home folder, not in " + H + "/../../tmp."},
      {"~/link-out", "Save attachments only saves inside your home folder, not in " + H + "/link-out."},
      {"~/.secret/x", "Pipelines don't read or write in hidden folders (" + H + "/.secret/x)."},
      {"~/link-hidden", "Pipelines don't read or write in hidden folders (" + H + "/link-hidden)."},
      {std::string("~/ok\0/x", 7), std::string(registry::kNulInPath)},
  };
  for (const auto& c : cases) {
    auto r = email::attachment_folder(c.setting, item);
    // Each case expects either a folder or a refusal, so one text can stand for both.
    EXPECT_EQ(r ? *r : r.error(), c.answer) << c.setting;
  }
  // Both kinds of slash end a folder part, and only the last part is kept. Leading dots and
  // control characters are removed, and "attachment" is used when nothing is left, as for "dir/".
  const std::pair<std::string, std::string> names[] = {
      {"../x/report.pdf", "report.pdf"}, {"..", "attachment"}, {".", "attachment"},
      {"C:\\Users\\a\\evil.exe", "evil.exe"}, {"  ", "attachment"}, {"...hidden", "hidden"},
      {"bad\x01\x1f\x7fname.txt", "badname.txt"}, {"dir/", "attachment"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(email::attachment_file_name(in), out) << in;
}

TEST(SendParts, BccLinesAndTheEnvelope) {
  // The second Bcc line starts with a space and so continues the first; both go. The "Bcc:" after
  // the blank line is body text and stays.
  EXPECT_EQ(without_bcc("To: a@x.example\r\nBcc: b@x.example,\r\n c@x.example\r\nSubject: s\r\n\r\nBcc: body\r\n"),
            "To: a@x.example\r\nSubject: s\r\n\r\nBcc: body\r\n");
  // The field name is matched in any letter case and without a space after the colon, and a tab
  // continues a line just as a space does.
  EXPECT_EQ(without_bcc("BCC:x\r\n\tmore\r\nX: y\r\n\r\n"), "X: y\r\n\r\n");
  // The Bcc repeats the To address with other capitals. Addresses are compared without regard to
  // case, and the first spelling is the one kept.
  email::OutgoingEmail e{.to = "A@x.example", .cc = "b@x.example", .bcc = "a@X.example, c@x.example"};
  EXPECT_EQ(envelope_recipients(e), (std::vector<std::string>{"A@x.example", "b@x.example", "c@x.example"}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::mail
