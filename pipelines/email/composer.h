// The one composer of outgoing mail: every step that sends, saves or forwards an email writes the
// message here (RFC 5322 with one text/plain part, or the sender's own multipart body after the
// header block), and the sender then puts Date and Message-ID in front. Also the small rules of
// replying and forwarding: the "Re: " and "Fwd: " subjects and the reply recipients.
//
// Header lines never pass 998 octets: a line over 78 characters is folded after a comma (address
// lists) or at a space; a run that cannot be broken and would pass 998 octets is written as
// encoded words. CR, LF and NUL are refused in every header value. Nothing here reaches the
// network or the disk; Message-IDs and boundaries take random bytes from the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/email/addresses.h"

namespace talvick::pipelines::email {

// The email a step wants to send, as the user or a template wrote it.
struct OutgoingEmail {
  std::string to;   // address list text
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body;         // the single text/plain part
  std::string in_reply_to;  // a Message-ID with its angle brackets
  std::string references;   // space-separated Message-IDs
  std::string from;         // empty: the transport puts in the account's own address
  bool auto_reply = false;
  friend bool operator==(const OutgoingEmail&, const OutgoingEmail&) = default;
};

// Bytes, or the sentence that says why the email can't be written.
using Composed = std::expected<std::string, std::string>;

inline constexpr std::size_t kSingleEmailRecipients = 50;
inline constexpr std::size_t kListEmailRecipients = 500;

// The trimmed value, or "{name} can't contain line breaks." for a value holding CR, LF or NUL.
[[nodiscard]] Composed text_header_line(std::string_view name, std::string_view value);
// The addresses of the value; "{name}: “{address}” isn't an email address." for the first bad one.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> address_header_line(
    std::string_view name, std::string_view value);
// An ASCII text as it is; any other text as RFC 2047 B words of at most 45 bytes each, joined
// with CRLF and a space.
[[nodiscard]] std::string encoded_word(std::string_view text);
// Standard base64 in 76-character lines joined by CRLF, without a line end after the last.
[[nodiscard]] std::string base64_wrapped(std::string_view bytes);

// The header block, ending with "MIME-Version: 1.0" CRLF; `limit` recipients at most (To, Cc and
// Bcc together). The Bcc line is part of the block: the SMTP sender drops it.
[[nodiscard]] Composed build_email_headers(const OutgoingEmail& email, std::size_t limit);
// The header block followed by the text part (UTF-8, base64).
[[nodiscard]] std::string append_text_part(std::string header_block, std::string_view body);
// Headers with the single-email limit, then the text part.
[[nodiscard]] Composed build_plain_email(const OutgoingEmail& email);

// "<32 hex digits@domain>": the sender's domain when it is plain letters, digits, "-" and ".",
// else the fallback domain.
[[nodiscard]] std::string new_message_id(std::string_view sender);
inline constexpr std::string_view kFallbackMessageIdDomain = "talvick.invalid";
// "From" (when the message has none), "Date" and "Message-ID" in front of the message.
[[nodiscard]] std::string finalize_email_message(std::string_view message, std::string_view sender,
                                                 std::int64_t now_ms, std::string_view message_id);
// "Thu, 07 Jan 2027 09:05:03 +0000".
[[nodiscard]] std::string email_date(std::int64_t ms);

[[nodiscard]] std::string reply_subject(std::string_view subject);
[[nodiscard]] std::string forward_subject(std::string_view subject);
// (To text, Cc text) of a reply to the email record.
[[nodiscard]] std::pair<std::string, std::string> reply_recipients(const core::Json& record,
                                                                   bool reply_all);
// The reply to the record: recipients, "Re:" subject, the rendered "body" setting, In-Reply-To
// and References.
[[nodiscard]] OutgoingEmail reply_headers(const core::Json& record, const core::Json& settings);
// "talvick-" and 24 random hexadecimal digits.
[[nodiscard]] std::string multipart_boundary();

// The forward: a multipart/mixed message whose first part is the email's text (the note) and
// whose second part is the raw message attached whole as "forwarded.eml".
[[nodiscard]] Composed build_forward_with_attachment(const OutgoingEmail& email,
                                                     std::string_view raw_message,
                                                     std::string_view boundary);

}  // namespace talvick::pipelines::email
