// The web port: a step's request to an ordinary web site, its answer and failure, and the web
// fetch service that the web subsystem implements.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/asio.h"
#include "pipelines/engine/port_basics.h"

namespace talvick::pipelines::engine {

// A request of a step to an ordinary web site, carried out on the computer by the host-side web
// fetch: robots.txt, pacing per host, redirects, the size cap and the saved credential are the
// fetch's work.
struct WebBody {
  std::string content_type;
  std::string bytes;
  friend bool operator==(const WebBody&, const WebBody&) = default;
};
struct WebRequest {
  std::string method = "GET";
  std::string url;
  Pairs headers;  // sent in this order on every hop
  std::optional<WebBody> body;
  std::optional<std::string> credential_id;
  std::uint64_t max_bytes = 5'242'880;
  std::uint64_t time_limit_ms = 30'000;  // of each hop; 1000 or less means 1000
  bool related_host_credential = false;
  bool respect_robots = false;
  bool public_only = false;  // refuse addresses on this computer or the local network
  // The address came from earlier steps' data: refused on every hop when it is on this computer
  // or the local network.
  bool host_from_data = false;
  bool follow_redirects = true;
  friend bool operator==(const WebRequest&, const WebRequest&) = default;
};
struct WebAnswer {
  std::string final_url;
  Pairs headers;  // names in lower case, one pair per value
  std::string body;
  std::uint16_t status = 0;
  bool truncated = false;
  friend bool operator==(const WebAnswer&, const WebAnswer&) = default;
};
enum class WebErrorKind : std::uint8_t {
  Robots = 0,
  Refused = 1,
  Network = 2,
  TooManyRedirects = 3,
  Credential = 4,
};
struct WebError {
  WebErrorKind kind = WebErrorKind::Network;
  std::string message;
  bool may_have_arrived = false;  // the request went out before the failure
  // Only a network failure is worth another attempt.
  [[nodiscard]] bool retryable() const { return kind == WebErrorKind::Network; }
  friend bool operator==(const WebError&, const WebError&) = default;
};
// The longest a whole fetch may take: six hops, each with its own limit, the pacing waits before
// them and, when robots.txt is honoured, a robots.txt read for each hop's site.
[[nodiscard]] std::chrono::milliseconds web_fetch_deadline(const WebRequest& request);
using WebResult = std::expected<WebAnswer, WebError>;

class WebFetchService {
 public:
  virtual ~WebFetchService() = default;
  [[nodiscard]] virtual core::asio::awaitable<WebResult> fetch(WebRequest request) = 0;
};

}  // namespace talvick::pipelines::engine
