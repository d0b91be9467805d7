// Sending a built cloud request: one POST over the shared HTTP client, its answer stream read
// as it arrives into text pieces and usage, failures turned into `CloudError` values with their
// sentences, and the per-provider usage counters every send adds to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/cloud_request.h"
#include "ai/cloud_stream.h"
#include "core/asio.h"
#include "core/guarded.h"
#include "core/http.h"

namespace talvick::ai {

// The time and size limits of a cloud send (tests shorten them).
struct CloudLimits {
  std::chrono::milliseconds connect{10'000};
  // Until the answer starts.
  std::chrono::milliseconds head{60'000};
  // Longest silence within the answer.
  std::chrono::seconds idle{120};
  std::chrono::milliseconds total{30 * 60'000};
  std::uint64_t size_cap = 64ull << 20;
};

struct CloudError {
  enum class Kind { Unreachable, ModelNotFound, Stopped, Other, Refused, KeyRejected, RateLimited };
  Kind kind = Kind::Other;
  std::string text;  // empty for Stopped
  // A rate limit's Retry-After in seconds, when the provider gave one. Nothing is resent.
  std::optional<std::uint64_t> retry_after_seconds;
  CloudUsage usage;  // what came back before the failure
  // Whether the provider answered at all. A request that never reached it (no connection, a
  // name that didn't resolve) or that it never answered is not counted as a call.
  bool answered = true;
};

// "model not found: {}", "stopped", "the API key was rejected ({})", "rate limited: {}", or the
// text itself.
[[nodiscard]] std::string fmt_cloud_error(const CloudError& error);
// The chat's kind of a failure: "unreachable", "modelMissing", "cancelled", "auth",
// "rateLimited", "refused", "failed".
[[nodiscard]] std::string_view cloud_error_kind(CloudError::Kind kind);
// A provider's failing answer: 401/403 (and 400 with API_KEY_INVALID) KeyRejected, 404
// ModelNotFound, 429 RateLimited, else Other; the message from the body or "HTTP {status}".
[[nodiscard]] CloudError provider_error_text(unsigned status, std::string_view body);

// The sentence of a stream that ends without its done mark.
inline constexpr std::string_view kCloudAnswerUnfinished = "the answer stopped before it finished";

using CloudAuthHeaders = std::vector<std::pair<std::string, std::string>>;
using CloudSendResult = std::expected<CloudUsage, CloudError>;

// Sends `request` with `auth` (one header) first, then its own headers and body. Text pieces go
// to `sink` in order as their events complete. Setting `cancel` ends the send with Stopped
// within about 100 ms, also while nothing arrives. Credentials echoed in any error text are
// replaced by "••••".
[[nodiscard]] core::asio::awaitable<CloudSendResult> send_cloud_request(
    core::HttpClient& client, const CloudRequest& request, const CloudAuthHeaders& auth,
    std::shared_ptr<std::atomic<bool>> cancel, TextSink sink, CloudLimits limits = {});

// Where a send's authentication header comes from: the stored key or a fresh sign-in token of
// the request's provider, or the sentence of why there is none.
using CloudCredentialSource = std::function<core::asio::awaitable<std::expected<CloudAuthHeaders, std::string>>(
    const CloudRequest& request)>;

// `text` with every credential value of `auth` (and its bare token after "Bearer ") replaced by
// "••••".
[[nodiscard]] std::string mask_credentials(std::string text, const CloudAuthHeaders& auth);

// The usage of the sends to one provider since start-up.
struct ProviderUsage {
  CloudProvider provider = CloudProvider::Anthropic;
  std::string label;
  std::uint32_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  std::uint64_t bytes_sent = 0;
  std::string last_model;
  friend bool operator==(const ProviderUsage&, const ProviderUsage&) = default;
};
using CloudUsageList = core::Guarded<std::vector<ProviderUsage>>;

// The cost of a send in US dollars: 0 for a plan-billed send, else the provider's reported cost,
// else the catalogue's prices at `now_ms` (0 for a model the catalogue lacks).
[[nodiscard]] double cloud_send_cost(const CloudRequest& request, const CloudUsage& usage,
                                     std::uint64_t now_ms);
// Whether a send's tokens count: it succeeded, or it failed after the provider answered.
[[nodiscard]] bool cloud_send_counts(const CloudSendResult& result);
// Adds one send that counts (successful or not) to the list, kept sorted by provider; returns its
// usage with the input count taken from the estimate when the provider reported none. A send
// that doesn't count changes nothing and has no usage.
CloudUsage record_cloud_usage(CloudUsageList& list, const CloudRequest& request,
                              const CloudSendResult& result, std::uint64_t now_ms);
// The "providers" array: provider, label, calls, inputTokens, outputTokens, costUsd, bytesSent,
// lastModel.
[[nodiscard]] core::OrderedJson provider_usage_json(const std::vector<ProviderUsage>& list);
// The snapshot's "cloud" record, {"providers": [...]}, copied under the list's lock; none when
// the lock is broken or nothing was sent yet.
[[nodiscard]] std::optional<std::string> cloud_usage_snapshot_json(CloudUsageList& list);

// Collects every text piece into one buffer (a pipeline step's whole answer).
struct TextCollector {
  std::mutex mutex;
  std::string text;
};
[[nodiscard]] TextSink text_collector(std::shared_ptr<TextCollector> into);

}  // namespace talvick::ai
