// The IMAP protocol layer over an encrypted connection: reads whole responses, writes tagged
// commands with their literals, runs continuation exchanges, and reports failures in four kinds
// that `imap_error` turns into sentences.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mailbox/connect.h"
#include "pipelines/mailbox/imap_parser.h"
#include "pipelines/mailbox/imap_writer.h"

namespace talvick::pipelines::mailbox {

// What a literal may hold: a message or header item of a fetch, or anything else.
inline constexpr std::size_t kMessageLiteralMax = 40u << 20;
inline constexpr std::size_t kOtherLiteralMax = 1u << 20;
// What the answers to one command may hold in memory together: one whole message of the
// largest size and room beside it. Values count at their size in memory, not on the wire.
inline constexpr std::size_t kAnswerMax = 64u << 20;

struct ImapFailure {
  enum class Kind : std::uint8_t {
    Io,        // a read or write failed: `text` is the system's description
    Closed,    // the server closed the connection
    Refused,   // a NO or BAD completion: `text` is the server's words (`refusal_text`)
    Protocol,  // an answer that can't be read, an unexpected continuation, a refused argument
    TimedOut,  // the step's time limit passed
  };
  Kind kind = Kind::Protocol;
  std::string text;
  std::string status;  // Refused: "NO" or "BAD"
  std::string code;    // Refused: the response code's atom, upper-cased, or empty
  bool unsent = false;  // the command never went out whole: writing it failed
};

template <class T>
using ImapOutcome = std::expected<T, ImapFailure>;

// A failure of the layer as the user reads it, with `context` before a refusal's report.
[[nodiscard]] MailError imap_error(const ImapFailure& failure, std::string_view context);
// The same, with `unsent_context` for a command that never went out.
[[nodiscard]] MailError imap_error(const ImapFailure& failure, std::string_view unsent_context,
                                   std::string_view context);

class ImapConnection {
 public:
  explicit ImapConnection(MailConnection connection);
  ImapConnection(ImapConnection&&) = default;
  ImapConnection& operator=(ImapConnection&&) = default;

  // One response, whatever it is. `max_literal` bounds each literal in it.
  [[nodiscard]] asio::awaitable<ImapOutcome<ImapResponse>> read_response(
      std::size_t max_literal = kOtherLiteralMax);
  // Writes the bytes as they are (the connector's and the login's own untagged lines).
  [[nodiscard]] asio::awaitable<ImapOutcome<void>> write_raw(std::string_view bytes);

  // Runs one tagged command: writes it (each literal after the server's continuation request),
  // reads until its tagged completion and answers the untagged responses on the way. A NO or
  // BAD completion is a Refused failure. `continuation_reply`: the line that answers every
  // continuation request not asked for by a literal (AUTHENTICATE); without one such a request
  // is a protocol failure.
  [[nodiscard]] asio::awaitable<ImapOutcome<std::vector<ImapResponse>>> run(
      const ImapCommand& command, std::size_t max_literal = kOtherLiteralMax,
      std::optional<std::string> continuation_reply = std::nullopt);

  // A time limit over the following reads and writes, ended with the returned object; when it
  // passes the pending operation ends with TimedOut.
  [[nodiscard]] std::unique_ptr<Deadline> limit(milliseconds duration);

  // Ends the TLS session and closes the connection, within the limit; never fails.
  [[nodiscard]] asio::awaitable<void> close(milliseconds limit);

  // Whether a read or write failed, timed out, or read something it couldn't parse: what the
  // server still sends can't be matched to commands any more, so the connection is done.
  [[nodiscard]] bool broken() const { return broken_; }

  [[nodiscard]] Tagger& tagger() { return tagger_; }
  [[nodiscard]] std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  [[nodiscard]] ImapFailure io_failure(const boost::system::error_code& ec) const;
  // One read from the server onto the end of the buffer.
  [[nodiscard]] asio::awaitable<ImapOutcome<void>> read_more(std::span<char> block);
  // Records a failure that leaves the connection unusable and hands it on.
  [[nodiscard]] ImapFailure broke(ImapFailure failure);

  MailConnection conn_;
  Tagger tagger_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::size_t answer_budget_ = kAnswerMax;  // what the current command's answers may still take
  bool broken_ = false;
  std::shared_ptr<bool> timed_out_ = std::make_shared<bool>(false);
};

}  // namespace talvick::pipelines::mailbox
