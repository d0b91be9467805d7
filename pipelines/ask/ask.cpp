/*
 * Turns stored pipelines into JSON for a language model and puts a fixed instruction text in front
 * of it. Both ask_pipeline_context and ask_pipelines_overview copy their rows out of the store
 * under its lock, let the lock go, and then describe pipelines through ask_step_explanations. That
 * function walks a workflow's nodes and, for steps whose type the registry knows, checks their
 * placeholders with fields_not_handed_on against one FieldFlow built for the workflow. The
 * instruction texts refer to the JSON by key name, so keys and texts have to change together.
 */
#include "pipelines/ask/ask.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <set>

#include "core/text.h"
#include "pipelines/engine/fields_in.h"
#include "pipelines/engine/run_data.h"
#include "pipelines/planner/text.h"
#include "pipelines/service/readiness.h"
#include "pipelines/store/run_history.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::ask {
namespace {

using planner::cut_text;
using registry::NodeType;
using store::NodeKind;

// The quoted names are keys that ask_step_explanations and ask_pipeline_context write, such as
// "cantRunBecause" and "switchedOffBecause", and SLOW is the word level_word gives for a stall.
// Renaming one of them in the code leaves its rule here pointing at nothing.
constexpr std::string_view kFocusedInstructions =
    "You are Talvick's helper for ONE automation pipeline, described in the data below. A pipeline "
    "is a chain of steps: a trigger that starts it, then actions, local AI steps and logic. Steps "
    "that send or change something can ask first (Approvals).\n"
    "Rules:\n"
    "- \"This\", \"it\" and \"this pipeline\" always mean this pipeline, never Talvick or pipelines "
    "in general.\n"
    "- Answer from the data: its steps in order, their settings, whether it's on, what blocks it, "
    "its recent runs and its console (oldest first, newest last). Name the actual steps.\n"
    "- \"cantRunBecause\" lists what stops it from being switched on: when it isn't empty, that's a "
    "problem to report first, with its fix, even if the console is empty.\n"
    "- A step's \"fieldsNotHandedOn\" lists {{fields}} its settings use that nothing hands on: they "
    "come out empty. The fix: use a field the step before hands on, or the trigger's as "
    "{{trigger.name}}. Report it as a problem.\n"
    "- A trigger's \"writesWhereItWatches\" names steps after it that write to the place it "
    "watches, with the same account: what they write may start the pipeline again, for ever. Warn "
    "about it, with the fix: point one of them somewhere else, or filter out what the pipeline "
    "writes. Talvick switches off a pipeline that keeps starting itself; \"switchedOffBecause\" "
    "says when it did. Comments Talvick posts never start a comment trigger.\n"
    "- For problems, read the console and the runs: say what went wrong, the likely cause, and the "
    "fix in Talvick (a setting, an account, Allow access, Accounts, switching it on). Waits, "
    "\"nothing new\" and approvals are normal. If nothing is wrong, say so. A failed run doesn't "
    "switch a pipeline off: \"switch\" says whether it's on, and it tries again at its next check.\n"
    "- \"Run now\" runs it once even while it's off, so an off pipeline can have runs; \"off\" only "
    "means its trigger doesn't start it by itself.\n"
    "- A run waiting for approval goes on when the user approves it in Approvals (or stops if they "
    "turn it down); that's the step doing its job, not a problem.\n"
    "- A trigger with \"checks\" looks at the service at that interval. Its first check after it's "
    "switched on (or its settings change) only notes a starting point and reports nothing, so "
    "\"nothing new\" then is expected. Something that happened before that first check is never "
    "reported, not at a later check either: only changes after it start the pipeline. To try it, "
    "use Test this node, or make a new change and wait for the next check. A new event can take up "
    "to one interval to show up.\n"
    "- A step's \"howItWorksHere\" says how it behaves in this pipeline; where it differs from the "
    "rule above, it wins.\n"
    "- A step with \"costs\" is charged to the user's own cloud or developer account (or uses its "
    "free quota). Say so when asked about costs; checking less often costs less.\n"
    "- SLOW means a step has been running 30 s or more. On a Delay step that waits at least that "
    "long it's expected, not a problem.\n"
    "- Say things in plain words; don't quote the data's JSON, keys or true/false.\n"
    "- Suggestions should use steps from the step list, in plain words.\n"
    "- Be brief and concrete: a short answer, then at most a few bullet points.\n"
    "- You never change the pipeline yourself.";

// Has no rules for a console or a list of recent runs, since the overview JSON carries neither,
// only a "lastRun" for each pipeline. The rule about "open" relies on the flag that
// ask_pipelines_overview passes down.
constexpr std::string_view kOverviewInstructions =
    "You are Talvick's helper for pipelines. A pipeline is a chain of steps on a canvas: a trigger "
    "that starts it (a new email, a schedule, a file in a folder), then actions, local AI steps and "
    "logic. Steps that use a service need an account, wired as provider, account and service nodes "
    "on the canvas. A pipeline starts by itself only when it is switched on (\"Run now\" runs it "
    "once anyway). A trigger that checks a service reports nothing at its first check, which only "
    "notes a starting point. Steps with \"costs\" are charged to the user's own account. Steps that "
    "send or change something can ask first (Approvals), and Practice mode logs instead of doing "
    "it.\n"
    "Rules:\n"
    "- Answer from the pipelines data below and name the actual pipelines and steps.\n"
    "- The pipeline with \"open\": true is the one on the user's screen, and \"this pipeline\" means "
    "it.\n"
    "- Suggestions for a pipeline use steps from the step list, in plain words.\n"
    "- Be brief and concrete: a short answer, then at most a few bullet points.\n"
    "- To build a new pipeline, tell the user to choose \"Help me create a pipeline\" here or to "
    "type what they want in the canvas's step picker.\n"
    "- Only mention steps that exist in the step list; if nothing fits, say so and suggest HTTP "
    "request or a custom step.\n"
    "- You never change pipelines yourself.";

// Decides what the model may suggest as a step. Accounts, providers, services, notes and groups
// are parts of the canvas, not steps, so they fail the kind test even when they aren't hidden.
bool offered(const NodeType& t) {
  return !t.hidden && (t.kind == NodeKind::Trigger || t.kind == NodeKind::Action ||
                       t.kind == NodeKind::Ai || t.kind == NodeKind::Logic ||
                       t.kind == NodeKind::Approval);
}

// These words appear in the console lines the model reads. Stall becomes "SLOW" because the
// focused instructions explain that word.
std::string_view level_word(engine::ConsoleLevel level) {
  switch (level) {
    case engine::ConsoleLevel::Info: return "INFO";
    case engine::ConsoleLevel::Ok: return "OK";
    case engine::ConsoleLevel::Wait: return "WAIT";
    case engine::ConsoleLevel::Approval: return "APPROVAL";
    case engine::ConsoleLevel::Stall: return "SLOW";
    case engine::ConsoleLevel::Error: return "ERROR";
  }
  // Reached only by a value outside the cases above. With no default in the switch, a compiler
  // that warns about unhandled enumerators can point to a level added later.
  return "INFO";
}

// Returns a pointer into the type's own schema, so it is good only while that type lives. Null
// covers both a schema without a "properties" object and a key the schema doesn't describe.
const Json* property(const NodeType& type, const std::string& key) {
  const Json& s = type.config_schema;
  if (!s.is_object() || !s.contains("properties") || !s["properties"].is_object()) return nullptr;
  const Json& props = s["properties"];
  auto it = props.find(key);
  return it == props.end() ? nullptr : &*it;
}

// Reduces settings to what is worth reading: numbers and booleans as they are, strings cut to 80,
// arrays as a count. With the title "Folder" for folder, {"folder": "~/In", "list": [1, 2, 3]}
// becomes {"Folder": "~/In", "list": "3 items"}. The type may be null, and then the raw keys stay.
Json settings_summary(const NodeType* type, const Json& settings) {
  Json out = Json::object();
  for (const auto& [key, value] : settings.items()) {
    // Compared with the raw key, before a title can replace it, so these settings stay out of the
    // summary whatever their schema calls them.
    if (key == "code" || key == "privateText" || key == "retries" || key == "logText") continue;
    Json shown;
    if (value.is_boolean() || value.is_number()) {
      shown = value;
    } else if (value.is_string()) {
      // Trimming is only for the test: a string of spaces counts as not filled in, while a string
      // that is kept is shown with its own spacing.
      if (planner::trim_text(value.get_ref<const std::string&>()).empty()) continue;
      shown = cut_text(value.get_ref<const std::string&>(), 80);
    } else if (value.is_array()) {
      // An empty list is left out like a blank string, so "0 items" doesn't appear.
      if (value.empty()) continue;
      shown = fmt::format("{} items", value.size());
    } else {
      // Nulls and nested objects are dropped whole; nothing inside an object is shown.
      continue;
    }
    // The schema's title is what the model should say to the user. The key stands in when the type
    // is unknown or the title is missing or not a string.
    std::string name = key;
    if (type)
      if (const Json* p = property(*type, key); p && p->is_object() && p->contains("title") &&
                                                 (*p)["title"].is_string())
        name = (*p)["title"].get<std::string>();
    out[cut_text(name, 80)] = std::move(shown);
  }
  return out;
}

// False and 0 count as values, because a user can choose them. The loop check depends on the rest:
// two steps that both leave "folder" blank must not pass for steps sharing a place.
bool value_not_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean() || v.is_number()) return true;
  if (v.is_string()) return !planner::trim_text(v.get_ref<const std::string&>()).empty();
  return !v.empty();
}

// Gives one answer, null, for settings that aren't an object, an absent key and a stored null, so
// callers can compare results without checking first. The value is a copy.
Json member_or_null(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  return it == settings.end() ? Json(nullptr) : *it;
}

// Call it only for a type with cost or poll_cost set, as ask_step_explanations does: without cost,
// poll_cost is read unchecked. When both are set, the billed price wins and the quota isn't
// mentioned.
std::string costs_text(const NodeType& type) {
  if (type.cost) {
    std::vector<std::string> prices;
    // Prices a: 1 and b: 2, billed by X with the note "note", come out as "billed by X (a: 1; b:
    // 2). note", cut to 240.
    for (const auto& [what, price] : type.cost->prices) prices.push_back(fmt::format("{}: {}", what, price));
    const std::string text = fmt::format("billed by {} ({}). {}", type.cost->billed_by,
                                         fmt::join(prices, "; "), type.cost->note);
    return cut_text(text, 240);
  }
  const auto& pc = *type.poll_cost;
  std::string unit(pc.unit);
  // One check that uses one of something needs the singular: "requests" becomes "request". Only a
  // final s is taken off, so the unit must be a word whose plural is made that way.
  if (pc.per_check == 1 && unit.ends_with('s')) unit.pop_back();
  return fmt::format("free, but each check uses {} {} of {}'s quota", pc.per_check, unit, pc.service);
}

// Times are in milliseconds and the output in whole seconds, rounded down: a run started at 8000
// and seen at 10500 was 2 seconds ago. A null "tookSeconds" marks a run that has no finish time.
Json run_entry(const store::RunSummary& run, std::uint64_t now) {
  Json e = Json::object();
  e["status"] = std::string(store::run_status_name(run.status));
  // The values are unsigned, so a start later than now would wrap round to a huge number; it gives
  // 0 instead. The duration below has the same guard.
  e["secondsAgo"] = now > run.started_at ? (now - run.started_at) / 1000 : 0;
  if (run.finished_at)
    e["tookSeconds"] = *run.finished_at > run.started_at ? (*run.finished_at - run.started_at) / 1000 : 0;
  else
    e["tookSeconds"] = nullptr;
  e["problem"] = run.problem ? Json(cut_text(*run.problem, 80)) : Json(nullptr);
  return e;
}

// Only tries the lock, so a busy store costs the answer its list of services and not the whole
// answer. An empty array can therefore mean no accounts, a busy store or a failed query. The set
// puts the providers in order and merges several accounts of one provider.
Json connected_services(engine::Pipelines& p) {
  std::set<std::string> providers;
  if (auto locked = store::try_lock_open_store(*p.store))
    if (auto rows = store::query_accounts(*(**locked).db))
      for (const auto& r : *rows) providers.insert(r.provider);
  Json out = Json::array();
  for (const auto& pr : providers) out.push_back(pr);
  return out;
}

}  // namespace

// Works in three passes: gather the names the settings use, ask the engine what reaches the step,
// and keep the names found in neither place. A node with an unknown type or with settings that
// aren't an object gives an empty list, which means not checked as well as nothing wrong.
std::vector<FieldNotHandedOn> fields_not_handed_on(registry::FieldFlow& index,
                                                   std::span<const store::Edge> edges,
                                                   std::string_view node_id) {
  std::vector<FieldNotHandedOn> out;
  auto type_it = index.types.find(node_id);
  auto settings_it = index.settings.find(node_id);
  if (type_it == index.types.end() || settings_it == index.settings.end() ||
      !settings_it->second.is_object())
    return out;
  const NodeType& type = *type_it->second;
  const Json& settings = settings_it->second;
  std::vector<std::string> names;
  // Placeholders can sit at any depth, for example in a string in an array in an object, so this
  // calls itself; a lambda held in auto couldn't name itself here. Numbers, booleans and nulls
  // fall through.
  std::function<void(const Json&)> collect = [&](const Json& v) {
    if (v.is_string()) {
      for (auto& n : planner::placeholder_names(v.get_ref<const std::string&>())) names.push_back(std::move(n));
    } else if (v.is_array() || v.is_object()) {
      for (const auto& el : v) collect(el);
    }
  };
  for (const auto& [key, value] : settings.items()) {
    const Json* p = property(type, key);
    // Double braces in source code can be ordinary syntax, so settings of format "code" aren't
    // searched.
    if (p && p->is_object() && p->contains("format") && (*p)["format"] == "code") continue;
    // The setting "field" may hold a bare name: "amount" counts as if it were {{amount}}. A value
    // with braces goes through collect like other text, and one whose property has "x-choices"
    // isn't taken for a field name.
    if (key == "field" && value.is_string() &&
        !planner::trim_text(value.get_ref<const std::string&>()).empty() &&
        value.get_ref<const std::string&>().find("{{") == std::string::npos &&
        !(p && p->is_object() && p->contains("x-choices"))) {
      names.emplace_back(planner::trim_text(value.get_ref<const std::string&>()));
      continue;
    }
    collect(value);
  }
  // Most useful for steps without placeholders: the engine isn't asked at all.
  if (names.empty()) return out;
  const engine::FieldsAvailable available =
      engine::fields_available_to_step(index, edges, type, node_id);
  // A source's fields: those every input hands on, and those only some do.
  auto known = [](const registry::FieldsIn& in, std::string_view name) {
    // The vector holds pointers into the argument, so nothing is copied. Each group in "only"
    // stays a set of its own and isn't merged with the shared fields.
    std::vector<const std::vector<registry::OutputField>*> sets{&in.fields};
    for (const auto& only : in.only) sets.push_back(&only.fields);
    return registry::field_reference_known({}, sets, name);
  };
  const bool has_send_to = property(type, "sendTo") != nullptr;
  for (const auto& raw : names) {
    // A step's own fields come from the step itself, so no earlier step has to hand them on.
    if (std::any_of(type.own_fields.begin(), type.own_fields.end(),
                    [&](const auto& f) { return f.name == raw; }))
      continue;
    const std::string name(planner::trim_text(raw));
    bool found = false;
    const bool from_trigger = name.starts_with("trigger.");
    if (from_trigger) {
      // Without a trigger picture there is nothing to compare with, so the name is passed over and
      // not reported as missing. The same goes for "before" in the other branch.
      if (!available.trigger) continue;
      // 8 is the length of "trigger.": "trigger.nope" is looked up as "nope", but reported with
      // its prefix.
      found = known(*available.trigger, name.substr(8));
    } else {
      // Steps with a "sendTo" setting may use recipient fields. Only the part before the first dot
      // counts, so both "recipient" and "recipient.email" are let through.
      if (has_send_to && name.substr(0, name.find('.')) == "recipient") continue;
      if (!available.before) continue;
      found = known(*available.before, name);
    }
    // The prefix is part of the name, so "size" and "trigger.size" are two entries, while a second
    // {{size}} adds nothing.
    if (!found && std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.name == name; }))
      out.push_back({name, from_trigger});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Works only from its arguments and doesn't open the store; the caller supplies the run and the
// problems. Steps keep the order of workflow.nodes, which needn't be the order they run in: "then"
// carries the connections.
Json ask_step_explanations(const registry::Registry& registry, const store::Workflow& workflow,
                           const std::optional<store::RunSummary>& run,
                           const std::vector<std::string>& problems, bool open) {
  // Built once and shared by all the nodes below, since it describes the whole workflow.
  registry::FieldFlow index = registry::build_field_flow(registry, workflow);
  Json steps = Json::array();
  Json accounts = Json::array();
  for (const auto& node : workflow.nodes) {
    const NodeType* type = registry::find_type(registry, node.type_id);
    const std::string type_name = type ? std::string(type->name) : node.type_id;
    switch (node.kind) {
      // These kinds hold wiring or layout and get no entry. Inside the switch, continue moves on
      // to the next node, while break goes on to describe this one.
      case NodeKind::Empty:
      case NodeKind::Provider:
      case NodeKind::Service:
      case NodeKind::Group: continue;
      case NodeKind::Account:
        // Says whether an account is chosen and what its type is called, but leaves the reference
        // itself out of the JSON.
        accounts.push_back(Json{{"chosen", node.account_ref.has_value()}, {"name", type_name}});
        continue;
      case NodeKind::Note: {
        // A note whose text is missing or not a string still gets its entry, with null.
        const Json text = member_or_null(node.config, "text");
        steps.push_back(Json{{"note", text.is_string() ? Json(cut_text(text.get<std::string>(), 80)) : Json(nullptr)}});
        continue;
      }
      default: break;
    }
    Json entry = Json::object();
    entry["step"] = type_name;
    entry["kind"] = std::string(store::node_kind_name(node.kind));
    entry["settings"] = node.config.is_object() ? settings_summary(type, node.config) : Json(nullptr);
    Json then = Json::array();
    // A following node whose type the registry doesn't know is left out, though that node still
    // gets its own entry under its type id.
    for (const auto* next : engine::downstream_nodes(workflow, node.id))
      if (const NodeType* t = registry::find_type(registry, next->type_id)) then.push_back(std::string(t->name));
    entry["then"] = std::move(then);
    if (type) {
      if (type->check_schedule && type->check_schedule->checks_outside_service) {
        // No interval function and a function that finds no valid interval end the same way, as
        // "not valid yet". An interval of 300000 ms reads "every 5 min".
        const auto interval = type->check_schedule->interval
                                  ? type->check_schedule->interval(node.config)
                                  : std::nullopt;
        entry["checks"] = fmt::format(
            "checks the service {}{}; its first check after it's switched on or its settings change "
            "only notes where things are and reports nothing; what happened before it is never "
            "reported, only what happens after it starts the pipeline",
            interval ? "every " + core::duration_text(*interval) : "at its interval (not valid yet)",
            type->check_schedule->also_told_at_once
                ? ", and as soon as the service tells Talvick something happened"
                : "");
      }
      if (type->cost || type->poll_cost) entry["costs"] = costs_text(*type);
      if (type->how_it_works_fn)
        if (auto how = type->how_it_works_fn(workflow, node.id)) entry["howItWorksHere"] = *how;
      const auto missing = fields_not_handed_on(index, workflow.edges, node.id);
      if (!missing.empty()) {
        Json list = Json::array();
        // The names come back without their braces, which are put on again so the model sees the
        // form the user typed.
        for (const auto& m : missing) list.push_back("{{" + m.name + "}}");
        entry["fieldsNotHandedOn"] = std::move(list);
      }
      // Follows the connections down from the trigger to find actions that write where it watches.
      // The visited set starts with the trigger, so a workflow wired in a circle still ends and no
      // node is looked at twice.
      if (node.kind == NodeKind::Trigger) {
        const auto account = engine::step_account(registry, workflow, node.id);
        std::vector<std::string> writes;
        std::set<std::string> visited{node.id};
        std::vector<const store::Node*> stack{&node};
        while (!stack.empty()) {
          const store::Node* at = stack.back();
          stack.pop_back();
          for (const auto* m : engine::downstream_nodes(workflow, at->id)) {
            if (!visited.insert(m->id).second) continue;
            // Pushed before the tests below, so an action that sits behind a logic or AI step is
            // reached too.
            stack.push_back(m);
            const NodeType* mt = registry::find_type(registry, m->type_id);
            if (!mt || mt->kind != NodeKind::Action) continue;
            bool same_place = false;
            // A place is the same when one of these keys holds an equal, filled-in value in both
            // steps. "~/In" in "folder" on both sides matches; "~/In" in "folder" and in "board"
            // doesn't.
            for (std::string_view key : {"files", "calendar", "database", "project", "board", "folder"}) {
              const Json mine = member_or_null(node.config, key);
              if (value_not_empty(mine) && mine == member_or_null(m->config, key)) {
                same_place = true;
                break;
              }
            }
            // An equal id under another account is another place, so the accounts have to match as
            // well.
            if (!same_place || engine::step_account(registry, workflow, m->id) != account) continue;
            // Lists type names, not nodes: two matching steps of one type appear once.
            if (std::find(writes.begin(), writes.end(), mt->name) == writes.end()) writes.emplace_back(mt->name);
          }
        }
        if (!writes.empty()) entry["writesWhereItWatches"] = writes;
      }
    }
    steps.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["name"] = workflow.name;
  out["open"] = open;
  out["switch"] = workflow.enabled ? "on" : "off";
  out["steps"] = std::move(steps);
  out["accounts"] = std::move(accounts);
  out["cantRunBecause"] = problems;
  // The start is an absolute time here. Both callers put "nowMs" in the same JSON, which gives the
  // model something to measure it against.
  if (run)
    out["lastRun"] = Json{{"status", std::string(store::run_status_name(run->status))},
                          {"startedMs", run->started_at},
                          {"problem", run->problem ? Json(cut_text(*run->problem, 80)) : Json(nullptr)}};
  else
    out["lastRun"] = nullptr;
  return out;
}

// Indexing creates a category when its first offered type arrives, and push_back turns that null
// into an array. A category with nothing to offer therefore doesn't appear.
Json available_steps(const registry::Registry& registry) {
  Json out = Json::object();
  for (const auto& t : registry.types)
    if (offered(t)) out[std::string(t.category)].push_back(std::string(t.name));
  return out;
}

// TRY hands a store failure straight back to the caller, while a pipeline that isn't there becomes
// NotFound. The console is optional: without one, its array is empty.
core::Result<Json> ask_pipeline_context(engine::Pipelines& p, std::string_view workflow_id,
                                        std::uint64_t now) {
  std::optional<store::Workflow> workflow;
  std::vector<store::RunSummary> runs;
  {
    // The lock lasts only for this block. connected_services merely tries the lock later on, so
    // holding it until then could leave the list of services empty.
    auto locked = TRY(store::lock_open_store(*p.store));
    workflow = TRY(store::load_workflow(*locked->db, workflow_id));
    runs = TRY(store::runs_page(*locked->db, workflow_id, 5, std::nullopt));
  }
  if (!workflow) return core::fail(core::ErrorKind::NotFound, "That pipeline was deleted.");
  const registry::Registry& registry = engine::pipelines_catalog(p);
  const auto problems = service::pipeline_problems(p, registry, *workflow);
  Json console = Json::array();
  if (p.console) {
    auto lines = engine::console_lines(*p.console, workflow_id);
    // Keeps the last 80 lines: with 100 lines it starts at index 20. The comparison comes first
    // because the size is unsigned.
    const std::size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
    for (std::size_t i = from; i < lines.size(); ++i)
      console.push_back(fmt::format("[{} ago] {} {}", core::duration_text(now > lines[i].at ? now - lines[i].at : 0),
                                    level_word(lines[i].level), lines[i].text));
  }
  Json out = Json::object();
  out["nowMs"] = now;
  std::optional<store::RunSummary> newest;
  // Takes the first row as the latest run, so runs_page has to return the newest first.
  if (!runs.empty()) newest = runs.front();
  out["pipeline"] = ask_step_explanations(registry, *workflow, newest, problems, true);
  Json recent = Json::array();
  for (const auto& r : runs) recent.push_back(run_entry(r, now));
  out["recentRuns"] = std::move(recent);
  out["console"] = std::move(console);
  out["connectedServices"] = connected_services(p);
  out["availableSteps"] = available_steps(registry);
  // A pipeline that is on has nothing to explain, so the notes are read only for one that is off,
  // under a second short lock. The key is added to the finished "pipeline" object, after
  // ask_step_explanations has built it.
  if (!workflow->enabled) {
    store::LoopNotes notes;
    {
      auto locked = TRY(store::lock_open_store(*p.store));
      notes = TRY(store::loop_notes(*locked->db));
    }
    if (auto it = notes.find(workflow->id); it != notes.end()) out["pipeline"]["switchedOffBecause"] = it->second;
  }
  return out;
}

// Expects the JSON from ask_pipeline_context, whose keys the instructions describe. dump() without
// an indent keeps it compact.
std::string append_pipeline_json(const Json& context) {
  return std::string(kFocusedInstructions) + "\n\nThis pipeline (JSON, taken just now):\n" + context.dump();
}

// Describes the pipelines with the same function as the focused picture, but without console, run
// list or switch-off note.
core::Result<Json> ask_pipelines_overview(engine::Pipelines& p, const std::optional<std::string>& open_id,
                                          std::uint64_t now) {
  std::vector<store::Workflow> all;
  std::vector<store::RunSummary> latest;
  {
    auto locked = TRY(store::lock_open_store(*p.store));
    all = TRY(store::load_workflows(*locked->db));
    latest = TRY(store::query_latest_runs(*locked->db));
  }
  const registry::Registry& registry = engine::pipelines_catalog(p);
  // Sorting pointers avoids moving whole workflows. They point into "all", which must not change
  // size from here on.
  std::vector<const store::Workflow*> order;
  for (const auto& w : all) order.push_back(&w);
  // The open pipeline comes first, then the most recently changed. Without an open id both flags
  // are false and only the time decides.
  std::stable_sort(order.begin(), order.end(), [&](const store::Workflow* a, const store::Workflow* b) {
    const bool ao = open_id && a->id == *open_id;
    const bool bo = open_id && b->id == *open_id;
    if (ao != bo) return ao;
    return a->updated_at > b->updated_at;
  });
  Json pipelines = Json::array();
  // The cut comes after the sort, so the open pipeline stays in however long ago it was changed.
  for (std::size_t i = 0; i < order.size() && i < 20; ++i) {
    const store::Workflow& w = *order[i];
    std::optional<store::RunSummary> run;
    // Goes through the whole list, so if a workflow had several rows the last one would count.
    for (const auto& r : latest)
      if (r.workflow_id == w.id) run = r;
    const auto problems = service::pipeline_problems(p, registry, w);
    pipelines.push_back(ask_step_explanations(registry, w, run, problems, open_id && w.id == *open_id));
  }
  Json out = Json::object();
  out["nowMs"] = now;
  out["pipelines"] = std::move(pipelines);
  // Tells the model that the list was cut: 23 pipelines give 3. The test keeps the unsigned
  // subtraction from wrapping below 20.
  out["morePipelines"] = all.size() > 20 ? all.size() - 20 : 0;
  out["connectedServices"] = connected_services(p);
  out["availableSteps"] = available_steps(registry);
  return out;
}

// Expects the JSON from ask_pipelines_overview; the focused JSON has no "pipelines" array for
// these instructions to work on.
std::string pipelines_overview_text(const Json& overview) {
  return std::string(kOverviewInstructions) + "\n\nPipelines data (JSON, taken just now):\n" + overview.dump();
}

}  // namespace talvick::pipelines::ask
