#include "pipelines/mailbox/imap_parser.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "pipelines/mailbox/ascii.h"
#include "pipelines/mailbox/server_text.h"

namespace talvick::pipelines::mailbox {

namespace {

using State = ParseOutcome::State;




bool is_status_word(std::string_view word) {
  return word == "OK" || word == "NO" || word == "BAD" || word == "PREAUTH" || word == "BYE";
}

// Response codes the layer reads as codes; any other bracketed code stays in the text.
bool is_known_code(std::string_view atom) {
  static constexpr std::array<std::string_view, 18> kKnown = {
      "ALERT",          "BADCHARSET", "CAPABILITY", "PARSE",      "PERMANENTFLAGS", "READ-ONLY",
      "READ-WRITE",     "TRYCREATE",  "UIDNEXT",    "UIDVALIDITY", "UNSEEN",        "HIGHESTMODSEQ",
      "NOMODSEQ",       "MODIFIED",   "APPENDUID",  "COPYUID",    "UIDNOTSTICKY",   "CLOSED"};
  for (auto k : kKnown) {
    if (k == atom) return true;
  }
  return false;
}

class Parser {
 public:
  Parser(std::string_view buf, const ParseLimits& limits) : buf_(buf), limits_(limits) {}

  ParseOutcome run() {
    ParseOutcome out;
    if (!parse(out.response)) {
      out.state = state_;
      out.wanted = wanted_;
      out.error = std::move(error_);
      return out;
    }
    out.state = State::Done;
    out.consumed = pos_;
    out.values = values_;
    return out;
  }

 private:
  // More bytes are needed; a line that grows past the limit outside its literals fails instead.
  bool need(std::size_t wanted, bool for_literal = false) {
    if (!for_literal && buf_.size() - segment_start_ > limits_.max_line)
      return failed("the server sent an over-long line");
    state_ = State::NeedMore;
    wanted_ = wanted;
    return false;
  }
  bool failed(std::string why) {
    state_ = State::Failed;
    error_ = std::move(why);
    return false;
  }
  // The position of the CR LF that ends the current stretch of the line, or a failure/need.
  bool find_line_end(std::size_t& at) {
    auto found = buf_.find("\r\n", pos_);
    if (found == std::string_view::npos) {
      if (buf_.size() - segment_start_ > limits_.max_line)
        return failed("the server sent an over-long line");
      return need(buf_.size() + 1);
    }
    if (found - segment_start_ > limits_.max_line)
      return failed("the server sent an over-long line");
    at = found;
    return true;
  }
  bool at_line_end() const { return buf_.substr(pos_, 2) == "\r\n"; }

  // An atom-like word up to a space or the line's end (tags, status words, names).
  bool word(std::string& out) {
    std::size_t end = 0;
    if (!find_line_end(end)) return false;
    std::size_t stop = buf_.find(' ', pos_);
    if (stop == std::string_view::npos || stop > end) stop = end;
    out.assign(buf_.substr(pos_, stop - pos_));
    pos_ = stop;
    return true;
  }
  bool finish_line() {
    std::size_t end = 0;
    if (!find_line_end(end)) return false;
    if (end != pos_) return failed("unexpected text at the end of a response");
    pos_ = end + 2;
    return true;
  }

  bool parse(ImapResponse& r) {
    if (buf_.empty()) return need(1);
    if (buf_[0] == '+') {
      r.kind = ResponseKind::Continuation;
      std::size_t end = 0;
      if (!find_line_end(end)) return false;
      std::size_t start = (buf_.size() > 1 && buf_[1] == ' ') ? 2 : 1;
      if (start > end) start = end;
      r.text = std::string(buf_.substr(start, end - start));
      pos_ = end + 2;
      return true;
    }
    if (buf_[0] == '*') {
      if (buf_.size() < 2) return need(2);
      if (buf_[1] != ' ') return failed("an untagged response without a space");
      r.kind = ResponseKind::Untagged;
      pos_ = 2;
    } else {
      r.kind = ResponseKind::Tagged;
      if (!word(r.tag)) return false;
      if (r.tag.empty()) return failed("a response without a tag");
      if (at_line_end()) return failed("a tagged response without a status");
      ++pos_;
    }
    std::string first;
    if (!word(first)) return false;
    if (first.empty()) return failed("an empty response");
    std::string up = upper_ascii(first);
    if (r.kind == ResponseKind::Tagged) {
      if (up != "OK" && up != "NO" && up != "BAD")
        return failed(fmt::format("a tagged response with the status {}", first));
      r.status = up;
      return status_text(r);
    }
    if (is_status_word(up)) {
      r.status = up;
      return status_text(r);
    }
    if (first[0] >= '0' && first[0] <= '9') {
      std::uint32_t n = 0;
      auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
      if (ec != std::errc() || p != first.data() + first.size())
        return failed(fmt::format("a message number that can't be read: {}", first));
      r.number = n;
      if (at_line_end()) return failed("a numbered response without a name");
      ++pos_;
      std::string name;
      if (!word(name)) return false;
      if (name.empty()) return failed("a numbered response without a name");
      r.name = upper_ascii(name);
    } else {
      r.name = up;
    }
    return values(r.values, /*in_list=*/false) && finish_line();
  }

  bool status_text(ImapResponse& r) {
    std::size_t end = 0;
    if (!find_line_end(end)) return false;
    if (pos_ == end) {
      pos_ = end + 2;
      return true;
    }
    ++pos_;  // the space after the status
    std::string_view rest = buf_.substr(pos_, end - pos_);
    pos_ = end + 2;
    if (!rest.empty() && rest[0] == '[') {
      auto close = rest.find(']');
      if (close != std::string_view::npos) {
        std::string_view inner = rest.substr(1, close - 1);
        std::string_view atom = inner.substr(0, inner.find(' '));
        if (is_known_code(upper_ascii(atom))) {
          r.code = std::string(inner);
          std::string_view after = rest.substr(close + 1);
          if (!after.empty() && after[0] == ' ') after.remove_prefix(1);
          r.text = std::string(after);
          return true;
        }
      }
    }
    r.text = std::string(rest);
    return true;
  }

  bool values(std::vector<ImapValue>& out, bool in_list) {
    for (;;) {
      if (pos_ + 1 >= buf_.size()) return need(pos_ + 2);
      if (!in_list && at_line_end()) return true;
      if (in_list && buf_[pos_] == ')') {
        ++pos_;
        return true;
      }
      if (in_list && at_line_end()) return failed("a list that isn't closed");
      // Every value but the first of a list stands after one space.
      if (!out.empty() || !in_list) {
        if (buf_[pos_] != ' ') return failed("values without a space between them");
        ++pos_;
        if (pos_ + 1 >= buf_.size()) return need(pos_ + 2);
        if (in_list && buf_[pos_] == ')') {
          ++pos_;
          return true;
        }
      }
      if (at_line_end()) {
        if (in_list) return failed("a list that isn't closed");
        return true;
      }
      ImapValue v;
      if (!value(v)) return false;
      out.push_back(std::move(v));
      ++values_;
    }
  }

  bool value(ImapValue& v) {
    char c = buf_[pos_];
    if (c == '(') {
      // Bounded: each level is a stack frame, and a hostile server can send 40 KB of "(".
      if (depth_ >= limits_.max_depth)
        return failed(fmt::format("lists nested more than {} deep", limits_.max_depth));
      ++pos_;
      v.type = ImapValue::Type::List;
      ++depth_;
      bool ok = values(v.items, /*in_list=*/true);
      --depth_;
      return ok;
    }
    if (c == '"') return quoted(v);
    if (c == '{' || (c == '~' && pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '{')) return literal(v);
    if (c == '~' && pos_ + 1 >= buf_.size()) return need(buf_.size() + 1);
    return atom(v);
  }

  bool quoted(ImapValue& v) {
    v.type = ImapValue::Type::String;
    std::size_t i = pos_ + 1;
    std::string text;
    for (;;) {
      if (i >= buf_.size()) return need(buf_.size() + 1);
      char c = buf_[i];
      if (c == '"') break;
      if (c == '\r' || c == '\n') return failed("a quoted string that isn't closed");
      if (c == '\\') {
        if (i + 1 >= buf_.size()) return need(buf_.size() + 1);
        char e = buf_[i + 1];
        if (e != '\\' && e != '"') return failed("a quoted string with a stray backslash");
        text.push_back(e);
        i += 2;
        continue;
      }
      text.push_back(c);
      ++i;
    }
    v.text = std::move(text);
    pos_ = i + 1;
    return true;
  }

  bool literal(ImapValue& v) {
    v.type = ImapValue::Type::String;
    std::size_t i = pos_ + (buf_[pos_] == '~' ? 2 : 1);
    std::size_t close = buf_.find('}', i);
    if (close == std::string_view::npos) {
      if (buf_.size() - i > 24) return failed("a literal size that can't be read");
      return need(buf_.size() + 1);
    }
    std::string_view digits = buf_.substr(i, close - i);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
      return failed("a literal size that can't be read");
    if (n > limits_.max_literal)
      return failed(fmt::format("the server announced {} bytes, more than Talvick reads here", n));
    std::size_t data = close + 3;
    if (buf_.size() < close + 3) return need(close + 3, true);
    if (buf_.substr(close + 1, 2) != "\r\n") return failed("a literal size not followed by a line break");
    if (buf_.size() < data + n) return need(data + n, true);
    v.text.assign(buf_.substr(data, n));
    pos_ = data + n;
    segment_start_ = pos_;
    return true;
  }

  bool atom(ImapValue& v) {
    v.type = ImapValue::Type::Atom;
    std::size_t i = pos_;
    for (;;) {
      if (i >= buf_.size()) return need(buf_.size() + 1);
      char c = buf_[i];
      if (c == '[') {
        std::size_t close = buf_.find(']', i);
        std::size_t eol = buf_.find("\r\n", i);
        if (close == std::string_view::npos || (eol != std::string_view::npos && eol < close)) {
          if (eol != std::string_view::npos) return failed("a section that isn't closed");
          return need(buf_.size() + 1);
        }
        i = close + 1;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' || c == '{')
        break;
      ++i;
    }
    if (i == pos_) return failed(fmt::format("an unexpected character {:?}", buf_[pos_]));
    v.text.assign(buf_.substr(pos_, i - pos_));
    pos_ = i;
    if (upper_ascii(v.text) == "NIL") {
      v.type = ImapValue::Type::Nil;
      v.text.clear();
    }
    return true;
  }

  std::string_view buf_;
  const ParseLimits& limits_;
  std::size_t pos_ = 0;
  std::size_t segment_start_ = 0;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  State state_ = State::NeedMore;
  std::size_t wanted_ = 0;
  std::string error_;
};

}  // namespace

ParseOutcome parse_response(std::string_view buffer, const ParseLimits& limits) {
  return Parser(buffer, limits).run();
}

std::string refusal_text(const ImapResponse& completion) {
  std::string said;
  if (completion.code) said = "[" + *completion.code + "]";
  if (completion.text && !completion.text->empty()) {
    if (!said.empty()) said += " ";
    said += *completion.text;
  }
  return server_text(said);
}

std::string response_code_atom(const ImapResponse& status) {
  std::string_view inner;
  if (status.code) {
    inner = *status.code;
  } else if (status.text && status.text->starts_with('[')) {
    std::string_view t = *status.text;
    auto close = t.find(']');
    if (close == std::string_view::npos) return {};
    inner = t.substr(1, close - 1);
  } else {
    return {};
  }
  return upper_ascii(inner.substr(0, inner.find(' ')));
}

std::string normalise_capability(std::string_view name) { return upper_ascii(name); }

}  // namespace talvick::pipelines::mailbox
