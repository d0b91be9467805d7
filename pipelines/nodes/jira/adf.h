// Comment text as an Atlassian document: paragraphs, line breaks, bullet lists, links and inline
// code; anything else stays literal text. Never fails and never drops a character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::jira {

// ADF keeps its members in the order Jira writes them.
using Adf = nlohmann::ordered_json;

[[nodiscard]] Adf markdown_to_adf(std::string_view text);
// The mentions as the document's first words (a paragraph of their own before a list).
[[nodiscard]] Adf add_adf_mentions(Adf document, const std::vector<trackers::TrackerPerson>& people);
// Service Management's internal comments are plain text: "@Name " per named person.
[[nodiscard]] std::string jira_plain_comment(std::string_view text,
                                             const std::vector<trackers::TrackerPerson>& people);

}  // namespace talvick::pipelines::nodes::jira
