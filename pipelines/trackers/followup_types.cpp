/*
 * Builds the trigger types that a task tracker offers (quiet, past due and, where the tracker has
 * an ID for it, done) and runs their on-demand check. build_followup_trigger_types starts each
 * type with shell, collects settings in a SchemaParts, closes them with finish_with_every, then
 * adds output fields and binds the run and schedule functions. Those functions share ownership of
 * the tracker, so it lives as long as the types do. followup_check_now reads the settings declared
 * here, asks the tracker for items and returns one example output, either a single task or a list.
 * Setting keys and output names are plain strings repeated in both halves, so a rename has to be
 * made in each.
 */
#include "pipelines/trackers/followup_types.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::trackers {

namespace {

using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using registry::SchemaParts;
using registry::StepError;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// Milliseconds in a day, held in 64 bits because the 30-day product below, 2,592,000,000, does not
// fit a signed 32-bit integer.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kLookBackMs = 30 * kDayMs;

// The parameter dies when this returns, so the view has to point at the interned copy. Text built
// with fmt::format goes through here before it is stored as a view.
std::string_view keep(std::string text) { return registry::intern_text(std::move(text)); }

// The first character upper-cased by its full mapping ("ß" → "SS"), the rest unchanged.
std::string capitalize_first(std::string_view text) {
  // Empty text has no first character to decode, so it ends here.
  if (text.empty()) return {};
  auto [cp, len] = core::decode_utf8(text, 0);
  // A length of zero means no character could be decoded, and the text goes back unchanged.
  if (len == 0) return std::string(text);
  // Only the bytes of the first character go through ICU. The result may be longer than what it
  // replaces, which is why a new string is built instead of editing in place.
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(len)));
  first.toUpper();
  std::string out;
  first.toUTF8String(out);
  out.append(text.substr(len));
  return out;
}

// True as soon as a single task is chosen, even when its link is still empty;
// check_followup_target reports that empty link.
bool is_one(const Json& settings) { return followup_target(settings).one_task.has_value(); }

// Makes a setting appear only while another setting has the given value. A null schema becomes an
// object first, and any other non-object is returned untouched. Conditions already present under
// other keys stay, while one under the same key is replaced.
Json with_condition(Json schema, std::string_view key, std::string_view value) {
  if (schema.is_null()) schema = Json::object();
  if (!schema.is_object()) return schema;
  if (!schema.contains("x-showIf") || !schema["x-showIf"].is_object())
    schema["x-showIf"] = Json::object();
  schema["x-showIf"][std::string(key)] = value;
  return schema;
}

// Adds the tracker's own settings for choosing a place, in the order of scope.keys. A key without
// a schema or default is passed on with null for it, and a condition turns a null schema into an
// object that holds just x-showIf.
void add_scope_settings(SchemaParts& parts, const ScopeSettings& scope,
                        std::optional<std::pair<std::string_view, std::string_view>> condition) {
  for (const std::string& k : scope.keys) {
    // The contains test has to come before the lookup, because reading a missing key from a const
    // object is not allowed.
    Json schema = scope.properties.is_object() && scope.properties.contains(k)
                      ? scope.properties[k]
                      : Json(nullptr);
    Json def = scope.defaults.is_object() && scope.defaults.contains(k) ? scope.defaults[k]
                                                                        : Json(nullptr);
    if (condition) schema = with_condition(std::move(schema), condition->first, condition->second);
    registry::add_setting(parts, keep(k), std::move(schema), std::move(def));
  }
}


// The description passes through fmt::format, which halves braces: four in the source print as
// two, so users see {{count}}. The value "list" is what deliver_text and followup_check_now
// compare with; anything else means one run per task.
Json deliver_setting(std::string_view noun) {
  return {{"type", "string"},
          {"title", "Start"},
          {"description",
           fmt::format("Once per {}: one run each, to comment on it. Once per check: one run with "
                       "{{{{count}}}}, {{{{tasks}}}} and a ready-made {{{{summary}}}} to send.",
                       noun)},
          {"enum", {"each", "list"}},
          {"enumLabels", {fmt::format("Once per {}", noun), "Once per check, with a list"}}};
}

// Adds the two settings shared by the trigger types and moves the collected parts into the type.
// It must come after the other add_setting calls, since parts is used up here and "every" and
// "privateText" are meant to be last in the order.
void finish_with_every(NodeType& type, SchemaParts parts, std::uint32_t min_minutes,
                       std::string_view noun, const std::string& cost_text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kChoices{{
      {"15", "15 minutes"},
      {"30", "30 minutes"},
      {"60", "1 hour"},
      {"120", "2 hours"},
      {"240", "4 hours"},
      {"720", "12 hours"},
      {"1440", "1 day"},
  }};
  Json values = Json::array();
  Json labels = Json::array();
  for (auto [value, label] : kChoices) {
    std::uint32_t n = 0;
    std::from_chars(value.data(), value.data() + value.size(), n);
    // Drops choices that are more frequent than the tracker allows. With a minimum of 120, the
    // list starts at "120" and keeps "240", "720" and "1440".
    if (n < min_minutes) continue;
    values.push_back(value);
    labels.push_back(label);
  }
  // The default is one hour when that choice survived the filter, otherwise the shortest one left.
  // A minimum of 120 gives "120", while a minimum of 15 still gives "60". "1440" stands only when
  // the filter left nothing.
  std::string def = "1440";
  if (std::find(values.begin(), values.end(), Json("60")) != values.end()) def = "60";
  else if (!values.empty()) def = values[0].get<std::string>();
  registry::add_setting(parts, "every",
                        {{"type", "string"},
                         {"title", "Check every"},
                         {"description", "How often Talvick looks. " + cost_text},
                         {"enum", values},
                         {"enumLabels", labels}},
                        def);
  registry::add_setting(
      parts, "privateText",
      {{"type", "boolean"},
       {"title", fmt::format("Keep {} text out of run history", noun)},
       {"description",
        fmt::format("Run history keeps what each step did, without {} text. Names stay.", noun)}},
      false);
  // The order is written out as its own array so that the form can follow the sequence of the
  // add_setting calls instead of the key order of the properties object.
  Json order = Json::array();
  for (std::string_view k : parts.order) order.push_back(k);
  type.config_schema = {{"type", "object"},
                        {"properties", std::move(parts.properties)},
                        {"required", {"every"}},
                        {"order", std::move(order)}};
  type.default_config = std::move(parts.defaults);
}

// Lists what a run of the given kind puts out, with example values. Fields common to the kinds
// come first, then those of one kind. Quiet returns early because it has no list delivery, so
// count, tasks and summary belong to the other two.
std::vector<OutputField> output_fields(const FollowupTrackerTexts& texts, FollowupKind kind) {
  const auto& ex = texts.examples;
  std::vector<OutputField> f;
  auto add = [&](std::string_view name, FieldKind k, std::string about, std::string_view example,
                 bool empty) {
    f.push_back(registry::output_field(name, k, keep(std::move(about)), example, empty));
  };
  add("id", FieldKind::Text, fmt::format("The {}'s ID", texts.noun), ex.first_id, false);
  // Trackers without readable keys leave this field out entirely instead of offering an empty one.
  if (ex.first_key) add("key", FieldKind::Text, fmt::format("The {}'s key", texts.noun), *ex.first_key, false);
  add("title", FieldKind::Text, fmt::format("The {}'s name", texts.noun), "Send the launch email", false);
  add("link", FieldKind::Link, fmt::format("Opens the {}", texts.noun), ex.first_link, false);
  add("project", FieldKind::Text, fmt::format("Its {}", texts.scope_noun), ex.project, false);
  add("status", FieldKind::Text, "Its status, list or section", ex.status, true);
  add("assignee", FieldKind::Text, "Who it's assigned to (the first person)", "Zir Ruru", true);
  add("assignees", FieldKind::List, "Everyone it's assigned to", "Zir Ruru, Vu Zura", false);
  const std::string_view due_example =
      kind == FollowupKind::Quiet ? "2026-10-30" : kind == FollowupKind::PastDue ? "2026-10-25" : "2026-10-28";
  add("due", FieldKind::Time, "When it's due: a day, or a time", due_example, true);
  f.push_back(registry::readable_when_field("When it's due, easy to read", "due"));
  add("change", FieldKind::Text, "Why it came: quiet, pastDue or done",
      kind == FollowupKind::Quiet ? "quiet" : kind == FollowupKind::PastDue ? "pastDue" : "done", false);
  if (kind == FollowupKind::Quiet) {
    add("lastCommentAt", FieldKind::Time, "When the last comment that counts was written (empty: none)",
        "2026-10-24T09:00:00Z", true);
    add("lastCommentBy", FieldKind::Text, "Who wrote it", "Vu Zura", true);
    add("quietDays", FieldKind::Number, "Whole days without a new comment", "3", false);
    return f;
  }
  if (kind == FollowupKind::PastDue) {
    add("overdueDays", FieldKind::Number, "Whole days past due", "2", true);
  } else {
    add("doneAt", FieldKind::Time, "When it was done", "2026-10-27T11:30:00Z", true);
    add("cancelled", FieldKind::YesNo, "Closed as cancelled rather than done", "false", true);
  }
  const bool past = kind == FollowupKind::PastDue;
  Json items = Json::array();
  // Two sample tasks for the list form. The past-due numbers agree with the calculation in
  // followup_check_now for a check on 2026-10-27: a task due on 2026-10-25 is 2 days over, and one
  // due on 2026-10-26 is 1 day over.
  for (int i = 0; i < 2; ++i) {
    Json o = {{"id", i == 0 ? ex.first_id : ex.second_id},
              {"title", i == 0 ? "Send the launch email" : "Book the venue"},
              {"link", i == 0 ? ex.first_link : ex.second_link},
              {"assignee", i == 0 ? "Zir Ruru" : "Vu Zura"},
              {"due", past ? (i == 0 ? "2026-10-25" : "2026-10-26") : "2026-10-28"},
              {"change", past ? "pastDue" : "done"}};
    // Both example keys are needed, so that the two sample tasks have the same shape.
    if (ex.first_key && ex.second_key) o["key"] = i == 0 ? *ex.first_key : *ex.second_key;
    if (past) o["overdueDays"] = i == 0 ? 2 : 1;
    else o["doneAt"] = "2026-10-27T11:30:00Z";
    items.push_back(std::move(o));
  }
  add("count", FieldKind::Number, "How many tasks the list has (once per check)", "2", true);
  add("tasks", FieldKind::List, "The tasks, each with the fields above", "2 tasks", true);
  // Replaces the short example of the field just added with the real JSON. It relies on "tasks"
  // being the last element, so nothing may be added between these two lines.
  f.back().sample = keep(items.dump());
  // The sample summary comes from the same function that builds a real list, so its wording
  // follows any change made there.
  Json list = followup_list_item(items, past ? "overdue" : "done");
  add("summary", FieldKind::LongText, "The list as ready-made text",
      keep(list.value("summary", std::string())), true);
  return f;
}

// Describes how runs are delivered, for the how-it-works sentence. A missing "deliver", or any
// value other than "list", reads as one run per task.
std::string deliver_text(const Json& settings, std::size_t max_open) {
  const bool list = settings.is_object() && settings.contains("deliver") && settings["deliver"] == "list";
  // These literals are passed to fmt::format as an argument, not as the format string, so their
  // double braces come out as written, unlike those in deliver_setting.
  std::string part = list ? "one run per check lists them all ({{count}}, {{tasks}}, {{summary}})"
                          : "at most 25 runs a check, the oldest first; the rest come at the next check";
  return fmt::format("{}; a project, list or sprint with more than {} open ones fails the check and "
                     "nothing starts",
                     part, max_open);
}

// The pointer refers into pipeline.nodes and is valid only while that vector is unchanged. Null
// means no node has the ID, and the callers then give no explanation text.
const store::Node* find_node(const store::Workflow& pipeline, std::string_view id) {
  for (const store::Node& n : pipeline.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

// Sets what the trigger types have in common: one account input, one task output, category, icon
// and poll cost. Settings, output fields and functions are still to be added by the caller.
NodeType shell(const FollowupTrackerTexts& texts, std::string_view type_id, std::string title,
               std::string description) {
  NodeType t = registry::new_node_type(type_id, keep(std::move(title)), store::NodeKind::Trigger);
  t.description = keep(std::move(description));
  t.category = texts.service_key;
  t.icon = "task";
  t.inputs = {{"account", texts.display_name, registry::DataKind::Account}};
  t.outputs = {{"out", "The task", registry::DataKind::Task}};
  t.suggest_next = {"local.notify.desktop", "logic.if"};
  t.poll_cost = texts.poll_cost;
  return t;
}

// The family's shortened check period of the window tests' set-up, when it has one:
// read_every_minutes_of gives it for any valid "every", and the minutes themselves otherwise.
std::optional<std::uint64_t> shortened_check_period(std::string_view family) {
  // One minute is normally 60,000 ms, so any other valid answer to "1" reveals a shortened period.
  const auto period = registry::read_every_minutes_of(family, Json{{"every", "1"}});
  if (period && *period != 60'000) return period;
  return std::nullopt;
}

// Connects a finished type to its tracker. The lambdas capture by value, because they run long
// after the building function has returned.
void bind(NodeType& t, std::shared_ptr<const FollowupTracker> tracker, FollowupKind kind) {
  const std::uint32_t min_minutes = tracker->min_check_minutes();
  const std::string family(tracker->service_key());
  t.run_fn = [tracker, kind](const registry::StepContext& context, const Json& settings,
                             const Json& input) {
    return followup_check_now(*tracker, kind, context, settings, input);
  };
  registry::CheckSchedule schedule;
  schedule.interval = [min_minutes, family](const Json& settings) {
    // The setting is validated first, and a shortened period replaces only a valid one. An
    // unreadable "every" therefore still gives no period, even under a shortened set-up.
    auto period = followup_check_period(settings, min_minutes);
    if (period)
      if (auto shortened = shortened_check_period(family)) return shortened;
    return period;
  };
  schedule.checks_outside_service = true;
  schedule.also_told_at_once = false;
  t.check_schedule = std::move(schedule);
}

}  // namespace

// The schema alone, without a condition, so that the quiet type can wrap it in with_condition
// while the others use it as it is.
Json only_mine_setting(std::string_view noun) {
  return {{"type", "boolean"},
          {"title", fmt::format("Only {}s assigned to me", noun)},
          {"description", fmt::format("On: only {}s assigned to this account's own user (one of "
                                      "their assignees, where there are several). Off: everyone's.",
                                      noun)}};
}

// Chooses by the first byte against lower-case vowels: "issue" gives "an issue" and "task" gives
// "a task".
std::string with_article(std::string_view word) {
  const bool vowel = !word.empty() && std::string_view("aeiou").find(word[0]) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", word);
}

// Turns "every" into milliseconds, or nothing when it is missing, not a string or not a whole
// number. Surrounding space and one leading plus are accepted. With a minimum of 15, "5" is raised
// to 15 minutes, or 900,000 ms, and "2000" is lowered to 1440 minutes, or 86,400,000 ms.
std::optional<std::uint64_t> followup_check_period(const Json& settings, std::uint32_t min_minutes) {
  std::string_view text;
  if (settings.is_object() && settings.contains("every") && settings["every"].is_string())
    text = core::trim(settings["every"].get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  // from_chars would stop quietly at the first other character, so "60m" is refused here. The
  // empty test catches a lone "+".
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t minutes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // Digits alone can still be too large for 32 bits: "4294967296" ends here instead of wrapping
  // round to zero.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The lower bound is itself capped at 1440, because std::clamp is undefined when its lower bound
  // exceeds the upper one.
  minutes = std::clamp<std::uint32_t>(minutes, std::min<std::uint32_t>(min_minutes, 1440), 1440);
  return std::uint64_t{minutes} * 60'000;
}

// Returns the problems to show the user, and an empty vector means none. Only a chosen single task
// with an empty link is reported; the form of the link is not examined here.
std::vector<std::string> check_followup_target(const Json& settings) {
  auto target = followup_target(settings);
  if (target.one_task && target.one_task->empty())
    return {"Paste the link of the one to watch, or set Watch to every open one"};
  return {};
}

// Returns two types, or three when the tracker has an ID for the done type. The limits are read
// from the tracker once, here, and copied into the descriptions and lambdas, so a later change in
// the tracker would not show in them.
std::vector<NodeType> build_followup_trigger_types(std::shared_ptr<const FollowupTracker> tracker,
                                                   const FollowupTrackerTexts& texts,
                                                   const ScopeSettings& scope) {
  const std::string noun(texts.noun);
  const std::string a_noun = with_article(texts.noun);
  const std::string a_scope = with_article(texts.scope_noun);
  const std::string capital = capitalize_first(texts.noun);
  const std::size_t max_open = tracker->max_open_items();
  const std::uint32_t min_minutes = tracker->min_check_minutes();
  std::vector<NodeType> types;

  {
    // Quiet is the one type that can watch a single task. Its "target" setting decides which of
    // the others are shown: the link for "one", the place and onlyMine for "scope".
    NodeType t = shell(
        texts, texts.quiet_type_id, fmt::format("No update for a while ({})", texts.display_name),
        fmt::format("Starts the pipeline when {} has had no new comment for a while, once per quiet "
                    "stretch: only a new comment (not Talvick's own) lets it start again. Watches "
                    "one {}, or every open one in {} (up to {}). Done {}s are skipped.",
                    a_noun, noun, a_scope, max_open, noun));
    SchemaParts p;
    registry::add_setting(
        p, "target",
        {{"type", "string"},
         {"title", "Watch"},
         {"description", fmt::format("One {0}: paste its link below. Every open {0}: the ones in the "
                                     "place you choose below.",
                                     noun)},
         {"enum", {"scope", "one"}},
         {"enumLabels", {fmt::format("Every open {}", noun), fmt::format("One {}", noun)}}},
        "scope");
    // This is marked x-required and not listed in the schema's required array, since it matters
    // only while "target" is "one". check_followup_target covers the empty case.
    registry::add_setting(p, "task",
                          {{"type", "string"},
                           {"title", capital},
                           {"description", fmt::format("The {}'s link, or its key or ID.", noun)},
                           {"maxLength", 300},
                           {"x-showIf", {{"target", "one"}}},
                           {"x-required", true}},
                          "");
    add_scope_settings(p, scope, std::pair<std::string_view, std::string_view>{"target", "scope"});
    // Hiding this setting does not clear its stored value, so followup_check_now also ignores it
    // when a single task is watched.
    registry::add_setting(p, "onlyMine", with_condition(only_mine_setting(noun), "target", "scope"),
                          false);
    // The values are hours kept as strings: "72", the default, is 3 days and "336" is 2 weeks.
    registry::add_setting(
        p, "quietFor",
        {{"type", "string"},
         {"title", "No new comment for"},
         {"description", fmt::format("Counted from the last comment, or from when the {} was made if "
                                     "it has none. Talvick's own comments don't count.",
                                     noun)},
         {"enum", {"24", "48", "72", "120", "168", "336"}},
         {"enumLabels", {"1 day", "2 days", "3 days", "5 days", "1 week", "2 weeks"}}},
        "72");
    registry::add_setting(
        p, "onlyAssignee",
        {{"type", "boolean"},
         {"title", "Only count comments from the assignee"},
         {"description", fmt::format("Off: anyone's comment is an update. On: only comments by "
                                     "someone the {} is assigned to.",
                                     noun)}},
        false);
    finish_with_every(t, std::move(p), min_minutes, noun,
                      fmt::format("Each check reads every watched {}'s latest comment, so a big {} "
                                  "means more calls to {}.",
                                  noun, texts.scope_noun, texts.display_name));
    t.keywords = {texts.service_key, texts.noun, "quiet", "no update", "stale",
                  "nudge", "follow up", "remind", "comment"};
    t.output_fields = output_fields(texts, FollowupKind::Quiet);
    t.check_fn = check_followup_target;
    t.how_it_works_fn = [max_open](const store::Workflow& pipeline,
                                   std::string_view id) -> std::optional<std::string> {
      const store::Node* node = find_node(pipeline, id);
      if (!node) return std::nullopt;
      // A single watched task has no limit on open items, so the sentence about runs per check and
      // the maximum is used only for a whole place.
      return fmt::format("starts once per quiet stretch: after a run, only a new comment that "
                         "Talvick didn't post starts a new stretch, so it doesn't repeat every "
                         "check; done ones are skipped; {}",
                         is_one(node->config) ? std::string("watches the one in its link")
                                              : deliver_text(node->config, max_open));
    };
    bind(t, tracker, FollowupKind::Quiet);
    types.push_back(std::move(t));
  }
  {
    // Past due has no "target" choice, so its place settings are added without a condition and it
    // needs no check_fn.
    NodeType t = shell(texts, texts.past_due_type_id, fmt::format("Past due ({})", texts.display_name),
                       fmt::format("Starts the pipeline when the due date of an open {} in {} has "
                                   "passed: once per {} and due date, or one list on every check. A "
                                   "date with no time is past due from the start of the next day. "
                                   "Talvick never changes due dates.",
                                   noun, a_scope, noun));
    SchemaParts p;
    add_scope_settings(p, scope, std::nullopt);
    registry::add_setting(p, "onlyMine", only_mine_setting(noun), false);
    registry::add_setting(p, "deliver", deliver_setting(noun), "each");
    finish_with_every(t, std::move(p), min_minutes, noun,
                      fmt::format("Each check reads the open {}s in the {} and their due dates.", noun,
                                  texts.scope_noun));
    t.keywords = {texts.service_key, texts.noun, "overdue", "late", "past due", "deadline", "due date"};
    t.output_fields = output_fields(texts, FollowupKind::PastDue);
    t.how_it_works_fn = [max_open](const store::Workflow& pipeline,
                                   std::string_view id) -> std::optional<std::string> {
      const store::Node* node = find_node(pipeline, id);
      if (!node) return std::nullopt;
      return fmt::format("starts once per open one and due date (a new due date counts again); a "
                         "date with no time is past due from the start of the next day; Talvick "
                         "never changes due dates; {}",
                         deliver_text(node->config, max_open));
    };
    bind(t, tracker, FollowupKind::PastDue);
    types.push_back(std::move(t));
  }
  // A tracker that gives no ID for this type simply doesn't offer it; the other two don't depend
  // on it.
  if (texts.done_type_id) {
    NodeType t = shell(texts, *texts.done_type_id,
                       fmt::format("{} done ({})", capital, texts.display_name),
                       fmt::format("Starts the pipeline when {} in {} is done: once per {}, or one "
                                   "list per check. The first check starts from now; {}s done "
                                   "before aren't reported.",
                                   a_noun, a_scope, noun, noun));
    SchemaParts p;
    add_scope_settings(p, scope, std::nullopt);
    registry::add_setting(p, "onlyMine", only_mine_setting(noun), false);
    registry::add_setting(p, "deliver", deliver_setting(noun), "each");
    // Takes effect in followup_check_now, where cancelled items are dropped before the newest one
    // is chosen.
    registry::add_setting(
        p, "leaveOutCancelled",
        {{"type", "boolean"},
         {"title", fmt::format("Leave out cancelled {}s", noun)},
         {"description", "Off: they come too, with {{cancelled}} true. Only some tools mark them."}},
        false);
    finish_with_every(t, std::move(p), min_minutes, noun,
                      fmt::format("Each check reads the {}s in the {} done since the last one.", noun,
                                  texts.scope_noun));
    t.keywords = {texts.service_key, texts.noun, "done", "completed", "finished", "closed"};
    t.output_fields = output_fields(texts, FollowupKind::Done);
    t.how_it_works_fn = [max_open](const store::Workflow& pipeline,
                                   std::string_view id) -> std::optional<std::string> {
      const store::Node* node = find_node(pipeline, id);
      if (!node) return std::nullopt;
      return fmt::format("the first check starts from now: ones done before aren't reported; {}",
                         deliver_text(node->config, max_open));
    };
    bind(t, tracker, FollowupKind::Done);
    types.push_back(std::move(t));
  }
  return types;
}

// Produces one output straight away from the tracker's present state, without looking at what
// earlier checks reported. It either fails with a message for the user or returns exactly one
// object, whichever kind is asked for.
StepOutcome followup_check_now(const FollowupTracker& tracker, FollowupKind kind,
                               const registry::StepContext& context, const Json& settings,
                               const Json& input) {
  // A run that already carries input passes it on unchanged and never contacts the tracker, so the
  // account is not needed either.
  if (!input.is_null()) return StepOutput{input, {}};
  if (!context.account)
    return StepFailed{registry::not_retryable(
        fmt::format("Connect this trigger to your {} account.", tracker.display_name()))};
  PipelineHost& host = engine::pipeline_host(context);
  const std::string& account = *context.account;
  const std::int64_t now = context.now_ms;
  const bool list = settings.is_object() && settings.contains("deliver") && settings["deliver"] == "list";
  // Counts a setting as on only when it is the boolean true. A missing key, or the string "true",
  // is off.
  auto flag = [&](const char* key) {
    return settings.is_object() && settings.contains(key) && settings[key] == true;
  };
  std::optional<std::string> own_user;
  // Asking the tracker who the account's user is costs a call, so it is made only when the filter
  // applies. A single task named by its link is watched whoever has it.
  if (flag("onlyMine") && !followup_target(settings).one_task) {
    auto own = tracker.own_account_id(host, account);
    if (!own) return StepFailed{engine::step_error_from_api(std::move(own.error()))};
    own_user = std::move(*own);
  }
  std::vector<Json> out;
  if (kind == FollowupKind::Done) {
    auto listed = tracker.done_since(host, account, settings, now - kLookBackMs);
    if (!listed) return StepFailed{engine::step_error_from_api(std::move(listed.error()))};
    const bool leave_out = flag("leaveOutCancelled");
    std::vector<FollowedItem> kept;
    for (FollowedItem& item : *listed) {
      // Keeps items that are done or cancelled and have a closing time. The sort below
      // dereferences done_at, so dropping those without one here is required, not just tidy.
      if ((!item.done && !item.cancelled) || !item.done_at || (item.cancelled && leave_out)) continue;
      if (own_user && std::none_of(item.assignees.begin(), item.assignees.end(),
                                   [&](const TrackerPerson& p) { return p.id == *own_user; }))
        continue;
      kept.push_back(std::move(item));
    }
    if (kept.empty())
      return StepFailed{registry::not_retryable("No task here was done in the last 30 days.")};
    // Newest first, so kept[0] is the latest one done. Items closed at the same moment keep the
    // tracker's order.
    std::stable_sort(kept.begin(), kept.end(), [](const FollowedItem& a, const FollowedItem& b) {
      return *a.done_at > *b.done_at;
    });
    out.push_back(list ? followup_list_item(done_item_jsons(kept), "done") : done_item_json(kept[0]));
  } else {
    auto items = followup_items_to_watch(tracker, host, account, settings, own_user);
    if (!items) return StepFailed{std::move(items.error())};
    if (kind == FollowupKind::Quiet) {
      // This must stay ahead of front(), which is undefined on an empty vector.
      if (items->empty()) return StepFailed{registry::not_retryable("No open task here yet.")};
      const FollowedItem* newest = &items->front();
      // Picks the most recently created task; with equal times the later one in the list wins. The
      // quietFor setting is not consulted, so the output may show a task that has not yet been
      // quiet that long.
      for (const FollowedItem& item : *items)
        if (item.created_at >= newest->created_at) newest = &item;
      // The IDs of Talvick's own comments are handed to the search so that its own posts don't
      // count as an update.
      auto own_ids = read_own_comment_ids(host, tracker.service_key(), account);
      auto comment = last_counted_comment(tracker, host, account, *newest, own_ids, flag("onlyAssignee"), now);
      if (!comment) return StepFailed{engine::step_error_from_api(std::move(comment.error()))};
      out.push_back(quiet_output(*newest, *comment, now));
    } else {
      Json objects = Json::array();
      std::optional<std::int64_t> latest;
      Json latest_object;
      for (const FollowedItem& item : *items) {
        // The empty alternative means the task has no due date, so it can't be past due.
        if (std::holds_alternative<std::monostate>(item.due)) continue;
        const std::int64_t m = due_moment(item.due);
        // A task counts from the exact moment it falls due, since only an earlier time is skipped.
        if (now < m) continue;
        Json o = followup_item_json(item, "pastDue");
        // A due value held as a string is a day without a time, whose moment is the start of the
        // next day. Going back one day counts from the start of the due day: due 2026-10-25 and
        // checked on 2026-10-27 at 09:00 gives 2 days and 9 hours, so 2. A due value with a time
        // counts from that time and gives 0 during the first 24 hours.
        const std::int64_t start = std::holds_alternative<std::string>(item.due) ? m - kDayMs : m;
        o["overdueDays"] = now > start ? (now - start) / kDayMs : 0;
        // Remembers the task that fell due most recently, and the first one wins a tie. The object
        // is copied here because the next step moves it into the list.
        if (!latest || m > *latest) {
          latest = m;
          latest_object = o;
        }
        objects.push_back(std::move(o));
      }
      // latest_object is still null when nothing matched, so this return also keeps a null from
      // being sent as a task.
      if (objects.empty())
        return StepFailed{registry::not_retryable("No open task here is past due.")};
      out.push_back(list ? followup_list_item(objects, "overdue") : latest_object);
    }
  }
  // Each path that gets here has pushed exactly one object, so front() exists. The extras are
  // added to the vector in place, so this has to come before the move.
  add_tracker_extras(tracker, settings, out);
  return StepOutput{std::move(out.front()), {}};
}

}  // namespace talvick::pipelines::trackers
