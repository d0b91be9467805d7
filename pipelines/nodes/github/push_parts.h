// The pure pieces of the push trigger: its settings record, which activity entries it hands on,
// the changed-files summary and code-changes text of a push, the bare issue keys a commit
// message names, and the checks a branch name or a commit id passes before it enters a path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/nodes/github/push_answers.h"

namespace talvick::pipelines::nodes::github {

using core::Json;

struct IssueKeyPrefixes {
  std::vector<std::string> keys;   // upper case, as received
  std::optional<std::string> web;  // the base of links built from bare keys
};

struct PushSettings {
  std::string repo;
  std::string branch;
  IssueKeyPrefixes key_prefixes;
  std::optional<std::string> task_account;
  int first_days = 0;
  std::optional<std::string> tracker;
  bool force_pushes = true;
  bool pr_merges = true;
  bool skip_bots = true;
  bool skip_merge_commits = true;
  bool per_push = false;
  bool include_code = false;
  bool step_has_task = true;
  // Set by a check that failed three times over at the same place: a compare or commit that
  // GitHub keeps failing is described with its error instead of holding the trigger for good.
  bool tolerate_compare_failures = false;
};

// Fails only on the repository, with `parse_github_repo`'s message.
[[nodiscard]] std::expected<PushSettings, std::string> read_push_settings(const Json& settings);

// Whether an entry of the repository's activity is one the trigger hands on; `watched` is the
// branch setting, or the default branch when the setting is empty.
[[nodiscard]] bool push_wanted(const Json& settings, const Json& entry, std::string_view watched);
// push_wanted's rules read from the settings once, for a check that filters a whole listing.
class PushFilter {
 public:
  explicit PushFilter(const Json& settings);
  [[nodiscard]] bool wanted(const ActivityEntry& entry, std::string_view watched) const;
  [[nodiscard]] bool wanted(const Json& entry, std::string_view watched) const;

 private:
  [[nodiscard]] bool wanted_parts(std::string_view kind, const std::string* ref, std::string_view login,
                                  std::string_view watched) const;
  std::string pattern_;
  bool wildcard_ = false;
  bool skip_bots_ = true;
  bool pr_merges_ = true;
  bool force_pushes_ = true;
};
// The push an activity entry stands for: pusher, at, before, after, forced, kind.
[[nodiscard]] Json push_from_activity(const ActivityEntry& entry);
[[nodiscard]] Json push_from_activity(const Json& entry);

// Lock files and generated files, which the code-changes text leaves out.
[[nodiscard]] bool is_lock_or_generated(std::string_view path);
// {"changed", "added", "removed", "names" (the first 50)} of GitHub's file records.
[[nodiscard]] Json summarize_files(const std::vector<Json>& files);
[[nodiscard]] Json summarize_files(const std::vector<CompareFile>& files);
// The files' patches within 12,000 characters, whole pieces only, and a note of what was left out.
[[nodiscard]] std::string code_changes_text(const std::vector<Json>& files);
[[nodiscard]] std::string code_changes_text(const std::vector<CompareFile>& files);

// The bare issue keys of one word ("ENG-123") whose prefixes are among `prefixes`, in order.
[[nodiscard]] std::vector<std::string> bare_issue_keys(std::string_view word,
                                                       const std::vector<std::string>& prefixes);

// The branch name as a path: each "/"-separated segment percent-encoded on its own. None for a
// name git refuses (an empty segment, "..", a control character, "?", "#" or "*"), so such a
// name never reaches a request.
[[nodiscard]] std::optional<std::string> branch_path(std::string_view branch);
// A full commit id: 40 hexadecimal digits.
[[nodiscard]] bool is_commit_sha(std::string_view text);

}  // namespace talvick::pipelines::nodes::github
