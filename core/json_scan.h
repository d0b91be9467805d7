// One pass over a JSON text that builds no values: it takes exactly the texts parse_json takes
// (syntax, UTF-8, escapes, the number grammar and range, the nesting limit) and lets its caller
// note, on the way, the few members and elements it wants: names, where a value's text lies,
// integers, plain strings as views. Everything the caller does not look at is passed by skip().
//
//   JsonScanner scan(text, 64);
//   bool read = scan.document([&] {
//     if (scan.peek() != '{') return false;
//     return scan.object([&](std::string_view name) {
//       if (name == "id") return scan.number(&id);
//       return scan.skip();
//     });
//   });
//
// Each callback is called with the scanner on the first byte of a value (white space passed,
// never at the end of the text) and must pass that value whole, with skip() or the calls below;
// it answers false when the text is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvick::core {

class JsonScanner {
 public:
  // `depth_limit` as parse_json's: with 128, 127 levels of arrays and objects read, 128 do not.
  explicit JsonScanner(std::string_view text, std::size_t depth_limit = 128)
      : text_(text), depth_left_(depth_limit) {}

  // The whole text as one value with only white space around it; `top` passes the value.
  template <class Top>
  bool document(Top&& top) {
    skip_space();
    if (at_end() || !top()) return false;
    skip_space();
    return at_end();
  }

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  // The text from `begin` to where the scanner stands (a value's own text, after passing it).
  [[nodiscard]] std::string_view since(std::size_t begin) const { return text_.substr(begin, pos_ - begin); }

  // Any value, checked and passed.
  bool skip();

  // An object at its '{': `member(name)` for each member, its name decoded (a view of the text
  // when it has no escape, else of a decoded copy that lasts until the next member).
  template <class Member>
  bool object(Member&& member) {
    if (!enter()) return false;
    std::string decoded;
    bool ok = true;
    for (bool first = true; another('}', first, ok); first = false) {
      std::string_view name;
      if (!member_name(&decoded, &name)) return false;
      if (!member(name)) return false;
    }
    return leave(ok);
  }

  // An array at its '[': `element()` for each element.
  template <class Element>
  bool array(Element&& element) {
    if (!enter()) return false;
    bool ok = true;
    for (bool first = true; another(']', first, ok); first = false)
      if (!element()) return false;
    return leave(ok);
  }

  // A number. `integer`: set to its value when parse_json reads it as an integer that fits 64
  // signed bits (a whole number not negative reads as unsigned, a negative one as signed; -0,
  // fractions, exponents and wider numbers read as doubles), else reset.
  bool number(std::optional<std::int64_t>* integer = nullptr);

  // A string at its opening quote. `plain`: its contents when it has no escape, else reset.
  bool string(std::optional<std::string_view>* plain = nullptr);

  // What a reader that notes a few members most often wants of a value:
  // an object's members, `member(name)` for each as object() calls it; any other value passed.
  template <class Member>
  bool object_or_skip(Member&& member) {
    return peek() == '{' ? object(std::forward<Member>(member)) : skip();
  }
  // A string's decoded text (decoded by parse_json when it has escapes); reset for any other
  // value, which is passed.
  bool text(std::optional<std::string>& out);

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  bool enter() {
    if (depth_left_ <= 1) return false;
    --depth_left_;
    ++pos_;
    return true;
  }
  bool leave(bool ok) {
    if (!ok) return false;
    ++depth_left_;
    return true;
  }
  // Before each element or member: false at the closing bracket (passed), else true on the
  // next value's first byte, past the comma that must come between two. `ok` false when the
  // text is refused.
  bool another(char close, bool first, bool& ok) {
    skip_space();
    ok = !at_end();
    if (!ok) return false;
    if (text_[pos_] == close) {
      ++pos_;
      return false;
    }
    if (!first) {
      ok = text_[pos_] == ',';
      if (!ok) return false;
      ++pos_;
      skip_space();
      ok = !at_end();
    }
    return ok;
  }
  // A member's name, its colon and the space before its value; the scanner on the value. The
  // name is given when `name` is (decoded into *decoded when it has escapes).
  bool member_name(std::string* decoded, std::string_view* name);
  bool literal(std::string_view word);
  bool escape();
  bool hex4(std::uint32_t& n);
  bool string_body(bool& escaped);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_left_;
};

}  // namespace talvick::core
