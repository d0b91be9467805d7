// The engine host's interface (`PipelineHost`): the operations through which the scheduler, the
// trigger checks, the run driver and every node type's functions reach the rest of the
// application. Its implementations are in pipelines/engine/host.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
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
#include "pipelines/engine/approvals.h"
#include "pipelines/engine/bridges.h"
#include "pipelines/engine/cursors.h"
#include "pipelines/engine/sounds.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::engine {

// The placeholder account of a step whose account is not chosen yet.
inline constexpr std::string_view kAccountNotChosen = "(account not chosen)";
inline constexpr std::string_view kNoAccountChosen = "No account is chosen for this step yet";

class PipelineHost : public registry::ApprovalHost, public registry::StepHost {
 public:
  ~PipelineHost() override = default;

  // Operations in their fixed order.
  [[nodiscard]] virtual core::Status notify_desktop(const std::string& title,
                                                    const std::string& body) = 0;
  [[nodiscard]] virtual core::Status show_in_feed_window(const FeedRunIdentity& run,
                                                         const std::string& step_id,
                                                         const FeedStepSettings& settings,
                                                         const Json& item, Json entry) = 0;
  [[nodiscard]] virtual FeedLabels feed_labels() = 0;
  [[nodiscard]] virtual core::Status speak(const std::string& text, const std::string& voice,
                                           const std::string& speed) = 0;
  [[nodiscard]] virtual core::Result<SoundPlayed> play_sound(const std::string& sound,
                                                             const std::string& volume) = 0;
  // Blocks the calling thread for the duration (the engine's only way to wait between tries).
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> clipboard_sequence() = 0;
  // The clipboard's sequence number right after the application's own last write.
  [[nodiscard]] virtual std::optional<std::uint32_t> own_clipboard_sequence() = 0;
  [[nodiscard]] virtual core::Result<std::optional<std::string>> read_clipboard_text() = 0;
  [[nodiscard]] virtual core::Status write_clipboard_text_step(const std::string& text) = 0;
  // Blocks until the card is decided or expires (the confirm-or-practice gate's operation).
  [[nodiscard]] registry::ApprovalDecision notify_approval(
      registry::ApprovalRequest request) override = 0;
  virtual void close_step_approval(const std::string& run_id, const std::string& node_id,
                                   StepApprovalEnd end) = 0;
  // Blocks until the accounts service answers (or the call's time limit passes).
  [[nodiscard]] virtual ApiResult account_call(const std::string& account_id,
                                               ApiRequest request) = 0;
  [[nodiscard]] virtual std::optional<std::string> read_cursor(const std::string& key) = 0;
  // Value, no value, or a store that can't be read; hosts without a store never fail it.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> read_cursor_checked(
      const std::string& key) {
    return read_cursor(key);
  }
  // No value deletes the position.
  virtual void save_trigger_position(const std::string& key, std::optional<std::string> value) = 0;
  [[nodiscard]] virtual SnapshotRef current_snapshot() = 0;
  // The program's own wait for a fresh sample (it asks the sampler for one); none when the host
  // has no sampler, and the caller then polls current_snapshot itself.
  [[nodiscard]] virtual std::optional<SnapshotRef> fresh_snapshot() { return std::nullopt; }
  virtual void remember_step_write(const std::string& run_id, const std::string& step_id,
                                   StepUndo undo) = 0;
  [[nodiscard]] virtual LocalAiResult wait_local_ai(const LocalAiRequest& request) = 0;
  [[nodiscard]] virtual core::Result<LiveTake> live_events(
      const std::string& account_id, const std::string& subscriber_key) = 0;
  virtual void stop_live_events(const std::string& subscriber_key) = 0;
  [[nodiscard]] virtual WebResult run_async_request(WebRequest request) = 0;
  [[nodiscard]] virtual std::optional<ToolInfo> mcp_tool_info(const std::string& server_id,
                                                              const std::string& tool) = 0;
  [[nodiscard]] virtual std::expected<Json, registry::StepError> call_mcp_tool(
      const std::string& server_id, const std::string& tool, Json arguments) = 0;
  [[nodiscard]] virtual core::Result<std::string> cloud_step_send_with_approval(
      CloudStepRequest request) = 0;
  // The cloud send with every reply a step tells apart: the answer, a test's preview, or the
  // user's refusal; other failures as the step's error (never retried on its own). The
  // application's host gives these replies itself; this default takes the text of
  // `cloud_step_send_with_approval` as the answer and its failure as the step's error.
  [[nodiscard]] virtual CloudStepResult cloud_step_send(CloudStepRequest request);
  virtual void watch_connections(const std::string& key, const std::string& app_name) = 0;
  virtual void unwatch_connections(const std::string& key) = 0;
  [[nodiscard]] virtual core::Result<std::vector<Json>> connections(
      const std::string& app_name) = 0;
  [[nodiscard]] virtual core::Result<SandboxResult> sandbox_run(SandboxRun run) = 0;
  [[nodiscard]] virtual std::optional<std::string> read_private_cursor(const std::string& key) = 0;
  virtual void save_private_cursor(const std::string& key, std::optional<std::string> value) = 0;
  [[nodiscard]] virtual std::optional<EmailList> email_list(const std::string& list_id) = 0;
  [[nodiscard]] virtual std::optional<AccountSummary> account_info(
      const std::string& account_id) = 0;
  [[nodiscard]] virtual std::vector<AccountSummary> account_sign_ins(
      const std::string& account_id) = 0;
  // Copies a trigger's saved positions to a new sign-in; `trigger_key` is "{pipeline}/{node}".
  virtual void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                             const std::string& new_account) = 0;
  [[nodiscard]] virtual MailResult account_call_typed(const std::string& account_id,
                                                      MailJob job) = 0;
  [[nodiscard]] virtual RunAnswer run_wanted(const std::string& run_id) = 0;
  virtual void withdraw_from_ai_queue(const std::string& run_id, RunOver over) = 0;
};

}  // namespace talvick::pipelines::engine
