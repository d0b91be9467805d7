#include "pipelines/trackers/github_refs.h"

#include <algorithm>
#include <limits>

#include "core/endpoints.h"
#include "core/unicode.h"

namespace talvick::pipelines::trackers {
namespace {

bool repo_segment(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

std::expected<std::string, std::string> parse_github_repo(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  std::string_view rest = trimmed;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  while (rest.ends_with(".git")) rest.remove_suffix(4);
  // The web site's host from the endpoints table, so a test's site is recognised as GitHub's.
  const std::string web = core::endpoints()->github_web;
  std::string host = web;
  for (std::string_view scheme : {"https://", "http://"})
    if (std::string_view(host).starts_with(scheme)) host.erase(0, scheme.size());
  for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/", host + "/"})
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view owner = rest.substr(0, slash);
    std::string_view name = rest.substr(slash + 1);
    name = name.substr(0, name.find('/'));
    // A clone address's name within a longer path, as at the end of the text.
    while (name.ends_with(".git")) name.remove_suffix(4);
    // An owner named as the site itself would lose it when read again ("github.com/x" is the
    // site's address of x): no account has that name.
    if (repo_segment(owner) && repo_segment(name) && owner != host)
      return std::string(owner) + "/" + std::string(name);
  }
  return std::unexpected("“" + std::string(trimmed) +
                         "” isn't a repository. Write it as owner/name, such as octocat/hello-world.");
}

TrackerNouns tracker_nouns(std::string_view tracker) {
  if (tracker == "asana") return {"Asana", "task", "Task"};
  if (tracker == "todoist") return {"Todoist", "task", "Task"};
  if (tracker == "trello") return {"Trello", "card", "Card"};
  if (tracker == "linear") return {"Linear", "issue", "Issue"};
  if (tracker == "jira") return {"Jira", "issue", "Issue"};
  return {"Notion", "page", "Page"};
}

std::int64_t hold_end(std::int64_t now, std::optional<std::uint64_t> asked_ms) {
  constexpr std::int64_t kShortest = 1'000, kLongest = 86'400'000;
  const std::int64_t wait =
      asked_ms ? std::clamp<std::int64_t>(
                     static_cast<std::int64_t>(std::min<std::uint64_t>(*asked_ms, kLongest)), kShortest, kLongest)
               : 60'000;
  return now > std::numeric_limits<std::int64_t>::max() - wait ? std::numeric_limits<std::int64_t>::max()
                                                               : now + wait;
}

}  // namespace talvick::pipelines::trackers
