// The composer's address readers: one mailbox ("Name <a@b>" or a bare address), a list of them
// separated by commas or semicolons (quotes and angle brackets respected), and the address check
// of outgoing mail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvick::pipelines::email {

struct Mailbox {
  std::string name;
  std::string address;
};

[[nodiscard]] Mailbox parse_mailbox(std::string_view text);
// The addresses of the list in order, duplicates kept, display names dropped.
[[nodiscard]] std::vector<std::string> parse_address_list(std::string_view text);
// A local part, "@", a domain with a dot; no white space and none of < > " , ;.
[[nodiscard]] bool is_email_address(std::string_view address);

}  // namespace talvick::pipelines::email
