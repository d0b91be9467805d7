// SMTP submission: an authenticated session over the connector's encrypted stream, and the send
// job that submits one finished message on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mailbox/mail_settings.h"

namespace talvick::pipelines::mailbox {

// The encrypted stream as the SMTP layer reads it: a fixed prefix first (the greeting the
// connector already consumed before STARTTLS), then the server's bytes. Reads never mix the two.
class GreetingPrefixedStream {
 public:
  static constexpr std::string_view kStartTlsGreeting = "220 Talvick encrypted\r\n";

  GreetingPrefixedStream(MailConnection connection, std::string prefix);
  [[nodiscard]] asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer);
  [[nodiscard]] asio::awaitable<boost::system::error_code> write(std::string_view bytes);
  // Ends the TLS session and closes the connection; a connection already gone is ignored.
  [[nodiscard]] asio::awaitable<void> shutdown();
  [[nodiscard]] TcpSocket& socket() { return connection_.stream->next_layer(); }

 private:
  MailConnection connection_;
  std::string prefix_;
  std::size_t position_ = 0;
};

// A failure of the SMTP layer.
struct SmtpFailure {
  enum class Kind : std::uint8_t {
    Reply,     // a negative reply: `code` and its lines joined by LF
    Io,        // reading or writing failed
    Closed,    // the server closed the connection
    TimedOut,  // an I/O time-out
    Protocol,  // an answer that can't be read, an unexpected challenge, a refused envelope
  };
  Kind kind = Kind::Protocol;
  std::uint16_t code = 0;
  std::string text;
  // "transient error (454): …", "permanent error (554): …", or the failure's own text.
  [[nodiscard]] std::string description() const;
};

[[nodiscard]] MailError smtp_error(const SmtpFailure& failure, std::string_view context);

struct SmtpSession {
  std::unique_ptr<GreetingPrefixedStream> stream;
  std::string server_name;              // the first word of the EHLO reply
  std::vector<std::string> extensions;  // the EHLO reply's lines after the first, as written
  std::string buffer;
  MailLimits limits;

  [[nodiscard]] bool offers(std::string_view extension) const;
};

[[nodiscard]] asio::awaitable<MailOutcome<std::unique_ptr<SmtpSession>>> send_smtp(
    MailSettings settings, std::string password, std::optional<std::string> pinned_der,
    MailLimits limits, TrustSettings trust);

// QUIT (at most the goodbye limit, its answer ignored), then the connection closed.
[[nodiscard]] asio::awaitable<void> quit_smtp_session(std::unique_ptr<SmtpSession> session);

[[nodiscard]] asio::awaitable<MailOutcome<void>> send_mail_message(
    engine::mail::Send job, MailSettings settings, std::string password,
    std::optional<std::string> pinned_der, MailLimits limits, TrustSettings trust);

// The message as DATA carries it: every line ended by CR LF (a bare CR or LF becomes CR LF),
// lines that begin with a dot get another in front, then the final ".".
[[nodiscard]] std::string data_text(std::string_view message);

// Whether the text (already trimmed) can stand in the envelope.
[[nodiscard]] bool envelope_address(std::string_view text);

}  // namespace talvick::pipelines::mailbox
