// The Ask panel's cloud chat in two steps: a prepared request kept in the Ai state under its id
// with the preview the panel shows, and the send of exactly that request (plus one
// authentication header) whose answer streams as "ai_chat" events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ai/ai.h"
#include "ai/cloud_request.h"
#include "ai/cloud_router.h"
#include "core/json.h"
#include "core/result.h"

namespace talvick::ai {

// At most this many prepared requests wait; one more drops them all first.
inline constexpr std::size_t kKeptCloudRequests = 8;

inline constexpr std::string_view kCloudRequestExpired = "that request expired; ask again";

struct PreparedCloudRequest {
  std::optional<CloudRequest> request;  // none: the command prepared none
  CloudProvider provider = CloudProvider::Anthropic;
  std::string provider_label;
  bool has_key = false;
  bool preview_skipped = false;
};
// A prepare command's result: the view, or the sentence it fails with.
using PreparedCloudView = std::variant<std::string, PreparedCloudRequest>;

// {request, provider, providerLabel, hasKey, previewSkipped}, or the failure sentence.
[[nodiscard]] core::Result<core::OrderedJson> cloud_preview_to_json(const PreparedCloudView& view);

// Keeps `request` under its id (8 or more waiting: all dropped first; a poisoned lock keeps
// nothing) and answers its view.
[[nodiscard]] PreparedCloudView remember_cloud_preview(Ai& ai, CloudRequest request,
                                                       bool preview_skipped);
// Takes the kept request out; none when there is none or the lock is poisoned.
[[nodiscard]] std::optional<CloudRequest> take_kept_request(Ai& ai, const std::string& id);

// One "ai_chat" payload: id, delta, done, error, errorKind, stats (the window reads it by name).
[[nodiscard]] core::Json cloud_chat_event(const std::string& chat_id);
// The final event of a send: its stats with the cost (null when plan-billed), and the failure's
// sentence and kind.
[[nodiscard]] core::Json cloud_chat_final_event(const std::string& chat_id,
                                                       const CloudRequest& request,
                                                       const CloudSendResult& result,
                                                       const CloudUsage& recorded,
                                                       std::uint64_t now_ms);

// A request that went out: how the send ended and the usage recorded for it at `now_ms`.
struct CloudTransmission {
  CloudSendResult result;
  CloudUsage recorded;
  std::uint64_t now_ms = 0;
};

// Fetches the one authentication header of `request`, sends it (text pieces to `sink`) and adds
// its usage to the totals. Fails before anything is sent when there is no credential
// (PermissionDenied, with its sentence) or no cloud client (Unavailable); `starting`, when set,
// runs once both are in hand, just before the send.
[[nodiscard]] core::asio::awaitable<core::Result<CloudTransmission>> transmit_cloud_request(
    Ai& ai, const CloudRequest& request, std::shared_ptr<std::atomic<bool>> cancel, TextSink sink,
    const std::function<void()>& starting);

using ChatEmitter = std::function<void(const core::Json& payload)>;

struct CloudSendArgs {
  std::string request_id;
  std::string chat_id;
  bool skip_preview_from_now = false;
};

// The body of `cloud_send`: fails early with one sentence (an expired request, no credential);
// after the transmission starts everything is reported through `emit`.
[[nodiscard]] core::asio::awaitable<core::Status> cloud_send(Ai& ai, CloudSendArgs args,
                                                             ChatEmitter emit);

}  // namespace talvick::ai
