/*
 * Submits one mail message over SMTP. send_mail_message checks the addresses, has send_smtp
 * connect, read the greeting, send EHLO and log in, then runs MAIL FROM, RCPT TO, DATA and the
 * body, and ends with QUIT unless the transaction timed out. Exchange does the talking on top of
 * GreetingPrefixedStream: line feeds reply, reply feeds command, and a Deadline from limit cancels
 * the socket when time runs out. Failures travel as SmtpFailure between these steps and become a
 * MailError through smtp_error.
 */
#include "pipelines/mailbox/smtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/crypto.h"
#include "pipelines/engine/host_services.h"
#include "pipelines/mailbox/server_text.h"

namespace talvick::pipelines::mailbox {

namespace {

constexpr std::string_view kStoppedAnswering = "The mail server stopped answering.";
constexpr std::string_view kMaybeSent =
    "The mail server stopped answering while sending, so the message may or may not have gone "
    "out. Check your Sent folder before sending it again.";
// These bound what a server can make the client read or answer: 100 lines in one reply, 64 KiB
// waiting without a CR LF, and four login prompts.
constexpr std::size_t kReplyLinesMax = 100;
constexpr std::size_t kReplyLineMax = 64 * 1024;
constexpr std::size_t kRecipientsMax = 100;
constexpr int kChallengesMax = 4;

using Failure = SmtpFailure;
template <class T>
using SmtpOutcome = std::expected<T, SmtpFailure>;

struct Reply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;  // the texts after the code and its separator
  // The range takes in 3xx, so 334 (login prompt) and 354 (send the message) count as positive
  // too; login and the DATA step test for those codes themselves.
  [[nodiscard]] bool positive() const { return code >= 200 && code < 400; }
  [[nodiscard]] std::string joined() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += "\n";
      out += lines[i];
    }
    return out;
  }
};

Failure io_failure(const boost::system::error_code& ec, bool timed_out) {
  // The flag is tested first because a read cancelled by the deadline ends with an ordinary
  // cancellation error, which would otherwise be reported as Io.
  if (timed_out) return {Failure::Kind::TimedOut, 0, "timed out"};
  // A server that drops the connection without ending TLS properly gives stream_truncated instead
  // of eof; both mean the connection was closed.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return {Failure::Kind::Closed, 0, "the server closed the connection"};
  return {Failure::Kind::Io, 0, ec.message()};
}

// Reads replies and writes commands on a session it only refers to, so the session must outlive
// it. Bytes read past the current line stay in the session's buffer, not here, so a later Exchange
// on the same session continues without losing input. All limits of one Exchange share a single
// time-out flag, and limit resets it, so hold one at a time.
class Exchange {
 public:
  explicit Exchange(SmtpSession& s) : s_(s) {}

  // Every read and write until the returned object ends falls under `limit`.
  std::unique_ptr<Deadline> limit(milliseconds d, asio::any_io_executor ex) {
    *timed_out_ = false;
    auto flag = timed_out_;
    auto* sock = &s_.stream->socket();
    // The callback owns a share of the flag but has only a bare pointer to the socket, so the
    // returned object must go before the stream does. Cancelling makes the pending read or write
    // finish with an error, which is what wakes the waiting coroutine.
    return std::make_unique<Deadline>(ex, d, [flag, sock] {
      *flag = true;
      boost::system::error_code ignored;
      sock->cancel(ignored);
    });
  }

  asio::awaitable<SmtpOutcome<std::string>> line() {
    std::array<char, 16 * 1024> block{};
    for (;;) {
      // The buffer is searched before reading, because one read may bring several lines:
      // "250-a\r\n250 b\r\n" serves two calls with a single read.
      auto at = s_.buffer.find("\r\n");
      if (at != std::string::npos) {
        std::string l = s_.buffer.substr(0, at);
        s_.buffer.erase(0, at + 2);
        co_return l;
      }
      if (s_.buffer.size() > kReplyLineMax)
        co_return std::unexpected(Failure{Failure::Kind::Protocol, 0, "the server sent an over-long line"});
      auto [ec, n] = co_await s_.stream->read_some(asio::buffer(block));
      if (ec) co_return std::unexpected(io_failure(ec, *timed_out_));
      if (n == 0) co_return std::unexpected(Failure{Failure::Kind::Closed, 0, "the server closed the connection"});
      s_.buffer.append(block.data(), n);
    }
  }

  asio::awaitable<SmtpOutcome<Reply>> reply() {
    Reply r;
    for (std::size_t count = 0;; ++count) {
      if (count == kReplyLinesMax)
        co_return std::unexpected(Failure{Failure::Kind::Protocol, 0, "the server's answer never ended"});
      auto l = co_await line();
      if (!l) co_return std::unexpected(l.error());
      const std::string& t = *l;
      if (t.size() < 3 || !std::all_of(t.begin(), t.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        co_return std::unexpected(
            Failure{Failure::Kind::Protocol, 0, "the server answered oddly: " + t});
      // A hyphen after the code announces another line: "250-SIZE 1000" continues, while "250 OK"
      // and a bare "250" end the reply. The text starts at index 4, so a bare code yields an empty
      // string.
      bool last = t.size() < 4 || t[3] != '-';
      r.lines.push_back(t.size() > 4 ? t.substr(4) : std::string());
      if (last) {
        // The last line's code stands for the whole reply; the codes of earlier lines aren't
        // compared with it. "250" gives 2*100 + 5*10 + 0 = 250.
        r.code = static_cast<std::uint16_t>((t[0] - '0') * 100 + (t[1] - '0') * 10 + (t[2] - '0'));
        co_return r;
      }
    }
  }

  asio::awaitable<SmtpOutcome<void>> send(std::string_view bytes) {
    auto ec = co_await s_.stream->write(bytes);
    if (ec) co_return std::unexpected(io_failure(ec, *timed_out_));
    co_return SmtpOutcome<void>{};
  }

  // A command and its reply, which must be positive.
  asio::awaitable<SmtpOutcome<Reply>> command(std::string_view line) {
    // send takes a view, and the joined string lives until this co_await is done, so the bytes
    // stay valid for the whole write.
    if (auto w = co_await send(std::string(line) + "\r\n"); !w) co_return std::unexpected(w.error());
    auto r = co_await reply();
    if (!r) co_return std::unexpected(r.error());
    if (!r->positive()) co_return std::unexpected(Failure{Failure::Kind::Reply, r->code, r->joined()});
    co_return std::move(*r);
  }

  [[nodiscard]] bool timed_out() const { return *timed_out_; }

 private:
  SmtpSession& s_;
  std::shared_ptr<bool> timed_out_ = std::make_shared<bool>(false);
};

bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
}

// Logs in with AUTH PLAIN, which sends everything in one command, or AUTH LOGIN, which answers the
// server's prompts one by one. Both then share the loop below, which reads until a reply other
// than 334 decides the outcome.
asio::awaitable<SmtpOutcome<void>> login(Exchange& x, const SmtpSession& s, const std::string& name,
                                         const std::string& password, bool use_plain) {
  SmtpOutcome<Reply> r;
  if (use_plain) {
    std::string sasl;
    // PLAIN is three fields parted by NUL bytes, the first (whom to act as) left empty: NUL, name,
    // NUL, password. The NULs are pushed as characters because a "\0" literal would append
    // nothing.
    sasl.push_back('\0');
    sasl += name;
    sasl.push_back('\0');
    sasl += password;
    if (auto w = co_await x.send("AUTH PLAIN " + core::base64_encode(sasl) + "\r\n"); !w)
      co_return std::unexpected(w.error());
  } else {
    if (auto w = co_await x.send("AUTH LOGIN\r\n"); !w) co_return std::unexpected(w.error());
  }
  for (int challenges = 0;; ++challenges) {
    r = co_await x.reply();
    if (!r) co_return std::unexpected(r.error());
    // 334 has to be caught here, since positive() would take it for a finished login. Any other
    // code leaves the loop and is judged after it: 235 passes, 535 becomes a Reply failure.
    if (r->code != 334) break;
    // PLAIN has already sent all it has, so a prompt after it is an error. LOGIN answers up to
    // four prompts and fails on the fifth.
    if (use_plain || challenges == kChallengesMax)
      co_return std::unexpected(Failure{Failure::Kind::Protocol, 0, "the server asked for more than a login"});
    // The prompt is decoded and lowercased, then searched for "user" or "pass", so "Username:" and
    // "User Name" both get the name, in whatever order the server asks. A prompt that can't be
    // decoded becomes empty, matches neither and ends the login.
    auto prompt = core::base64_decode(engine::trim_unicode_space(r->lines.empty() ? "" : r->lines[0]));
    std::string p = prompt ? *prompt : "";
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string answer;
    if (p.find("user") != std::string::npos) answer = name;
    else if (p.find("pass") != std::string::npos) answer = password;
    else co_return std::unexpected(Failure{Failure::Kind::Protocol, 0, "the server asked for something other than a name or password"});
    if (auto w = co_await x.send(core::base64_encode(answer) + "\r\n"); !w) co_return std::unexpected(w.error());
  }
  if (!r->positive()) co_return std::unexpected(Failure{Failure::Kind::Reply, r->code, r->joined()});
  (void)s;
  co_return SmtpOutcome<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

GreetingPrefixedStream::GreetingPrefixedStream(MailConnection connection, std::string prefix)
    : connection_(std::move(connection)), prefix_(std::move(prefix)) {}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> GreetingPrefixedStream::read_some(
    asio::mutable_buffer buffer) {
  // The prefix is handed out before the connection is touched, in pieces if the buffer is small,
  // and a read that returns prefix bytes returns nothing else.
  if (position_ < prefix_.size()) {
    std::size_t n = std::min(buffer.size(), prefix_.size() - position_);
    std::memcpy(buffer.data(), prefix_.data() + position_, n);
    position_ += n;
    co_return std::pair{boost::system::error_code{}, n};
  }
  auto [ec, n] = co_await connection_.stream->async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<boost::system::error_code> GreetingPrefixedStream::write(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(*connection_.stream, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (!ec && n != bytes.size()) ec = asio::error::broken_pipe;
  co_return ec;
}

asio::awaitable<void> GreetingPrefixedStream::shutdown() {
  auto [ec] = co_await connection_.stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // The close runs whether or not the TLS goodbye succeeded, so a server that is already gone
  // still has its connection released.
  boost::system::error_code ignored;
  connection_.stream->lowest_layer().close(ignored);
}

std::string SmtpFailure::description() const {
  if (kind == Kind::Reply)
    return fmt::format("{} error ({}): {}", code >= 500 ? "permanent" : "transient", code, text);
  return text;
}

MailError smtp_error(const SmtpFailure& failure, std::string_view context) {
  // The cleaner keeps only the first line, so a refusal of several lines shows its first:
  // "permanent error (550): no such user".
  std::string cleaned = server_text(failure.description());
  // Only three-digit codes from 100 up are sorted by code. A reply such as "099" falls through to
  // the Connection error at the end.
  if (failure.kind == SmtpFailure::Kind::Reply && failure.code >= 100 && failure.code <= 999) {
    switch (failure.code) {
      // These codes are temporary refusals and give Busy. 454 is among them, so a login that fails
      // for a passing reason isn't reported as a wrong password.
      case 421: case 450: case 451: case 452: case 454:
        return mail_error(MailErrorKind::Busy, fmt::format("{}: {}", context, cleaned));
      case 530: case 534: case 535:
        return mail_error(MailErrorKind::Auth,
                          "The mail server didn't accept the address and password for sending.");
      default:
        return mail_error(MailErrorKind::Other, fmt::format("{}: {}", context, cleaned));
    }
  }
  if (failure.kind == SmtpFailure::Kind::TimedOut)
    return mail_error(MailErrorKind::Connection, std::string(kStoppedAnswering));
  return mail_error(MailErrorKind::Connection, fmt::format("{}: {}", context, cleaned));
}

bool SmtpSession::offers(std::string_view extension) const {
  for (const auto& e : extensions) {
    // The added space keeps one name from matching the start of another: "SIZE" matches "SIZE" and
    // "SIZE 1000" but not "SIZES". Case matters.
    if (e == extension || e.starts_with(std::string(extension) + " ")) return true;
  }
  return false;
}

// Connects and returns a session that is logged in and ready for MAIL FROM; no message is sent
// here. The greeting with EHLO and the login each get a time limit of their own.
asio::awaitable<MailOutcome<std::unique_ptr<SmtpSession>>> send_smtp(
    MailSettings settings, std::string password, std::optional<std::string> pinned_der,
    MailLimits limits, TrustSettings trust) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = co_await connect_mail_tls(settings.smtp, std::move(pinned_der), MailProtocol::Smtp,
                                        limits, trust);
  if (!conn) co_return std::unexpected(conn.error());
  bool via = conn->via_starttls;
  auto session = std::make_unique<SmtpSession>();
  session->limits = limits;
  // After STARTTLS the server sends no second greeting, so the prefix supplies a 220 line and the
  // greeting read below works the same for both kinds of connection. Without STARTTLS the prefix
  // is empty and the server's own greeting is read.
  session->stream = std::make_unique<GreetingPrefixedStream>(
      std::move(*conn), via ? std::string(GreetingPrefixedStream::kStartTlsGreeting) : std::string());
  Exchange x(*session);

  {
    auto guard = x.limit(limits.smtp_greeting, executor);
    auto greeting = co_await x.reply();
    // A placeholder, replaced as soon as the greeting is accepted; its error is never reported,
    // because a failed greeting is looked at first.
    SmtpOutcome<Reply> ehlo = std::unexpected(Failure{});
    if (greeting && !greeting->positive())
      greeting = std::unexpected(Failure{Failure::Kind::Reply, greeting->code, greeting->joined()});
    if (greeting) ehlo = co_await x.command("EHLO [127.0.0.1]");
    auto failed = !greeting ? greeting.error() : (!ehlo ? ehlo.error() : Failure{});
    if (!greeting || !ehlo) {
      if (guard->fired())
        co_return std::unexpected(mail_error(MailErrorKind::Connection, std::string(kStoppedAnswering)));
      co_return std::unexpected(smtp_error(failed, "The mail server refused the connection"));
    }
    const auto& lines = ehlo->lines;
    if (!lines.empty()) session->server_name = lines[0].substr(0, lines[0].find(' '));
    session->extensions.assign(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
  }

  bool plain = false, login_mech = false;
  for (const auto& e : session->extensions) {
    if (!e.starts_with("AUTH ")) continue;
    // Splits the mechanisms at spaces: "AUTH PLAIN LOGIN" leaves "PLAIN LOGIN" and sets both
    // flags. When both are offered, PLAIN is used.
    std::string_view rest = std::string_view(e).substr(5);
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      auto mech = rest.substr(0, sp);
      if (mech == "PLAIN") plain = true;
      if (mech == "LOGIN") login_mech = true;
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  if (!plain && !login_mech)
    co_return std::unexpected(mail_error(
        MailErrorKind::Other, "The mail server doesn't offer a password login Talvick can use."));
  {
    auto guard = x.limit(limits.smtp_auth, executor);
    auto done = co_await login(x, *session, settings.smtp_login, password, plain);
    if (!done) {
      if (guard->fired())
        co_return std::unexpected(mail_error(MailErrorKind::Connection, std::string(kStoppedAnswering)));
      co_return std::unexpected(smtp_error(done.error(), "Logging in to send failed"));
    }
  }
  co_return std::move(session);
}

bool envelope_address(std::string_view text) {
  if (text.empty()) return false;
  // The bytes are read as unsigned so that UTF-8 passes; as signed values, those above 0x7F could
  // be negative and fail the first test. Spaces, CR, LF and angle brackets are refused because
  // they would end the address or the command line early.
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7F || c == '<' || c == '>') return false;
  }
  auto at = text.rfind('@');
  // The last @ needs something on both sides: in "a@b" it is at 1 and 2 < 3 passes, while "a@"
  // fails on 2 < 2 and "@b" on position 0.
  return at != std::string_view::npos && at > 0 && at + 1 < text.size();
}

std::string data_text(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // CR LF is taken as one line end; without this step it would come out as two.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    // An undoubled dot alone on a line would end the message early. "a\n.b" becomes
    // "a\r\n..b\r\n.\r\n", and the server removes the extra dot.
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = false;
  }
  // The last line is closed only if it is still open, so a message that already ends in a line
  // break gains no blank line. An empty message gives just ".\r\n".
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

// The checks that need no server come first, so a message with no recipients, too many, or a
// malformed address fails before any connection is made.
asio::awaitable<MailOutcome<void>> send_mail_message(engine::mail::Send job, MailSettings settings,
                                                     std::string password,
                                                     std::optional<std::string> pinned_der,
                                                     MailLimits limits, TrustSettings trust) {
  if (job.to.empty())
    co_return std::unexpected(mail_error(MailErrorKind::Other, "The message has no recipients."));
  if (job.to.size() > kRecipientsMax)
    co_return std::unexpected(mail_error(
        MailErrorKind::Other, fmt::format("At most {} recipients per message.", kRecipientsMax)));
  auto address = [](const std::string& text) -> MailOutcome<std::string> {
    std::string t(engine::trim_unicode_space(text));
    if (!envelope_address(t))
      return std::unexpected(mail_error(
          MailErrorKind::Other, fmt::format("“{}” isn't an email address.", server_text(text))));
    return t;
  };
  auto from = address(job.from);
  if (!from) co_return std::unexpected(from.error());
  std::vector<std::string> to;
  for (const auto& r : job.to) {
    auto a = address(r);
    if (!a) co_return std::unexpected(a.error());
    to.push_back(std::move(*a));
  }

  auto session = co_await send_smtp(std::move(settings), std::move(password), std::move(pinned_der),
                                    limits, trust);
  if (!session) co_return std::unexpected(session.error());
  auto executor = co_await asio::this_coro::executor;
  Exchange x(**session);

  std::optional<MailError> outcome;
  bool timed_out = false;
  {
    auto guard = x.limit(limits.smtp_transaction, executor);
    // Both needs are worked out before MAIL FROM, so a server lacking the extension is left with
    // no transaction begun. An "é" in an address calls for SMTPUTF8, one in the message for
    // 8BITMIME.
    bool utf8 = has_non_ascii(*from) ||
                std::any_of(to.begin(), to.end(), [](const auto& a) { return has_non_ascii(a); });
    bool eight_bit = has_non_ascii(job.message);
    if (utf8 && !(*session)->offers("SMTPUTF8")) {
      outcome = mail_error(MailErrorKind::Other,
                           "The mail server can't take addresses outside ASCII (it lacks SMTPUTF8), "
                           "so nothing was sent.");
    } else if (eight_bit && !(*session)->offers("8BITMIME")) {
      outcome = mail_error(MailErrorKind::Other,
                           "The mail server can't take this message's 8-bit text (it lacks "
                           "8BITMIME), so nothing was sent.");
    } else {
      std::string mail_from = "MAIL FROM:<" + *from + ">";
      if (utf8) mail_from += " SMTPUTF8";
      if (eight_bit) mail_from += " BODY=8BITMIME";
      SmtpOutcome<Reply> step = co_await x.command(mail_from);
      // The first refused recipient stops the loop, and DATA is then skipped. If the second of
      // three gets a 550, the message goes to nobody, not even to the first, who was accepted.
      for (std::size_t i = 0; step && i < to.size(); ++i) step = co_await x.command("RCPT TO:<" + to[i] + ">");
      if (step) {
        step = co_await x.command("DATA");
        // command lets any 2xx or 3xx through, but only 354 invites the message; after another
        // code the text would be read as commands.
        if (step && step->code != 354)
          step = std::unexpected(Failure{Failure::Kind::Protocol, 0, "the server didn't ask for the message"});
      }
      if (step) {
        if (auto w = co_await x.send(data_text(job.message)); !w) {
          step = std::unexpected(w.error());
        } else {
          step = co_await x.reply();
          if (step && !step->positive())
            step = std::unexpected(Failure{Failure::Kind::Reply, step->code, step->joined()});
        }
      }
      if (guard->fired()) {
        timed_out = true;
      } else if (!step) {
        auto e = smtp_error(step.error(), "The mail server didn't accept the message");
        // Once the message is on its way, a broken connection can't show whether the server took
        // it, so a Connection error becomes the text that asks the user to check the Sent folder.
        // Refusals with a code keep their own kind and text.
        outcome = e.kind == MailErrorKind::Connection ? mail_error(MailErrorKind::Other, std::string(kMaybeSent)) : e;
      }
    }
  }
  // A timed-out session is dropped without QUIT: the write may have stopped inside the message,
  // where the server would take QUIT for more text.
  if (timed_out) co_return std::unexpected(mail_error(MailErrorKind::Other, std::string(kMaybeSent)));
  co_await quit_smtp_session(std::move(*session));
  // The outcome was settled before QUIT, so a failed goodbye doesn't turn an accepted message into
  // an error.
  if (outcome) co_return std::unexpected(*outcome);
  co_return MailOutcome<void>{};
}

// Takes ownership, so the session ends with this call. The reply to QUIT is ignored, and the
// shutdown follows even when the command failed.
asio::awaitable<void> quit_smtp_session(std::unique_ptr<SmtpSession> session) {
  auto executor = co_await asio::this_coro::executor;
  Exchange x(*session);
  auto guard = x.limit(session->limits.goodbye, executor);
  (void)co_await x.command("QUIT");
  co_await session->stream->shutdown();
}

}  // namespace talvick::pipelines::mailbox
