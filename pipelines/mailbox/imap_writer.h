// The IMAP command writer: tags, quoted strings and literals.
//
// Names, folders and search texts never go out as bare atoms: a 7-bit text goes out as a quoted
// string, a text with a byte above 127 as a synchronising literal, and CR, LF and NUL are refused
// before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::pipelines::mailbox {

// The tags of the IMAP layer: A0001, A0002, … (after A9999 comes A0000).
class Tagger {
 public:
  [[nodiscard]] std::string next();
  [[nodiscard]] std::uint32_t count() const { return counter_; }

 private:
  std::uint32_t counter_ = 0;
};

// One command after its tag: text pieces with literals between them. `pieces[i]` is followed by
// `literals[i]` (announced as "{n}" and sent after the server's continuation request); the last
// piece ends the command.
struct ImapCommand {
  std::vector<std::string> pieces{std::string()};
  std::vector<std::string> literals;

  ImapCommand& raw(std::string_view text);
  // A text argument: quoted when it is 7-bit, a literal otherwise; CR, LF and NUL refused.
  [[nodiscard]] core::Status astring(std::string_view text);
  ImapCommand& literal(std::string bytes);
  [[nodiscard]] std::string first_line() const { return pieces.front(); }
};

// The text as an IMAP quoted string: double quotes around, every backslash and double quote
// inside preceded by a backslash.
[[nodiscard]] std::string quoted_string(std::string_view text);

// A command with nothing but 7-bit atoms and numbers.
[[nodiscard]] ImapCommand simple_command(std::string_view text);

}  // namespace talvick::pipelines::mailbox
