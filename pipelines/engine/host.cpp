/*
 * Carries out what pipeline steps ask of the app: notices, sounds, the clipboard, approvals,
 * account calls, cursors, AI and more. AppHost looks up the service for a call in a slot that can
 * be filled after construction and, for much of the work, first checks the shutdown flag; a
 * missing service gives a message or an empty answer. ExampleHost passes calls to an inner host
 * but answers some itself. TestHost counts calls and answers from hooks and from state kept in
 * memory, partly guarded by one mutex. ConnectionWatch maps keys to app names for both AppHost and
 * TestHost.
 */
#include "pipelines/engine/host.h"

#include "pipelines/engine/cloud_send.h"

#include "core/unicode.h"
#include "pipelines/engine/host_services.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

namespace {

core::Status fail_text(std::string_view text) { return core::fail(std::string(text)); }

template <class T>
core::Result<T> fail_with(std::string_view text) {
  return core::fail(std::string(text));
}

// Takes the place of the desktop's notifications when there is no server for them. play_sound
// needs an object to ask about a hold, and None lets the sound through; show fails as Unavailable,
// since there is nowhere to show a notice.
class NothingHeldBack final : public platform::Notifications {
 public:
  core::Status show(const platform::DesktopNotification&) override {
    return core::fail(core::ErrorKind::Unavailable, "no notification server");
  }
  platform::NotificationHold hold() override { return platform::NotificationHold::None; }
};

// Whole milliseconds, rounded up, so that a sleep is never shorter than asked.
core::Millis to_millis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // Adding 999'999 before the division does the rounding: 1 ns becomes 1 ms and 1'500'000 ns
  // becomes 2 ms, while exactly 1'000'000 ns stays 1 ms.
  return static_cast<core::Millis>((d.count() + 999'999) / 1'000'000);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnectionWatch

void ConnectionWatch::watch(std::string_view key, std::string_view app_name) {
  // Names are stored trimmed and in lower case, so "  MyApp " and "myapp" become the same entry.
  // The work is done before the lock is taken, which keeps the locked part to the map change. Code
  // that compares against a stored name has to bring its own name into the same form.
  std::string app = core::to_lower(trim_unicode_space(app_name));
  std::lock_guard guard(mutex_);
  // Watching again under the same key replaces the app name; a key has one app at a time.
  apps_.insert_or_assign(std::string(key), std::move(app));
}

// Unwatching a key that isn't there does nothing, so it can be called twice.
void ConnectionWatch::unwatch(std::string_view key) {
  std::lock_guard guard(mutex_);
  apps_.erase(std::string(key));
}

std::optional<std::string> ConnectionWatch::app_for(std::string_view key) const {
  std::lock_guard guard(mutex_);
  auto it = apps_.find(std::string(key));
  if (it == apps_.end()) return std::nullopt;
  // A copy is returned, since another thread may change or erase the entry once the lock is
  // released.
  return it->second;
}

// Copies the whole map under the lock, sorted by key. The caller gets one moment's state and can
// go through it while others watch and unwatch.
std::map<std::string, std::string> ConnectionWatch::entries() const {
  std::lock_guard guard(mutex_);
  return {apps_.begin(), apps_.end()};
}

// ---------------------------------------------------------------------------------------------
// AppHost

AppHost::AppHost(AppHostParts parts) : parts_(std::move(parts)) {
  // Parts that later methods use without a check are filled in here. bridges, approvals and app
  // may stay null, and the code below allows for that. The clock has to come first, because the
  // step-write memory further down is built on it.
  if (!parts_.clock) parts_.clock = &core::system_clock();
  if (!parts_.notifications) parts_.notifications = &desktop_notification_settings();
  if (!parts_.sounds) parts_.sounds = &sound_service();
  if (!parts_.speech) parts_.speech = &speech_service();
  if (!parts_.store)
    parts_.store = store::make_shared_store(store::PipelinesStore::unavailable({}));
  if (!parts_.step_writes) parts_.step_writes = std::make_shared<StepWriteMemory>(*parts_.clock);
  if (!parts_.connection_watch) parts_.connection_watch = std::make_shared<ConnectionWatch>();
}

AppHost::~AppHost() = default;

// Each setter fills one slot and returns the slot's answer. The methods below look into the slot
// at each call rather than once, so a service can arrive after the host is already in use.
bool AppHost::set_accounts(std::shared_ptr<AccountsService> s) {
  return accounts_.set(std::move(s));
}
bool AppHost::set_mail(std::shared_ptr<MailService> s) { return mail_.set(std::move(s)); }
bool AppHost::set_web_fetch(std::shared_ptr<WebFetchService> s) { return web_.set(std::move(s)); }
bool AppHost::set_local_ai(LocalAiStepFunction s) { return local_ai_.set(std::move(s)); }
bool AppHost::set_live_events(LiveEventsServices s) { return live_.set(std::move(s)); }
bool AppHost::set_mcp(std::shared_ptr<McpService> s) { return mcp_.set(std::move(s)); }
bool AppHost::set_snapshot(SnapshotSource s) { return snapshot_.set(std::move(s)); }
bool AppHost::set_fresh_snapshot(SnapshotSource s) { return fresh_snapshot_.set(std::move(s)); }
bool AppHost::set_cloud(CloudStepService s) { return cloud_.set(std::move(s)); }
bool AppHost::set_connections(ConnectionsSource s) { return connections_.set(std::move(s)); }
bool AppHost::set_feeds(std::shared_ptr<FeedsService> s) { return feeds_.set(std::move(s)); }
bool AppHost::set_ai_queue(std::shared_ptr<AiQueueService> s) {
  return ai_queue_.set(std::move(s));
}
bool AppHost::set_sandbox(SandboxService s) { return sandbox_.set(std::move(s)); }

void AppHost::shut_down() {
  // The exchange lets one caller through, even if several threads shut down at once; the rest
  // return immediately. The flag is set before the clock is woken, because sleep checks it after
  // waking: woken with the flag still unset, a sleeper would go back to sleep for its remaining
  // time.
  if (shutting_down_.exchange(true)) return;
  if (parts_.bridges) parts_.bridges->stop();
  // Steps asleep between tries wake up and see the flag.
  parts_.clock->wake();
}

// Besides the steps, notify_approval uses this for the notice that goes with a card, so that
// notice is refused during shutdown too.
core::Status AppHost::notify_desktop(const std::string& title, const std::string& body) {
  if (shutting_down()) return fail_text(kShuttingDown);
  return show_notification(*parts_.notifications, parts_.identity, title, body);
}

core::Status AppHost::show_in_feed_window(const FeedRunIdentity& run, const std::string& step_id,
                                          const FeedStepSettings& settings, const Json& item,
                                          Json entry) {
  if (shutting_down()) return fail_text(kShuttingDown);
  const auto* feeds = feeds_.get();
  // Both cases count as not ready: a slot that was never filled and a slot that holds a null
  // service. The same double check comes back in the methods below.
  if (!feeds || !*feeds) return fail_text(kFeedsNotReady);
  // live_.get() may be null here. Live events are only needed for an account's name in a title, so
  // the entry doesn't wait for them.
  return add_to_feed_window(*parts_.store, **feeds, live_.get(), run, step_id, settings, item,
                            std::move(entry));
}

// Gives empty lists rather than an error before the service is set, so a caller can't tell "not
// ready" from "no feeds yet". There is no shutdown check either.
FeedLabels AppHost::feed_labels() {
  const auto* feeds = feeds_.get();
  if (!feeds || !*feeds) return {};
  return (*feeds)->labels();
}

core::Status AppHost::speak(const std::string& text, const std::string& voice,
                            const std::string& speed) {
  if (shutting_down()) return fail_text(kShuttingDown);
  // The engine:: prefix is needed: inside the class, plain speak means this method and hides the
  // free function. play_sound, the cursor methods and the approval methods call their free
  // functions the same way.
  return engine::speak(*parts_.speech, text, voice, speed);
}

core::Result<SoundPlayed> AppHost::play_sound(const std::string& sound, const std::string& volume) {
  if (shutting_down()) return fail_with<SoundPlayed>(kShuttingDown);
  platform::Notifications* desktop = parts_.notifications->notifications.get();
  if (!desktop) {
    // Without a notification server nothing holds sounds back.
    static NothingHeldBack none;
    // none is static, so the pointer stays valid after this block ends and through the call below.
    desktop = &none;
  }
  return engine::play_sound(*parts_.sounds, *parts_.store, *desktop, sound, volume);
}

void AppHost::sleep(std::chrono::nanoseconds duration) {
  core::Clock& clock = *parts_.clock;
  // The deadline is fixed once, so an early wake-up doesn't lengthen the sleep. Asked for 500 ms
  // at 1000, it is 1500; woken at 1200, the loop sleeps the 300 ms that are left. The monotonic
  // clock keeps a change of the system time from stretching or cutting the wait.
  core::Millis deadline = clock.monotonic_ms() + to_millis(duration);
  // Other users of the clock may wake it early; sleep on until the deadline or the shutdown.
  while (!shutting_down()) {
    core::Millis left = deadline - clock.monotonic_ms();
    // A zero or negative duration ends here in the first round, without sleeping at all.
    if (left <= 0) return;
    clock.sleep_for(left);
  }
}

std::optional<std::uint32_t> AppHost::clipboard_sequence() {
  if (!parts_.app) return std::nullopt;
  return parts_.app->clipboard_sequence();
}

// Gives the number stored by the last successful write_clipboard_text_step, or nothing if there
// was none.
std::optional<std::uint32_t> AppHost::own_clipboard_sequence() {
  auto lock = own_clipboard_.lock();
  if (!lock) return std::nullopt;
  return **lock;
}

core::Result<std::optional<std::string>> AppHost::read_clipboard_text() {
  // Without the app, reading succeeds with no text, while write_clipboard_text_step fails in the
  // same state: a missing text is an ordinary answer, but a copy that didn't happen must not look
  // done.
  if (!parts_.app) return std::optional<std::string>();
  return read_clipboard_with_retries(*parts_.app);
}

core::Status AppHost::write_clipboard_text_step(const std::string& text) {
  if (!parts_.app) return fail_text(kClipboardRefused);
  auto sequence = write_clipboard_with_retries(*parts_.app, text);
  if (!sequence) return core::fail(sequence.error());
  // The number is kept only after a successful write, so a failed attempt leaves the previous one
  // in place. If the lock can't be had, the step still succeeds, because the text is already on
  // the clipboard.
  if (auto lock = own_clipboard_.lock()) **lock = *sequence;
  return {};
}

// Translates between two sets of types with similar names: the registry's request becomes the
// engine's card, and the engine's decision becomes the registry's. With no approvals part, no card
// is shown and the answer is expired, so nothing counts as approved just because nobody could be
// asked. The run has left the AI queue by then in either case.
registry::ApprovalDecision AppHost::notify_approval(registry::ApprovalRequest request) {
  // The run steps out of the local-AI queue while a card waits for the user.
  withdraw_from_ai_queue(request.run_id, RunOver::No);
  if (!parts_.approvals) return registry::ApprovalDecision::expired();
  ApprovalRequest card;
  card.cloud = std::move(request.cloud);
  card.runId = std::move(request.run_id);
  card.workflowId = std::move(request.workflow_id);
  card.workflowName = std::move(request.workflow_name);
  card.nodeId = std::move(request.node_id);
  card.title = std::move(request.title);
  card.message = std::move(request.message);
  // A negative limit becomes 0. Cast directly to the unsigned type, -1 would turn into
  // 18446744073709551615 ms, a wait without end.
  card.timeout = std::chrono::duration<std::uint64_t, std::milli>(
      request.wait_limit.count() < 0 ? 0 : static_cast<std::uint64_t>(request.wait_limit.count()));
  card.data = std::move(request.data);
  if (request.link) {
    // The registry's function says "no link" with an empty text, the card with an absent value;
    // this wrapper turns one into the other. It holds its own copy of link, not a reference to
    // request, which is gone once this method returns.
    card.linkOf = [link = request.link](const Json& data) -> std::optional<std::string> {
      std::string text = (*link)(data);
      if (text.empty()) return std::nullopt;
      return text;
    };
  }
  card.notify = request.notify == registry::DesktopNotice::Show ? ApprovalRequest::Notify::Yes
                                                                : ApprovalRequest::Notify::No;
  // The notice goes through notify_desktop and so through its shutdown check. The lambda holds
  // this, so the host has to outlive its use.
  auto decision = engine::notify_approval(
      *parts_.approvals, approval_notices_,
      [this](std::string_view title, std::string_view body) {
        return notify_desktop(std::string(title), std::string(body));
      },
      std::move(card));
  // Expired leaves the switch and shares the return at the end, as would a value outside the enum.
  // Only an explicit Approved carries data back, and Rejected goes by the name refused on the
  // registry's side.
  switch (decision.kind) {
    case ApprovalDecision::Kind::Approved:
      return registry::ApprovalDecision::approved(std::move(decision.data));
    case ApprovalDecision::Kind::Rejected:
      return registry::ApprovalDecision::refused();
    case ApprovalDecision::Kind::Expired:
      break;
  }
  return registry::ApprovalDecision::expired();
}

void AppHost::close_step_approval(const std::string& run_id, const std::string& node_id,
                                  StepApprovalEnd end) {
  // Without an approvals part no card was ever shown, so there is nothing to close.
  if (parts_.approvals) engine::close_step_approval(*parts_.approvals, run_id, node_id, end);
}

ApiResult AppHost::account_call(const std::string& account_id, ApiRequest request) {
  if (shutting_down()) return std::unexpected(api_error(kShuttingDownShort));
  const auto* accounts = accounts_.get();
  if (!accounts || !*accounts) return std::unexpected(api_error(kAccountsNotReady));
  // The bridge pointer may be null and is passed on as it is. The time limit is the one set for
  // account calls; mail jobs and MCP tools have limits of their own.
  return bridged_account_call(parts_.bridges.get(), *accounts, account_id, std::move(request),
                              parts_.settings.limits.account_call);
}

std::optional<std::string> AppHost::read_cursor(const std::string& key) {
  return engine::read_cursor(*parts_.store, key);
}

// Unlike read_cursor, this can report that the store couldn't be read. A caller that would start
// over on a missing cursor needs the difference, since there "no value" and "read failed" lead to
// different actions.
core::Result<std::optional<std::string>> AppHost::read_cursor_checked(const std::string& key) {
  return engine::read_cursor_checked(*parts_.store, key);
}

// There is no shutdown check, so a trigger that finishes its work while the app closes can still
// save how far it got.
void AppHost::save_trigger_position(const std::string& key, std::optional<std::string> value) {
  // The view points into value, which lives until this call returns; an absent value is passed on
  // as absent. The time comes from the host's clock, so a clock given in the parts also decides
  // the time saved with the position.
  engine::save_trigger_position(*parts_.store, key,
                                value ? std::optional<std::string_view>(*value) : std::nullopt,
                                static_cast<std::uint64_t>(parts_.clock->now_ms()));
}

SnapshotRef AppHost::current_snapshot() {
  const SnapshotSource* source = snapshot_.get();
  if (!source || !*source) return nullptr;
  return (*source)();
}

// There are two levels of "nothing": nullopt means that no source is set, while a null reference
// inside the optional is the source's own answer. current_snapshot has just one level and gives
// null for both.
std::optional<SnapshotRef> AppHost::fresh_snapshot() {
  const SnapshotSource* source = fresh_snapshot_.get();
  if (!source || !*source) return std::nullopt;
  return (*source)();
}

void AppHost::remember_step_write(const std::string& run_id, const std::string& step_id,
                                  StepUndo undo) {
  parts_.step_writes->remember(run_id, step_id, std::move(undo));
}

LocalAiResult AppHost::wait_local_ai(const LocalAiRequest& request) {
  if (shutting_down()) return fail_with<Json>(kShuttingDown);
  const LocalAiStepFunction* step = local_ai_.get();
  if (!step || !*step) return fail_with<Json>(kLocalAiNotReady);
  return (*step)(request);
}

core::Result<LiveTake> AppHost::live_events(const std::string& account_id,
                                                    const std::string& subscriber_key) {
  if (shutting_down()) return fail_with<LiveTake>(kShuttingDown);
  const LiveEventsServices* live = live_.get();
  if (!live) return fail_with<LiveTake>(kLiveEventsNotReady);
  return subscribe_live_events(*live, account_id, subscriber_key);
}

// Works during shutdown too, unlike live_events, so subscribers can still be removed while the app
// closes.
void AppHost::stop_live_events(const std::string& subscriber_key) {
  const LiveEventsServices* live = live_.get();
  if (live) unsubscribe_live_events(*live, subscriber_key);
}

// Web calls have their own error type, so the shutdown and not-ready messages are wrapped as
// Network errors and a caller handles them like a failed fetch.
WebResult AppHost::run_async_request(WebRequest request) {
  if (shutting_down()) {
    return std::unexpected(WebError{WebErrorKind::Network, std::string(kShuttingDown)});
  }
  const auto* web = web_.get();
  if (!web || !*web) {
    return std::unexpected(WebError{WebErrorKind::Network, std::string(kWebNotReady)});
  }
  // The fetch bounds itself; the bridge's limit only catches a fetch that never ends.
  const auto limit = web_fetch_deadline(request) + std::chrono::seconds(10);
  // limit has to be worked out on its own line before this, because it reads request, which is
  // moved away here. A fetch with a deadline of 30 s gets 40 s on the bridge, so the fetch's own
  // timeout comes first and its error is the one reported.
  return bridged_web_fetch(parts_.bridges.get(), *web, std::move(request), limit);
}

std::optional<ToolInfo> AppHost::mcp_tool_info(const std::string& server_id,
                                               const std::string& tool) {
  const auto* mcp = mcp_.get();
  if (!mcp || !*mcp) return std::nullopt;
  return find_tool_info(*parts_.store, **mcp, server_id, tool);
}

std::expected<Json, registry::StepError> AppHost::call_mcp_tool(const std::string& server_id,
                                                                const std::string& tool,
                                                                Json arguments) {
  if (shutting_down())
    return std::unexpected(registry::not_retryable(std::string(kShuttingDownShort)));
  const auto* mcp = mcp_.get();
  // Marked as not retryable, like the shutdown case above, so the step isn't tried again for a
  // service that isn't there.
  if (!mcp || !*mcp) return std::unexpected(registry::not_retryable(std::string(kMcpNotReady)));
  return bridged_mcp_call(parts_.bridges.get(), *mcp, server_id, tool, std::move(arguments),
                          parts_.settings.limits.mcp_tool);
}

// The fallback for a host that implements only cloud_step_send_with_approval: the plain text
// becomes a CloudAnswer with its other parts empty. AppHost builds the two methods the other way
// round and so must override this one; otherwise they would call each other without end.
CloudStepResult PipelineHost::cloud_step_send(CloudStepRequest request) {
  auto reply = cloud_step_send_with_approval(std::move(request));
  if (!reply) {
    // The last value says that the error isn't retryable. The plain result can't tell whether
    // another try would help, so none is suggested.
    return std::unexpected(registry::StepError{reply.error().kind,
                                               std::move(reply.error().message), false});
  }
  return CloudAnswer{std::move(*reply), {}, {}};
}

// Reduces the detailed result to a text or a message. An error's kind and its retryable mark are
// lost, and a refusal becomes an ordinary failure; callers that need the difference use
// cloud_step_send.
core::Result<std::string> AppHost::cloud_step_send_with_approval(CloudStepRequest request) {
  auto reply = cloud_step_send(std::move(request));
  if (!reply) return fail_with<std::string>(reply.error().message);
  if (auto* answer = std::get_if<CloudAnswer>(&*reply)) return std::move(answer->text);
  if (auto* refused = std::get_if<CloudRefused>(&*reply)) return fail_with<std::string>(refused->message);
  // Neither an answer nor a refusal is left at this point, only the result of a dry run. It is
  // reported as a failure so that a caller waiting for text doesn't take a preview for a reply.
  return fail_with<std::string>("Nothing was sent: this was only a preview.");
}

// A dry run keeps the run's place in the AI queue; only a real send gives it up. The approval and
// the sending itself happen in send_step_with_approval, with the parts gathered here.
CloudStepResult AppHost::cloud_step_send(CloudStepRequest request) {
  if (shutting_down()) return std::unexpected(registry::not_retryable(std::string(kShuttingDown)));
  const CloudStepService* cloud = cloud_.get();
  if (!cloud) return std::unexpected(registry::not_retryable(std::string(kCloudNotReady)));
  // The run steps out of the local-AI queue while its card waits for the user.
  if (request.test == registry::DryRun::No) withdraw_from_ai_queue(request.run.run_id, RunOver::No);
  // The approvals pointer may be null here. The cloud service and the clock are passed as objects,
  // which is why the missing service is caught above.
  CloudStepParts parts{*cloud, parts_.approvals.get(), *parts_.clock};
  // Has to be made before the next line, which moves request and its run id away. It lets the send
  // ask this host about the run while it is under way.
  parts.run_stop = run_stop_check(*this, request.run.run_id);
  return send_step_with_approval(parts, std::move(request));
}

void AppHost::watch_connections(const std::string& key, const std::string& app_name) {
  parts_.connection_watch->watch(key, app_name);
}

void AppHost::unwatch_connections(const std::string& key) { parts_.connection_watch->unwatch(key); }

core::Result<std::vector<Json>> AppHost::connections(const std::string& app_name) {
  if (shutting_down()) return fail_with<std::vector<Json>>(kShuttingDown);
  const ConnectionsSource* source = connections_.get();
  if (!source || !*source) return fail_with<std::vector<Json>>(kConnectionsNotReady);
  return (*source)(app_name);
}

core::Result<SandboxResult> AppHost::sandbox_run(SandboxRun run) {
  if (shutting_down()) return fail_with<SandboxResult>(kShuttingDown);
  const SandboxService* sandbox = sandbox_.get();
  if (!sandbox || !*sandbox) return fail_with<SandboxResult>(kSandboxNotReady);
  return (*sandbox)(std::move(run));
}

// Private cursors go through their own pair of functions, so a key saved by save_trigger_position
// isn't to be looked for here. As with the other cursors, reading and saving go on during
// shutdown.
std::optional<std::string> AppHost::read_private_cursor(const std::string& key) {
  return engine::read_private_cursor(*parts_.store, key);
}

void AppHost::save_private_cursor(const std::string& key, std::optional<std::string> value) {
  engine::save_private_cursor(*parts_.store, key,
                              value ? std::optional<std::string_view>(*value) : std::nullopt,
                              static_cast<std::uint64_t>(parts_.clock->now_ms()));
}

std::optional<EmailList> AppHost::email_list(const std::string& list_id) {
  return find_email_list(*parts_.store, parts_.email_lists, list_id);
}

std::optional<AccountSummary> AppHost::account_info(const std::string& account_id) {
  // Without the accounts service nothing can tell how an account was signed in.
  const auto* accounts = accounts_.get();
  if (!accounts || !*accounts) return std::nullopt;
  return find_account_info(*parts_.store, **accounts, account_id);
}

std::vector<AccountSummary> AppHost::account_sign_ins(const std::string& account_id) {
  const auto* accounts = accounts_.get();
  if (!accounts || !*accounts) return {};
  return find_account_sign_ins(*parts_.store, **accounts, account_id);
}

void AppHost::carry_cursors(const std::string& trigger_key, const std::string& old_account,
                            const std::string& new_account) {
  engine::carry_cursors(*parts_.store, trigger_key, old_account, new_account);
}

// The mail service has a slot of its own but shares the accounts message when it isn't set, so a
// user sees the same text for either.
MailResult AppHost::account_call_typed(const std::string& account_id, MailJob job) {
  if (shutting_down()) return std::unexpected(api_error(kShuttingDownShort));
  const auto* mail = mail_.get();
  if (!mail || !*mail) return std::unexpected(api_error(kAccountsNotReady));
  return bridged_mail_job(parts_.bridges.get(), *mail, account_id, std::move(job),
                          parts_.settings.limits.mail_job);
}

RunAnswer AppHost::run_wanted(const std::string& run_id) {
  const auto* queue = ai_queue_.get();
  // Without a queue there is nothing to call a run off, so it goes on.
  if (!queue || !*queue) return RunAnswer::GoOn;
  return (*queue)->run_wanted(run_id);
}

// Called by steps and also from notify_approval and cloud_step_send, before a wait for the user.
// Those pass RunOver::No, since the run itself continues afterwards. Without a queue it does
// nothing.
void AppHost::withdraw_from_ai_queue(const std::string& run_id, RunOver over) {
  const auto* queue = ai_queue_.get();
  if (queue && *queue) (*queue)->withdraw(run_id, over);
}

// ---------------------------------------------------------------------------------------------
// ExampleHost

core::Status ExampleHost::notify_desktop(const std::string& title, const std::string& body) {
  return inner_->notify_desktop(title, body);
}
// Answered here with a message and never passed to the inner host, so an example can't add entries
// to a feed window. speak is refused in the same way, while desktop notices and sounds do go
// through.
core::Status ExampleHost::show_in_feed_window(const FeedRunIdentity&, const std::string&,
                                              const FeedStepSettings&, const Json&, Json) {
  return fail_text(kFeedWindowsNotHere);
}
// The list of feeds is empty even if the inner host has some, in line with the refusal above.
FeedLabels ExampleHost::feed_labels() { return {}; }
core::Status ExampleHost::speak(const std::string&, const std::string&, const std::string&) {
  return fail_text(kReadingAloudNotHere);
}
core::Result<SoundPlayed> ExampleHost::play_sound(const std::string& sound,
                                                  const std::string& volume) {
  return inner_->play_sound(sound, volume);
}
void ExampleHost::sleep(std::chrono::nanoseconds duration) { inner_->sleep(duration); }
std::optional<std::uint32_t> ExampleHost::clipboard_sequence() {
  return inner_->clipboard_sequence();
}
std::optional<std::uint32_t> ExampleHost::own_clipboard_sequence() {
  return inner_->own_clipboard_sequence();
}
core::Result<std::optional<std::string>> ExampleHost::read_clipboard_text() {
  return inner_->read_clipboard_text();
}
core::Status ExampleHost::write_clipboard_text_step(const std::string& text) {
  return inner_->write_clipboard_text_step(text);
}
registry::ApprovalDecision ExampleHost::notify_approval(registry::ApprovalRequest request) {
  return inner_->notify_approval(std::move(request));
}
// Not passed on, unlike notify_approval: cards on the inner host are left as they are.
void ExampleHost::close_step_approval(const std::string&, const std::string&, StepApprovalEnd) {}
ApiResult ExampleHost::account_call(const std::string& account_id, ApiRequest request) {
  // The placeholder id for "no account chosen" is caught before the inner host is asked, so the
  // user reads that an account must be chosen and not an error about an unknown id. live_events
  // and account_call_typed check for it too; a new method that takes an account id needs the same
  // line.
  if (account_id == kAccountNotChosen) return std::unexpected(api_error(kNoAccountChosen));
  return inner_->account_call(account_id, std::move(request));
}
std::optional<std::string> ExampleHost::read_cursor(const std::string& key) {
  return inner_->read_cursor(key);
}
core::Result<std::optional<std::string>> ExampleHost::read_cursor_checked(const std::string& key) {
  return inner_->read_cursor_checked(key);
}
// Positions are read and saved in the inner host, so both hosts work with the same ones.
void ExampleHost::save_trigger_position(const std::string& key, std::optional<std::string> value) {
  inner_->save_trigger_position(key, std::move(value));
}
SnapshotRef ExampleHost::current_snapshot() { return inner_->current_snapshot(); }
std::optional<SnapshotRef> ExampleHost::fresh_snapshot() { return inner_->fresh_snapshot(); }
void ExampleHost::remember_step_write(const std::string& run_id, const std::string& step_id,
                                      StepUndo undo) {
  inner_->remember_step_write(run_id, step_id, std::move(undo));
}
LocalAiResult ExampleHost::wait_local_ai(const LocalAiRequest& request) {
  return inner_->wait_local_ai(request);
}
core::Result<LiveTake> ExampleHost::live_events(const std::string& account_id,
                                                        const std::string& subscriber_key) {
  if (account_id == kAccountNotChosen) return fail_with<LiveTake>(kNoAccountChosen);
  return inner_->live_events(account_id, subscriber_key);
}
void ExampleHost::stop_live_events(const std::string& subscriber_key) {
  inner_->stop_live_events(subscriber_key);
}
WebResult ExampleHost::run_async_request(WebRequest request) {
  return inner_->run_async_request(std::move(request));
}
std::optional<ToolInfo> ExampleHost::mcp_tool_info(const std::string& server_id,
                                                   const std::string& tool) {
  return inner_->mcp_tool_info(server_id, tool);
}
std::expected<Json, registry::StepError> ExampleHost::call_mcp_tool(const std::string& server_id,
                                                                    const std::string& tool,
                                                                    Json arguments) {
  return inner_->call_mcp_tool(server_id, tool, std::move(arguments));
}
core::Result<std::string> ExampleHost::cloud_step_send_with_approval(CloudStepRequest request) {
  return inner_->cloud_step_send_with_approval(std::move(request));
}
// Forwarded directly rather than left to the fallback in PipelineHost, which would flatten a
// refusal or a preview into a plain error.
CloudStepResult ExampleHost::cloud_step_send(CloudStepRequest request) {
  return inner_->cloud_step_send(std::move(request));
}
void ExampleHost::watch_connections(const std::string& key, const std::string& app_name) {
  inner_->watch_connections(key, app_name);
}
void ExampleHost::unwatch_connections(const std::string& key) { inner_->unwatch_connections(key); }
core::Result<std::vector<Json>> ExampleHost::connections(const std::string& app_name) {
  return inner_->connections(app_name);
}
core::Result<SandboxResult> ExampleHost::sandbox_run(SandboxRun run) {
  return inner_->sandbox_run(std::move(run));
}
std::optional<std::string> ExampleHost::read_private_cursor(const std::string& key) {
  return inner_->read_private_cursor(key);
}
void ExampleHost::save_private_cursor(const std::string& key, std::optional<std::string> value) {
  inner_->save_private_cursor(key, std::move(value));
}
std::optional<EmailList> ExampleHost::email_list(const std::string& list_id) {
  return inner_->email_list(list_id);
}
// Examples get no account details, whatever the inner host knows. account_sign_ins and
// carry_cursors follow suit: no sign-ins are listed and no cursors are moved to another account.
std::optional<AccountSummary> ExampleHost::account_info(const std::string&) { return std::nullopt; }
std::vector<AccountSummary> ExampleHost::account_sign_ins(const std::string&) { return {}; }
void ExampleHost::carry_cursors(const std::string&, const std::string&, const std::string&) {}
MailResult ExampleHost::account_call_typed(const std::string& account_id, MailJob job) {
  if (account_id == kAccountNotChosen) return std::unexpected(api_error(kNoAccountChosen));
  return inner_->account_call_typed(account_id, std::move(job));
}
RunAnswer ExampleHost::run_wanted(const std::string& run_id) { return inner_->run_wanted(run_id); }
void ExampleHost::withdraw_from_ai_queue(const std::string& run_id, RunOver over) {
  inner_->withdraw_from_ai_queue(run_id, over);
}

// ---------------------------------------------------------------------------------------------
// TestHost

TestHost::TestHost(core::ManualClock* clock)
    : step_writes(clock ? static_cast<core::Clock&>(*clock) : core::system_clock()),
      clock_(clock) {}

// Takes the mutex itself, so the methods below call it before they lock for their own work.
// Calling it with the mutex held would lock twice on one thread.
void TestHost::count(std::string_view operation) {
  std::lock_guard guard(mutex_);
  auto it = calls_.find(operation);
  if (it == calls_.end()) {
    calls_.emplace(std::string(operation), 1);
  } else {
    ++it->second;
  }
}

int TestHost::calls(std::string_view operation) const {
  std::lock_guard guard(mutex_);
  auto it = calls_.find(operation);
  // A name that was never counted gives 0, so a test can check that a call didn't happen. A
  // misspelled name gives 0 as well.
  return it == calls_.end() ? 0 : it->second;
}

// This and the getters after it return copies made under the lock, so a test can look at them
// while steps still run on other threads.
std::map<std::string, std::string> TestHost::cursors() const {
  std::lock_guard guard(mutex_);
  return cursors_;
}
std::map<std::string, std::string> TestHost::private_cursors() const {
  std::lock_guard guard(mutex_);
  return private_cursors_;
}
std::vector<std::chrono::nanoseconds> TestHost::sleeps() const {
  std::lock_guard guard(mutex_);
  return sleeps_;
}
std::vector<std::pair<std::string, RunOver>> TestHost::withdrawals() const {
  std::lock_guard guard(mutex_);
  return withdrawals_;
}
std::vector<std::string> TestHost::stopped_subscribers() const {
  std::lock_guard guard(mutex_);
  return stopped_;
}
std::vector<std::tuple<std::string, std::string, std::string>> TestHost::carried() const {
  std::lock_guard guard(mutex_);
  return carried_;
}
// Raises the clipboard's number but leaves own_clipboard_ alone. If a step's write made both 5, a
// copy made here moves the clipboard to 6 while the own number stays 5, which shows that the text
// is no longer the step's.
void TestHost::other_program_copies(std::string text) {
  std::lock_guard guard(mutex_);
  clipboard_ = std::move(text);
  ++clipboard_sequence_;
}

// Shows the pattern of the methods below: count the call, use the hook if a test set one,
// otherwise give a fixed answer. Notices, speech and sounds succeed by default; calls that need a
// service fail with the same "not ready" texts as AppHost.
core::Status TestHost::notify_desktop(const std::string& title, const std::string& body) {
  count("notify_desktop");
  if (on_notify_desktop) return on_notify_desktop(title, body);
  return {};
}
core::Status TestHost::show_in_feed_window(const FeedRunIdentity& run, const std::string& step_id,
                                           const FeedStepSettings& settings, const Json& item,
                                           Json entry) {
  count("show_in_feed_window");
  if (on_show_in_feed_window) return on_show_in_feed_window(run, step_id, settings, item, entry);
  return fail_text(kFeedsNotReady);
}
FeedLabels TestHost::feed_labels() {
  count("feed_labels");
  return labels;
}
core::Status TestHost::speak(const std::string& text, const std::string& voice,
                             const std::string& speed) {
  count("speak");
  if (on_speak) return on_speak(text, voice, speed);
  return {};
}
core::Result<SoundPlayed> TestHost::play_sound(const std::string& sound,
                                               const std::string& volume) {
  count("play_sound");
  if (on_play_sound) return on_play_sound(sound, volume);
  return SoundPlayed{};
}
// Returns at once instead of waiting: the exact duration is recorded and a manual clock, if given,
// moves forward. Without one, only the record is made and no time passes.
void TestHost::sleep(std::chrono::nanoseconds duration) {
  count("sleep");
  {
    // The lock ends with this block, so the clock is moved without it; code that reacts to the new
    // time can call back into this host.
    std::lock_guard guard(mutex_);
    sleeps_.push_back(duration);
  }
  // Rounded as in AppHost: a sleep of 1.5 ms is recorded as such but moves the clock by 2 ms.
  if (clock_) clock_->advance(to_millis(duration));
}
std::optional<std::uint32_t> TestHost::clipboard_sequence() {
  count("clipboard_sequence");
  std::lock_guard guard(mutex_);
  return clipboard_sequence_;
}
std::optional<std::uint32_t> TestHost::own_clipboard_sequence() {
  count("own_clipboard_sequence");
  std::lock_guard guard(mutex_);
  return own_clipboard_;
}
core::Result<std::optional<std::string>> TestHost::read_clipboard_text() {
  count("read_clipboard_text");
  std::lock_guard guard(mutex_);
  return clipboard_;
}
core::Status TestHost::write_clipboard_text_step(const std::string& text) {
  count("write_clipboard_text_step");
  std::lock_guard guard(mutex_);
  clipboard_ = text;
  // The number goes up first and is then stored as the own one, so both are equal straight after a
  // step's write.
  own_clipboard_ = ++clipboard_sequence_;
  return {};
}
registry::ApprovalDecision TestHost::notify_approval(registry::ApprovalRequest request) {
  count("notify_approval");
  if (on_notify_approval) return on_notify_approval(std::move(request));
  // Approves by default and returns the request's data unchanged, so a pipeline with an approval
  // runs through unless a test sets the hook.
  return registry::ApprovalDecision::approved(request.data);
}
void TestHost::close_step_approval(const std::string& run_id, const std::string& node_id,
                                   StepApprovalEnd end) {
  count("close_step_approval");
  if (on_close_step_approval) on_close_step_approval(run_id, node_id, std::move(end));
}
ApiResult TestHost::account_call(const std::string& account_id, ApiRequest request) {
  count("account_call");
  if (on_account_call) return on_account_call(account_id, std::move(request));
  return std::unexpected(api_error(kAccountsNotReady));
}
std::optional<std::string> TestHost::read_cursor(const std::string& key) {
  count("read_cursor");
  std::lock_guard guard(mutex_);
  auto it = cursors_.find(key);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}
core::Result<std::optional<std::string>> TestHost::read_cursor_checked(const std::string& key) {
  // With this flag set, only the checked read fails; read_cursor still answers from the map.
  if (cursor_store_unreadable.load()) {
    count("read_cursor_checked");
    return core::fail(core::ErrorKind::Other, "Pipelines are unavailable.");
  }
  // A successful checked read is counted under read_cursor, not under its own name; tests that
  // count calls have to allow for that.
  return read_cursor(key);
}
void TestHost::save_trigger_position(const std::string& key, std::optional<std::string> value) {
  count("save_trigger_position");
  std::lock_guard guard(mutex_);
  // An absent value erases the key, so the next read finds nothing rather than an empty text.
  if (value) {
    cursors_[key] = std::move(*value);
  } else {
    cursors_.erase(key);
  }
}
SnapshotRef TestHost::current_snapshot() {
  count("current_snapshot");
  return snapshot;
}
void TestHost::remember_step_write(const std::string& run_id, const std::string& step_id,
                                   StepUndo undo) {
  count("remember_step_write");
  step_writes.remember(run_id, step_id, std::move(undo));
}
LocalAiResult TestHost::wait_local_ai(const LocalAiRequest& request) {
  count("wait_local_ai");
  if (on_wait_local_ai) return on_wait_local_ai(request);
  return fail_with<Json>(kLocalAiNotReady);
}
core::Result<LiveTake> TestHost::live_events(const std::string& account_id,
                                                     const std::string& subscriber_key) {
  count("live_events");
  if (on_live_events) {
    auto batch = on_live_events(account_id, subscriber_key);
    // The hook returns a plain batch and the caller expects a LiveTake, so a batch is wrapped
    // below and an error is handed over unchanged.
    if (!batch) return std::unexpected(std::move(batch.error()));
    return LiveTake(std::move(*batch));
  }
  return fail_with<LiveTake>(kLiveEventsNotReady);
}
void TestHost::stop_live_events(const std::string& subscriber_key) {
  count("stop_live_events");
  std::lock_guard guard(mutex_);
  stopped_.push_back(subscriber_key);
}
WebResult TestHost::run_async_request(WebRequest request) {
  count("run_async_request");
  if (on_web_request) return on_web_request(std::move(request));
  return std::unexpected(WebError{WebErrorKind::Network, std::string(kWebNotReady)});
}
std::optional<ToolInfo> TestHost::mcp_tool_info(const std::string& server_id,
                                                const std::string& tool) {
  count("mcp_tool_info");
  auto it = mcp_tools.find({server_id, tool});
  if (it == mcp_tools.end()) return std::nullopt;
  return it->second;
}
std::expected<Json, registry::StepError> TestHost::call_mcp_tool(const std::string& server_id,
                                                                 const std::string& tool,
                                                                 Json arguments) {
  count("call_mcp_tool");
  if (!on_call_mcp_tool) {
    return std::unexpected(
        registry::StepError{core::ErrorKind::Other, std::string(kMcpNotReady), false});
  }
  auto result = on_call_mcp_tool(server_id, tool, std::move(arguments));
  if (result) return std::move(*result);
  // The hook has its own error type, which is turned into a step error of kind Other with the
  // message and the retryable mark kept.
  registry::StepError error{core::ErrorKind::Other, result.error().message,
                            result.error().retryable};
  // Set on its own because the braces above fill just three values; without this line the hook's
  // mark would be lost.
  error.may_have_arrived = result.error().may_have_arrived;
  return std::unexpected(std::move(error));
}
core::Result<std::string> TestHost::cloud_step_send_with_approval(CloudStepRequest request) {
  count("cloud_step_send_with_approval");
  if (on_cloud_send) return on_cloud_send(std::move(request));
  return fail_with<std::string>(kCloudNotReady);
}
CloudStepResult TestHost::cloud_step_send(CloudStepRequest request) {
  // Counted only when this hook is set. Otherwise the fallback calls
  // cloud_step_send_with_approval, which counts under its own name and uses on_cloud_send, so
  // tests written for the plain text hook work with either call.
  if (on_cloud_step_send) {
    count("cloud_step_send");
    return on_cloud_step_send(std::move(request));
  }
  return PipelineHost::cloud_step_send(std::move(request));
}
void TestHost::watch_connections(const std::string& key, const std::string& app_name) {
  count("watch_connections");
  // Uses a real ConnectionWatch, so names are trimmed and put in lower case here too; a test has
  // to expect "myapp" for "MyApp".
  connection_watch.watch(key, app_name);
}
void TestHost::unwatch_connections(const std::string& key) {
  count("unwatch_connections");
  connection_watch.unwatch(key);
}
core::Result<std::vector<Json>> TestHost::connections(const std::string& app_name) {
  count("connections");
  if (on_connections) return on_connections(app_name);
  return fail_with<std::vector<Json>>(kConnectionsNotReady);
}
core::Result<SandboxResult> TestHost::sandbox_run(SandboxRun run) {
  count("sandbox_run");
  if (on_sandbox_run) return on_sandbox_run(std::move(run));
  return fail_with<SandboxResult>(kSandboxNotReady);
}
std::optional<std::string> TestHost::read_private_cursor(const std::string& key) {
  count("read_private_cursor");
  std::lock_guard guard(mutex_);
  // Kept in a map apart from cursors_, so the same key can hold a different value in each.
  auto it = private_cursors_.find(key);
  if (it == private_cursors_.end()) return std::nullopt;
  return it->second;
}
void TestHost::save_private_cursor(const std::string& key, std::optional<std::string> value) {
  count("save_private_cursor");
  std::lock_guard guard(mutex_);
  if (value) {
    private_cursors_[key] = std::move(*value);
  } else {
    private_cursors_.erase(key);
  }
}
std::optional<EmailList> TestHost::email_list(const std::string& list_id) {
  count("email_list");
  auto it = email_lists.find(list_id);
  if (it == email_lists.end()) return std::nullopt;
  return it->second;
}
std::optional<AccountSummary> TestHost::account_info(const std::string& account_id) {
  count("account_info");
  auto it = accounts.find(account_id);
  if (it == accounts.end()) return std::nullopt;
  return it->second;
}
std::vector<AccountSummary> TestHost::account_sign_ins(const std::string& account_id) {
  count("account_sign_ins");
  auto it = accounts.find(account_id);
  if (it == accounts.end()) return {};
  std::vector<AccountSummary> out;
  for (const auto& [id, a] : accounts) {
    // Matches on the sign-in key and includes the account asked about. If a and b share a key and
    // c has another, asking for a gives a and b. An unknown id has already returned an empty list.
    if (a.sign_in_key == it->second.sign_in_key) out.push_back(a);
  }
  return out;
}
void TestHost::carry_cursors(const std::string& trigger_key, const std::string& old_account,
                             const std::string& new_account) {
  count("carry_cursors");
  std::lock_guard guard(mutex_);
  // Only the request is recorded; the entries in cursors_ stay under their old keys.
  carried_.emplace_back(trigger_key, old_account, new_account);
}
MailResult TestHost::account_call_typed(const std::string& account_id, MailJob job) {
  count("account_call_typed");
  if (on_mail_job) return on_mail_job(account_id, std::move(job));
  return std::unexpected(api_error(kAccountsNotReady));
}
RunAnswer TestHost::run_wanted(const std::string& run_id) {
  count("run_wanted");
  if (on_run_wanted) return on_run_wanted(run_id);
  return RunAnswer::GoOn;
}
void TestHost::withdraw_from_ai_queue(const std::string& run_id, RunOver over) {
  count("withdraw_from_ai_queue");
  std::lock_guard guard(mutex_);
  // Added in call order and never merged, so a test can see two withdrawals of the same run.
  withdrawals_.emplace_back(run_id, over);
}

// ---------------------------------------------------------------------------------------------

void emit_pipelines_changed(shell::App& app, std::string_view cause) {
  // The event's data is a single JSON string with the cause. It is built from a copy of the text,
  // so the caller's view needn't outlive the call.
  app.emit("pipelines_changed", Json(std::string(cause)));
}

}  // namespace talvick::pipelines::engine
