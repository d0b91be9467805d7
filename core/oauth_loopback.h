// The parts every browser sign-in of the program shares: the loopback listener that receives the
// provider's redirect (RFC 8252), the PKCE pair (RFC 7636, S256) and the state of an
// authorization request, the blocking wait for the redirect, and the reading of the redirect's
// query (or of text the user pasted) into an authorization code.
//
// Nothing here logs or returns the code, the state or the query in an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/asio.h"

namespace talvick::core {

// A listening socket; closed when the last owner lets go.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(int fd) : fd_(fd) {}
  ~ListenSocket();
  ListenSocket(ListenSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  // The port it is bound to; 0 when it cannot be read.
  [[nodiscard]] std::uint16_t port() const;

 private:
  int fd_ = -1;
};

// Binds and listens (backlog 128) on the numeric loopback address ("127.0.0.1" or "::1") at the
// port (0: the system picks one). The operating system's error on failure.
[[nodiscard]] std::expected<ListenSocket, std::error_code> tcp_listen_loopback(
    std::string_view address, std::uint16_t port);

// One or two non-blocking listeners (IPv4 first) sharing one port.
struct LoopbackListeners {
  std::vector<ListenSocket> sockets;
  std::uint16_t port = 0;
};

// 127.0.0.1 at the port, and ::1 at the same port when `also_ipv6` (a failure there is passed
// over). Every listener is made non-blocking.
[[nodiscard]] std::expected<LoopbackListeners, std::error_code> bind_loopback(std::uint16_t port,
                                                                              bool also_ipv6);

// The limits of the wait; the program uses the defaults, tests shorten them.
struct LoopbackLimits {
  std::chrono::milliseconds deadline{300'000};
  std::chrono::milliseconds poll{50};     // the pause after each pass over the listeners
  std::chrono::milliseconds receive{5'000};  // for reading one request
};

using RedirectParams = std::map<std::string, std::string, std::less<>>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kSignInCancelled = "sign-in cancelled";
inline constexpr std::string_view kSignInTimedOut = "sign-in timed out; try again";

// The page the cloud sign-ins show after the redirect: "Back to Talvick".
[[nodiscard]] std::string_view back_to_talvick_page();
// The page the account sign-ins show after the redirect: "Finishing the sign-in…".
[[nodiscard]] std::string_view finishing_sign_in_page();

// Waits on the calling thread for the browser's GET of `callback_path`: its query parameters, or
// "sign-in cancelled", "sign-in timed out; try again" or "sign-in listener failed: {}". The
// callback is answered with `page` (a whole HTML document); every other request gets "404 Not
// Found" and the wait goes on. A request is read until its blank line or 8 KiB, within the
// receive limit; the browser's page echoes nothing of the request. The listeners are closed when
// it returns.
[[nodiscard]] std::expected<RedirectParams, std::string> oauth_loopback_server(
    LoopbackListeners listeners, std::string callback_path, CancelFlag cancel,
    LoopbackLimits limits = {}, std::string_view page = finishing_sign_in_page());

// Hands work to a pool of blocking threads (the runtime's, or a test's).
using BlockingRunner = std::function<void(std::function<void()>)>;
using RedirectWait = std::expected<RedirectParams, std::string>;

// oauth_loopback_server on a blocking thread, awaited without holding an async thread. A wait
// whose work fails or is dropped unrun answers its own error text. The listeners are closed when
// the wait ends.
[[nodiscard]] asio::awaitable<RedirectWait> await_loopback_redirect(
    const BlockingRunner& run_blocking, LoopbackListeners listeners, std::string callback_path,
    CancelFlag cancel, LoopbackLimits limits = {},
    std::string_view page = back_to_talvick_page());

// The query's pairs, percent-decoded with "+" as a space; a repeated name keeps its last value.
[[nodiscard]] RedirectParams query_params(std::string_view query);

struct PkcePair {
  std::string verifier;   // 43 characters
  std::string challenge;  // base64url SHA-256 of the verifier, 43 characters
};

// Unpadded base64url (RFC 4648 URL-safe alphabet).
[[nodiscard]] std::string base64url(std::string_view bytes);
// Fresh from the system's cryptographic generator each time.
[[nodiscard]] PkcePair new_pkce_pair();
// 16 random bytes as 22 base64url characters.
[[nodiscard]] std::string new_oauth_state();

// What the user pasted after a sign-in page showed a code: the bare code, the whole address the
// browser ended on, or its query.
[[nodiscard]] RedirectParams read_pasted_redirect(std::string_view pasted);

// The authorization code of the redirect, or the one line that says why there is none.
[[nodiscard]] std::expected<std::string, std::string> parse_oauth_redirect(
    const RedirectParams& params, std::string_view expected_state, bool state_required);

}  // namespace talvick::core
