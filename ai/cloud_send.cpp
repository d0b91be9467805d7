/*
 * Carries a cloud chat from preview to final event. remember_cloud_preview keeps a copy of the
 * prepared request in the Ai state, and cloud_send later takes it out by id, transmits it and
 * turns text pieces and outcome into chat events. Problems before the transmission come back as a
 * failed status; after it has started, they travel in the final event. The kept requests and the
 * cancel flags are shared state, each used under its own lock.
 */
#include "ai/cloud_send.h"

#include <map>

namespace talvick::ai {
namespace {

using core::OrderedJson;

}  // namespace

core::Result<OrderedJson> cloud_preview_to_json(const PreparedCloudView& view) {
  if (const auto* sentence = std::get_if<std::string>(&view))
    return core::fail(core::ErrorKind::Other, *sentence);
  const auto& prepared = std::get<PreparedCloudRequest>(view);
  OrderedJson out = OrderedJson::object();
  // A default-constructed value is JSON null, so the key is there even without a request.
  out["request"] = prepared.request ? cloud_request_preview_json(*prepared.request) : OrderedJson();
  json_write_provider_field(out, prepared.provider);
  out["providerLabel"] = prepared.provider_label;
  out["hasKey"] = prepared.has_key;
  out["previewSkipped"] = prepared.preview_skipped;
  return out;
}

PreparedCloudView remember_cloud_preview(Ai& ai, CloudRequest request, bool preview_skipped) {
  PreparedCloudRequest view;
  view.provider = request.provider;
  view.provider_label = request.provider_label;
  // No lookup happens here; transmit_cloud_request fetches the credential itself and fails if
  // there is none.
  view.has_key = true;
  view.preview_skipped = preview_skipped;
  if (auto kept = ai.kept_cloud_requests.lock()) {
    auto& map = **kept;
    // With 8 kept, the next one empties the map and is then the only entry, even if its id was
    // already among them.
    if (map.size() >= kKeptCloudRequests) map.clear();
    // Stores a copy, and must come before the move into the view below.
    map.insert_or_assign(request.id, request);
  }
  view.request = std::move(request);
  return view;
}

std::optional<CloudRequest> take_kept_request(Ai& ai, const std::string& id) {
  auto kept = ai.kept_cloud_requests.lock();
  if (!kept) return std::nullopt;
  // Taking the entry out under the lock makes a request usable once: a second send with the same
  // id finds nothing.
  auto node = (*kept)->extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Sets every key, so callers overwrite only what applies and the rest stays null or false.
core::Json cloud_chat_event(const std::string& chat_id) {
  core::Json e = core::Json::object();
  e["id"] = chat_id;
  e["delta"] = nullptr;
  e["done"] = false;
  e["error"] = nullptr;
  e["errorKind"] = nullptr;
  e["stats"] = nullptr;
  return e;
}

core::Json cloud_chat_final_event(const std::string& chat_id, const CloudRequest& request,
                                   const CloudSendResult& result, const CloudUsage& recorded,
                                   std::uint64_t now_ms) {
  core::Json e = cloud_chat_event(chat_id);
  e["done"] = true;
  // Nothing reached the provider, or it never answered: no tokens went out to count or price.
  if (cloud_send_counts(result)) {
    core::Json stats = core::Json::object();
    // Uses the recorded usage, not the result's, because it has the estimate where the provider
    // reported no input tokens.
    stats["promptTokens"] = recorded.input_tokens;
    stats["outputTokens"] = recorded.output_tokens;
    stats["costUsd"] = request.plan_billed ? core::Json() : core::Json(cloud_send_cost(request, recorded, now_ms));
    e["stats"] = std::move(stats);
  }
  if (!result) {
    const CloudError& error = result.error();
    e["errorKind"] = std::string(cloud_error_kind(error.kind));
    switch (error.kind) {
      // The error stays null; only the kind "cancelled" marks a stop.
      case CloudError::Kind::Stopped: break;
      case CloudError::Kind::Unreachable:
        e["error"] = request.company + " couldn't be reached: " + error.text;
        break;
      default: e["error"] = fmt_cloud_error(error);
    }
  }
  return e;
}

// request and starting are references used across suspensions, so the caller must keep them alive
// until the coroutine ends.
core::asio::awaitable<core::Result<CloudTransmission>> transmit_cloud_request(
    Ai& ai, const CloudRequest& request, std::shared_ptr<std::atomic<bool>> cancel, TextSink sink,
    const std::function<void()>& starting) {
  // The one authentication header, fetched only now.
  // (g++ 12 miscompiles a co_await inside a conditional expression: kept as statements.)
  std::expected<CloudAuthHeaders, std::string> auth =
      std::unexpected("no " + request.provider_label + " API key is stored");
  if (ai.cloud_credentials) auth = co_await ai.cloud_credentials(request);
  if (!auth) co_return core::fail(core::ErrorKind::PermissionDenied, std::move(auth.error()));
  if (!ai.cloud_client) co_return core::fail(core::ErrorKind::Unavailable, "The cloud client isn't ready.");
  if (starting) starting();
  CloudTransmission sent;
  sent.result = co_await send_cloud_request(*ai.cloud_client, request, *auth, std::move(cancel),
                                            std::move(sink), ai.cloud_limits);
  // One clock reading serves both the totals and the final event, so both are priced at the same
  // moment.
  sent.now_ms = price_clock_ms();
  sent.recorded = record_cloud_usage(ai.cloud_usage, request, sent.result, sent.now_ms);
  co_return sent;
}

core::asio::awaitable<core::Status> cloud_send(Ai& ai, CloudSendArgs args, ChatEmitter emit) {
  auto request = take_kept_request(ai, args.request_id);
  if (!request) co_return core::fail(core::ErrorKind::NotFound, std::string(kCloudRequestExpired));
  // Comes after the expiry check, so an expired request leaves this setting alone.
  if (args.skip_preview_from_now) ai.preview_skipped.store(true);

  // A failure before the send leaves the request dropped.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::string chat_id = args.chat_id;
  // Runs only once credential and client are in hand, so an earlier failure leaves no flag behind.
  const std::function<void()> starting = [&ai, &chat_id, &cancel] {
    if (auto flags = ai.chat_cancel_flags.lock()) (**flags)[chat_id] = cancel;
  };
  TextSink sink = [&emit, &chat_id](std::string_view piece) {
    core::Json e = cloud_chat_event(chat_id);
    e["delta"] = std::string(piece);
    emit(e);
  };
  core::Result<CloudTransmission> sent =
      co_await transmit_cloud_request(ai, *request, cancel, sink, starting);
  if (!sent) co_return core::fail(std::move(sent.error()));
  if (auto flags = ai.chat_cancel_flags.lock()) {
    auto it = (*flags)->find(chat_id);
    // Another send in the same chat may have put its own flag here meanwhile; only this send's
    // flag is removed.
    if (it != (*flags)->end() && it->second == cancel) (*flags)->erase(it);
  }
  emit(cloud_chat_final_event(chat_id, *request, sent->result, sent->recorded, sent->now_ms));
  // A failed transmission also ends here with success, since the event has already reported it.
  co_return core::Status{};
}

}  // namespace talvick::ai
