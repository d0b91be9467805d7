// The MCP connection's reader of newline-framed JSON-RPC: any bytes a server sends on its
// standard output, cut into pieces as a pipe may deliver them. The checks besides no crash: the
// lines are the input split at line feeds (a carriage return before one dropped) whatever the
// pieces, a line over the cap fails the stream for good, and every message read writes back to a
// text that reads as the same message; the scan for an unreadable answer's id finds the id of
// every answer that reads.
#include <string>
#include <vector>

#include "pipelines/mcp/jsonrpc.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

using talvick::pipelines::mcp::LineFramer;
using talvick::pipelines::mcp::message_text;
using talvick::pipelines::mcp::parse_message;
using talvick::pipelines::mcp::unreadable_message_id;

// A small cap, so that inputs of a few KiB reach it.
constexpr std::size_t kCap = 300;

// The lines a plain split gives, and whether the cap stops the stream first.
std::vector<std::string> expected_lines(std::string_view input, bool& fails) {
  std::vector<std::string> out;
  fails = false;
  std::size_t start = 0;
  for (;;) {
    auto nl = input.find('\n', start);
    if (nl == std::string_view::npos) {
      // An unfinished line fails only once it can no longer fit, "\r" included.
      fails = input.size() - start > kCap + 1;
      return out;
    }
    auto end = nl;
    if (end > start && input[end - 1] == '\r') --end;
    if (end - start > kCap) {
      fails = true;
      return out;
    }
    out.emplace_back(input.substr(start, end - start));
    start = nl + 1;
  }
}

std::optional<std::string> check(std::string_view input) {
  // The first byte chooses the piece size the pipe hands over.
  const std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 97;
  LineFramer framer(kCap);
  std::vector<std::string> got;
  bool failed = false;
  for (std::size_t i = 0; i < input.size() && !failed; i += piece) {
    framer.feed(input.substr(i, piece));
    for (;;) {
      auto line = framer.next();
      if (!line) {
        failed = true;
        if (framer.next()) return "the stream read on after failing";
        break;
      }
      if (!*line) break;
      got.push_back(std::move(**line));
    }
  }
  bool fails = false;
  auto want = expected_lines(input, fails);
  if (fails != failed) return failed ? "a line within the cap failed" : "an overlong line was read";
  if (got != want) return "the lines differ from a plain split";

  for (const auto& line : got) {
    // The scan for the id of an answer that can't be read: any line, and on an answer that reads
    // (its names written without escapes) the same id as the reader.
    const auto scanned = unreadable_message_id(line);
    auto message = parse_message(line);
    if (!message) continue;
    if (const auto* response = std::get_if<talvick::pipelines::mcp::Response>(&*message);
        response && response->id.is_number_integer() && line.find('\\') == std::string::npos &&
        !(response->id.is_number_unsigned() && response->id.get<std::uint64_t>() > INT64_MAX) &&
        scanned != response->id.get<std::int64_t>())
      return "the scan missed the id of an answer that reads";
    const std::string text = message_text(*message);
    auto again = parse_message(text);
    if (!again) return "a message written back doesn't read: " + again.error().message;
    if (message_text(*again) != text) return "a message written back reads differently";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"jsonrpc_line",
                             check,
                             {"\n", "\r\n", "{\"jsonrpc\":\"2.0\",", "\"id\":", "\"method\":",
                              "\"result\":", "\"error\":{\"code\":", "\"message\":", "\"params\":",
                              "\"data\":", "null", "[[[[", "}}}}", "-32601", "1e400",
                              "18446744073709551616", "\"\\ud800\""},
                             {},
                             8192});
}
