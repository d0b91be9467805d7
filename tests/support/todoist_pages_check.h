// Todoist's one-pass readers of a page of tasks and a page of comments checked against the pages
// read from core's strict reader's tree, for their test and their fuzz program: the scanners take
// exactly the texts the reader takes and note the same facts of each element and the same next
// cursor. None when they agree, else what differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/nodes/todoist/followup.h"

namespace talvick::test {

namespace todoist_pages_check {

template <class Page>
std::optional<std::string> compare(const char* kind, const core::Result<core::Json>& tree,
                                   const std::optional<Page>& scanned, const Page& read) {
  if (!tree) {
    if (scanned) return std::string("the ") + kind + " scanner read a text the reader refuses: " + tree.error().message;
    return std::nullopt;
  }
  if (!scanned) return std::string("the ") + kind + " scanner refused a text the reader reads";
  if (scanned->results.size() != read.results.size())
    return std::string("the ") + kind + " scanner read " + std::to_string(scanned->results.size()) +
           " elements, the tree " + std::to_string(read.results.size());
  for (std::size_t i = 0; i < read.results.size(); ++i)
    if (scanned->results[i] != read.results[i]) return std::string(kind) + " " + std::to_string(i) + " differs";
  if (scanned->next != read.next) return std::string("the next cursor of the ") + kind + " page differs";
  return std::nullopt;
}

}  // namespace todoist_pages_check

// The text read as a page of tasks and as a page of comments, both ways.
inline std::optional<std::string> todoist_pages_difference(std::string_view text) {
  namespace todoist = pipelines::nodes::todoist;
  const auto tree = core::parse_json(text);
  const core::Json none;
  if (auto d = todoist_pages_check::compare("task", tree, todoist::scan_todoist_task_page(text),
                                            todoist::todoist_task_page(tree ? *tree : none)))
    return d;
  return todoist_pages_check::compare("comment", tree, todoist::scan_todoist_comment_page(text),
                                      todoist::todoist_comment_page(tree ? *tree : none));
}

}  // namespace talvick::test
