// Jira's search-page scanner checked against the page read from core's strict reader's tree, for
// its test and its fuzz program: the scanner takes exactly the texts the reader takes and notes
// the same facts of each issue. None when they agree, else what differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/nodes/jira/followup.h"

namespace talvick::test {

inline std::optional<std::string> jira_search_difference(std::string_view text) {
  namespace jira = pipelines::nodes::jira;
  const auto tree = core::parse_json(text);
  const auto scanned = jira::scan_jira_search_page(text);
  if (!tree) {
    if (scanned) return "the scanner read a text the reader refuses: " + tree.error().message;
    return std::nullopt;
  }
  if (!scanned) return std::string("the scanner refused a text the reader reads");
  const jira::JiraSearchPage read = jira::jira_search_page(*tree);
  if (scanned->issues.size() != read.issues.size())
    return "the scanner read " + std::to_string(scanned->issues.size()) + " issues, the tree " +
           std::to_string(read.issues.size());
  for (std::size_t i = 0; i < read.issues.size(); ++i)
    if (scanned->issues[i] != read.issues[i]) return "issue " + std::to_string(i) + " differs";
  if (scanned->next != read.next) return std::string("the next page's token differs");
  if (scanned->last != read.last) return std::string("isLast differs");
  return std::nullopt;
}

}  // namespace talvick::test
