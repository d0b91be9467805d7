#include "pipelines/mailbox/imap_writer.h"

#include <fmt/format.h>

namespace talvick::pipelines::mailbox {

std::string Tagger::next() {
  ++counter_;
  return fmt::format("A{:04}", counter_ % 10000);
}

ImapCommand& ImapCommand::raw(std::string_view text) {
  pieces.back() += text;
  return *this;
}

core::Status ImapCommand::astring(std::string_view text) {
  bool eight_bit = false;
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0')
      return core::fail(core::ErrorKind::InvalidInput, "a line break or NUL can't be sent");
    if (c > 127) eight_bit = true;
  }
  if (eight_bit) {
    literal(std::string(text));
  } else {
    raw(quoted_string(text));
  }
  return {};
}

ImapCommand& ImapCommand::literal(std::string bytes) {
  pieces.back() += fmt::format("{{{}}}", bytes.size());
  literals.push_back(std::move(bytes));
  pieces.emplace_back();
  return *this;
}

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

ImapCommand simple_command(std::string_view text) {
  ImapCommand c;
  c.raw(text);
  return c;
}

}  // namespace talvick::pipelines::mailbox
