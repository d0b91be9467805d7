// Every connection of the mail clients to a mail server: TCP, then TLS at once or after the
// protocol's STARTTLS exchange, with the server's certificate checked against the system's roots
// or against the one certificate the user chose. No login, command or message crosses the wire
// unencrypted; a server that skips or tampers with encryption is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>

#include "core/asio.h"
#include "pipelines/auth/mail_records.h"
#include "pipelines/engine/mail_port.h"

namespace talvick::pipelines::mailbox {

namespace asio = core::asio;
using engine::MailError;
using engine::MailErrorKind;
using std::chrono::milliseconds;

template <class T>
using MailOutcome = std::expected<T, MailError>;

[[nodiscard]] inline MailError mail_error(MailErrorKind kind, std::string message) {
  return MailError{kind, std::move(message)};
}

// A mail server of an account's settings.
using Server = auth::MailServer;

enum class MailProtocol : std::uint8_t { Imap, Smtp };

// Every time limit of the mail transport; tests shorten them.
struct MailLimits {
  milliseconds connect{20'000};          // name resolution and every TCP attempt
  milliseconds plain_read{30'000};       // each read before encryption
  milliseconds plain_exchange{60'000};   // the whole STARTTLS exchange
  milliseconds handshake{20'000};        // the TLS handshake
  milliseconds imap_step{60'000};        // greeting, capabilities, login, SELECT, LIST, SEARCH, …
  milliseconds imap_long{180'000};       // UID FETCH and APPEND
  milliseconds smtp_greeting{60'000};    // greeting and EHLO
  milliseconds smtp_auth{60'000};
  milliseconds smtp_transaction{60'000};
  milliseconds goodbye{5'000};           // QUIT and LOGOUT
  milliseconds idle{20'000};             // a cached session unused this long is closed
};

// What a caller adds to the roots the connector trusts, beside the system's and the endpoints
// table's extra CA (the test run's own, empty in the shipped program): nothing in the program.
struct TrustSettings {
  std::string extra_ca_pem;
};

using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;

struct VerifyState;

// An encrypted connection to a mail server. Dropping it closes the connection.
struct MailConnection {
  std::shared_ptr<VerifyState> verify;  // outlives the TLS session that refers to it
  std::unique_ptr<asio::ssl::context> context;
  std::unique_ptr<TlsStream> stream;
  bool via_starttls = false;  // the connector read the greeting and upgraded with STARTTLS
};

[[nodiscard]] asio::awaitable<MailOutcome<MailConnection>> connect_mail_tls(
    Server server, std::optional<std::string> pinned_der, MailProtocol protocol,
    MailLimits limits, TrustSettings trust);

// A time limit over the work that follows: when it passes, `on_fire` runs (it cancels the
// socket's operations) and `fired()` says so. Ends with the object. Single-threaded use: the
// work and the timer run on one strand.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, milliseconds limit,
           std::function<void()> on_fire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  [[nodiscard]] bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<asio::steady_timer> timer_;
};

// The stream before encryption, with what was received and not yet used.
struct PlainConnection {
  TcpSocket* socket = nullptr;
  std::string buffer;
  milliseconds read_limit{30'000};
};

struct SmtpReply {
  std::uint16_t code = 0;
  std::string text;  // the first line as received, without its CR LF
};

[[nodiscard]] asio::awaitable<MailOutcome<std::string>> read_plain_line(PlainConnection& c);
[[nodiscard]] asio::awaitable<MailOutcome<void>> write_plain(PlainConnection& c,
                                                             std::string_view bytes);
[[nodiscard]] asio::awaitable<MailOutcome<SmtpReply>> read_smtp_reply(PlainConnection& c);

// Whether the text is a DNS name (labels of letters, digits and hyphens) or an IP address.
[[nodiscard]] bool usable_server_name(std::string_view host);

}  // namespace talvick::pipelines::mailbox
