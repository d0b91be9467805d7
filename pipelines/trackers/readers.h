// Readers of the items a tracker step acts on: issue keys ("ENG-123"), Linear and Jira issue
// links, and the Linear issue of a step from its setting or its input. Plain functions over
// texts and JSON; none of them fails on odd input, they answer "none".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::trackers {

// The whole text in upper case when it is an issue key: a prefix of 1 to 255 ASCII letters,
// digits and "_" that starts with a letter, "-", and 1 to 18 digits without a leading 0.
// The text is not trimmed.
[[nodiscard]] std::optional<std::string> parse_issue_key(std::string_view text);

struct LinearIssueRef {
  std::string key;                       // upper case
  std::optional<std::string> workspace;  // lower case; only when read from a link
  friend bool operator==(const LinearIssueRef&, const LinearIssueRef&) = default;
};

// A Linear issue key or an issue link on Linear's web host ("linear.app/acme/issue/ENG-1/…").
[[nodiscard]] std::optional<LinearIssueRef> read_linear_issue_ref(std::string_view text);

// The issue of a Linear set-status or comment step: a GitHub push's linked task, else the
// setting `key` rendered with the input, else the input's own Linear issue.
[[nodiscard]] std::expected<LinearIssueRef, registry::StepError> linear_issue_from_input(
    const core::Json& settings, std::string_view key, const core::Json& input);

struct JiraIssueRef {
  std::string key;
  std::optional<std::string> site;  // lower-case host; only when read from a link
  friend bool operator==(const JiraIssueRef&, const JiraIssueRef&) = default;
};

// A Jira issue key or a link to an issue on a Jira Cloud site (…/browse/KEY, …/issues/KEY or a
// "selectedIssue" query pair).
[[nodiscard]] std::optional<JiraIssueRef> parse_jira_issue_ref(std::string_view text);

// The page of an issue: "https://{site}/browse/{key}".
[[nodiscard]] std::string issue_page_link(std::string_view site, std::string_view key);

// A pasted value as a refusal quotes it: trimmed, at most 80 characters with "…" when cut.
[[nodiscard]] std::string quoted_paste(std::string_view text);

}  // namespace talvick::pipelines::trackers
