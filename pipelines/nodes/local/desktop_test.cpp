/*
 * Checks the desktop steps by calling their run functions directly: the clipboard trigger, setting
 * the clipboard, notifications, speech, sounds and feed windows, plus the link filter and tag
 * reader they rest on. Most tests build a Step on a fake host, take a context from it, run one
 * function with settings and an input item, and unpack the outcome with output_of or error_of.
 * What the host saw is then compared through call counts or recording handlers. Pollers are driven
 * by hand with explicit times, so nothing waits on a real clock. The last tests go through the
 * catalog and the engine instead. Sound pacing is kept for the whole process, so tests that play
 * sounds need pipeline ids of their own.
 */
#include "pipelines/nodes/local/desktop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pipelines/engine/host.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/engine/test_node.h"
#include "pipelines/nodes/local/local.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::nodes::local {
namespace {

using core::Json;
using registry::DryRun;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// A host whose clipboard can fail or hold no text; everything else is the engine's TestHost.
class ClipboardFaultHost final : public engine::PipelineHost {
 public:
  // Holds the calls this class forwards, so a test can still ask what a step did outside the
  // clipboard, as with inner->calls("remember_step_write").
  std::shared_ptr<engine::TestHost> inner = std::make_shared<engine::TestHost>();
  // Tests change this number to imitate a new copy. An empty value stands for a host that can't
  // tell whether the clipboard changed.
  std::optional<std::uint32_t> sequence = 1;
  // Has three states: an error, success without text, and success with text. It starts as success
  // without text, which is what an image on the clipboard looks like to a step.
  core::Result<std::optional<std::string>> clipboard = std::optional<std::string>();
  // Default-constructed it means success, so writes work until a test puts a failure here.
  core::Status write_answer;
  // Counts reads whether they succeed or fail. The poller tests use it to tell "looked and found
  // nothing" from "did not look".
  int reads = 0;

  std::optional<std::uint32_t> clipboard_sequence() override { return sequence; }
  // With no number of its own writes to report, the host never marks a clipboard change as the
  // program's own, so the poller treats a new sequence as somebody else's copy.
  std::optional<std::uint32_t> own_clipboard_sequence() override { return std::nullopt; }
  core::Result<std::optional<std::string>> read_clipboard_text() override {
    ++reads;
    return clipboard;
  }
  // Drops the text and leaves sequence and clipboard as they are: a successful write is not
  // visible in a later read on this host.
  core::Status write_clipboard_text_step(const std::string&) override { return write_answer; }

  // From here down the methods only forward to inner. Requests and Json taken by value are moved
  // on rather than copied. If the interface gains another pure virtual method, this class stays
  // abstract and won't compile until a forward is added.
  core::Status notify_desktop(const std::string& title, const std::string& body) override {
    return inner->notify_desktop(title, body);
  }
  core::Status show_in_feed_window(const engine::FeedRunIdentity& run, const std::string& step_id,
                                   const engine::FeedStepSettings& settings, const Json& item,
                                   Json entry) override {
    return inner->show_in_feed_window(run, step_id, settings, item, std::move(entry));
  }
  engine::FeedLabels feed_labels() override { return inner->feed_labels(); }
  core::Status speak(const std::string& text, const std::string& voice,
                     const std::string& speed) override {
    return inner->speak(text, voice, speed);
  }
  core::Result<engine::SoundPlayed> play_sound(const std::string& sound,
                                               const std::string& volume) override {
    return inner->play_sound(sound, volume);
  }
  void sleep(std::chrono::nanoseconds duration) override { inner->sleep(duration); }
  registry::ApprovalDecision notify_approval(registry::ApprovalRequest request) override {
    return inner->notify_approval(std::move(request));
  }
  void close_step_approval(const std::string& run_id, const std::string& node_id,
                           engine::StepApprovalEnd end) override {
    inner->close_step_approval(run_id, node_id, std::move(end));
  }
  engine::ApiResult account_call(const std::string& account_id,
                                 engine::ApiRequest request) override {
    return inner->account_call(account_id, std::move(request));
  }
  std::optional<std::string> read_cursor(const std::string& key) override {
    return inner->read_cursor(key);
  }
  void save_trigger_position(const std::string& key, std::optional<std::string> value) override {
    inner->save_trigger_position(key, std::move(value));
  }
  engine::SnapshotRef current_snapshot() override { return inner->current_snapshot(); }
  void remember_step_write(const std::string& run_id, const std::string& step_id,
                           engine::StepUndo undo) override {
    inner->remember_step_write(run_id, step_id, std::move(undo));
  }
  engine::LocalAiResult wait_local_ai(const engine::LocalAiRequest& request) override {
    return inner->wait_local_ai(request);
  }
  core::Result<engine::LiveTake> live_events(const std::string& account_id,
                                                     const std::string& subscriber_key) override {
    return inner->live_events(account_id, subscriber_key);
  }
  void stop_live_events(const std::string& subscriber_key) override {
    inner->stop_live_events(subscriber_key);
  }
  engine::WebResult run_async_request(engine::WebRequest request) override {
    return inner->run_async_request(std::move(request));
  }
  std::optional<engine::ToolInfo> mcp_tool_info(const std::string& server_id,
                                                const std::string& tool) override {
    return inner->mcp_tool_info(server_id, tool);
  }
  std::expected<Json, registry::StepError> call_mcp_tool(const std::string& server_id,
                                                         const std::string& tool,
                                                         Json arguments) override {
    return inner->call_mcp_tool(server_id, tool, std::move(arguments));
  }
  core::Result<std::string> cloud_step_send_with_approval(
      engine::CloudStepRequest request) override {
    return inner->cloud_step_send_with_approval(std::move(request));
  }
  void watch_connections(const std::string& key, const std::string& app_name) override {
    inner->watch_connections(key, app_name);
  }
  void unwatch_connections(const std::string& key) override { inner->unwatch_connections(key); }
  core::Result<std::vector<Json>> connections(const std::string& app_name) override {
    return inner->connections(app_name);
  }
  core::Result<engine::SandboxResult> sandbox_run(engine::SandboxRun run) override {
    return inner->sandbox_run(std::move(run));
  }
  std::optional<std::string> read_private_cursor(const std::string& key) override {
    return inner->read_private_cursor(key);
  }
  void save_private_cursor(const std::string& key, std::optional<std::string> value) override {
    inner->save_private_cursor(key, std::move(value));
  }
  std::optional<engine::EmailList> email_list(const std::string& list_id) override {
    return inner->email_list(list_id);
  }
  std::optional<engine::AccountSummary> account_info(const std::string& account_id) override {
    return inner->account_info(account_id);
  }
  std::vector<engine::AccountSummary> account_sign_ins(const std::string& account_id) override {
    return inner->account_sign_ins(account_id);
  }
  void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                     const std::string& new_account) override {
    inner->carry_cursors(trigger_key, old_account, new_account);
  }
  engine::MailResult account_call_typed(const std::string& account_id,
                                        engine::MailJob job) override {
    return inner->account_call_typed(account_id, std::move(job));
  }
  engine::RunAnswer run_wanted(const std::string& run_id) override {
    return inner->run_wanted(run_id);
  }
  void withdraw_from_ai_queue(const std::string& run_id, engine::RunOver over) override {
    inner->withdraw_from_ai_queue(run_id, over);
  }
};

// One step of a run on a host.
struct Step {
  // Only a reference, so the host must outlive the step. Tests that hold the host in a shared_ptr
  // pass *host and keep the pointer alive beside it.
  engine::PipelineHost& host;
  // The fields read back in these tests are run_id "run-1", workflow_id "wf-desktop" and
  // trigger_node_id "t1". Sound tests replace workflow_id before the first run.
  registry::RunInfo run{"run-1", "wf-desktop", "Desk", "t1"};
  std::string node_id = "n1";
  std::int64_t now_ms = 1'793'100'600'000;
  // Texts a step wants kept out of the run history end up here, and a test reads them after the
  // run. The list lasts as long as the Step, so a test that compares it per case makes a new Step
  // for each case.
  std::vector<std::string> hidden;

  // Builds a new context on each call from the current fields, so a test can change node_id or
  // now_ms between two runs and the next run sees it. DryRun::Yes is how a test of a single node
  // is asked for.
  registry::StepContext context(DryRun testing = DryRun::No) {
    return {std::nullopt, host, node_id, now_ms, run, hidden, 0, testing};
  }
};

// Unpacks a success and also checks that no output port was named. EXPECT does not stop the test,
// so a failed step yields a null Json and the comparison that follows fails too instead of reading
// through a null pointer.
Json output_of(const StepOutcome& outcome) {
  const auto* out = std::get_if<StepOutput>(&outcome);
  EXPECT_TRUE(out) << "the step failed";
  EXPECT_TRUE(!out || !out->port);
  return out ? out->value : Json();
}

// The mirror of output_of: a step that succeeded by mistake is reported, and an empty error is
// returned so that the caller's checks can still run.
registry::StepError error_of(const StepOutcome& outcome) {
  const auto* failed = std::get_if<StepFailed>(&outcome);
  EXPECT_TRUE(failed) << "the step did not fail";
  return failed ? failed->error : registry::StepError{};
}

// The sound step remembers steps for the whole process: each test's pipeline gets its own id, so
// the tests also pass when repeated.
std::string fresh_pipeline_id(std::string_view name) {
  // One counter serves all names, so two calls in a process can't return the same id, even for the
  // same name. A first call with "wf-sound-gap" gives "wf-sound-gap-1".
  static int count = 0;
  return std::string(name) + "-" + std::to_string(++count);
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Clipboard trigger

TEST(ClipboardPoller, StartsAfterWhatWasCopiedAndSeesEveryCopyOnce) {
  auto host = std::make_shared<engine::TestHost>();
  host->other_program_copies("copied before the trigger");
  // The start takes the clipboard's present state as its baseline, which is why the copy made one
  // line earlier gives no item at the first check.
  ClipboardPoller poller = clipboard_poll_start(host);
  EXPECT_TRUE(clipboard_poller_check(poller, 1000).empty());

  host->other_program_copies("Meeting notes");
  // The length of "Meeting notes" is 7 + 1 + 5 = 13 characters, and changedAt is the time handed
  // to the check, not a time from the host.
  Json expected = {{"text", "Meeting notes"}, {"length", 13}, {"changedAt", 2000}};
  EXPECT_EQ(clipboard_poller_check(poller, 2000), std::vector<Json>{expected});
  EXPECT_TRUE(clipboard_poller_check(poller, 3000).empty());

  // The same text copied again is a new copy.
  host->other_program_copies("Meeting notes");
  // Newness comes from the clipboard's change and not from comparing texts; with a text comparison
  // this second copy would be missed.
  EXPECT_EQ(clipboard_poller_check(poller, 4000).size(), 1u);
}

TEST(ClipboardPoller, OwnWritesStartNoRun) {
  auto host = std::make_shared<engine::TestHost>();
  ClipboardPoller poller = clipboard_poll_start(host);
  Step step{*host};
  ASSERT_TRUE(std::holds_alternative<StepOutput>(
      set_clipboard_run(step.context(), Json{{"text", "from a step"}}, Json::object())));
  // The write did change the clipboard, but the host can name it as its own, so the poller passes
  // over it. Without this a pipeline that is started by a copy and sets the clipboard would start
  // itself again.
  EXPECT_TRUE(clipboard_poller_check(poller, 1000).empty());
  host->other_program_copies("from the user");
  // Skipping the own write must not swallow what comes after it: exactly one item is expected,
  // with the user's text.
  auto items = clipboard_poller_check(poller, 2000);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "from the user");
}

// A copy the first look found busy is read at the next look, once it answers; it is not lost.
TEST(ClipboardPoller, BusyReadIsTriedAgainAtTheNextCheck) {
  auto host = std::make_shared<ClipboardFaultHost>();
  // Set before the poller starts, so that 3 is the baseline and the later 4 counts as a change.
  host->sequence = 3;
  ClipboardPoller poller = clipboard_poll_start(host);

  host->sequence = 4;
  // The Busy kind is what asks for another try. The sequence stays at 4 during the following
  // checks, so a further read can only come from the poller remembering that this change is still
  // unread.
  host->clipboard = core::fail(core::ErrorKind::Busy, "The clipboard is busy.");
  EXPECT_TRUE(clipboard_poller_check(poller, 1000).empty());
  EXPECT_TRUE(clipboard_poller_check(poller, 2000).empty());
  // Two checks, two reads: a busy answer does not mark sequence 4 as handled.
  EXPECT_EQ(host->reads, 2);

  host->clipboard = std::optional<std::string>("copied while busy");
  // changedAt is 3000, the check at which the read succeeded, and not 1000, when the change was
  // first noticed. The text has 6 + 1 + 5 + 1 + 4 = 17 characters.
  Json expected = {{"text", "copied while busy"}, {"length", 17}, {"changedAt", 3000}};
  EXPECT_EQ(clipboard_poller_check(poller, 3000), std::vector<Json>{expected});
  // Read once it succeeded: the same change starts nothing more.
  EXPECT_TRUE(clipboard_poller_check(poller, 4000).empty());
  // Two busy reads and one good one. The check at 4000 added none, because sequence 4 was handled
  // by then.
  EXPECT_EQ(host->reads, 3);
}

TEST(ClipboardPoller, NoTextFailuresAndNoSequenceGiveNothing) {
  auto host = std::make_shared<ClipboardFaultHost>();
  host->sequence = 7;
  ClipboardPoller poller = clipboard_poll_start(host);

  // An image, or nothing, on the clipboard: no run, no error, and the change is looked at once.
  host->sequence = 8;
  EXPECT_TRUE(clipboard_poller_check(poller, 1000).empty());
  EXPECT_TRUE(clipboard_poller_check(poller, 2000).empty());
  // An answer without text settles the change, unlike a busy one: the second check finds sequence
  // 8 already handled and does not read again.
  EXPECT_EQ(host->reads, 1);

  host->sequence = 9;
  // The message is the same as in the busy test, but no Busy kind is given. The poller must go by
  // the kind and not by the wording; here it only has to stay quiet.
  host->clipboard = core::fail("The clipboard is busy.");
  EXPECT_TRUE(clipboard_poller_check(poller, 3000).empty());

  // Without a sequence there is no way to tell a new copy from an old one, so the poller doesn't
  // read at all. The text is there to be read, yet reads stays at 2.
  host->sequence = std::nullopt;
  host->clipboard = std::optional<std::string>("text");
  EXPECT_TRUE(clipboard_poller_check(poller, 4000).empty());
  EXPECT_EQ(host->reads, 2);

  // A poller may be started without a host. Checking it gives an empty list rather than a crash.
  ClipboardPoller hostless = clipboard_poll_start(nullptr);
  EXPECT_TRUE(clipboard_poller_check(hostless, 5000).empty());
}

TEST(ClipboardItem, CutsLongTextByCharacters) {
  // 150,000 characters take 300,000 bytes here, so a cut or a count made in bytes would give other
  // numbers than the ones below.
  std::string text = repeated("\u00e9", 150'000);
  Json item = clipboard_item(text, 42);
  // The length describes the text as copied, not as cut: 150,000 is reported although only the
  // first 100,000 characters are handed on.
  EXPECT_EQ(item["length"], 150000);
  EXPECT_EQ(item["text"].get<std::string>(), repeated("\u00e9", 100'000));
  EXPECT_EQ(item["changedAt"], 42);
  EXPECT_EQ(clipboard_item("", 1), (Json{{"text", ""}, {"length", 0}, {"changedAt", 1}}));
}

TEST(ClipboardChanged, HidesTheTextInRunHistoryUnlessAsked) {
  engine::TestHost host;
  Json copied = {{"text", "secret plans"}, {"length", 12}, {"changedAt", 5}};
  struct Case {
    Json settings;
    bool shown;
  };
  // Only the JSON boolean true shows the text. A missing setting, false and the string "true" keep
  // it hidden, so a wrongly typed setting errs on the side of hiding.
  const Case cases[] = {{Json::object(), false},
                        {Json{{"logText", false}}, false},
                        {Json{{"logText", "true"}}, false},
                        {Json{{"logText", true}}, true}};
  for (const auto& c : cases) {
    // A new Step for each case starts with an empty hidden list; with a shared one, the text
    // hidden by the first cases would still be hidden in the last.
    Step step{host};
    Json out = output_of(clipboard_changed_run(step.context(), c.settings, copied));
    // Hiding does not touch the output, so later steps get the real text. Only the stored copy,
    // made by redact_value from the hidden list, has it replaced.
    EXPECT_EQ(out, copied);
    Json stored = engine::redact_value(out, step.hidden);
    EXPECT_EQ(stored["text"], c.shown ? "secret plans" : "‹hidden›") << c.settings;
  }
  // With an item handed in, the step passes it on and has no reason to read the clipboard.
  EXPECT_EQ(host.calls("read_clipboard_text"), 0);
}

TEST(ClipboardChanged, ATestReadsTheClipboardNow) {
  auto host = std::make_shared<ClipboardFaultHost>();
  Step step{*host};
  // A test has no trigger item, so null goes in and the step reads the clipboard itself. The
  // host's default answer, success without text, has to become an error here, whereas the poller
  // stays silent on it.
  auto none = error_of(clipboard_changed_run(step.context(DryRun::Yes), Json::object(), nullptr));
  EXPECT_EQ(none.message, "The clipboard has no text.");
  EXPECT_FALSE(none.retryable);

  host->clipboard = core::fail("The clipboard is busy.");
  auto busy = error_of(clipboard_changed_run(step.context(DryRun::Yes), Json::object(), nullptr));
  EXPECT_EQ(busy.message, "The clipboard is busy.");
  // The poller would look again by itself, but a test is a single request by the user, so its read
  // error is final.
  EXPECT_FALSE(busy.retryable);

  host->clipboard = std::optional<std::string>("copied");
  Json out = output_of(clipboard_changed_run(step.context(DryRun::Yes), Json::object(), nullptr));
  // An item read in a test has the same shape as one from the trigger, with the step's now_ms as
  // changedAt. Its text also lands in the hidden list, since logText isn't set.
  EXPECT_EQ(out, (Json{{"text", "copied"}, {"length", 6}, {"changedAt", step.now_ms}}));
  EXPECT_EQ(step.hidden, std::vector<std::string>{"copied"});
}

TEST(ClipboardWatcher, MakesAPollerFromTheHost) {
  engine::TriggerWatchers watchers;
  // Registers the start function under the node type's id; the lookup below must use exactly that
  // id.
  add_clipboard_watchers(watchers);
  const auto* start = watchers.find("local.clipboard.changed");
  ASSERT_NE(start, nullptr);
  auto host = std::make_shared<engine::TestHost>();
  host->other_program_copies("before");
  auto workflow = store::testing::make_workflow("wf");
  auto node = store::testing::make_node("clip", "local.clipboard.changed");
  Json settings = {{"every", 2}, {"logText", false}};
  // Starting through the registered function takes the baseline just as clipboard_poll_start does,
  // so "before" must not show up in the first poll.
  auto state =
      (*start)(engine::TriggerStart{workflow, node, settings, "wf/clip", std::nullopt, host});
  ASSERT_TRUE(state);
  // poll answers with an optional list. The list has to be present, and merely empty when nothing
  // was copied.
  auto before = state->poll(100);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());
  host->other_program_copies("after");
  auto items = state->poll(200);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]["text"], "after");
  // The poller does not ask for a wait of its own after a successful poll.
  EXPECT_EQ(state->retry_at(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Set clipboard

TEST(SetClipboard, RendersAndCopiesTheTextAsItCameOut) {
  struct Case {
    Json settings;
    Json input;
    std::optional<std::string> copied;  // none: nothing to copy
  };
  // The first four cases come out blank: a field of spaces, a missing field, no text setting and a
  // text that isn't a string. The last two show that spaces around real text are kept, so
  // blankness is tested without trimming what gets copied.
  const Case cases[] = {
      {Json{{"text", "{{name}}"}}, Json{{"name", "   "}}, std::nullopt},
      {Json{{"text", "{{missing}}"}}, Json::object(), std::nullopt},
      {Json::object(), Json{{"text", "x"}}, std::nullopt},
      {Json{{"text", 5}}, Json::object(), std::nullopt},
      {Json{{"text", "{{name}}"}}, Json{{"name", " a "}}, " a "},
      {Json{{"text", "{{text}}"}}, Json{{"text", "h\u00e9llo"}}, "h\u00e9llo"},
  };
  for (const auto& c : cases) {
    engine::TestHost host;
    Step step{host};
    auto outcome = set_clipboard_run(step.context(), c.settings, c.input);
    if (!c.copied) {
      auto error = error_of(outcome);
      EXPECT_EQ(error.message,
                "Nothing to copy: the text came out empty (does the step before hand on that "
                "field?).");
      EXPECT_FALSE(error.retryable);
      // The refusal comes before the write, so the user's clipboard isn't emptied by a placeholder
      // that found nothing.
      EXPECT_EQ(host.calls("write_clipboard_text_step"), 0);
      continue;
    }
    Json out = output_of(outcome);
    EXPECT_EQ(out, (Json{{"copiedChars", c.copied == " a " ? 3 : 5}})) << c.settings;
    EXPECT_EQ(*host.read_clipboard_text(), c.copied);
  }
}

TEST(SetClipboard, ATestOnlyDescribes) {
  engine::TestHost host;
  host.other_program_copies("kept");
  Step step{host};
  Json out = output_of(
      set_clipboard_run(step.context(DryRun::Yes), Json{{"text", "Hi {{who}}"}}, {{"who", "Vuv"}}));
  // The text is rendered even in a test, so the user sees "Hi Vuv" and not the template.
  EXPECT_EQ(out, (Json{{"dryRun", true}, {"wouldCopy", "Hi Vuv"}}));
  EXPECT_EQ(host.calls("write_clipboard_text_step"), 0);
  EXPECT_EQ(*host.read_clipboard_text(), std::optional<std::string>("kept"));
}

TEST(SetClipboard, RemembersThePreviousTextForUndo) {
  engine::TestHost host;
  Step step{host};
  // Nothing on the clipboard before: nothing to put back.
  ASSERT_TRUE(std::holds_alternative<StepOutput>(
      set_clipboard_run(step.context(), Json{{"text", "first"}}, nullptr)));
  EXPECT_EQ(host.calls("remember_step_write"), 0);

  host.other_program_copies("the user's text");
  // Undo data is filed by run and step. With a new node id, the take below can only find what this
  // second write stored.
  step.node_id = "n2";
  ASSERT_TRUE(std::holds_alternative<StepOutput>(
      set_clipboard_run(step.context(), Json{{"text", "second"}}, nullptr)));
  // What is remembered is the text from before the write, "the user's text", and not "second",
  // since undoing means putting the old text back.
  EXPECT_EQ(host.step_writes.take("run-1", "n2"),
            std::optional<engine::StepUndo>(engine::ClipboardWrite{"the user's text"}));
}

TEST(SetClipboard, AFailedWriteMayBeTriedAgain) {
  ClipboardFaultHost host;
  // There must be earlier text here. On an empty clipboard nothing would be remembered anyway, and
  // the last check of this test would prove nothing.
  host.clipboard = std::optional<std::string>("before");
  host.write_answer = core::fail("The clipboard refused the text.");
  Step step{host};
  auto error = error_of(set_clipboard_run(step.context(), Json{{"text", "new"}}, nullptr));
  EXPECT_EQ(error.message, "The clipboard refused the text.");
  EXPECT_TRUE(error.retryable);
  // A write that failed changed nothing, so no undo may be stored for it; an undo would otherwise
  // overwrite whatever the user copied since.
  EXPECT_EQ(host.inner->calls("remember_step_write"), 0);
}

// ---------------------------------------------------------------------------------------------
// Desktop notification

TEST(DesktopNotification, ShowsTheRenderedTexts) {
  engine::TestHost host;
  std::vector<std::pair<std::string, std::string>> shown;
  host.on_notify_desktop = [&](const std::string& title, const std::string& body) -> core::Status {
    shown.emplace_back(title, body);
    return {};
  };
  Step step{host};
  Json out = output_of(desktop_notification_run(
      step.context(), Json{{"title", " New: {{subject}} "}, {"body", "From {{from}}"}},
      Json{{"subject", "Invoice"}, {"from", "Zir"}}));
  EXPECT_EQ(out, (Json{{"shownAt", step.now_ms}}));
  // The title keeps its outer spaces after rendering, " New: Invoice ": this step does not trim.
  EXPECT_EQ(shown,
            (std::vector<std::pair<std::string, std::string>>{{" New: Invoice ", "From Zir"}}));

  // A missing body is sent as an empty string and does not fail the step. The output itself isn't
  // compared, but output_of still reports a failure.
  output_of(desktop_notification_run(step.context(), Json{{"title", "Only a title"}}, nullptr));
  EXPECT_EQ(shown.back(), (std::pair<std::string, std::string>{"Only a title", ""}));
}

TEST(DesktopNotification, ATestShowsNothing) {
  engine::TestHost host;
  Step step{host};
  // Placeholders also take values that aren't strings: the number 1 turns "T {{n}}" into "T 1".
  Json out = output_of(desktop_notification_run(
      step.context(DryRun::Yes), Json{{"title", "T {{n}}"}, {"body", "B"}}, Json{{"n", 1}}));
  EXPECT_EQ(out, (Json{{"dryRun", true}, {"wouldShow", {{"title", "T 1"}, {"body", "B"}}}}));
  EXPECT_EQ(host.calls("notify_desktop"), 0);
}

TEST(DesktopNotification, AFailureMayBeTriedAgain) {
  engine::TestHost host;
  host.on_notify_desktop = [](const std::string&, const std::string&) -> core::Status {
    return core::fail("the system didn't take the notification in time");
  };
  Step step{host};
  auto error = error_of(desktop_notification_run(step.context(), Json{{"title", "T"}}, nullptr));
  EXPECT_EQ(error.message, "the system didn't take the notification in time");
  // A notification failure can be retried, while failures of speech and sound, tested further
  // down, are final.
  EXPECT_TRUE(error.retryable);
}

// ---------------------------------------------------------------------------------------------
// Talk

constexpr std::string_view kNothingToSay =
    "there's nothing to say: none of the fields in What to say came with the input";

TEST(Talk, SpeaksWhenAPlaceholderCameWithTheInput) {
  struct Case {
    std::string text;
    Json input;
    std::optional<std::string> spoken;  // none: nothing to say
  };
  // Text without placeholders is spoken whatever the input is. Text with placeholders needs at
  // least one that is filled with something not blank: null, missing, spaces and a tab don't
  // count, while the number 0 does. The result is tidied before it is spoken, so an empty first
  // placeholder gives "said hi" without a leading space, and a blank line with indentation shrinks
  // to one line break.
  const Case cases[] = {
      {"Good morning", Json::object(), "Good morning"},
      {"Good morning", nullptr, "Good morning"},
      {"{{a}} said {{b}}", Json::object(), std::nullopt},
      {"{{a}} said {{b}}", Json{{"a", "  "}, {"b", "\t"}}, std::nullopt},
      {"{{a}} said {{b}}", Json{{"a", nullptr}}, std::nullopt},
      {"{{a}} said {{b}}", Json{{"b", "hi"}}, "said hi"},
      {"{{a}} said {{b}}", Json{{"a", 0}}, "0 said"},
      {"{{fromName}} said\n\n  {{summary}}", Json{{"fromName", "Vuv"}, {"summary", "green"}},
       "Vuv said\ngreen"},
      {"   ", Json::object(), std::nullopt},
      {"", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    engine::TestHost host;
    std::vector<std::string> said;
    host.on_speak = [&](const std::string& text, const std::string&,
                        const std::string&) -> core::Status {
      said.push_back(text);
      return {};
    };
    Step step{host};
    auto outcome = speak_run(step.context(), Json{{"text", c.text}}, c.input);
    if (!c.spoken) {
      auto error = error_of(outcome);
      EXPECT_EQ(error.message, kNothingToSay) << c.text << c.input;
      EXPECT_FALSE(error.retryable);
      // The refusal comes before the host is asked to speak.
      EXPECT_TRUE(said.empty());
      continue;
    }
    Json out = output_of(outcome);
    EXPECT_EQ(said, std::vector<std::string>{*c.spoken}) << c.text << c.input;
    // size() counts bytes, which equals characters only because the expected texts here are plain
    // ASCII. Text with other letters has its own test below.
    EXPECT_EQ(out, (Json{{"spokenAt", step.now_ms}, {"spokenChars", c.spoken->size()}}));
  }
}

TEST(Talk, VoiceAndSpeedAreReadExactly) {
  struct Case {
    Json settings;
    std::string voice;
    std::string speed;
  };
  // Speed must match exactly, so "Faster" falls back to "normal". Voice is trimmed, "  Anna "
  // becoming "Anna". Values that aren't strings are treated as not set.
  const Case cases[] = {
      {Json{{"text", "hi"}}, "", "normal"},
      {Json{{"text", "hi"}, {"speed", "Faster"}}, "", "normal"},
      {Json{{"text", "hi"}, {"speed", "faster"}}, "", "faster"},
      {Json{{"text", "hi"}, {"speed", "slower"}, {"voice", "  Anna "}}, "Anna", "slower"},
      {Json{{"text", "hi"}, {"speed", 3}, {"voice", 7}}, "", "normal"},
  };
  for (const auto& c : cases) {
    engine::TestHost host;
    // The question marks differ from every expected value, so a step that never calls the host
    // can't pass by accident.
    std::string voice = "?", speed = "?";
    host.on_speak = [&](const std::string&, const std::string& v,
                        const std::string& s) -> core::Status {
      voice = v;
      speed = s;
      return {};
    };
    Step step{host};
    output_of(speak_run(step.context(), c.settings, nullptr));
    EXPECT_EQ(voice, c.voice) << c.settings;
    EXPECT_EQ(speed, c.speed) << c.settings;
  }
}

TEST(Talk, CountsCharactersOfWhatWasSaid) {
  engine::TestHost host;
  Step step{host};
  Json out = output_of(speak_run(step.context(), Json{{"text", "{{w}}"}}, Json{{"w", "ça va"}}));
  // "ça va" is 5 characters but 6 bytes in UTF-8, which tells the two counts apart.
  EXPECT_EQ(out["spokenChars"], 5);
}

TEST(Talk, ATestSaysWhatItWouldSay) {
  engine::TestHost host;
  Step step{host};
  Json out = output_of(speak_run(step.context(DryRun::Yes),
                                 Json{{"text", "{{who}} is here"}, {"voice", "Anna"}},
                                 Json{{"who", "Zir"}}));
  EXPECT_EQ(
      out, (Json{{"dryRun", true},
                 {"wouldSay", {{"text", "Zir is here"}, {"voice", "Anna"}, {"speed", "normal"}}}}));
  // Where a run would fail, a test succeeds and adds wouldStop with the same message. It still
  // shows the text that was left, "is here", so the user can see what the missing field did.
  Json stop = output_of(
      speak_run(step.context(DryRun::Yes), Json{{"text", "{{who}} is here"}}, Json::object()));
  EXPECT_EQ(stop, (Json{{"dryRun", true},
                        {"wouldSay", {{"text", "is here"}, {"voice", ""}, {"speed", "normal"}}},
                        {"wouldStop", kNothingToSay}}));
  EXPECT_EQ(host.calls("speak"), 0);
}

TEST(Talk, AFailureIsFinal) {
  engine::TestHost host;
  host.on_speak = [](const std::string&, const std::string&, const std::string&) -> core::Status {
    return core::fail("that voice name isn't valid");
  };
  Step step{host};
  auto error = error_of(speak_run(step.context(), Json{{"text", "hi"}}, nullptr));
  EXPECT_EQ(error.message, "that voice name isn't valid");
  EXPECT_FALSE(error.retryable);
}

// ---------------------------------------------------------------------------------------------
// Play a sound

struct SoundRecorder {
  // Member order matters little here, but place does: the handler set below belongs to this host
  // and points back at the recorder.
  engine::TestHost host;
  std::vector<std::pair<std::string, std::string>> played;
  SoundRecorder() {
    // Captures this, so a recorder must stay where it was built. A copy's handler would still
    // write to the first object's list.
    host.on_play_sound = [this](const std::string& sound,
                                const std::string& volume) -> core::Result<engine::SoundPlayed> {
      played.emplace_back(sound, volume);
      // A default SoundPlayed means the sound was played; skipping has to be stated with its kind
      // and a reason.
      return engine::SoundPlayed{};
    };
  }
};

TEST(PlaySound, ReadsTheSoundAndVolume) {
  struct Case {
    Json settings;
    std::string sound;
    std::string volume;
  };
  // An empty or non-string sound becomes "chime", but other text is passed on untouched, even the
  // leading space of " Bell". Volume must match a known word exactly, so "LOUD" falls back to
  // "normal".
  const Case cases[] = {
      {Json::object(), "chime", "normal"},
      {Json{{"sound", ""}, {"volume", "LOUD"}}, "chime", "normal"},
      {Json{{"sound", " Bell"}, {"volume", "loud"}}, " Bell", "loud"},
      {Json{{"sound", "system:Windows Ding"}, {"volume", "quiet"}}, "system:Windows Ding", "quiet"},
      {Json{{"sound", 4}, {"volume", 1}}, "chime", "normal"},
  };
  for (const auto& c : cases) {
    SoundRecorder r;
    Step step{r.host};
    // The cases share the node id and now_ms. Under one pipeline id, the second case would count
    // as a sound played no time ago and be skipped.
    step.run.workflow_id = fresh_pipeline_id("wf-sound-read");
    output_of(play_sound_run(step.context(), c.settings, nullptr));
    EXPECT_EQ(r.played, (std::vector<std::pair<std::string, std::string>>{{c.sound, c.volume}}))
        << c.settings;
  }
}

TEST(PlaySound, AStepPlaysAtMostOnceEveryTwoSeconds) {
  SoundRecorder r;
  Step step{r.host};
  step.run.workflow_id = fresh_pipeline_id("wf-sound-gap");
  step.now_ms = 10'000;
  Json first = output_of(play_sound_run(step.context(), Json::object(), Json{{"from", "Zir"}}));
  // The input object is passed on with playedAt added, so fields such as from stay available to
  // later steps.
  EXPECT_EQ(first, (Json{{"from", "Zir"}, {"playedAt", 10'000}}));

  step.now_ms = 11'500;
  // 11,500 - 10,000 = 1,500 ms is less than the 2,000 needed, so the sound is skipped. The message
  // gives whole seconds, and 1,500 ms appears as 2 s. The step still succeeds, so the pipeline
  // goes on.
  Json second = output_of(play_sound_run(step.context(), Json::object(), Json{{"from", "Zir"}}));
  EXPECT_EQ(second,
            (Json{{"from", "Zir"},
                  {"soundSkipped", "skipped: this step played 2 s ago (one sound every 2 s)"}}));
  // A paced sound is held back before the host is asked, so the recorder still has one entry.
  EXPECT_EQ(r.played.size(), 1u);

  // Another step of the same pipeline is not held back.
  step.node_id = "n2";
  // Pacing goes by pipeline and step together: n2 plays at 11,500 although n1 was held back at
  // that same time.
  output_of(play_sound_run(step.context(), Json::object(), nullptr));
  EXPECT_EQ(r.played.size(), 2u);

  // A skipped sound leaves the time alone: two seconds after the first one it plays again.
  step.node_id = "n1";
  // Exactly 2,000 ms after the sound at 10,000, which is enough. Had the skipped try at 11,500
  // been stored, only 500 ms would have passed.
  step.now_ms = 12'000;
  Json third = output_of(play_sound_run(step.context(), Json::object(), "text item"));
  // An input that isn't an object has no fields to carry on, so the output holds only playedAt.
  EXPECT_EQ(third, (Json{{"playedAt", 12'000}}));
  EXPECT_EQ(r.played.size(), 3u);

  // A clock that went back counts as no time at all.
  step.now_ms = 11'000;
  // The last sound was at 12,000, so 11,000 lies before it. The gap counts as 0 and the message
  // says 1 s, its smallest value here. The run is a test as well, which shows that tests are paced
  // like real runs.
  Json back = output_of(play_sound_run(step.context(DryRun::Yes), Json::object(), "text item"));
  EXPECT_EQ(back,
            (Json{{"soundSkipped", "skipped: this step played 1 s ago (one sound every 2 s)"}}));
}

TEST(PlaySound, TheHostMaySkipOrFail) {
  engine::TestHost host;
  Step step{host};
  step.run.workflow_id = fresh_pipeline_id("wf-sound-host");
  host.on_play_sound = [](const std::string&,
                          const std::string&) -> core::Result<engine::SoundPlayed> {
    return engine::SoundPlayed{engine::SoundPlayed::Kind::Skipped, "muted in Settings → Sounds"};
  };
  // A skip by the host is a success too: its reason goes into soundSkipped, the same field pacing
  // uses, and playedAt is left out.
  EXPECT_EQ(output_of(play_sound_run(step.context(), Json::object(), 3)),
            (Json{{"soundSkipped", "muted in Settings → Sounds"}}));

  host.on_play_sound = [](const std::string&,
                          const std::string&) -> core::Result<engine::SoundPlayed> {
    return core::fail("the sound couldn't be played (is there an output device?)");
  };
  // Both runs use the same now_ms. A second step id makes sure the call gets past the pacing and
  // reaches the failing handler.
  step.node_id = "n2";
  auto error = error_of(play_sound_run(step.context(), Json::object(), nullptr));
  EXPECT_EQ(error.message, "the sound couldn't be played (is there an output device?)");
  EXPECT_FALSE(error.retryable);
}

TEST(SoundPacing, PrunesOldStepsOnlyWhenFull) {
  // A separate object, not the one the steps share, so its size and times depend on this test
  // alone.
  SoundPacing pacing;
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(pacing.claim("wf/" + std::to_string(i), 0), std::nullopt);
  // With 1,000 entries stored, nothing is removed yet, even though they are 5,000 ms old, so the
  // size grows to 1,001. Clearing starts only above 1,000 and spares the usual call a walk through
  // the table.
  EXPECT_EQ(pacing.claim("wf/new", 5000), std::nullopt);
  EXPECT_EQ(pacing.size(), 1001u);
  // Full: the steps that played two seconds ago or more go; the one that played just now stays.
  EXPECT_EQ(pacing.claim("wf/newer", 6000), std::nullopt);
  // At 6,000 the thousand entries from time 0 are dropped and "wf/new", only 1,000 ms old, is
  // kept. Together with "wf/newer" that makes 2. Dropping "wf/new" as well would let it play again
  // too early.
  EXPECT_EQ(pacing.size(), 2u);
  // 6,999 - 5,000 = 1,999 ms, one short of the gap. At 7,000 the full 2,000 have passed and the
  // claim is granted.
  EXPECT_EQ(pacing.claim("wf/new", 6999),
            std::optional<std::string>("skipped: this step played 2 s ago (one sound every 2 s)"));
  EXPECT_EQ(pacing.claim("wf/new", 7000), std::nullopt);
}

TEST(PlaySound, SoundLabels) {
  EXPECT_EQ(sound_label("system:Windows Ding"), "Windows Ding (this computer)");
  EXPECT_EQ(sound_label("Chime"), "Chime");
  EXPECT_EQ(sound_label("tick"), "Tick");
  EXPECT_EQ(sound_label(""), "");
  // The prefix alone decides the form of the label; an empty name after it is not treated
  // specially.
  EXPECT_EQ(sound_label("system:"), " (this computer)");
  // Capitals are given only to names the function knows, such as "tick" and "chime". Other names
  // come back as they are, which is why "ding" stays small.
  EXPECT_EQ(sound_label("ding"), "ding");
  EXPECT_EQ(sound_label("chime"), "Chime");
}

// ---------------------------------------------------------------------------------------------
// Feed window

struct FeedRecorder {
  engine::TestHost host;
  // Keeps copies, because the handler gets references that need not outlive the call.
  struct Shown {
    engine::FeedRunIdentity run;
    std::string step_id;
    engine::FeedStepSettings settings;
    Json item;
    Json entry;
  };
  std::vector<Shown> shown;
  FeedRecorder() {
    // Like the handler of SoundRecorder, this one captures this, so the recorder must not be
    // copied or moved after construction.
    host.on_show_in_feed_window = [this](const engine::FeedRunIdentity& run,
                                         const std::string& step_id,
                                         const engine::FeedStepSettings& settings, const Json& item,
                                         const Json& entry) -> core::Status {
      shown.push_back({run, step_id, settings, item, entry});
      return {};
    };
  }
};

TEST(FeedWindow, EntryTextFromTheSettingOrTheItem) {
  struct Case {
    Json settings;
    Json input;
    std::string text;
  };
  // Without a text setting the entry is a heading field and a sender field, trimmed, one per line.
  // Failing those, the fields are listed by key, at most six, so g is dropped from a to g. A
  // number as large as 1793100600000 is left out of the list, also in floating-point form, while
  // 99999999999 stays. A setting of "  " counts as not set, but " {{x}} " is set and keeps its two
  // spaces even though x is missing.
  const Case cases[] = {
      {Json::object(), Json{{"subject", "Invoice"}, {"from", "Zir"}}, "Invoice\nZir"},
      {Json{{"text", "  "}}, Json{{"title", " Build "}, {"sender", " ci "}}, "Build\nci"},
      {Json::object(), Json{{"name", "report.pdf"}, {"from", " "}}, "report.pdf"},
      {Json::object(), Json{{"count", 3}, {"at", 1793100600000}}, "count: 3"},
      {Json::object(), Json{{"n", 99999999999}, {"at", 1.7931006e12}}, "n: 99999999999"},
      {Json::object(), Json::object(), ""},
      {Json::object(), "hello", "\"hello\""},
      {Json::object(), nullptr, "null"},
      {Json::object(),
       Json{{"g", 7},
            {"f", true},
            {"e", Json::array({1})},
            {"d", nullptr},
            {"c", {{"x", 1}}},
            {"b", "two"},
            {"a", 1}},
       "a: 1\nb: two\nc: {\"x\":1}\nd: null\ne: [1]\nf: true"},
      {Json{{"text", "{{subject}}\nFrom: {{from}}"}}, Json{{"subject", "Hi"}, {"from", "Vuv"}},
       "Hi\nFrom: Vuv"},
      {Json{{"text", " {{x}} "}}, Json::object(), "  "},
  };
  for (const auto& c : cases) {
    FeedRecorder r;
    Step step{r.host};
    output_of(feed_window_run(step.context(), c.settings, c.input));
    ASSERT_EQ(r.shown.size(), 1u);
    EXPECT_EQ(r.shown[0].entry["text"], c.text) << c.input;
  }
}

TEST(FeedWindow, LinkFromTheSettingOrTheFirstLinkField) {
  struct Case {
    Json settings;
    Json input;
    Json link;
  };
  // A refused link becomes JSON null and the entry is still shown. Without a setting, the first
  // link field holding text that isn't blank is chosen before it is checked: an ftp address in
  // link hides a good url behind it, while a blank link or a numeric url is passed over.
  const Case cases[] = {
      {Json{{"open", "{{u}}"}}, Json{{"u", "javascript:alert(1)"}}, nullptr},
      {Json{{"open", "{{u}}"}}, Json{{"u", "http://example.com/"}}, nullptr},
      {Json{{"open", "https://example.com/a b"}}, Json::object(), nullptr},
      {Json{{"open", " HTTPS://EXAMPLE.COM "}}, Json::object(), "https://example.com/"},
      // The setting is the only source once it is set, even when its link is refused.
      {Json{{"open", "{{bad}}"}}, Json{{"bad", "ftp://x"}, {"link", "https://ok.example/"}},
       nullptr},
      {Json{{"open", " "}}, Json{{"link", " https://ok.example/x "}}, "https://ok.example/x"},
      {Json::object(), Json{{"link", "ftp://files.example/a"}, {"url", "https://example.com/"}},
       nullptr},
      {Json::object(), Json{{"link", "  "}, {"url", 5}, {"postUrl", "https://p.example/1"}},
       "https://p.example/1"},
      {Json::object(), Json{{"compareUrl", "https://github.com/a/b/compare/x...y"}},
       "https://github.com/a/b/compare/x...y"},
      {Json::object(), "https://example.com/", nullptr},
  };
  for (const auto& c : cases) {
    FeedRecorder r;
    Step step{r.host};
    output_of(feed_window_run(step.context(), c.settings, c.input));
    ASSERT_EQ(r.shown.size(), 1u);
    EXPECT_EQ(r.shown[0].entry["link"], c.link) << c.settings << c.input;
  }
}

TEST(FeedWindow, HandsTheHostTheStepAndTheEntry) {
  FeedRecorder r;
  Step step{r.host};
  // The tags hold a duplicate on purpose, and x is missing from the input, to show which settings
  // are prepared by the step and which are handed over as they are.
  Json settings = {{"text", "{{subject}}"},
                   {"feed", "feed-1"},
                   {"title", "Mail {{x}}"},
                   {"tags", Json::array({"t2", "t1", "t2"})},
                   {"open", ""}};
  Json input = {{"subject", "Invoice"}, {"link", "https://mail.example/1"}};
  Json out = output_of(feed_window_run(step.context(), settings, input));
  // The output is the input plus addedAt. The entry itself is not part of it.
  EXPECT_EQ(
      out,
      (Json{{"subject", "Invoice"}, {"link", "https://mail.example/1"}, {"addedAt", step.now_ms}}));
  ASSERT_EQ(r.shown.size(), 1u);
  const auto& shown = r.shown[0];
  EXPECT_EQ(shown.run.run_id, "run-1");
  EXPECT_EQ(shown.run.workflow_id, "wf-desktop");
  EXPECT_EQ(shown.run.trigger_node_id, "t1");
  EXPECT_EQ(shown.step_id, "n1");
  EXPECT_EQ(shown.settings.feed, "feed-1");
  // The window title still has its placeholder: the step renders text and link but leaves this one
  // to the host.
  EXPECT_EQ(shown.settings.title, "Mail {{x}}");
  // Duplicates go and the order of first appearance stays: t2, t1, t2 becomes t2, t1.
  EXPECT_EQ(shown.settings.tag_ids, (std::vector<std::string>{"t2", "t1"}));
  // The host gets the item as it came in, without the addedAt that the output carries.
  EXPECT_EQ(shown.item, input);
  // The step fills in only the time, text and link. The other fields hold blank values, and tags
  // is empty even though two were chosen: those travel as ids in the settings, just as the
  // workflow id travels in the run identity.
  EXPECT_EQ(shown.entry, (Json{{"id", 0},
                               {"atMs", step.now_ms},
                               {"text", "Invoice"},
                               {"source", nullptr},
                               {"tags", Json::array()},
                               {"workflowId", ""},
                               {"pipeline", ""},
                               {"link", "https://mail.example/1"}}));

  // Anything but an object goes on as an empty object with the time added.
  EXPECT_EQ(output_of(feed_window_run(step.context(), Json::object(), Json::array({1}))),
            (Json{{"addedAt", step.now_ms}}));
}

TEST(FeedWindow, AHostFailureMayBeTriedAgain) {
  engine::TestHost host;  // without feed windows
  Step step{host};
  auto error = error_of(feed_window_run(step.context(), Json::object(), Json::object()));
  EXPECT_EQ(error.message, "feed windows aren't ready yet");
  // The step passes the host's refusal on as temporary, so a run that comes too early can try
  // again.
  EXPECT_TRUE(error.retryable);
}

TEST(FeedWindow, ATestDescribesTheEntry) {
  FeedRecorder r;
  r.host.labels.feeds = {store::NamedFeed{"feed-1", "Team news", 1}};
  r.host.labels.tags = {store::FeedTag{"t1", "Urgent", "red", 1},
                        store::FeedTag{"t2", "Work", "blue", 2}};
  Step step{r.host};
  struct Case {
    Json settings;
    Json would;
  };
  // A test resolves ids to the labels a user knows, tags in the order of the setting. The deleted
  // tag "gone" is left out, and an unknown feed becomes null. Feeds are found by id only, so "Team
  // news", which is a feed's name, gives null too.
  const Case cases[] = {
      {Json{{"feed", "feed-1"},
            {"tags", Json::array({"t2", "gone", "t1"})},
            {"open", "https://example.com"}},
       Json{{"text", "Invoice"},
            {"feed", "Team news"},
            {"tags", Json::array({"Work", "Urgent"})},
            {"link", "https://example.com/"}}},
      {Json{{"feed", "no such feed"}},
       Json{{"text", "Invoice"}, {"feed", nullptr}, {"tags", Json::array()}, {"link", nullptr}}},
      {Json{{"feed", "Team news"}},
       Json{{"text", "Invoice"}, {"feed", nullptr}, {"tags", Json::array()}, {"link", nullptr}}},
      {Json::object(),
       Json{{"text", "Invoice"}, {"feed", nullptr}, {"tags", Json::array()}, {"link", nullptr}}},
  };
  for (const auto& c : cases) {
    // The same step and recorder serve all the cases, so the empty list checked after the loop
    // covers each of them.
    Json out = output_of(
        feed_window_run(step.context(DryRun::Yes), c.settings, Json{{"subject", "Invoice"}}));
    EXPECT_EQ(out, (Json{{"dryRun", true}, {"wouldAdd", c.would}})) << c.settings;
  }
  EXPECT_TRUE(r.shown.empty());
  EXPECT_EQ(feed_window_test_note(Json::object(), nullptr),
            "Shows what it would add. No window opens while testing.");
}

TEST(FeedWindow, ReadsTheTagsSetting) {
  struct Case {
    Json settings;
    std::vector<std::string> tags;
  };
  // Takes at most five different strings. In the first case a and b are taken, the second a and
  // the number 7 are passed over, c, d and e fill the list, and f is left out. Strings are not
  // trimmed, so "" and " a" both count. Settings of the wrong type, even null in place of the
  // object, give an empty list.
  const Case cases[] = {
      {Json{{"tags", Json::array({"a", "b", "a", 7, "c", "d", "e", "f"})}},
       {"a", "b", "c", "d", "e"}},
      {Json{{"tags", Json::array({"", " a", "", nullptr})}}, {"", " a"}},
      {Json{{"tags", "a"}}, {}},
      {Json{{"tags", Json::object()}}, {}},
      {Json::object(), {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tags_setting(c.settings), c.tags) << c.settings;
}

TEST(FeedWindow, FirstTextField) {
  // Covers the three things that can happen to a field: a is blank, b isn't a string, and c has
  // spaces that must be trimmed from the result.
  Json item = {{"a", "  "}, {"b", 5}, {"c", " hi\n"}, {"d", "later"}};
  EXPECT_EQ(first_text_field(item, {"a", "b", "c", "d"}), "hi");
  // The order of the names asked for decides, and a missing name is simply passed over.
  EXPECT_EQ(first_text_field(item, {"missing", "d"}), "later");
  EXPECT_EQ(first_text_field(item, {"a", "b"}), std::nullopt);
  EXPECT_EQ(first_text_field(item, {}), std::nullopt);
  EXPECT_EQ(first_text_field("text", {"a"}), std::nullopt);
  // Trimming also covers Unicode spaces, here U+3000 in front and U+00A0 behind, which a check for
  // ASCII spaces would leave in place.
  EXPECT_EQ(first_text_field(Json{{"a", "\u3000x\u00a0"}}, {"a"}), "x");
}

// ---------------------------------------------------------------------------------------------
// Links

TEST(SafeOpenLink, LetsThroughHttpsAndTelegramUsersOnly) {
  struct Case {
    std::string text;
    // The link in its normalised form, which may differ from the text given; empty when the text
    // is refused.
    std::optional<std::string> link;
  };
  // Accepted https links come back rewritten: scheme and host in small letters, port 443 dropped,
  // "./" and "../" resolved, backslashes turned, other letters encoded. An empty user part is
  // removed, but a user name or password refuses the link. Spaces and control characters refuse it
  // too, even at the ends, so callers trim first. For tg only one exact form passes: host resolve,
  // a single domain parameter and nothing after it, with letters, digits and underscores. Two
  // characters are too few and 33 too many.
  const Case cases[] = {
      {"https://example.com/path?q=1#top", "https://example.com/path?q=1#top"},
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"https://Example.COM:443/A/./b/../C", "https://example.com/A/C"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/a\"b<c>{d}", "https://example.com/a%22b%3Cc%3E%7Bd%7D"},
      {"https://example.com/?q='x'", "https://example.com/?q=%27x%27"},
      {"https://example.com/caf\u00e9", "https://example.com/caf%C3%A9"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[0:0::1]:80/", "https://[::1]:80/"},
      {"https://@example.com/", "https://example.com/"},
      {"https://user@example.com/", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"https://:pw@example.com/", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://exa%mple.com/", std::nullopt},
      {"https://example.com:99999/", std::nullopt},
      {"https://example.com:8a/", std::nullopt},
      {"https://256.1.1.1/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {" https://example.com/", std::nullopt},
      {"https://example.com/\u00a0", std::nullopt},
      {"https://example.com/\u2028", std::nullopt},
      {"https://example.com/\u0085", std::nullopt},
      {"https://example.com/\x01", std::nullopt},
      {"https://example.com/\x7f", std::nullopt},
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"/relative/path", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"JavaScript://example.com/%0Aalert(1)", std::nullopt},
      {"data:text/html,<script>alert(1)</script>", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://files.example/a", std::nullopt},
      {"vbscript:msgbox", std::nullopt},
      {"mailto:me@example.com", std::nullopt},
      {"about:blank", std::nullopt},
      {"blob:https://example.com/uuid", std::nullopt},
      {"chrome://settings", std::nullopt},
      {"talvick://index.html", std::nullopt},
      {"tg://resolve?domain=some_name", "tg://resolve?domain=some_name"},
      {"TG://resolve?domain=Some_Name9", "tg://resolve?domain=Some_Name9"},
      {"tg://resolve?domain=ab", std::nullopt},
      {"tg://resolve?domain=" + std::string(33, 'a'), std::nullopt},
      {"tg://resolve?domain=some_name&start=1", std::nullopt},
      {"tg://resolve?domain=some_name&", std::nullopt},
      {"tg://resolve?domain=some-name", std::nullopt},
      {"tg://resolve?domain=some%5Fname", std::nullopt},
      {"tg://resolve?domain=domain=abcde", std::nullopt},
      {"tg://resolve?name=some_name", std::nullopt},
      {"tg://resolve/?domain=some_name", std::nullopt},
      {"tg://resolve:443?domain=some_name", std::nullopt},
      {"tg://resolve?domain=some_name#x", std::nullopt},
      {"tg://resolve?domain=some_name#", std::nullopt},
      {"tg://RESOLVE?domain=some_name", std::nullopt},
      {"tg://user@resolve?domain=some_name", std::nullopt},
      {"tg:resolve?domain=some_name", std::nullopt},
      {"tg://msg?text=hi", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_open_link(c.text), c.link) << c.text;
}

TEST(SafeOpenLink, TwoThousandCharactersAtMost) {
  std::string base = "https://example.com/";
  // The base is 20 characters, so 1,980 more make exactly 2,000, the longest length accepted. One
  // more character is refused.
  std::string fits = base + std::string(2000 - base.size(), 'a');
  EXPECT_EQ(safe_open_link(fits), fits);
  EXPECT_EQ(safe_open_link(fits + "a"), std::nullopt);
  // Short enough as written, too long once encoded.
  std::string grows = base + repeated("\u00e9", 1000);
  EXPECT_EQ(safe_open_link(grows), std::nullopt);
  // The byte 0xFF can't occur in UTF-8, so the text is refused rather than encoded in some
  // repaired form.
  EXPECT_EQ(safe_open_link("https://example.com/\xff"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Catalog

TEST(DesktopSteps, AttachedToTheirEntries) {
  // Built from the real catalog, so a step whose id in the code differs from its catalog entry
  // shows up here as a missing run_fn.
  registry::Registry registry{{}, local_catalog()};
  for (std::string_view id :
       {"local.clipboard.changed", "local.clipboard.set", "local.notify.desktop",
        "local.notify.feed", "local.notify.speak", "local.notify.sound"}) {
    const auto* type = registry::find_type(registry, id);
    ASSERT_NE(type, nullptr) << id;
    EXPECT_TRUE(type->run_fn) << id;
  }
  // The sound step is the one whose test does what a run does, so its note has to say so; the feed
  // note promises the opposite.
  EXPECT_EQ(registry::find_type(registry, "local.notify.sound")->sample_fn(Json::object(), nullptr),
            "Test this node plays the sound, as a run does.");
  EXPECT_EQ(registry::find_type(registry, "local.notify.feed")->sample_fn(Json::object(), nullptr),
            "Shows what it would add. No window opens while testing.");

  // Entries of other families are left alone.
  std::vector<registry::NodeType> other = {
      registry::new_node_type("logic.if", "If / Filter", registry::NodeKind::Logic)};
  // Works on the list in place and matches entries by id, so an entry it doesn't know must keep
  // its empty run_fn.
  attach_desktop_steps(other);
  EXPECT_FALSE(other[0].run_fn);
}

TEST(DesktopSteps, TestThisNodeRunsThemThroughTheEngine) {
  registry::Registry registry{{}, local_catalog()};
  // Gives each node the default settings from its catalog entry, as the expected texts below rely
  // on them. The type must be in the catalog, since the lookup is used without a null check.
  auto node = [&](std::string id, std::string type, registry::NodeKind kind) {
    auto n = store::testing::make_node(std::move(id), type, kind);
    n.config = registry::find_type(registry, type)->default_config;
    return n;
  };
  // The ding step really goes through the pacing and the clock below starts at a fixed time, so a
  // repeated run under the same id would be skipped.
  auto w = store::testing::make_workflow(fresh_pipeline_id("wf-desktop-test"));
  w.nodes = {node("clip", "local.clipboard.changed", registry::NodeKind::Trigger),
             node("show", "local.notify.desktop", registry::NodeKind::Action),
             node("ding", "local.notify.sound", registry::NodeKind::Action)};
  w.edges = {{"e1", "clip", "out", "show", "in"}, {"e2", "show", "out", "ding", "in"}};
  core::ManualClock clock{1'793'100'600'000};
  // The host shares the manual clock with the test context, so both see the same time.
  auto host = std::make_shared<engine::TestHost>(&clock);
  host->other_program_copies("copied text");
  engine::TestContext context{registry, host, clock};

  // The trigger is tested without an input item, so it reads the fake clipboard. That happens even
  // with ReadForReal::No.
  store::StepLog clip = engine::test_node(context, w, "clip", nullptr, engine::ReadForReal::No,
                                          engine::ExampleAnswer::No);
  EXPECT_EQ(clip.status, store::StepStatus::Succeeded) << clip.error.value_or("");
  EXPECT_EQ(clip.output["text"], "copied text");
  EXPECT_EQ(clip.output["length"], 11);

  store::StepLog show = engine::test_node(context, w, "show", Json{{"text", "x"}},
                                          engine::ReadForReal::No, engine::ExampleAnswer::No);
  EXPECT_EQ(show.status, store::StepStatus::Succeeded) << show.error.value_or("");
  // These texts come from the default settings and hold no placeholders, so the input {"text":
  // "x"} leaves no trace in them.
  EXPECT_EQ(show.output["wouldShow"], (Json{{"title", "Talvick"}, {"body", "Your pipeline ran."}}));
  EXPECT_EQ(host->calls("notify_desktop"), 0);

  store::StepLog ding = engine::test_node(context, w, "ding", Json{{"text", "x"}},
                                          engine::ReadForReal::No, engine::ExampleAnswer::No);
  EXPECT_EQ(ding.status, store::StepStatus::Succeeded) << ding.error.value_or("");
  // The note from sample_fn reaches the step log when the node is tested through the engine.
  EXPECT_EQ(ding.test_note, "Test this node plays the sound, as a run does.");
  // The notification was only described, but the sound reached the host, and just once.
  EXPECT_EQ(host->calls("play_sound"), 1);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::local
