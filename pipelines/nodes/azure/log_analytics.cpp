/*
 * Reads application logs from an Azure Log Analytics workspace. resolve_log_workspace checks the
 * settings and finds the workspace's query id and readable tables, build_log_query turns settings
 * and a time window into one KQL query, run_log_query sends it, and log_row_record shapes each row
 * for the steps. The tables have different columns, so each is projected onto the same Tk columns,
 * and the rest of the query and the row reader know only those. Workspace ids and table plans are
 * cached for the whole process behind two locks.
 */
#include "pipelines/nodes/azure/log_analytics.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"

namespace talvick::pipelines::nodes::azure {

namespace {

// Six hours: a plan read at 08:00 is used until 14:00, then asked for again.
constexpr std::int64_t kTablesKeepMs = 21'600'000;
// An absent table is asked again sooner than a present one: a table appears when an app starts
// sending to the workspace, and a quarter hour is soon enough to notice.
constexpr std::int64_t kAbsentKeepMs = 900'000;
constexpr std::string_view kWorkspaceApi = "2023-09-01";
// The order matters: it runs from least to most severe, and build_log_query takes everything from
// the chosen level to the end.
constexpr std::string_view kLevels[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

struct TableEntry {
  std::optional<std::string> plan;  // none: absent
  // When Azure was asked, in milliseconds; the entry's age is counted from here.
  std::int64_t stored = 0;
};

// Both maps are keyed by the workspace's resource id in lower case. Each has its own lock, the two
// are never held together, and neither is held during a call to Azure, so a slow answer doesn't
// block other steps. Query ids have no expiry; table entries do.
struct Caches {
  std::mutex ids_lock;
  std::map<std::string, std::string> customer_ids;
  std::mutex tables_lock;
  std::map<std::string, std::map<std::string, TableEntry>> tables;
};

// A function-local static is initialized once even when several threads arrive together.
Caches& caches() {
  static Caches c;
  return c;
}

// Builds a KQL expression that maps a column of level words to the five levels. The =~ operator
// ignores case, so "Warn" gives WARNING; a word not listed, such as "Verbose", gives DEBUG. The
// column is inserted unquoted and must be a column name.
std::string text_levels(std::string_view column) {
  return fmt::format(
      "case({0} =~ 'critical' or {0} =~ 'crit' or {0} =~ 'fatal', 'CRITICAL', {0} =~ 'error' or {0} =~ 'err', "
      "'ERROR', {0} =~ 'warning' or {0} =~ 'warn', 'WARNING', {0} =~ 'information' or {0} =~ 'informational' or "
      "{0} =~ 'info', 'INFO', 'DEBUG')",
      column);
}

constexpr std::string_view kNumericLevels =
    "case(SeverityLevel >= 4, 'CRITICAL', SeverityLevel == 3, 'ERROR', SeverityLevel == 2, 'WARNING', "
    "SeverityLevel == 1, 'INFO', 'DEBUG')";

// The projection of each table the steps read; none for any other name.
std::optional<std::string> projection(std::string_view table) {
  // Each branch must produce the same four columns, TkName, TkLevel, TkText and TkGroup, or the
  // union and the filters after it wouldn't line up. A table without a name or group of its own
  // fills in empty text.
  if (table == "AppServiceConsoleLogs")
    return fmt::format("TkName='', TkLevel={}, TkText=ResultDescription, TkGroup=''", text_levels("Level"));
  if (table == "FunctionAppLogs")
    return fmt::format(
        "TkName=AppName, TkLevel={}, TkText=iff(isnotempty(ExceptionMessage), strcat(Message, ' ', "
        "ExceptionMessage), Message), TkGroup=''",
        text_levels("Level"));
  // An exception without a severity counts as an ERROR; the numeric mapping would make it DEBUG
  // and a filter for errors would lose it. The text reads like "TimeoutException: took too long"
  // when there is an outer message. This is the one table that supplies a group.
  if (table == "AppExceptions")
    return fmt::format(
        "TkName=AppRoleName, TkLevel=iff(isnull(SeverityLevel), 'ERROR', {}), TkText=iff(isnotempty(OuterMessage), "
        "strcat(OuterType, ': ', OuterMessage), coalesce(Message, OuterType)), TkGroup=ProblemId",
        kNumericLevels);
  if (table == "AppTraces") return fmt::format("TkName=AppRoleName, TkLevel={}, TkText=Message, TkGroup=''", kNumericLevels);
  // These rows carry no level, so the output stream decides: stderr is an ERROR, anything else
  // INFO.
  if (table == "ContainerAppConsoleLogs")
    return std::string("TkName=ContainerAppName, TkLevel=iff(Stream == 'stderr', 'ERROR', 'INFO'), TkText=Log, TkGroup=''");
  // The level column wins when it is filled and isn't UNKNOWN. Otherwise the stream decides, so an
  // UNKNOWN line from stderr still counts as an ERROR.
  if (table == "ContainerLogV2")
    return fmt::format(
        "TkName=PodName, TkLevel=case(isnotempty(LogLevel) and LogLevel != 'UNKNOWN', {}, LogSource == 'stderr', "
        "'ERROR', 'INFO'), TkText=tostring(LogMessage), TkGroup=''",
        text_levels("LogLevel"));
  // SeverityLevel holds words here, not numbers as in the App tables, so the numeric mapping can't
  // be used.
  if (table == "Syslog")
    return std::string(
        "TkName=Computer, TkLevel=case(SeverityLevel in ('emerg', 'alert', 'crit'), 'CRITICAL', SeverityLevel == "
        "'err', 'ERROR', SeverityLevel == 'warning', 'WARNING', SeverityLevel in ('notice', 'info'), 'INFO', "
        "'DEBUG'), TkText=SyslogMessage, TkGroup=''");
  if (table == "Event")
    return fmt::format("TkName=Computer, TkLevel={}, TkText=coalesce(RenderedDescription, Message), TkGroup=''",
                       text_levels("EventLevelName"));
  return std::nullopt;
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// Writes the time as a KQL datetime literal.
std::string moment(std::int64_t ms) { return fmt::format("datetime({})", core::format_utc_ms(ms)); }

}  // namespace

void forget_workspace_caches() {
  auto& c = caches();
  {
    // This lock is released at the end of the block, before the next is taken, which keeps the
    // rule that the two are never held together.
    std::lock_guard guard(c.ids_lock);
    c.customer_ids.clear();
  }
  std::lock_guard guard(c.tables_lock);
  c.tables.clear();
}

// Makes a KQL string literal. A backslash and a single quote each get a backslash in front, so
// it's becomes 'it\'s' and the text can't end the literal early. Text from the settings must pass
// through here before it enters a query.
std::string kql_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  out += '\'';
  return out;
}

// The match is exact, so "error" in lower case isn't recognised and gives the fallback, which is
// returned without a check.
std::string min_severity_setting(const Json& settings, std::string_view fallback) {
  const Json& v = member(settings, {"severity"});
  if (v.is_string())
    for (auto level : kLevels)
      if (v.get_ref<const std::string&>() == level) return std::string(level);
  return std::string(fallback);
}

// Checks the settings first, so a wrong choice is reported without a call to Azure. Only then does
// it look up the query id and the tables, from the cache where possible.
std::expected<LogWorkspace, ApiError> resolve_log_workspace(const AzureAccess& access, const Json& settings,
                                                            std::int64_t now) {
  auto sub = subscription_setting(settings);
  if (!sub) return std::unexpected(std::move(sub.error()));
  LogWorkspace ws;
  ws.tenant = sub->directory;
  ws.subscription = sub->subscription;
  ws.workspace = std::string(core::trim_white_space(text_member(settings, "workspace")));
  const std::string lower = ascii_lower(ws.workspace);
  if (!is_azure_resource_id(ws.workspace) ||
      lower.find("/providers/microsoft.operationalinsights/workspaces/") == std::string::npos)
    return std::unexpected(settings_problem("Choose a Log Analytics workspace in this step's settings."));
  const AzureService* service = azure_service_of(member(settings, {"service"}));
  if (!service || service->tables.empty())
    return std::unexpected(settings_problem("Talvick doesn't read logs for this service yet. Choose Everything."));

  auto& c = caches();
  std::optional<std::string> customer;
  {
    // The value is copied out so that the lock ends before any request is made.
    std::lock_guard guard(c.ids_lock);
    if (auto it = c.customer_ids.find(lower); it != c.customer_ids.end()) customer = it->second;
  }
  if (!customer) {
    ApiRequest r;
    r.path = arm_url(ws.workspace);
    r.query = {{"api-version", std::string(kWorkspaceApi)}};
    with_directory(r, ws.tenant);
    auto answer = azure_call(access.host, access.account_id, std::move(r));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& id = member(*answer, {"properties", "customerId"});
    // The id becomes part of the query's path, so one with a form the name check refuses is
    // treated as missing. It isn't cached, and the next run asks again.
    if (!id.is_string() || !is_resource_group_name(id.get_ref<const std::string&>()))
      return std::unexpected(ApiError::plain("Azure didn't say this workspace's id."));
    customer = id.get<std::string>();
    std::lock_guard guard(c.ids_lock);
    c.customer_ids[lower] = *customer;
  }
  ws.customer_id = *customer;

  // Works on a copy of the cached entries, so that the requests below run without the lock.
  std::map<std::string, TableEntry> known;
  {
    std::lock_guard guard(c.tables_lock);
    if (auto it = c.tables.find(lower); it != c.tables.end()) known = it->second;
  }
  const auto fresh = [&](const TableEntry& e) {
    // A clock set back gives age 0 instead of a negative number.
    const std::int64_t age = now > e.stored ? now - e.stored : 0;
    return age < (e.plan ? kTablesKeepMs : kAbsentKeepMs);
  };
  bool asked = false;
  for (auto table : service->tables) {
    const std::string name(table);
    if (auto it = known.find(name); it != known.end() && fresh(it->second)) continue;
    ApiRequest r;
    r.path = arm_url(ws.workspace) + "/tables/" + name;
    r.query = {{"api-version", std::string(kWorkspaceApi)}};
    with_directory(r, ws.tenant);
    auto answer = azure_call(access.host, access.account_id, std::move(r));
    TableEntry entry;
    entry.stored = now;
    // Three outcomes: an answer gives the plan, with "Analytics" assumed if none is named; a 404
    // leaves the plan empty, which is remembered as absent; any other error ends the function
    // before the cache is written, so a passing failure isn't stored as a missing table.
    if (answer) {
      const Json& plan = member(*answer, {"properties", "plan"});
      entry.plan = plan.is_string() ? plan.get<std::string>() : std::string("Analytics");
    } else if (answer.error().status != 404) {
      return std::unexpected(std::move(answer.error()));
    }
    known[name] = std::move(entry);
    asked = true;
  }
  if (asked) {
    std::lock_guard guard(c.tables_lock);
    c.tables[lower] = known;
  }
  std::vector<std::string> all;
  for (auto table : service->tables) {
    all.emplace_back(table);
    // The loop above left an entry for every table of the service, so this finds one and doesn't
    // add any.
    const auto& entry = known[std::string(table)];
    if (!entry.plan) continue;
    (*entry.plan == "Analytics" ? ws.tables : ws.left_out).emplace_back(table);
  }
  // An error only when no table is readable. If some are, the query goes ahead with those, and
  // left_out tells the caller which ones it doesn't cover.
  if (ws.tables.empty()) {
    std::string message = fmt::format("The workspace {} has none of the tables Talvick reads for this ({}).",
                                      last_path_segment(ws.workspace), join(all, ", "));
    if (!ws.left_out.empty())
      message += fmt::format(" {} are on a plan Azure bills per GB searched, so Talvick leaves them out.",
                             join(ws.left_out, ", "));
    else
      message += " Is the app sending its logs there?";
    return std::unexpected(ApiError::plain(std::move(message)));
  }
  return ws;
}

// Builds the query in the order Azure runs it: a union of the projected tables, then the filters
// for scope, level and text, then the cut to size, the sorting and the row limit.
std::string build_log_query(const Json& settings, std::string_view subscription, const std::vector<std::string>& tables,
                            const LogWindow& window, std::string_view min_level, std::size_t take) {
  // The event time is limited in both forms. ArrivedSince also asks for a recent arrival, which
  // finds rows that were written earlier but reached the workspace late.
  std::string time = "TimeGenerated >= " + moment(window.since);
  if (window.form == LogWindow::Form::ArrivedSince) time += " and ingestion_time() >= " + moment(window.arrived_since);
  // A table without a projection is left out. The time condition sits inside each part, so that
  // every table is narrowed before the union.
  std::vector<std::string> parts;
  for (const auto& table : tables)
    if (auto p = projection(table))
      parts.push_back(fmt::format(
          "({} | where {} | project TkTime=TimeGenerated, TkArrived=ingestion_time(), TkId=_ItemId, "
          "TkResource=_ResourceId, TkTable=Type, {})",
          table, time, *p));
  // With isfuzzy, a table that can't be found doesn't fail the whole query.
  std::string q = "union isfuzzy=true " + join(parts, ", ");

  const std::string resource = text_member(settings, "resource");
  const std::string group = text_member(settings, "resourceGroup");
  // A resource takes precedence over a group, and a group over the subscription. The name is
  // compared too, for rows whose resource id isn't that of the app. The prefixes below end in a
  // slash, so group "web" doesn't take in "web2", and startswith ignores case, so the lower-case
  // "resourcegroups" matches.
  if (!resource.empty() && resource != "*" && resource != "everything")
    q += fmt::format("\n| where (TkResource =~ {} or TkName =~ {})", kql_quote(resource),
                     kql_quote(last_path_segment(resource)));
  else if (!group.empty() && group != "*")
    q += "\n| where TkResource startswith " +
         kql_quote(fmt::format("/subscriptions/{}/resourcegroups/{}/", subscription, group));
  else
    q += "\n| where TkResource startswith " + kql_quote(fmt::format("/subscriptions/{}/", subscription));

  // DEBUG is the lowest level and needs no filter. WARNING is at index 2, so the list becomes
  // 'WARNING', 'ERROR', 'CRITICAL'.
  if (min_level != "DEBUG") {
    std::size_t from = 0;
    for (std::size_t i = 0; i < std::size(kLevels); ++i)
      if (kLevels[i] == min_level) from = i;
    std::vector<std::string> levels;
    for (std::size_t i = from; i < std::size(kLevels); ++i) levels.push_back(kql_quote(kLevels[i]));
    q += "\n| where TkLevel in (" + join(levels, ", ") + ")";
  }
  const std::string contains(core::trim_white_space(text_member(settings, "contains")));
  // Placed before the projection that shortens the text, so a match beyond the first 2000
  // characters still counts.
  if (!contains.empty()) q += "\n| where TkText contains " + kql_quote(contains);
  q += "\n| project TkTime, TkArrived, TkId, TkResource, TkName, TkTable, TkLevel, TkText=substring(TkText, 0, 2000), "
       "TkGroup";
  // The order decides which rows the limit keeps. Since wants the newest. The other form wants the
  // oldest arrivals, so what is cut off lies after the last row read and a later query can go on
  // from there; the id settles equal arrival times.
  q += window.form == LogWindow::Form::Since ? "\n| order by TkTime desc" : "\n| order by TkArrived asc, TkId asc";
  q += fmt::format("\n| take {}", take);
  return q;
}

std::expected<std::vector<Json>, ApiError> run_log_query(const AzureAccess& access, const LogWorkspace& ws,
                                                        const std::string& query) {
  ApiRequest r;
  r.method = "POST";
  r.path = core::endpoints()->azure_log_analytics + "/v1/workspaces/" + core::encode_path_segment(ws.customer_id) +
           "/query";
  r.body = engine::JsonBody{Json{{"query", query}}};
  with_directory(r, ws.tenant);
  auto answer = azure_call(access.host, access.account_id, std::move(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_log_answer(*answer);
}

// An answer can hold both rows and an error. With a table present the error is only logged and the
// rows are used; without one it is returned as a failure. No table and no error means no rows.
std::expected<std::vector<Json>, ApiError> read_log_answer(const Json& answer) {
  const Json& tables = member(answer, {"tables"});
  const Json& message = member(answer, {"error", "message"});
  if (message.is_string()) {
    core::diag("pipelines: ", "Log Analytics answered part of a query: " + message.get<std::string>());
    if (!tables.is_array() || tables.empty())
      return std::unexpected(ApiError::plain("Log Analytics said: " + message.get<std::string>()));
  }
  std::vector<Json> rows;
  if (!tables.is_array() || tables.empty()) return rows;
  std::vector<std::string> names;
  const Json& columns = member(tables[0], {"columns"});
  if (columns.is_array())
    for (const auto& col : columns) names.push_back(text_member(col, "name"));
  const Json& list = member(tables[0], {"rows"});
  if (!list.is_array()) return rows;
  for (const auto& row : list) {
    if (!row.is_array()) continue;
    Json r = Json::object();
    // Cells and columns are matched by position, so columns TkTime and TkLevel with the row
    // ["10:00", "ERROR"] give an object with those two members. Cells beyond the last column are
    // dropped.
    for (std::size_t i = 0; i < row.size() && i < names.size(); ++i) r[names[i]] = row[i];
    rows.push_back(std::move(r));
  }
  return rows;
}

Json log_row_record(const LogWorkspace& ws, const Json& row) {
  const std::string name = text_member(row, "TkName");
  const std::string resource_id = text_member(row, "TkResource");
  const std::string table = text_member(row, "TkTable");
  const std::string group = text_member(row, "TkGroup");
  Json r = Json::object();
  r["cloud"] = "azure";
  r["subscription"] = ws.subscription;
  r["workspace"] = last_path_segment(ws.workspace);
  // The app's own name is preferred; console logs of App Service have none and show the end of the
  // resource id.
  r["resource"] = name.empty() ? last_path_segment(resource_id) : name;
  r["resourceId"] = resource_id;
  r["resourceType"] = table;
  r["time"] = text_member(row, "TkTime");
  r["severity"] = text_member(row, "TkLevel");
  // Trimmed before it is shortened, so that leading blanks don't use up the 2000 characters.
  r["text"] = core::truncate_chars(core::trim_white_space(text_member(row, "TkText")), 2000);
  r["table"] = table;
  // Null, not empty text, marks a row that belongs to no error group.
  r["errorGroup"] = group.empty() ? Json() : Json(group);
  r["itemId"] = text_member(row, "TkId");
  // A row without a usable resource id links to the logs of the workspace instead.
  r["link"] = is_azure_resource_id(resource_id) ? portal_link(ws.tenant, resource_id)
                                                : portal_link(ws.tenant, ws.workspace) + "/logs";
  return r;
}

// Describes what a step watches. If the noun were "web app", the results would be "web app shop"
// for one resource and "all web apps in group prod" for a group. The display names saved in the
// settings are preferred to the raw values, and a group of "*" isn't mentioned.
std::string watched_scope_label(const Json& settings) {
  const std::string resource = text_member(settings, "resource");
  std::string name = text_member(settings, "resourceName");
  if (name.empty()) name = last_path_segment(resource);
  std::string group = text_member(settings, "resourceGroupName");
  if (group.empty()) group = text_member(settings, "resourceGroup");
  const std::string group_text = group.empty() || group == "*" ? std::string() : " in group " + group;
  const AzureService* row = azure_service_of(member(settings, {"service"}));
  if (!row) return "everything";
  if (row->key == "everything") return "everything" + group_text;
  if (resource.empty() || resource == "*") return fmt::format("all {}s{}", row->noun, group_text);
  return fmt::format("{} {}", row->noun, name);
}

}  // namespace talvick::pipelines::nodes::azure
