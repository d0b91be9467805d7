// Test cases read from the data files under pipelines/web/testdata: blocks of
//   === name
//   input lines …
//   --- expect
//   expected lines …
// An input or expected line "\n" stands for nothing (a file keeps a case's final line break).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace talvick::pipelines::web {

struct TestCase {
  std::string name;
  std::string input;
  std::string expect;
  [[nodiscard]] std::vector<std::string> expect_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(expect);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
};

inline std::string read_test_file(const std::string& name) {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/pipelines/web/testdata/" + name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<TestCase> read_cases(const std::string& file) {
  std::vector<TestCase> cases;
  std::istringstream in(read_test_file(file));
  TestCase* current = nullptr;
  bool in_expect = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("=== ", 0) == 0) {
      cases.push_back({line.substr(4), {}, {}});
      current = &cases.back();
      in_expect = false;
      continue;
    }
    if (!current) continue;
    if (line == "--- expect") {
      in_expect = true;
      continue;
    }
    (in_expect ? current->expect : current->input) += line + "\n";
  }
  for (auto& c : cases) {
    // The line break before the next "===" belongs to the file's layout.
    while (c.expect.ends_with("\n\n")) c.expect.pop_back();
    if (c.input.ends_with("\n")) c.input.pop_back();
    if (c.expect.ends_with("\n")) c.expect.pop_back();
  }
  return cases;
}

}  // namespace talvick::pipelines::web
