// The robots.txt reader and its path matcher, as the web fetch reads a site's robots.txt.
// Checks besides no crash: every rule's pattern is non-empty and already in the normal form;
// the normal form is the same when taken twice; a rule on its own decides the path it spells
// out (its wildcards dropped); and the matcher answers for any path.
#include "pipelines/web/robots.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace web = talvick::pipelines::web;
using web::Wildcards;

std::optional<std::string> check(std::string_view input) {
  for (Wildcards w : {Wildcards::Keep, Wildcards::Encode}) {
    std::string once = web::robots_normalize(input, w);
    if (web::robots_normalize(once, w) != once) return "the normal form changes when taken again";
  }
  const auto rules = web::parse_robots(input);
  const web::RobotsRules list = rules;
  for (const auto& rule : rules) {
    if (rule.pattern.empty()) return "a rule with an empty pattern";
    if (web::robots_normalize(rule.pattern, Wildcards::Keep) != rule.pattern)
      return "a rule pattern that isn't in the normal form";
    // The path the pattern spells out. A "$" before the end is left out here: whether it stands
    // for itself is not settled by this check.
    std::string_view pattern = rule.pattern;
    if (pattern.ends_with('$')) pattern.remove_suffix(1);
    if (pattern.find('$') != std::string_view::npos) continue;
    std::string path;
    for (char c : pattern)
      if (c != '*') path += c;
    if (path.empty() || path == "/robots.txt") continue;
    const web::RobotsRules alone = std::vector<web::RobotsRule>{rule};
    if (web::robots_path_match(alone, path) != rule.allow)
      return "a rule doesn't decide the path it spells out: " + rule.pattern;
    (void)web::robots_path_match(list, path);
  }
  for (std::string_view path : {"/", "/robots.txt", "/a/b?c=d", "/%7Ex", "/*", "/$", "/p%2fq"})
    (void)web::robots_path_match(list, path);
  return std::nullopt;
}

// The robots.txt texts of the reader's data file: the lines after "=== …" up to "--- expect".
std::vector<std::string> cases(std::string_view text) {
  return talvick::fuzz::case_bodies(text, "=== ");
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"robots", check,
       {"User-agent: *\n", "User-agent: Talvick\n", "User-agent: talvick/2.0\n", "Disallow: ",
        "Allow: ", "Disallow: /\n", "Sitemap: ", "Crawl-delay: 10\n", "*", "$", "%", "%2F", "%7e",
        "%zz", "#", "\r\n", "\n\n", "/private", "?"},
       cases,
       16384});
}
