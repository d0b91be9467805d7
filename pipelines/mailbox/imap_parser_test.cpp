#include "pipelines/mailbox/imap_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pipelines/mailbox/imap_writer.h"

namespace talvick::pipelines::mailbox {
namespace {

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

struct Case {
  std::string name;
  std::string input;
  ParseLimits limits;
  std::vector<std::string> expected;
};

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
      auto eq = line.find('=');
      auto key = line.substr(2, eq - 2);
      auto value = std::stoull(line.substr(eq + 1));
      if (key == "max_literal") current.limits.max_literal = value;
      if (key == "max_line") current.limits.max_line = value;
    }
  }
  flush();
  return cases;
}

TEST(ImapParserTest, CasesFromTheDataFile) {
  auto cases = read_cases();
  ASSERT_GT(cases.size(), 25u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    std::string_view rest = c.input;
    for (;;) {
      if (rest.empty()) break;
      auto out = parse_response(rest, c.limits);
      if (out.state == ParseOutcome::State::NeedMore) {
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
  std::string input = "* 3 FETCH (UID 9 BODY[] {4}\r\nab\r\n)\r\n";
  ParseLimits limits;
  for (std::size_t n = 0; n < input.size(); ++n) {
    auto out = parse_response(std::string_view(input).substr(0, n), limits);
    ASSERT_EQ(out.state, ParseOutcome::State::NeedMore) << n;
    EXPECT_GT(out.wanted, n);
    EXPECT_LE(out.wanted, input.size());
  }
  auto out = parse_response(input, limits);
  ASSERT_EQ(out.state, ParseOutcome::State::Done);
  EXPECT_EQ(out.consumed, input.size());
}

TEST(ImapParserTest, RefusalReport) {
  struct Row {
    std::string line;
    std::string report;
  };
  const Row rows[] = {
      {"A1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n",
       R"~(code: None, info: Some("[AUTHENTICATIONFAILED] Invalid credentials (Failure)"))~"},
      {"A1 NO [ALERT] Say \"hi\" \\ bye\r\n",
       R"~(code: Some(ALERT), info: Some("Say \"hi\" \\ bye"))~"},
      {"A1 BAD\r\n", "code: None, info: None"},
      {"A1 NO \r\n", R"~(code: None, info: Some(""))~"},
  };
  for (const auto& row : rows) {
    auto out = parse_response(row.line, {});
    ASSERT_EQ(out.state, ParseOutcome::State::Done) << row.line;
    EXPECT_EQ(refusal_report(out.response), row.report);
  }
}

TEST(ImapWriterTest, TagsCountAndWrap) {
  Tagger t;
  EXPECT_EQ(t.next(), "A0001");
  EXPECT_EQ(t.next(), "A0002");
  for (int i = 0; i < 9996; ++i) (void)t.next();
  EXPECT_EQ(t.next(), "A9999");
  EXPECT_EQ(t.next(), "A0000");
  EXPECT_EQ(t.next(), "A0001");
}

TEST(ImapWriterTest, TextArguments) {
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
