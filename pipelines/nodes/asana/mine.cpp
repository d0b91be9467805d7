/*
 * Runs the two triggers about the connected user's own tasks: newly assigned, and due soon. On
 * each poll AsanaMinePoll finds the workspace, reads its stored memory, lists the open tasks,
 * keeps those it hasn't reported, and saves the memory before handing them on. That memory is a
 * small JSON text with the time of the last successful check and the keys already seen, so it
 * survives a restart, while a pause asked for by Asana lives only in the poll object.
 * asana_mine_run passes a polled task along, or fetches a sample when it is run without one. The
 * rest describes both node types and registers the Asana watchers.
 */
#include "pipelines/nodes/asana/mine.h"

#include "pipelines/nodes/asana/followup.h"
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

namespace talvick::pipelines::nodes::asana {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// Limits what one check can start, for instance when many tasks are assigned at once.
constexpr std::size_t kMostItemsPerCheck = 25;
// Each later check for assigned tasks looks back two minutes past the previous one, so a change
// made around that moment isn't lost. Tasks that come up twice are caught by the seen list.
constexpr std::int64_t kOverlapMs = 120'000;

// Returns a reference into `object` or to a shared null, so the result mustn't be kept longer than
// `object` itself.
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

// The setting is minutes written as text: "60" gives 3,600,000 ms. Anything but one to nine digits
// falls back to 1440 minutes, a day. The length limit keeps std::stoll from throwing and the
// multiplication far from overflow.
std::int64_t within_ms(const Json& settings) {
  const std::string text = text_of(settings, "within");
  std::int64_t minutes = 1440;
  if (!text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    minutes = std::stoll(text);
  return minutes * 60'000;
}

// Asana wants a workspace alongside an assignee, and completed_since "now" leaves the unfinished
// tasks. The poll and the manual run both start from these pairs, so they look at the same tasks.
engine::Pairs mine_pairs(const std::string& workspace) {
  return {{"assignee", "me"}, {"workspace", workspace}, {"completed_since", "now"}};
}

}  // namespace

// Gives nothing when no memory was stored or it can't be used, which poll treats as a first check.
// Without a usable "at" the rest is dropped too, since the next listing is bounded by it.
std::optional<AsanaTriggerState> load_asana_trigger_state(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto parsed = core::parse_json<Json>(*stored);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& at = member_of(*parsed, "at");
  if (!at.is_number_integer()) return std::nullopt;
  // JSON can hold unsigned numbers above the signed limit, and converting one would turn it
  // negative.
  if (at.is_number_unsigned() && at.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  AsanaTriggerState state;
  state.at = at.get<std::int64_t>();
  if (member_of(*parsed, "sync").is_string()) state.sync = (*parsed)["sync"].get<std::string>();
  const Json& seen = member_of(*parsed, "seen");
  // Entries that aren't text are skipped. The order is kept, because asana_state_remember drops
  // from the front as the oldest.
  if (seen.is_array())
    for (const Json& s : seen)
      if (s.is_string()) state.seen.push_back(s.get<std::string>());
  return state;
}

// Returns true only for a key not seen before, and records it in the same step, so callers must
// ask once per candidate. A known key keeps its old place in the list.
bool asana_state_remember(AsanaTriggerState& state, const std::string& key) {
  if (std::find(state.seen.begin(), state.seen.end(), key) != state.seen.end()) return false;
  state.seen.push_back(key);
  // Normally one key goes, but a stored list longer than the limit is cut to size at once.
  if (state.seen.size() > kMostSeenKeys)
    state.seen.erase(state.seen.begin(),
                     state.seen.begin() + static_cast<std::ptrdiff_t>(state.seen.size() - kMostSeenKeys));
  return true;
}

// Counterpart of load_asana_trigger_state. An unset sync is written as null, which loading reads
// back as unset because it isn't text.
std::string asana_trigger_state_text(const AsanaTriggerState& state) {
  core::OrderedJson out = core::OrderedJson::object();
  out["at"] = state.at;
  out["seen"] = state.seen;
  out["sync"] = state.sync ? core::OrderedJson(*state.sync) : core::OrderedJson(nullptr);
  return out.dump();
}

// Only the wanted text is trimmed, and both sides are lowercased: " Launch " matches "Pre-launch
// checklist". A filter that is empty or just spaces lets all names through.
bool asana_name_filter(const Json& settings, const Json& item) {
  const std::string wanted = core::to_lower(core::trim(text_of(settings, "contains")));
  if (wanted.empty()) return true;
  return core::to_lower(text_of(item, "name")).find(wanted) != std::string::npos;
}

// The memory key includes the account, so connecting another one starts a separate memory.
// `account` is read for the key and then moved from; members are initialized in the order the
// class declares them, so memory_key_ has to be declared before account_.
AsanaMinePoll::AsanaMinePoll(MineVariant variant, Json settings, const std::string& trigger_key,
                             std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : variant_(variant),
      settings_(std::move(settings)),
      memory_key_("asana-mine/" + trigger_key + "/" + account.value_or("")),
      account_(std::move(account)),
      host_(std::move(host)) {}

// The floor at zero keeps a negative time from turning into a huge unsigned one.
std::optional<std::uint64_t> AsanaMinePoll::retry_at() {
  if (!waiting_) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(wait_until_, 0));
}

engine::TriggerItems AsanaMinePoll::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No Asana account is connected to this trigger.");
  // Times are signed from here on so they can be subtracted; a value too large for that is capped
  // instead of wrapping.
  const std::int64_t now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // During a pause the check fails with the same message and sends no request, so Asana isn't
  // asked again too early.
  if (waiting_ && now < wait_until_) return core::fail(core::ErrorKind::Other, wait_text_);
  waiting_ = false;
  engine::PipelineHost& host = *host_;
  // Shared exit for failures. With a wait it also starts a pause, which retry_at reports; without
  // one the next check may try right away.
  auto failed = [&](std::string message, std::optional<std::uint64_t> wait) -> engine::TriggerItems {
    core::diag("pipelines: ", fmt::format("Asana check failed: {}", message));
    if (wait) {
      // The upper limit is applied while the number is still unsigned, so the cast can't overflow;
      // the clamp then raises waits that are too short.
      const std::int64_t ms = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(std::min<std::uint64_t>(*wait, trackers::kLongestWaitMs)),
          trackers::kShortestWaitMs, trackers::kLongestWaitMs);
      waiting_ = true;
      // Capped at the largest time, since signed overflow would be undefined.
      wait_until_ = now > std::numeric_limits<std::int64_t>::max() - ms ? std::numeric_limits<std::int64_t>::max()
                                                                       : now + ms;
      wait_text_ = fmt::format("{} asked Talvick to slow down: {}", "Asana", message);
      return core::fail(core::ErrorKind::Other, wait_text_);
    }
    return core::fail(core::ErrorKind::Other, message);
  };

  auto workspace = asana_workspace_gid(host, *account_, settings_);
  if (!workspace) return failed(workspace.error().message, workspace.error().wait_ms);
  engine::Pairs pairs = mine_pairs(*workspace);
  // A memory out of reach fails the check: starting afresh would report everything again.
  auto stored = host.read_cursor_checked(memory_key_);
  if (!stored) return failed("Pipelines are unavailable.", std::nullopt);
  std::optional<AsanaTriggerState> loaded = load_asana_trigger_state(*stored);
  // Tells a first check from a later one whose seen list happens to be empty.
  const bool had_memory = loaded.has_value();
  AsanaTriggerState state = loaded.value_or(AsanaTriggerState{});
  // Only the assigned trigger can narrow the list by change time. A task comes due without being
  // modified, so the due trigger needs the full list each time. With state.at at 600,000 the bound
  // is 480,000.
  if (had_memory && variant_ == MineVariant::Assigned)
    pairs.emplace_back("modified_since", core::format_utc_ms(state.at - kOverlapMs));
  auto tasks = asana_list_tasks(host, *account_, pairs);
  // Leaving before the save keeps state.at at the last good check, so the next one covers the same
  // stretch again.
  if (!tasks) {
    std::optional<std::uint64_t> wait;
    if (tasks.error().kind == engine::ApiErrorKind::Wait) wait = tasks.error().wait_ms;
    return failed(tasks.error().message, wait);
  }

  std::vector<Json> items;
  const std::int64_t window = within_ms(settings_);
  const bool overdue = member_of(settings_, "overdue").is_boolean() && settings_["overdue"].get<bool>();
  for (const Json& task : *tasks) {
    const std::string gid = text_of(task, "gid");
    if (variant_ == MineVariant::Assigned) {
      // The order matters: remembering comes first, so a first check records the existing tasks
      // and reports none. Testing had_memory first would leave them unrecorded, and they could be
      // reported later as new.
      if (asana_state_remember(state, gid) && had_memory) items.push_back(asana_task_item(task, "assigned"));
      continue;
    }
    auto due = asana_due_ms(task);
    if (!due) continue;
    // With a 60 minute window at 10:00, a task due at 10:45 counts and one due at 11:30 doesn't
    // yet. A due time equal to now already falls on the overdue side, which counts only when that
    // setting is on.
    const bool counts = *due <= now ? overdue : *due - window <= now;
    if (!counts) continue;
    // The due time is part of the key, so moving the date lets the task be reported again. Tasks
    // that don't count yet are skipped before this step; remembering them early would silence them
    // once they come due. Unlike the assigned trigger, a first check does report here.
    if (!asana_state_remember(state, gid + "@" + std::to_string(*due))) continue;
    Json item = asana_task_item(task, "dueSoon");
    // Whole hours, rounded toward zero: 90 minutes ahead gives 1, 90 minutes overdue gives -1, and
    // 45 minutes either way gives 0.
    item["hoursUntilDue"] = (*due - now) / 3'600'000;
    items.push_back(std::move(item));
  }
  // Filtering comes after remembering, so a task hidden by its name is still noted, and changing
  // the filter later doesn't bring old tasks back.
  std::erase_if(items, [&](const Json& item) { return !asana_name_filter(settings_, item); });
  // Keeps the last ones in listing order: of 30 items the first 5 go. Those are already in the
  // seen list.
  if (items.size() > kMostItemsPerCheck)
    items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kMostItemsPerCheck));
  // Time and seen keys move forward together, and only after a successful listing. They are saved
  // before the items are returned, so the next check starts from what this one reported.
  state.at = now;
  host.save_trigger_position(memory_key_, asana_trigger_state_text(state));
  return items;
}

// Input present means the poll already found a task, and it passes through unchanged. A null input
// means no task was handed over, so a real one is fetched as a sample; the poll's memory is
// neither read nor written.
StepOutcome asana_mine_run(MineVariant variant, const registry::StepContext& context, const Json& settings,
                           const Json& input) {
  if (!input.is_null()) return StepOutput{input, {}};
  if (!context.account || context.account->empty())
    return StepFailed{registry::not_retryable("Connect this trigger to an Asana account's tasks.")};
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto workspace = asana_workspace_gid(host, *context.account, settings);
  if (!workspace) return StepFailed{std::move(workspace.error())};
  auto tasks = asana_list_tasks(host, *context.account, mine_pairs(*workspace));
  if (!tasks) return StepFailed{engine::step_error_from_api(std::move(tasks.error()))};
  // An empty list takes this branch for the assigned trigger as well, and ends in the "no open
  // tasks" failure. The code further down relies on that: it dereferences `latest` without a
  // check.
  if (variant == MineVariant::DueSoon || tasks->empty()) {
    const Json* earliest = nullptr;
    std::int64_t earliest_due = 0;
    for (const Json& t : *tasks)
      if (auto due = asana_due_ms(t); due && (!earliest || *due < earliest_due)) {
        earliest = &t;
        earliest_due = *due;
      }
    if (!earliest) return StepFailed{registry::not_retryable("You have no open tasks with these settings.")};
    Json item = asana_task_item(*earliest, "dueSoon");
    item["hoursUntilDue"] = (earliest_due - context.now_ms) / 3'600'000;
    return StepOutput{std::move(item), {}};
  }
  const Json* latest = nullptr;
  std::int64_t latest_at = 0;
  for (const Json& t : *tasks) {
    const std::int64_t created = core::parse_timestamp_ms(text_of(t, "created_at")).value_or(0);
    // Here the last of equal times wins. A task with no readable creation time counts as 0, so it
    // is chosen only if no task has a later one.
    if (!latest || created >= latest_at) {
      latest = &t;
      latest_at = created;
    }
  }
  return StepOutput{asana_task_item(*latest, "assigned"), {}};
}

// ---------------------------------------------------------------------------------------------
// Catalog

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using registry::Port;
using store::NodeKind;


Json workspace_property() {
  return {{"type", "string"},
          {"title", "Workspace"},
          {"description", "Listed from the connected Asana account. Projects and sections below come from it."},
          {"format", "asanaWorkspace"},
          {"maxLength", 40}};
}

// Values and labels are matched by position, so both come from the registry's lists in their given
// order.
Json every_property() {
  Json values = Json::array(), labels = Json::array();
  for (std::string_view v : registry::poll_interval_values()) values.push_back(v);
  for (std::string_view l : registry::poll_interval_labels()) labels.push_back(l);
  return {{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}};
}

// Builds both types so that their shared parts can't drift apart. The settings named here are the
// ones the poll reads: "contains" for both, "within" and "overdue" only for the due variant.
NodeType mine_type(MineVariant variant) {
  const bool due = variant == MineVariant::DueSoon;
  NodeType t = registry::new_node_type(due ? "asana.trigger.due_soon" : "asana.trigger.assigned_to_me",
                                       due ? "Task due soon (Asana)" : "Task assigned to me (Asana)",
                                       NodeKind::Trigger);
  t.description = due ? "Starts the pipeline when one of your open tasks is coming due, once per task (again if its "
                        "due date moves). Tasks due on a day without a time count as due at the start of that day "
                        "here."
                      : "Starts the pipeline when a task is assigned to you. The first check only notes the tasks "
                        "you already have.";
  t.category = "asana";
  t.icon = due ? "clock" : "task";
  t.summary = due ? "{within} min ahead" : "{workspaceName}";
  t.inputs = {Port{"account", "Asana", DataKind::Account}};
  t.outputs = {Port{"out", "The task", DataKind::Task}};
  t.keywords = due ? std::vector<std::string_view>{"asana", "due", "deadline", "overdue", "soon", "reminder", "trigger"}
                   : std::vector<std::string_view>{"asana", "assigned", "my tasks", "me", "task", "trigger"};
  t.suggest_next = due ? std::vector<std::string_view>{"local.notify.desktop", "logic.if"}
                       : std::vector<std::string_view>{"local.notify.desktop", "logic.if", "ai.summarize"};
  t.scopes = {"tasks:read"};
  registry::PollCost cost;
  cost.service = "Asana";
  cost.unit = "requests";
  cost.per_check = 1;
  cost.free_per_day = 216000;
  cost.per_minute = true;
  t.poll_cost = cost;
  Json contains = {{"type", "string"},
                   {"title", "Name contains"},
                   {"description", "Only tasks whose name has this text, in any case. Empty for all."},
                   {"maxLength", 200}};
  if (due) {
    // The choices are minutes kept as text, the form within_ms parses, and they pair with the
    // labels by position: "180" is "3 hours".
    Json within = {{"type", "string"},
                   {"title", "How long before it's due"},
                   {"description", "It runs once per task when its due time is this close. A task due on a day (no "
                                   "time) counts from the start of that day."},
                   {"enum", {"60", "180", "1440", "2880", "4320", "10080"}},
                   {"enumLabels", {"1 hour", "3 hours", "1 day", "2 days", "3 days", "1 week"}}};
    Json overdue = {{"type", "boolean"}, {"title", "Also tasks already overdue (once each)"}};
    t.config_schema = {{"type", "object"},
                       {"properties", {{"workspace", workspace_property()}, {"within", within}, {"overdue", overdue},
                                       {"contains", contains}, {"every", every_property()}}},
                       {"order", {"workspace", "within", "overdue", "contains", "every"}},
                       {"required", {"within", "every"}}};
    // The default window equals the fallback in within_ms, so a missing setting behaves like an
    // untouched one.
    t.default_config = {{"workspace", ""}, {"within", "1440"}, {"overdue", false}, {"contains", ""}, {"every", "30"}};
  } else {
    Json private_text = {{"type", "boolean"},
                         {"title", "Keep task text out of run history"},
                         {"description", "Run history keeps what each step did, without task descriptions and "
                                         "comments. Task names stay."}};
    t.config_schema = {{"type", "object"},
                       {"properties", {{"workspace", workspace_property()}, {"contains", contains},
                                       {"every", every_property()}, {"privateText", private_text}}},
                       {"order", {"workspace", "contains", "every", "privateText"}},
                       {"required", {"every"}}};
    t.default_config = {{"workspace", ""}, {"contains", ""}, {"every", "5"}, {"privateText", false}};
  }
  t.output_fields = task_fields();
  // Only items marked "dueSoon" get this value, so the assigned type doesn't offer it.
  if (due) t.output_fields.push_back(registry::output_field("hoursUntilDue", FieldKind::Number, "Hours until it's due", "20"));
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("asana", settings); }, true, false, {}};
  // `variant` is captured by value because the function is called long after mine_type has
  // returned.
  t.run_fn = [variant](const registry::StepContext& c, const Json& s, const Json& i) {
    return asana_mine_run(variant, c, s, i);
  };
  return t;
}

}  // namespace

std::vector<OutputField> task_fields() {
  // The joined link is a temporary string, and a plain view of it would dangle after this line;
  // the interned text stays valid for the fields that refer to it.
  const std::string_view url = registry::intern_text(core::endpoints()->asana + "/0/0/1208394857261934");
  using registry::output_field;
  return {output_field("gid", FieldKind::Text, "The task's ID", "1208394857261934"),
          output_field("name", FieldKind::Text, "The task's name", "Send the launch email"),
          output_field("notes", FieldKind::LongText, "The task's description", "Draft is in the shared folder", true),
          output_field("completed", FieldKind::YesNo, "It's done", "false"),
          output_field("completedAt", FieldKind::Time, "When it was completed", "2026-10-27T11:30:00Z", true),
          output_field("dueOn", FieldKind::Date, "The day it's due", "2026-10-30", true),
          output_field("dueAt", FieldKind::Time, "The time it's due, if it has one", "2026-10-30T15:00:00Z", true),
          output_field("due", FieldKind::Time, "Due: the time, else the day", "2026-10-30", true),
          registry::readable_when_field("When it's due, easy to read", "due"),
          output_field("assignee", FieldKind::Text, "Who it's assigned to", "Zir Ruru", true),
          output_field("assigneeGid", FieldKind::Text, "The assignee's ID", "1200000000000001", true),
          output_field("url", FieldKind::Link, "Opens the task in Asana", url),
          output_field("project", FieldKind::Text, "Its project", "Launch", true),
          output_field("projectGid", FieldKind::Text, "The project's ID", "1207000000000002", true),
          output_field("section", FieldKind::Text, "Its section in the project", "This week", true),
          output_field("parent", FieldKind::Text, "The task it's a subtask of", "Launch checklist", true),
          output_field("workspace", FieldKind::Text, "Its workspace", "Acme"),
          output_field("createdAt", FieldKind::Time, "When it was created", "2026-10-20T09:12:00Z"),
          output_field("modifiedAt", FieldKind::Time, "When it was last changed", "2026-10-26T17:40:00Z"),
          output_field("change", FieldKind::Text, "Why it came: new, completed, assigned…", "new")};
}

std::vector<NodeType> asana_mine_types() { return {mine_type(MineVariant::Assigned), mine_type(MineVariant::DueSoon)}; }

void add_asana_watchers(engine::TriggerWatchers& watchers) {
  add_asana_followup_watchers(watchers);
  add_asana_project_watchers(watchers);
  // The IDs must match those in mine_type. Each start creates its own AsanaMinePoll, so a pause on
  // one trigger doesn't hold up another, and start.key keeps their memories apart.
  for (auto [id, variant] : {std::pair{"asana.trigger.assigned_to_me", MineVariant::Assigned},
                             std::pair{"asana.trigger.due_soon", MineVariant::DueSoon}})
    watchers.add(id, [variant](const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<AsanaMinePoll>(variant, start.settings, start.key, start.account, start.host);
    });
}

}  // namespace talvick::pipelines::nodes::asana
