/*
 * Sends a prepared cloud request, streams the answer to a sink and keeps per-provider usage
 * totals. The transfer races a watch coroutine that looks for a cancel or a late answer head; both
 * work on one mutex-guarded SendState, which the send reads after the race to decide the result.
 * Errors leave the send with credentials masked and a flag telling whether the provider had
 * answered. That flag decides whether record_cloud_usage books the call, so the send's result is
 * meant to be passed on to it.
 */
#include "ai/cloud_router.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>

#include "ai/cloud_credentials.h"
#include "ai/ollama_client.h"
#include "core/json.h"
#include "core/text.h"

namespace talvick::ai {
namespace {

using Kind = CloudError::Kind;
using core::Json;

// A cancel or a missed head deadline may be noticed up to about this much late.
constexpr std::chrono::milliseconds kWatchTick{100};
constexpr std::size_t kErrorBodyCap = 1u << 20;

CloudError cloud_error(Kind kind, std::string text, CloudUsage usage = {}) {
  CloudError e;
  e.kind = kind;
  e.text = std::move(text);
  e.usage = usage;
  return e;
}

// Accepts a whole number of seconds and nothing else: "120" gives 120, while "120s", an HTTP date,
// an empty value or an overflowing number gives nothing.
std::optional<std::uint64_t> retry_after(const core::HttpResponse& head) {
  auto value = head.header("retry-after");
  if (!value) return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return seconds;
}

// What the transfer's callbacks leave for the send to read once it returns.
struct SendState {
  std::mutex mutex;
  unsigned status = 0;  // 0 until the answer's head came
  std::optional<std::uint64_t> retry_after_seconds;
  std::string error_body;
  // Updated as the stream is read, so a send that is stopped or breaks off can still report the
  // tokens known by then.
  CloudUsage usage;
  bool finished = false;
  std::optional<CloudError> stop;  // a refusal, an in-stream error or a cancel
  bool head_arrived = false;
  bool head_timed_out = false;
};

}  // namespace

std::string fmt_cloud_error(const CloudError& e) {
  switch (e.kind) {
    case Kind::ModelNotFound: return "model not found: " + e.text;
    case Kind::Stopped: return "stopped";
    case Kind::KeyRejected: return "the API key was rejected (" + e.text + ")";
    case Kind::RateLimited: return "rate limited: " + e.text;
    case Kind::Unreachable:
    case Kind::Other:
    case Kind::Refused: return e.text;
  }
  return e.text;
}

// These names differ from the enumerators in places, such as ModelNotFound giving "modelMissing"
// and Stopped giving "cancelled". Code that compares them has to use the strings here.
std::string_view cloud_error_kind(Kind kind) {
  switch (kind) {
    case Kind::Unreachable: return "unreachable";
    case Kind::ModelNotFound: return "modelMissing";
    case Kind::Stopped: return "cancelled";
    case Kind::KeyRejected: return "auth";
    case Kind::RateLimited: return "rateLimited";
    case Kind::Refused: return "refused";
    case Kind::Other: return "failed";
  }
  return "failed";
}

// Looks for error.message first, then a top-level message, and falls back to the status, so a 502
// with an HTML body becomes "HTTP 502". The status then picks the kind.
CloudError provider_error_text(unsigned status, std::string_view body) {
  // Parsing without exceptions: a body that isn't JSON is marked discarded and then handled like
  // an empty object.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded()) json = Json::object();
  // Some answers wrap the error object in an array. The element is copied into a new value before
  // the assignment, as it lives inside the array being replaced.
  if (json.is_array()) json = json.empty() ? Json::object() : Json(json[0]);
  std::string message;
  bool key_invalid = false;
  if (json.is_object()) {
    const auto error = json.find("error");
    if (error != json.end() && error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string())
        message = m->get<std::string>();
      // Gemini reports a bad key as 400, not 401, so this reason is what separates a rejected key
      // from an ordinary bad request.
      if (auto details = error->find("details"); details != error->end() && details->is_array())
        for (const Json& d : *details)
          if (d.is_object())
            if (auto reason = d.find("reason");
                reason != d.end() && reason->is_string() && *reason == "API_KEY_INVALID")
              key_invalid = true;
    }
    if (message.empty())
      if (auto m = json.find("message"); m != json.end() && m->is_string())
        message = m->get<std::string>();
  }
  if (message.empty()) message = "HTTP " + std::to_string(status);
  switch (status) {
    case 401:
    case 403: return cloud_error(Kind::KeyRejected, std::move(message));
    case 400:
      return cloud_error(key_invalid ? Kind::KeyRejected : Kind::Other, std::move(message));
    case 404: return cloud_error(Kind::ModelNotFound, std::move(message));
    case 429: return cloud_error(Kind::RateLimited, std::move(message));
    default: return cloud_error(Kind::Other, std::move(message));
  }
}

// Masks a header's whole value and, after "Bearer ", the token alone, because a provider's error
// text may quote just the token. With "Bearer abcd" both are masked; with "Bearer abc" the
// three-byte token is left but the whole value still goes.
std::string mask_credentials(std::string text, const CloudAuthHeaders& auth) {
  // Values shorter than four bytes are left: masking them would garble ordinary words.
  const auto maskable = [](std::string_view secret) {
    return secret.size() < 4 ? std::string_view{} : secret;
  };
  for (const auto& [name, value] : auth) {
    std::string_view v = value;
    std::string_view bare =
        v.size() > 7 && core::iequals_ascii(v.substr(0, 7), "Bearer ") ? v.substr(7) : std::string_view{};
    text = mask_secrets(std::move(text), {maskable(v), maskable(bare)});
  }
  return text;
}

// A coroutine that keeps client, request and auth as references, so the caller must hold them
// alive until it finishes. The cancel flag may be null, which means the send can't be cancelled
// through it.
core::asio::awaitable<CloudSendResult> send_cloud_request(core::HttpClient& client,
                                                    const CloudRequest& request,
                                                    const CloudAuthHeaders& auth,
                                                    std::shared_ptr<std::atomic<bool>> cancel,
                                                    TextSink sink, CloudLimits limits) {
  core::HttpRequest http;
  http.method = "POST";
  http.url = request.url;
  // The request carries credentials and the user's text, so it is limited to HTTPS and to the
  // address it was built for, with no redirects followed.
  http.https_only = true;
  http.max_redirects = 0;
  http.connect_limit = limits.connect;
  http.total_limit = limits.total;
  http.low_speed = core::HttpRequest::LowSpeed{1, limits.idle};
  http.size_cap = limits.size_cap;
  http.over_cap = core::OverCap::Fail;
  // The credential is added to this local HTTP request and not to `request`, which can therefore
  // still be previewed.
  for (const auto& header : auth) http.headers.push_back(header);
  for (const auto& header : request.headers) http.headers.push_back(header);
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = request.body_text();

  // The callbacks and the watch each hold a share of the state, so it stays alive as long as one
  // of them does.
  auto state = std::make_shared<SendState>();
  auto reader = std::make_shared<CloudStreamReader>(request.provider);
  // Must record the status before body chunks come in, since on_body uses it to tell an answer
  // stream from an error body.
  http.on_head = [state](const core::HttpResponse& head) {
    std::lock_guard guard(state->mutex);
    state->status = head.status;
    if (head.status == 429) state->retry_after_seconds = retry_after(head);
    return true;
  };
  http.on_head_arrived = [state] {
    std::lock_guard guard(state->mutex);
    state->head_arrived = true;
  };
  http.on_body = [state, reader, cancel, sink](std::string_view chunk) {
    std::lock_guard guard(state->mutex);
    if (state->status < 200 || state->status > 299) {
      // The size is tested before appending, so the text can pass the cap by part of one chunk.
      // Later chunks are dropped while the transfer runs on to its normal end.
      if (state->error_body.size() < kErrorBodyCap) state->error_body.append(chunk);
      return true;
    }
    // Checked here as well as in the watch, so that text arriving between two ticks after a cancel
    // isn't passed to the sink.
    if (cancel && cancel->load()) {
      state->stop = cloud_error(Kind::Stopped, {}, state->usage);
      return false;
    }
    auto outcome = apply_stream_items(reader->push(chunk), sink, state->usage);
    if (auto* goes_on = std::get_if<StreamGoesOn>(&outcome)) {
      // Once the end of the answer has been seen it stays seen, even if a later chunk reports
      // nothing.
      state->finished |= goes_on->done;
      return true;
    }
    auto& stopped = std::get<StreamStop>(outcome);
    // Returning false ends the transfer; the reason is kept here because the transfer's own result
    // can't tell a refusal from a broken connection.
    state->stop = cloud_error(
        stopped.kind == StreamStop::Kind::Refused ? Kind::Refused : Kind::Other,
        std::move(stopped.text), state->usage);
    return false;
  };

  // Ends when the caller cancels, or when no answer head came in time.
  const auto started = std::chrono::steady_clock::now();
  // The coroutine reads its captures from this closure object, so the closure needs a name that
  // lasts until the race below is over. Calling a temporary lambda would leave them dangling.
  auto watch = [state, cancel, started, limits]() -> core::asio::awaitable<void> {
    core::asio::steady_timer timer(co_await core::asio::this_coro::executor);
    for (;;) {
      timer.expires_after(kWatchTick);
      co_await timer.async_wait(core::asio::use_awaitable);
      if (cancel && cancel->load()) co_return;
      // Locked after the wait and released before the next one, so the mutex isn't held while the
      // coroutine is suspended.
      std::lock_guard guard(state->mutex);
      if (!state->head_arrived && state->status == 0 &&
          std::chrono::steady_clock::now() - started >= limits.head) {
        state->head_timed_out = true;
        co_return;
      }
    }
  };

  using namespace boost::asio::experimental::awaitable_operators;
  // The first side to complete wins and the other is cancelled. Index 0 holds the send's result,
  // which may be an error, and index 1 means the watch ended first.
  auto outcome = co_await (client.send(std::move(http)) || watch());

  std::lock_guard guard(state->mutex);
  const bool answered = state->head_arrived || state->status != 0;
  // The error returns below go through this, which masks the text and records whether an answer
  // had begun.
  const auto masked = [&auth, answered](CloudError e) {
    e.text = mask_credentials(std::move(e.text), auth);
    e.answered = answered;
    return std::unexpected(std::move(e));
  };
  if (outcome.index() == 1) {
    if (state->head_timed_out)
      co_return masked(cloud_error(Kind::Unreachable, std::string(core::kHttpTimedOut)));
    co_return masked(cloud_error(Kind::Stopped, {}, state->usage));
  }
  // Comes before the look at the transfer's result, since a stop requested by on_body may also
  // surface there as a failure.
  if (state->stop) co_return masked(std::move(*state->stop));
  auto& sent = std::get<0>(outcome);
  if (!sent) {
    if (cancel && cancel->load()) co_return masked(cloud_error(Kind::Stopped, {}, state->usage));
    // Without a status the failure lies in the connection, so the shared HTTP error mapping
    // decides between Unreachable and Other.
    if (state->status == 0) {
      const LocalAiError local = local_ai_error_from_http(sent.error());
      co_return masked(cloud_error(
          local.kind == LocalAiError::Kind::Unreachable ? Kind::Unreachable : Kind::Other,
          local.text));
    }
    co_return masked(cloud_error(Kind::Other, sent.error().message, state->usage));
  }
  if (sent->status < 200 || sent->status > 299) {
    CloudError e = provider_error_text(sent->status, state->error_body);
    e.retry_after_seconds = state->retry_after_seconds;
    co_return masked(std::move(e));
  }
  // Handles what the reader still holds after the last chunk; this can yield text, a stop or the
  // end mark.
  auto last = apply_stream_items(reader->finish(), sink, state->usage);
  if (auto* stopped = std::get_if<StreamStop>(&last))
    co_return masked(cloud_error(
        stopped->kind == StreamStop::Kind::Refused ? Kind::Refused : Kind::Other,
        std::move(stopped->text), state->usage));
  state->finished |= std::get<StreamGoesOn>(last).done;
  // A 2xx status alone doesn't prove a complete answer: a stream that closes without its end mark
  // is reported as unfinished, with the usage so far.
  if (!state->finished)
    co_return masked(cloud_error(Kind::Other, std::string(kCloudAnswerUnfinished), state->usage));
  co_return state->usage;
}

// A plan costs nothing, a cost reported by the provider beats the price table, and a model missing
// from the catalogue counts as 0. Otherwise 1,000 input tokens at 3.0 and 500 output tokens at
// 15.0 give (3,000 + 7,500) / 1,000,000 = 0.0105.
double cloud_send_cost(const CloudRequest& request, const CloudUsage& usage, std::uint64_t now_ms) {
  if (request.plan_billed) return 0;
  if (usage.cost) return *usage.cost;
  const CloudModel* model = cloud_model_catalogue(request.provider, request.model);
  if (!model) return 0;
  const Prices prices = prices_at(*model, now_ms);
  return (static_cast<double>(usage.input_tokens) * prices.input_per_m +
          static_cast<double>(usage.output_tokens) * prices.output_per_m) /
         1'000'000.0;
}

bool cloud_send_counts(const CloudSendResult& result) { return result || result.error().answered; }

CloudUsage record_cloud_usage(CloudUsageList& list, const CloudRequest& request,
                              const CloudSendResult& result, std::uint64_t now_ms) {
  if (!cloud_send_counts(result)) return {};
  CloudUsage usage = result ? *result : result.error().usage;
  // Has to precede the cost calculation, so that an answer stopped before its usage came is still
  // priced by the estimated input.
  if (usage.input_tokens == 0) usage.input_tokens = request.estimated_input_tokens;
  const double cost = cloud_send_cost(request, usage, now_ms);
  (void)list.with([&](std::vector<ProviderUsage>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ProviderUsage& e) { return e.provider == request.provider; });
    if (it == entries.end()) {
      ProviderUsage fresh;
      fresh.provider = request.provider;
      fresh.label = request.provider_label;
      entries.push_back(std::move(fresh));
      // Insertion sort by provider index: the list never holds more than four entries.
      for (std::size_t i = entries.size() - 1;
           i > 0 && entries[i].provider < entries[i - 1].provider; --i)
        std::swap(entries[i], entries[i - 1]);
      // Searched again because push_back may have moved the storage and the swaps may have moved
      // the new entry.
      it = std::find_if(entries.begin(), entries.end(),
                        [&](const ProviderUsage& e) { return e.provider == request.provider; });
    }
    it->calls += 1;
    it->input_tokens += usage.input_tokens;
    it->output_tokens += usage.output_tokens;
    it->cost_usd += cost;
    it->bytes_sent += request.body_bytes;
    it->last_model = request.model;
  });
  return usage;
}

core::OrderedJson provider_usage_json(const std::vector<ProviderUsage>& list) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const ProviderUsage& e : list) {
    core::OrderedJson entry = core::OrderedJson::object();
    json_write_provider_field(entry, e.provider);
    entry["label"] = e.label;
    entry["calls"] = e.calls;
    entry["inputTokens"] = e.input_tokens;
    entry["outputTokens"] = e.output_tokens;
    entry["costUsd"] = e.cost_usd;
    entry["bytesSent"] = e.bytes_sent;
    entry["lastModel"] = e.last_model;
    out.push_back(std::move(entry));
  }
  return out;
}

// Copies the list under the lock and builds the JSON after releasing it, so recording isn't held
// up. Gives nothing when the lock can't be had or no call was recorded.
std::optional<std::string> cloud_usage_snapshot_json(CloudUsageList& list) {
  std::vector<ProviderUsage> copy;
  {
    auto locked = list.lock();
    if (!locked) return std::nullopt;
    copy = **locked;
  }
  if (copy.empty()) return std::nullopt;
  core::OrderedJson out = core::OrderedJson::object();
  out["providers"] = provider_usage_json(copy);
  return out.dump();
}

// The sink shares ownership of the collector, so it can outlive the caller's own pointer. Reading
// the text during a send requires the same mutex.
TextSink text_collector(std::shared_ptr<TextCollector> into) {
  return [into = std::move(into)](std::string_view piece) {
    std::lock_guard guard(into->mutex);
    into->text.append(piece);
  };
}

}  // namespace talvick::ai
