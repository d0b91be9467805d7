// A socket table read in pieces, as the file is read, against the whole text read at once: the
// same rows for every text and every size of piece.
#include <string>

#include "platform/sockets.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

std::optional<std::string> difference(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The first byte picks the table's kind and the size of the pieces.
  const bool v6 = (input[0] & 1) != 0;
  const std::size_t piece = 1 + static_cast<unsigned char>(input[0]) / 2;
  input.remove_prefix(1);
  const auto whole = talvick::platform::parse_socket_table(input, v6);
  talvick::platform::SocketTableParser parser(v6);
  for (std::size_t at = 0; at < input.size(); at += piece) parser.feed(input.substr(at, piece));
  const auto rows = std::move(parser).finish();
  if (rows.size() != whole.size())
    return "read in pieces of " + std::to_string(piece) + ": " + std::to_string(rows.size()) + " rows, whole: " +
           std::to_string(whole.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!(rows[i] == whole[i])) return "row " + std::to_string(i) + " differs in pieces of " + std::to_string(piece);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"socket_table", difference,
       {"\n", " ", ":", "0100007F:0277", "00000000:0000", "0A", "00000000:00000000", "1000", "23456",
        "00000000000000000000000000000000:0016", "   0: "},
       {},
       8192});
}
