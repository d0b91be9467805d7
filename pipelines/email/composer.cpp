#include "pipelines/email/composer.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/random.h"
#include "core/text.h"
#include "pipelines/email/text_util.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::email {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kFoldAt = 78;
constexpr std::size_t kLongestLine = 998;

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// "Name: a, b, c" CRLF, folded after a comma where the line would pass 78 characters.
std::string address_line(std::string_view name, const std::vector<std::string>& addresses) {
  std::string out = std::string(name) + ": ";
  std::size_t line = out.size();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto& a = addresses[i];
    if (i > 0) {
      if (line + 2 + a.size() > kFoldAt) {
        out += ",\r\n ";
        line = 1;
      } else {
        out += ", ";
        line += 2;
      }
    }
    out += a;
    line += a.size();
  }
  return out + std::string(kCrlf);
}

// "Name: value" CRLF, folded at spaces where the line would pass 78 characters; none when a run
// without a space would still pass 998 octets.
std::optional<std::string> text_line(std::string_view name, std::string_view value) {
  std::string out = std::string(name) + ": ";
  if (out.size() + value.size() <= kFoldAt) return out + std::string(value) + std::string(kCrlf);
  std::size_t line = out.size();
  std::size_t i = 0;
  bool first = true;
  while (i < value.size()) {
    // A word and the spaces before it.
    std::size_t start = i;
    while (i < value.size() && value[i] == ' ') ++i;
    while (i < value.size() && value[i] != ' ') ++i;
    std::string_view piece = value.substr(start, i - start);
    if (!first && line + piece.size() > kFoldAt && piece.front() == ' ') {
      out += kCrlf;
      line = 0;
    }
    out += piece;
    line += piece.size();
    if (line > kLongestLine) return std::nullopt;
    first = false;
  }
  return out + std::string(kCrlf);
}

std::string text_of(const core::Json& record, std::string_view key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}


void days_to_civil(std::int64_t days, int& y, unsigned& m, unsigned& d) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

}  // namespace

Composed text_header_line(std::string_view name, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::unexpected(fmt::format("{} can't contain line breaks.", name));
  return std::string(trim_unicode(value));
}

std::expected<std::vector<std::string>, std::string> address_header_line(std::string_view name,
                                                                         std::string_view value) {
  auto text = text_header_line(name, value);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::vector<std::string>{};
  auto list = parse_address_list(*text);
  for (const auto& a : list) {
    // An address that would make a line of its own pass 998 octets can't be written.
    if (!is_email_address(a) || a.size() > kLongestLine - name.size() - 4)
      return std::unexpected(fmt::format("{}: {} isn't an email address.", name, core::curly_quoted(a)));
  }
  return list;
}

std::string encoded_word(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::vector<std::string> chunks(1);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = core::decode_utf8(text, i).second;
    if (chunks.back().size() + n > 45) chunks.emplace_back();
    chunks.back().append(text.substr(i, n));
    i += n;
  }
  std::string out;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (k > 0) out += "\r\n ";
    out += "=?UTF-8?B?" + core::base64_encode(chunks[k]) + "?=";
  }
  return out;
}

std::string base64_wrapped(std::string_view bytes) {
  const std::string b64 = core::base64_encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 76 * 2);
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    if (i > 0) out += kCrlf;
    out.append(b64, i, 76);
  }
  return out;
}

Composed build_email_headers(const OutgoingEmail& email, std::size_t limit) {
  auto to = address_header_line("To", email.to);
  if (!to) return std::unexpected(to.error());
  auto cc = address_header_line("Cc", email.cc);
  if (!cc) return std::unexpected(cc.error());
  auto bcc = address_header_line("Bcc", email.bcc);
  if (!bcc) return std::unexpected(bcc.error());
  const std::size_t count = to->size() + cc->size() + bcc->size();
  if (count == 0) return std::unexpected("The email has no recipient. Fill in To.");
  if (count > limit)
    return std::unexpected(
        fmt::format("The email has {} recipients; Talvick sends to at most {}.", count, limit));
  auto subject = text_header_line("Subject", email.subject);
  if (!subject) return subject;

  std::string out;
  if (!to->empty()) out += address_line("To", *to);
  else if (cc->empty()) out += "To: undisclosed-recipients:;\r\n";
  if (!cc->empty()) out += address_line("Cc", *cc);
  if (!bcc->empty()) out += address_line("Bcc", *bcc);
  if (subject->empty()) {
    out += "Subject: \r\n";
  } else if (!is_ascii(*subject)) {
    out += "Subject: " + encoded_word(*subject) + std::string(kCrlf);
  } else if (auto line = text_line("Subject", *subject)) {
    out += *line;
  } else {
    // A run too long for one line: encoded words cut it.
    std::string words;
    const std::string& s = *subject;
    for (std::size_t i = 0; i < s.size(); i += 45) {
      if (i > 0) words += "\r\n ";
      words += "=?UTF-8?B?" + core::base64_encode(s.substr(i, 45)) + "?=";
    }
    out += "Subject: " + words + std::string(kCrlf);
  }
  auto in_reply_to = text_header_line("In-Reply-To", email.in_reply_to);
  if (!in_reply_to) return in_reply_to;
  if (!in_reply_to->empty()) {
    auto references = text_header_line("References", email.references);
    if (!references) return references;
    const std::string chain =
        references->empty() ? *in_reply_to : *references + " " + *in_reply_to;
    auto irt = text_line("In-Reply-To", *in_reply_to);
    auto refs = text_line("References", chain);
    if (!irt) return std::unexpected("In-Reply-To is too long for an email header.");
    if (!refs) return std::unexpected("References is too long for an email header.");
    out += *irt + *refs;
  }
  auto from = address_header_line("From", email.from);
  if (!from) return std::unexpected(from.error());
  if (from->size() > 1) return std::unexpected("From can have only one address.");
  if (from->size() == 1) out += "From: " + from->front() + std::string(kCrlf);
  if (email.auto_reply) out += "Auto-Submitted: auto-replied\r\nX-Auto-Response-Suppress: All\r\n";
  out += "MIME-Version: 1.0\r\n";
  return out;
}

std::string append_text_part(std::string header_block, std::string_view body) {
  header_block += "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
  header_block += "Content-Transfer-Encoding: base64\r\n\r\n";
  header_block += base64_wrapped(body);
  header_block += kCrlf;
  return header_block;
}

Composed build_plain_email(const OutgoingEmail& email) {
  auto headers = build_email_headers(email, kSingleEmailRecipients);
  if (!headers) return headers;
  return append_text_part(std::move(*headers), email.body);
}

std::string new_message_id(std::string_view sender) {
  std::string domain;
  if (const auto at = sender.rfind('@'); at != std::string_view::npos)
    domain = std::string(trim_unicode(sender.substr(at + 1)));
  bool plain = !domain.empty();
  for (char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) plain = false;
  }
  if (!plain) domain = std::string(kFallbackMessageIdDomain);
  return "<" + core::random_hex(16) + "@" + domain + ">";
}

std::string email_date(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  if (ms % 1000 < 0) --seconds;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int y = 0;
  unsigned m = 0, d = 0;
  days_to_civil(days, y, m, d);
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday], d,
                     kMonths[m - 1], y, rest / 3600, rest / 60 % 60, rest % 60);
}

std::string finalize_email_message(std::string_view message, std::string_view sender,
                                   std::int64_t now_ms, std::string_view message_id) {
  const auto end = message.find("\r\n\r\n");
  const std::string header = core::valid_utf8(message.substr(0, end));
  bool has_from = false;
  std::size_t start = 0;
  while (start <= header.size() && !has_from) {
    auto nl = header.find('\n', start);
    if (nl == std::string::npos) nl = header.size();
    const std::string_view line = std::string_view(header).substr(start, nl - start);
    has_from = line.size() >= 5 && ascii_lower(line.substr(0, 5)) == "from:";
    start = nl + 1;
  }
  std::string out;
  out.reserve(message.size() + 128);
  if (!has_from) out += "From: " + std::string(sender) + std::string(kCrlf);
  out += "Date: " + email_date(now_ms) + std::string(kCrlf);
  out += "Message-ID: " + std::string(message_id) + std::string(kCrlf);
  out += message;
  return out;
}

std::string reply_subject(std::string_view subject) {
  const auto s = trim_unicode(subject);
  if (s.size() >= 3 && ascii_lower(s.substr(0, 3)) == "re:") return std::string(s);
  return "Re: " + std::string(s);
}

std::string forward_subject(std::string_view subject) {
  const auto s = trim_unicode(subject);
  const std::string lower = ascii_lower(s);
  if (lower.starts_with("fwd:") || lower.starts_with("fw:")) return std::string(s);
  return "Fwd: " + std::string(s);
}

std::pair<std::string, std::string> reply_recipients(const core::Json& record, bool reply_all) {
  const std::string own = ascii_lower(text_of(record, "account"));
  auto main = parse_address_list(text_of(record, "replyTo"));
  if (main.empty()) main = parse_address_list(text_of(record, "from"));
  std::string cc;
  if (reply_all) {
    std::vector<std::string> taken;
    for (const auto& a : main) taken.push_back(ascii_lower(a));
    std::vector<std::string> kept;
    auto consider = [&](const std::string& a) {
      const std::string lower = ascii_lower(a);
      if (lower == own) return;
      for (const auto& t : taken)
        if (t == lower) return;
      taken.push_back(lower);
      kept.push_back(a);
    };
    for (const auto& a : parse_address_list(text_of(record, "to"))) consider(a);
    for (const auto& a : parse_address_list(text_of(record, "cc"))) consider(a);
    cc = comma_joined(kept);
  }
  return {comma_joined(main), cc};
}

OutgoingEmail reply_headers(const core::Json& record, const core::Json& settings) {
  bool reply_all = false;
  if (settings.is_object()) {
    auto it = settings.find("replyAll");
    if (it != settings.end() && it->is_boolean()) reply_all = it->get<bool>();
  }
  OutgoingEmail e;
  std::tie(e.to, e.cc) = reply_recipients(record, reply_all);
  e.subject = reply_subject(text_of(record, "subject"));
  e.body = store::render_template(text_of(settings, "body"), record);
  e.in_reply_to = text_of(record, "messageId");
  e.references = text_of(record, "references");
  return e;
}

std::string multipart_boundary() { return "talvick-" + core::random_hex(12); }

Composed build_forward_with_attachment(const OutgoingEmail& email, std::string_view raw_message,
                                       std::string_view boundary) {
  auto headers = build_email_headers(email, kSingleEmailRecipients);
  if (!headers) return headers;
  std::string out = std::move(*headers);
  out += fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n\r\n", boundary);
  out += fmt::format("--{}\r\n", boundary);
  out = append_text_part(std::move(out), email.body);
  out += fmt::format("--{}\r\n", boundary);
  // A message part may only be sent as it is (7bit or 8bit), so its lines get CRLF ends; one
  // whose lines are too long for mail travels base64-encoded as a plain file instead.
  std::string body;
  body.reserve(raw_message.size() + raw_message.size() / 32);
  bool fits = true;
  bool ascii = true;
  std::size_t line = 0;
  for (std::size_t i = 0; i < raw_message.size(); ++i) {
    const char c = raw_message[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < raw_message.size() && raw_message[i + 1] == '\n') ++i;
      body += kCrlf;
      line = 0;
      continue;
    }
    if (c == '\0') fits = false;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    body.push_back(c);
    if (++line > kLongestLine) fits = false;
  }
  if (!body.ends_with(kCrlf)) body += kCrlf;
  if (fits) {
    out += "Content-Type: message/rfc822; name=\"forwarded.eml\"\r\n";
    out += "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n";
    out += ascii ? "Content-Transfer-Encoding: 7bit\r\n\r\n" : "Content-Transfer-Encoding: 8bit\r\n\r\n";
    out += body;
  } else {
    out += "Content-Type: application/octet-stream; name=\"forwarded.eml\"\r\n";
    out += "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    out += base64_wrapped(raw_message);
    out += kCrlf;
  }
  out += fmt::format("--{}--\r\n", boundary);
  return out;
}

}  // namespace talvick::pipelines::email
