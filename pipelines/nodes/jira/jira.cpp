/*
 * Builds Jira REST requests for the site placeholder and turns Jira's answers, step settings and
 * run input into checked values. A fetch goes through engine::call_service_json, then a parser
 * whose name ends in _from_answer reads the JSON with no I/O of its own. JSON is read through
 * member and text_member, so a missing or wrongly typed field becomes an empty result instead of
 * an exception. Settings enter a JQL query only after a check of their characters. Nothing is kept
 * between calls.
 */
#include "pipelines/nodes/jira/jira.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::jira {
namespace {

// Gives null for a non-object too, so lookups can be chained on unchecked JSON. A field holding
// JSON null still gives a pointer. The pointer is into value, which must outlive it.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

// Numbers aren't converted: an "id" of 3 gives nothing, while "3" gives the text.
std::optional<std::string> text_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Bytes from 0x80 up stay as they are, so UTF-8 text isn't broken and the locale has no say.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A category id: a non-negative integer, or decimal digits with an optional "+".
std::optional<std::uint64_t> category_id(const Json* id) {
  if (!id) return std::nullopt;
  // Unsigned goes first because is_number_integer is true for unsigned numbers as well, and one
  // above INT64_MAX wouldn't fit the int64_t read below.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer()) {
    const auto v = id->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  }
  if (!id->is_string()) return std::nullopt;
  std::string_view t = id->get_ref<const std::string&>();
  if (t.starts_with('+')) t.remove_prefix(1);
  // UINT64_MAX has 20 digits, so longer text is refused even when its extra digits are leading
  // zeros.
  if (t.empty() || t.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (!ascii_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product itself could wrap. With v = 1844674407370955161, a
    // next digit of 5 just reaches UINT64_MAX and passes; 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// The slash is added here, so rest_path comes without a leading one.
std::string jira_address(std::string_view rest_path) {
  return core::endpoints()->jira_site_placeholder + "/" + std::string(rest_path);
}

engine::ApiRequest jira_request(std::string method, std::string_view rest_path) {
  engine::ApiRequest r;
  r.method = std::move(method);
  r.path = jira_address(rest_path);
  return r;
}

std::optional<std::string> jira_site_of_answer(const engine::Pairs& headers) {
  for (const auto& [name, value] : headers) {
    // The comparison is exact, so the header name has to arrive in lower case. The first match
    // wins.
    if (name != kSiteHeader) continue;
    std::string_view v = value;
    while (v.starts_with("https://")) v.remove_prefix(8);
    return ascii_lower(v);
  }
  return std::nullopt;
}

std::optional<TrackerStatus> read_jira_status(const Json& value) {
  auto id = text_member(value, "id");
  // The id is the one required field; a status without a name shows its id instead.
  if (!id) return std::nullopt;
  TrackerStatus s;
  s.id = *id;
  s.name = text_member(value, "name").value_or(*id);
  const Json* category = member(value, "statusCategory");
  const auto cat_id = category ? category_id(member(*category, "id")) : std::nullopt;
  const auto cat_key = category ? text_member(*category, "key") : std::nullopt;
  std::optional<std::int64_t> order;
  // Either the key or the id is enough, and an absent one equals nothing. {"id": "3"} without a
  // key gives 2. If the two disagree, the earlier branch wins.
  if (cat_key == "new" || cat_id == 2u) order = 0;
  else if (cat_key == "indeterminate" || cat_id == 4u) order = 1;
  else if (cat_key == "done" || cat_id == 3u) order = 2;
  // Position 0 also means To do, so position counts only when ordered is true.
  s.ordered = order.has_value();
  s.position = order.value_or(0);
  return s;
}

// " ABC " gives "ABC"; "AB-C" and the numeric id "10001" give nothing. The result holds no quote,
// slash or space, which jira_scope_jql relies on when it puts the key in quotes.
std::optional<std::string> read_project_key(const Json& settings) {
  auto text = text_member(settings, "project");
  if (!text) return std::nullopt;
  const std::string_view key = core::trim_white_space(*text);
  if (key.empty() || !ascii_letter(key[0])) return std::nullopt;
  for (char c : key)
    if (!(ascii_letter(c) || ascii_digit(c) || c == '_')) return std::nullopt;
  return std::string(key);
}

// Jira groups statuses by issue type, so one status can come up several times. The first sighting
// is kept, in the answer's order. An answer that isn't an array gives an empty list, not an error.
std::vector<ProjectStatus> project_statuses_from_answer(const Json& answer) {
  std::vector<ProjectStatus> out;
  if (!answer.is_array()) return out;
  std::set<std::string> seen;
  for (const Json& issue_type : answer) {
    const Json* statuses = member(issue_type, "statuses");
    if (!statuses || !statuses->is_array()) continue;
    for (const Json& raw : *statuses) {
      auto status = read_jira_status(raw);
      // The id is recorded before the status is moved from below.
      if (!status || !seen.insert(status->id).second) continue;
      const Json* category = member(raw, "statusCategory");
      out.push_back({std::move(*status),
                     category ? text_member(*category, "name").value_or("") : std::string()});
    }
  }
  return out;
}

// The project goes into the path as given, so pass a key that read_project_key has accepted.
ApiOr<std::vector<ProjectStatus>> list_project_statuses(PipelineHost& host,
                                                        const std::string& account,
                                                        const std::string& project) {
  auto answer = engine::call_service_json(
      host, account, jira_request("GET", fmt::format("rest/api/3/project/{}/statuses", project)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return project_statuses_from_answer(*answer);
}

// The first transition leading to the status wins. If its id is neither text nor an integer the
// search ends there, with no try at a later one.
std::optional<std::string> transition_to_from_answer(const Json& answer,
                                                     std::string_view status_id) {
  const Json* transitions = member(answer, "transitions");
  if (!transitions || !transitions->is_array()) return std::nullopt;
  for (const Json& t : *transitions) {
    const Json* to = member(t, "to");
    if (!to || text_member(*to, "id") != status_id) continue;
    const Json* id = member(t, "id");
    if (id && id->is_string()) return id->get<std::string>();
    // An integer id such as 11 is dumped as "11", the same form as a text id.
    if (id && id->is_number_integer()) return id->dump();
    return std::nullopt;
  }
  return std::nullopt;
}

// An error means the call failed; a value holding nullopt means Jira answered but doesn't offer
// this move.
ApiOr<std::optional<std::string>> find_transition_to(PipelineHost& host,
                                                     const std::string& account,
                                                     const std::string& key,
                                                     std::string_view status_id) {
  auto answer = engine::call_service_json(
      host, account, jira_request("GET", fmt::format("rest/api/3/issue/{}/transitions", key)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return transition_to_from_answer(*answer, status_id);
}

// Sources are tried in order: the input's task, the step's setting, a Jira trigger's issue, then a
// follow-up's link.
std::expected<JiraIssueRef, registry::StepError> find_jira_issue(const Json& settings,
                                                                 std::string_view key,
                                                                 const Json& input) {
  if (auto id = trackers::input_task_for_service(input, "jira")) {
    const Json* task = member(input, "task");
    // The link is tried before the bare id because it can also tell the site, but it counts only
    // when its key is the task's own.
    if (auto link = task ? text_member(*task, "link") : std::nullopt) {
      auto ref = trackers::parse_jira_issue_ref(*link);
      if (ref && ref->key == *id) return *ref;
    }
    if (auto ref = trackers::parse_jira_issue_ref(*id)) return *ref;
  }
  const std::string rendered =
      store::render_template(text_member(settings, key).value_or(""), input);
  // This is a view into rendered, which has to stay alive while text is used.
  const std::string_view text = core::trim_white_space(rendered);
  // A filled-in setting that can't be read is an error. Falling through to the input would act on
  // a different issue from the one typed.
  if (!text.empty()) {
    if (auto ref = trackers::parse_jira_issue_ref(text)) return *ref;
    return std::unexpected(registry::not_retryable(
        fmt::format("“{}” isn't a Jira issue link or key (such as ABC-123).",
                    trackers::quoted_paste(text))));
  }
  // The service is checked first because another service's input may also have an issue with a
  // key.
  if (text_member(input, "service") == "jira") {
    const Json* issue = member(input, "issue");
    if (auto k = issue ? text_member(*issue, "key") : std::nullopt)
      if (auto parsed = trackers::parse_issue_key(*k)) return JiraIssueRef{*parsed, std::nullopt};
  }
  // A follow-up's item ("Issue done", "No update for a while", "Past due") names its issue by its link.
  if (auto link = text_member(input, "link"))
    if (auto ref = trackers::parse_jira_issue_ref(*link); ref && ref->site) return *ref;
  return std::unexpected(registry::not_retryable(
      "There's no Jira issue here. Paste the issue's link or key (such as ABC-123) in Issue."));
}

ApiOr<std::string> jira_scope_jql(const Json& settings) {
  auto project = read_project_key(settings);
  if (!project)
    return std::unexpected(ApiError::plain("Choose a project in this trigger's settings.", 400));
  const std::string sprint(core::trim_white_space(text_member(settings, "sprint").value_or("")));
  std::string clause;
  // No sprint clause for these. Empty text must be caught here: all_of is true for no characters,
  // so the digits branch would write "sprint = " with nothing after it.
  if (sprint.empty() || sprint == "*" || sprint == "none") {
  } else if (sprint == "active") {
    clause = " AND sprint in openSprints()";
  } else if (sprint.size() <= 18 &&
             std::all_of(sprint.begin(), sprint.end(), [](char c) { return ascii_digit(c); })) {
    // At most 18 digits, so the id fits a signed 64-bit integer. "70" gives: project = "ABC" AND
    // sprint = 70.
    clause = " AND sprint = " + sprint;
  } else {
    return std::unexpected(ApiError::plain("Choose a sprint again in this trigger's settings.", 400));
  }
  // The key is quoted because a well-formed one can still be a JQL keyword, such as AND.
  return fmt::format("project = \"{}\"{}", *project, clause);
}

bool is_cancelled_status(std::string_view name) {
  // A name all in ASCII lowers as ICU's root locale lowers it, without ICU.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower = ascii ? ascii_lower(name) : core::to_lower(name);
  // Turns the UTF-8 curly apostrophe into a plain one, so "Won’t Do" matches "won't do" below. The
  // loop ends because the replacement never contains the bytes searched for.
  for (std::size_t at; (at = lower.find("\xE2\x80\x99")) != std::string::npos;)
    lower.replace(at, 3, "'");
  // Matches anywhere in the name, so "cancel" covers both "Canceled" and "Cancelled".
  for (std::string_view word : {"won't do", "cancel", "declined", "duplicate"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace talvick::pipelines::nodes::jira
