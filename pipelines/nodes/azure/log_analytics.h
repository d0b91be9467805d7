// Log Analytics for the Azure log steps: finding a workspace's id and which of a service's tables
// it keeps on a plan that can be queried (both remembered per process), the one KQL query every
// log step sends (a union that projects each table onto the same columns), sending it, and a
// row as the steps pass it on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/nodes/azure/arm.h"

namespace talvick::pipelines::nodes::azure {

struct LogWorkspace {
  std::string tenant;
  std::string subscription;
  std::string workspace;  // the resource id as typed
  std::string customer_id;
  std::vector<std::string> tables;
  std::vector<std::string> left_out;
};

// Either every line since `since` (newest first), or the lines that arrived since
// `arrived_since` and were logged since `since` (oldest arrival first).
struct LogWindow {
  enum class Form { Since, ArrivedSince } form = Form::Since;
  std::int64_t since = 0;
  std::int64_t arrived_since = 0;
};

// Where a step's requests go: the host and the step's account.
struct AzureAccess {
  engine::PipelineHost& host;
  std::string account_id;
};

[[nodiscard]] std::expected<LogWorkspace, ApiError> resolve_log_workspace(const AzureAccess& access,
                                                                         const Json& settings, std::int64_t now_ms);
[[nodiscard]] std::string build_log_query(const Json& settings, std::string_view subscription,
                                          const std::vector<std::string>& tables, const LogWindow& window,
                                          std::string_view min_level, std::size_t take);
[[nodiscard]] std::expected<std::vector<Json>, ApiError> run_log_query(const AzureAccess& access,
                                                                      const LogWorkspace& workspace,
                                                                      const std::string& query);
// The rows of an answer's first table as column → value objects; an answer that holds only an
// error fails with its message.
[[nodiscard]] std::expected<std::vector<Json>, ApiError> read_log_answer(const Json& answer);
[[nodiscard]] Json log_row_record(const LogWorkspace& workspace, const Json& row);
[[nodiscard]] std::string watched_scope_label(const Json& settings);
[[nodiscard]] std::string kql_quote(std::string_view text);
// "DEBUG" … "CRITICAL" when the setting is exactly one of them, else the fallback.
[[nodiscard]] std::string min_severity_setting(const Json& settings, std::string_view fallback);

// Forgets both workspace caches (tests start from a cold process).
void forget_workspace_caches();

}  // namespace talvick::pipelines::nodes::azure
