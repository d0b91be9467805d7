// robots.txt: the rules a site gives the product token "talvick" (or every robot), and the
// longest-match test of a path against them.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvick::pipelines::web {

struct RobotsRule {
  std::string pattern;  // normalised, wildcards kept, never empty
  bool allow = false;
  friend bool operator==(const RobotsRule&, const RobotsRule&) = default;
};

struct AllowAll {
  friend bool operator==(const AllowAll&, const AllowAll&) = default;
};
struct DisallowAll {
  friend bool operator==(const DisallowAll&, const DisallowAll&) = default;
};
// An empty rule list allows everything.
using RobotsRules = std::variant<AllowAll, DisallowAll, std::vector<RobotsRule>>;

enum class Wildcards { Keep, Encode };

// Percent escapes in one canonical form; see the table of the robots matcher.
[[nodiscard]] std::string robots_normalize(std::string_view text, Wildcards wildcards);

// The rules of a robots.txt text for the product (always a rule list).
[[nodiscard]] std::vector<RobotsRule> parse_robots(std::string_view text);

// Whether the path (with "?" and the query when the address has one) may be fetched.
[[nodiscard]] bool robots_path_match(const RobotsRules& rules, std::string_view path);

}  // namespace talvick::pipelines::web
