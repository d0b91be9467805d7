// Taking what identifies the user out of text bound for a cloud model: file paths, the
// computer's name and the user's login name, each replaced by a token ("[path]", "[computer]",
// "[user]"), with the kinds taken out listed in words for the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvick::ai {

struct IdentifyingStrings {
  std::optional<std::string> user;      // USER, else USERNAME
  std::optional<std::string> home;      // HOME, else USERPROFILE
  std::optional<std::string> computer;  // the host name without its trailing ".local"s
  friend bool operator==(const IdentifyingStrings&, const IdentifyingStrings&) = default;
};

// Read afresh at every call from the environment and the host name.
[[nodiscard]] IdentifyingStrings identifying_strings();
// The same from given values (what the environment and the host name said; none: unset or not
// valid UTF-8).
[[nodiscard]] IdentifyingStrings identifying_strings_from(std::optional<std::string> user,
                                                          std::optional<std::string> username,
                                                          std::optional<std::string> home,
                                                          std::optional<std::string> profile,
                                                          std::optional<std::string> host);

// The labels `redact_identifiers` adds to the caller's list, each at most once.
inline constexpr std::string_view kRedactedPaths = "file paths";
inline constexpr std::string_view kRedactedComputer = "the computer's name";
inline constexpr std::string_view kRedactedUser = "your username";

// `text` with paths, the computer's name and the user name replaced; labels of what was taken out
// are appended to `redactions` (once each).
[[nodiscard]] std::string redact_identifiers(std::string_view text,
                                             const IdentifyingStrings& identifying,
                                             std::vector<std::string>& redactions);

// One whole-name pass: every occurrence of `name` in any letter case that stands on character
// boundaries of `text` and has no word character on either side, replaced by `token`. None when
// nothing was replaced.
[[nodiscard]] std::optional<std::string> replace_whole_name(std::string_view text,
                                                            std::string_view name,
                                                            std::string_view token);

}  // namespace talvick::ai
