// The host-side web fetch: every request a step makes to an ordinary web site. It applies a saved
// credential to its own origin only, refuses non-web schemes and (when asked) local addresses on
// every hop, honours robots.txt, spaces requests to one host a second apart, follows redirects
// itself and cuts answers at the request's cap.
#pragma once

#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/http.h"
#include "core/url.h"
#include "pipelines/engine/web_port.h"
#include "pipelines/store/records.h"
#include "pipelines/web/address.h"
#include "pipelines/web/robots.h"

namespace talvick::pipelines::web {

using engine::WebAnswer;
using engine::WebError;
using engine::WebErrorKind;
using engine::WebRequest;
using engine::WebResult;

// One request on the wire, without redirects.
struct HopRequest {
  std::string method;
  core::Url url;
  engine::Pairs headers;
  std::optional<std::string> body;
  std::chrono::milliseconds time_limit{30'000};
  std::uint64_t max_bytes = 0;
  AddressPolicy policy = AddressPolicy::Any;  // checked again on the address dialled
};
struct HopAnswer {
  std::uint16_t status = 0;
  engine::Pairs headers;  // names lower case, in the order received
  std::string body;
  bool truncated = false;
};
struct HopFailure {
  // BadRequest: the HTTP layer refused to send the hop (a method, header or address it can't
  // write); nothing went out.
  enum class Kind {
    TimedOut,
    Connect,
    LocalRefused,
    BadMethod,
    BadRequest,
    Other
  } kind = Kind::Other;
};

// What carries a hop: the core HTTP client, or a test's.
class WebTransport {
 public:
  virtual ~WebTransport() = default;
  [[nodiscard]] virtual core::asio::awaitable<std::expected<HopAnswer, HopFailure>> send(
      HopRequest hop) = 0;
};

// The core HTTP client with the fetch's settings: user agent "Talvick/0.1.1", a 10 s connect
// limit, no redirects, plain http to any host, and for public-only hops the check of every
// address dialled and of the peer of every hop.
class HttpWebTransport final : public WebTransport {
 public:
  HttpWebTransport(core::Runtime& runtime, PublicTest is_public);
  core::asio::awaitable<std::expected<HopAnswer, HopFailure>> send(HopRequest hop) override;

 private:
  core::HttpClient client_;
  // Hops that may reach public addresses only keep connections of their own: a connection the
  // user's own fetch opened to a local host is never lent to them.
  core::HttpClient public_client_;
  PublicTest is_public_;
};

struct CredentialWithKey {
  store::WebCredential credential;
  std::string key;
};
using CredentialLookup =
    std::function<std::expected<CredentialWithKey, std::string>(const std::string& id)>;

// Every text of a credential that goes on the wire and may come back in an answer: the key, the
// key as a query sends it, and a basic sign-in's encoded pair. A run hides them all.
[[nodiscard]] std::vector<std::string> credential_wire_texts(const CredentialWithKey& credential);

// Names whose values are secrets: Authorization, Proxy-Authorization, Cookie, and any name
// holding "key", "token" or "secret". The fetch sends them only to the origin they were typed for.
[[nodiscard]] bool is_secret_header(std::string_view name);

// The per-host pacing slot: an asynchronous lock and when the last request to the host ended.
struct HostSlot {
  explicit HostSlot(core::asio::any_io_executor executor) : lock(std::move(executor), 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock;
  std::optional<std::chrono::steady_clock::time_point> last_request_at;  // under `lock`
};

class WebFetchState {
 public:
  WebFetchState(core::asio::any_io_executor executor, std::shared_ptr<WebTransport> transport,
                PublicTest is_public = static_cast<PublicTest>(&is_public_address));

  std::chrono::milliseconds host_interval{1000};
  std::function<std::uint64_t()> now_ms;  // wall time for the robots cache
  // Runs blocking work (the credential lookup reads the store and the keychain) away from the
  // async threads; unset: the lookup runs where the fetch runs.
  std::function<void(std::function<void()>)> run_blocking;

  // Installed once when the store is open.
  void set_credential_lookup(CredentialLookup lookup);
  [[nodiscard]] const CredentialLookup* credential_lookup() const;

  [[nodiscard]] std::shared_ptr<HostSlot> host_slot(const std::string& key);
  [[nodiscard]] std::optional<RobotsRules> robots_cache_get(const std::string& origin);
  void robots_cache_put(const std::string& origin, RobotsRules rules);

  [[nodiscard]] WebTransport& transport() { return *transport_; }
  [[nodiscard]] PublicTest is_public() const { return is_public_; }
  [[nodiscard]] core::asio::any_io_executor executor() const { return executor_; }

 private:
  core::asio::any_io_executor executor_;
  std::shared_ptr<WebTransport> transport_;
  PublicTest is_public_;
  std::once_flag lookup_once_;
  CredentialLookup lookup_;
  std::atomic<bool> lookup_set_{false};
  std::mutex slots_mutex_;
  std::map<std::string, std::shared_ptr<HostSlot>> slots_;
  std::mutex robots_mutex_;
  std::map<std::string, std::pair<RobotsRules, std::uint64_t>> robots_;
};

[[nodiscard]] core::asio::awaitable<WebResult> web_fetch(WebRequest request, WebFetchState& state);

// The wire texts of the request's saved credential (none without one), read through the lookup
// of the fetch state that steps use; the lookup's sentence when it fails.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> step_credential_texts(
    const WebRequest& request);
// The fetch state whose credentials steps' requests carry (set by the web services at start-up).
void set_step_fetch_state(std::weak_ptr<WebFetchState> state);

// The robots rules of the address's origin (cached; fetched under the origin's robots slot). An
// address the policy doesn't reach gives its refusal instead, which is no answer of the site and
// is never cached.
[[nodiscard]] core::asio::awaitable<std::expected<RobotsRules, WebError>> robots_allows(
    WebFetchState& state, const core::Url& url, AddressPolicy policy,
    std::chrono::steady_clock::time_point deadline);

// The host's web-fetch service over a state.
class WebFetcher final : public engine::WebFetchService {
 public:
  explicit WebFetcher(std::shared_ptr<WebFetchState> state) : state_(std::move(state)) {}
  core::asio::awaitable<WebResult> fetch(WebRequest request) override {
    co_return co_await web_fetch(std::move(request), *state_);
  }

 private:
  std::shared_ptr<WebFetchState> state_;
};

}  // namespace talvick::pipelines::web
