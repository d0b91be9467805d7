#include "core/json_scan.h"

#include <charconv>
#include <limits>

#include "core/json.h"
#include "core/json_bytes.h"
#include "core/text.h"

namespace talvick::core {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool JsonScanner::skip() {
  switch (text_[pos_]) {
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"':
      return string();
    case '[':
      return array([this] { return skip(); });
    case '{': {
      if (!enter()) return false;
      bool ok = true;
      for (bool first = true; another('}', first, ok); first = false)
        if (!member_name(nullptr, nullptr) || !skip()) return false;
      return leave(ok);
    }
    default:
      return number();
  }
}

bool JsonScanner::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonScanner::number(std::optional<std::int64_t>* integer) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return false;
  const std::size_t digits = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && digit(text_[pos_])) return false;
  } else if (digit(text_[pos_])) {
    while (!at_end() && digit(text_[pos_])) ++pos_;
  } else {
    return false;
  }
  const std::size_t int_end = pos_;
  bool whole = true;
  if (!at_end() && text_[pos_] == '.') {
    whole = false;
    ++pos_;
    if (at_end() || !digit(text_[pos_])) return false;
    while (!at_end() && digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    whole = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end() || !digit(text_[pos_])) return false;
    while (!at_end() && digit(text_[pos_])) ++pos_;
  }
  if (integer) integer->reset();
  // Up to 18 digits every reading is an integer parse_json takes; anything else (a fraction, an
  // exponent, a long run of digits) is read by parse_json itself, whose range rules hold.
  if (!whole || int_end - digits > 18) {
    auto read = parse_json<Json>(text_.substr(start, pos_ - start));
    if (!read) return false;
    if (integer && read->is_number_unsigned() &&
        read->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      *integer = static_cast<std::int64_t>(read->get<std::uint64_t>());
    else if (integer && read->is_number_integer() && !read->is_number_unsigned())
      *integer = read->get<std::int64_t>();
    return true;
  }
  if (integer) {
    std::int64_t v = 0;
    (void)std::from_chars(text_.data() + digits, text_.data() + int_end, v);
    if (!negative)
      *integer = v;
    else if (v != 0)  // -0 reads as a double
      *integer = -v;
  }
  return true;
}

bool JsonScanner::hex4(std::uint32_t& n) {
  if (pos_ + 4 > text_.size()) return false;
  n = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text_[pos_ + k];
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (v < 0) return false;
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  pos_ += 4;
  return true;
}

// One escape after its backslash.
bool JsonScanner::escape() {
  if (at_end()) return false;
  switch (text_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint32_t n1 = 0;
      if (!hex4(n1) || (n1 >= 0xDC00 && n1 <= 0xDFFF)) return false;
      if (n1 < 0xD800 || n1 > 0xDBFF) return true;
      if (text_.substr(pos_, 2) != "\\u") return false;
      pos_ += 2;
      std::uint32_t n2 = 0;
      return hex4(n2) && n2 >= 0xDC00 && n2 <= 0xDFFF;
    }
    default:
      return false;
  }
}

// From the opening quote past the closing one.
bool JsonScanner::string_body(bool& escaped) {
  ++pos_;
  // Most strings (member names above all) are short and plain: closed within the next sixteen
  // bytes with nothing to look at before the quote.
  if (const std::size_t plain = json_bytes::plain_run_to_quote16(text_, pos_); plain != json_bytes::kNoQuickRun) {
    pos_ += plain + 1;
    return true;
  }
  while (true) {
    while (pos_ < text_.size()) {
      // Eight bytes at a time up to the next one that is a quote, a backslash, a control
      // character or past ASCII.
      pos_ = json_bytes::pass_plain_words(text_, pos_);
      if (pos_ >= text_.size()) break;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (at_end()) return false;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c >= 0x80) {
      // A UTF-8 sequence holds no ASCII byte: the run up to the next one is whole sequences or
      // broken.
      const std::size_t run = pos_;
      while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80) ++pos_;
      if (!is_valid_utf8(text_.substr(run, pos_ - run))) return false;
      continue;
    }
    if (c != '\\') return false;  // a control character
    ++pos_;
    escaped = true;
    if (!escape()) return false;
  }
}

bool JsonScanner::string(std::optional<std::string_view>* plain) {
  const std::size_t open = pos_;
  bool escaped = false;
  if (!string_body(escaped)) return false;
  if (plain) {
    plain->reset();
    if (!escaped) *plain = text_.substr(open + 1, pos_ - open - 2);
  }
  return true;
}

bool JsonScanner::text(std::optional<std::string>& out) {
  out.reset();
  if (peek() != '"') return skip();
  const std::size_t open = pos_;
  std::optional<std::string_view> plain;
  if (!string(&plain)) return false;
  if (plain) {
    out.emplace(*plain);
    return true;
  }
  // Escapes are rare: parse_json decodes the string's own text.
  auto decoded = parse_json<Json>(since(open));
  if (!decoded || !decoded->is_string()) return false;
  out = std::move(decoded->get_ref<std::string&>());
  return true;
}

bool JsonScanner::member_name(std::string* decoded, std::string_view* name) {
  if (text_[pos_] != '"') return false;
  const std::size_t open = pos_;
  bool escaped = false;
  if (!string_body(escaped)) return false;
  if (name) {
    if (!escaped) {
      *name = text_.substr(open + 1, pos_ - open - 2);
    } else {
      // A name written with escapes (rare): parse_json gives its text.
      auto read = parse_json<Json>(text_.substr(open, pos_ - open));
      if (!read || !read->is_string()) return false;
      *decoded = std::move(read->get_ref<std::string&>());
      *name = *decoded;
    }
  }
  skip_space();
  if (at_end() || text_[pos_] != ':') return false;
  ++pos_;
  skip_space();
  return !at_end();
}

}  // namespace talvick::core
