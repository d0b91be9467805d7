/*
 * Builds Cloud Logging filters from a step's settings, reads matching entries page by page and
 * turns them into the items a pipeline sees. A polled read goes from read_new_log_lines through
 * read_log_pages to list_log_entries, and read_log_pages asks allow_log_read before each page.
 * That limit is one table per process, shared by the callers of a project. What has been read so
 * far lives in the caller's LogPos, which is changed only after a read without error. The
 * remaining functions take an entry or the settings apart into names, text and console links.
 */
#include "pipelines/nodes/gcloud/logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/gcloud/answers.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;
using engine::ApiError;

constexpr std::int64_t kBudgetWindowMs = 60'000;
// Entries can arrive in Logging later than their timestamp says, so a normal check looks back five
// minutes behind its position and drops what it has seen.
constexpr std::int64_t kOverlapMs = 300'000;
constexpr int kMostPages = 5;
// With kMostPages this bounds one check to 5 × 200 = 1,000 lines.
constexpr std::uint32_t kNewLinesPage = 200;
constexpr std::size_t kMostPayloadChars = 2000;

Json copy_or_null(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_null() ? Json() : m;
}

bool is_log_level(std::string_view level) {
  static constexpr std::string_view kLevels[] = {"DEBUG",   "INFO",  "NOTICE", "WARNING",
                                                 "ERROR",   "CRITICAL", "ALERT", "EMERGENCY"};
  return std::find(std::begin(kLevels), std::end(kLevels), level) != std::end(kLevels);
}

// "europe-west1/api" → location and name; a bare name has no location.
std::pair<std::string, std::string> split_location(const std::string& resource) {
  const auto slash = resource.find('/');
  if (slash == std::string::npos) return {std::string(), resource};
  return {resource.substr(0, slash), resource.substr(slash + 1)};
}

// For "europe-west1/prod" and cluster_name this adds the name clause for "prod" and a location
// clause for "europe-west1"; for plain "prod" only the name clause. When nothing restricts, the
// type clause stands alone.
std::string located(std::string_view type_clause, std::string_view name_label, const std::string& resource,
                    bool restricts) {
  std::string out(type_clause);
  if (!restricts) return out;
  const auto [location, name] = split_location(resource);
  out += fmt::format(" AND resource.labels.{}={}", name_label, quote_filter_text(name));
  if (!location.empty()) out += " AND resource.labels.location=" + quote_filter_text(location);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement is not replaced again. The text to
// find must not be empty, as that would match at each position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Times of the reads per project, oldest first. Checks can come from several threads, so the map
// is used only under the lock.
struct Budget {
  std::mutex lock;
  std::map<std::string, std::deque<std::int64_t>> reads;
};
Budget& budget() {
  static Budget b;
  return b;
}

}  // namespace

std::expected<std::string, ApiError> gcloud_project_setting(const Json& settings) {
  const std::string project(core::trim_white_space(text_of(settings, "project")));
  if (project.empty()) return std::unexpected(ApiError::plain("Choose a project in this step's settings."));
  return project;
}

// Makes a quoted literal of the filter language. Unescaped, a quote in a setting would end the
// literal early and the rest would be read as filter syntax: x"y has to become "x\"y".
std::string quote_filter_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

// An empty resource or "*" leaves just the type clause. VMs are matched by instance id, taken
// whole; Cloud Run services and clusters may carry a location before a slash. An unknown service,
// "project" included, gives an empty text, which callers treat as no restriction.
std::string resource_filter(const Json& settings) {
  const std::string service = text_of(settings, "service");
  const std::string resource = text_of(settings, "resource");
  const bool restricts = !resource.empty() && resource != "*";
  if (service == "compute") {
    std::string out = "resource.type=" + quote_filter_text("gce_instance");
    if (restricts) out += " AND resource.labels.instance_id=" + quote_filter_text(resource);
    return out;
  }
  if (service == "run")
    return located("resource.type=" + quote_filter_text("cloud_run_revision"), "service_name", resource, restricts);
  if (service == "gke") {
    const std::string types = fmt::format("resource.type=({} OR {} OR {} OR {})", quote_filter_text("k8s_container"),
                                          quote_filter_text("k8s_pod"), quote_filter_text("k8s_node"),
                                          quote_filter_text("k8s_cluster"));
    return located(types, "cluster_name", resource, restricts);
  }
  return {};
}

// The default severity stands in only for an empty setting. A level outside the known list adds no
// clause at all, so text from the settings cannot enter the filter unquoted. Service "run",
// resource "api", severity "ERROR" and contains "timeout" give resource.type="cloud_run_revision"
// AND resource.labels.service_name="api" AND severity>=ERROR AND "timeout".
std::string build_log_filter(const Json& settings, std::string_view default_severity) {
  std::vector<std::string> parts;
  if (std::string r = resource_filter(settings); !r.empty()) parts.push_back(std::move(r));
  std::string level = text_of(settings, "severity");
  if (level.empty()) level = std::string(default_severity);
  if (is_log_level(level)) parts.push_back("severity>=" + level);
  const std::string contains(core::trim_white_space(text_of(settings, "contains")));
  if (!contains.empty()) parts.push_back(quote_filter_text(contains));
  return join(parts, " AND ");
}

// The bound is inclusive, so lines at exactly since_ms come again and the caller has to drop
// repeats.
std::string log_filter_since(std::string_view filter, std::int64_t since_ms) {
  const std::string clause = fmt::format("timestamp>=\"{}\"", core::format_utc_ms(since_ms));
  return filter.empty() ? clause : fmt::format("{} AND {}", filter, clause);
}

// A sliding window: reads at least 60 seconds old fall out, then the new one is counted if there
// is room. A refused read is not counted, so asking again does not prolong the wait. If the clock
// steps back, the age counts as 0 and the old reads stay in the window.
bool allow_log_read(const std::string& project, std::int64_t now_ms) {
  Budget& b = budget();
  std::lock_guard guard(b.lock);
  auto& times = b.reads[project];
  while (!times.empty() && std::max<std::int64_t>(0, now_ms - times.front()) >= kBudgetWindowMs) times.pop_front();
  if (times.size() >= static_cast<std::size_t>(kLogReadsPerMinute)) return false;
  times.push_back(now_ms);
  return true;
}

std::string log_budget_message(std::string_view project) {
  return fmt::format(
      "Talvick has read {}'s logs {} times in the last minute (Google allows 60 a minute for everyone reading them). "
      "Try again in a minute.",
      project, kLogReadsPerMinute);
}

std::expected<LogPage, ApiError> list_log_entries(engine::PipelineHost& host, const std::string& account_id,
                                                  const std::string& project, const std::string& filter,
                                                  bool newest_first, std::uint32_t page_size,
                                                  const std::optional<std::string>& page_token) {
  Json body{{"resourceNames", Json::array({"projects/" + project})},
            {"filter", filter},
            {"orderBy", newest_first ? "timestamp desc" : "timestamp asc"},
            {"pageSize", page_size}};
  if (page_token) body["pageToken"] = *page_token;
  engine::ApiRequest request;
  request.method = "POST";
  request.path = core::endpoints()->google_logging + "/v2/entries:list";
  request.body = engine::JsonBody{std::move(body)};
  auto answer = engine::call_service_json(host, account_id, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  LogPage page;
  if (const Json& entries = member(*answer, "entries"); entries.is_array())
    for (const auto& e : entries) page.entries.push_back(e);
  if (std::string token = text_of(*answer, "nextPageToken"); !token.empty()) page.next_token = std::move(token);
  return page;
}

// Running out of reads or pages is no error: the entries so far come back with ended still false,
// and the caller must check it to know that more may follow. An API error on a later page discards
// the earlier pages.
std::expected<LogPages, ApiError> read_log_pages(engine::PipelineHost& host, const std::string& account_id,
                                                 const std::string& project, const std::string& filter,
                                                 bool newest_first, std::uint32_t page_size, std::int64_t now_ms) {
  LogPages out;
  std::optional<std::string> token;
  for (int page = 0; page < kMostPages; ++page) {
    if (!allow_log_read(project, now_ms)) return out;
    auto read = list_log_entries(host, account_id, project, filter, newest_first, page_size, token);
    if (!read) return std::unexpected(std::move(read.error()));
    for (auto& e : read->entries) out.entries.push_back(std::move(e));
    if (!read->next_token) {
      out.ended = true;
      return out;
    }
    token = std::move(read->next_token);
  }
  return out;
}

std::int64_t entry_time_ms(const Json& entry, std::int64_t fallback) {
  const Json& t = member(entry, "timestamp");
  if (!t.is_string()) return fallback;
  return core::parse_timestamp_ms(t.get<std::string>()).value_or(fallback);
}

// Without an insertId, the time and text identify the line, so two such lines with the same time
// and text count as one.
std::string entry_line_id(const Json& entry, std::int64_t time_ms) {
  const Json& id = member(entry, "insertId");
  if (id.is_string()) return id.get<std::string>();
  return fmt::format("{}:{}", time_ms, entry_payload_text(entry));
}

std::expected<std::vector<Json>, ApiError> read_new_log_lines(engine::PipelineHost& host,
                                                              const std::string& account_id,
                                                              const std::string& project,
                                                              const std::string& base_filter,
                                                              cloud_logs::LogPos& pos, std::int64_t now_ms) {
  // After a cut-off read, hw is the time of the newest line read, and the next check goes on from
  // there. Stepping back five minutes could fetch the same 1,000 lines again in a burst and never
  // get past them.
  const std::int64_t start = pos.partial ? pos.hw : pos.hw - kOverlapMs;
  auto read = read_log_pages(host, account_id, project, log_filter_since(base_filter, start), false, kNewLinesPage,
                             now_ms);
  // pos is still untouched here, so the next check asks for the same range again.
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<Json> kept;
  std::int64_t newest = pos.hw;
  for (auto& e : read->entries) {
    const std::int64_t time = entry_time_ms(e, now_ms);
    newest = std::max(newest, time);
    // A line fetched again, through the overlap or the inclusive bound, is already in seen: its
    // time is refreshed and it is skipped.
    if (!pos.seen.insert_or_assign(entry_line_id(e, time), time).second) continue;
    // The overlap can reach back before the watch began; such lines are remembered but not passed
    // on.
    if (time < pos.since) continue;
    kept.push_back(std::move(e));
  }
  pos.partial = !read->ended;
  // A complete read covers everything up to now, even when no line came. A cut-off one may only
  // claim the time of its newest line, or the unread rest would be skipped.
  pos.hw = read->ended ? std::max(pos.hw, now_ms) : newest;
  cloud_logs::prune_log_memory(pos);
  return kept;
}

// For a VM, the resource labels hold the numeric id, so the readable name from the entry's own
// labels goes first. Types without a case here are shown by their type name.
std::string entry_resource_name(const Json& entry) {
  const Json& resource = member(entry, "resource");
  const Json& type_value = member(resource, "type");
  if (!type_value.is_string()) return {};
  const std::string type = type_value.get<std::string>();
  const Json& labels = member(resource, "labels");
  const auto label = [&](std::string_view key) { return text_of(labels, key); };
  if (type == "cloud_run_revision") return label("service_name");
  if (type == "cloud_function") return label("function_name");
  if (type == "k8s_cluster") return label("cluster_name");
  if (type == "gce_instance") {
    const Json& named = member(member(entry, "labels"), "compute.googleapis.com/resource_name");
    return named.is_string() ? named.get<std::string>() : label("instance_id");
  }
  if (type == "k8s_pod") return fmt::format("{} ({})", label("pod_name"), label("cluster_name"));
  if (type == "k8s_node") return fmt::format("{} ({})", label("node_name"), label("cluster_name"));
  if (type == "k8s_container")
    return fmt::format("{}/{} ({})", label("pod_name"), label("container_name"), label("cluster_name"));
  return type;
}

// The first match wins: a string textPayload, then message, msg, error or err in jsonPayload, then
// the status message of protoPayload, and last the whole jsonPayload as JSON. The "…" is added
// only when the cut really removed something.
std::string entry_payload_text(const Json& entry) {
  std::string text;
  const Json& json_payload = member(entry, "jsonPayload");
  const Json& status_message = member(member(member(entry, "protoPayload"), "status"), "message");
  if (const Json& t = member(entry, "textPayload"); t.is_string()) {
    text = core::trim_white_space(t.get<std::string>());
  } else if (const auto key = [&]() -> std::optional<std::string_view> {
               for (std::string_view k : {"message", "msg", "error", "err"})
                 if (member(json_payload, k).is_string()) return k;
               return std::nullopt;
             }()) {
    text = core::trim_white_space(member(json_payload, *key).get<std::string>());
  } else if (status_message.is_string()) {
    text = core::trim_white_space(status_message.get<std::string>());
  } else if (json_payload.is_object()) {
    text = json_payload.dump();
  }
  std::string cut = core::truncate_chars(text, kMostPayloadChars);
  if (cut.size() < text.size()) cut += "…";
  return cut;
}

// The query holds quotes and an equals sign, so it is encoded as a path segment before it goes
// into the address.
std::string entry_console_link(std::string_view project, const Json& entry) {
  const std::string query = "insertId=" + quote_filter_text(text_of(entry, "insertId"));
  return fmt::format("{}/logs/query;query={};cursorTimestamp={}?project={}", core::endpoints()->google_cloud_console,
                     core::encode_path_segment(query), core::encode_path_segment(text_of(entry, "timestamp")),
                     core::encode_path_segment(project));
}

std::string logs_console_link(std::string_view project, std::string_view query) {
  return fmt::format("{}/logs/query;query={}?project={}", core::endpoints()->google_cloud_console,
                     core::encode_path_segment(query), core::encode_path_segment(project));
}

Json log_entry_item(std::string_view project, const Json& entry) {
  const Json& severity = member(entry, "severity");
  const Json& labels = member(entry, "labels");
  const Json& groups = member(entry, "errorGroups");
  Json error_group;
  if (groups.is_array() && !groups.empty()) error_group = copy_or_null(groups.front(), "id");
  Json log;
  if (const Json& name = member(entry, "logName"); name.is_string()) {
    std::string n = name.get<std::string>();
    // Cut before decoding: "projects/acme/logs/run.googleapis.com%2Fvarlog%2Fsystem" becomes
    // "run.googleapis.com/varlog/system". Decoded first, the last slash would leave only "system".
    if (const auto slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
    log = replace_all(n, "%2F", "/");
  }
  return Json{{"cloud", "google"},
              {"project", project},
              {"resource", entry_resource_name(entry)},
              {"resourceType", copy_or_null(member(entry, "resource"), "type")},
              {"time", copy_or_null(entry, "timestamp")},
              {"severity", severity.is_string() ? severity.get<std::string>() : std::string("DEFAULT")},
              {"text", entry_payload_text(entry)},
              {"labels", labels.is_object() ? labels : Json::object()},
              {"log", log},
              {"errorGroup", error_group},
              {"insertId", copy_or_null(entry, "insertId")},
              {"link", entry_console_link(project, entry)}};
}

// The stored display name is preferred and the raw resource setting is the fallback, so without a
// name "europe-west1/api" shows as "Cloud Run service europe-west1/api". A missing service reads
// as the whole project.
std::string watched_resource_label(const Json& settings) {
  const Json& service_value = member(settings, "service");
  const std::string service = service_value.is_string() ? service_value.get<std::string>() : std::string();
  const std::string resource = text_of(settings, "resource");
  std::string name = text_of(settings, "resourceName");
  if (name.empty()) name = resource;
  const bool all = resource == "*";
  if (service == "run") return all ? "all Cloud Run services" : "Cloud Run service " + name;
  if (service == "gke") return all ? "all GKE clusters" : "GKE cluster " + name;
  if (service == "compute") return all ? "all VMs" : "VM " + name;
  if (service.empty() || service == "project") return "everything";
  return service + " " + name;
}

}  // namespace talvick::pipelines::nodes::gcloud
