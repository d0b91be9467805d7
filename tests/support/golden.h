// A golden file: the text a test made compared with the file in the source tree, or written there
// when TALVICK_UPDATE_GOLDEN=1 (then the test is skipped, and the file's diff is for review).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace talvick::test {

// `relative` is the file's path under the source tree.
#define TALVICK_EXPECT_GOLDEN(relative, actual)                                                \
  do {                                                                                         \
    const std::filesystem::path golden_path =                                                  \
        std::filesystem::path(TALVICK_SOURCE_DIR) / (relative);                                \
    const std::string golden_actual = (actual);                                                \
    if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') { \
      std::filesystem::create_directories(golden_path.parent_path());                          \
      std::ofstream(golden_path, std::ios::binary | std::ios::trunc) << golden_actual;         \
      GTEST_SKIP() << "wrote " << golden_path;                                                 \
    }                                                                                          \
    std::ifstream golden_in(golden_path, std::ios::binary);                                    \
    std::stringstream golden_expected;                                                         \
    golden_expected << golden_in.rdbuf();                                                      \
    EXPECT_EQ(golden_actual, golden_expected.str())                                            \
        << "If the change is intended, regenerate the file with TALVICK_UPDATE_GOLDEN=1 and "  \
           "review its diff.";                                                                 \
  } while (false)

}  // namespace talvick::test
