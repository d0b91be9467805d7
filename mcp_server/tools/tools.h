// The bodies of the MCP tools that read the computer, and the helpers every MCP answer shares.
//
// Shared helpers (the server core reuses them):
//   rounded_to_tenth / rounded_json   numbers handed to AI apps: ×10, halves away from zero, ÷10;
//                                     not finite → null
//   mb_of / kbps_of                   bytes → MB (2^20), bytes per second → "kbps" (÷1024)
//   one_line_text                     control characters and white-space runs → one space, trimmed,
//                                     cut to a character limit with "…"
//   posix_single_quoted               one word for a POSIX shell, for the commands users paste
//   Answers are core::Json: its objects write their keys in ascending byte order, which every
//   answer, schema and hand-made JSON-RPC answer of the server uses.
//
// Tool bodies: app_row_json, top_apps_tool, find_running_app, process_groups_tool, history_tool,
// pipeline_summaries, flows_answer_json (list_apps, app_detail, history, list_flows);
// app_connections_tool, browser_sites_tool, registrable_domain (app_connections, browser_sites);
// suggest_local_model, model_fit_reason, local_ai_fit_tool (hardware). Each body is a pure
// function of what the dispatcher hands it (copies it owns), takes no lock and changes nothing;
// the argument readers apply the defaults and bounds the tool schemas promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/advice.h"
#include "core/json.h"
#include "core/result.h"
#include "monitor/hardware.h"
#include "monitor/history.h"
#include "monitor/snapshot.h"

namespace talvick::pipelines::engine {
struct Pipelines;
}

namespace talvick::mcp_server {

using core::Json;

// ---------------------------------------------------------------------------------------------
// Shared helpers

// The value ×10, rounded half away from zero, ÷10; none when the result is not finite.
[[nodiscard]] std::optional<double> rounded_to_tenth(double value);
// The same as a JSON number, or null.
[[nodiscard]] Json rounded_json(double value);
[[nodiscard]] double mb_of(std::uint64_t bytes);
[[nodiscard]] double kbps_of(std::uint64_t bytes_per_second);

// U+0000–U+001F and U+007F–U+009F become spaces, runs of Unicode white space one space, both ends
// trimmed; longer than `limit` code points: the first limit − 1 and "…" (exactly limit). Bytes
// that are not UTF-8 become U+FFFD first.
[[nodiscard]] std::string one_line_text(std::string_view text, std::size_t limit);

// The text between single quotes, each single quote inside written as '\'' : a POSIX shell reads
// it back as exactly one word, whatever it holds ($, `, %, \, ", spaces, newlines).
[[nodiscard]] std::string posix_single_quoted(std::string_view text);

// ---------------------------------------------------------------------------------------------
// list_apps, app_detail

// One running app: "app", "cpu_pct", "memory_mb", "disk_read_kbps", "disk_write_kbps",
// "net_down_kbps", "net_up_kbps", "processes", "trust", "system_critical", "is_talvick".
[[nodiscard]] Json app_row_json(const monitor::AppUsage& app);

// "sort_by": the text when it is one, else "cpu".
[[nodiscard]] std::string sort_by_arg(const Json& args);
// "limit": a non-negative integer clamped to 1…25, else 10.
[[nodiscard]] std::size_t limit_arg(const Json& args);

// {"apps", "running_apps", "sorted_by"}: the apps sorted (stable, largest first) by "memory",
// "disk", "network" or, for any other text, CPU.
[[nodiscard]] Json top_apps_tool(std::span<const monitor::AppUsage> apps, std::string_view sort_by,
                                 std::size_t limit);

// The app named by the argument "app" (its name in any case, or its id); the failure is the
// message for the AI app.
[[nodiscard]] core::Result<const monitor::AppUsage*> find_running_app(
    std::span<const monitor::AppUsage> apps, const Json& args);

// The app row with "process_groups": its processes grouped by name, busiest first.
[[nodiscard]] Json process_groups_tool(const monitor::AppUsage& app);

// ---------------------------------------------------------------------------------------------
// history

inline constexpr std::uint32_t kHistoryToolPoints = 120;

// "minutes": a non-negative integer clamped to 1…1440, else 60.
[[nodiscard]] std::uint64_t history_minutes_arg(const Json& args);
// The points of the last `minutes` before `now_ms` (at most 120 buckets), or the history's own
// failure text: a poisoned lock, "history unavailable" (or the reason kept from opening it), or
// the database's error. Holds the history lock for the one query.
[[nodiscard]] core::Result<std::vector<monitor::TimelinePoint>> history_tool_points(
    monitor::History& history, std::uint64_t now_ms, std::uint64_t minutes);
// {"minutes", "points", "note"}.
[[nodiscard]] Json history_tool(std::span<const monitor::TimelinePoint> points,
                                std::uint64_t minutes);

// ---------------------------------------------------------------------------------------------
// list_flows

struct PipelineSummary {
  struct LastRun {
    std::optional<std::string> status;
    std::optional<std::uint64_t> at_ms;
    friend bool operator==(const LastRun&, const LastRun&) = default;
  };
  std::string id;
  std::string name;
  bool switched_on = false;
  std::optional<LastRun> last_run;
  friend bool operator==(const PipelineSummary&, const PipelineSummary&) = default;
};

// The stored pipelines in list order with their newest runs; fails with the list's text. A run
// list that cannot be read leaves every pipeline without a run.
[[nodiscard]] core::Result<std::vector<PipelineSummary>> pipeline_summaries(
    pipelines::engine::Pipelines& pipelines);
// {"pipelines": [{"name", "switched_on", "last_run"}]}.
[[nodiscard]] Json flows_answer_json(std::span<const PipelineSummary> summaries);

// ---------------------------------------------------------------------------------------------
// app_connections, browser_sites

inline constexpr std::string_view kTcpOnlyNote =
    "TCP connections only, without byte counts (without the Talvick helper)";

// {"app", "available": false, "reason"} or {"app", "available": true, "remotes",
// "more_not_listed"[, "note"]}.
[[nodiscard]] Json app_connections_tool(std::string_view app_name,
                                        const monitor::AppConnections& connections);

// The site key of a tab's host: lower case, the last two labels, or three under a country's
// commercial or academic second level; an address or a dot-less name whole.
[[nodiscard]] std::string registrable_domain(std::string_view site);

// One tab as browser_sites reads it.
struct SiteTab {
  std::string site;
  std::vector<std::uint32_t> pids;
  bool audible = false;
};
// The snapshot's tabs of one app (their pids already matched to the app's processes).
[[nodiscard]] std::vector<SiteTab> site_tabs(std::span<const monitor::AppTab> tabs);

// {"browser", "sites": [{"site", "tabs", "cpu_pct", "memory_mb", "playing_sound"}]}, busiest
// first; a process rendering several tabs counts for each.
[[nodiscard]] Json browser_sites_tool(const monitor::AppUsage& browser,
                                      std::span<const SiteTab> tabs);

// ---------------------------------------------------------------------------------------------
// hardware (local-AI fit); the estimate itself is ai::estimate_model_fit.

using LocalModel = ai::CatalogModel;
using ModelFit = ai::ModelFit;

[[nodiscard]] const LocalModel& suggest_local_model(const monitor::HardwareInfo& hw);
[[nodiscard]] std::string model_fit_reason(const monitor::HardwareInfo& hw, const LocalModel& model);
// {"os", "arch", "cpu", "logical_cores", "physical_cores", "memory_gb", "unified_memory", "gpus",
// "suggested_local_model": {"model", "ollama_tag", "why"}}.
[[nodiscard]] Json local_ai_fit_tool(const monitor::HardwareInfo& hw);

}  // namespace talvick::mcp_server
