// The IMAP response parser, as the connection reads a server's bytes: response after response
// from the front of the buffer until it needs more or refuses. Checks besides no crash: a
// response takes at least one byte and no more than the buffer holds; its own bytes alone parse
// as the same response; one byte fewer is never a whole response and asks for no more bytes than
// the response has (else a client would wait for bytes the server never sends); a refusal says
// why; and the refusal report of a NO or BAD completion is made without a crash.
#include <algorithm>

#include "pipelines/mailbox/imap_parser.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace mailbox = talvick::pipelines::mailbox;
using mailbox::ParseOutcome;

// Long enough for nesting well past the parser's depth limit.
constexpr std::size_t kLongestInput = 16384;

std::optional<std::string> check_limits(std::string_view input, const mailbox::ParseLimits& limits) {
  std::string_view rest = input;
  for (int responses = 0; !rest.empty(); ++responses) {
    ParseOutcome out = mailbox::parse_response(rest, limits);
    if (out.state == ParseOutcome::State::NeedMore) {
      if (out.wanted <= rest.size()) return "asked for more bytes than it was given";
      return std::nullopt;
    }
    if (out.state == ParseOutcome::State::Failed) {
      if (out.error.empty()) return "a refusal without a reason";
      return std::nullopt;
    }
    if (out.consumed == 0 || out.consumed > rest.size()) return "a response of a wrong size";
    std::string_view own = rest.substr(0, out.consumed);
    ParseOutcome again = mailbox::parse_response(own, limits);
    if (again.state != ParseOutcome::State::Done || again.consumed != out.consumed)
      return "a response's own bytes don't parse as a whole response";
    if (!(again.response.values == out.response.values) || again.response.name != out.response.name ||
        again.response.status != out.response.status || again.response.text != out.response.text ||
        again.response.code != out.response.code || again.response.tag != out.response.tag ||
        again.response.number != out.response.number || again.response.kind != out.response.kind)
      return "a response's own bytes parse as another response";
    ParseOutcome shorter = mailbox::parse_response(own.substr(0, own.size() - 1), limits);
    if (shorter.state == ParseOutcome::State::Done) return "one byte fewer is a whole response too";
    if (shorter.state == ParseOutcome::State::NeedMore && shorter.wanted > own.size())
      return "a response one byte short asks for more bytes than the response has";
    const auto& r = out.response;
    if (r.kind == mailbox::ResponseKind::Tagged && (r.status == "NO" || r.status == "BAD"))
      for (unsigned char c : mailbox::refusal_text(r))
        if (c < 0x20 || c == 0x7f) return "a refusal's text holds a control character";
    if (r.name == "CAPABILITY")
      for (const auto& v : r.values) (void)mailbox::normalise_capability(v.text);
    rest.remove_prefix(out.consumed);
  }
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  if (auto failed = check_limits(input, {})) return failed;
  // The limits a caller sets for a header fetch or a folder list: small literals and lines.
  return check_limits(input, {.max_literal = 64, .max_line = 256});
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char e = s[++i];
    if (e == 'r') out.push_back('\r');
    else if (e == 'n') out.push_back('\n');
    else if (e == 'x' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else if (e == '\\' || e == '"') out.push_back(e);
    else {
      out.push_back('\\');
      out.push_back(e);
    }
  }
  return out;
}

// The server's bytes of each case of the parser's data file: its "< " lines unescaped and joined.
std::vector<std::string> cases(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("< ")) {
      current += unescape(line.substr(2));
    } else if (line.empty() && !current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"imap", check,
       {"\r\n", "* ", "A0001 ", "OK ", "NO ", "BAD ", "BYE ", "PREAUTH ", "+ ", "(", ")", "NIL",
        "{0}\r\n", "{5}\r\n", "{4294967296}\r\n", "~{3}\r\n", "{3+}\r\n", "\"", "\\\"", "[", "]",
        "BODY[HEADER.FIELDS (FROM)]<0> ", "FETCH (", "UID 1 ", "* 1 FETCH ", "[CAPABILITY ",
        "4294967295", "4294967296 ", "\\Seen"},
       cases,
       kLongestInput});
}
