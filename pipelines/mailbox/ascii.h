// ASCII letter case, as the mail protocols compare words (other bytes unchanged).
#pragma once

#include <string>
#include <string_view>

namespace talvick::pipelines::mailbox {

[[nodiscard]] inline std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

[[nodiscard]] inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace talvick::pipelines::mailbox
