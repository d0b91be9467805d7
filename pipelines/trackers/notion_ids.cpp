/*
 * Finds a Notion id by counting hexadecimal digits backwards from the end of the text, then puts
 * the dashes back by group.
 */
#include "pipelines/trackers/notion_ids.h"

#include "core/text.h"

namespace talvick::pipelines::trackers {

namespace {
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

std::optional<std::string> notion_id_from_text(std::string_view text) {
  std::string_view t = core::trim(text);
  t = t.substr(0, t.find_first_of("?#"));
  std::string digits;
  digits.reserve(t.size());
  // Dashes go before the count, so a dashed id is one run of 32, and "Cafe-" before an id makes a
  // run of 36.
  for (char c : t)
    if (c != '-') digits.push_back(c);
  std::size_t run = 0;
  while (run < digits.size() && is_hex(digits[digits.size() - 1 - run])) ++run;
  if (run < 32) return std::nullopt;
  const std::string_view id = std::string_view(digits).substr(digits.size() - 32);
  std::string out;
  out.reserve(36);
  std::size_t at = 0;
  for (std::size_t group : {8u, 4u, 4u, 4u, 12u}) {
    if (at) out.push_back('-');
    out.append(id.substr(at, group));
    at += group;
  }
  return out;
}

}  // namespace talvick::pipelines::trackers
