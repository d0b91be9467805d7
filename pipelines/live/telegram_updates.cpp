#include "pipelines/live/telegram_updates.h"

#include <charconv>
#include <limits>
#include <string>

#include "core/text.h"

namespace talvick::pipelines::live {

namespace {

// core's reader: 127 levels read, 128 do not.
constexpr std::size_t kDepthLimit = 128;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::optional<UpdatesAnswer> run() {
    ws();
    if (at_end()) return std::nullopt;
    if (t_[p_] == '{') {
      if (!object(Level::Top)) return std::nullopt;
    } else if (!value()) {
      return std::nullopt;
    }
    ws();
    if (!at_end()) return std::nullopt;
    return std::move(answer_);
  }

 private:
  // Where an object stands: the answer itself, one element of its "result", or deeper.
  enum class Level { Top, Update, Other };

  bool at_end() const { return p_ >= t_.size(); }
  void ws() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++p_;
    }
  }
  bool enter() {
    if (depth_left_ <= 1) return false;
    --depth_left_;
    ++p_;
    return true;
  }

  bool value() {
    ws();
    if (at_end()) return false;
    switch (t_[p_]) {
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '"':
        return string(nullptr);
      case '[':
        return array(false);
      case '{':
        return object(Level::Other);
      default:
        return number(nullptr);
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number as core's reader takes it. `id`: set to the value when it is an integer that fits
  // 64 signed bits (a whole number not negative reads as unsigned, a negative one as signed;
  // "-0", fractions, exponents and wider numbers read as doubles), else reset.
  bool number(std::optional<std::int64_t>* id) {
    const std::size_t start = p_;
    const bool negative = t_[p_] == '-';
    if (negative) ++p_;
    if (at_end()) return false;
    const std::size_t digits = p_;
    if (t_[p_] == '0') {
      ++p_;
      if (!at_end() && digit(t_[p_])) return false;
    } else if (digit(t_[p_])) {
      while (!at_end() && digit(t_[p_])) ++p_;
    } else {
      return false;
    }
    const std::size_t int_end = p_;
    bool whole = true;
    if (!at_end() && t_[p_] == '.') {
      whole = false;
      ++p_;
      if (at_end() || !digit(t_[p_])) return false;
      while (!at_end() && digit(t_[p_])) ++p_;
    }
    if (!at_end() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      whole = false;
      ++p_;
      if (!at_end() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (at_end() || !digit(t_[p_])) return false;
      while (!at_end() && digit(t_[p_])) ++p_;
    }
    if (id) id->reset();
    // Up to 18 digits every reading is an integer core's reader takes; anything else (a fraction,
    // an exponent, a long run of digits) is read by core's reader itself, whose range rules hold.
    if (!whole || int_end - digits > 18) {
      auto read = core::parse_json<core::Json>(t_.substr(start, p_ - start));
      if (!read) return false;
      if (id && read->is_number_unsigned() &&
          read->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        *id = static_cast<std::int64_t>(read->get<std::uint64_t>());
      else if (id && read->is_number_integer() && !read->is_number_unsigned())
        *id = read->get<std::int64_t>();
      return true;
    }
    if (id) {
      std::int64_t v = 0;
      (void)std::from_chars(t_.data() + digits, t_.data() + int_end, v);
      if (!negative)
        *id = v;
      else if (v != 0)  // -0 reads as a double
        *id = -v;
    }
    return true;
  }

  bool hex4(std::uint32_t& n) {
    if (p_ + 4 > t_.size()) return false;
    n = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[p_ + k];
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (v < 0) return false;
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  // One escape after its backslash.
  bool escape() {
    if (at_end()) return false;
    switch (t_[p_++]) {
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
        if (t_.substr(p_, 2) != "\\u") return false;
        p_ += 2;
        std::uint32_t n2 = 0;
        return hex4(n2) && n2 >= 0xDC00 && n2 <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // A string at its opening quote. `name`: its text (a member's name).
  bool string(std::string* name) {
    const std::size_t open = p_++;
    bool escaped = false;
    while (true) {
      while (p_ < t_.size()) {
        const auto c = static_cast<unsigned char>(t_[p_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        break;
      }
      if (c >= 0x80) {
        // A UTF-8 sequence holds no ASCII byte: the run up to the next one is whole sequences
        // or broken.
        const std::size_t run = p_;
        while (p_ < t_.size() && static_cast<unsigned char>(t_[p_]) >= 0x80) ++p_;
        if (!core::is_valid_utf8(t_.substr(run, p_ - run))) return false;
        continue;
      }
      if (c != '\\') return false;  // a control character
      ++p_;
      escaped = true;
      if (!escape()) return false;
    }
    if (!name) return true;
    if (!escaped) {
      name->assign(t_.substr(open + 1, p_ - open - 2));
      return true;
    }
    // A name written with escapes (rare): core's reader gives its text.
    auto read = core::parse_json<core::Json>(t_.substr(open, p_ - open));
    if (!read || !read->is_string()) return false;
    *name = read->get<std::string>();
    return true;
  }

  // Before each element or member: false at the closing bracket (passed), else past the comma
  // that must come between two. `ok` false when neither comes.
  bool another(char close, bool first, bool& ok) {
    ws();
    ok = !at_end();
    if (!ok) return false;
    if (t_[p_] == close) {
      ++p_;
      return false;
    }
    if (!first) {
      ok = t_[p_] == ',';
      if (!ok) return false;
      ++p_;
      ws();
      ok = !at_end();
    }
    return ok;
  }

  // `result`: the answer's "result", whose elements are noted.
  bool array(bool result) {
    if (!enter()) return false;
    bool ok = true;
    for (bool first = true; another(']', first, ok); first = false) {
      if (!result) {
        if (!value()) return false;
        continue;
      }
      UpdateSpan span;
      span.begin = p_;
      if (t_[p_] == '{') {
        update_id_ = std::nullopt;
        if (!object(Level::Update)) return false;
        span.id = update_id_;
      } else if (!value()) {
        return false;
      }
      span.end = p_;
      answer_.updates.push_back(span);
    }
    if (!ok) return false;
    ++depth_left_;
    return true;
  }

  bool object(Level level) {
    if (!enter()) return false;
    std::string name;
    bool ok = true;
    for (bool first = true; another('}', first, ok); first = false) {
      if (t_[p_] != '"') return false;
      name.clear();
      if (!string(level == Level::Other ? nullptr : &name)) return false;
      ws();
      if (at_end() || t_[p_] != ':') return false;
      ++p_;
      ws();
      if (at_end()) return false;
      // The later of two members with one name is the one read.
      if (level == Level::Top && name == "ok") {
        answer_.ok.reset();
        if (t_[p_] == 't' || t_[p_] == 'f') answer_.ok = t_[p_] == 't';
        if (!value()) return false;
      } else if (level == Level::Top && name == "result") {
        answer_.updates.clear();
        answer_.result_listed = t_[p_] == '[';
        if (answer_.result_listed ? !array(true) : !value()) return false;
      } else if (level == Level::Update && name == "update_id") {
        update_id_.reset();
        if (t_[p_] == '-' || digit(t_[p_])) {
          if (!number(&update_id_)) return false;
        } else if (!value()) {
          return false;
        }
      } else if (!value()) {
        return false;
      }
    }
    if (!ok) return false;
    ++depth_left_;
    return true;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  std::size_t depth_left_ = kDepthLimit;
  std::optional<std::int64_t> update_id_;
  UpdatesAnswer answer_;
};

}  // namespace

std::optional<UpdatesAnswer> scan_updates_answer(std::string_view text) { return Scanner(text).run(); }

core::Result<core::Json> read_update(std::string_view text, const UpdateSpan& span) {
  if (span.begin > span.end || span.end > text.size())
    return core::fail(core::ErrorKind::InvalidInput, "the update lies outside the answer");
  return core::parse_json<core::Json>(text.substr(span.begin, span.end - span.begin));
}

}  // namespace talvick::pipelines::live
