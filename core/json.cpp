/*
 * Turns JSON text into nlohmann values and back, and reads such values into typed fields, with
 * messages and places worded the way serde_json words them. Parser builds the value and, for a
 * JsonDocument, a second tree of byte offsets with the same shape. JsonIn walks the two trees in
 * step, so a typed reader that meets a wrong value can name its line and column; a value with no
 * text behind it goes through the same readers and its errors carry no place. Failures travel as
 * Error values, and the first one ends the read.
 */
#include "core/json.h"

#include "core/json_bytes.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace talvick::core {

namespace detail {

// Mirrors one Json value: an array fills items, an object fills members, a scalar leaves both
// empty. The offsets index JsonSourceDoc::text, so a node means nothing without that text.
struct JsonSourceNode {
  std::size_t begin = 0;  // offset of the value's first byte
  std::size_t end = 0;    // offset just past its last byte
  // The element types are still incomplete at this point. std::vector allows that as long as they
  // are complete before a member of the vector is used.
  std::vector<JsonSourceNode> items;
  std::vector<JsonSourceMember> members;  // in text order, a repeated name more than once
};

// One name and value as written in the text. In `{"a" : 1}` name_end is 4, colon is 5 and
// value.begin is 7.
struct JsonSourceMember {
  std::string name;
  std::size_t name_end = 0;  // just past the closing quote of the name
  std::size_t colon = 0;     // the colon after the name
  JsonSourceNode value;
  // The value a later member of the same name replaced in the object; empty for the last one.
  std::unique_ptr<Json> replaced;
};

// Keeps the text, the value and the offset tree together, since each is read through the others.
// JsonIn holds plain pointers into this object, so it has to outlive them.
struct JsonSourceDoc {
  std::string text;
  Json value;
  JsonSourceNode root;
};

}  // namespace detail

namespace {

using detail::JsonSourceDoc;
using detail::JsonSourceMember;
using detail::JsonSourceNode;

// " at line L column C" for a byte offset, counted the way serde_json counts: the column is the
// number of bytes between the start of the line and the offset.
std::string place(std::string_view text, std::size_t index) {
  // An offset past the end counts as the end, so an error met at the end of input still gets a
  // place.
  index = std::min(index, text.size());
  std::string_view before = text.substr(0, index);
  std::size_t line_start = 0;
  if (auto nl = before.rfind('\n'); nl != std::string_view::npos) line_start = nl + 1;
  std::size_t line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
  return fmt::format(" at line {} column {}", line, index - line_start);
}

// Adds the place to the message. With no document the error comes back unchanged, which lets
// callers pass a null doc for values that were not read from a text.
Error placed(Error e, const JsonSourceDoc* doc, std::size_t index) {
  if (doc != nullptr) e.message += place(doc->text, index);
  return e;
}

Error input_error(std::string message) {
  return Error(ErrorKind::InvalidInput, std::move(message));
}

// ---------------------------------------------------------------------------------------------
// UTF-8

// The length of the well-formed UTF-8 sequence at text[i] (its code point in *cp), or 0 when it
// is ill-formed, with the length of the maximal ill-formed part in *bad.
std::size_t utf8_at(std::string_view text, std::size_t i, char32_t* cp, std::size_t* bad) {
  // Reads without a bounds check: i must be below text.size(), and the loop below tests i + k
  // before it calls this.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len = 0;
  // The limits for the second byte alone, narrowed below for four lead bytes. After that byte they
  // go back to the full continuation range.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After E0 a second byte below A0 would encode a code point under 0x800, which has a shorter
    // form. After ED one above 9F would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    // The bytes before the failing one form the ill-formed part, so *bad is at least 1 and a
    // caller that skips it moves on. For E2 82 41 it is 2, and the 41 is then read afresh as a
    // letter.
    if (i + k >= text.size() || b(k) < lo || b(k) > hi) {
      *bad = k;
      return 0;
    }
    c = (c << 6) | (b(k) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  *cp = c;
  return len;
}

// Stops at the first ill-formed sequence; an empty text is valid.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = utf8_at(text, i, &cp, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Does not check for surrogates or for values past U+10FFFF; unicode_escape rules both out before
// it calls. U+20AC takes the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------------
// Reader

template <JsonValue J>
class Parser {
 public:
  // Keeps a view of the text and a reference to the options, so both must live until run returns.
  // A null root_source turns offset tracking off for the whole tree.
  Parser(std::string_view text, const JsonReadOptions& options, JsonSourceNode* root_source)
      : text_(text),
        options_(options),
        depth_left_(options.depth_limit),
        root_source_(root_source) {}

  // Meant for one call per Parser: pos_ and depth_left_ are not reset, and the error is moved out.
  // After the value nothing but whitespace may follow.
  Result<J> run() {
    J out;
    if (!value(out, root_source_)) return std::unexpected(std::move(error_));
    skip_whitespace();
    if (pos_ < text_.size()) {
      peek_error("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return out;
  }

 private:
  using Object = typename J::object_t;
  using Array = typename J::array_t;

  // Stores the error and returns false, so a method can fail with `return error(...)`. Callers
  // pass the false straight up, which keeps the first error from being overwritten.
  bool fail_at(std::string_view message, std::size_t index) {
    error_ = input_error(std::string(message) + place(text_, index));
    return false;
  }
  // At the last byte read, or after the byte just peeked at: serde_json's two kinds of place.
  bool error(std::string_view message) { return fail_at(message, pos_); }
  // Points one past the byte that was looked at but not taken. In `[1 2]` the 2 stands at offset
  // 3, so the place is column 4. At the end of the text it stays on the end.
  bool peek_error(std::string_view message) {
    return fail_at(message, std::min(text_.size(), pos_ + 1));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs at_end() to be false; callers test that first.
  char peek() const { return text_[pos_]; }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // Chooses the reader by the first byte after whitespace. It recurses through array and object,
  // and enter bounds how deep that can go.
  bool value(J& out, JsonSourceNode* source) {
    skip_whitespace();
    if (at_end()) return peek_error("EOF while parsing a value");
    // Set after the whitespace is skipped, so begin is the value's own first byte. The end follows
    // once the value has been read.
    if (source != nullptr) source->begin = pos_;
    bool ok = false;
    char c = peek();
    switch (c) {
      case 'n':
        ++pos_;
        ok = ident("ull");
        if (ok) out = nullptr;
        break;
      case 't':
        ++pos_;
        ok = ident("rue");
        if (ok) out = true;
        break;
      case 'f':
        ++pos_;
        ok = ident("alse");
        if (ok) out = false;
        break;
      case '-':
        // The minus sign is taken here, so number steps back one byte to find the start of its
        // text.
        ++pos_;
        ok = number(false, out);
        break;
      case '"': {
        ++pos_;
        std::string s;
        ok = string(s);
        if (ok) out = std::move(s);
        break;
      }
      case '[':
        ok = array(out, source);
        break;
      case '{':
        ok = object(out, source);
        break;
      default:
        if (c >= '0' && c <= '9') {
          ok = number(true, out);
          break;
        }
        return peek_error("expected value");
    }
    if (ok && source != nullptr) source->end = pos_;
    return ok;
  }

  // Matches the rest of a literal whose first letter value has taken. Running out and reading a
  // wrong byte give different messages: "nul" ends too early, while "nulx" fails just after the x.
  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return error("EOF while parsing a value");
      if (text_[pos_++] != expected) return error("expected ident");
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // pos_ stands on the first digit (after the minus sign of a negative number).
  bool number(bool positive, J& out) {
    // The start includes the minus sign, for float_number. digits_begin leaves it out because
    // from_chars accepts no sign when it reads into an unsigned integer.
    const std::size_t start = positive ? pos_ : pos_ - 1;
    const std::size_t digits_begin = pos_;
    if (at_end()) return error("EOF while parsing a value");
    char first = text_[pos_++];
    // A zero may not be followed by another digit: "01" fails at the 1, while "0", "0.5" and "0e3"
    // go on.
    if (first == '0') {
      if (!at_end() && is_digit(peek())) return peek_error("invalid number");
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return error("invalid number");
    }
    const std::size_t int_end = pos_;
    // Stays at the end of the integer part when there is no fraction, so the zero test below
    // covers just the digits before the exponent.
    std::size_t fraction_end = pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return peek_error("EOF while parsing a value");
      if (!is_digit(peek())) return peek_error("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
      fraction_end = pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      bool negative_exp = false;
      // Steps over either sign and remembers a minus, because a huge negative exponent is no
      // error: the number becomes zero.
      if (!at_end() && (peek() == '+' || peek() == '-')) negative_exp = text_[pos_++] == '-';
      if (at_end()) return error("EOF while parsing a value");
      char d = text_[pos_++];
      if (!is_digit(d)) return error("invalid number");
      // An exponent beyond 32 bits is refused where it overflows, unless the number is 0 or
      // tends to it.
      bool zero =
          text_.substr(digits_begin, fraction_end - digits_begin).find_first_of("123456789") ==
          std::string_view::npos;
      std::int64_t exp = d - '0';
      while (!at_end() && is_digit(peek())) {
        // The cap at 2^40 keeps exp from overflowing on a long run of digits, which is read to its
        // end for zero and for negative exponents. "1e2147483648" fails at its last digit;
        // "0e2147483648" passes.
        exp = std::min<std::int64_t>(exp * 10 + (text_[pos_++] - '0'), std::int64_t(1) << 40);
        if (exp > std::numeric_limits<std::int32_t>::max() && !zero && !negative_exp)
          return error("number out of range");
      }
    }
    if (!is_float) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(text_.data() + digits_begin, text_.data() + int_end, u);
      if (ec == std::errc()) {
        if (positive) {
          // Numbers without a minus sign are stored unsigned and those with one signed or as a
          // double, so the stored type tells the readers the sign.
          out = u;
        } else if (u == 0) {
          out = -0.0;  // -0 has no integer form
        } else if (u <= (std::uint64_t(1) << 63)) {
          // The subtraction wraps in unsigned arithmetic, so even 2^63 turns into the lowest
          // 64-bit integer without signed overflow. For u = 5 it gives 2^64 - 5, which converts to
          // -5.
          out = static_cast<std::int64_t>(0 - u);
        } else {
          // Reached from 2^63 + 1 up to 2^64 - 1, where the digits fit in u but the negative value
          // does not fit in 64 signed bits.
          out = -static_cast<double>(u);
        }
        return true;
      }
      // Too large for 64 bits: read as a double, as every other number.
    }
    return float_number(start, int_end, out);
  }

  // Converts the text from start to pos_, which number has already checked against the JSON
  // grammar. from_chars does not depend on the locale, so the point is read the same everywhere.
  bool float_number(std::size_t start, std::size_t int_end, J& out) {
    std::string_view lexeme = text_.substr(start, pos_ - start);
    double d = 0;
    auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports too large and too small with the same code, so the text itself has to
      // decide. "1e400" is an error, while "-1e-400" becomes -0.0.
      if (too_large(lexeme, int_end - start)) return error("number out of range");
      d = lexeme.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || std::isinf(d)) {
      return error("number out of range");
    }
    out = d;
    return true;
  }

  // Whether a number that does not fit a double is too large rather than too small.
  static bool too_large(std::string_view lexeme, std::size_t int_len) {
    // Finds the power of ten of the first nonzero digit, then adds the exponent. "123.4e400" gives
    // 2 + 400, too large; "0.001e-400" gives -3 - 400, too small. A leading minus counts in both k
    // and int_len, so it cancels out.
    std::size_t i = lexeme.front() == '-' ? 1 : 0;
    std::int64_t magnitude = 0;
    bool found = false;
    for (std::size_t k = i; k < lexeme.size() && lexeme[k] != 'e' && lexeme[k] != 'E'; ++k) {
      if (lexeme[k] == '.' || lexeme[k] == '0') continue;
      magnitude = k < int_len ? std::int64_t(int_len - k - 1) : -std::int64_t(k - int_len);
      found = true;
      break;
    }
    // No nonzero digit means the value is zero whatever its exponent.
    if (!found) return false;
    auto e = lexeme.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::size_t k = e + 1;
      bool negative = false;
      if (lexeme[k] == '+' || lexeme[k] == '-') negative = lexeme[k++] == '-';
      std::int64_t exp = 0;
      // The cap keeps a long exponent from overflowing 64 bits.
      for (; k < lexeme.size(); ++k)
        exp = std::min<std::int64_t>(exp * 10 + (lexeme[k] - '0'), 1'000'000);
      magnitude += negative ? -exp : exp;
    }
    // The sign is enough to decide, because the number is already known to lie outside what a
    // double can hold.
    return magnitude >= 0;
  }

  // Starts just after the opening quote and leaves pos_ just after the closing one. Plain bytes
  // are copied in runs: start marks the first byte not yet copied, and an escape ends a run.
  bool string(std::string& out) {
    std::size_t start = pos_;
    // Whether a byte of the text past ASCII was taken: escapes give well-formed UTF-8 only (never
    // a surrogate, never starting with a continuation byte), so a string without one is valid.
    bool past_ascii = false;
    while (true) {
      while (pos_ < text_.size()) {
        // Eight bytes at a time up to the next one that is a quote, a backslash, a control
        // character or past ASCII, which is read as one.
        pos_ = json_bytes::pass_plain_words(text_, pos_);
        if (pos_ >= text_.size()) break;
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        past_ascii |= c >= 0x80;
        ++pos_;
      }
      if (at_end()) return error("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        out.append(text_.substr(start, pos_ - start));
        ++pos_;
        // The check waits until the closing quote, so the place of the error is the end of the
        // string and not the bad byte.
        if (past_ascii && !valid_utf8(out)) return error("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        // The run before the backslash has to go in first, or the escaped character would land
        // ahead of it.
        out.append(text_.substr(start, pos_ - start));
        ++pos_;
        if (!escape(out)) return false;
        start = pos_;
        continue;
      }
      // Takes the control character before failing, so the place is just after it.
      ++pos_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // Called with pos_ just past the backslash, and appends the one character the escape stands for.
  // An unknown letter fails with the place just after it.
  bool escape(std::string& out) {
    if (at_end()) return error("EOF while parsing a string");
    switch (text_[pos_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return unicode_escape(out);
      default:
        return error("invalid escape");
    }
  }

  // Reads four hex digits of either case into n. A wrong digit does not stop the loop, so the
  // place of the error is after all four; with fewer than four bytes left it is the end of the
  // text.
  bool hex4(std::uint32_t& n) {
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return error("EOF while parsing a string");
    }
    n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char c = text_[pos_ + k];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) ok = false;
      n = (n << 4) | std::uint32_t(v & 0xF);
    }
    pos_ += 4;
    return ok || error("invalid escape");
  }

  // Code points past U+FFFF come as two escapes. For D83D and DE00 the sum is 0x10000 + (0x3D <<
  // 10) + 0x200, which is U+1F600.
  bool unicode_escape(std::string& out) {
    std::uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    // The second half of a pair cannot come first.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      put_utf8(out, n1);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return error("EOF while parsing a string");
      if (text_[pos_++] != expected) return error("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    put_utf8(out, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
    return true;
  }

  // Takes the opening bracket and one level of depth. With a limit of 3, two brackets may be open
  // at once and the third is refused. Callers give the level back on success; after a failure the
  // read is over and the count no longer matters.
  bool enter() {
    if (depth_left_ <= 1) return peek_error("recursion limit exceeded");
    --depth_left_;
    ++pos_;
    return true;
  }

  // Reads the elements straight into the array. The place before a comma and the place after one
  // are checked apart, which is how `[1,]` gets its own message while `[]` is accepted.
  bool array(J& out, JsonSourceNode* source) {
    if (!enter()) return false;
    out = J::array();
    // Points into out, which must not be assigned again while the loop runs.
    Array& items = *out.template get_ptr<Array*>();
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return peek_error("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        break;
      }
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `]`");
        ++pos_;
        skip_whitespace();
        if (at_end()) return peek_error("EOF while parsing a value");
        if (peek() == ']') return peek_error("trailing comma");
      }
      items.emplace_back();
      // Adds one node per element, so index i means the same element in both trees;
      // JsonIn::element relies on that. The pointer stays valid because this vector does not grow
      // again until the child has been read.
      JsonSourceNode* child = source != nullptr ? &source->items.emplace_back() : nullptr;
      if (!value(items.back(), child)) return false;
    }
    ++depth_left_;
    return true;
  }

  // Ordered objects look names up one by one; a large one gets an index while it is read.
  struct Names {
    // Maps a name to its position in the object. Positions hold because members are appended or
    // overwritten in place and not removed during the read.
    std::unordered_map<std::string, std::size_t> index;
    bool active = false;
  };

  typename Object::iterator find(Object& object, Names& names, const std::string& key) {
    if constexpr (std::same_as<J, OrderedJson>) {
      // The index is built once, when the object already has 32 members and a further name is
      // looked up. From then on object adds each new name itself.
      if (!names.active && object.size() >= 32) {
        names.active = true;
        for (std::size_t i = 0; i < object.size(); ++i)
          names.index.emplace((object.begin() + std::ptrdiff_t(i))->first, i);
      }
      if (names.active) {
        auto it = names.index.find(key);
        return it == names.index.end() ? object.end() : object.begin() + std::ptrdiff_t(it->second);
      }
    }
    return object.find(key);
  }

  // Reads a name, looks it up, reads the value and then inserts or overwrites. The lookup comes
  // first so that a refused duplicate fails before its value is read.
  bool object(J& out, JsonSourceNode* source) {
    if (!enter()) return false;
    out = J::object();
    Object& object = *out.template get_ptr<Object*>();
    Names names;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `}`");
        ++pos_;
        skip_whitespace();
        if (at_end()) return peek_error("EOF while parsing a value");
        if (peek() == '}') return peek_error("trailing comma");
      }
      if (peek() != '"') return peek_error("key must be a string");
      ++pos_;
      std::string key;
      if (!string(key)) return false;
      // Taken before whitespace is skipped, since string leaves pos_ just past the closing quote.
      std::size_t name_end = pos_;
      skip_whitespace();
      // A sorted object is searched once: where the name is, or where it goes.
      typename Object::iterator place = object.end();
      typename Object::iterator existing = object.end();
      if constexpr (std::same_as<J, Json>) {
        // Gives the member with this name or the position the name belongs at. Reading the value
        // does not touch this object, so the iterator is still good as a hint when the member goes
        // in.
        place = object.lower_bound(key);
        if (place != object.end() && place->first == key) existing = place;
      } else {
        existing = find(object, names, key);
      }
      // The whitespace after the name has been skipped, so the place is that of the colon, the
      // same one JsonMember::error uses. In `{"a":1,"a" :2}` that is column 11.
      if (existing != object.end() && options_.duplicates == DuplicateMembers::Refused)
        return error(fmt::format("duplicate field `{}`", key));
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      std::size_t colon = pos_++;
      // The value is read on its own, so an earlier one of the same name is still in the object
      // and can be moved aside below.
      J member;
      JsonSourceNode* child = nullptr;
      if (source != nullptr) {
        JsonSourceMember& m = source->members.emplace_back();
        m.name = key;
        m.name_end = name_end;
        m.colon = colon;
        // Stays valid while the value is read, because source->members grows again only for the
        // next member.
        child = &m.value;
      }
      if (!value(member, child)) return false;
      if (existing == object.end()) {
        if constexpr (std::same_as<J, OrderedJson>) {
          // Must run before the insertion: the size at this point is the position the new member
          // will get.
          if (names.active) names.index.emplace(key, object.size());
        }
        if constexpr (std::same_as<J, Json>) {
          object.emplace_hint(place, std::move(key), std::move(member));
        } else {
          object.emplace(std::move(key), std::move(member));
        }
      } else {
        if constexpr (std::same_as<J, Json>) {
          if (source != nullptr) {
            // Keep the replaced value for readers that meet members in text order.
            for (std::size_t i = source->members.size() - 1; i-- > 0;) {
              // Searches backwards so that the nearest earlier record of the name gets the value
              // it had. For `{"a":1,"a":2,"a":3}` the first record keeps 1, the second keeps 2,
              // and the last one's value stays in the object.
              if (source->members[i].name == source->members.back().name) {
                source->members[i].replaced = std::make_unique<Json>(std::move(existing->second));
                break;
              }
            }
          }
        }
        // The last value wins. In an ordered object it keeps the position of the first member of
        // that name.
        existing->second = std::move(member);
      }
    }
    // Gives back the level enter took, so that siblings do not count as nesting.
    ++depth_left_;
    return true;
  }

  std::string_view text_;
  const JsonReadOptions& options_;
  std::size_t pos_ = 0;
  std::size_t depth_left_;
  JsonSourceNode* root_source_;
  // Holds a meaningful error only once a method has returned false.
  Error error_;
};

// ---------------------------------------------------------------------------------------------
// Writer

void append_escaped_ascii(std::string& out, unsigned char c, const char* hex) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, 6);
      } else {
        out += char(c);
      }
  }
}

// Escapes what JSON needs escaped; ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed part.
void write_string_repairing(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c, kHex);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t bad = 1;
    std::size_t n = utf8_at(s, i, &cp, &bad);
    if (n == 0) {
      out += kReplacement;
      // Skips at least one byte, so the loop ends on ill-formed text too. The bytes 61 E2 82 62
      // come out as a, one U+FFFD and b.
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Writes as if the text were valid UTF-8 and checks afterwards, so plain ASCII costs a single
// pass. The text must not be a view into out, which may move as it grows.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  // Runs of characters that need no escape go in with one append.
  std::size_t run = 0;
  unsigned char seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Collects the bits of the whole text; the top bit ends up set when some byte was past ASCII.
    seen |= c;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the run that ends before this character; the next run starts just after it.
    out.append(s.data() + run, i - run);
    run = i + 1;
    append_escaped_ascii(out, c, kHex);
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  // ASCII needs no check. Otherwise an ill-formed text drops what was written, back to where this
  // string began, and is written again with the repairs.
  if ((seen & 0x80) != 0 && !is_valid_utf8(s)) {
    out.resize(start);
    write_string_repairing(out, s);
  }
}

// Appends one value and recurses into its children, with no depth limit of its own. A negative
// indent gives the one-line form; otherwise each element gets its own line, indented by indent
// times level spaces.
template <JsonValue J>
void write_value(std::string& out, const J& v, int indent, int level) {
  auto newline = [&](int at) {
    out += '\n';
    out.append(std::size_t(indent) * std::size_t(at), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format_int(v.template get<std::int64_t>()).str();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format_int(v.template get<std::uint64_t>()).str();
      break;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no form for NaN or the infinities, so they become null and do not read back as
      // numbers.
      out += std::isfinite(d) ? float_text(d) : "null";
      break;
    }
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      // Bytes as serde writes a byte vector: an array of numbers.
      J items = J::array();
      for (auto b : v.get_binary()) items.push_back(std::uint64_t(b));
      write_value(out, items, indent, level);
      break;
    }
    case nlohmann::json::value_t::array: {
      // Empty containers stay on one line in the indented form as well.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        write_value(out, item, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      // Members come out in the order the object keeps: sorted by name for Json, in order of
      // insertion for OrderedJson.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        write_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += '}';
      break;
    }
  }
}

template <JsonValue J>
std::string write_text(const J& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Texts of values

// Characters Rust's debug form of a text writes as \u{…} (control, format, separator, private-use
// and unassigned characters, and grapheme extenders such as combining marks), taken from Rust's
// own formatting of every code point; runs made only of unassigned code points are left out.
struct Range {
  // Both ends belong to the range.
  char32_t lo, hi;
};
// Must stay sorted and free of overlaps, because debug_escaped searches it by halves.
constexpr Range kEscaped[] = {
    {0x7F, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},      {0x483, 0x489},
    {0x590, 0x5BD},     {0x5BF, 0x5BF},     {0x5C1, 0x5C2},      {0x5C4, 0x5C5},
    {0x5C7, 0x5CF},     {0x5F5, 0x605},     {0x610, 0x61A},      {0x61C, 0x61C},
    {0x64B, 0x65F},     {0x670, 0x670},     {0x6D6, 0x6DD},      {0x6DF, 0x6E4},
    {0x6E7, 0x6E8},     {0x6EA, 0x6ED},     {0x70E, 0x70F},      {0x711, 0x711},
    {0x730, 0x74C},     {0x7A6, 0x7B0},     {0x7EB, 0x7F3},      {0x7FB, 0x7FD},
    {0x816, 0x819},     {0x81B, 0x823},     {0x825, 0x827},      {0x829, 0x82F},
    {0x859, 0x85D},     {0x890, 0x89F},     {0x8CA, 0x902},      {0x93A, 0x93A},
    {0x93C, 0x93C},     {0x941, 0x948},     {0x94D, 0x94D},      {0x951, 0x957},
    {0x962, 0x963},     {0x981, 0x981},     {0x9BA, 0x9BC},      {0x9BE, 0x9BE},
    {0x9C1, 0x9C6},     {0x9CD, 0x9CD},     {0x9CF, 0x9DB},      {0x9E2, 0x9E5},
    {0x9FE, 0xA02},     {0xA3A, 0xA3D},     {0xA41, 0xA58},      {0xA70, 0xA71},
    {0xA75, 0xA75},     {0xA77, 0xA82},     {0xABA, 0xABC},      {0xAC1, 0xAC8},
    {0xACD, 0xACF},     {0xAE2, 0xAE5},     {0xAFA, 0xB01},      {0xB3A, 0xB3C},
    {0xB3E, 0xB3F},     {0xB41, 0xB46},     {0xB4D, 0xB5B},      {0xB62, 0xB65},
    {0xB78, 0xB82},     {0xBBA, 0xBBE},     {0xBC0, 0xBC0},      {0xBCD, 0xBCF},
    {0xBD1, 0xBE5},     {0xBFB, 0xC00},     {0xC04, 0xC04},      {0xC3A, 0xC3C},
    {0xC3E, 0xC40},     {0xC45, 0xC57},     {0xC62, 0xC65},      {0xC81, 0xC81},
    {0xCBA, 0xCBC},     {0xCBF, 0xCC0},     {0xCC2, 0xCC2},      {0xCC5, 0xCDB},
    {0xCE2, 0xCE5},     {0xCF4, 0xD01},     {0xD3B, 0xD3C},      {0xD3E, 0xD3E},
    {0xD41, 0xD45},     {0xD4D, 0xD4D},     {0xD57, 0xD57},      {0xD62, 0xD65},
    {0xD80, 0xD81},     {0xDC7, 0xDCF},     {0xDD2, 0xDD7},      {0xDDF, 0xDE5},
    {0xE31, 0xE31},     {0xE34, 0xE3E},     {0xE47, 0xE4E},      {0xEB1, 0xEB1},
    {0xEB4, 0xEBC},     {0xEC7, 0xECF},     {0xF18, 0xF19},      {0xF35, 0xF35},
    {0xF37, 0xF37},     {0xF39, 0xF39},     {0xF6D, 0xF7E},      {0xF80, 0xF84},
    {0xF86, 0xF87},     {0xF8D, 0xFBD},     {0xFC6, 0xFC6},      {0x102D, 0x1030},
    {0x1032, 0x1037},   {0x1039, 0x103A},   {0x103D, 0x103E},    {0x1058, 0x1059},
    {0x105E, 0x1060},   {0x1071, 0x1074},   {0x1082, 0x1082},    {0x1085, 0x1086},
    {0x108D, 0x108D},   {0x109D, 0x109D},   {0x135B, 0x135F},    {0x1680, 0x1680},
    {0x1712, 0x171E},   {0x1732, 0x1734},   {0x1752, 0x175F},    {0x1771, 0x177F},
    {0x17B4, 0x17B5},   {0x17B7, 0x17BD},   {0x17C6, 0x17C6},    {0x17C9, 0x17D3},
    {0x17DD, 0x17DF},   {0x180B, 0x180F},   {0x1885, 0x1886},    {0x18A9, 0x18A9},
    {0x191F, 0x1922},   {0x1927, 0x1928},   {0x1932, 0x1932},    {0x1939, 0x193F},
    {0x1A17, 0x1A18},   {0x1A1B, 0x1A1D},   {0x1A56, 0x1A56},    {0x1A58, 0x1A60},
    {0x1A62, 0x1A62},   {0x1A65, 0x1A6C},   {0x1A73, 0x1A7F},    {0x1AAE, 0x1B03},
    {0x1B34, 0x1B3D},   {0x1B42, 0x1B44},   {0x1B6B, 0x1B73},    {0x1B80, 0x1B81},
    {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BAD},   {0x1BE6, 0x1BE6},    {0x1BE8, 0x1BE9},
    {0x1BED, 0x1BED},   {0x1BEF, 0x1BFB},   {0x1C2C, 0x1C33},    {0x1C36, 0x1C3A},
    {0x1CC8, 0x1CD2},   {0x1CD4, 0x1CE0},   {0x1CE2, 0x1CE8},    {0x1CED, 0x1CED},
    {0x1CF4, 0x1CF4},   {0x1CF8, 0x1CF9},   {0x1DC0, 0x1DFF},    {0x1FFF, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x20C2, 0x20FF},    {0x2CEF, 0x2CF1},
    {0x2D71, 0x2D7F},   {0x2DDF, 0x2DFF},   {0x3000, 0x3000},    {0x302A, 0x302F},
    {0x3097, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},    {0xA69E, 0xA69F},
    {0xA6F0, 0xA6F1},   {0xA802, 0xA802},   {0xA806, 0xA806},    {0xA80B, 0xA80B},
    {0xA825, 0xA826},   {0xA82C, 0xA82F},   {0xA8C4, 0xA8CD},    {0xA8DA, 0xA8F1},
    {0xA8FF, 0xA8FF},   {0xA926, 0xA92D},   {0xA947, 0xA951},    {0xA953, 0xA95E},
    {0xA97D, 0xA982},   {0xA9B3, 0xA9B3},   {0xA9B6, 0xA9B9},    {0xA9BC, 0xA9BD},
    {0xA9C0, 0xA9C0},   {0xA9E5, 0xA9E5},   {0xAA29, 0xAA2E},    {0xAA31, 0xAA32},
    {0xAA35, 0xAA3F},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},    {0xAA7C, 0xAA7C},
    {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},    {0xAABE, 0xAABF},
    {0xAAC1, 0xAAC1},   {0xAAEC, 0xAAED},   {0xAAF6, 0xAB00},    {0xABE5, 0xABE5},
    {0xABE8, 0xABE8},   {0xABED, 0xABEF},   {0xD7FC, 0xF8FF},    {0xFB1E, 0xFB1E},
    {0xFE00, 0xFE0F},   {0xFE1A, 0xFE2F},   {0xFEFD, 0xFF00},    {0xFF9E, 0xFF9F},
    {0xFFEF, 0xFFFB},   {0x101FD, 0x1027F}, {0x102D1, 0x102E0},  {0x10376, 0x1037F},
    {0x10A01, 0x10A0F}, {0x10A36, 0x10A3F}, {0x10AE5, 0x10AEA},  {0x10D24, 0x10D2F},
    {0x10EAA, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85},  {0x11001, 0x11001},
    {0x11038, 0x11046}, {0x11070, 0x11070}, {0x11073, 0x11074},  {0x11076, 0x11081},
    {0x110B3, 0x110B6}, {0x110B9, 0x110BA}, {0x110BD, 0x110BD},  {0x110C2, 0x110CF},
    {0x110FA, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11135},  {0x11173, 0x11173},
    {0x11177, 0x11181}, {0x111B6, 0x111BE}, {0x111C0, 0x111C0},  {0x111C9, 0x111CC},
    {0x111CF, 0x111CF}, {0x1122F, 0x11231}, {0x11234, 0x11237},  {0x1123E, 0x1123E},
    {0x112DF, 0x112DF}, {0x112E3, 0x112EF}, {0x112FA, 0x11301},  {0x1133A, 0x1133C},
    {0x1133E, 0x1133E}, {0x11340, 0x11340}, {0x1134D, 0x1134F},  {0x11351, 0x1135C},
    {0x11364, 0x1137F}, {0x11438, 0x1143F}, {0x11442, 0x11444},  {0x11446, 0x11446},
    {0x1145E, 0x1145E}, {0x114B0, 0x114B0}, {0x114B3, 0x114B8},  {0x114BA, 0x114BA},
    {0x114BD, 0x114BD}, {0x114BF, 0x114C0}, {0x114C2, 0x114C3},  {0x115AF, 0x115AF},
    {0x115B2, 0x115B7}, {0x115BC, 0x115BD}, {0x115BF, 0x115C0},  {0x115DC, 0x115FF},
    {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640},  {0x116AB, 0x116AB},
    {0x116AD, 0x116AD}, {0x116B0, 0x116B7}, {0x1171B, 0x1171D},  {0x1171F, 0x1171F},
    {0x11722, 0x11725}, {0x11727, 0x1172F}, {0x1182F, 0x11837},  {0x11839, 0x1183A},
    {0x11930, 0x11930}, {0x11939, 0x1193E}, {0x11943, 0x11943},  {0x119D4, 0x119DB},
    {0x119E0, 0x119E0}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A38},  {0x11A3B, 0x11A3E},
    {0x11A47, 0x11A4F}, {0x11A51, 0x11A56}, {0x11A59, 0x11A5B},  {0x11A8A, 0x11A96},
    {0x11A98, 0x11A99}, {0x11C30, 0x11C3D}, {0x11C3F, 0x11C3F},  {0x11C90, 0x11CA8},
    {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3}, {0x11CB5, 0x11CFF},  {0x11D31, 0x11D45},
    {0x11D47, 0x11D4F}, {0x11D8F, 0x11D92}, {0x11D95, 0x11D95},  {0x11D97, 0x11D97},
    {0x11EF3, 0x11EF4}, {0x13430, 0x13440}, {0x16AEE, 0x16AF4},  {0x16B30, 0x16B36},
    {0x16F4B, 0x16F4F}, {0x16F88, 0x16F92}, {0x16FE4, 0x16FF1},  {0x1BC9D, 0x1BC9E},
    {0x1BCA0, 0x1CBFF}, {0x1CEF1, 0x1CF4F}, {0x1D165, 0x1D169},  {0x1D16D, 0x1D182},
    {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244},  {0x1DA00, 0x1DA36},
    {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84},  {0x1DA8C, 0x1DEFF},
    {0x1DF2B, 0x1E02F}, {0x1E12D, 0x1E136}, {0x1E2AE, 0x1E2BF},  {0x1E2EC, 0x1E2EF},
    {0x1E8D0, 0x1E8FF}, {0x1E944, 0x1E94A}, {0x3347A, 0x10FFFF},
};

// upper_bound finds the first range that starts after c, so the one before it is the only range
// that could hold c. For 0xC0 that is {0xAD, 0xAD}, which ends too early; a character below the
// first range has none before it.
bool debug_escaped(char32_t c) {
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kEscaped)) return false;
  --it;
  return c <= it->hi;
}

// Words a value for the "invalid type" and "invalid value" messages. Scalars other than null show
// their content, while containers and bytes are named by kind alone, which keeps messages short.
template <JsonValue J>
std::string describe(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(v.template get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + debug_quoted(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
  }
  return "null";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public entry points

template <JsonValue J>
Result<J> parse_json(std::string_view text, const JsonReadOptions& options) {
  // The null source means no offsets are kept: syntax errors still carry a place, but errors found
  // later in the value do not.
  return Parser<J>(text, options, nullptr).run();
}

// The template is defined in this source file, so other files can link just to the types
// instantiated here; another one needs its own line.
template Result<Json> parse_json<Json>(std::string_view, const JsonReadOptions&);
template Result<OrderedJson> parse_json<OrderedJson>(std::string_view, const JsonReadOptions&);

Result<JsonDocument> parse_json_document(std::string_view text, const JsonReadOptions& options) {
  auto doc = std::make_shared<JsonSourceDoc>();
  // The text is copied before parsing and the parser runs over the copy, so the offsets stay
  // usable after the caller's text is gone.
  doc->text = std::string(text);
  doc->value = TRY(Parser<Json>(doc->text, options, &doc->root).run());
  JsonDocument out;
  out.doc_ = std::move(doc);
  return out;
}

// Reads through doc_, which parse_json_document sets, so the reference lasts as long as the shared
// document does.
const Json& JsonDocument::value() const { return doc_->value; }
// The result holds plain pointers and does not keep the document alive.
JsonIn JsonDocument::root() const { return JsonIn(&doc_->value, &doc_->root, doc_.get()); }

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

// A negative indent selects the one-line form in write_value; the pretty forms below use two
// spaces a level.
std::string to_json_text(const Json& value) { return write_text(value, -1); }
std::string to_json_text(const OrderedJson& value) { return write_text(value, -1); }
std::string to_pretty_json_text(const Json& value) { return write_text(value, 2); }
std::string to_pretty_json_text(const OrderedJson& value) { return write_text(value, 2); }

// Gives a decimal point or an exponent to each finite number, so a whole one such as 1 reads "1.0"
// and stays a float when read back. The words for NaN and the infinities serve messages;
// write_value filters those values out first.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits that read back, laid out as the ryu formatter lays them out.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. The
  // longest such text has 24 characters, well within the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus is read as part of the
  // exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = int(digits.size());
  const int kk = exp10 + 1;  // the value is 0.digits × 10^kk
  const int k = kk - length;
  // Whole numbers of up to 16 digits: 1e15 has one digit and kk = 16, so fifteen zeros and ".0"
  // follow. 1e16 has kk = 17 and is written "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(std::size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, std::size_t(kk));
    out += '.';
    out += digits.substr(std::size_t(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(std::size_t(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_unexpected(const Json& value) { return describe(value); }
std::string describe_unexpected(const OrderedJson& value) { return describe(value); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t bad = 1;
    std::size_t n = utf8_at(text, i, &c, &bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
      continue;
    }
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // The test for control characters stands apart because the table starts at 0x7F.
        if (c < 0x20 || debug_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", std::uint32_t(c));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Words a list of names by its length: "`a`", then "`a` or `b`", then "one of `a`, `b`, `c`". No
// names give an empty text, so unknown_variant and unknown_field handle that case before they
// call.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// This and the makers below give a message without a place; JsonIn::error, JsonMember::error or
// placed adds one when the value came from a text.
Error invalid_type(std::string_view met, std::string_view expected) {
  return input_error(fmt::format("invalid type: {}, expected {}", met, expected));
}
Error invalid_value(std::string_view met, std::string_view expected) {
  return input_error(fmt::format("invalid value: {}, expected {}", met, expected));
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return input_error(fmt::format("invalid length {}, expected {}", length, expected));
}
Error missing_field(std::string_view name) {
  return input_error(fmt::format("missing field `{}`", name));
}
Error duplicate_field(std::string_view name) {
  return input_error(fmt::format("duplicate field `{}`", name));
}
Error unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty())
    return input_error(fmt::format("unknown variant `{}`, there are no variants", text));
  return input_error(fmt::format("unknown variant `{}`, expected {}", text, one_of(names)));
}
Error unknown_variant(std::string_view text, std::initializer_list<std::string_view> names) {
  // The span points into the caller's list, which lives until the call is over; the names are
  // copied into the message before that.
  return unknown_variant(text, std::span<const std::string_view>(names.begin(), names.size()));
}
Error unknown_field(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty())
    return input_error(fmt::format("unknown field `{}`, there are no fields", text));
  return input_error(fmt::format("unknown field `{}`, expected {}", text, one_of(names)));
}
Error unknown_field(std::string_view text, std::initializer_list<std::string_view> names) {
  return unknown_field(text, std::span<const std::string_view>(names.begin(), names.size()));
}

// ---------------------------------------------------------------------------------------------
// JsonIn

struct JsonInAccess {
  // Lets the free functions below reach the offset tree and the document behind a JsonIn. The node
  // is null for a value that did not come from a text.
  static const JsonSourceNode* source(const JsonIn& in) { return in.source_; }
  static const JsonSourceDoc* doc(const JsonIn& in) { return in.doc_; }
  static Error at(const JsonIn& in, Error e, std::size_t index) {
    return placed(std::move(e), in.doc_, index);
  }
};

// Gives 0 for objects and scalars, so check the type before taking 0 to mean an empty array.
std::size_t JsonIn::size() const { return value_->is_array() ? value_->size() : 0; }

// The index is not checked and must be below size(). The same index serves both trees, because the
// parser adds to them together.
JsonIn JsonIn::element(std::size_t index) const {
  const Json* item = &(*value_)[index];
  if (source_ == nullptr) return JsonIn(*item);
  return JsonIn(item, &source_->items[index], doc_);
}

// With a text behind it, a repeated name appears once for each time it was written, in text order,
// each with its own value: `{"a":1,"a":2}` gives a with 1 and then a with 2. Without one, each
// name appears once in the object's own order. Something other than an object gives an empty list.
std::vector<JsonMember> JsonIn::members() const {
  std::vector<JsonMember> out;
  if (!value_->is_object()) return out;
  if (source_ != nullptr) {
    out.reserve(source_->members.size());
    for (const JsonSourceMember& m : source_->members) {
      // A record without a replaced value is the last of its name, so its value is the one still
      // in the object.
      const Json* v = m.replaced ? m.replaced.get() : &*value_->find(m.name);
      out.push_back(JsonMember{m.name, JsonIn(v, &m.value, doc_), &m});
    }
  } else {
    out.reserve(value_->size());
    for (auto it = value_->begin(); it != value_->end(); ++it)
      out.push_back(JsonMember{it.key(), JsonIn(it.value()), nullptr});
  }
  return out;
}

Error JsonIn::invalid_type(std::string_view expected) const {
  // The namespace is needed here, because inside the class the plain name finds the member
  // function.
  Error e = core::invalid_type(describe(*value_), expected);
  if (source_ == nullptr) return e;
  // A scalar has been read when the mismatch shows; an array or object has not been entered.
  bool container = value_->is_array() || value_->is_object();
  // In `{"a":17}` a mismatch on the number is placed after it, at column 7; in `{"a":[1]}` one on
  // the array is placed at its bracket, column 5.
  return placed(std::move(e), doc_, container ? source_->begin : source_->end);
}

Error JsonIn::invalid_value(std::string_view expected) const {
  return invalid_value(describe(*value_), expected);
}

Error JsonIn::invalid_value(std::string_view met, std::string_view expected) const {
  return error(core::invalid_value(met, expected));
}

// Places the error just after the value, which for an object such as a record with a missing field
// is past its closing brace.
Error JsonIn::error(Error plain) const {
  if (source_ == nullptr) return plain;
  return placed(std::move(plain), doc_, source_->end);
}

// Blames the name and not the value, so the place is the colon after the name. This suits unknown
// and repeated fields.
Error JsonMember::error(Error plain) const {
  if (source == nullptr) return plain;
  return placed(std::move(plain), JsonInAccess::doc(value), source->colon);
}

// ---------------------------------------------------------------------------------------------
// Typed readers

Result<std::string> JsonRead<std::string>::read(const JsonIn& in) {
  // get_ptr gives null for another type, so nothing is converted: a number is refused rather than
  // turned into text.
  if (const auto* s = in->get_ptr<const std::string*>()) return *s;
  return std::unexpected(in.invalid_type("a string"));
}

Result<bool> JsonRead<bool>::read(const JsonIn& in) {
  if (const auto* b = in->get_ptr<const bool*>()) return *b;
  return std::unexpected(in.invalid_type("a boolean"));
}

namespace detail {

Result<std::uint64_t> read_json_unsigned(const JsonIn& in, std::uint64_t max,
                                         std::string_view name) {
  // The unsigned form has to be tried first: nlohmann also hands out a signed pointer to an
  // unsigned number, and one past 2^63 - 1 would then look negative.
  if (const auto* u = in->get_ptr<const std::uint64_t*>()) {
    if (*u > max) return std::unexpected(in.invalid_value(name));
    return *u;
  }
  // From a text this meets negative numbers only, but a value built in code may hold a small
  // positive number as signed.
  if (const auto* i = in->get_ptr<const std::int64_t*>()) {
    if (*i < 0 || std::uint64_t(*i) > max) return std::unexpected(in.invalid_value(name));
    return std::uint64_t(*i);
  }
  // Floats end up here even when they are whole, and so does -0, which the parser stores as a
  // double.
  return std::unexpected(in.invalid_type(name));
}

Result<std::int64_t> read_json_signed(const JsonIn& in, std::int64_t min, std::int64_t max,
                                      std::string_view name) {
  if (const auto* u = in->get_ptr<const std::uint64_t*>()) {
    // max is converted to unsigned for the comparison, so it must not be negative. Once the value
    // is within it, the conversion below cannot overflow.
    if (*u > std::uint64_t(max)) return std::unexpected(in.invalid_value(name));
    return std::int64_t(*u);
  }
  if (const auto* i = in->get_ptr<const std::int64_t*>()) {
    if (*i < min || *i > max) return std::unexpected(in.invalid_value(name));
    return *i;
  }
  return std::unexpected(in.invalid_type(name));
}

Result<double> read_json_double(const JsonIn& in, std::string_view name) {
  if (const auto* d = in->get_ptr<const double*>()) return *d;
  // Integers are accepted as doubles, and those past 2^53 may be rounded. Unsigned again goes
  // before signed, so that large numbers do not turn negative.
  if (const auto* u = in->get_ptr<const std::uint64_t*>()) return double(*u);
  if (const auto* i = in->get_ptr<const std::int64_t*>()) return double(*i);
  return std::unexpected(in.invalid_type(name));
}

}  // namespace detail

// Gives the position in names of a variant without content, written either as "a" or as {"a":
// null}. The checks follow the order a streaming reader would meet the text in, so the first error
// matches it.
Result<std::size_t> read_variant(const JsonIn& in, std::span<const std::string_view> names) {
  auto lookup = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  const JsonSourceNode* source = JsonInAccess::source(in);
  const JsonSourceDoc* doc = JsonInAccess::doc(in);
  if (const auto* s = in->get_ptr<const std::string*>()) {
    if (auto i = lookup(*s)) return *i;
    return std::unexpected(in.error(unknown_variant(*s, names)));
  }
  if (in->is_object()) {
    std::vector<JsonMember> members = in.members();
    if (source != nullptr) {
      // From a text, the reader takes the first name as the variant and wants the object to
      // close after its value.
      if (members.empty())
        return std::unexpected(JsonInAccess::at(in, input_error("expected value"), source->end));
      const JsonMember& m = members.front();
      auto i = lookup(m.name);
      if (!i)
        return std::unexpected(placed(unknown_variant(m.name, names), doc, m.source->name_end));
      // The name is checked before its value, so an unknown name is reported even when the value
      // is wrong too.
      if (!m.value->is_null()) return std::unexpected(m.value.invalid_type("unit"));
      if (members.size() > 1) {
        // Moves from the end of the first value over whitespace to the comma, where the closing
        // brace was wanted. In `{"a":null ,"b":1}` the value ends at 9 and the place is column 10.
        std::size_t comma = m.source->value.end;
        while (comma < doc->text.size() &&
               std::string_view(" \t\n\r").find(doc->text[comma]) != std::string_view::npos)
          ++comma;
        return std::unexpected(placed(input_error("expected value"), doc, comma));
      }
      return *i;
    }
    // Without a text there is no order of reading to follow, so the number of members is checked
    // before the name.
    if (members.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const JsonMember& m = members.front();
    auto i = lookup(m.name);
    if (!i) return std::unexpected(unknown_variant(m.name, names));
    if (!m.value->is_null()) return std::unexpected(m.value.invalid_type("unit"));
    return *i;
  }
  if (source != nullptr)
    return std::unexpected(JsonInAccess::at(in, input_error("expected value"), source->begin + 1));
  return std::unexpected(in.invalid_type("string or map"));
}

// Hands each member to the reader of its field, in the order the members come. Fields read before
// an error have already been written, so the target is not to be used after a failure.
Status read_record(const JsonIn& in, std::string_view name, std::span<const JsonField> fields,
                   const RecordOptions& options) {
  const std::string expected = fmt::format("struct {}", name);
  if (in->is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const JsonMember& m : in.members()) {
      std::size_t f = 0;
      // The test for an empty alias keeps a field without one from matching a member whose name is
      // empty.
      while (f < fields.size() && fields[f].name != m.name &&
             (fields[f].alias.empty() || fields[f].alias != m.name))
        ++f;
      if (f == fields.size()) {
        if (options.unknown == UnknownMembers::Refused) {
          std::vector<std::string_view> known;
          // Lists the main names alone; an alias is accepted but not offered in the message.
          for (const JsonField& fd : fields) known.push_back(fd.name);
          return std::unexpected(m.error(unknown_field(m.name, known)));
        }
        if (options.other) TRY(options.other(m));
        continue;
      }
      // A field's name and its alias share one flag, so giving both is a duplicate. Since
      // members() repeats names as written, a repeat in the text is caught here even when the
      // parser was told to keep the last.
      if (seen[f]) return std::unexpected(m.error(duplicate_field(fields[f].name)));
      seen[f] = true;
      TRY(fields[f].read(m.value));
    }
    // Absent fields are handled after the members have been read, in the order of the list, so the
    // first one missing in that order is reported.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (seen[f]) continue;
      switch (fields[f].absent) {
        case JsonField::WhenAbsent::Fails:
          return std::unexpected(in.error(missing_field(fields[f].name)));
        case JsonField::WhenAbsent::Empties:
          if (fields[f].empty) fields[f].empty();
          break;
        case JsonField::WhenAbsent::Keeps:
          break;
      }
    }
    return {};
  }
  // The array form matches fields by position, with no names to look up.
  if (in->is_array() && options.array_form == ArrayForm::Accepted) {
    const std::size_t n = in.size();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f < n) {
        TRY(fields[f].read(in.element(f)));
        continue;
      }
      // Past the end of the array, only fields that keep their value may be left out; one that
      // would be emptied in the object form fails here. The length named is this field's position:
      // with three fields, the second one kept, an array of one element reports 2.
      if (fields[f].absent == JsonField::WhenAbsent::Keeps) continue;
      return std::unexpected(
          in.error(invalid_length(f, fmt::format("{} with {} element{}", expected, fields.size(),
                                                 fields.size() == 1 ? "" : "s"))));
    }
    // Elements past the last field are refused after the fields have been read. From a text, the
    // place is just after the first byte of the first extra element.
    if (n > fields.size()) {
      if (const JsonSourceNode* source = JsonInAccess::source(in))
        return std::unexpected(JsonInAccess::at(in, input_error("trailing characters"),
                                                source->items[fields.size()].begin + 1));
      return std::unexpected(invalid_length(n, "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(in.invalid_type(expected));
}

}  // namespace talvick::core
