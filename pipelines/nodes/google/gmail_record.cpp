/*
 * Turns a message from the Gmail API into the flat record that workflow steps read.
 * gmail_email_record collects the headers and walks the tree of parts, where each text body goes
 * from base64url to bytes and from its declared charset to UTF-8. Plain text is preferred, with
 * HTML converted to text as the fallback, and attached files are listed without being read. Label
 * ids are replaced by names from a table read beforehand by read_label_table. Missing or wrongly
 * typed fields become empty values instead of errors, so an odd message still gives a record.
 */
#include "pipelines/nodes/google/gmail_record.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>

#include "core/endpoints.h"
#include "core/text.h"
#include "pipelines/email/addresses.h"
#include "pipelines/email/automated.h"
#include "pipelines/email/html_text.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

// Counted in decoded characters, not bytes, so text in accented or non-Latin script isn't cut
// earlier than English.
constexpr std::size_t kMaxTextChars = 20000;

// A missing member, a member that isn't text and a parent that isn't an object all give an empty
// text, so callers needn't check the shape first.
std::string text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(name));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The name compared as Gmail's header names are: same length, ASCII letters without case.
bool header_name_is(const Json& header, std::string_view name) {
  if (!header.is_object()) return false;
  auto it = header.find("name");
  if (it == header.end() || !it->is_string()) return false;
  return core::iequals_ascii(it->get_ref<const std::string&>(), name);
}

Json header_list(const Json& part) {
  if (!part.is_object()) return Json::array();
  auto it = part.find("headers");
  return it != part.end() && it->is_array() ? *it : Json::array();
}

// The first header of that name decides, even when its value is not text.
std::string header(const Json& headers, std::string_view name) {
  for (const Json& h : headers) {
    if (!header_name_is(h, name)) continue;
    return text_member(h, "value");
  }
  return {};
}

// Covers the URL-safe alphabet only: "-" and "_" stand where plain base64 has "+" and "/", and
// those two give -1 like any other foreign character.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Gmail sends this time as a text of milliseconds. Whatever isn't wholly a number that fits gives
// 0: "12x", "-5" and an overflowing value alike.
std::uint64_t read_internal_date(const Json& value) {
  if (!value.is_string()) return 0;
  std::string_view text = value.get_ref<const std::string&>();
  // from_chars accepts no leading plus sign, so one is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += core::decode_utf8(text, i).second;
  return n;
}

}  // namespace

// Strict decoding: a character outside the alphabet, wrong padding or stray bits at the end reject
// the whole text instead of giving part of it. Padding may be left out. For example "TWE=" and
// "TWE" both give "Ma".
std::optional<std::string> decode_base64url(std::string_view text) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  // "=" only fills a short last group up to four characters.
  if (padding > 0 && (text.size() % 4 < 2 || text.size() % 4 + padding != 4)) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  std::size_t n = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    // Four characters of 6 bits make 24 bits, which is exactly three bytes.
    if (++n == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  switch (n) {
    case 0: break;
    // A lone character carries 6 bits, too few for a byte.
    case 1: return std::nullopt;
    case 2:
      // Two characters hold 12 bits, 8 of them data; the other 4 must be zero. "TQ" gives "M", but
      // "TR" is refused because its last bit is set.
      if ((acc & 0xF) != 0) return std::nullopt;
      out.push_back(static_cast<char>((acc >> 4) & 0xFF));
      break;
    case 3:
      // Three characters hold 18 bits for two bytes, so the 2 left over must be zero.
      if ((acc & 0x3) != 0) return std::nullopt;
      out.push_back(static_cast<char>((acc >> 10) & 0xFF));
      out.push_back(static_cast<char>((acc >> 2) & 0xFF));
      break;
  }
  return out;
}

// Looks only after the first semicolon, so the type itself is never taken for a parameter. For
// text/plain; format=flowed; charset="ISO-8859-1" it returns ISO-8859-1 without the quotes; with
// no charset it returns an empty text.
std::string content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = content_type.find(';', pos + 1);
    std::string_view param = core::trim(content_type.substr(pos + 1, next == content_type.npos ? content_type.npos : next - pos - 1));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        core::iequals_ascii(core::trim(param.substr(0, eq)), "charset")) {
      std::string_view value = core::trim(param.substr(eq + 1));
      // The length check keeps a single quote mark from counting as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    pos = next;
  }
  return {};
}

// Goes through UTF-16, because ICU converts each charset to that first. Returns nothing when ICU
// doesn't know the charset or a conversion fails, which lets decode_gmail_body fall back to
// reading the bytes as UTF-8.
std::optional<std::string> charset_to_utf8(std::string_view bytes, std::string_view charset) {
  // ICU wants a name that ends in a zero byte, which a string_view doesn't promise.
  const std::string name(charset);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &status),
                                                          &ucnv_close);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // Broken input becomes U+FFFD, as a browser shows it.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                      &status);
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t got = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()),
                              static_cast<int32_t>(wide.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
  // On overflow ICU still returns the full length needed, so one more pass with that size, plus
  // one unit for the terminator, is enough. The status must be reset first, since ICU functions do
  // nothing when handed a failed one.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    wide.assign(static_cast<std::size_t>(got) + 1, u'\0');
    status = U_ZERO_ERROR;
    got = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(wide.data()),
                        static_cast<int32_t>(wide.size()), bytes.data(),
                        static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<std::size_t>(got) * 3 + 4, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
                     reinterpret_cast<const UChar*>(wide.data()), got, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  // ICU's substitute for some sets is the control SUB (U+001A); the reader sees U+FFFD.
  std::string fixed;
  fixed.reserve(out.size());
  for (char c : out) {
    if (c == '\x1a') fixed += "\xEF\xBF\xBD";
    else fixed.push_back(c);
  }
  return fixed;
}

// Returns nothing only when the data is missing, isn't text or isn't valid base64url. A charset
// problem never loses the body.
std::optional<std::string> decode_gmail_body(const Json& body, std::string_view charset) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("data");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto bytes = decode_base64url(store::trim_unicode_space(it->get_ref<const std::string&>()));
  if (!bytes) return std::nullopt;
  const std::string_view cs = core::trim(charset);
  // UTF-8 needs no conversion, and US-ASCII is a subset of it, so these and an unnamed charset go
  // straight to the UTF-8 check below.
  if (!cs.empty() && !core::iequals_ascii(cs, "utf-8") && !core::iequals_ascii(cs, "utf8") &&
      !core::iequals_ascii(cs, "us-ascii")) {
    // An unknown charset name falls through to UTF-8 instead of dropping the text.
    if (auto text = charset_to_utf8(*bytes, cs)) return text;
  }
  return core::valid_utf8(*bytes);
}

// Unlike header, this keeps every value of a repeated header, in message order, and skips those
// that aren't text.
std::vector<std::string> gmail_header_values(const Json& headers, std::string_view name) {
  std::vector<std::string> values;
  if (!headers.is_array()) return values;
  for (const Json& h : headers) {
    if (!header_name_is(h, name)) continue;
    auto it = h.find("value");
    if (it != h.end() && it->is_string()) values.push_back(it->get<std::string>());
  }
  return values;
}

// Walks the tree depth first and adds to the same parts throughout, so the order of parts in the
// message decides which text is taken.
void collect_gmail_parts(const Json& part, GmailParts& parts) {
  if (!part.is_object()) return;
  const std::string mime_type = text_member(part, "mimeType");
  const std::string filename = text_member(part, "filename");
  auto body_it = part.find("body");
  const Json body = body_it != part.end() ? *body_it : Json();
  if (!filename.empty()) {
    // An attached file never gives the text and is not walked into.
    if (body.is_object()) {
      auto id = body.find("attachmentId");
      // A file without an attachment id isn't listed.
      if (id != body.end() && id->is_string()) {
        auto size = body.find("size");
        std::uint64_t bytes = 0;
        // The sign is checked before reading the size as unsigned, as -1 would otherwise become a
        // huge number; a negative size is recorded as 0.
        if (size != body.end() && size->is_number_integer() &&
            (size->is_number_unsigned() || size->get<std::int64_t>() >= 0)) {
          bytes = size->get<std::uint64_t>();
        }
        parts.attachments.push_back(Json{{"name", filename},
                                         {"mimeType", mime_type},
                                         {"size", bytes},
                                         {"attachmentId", id->get<std::string>()}});
      }
    }
    return;
  }
  if (mime_type == "text/html" || mime_type == "text/plain") {
    std::optional<std::string>& slot = mime_type == "text/html" ? parts.html : parts.plain;
    // The first part that decodes wins. A failed decode leaves the slot empty, so a later part of
    // the same type can still fill it.
    if (!slot) {
      slot = decode_gmail_body(body, content_type_charset(header(header_list(part), "Content-Type")));
    }
  }
  auto children = part.find("parts");
  if (children != part.end() && children->is_array()) {
    for (const Json& child : *children) collect_gmail_parts(child, parts);
  }
}

// Pairs each label id with its display name in the order of the answer. Entries lacking either one
// are skipped, and an answer of the wrong shape gives an empty table.
LabelTable read_label_table(const Json& answer) {
  LabelTable table;
  if (!answer.is_object()) return table;
  auto labels = answer.find("labels");
  if (labels == answer.end() || !labels->is_array()) return table;
  for (const Json& label : *labels) {
    if (!label.is_object()) continue;
    auto id = label.find("id");
    auto name = label.find("name");
    if (id == label.end() || name == label.end() || !id->is_string() || !name->is_string()) continue;
    table.emplace_back(id->get<std::string>(), name->get<std::string>());
  }
  return table;
}

Json gmail_email_record(const Json& message, const LabelTable& labels, std::string_view account) {
  const Json payload = message.is_object() && message.contains("payload") ? message["payload"] : Json();
  const Json headers = header_list(payload);

  GmailParts parts;
  collect_gmail_parts(payload, parts);
  std::string text;
  // Some mail carries a blank plain part beside the real HTML one, so plain text counts only if
  // something is left after trimming.
  if (parts.plain && !store::trim_unicode_space(*parts.plain).empty()) {
    text = *parts.plain;
  } else if (parts.html) {
    text = email::html_to_text(*parts.html);
  }
  // A text of exactly 20000 characters stays whole; one more and it is cut to 20000 with the note
  // added after them.
  if (count_chars(text) > kMaxTextChars) {
    text = core::truncate_chars(text, kMaxTextChars) + "\n[\u2026 cut: the message is longer]";
  }

  const std::string id = text_member(message, "id");
  const std::string from = header(headers, "From");
  const email::Mailbox sender = email::parse_mailbox(from);

  // Joins all values of both headers with commas, the Delivered-To ones first, since forwarding
  // can add several.
  std::string delivered;
  for (const char* name : {"Delivered-To", "X-Original-To"}) {
    for (const std::string& value : gmail_header_values(headers, name)) {
      if (!delivered.empty()) delivered += ", ";
      delivered += value;
    }
  }

  Json label_names = Json::array();
  bool unread = false;
  bool starred = false;
  if (message.is_object()) {
    auto ids = message.find("labelIds");
    if (ids != message.end() && ids->is_array()) {
      for (const Json& label : *ids) {
        if (!label.is_string()) continue;
        const std::string& lid = label.get_ref<const std::string&>();
        // Compared by id, not by display name, so these flags don't depend on the label table.
        unread = unread || lid == "UNREAD";
        starred = starred || lid == "STARRED";
        // A label missing from the table keeps its id as its name, so no label is lost.
        std::string name = lid;
        for (const auto& [known, known_name] : labels) {
          if (known == lid) {
            name = known_name;
            break;
          }
        }
        label_names.push_back(std::move(name));
      }
    }
  }

  std::string authuser;
  for (char c : account) {
    if (c == '@') authuser += "%40";
    else authuser.push_back(c);
  }

  Json record = Json::object();
  record["id"] = id;
  record["threadId"] = text_member(message, "threadId");
  record["account"] = std::string(account);
  record["from"] = from;
  record["fromName"] = sender.name;
  record["fromAddress"] = sender.address;
  record["replyTo"] = header(headers, "Reply-To");
  record["to"] = header(headers, "To");
  record["cc"] = header(headers, "Cc");
  record["deliveredTo"] = delivered;
  record["automated"] = email::automated_mail_reason(headers);
  record["subject"] = header(headers, "Subject");
  record["date"] = header(headers, "Date");
  record["receivedAt"] = read_internal_date(message.is_object() && message.contains("internalDate")
                                                ? message["internalDate"]
                                                : Json());
  record["snippet"] = text_member(message, "snippet");
  record["text"] = std::move(text);
  record["labels"] = std::move(label_names);
  record["unread"] = unread;
  record["starred"] = starred;
  // Must come before the next line, which moves the attachments out.
  record["hasAttachments"] = !parts.attachments.empty();
  record["attachments"] = std::move(parts.attachments);
  record["messageId"] = header(headers, "Message-ID");
  record["references"] = header(headers, "References");
  // Naming the account makes Gmail open the right mailbox in a browser signed in to several.
  record["link"] = core::endpoints()->gmail_web + "/mail/?authuser=" + authuser + "#all/" + id;
  return record;
}

}  // namespace talvick::pipelines::nodes::google
