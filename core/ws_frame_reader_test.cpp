// The client's own frame reader against Beast's WebSocket client, which the client used to read
// with: the same server bytes must give the same messages, pings and ending, whether they come
// at once or in small pieces.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/ws_client.h"
#include "tests/support/ws_frame_reference.h"

namespace talvick::core {
namespace {

constexpr std::size_t kCap = 70000;

std::vector<std::string> beast_reads(const std::string& bytes) { return test::beast_reads(bytes, kCap); }
// Both ways of handing out messages: copied, and as views of the reads (one block at a time
// held, so that both the views and the copies past the limit are read).
std::vector<std::string> our_reads(const std::string& bytes, std::size_t piece, std::size_t shared_blocks = 0) {
  return test::our_reads(bytes, piece, kCap, shared_blocks);
}

// One server frame. `length_form` forces the 16-bit (126) or 64-bit (127) length.
struct Frame {
  unsigned op = 1;
  std::string payload;
  bool fin = true;
  unsigned rsv = 0;  // the three reserved bits, as they sit in the first byte (0x40, 0x20, 0x10)
  bool masked = false;
  unsigned length_form = 0;
};

std::string frame_bytes(const Frame& f) {
  std::string out;
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | f.op));
  const std::uint64_t n = f.payload.size();
  const unsigned mask_bit = f.masked ? 0x80 : 0;
  if (f.length_form == 127 || (f.length_form == 0 && n > 65535)) {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else if (f.length_form == 126 || (f.length_form == 0 && n > 125)) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | n));
  }
  std::string payload = f.payload;
  if (f.masked) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return out + payload;
}

std::string stream_of(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) out += frame_bytes(f);
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return p.append(reason);
}

std::string cut(const std::string& s, std::size_t n) { return s.substr(0, n); }

TEST(WsFrameReader, ReadsAsBeastsClientDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  const std::string k125(125, 'a'), k126(126, 'b'), k65535(65535, 'c'), k65536(65536, 'd');
  const std::vector<Case> cases = {
      {"one text", stream_of({{1, "hello"}}), {"text hello", "end of stream"}},
      {"binary and empty text", stream_of({{2, std::string("\x00\xff\x80", 3)}, {1, ""}}),
       {std::string("binary \x00\xff\x80", 10), "text ", "end of stream"}},
      {"fragments joined", stream_of({{1, "hel", false}, {0, "lo ", false}, {0, "", false}, {0, "world"}}),
       {"text hello world", "end of stream"}},
      {"control frames between fragments",
       stream_of({{2, "a", false}, {9, "p1"}, {10, "p2"}, {0, "b", false}, {9, ""}, {0, "c"}}),
       {"ping p1", "ping ", "binary abc", "end of stream"}},
      {"a character split between fragments", stream_of({{1, "caf\xc3", false}, {0, "\xa9!"}}),
       {"text caf\xc3\xa9!", "end of stream"}},
      {"125, 126, 65535 and 65536 bytes", stream_of({{1, k125}, {1, k126}, {1, k65535}, {2, k65536}}),
       {"text " + k125, "text " + k126, "text " + k65535, "binary " + k65536, "end of stream"}},
      {"a 16-bit length under 126", stream_of({{1, "short", true, 0, false, 126}}), {"protocol"}},
      {"a 64-bit length under 65536", stream_of({{1, "short", true, 0, false, 127}}), {"protocol"}},
      {"a canonical 64-bit length", stream_of({{1, k65536, true, 0, false, 127}}), {"text " + k65536, "end of stream"}},
      {"opcode 3", stream_of({{3, "x"}}), {"protocol"}},
      {"opcode 7", stream_of({{1, "ok"}, {7, "x"}}), {"text ok", "protocol"}},
      {"opcode 11", stream_of({{11, ""}}), {"protocol"}},
      {"opcode 15", stream_of({{15, "x"}}), {"protocol"}},
      {"RSV1 on a text (nothing agreed)", stream_of({{1, "x", true, 0x40}}), {"protocol"}},
      {"RSV2 on a continuation", stream_of({{1, "x", false}, {0, "y", true, 0x20}}), {"protocol"}},
      {"RSV3 on a ping", stream_of({{9, "x", true, 0x10}}), {"protocol"}},
      {"a masked server frame", stream_of({{1, "hidden", true, 0, true}}), {"protocol"}},
      {"a continuation without a message", stream_of({{0, "x"}}), {"protocol"}},
      {"a new message amid fragments", stream_of({{1, "x", false}, {1, "y"}}), {"protocol"}},
      {"a fragmented ping", stream_of({{9, "x", false}}), {"protocol"}},
      {"a ping over 125 bytes", stream_of({{9, k126}}), {"protocol"}},
      {"a close over 125 bytes", stream_of({{8, close_payload(1000, k125)}}), {"protocol"}},
      {"a close without a code", stream_of({{8, ""}, {1, "after"}}), {"closed 1005 "}},
      {"a close with its reason", stream_of({{8, close_payload(1000, "bye")}}), {"closed 1000 bye"}},
      {"close codes 3000 and 4000 are the application's", stream_of({{8, close_payload(4000, "going away")}}),
       {"closed 4000 going away"}},
      {"close code 3000", stream_of({{8, close_payload(3000)}}), {"closed 3000 "}},
      {"close code 1011", stream_of({{8, close_payload(1011)}}), {"closed 1011 "}},
      {"a close of one byte", stream_of({{8, "x"}}), {"protocol"}},
      {"close code 1005 sent", stream_of({{8, close_payload(1005)}}), {"protocol"}},
      {"close code 999", stream_of({{8, close_payload(999)}}), {"protocol"}},
      {"close code 1004", stream_of({{8, close_payload(1004)}}), {"protocol"}},
      {"close code 2999", stream_of({{8, close_payload(2999)}}), {"protocol"}},
      {"a close reason that isn't UTF-8", stream_of({{8, close_payload(1000, "\xff")}}), {"protocol"}},
      {"a text that isn't UTF-8", stream_of({{1, "ok"}, {1, "bad \xff"}}), {"text ok", "utf8"}},
      {"an overlong form", stream_of({{1, "\xc0\xaf"}}), {"utf8"}},
      {"a surrogate", stream_of({{1, "\xed\xa0\x80"}}), {"utf8"}},
      {"past U+10FFFF", stream_of({{1, "\xf4\x90\x80\x80"}}), {"utf8"}},
      // Beast's client makes its last check with the final frame's bytes: after an empty final
      // frame a cut character passes.
      {"a character cut off at the message's end", stream_of({{1, "\xe2\x82", false}, {0, ""}}),
       {"text \xe2\x82", "end of stream"}},
      {"a cut character at a single frame's end", stream_of({{1, "ok\xc3"}}), {"utf8"}},
      {"a cut character at a final fragment's end", stream_of({{1, "a", false}, {0, "ok\xc3"}}), {"utf8"}},
      {"a cut character that can't go on", stream_of({{1, "ok\xe0\x80"}}), {"utf8"}},
      {"a bad fragment before the message ends", stream_of({{1, "\xff", false}, {9, "late"}}), {"utf8"}},
      {"a four-byte character", stream_of({{1, "\xf0\x9f\x98\x80"}}), {"text \xf0\x9f\x98\x80", "end of stream"}},
      {"a binary need not be UTF-8", stream_of({{2, "\xff\xfe"}}), {"binary \xff\xfe", "end of stream"}},
      {"exactly the cap", stream_of({{2, std::string(kCap, 'e')}}),
       {"binary " + std::string(kCap, 'e'), "end of stream"}},
      {"a frame over the cap", stream_of({{2, std::string(kCap + 1, 'e')}}), {"too big"}},
      {"fragments over the cap", stream_of({{2, std::string(kCap - 10, 'e'), false}, {0, std::string(11, 'e')}}),
       {"too big"}},
      {"a declared length far over the cap", cut(stream_of({{2, std::string(kCap + 1, 'e')}}), 20), {"too big"}},
      {"a frame cut off", cut(stream_of({{1, "hello"}}), 4), {"end of stream"}},
      {"a header cut off", cut(stream_of({{1, k126}}), 3), {"end of stream"}},
      {"nothing at all", "", {"end of stream"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(beast_reads(c.bytes), c.expected) << c.name << " (Beast)";
    for (std::size_t piece : {std::size_t{1 << 20}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      EXPECT_EQ(our_reads(c.bytes, piece), c.expected) << c.name << " in pieces of " << piece;
      EXPECT_EQ(our_reads(c.bytes, piece, 1), c.expected) << c.name << " in pieces of " << piece << ", shared";
    }
  }
}

// The closing codes a server may send: the protocol's own but the reserved 1004 to 1006 and
// 1015, and 3000 to 4999. Any other fails the connection as against the protocol, named.
TEST(WsFrameReader, TakesOnlyTheClosingCodesTheProtocolAllows) {
  const std::vector<std::uint16_t> taken = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010,
                                            1011, 1012, 1013, 1014, 3000, 4000, 4999};
  const std::vector<std::uint16_t> refused = {0, 1, 999, 1004, 1005, 1006, 1015, 1016,
                                              2999, 5000, 9192, 65535};
  for (auto code : taken)
    EXPECT_EQ(our_reads(stream_of({{8, close_payload(code, "r")}}), 1 << 20),
              std::vector<std::string>{fmt::format("closed {} r", code)})
        << code;
  for (auto code : refused) {
    WsFrameReader reader(kCap);
    reader.feed(stream_of({{8, close_payload(code)}}));
    auto event = reader.next();
    ASSERT_TRUE(event) << code;
    EXPECT_EQ(event->kind, WsFrameEvent::Kind::Failed) << code;
    EXPECT_EQ(event->code, 1002) << code;
    EXPECT_EQ(event->data, fmt::format("the closing code {}, which it doesn't allow", code));
  }
}

// After a text whose last character was cut off (passed at an empty final frame), Beast's
// client holds that character against the next text and fails it; the reader reads the next
// text afresh. The comparison takes Beast's reading from that text on.
TEST(WsFrameReader, ANextTextAfterACutCharacterIsReadAfresh) {
  const std::string bytes = stream_of({{1, "c\xc3", false}, {0, ""}, {1, "A"}});
  const std::vector<std::string> beast = beast_reads(bytes);
  EXPECT_EQ(beast, (std::vector<std::string>{"text c\xc3", "utf8"}));
  const std::vector<std::string> ours = our_reads(bytes, 1 << 20);
  EXPECT_EQ(ours, (std::vector<std::string>{"text c\xc3", "text A", "end of stream"}));
  EXPECT_EQ(test::as_the_client_ends(ours, beast), beast);
  // Readings that part before such a text still differ.
  EXPECT_NE(test::as_the_client_ends({"text b", "text c\xc3", "text A"}, beast), beast);
}

// Streams made of random frames, some of them spoiled: the two readers agree on all of them.
TEST(WsFrameReader, AgreesWithBeastOnRandomStreams) {
  std::mt19937 random(20261228);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  const std::vector<std::string> texts = {"", "a", "hello", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                          "\xff", "\xc3", std::string(130, 'x'), std::string(300, 'y')};
  for (int round = 0; round < 400; ++round) {
    std::vector<Frame> frames;
    bool fragmenting = false;
    const unsigned count = 1 + pick(8);
    for (unsigned i = 0; i < count; ++i) {
      Frame f;
      switch (pick(6)) {
        case 0: f.op = 9; break;
        case 1: f.op = 10; break;
        case 2: f.op = 8; f.payload = close_payload(static_cast<std::uint16_t>(pick(2) ? 1000 : 995 + pick(20))); break;
        default: f.op = fragmenting ? 0 : 1 + pick(2); f.fin = pick(3) != 0;
      }
      if (f.op != 8) f.payload = texts[pick(static_cast<unsigned>(texts.size()))];
      if (f.op >= 8 && f.payload.size() > 125) f.payload.resize(125);
      if (f.op <= 2) fragmenting = !f.fin;
      frames.push_back(f);
    }
    std::string bytes = stream_of(frames);
    // A spoiled byte now and then, and now and then a stream cut short.
    if (pick(3) == 0 && !bytes.empty()) bytes[pick(static_cast<unsigned>(bytes.size()))] ^= static_cast<char>(1u << pick(8));
    if (pick(4) == 0 && !bytes.empty()) bytes.resize(pick(static_cast<unsigned>(bytes.size())));
    const auto beast = beast_reads(bytes);
    const std::size_t read_size = 1 + pick(40);
    EXPECT_EQ(test::as_the_client_ends(our_reads(bytes, read_size), beast), beast) << "round " << round;
    EXPECT_EQ(test::as_the_client_ends(our_reads(bytes, read_size, 1), beast), beast) << "round " << round << ", shared";
  }
}

// A consumer that keeps every message (a trigger that doesn't check): the views hold at most the
// reader's limit of blocks, the later messages are copies, and no view is written over by the
// reads after it. Once the messages go, views are handed out again.
TEST(WsFrameReader, MessagesKeptLongHoldFewBlocks) {
  constexpr std::size_t kLimit = 3;
  WsFrameReader reader(kCap, kLimit);
  std::vector<WsFrameEvent> kept;
  std::vector<std::string> sent;
  auto read_burst = [&](int reads) {
    for (int r = 0; r < reads; ++r) {
      // One read of the connection: twenty messages of 300 bytes or so, the last one cut off
      // and finished by the next read.
      std::string bytes;
      for (int i = 0; i < 20; ++i) {
        sent.push_back(std::to_string(sent.size()) + ":" + std::string(300, static_cast<char>('a' + (sent.size() % 26))));
        bytes += frame_bytes({1, sent.back()});
      }
      const std::size_t cut = bytes.size() - 100;
      reader.feed(std::string_view(bytes).substr(0, cut));
      while (auto e = reader.next()) kept.push_back(std::move(*e));
      reader.feed(std::string_view(bytes).substr(cut));
      while (auto e = reader.next()) kept.push_back(std::move(*e));
    }
  };
  read_burst(200);
  ASSERT_EQ(kept.size(), sent.size());
  std::set<const void*> blocks;
  std::size_t copies = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].kind, WsFrameEvent::Kind::Text);
    EXPECT_EQ(kept[i].bytes(), sent[i]) << "message " << i;
    if (kept[i].held.keep)
      blocks.insert(kept[i].held.keep.get());
    else
      ++copies;
  }
  EXPECT_LE(blocks.size(), kLimit);
  EXPECT_LE(reader.blocks_held(), kLimit);
  EXPECT_GT(copies, kept.size() / 2);
  // The messages are taken: the blocks are freed and later messages are views again.
  kept.clear();
  EXPECT_LE(reader.blocks_held(), 1u);
  read_burst(2);
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(kept.back().held.keep != nullptr);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].bytes(), sent[sent.size() - kept.size() + i]);
}

TEST(WsFrameReader, Utf8PrefixesOfCharactersCutOff) {
  struct Case {
    std::string bytes;
    bool last;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"plain ascii text!", true, 17}, {"caf\xc3", false, 3},    {"caf\xc3", true, std::nullopt},
      {"\xe0\x9f", false, std::nullopt}, {"\xe0\xa0", false, 0}, {"\xed\xa0", false, std::nullopt},
      {"\xf0\x8f", false, std::nullopt}, {"\xf4\x90", false, std::nullopt}, {"\xf4\x8f\xbf", false, 0},
      {"\xf5", false, std::nullopt},   {"\xc1\xbf", true, std::nullopt}, {"a\xe2\x82\xac\xe2\x82", false, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_checked_prefix(c.bytes, c.last), c.expected) << c.bytes;
}

}  // namespace
}  // namespace talvick::core
