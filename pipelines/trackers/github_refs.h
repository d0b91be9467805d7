// GitHub repository references and the trackers' display words, shared by the GitHub steps, the
// push trigger's task links and the planner's checks of proposed steps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvick::pipelines::trackers {

// "owner/name" from what a user typed: a bare reference, or a link to the repository (or to
// anything inside it) on GitHub's web site; trailing "/" and ".git" are dropped. The failure is
// the user's message quoting the trimmed text.
[[nodiscard]] std::expected<std::string, std::string> parse_github_repo(std::string_view text);

// How texts name a tracker and its items: "Trello", "card", "Card".
struct TrackerNouns {
  std::string_view name;
  std::string_view noun;
  std::string_view capital_noun;
  friend bool operator==(const TrackerNouns&, const TrackerNouns&) = default;
};
// Any name other than the five other trackers' gives Notion's words.
[[nodiscard]] TrackerNouns tracker_nouns(std::string_view tracker);

// The end of a hold that a service asked for: `asked_ms` from now kept within 1 s and 24 h
// (60 s when the service named no time), saturating at the end of time.
[[nodiscard]] std::int64_t hold_end(std::int64_t now, std::optional<std::uint64_t> asked_ms);

}  // namespace talvick::pipelines::trackers
