// Email addresses in free text: pasted lines, spreadsheet rows, CSV/TSV and text files, read
// into the members of an email list with the entries that aren't addresses and the repeats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/mail_port.h"

namespace talvick::pipelines::mailbox {

using engine::ListAddress;

// Text and files over this are refused before parsing.
inline constexpr std::size_t kListTextMax = 1'048'576;

struct ParsedAddresses {
  std::vector<ListAddress> addresses;  // first understood first; no two equal ignoring ASCII case
  std::vector<std::string> bad;        // the first 20 entries that aren't addresses, 120 chars each
  std::uint64_t bad_count = 0;
  std::vector<std::string> duplicates;  // each repeated address once, as written at its repeat
  std::unordered_set<std::string> seen;  // folded addresses understood so far
};

// Whether the text is an address: local part of ASCII letters, digits and !#$%&'*+/=?^_`{|}~-
// with dots between, an at sign, a domain of two or more labels ending in letters.
[[nodiscard]] bool valid_address(std::string_view text);
[[nodiscard]] std::optional<ListAddress> parse_one_address(std::string_view entry);
[[nodiscard]] std::string clean_display_name(std::string_view text);
void add_list_address(ParsedAddresses& parsed, ListAddress address);
[[nodiscard]] ParsedAddresses parse_email_addresses(std::string_view text);
[[nodiscard]] ParsedAddresses read_address_columns(std::string_view text);
// A chosen file read as the import reads it: CSV and TSV by columns, anything else as text.
[[nodiscard]] core::Result<ParsedAddresses> read_address_file(const std::filesystem::path& path);

// {"addresses": [...], "bad": [...], "badCount": n, "duplicates": [...]}.
[[nodiscard]] core::OrderedJson parsed_json(const ParsedAddresses& parsed);
// A member as JSON: "email", and "name" when it has one.
[[nodiscard]] core::OrderedJson address_json(const ListAddress& address);

}  // namespace talvick::pipelines::mailbox
