#include "pipelines/nodes/todoist/trigger.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/diag.h"
#include "core/local_time.h"
#include "core/text.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/todoist/actions.h"
#include "pipelines/nodes/todoist/followup.h"
#include "pipelines/nodes/todoist/lookups.h"
#include "pipelines/nodes/todoist/todoist.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::todoist {

namespace {

using registry::StepFailed;
using registry::StepOutput;

// Sync reports a task again whenever it changes, so delivered keys have to outlive the check that
// found them.
constexpr std::size_t kMostSeen = 200;
constexpr std::size_t kMostItemsPerCheck = 25;
// Tasks reach the sync log a little after their own times.
constexpr std::int64_t kMarginMs = 600'000;

// Missing keys and non-objects give a shared null, so lookups can be chained without throwing. The
// result refers into `object`, which must outlive it.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}

std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Bytes of multi-byte UTF-8 characters are outside A–Z and pass unchanged, so "É" and "é" stay
// different.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

ApiOr<std::string> own_user_id(engine::PipelineHost& host, const std::string& account) {
  return todoist_own_user_id(host, account);
}

// Only a JSON true counts; the string "true" or a missing setting means no.
bool only_mine(const Json& settings) {
  const Json& v = member_of(settings, "onlyMine");
  return v.is_boolean() && v.get<bool>();
}

}  // namespace

TodoistSyncChanges todoist_sync_changes(const Json& answer, const TodoistSyncFilter& filter,
                                        std::vector<std::string>& seen) {
  TodoistSyncChanges out;
  // Saving "*" makes the next check a first one again, which delivers nothing and only fetches a
  // new token.
  out.token = member_of(answer, "sync_token").is_string() ? answer["sync_token"].get<std::string>() : std::string("*");
  // The answer to "*" is a full sync of existing tasks; delivering it would fire the trigger for
  // old work.
  if (!filter.first) {
    const std::string kind = filter.completed ? "completed" : "new";
    const std::string wanted = lower_ascii(filter.title_contains);
    const Json& listed = member_of(answer, "items");
    for (const Json& task : listed.is_array() ? listed : Json::array()) {
      const Json& deleted = member_of(task, "is_deleted");
      if (deleted.is_boolean() && deleted.get<bool>()) continue;
      if (filter.project && text_of(task, "project_id") != *filter.project) continue;
      // The type test comes first because text_of turns a null assignee into an empty string.
      if (filter.user &&
          (!member_of(task, "responsible_uid").is_string() || text_of(task, "responsible_uid") != *filter.user))
        continue;
      if (filter.completed) {
        const Json& checked = member_of(task, "checked");
        if (!checked.is_boolean() || !checked.get<bool>()) continue;
      }
      // A missing or unreadable time becomes 0, which falls before any realistic `since`, so the
      // task is skipped.
      const std::int64_t time =
          core::parse_timestamp_ms(text_of(task, filter.completed ? "completed_at" : "added_at")).value_or(0);
      if (time < filter.since) continue;
      // The kind is part of the key ("new:42", "completed:42"), so a task delivered as new can
      // still be delivered as completed.
      const std::string key = kind + ":" + text_of(task, "id");
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      if (!wanted.empty() && lower_ascii(text_of(task, "content")).find(wanted) == std::string::npos) continue;
      // The key is added after every filter has passed, so a task skipped for its title can still
      // match after a rename while its time is recent enough.
      seen.push_back(key);
      out.items.push_back(todoist_task_item(task, filter.project_name, kind));
    }
  }
  // New keys go to the end, so the oldest leave first: of 205 keys the first 5 are dropped.
  if (seen.size() > kMostSeen) seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(kMostSeen));
  // Items cut here already have their keys in `seen`, so later checks don't bring them back.
  if (out.items.size() > kMostItemsPerCheck)
    out.items.erase(out.items.begin(), out.items.end() - static_cast<std::ptrdiff_t>(kMostItemsPerCheck));
  return out;
}

// memory_key_ reads `account` before account_ moves from it. Members are initialised in
// declaration order, so memory_key_ must stay declared ahead of account_.
TodoistTaskPoll::TodoistTaskPoll(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                                 std::shared_ptr<engine::PipelineHost> host)
    : settings_(std::move(settings)),
      memory_key_("todoist/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      host_(std::move(host)) {}

// Gives a time only after a 429. The lower bound of 0 keeps a negative time from turning into a
// huge unsigned one.
std::optional<std::uint64_t> TodoistTaskPoll::retry_at() {
  if (!waiting_) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(wait_until_, 0));
}

engine::TriggerItems TodoistTaskPoll::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No Todoist account is connected to this trigger.");
  const std::int64_t now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (waiting_ && now < wait_until_) return core::fail(core::ErrorKind::Other, wait_text_);
  waiting_ = false;
  engine::PipelineHost& host = *host_;
  // Any API failure also forgets the looked-up project and user, so the next check resolves them
  // again.
  auto failed = [&](const engine::ApiError& error) -> engine::TriggerItems {
    looked_up_ = false;
    core::diag("pipelines: ", fmt::format("Todoist check failed: {}", error.message));
    if (error.status != 429) return core::fail(core::ErrorKind::Other, error.message);
    // The wait is capped while still unsigned, so a huge value can't turn negative in the cast. A
    // 429 without a stated wait means one minute.
    const std::int64_t ms =
        error.kind == engine::ApiErrorKind::Wait
            ? std::clamp<std::int64_t>(
                  static_cast<std::int64_t>(std::min<std::uint64_t>(error.wait_ms, trackers::kLongestWaitMs)),
                  trackers::kShortestWaitMs, trackers::kLongestWaitMs)
            : 60'000;
    waiting_ = true;
    // The sum stops at the largest value instead of overflowing.
    wait_until_ = now > std::numeric_limits<std::int64_t>::max() - ms ? std::numeric_limits<std::int64_t>::max()
                                                                     : now + ms;
    wait_text_ = fmt::format("{} asked Talvick to slow down: {}", "Todoist", error.message);
    return core::fail(core::ErrorKind::Other, wait_text_);
  };

  if (!looked_up_) {
    auto project = find_todoist_project(host, *account_, text_of(settings_, "project"));
    if (!project) return failed(project.error());
    project_ = *project;
    user_.reset();
    if (only_mine(settings_)) {
      auto user = own_user_id(host, *account_);
      if (!user) return failed(user.error());
      user_ = *user;
    }
    // Set only once both lookups have succeeded, so a half-finished lookup isn't reused.
    looked_up_ = true;
  }
  // A memory out of reach fails the check: starting afresh would drop what changed meanwhile.
  auto stored = host.read_cursor_checked(memory_key_);
  if (!stored) return core::fail(core::ErrorKind::Other, "Pipelines are unavailable.");
  // Text that doesn't parse counts as no memory, which leads to token "*" and a first check.
  Json memory = *stored ? Json::parse(**stored, nullptr, false) : Json();
  if (memory.is_discarded()) memory = Json();
  const std::string token = member_of(memory, "token").is_string() ? memory["token"].get<std::string>() : "*";

  engine::ApiRequest sync;
  sync.method = "POST";
  sync.path = "sync";
  sync.body = engine::FormBody{{{"sync_token", token}, {"resource_types", R"(["items"])"}}};
  auto answer = todoist_call(host, *account_, std::move(sync));
  if (!answer) return failed(answer.error());

  std::vector<std::string> seen;
  for (const Json& key : member_of(memory, "seen").is_array() ? memory["seen"] : Json::array())
    if (key.is_string()) seen.push_back(key.get<std::string>());
  TodoistSyncFilter filter;
  filter.first = token == "*";
  const Json& at = member_of(memory, "at");
  // With a last check at 10,000,000 tasks count from 9,400,000. One delivered at 9,500,000 passes
  // the time test again and is stopped by its key.
  filter.since = (at.is_number_integer() ? at.get<std::int64_t>() : now) - kMarginMs;
  filter.completed = text_of(settings_, "when") == "completed";
  filter.title_contains = std::string(core::trim(text_of(settings_, "titleContains")));
  filter.project = project_;
  filter.user = user_;
  filter.project_name = text_of(settings_, "project");
  TodoistSyncChanges changes = todoist_sync_changes(*answer, filter, seen);
  const std::string& next_token = changes.token;
  std::vector<Json>& items = changes.items;
  // Token, time and keys are saved together, before the items are returned, so a repeated poll
  // moves on from here.
  host.save_trigger_position(memory_key_, Json{{"token", next_token}, {"at", now}, {"seen", seen}}.dump());
  return items;
}

registry::StepOutcome todoist_task_trigger_run(const registry::StepContext& context, const Json& settings,
                                               const Json& input) {
  // An item delivered by the poll passes straight through; the rest serves runs started without
  // one.
  if (!input.is_null()) return StepOutput{input, {}};
  if (!context.account || context.account->empty())
    return StepFailed{registry::not_retryable("Connect this trigger to a Todoist account.")};
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto project = find_todoist_project(host, *context.account, text_of(settings, "project"));
  if (!project) return StepFailed{engine::step_error_from_api(std::move(project.error()))};
  std::optional<std::string> user;
  if (only_mine(settings)) {
    auto id = own_user_id(host, *context.account);
    if (!id) return StepFailed{engine::step_error_from_api(std::move(id.error()))};
    user = *id;
  }
  engine::ApiRequest get;
  get.path = "tasks";
  get.query = {{"limit", "20"}};
  if (*project) get.query.emplace_back("project_id", **project);
  auto answer = todoist_call(host, *context.account, std::move(get));
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  const Json& results = member_of(*answer, "results");
  std::optional<Json> sample;
  // There is no early exit, so the last matching task of the up to 20 listed becomes the sample.
  if (results.is_array())
    for (const Json& task : results)
      if (!user || text_of(task, "responsible_uid") == *user) sample = task;
  if (!sample) return StepFailed{registry::not_retryable("There are no tasks here yet.")};
  return StepOutput{todoist_task_item(*sample, text_of(settings, "project"), "new"), {}};
}

void add_todoist_watchers(engine::TriggerWatchers& watchers) {
  add_todoist_followup_watchers(watchers);
  watchers.add("todoist.trigger.task", [](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<TodoistTaskPoll>(start.settings, start.key, start.account, start.host);
  });
}

}  // namespace talvick::pipelines::nodes::todoist
