/*
 * Pins down the accepted and rejected forms of the bridge's messages without starting a host or an
 * application. Most tests walk a table whose rows sit on both sides of a rule's edge, and each
 * failure prints the input concerned or the differing values. The text functions are called
 * directly, while the frame reader needs a descriptor and gets a real pipe, filled by a second
 * thread through read_from().
 */
#include "browser/messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/json.h"

namespace talvick::browser {
namespace {

// Each refused row differs from an accepted origin in one respect, such as the scheme, the letter
// case, a leading space or a missing first character, so a looser comparison would show up here.
TEST(ExtensionOrigin, OnlyTheOneIdWithAnyTrailingSlashes) {
  const std::string id(kExtensionId);
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"chrome-extension://" + id + "/", true},
      {"chrome-extension://" + id, true},
      {"chrome-extension://" + id + "//", true},
      {"chrome-extension://" + std::string(32, 'a') + "/", false},  // another extension
      {"chrome-extension://", false},
      {"chrome-extension:///", false},
      {"chrome-extension://" + id + "/background.js", false},
      {"chrome-extension://CGPBHPKFGIMAEEPJPMHJFBKGEJMIIBLD/", false},  // upper case
      {"moz-extension://" + id + "/", false},
      {" chrome-extension://" + id + "/", false},
      {"chrome-extension://" + id.substr(1) + "/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_extension_origin(c.origin), c.allowed) << c.origin;
}

TEST(HostMessages, WrittenCompactWithSortedKeys) {
  EXPECT_EQ(hello_text({42, "chrome-extension://x/", "1.2.3"}),
            R"({"browserPid":42,"origin":"chrome-extension://x/","type":"hello","version":"1.2.3"})");
  EXPECT_EQ(status_text(true), R"({"connected":true,"type":"status"})");
  EXPECT_EQ(status_text(false), R"({"connected":false,"type":"status"})");
  // The 18 characters of {"type":"refresh"} and the line break: without that break the channel's
  // reader would not see a finished line.
  EXPECT_EQ(kRefreshLine.size(), 19u);
  // Sorting reaches objects nested inside arrays, as "y" before "z" shows, while the order of the
  // array's own elements stays.
  EXPECT_EQ(reserialize_object(R"({ "type" : "tabs", "browser":"B", "a":[1, {"z":1,"y":2}] })"),
            R"({"a":[1,{"y":2,"z":1}],"browser":"B","type":"tabs"})");
  // The last entry starts with a complete object; the text after it must still make the whole
  // input invalid.
  for (std::string_view dropped : {"", "[1]", "\"text\"", "3", "null", "{", "{}x"})
    EXPECT_FALSE(reserialize_object(dropped)) << dropped;
}

// The row with "extra" ends in spaces, a carriage return and a no-break space, so it covers both
// ignored members and the trimming of Unicode white space. The two rows around 4294967296 mark the
// end of the 32-bit range.
TEST(HostMessages, HelloRules) {
  const struct {
    const char* line;
    bool ok;
    std::uint32_t pid;
    const char* version;
  } cases[] = {
      {R"({"type":"hello","browserPid":7,"origin":"o","version":"1"})", true, 7, "1"},
      {R"({"type":"hello","browserPid":7,"origin":"o"})", true, 7, ""},
      {"{\"type\":\"hello\",\"browserPid\":7,\"origin\":\"o\",\"extra\":[1]}  \r\u00a0", true, 7, ""},
      {R"({"type":"hello","browserPid":4294967295,"origin":"o"})", true, 4294967295u, ""},
      {R"({"type":"hello","browserPid":4294967296,"origin":"o"})", false, 0, ""},
      {R"({"type":"hello","browserPid":-1,"origin":"o"})", false, 0, ""},
      {R"({"type":"hello","browserPid":7.5,"origin":"o"})", false, 0, ""},
      {R"({"type":"hello","browserPid":7})", false, 0, ""},
      {R"({"type":"hello","origin":"o"})", false, 0, ""},
      {R"({"type":"hello","browserPid":7,"origin":"o","origin":"p"})", false, 0, ""},  // twice
      {R"({"type":"tabs","browserPid":7,"origin":"o"})", false, 0, ""},
      {R"({"type":"hello","browserPid":7,"origin":"o"} x)", false, 0, ""},
      {R"([{"type":"hello","browserPid":7,"origin":"o"}])", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto h = parse_hello_line(c.line);
    // ASSERT rather than EXPECT, because the lines below read the value, which a failed parse
    // doesn't have. Rejected rows leave the loop first; their pid and version columns are only
    // fillers.
    ASSERT_EQ(h.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(h->browser_pid, c.pid) << c.line;
    EXPECT_EQ(h->version, c.version) << c.line;
  }
}

TEST(HostMessages, TabsRules) {
  // A tab with only its id takes every default.
  auto only_id = parse_extension_line(R"({"type":"tabs","browser":"Chromium","tabs":[{"id":5}]})");
  ASSERT_TRUE(only_id);
  ASSERT_EQ(only_id->tabs.size(), 1u);
  ReportedTab expected;
  expected.id = 5;
  // Comparing the whole struct also checks each default, so a changed default in ReportedTab
  // doesn't go unnoticed.
  EXPECT_EQ(only_id->tabs[0], expected);

  // The members come in another order than in the rows above, with "type" after "tabs", and the
  // unknown "other" is ignored. The negative id is valid, since ids are signed 64-bit integers.
  auto full = parse_extension_line(
      R"({"tabs":[{"id":-3,"windowId":9,"title":"T","site":"s","active":true,"audible":true,)"
      R"("muted":true,"discarded":true,"frozen":true,"pinned":true,"loading":true,)"
      R"("processIds":[3,3,0,4,3,5000000000,4,-2]}],"browser":"B","type":"tabs","other":1})");
  ASSERT_TRUE(full);
  const auto& t = full->tabs[0];
  EXPECT_EQ(t.id, -3);
  EXPECT_EQ(t.window_id, 9);
  EXPECT_TRUE(t.active && t.audible && t.muted && t.sleeping && t.frozen && t.pinned && t.loading);
  // Out of range removed here; the storing limits collapse the repeats.
  EXPECT_EQ(t.pids, (std::vector<std::uint32_t>{3, 3, 4, 3, 4}));

  // In the first row a valid tab comes before one without an id, which shows that a report is
  // never accepted in part. The id 9223372036854775808 is one above the signed 64-bit range.
  for (const char* rejected : {
           R"({"type":"tabs","browser":"B","tabs":[{"id":1},{"title":"no id"}]})",
           R"({"type":"tabs","tabs":[{"id":1}]})",                // no browser
           R"({"type":"tabs","browser":"B"})",                    // no tabs
           R"({"type":"tabs","browser":"B","tabs":{}})",
           R"({"type":"tabs","browser":"B","tabs":[{"id":1.5}]})",
           R"({"type":"tabs","browser":"B","tabs":[{"id":9223372036854775808}]})",
           R"({"type":"tabs","browser":"B","tabs":[{"id":1,"processIds":[1.0]}]})",
           R"({"type":"tabs","browser":"B","tabs":[{"id":1,"active":1}]})",
           R"({"type":"tabs","browser":"B","tabs":[{"id":1,"title":2}]})",
           R"({"type":"tabs","browser":"B","tabs":[{"id":1,"id":2}]})",  // a member twice
           R"({"type":"tabs","browser":"B","browser":"C","tabs":[]})",
           R"({"type":"refresh"})",
           R"({"browser":"B","tabs":[]})",
           "not json",
       })
    EXPECT_FALSE(parse_extension_line(rejected)) << rejected;
}

// Writes the bytes into a pipe from another thread (a frame may be larger than the pipe holds)
// and reads one frame from its other end.
core::Result<FrameRead> read_from(std::string bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The thread uses `bytes` and `fds` by reference, so it has to be joined before this function
  // returns. It closes the writing end when done; without that, the cases with cut-off input would
  // block in the read instead of reaching the end.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto r = read_native_frame(fds[0]);
  ::close(fds[0]);
  writer.join();
  return r;
}

// The four length bytes of a frame without its body.
std::string length_bytes(std::uint32_t n) {
  // The lowest byte goes first: 10 gives 0A 00 00 00. The last byte needs no mask, because
  // shifting by 24 leaves only 8 bits.
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

TEST(NativeFrames, SizesAtTheLimit) {
  // Two quotes and 4194302 letters make exactly 4194304 bytes, the largest body that is still
  // read.
  const std::string at_limit = "\"" + std::string(kMaxFrameBytes - 2, 'a') + "\"";
  enum Outcome { Body, End, Fails };
  // The oversize rows have no body at all: the failure must come from the length alone, before the
  // reader asks for more. The rows with 0 and 2 bytes both count as an end, while 3 of 10 body
  // bytes are a failure.
  const struct {
    std::string input;
    Outcome outcome;
    std::size_t body_size;
    std::string error;
  } cases[] = {
      {native_frame(""), Body, 0, ""},
      {native_frame(at_limit), Body, kMaxFrameBytes, ""},
      {length_bytes(kMaxFrameBytes + 1), Fails, 0, "message of 4194305 bytes is over the limit"},
      {length_bytes(5000000), Fails, 0, "message of 5000000 bytes is over the limit"},
      {"", End, 0, ""},
      {std::string("\x02\x00", 2), End, 0, ""},  // input ended after 2 bytes of a length
      {length_bytes(10) + "abc", Fails, 0, "the input ended inside a message"},
  };
  for (const auto& c : cases) {
    auto r = read_from(c.input);
    switch (c.outcome) {
      case Body:
        // An empty body and an end are different alternatives of the variant, so the size alone
        // would not tell them apart.
        ASSERT_TRUE(r && std::holds_alternative<std::string>(*r));
        EXPECT_EQ(std::get<std::string>(*r).size(), c.body_size);
        break;
      case End:
        ASSERT_TRUE(r);
        EXPECT_TRUE(std::holds_alternative<FrameEnd>(*r));
        break;
      case Fails:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        break;
    }
  }
  // A frame of length 0 reads as empty text, which is no JSON object: the host drops it.
  EXPECT_FALSE(reserialize_object(""));
  // The literal is split because "a" and "b" are hex digits and would otherwise join the last
  // escape. The explicit 6 is needed because the text contains zero bytes.
  EXPECT_EQ(native_frame("ab"), std::string("\x02\x00\x00\x00" "ab", 6));
}

}  // namespace
}  // namespace talvick::browser
