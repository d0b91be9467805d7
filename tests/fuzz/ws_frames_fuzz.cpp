// The WebSocket client's frame reader on server bytes: it reads them as Beast's client does
// (the same messages, pings and ending), whether they come at once or in pieces and whether its
// messages are copies or views of the reads, and keeps no message over its cap.
#include <fmt/ranges.h>

#include <string>

#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/ws_frame_reference.h"

namespace {

constexpr std::size_t kCap = 600;

std::optional<std::string> check(std::string_view input) {
  const std::string bytes(input);
  const auto beast = talvick::test::beast_reads(bytes, kCap);
  const auto whole = talvick::test::our_reads(bytes, bytes.size() + 1, kCap);
  if (talvick::test::as_the_client_ends(whole, beast) != beast)
    return "read otherwise than Beast's client: " + fmt::format("{}", fmt::join(whole, " | ")) + " against " +
           fmt::format("{}", fmt::join(beast, " | "));
  const std::size_t piece = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 17;
  if (talvick::test::our_reads(bytes, piece, kCap) != whole)
    return "read otherwise in pieces of " + std::to_string(piece);
  // Messages handed as views of the reads (one block held at a time, the rest copied) read the same.
  if (talvick::test::our_reads(bytes, piece, kCap, 1) != whole)
    return "read otherwise as views of the reads, " + std::to_string(piece) + " bytes a read";
  for (const auto& line : whole)
    if (line.size() > kCap + 7) return std::string("a message over the cap");
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"ws_frames",
                             check,
                             {std::string("\x81\x05hello", 7), std::string("\x01\x01", 2), std::string("\x80\x00", 2),
                              std::string("\x89\x00", 2), std::string("\x8a\x01p", 3), std::string("\x88\x02\x03\xe8", 4),
                              std::string("\x81\x7e\x00\x7e", 4), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10),
                              std::string("\xc1\x00", 2), std::string("\x81\x80", 2), "\xc3\xa9", "\xed\xa0\x80", "\xff"},
                             {},
                             4096});
}
