/*
 * Turns Asana task JSON into followed items and answers the follow-up watchers' questions about
 * them: which tasks in a project are open, what one task looks like, what its newest comment is,
 * and which tasks were finished since a moment. The tracker methods first check the project or
 * task they were given, then ask Asana, then pass the task JSON through asana_followup_item.
 * Failures travel back as ApiError values, so an empty list or empty optional means Asana answered
 * and nothing matched. One shared tracker without state of its own serves both the node catalog
 * and the watchers, which are tied together by their type IDs.
 */
#include "pipelines/nodes/asana/followup.h"

#include <memory>

#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/shared_text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/asana/asana.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/followup_types.h"

namespace talvick::pipelines::nodes::asana {

namespace {

using engine::ApiError;

// A missing key or a non-object gives a shared null, so lookups can be chained without checks in
// between. The result otherwise points into `object`, which has to outlive it.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// Absent, null or non-string values give no time, so callers can tell "no time" from the epoch.
std::optional<std::int64_t> time_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  if (!v.is_string()) return std::nullopt;
  return core::parse_timestamp_ms(v.get<std::string>());
}

// Settles the project before a request is sent; an empty or unreadable setting ends as a 400 the
// user can act on.
ApiOr<std::string> project_of(const Json& settings) {
  if (auto project = parse_asana_task_ref(text_of(settings, "project"), "project")) return *project;
  return std::unexpected(ApiError::plain("Choose a project in this trigger's settings.", 400));
}

}  // namespace

// Missing or mistyped fields become empty values, so one odd task doesn't stop a whole listing. A
// task in projects A and B shows B's name and section when `project` is B, and A's when no project
// is given and A is listed first.
FollowedItem asana_followup_item(const Json& task, const std::optional<std::string>& project) {
  const Json* membership = nullptr;
  // The emptiness check is what allows all.front() below. `membership` points into `task`, so it
  // stays valid after `all` goes out of scope.
  if (const Json& all = member_of(task, "memberships"); all.is_array() && !all.empty()) {
    if (project)
      for (const Json& m : all)
        if (member_of(member_of(m, "project"), "gid") == *project) {
          membership = &m;
          break;
        }
    if (!membership) membership = &all.front();
  }
  FollowedItem item;
  item.done_at = time_of(task, "completed_at");
  item.id = text_of(task, "gid");
  item.title = text_of(task, "name");
  item.link = text_of(task, "permalink_url");
  if (membership) {
    item.project = text_of(member_of(*membership, "project"), "name");
    item.status = text_of(member_of(*membership, "section"), "name");
  }
  if (auto who = asana_gid_name(member_of(task, "assignee"))) item.assignees.push_back({who->gid, who->name, std::nullopt});
  // An exact time wins over a day. The two are stored differently: a time as milliseconds, a day
  // as its own text such as "2026-10-30", so that no hour or time zone is made up for it.
  if (auto at = time_of(task, "due_at")) {
    item.due = *at;
  } else if (const std::string on = text_of(task, "due_on"); !on.empty()) {
    // Text that doesn't parse as a plain date leaves the item without a due date.
    if (auto parts = core::parse_datetime_parts(on); parts && parts->kind == core::DateTimeKind::Date) item.due = on;
  }
  item.created_at = time_of(task, "created_at").value_or(0);
  // The type check has to come first: indexing a const object with a missing key is undefined, and
  // get<bool> throws on other types.
  item.done = member_of(task, "completed").is_boolean() && task["completed"].get<bool>();
  return item;
}

ApiOr<std::vector<FollowedItem>> AsanaFollowupTracker::list_open_items(engine::PipelineHost& host,
                                                                       const std::string& account,
                                                                       const Json& settings) const {
  auto project = project_of(settings);
  if (!project) return std::unexpected(std::move(project.error()));
  // Asana reads completed_since as "unfinished, or finished after this", so "now" leaves the open
  // tasks.
  auto tasks = asana_list_tasks(host, account, {{"project", *project}, {"completed_since", "now"}});
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  std::vector<FollowedItem> out;
  for (const Json& task : *tasks) {
    FollowedItem item = asana_followup_item(task, *project);
    // Checked again on the task itself, so a finished task that still turns up in the answer isn't
    // followed as open.
    if (!item.done) out.push_back(std::move(item));
  }
  return out;
}

ApiOr<FollowedItem> AsanaFollowupTracker::fetch_followed_item(engine::PipelineHost& host, const std::string& account,
                                                              const std::string& task) const {
  // Takes a link or a bare ID. With no project in play, the task's first membership names its
  // project and status, and a finished task is returned too, with `done` set.
  auto gid = parse_asana_task_ref(task, "task");
  if (!gid) return std::unexpected(ApiError::plain("That isn't an Asana task link or ID.", 400));
  auto found = asana_get_task(host, account, *gid);
  if (!found) return std::unexpected(std::move(found.error()));
  return asana_followup_item(*found, std::nullopt);
}

// Picks the newest comment whose ID isn't in `skip`. No comment left is a success with an empty
// optional; only a failed request is an error. The last parameter is unused, so no time limit
// applies here.
ApiOr<std::optional<TrackerComment>> AsanaFollowupTracker::comments_since(engine::PipelineHost& host,
                                                                          const std::string& account,
                                                                          const FollowedItem& item,
                                                                          const std::set<std::string>& skip,
                                                                          std::int64_t) const {
  engine::ApiRequest r;
  // The id comes from Asana's own answer; it reaches the path as one segment.
  r.path = "tasks/" + core::encode_path_segment(item.id) + "/stories";
  r.query = {{"resource_subtype", "comment_added"},
             {"sort_ascending", "false"},
             {"limit", "25"},
             {"opt_fields", "created_at,created_by.gid,created_by.name"}};
  auto answer = engine::call_service_json(host, account, std::move(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json& data = member_of(*answer, "data");
  // Points into `answer`, which therefore has to stay alive until the fields are copied into
  // `out`.
  const Json* newest = nullptr;
  std::int64_t newest_at = 0;
  if (data.is_array())
    for (const Json& story : data) {
      // The string check on gid lets the later get<std::string> calls run without throwing, and
      // the subtype check keeps other stories, such as a changed due date, from passing as
      // comments.
      if (!member_of(story, "gid").is_string() || member_of(story, "resource_subtype") != "comment_added") continue;
      auto at = time_of(story, "created_at");
      if (!at || skip.contains(story["gid"].get<std::string>())) continue;
      // Among equal times the first listed stays.
      if (!newest || *at > newest_at) {
        newest = &story;
        newest_at = *at;
      }
    }
  // This stays null when each story was filtered out or `data` wasn't a list.
  if (!newest) return std::optional<TrackerComment>{};
  TrackerComment out{(*newest)["gid"].get<std::string>(), std::nullopt, newest_at};
  // A comment without a readable creator is still returned, just with no author.
  if (auto by = asana_gid_name(member_of(*newest, "created_by")))
    out.author = trackers::TrackerPerson{by->gid, by->name, std::nullopt};
  return std::optional<TrackerComment>{std::move(out)};
}

ApiOr<std::vector<FollowedItem>> AsanaFollowupTracker::done_since(engine::PipelineHost& host,
                                                                  const std::string& account, const Json& settings,
                                                                  std::int64_t since) const {
  auto project = project_of(settings);
  if (!project) return std::unexpected(std::move(project.error()));
  auto tasks = asana_list_tasks(host, account, {{"project", *project}, {"completed_since", core::format_utc_ms(since)}});
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  std::vector<FollowedItem> out;
  for (const Json& task : *tasks) {
    FollowedItem item = asana_followup_item(task, *project);
    // completed_since lets open tasks through as well, so they are dropped here. The bound is
    // inclusive: with `since` at 5000, a task done at 5000 stays and one done at 4999 goes.
    if (item.done && item.done_at && *item.done_at >= since) out.push_back(std::move(item));
  }
  return out;
}

ApiOr<std::optional<std::string>> AsanaFollowupTracker::own_account_id(engine::PipelineHost& host,
                                                                       const std::string& account) const {
  auto gid = asana_own_user_gid(host, account);
  if (!gid) return std::unexpected(std::move(gid.error()));
  return std::optional<std::string>{std::move(*gid)};
}

// An empty result means the settings are ready. one_task separates the two modes: set but empty
// means one task is to be watched and none was pasted, while unset means a project is needed. A
// pasted link isn't parsed here; fetch_followed_item does that.
std::vector<std::string> asana_followup_check(const Json& settings) {
  auto target = trackers::followup_target(settings);
  if (target.one_task) {
    if (target.one_task->empty()) return {"Paste the link of the one to watch, or set Watch to every open one"};
    return {};
  }
  if (!parse_asana_task_ref(text_of(settings, "project"), "project")) return {"Choose a project"};
  return {};
}

namespace {

// Built on first use and then shared, so the catalog and the watchers hold the same object. The
// language makes that first build thread-safe.
const std::shared_ptr<const AsanaFollowupTracker>& followup_tracker() {
  static const auto tracker = std::make_shared<const AsanaFollowupTracker>();
  return tracker;
}

}  // namespace

std::vector<registry::NodeType> asana_followup_catalog() {
  // Each key needs its entry in both `properties` and `defaults`. project_of and
  // asana_followup_check read "project" from the same settings.
  trackers::ScopeSettings scope;
  scope.keys = {"workspace", "project"};
  scope.properties = {
      {"workspace",
       {{"type", "string"},
        {"title", "Workspace"},
        {"description", "Listed from the connected Asana account. Projects and sections below come from it."},
        {"format", "asanaWorkspace"},
        {"maxLength", 40}}},
      {"project",
       {{"type", "string"},
        {"title", "Project"},
        {"description", "The tasks in this project. Listed from the connected Asana account."},
        {"format", "asanaProject"},
        {"maxLength", 300}}}};
  scope.defaults = {{"workspace", ""}, {"project", ""}};

  const std::string web = core::endpoints()->asana;
  trackers::FollowupTrackerTexts texts;
  texts.quiet_type_id = "asana.trigger.quiet";
  texts.past_due_type_id = "asana.trigger.past_due";
  texts.service_key = "asana";
  texts.noun = "task";
  texts.scope_noun = "project";
  texts.display_name = "Asana";
  texts.examples = {"1208394857261934",
                    "1208394857261977",
                    registry::intern_text(web + "/0/0/1208394857261934"),
                    registry::intern_text(web + "/0/0/1208394857261977"),
                    "Launch",
                    "In progress",
                    std::nullopt,
                    std::nullopt};
  registry::PollCost cost;
  cost.service = "Asana";
  cost.unit = "requests";
  cost.item = "task";
  cost.per_check = 1;
  cost.per_item = 1;
  cost.free_per_day = 216000;
  cost.per_minute = true;
  texts.poll_cost = cost;

  std::vector<registry::NodeType> types = trackers::build_followup_trigger_types(followup_tracker(), texts, scope);
  // The shared builder knows nothing of Asana's permissions or settings check, so they are filled
  // in afterwards.
  for (registry::NodeType& t : types) {
    t.summary = "{projectName}";
    t.check_fn = asana_followup_check;
    // comments_since reads stories and own_account_id looks up the connected user, which is why
    // the quiet trigger asks for two more scopes than the past due one.
    if (t.type_id == "asana.trigger.quiet")
      t.scopes = {"tasks:read", "stories:read", "users:read"};
    else
      t.scopes = {"tasks:read"};
  }
  return types;
}

// These IDs have to equal the ones set in asana_followup_catalog, or a node type would be offered
// with no watcher behind it.
void add_asana_followup_watchers(engine::TriggerWatchers& watchers) {
  trackers::add_followup_watchers(watchers, followup_tracker(),
                                 {{"asana.trigger.quiet", trackers::FollowupKind::Quiet},
                                  {"asana.trigger.past_due", trackers::FollowupKind::PastDue}});
}

}  // namespace talvick::pipelines::nodes::asana
