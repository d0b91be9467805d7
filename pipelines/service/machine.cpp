/*
 * Turns a machine target, which is an app or the computer's CPU, memory, disk or network, into a
 * pipeline of two steps: a trigger and a desktop note. read_json reads the target,
 * machine_trigger_draft chooses the trigger type, settings and texts, machine_watch_step builds
 * the nodes, and draft_from_machine gives them fresh ids before pipeline_from_machine saves the
 * result, switched off. The last part lists the apps that switched-on pipelines watch and the
 * running apps found in a snapshot. Only pipeline_from_machine and watched_apps touch the store.
 */
#include "pipelines/service/machine.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/permissions.h"
#include "pipelines/store/store.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::service {

using core::Json;
using core::OrderedJson;
using store::Workflow;

namespace {

// The order has to match the values of MachineKind: machine_kind_word uses the kind as an index,
// and read_json turns the index back into a kind. "cpu" at index 4, for example, only works while
// MachineKind::Cpu is 4.
constexpr std::array<std::string_view, 8> kKindWords = {"app", "appOpened", "appQuit", "newPlace",
                                                        "cpu", "memory",    "disk",    "network"};

constexpr std::size_t kMaxAppChars = 100;
constexpr std::size_t kMaxNameChars = 120;

constexpr std::string_view kMachineUse = "local.machine.use";
constexpr std::string_view kAppOpened = "local.app.opened";
constexpr std::string_view kNewPlace = "local.connections.new";
constexpr std::string_view kDesktopNote = "local.notify.desktop";


// The trigger's settings for a machine-wide variant, which watches the whole computer.
Json whole_computer(std::string_view metric, std::string_view direction, Json amount,
                    std::uint32_t minutes) {
  // Sets the same five keys as the App case of machine_trigger_draft. The unit of the amount
  // depends on the metric, as the messages there show: percent, GB or MB/s.
  return Json{{"metric", metric},
              {"app", ""},
              {"direction", direction},
              {"amount", std::move(amount)},
              {"minutes", minutes}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Steps of a new pipeline

store::Node template_node(const registry::Registry& registry, std::string id,
                          std::string_view type_id, double x, double y, const Json& settings,
                          store::NodeKind kind) {
  // Builds the node from the type's defaults and lays the settings over them. Defaults {"a": 1,
  // "b": 2} with settings {"b": 3} give {"a": 1, "b": 3}; a nested object is replaced whole, not
  // merged.
  store::Node node;
  node.id = std::move(id);
  node.type_id = type_id;
  node.position = {x, y};
  node.kind = kind;
  node.config = Json::object();
  // The kind in the catalog wins over the one passed in. For an unknown type the node is still
  // made, with the passed kind and nothing but the given settings.
  if (const auto* type = registry::find_type(registry, type_id)) {
    node.kind = type->kind;
    if (type->default_config.is_object()) node.config = type->default_config;
  }
  if (settings.is_object())
    for (const auto& [key, value] : settings.items()) node.config[key] = value;
  return node;
}

// ---------------------------------------------------------------------------------------------
// Targets

std::string_view machine_kind_word(MachineKind kind) {
  // Not range-checked, so the kind has to be one of the eight named values.
  return kKindWords[static_cast<std::size_t>(kind)];
}

// Decides both whether the JSON form carries an app and whether the trigger's texts and settings
// use one.
bool names_app(MachineKind kind) {
  return kind == MachineKind::App || kind == MachineKind::AppOpened ||
         kind == MachineKind::AppQuit || kind == MachineKind::NewPlace;
}

// Reads in two steps: first the kind, wherever it stands in the object, and then the fields that
// belong to that kind. A missing or unknown kind is an error, and so is one that isn't a string.
core::Result<MachineTarget> read_json(const core::JsonIn& in, std::type_identity<MachineTarget>) {
  if (!in->is_object())
    return std::unexpected(in.invalid_type("internally tagged enum MachineTarget"));
  std::optional<std::string> word;
  // Runs through all members without stopping, so the last of several "kind" members is the one
  // used.
  for (const core::JsonMember& m : in.members()) {
    if (m.name != "kind") continue;
    word = TRY(core::JsonRead<std::string>::read(m.value));
  }
  if (!word) return std::unexpected(in.error(core::missing_field("kind")));
  auto found = std::find(kKindWords.begin(), kKindWords.end(), *word);
  if (found == kKindWords.end())
    return std::unexpected(in.error(core::unknown_variant(*word, kKindWords)));

  MachineTarget target;
  target.kind = static_cast<MachineKind>(found - kKindWords.begin());
  const core::RecordOptions options{core::ArrayForm::Refused};
  switch (target.kind) {
    case MachineKind::App:
      TRY(core::read_record(in, "App",
                            {core::field("app", target.app), core::field("amount", target.amount),
                             core::field("minutes", target.minutes)},
                            options));
      break;
    case MachineKind::AppOpened:
      TRY(core::read_record(in, "AppOpened", {core::field("app", target.app)}, options));
      break;
    case MachineKind::AppQuit:
      TRY(core::read_record(in, "AppQuit", {core::field("app", target.app)}, options));
      break;
    case MachineKind::NewPlace:
      TRY(core::read_record(in, "NewPlace",
                            {core::field("app", target.app), core::field("what", target.what)},
                            options));
      break;
    // These four carry no settings of their own. Other members sent with them are not read, and
    // the target keeps its default values.
    case MachineKind::Cpu:
    case MachineKind::Memory:
    case MachineKind::Disk:
    case MachineKind::Network:
      break;
  }
  return target;
}

OrderedJson machine_target_json(const MachineTarget& target) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = machine_kind_word(target.kind);
  // Whole-computer kinds end here, so CPU gives just {"kind":"cpu"}. Below, optional values that
  // aren't set are left out, not written as null.
  if (!names_app(target.kind)) return out;
  out["app"] = target.app;
  if (target.kind == MachineKind::App) {
    if (target.amount) out["amount"] = *target.amount;
    if (target.minutes) out["minutes"] = *target.minutes;
  }
  if (target.kind == MachineKind::NewPlace && target.what) out["what"] = *target.what;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The trigger step

MachineTriggerDraft machine_trigger_draft(const MachineTarget& target) {
  MachineTriggerDraft d;
  // Trimmed before it is cut, so blanks at the start don't use up any of the 100 characters. For
  // the whole-computer kinds it stays empty, whatever the target holds.
  const std::string app =
      names_app(target.kind)
          ? core::truncate_chars(store::trim_unicode_space(target.app), kMaxAppChars)
          : std::string();
  switch (target.kind) {
    case MachineKind::App: {
      // A value outside 1 to 100 falls back to the default and not to the nearest limit: 150
      // becomes 50, not 100. The minutes work the same way, where 300 becomes 5.
      const double amount =
          target.amount && *target.amount >= 1 && *target.amount <= 100 ? *target.amount : 50.0;
      const std::uint32_t minutes =
          target.minutes && *target.minutes >= 1 && *target.minutes <= 240 ? *target.minutes : 5;
      d.type_id = kMachineUse;
      d.config = Json{{"metric", "cpu"},
                      {"app", app},
                      {"direction", "over"},
                      {"amount", amount},
                      {"minutes", minutes}};
      d.name = "When " + app + " is busy";
      d.title = app + " is busy";
      // The names in double braces stay in the text as they are; nothing here fills them in. They
      // have to match values that the chosen trigger gives.
      d.message = "{{value}}{{unit}} CPU for {{minutes}} minutes.";
      break;
    }
    // Opening and quitting share one trigger type, and only "when" in the settings tells them
    // apart.
    case MachineKind::AppOpened:
      d.type_id = kAppOpened;
      d.config = Json{{"app", app}, {"when", "opened"}};
      d.name = "When " + app + " opens";
      d.title = app + " opened";
      d.message = "{{app}} opened: {{when}}.";
      break;
    case MachineKind::AppQuit:
      d.type_id = kAppOpened;
      d.config = Json{{"app", app}, {"when", "quit"}};
      d.name = "When " + app + " quits";
      d.title = app + " quit";
      d.message = "{{app}} quit: {{when}}.";
      break;
    case MachineKind::NewPlace: {
      // Compared exactly: "Country" is not "country".
      std::string_view what = "either";
      std::string_view place = "somewhere new";
      // An unset `what` equals neither word, so it keeps "either" and "somewhere new", as an
      // unknown word does. The setting and the wording are chosen together so that the name fits
      // what is watched.
      if (target.what == "country") {
        what = "country";
        place = "a new country";
      } else if (target.what == "owner") {
        what = "owner";
        place = "a new network owner";
      }
      d.type_id = kNewPlace;
      d.config = Json{{"app", app}, {"what", what}};
      d.name = "When " + app + " talks to " + std::string(place);
      d.title = app + " talks to " + std::string(place);
      d.message = "{{owner}} in {{countryName}} (new {{new}}).";
      break;
    }
    case MachineKind::Cpu:
      d.type_id = kMachineUse;
      d.config = whole_computer("cpu", "over", 80, 5);
      d.name = "When the CPU is busy";
      d.title = "The computer is busy";
      d.message = "{{value}}% CPU for {{minutes}} minutes. Busiest: {{top}}";
      break;
    case MachineKind::Memory:
      d.type_id = kMachineUse;
      // The one variant that looks for a value under its limit, because it measures free memory:
      // below 1.5 GB for 2 minutes.
      d.config = whole_computer("memory_free", "under", 1.5, 2);
      d.name = "When memory runs low";
      d.title = "Memory is running low";
      d.message = "{{value}} GB free. Biggest: {{top}}";
      break;
    case MachineKind::Disk:
      d.type_id = kMachineUse;
      d.config = whole_computer("disk", "over", 100, 5);
      d.name = "When the disk is busy";
      d.title = "The disk is busy";
      d.message = "{{value}} MB/s for {{minutes}} minutes. Busiest: {{top}}";
      break;
    case MachineKind::Network:
      d.type_id = kMachineUse;
      d.config = whole_computer("network", "over", 10, 5);
      d.name = "When the network is busy";
      d.title = "The network is busy";
      d.message = "{{value}} MB/s for {{minutes}} minutes. Busiest: {{top}}";
      break;
  }
  // Needed even though the app is already cut to 100 characters: "When " (5), the app (100), "
  // talks to " (10) and "a new network owner" (19) make 134.
  d.name = core::truncate_chars(d.name, kMaxNameChars);
  return d;
}

// Title and message are left out, since they belong to the note step and not to the trigger.
OrderedJson machine_trigger_json(const MachineTriggerDraft& draft) {
  OrderedJson out = OrderedJson::object();
  out["typeId"] = draft.type_id;
  out["config"] = draft.config;
  out["name"] = draft.name;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The two-step pipeline

MachineWatchGraph machine_watch_step(const registry::Registry& registry,
                                     const MachineTarget& target) {
  MachineTriggerDraft draft = machine_trigger_draft(target);
  MachineWatchGraph graph;
  graph.name = draft.name;
  // The ids "watch" and "note" are the same for each graph, and the edge below refers to them by
  // name. draft_from_machine makes them differ from one pipeline to the next.
  graph.nodes.push_back(
      template_node(registry, "watch", draft.type_id, 0, 0, draft.config, store::NodeKind::Trigger));
  graph.nodes.push_back(template_node(registry, "note", kDesktopNote, 300, 0,
                                      Json{{"title", draft.title}, {"body", draft.message}},
                                      store::NodeKind::Action));
  graph.edges.push_back({"watch-note", "watch", "out", "note", "in"});
  return graph;
}

Workflow draft_from_machine(MachineWatchGraph graph, std::uint64_t now_ms) {
  // One suffix serves all nodes and edges, which keeps the edge attached: with "-1a2b3c4d" the
  // node "watch" becomes "watch-1a2b3c4d", and so does the edge's from_node. The port names "out"
  // and "in" stay as they are.
  const std::string suffix = "-" + core::new_id().substr(0, 8);
  Workflow wf;
  wf.id = core::new_id();
  wf.name = std::move(graph.name);
  // Saved switched off, so the new pipeline watches nothing until it is switched on.
  wf.enabled = false;
  wf.nodes = std::move(graph.nodes);
  for (auto& node : wf.nodes) node.id += suffix;
  wf.edges = std::move(graph.edges);
  for (auto& edge : wf.edges) {
    edge.id += suffix;
    edge.from_node += suffix;
    edge.to_node += suffix;
  }
  wf.created_at = wf.updated_at = now_ms;
  return wf;
}

core::Result<PipelineListItem> pipeline_from_machine(const Caller& caller, Pipelines& p,
                                                     const MachineTarget& target) {
  const auto now = static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms()));
  Workflow wf = draft_from_machine(machine_watch_step(engine::pipelines_catalog(p), target), now);
  {
    // The block gives the lock back before the change is announced and the list item is built. If
    // the save fails, the function returns here and nothing is announced.
    auto locked = TRY(store::lock_open_store(*p.store));
    TRY(store::save_workflow(*locked->db, wf));
  }
  after_pipelines_change(caller, p);
  return pipeline_list_item(p, wf);
}

// ---------------------------------------------------------------------------------------------
// Watched and running apps

std::vector<WatchedApp> watched_apps_of(const std::vector<Workflow>& workflows) {
  // Gives one entry for each matching trigger, so an app watched by two pipelines appears twice,
  // each time with its own pipeline.
  std::vector<WatchedApp> out;
  for (const auto& wf : workflows) {
    if (!wf.enabled) continue;
    for (const auto& node : wf.nodes)
      if (auto app = store::watched_app_of_trigger(node.type_id, node.config))
        out.push_back({std::move(*app), wf.id, wf.name});
  }
  return out;
}

core::Result<std::vector<WatchedApp>> watched_apps(Pipelines& p) {
  std::vector<Workflow> workflows;
  {
    // The pipelines are loaded into a list of their own, so the search for apps runs after the
    // lock is released.
    auto locked = TRY(store::lock_open_store(*p.store));
    workflows = TRY(store::load_workflows(*locked->db));
  }
  return watched_apps_of(workflows);
}

OrderedJson watched_apps_json(const std::vector<WatchedApp>& apps) {
  OrderedJson out = OrderedJson::array();
  for (const auto& a : apps) {
    OrderedJson one = OrderedJson::object();
    one["app"] = a.app;
    one["pipelineId"] = a.pipeline_id;
    one["pipelineName"] = a.pipeline_name;
    out.push_back(std::move(one));
  }
  return out;
}

namespace {

// Only a real `true` counts; a missing key, the number 1 or the text "true" is a no.
bool yes(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Every listed process runs from a protected place; false with none listed.
bool only_system_processes(const Json& app) {
  auto it = app.find("processes");
  // The test for an empty list is needed because all_of is true for no elements, which would hide
  // each app without listed processes.
  if (it == app.end() || !it->is_array() || it->empty()) return false;
  return std::all_of(it->begin(), it->end(), [](const Json& process) {
    // Stays empty when the process has no path as text, and is_protected_system_path then decides.
    // One process outside the protected places is enough to keep the app.
    std::optional<std::string_view> exe;
    if (process.is_object()) {
      auto e = process.find("exe");
      if (e != process.end() && e->is_string()) exe = e->get_ref<const std::string&>();
    }
    return is_protected_system_path(exe);
  });
}

}  // namespace

std::vector<std::string> running_app_names(const engine::Snapshot* snapshot) {
  std::vector<std::string> out;
  // No snapshot, or one without a list of apps, gives an empty list and not an error.
  if (!snapshot || !snapshot->is_object()) return out;
  auto apps = snapshot->find("apps");
  if (apps == snapshot->end() || !apps->is_array()) return out;
  std::set<std::string> seen;
  for (const Json& app : *apps) {
    if (!app.is_object()) continue;
    if (yes(app, "isSelf") || yes(app, "critical")) continue;
    if (only_system_processes(app)) continue;
    auto name = app.find("name");
    if (name == app.end() || !name->is_string()) continue;
    const std::string& text = name->get_ref<const std::string&>();
    if (store::trim_unicode_space(text).empty()) continue;
    // Names are compared in lower case, so of "Notes" and "notes" the first is kept, in its own
    // spelling. This comes after the other tests, so an app that was skipped doesn't block a later
    // one of the same name.
    if (!seen.insert(core::to_lower(text)).second) continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace talvick::pipelines::service
