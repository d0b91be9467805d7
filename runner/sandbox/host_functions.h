// What the guest may reach outside its memory: a log line, a random number, the time, and (the
// files guest only) the one file the desktop hands over. Budgets and texts of each live here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::runner::sandbox {

inline constexpr std::size_t kLogBudget = 4096;
inline constexpr std::size_t kLongestRead = 4096;  // of one log line or one handle
inline constexpr std::size_t kLargestFile = 1'048'576;
inline constexpr std::string_view kFileTooLarge = "the file is over 1 MB";
inline constexpr std::string_view kNoFileText = "couldn't read the file";

// The lines a run logged, within its budget of 4,096 bytes: an empty line costs one byte, the
// line that doesn't fit is cut at a character boundary and marked "…", and then nothing more is
// kept.
class LogBook {
 public:
  void add(std::string_view bytes);
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  [[nodiscard]] std::vector<std::string> take() { return std::move(lines_); }
  [[nodiscard]] std::size_t used() const { return used_; }

 private:
  std::vector<std::string> lines_;
  std::size_t used_ = 0;
};

// Text with every sequence that isn't UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string utf8_with_replacement(std::string_view bytes);

// The first `most` bytes of a UTF-8 text, or fewer, so as not to end inside a character.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t most);

// A number in [0, 1) with 53 random bits from the system's random source.
[[nodiscard]] double host_random();

// The wall clock in whole seconds, as microseconds since 1970 (0 before it).
[[nodiscard]] double host_now_us();

}  // namespace talvick::runner::sandbox
