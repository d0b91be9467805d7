// A fresh folder of a test's own under the system's temporary folder, removed with everything in
// it when the test is done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/random.h"

namespace talvick::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "talvick-test-")
      : path_(std::filesystem::temp_directory_path() /
              (std::string(prefix) + core::random_hex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talvick::test
