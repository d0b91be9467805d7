/*
 * Receives the browser's redirect at the end of a sign-in on a loopback port and takes the
 * authorization code out of it. bind_loopback opens the listeners, and await_loopback_redirect
 * moves them to a blocking thread, where oauth_loopback_server polls them until the callback path
 * is requested, the caller cancels or the deadline passes. The resulting parameters, or those
 * read_pasted_redirect makes from text the user pasted, go to parse_oauth_redirect, which checks
 * the state before giving out the code. The PKCE pair and the state have to be made before the
 * browser is opened, as the redirect is checked against that state.
 */
#include "core/oauth_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "core/url.h"

namespace talvick::core {

// A negative descriptor means the object owns nothing, which is how a socket that was moved from
// is left by the assignment below.
ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor held so far is closed first, or it would leak. Without the self check, assigning
// a socket to itself would close it.
ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Asks the kernel instead of remembering the number, so a socket bound to port 0 reports the port
// it was really given. 0 means no socket or a failed query.
std::uint16_t ListenSocket::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

namespace {

// Reads errno, so it must run before another system call can change it. In a return statement it
// does: the value is built before the local sockets close.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

// Takes a numeric IPv4 or IPv6 address; names are not resolved, so "localhost" gives
// invalid_argument. The ListenSocket owns the descriptor from the start, so each failing return
// closes it.
std::expected<ListenSocket, std::error_code> tcp_listen_loopback(std::string_view address,
                                                                 std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const std::string text(address);
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  ListenSocket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::unexpected(last_error());
  if (family == AF_INET6) {
    // Keeps the IPv6 socket to IPv6, leaving the IPv4 side of the port to its own listener. The
    // result is ignored: a refusal here does not stop the bind.
    int only = 1;
    (void)::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(socket.fd(), 128) != 0)
    return std::unexpected(last_error());
  return socket;
}

std::expected<LoopbackListeners, std::error_code> bind_loopback(std::uint16_t port,
                                                                bool also_ipv6) {
  auto v4 = tcp_listen_loopback("127.0.0.1", port);
  if (!v4) return std::unexpected(v4.error());
  LoopbackListeners listeners;
  // Read before the socket is moved into the list. With port 0 the kernel picks one, say 50000,
  // and the IPv6 listener must take that same number, because the redirect address names a single
  // port.
  listeners.port = v4->port();
  listeners.sockets.push_back(std::move(*v4));
  if (also_ipv6) {
    // IPv6 is optional: on a machine without it, or with the port taken there, the sign-in goes on
    // over IPv4 alone.
    if (auto v6 = tcp_listen_loopback("::1", listeners.port)) listeners.sockets.push_back(std::move(*v6));
  }
  for (const auto& socket : listeners.sockets) {
    // oauth_loopback_server visits the listeners in turn. A blocking accept would hold it at the
    // first one, and it would notice neither the second listener nor a cancel nor the deadline.
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
      return std::unexpected(last_error());  // the listeners close on the way out
  }
  return listeners;
}

namespace {

constexpr std::size_t kRequestLimit = 8 * 1024;

constexpr std::string_view kFinishingPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Talvick</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h1>Finishing the sign-in…</h1>"
    "<p>Talvick is finishing the sign-in. You can close this tab.</p></body></html>";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a browser that has already closed the connection into an error return;
    // otherwise SIGPIPE could end the process. One send may take part of the bytes, hence the
    // loop. Errors are dropped, as the page does not affect the sign-in's result.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void answer(int fd, std::string_view status, std::string_view body) {
  // Content-Length counts bytes, as size() does: the "…" in the page is three bytes in UTF-8.
  write_all(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\n"
                            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                            status, body.size(), body));
}

// The request's head: read until its blank line, 8 KiB or the time limit, whichever comes first.
std::string read_head(int fd, std::chrono::milliseconds limit) {
  std::string head;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[kRequestLimit];
  while (head.size() < kRequestLimit && head.find("\r\n\r\n") == std::string::npos &&
         head.find("\n\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The cast drops fractions, so under one millisecond counts as no time left. Leaving here also
    // keeps a negative number from poll, which would take it as no limit at all.
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Asks for no more than the room left, so the head never grows past kRequestLimit.
    const ssize_t got = ::recv(fd, buffer, kRequestLimit - head.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

// One accepted connection: the query when it was the GET of the callback path.
std::optional<RedirectParams> serve(int fd, std::string_view callback_path,
                                    std::chrono::milliseconds limit, std::string_view page) {
  const std::string head = read_head(fd, limit);
  const std::string_view line = std::string_view(head).substr(0, head.find_first_of("\r\n"));
  // "GET {target} HTTP/1.x"
  std::optional<RedirectParams> params;
  // "GET /cb?code=a HTTP/1.1" gives the target "/cb?code=a", the path "/cb" and the parameter code
  // = a. The path must match exactly. The callback path without a query gives an empty set, not
  // none: it ends the wait, and parse_oauth_redirect reports the missing code.
  if (line.starts_with("GET ")) {
    std::string_view target = line.substr(4);
    target = target.substr(0, target.find(' '));
    const auto mark = target.find('?');
    if (target.substr(0, mark) == callback_path)
      params = mark == std::string_view::npos ? RedirectParams{} : query_params(target.substr(mark + 1));
  }
  // Other requests, such as one for a site icon, get a 404 and the wait goes on. A connection that
  // sent nothing is closed without an answer.
  if (params) answer(fd, "200 OK", page);
  else if (!head.empty()) answer(fd, "404 Not Found", "");
  return params;
}

}  // namespace

std::string_view finishing_sign_in_page() { return kFinishingPage; }

std::string_view back_to_talvick_page() {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Talvick</title></head>"
         "<body style=\"font-family:system-ui;background:#06121F;color:#E8F8FF;display:grid;"
         "place-items:center;height:90vh\"><div><h2 style=\"color:#00D7FF\">Back to Talvick</h2>"
         "<p>Talvick received the sign-in and is finishing it. You can close this tab.</p></div>"
         "</body></html>";
}

asio::awaitable<RedirectWait> await_loopback_redirect(const BlockingRunner& run_blocking,
                                                      LoopbackListeners listeners,
                                                      std::string callback_path,
                                                      CancelFlag cancel, LoopbackLimits limits,
                                                      std::string_view page) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, RedirectWait)>;
  // Room for one value lets the worker deliver its result before this coroutine has begun to
  // receive.
  auto done = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  // Answers the waiter exactly once: with the wait's result, or, when the work fails or is
  // dropped without running (a pool shutting down), with an error of its own.
  struct Reply {
    std::shared_ptr<Channel> channel;
    bool sent = false;
    void send(RedirectWait value) {
      sent = true;
      (void)channel->try_send(boost::system::error_code{}, std::move(value));
    }
    ~Reply() {
      if (!sent) send(std::unexpected(std::string("the sign-in wait stopped")));
    }
  };
  // Shared pointers keep the work below copyable although the sockets can only be moved, and they
  // tie the Reply's end to the last copy of the work.
  auto reply = std::make_shared<Reply>();
  reply->channel = done;
  auto listening = std::make_shared<LoopbackListeners>(std::move(listeners));
  // The page is copied into a string because the work may outlive the text the caller's view
  // points to.
  auto work = [reply, listening, path = std::move(callback_path), cancel = std::move(cancel),
               limits, page = std::string(page)] {
    try {
      reply->send(oauth_loopback_server(std::move(*listening), path, cancel, limits, page));
    } catch (const std::exception& e) {
      reply->send(std::unexpected(fmt::format("the sign-in wait failed: {}", e.what())));
    }
  };
  try {
    if (run_blocking) run_blocking(std::move(work));
    else std::thread(std::move(work)).detach();
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("the sign-in wait failed: {}", e.what()));
  }
  // Drops this coroutine's own hold, leaving the work as the only owner. Otherwise work that is
  // dropped without running would not destroy the Reply, and the receive below would wait forever.
  reply.reset();
  // as_tuple hands a channel error back as a value, so it becomes an error text here instead of an
  // exception.
  auto [ec, value] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(fmt::format("the sign-in wait failed: {}", ec.message()));
  co_return std::move(value);
}

std::expected<RedirectParams, std::string> oauth_loopback_server(LoopbackListeners listeners,
                                                                 std::string callback_path,
                                                                 CancelFlag cancel,
                                                                 LoopbackLimits limits,
                                                                 std::string_view page) {
  // A steady clock keeps the deadline right when the system time is changed. Cancel and deadline
  // are looked at between passes, so a connection being served or the sleep can delay them, and at
  // least one pass is made even with a deadline of zero.
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  const auto cancelled = [&] { return cancel && cancel->load(); };
  if (cancelled()) return std::unexpected(std::string(kSignInCancelled));
  for (;;) {
    for (const auto& listener : listeners.sockets) {
      const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // No one waiting, an interrupted call or a client that left before being accepted are
        // normal here; other errors end the wait.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          continue;
        return std::unexpected(
            fmt::format("sign-in listener failed: {}", std::strerror(errno)));
      }
      // accept4 does not pass the listener's non-blocking mode on: the connection blocks, and
      // its reads run under the receive limit.
      auto params = serve(fd, callback_path, limits.receive, page);
      ::close(fd);
      if (params) return std::move(*params);
    }
    if (cancelled()) return std::unexpected(std::string(kSignInCancelled));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::string(kSignInTimedOut));
    std::this_thread::sleep_for(limits.poll);
  }
}

RedirectParams query_params(std::string_view query) {
  RedirectParams params;
  // A name given twice keeps the later value: "code=a&code=b" gives b.
  for (auto& [name, value] : form_urldecode(query)) params[std::move(name)] = std::move(value);
  return params;
}

// The bytes FB FF encode as "+/8=" and come out as "-_8".
std::string base64url(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

namespace {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    std::abort();  // no safe fallback for a sign-in secret
  return bytes;
}

}  // namespace

PkcePair new_pkce_pair() {
  PkcePair pair;
  // 32 bytes become 43 characters, the shortest verifier PKCE allows. The challenge hashes this
  // text and not the raw bytes, because the text is what the server receives and hashes again.
  pair.verifier = base64url(random_bytes(32));
  pair.challenge = base64url(sha256(pair.verifier));
  return pair;
}

std::string new_oauth_state() { return base64url(random_bytes(16)); }

// Accepts a whole redirect address, its query or the bare code. "/cb?code=a&state=b" gives both
// members; "abc" gives code = abc with no state, which parse_oauth_redirect takes only when the
// state is not required.
RedirectParams read_pasted_redirect(std::string_view pasted) {
  const std::string_view trimmed = trim(pasted);
  std::string_view rest = trimmed;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) rest = rest.substr(mark + 1);
  while (rest.starts_with('#')) rest.remove_prefix(1);
  if (rest.find("code=") == std::string_view::npos)
    return RedirectParams{{"code", std::string(trimmed)}};
  auto url = parse_url(fmt::format("http://x/?{}", rest));
  // An empty set makes parse_oauth_redirect answer that no code was returned.
  if (!url) return {};
  return query_params(url->query.value_or(""));
}

std::expected<std::string, std::string> parse_oauth_redirect(const RedirectParams& params,
                                                             std::string_view expected_state,
                                                             bool state_required) {
  constexpr std::string_view kNoCode = "the sign-in page didn't return a code";
  if (params.empty()) return std::unexpected(std::string(kNoCode));
  // An error is reported ahead of the state check, so a refusal in the browser reads as one even
  // when the state did not come back with it.
  if (auto error = params.find("error"); error != params.end()) {
    if (error->second == "access_denied")
      return std::unexpected(std::string("sign-in was cancelled in the browser"));
    auto description = params.find("error_description");
    return std::unexpected(fmt::format(
        "sign-in failed ({}{})", error->second,
        description == params.end() ? std::string() : ": " + description->second));
  }
  auto state = params.find("state");
  // A state that is present must match even when none is required; `state_required` decides just
  // the case where it is missing.
  if ((state != params.end() && state->second != expected_state) ||
      (state == params.end() && state_required))
    return std::unexpected(std::string("sign-in response didn't match this request; try again"));
  if (auto code = params.find("code"); code != params.end() && !code->second.empty())
    return code->second;
  return std::unexpected(std::string(kNoCode));
}

}  // namespace talvick::core
