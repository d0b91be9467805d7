// Unicode case mapping (ICU, root locale: the same result whatever the user's locale).
#pragma once

#include <string>
#include <string_view>

namespace talvick::core {

// Full lower-casing with Unicode's special casings (U+0130, the final sigma). Bytes that are
// not UTF-8 become U+FFFD.
[[nodiscard]] std::string to_lower(std::string_view text);

// Full case folding, for comparisons without regard to case.
[[nodiscard]] std::string case_fold(std::string_view text);

// Whether any character is white space as Unicode defines it (bytes that are not UTF-8 are not).
[[nodiscard]] bool has_white_space(std::string_view text);

// `text` without Unicode white space at either end, its characters read as decode_utf8 reads
// them (a broken byte is no white space).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace talvick::core
