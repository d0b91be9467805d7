/*
 * Filters the header block line by line to drop Bcc, and separately merges the three address lists
 * into one without duplicates.
 */
#include "pipelines/email/envelope.h"

#include <set>

#include "core/text.h"
#include "pipelines/email/addresses.h"
#include "pipelines/email/text_util.h"

namespace talvick::pipelines::email {

std::string without_bcc(std::string_view message) {
  const auto end = message.find("\r\n\r\n");
  // The head keeps the CRLF of its last header line, and the blank line stays with the rest.
  // Without a blank line the whole message is treated as headers.
  const std::string_view head = end == std::string_view::npos ? message : message.substr(0, end + 2);
  std::string out;
  out.reserve(message.size());
  bool dropping = false;
  std::size_t at = 0;
  while (at < head.size()) {
    const auto nl = head.find("\r\n", at);
    const std::size_t next = nl == std::string_view::npos ? head.size() : nl + 2;
    const std::string_view line = head.substr(at, next - at);
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    // A folded line keeps the decision made for the field it continues.
    if (!continuation) dropping = line.size() >= 4 && core::iequals_ascii(line.substr(0, 4), "bcc:");
    if (!dropping) out += line;
    at = next;
  }
  out += message.substr(head.size());
  return out;
}

std::vector<std::string> envelope_recipients(const OutgoingEmail& email) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The first spelling of an address wins.
  for (const std::string* list : {&email.to, &email.cc, &email.bcc})
    for (auto& address : parse_address_list(*list))
      if (seen.insert(ascii_lower(address)).second) out.push_back(std::move(address));
  return out;
}

}  // namespace talvick::pipelines::email
