/*
 * Posts a form to an OAuth token endpoint and sorts the outcome into a token answer or a token
 * error. oauth_token_request runs the steps in order: endpoint_of vets the address, post_within
 * races the exchange against a timer, and read_token_answer interprets the body. A failure before
 * an answer arrives carries status 0, which format_oauth_error uses to leave out the HTTP part.
 * Turning an answer into a credential is a separate step for the caller, in which values from the
 * previous credential fill gaps. Nothing is shared between requests: each one opens its own
 * connection.
 */
#include "pipelines/auth/token_request.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <limits>
#include <utility>

#include "core/crypto.h"
#include "core/json.h"
#include "core/tls.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Form text

std::string form_urlencode(const FormPairs& pairs) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto encode = [&](std::string_view text, std::string& out) {
    // The bytes are read as unsigned so that the shift below gives an index from 0 to 15 for bytes
    // above 7F too. The two bytes C3 A9 become "%C3%A9", and "a b&c" becomes "a+b%26c".
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // After the first pair the text holds at least its "=", so the separator appears even when
    // that pair's name and value are both empty.
    if (!out.empty()) out += '&';
    encode(name, out);
    out += '=';
    encode(value, out);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// One POST

namespace {

// 1 MiB; a longer body makes the read fail, and the request ends as a network error.
constexpr std::size_t kAnswerLimit = 1 << 20;

struct Endpoint {
  bool tls = true;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  // Host and port as the address spells them, brackets included, unlike the host used for
  // connecting.
  std::string host_header;
  std::string target;
};

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

core::Result<Endpoint> endpoint_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::fail(core::ErrorKind::InvalidInput, "bad address");
  const boost::urls::url_view& u = *parsed;
  Endpoint e;
  e.host = u.host_address();
  if (e.host.empty()) return core::fail(core::ErrorKind::InvalidInput, "bad address");
  if (u.scheme() == "https") {
    e.tls = true;
  } else if (u.scheme() == "http" && is_loopback_host(e.host)) {
    e.tls = false;
  } else {
    return core::fail(core::ErrorKind::InvalidInput, "the address isn't https");
  }
  e.port = u.has_port() ? std::string(u.port()) : std::string(e.tls ? "443" : "80");
  e.host_header = std::string(u.encoded_host_and_port());
  e.target = std::string(u.encoded_path());
  if (e.target.empty()) e.target = "/";
  if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
  return e;
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

std::string transport_text(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "the connection timed out";
  return ec.message();
}

// Sends the request and reads one answer over an already connected stream, plain or TLS. Any HTTP
// status counts as success here; judging it is left to read_token_answer.
template <class Stream>
asio::awaitable<core::Result<Answer>> exchange(Stream& stream,
                                               const http::request<http::string_body>& request,
                                               std::chrono::milliseconds limit) {
  // The deadline belongs to the TCP stream, which lies beneath the TLS layer when there is one.
  auto& socket = beast::get_lowest_layer(stream);
  // Replaces the shorter connect deadline, which would otherwise go on running and cut off a slow
  // answer. The write and the read share this one limit.
  socket.expires_after(limit);
  auto [write_ec, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return core::fail(core::ErrorKind::Network, transport_text(write_ec));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  auto [read_ec, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (read_ec) co_return core::fail(core::ErrorKind::Network, transport_text(read_ec));
  auto response = parser.release();
  co_return Answer{response.result_int(), std::move(response.body())};
}

// Resolves, connects and exchanges once. The connect limit starts only after the name lookup, so a
// stalled lookup is ended by the timer in post_within alone.
asio::awaitable<core::Result<Answer>> post(const Endpoint& endpoint, std::string body,
                                           HttpLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(
      endpoint.host, endpoint.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return core::fail(core::ErrorKind::Network, transport_text(resolve_ec));

  http::request<http::string_body> request{http::verb::post, endpoint.target, 11};
  request.set(http::field::host, endpoint.host_header);
  request.set(http::field::content_type, "application/x-www-form-urlencoded");
  request.set(http::field::accept, "application/json");
  request.set(http::field::connection, "close");
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  request.prepare_payload();

  if (!endpoint.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_after(limits.connect);
    auto [connect_ec, connected] =
        co_await stream.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
    (void)connected;
    if (connect_ec) co_return core::fail(core::ErrorKind::Network, transport_text(connect_ec));
    auto answer = co_await exchange(stream, request, limits.total);
    beast::error_code ignored;
    // The answer has been read in full or has failed by now, so an error while closing changes
    // nothing.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return answer;
  }

  ssl::context context(ssl::context::tls_client);
  beast::error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) co_return core::fail(core::ErrorKind::Network, transport_text(ec));
  // Makes the handshake fail when the certificate chain doesn't lead to one of the default roots
  // loaded above.
  context.set_verify_mode(ssl::verify_peer);
  if (auto applied = core::apply_tls_config(context.native_handle()); !applied)
    co_return core::fail(applied.error());
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  // The server's name for SNI, and the name its certificate must carry.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()) ||
      !SSL_set1_host(stream.native_handle(), endpoint.host.c_str()))
    co_return core::fail(core::ErrorKind::Network, "the server's name can't be used for TLS");
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(limits.connect);
  auto [connect_ec, connected] =
      co_await socket.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
  (void)connected;
  if (connect_ec) co_return core::fail(core::ErrorKind::Network, transport_text(connect_ec));
  // The connect deadline set above is still running, so the TCP connect and the handshake together
  // must fit within it.
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  if (handshake_ec) co_return core::fail(core::ErrorKind::Network, transport_text(handshake_ec));
  co_return co_await exchange(stream, request, limits.total);
}

// The whole exchange within the total limit; a late answer is cancelled with it.
asio::awaitable<core::Result<Answer>> post_within(const Endpoint& endpoint, std::string body,
                                                  HttpLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.total);
  auto raced =
      co_await (post(endpoint, std::move(body), limits) || timer.async_wait(asio::use_awaitable));
  // An error returned by post wins the race as well, so a refused connection is reported at once
  // and not after the whole limit.
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return core::fail(core::ErrorKind::Timeout, "the connection timed out");
}

// A missing member, a null and a value of another type all come back as none.
std::optional<std::string> text_member(const core::Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Takes whole numbers from 0 up: 3600 is read, while -1, 3600.5 and the string "3600" give none.
std::optional<std::uint64_t> seconds_member(const core::Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// An "error" text is looked for before the status, so a 200 answer that carries one is still a
// refusal. A JSON object without "error" needs a 2xx status to be read for tokens; with status 500
// it ends in the "couldn't be read" error. Those fixed messages quote nothing from the body.
TokenResult read_token_answer(const Answer& answer) {
  const auto status = static_cast<std::uint16_t>(answer.status);
  auto json = core::parse_json(answer.body);
  if (json && json->is_object()) {
    if (auto error = text_member(*json, "error")) {
      return std::unexpected(
          TokenError{std::move(*error), text_member(*json, "error_description"), status});
    }
    if (answer.status >= 200 && answer.status < 300) {
      if (auto access = text_member(*json, "access_token")) {
        TokenAnswer out;
        out.access_token = std::move(*access);
        out.refresh_token = text_member(*json, "refresh_token");
        out.expires_in = seconds_member(*json, "expires_in");
        out.id_token = text_member(*json, "id_token");
        out.refresh_token_expires_in = seconds_member(*json, "refresh_token_expires_in");
        out.scope = text_member(*json, "scope");
        return out;
      }
      return std::unexpected(
          TokenError{"the sign-in server's answer had no access token", std::nullopt, status});
    }
  }
  return std::unexpected(
      TokenError{"the sign-in server's answer couldn't be read", std::nullopt, status});
}

}  // namespace

asio::awaitable<TokenResult> oauth_token_request(std::string token_url, FormPairs form,
                                                 HttpLimits limits) {
  auto endpoint = endpoint_of(token_url);
  if (!endpoint) {
    co_return std::unexpected(
        TokenError{std::string(kCouldNotReachSignIn) + endpoint.error().message, std::nullopt, 0});
  }
  // A placeholder that the try block or its handler replaces.
  core::Result<Answer> answer = core::fail("not sent");
  try {
    // The endpoint lives in this coroutine's frame, so the reference passed down stays valid until
    // the exchange ends. Exceptions are turned into an ordinary error here, which keeps the
    // promise not to throw.
    answer = co_await post_within(*endpoint, form_urlencode(form), limits);
  } catch (const std::exception& e) {
    answer = core::fail(core::ErrorKind::Network, e.what());
  }
  if (!answer) {
    co_return std::unexpected(
        TokenError{std::string(kCouldNotReachSignIn) + answer.error().message, std::nullopt, 0});
  }
  co_return read_token_answer(*answer);
}

std::string format_oauth_error(const TokenError& error) {
  // Status 0 means no HTTP answer, so there is no number to show. With status 400, "invalid_grant"
  // and the description "expired" become "invalid_grant (expired, HTTP 400)".
  if (error.status == 0) return error.error;
  if (!error.description || *error.description == error.error)
    return fmt::format("{} (HTTP {})", error.error, error.status);
  return fmt::format("{} ({}, HTTP {})", error.error, *error.description, error.status);
}

// Takes the part between the first two dots, or all that follows the first dot when there is no
// second. A text without a dot, undecodable base64, a payload that isn't a JSON object and a
// missing claim all give none.
std::optional<std::string> id_token_email(std::string_view id_token) {
  const auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos)
    payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // base64url without padding, read through the standard alphabet.
  std::string standard(payload);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  // The text is padded to a multiple of four by now: a payload of 6 characters gets two "=" signs.
  auto decoded = core::base64_decode(standard);
  if (!decoded) return std::nullopt;
  auto claims = core::parse_json(*decoded);
  if (!claims || !claims->is_object()) return std::nullopt;
  return text_member(*claims, "email");
}

OAuthCredential email_from_id_token(const TokenAnswer& answer, std::string client_id,
                                    const std::optional<OAuthCredential>& previous,
                                    std::uint64_t now_ms) {
  const auto after = [now_ms](std::uint64_t seconds) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing the room left avoids an overflow in the multiplication: a lifetime too long to
    // represent ends at the maximum and doesn't wrap round to a past time. With now_ms 1000, 5
    // seconds give 6000.
    if (seconds > (kMax - now_ms) / 1000) return kMax;
    return now_ms + seconds * 1000;
  };
  OAuthCredential c;
  c.client_id = std::move(client_id);
  c.access_token = answer.access_token;
  c.refresh_token = answer.refresh_token;
  // A server may leave out the refresh token when the old one stays valid; dropping it here would
  // force a new sign-in.
  if (!c.refresh_token && previous) c.refresh_token = previous->refresh_token;
  c.expires_at_ms = after(answer.expires_in.value_or(3600));
  c.scope = answer.scope ? *answer.scope : (previous ? previous->scope : std::string());
  if (answer.id_token) c.account = id_token_email(*answer.id_token);
  // Also covers an ID token that came without a readable e-mail.
  if (!c.account && previous) c.account = previous->account;
  if (answer.refresh_token_expires_in) {
    c.refresh_expires_at_ms = after(*answer.refresh_token_expires_in);
  } else if (!answer.refresh_token && previous) {
    // The old end is kept only along with the old refresh token. A new refresh token without a
    // stated lifetime gets no end, since the previous one belonged to the token it replaces.
    c.refresh_expires_at_ms = previous->refresh_expires_at_ms;
  }
  return c;
}

}  // namespace talvick::pipelines::auth
