// What every Todoist step shares: one request road that turns Todoist's "slow down" answers into
// waits, cursor paging, projects and a project's sections in order, the reader of task links and
// IDs, the choice of the task a step works on, and the task item Todoist steps hand on.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/step.h"
#include "pipelines/trackers/status.h"

namespace talvick::pipelines::nodes::todoist {

using core::Json;
using trackers::ApiOr;

// The answer's body; a 429 whose body names "error_extra"."retry_after" becomes a wait of at
// least a second.
[[nodiscard]] ApiOr<Json> todoist_call(engine::PipelineHost& host, const std::string& account,
                                       engine::ApiRequest request);
// A 429 whose body names "error_extra"."retry_after" as a wait of at least a second; any other
// error as it is.
[[nodiscard]] engine::ApiError todoist_wait(engine::ApiError error);
// Pages of 200, at most ten requests; whole pages, so the list may pass `most`.
[[nodiscard]] ApiOr<std::vector<Json>> todoist_list_all(engine::PipelineHost& host, const std::string& account,
                                                        std::string_view path, const engine::Pairs& pairs,
                                                        std::string_view key, std::size_t most);
// The same pages, each successful answer handed over as its text, unread (or as its tree when a
// host reads it), to `read`, which notes the page's items, sets the next page's cursor ("" for
// none; the cursor is "next_cursor" when it is a string) and answers whether enough are read.
[[nodiscard]] ApiOr<std::monostate> todoist_read_pages(
    engine::PipelineHost& host, const std::string& account, std::string_view path, const engine::Pairs& pairs,
    const std::function<bool(const engine::ApiResponse& answer, std::string& next)>& read);
// By "order_key" (bytes), then "section_order".
[[nodiscard]] ApiOr<std::vector<Json>> todoist_sections(engine::PipelineHost& host, const std::string& account,
                                                        const std::string& project);
[[nodiscard]] ApiOr<std::vector<std::pair<std::string, std::string>>> todoist_projects(
    engine::PipelineHost& host, const std::string& account);
// 1 to 40 ASCII letters and digits, alone or read from a task link.
[[nodiscard]] std::optional<std::string> parse_todoist_task_ref(std::string_view text);
[[nodiscard]] std::expected<std::string, registry::StepError> todoist_task_from_input(const Json& input);
[[nodiscard]] std::expected<std::string, registry::StepError> todoist_task_for_step(const Json& settings,
                                                                                    const Json& input);
[[nodiscard]] Json todoist_task_item(const Json& task, std::string_view project, std::string_view change);

}  // namespace talvick::pipelines::nodes::todoist
