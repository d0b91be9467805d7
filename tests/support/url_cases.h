// The inputs of the URL parser's data file (core/testdata/url/parse.txt): each line up to its
// last tab, lines starting with "#" left out. For the URL tests and fuzz programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvick::test {

inline std::vector<std::string> url_case_inputs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    out.emplace_back(line.substr(0, line.rfind('\t')));
  }
  return out;
}

}  // namespace talvick::test
