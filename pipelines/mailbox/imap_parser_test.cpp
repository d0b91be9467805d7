/*
 * Checks the response parser mainly through a data file: the escaped input of each block is
 * decoded and parsed response by response from the front of what is left, and every result is
 * rendered as one line of text to compare with the block's expected lines. Separate tests cover
 * incomplete buffers, refusal wording and very deep nesting, and the command writer's tags and
 * string arguments. A change to the rendered form must be made in the data file as well.
 */
#include "pipelines/mailbox/imap_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pipelines/mailbox/imap_writer.h"

namespace talvick::pipelines::mailbox {
namespace {

// Turns the data file's escapes into bytes. An unknown escape such as \q keeps both of its
// characters, and a lone backslash at the end is kept too.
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
    else if (e == 'x') {
      // Reads two hex digits, so "\x1b" gives one byte; the index then skips both.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (e == '\\' || e == '"') {
      out.push_back(e);
    } else {
      out.push_back('\\');
      out.push_back(e);
    }
  }
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  // Walks unsigned bytes, so 0xC3 prints as \xc3; a negative char would widen to int and print as
  // ffffffc3.
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7e) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out.push_back(static_cast<char>(c));
  }
  return out;
}

// Strings are quoted and atoms are not, so an expected line can tell "5" from 5.
std::string dump_value(const ImapValue& v) {
  switch (v.type) {
    case ImapValue::Type::Atom: return v.text;
    case ImapValue::Type::Nil: return "NIL";
    case ImapValue::Type::String: return "\"" + escape(v.text) + "\"";
    case ImapValue::Type::List: {
      std::string out = "(";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += " ";
        out += dump_value(v.items[i]);
      }
      return out + ")";
    }
  }
  return "?";
}

// In a status line a missing code or text prints as a dash and an empty text as "", which keeps
// the two apart: "A1 BAD" with nothing after it becomes "tagged A1 BAD - -". A continuation
// without text prints like one with an empty text.
std::string dump(const ImapResponse& r) {
  std::string out;
  if (r.kind == ResponseKind::Continuation) return "continuation \"" + escape(r.text.value_or("")) + "\"";
  out = r.kind == ResponseKind::Tagged ? "tagged " + r.tag : "untagged";
  if (r.is_status()) {
    out += " " + r.status;
    out += r.code ? " [" + *r.code + "]" : " -";
    out += r.text ? " \"" + escape(*r.text) + "\"" : " -";
    return out;
  }
  if (r.number) out += " " + std::to_string(*r.number);
  out += " " + r.name;
  for (const auto& v : r.values) out += " " + dump_value(v);
  return out;
}

// One block of the data file; `expected` holds a line per response, closed by a need-more or error
// line where parsing stops early.
struct Case {
  std::string name;
  std::string input;
  ParseLimits limits;
  std::vector<std::string> expected;
};

// A blank line ends a block. Input lines are joined without a separator, so each CRLF has to be
// written out as escapes. The comment survives a flush, so a block without its own takes the last
// one seen.
std::vector<Case> read_cases() {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/pipelines/mailbox/testdata/imap_responses.txt");
  std::vector<Case> cases;
  Case current;
  std::string line, comment;
  auto flush = [&] {
    if (!current.input.empty() || !current.expected.empty()) {
      current.name = comment;
      cases.push_back(current);
    }
    current = Case{};
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') comment = line.substr(2);
    else if (line.starts_with("< ")) current.input += unescape(line.substr(2));
    else if (line.starts_with("> ")) current.expected.push_back(line.substr(2));
    else if (line.starts_with("! ")) {
      // In "! max_line=64" the equals sign is at index 10, so the key is the 8 characters from
      // index 2. Limits that aren't named keep their defaults.
      auto eq = line.find('=');
      auto key = line.substr(2, eq - 2);
      auto value = std::stoull(line.substr(eq + 1));
      if (key == "max_literal") current.limits.max_literal = value;
      if (key == "max_line") current.limits.max_line = value;
      if (key == "max_depth") current.limits.max_depth = value;
    }
  }
  // The last block may reach the end of the file without a blank line.
  flush();
  return cases;
}

TEST(ImapParserTest, CasesFromTheDataFile) {
  auto cases = read_cases();
  // A data file that can't be opened yields no cases, and the loop below would then pass without
  // testing anything.
  ASSERT_GT(cases.size(), 25u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    std::string_view rest = c.input;
    for (;;) {
      if (rest.empty()) break;
      auto out = parse_response(rest, c.limits);
      if (out.state == ParseOutcome::State::NeedMore) {
        // Callers read until they hold this many bytes; a number they have already reached would
        // bring them back with the same buffer.
        EXPECT_GT(out.wanted, rest.size());
        got.push_back("need-more");
        break;
      }
      if (out.state == ParseOutcome::State::Failed) {
        got.push_back("error: " + out.error);
        break;
      }
      got.push_back(dump(out.response));
      rest.remove_prefix(out.consumed);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ImapParserTest, AResponseFedByteByByteEndsAsWhole) {
  // The four literal bytes are "ab" and a CRLF, so a parser that took the first CRLF after them
  // for the end of the response would finish too early.
  std::string input = "* 3 FETCH (UID 9 BODY[] {4}\r\nab\r\n)\r\n";
  ParseLimits limits;
  for (std::size_t n = 0; n < input.size(); ++n) {
    auto out = parse_response(std::string_view(input).substr(0, n), limits);
    ASSERT_EQ(out.state, ParseOutcome::State::NeedMore) << n;
    EXPECT_GT(out.wanted, n);
    // Asking for more than the 36 bytes of the whole response would leave a caller waiting for
    // data the server never sends.
    EXPECT_LE(out.wanted, input.size());
  }
  auto out = parse_response(input, limits);
  ASSERT_EQ(out.state, ParseOutcome::State::Done);
  EXPECT_EQ(out.consumed, input.size());
}

// The words of a refusal as the user reads them: the server's text after the status, cleaned.
TEST(ImapParserTest, RefusalText) {
  struct Row {
    std::string line;
    std::string text;
    std::string code;
  };
  // The rows pin down that control bytes are dropped, that 300 characters are cut to 200, and that
  // an unclosed bracket stays in the text but gives no code. The NUL is appended as a char because
  // a literal would end at it.
  const Row rows[] = {
      {"A1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n",
       "[AUTHENTICATIONFAILED] Invalid credentials (Failure)", "AUTHENTICATIONFAILED"},
      {"A1 NO [UNAVAILABLE] Try later\r\n", "[UNAVAILABLE] Try later", "UNAVAILABLE"},
      {"A1 NO [ALERT] Say \"hi\" \\ bye\r\n", "[ALERT] Say \"hi\" \\ bye", "ALERT"},
      {"A1 NO [inuse] Mailbox locked\r\n", "[inuse] Mailbox locked", "INUSE"},
      {"A1 NO [TRYCREATE]\r\n", "[TRYCREATE]", "TRYCREATE"},
      {"A1 NO System error, try later\r\n", "System error, try later", ""},
      {std::string("A1 NO bad") + '\0' + " \x01\x1b[31mred\x7f\r\n", "bad [31mred", ""},
      {"A1 NO " + std::string(300, 'x') + "\r\n", std::string(200, 'x'), ""},
      {"A1 NO [SERVERBUG\r\n", "[SERVERBUG", ""},
      {"A1 BAD\r\n", "", ""},
      {"A1 NO \r\n", "", ""},
  };
  for (const auto& row : rows) {
    auto out = parse_response(row.line, {});
    ASSERT_EQ(out.state, ParseOutcome::State::Done) << row.line;
    EXPECT_EQ(refusal_text(out.response), row.text) << row.line;
    EXPECT_EQ(response_code_atom(out.response), row.code) << row.line;
  }
}

// 20,000 levels of "(" fit within the line limit; they end in a refusal, not a crash.
TEST(ImapParserTest, DeepNestingIsRefusedWithinTheLineLimit) {
  for (std::string prefix : {"* CAPABILITY ", "* 1 FETCH ", "A0001 OK [PERMANENTFLAGS "}) {
    // About 40,000 bytes, far below the default line limit of 1,048,576, so the depth limit has to
    // do the refusing.
    std::string line = prefix + std::string(20'000, '(') + std::string(20'000, ')') + "\r\n";
    auto out = parse_response(line, {});
    if (prefix.starts_with("A0001")) {
      // A status line's code is text, never parsed as lists.
      EXPECT_EQ(out.state, ParseOutcome::State::Done);
      continue;
    }
    ASSERT_EQ(out.state, ParseOutcome::State::Failed) << prefix;
    EXPECT_EQ(out.error, "lists nested more than 128 deep");
  }
  // Exactly 128 levels still pass: the limit is inclusive and counts the outermost list.
  std::string deepest = "* X " + std::string(128, '(') + std::string(128, ')') + "\r\n";
  EXPECT_EQ(parse_response(deepest, {}).state, ParseOutcome::State::Done);
}

TEST(ImapWriterTest, TagsCountAndWrap) {
  Tagger t;
  EXPECT_EQ(t.next(), "A0001");
  EXPECT_EQ(t.next(), "A0002");
  // Uses up A0003 to A9998, so the next tag is the last one before the wrap to A0000.
  for (int i = 0; i < 9996; ++i) (void)t.next();
  EXPECT_EQ(t.next(), "A9999");
  EXPECT_EQ(t.next(), "A0000");
  EXPECT_EQ(t.next(), "A0001");
}

TEST(ImapWriterTest, TextArguments) {
  // A literal splits the command, so `pieces` has one entry more than `literals`: the six UTF-8
  // bytes of "grüß" are announced as {6}, and the empty piece is what follows them.
  struct Row {
    std::string text;
    std::vector<std::string> pieces;
    std::vector<std::string> literals;
    bool refused = false;
  };
  const std::vector<Row> rows = {
      {"alice", {"LOGIN \"alice\""}, {}},
      {R"~(pa"ss\word)~", {R"~(LOGIN "pa\"ss\\word")~"}, {}},
      {"", {"LOGIN \"\""}, {}},
      {"gr\xc3\xbc\xc3\x9f", {"LOGIN {6}", ""}, {"gr\xc3\xbc\xc3\x9f"}},
      {"a\rb", {}, {}, true},
      {"a\nb", {}, {}, true},
      {std::string("a\0b", 3), {}, {}, true},
  };
  for (const auto& row : rows) {
    ImapCommand c;
    c.raw("LOGIN ");
    auto st = c.astring(row.text);
    EXPECT_EQ(!st, row.refused) << row.text;
    if (row.refused) continue;
    EXPECT_EQ(c.pieces, row.pieces);
    EXPECT_EQ(c.literals, row.literals);
  }
}

TEST(ImapParserTest, CapabilitiesAreUpperCased) {
  EXPECT_EQ(normalise_capability("auth=plain"), "AUTH=PLAIN");
  EXPECT_EQ(normalise_capability("IMAP4rev1"), "IMAP4REV1");
}

}  // namespace
}  // namespace talvick::pipelines::mailbox
