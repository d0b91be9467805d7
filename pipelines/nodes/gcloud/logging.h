// Cloud Logging for the Google Cloud steps: the project setting, the Logging filter of a step's
// settings, the per-project read budget that keeps the program under Google's read quota, one
// entries:list page, the paged reader the triggers share, and log entries as the steps hand them
// on (flat items with a link into the Google Cloud console).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"

namespace talvick::pipelines::nodes::gcloud {

inline constexpr int kLogReadsPerMinute = 30;

// The trimmed `project` setting, or "Choose a project in this step's settings." (status 0).
[[nodiscard]] std::expected<std::string, engine::ApiError> gcloud_project_setting(const core::Json& settings);

// The text as one quoted Logging string: backslashes doubled, then double quotes escaped.
[[nodiscard]] std::string quote_filter_text(std::string_view text);
// The resource part of the filter for `service` and `resource`; empty for the whole project.
[[nodiscard]] std::string resource_filter(const core::Json& settings);
// Resource, level (the setting, else `default_severity`) and text, joined by " AND "; no time.
[[nodiscard]] std::string build_log_filter(const core::Json& settings, std::string_view default_severity);
// The filter with timestamp>="…" added (the clause alone for an empty filter).
[[nodiscard]] std::string log_filter_since(std::string_view filter, std::int64_t since_ms);

// Takes one read of the project from the process-wide budget (30 in any 60 s); false refuses and
// records nothing.
[[nodiscard]] bool allow_log_read(const std::string& project, std::int64_t now_ms);
// The step error text of a refused read.
[[nodiscard]] std::string log_budget_message(std::string_view project);

struct LogPage {
  std::vector<core::Json> entries;
  std::optional<std::string> next_token;
};
// One entries:list call, newest or oldest first.
[[nodiscard]] std::expected<LogPage, engine::ApiError> list_log_entries(
    engine::PipelineHost& host, const std::string& account_id, const std::string& project, const std::string& filter,
    bool newest_first, std::uint32_t page_size, const std::optional<std::string>& page_token);

// Up to 5 pages within the read budget; `ended` when the listing was read to its end.
struct LogPages {
  std::vector<core::Json> entries;
  bool ended = false;
};
[[nodiscard]] std::expected<LogPages, engine::ApiError> read_log_pages(
    engine::PipelineHost& host, const std::string& account_id, const std::string& project, const std::string& filter,
    bool newest_first, std::uint32_t page_size, std::int64_t now_ms);

// The lines new against the position, oldest first; the position moves on (untouched on failure).
[[nodiscard]] std::expected<std::vector<core::Json>, engine::ApiError> read_new_log_lines(
    engine::PipelineHost& host, const std::string& account_id, const std::string& project,
    const std::string& base_filter, cloud_logs::LogPos& pos, std::int64_t now_ms);

// The entry's time (its timestamp, else `fallback`) and its id (insertId, else time and text).
[[nodiscard]] std::int64_t entry_time_ms(const core::Json& entry, std::int64_t fallback);
[[nodiscard]] std::string entry_line_id(const core::Json& entry, std::int64_t time_ms);

[[nodiscard]] std::string entry_resource_name(const core::Json& entry);
[[nodiscard]] std::string entry_payload_text(const core::Json& entry);
[[nodiscard]] std::string entry_console_link(std::string_view project, const core::Json& entry);
[[nodiscard]] std::string logs_console_link(std::string_view project, std::string_view query);
[[nodiscard]] core::Json log_entry_item(std::string_view project, const core::Json& entry);
// "all Cloud Run services", "VM web-1", "everything"…
[[nodiscard]] std::string watched_resource_label(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::gcloud
