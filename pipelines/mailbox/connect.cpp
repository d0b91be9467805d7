/*
 * Turns a server's settings into a verified TLS stream, or into a typed error with a readable
 * message. connect_mail_tls runs its stages in a fixed order: trust setup, name resolution and
 * TCP, the optional plain-text STARTTLS exchange, then the handshake. The STARTTLS helpers share
 * one PlainConnection, whose buffer carries unread bytes from one read to the next and must be
 * empty before encryption begins. Deadlines stop slow stages by cancelling their I/O, so the code
 * asks fired() before it looks at the resulting error. VerifyState carries a pinned certificate
 * into OpenSSL's callback and the mismatch back out.
 */
#include "pipelines/mailbox/connect.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <mutex>

#include "core/certificate_reason.h"
#include "core/text.h"

#include "core/endpoints.h"
#include "core/tls.h"
#include "pipelines/mailbox/ascii.h"
#include "pipelines/mailbox/server_text.h"

namespace talvick::pipelines::mailbox {

namespace {

// Compared between reads, so it is not an exact cap: a buffer of 4096 bytes without CR LF still
// gets one more read of up to 1024.
constexpr std::size_t kPlainLineMax = 4096;
// Bounds the reply loops, so a server that keeps sending lines can't hold them open.
constexpr int kPlainLinesMax = 100;

constexpr std::string_view kTampering =
    "The server sent data before encryption started, which could be someone tampering with the "
    "connection. Talvick stopped.";

std::string starttls_refused(std::string_view line) {
  return fmt::format(
      "The server refused to encrypt the connection (STARTTLS): {}. Talvick never sends your "
      "password without encryption.",
      server_text(line));
}
std::string smtp_starttls_refused(std::string_view line) {
  return fmt::format(
      "The mail server refused to encrypt the connection (STARTTLS): {}. Talvick never sends "
      "your password without encryption.",
      server_text(line));
}

// Parses without resolving, so a DNS name gives false. The answer decides whether TLS matches the
// certificate by address or by name, and whether SNI is sent.
bool is_ip_address(std::string_view host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Deadlines

struct Deadline::State {
  // Cleared by the destructor. Cancelling can't recall a timer handler that is already queued, and
  // on_fire may refer to locals that are gone by then.
  bool alive = true;
  bool fired = false;
  std::function<void()> on_fire;
};

// The clock starts here, not at the first await. The handler holds its own share of the state, so
// it can still read the flags after the Deadline is destroyed.
Deadline::Deadline(const asio::any_io_executor& executor, milliseconds limit,
                   std::function<void()> on_fire)
    : state_(std::make_shared<State>()), timer_(std::make_unique<asio::steady_timer>(executor)) {
  state_->on_fire = std::move(on_fire);
  timer_->expires_after(limit);
  timer_->async_wait([state = state_](boost::system::error_code ec) {
    // An error code means the timer was cancelled; alive covers the handler that was queued before
    // the cancel.
    if (ec || !state->alive) return;
    // Set before on_fire runs, so the work it cancels finds fired() true when it resumes.
    state->fired = true;
    if (state->on_fire) state->on_fire();
  });
}

// Declare a Deadline after the objects its callback refers to: it is then destroyed first, and the
// callback can't run on dead references.
Deadline::~Deadline() {
  state_->alive = false;
  timer_->cancel();
}

bool Deadline::fired() const { return state_->fired; }

// ---------------------------------------------------------------------------------------------
// Before encryption

asio::awaitable<MailOutcome<std::string>> read_plain_line(PlainConnection& c) {
  for (;;) {
    auto at = c.buffer.find("\r\n");
    if (at != std::string::npos) {
      std::string line = core::valid_utf8(std::string_view(c.buffer).substr(0, at));
      c.buffer.erase(0, at + 2);
      co_return line;
    }
    if (c.buffer.size() > kPlainLineMax)
      co_return std::unexpected(mail_error(MailErrorKind::Encryption,
                                           "The server sent an over-long line before encryption."));
    std::array<char, 1024> block{};
    auto executor = co_await asio::this_coro::executor;
    // The limit is made anew in every round, so it bounds one read, not the whole line; the
    // caller's Deadline bounds the exchange.
    Deadline limit(executor, c.read_limit, [s = c.socket] {
      boost::system::error_code ignored;
      s->cancel(ignored);
    });
    auto [ec, n] = co_await c.socket->async_read_some(asio::buffer(block),
                                                      asio::as_tuple(asio::use_awaitable));
    // Comes before the error checks: the cancelled read ends with an error too, and would
    // otherwise be reported as a lost connection.
    if (limit.fired())
      co_return std::unexpected(mail_error(MailErrorKind::Connection, "The server stopped answering."));
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return std::unexpected(
          mail_error(MailErrorKind::Connection, "The server closed the connection."));
    if (ec)
      co_return std::unexpected(
          mail_error(MailErrorKind::Connection, fmt::format("Connection lost ({}).", ec.message())));
    c.buffer.append(block.data(), n);
  }
}

// async_write repeats partial writes until all bytes are out or an error occurs. The bytes are not
// copied, so they must stay valid until the await ends.
asio::awaitable<MailOutcome<void>> write_plain(PlainConnection& c, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(*c.socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec || n != bytes.size())
    co_return std::unexpected(mail_error(
        MailErrorKind::Connection,
        fmt::format("Connection lost ({}).", ec ? ec.message() : std::string("nothing written"))));
  co_return MailOutcome<void>{};
}

// Reads a reply of one or more lines. A hyphen after the three digits means more follow:
// "250-mail" continues and "250 OK" ends, as does a bare "250". The code comes from the last line
// and the text from the first; codes of the lines between are not compared.
asio::awaitable<MailOutcome<SmtpReply>> read_smtp_reply(PlainConnection& c) {
  SmtpReply reply;
  for (int count = 0;; ++count) {
    if (count == kPlainLinesMax)
      co_return std::unexpected(
          mail_error(MailErrorKind::Other, "The mail server's answer never ended."));
    auto line = co_await read_plain_line(c);
    if (!line) co_return std::unexpected(line.error());
    const std::string& l = *line;
    // The length test must come first, since it guards the three index reads. The casts matter
    // because isdigit is undefined for negative char values.
    bool digits = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                  std::isdigit(static_cast<unsigned char>(l[1])) &&
                  std::isdigit(static_cast<unsigned char>(l[2]));
    if (!digits)
      co_return std::unexpected(mail_error(
          MailErrorKind::Other, fmt::format("The mail server answered oddly: {}", server_text(l))));
    if (count == 0) reply.text = l;
    if (l.size() < 4 || l[3] != '-') {
      // Digits were checked above, so the result lies in 0 to 999 and fits: "220" gives 2*100 +
      // 2*10 + 0.
      reply.code = static_cast<std::uint16_t>((l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0'));
      co_return reply;
    }
  }
}

bool usable_server_name(std::string_view host) {
  if (host.empty()) return false;
  if (is_ip_address(host)) return true;
  if (host.size() > 253) return false;
  std::string_view h = host;
  // One trailing dot marks a fully qualified name and is accepted. A lone "." leaves an empty
  // string, which the loop then refuses as an empty label.
  if (h.back() == '.') h.remove_suffix(1);
  std::size_t start = 0;
  // The bound includes h.size() so that an empty last label is seen: "a.." becomes "a.", start
  // reaches 2, which equals the size, and the empty label is refused.
  while (start <= h.size()) {
    auto dot = h.find('.', start);
    auto label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char ch : label) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Certificates

struct VerifyState {
  std::optional<std::string> pinned;  // DER of the one certificate to accept
  // Set by the callback during the handshake, so that the connector can tell this failure from
  // other certificate errors.
  bool pinned_mismatch = false;
};

namespace {

// Takes the place of OpenSSL's whole chain check, so issuer, dates and host name play no part: the
// leaf must equal the pinned DER byte for byte. Runs only when state->pinned holds a value, as
// configure ensures.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<VerifyState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // With a null pointer here, i2d_X509 allocates the output itself, which is why it is released
  // below on both outcomes.
  unsigned char* der = nullptr;
  int len = leaf ? i2d_X509(leaf, &der) : -1;
  bool same = len > 0 && static_cast<std::size_t>(len) == state->pinned->size() &&
              std::memcmp(der, state->pinned->data(), state->pinned->size()) == 0;
  OPENSSL_free(der);
  if (same) return 1;
  state->pinned_mismatch = true;
  // Makes OpenSSL's verify result differ from OK, in addition to the failure returned.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// OpenSSL's reading of a server that answered the handshake in plain text (an IMAP or SMTP
// greeting on a port that expects STARTTLS, or no TLS at all): its "wrong version number".
bool plain_text_answer(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER;
}

// Reports the oldest queued error of this thread, then empties the queue so that leftovers aren't
// blamed on a later operation.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown reason";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Chooses between two ways of trust: the pinned certificate alone, or a chain to the roots plus
// the caller's and the endpoints table's extra CAs. The context keeps the raw address of state,
// which must therefore stay valid while the context can start handshakes.
MailOutcome<void> configure(asio::ssl::context& ctx, VerifyState& state,
                            const TrustSettings& trust) {
  SSL_CTX* raw = ctx.native_handle();
  if (auto st = core::apply_tls_config(raw); !st)
    return std::unexpected(mail_error(
        MailErrorKind::Connection, fmt::format("Encryption couldn't start ({}).", st.error().message)));
  // On a client, this mode ends the handshake when verification fails, instead of only recording
  // the result.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (state.pinned) {
    SSL_CTX_set_cert_verify_callback(raw, verify_pinned, &state);
    return {};
  }
  X509_STORE* roots = core::shared_trust_roots(trust.extra_ca_pem + core::endpoints()->test.extra_ca_pem);
  if (!roots)
    return std::unexpected(mail_error(
        MailErrorKind::Connection, fmt::format("Encryption couldn't start ({}).", openssl_reason())));
  SSL_CTX_set1_cert_store(raw, roots);
  // The set1 call took its own reference, so this gives up only ours; the context keeps the store.
  X509_STORE_free(roots);
  return {};
}

// The STARTTLS exchange of each protocol, on the plain connection.
asio::awaitable<MailOutcome<void>> imap_starttls(PlainConnection& plain) {
  auto greeting = co_await read_plain_line(plain);
  if (!greeting) co_return std::unexpected(greeting.error());
  // Upper case is for comparing only. Messages quote the line as it was received.
  std::string up = upper_ascii(*greeting);
  if (up.starts_with("* PREAUTH"))
    co_return std::unexpected(mail_error(
        MailErrorKind::Encryption,
        "The server logged in without encryption. Talvick won't use that connection."));
  if (!up.starts_with("* OK"))
    co_return std::unexpected(mail_error(
        MailErrorKind::Other, fmt::format("The server didn't greet: {}", server_text(*greeting))));
  if (auto w = co_await write_plain(plain, "F0 STARTTLS\r\n"); !w) co_return std::unexpected(w.error());
  for (int untagged = 0;; ++untagged) {
    if (untagged > kPlainLinesMax)
      co_return std::unexpected(
          mail_error(MailErrorKind::Other, "The mail server's answer never ended."));
    auto line = co_await read_plain_line(plain);
    if (!line) co_return std::unexpected(line.error());
    std::string l = upper_ascii(*line);
    // Untagged lines match neither test and are passed over. The tag F0 marks the answer to our
    // command, so a tagged reply other than OK, such as NO or BAD, is a refusal.
    if (l.starts_with("F0 OK")) co_return MailOutcome<void>{};
    if (l.starts_with("F0 "))
      co_return std::unexpected(mail_error(MailErrorKind::Encryption, starttls_refused(*line)));
  }
}

// Each command waits for its reply, because a reply left unread would be taken as the answer to
// the next command. Whether EHLO offers STARTTLS is not examined; the reply to the command itself
// decides.
asio::awaitable<MailOutcome<void>> smtp_starttls(PlainConnection& plain) {
  auto greeting = co_await read_smtp_reply(plain);
  if (!greeting) co_return std::unexpected(greeting.error());
  if (greeting->code == 421)
    co_return std::unexpected(mail_error(
        MailErrorKind::Busy, fmt::format("The mail server is busy: {}", server_text(greeting->text))));
  if (greeting->code != 220)
    co_return std::unexpected(
        mail_error(MailErrorKind::Other,
                   fmt::format("The mail server didn't greet: {}", server_text(greeting->text))));
  if (auto w = co_await write_plain(plain, "EHLO [127.0.0.1]\r\n"); !w)
    co_return std::unexpected(w.error());
  auto ehlo = co_await read_smtp_reply(plain);
  if (!ehlo) co_return std::unexpected(ehlo.error());
  if (ehlo->code != 250)
    co_return std::unexpected(mail_error(
        MailErrorKind::Other, fmt::format("The mail server refused EHLO: {}", server_text(ehlo->text))));
  if (auto w = co_await write_plain(plain, "STARTTLS\r\n"); !w) co_return std::unexpected(w.error());
  auto go = co_await read_smtp_reply(plain);
  if (!go) co_return std::unexpected(go.error());
  if (go->code != 220)
    co_return std::unexpected(mail_error(MailErrorKind::Encryption, smtp_starttls_refused(go->text)));
  co_return MailOutcome<void>{};
}

}  // namespace

asio::awaitable<MailOutcome<MailConnection>> connect_mail_tls(Server server,
                                                              std::optional<std::string> pinned_der,
                                                              MailProtocol protocol,
                                                              MailLimits limits,
                                                              TrustSettings trust) {
  auto executor = co_await asio::this_coro::executor;
  MailConnection conn;
  // Allocated on the heap so that its address, which OpenSSL may hold, doesn't change when conn is
  // moved to the caller.
  conn.verify = std::make_shared<VerifyState>();
  conn.verify->pinned = std::move(pinned_der);
  conn.context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  if (auto st = configure(*conn.context, *conn.verify, trust); !st)
    co_return std::unexpected(st.error());

  // TCP, every address in turn, within one limit.
  TcpSocket socket(executor);
  {
    asio::ip::tcp::resolver resolver(executor);
    // One limit covers both phases: cancelling ends a running resolution, and closing ends a
    // running connection attempt.
    Deadline limit(executor, limits.connect, [&] {
      resolver.cancel();
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [rec, results] = co_await resolver.async_resolve(server.host, std::to_string(server.port),
                                                          asio::as_tuple(asio::use_awaitable));
    std::string last_error = rec ? rec.message() : "could not resolve to any address";
    bool connected = false;
    if (!rec && !limit.fired()) {
      for (const auto& entry : results) {
        boost::system::error_code ignored;
        // Each attempt starts from a closed socket, so async_connect opens it for the address
        // family of this entry, IPv4 or IPv6.
        socket.close(ignored);
        auto [cec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        // Without this the loop would reopen the socket for the next address after time had run
        // out.
        if (limit.fired()) break;
        if (!cec) {
          connected = true;
          break;
        }
        last_error = cec.message();
      }
    }
    if (limit.fired())
      co_return std::unexpected(mail_error(
          MailErrorKind::Connection, fmt::format("{}:{} didn't answer.", server.host, server.port)));
    if (!connected)
      co_return std::unexpected(
          mail_error(MailErrorKind::Connection,
                     fmt::format("Can't reach {}:{} ({}).", server.host, server.port, last_error)));
  }
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  if (server.security == "startTls") {
    // The buffer lives through the whole exchange, so bytes that arrive behind the last reply are
    // still there for the check below.
    PlainConnection plain{&socket, {}, limits.plain_read};
    Deadline limit(executor, limits.plain_exchange, [&] {
      boost::system::error_code e;
      socket.cancel(e);
    });
    // (No co_await inside a conditional expression: g++ 12 destroys its result twice.)
    MailOutcome<void> exchanged;
    if (protocol == MailProtocol::Imap) {
      exchanged = co_await imap_starttls(plain);
    } else {
      exchanged = co_await smtp_starttls(plain);
    }
    // When this limit fires, the helper returns a "Connection lost" error from the cancelled
    // operation; testing the timer first gives the real cause.
    if (limit.fired())
      co_return std::unexpected(mail_error(MailErrorKind::Connection, "The server stopped answering."));
    if (!exchanged) co_return std::unexpected(exchanged.error());
    // Anything that came behind the acceptance was sent before encryption: refused.
    if (!plain.buffer.empty())
      co_return std::unexpected(mail_error(MailErrorKind::Encryption, std::string(kTampering)));
    // Bytes the server glued in the same moment may still be on their way: a short look at the
    // socket without waiting catches what has already arrived.
    std::size_t waiting = socket.available(ignored);
    if (waiting > 0)
      co_return std::unexpected(mail_error(MailErrorKind::Encryption, std::string(kTampering)));
    // Tells the caller that the greeting is used up. Servers don't greet again after STARTTLS, so
    // waiting for one would stall.
    conn.via_starttls = true;
  }

  if (!usable_server_name(server.host))
    co_return std::unexpected(mail_error(MailErrorKind::Other, "That server name can't be used."));

  // The socket moves into the stream here, so later code must reach it through conn.stream.
  conn.stream = std::make_unique<TlsStream>(std::move(socket), *conn.context);
  SSL* ssl = conn.stream->native_handle();
  // Must be set before the handshake, since SNI travels in the first message. Without a pin, the
  // expected name or address is also set for matching. With a pin, the name is only sent, to help
  // the server pick its certificate. SNI carries names only, so addresses are left out.
  if (!conn.verify->pinned) {
    if (is_ip_address(server.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, server.host.c_str());
      SSL_set1_host(ssl, server.host.c_str());
    }
  } else if (!is_ip_address(server.host)) {
    SSL_set_tlsext_host_name(ssl, server.host.c_str());
  }

  // The TLS stream has no cancel of its own, so the timer cancels the TCP socket beneath it.
  Deadline limit(executor, limits.handshake, [s = &conn.stream->lowest_layer()] {
    boost::system::error_code e;
    s->cancel(e);
  });
  auto [hec] = co_await conn.stream->async_handshake(asio::ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
  if (limit.fired())
    co_return std::unexpected(mail_error(MailErrorKind::Connection, "Encryption didn't start in time."));
  if (hec) {
    std::string reason;
    if (conn.verify->pinned_mismatch) {
      reason = "it isn't the certificate you chose";
    } else if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
      reason = core::certificate_reason(v);
    }
    // Stale entries could disturb later TLS calls on this thread. The tests below read the code
    // stored in hec, not this queue.
    ERR_clear_error();
    if (!reason.empty())
      co_return std::unexpected(mail_error(
          MailErrorKind::Certificate,
          fmt::format("The server's certificate isn't trusted ({}). Talvick doesn't connect to a "
                      "server it can't verify.",
                      reason)));
    std::string what = (hec == asio::error::eof || hec == asio::ssl::error::stream_truncated)
                           ? std::string("tls handshake eof")
                       : plain_text_answer(hec) ? std::string("the server didn't start encryption on that port")
                                                : hec.message();
    co_return std::unexpected(
        mail_error(MailErrorKind::Connection, fmt::format("Encryption couldn't start ({}).", what)));
  }
  co_return std::move(conn);
}

}  // namespace talvick::pipelines::mailbox
