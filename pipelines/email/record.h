// The email record: the item every mail trigger passes on (email accounts, Fastmail, Gmail and
// Outlook alike), a JSON object whose members stand in ascending byte order of their names, and
// the trigger filters checked against it.
//
// Members of every record: account, attachments ([{mimeType, name, part, size}]), automated,
// cc, date, deliveredTo, folder, from, fromAddress, fromName, hasAttachments, id, inReplyTo,
// labels, link, messageId, receivedAt, references, replyTo, size, snippet, starred, subject,
// text, threadId, to, unread; IMAP records add uid and uidValidity, JMAP records jmapId.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::pipelines::email {

// Messages over this size are never read whole (40 MiB).
inline constexpr std::uint64_t kLargestReadMessage = 41'943'040;

// A mail trigger's filters.
struct MailFilter {
  std::string from;     // sender patterns; empty: every sender
  std::string ignore;   // sender patterns to leave out; empty: none
  std::string subject;  // trimmed and lower-cased; empty: any subject
  bool has_attachment = false;
  bool unread_only = false;
};

// The filters from a trigger's settings: "from" and "ignore" as written, "subject" trimmed and
// lower-cased, "hasAttachment" and "unreadOnly" when they are true booleans.
[[nodiscard]] MailFilter read_mail_filter(const core::Json& settings);

// The sender, subject and unread checks (the attachment filter is the trigger's, after the
// whole message was read).
[[nodiscard]] bool mail_filter_accepts(const MailFilter& filter, const core::Json& record);
[[nodiscard]] bool sender_filters_accept(std::string_view from, std::string_view ignore,
                                         const core::Json& record);
// `patterns` must already be lower-case.
[[nodiscard]] bool sender_matches(std::string_view patterns, const core::Json& record);
// Whether the trimmed address (ASCII case ignored) is among the record's "to", "cc" and
// "deliveredTo" addresses; never for an empty address.
[[nodiscard]] bool sent_to_matches(const core::Json& record, std::string_view address);

// "[This email is too big to read here ({} MB).]" for a message of `size` bytes.
[[nodiscard]] std::string too_big_text(std::uint64_t size);
// Makes a record read from a header block alone the record of a message too big to read.
void mark_header_only(core::Json& record, std::uint64_t size);

}  // namespace talvick::pipelines::email
