/*
 * Checks an Asana project, or a single task's comments, for new tasks, completed tasks and new
 * comments, and hands each one on as a pipeline item. A check runs from poll through events_check,
 * which asks for the events after the stored position, narrows them to candidates, fetches each
 * from Asana and saves the position once all are dealt with. When Asana refuses events or the
 * position has expired, the two task triggers read the project's task list instead, through
 * task_list_catch_up. Both routes share one stored memory of last check, event position and
 * delivered keys, so a change seen by one isn't passed on again by the other. A run without a
 * trigger item fetches a sample straight from Asana and leaves that memory alone. The end of the
 * code describes the three node types and ties each type ID to its poll.
 */
#include "pipelines/nodes/asana/project.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/asana/asana.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/trackers/followup.h"
#include "pipelines/trackers/followup_types.h"

namespace talvick::pipelines::nodes::asana {

namespace {

using engine::ApiError;
using engine::ApiRequest;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using Kind = AsanaProjectTriggerKind;

// Caps the event pages of one check. The position moves forward with each page, so what lies
// beyond the tenth is read by the next check.
constexpr int kMostEventPages = 10;
// Each candidate costs at least one request of its own unless it is Talvick's own comment, so this
// bounds the requests of a busy check.
constexpr std::size_t kMostCandidates = 25;
// Two minutes, taken off the last check's time when the task list stands in for events, so that
// changes near that moment aren't lost between two checks.
constexpr std::int64_t kOverlapMs = 120'000;
constexpr std::int64_t kSampleWindowMs = 2'592'000'000;  // 30 days
constexpr std::string_view kStoryFields = "text,created_at,created_by.name,resource_subtype,target.name,target.permalink_url";

// Reads a member without throwing: a missing key, or a value that isn't an object, gives a shared
// null, so lookups can be nested. The result is a reference into `object` and lasts only as long
// as that does.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(std::string(key));
  return it != object.end() ? *it : null_value;
}
// A missing, null or non-string value reads as an empty string, so callers that must tell these
// apart test member_of as well.
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// Only a JSON true counts. A missing setting, the text "true" and the number 1 all read as off.
bool is_true(const Json& settings, std::string_view key) { return member_of(settings, key) == Json(true); }

ApiRequest get(std::string path, engine::Pairs query) {
  ApiRequest r;
  r.path = std::move(path);
  r.query = std::move(query);
  return r;
}

std::optional<std::string> project_of(const Json& settings) {
  return parse_asana_task_ref(text_of(settings, "project"), "project");
}
ApiError no_project() { return ApiError::plain("Choose a project in this trigger's settings.", 400); }

// Tells the kinds that can fall back on the task list from comments, which that list doesn't
// carry.
bool task_kind(Kind kind) { return kind != Kind::CommentAdded; }

// Joins the task with its completion time, so a task that is reopened and completed again counts
// as new. Task 77 done at T1 gives "77@T1", and done again at T2 gives "77@T2".
std::string completed_key(const Json& task) { return text_of(task, "gid") + "@" + text_of(task, "completed_at"); }

// Lays the comment over the task's item. The top-level `text` and `author` repeat what is inside
// `comment`, and item_filter searches that top-level `text`.
Json comment_item(Json base, const Json& story) {
  const std::string text = text_of(story, "text");
  const std::string author = text_of(member_of(story, "created_by"), "name");
  base["change"] = "comment";
  base["comment"] = {{"gid", member_of(story, "gid")},
                     {"text", text},
                     {"author", author},
                     {"createdAt", member_of(story, "created_at")}};
  base["text"] = text;
  base["author"] = author;
  return base;
}

}  // namespace

// Key "k1" with account "a1" is remembered under "asana/k1/a1", so another account starts with a
// memory of its own. The key reads `account` before account_ takes it over, which holds only while
// memory_key_ is declared ahead of account_ in the class.
AsanaProjectPoll::AsanaProjectPoll(AsanaProjectTriggerKind kind, Json settings, const std::string& trigger_key,
                                   std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : kind_(kind),
      settings_(std::move(settings)),
      memory_key_("asana/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      host_(std::move(host)) {}

// Gives a time only while a wait asked for by Asana is in force. A negative time becomes 0 first,
// since the cast to unsigned would turn it into a huge one.
std::optional<std::uint64_t> AsanaProjectPoll::retry_at() {
  if (!waiting_) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(wait_until_, 0));
}

void AsanaProjectPoll::save(const AsanaTriggerState& memory) {
  host_->save_trigger_position(memory_key_, asana_trigger_state_text(memory));
}

// With "only mine" on, an item is dropped when the own user isn't known or the item has no
// assignee. The words are then sought in name, a space and text joined together, ignoring case, so
// "venue mon" matches the name "Book venue" with the text "Monday".
bool AsanaProjectPoll::item_filter(const Json& item) const {
  if (is_true(settings_, "onlyMine") && (!own_user_ || text_of(item, "assigneeGid") != *own_user_ ||
                                         !member_of(item, "assigneeGid").is_string()))
    return false;
  const std::string wanted = core::to_lower(core::trim(text_of(settings_, "contains")));
  if (wanted.empty()) return true;
  return core::to_lower(text_of(item, "name") + " " + text_of(item, "text")).find(wanted) != std::string::npos;
}

// The steps depend on their order: the wait is honoured before any request goes out, and the own
// user is known before events_check filters by it. The memory is already saved when the items are
// returned.
engine::TriggerItems AsanaProjectPoll::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No Asana account is connected to this trigger.");
  // Times are signed from here on, so one above the signed maximum is held at that maximum instead
  // of turning negative.
  const std::int64_t now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // While the wait lasts, the check fails with the same text as before and sends nothing. The
  // first check at or after wait_until_ clears the wait and goes ahead.
  if (waiting_ && now < wait_until_) return core::fail(core::ErrorKind::Other, wait_text_);
  waiting_ = false;
  auto failed = [&](const ApiError& error) -> engine::TriggerItems {
    core::diag("pipelines: ", fmt::format("Asana check failed: {}", error.message));
    // Only a Wait error postpones later checks. After any other failure the next check tries Asana
    // again as usual.
    if (error.kind != engine::ApiErrorKind::Wait) return core::fail(core::ErrorKind::Other, error.message);
    // Postponed to now + wait, saturating, within 1 s to 24 h.
    const std::int64_t ms = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::min<std::uint64_t>(error.wait_ms, trackers::kLongestWaitMs)),
        trackers::kShortestWaitMs, trackers::kLongestWaitMs);
    waiting_ = true;
    // Compares before adding, because the sum could overflow. With 500 ms left below the maximum
    // and a wait of 1000 ms, the result is the maximum itself.
    wait_until_ = now > std::numeric_limits<std::int64_t>::max() - ms ? std::numeric_limits<std::int64_t>::max()
                                                                     : now + ms;
    wait_text_ = fmt::format("{} asked Talvick to slow down: {}", "Asana", error.message);
    return core::fail(core::ErrorKind::Other, wait_text_);
  };
  // Asked once and then kept for the life of this object. A failure here fails the whole check,
  // since the filter would otherwise drop every item while the position moved on.
  if (is_true(settings_, "onlyMine") && !own_user_) {
    auto me = asana_own_user_gid(*host_, *account_);
    if (!me) return failed(me.error());
    own_user_ = *me;
  }
  auto items = events_check(now);
  if (!items) return failed(items.error());
  return asana_deliver_items(settings_, kind_ == Kind::TaskCompleted, std::move(*items));
}

// Works on a copy of the memory and saves it only on the way out with a result. An error return
// therefore leaves the stored position and keys as they were, and the next check goes over the
// same events again.
trackers::ApiOr<std::vector<Json>> AsanaProjectPoll::events_check(std::int64_t now) {
  engine::PipelineHost& host = *host_;
  const std::string& account = *account_;
  std::string resource;
  const std::string task_text(core::trim(text_of(settings_, "task")));
  // A task setting that can't be read is an error here. Falling back to the project would quietly
  // watch far more than was asked for.
  if (kind_ == Kind::CommentAdded && !task_text.empty()) {
    auto task = parse_asana_task_ref(task_text, "task");
    if (!task) return std::unexpected(ApiError::plain("That isn't an Asana task link or ID.", 400));
    resource = *task;
  } else {
    auto project = project_of(settings_);
    if (!project) return std::unexpected(no_project());
    resource = *project;
  }
  // A memory out of reach fails the check: starting afresh would drop what changed meanwhile.
  auto stored = host.read_cursor_checked(memory_key_);
  if (!stored) return std::unexpected(ApiError::plain("Pipelines are unavailable."));
  std::optional<AsanaTriggerState> loaded = load_asana_trigger_state(*stored);
  AsanaTriggerState memory = loaded.value_or(AsanaTriggerState{});
  // Once Asana has refused events, this object goes straight to the task list and spares the
  // request. The flag isn't part of the stored memory, so a new object tries events again.
  if (task_kind(kind_) && events_refused_) return task_list_catch_up(memory, now);
  // A memory without an event position also counts as a first check, because there is no point to
  // read events from.
  const bool first = !loaded || !memory.sync;

  std::optional<std::string> token = memory.sync;
  std::vector<Json> events;
  // Each page is asked for with the position the page before it gave. The first check has none and
  // sends no `sync`, which Asana answers with status 412 and a position to start from.
  for (int page = 0; page < kMostEventPages; ++page) {
    engine::Pairs query = {{"resource", resource}};
    if (token) query.emplace_back("sync", *token);
    auto answer = engine::call_service_json(host, account, get("events", std::move(query)));
    if (!answer) {
      const ApiError& e = answer.error();
      const std::string fresh = text_of(e.body, "sync");
      if (e.status == 412 && !fresh.empty()) {
        // Asana's answer to a missing or expired position, with a fresh one.
        if (first || !task_kind(kind_)) {
          if (!first) {
            core::diag("pipelines: ", "Asana's event position expired; catching up from the task list");
            core::diag("pipelines: ", "comments on Asana between checks may have been missed");
          }
          memory.sync = fresh;
          memory.at = now;
          save(memory);
          return std::vector<Json>{};
        }
        core::diag("pipelines: ", "Asana's event position expired; catching up from the task list");
        // The fresh position is stored by task_list_catch_up when it saves. If the list can't be
        // read, the old position stays stored, so the next check meets the expiry again and
        // repeats the catch-up.
        memory.sync = fresh;
        return task_list_catch_up(memory, now);
      }
      // Comments are left out, so for them a 403 ends the check as an error.
      if (e.status == 403 && task_kind(kind_)) {
        core::diag("pipelines: ",
                   fmt::format("Asana refused events for this sign-in ({}); checking the task list instead", e.message));
        events_refused_ = true;
        return task_list_catch_up(memory, now);
      }
      return std::unexpected(e);
    }
    if (const Json& data = member_of(*answer, "data"); data.is_array())
      events.insert(events.end(), data.begin(), data.end());
    // A page without a position keeps the previous one, so a usable token isn't replaced by
    // nothing.
    if (const Json& sync = member_of(*answer, "sync"); sync.is_string()) token = sync.get<std::string>();
    if (member_of(*answer, "has_more") != Json(true)) break;
  }

  const std::optional<std::string> project = project_of(settings_);
  std::vector<std::string> candidates;
  for (const Json& event : events) {
    const Json& res = member_of(event, "resource");
    const std::string gid = text_of(res, "gid");
    if (gid.empty()) continue;
    const std::string type = text_of(res, "resource_type");
    const std::string action = text_of(event, "action");
    bool matches = false;
    switch (kind_) {
      case Kind::NewTask:
        // The parent must be a project, and this project: a task added to some other kind of
        // parent, such as a section, doesn't count as new.
        matches = type == "task" && action == "added" &&
                  text_of(member_of(event, "parent"), "resource_type") == "project" &&
                  (!project || member_of(member_of(event, "parent"), "gid") == *project);
        break;
      case Kind::TaskCompleted:
        // Reopening a task changes the same field as completing it. Which of the two happened is
        // settled after the task is fetched.
        matches = type == "task" && action == "changed" && text_of(member_of(event, "change"), "field") == "completed";
        break;
      case Kind::CommentAdded: {
        const Json& subtype = member_of(res, "resource_subtype");
        // An event without a subtype is let through, and the fetched story is tested again below.
        matches = type == "story" && action == "added" && (!subtype.is_string() || subtype == "comment_added");
        break;
      }
    }
    if (!matches) continue;
    // For completed tasks this stops only those remembered by bare gid, the ones that were gone
    // when fetched. Delivered completions are stored as gid and time, so they pass here and are
    // caught once that key is known.
    if (std::find(memory.seen.begin(), memory.seen.end(), gid) != memory.seen.end()) continue;
    // One task can show up in several events of the same check; it is fetched and passed on once.
    if (std::find(candidates.begin(), candidates.end(), gid) != candidates.end()) continue;
    candidates.push_back(gid);
  }
  if (candidates.size() > kMostCandidates) {
    core::diag("pipelines: ", fmt::format("{} Asana changes at once; passing on the last {}", candidates.size(),
                                          kMostCandidates));
    // Drops from the front: of 30 candidates the first 5 go and the last 25 stay in their order.
    candidates.erase(candidates.begin(), candidates.end() - static_cast<std::ptrdiff_t>(kMostCandidates));
  }

  std::vector<Json> items;
  for (const std::string& gid : candidates) {
    std::string key;
    Json item;
    if (task_kind(kind_)) {
      auto task = asana_get_task(host, account, gid);
      if (!task) {
        // A task that is gone is remembered and skipped. Any other error gives up the whole check
        // unsaved, so the candidates already handled come round again next time.
        if (task.error().status != 404) return std::unexpected(std::move(task.error()));
        asana_state_remember(memory, gid);
        continue;
      }
      if (kind_ == Kind::NewTask) {
        key = gid;
        item = asana_task_item(*task, "new");
      } else {
        // Reopened before the check: nothing to pass on, and nothing remembered.
        if (member_of(*task, "completed") != Json(true)) continue;
        key = completed_key(*task);
        item = asana_task_item(*task, "completed");
      }
    } else {
      // Tested before the story is fetched, which saves the request, and whatever "Skip my own
      // comments" says. It keeps a pipeline that comments from starting itself.
      if (trackers::is_own_comment(host, "asana", gid)) {
        asana_state_remember(memory, gid);
        continue;
      }
      auto answer = engine::call_service_json(host, account, get("stories/" + gid, {{"opt_fields", std::string(kStoryFields)}}));
      if (!answer) {
        if (answer.error().status != 404) return std::unexpected(std::move(answer.error()));
        asana_state_remember(memory, gid);
        continue;
      }
      const Json story = member_of(*answer, "data");
      if (const Json& subtype = member_of(story, "resource_subtype"); subtype.is_string() && subtype != "comment_added") {
        asana_state_remember(memory, gid);
        continue;
      }
      // Anything but an explicit false counts as on, so settings that lack the entry behave like
      // the default.
      if (member_of(settings_, "ignoreMine") != Json(false)) {
        if (!own_user_) {
          // Without the own user the author test is left out for this comment only.
          auto me = engine::call_service_json(host, account, get("users/me", {{"opt_fields", "name"}}));
          if (me && member_of(member_of(*me, "data"), "gid").is_string()) own_user_ = (*me)["data"]["gid"].get<std::string>();
        }
        const Json& author = member_of(member_of(story, "created_by"), "gid");
        if (own_user_ && author.is_string() && author == *own_user_) {
          asana_state_remember(memory, gid);
          continue;
        }
      }
      Json base;
      const std::string target = text_of(member_of(story, "target"), "gid");
      // The target's gid reaches the path only when it reads as a task's.
      if (auto ref = parse_asana_task_ref(target, "task"); !target.empty() && ref && *ref == target) {
        auto task = asana_get_task(host, account, target);
        if (!task) {
          if (task.error().status != 404) return std::unexpected(std::move(task.error()));
          asana_state_remember(memory, gid);
          continue;
        }
        base = asana_task_item(*task, "comment");
      } else {
        // A story whose target can't be used as a task still gives an item, with just the target's
        // name. It has no assignee, so "only mine" drops it.
        base = {{"gid", nullptr}, {"name", member_of(member_of(story, "target"), "name")}};
      }
      key = gid;
      item = comment_item(std::move(base), story);
    }
    // Remembering comes before filtering, so an item the filter rejects is settled too and doesn't
    // return when the filter is changed later. A key already present means it was passed on or
    // rejected before.
    if (!asana_state_remember(memory, key)) continue;
    if (item_filter(item)) items.push_back(std::move(item));
  }
  // Position, time and keys are saved together, after every candidate is settled. Saving the
  // position earlier would lose the rest of the candidates if a later fetch failed.
  memory.sync = token;
  memory.at = now;
  save(memory);
  return items;
}

// Finds new or completed tasks by their own timestamps instead of events. It saves the caller's
// memory, including an event position the caller has just put in, and only once the list has been
// read.
trackers::ApiOr<std::vector<Json>> AsanaProjectPoll::task_list_catch_up(AsanaTriggerState& memory, std::int64_t now) {
  auto project = project_of(settings_);
  if (!project) return std::unexpected(no_project());
  // With no earlier check there is nothing to measure from, so this one only sets the starting
  // time.
  if (memory.at == 0) {
    memory.at = now;
    save(memory);
    return std::vector<Json>{};
  }
  // A last check at 1,000,000 ms gives 880,000 ms. Tasks in that overlap may be read twice, and
  // the remembered keys keep them from being passed on twice.
  const std::int64_t since = memory.at - kOverlapMs;
  auto tasks = asana_list_tasks(*host_, *account_, {{"project", *project}, {"modified_since", core::format_utc_ms(since)}});
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  std::vector<Json> items;
  for (const Json& task : *tasks) {
    if (kind_ == Kind::NewTask) {
      const auto created = core::parse_timestamp_ms(text_of(task, "created_at"));
      // The list holds tasks modified since then, old ones included, so the creation time is
      // tested as well. The key is remembered last, so only tasks recent enough take up room in
      // the memory.
      if (!created || *created < since || !asana_state_remember(memory, text_of(task, "gid"))) continue;
      Json item = asana_task_item(task, "new");
      if (item_filter(item)) items.push_back(std::move(item));
    } else if (kind_ == Kind::TaskCompleted) {
      const auto done = core::parse_timestamp_ms(text_of(task, "completed_at"));
      // The completion time must be recent too, since editing a task finished long ago also puts
      // it on the list.
      if (member_of(task, "completed") != Json(true) || !done || *done < since ||
          !asana_state_remember(memory, completed_key(task)))
        continue;
      Json item = asana_task_item(task, "completed");
      if (item_filter(item)) items.push_back(std::move(item));
    }
  }
  if (items.size() > kMostCandidates) items.resize(kMostCandidates);
  memory.at = now;
  save(memory);
  return items;
}

// Turns a check's completed tasks into a single item when the trigger is set to "list": three
// tasks give one item with three rows and all three under `tasks`. No tasks give no item, so a
// quiet check starts no run.
std::vector<Json> asana_deliver_items(const Json& settings, bool completed, std::vector<Json> items) {
  if (!completed || items.empty() || member_of(settings, "deliver") != "list") return items;
  Json rows = Json::array();
  for (const Json& item : items) rows.push_back({{"title", member_of(item, "name")}, {"assignee", member_of(item, "assignee")}});
  Json list = trackers::followup_list_item(rows, "done");
  list["tasks"] = Json(items);
  return {std::move(list)};
}

// An empty result means the settings will do. Text that can't be read as a project or task counts
// as not chosen.
std::vector<std::string> asana_project_trigger_check(const Json& settings) {
  if (project_of(settings) || parse_asana_task_ref(text_of(settings, "task"), "task")) return {};
  return {"Choose a project"};
}

namespace {

// The pick of a sample: the newest by `member` (a tie goes to the later task); with an own user,
// only that user's tasks.
const Json* newest_task_by(const std::vector<Json>& tasks, const std::optional<std::string>& me,
                           std::string_view member) {
  // Points into `tasks`, so it is good only while the caller keeps that vector. It stays null when
  // no task has the member or belongs to the user.
  const Json* pick = nullptr;
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  for (const Json& t : tasks) {
    if (!member_of(t, member).is_string()) continue;
    if (me && text_of(member_of(t, "assignee"), "gid") != *me) continue;
    // A time that can't be read counts as 0, so such a task loses to any task with a later,
    // readable time but can still be picked when it is the only one.
    const std::int64_t at = core::parse_timestamp_ms(text_of(t, member)).value_or(0);
    if (!pick || at >= best) {
      pick = &t;
      best = std::max(best, at);
    }
  }
  return pick;
}

StepOutcome failed_api(ApiError e) { return StepFailed{engine::step_error_from_api(std::move(e))}; }
StepOutcome plain(std::string message) { return StepFailed{registry::not_retryable(std::move(message))}; }

}  // namespace

// Passes a trigger's item through unchanged. With a null input it looks up a real task or comment
// as a sample, and says in plain words why when there is none.
StepOutcome asana_project_run(AsanaProjectTriggerKind kind, const registry::StepContext& context, const Json& settings,
                              const Json& input) {
  if (!input.is_null()) return StepOutput{input, {}};
  if (!context.account || context.account->empty()) return plain("Connect this trigger to an Asana account's tasks.");
  engine::PipelineHost& host = engine::pipeline_host(context);
  const std::string& account = *context.account;
  std::optional<std::string> me;
  if (is_true(settings, "onlyMine")) {
    auto gid = asana_own_user_gid(host, account);
    if (!gid) return failed_api(std::move(gid.error()));
    me = *gid;
  }
  const std::string since = core::format_utc_ms(context.now_ms - kSampleWindowMs);
  if (kind == Kind::CommentAdded) {
    std::string gid;
    if (auto task = parse_asana_task_ref(text_of(settings, "task"), "task")) {
      gid = *task;
    } else {
      auto project = project_of(settings);
      if (!project) return plain("Choose a project in this trigger's settings.");
      auto tasks = asana_list_tasks(host, account, {{"project", *project}, {"modified_since", since}});
      if (!tasks) return failed_api(std::move(tasks.error()));
      const Json* newest = newest_task_by(*tasks, me, "modified_at");
      if (!newest) return plain("No task in this project changed in the last 30 days.");
      gid = text_of(*newest, "gid");
      // The gid goes into the request path below, so it must read back as exactly the same task
      // ID.
      if (auto ref = parse_asana_task_ref(gid, "task"); !ref || *ref != gid)
        return plain("No task in this project changed in the last 30 days.");
    }
    auto stories = engine::call_service_json(host, account, get("tasks/" + gid + "/stories", {}));
    if (!stories) return failed_api(std::move(stories.error()));
    const Json& data = member_of(*stories, "data");
    const Json* comment = nullptr;
    if (data.is_array())
      for (auto it = data.rbegin(); it != data.rend(); ++it)
        if (member_of(*it, "resource_subtype") == "comment_added") {
          comment = &*it;
          break;
        }
    if (!comment) return plain("That task has no comments yet.");
    auto task = asana_get_task(host, account, gid);
    if (!task) return failed_api(std::move(task.error()));
    // A task named in the settings skips the pick by assignee above, so "only mine" is tested
    // here.
    if (me && text_of(member_of(*task, "assignee"), "gid") != *me)
      return plain("That task isn't assigned to you, and “Only tasks assigned to me” is on.");
    return StepOutput{comment_item(asana_task_item(*task, "comment"), *comment), {}};
  }
  auto project = project_of(settings);
  if (!project) return plain("Choose a project in this trigger's settings.");
  engine::Pairs pairs = {{"project", *project}};
  // Asana's completed_since also returns tasks that are still open, which is why the completed
  // ones are picked out below.
  if (kind == Kind::TaskCompleted) pairs.emplace_back("completed_since", since);
  auto tasks = asana_list_tasks(host, account, pairs);
  if (!tasks) return failed_api(std::move(tasks.error()));
  if (kind == Kind::TaskCompleted) {
    std::vector<Json> kept;
    for (const Json& t : *tasks)
      if (member_of(t, "completed") == Json(true) && (!me || text_of(member_of(t, "assignee"), "gid") == *me))
        kept.push_back(t);
    if (kept.empty()) return plain("No task in this project matches yet.");
    if (member_of(settings, "deliver") == "list") {
      std::vector<Json> items;
      for (const Json& t : kept) items.push_back(asana_task_item(t, "completed"));
      // Taking the front is sound because `kept` isn't empty, and a non-empty set with "list"
      // chosen comes back as exactly one item.
      return StepOutput{asana_deliver_items(settings, true, std::move(items)).front(), {}};
    }
    const Json* newest = newest_task_by(kept, me, "completed_at");
    if (!newest) return plain("No task in this project matches yet.");
    return StepOutput{asana_task_item(*newest, "completed"), {}};
  }
  const Json* newest = newest_task_by(*tasks, me, "created_at");
  if (!newest) return plain("No task in this project matches yet.");
  return StepOutput{asana_task_item(*newest, "new"), {}};
}

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::Port;

// Builds the parts the three triggers have in common and adds the settings and output fields that
// belong to one kind. The type ID and the kind must agree, since the settings go by `kind` and the
// extra output fields by `type_id`.
registry::NodeType project_type(std::string_view type_id, std::string_view title, std::string_view description,
                                Kind kind) {
  NodeType t = registry::new_node_type(type_id, title, store::NodeKind::Trigger);
  t.description = description;
  t.category = "asana";
  const bool comments = kind == Kind::CommentAdded;
  t.icon = comments ? "comment" : "task";
  t.summary = "{projectName}";
  t.inputs = {Port{"account", "Asana", DataKind::Account}};
  t.outputs = {Port{"out", "The task", DataKind::Task}};
  t.keywords = {"asana", "task", "project", "trigger"};
  t.suggest_next = {"local.notify.desktop", "logic.if", "ai.summarize", "asana.action.add_comment"};
  t.scopes = comments ? std::vector<std::string_view>{"tasks:read", "stories:read", "users:read"}
                      : std::vector<std::string_view>{"tasks:read"};
  registry::PollCost cost;
  cost.service = "Asana";
  cost.unit = "requests";
  cost.item = comments ? "comment" : "task";
  cost.per_check = 1;
  cost.per_item = 1;
  cost.free_per_day = 216000;
  cost.per_minute = true;
  t.poll_cost = cost;

  Json props = Json::object();
  Json order = Json::array();
  Json defaults = Json::object();
  // Keeps the schema, the display order and the defaults in step, so a setting can't be in one and
  // missing from another. Call it once per key; a second call would list the key twice in `order`.
  auto add = [&](const char* key, Json property, Json value) {
    props[key] = std::move(property);
    order.push_back(key);
    defaults[key] = std::move(value);
  };
  add("workspace",
      {{"type", "string"},
       {"title", "Workspace"},
       {"description", "Listed from the connected Asana account. Projects and sections below come from it."},
       {"format", "asanaWorkspace"},
       {"maxLength", 40}},
      "");
  add("project",
      {{"type", "string"},
       {"title", "Project"},
       {"description", "Only tasks in this project. None for every project in the workspace."},
       {"format", "asanaProject"},
       {"maxLength", 300}},
      "");
  if (comments)
    add("task",
        {{"type", "string"},
         {"title", "Or only this task"},
         {"description", "A task's link or ID, to watch its comments alone. Empty: every task of the project above."},
         {"maxLength", 300}},
        "");
  add("contains",
      {{"type", "string"},
       {"title", "Name or text contains"},
       {"description", "Only tasks (or comments) whose name or text has this, in any case. Empty for all."},
       {"maxLength", 200}},
      "");
  add("onlyMine", trackers::only_mine_setting("task"), false);
  if (comments)
    add("ignoreMine",
        {{"type", "boolean"},
         {"title", "Skip my own comments"},
         {"description",
          "Comments this Asana account wrote. Talvick's own Add comment never starts it, even with this off, so a "
          "pipeline can't set itself off."}},
        true);
  // Only completed tasks can be gathered into a list. asana_deliver_items looks for "list" alone,
  // so "each" and a missing value both give one run per task.
  if (kind == Kind::TaskCompleted)
    add("deliver",
        {{"type", "string"},
         {"title", "Start"},
         {"description",
          "Once per task: one run each, to comment on it. Once per check: one run with {{count}}, {{tasks}} and a "
          "ready-made {{summary}} to send."},
         {"enum", {"each", "list"}},
         {"enumLabels", {"Once per task", "Once per check, with a list"}}},
        "each");
  // The minutes are strings, as the schema's choices are, so the default has to be the text "5"
  // and not a number.
  add("every",
      {{"type", "string"},
       {"title", "Check every"},
       {"enum", {"1", "2", "5", "10", "15", "30", "60"}},
       {"enumLabels", {"1 minute", "2 minutes", "5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"}}},
      "5");
  add("privateText",
      {{"type", "boolean"},
       {"title", "Keep task text out of run history"},
       {"description",
        "Run history keeps what each step did, without task descriptions and comments. Task names stay."}},
      false);
  // Empties `props` and `order`, so every setting must have been added before this.
  t.config_schema = {{"type", "object"}, {"properties", std::move(props)}, {"order", std::move(order)},
                     {"required", {"every"}}};
  t.default_config = std::move(defaults);
  t.output_fields = task_fields();
  using registry::output_field;
  if (type_id == "asana.trigger.task_completed") {
    t.output_fields.push_back(output_field("count", FieldKind::Number, "How many tasks the list has (once per check)", "2", true));
    t.output_fields.push_back(output_field("tasks", FieldKind::List, "The tasks, each with the fields above", "2 tasks", true));
    t.output_fields.push_back(output_field("summary", FieldKind::LongText, "The list as ready-made text",
                                           "2 tasks are done:\n- Send the launch email (Zir Ruru)\n- Book the venue (Vu Zura)",
                                           true));
  }
  if (type_id == "asana.trigger.comment_added") {
    t.output_fields.push_back(output_field("comment", FieldKind::Object, "The comment: text, author, when", "text: Done!, author: Bo"));
    t.output_fields.push_back(output_field("text", FieldKind::LongText, "What the comment says", "Done, see the doc"));
    t.output_fields.push_back(output_field("author", FieldKind::Text, "Who wrote the comment", "Vu Zura"));
  }
  t.check_fn = asana_project_trigger_check;
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("asana", settings); }, true, false, {}};
  // Captures `kind` by value, because the function is kept in the node type and called after this
  // one has returned.
  t.run_fn = [kind](const registry::StepContext& c, const Json& s, const Json& i) {
    return asana_project_run(kind, c, s, i);
  };
  return t;
}

}  // namespace

// The type IDs here must match those in add_asana_project_watchers, which is where a trigger gets
// its poll.
std::vector<registry::NodeType> asana_project_types() {
  std::vector<NodeType> types;
  NodeType added = project_type("asana.trigger.new_task", "New task in project (Asana)",
                                "Starts the pipeline when a task is added to a project. The first check only notes "
                                "where things are; it doesn't start on tasks that were already there.",
                                Kind::NewTask);
  added.keywords.insert(added.keywords.end(), {"new", "added", "created"});
  types.push_back(std::move(added));
  NodeType done = project_type("asana.trigger.task_completed", "Task completed (Asana)",
                               "Starts the pipeline when a task in a project is marked complete.", Kind::TaskCompleted);
  done.keywords.insert(done.keywords.end(), {"completed", "done", "finished", "closed"});
  types.push_back(std::move(done));
  NodeType comment = project_type(
      "asana.trigger.comment_added", "Comment added on a task (Asana)",
      "Starts the pipeline when someone comments on a task in a project (or on one task). Adds {{text}} and "
      "{{author}}. Your own comments are skipped unless you say otherwise; comments Talvick posted always are, so a "
      "pipeline that comments doesn't start itself.",
      Kind::CommentAdded);
  comment.keywords.insert(comment.keywords.end(), {"comment", "reply", "story", "mention"});
  // Replaces the shared suggestions, whereas the keywords above are added to the shared ones.
  comment.suggest_next = {"ai.summarize", "ai.draft_reply", "asana.action.add_comment", "local.notify.desktop"};
  types.push_back(std::move(comment));
  return types;
}

// Each started trigger gets a poll object of its own, so a wait, a known own user or a refusal of
// events stays with that trigger. The delivered keys and the position live with the host and
// outlast the object.
void add_asana_project_watchers(engine::TriggerWatchers& watchers) {
  for (auto [id, kind] : {std::pair{"asana.trigger.new_task", Kind::NewTask},
                          std::pair{"asana.trigger.task_completed", Kind::TaskCompleted},
                          std::pair{"asana.trigger.comment_added", Kind::CommentAdded}})
    watchers.add(id, [kind](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<AsanaProjectPoll>(kind, start.settings, start.key, start.account, start.host);
    });
}

}  // namespace talvick::pipelines::nodes::asana
