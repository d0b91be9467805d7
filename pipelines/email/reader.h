// The raw message reader: one Internet message (RFC 5322 with MIME), whole or only its header
// block, and what the caller knows of it, made into an email record (pipelines/email/record.h).
//
// GMime parses the message: MIME structure, transfer encodings, character sets, encoded words and
// RFC 2231 parameters. Which parts make the plain-text body, the HTML body and the attachments is
// our own walk over its tree (the rules of JMAP's bodyStructure), which looks at no more than 500
// parts and no deeper than 20 levels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::email {

// What a caller knows of a raw message beside its bytes.
struct RawMessageInfo {
  std::string account;  // the mailbox the record names (an email account: its own address)
  std::string folder;
  std::vector<std::string> flags;  // IMAP flags; for a JMAP email, made from its keywords
  std::uint32_t uid = 0;
  std::uint32_t uid_validity = 0;
  std::uint32_t size = 0;
  std::optional<std::int64_t> received_at;  // ms since 1970
};

inline constexpr std::size_t kMostParts = 500;
inline constexpr std::size_t kDeepestPart = 20;
// The longest record text, in characters, and what follows a longer one.
inline constexpr std::size_t kLongestText = 20'000;
inline constexpr std::string_view kCutNote = "[… cut: the message is longer]";

// The record of the message; never fails (an unreadable message gives empty message members).
[[nodiscard]] core::Json parse_raw_email(std::string_view raw, const RawMessageInfo& info);

// The record of a JMAP Email object (id, threadId, keywords, receivedAt and size are read) and
// its raw message or header block: `id` and `jmapId` are the email's id, no uid or uidValidity.
[[nodiscard]] core::Json email_record_from_raw(const core::Json& email, std::string_view raw,
                                               std::string_view folder, std::string_view account);

// The top-level header fields in message order as [{"name", "value"}], each value the raw field
// body read as UTF-8 (U+FFFD for broken bytes), unfolded: lines trimmed, empty ones dropped,
// joined with single spaces. An unreadable message gives an empty list.
[[nodiscard]] core::Json header_list(std::string_view raw);
// The values of every element named `name` (ASCII case ignored), in list order.
[[nodiscard]] std::vector<std::string> header_values(const core::Json& headers,
                                                     std::string_view name);

// One attached file: its name and its bytes (a text part's decoded bytes, untouched by any
// character-set conversion; an attached message whole, named "message.eml").
struct Attachment {
  std::string name;
  std::string mime_type;
  std::string bytes;
};
// The attachments in message order; an unreadable message gives none. Never fails.
[[nodiscard]] std::vector<Attachment> extract_attachments(std::string_view raw);

// The readable text of a record: the whole text when it has at most 20,000 characters, else its
// first 20,000, a line break and the cut note; and the first 200 characters of its words.
[[nodiscard]] std::string record_text(std::string_view text);
[[nodiscard]] std::string record_snippet(std::string_view text);

}  // namespace talvick::pipelines::email
