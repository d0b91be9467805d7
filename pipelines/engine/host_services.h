// What the application's host does for the steps' operations that are not cursors: the
// clipboard with its retries, the feed-window entry, live-event subscriptions, the MCP tool
// look-up, the list and account look-ups, and the bridged calls to the async services with
// their time limits and their shutting-down answers. AppHost (pipelines/engine/host.h) is built
// from these; they take the parts they need explicitly so that each can be tested on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/bridges.h"
#include "pipelines/engine/host.h"
#include "pipelines/store/store.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::engine {

// ---------------------------------------------------------------------------------------------
// Clipboard

inline constexpr std::string_view kClipboardBusy = "The clipboard is busy.";
inline constexpr std::string_view kClipboardRefused = "The clipboard refused the text.";

// The clipboard may be held by another program for a moment: a busy clipboard is tried this
// many times, with this pause after each failed attempt.
struct ClipboardRetry {
  int attempts = 10;
  std::chrono::milliseconds pause{20};
};

// The clipboard's text (none when it holds no text), or "The clipboard is busy.".
[[nodiscard]] core::Result<std::optional<std::string>> read_clipboard_with_retries(
    shell::App& app, const ClipboardRetry& retry = {});
// The clipboard's sequence number right after the write, or "The clipboard is busy." /
// "The clipboard refused the text.".
[[nodiscard]] core::Result<std::uint32_t> write_clipboard_with_retries(
    shell::App& app, std::string_view text, const ClipboardRetry& retry = {});

// ---------------------------------------------------------------------------------------------
// Feed windows

inline constexpr std::string_view kPipelineGone = "That pipeline no longer exists.";
inline constexpr std::string_view kFeedStepGone =
    "That Show in a feed window step no longer exists.";
inline constexpr std::string_view kFeedStepType = "local.notify.feed";

// Adds a step's entry to its feed: the named feed whose name is the step's feed choice exactly,
// else the step's own feed. `live` (may be null) names accounts in mail titles.
[[nodiscard]] core::Status add_to_feed_window(store::SharedStore& store, FeedsService& feeds,
                                              const LiveEventsServices* live,
                                              const FeedRunIdentity& run,
                                              const std::string& step_id,
                                              const FeedStepSettings& settings, const Json& item,
                                              Json entry);

// ---------------------------------------------------------------------------------------------
// Live events

inline constexpr std::string_view kNoLiveEvents = "That account has no live events.";

// Registers the subscriber with the hub of the account's provider ("discord", "slack",
// "telegram"); any other provider has no live events.
[[nodiscard]] core::Result<LiveTake> subscribe_live_events(
    const LiveEventsServices& live, const std::string& account_id,
    const std::string& subscriber_key);
// Removes the subscriber from every hub.
void unsubscribe_live_events(const LiveEventsServices& live, const std::string& subscriber_key);

// ---------------------------------------------------------------------------------------------
// Look-ups under the store lock (none or an empty list on any failure)

[[nodiscard]] std::optional<ToolInfo> find_tool_info(store::SharedStore& store, McpService& mcp,
                                                     const std::string& server_id,
                                                     const std::string& tool);
[[nodiscard]] std::optional<EmailList> find_email_list(store::SharedStore& store,
                                                       const EmailListReader& reader,
                                                       const std::string& list_id);
[[nodiscard]] std::optional<AccountSummary> find_account_info(store::SharedStore& store,
                                                              AccountsService& accounts,
                                                              const std::string& account_id);
// Every account that shares the account's sign-in key (itself included), in creation order.
[[nodiscard]] std::vector<AccountSummary> find_account_sign_ins(store::SharedStore& store,
                                                                AccountsService& accounts,
                                                                const std::string& account_id);

// ---------------------------------------------------------------------------------------------
// Bridged calls. `bridges` may be null (no runtime): the call answers as if the program were
// stopping. A failure of the work comes back unchanged; the bridge adds only its time-limit
// and shutting-down answers.

// The shutting-down answers: without a final stop for accounts, mail and MCP, with one for web
// fetches and local chats.
inline constexpr std::string_view kShuttingDownShort = "Talvick is shutting down";

// Texts of a wait that passed its limit ({} is the limit as a duration).
[[nodiscard]] std::string account_call_timeout_text(std::chrono::milliseconds limit);
[[nodiscard]] std::string mail_job_timeout_text(std::chrono::milliseconds limit);
[[nodiscard]] std::string web_fetch_timeout_text(std::chrono::milliseconds limit);
[[nodiscard]] std::string mcp_tool_timeout_text(std::chrono::milliseconds limit);
[[nodiscard]] std::string local_chat_timeout_text(std::chrono::milliseconds limit);

[[nodiscard]] ApiResult bridged_account_call(BridgeRuntime* bridges,
                                             std::shared_ptr<AccountsService> accounts,
                                             std::string account_id, ApiRequest request,
                                             std::chrono::milliseconds limit);
[[nodiscard]] MailResult bridged_mail_job(BridgeRuntime* bridges, std::shared_ptr<MailService> mail,
                                          std::string account_id, MailJob job,
                                          std::chrono::milliseconds limit);
[[nodiscard]] WebResult bridged_web_fetch(BridgeRuntime* bridges,
                                          std::shared_ptr<WebFetchService> web, WebRequest request,
                                          std::chrono::milliseconds limit);
[[nodiscard]] std::expected<Json, registry::StepError> bridged_mcp_call(
    BridgeRuntime* bridges, std::shared_ptr<McpService> mcp, std::string server_id,
    std::string tool, Json arguments, std::chrono::milliseconds limit);
// The planner's and the custom-code writer's local chat: the answer as JSON or a failure text.
using LocalChatWork = std::function<core::asio::awaitable<core::Result<Json>>()>;
[[nodiscard]] core::Result<Json> bridged_local_chat(BridgeRuntime* bridges, LocalChatWork work,
                                                    std::chrono::milliseconds limit);

// The account and mail answers while no account is chosen, and while accounts aren't ready.
[[nodiscard]] ApiError api_error(std::string_view message);

// Trims white space (Unicode's) at both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

}  // namespace talvick::pipelines::engine
