/*
 * Checks reading, writing and framing of messages on fixed texts, without any connection. The
 * message tests run tables through parse_message and compare what message_text writes back, or
 * expect a refusal. The framer tests feed bytes in pieces and call next() as they go, because the
 * state kept between calls is what they are about. The last test joins the two ways of reading:
 * nesting that makes the parser refuse an answer must not keep the scan from finding its id.
 */
#include "pipelines/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::mcp {
namespace {

// Builds arrays inside each other: nested(2) is [[]].
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// There is no id, so the text reads as a notification whenever its params are accepted.
std::string wrap(std::string params) {
  return R"({"jsonrpc":"2.0","method":"m","params":{"a":)" + params + "}}";
}

TEST(JsonRpcMessages, ReadsEveryKindAndWritesItBack) {
  struct Case {
    std::string text;
    std::string written;  // the message written back
  };
  // The second text has its members in another order and comes back as jsonrpc, id, method,
  // params, so the order written doesn't depend on the order read.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {R"({"method":"tools/call","params":{"name":"echo"},"id":"a-1","jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0","id":"a-1","method":"tools/call","params":{"name":"echo"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":[1]}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":[1]}})"},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().message;
    EXPECT_EQ(message_text(*m), c.written);
  }
}

TEST(JsonRpcMessages, RefusesWhatIsNotOneJsonRpcMessage) {
  // Each text breaks one rule, so a check that gets lost shows up as its own text being accepted.
  const std::string cases[] = {
      "",
      "not json",
      R"([{"jsonrpc":"2.0","method":"a"}])",                         // a batch
      R"("text")",
      R"({"id":1,"method":"a"})",                                    // no version
      R"({"jsonrpc":"1.0","id":1,"method":"a"})",
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      R"({"jsonrpc":"2.0","id":1.5,"method":"a"})",                  // a fractional id
      R"({"jsonrpc":"2.0","id":{},"method":"a"})",
      R"({"jsonrpc":"2.0","id":1,"method":"a","params":3})",
      R"({"jsonrpc":"2.0","id":1,"method":"a","result":{}})",
      R"({"jsonrpc":"2.0","id":1})",                                  // neither result nor error
      R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"x"}})",
      R"({"jsonrpc":"2.0","id":null,"result":1})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":18446744073709551615,"message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})",
      R"({"jsonrpc":"2.0","id":1,"error":"bad"})",
      R"({"jsonrpc":"2.0","method":"a"} {})",                         // two values
      R"({"jsonrpc":"2.0","jsonrpc":"2.0","method":"a"})",            // a member twice
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_message(c)) << c;
}

TEST(JsonRpcMessages, NestingStopsAt128Levels) {
  // The message object and "params" take two levels.
  EXPECT_TRUE(parse_message(wrap(nested(126))));
  // 127 arrays and the two outer objects make 129 levels, one too many, where 126 made exactly
  // 128.
  EXPECT_FALSE(parse_message(wrap(nested(127))));
  // Far past the cap, the reader has to stop at the limit instead of recursing through the whole
  // text.
  EXPECT_FALSE(parse_message(wrap(nested(100000))));
}

TEST(JsonRpcMessages, DescribesErrorAnswers) {
  EXPECT_EQ(describe({-32601, "Method not found", std::nullopt}),
            "Mcp error: -32601: Method not found");
  // The members go in as b, a and come out as a, b, because Json keeps its keys sorted.
  EXPECT_EQ(describe({-32602, "Bad", Json{{"b", 1}, {"a", "x"}}}),
            R"(Mcp error: -32602: Bad ({"a":"x","b":1}))");
}

TEST(LineFramer, CutsLinesWhereverTheBytesBreak) {
  LineFramer f;
  std::vector<std::string> got;
  // Takes lines until none is complete. A failed ASSERT_TRUE returns from this lambda only, not
  // from the test.
  auto drain = [&] {
    for (;;) {
      auto l = f.next();
      ASSERT_TRUE(l);
      if (!*l) return;
      got.push_back(**l);
    }
  };
  // The carriage return and its line feed arrive in different pieces, and "f\n\ng" both ends "def"
  // and holds an empty line.
  for (std::string_view piece : {"ab", "c\r", "\nde", "f\n\ng", "h"}) {
    f.feed(piece);
    drain();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "def", "", }));
  // "g" and "h" came in separate pieces and still wait for their line feed.
  EXPECT_EQ(f.pending(), 2u);
  f.feed("\n");
  drain();
  EXPECT_EQ(got.back(), "gh");
}

TEST(LineFramer, ALineOverTheCapFailsTheStream) {
  struct Case {
    std::string name;
    std::size_t bytes;
    bool ended;
    bool ok;
  };
  // An unfinished line fails only at 66 bytes, because 65 could still be 64 and a carriage return.
  // Once the line feed is there, 65 bytes of text are already too many.
  const Case cases[] = {
      {"at the cap", 64, true, true},
      {"at the cap with a carriage return", 64, true, true},
      {"one over", 65, true, false},
      {"one over, unfinished", 66, false, false},
  };
  for (const auto& c : cases) {
    LineFramer f(64);
    std::string line(c.bytes, 'x');
    if (c.name.find("carriage") != std::string::npos) line += '\r';
    if (c.ended) line += '\n';
    // Fed in small pieces, as a pipe delivers them.
    bool failed = false;
    // The first nine pieces bring 63 bytes, under the cap, so whatever the outcome, it is decided
    // by the tenth piece or later.
    for (std::size_t i = 0; i < line.size() && !failed; i += 7) {
      f.feed(std::string_view(line).substr(i, 7));
      auto r = f.next();
      failed = !r;
      if (r && *r) {
        // The size must not include the carriage return or the line feed.
        EXPECT_EQ((*r)->size(), c.bytes) << c.name;
      }
    }
    EXPECT_EQ(failed, !c.ok) << c.name;
    if (failed) {
      // A short, whole line that would be accepted on a fresh framer, so a refusal can only come
      // from the earlier failure.
      f.feed("ok\n");
      EXPECT_FALSE(f.next()) << c.name << ": stays failed";
    }
  }
}

TEST(LineFramer, TheDefaultCapIs16MiB) {
  LineFramer f;
  f.feed(std::string(kMaxLineBytes, 'x'));
  f.feed("\n");
  auto r = f.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->size(), kMaxLineBytes);
  // One byte over the cap might still be a carriage return, so two over is the shortest unfinished
  // line that fails.
  f.feed(std::string(kMaxLineBytes + 2, 'y'));
  EXPECT_FALSE(f.next());
}

TEST(JsonRpc, TheIdOfAnUnreadableAnswer) {
  // 300 levels are well past the 128 the parser accepts, while the scan only counts them.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"result":)" + deep + R"(,"jsonrpc":"2.0","id":42})", 42},
      {R"({"id": -7 ,"result":)" + deep + "}", -7},
      {R"({"result":{"id":5},"x":"\"id\":6","id":8})", 8},  // only the outermost object's
      {R"({"method":"id","params":[1,"id",2]})", std::nullopt},
      {R"({"id":"text"})", std::nullopt},
      {R"({"id":99999999999999999999})", std::nullopt},
      {R"({"a":1} {"id":3})", std::nullopt},  // after the first value ends
      {R"(["id",1])", std::nullopt},
      {R"({"id)", std::nullopt},
      {"", std::nullopt},
  };
  // Cuts the text shown on failure, as the nested cases run to more than 600 characters.
  for (const auto& c : cases) EXPECT_EQ(unreadable_message_id(c.text), c.id) << c.text.substr(0, 60);
  auto refused = parse_message(R"({"jsonrpc":"2.0","id":1,"result":)" + deep + "}");
  ASSERT_FALSE(refused);
  // Matches only while the reader's nesting error keeps the words that unreadable_answer_text
  // looks for, so this guards that link as well.
  EXPECT_EQ(unreadable_answer_text(refused.error()), "its answer nests deeper than 128 levels, more than Talvick reads");
}

}  // namespace
}  // namespace talvick::pipelines::mcp
