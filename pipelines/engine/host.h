// The engine host: the one interface (`PipelineHost`) through which the scheduler, the trigger
// checks, the run driver and every node type's run, check and sample functions reach the rest of
// the application, and its implementations:
//
//   AppHost      the application's host. It is made once at pipelines start-up; the services
//                that come with other subsystems (accounts, mail, web fetches, the local and
//                cloud AI, MCP servers, the sandbox, live connections, feeds, the snapshot …)
//                are filled in later, each once, and until then its operations answer with that
//                service's "not ready yet" text at once. After `shut_down` every operation that
//                needs one of them answers "Talvick is shutting down." instead.
//   ExampleHost  wraps another host for "Test this node": refuses feed windows, reading aloud and
//                the placeholder account "(account not chosen)", and gives none or empty lists
//                for the account look-ups; everything else passes through unchanged.
//   TestHost     for tests of other modules: in-memory cursors, a hook per service, a record of
//                sleeps.
//
// Node code never touches the database, the network, the keychain or the window system itself;
// it holds a reference to a host and calls it on its own thread. Every operation may be called
// from any thread at any time after the host exists.
//
// The request and answer records of services that other subsystems own (mail jobs, web fetches,
// local-AI requests, cloud sends, MCP tools, sandbox runs, feed entries, live subscriptions) are
// defined in their smallest useful form in one header per port, each with its service interface
// (account_port.h, mail_port.h, web_port.h, local_ai_port.h, mcp_port.h, cloud_port.h,
// sandbox_port.h, feeds_port.h, live_port.h, machine_port.h); the interface itself is in
// pipeline_host.h. This header includes them all; an adapter or a step family may include only
// the ones it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/asio.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/approvals.h"
#include "pipelines/engine/bridges.h"
#include "pipelines/engine/cursors.h"
#include "pipelines/engine/notifications.h"
#include "pipelines/engine/sounds.h"
#include "pipelines/engine/speech.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/mail_port.h"
#include "pipelines/engine/web_port.h"
#include "pipelines/engine/local_ai_port.h"
#include "pipelines/engine/mcp_port.h"
#include "pipelines/engine/cloud_port.h"
#include "pipelines/engine/sandbox_port.h"
#include "pipelines/engine/feeds_port.h"
#include "pipelines/engine/live_port.h"
#include "pipelines/engine/machine_port.h"
#include "pipelines/engine/pipeline_host.h"

namespace talvick::ai {
struct CloudRequest;
struct CloudSelection;
}  // namespace talvick::ai

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::engine {

using core::Json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// Write-once cells

// Empty at first, set at most once (a second set keeps the first value and drops the offered
// one). Reading never blocks and never waits for the set.
template <class T>
class LateCell {
 public:
  // True when this call set the value.
  bool set(T value) {
    std::lock_guard guard(set_mutex_);
    if (ready_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or null while the cell is empty.
  [[nodiscard]] const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  std::mutex set_mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------------------------
// The application's host

// The not-ready answers of the services that come later, and the answer once the program stops.
inline constexpr std::string_view kAccountsNotReady = "accounts aren't ready yet";
inline constexpr std::string_view kLocalAiNotReady = "the local AI isn't ready yet";
inline constexpr std::string_view kLiveEventsNotReady = "Live events aren't ready yet";
inline constexpr std::string_view kMcpNotReady = "MCP servers aren't ready yet";
inline constexpr std::string_view kCloudNotReady = "Cloud models aren't ready yet";
inline constexpr std::string_view kConnectionsNotReady = "Connections aren't ready yet";
inline constexpr std::string_view kFeedsNotReady = "feed windows aren't ready yet";
inline constexpr std::string_view kWebNotReady = "web fetches aren't ready yet";
inline constexpr std::string_view kSandboxNotReady = "custom code steps aren't ready yet";
inline constexpr std::string_view kShuttingDown = "Talvick is shutting down.";

struct HostSettings {
  BridgeLimits limits;
};

// What AppHost is made with; everything else is set later through its set_… operations.
struct AppHostParts {
  std::string identity;  // the application's id for desktop notifications
  std::shared_ptr<store::SharedStore> store;
  shell::App* app = nullptr;  // the clipboard; none: the clipboard reads as empty
  std::shared_ptr<StepWriteMemory> step_writes;
  std::shared_ptr<ConnectionWatch> connection_watch;
  std::shared_ptr<BridgeRuntime> bridges;  // none: bridged calls answer "Talvick is shutting down"
  // The engine's own services: the approval cards, desktop notifications, sounds and speech
  // (the process's services when left empty; no approvals list: cards expire at once).
  std::shared_ptr<Approvals> approvals;
  const NotificationSettings* notifications = nullptr;
  SoundService* sounds = nullptr;
  SpeechService* speech = nullptr;
  EmailListReader email_lists;
  core::Clock* clock = &core::system_clock();
  HostSettings settings;
};

class AppHost final : public PipelineHost {
 public:
  explicit AppHost(AppHostParts parts);
  ~AppHost() override;

  // The late services; each set at most once (true when this call set it).
  bool set_accounts(std::shared_ptr<AccountsService> service);
  bool set_mail(std::shared_ptr<MailService> service);
  bool set_web_fetch(std::shared_ptr<WebFetchService> service);
  bool set_local_ai(LocalAiStepFunction step);
  bool set_live_events(LiveEventsServices services);
  bool set_mcp(std::shared_ptr<McpService> service);
  bool set_snapshot(SnapshotSource source);
  bool set_fresh_snapshot(SnapshotSource source);
  bool set_cloud(CloudStepService service);
  bool set_connections(ConnectionsSource source);
  bool set_feeds(std::shared_ptr<FeedsService> service);
  bool set_ai_queue(std::shared_ptr<AiQueueService> queue);
  bool set_sandbox(SandboxService service);

  // The program is stopping: waiting bridged calls return their shutting-down answers, sleeps
  // end, and every later call that needs a service answers "Talvick is shutting down.".
  void shut_down();
  [[nodiscard]] bool shutting_down() const { return shutting_down_.load(); }

  [[nodiscard]] const std::string& identity() const { return parts_.identity; }
  // The bridge that blocking callers outside the engine (the planner) wait through; none in
  // hosts made without one.
  [[nodiscard]] const std::shared_ptr<BridgeRuntime>& bridges() const { return parts_.bridges; }
  [[nodiscard]] const std::shared_ptr<StepWriteMemory>& step_writes() const {
    return parts_.step_writes;
  }
  [[nodiscard]] const std::shared_ptr<ConnectionWatch>& connection_watch() const {
    return parts_.connection_watch;
  }

  core::Status notify_desktop(const std::string& title, const std::string& body) override;
  core::Status show_in_feed_window(const FeedRunIdentity& run, const std::string& step_id,
                                   const FeedStepSettings& settings, const Json& item,
                                   Json entry) override;
  FeedLabels feed_labels() override;
  core::Status speak(const std::string& text, const std::string& voice,
                     const std::string& speed) override;
  core::Result<SoundPlayed> play_sound(const std::string& sound,
                                       const std::string& volume) override;
  void sleep(std::chrono::nanoseconds duration) override;
  std::optional<std::uint32_t> clipboard_sequence() override;
  std::optional<std::uint32_t> own_clipboard_sequence() override;
  core::Result<std::optional<std::string>> read_clipboard_text() override;
  core::Status write_clipboard_text_step(const std::string& text) override;
  registry::ApprovalDecision notify_approval(registry::ApprovalRequest request) override;
  void close_step_approval(const std::string& run_id, const std::string& node_id,
                           StepApprovalEnd end) override;
  ApiResult account_call(const std::string& account_id, ApiRequest request) override;
  std::optional<std::string> read_cursor(const std::string& key) override;
  core::Result<std::optional<std::string>> read_cursor_checked(const std::string& key) override;
  void save_trigger_position(const std::string& key, std::optional<std::string> value) override;
  SnapshotRef current_snapshot() override;
  std::optional<SnapshotRef> fresh_snapshot() override;
  void remember_step_write(const std::string& run_id, const std::string& step_id,
                           StepUndo undo) override;
  LocalAiResult wait_local_ai(const LocalAiRequest& request) override;
  core::Result<LiveTake> live_events(const std::string& account_id,
                                             const std::string& subscriber_key) override;
  void stop_live_events(const std::string& subscriber_key) override;
  WebResult run_async_request(WebRequest request) override;
  std::optional<ToolInfo> mcp_tool_info(const std::string& server_id,
                                        const std::string& tool) override;
  std::expected<Json, registry::StepError> call_mcp_tool(const std::string& server_id,
                                                         const std::string& tool,
                                                         Json arguments) override;
  core::Result<std::string> cloud_step_send_with_approval(CloudStepRequest request) override;
  CloudStepResult cloud_step_send(CloudStepRequest request) override;
  void watch_connections(const std::string& key, const std::string& app_name) override;
  void unwatch_connections(const std::string& key) override;
  core::Result<std::vector<Json>> connections(const std::string& app_name) override;
  core::Result<SandboxResult> sandbox_run(SandboxRun run) override;
  std::optional<std::string> read_private_cursor(const std::string& key) override;
  void save_private_cursor(const std::string& key, std::optional<std::string> value) override;
  std::optional<EmailList> email_list(const std::string& list_id) override;
  std::optional<AccountSummary> account_info(const std::string& account_id) override;
  std::vector<AccountSummary> account_sign_ins(const std::string& account_id) override;
  void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                     const std::string& new_account) override;
  MailResult account_call_typed(const std::string& account_id, MailJob job) override;
  RunAnswer run_wanted(const std::string& run_id) override;
  void withdraw_from_ai_queue(const std::string& run_id, RunOver over) override;

 private:
  AppHostParts parts_;
  std::atomic<bool> shutting_down_{false};
  core::Guarded<std::optional<std::uint32_t>> own_clipboard_{"own clipboard record"};
  ApprovalNotices approval_notices_;

  LateCell<std::shared_ptr<AccountsService>> accounts_;
  LateCell<std::shared_ptr<MailService>> mail_;
  LateCell<std::shared_ptr<WebFetchService>> web_;
  LateCell<LocalAiStepFunction> local_ai_;
  LateCell<LiveEventsServices> live_;
  LateCell<std::shared_ptr<McpService>> mcp_;
  LateCell<SnapshotSource> snapshot_;
  LateCell<SnapshotSource> fresh_snapshot_;
  LateCell<CloudStepService> cloud_;
  LateCell<ConnectionsSource> connections_;
  LateCell<std::shared_ptr<FeedsService>> feeds_;
  LateCell<std::shared_ptr<AiQueueService>> ai_queue_;
  LateCell<SandboxService> sandbox_;
};

// ---------------------------------------------------------------------------------------------
// "Test this node"

inline constexpr std::string_view kFeedWindowsNotHere = "feed windows aren't available here";
inline constexpr std::string_view kReadingAloudNotHere = "reading aloud isn't available here";

class ExampleHost final : public PipelineHost {
 public:
  explicit ExampleHost(std::shared_ptr<PipelineHost> inner) : inner_(std::move(inner)) {}

  core::Status notify_desktop(const std::string& title, const std::string& body) override;
  core::Status show_in_feed_window(const FeedRunIdentity& run, const std::string& step_id,
                                   const FeedStepSettings& settings, const Json& item,
                                   Json entry) override;
  FeedLabels feed_labels() override;
  core::Status speak(const std::string& text, const std::string& voice,
                     const std::string& speed) override;
  core::Result<SoundPlayed> play_sound(const std::string& sound,
                                       const std::string& volume) override;
  void sleep(std::chrono::nanoseconds duration) override;
  std::optional<std::uint32_t> clipboard_sequence() override;
  std::optional<std::uint32_t> own_clipboard_sequence() override;
  core::Result<std::optional<std::string>> read_clipboard_text() override;
  core::Status write_clipboard_text_step(const std::string& text) override;
  registry::ApprovalDecision notify_approval(registry::ApprovalRequest request) override;
  void close_step_approval(const std::string& run_id, const std::string& node_id,
                           StepApprovalEnd end) override;
  ApiResult account_call(const std::string& account_id, ApiRequest request) override;
  std::optional<std::string> read_cursor(const std::string& key) override;
  core::Result<std::optional<std::string>> read_cursor_checked(const std::string& key) override;
  void save_trigger_position(const std::string& key, std::optional<std::string> value) override;
  SnapshotRef current_snapshot() override;
  std::optional<SnapshotRef> fresh_snapshot() override;
  void remember_step_write(const std::string& run_id, const std::string& step_id,
                           StepUndo undo) override;
  LocalAiResult wait_local_ai(const LocalAiRequest& request) override;
  core::Result<LiveTake> live_events(const std::string& account_id,
                                             const std::string& subscriber_key) override;
  void stop_live_events(const std::string& subscriber_key) override;
  WebResult run_async_request(WebRequest request) override;
  std::optional<ToolInfo> mcp_tool_info(const std::string& server_id,
                                        const std::string& tool) override;
  std::expected<Json, registry::StepError> call_mcp_tool(const std::string& server_id,
                                                         const std::string& tool,
                                                         Json arguments) override;
  core::Result<std::string> cloud_step_send_with_approval(CloudStepRequest request) override;
  CloudStepResult cloud_step_send(CloudStepRequest request) override;
  void watch_connections(const std::string& key, const std::string& app_name) override;
  void unwatch_connections(const std::string& key) override;
  core::Result<std::vector<Json>> connections(const std::string& app_name) override;
  core::Result<SandboxResult> sandbox_run(SandboxRun run) override;
  std::optional<std::string> read_private_cursor(const std::string& key) override;
  void save_private_cursor(const std::string& key, std::optional<std::string> value) override;
  std::optional<EmailList> email_list(const std::string& list_id) override;
  std::optional<AccountSummary> account_info(const std::string& account_id) override;
  std::vector<AccountSummary> account_sign_ins(const std::string& account_id) override;
  void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                     const std::string& new_account) override;
  MailResult account_call_typed(const std::string& account_id, MailJob job) override;
  RunAnswer run_wanted(const std::string& run_id) override;
  void withdraw_from_ai_queue(const std::string& run_id, RunOver over) override;

 private:
  std::shared_ptr<PipelineHost> inner_;
};

// ---------------------------------------------------------------------------------------------
// For tests of other modules

// A host without an application: cursors and private cursors in memory, the step-write memory
// and connection watch real, the clipboard an in-memory text with a sequence number, sleeps
// recorded (and, with a manual clock, passed on it at once). Each service answers through its
// hook; a hook left empty answers like AppHost's empty service. Calls are counted by operation
// name. Safe from any thread; hooks are set before the host is shared.
class TestHost final : public PipelineHost {
 public:
  explicit TestHost(core::ManualClock* clock = nullptr);

  std::function<core::Status(const std::string&, const std::string&)> on_notify_desktop;
  std::function<core::Status(const FeedRunIdentity&, const std::string&, const FeedStepSettings&,
                             const Json&, const Json&)>
      on_show_in_feed_window;
  FeedLabels labels;
  std::function<core::Status(const std::string&, const std::string&, const std::string&)> on_speak;
  std::function<core::Result<SoundPlayed>(const std::string&, const std::string&)> on_play_sound;
  // Without a hook, cards are approved with their own data at once.
  std::function<registry::ApprovalDecision(registry::ApprovalRequest)> on_notify_approval;
  std::function<void(const std::string&, const std::string&, StepApprovalEnd)>
      on_close_step_approval;
  std::function<ApiResult(const std::string&, ApiRequest)> on_account_call;
  SnapshotRef snapshot;
  std::function<LocalAiResult(const LocalAiRequest&)> on_wait_local_ai;
  std::function<core::Result<LiveBatch>(const std::string&, const std::string&)>
      on_live_events;
  std::function<WebResult(WebRequest)> on_web_request;
  std::map<std::pair<std::string, std::string>, ToolInfo> mcp_tools;
  std::function<McpResult(const std::string&, const std::string&, Json)> on_call_mcp_tool;
  std::function<core::Result<std::string>(CloudStepRequest)> on_cloud_send;
  // Answers cloud_step_send when set; without it the send goes through on_cloud_send.
  std::function<CloudStepResult(CloudStepRequest)> on_cloud_step_send;
  std::function<core::Result<std::vector<Json>>(const std::string&)> on_connections;
  std::function<core::Result<SandboxResult>(SandboxRun)> on_sandbox_run;
  std::map<std::string, EmailList> email_lists;
  std::map<std::string, AccountSummary> accounts;  // by id, in id order for sign-in look-ups
  std::function<MailResult(const std::string&, MailJob)> on_mail_job;
  std::function<RunAnswer(const std::string&)> on_run_wanted;
  // Set: read_cursor_checked answers that the store can't be read.
  std::atomic<bool> cursor_store_unreadable{false};

  // What the host holds.
  [[nodiscard]] std::map<std::string, std::string> cursors() const;
  [[nodiscard]] std::map<std::string, std::string> private_cursors() const;
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const;
  [[nodiscard]] std::vector<std::pair<std::string, RunOver>> withdrawals() const;
  [[nodiscard]] std::vector<std::string> stopped_subscribers() const;
  [[nodiscard]] std::vector<std::tuple<std::string, std::string, std::string>> carried() const;
  [[nodiscard]] int calls(std::string_view operation) const;
  // Another program takes the clipboard.
  void other_program_copies(std::string text);
  StepWriteMemory step_writes;
  ConnectionWatch connection_watch;

  core::Status notify_desktop(const std::string& title, const std::string& body) override;
  core::Status show_in_feed_window(const FeedRunIdentity& run, const std::string& step_id,
                                   const FeedStepSettings& settings, const Json& item,
                                   Json entry) override;
  FeedLabels feed_labels() override;
  core::Status speak(const std::string& text, const std::string& voice,
                     const std::string& speed) override;
  core::Result<SoundPlayed> play_sound(const std::string& sound,
                                       const std::string& volume) override;
  void sleep(std::chrono::nanoseconds duration) override;
  std::optional<std::uint32_t> clipboard_sequence() override;
  std::optional<std::uint32_t> own_clipboard_sequence() override;
  core::Result<std::optional<std::string>> read_clipboard_text() override;
  core::Status write_clipboard_text_step(const std::string& text) override;
  registry::ApprovalDecision notify_approval(registry::ApprovalRequest request) override;
  void close_step_approval(const std::string& run_id, const std::string& node_id,
                           StepApprovalEnd end) override;
  ApiResult account_call(const std::string& account_id, ApiRequest request) override;
  std::optional<std::string> read_cursor(const std::string& key) override;
  core::Result<std::optional<std::string>> read_cursor_checked(const std::string& key) override;
  void save_trigger_position(const std::string& key, std::optional<std::string> value) override;
  SnapshotRef current_snapshot() override;
  void remember_step_write(const std::string& run_id, const std::string& step_id,
                           StepUndo undo) override;
  LocalAiResult wait_local_ai(const LocalAiRequest& request) override;
  core::Result<LiveTake> live_events(const std::string& account_id,
                                             const std::string& subscriber_key) override;
  void stop_live_events(const std::string& subscriber_key) override;
  WebResult run_async_request(WebRequest request) override;
  std::optional<ToolInfo> mcp_tool_info(const std::string& server_id,
                                        const std::string& tool) override;
  std::expected<Json, registry::StepError> call_mcp_tool(const std::string& server_id,
                                                         const std::string& tool,
                                                         Json arguments) override;
  core::Result<std::string> cloud_step_send_with_approval(CloudStepRequest request) override;
  CloudStepResult cloud_step_send(CloudStepRequest request) override;
  void watch_connections(const std::string& key, const std::string& app_name) override;
  void unwatch_connections(const std::string& key) override;
  core::Result<std::vector<Json>> connections(const std::string& app_name) override;
  core::Result<SandboxResult> sandbox_run(SandboxRun run) override;
  std::optional<std::string> read_private_cursor(const std::string& key) override;
  void save_private_cursor(const std::string& key, std::optional<std::string> value) override;
  std::optional<EmailList> email_list(const std::string& list_id) override;
  std::optional<AccountSummary> account_info(const std::string& account_id) override;
  std::vector<AccountSummary> account_sign_ins(const std::string& account_id) override;
  void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                     const std::string& new_account) override;
  MailResult account_call_typed(const std::string& account_id, MailJob job) override;
  RunAnswer run_wanted(const std::string& run_id) override;
  void withdraw_from_ai_queue(const std::string& run_id, RunOver over) override;

 private:
  void count(std::string_view operation);

  core::ManualClock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> cursors_;
  std::map<std::string, std::string> private_cursors_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::pair<std::string, RunOver>> withdrawals_;
  std::vector<std::string> stopped_;
  std::vector<std::tuple<std::string, std::string, std::string>> carried_;
  std::map<std::string, int, std::less<>> calls_;
  std::optional<std::string> clipboard_;
  std::uint32_t clipboard_sequence_ = 0;
  std::optional<std::uint32_t> own_clipboard_;
};

// Tells the user interface that the set of pipelines changed: "pipelines_changed" with the cause
// ("loop", "accounts", …) as a JSON string, to every window.
void emit_pipelines_changed(shell::App& app, std::string_view cause);

}  // namespace talvick::pipelines::engine
