// Gmail's Message resource (format=full) as the email record that Gmail steps pass on: the walk
// through its MIME part tree (the first plain and HTML texts, the attached files), the URL-safe
// base64 of its part data, and each text part's own character set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::nodes::google {

using core::Json;

// (label id, label name) in Gmail's order.
using LabelTable = std::vector<std::pair<std::string, std::string>>;

// The pairs of a labels answer's `labels` list; elements without a text id and name are skipped.
[[nodiscard]] LabelTable read_label_table(const Json& answer);

struct GmailParts {
  Json attachments = Json::array();  // {name, mimeType, size, attachmentId}, in walk order
  std::optional<std::string> plain;
  std::optional<std::string> html;
};

// The record of one message; never fails (a member of another type reads as empty).
[[nodiscard]] Json gmail_email_record(const Json& message, const LabelTable& labels,
                                      std::string_view account);

// Adds what `part` and its sub-parts hold, depth first.
void collect_gmail_parts(const Json& part, GmailParts& parts);

// Every `value` text of the headers named `name` (ASCII letters compared without case).
[[nodiscard]] std::vector<std::string> gmail_header_values(const Json& headers,
                                                           std::string_view name);

// A part body's `data` as UTF-8 text: decoded from base64url, then from `charset` (a Content-Type
// charset, through ICU; empty, UTF-8, US-ASCII or an unknown name read as UTF-8). Broken sequences
// become U+FFFD. None when the body has no text `data` or it doesn't decode.
[[nodiscard]] std::optional<std::string> decode_gmail_body(const Json& body,
                                                           std::string_view charset = {});

// The bytes of RFC 4648's URL-safe base64; the last group may lack its "=" padding. None for any
// other character, a one-character last group, or stray bits in a short last group.
[[nodiscard]] std::optional<std::string> decode_base64url(std::string_view text);

// The `charset` parameter of a Content-Type value (quotes removed), or empty.
[[nodiscard]] std::string content_type_charset(std::string_view content_type);

// Bytes in a named character set to UTF-8 through ICU; none when ICU doesn't know the name.
[[nodiscard]] std::optional<std::string> charset_to_utf8(std::string_view bytes,
                                                         std::string_view charset);

}  // namespace talvick::pipelines::nodes::google
