// Asana's steps: task and project references read from pasted IDs and links, the task item every
// Asana step hands on, the readers of one task and of task lists, and the two steps that add to
// a task (a comment, a file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::asana {

using core::Json;
using trackers::ApiOr;

// The largest file Attach file sends.
inline constexpr std::uint64_t kMostAttachmentBytes = 104'857'600;

// A gid (1 to 30 ASCII digits) for the kind "task" or "project", alone or read from a link.
[[nodiscard]] std::optional<std::string> parse_asana_task_ref(std::string_view text, std::string_view kind);
// The first of the links that is the task's web page, else the web app's "/0/0/{gid}" address.
[[nodiscard]] std::string asana_task_link(const std::string& gid, const std::vector<std::string>& links);
[[nodiscard]] std::expected<std::string, registry::StepError> asana_step_task_gid(const Json& settings,
                                                                                  const Json& input);
[[nodiscard]] ApiOr<std::string> asana_own_user_gid(engine::PipelineHost& host, const std::string& account);
// At most ten pages of 100.
[[nodiscard]] ApiOr<std::vector<Json>> asana_list_tasks(engine::PipelineHost& host, const std::string& account,
                                                        const engine::Pairs& pairs);
[[nodiscard]] ApiOr<Json> asana_get_task(engine::PipelineHost& host, const std::string& account,
                                         const std::string& gid);
struct AsanaGidName {
  std::string gid;
  std::string name;
};
[[nodiscard]] std::optional<AsanaGidName> asana_gid_name(const Json& value);
[[nodiscard]] std::expected<std::string, registry::StepError> asana_workspace_gid(engine::PipelineHost& host,
                                                                                  const std::string& account,
                                                                                  const Json& settings);
// "due_at" as a moment; else a "due_on" date from the local midnight that starts it (the zone's
// offset on that date).
[[nodiscard]] std::optional<std::int64_t> asana_due_ms(const Json& task);
[[nodiscard]] Json asana_task_item(const Json& task, std::string_view change);
[[nodiscard]] std::string html_escape(std::string_view text);

[[nodiscard]] registry::StepOutcome asana_add_comment_run(const registry::StepContext& context,
                                                          const Json& settings, const Json& input);
[[nodiscard]] registry::StepOutcome asana_attach_file_run(const registry::StepContext& context,
                                                          const Json& settings, const Json& input);

// Provider, account, Add comment and Attach file.
[[nodiscard]] std::vector<registry::NodeType> asana_catalog();

}  // namespace talvick::pipelines::nodes::asana
