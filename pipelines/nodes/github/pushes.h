// Reading a repository's pushes: the activity listing page by page (its "next" links followed
// only on GitHub's API address, so the token never goes elsewhere), and a batch of pushes
// described from GitHub's compare of its first and last states.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/github/push_parts.h"

namespace talvick::pipelines::nodes::github {

// GET /repos/{repo}/activity, newest first; "ref" only for a plain branch name.
[[nodiscard]] engine::ApiRequest activity_request(const std::string& repo, std::string_view branch_setting,
                                                  std::string_view watched, std::string_view page_size);

// The address a Link header names with rel="next"; none when it names none.
[[nodiscard]] std::optional<std::string> next_page_link(std::string_view header);

struct ActivityLimits {
  std::optional<std::uint64_t> last_id;          // reading ends at an id not above it
  std::optional<std::int64_t> window_start_ms;   // reading ends at an entry older than this
  std::size_t pages = 10;
};
struct ActivityRead {
  std::vector<ActivityEntry> entries;  // newest first
  std::optional<std::string> etag;
  std::optional<std::uint64_t> poll_seconds;
  bool caught_up = false;
  bool stopped_early = false;
  std::optional<std::int64_t> stop_ms;
};
// Failures come back as the call gave them (a 304 on the first page among them); a "next" link
// that isn't on GitHub's API address ends the reading with a plain failure before anything is
// sent there.
[[nodiscard]] std::expected<ActivityRead, engine::ApiError> read_activity(engine::PipelineHost& host,
                                                                          const std::string& account,
                                                                          engine::ApiRequest first,
                                                                          const ActivityLimits& limits);

// One batch of pushes to a branch, oldest first, described from GitHub's compare: its commits
// (the newest 100), changed files, links, title and text. The pushes become the record's own
// (moved in when the caller hands them over).
[[nodiscard]] std::expected<Json, engine::ApiError> describe_pushes(engine::PipelineHost& host,
                                                                    const std::string& account,
                                                                    const PushSettings& settings,
                                                                    const std::string& branch,
                                                                    std::vector<Json> pushes, const Json& more,
                                                                    bool first_check);

[[nodiscard]] std::string push_title(const Json& record);
[[nodiscard]] std::string push_text(const Json& record);

}  // namespace talvick::pipelines::nodes::github
