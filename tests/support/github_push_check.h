// GitHub's activity-page and compare-answer scanners checked against the facts read from core's
// strict reader's tree, for their test and their fuzz program: each scanner takes exactly the
// texts the reader takes and notes the same facts, each value of the same kind and text. None
// when they agree, else what differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/nodes/github/push_answers.h"

namespace talvick::test {

namespace github_push_check {

namespace github = pipelines::nodes::github;

// Json's == holds 1 and 1.0 for one value; the facts must hold the very value the tree holds.
inline bool same(const core::Json& a, const core::Json& b) {
  return a.type() == b.type() && core::to_json_text(a) == core::to_json_text(b);
}

inline bool same(const github::GivenValue& a, const github::GivenValue& b) {
  return a.text == b.text && same(a.other, b.other);
}

inline std::optional<std::string> entry_difference(const github::ActivityEntry& scanned,
                                                   const github::ActivityEntry& read) {
  if (scanned.id != read.id) return std::string("the id differs");
  if (scanned.kind != read.kind) return std::string("the activity type differs");
  if (scanned.ref != read.ref) return std::string("the ref differs");
  if (!same(scanned.login, read.login)) return std::string("the actor's login differs");
  if (!same(scanned.timestamp, read.timestamp)) return std::string("the timestamp differs");
  if (!same(scanned.before, read.before)) return std::string("before differs");
  if (!same(scanned.after, read.after)) return std::string("after differs");
  return std::nullopt;
}

inline std::optional<std::string> commit_difference(const github::CompareCommit& scanned,
                                                    const github::CompareCommit& read) {
  if (scanned.sha != read.sha) return std::string("the sha differs");
  if (scanned.merge != read.merge) return std::string("whether it is a merge differs");
  if (scanned.login != read.login) return std::string("the author's login differs");
  if (scanned.name != read.name) return std::string("the author's name differs");
  if (scanned.message != read.message) return std::string("the message differs");
  if (!same(scanned.date, read.date)) return std::string("the date differs");
  if (scanned.url != read.url) return std::string("the address differs");
  return std::nullopt;
}

// Both readers' verdicts on the text; a text both refuse agrees.
template <class Scanned>
std::optional<std::string> verdicts(const core::Result<core::Json>& tree, const std::optional<Scanned>& scanned) {
  if (!tree && scanned) return "the scanner read a text the reader refuses: " + tree.error().message;
  if (tree && !scanned) return std::string("the scanner refused a text the reader reads");
  return std::nullopt;
}

}  // namespace github_push_check

inline std::optional<std::string> activity_page_difference(std::string_view text) {
  using namespace github_push_check;
  const auto tree = core::parse_json(text);
  const auto scanned = github::scan_activity_page(text);
  if (auto v = verdicts(tree, scanned); v || !tree) return v;
  const auto read = github::activity_entries(*tree);
  if (scanned->size() != read.size())
    return "the scanner read " + std::to_string(scanned->size()) + " entries, the tree " + std::to_string(read.size());
  for (std::size_t i = 0; i < read.size(); ++i)
    if (auto d = entry_difference((*scanned)[i], read[i])) return "entry " + std::to_string(i) + ": " + *d;
  return std::nullopt;
}

inline std::optional<std::string> compare_answer_difference(std::string_view text) {
  using namespace github_push_check;
  const auto tree = core::parse_json(text);
  const auto scanned = github::scan_compare_answer(text);
  if (auto v = verdicts(tree, scanned); v || !tree) return v;
  const github::CompareAnswer read = github::compare_answer(*tree);
  if (scanned->commits.size() != read.commits.size())
    return "the scanner read " + std::to_string(scanned->commits.size()) + " commits, the tree " +
           std::to_string(read.commits.size());
  for (std::size_t i = 0; i < read.commits.size(); ++i)
    if (auto d = commit_difference(scanned->commits[i], read.commits[i]))
      return "commit " + std::to_string(i) + ": " + *d;
  if (scanned->files != read.files) return std::string("the files differ");
  if (scanned->diverged != read.diverged) return std::string("whether it diverged differs");
  if (!same(scanned->behind_by, read.behind_by)) return std::string("behind_by differs");
  return std::nullopt;
}

}  // namespace talvick::test
