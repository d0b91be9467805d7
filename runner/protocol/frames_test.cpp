/*
 * Checks the wire format as exact bytes and text: the length prefix and its limit, the JSON of the
 * messages, and what the decoders refuse. No descriptor is opened: framing goes through take_frame
 * and frame_bytes, which work in memory, and messages go through encode and the two decode
 * functions. Since the expected strings are written out, a change of member order, of null
 * handling or of an error text shows up here even when encoder and decoder still agree with each
 * other.
 */
#include "runner/protocol/frames.h"

#include <gtest/gtest.h>

namespace talvick::runner::protocol {
namespace {

// Only for bodies within the limit, where frame_bytes gives a value to dereference.
std::string framed(std::string_view body) { return *frame_bytes(body); }

TEST(Frames, LengthPrefixAndLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string outcome;  // "end", "body:<text>", or the error text
  };
  std::string at_limit(kMaxFrameBody, ' ');
  std::string prefix_over = "\x01\x00\x40\x00";  // 4,194,305
  // The explicit lengths keep the NUL bytes, at which a plain literal would end. In the cut case
  // the prefix promises 5 bytes and 2 follow; a prefix of 0 gives an empty body, which is not the
  // same as the end.
  const std::vector<Case> cases = {
      {"nothing", "", "end"},
      {"one byte of the prefix", std::string("\x05", 1), "end"},
      {"two bytes", std::string("\x05\x00", 2), "end"},
      {"three bytes", std::string("\x05\x00\x00", 3), "end"},
      {"cut inside the body", std::string("\x05\x00\x00\x00{}", 6), "the stream ended inside a frame"},
      {"empty body", std::string("\x00\x00\x00\x00", 4), "body:"},
      {"little-endian length", framed(R"({"type":"ready","sandboxed":true})"), R"(body:{"type":"ready","sandboxed":true})"},
      {"a body at the limit", framed(at_limit), "body:" + at_limit},
      {"one byte over", prefix_over + std::string(kMaxFrameBody + 1, ' '), "frame too large"},
  };
  for (const auto& c : cases) {
    std::string_view bytes = c.bytes;
    auto frame = take_frame(bytes);
    // Three outcomes in one string: an error's text, "end" for a good result with no frame, or the
    // body.
    std::string got = !frame ? frame.error().message : !*frame ? "end" : "body:" + **frame;
    EXPECT_EQ(got, c.outcome) << c.name;
  }
  EXPECT_EQ(frame_bytes(std::string(kMaxFrameBody + 1, ' ')).error().message, "frame too large");
  const std::string four = framed("abcd");
  EXPECT_EQ(four.substr(0, 4), std::string("\x04\x00\x00\x00", 4));
}

TEST(Frames, MessagesBothWays) {
  // The input is given as b, a and comes out as a, b, since Json sorts its names, while the
  // record's own members keep their order. The fuel of 20,000,000,000 is beyond 32 bits, and the
  // control character must come out as six characters.
  protocol::Run run{7, "export function run(i) {}", Json{{"b", 1}, {"a", "\x01\n"}}, true, {2000, 32, 20'000'000'000ULL}};
  EXPECT_EQ(encode(ToRunner(run)),
            R"({"type":"run","id":7,"source":"export function run(i) {}","input":{"a":"\u0001\n","b":1},"files":true,)"
            R"("limits":{"ms":2000,"memoryMb":32,"fuel":20000000000}})");
  EXPECT_EQ(decode_to_runner(encode(ToRunner(run))).value(), ToRunner(run));
  EXPECT_EQ(encode(ToRunner(File{3, std::nullopt, "no"})), R"({"type":"file","id":3,"text":null,"error":"no"})");
  EXPECT_EQ(encode(FromRunner(Ready{true})), R"({"type":"ready","sandboxed":true})");
  EXPECT_EQ(encode(FromRunner(ReadFile{4, "fh_1"})), R"({"type":"readFile","id":4,"handle":"fh_1"})");
  // What is left unset still gets written: a null output, empty logs and zeros.
  RunResult failed;
  failed.failure = FailureKind::Internal;
  failed.message = "expected a run";
  EXPECT_EQ(encode(FromRunner(Done{0, failed})),
            R"({"type":"done","id":0,"result":{"output":null,"failure":"internal","message":"expected a run",)"
            R"("logs":[],"elapsedMs":0,"fuelUsed":0}})");
  // For a round trip: the comparison covers the whole result, with the none in failure and
  // message.
  RunResult ok{Json{{"x", 1.5}}, std::nullopt, std::nullopt, {"a", "b"}, 3, 10000};
  EXPECT_EQ(decode_from_runner(encode(FromRunner(Done{9, ok}))).value(), FromRunner(Done{9, ok}));
  EXPECT_EQ(decode_from_runner(R"({"type":"ready","sandboxed":false})").value(), FromRunner(Ready{false}));
}

TEST(Frames, WhatTheReadersRefuseAndAccept) {
  struct Case {
    std::string name;
    std::string body;
    bool to_runner;
    std::string error;  // empty: accepted
  };
  const std::string limits = R"("limits":{"ms":1,"memoryMb":8,"fuel":5})";
  // This body is 101 characters long, so in the case that adds " x" the stray letter stands at
  // column 103.
  const std::string run = R"({"type":"run","id":1,"source":"s","input":null,"files":false,)" + limits + "}";
  // Syntax errors carry a position; those for a member's type or absence name the member. The
  // duplicate is reported at column 26, where the second `id` ends.
  const std::vector<Case> cases = {
      {"a run", run, true, ""},
      {"space and line feed after it", run + " \n", true, ""},
      {"anything else after it", run + " x", true, "trailing characters at line 1 column 103"},
      {"an empty body", "", true, "EOF while parsing a value at line 1 column 0"},
      {"limits in another order", R"({"type":"run","id":1,"source":"s","input":1,"files":false,"limits":{"fuel":5,"ms":1,"memoryMb":8}})", true, ""},
      {"no limits", R"({"type":"run","id":1,"source":"s","input":1,"files":false})", true, "missing field `limits`"},
      {"limits without fuel", R"({"type":"run","id":1,"source":"s","input":1,"files":false,"limits":{"ms":1,"memoryMb":8}})", true, "missing field `fuel`"},
      {"no input", R"({"type":"run","id":1,"source":"s","files":false,)" + limits + "}", true, "missing field `input`"},
      {"an id that isn't a whole number", R"({"type":"file","id":-1})", true, "`id` must be an unsigned integer"},
      {"a member given twice", R"({"type":"file","id":1,"id":2})", true, "duplicate field `id` at line 1 column 26"},
      {"no type", R"({"id":1})", true, "missing field `type`"},
      {"an unknown type", R"({"type":"stop"})", true, "unknown variant `stop`, expected `run` or `file`"},
      {"unknown members ignored", R"({"type":"file","id":1,"text":"t","extra":[1]})", true, ""},
      {"a file with both text and error", R"({"type":"file","id":1,"text":"t","error":"e"})", true, ""},
      {"not an object", "[1]", true, "a message must be a JSON object"},
      {"a done without logs", R"({"type":"done","id":1,"result":{"elapsedMs":0,"fuelUsed":0}})", false, "missing field `logs`"},
      {"an unknown failure", R"({"type":"done","id":1,"result":{"failure":"boom","logs":[],"elapsedMs":0,"fuelUsed":0}})", false,
       "unknown variant `boom`, expected one of `time`, `fuel`, `memory`, `stack`, `output`, `script`, `internal`"},
      {"ready without sandboxed", R"({"type":"ready"})", false, "missing field `sandboxed`"},
  };
  for (const auto& c : cases) {
    std::string error;
    if (c.to_runner) {
      auto m = decode_to_runner(c.body);
      if (!m) error = m.error().message;
    } else {
      auto m = decode_from_runner(c.body);
      if (!m) error = m.error().message;
    }
    // An accepted body leaves error empty, so both outcomes share this one check.
    EXPECT_EQ(error, c.error) << c.name;
  }
  auto both = decode_to_runner(R"({"type":"file","id":1,"text":"t","error":"e"})");
  EXPECT_EQ(std::get<File>(*both).text, "t");
}

TEST(Frames, FailureKindNames) {
  const std::vector<std::pair<FailureKind, std::string>> names = {
      {FailureKind::Time, "time"},     {FailureKind::Fuel, "fuel"},     {FailureKind::Memory, "memory"},
      {FailureKind::Stack, "stack"},   {FailureKind::Output, "output"}, {FailureKind::Script, "script"},
      {FailureKind::Internal, "internal"}};
  // Goes both ways, so that the name table and the enum can't get out of step unnoticed.
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(failure_name(kind), name);
    EXPECT_EQ(failure_from_name(name), kind);
  }
  // Names match exactly, capitals included.
  EXPECT_FALSE(failure_from_name("Time"));
}

}  // namespace
}  // namespace talvick::runner::protocol
