/*
 * Ties the push trigger to the tracker steps that come after it in a pipeline. The pipeline's
 * edges are walked from the trigger to learn whether a later comment step names its own task and,
 * for Jira and Linear, which account the later steps use; both facts are added to a copy of the
 * trigger's settings. The plain-words explanation of the trigger is built from that same copy, so
 * the two agree. Separately, the Jira project or Linear team keys are fetched a page at a time and
 * kept through the host for a day, and they are loaded only once the settings hold a tracker and a
 * task account.
 */
#include "pipelines/nodes/github/task_links.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/unicode.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/nodes/github/github.h"
#include "pipelines/nodes/github/items.h"
#include "pipelines/registry/registry.h"
#include "pipelines/trackers/github_refs.h"

namespace talvick::pipelines::nodes::github {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kRetryAfterFailureMs = 3'600'000;
// Bounds one fetch: at 50 projects a page Jira gives at most 500 keys, at 100 teams a page Linear
// gives at most 1000.
constexpr std::size_t kMostKeyPages = 10;

struct TrackerSteps {
  std::string_view tracker, comment, task_setting, set_status;
};
// The setting that holds the task differs by tracker (task, card, page or issue), so a comment
// step's own task can only be read through its row here.
constexpr TrackerSteps kTrackerSteps[] = {
    {"asana", "asana.action.add_comment", "task", "asana.action.set_status"},
    {"todoist", "todoist.action.comment", "task", "todoist.action.set_status"},
    {"trello", "trello.action.comment", "card", "trello.action.set_status"},
    {"notion", "notion.action.append_text", "page", "notion.action.set_status"},
    {"jira", "jira.action.comment", "issue", "jira.action.set_status"},
    {"linear", "linear.action.comment", "issue", "linear.action.set_status"},
};

// Points into the pipeline's own node list, so it holds only while that list is unchanged; null
// when no node has the id.
const store::Node* node_of(const store::Workflow& pipeline, std::string_view id) {
  auto it = std::find_if(pipeline.nodes.begin(), pipeline.nodes.end(), [&](const store::Node& n) { return n.id == id; });
  return it == pipeline.nodes.end() ? nullptr : &*it;
}

// The node and every node reachable from it, breadth first.
std::vector<std::string> reachable_from(const store::Workflow& pipeline, std::string_view id) {
  std::vector<std::string> list{std::string(id)};
  // The list is both the result and the queue: it grows while being walked, hence an index and not
  // iterators, which push_back could invalidate. Ids already listed are skipped, so a loop such as
  // A to B to A ends with A, B.
  for (std::size_t i = 0; i < list.size(); ++i)
    for (const store::Edge& e : pipeline.edges)
      if (e.from_node == list[i] && std::find(list.begin(), list.end(), e.to_node) == list.end())
        list.push_back(e.to_node);
  return list;
}

engine::ApiResult jira_projects(engine::PipelineHost& host, const std::string& account, std::size_t page) {
  engine::ApiRequest r;
  r.path = "rest/api/3/project/search";
  // The offset counts projects, not pages, so its factor must stay equal to maxResults: page 2
  // starts at 100.
  r.query = {{"maxResults", "50"}, {"startAt", std::to_string(50 * page)}};
  return host.account_call(account, std::move(r));
}

engine::ApiResult linear_teams(engine::PipelineHost& host, const std::string& account, const Json& cursor) {
  engine::ApiRequest r;
  r.path = core::endpoints()->linear_api + "/graphql";
  r.method = "POST";
  r.body = engine::JsonBody{Json{
      {"query",
       "query($after: String) { organization { urlKey } teams(first: 100, after: $after) { nodes { key } pageInfo { "
       "hasNextPage endCursor } } }"},
      {"variables", {{"after", cursor}}}}};
  auto answer = host.account_call(account, std::move(r));
  // GraphQL can report errors inside an answer that otherwise succeeded. Turning them into a
  // failure keeps the caller from taking such an answer for a workspace with no teams.
  if (answer && member_of(answer->body, "errors").is_array() && !answer->body["errors"].empty())
    return std::unexpected(engine::ApiError::plain("Linear refused the teams query.", 400));
  return answer;
}

// Changes only a to z, so the bytes of multi-byte UTF-8 characters stay intact and the locale
// plays no part.
std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// All or nothing: a failure on any page discards the keys gathered so far, which lets
// load_key_prefixes fall back on its stored list and not save a partial one.
std::expected<IssueKeyPrefixes, engine::ApiError> fetch_key_prefixes(engine::PipelineHost& host,
                                                                     const std::string& tracker,
                                                                     const std::string& account) {
  IssueKeyPrefixes out;
  // Null for the first Linear page, which asks for the teams from the start.
  Json cursor;
  for (std::size_t page = 0; page < kMostKeyPages; ++page) {
    auto answer = tracker == "jira" ? jira_projects(host, account, page) : linear_teams(host, account, cursor);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (tracker == "jira") {
      if (!out.web)
        if (auto site = answer_header(*answer, "x-talvick-jira-site")) out.web = *site;
      const Json& values = member_of(answer->body, "values");
      for (const Json& v : values.is_array() ? values : Json::array())
        if (const std::string key = text_of(v, "key"); !key.empty()) out.keys.push_back(upper_ascii(key));
      // Goes on only when Jira says outright that this isn't the last page; a missing isLast, or a
      // page with no projects, ends the reading.
      if (member_of(answer->body, "isLast") != Json(false) || !values.is_array() || values.empty()) break;
    } else {
      const Json& data = member_of(answer->body, "data");
      const Json& teams = member_of(data, "teams");
      const Json& nodes = member_of(teams, "nodes");
      for (const Json& n : nodes.is_array() ? nodes : Json::array())
        if (const std::string key = text_of(n, "key"); !key.empty()) out.keys.push_back(upper_ascii(key));
      if (const Json& url = member_of(member_of(data, "organization"), "urlKey"); url.is_string())
        out.web = core::endpoints()->linear_web + "/" + url.get<std::string>();
      const Json& info = member_of(teams, "pageInfo");
      // Both are needed to go on: with a null cursor the next request would fetch the first page
      // again and add its keys twice.
      if (member_of(info, "hasNextPage") != Json(true) || member_of(info, "endCursor").is_null()) break;
      cursor = info["endCursor"];
    }
  }
  return out;
}

// Entries that aren't strings are skipped. The keys need no upper-casing here, as they were stored
// after fetch_key_prefixes had done it.
IssueKeyPrefixes read_stored_key_prefixes(const Json& record) {
  IssueKeyPrefixes out;
  const Json& keys = member_of(record, "keys");
  for (const Json& k : keys.is_array() ? keys : Json::array())
    if (k.is_string()) out.keys.push_back(k.get<std::string>());
  if (member_of(record, "web").is_string()) out.web = record["web"].get<std::string>();
  return out;
}

}  // namespace

// Works on a copy of the node's config, so the pipeline itself never gains the underscored
// members. None when the pipeline has no such node.
std::optional<Json> task_link_settings(const store::Workflow& pipeline, std::string_view node_id) {
  const store::Node* node = node_of(pipeline, node_id);
  if (!node) return std::nullopt;
  Json settings = node->config;
  const std::string tracker = text_of(settings, "taskLinks");
  const TrackerSteps* steps = nullptr;
  for (const auto& s : kTrackerSteps)
    if (s.tracker == tracker) steps = &s;
  bool has_task = false;
  std::optional<std::string> account;
  if (steps) {
    const auto reachable = reachable_from(pipeline, node_id);
    for (const std::string& id : reachable) {
      const store::Node* n = node_of(pipeline, id);
      if (!n || n->type_id != steps->comment) continue;
      const std::string task(core::trim_white_space(text_of(n->config, steps->task_setting)));
      // A step set to {{gid}} doesn't count as having a task of its own, and neither does one left
      // blank. One step with a real task is enough.
      if (!task.empty() && task != "{{gid}}") {
        has_task = true;
        break;
      }
    }
    // A second walk, because the first stops at the first task found and looks only at comment
    // steps, while a status step can supply the account too. The order is breadth first, so the
    // step fewest edges away that has an account wins.
    if (tracker == "jira" || tracker == "linear")
      for (const std::string& id : reachable) {
        const store::Node* n = node_of(pipeline, id);
        if (!n || (n->type_id != steps->comment && n->type_id != steps->set_status)) continue;
        if ((account = engine::step_account(registry::node_registry(), pipeline, id))) break;
      }
  }
  // Settings that aren't an object are returned as they are, since members can't be added to a
  // string or a list.
  if (settings.is_object()) {
    settings["_stepHasTask"] = has_task;
    if (account) settings["_taskAccount"] = *account;
  }
  return settings;
}

std::optional<std::string> push_trigger_explanation(const store::Workflow& pipeline, std::string_view node_id) {
  const store::Node* node = node_of(pipeline, node_id);
  if (!node) return std::nullopt;
  const Json& settings = node->config;
  // Worked out anew from the pipeline, as the node's own config isn't where the account and task
  // facts are kept.
  const Json hidden = task_link_settings(pipeline, node_id).value_or(Json());
  std::vector<std::string> parts;
  if (core::trim_white_space(text_of(settings, "branch")).empty()) parts.emplace_back("watches the repository's main branch");
  parts.push_back(fmt::format("pushes made while the pipeline or Talvick was off are reported at the next check after "
                              "it's back on (up to {} days back), all in one run",
                              30));
  // A firstDays of "1" reads as "1 day" and "7" as "7 days"; empty or "0" adds no sentence.
  if (const std::string days = text_of(settings, "firstDays"); !days.empty() && days != "0")
    parts.push_back(fmt::format("its very first check also reports the pushes from the last {} day{}", days,
                                days == "1" ? "" : "s"));
  const std::string tracker = text_of(settings, "taskLinks");
  if (tracker == "jira" || tracker == "asana" || tracker == "trello" || tracker == "notion" || tracker == "linear" ||
      tracker == "todoist") {
    const auto words = trackers::tracker_nouns(tracker);
    // Only these two trackers have bare keys such as ABC-123. For them the cases below run from
    // strictest to widest: links only by choice, links only for lack of an account, then links and
    // keys.
    const bool keyed = tracker == "jira" || tracker == "linear";
    std::string how;
    if (!keyed)
      how = "a full link; a bare number or #123 isn't one";
    else if (member_of(settings, "linksOnly") == Json(true))
      how = "a full link only, as “Full links only” is on; a bare key such as ABC-123 isn't one";
    else if (!member_of(hidden, "_taskAccount").is_string())
      how = fmt::format("a full link only for now: bare keys such as ABC-123 also count once the {} step after it has "
                        "an account",
                        words.name);
    else {
      const std::string_view unit = tracker == "jira" ? "project" : "team";
      how = fmt::format("a full link, or a key such as ABC-123 when the {0} account can see a {1} with that key "
                        "(Talvick reads the {1}s once a day); a lower-case key or one like UTF-8 or CVE-2024-1234 "
                        "isn't one",
                        words.name, unit);
    }
    const std::string rest =
        member_of(hidden, "_stepHasTask") == Json(true)
            ? fmt::format("go to the {} set on the comment step", words.noun)
            : fmt::format("are left out, because no step after it names a {0} of its own, so a push whose commits "
                          "link no {0} starts no run",
                          words.noun);
    parts.push_back(fmt::format("makes one run per {} {} linked in the commit messages ({}); commits that link none {}",
                                words.name, words.noun, how, rest));
    if (keyed)
      parts.push_back(fmt::format(
          "Talvick only posts its summary: it doesn't act on commands in commit messages (Jira Smart Commits such as "
          "#comment or #done, Linear's “Fixes ENG-123”), but {}'s own GitHub app, if the workspace has it, may also "
          "comment on or close the issue",
          words.name));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Returns with key_prefixes untouched unless the tracker is Jira or Linear and an account is
// known. Otherwise it is always set, if need be to an empty list, and a failed fetch is not
// reported to the caller.
void load_key_prefixes(PushSettings& settings, engine::PipelineHost& host, const std::string& memory_key,
                       std::int64_t now) {
  if (!settings.task_account || !settings.tracker || (*settings.tracker != "jira" && *settings.tracker != "linear"))
    return;
  const std::string key = memory_key + "#keys";
  // Parsed without exceptions: text that isn't JSON gives a discarded value, which is no object
  // and so counts as nothing stored.
  const Json stored = Json::parse(host.read_cursor(key).value_or(""), nullptr, false);
  // Keys belong to one account of one tracker, so after either changes the stored list is neither
  // reused nor kept as a fallback.
  const bool matches = stored.is_object() && member_of(stored, "tool") == Json(*settings.tracker) &&
                       member_of(stored, "account") == Json(*settings.task_account);
  const Json& at = member_of(stored, "at");
  if (matches && at.is_number_integer() && at.get<std::int64_t>() >= 0 && now < at.get<std::int64_t>() + kDayMs) {
    settings.key_prefixes = read_stored_key_prefixes(stored);
    return;
  }
  IssueKeyPrefixes prefixes;
  std::int64_t when = now;
  if (auto fetched = fetch_key_prefixes(host, *settings.tracker, *settings.task_account)) {
    prefixes = std::move(*fetched);
  } else {
    if (matches) prefixes = read_stored_key_prefixes(stored);
    // Back-dates the record by 23 hours so it runs out an hour from now, not a day. With now at
    // 100,000,000 the time saved is 17,200,000, and adding kDayMs gives 103,600,000, which is now
    // plus 3,600,000.
    when = now - (kDayMs - kRetryAfterFailureMs);
  }
  // Saved after a failure too, or every call would ask the tracker again. The time is held at 0 or
  // above because the freshness check refuses a negative one.
  host.save_trigger_position(key, Json{{"tool", *settings.tracker},
                                       {"account", *settings.task_account},
                                       {"at", std::max<std::int64_t>(when, 0)},
                                       {"keys", prefixes.keys},
                                       {"web", prefixes.web ? Json(*prefixes.web) : Json()}}
                                      .dump());
  // Moved only after the save, which still reads the keys and the web address.
  settings.key_prefixes = std::move(prefixes);
}

}  // namespace talvick::pipelines::nodes::github
