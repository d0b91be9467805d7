// The program's one HTTP client: libcurl transfers driven by the async runtime's event loop.
//
// Each request carries its own rules: which addresses it may reach (https anywhere, plain http
// only to this computer's loopback), how many redirects it follows (each hop checked again),
// its connect, total and low-speed limits, and a size cap that either fails the transfer or cuts
// the body and marks the answer truncated. A body can be streamed to a callback instead of being
// kept, progress is reported, and a cancel flag stops a transfer within 100 ms.
//
// No address, token or header value ever appears in an error text: addresses can hold secrets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "core/asio.h"
#include "core/result.h"
#include "core/url.h"

namespace talvick::core {

class Runtime;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
struct HttpResponse;

// What a size cap does to a longer answer.
enum class OverCap {
  Fail,  // the request fails
  Cut,   // the body ends at the cap and the answer is marked truncated
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // The address as core::parse_url reads `url`, when the caller has read it so already: it is
  // then not read a second time (its rules are checked all the same), and `url` may stay empty.
  std::optional<Url> parsed_url;
  HttpHeaders headers;
  std::string body;  // sent for any method when not empty, and always for POST

  unsigned max_redirects = 0;  // 0: a 3xx answer comes back as it is
  bool https_only = false;     // also refuses plain http to loopback, on every hop
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds total_limit{120'000};  // over all hops
  // The transfer fails when, for `period`, fewer than `bytes_per_second` arrive each second.
  struct LowSpeed {
    std::uint64_t bytes_per_second = 1;
    std::chrono::seconds period{30};
  };
  std::optional<LowSpeed> low_speed;
  std::uint64_t size_cap = 64ull << 20;  // bytes of (decoded) body
  OverCap over_cap = OverCap::Fail;

  // Streaming: each piece of the final answer's body as it arrives; the answer's body then stays
  // empty. Returning false stops the transfer (a Cancelled error). Runs on a runtime thread.
  std::function<bool(std::string_view piece)> on_body;
  // Called once with the final answer's status and headers (body empty) before its first body
  // piece. Returning false skips the body: it is neither streamed nor kept, and the answer comes
  // back with its status and headers. Runs on a runtime thread.
  std::function<bool(const HttpResponse& head)> on_head;
  // Called once when the final answer's head has arrived whole (its status at least 200), before
  // any body and also when there is none: a long wait for the first body byte is no wait for the
  // head. Runs on a runtime thread.
  std::function<void()> on_head_arrived;
  // Bytes of the final body received so far, and the total the server announced (0: unknown).
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
  // Set from any thread to stop the transfer.
  std::shared_ptr<std::atomic<bool>> cancel;

  // Ordinary web sites: plain http to any host, not only to this computer.
  bool plain_http_anywhere = false;
  // A request the server must never get twice (a send, a post, an upload): it goes over a new
  // connection. On a pooled connection that the server closes before answering, libcurl sends
  // the request again by itself, and a server that had already acted on it would act twice.
  bool fresh_connection = false;
  // The same promise at a lower cost: a request with a body may go over a connection used within
  // the last second, its body handed over so that libcurl can't rewind it; when that connection
  // dies before the answer, the request fails instead of being sent again. One without a body
  // goes over a new connection.
  bool send_once = false;
  // Asked for every address about to be dialled (after name resolution, never a proxy's: a
  // request with this check goes direct), and again for the peer of each hop before it is sent,
  // also on a pooled connection; false refuses that address. An answer that came from no
  // address then fails with kHttpPeerRefused.
  std::function<bool(const sockaddr* address, socklen_t length)> allow_peer;
};

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;  // of the final answer; names in lower case, in the order received
  std::string body;
  bool truncated = false;  // the body was cut at the size cap
  std::string url;         // the address that answered (after redirects)

  // The first value of a header (name in any case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The texts of the client's own failures.
inline constexpr std::string_view kHttpBadAddress = "bad address";
inline constexpr std::string_view kHttpNotHttps = "the address isn't https";
inline constexpr std::string_view kHttpBadHeader = "invalid header";
inline constexpr std::string_view kHttpBadMethod = "invalid HTTP method";
inline constexpr std::string_view kHttpTimedOut = "the request timed out";
inline constexpr std::string_view kHttpCancelled = "the request was cancelled";
inline constexpr std::string_view kHttpPeerRefused = "the address dialled was refused";

class HttpClient {
 public:
  // The event loop must outlive the client.
  explicit HttpClient(asio::io_context& io);
  explicit HttpClient(Runtime& runtime);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. An answer of any status is a value; an error means
  // no usable answer came (kind Network, Timeout, Cancelled, InvalidInput). Never throws.
  // Cancelling the awaiting operation (a cancellation slot, as `||` does) stops the transfer.
  [[nodiscard]] asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

  struct Impl;

 private:
  // This client's side of the loop the calling thread runs now (see core/caller_loop.h).
  std::shared_ptr<Impl> lane();
  std::shared_ptr<Impl> impl_;
};

// The rule every request's address passes: https, or http to a loopback host. The parsed address
// in its normal form, or the error.
[[nodiscard]] Result<std::string> checked_http_address(std::string_view url);

}  // namespace talvick::core
