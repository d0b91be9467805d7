/*
 * Moves a tracker item to a chosen status, with the tracker's own calls behind a StatusMover. One
 * function builds the node type, its settings and its run function; the run finds the item and
 * target, reads the current status, lets should_move judge, asks for confirmation, then reads and
 * judges again just before moving. A move that isn't made for a reason is a normal output with
 * "why" in it, while missing settings and failed calls end the step as failures. The remaining
 * helpers read loosely typed JSON, for task references and for the push summary shown on the
 * confirmation, and answer with an empty or default value when a field is absent or of another
 * type.
 */
#include "pipelines/trackers/status.h"

#include <fmt/format.h>

#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"
#include "pipelines/trackers/followup_types.h"

namespace talvick::pipelines::trackers {

namespace {

using registry::StepError;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// Missing, non-string and blank settings all come back as "", so callers need just one emptiness
// test.
std::string trimmed_text(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(std::string(key));
  if (it == settings.end() || !it->is_string()) return {};
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

// Only a real boolean false turns the rule off. A missing value, or a string such as "false",
// keeps the stricter behaviour.
bool only_forward(const Json& settings) {
  if (!settings.is_object()) return true;
  auto it = settings.find("onlyForward");
  if (it == settings.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

// The setting may hold a list of status IDs or a single one; a lone string is taken as a list of
// one unless it is blank. Entries that aren't strings are skipped.
std::vector<std::string> before_ids(const Json& settings) {
  std::vector<std::string> out;
  if (!settings.is_object()) return out;
  auto it = settings.find("before");
  if (it == settings.end()) return out;
  if (it->is_string()) {
    std::string_view t = core::trim(it->get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  } else if (it->is_array()) {
    for (const Json& e : *it)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Changes only an ASCII first letter, "issue" to "Issue". The range test leaves the lead byte of a
// multi-byte UTF-8 character as it is, so the text stays valid.
std::string upper_first(std::string_view noun) {
  std::string out(noun);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

StepOutcome failed(StepError error) { return StepFailed{std::move(error)}; }
StepOutcome api_failed(ApiError error) {
  return StepFailed{engine::step_error_from_api(std::move(error))};
}

}  // namespace

// Takes the list by value so that the match can be moved out of it; callers that are done with
// their list move it in. With duplicate IDs the first wins.
std::optional<TrackerStatus> find_status_by_id(std::vector<TrackerStatus> statuses,
                                               std::string_view id) {
  for (TrackerStatus& s : statuses)
    if (s.id == id) return std::move(s);
  return std::nullopt;
}

// The ID of the task a GitHub push is linked to, if that task belongs to `service`. Both names are
// compared exactly, case included, and the ID is returned as it stands, neither trimmed nor
// checked.
std::optional<std::string> input_task_for_service(const Json& input, std::string_view service) {
  if (!input.is_object()) return std::nullopt;
  auto svc = input.find("service");
  // The type test has to come before get_ref, which throws when the value isn't a string.
  if (svc == input.end() || !svc->is_string() || svc->get_ref<const std::string&>() != "github")
    return std::nullopt;
  auto task = input.find("task");
  if (task == input.end() || !task->is_object()) return std::nullopt;
  auto tool = task->find("tool");
  if (tool == task->end() || !tool->is_string() || tool->get_ref<const std::string&>() != service)
    return std::nullopt;
  auto id = task->find("id");
  if (id == task->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Answers nullopt unless the input is from GitHub and has "pushes", which lets
// approval_detail_text use it as the test for a push. Otherwise the text is a heading, a line for
// commits left out, up to ten commits and a compare error, in that order.
std::optional<std::string> push_comment_text(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  auto svc = input.find("service");
  if (svc == input.end() || !svc->is_string() || svc->get_ref<const std::string&>() != "github" ||
      !input.contains("pushes"))
    return std::nullopt;
  auto text_of = [](const Json& obj, const char* key) -> std::string {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A named array, because `commits` below is a reference and needs something that lives as long
  // as it does when the input has no list.
  const Json empty = Json::array();
  auto commits_it = input.find("commits");
  const Json& commits = commits_it != input.end() && commits_it->is_array() ? *commits_it : empty;
  // Starts from the commits listed, but "commitCount" replaces it, since a push can hold more
  // commits than the input lists. A negative count is ignored; read as unsigned it would become a
  // huge number.
  std::uint64_t n = commits.size();
  if (auto c = input.find("commitCount"); c != input.end() && c->is_number_integer() &&
                                            c->get<std::int64_t>() >= 0)
    n = c->get<std::uint64_t>();
  std::string suffix;
  // A linked task takes precedence over the "unlinked" mark. With neither, the heading says
  // nothing about tasks.
  if (auto task = input.find("task"); task != input.end() && task->is_object() &&
                                      task->contains("link") && (*task)["link"].is_string())
    suffix = " that link " + (*task)["link"].get<std::string>();
  else if (auto u = input.find("unlinked"); u != input.end() && u->is_boolean() && u->get<bool>())
    suffix = " that link no task";
  std::vector<std::string> lines;
  // For three commits with no task this gives "From 3 commits on acme/app (main) that link no
  // task:".
  lines.push_back(fmt::format("From {} on {} ({}){}:",
                              n == 1 ? std::string("1 commit") : fmt::format("{} commits", n),
                              text_of(input, "repo"), text_of(input, "branch"), suffix));
  // Keeps the last ten. With 25 listed and a commitCount of 40, first is 15 and shown is 10, so
  // the next line reports 30 earlier.
  const std::size_t first = commits.size() > 10 ? commits.size() - 10 : 0;
  const std::uint64_t shown = commits.size() - first;
  // The comparison also guards the subtraction: both are unsigned, and a commitCount below the
  // number shown would wrap around.
  if (n > shown) lines.push_back(fmt::format("…{} earlier, then:", n - shown));
  for (std::size_t i = first; i < commits.size(); ++i) {
    std::string message = text_of(commits[i], "message");
    // Only the subject line is kept, so a commit's body can't break the one-line-per-commit
    // layout.
    if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
    if (!message.empty() && message.back() == '\r') message.pop_back();
    // Trimmed before the cut, so leading spaces don't use up the 100 characters.
    message = core::truncate_chars(core::trim(message), 100);
    lines.push_back(fmt::format("• {} ({})", message, text_of(commits[i], "author")));
  }
  if (auto e = input.find("compareError"); e != input.end() && e->is_string())
    lines.push_back(e->get<std::string>());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Collects what the status picker depends on from the scope settings. The source is the first
// non-null one in the order of scope.keys, or null when there is none. The second part lists the
// keys that both offer choices and are marked as needed; a needed key without "x-choices" isn't
// listed.
std::pair<Json, std::vector<std::string>> status_choice_property(const ScopeSettings& scope) {
  Json source = nullptr;
  std::vector<std::string> needed;
  for (const std::string& key : scope.keys) {
    if (!scope.properties.is_object()) break;
    auto it = scope.properties.find(key);
    if (it == scope.properties.end() || !it->is_object()) continue;
    auto choices = it->find("x-choices");
    if (choices == it->end()) continue;
    if (source.is_null() && choices->is_object() && choices->contains("source") &&
        !(*choices)["source"].is_null())
      source = (*choices)["source"];
    auto need = it->find("needed");
    if (need != it->end() && need->is_boolean() && need->get<bool>()) needed.push_back(key);
  }
  return {std::move(source), std::move(needed)};
}

// A status of only spaces counts as not chosen, the same rule set_status_run applies when the step
// runs.
std::vector<std::string> status_setting_check(const Json& settings) {
  if (trimmed_text(settings, "status").empty()) return {"Choose the status"};
  return {};
}

// Describes the step from its saved settings alone, and answers nullopt when the pipeline has no
// node with this ID.
std::optional<std::string> set_status_describe(std::string_view noun,
                                               const store::Workflow& pipeline,
                                               std::string_view node_id) {
  for (const store::Node& node : pipeline.nodes) {
    if (node.id != node_id) continue;
    // Looks at the raw setting, as there is no input to render it with. A template such as
    // "{{id}}" therefore counts as filled, even if it may render to nothing in a run.
    std::string first =
        !trimmed_text(node.config, "task").empty()
            ? fmt::format("it moves the {0} in its {0} setting", noun)
            : fmt::format("its {0} setting is empty, so it moves the {0} a routed push run names, "
                          "else the {0} from the step before",
                          noun);
    // Has to agree with only_forward, or the text would promise something the run doesn't do: off
    // only for an explicit false.
    const bool off = node.config.is_object() && node.config.contains("onlyForward") &&
                     node.config["onlyForward"].is_boolean() &&
                     !node.config["onlyForward"].get<bool>();
    std::string second =
        off ? std::string("“Only move forward” is off, so it can move back too")
            : fmt::format("a {} already at the status, or past it, is left where it is and the "
                          "run says why",
                          noun);
    return fmt::format("{}; {}; nothing else changes, never a due date; the status list is read "
                       "from the connected account",
                       first, second);
  }
  return std::nullopt;
}

// Builds the whole node type for one tracker, so trackers differ only in their mover, titles and
// scope settings. The settings are added in the order task, scope, status, "before" if the mover
// wants it, and "onlyForward".
registry::NodeType set_status_node_type(std::shared_ptr<const StatusMover> mover,
                                        std::string_view type_id, std::string_view title,
                                        const ScopeSettings& scope) {
  const std::string noun(mover->item_noun());
  // Interned because the string made here is a temporary that ends with this statement, while the
  // view is kept in the node type as its category and keyword.
  const std::string_view key = registry::intern_text(std::string(mover->service_key()));
  auto [source, needed] = status_choice_property(scope);
  // "after" carries the needed scope keys along with the source. The same choices serve the status
  // setting and, with "multiple" added, the "before" setting.
  Json choices = {{"source", source}, {"what", "statuses"}, {"after", needed}};

  registry::SchemaParts parts;
  registry::add_setting(
      parts, "task",
      {{"type", "string"},
       {"title", upper_first(noun)},
       {"description", fmt::format("The {0}'s link, or its key or ID; fields work, such as {{{{id}}}}. "
                                   "A push run routed to a {0} moves that one.",
                                   noun)},
       {"maxLength", 300}},
      "");
  // A key that the scope doesn't describe is still added, with null for its property or default.
  for (const std::string& k : scope.keys) {
    Json property = scope.properties.is_object() && scope.properties.contains(k)
                        ? scope.properties[k]
                        : Json(nullptr);
    Json def = scope.defaults.is_object() && scope.defaults.contains(k) ? scope.defaults[k]
                                                                        : Json(nullptr);
    registry::add_setting(parts, registry::intern_text(k), std::move(property), std::move(def));
  }
  registry::add_setting(parts, "status",
                        {{"type", "string"},
                         {"title", "Move to"},
                         {"description", "The status it moves to. Listed from the connected account."},
                         {"needed", true},
                         {"x-choices", choices}},
                        "");
  // Only movers that return an object here get the "before" setting, which should_move falls back
  // on when positions can't settle the order.
  if (auto extra = mover->extra_setting(); extra && extra->is_object()) {
    Json multiple = choices;
    multiple["multiple"] = true;
    Json before = {
        {"type", "array"},
        {"items", {{"type", "string"}}},
        {"title", "Statuses that come before it"},
        {"description", fmt::format("These statuses have no order Talvick can read, so it moves a "
                                    "{} only from the ones you mark here.",
                                    noun)},
        {"x-choices", multiple}};
    // The mover's fields go in last, so they replace the general title, description or choices of
    // the same name.
    for (auto it = extra->begin(); it != extra->end(); ++it) before[it.key()] = it.value();
    registry::add_setting(parts, "before", std::move(before), Json::array());
  }
  // The default of true matches what only_forward assumes when the setting is missing.
  registry::add_setting(
      parts, "onlyForward",
      {{"type", "boolean"},
       {"title", "Only move forward"},
       {"description", fmt::format("On: {} already at this status, or past it, is left where it "
                                   "is. Off: it can move back too.",
                                   with_article(noun))}},
      true);

  registry::NodeType t = registry::new_node_type(type_id, title, store::NodeKind::Action);
  registry::set_settings(t, std::move(parts));
  // Works on the schema and defaults held in the node type, so it comes after set_settings.
  registry::add_confirm_practice_settings(t.config_schema, t.default_config,
                                          "Ask me before moving it",
                                          "Practice mode: log the move, change nothing");
  t.description = registry::intern_text(fmt::format(
      "Moves {0} to the status you choose. Only forward unless you turn that off: {0} already "
      "there, or past it, is left alone. Nothing else about it changes. Asks you first.",
      with_article(noun)));
  t.category = key;
  t.icon = "task";
  t.summary = "{statusName}";
  t.inputs = {{"in", "Data", registry::DataKind::Any}};
  t.outputs = {{"out", "Done", registry::DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {key,     registry::intern_text(noun), "status", "move", "in progress", "done",
                "column", "section",                  "advance"};
  registry::OutputField status = registry::output_field(
      "status", registry::FieldKind::Object,
      "What happened: from, to, moved, and why when it wasn't moved",
      "from: To do, to: In progress, moved: true");
  // Has the shape set_status_output builds for a move that was made, hence no "why".
  status.sample = R"({"from": "To do", "to": "In progress", "moved": true})";
  t.output_fields = {status};
  // Matches set_status_output, which starts from the input's own fields and adds "status".
  t.passes_on = true;
  t.check_fn = status_setting_check;
  t.how_it_works_fn = [noun](const store::Workflow& pipeline, std::string_view node_id) {
    return set_status_describe(noun, pipeline, node_id);
  };
  // Captures the shared pointer by value, so the mover lives as long as the function does, even
  // after the caller has let go of it.
  t.run_fn = [mover](const registry::StepContext& context, const Json& settings,
                     const Json& input) { return set_status_run(*mover, context, settings, input); };
  return t;
}

// Decides whether to move: no text in the verdict means go ahead, a text is the reason for leaving
// the item, and an error means the mover's check failed. The order of the tests matters, as the
// first that applies settles it. From position 1 to 3 is allowed, from 3 to 1 is refused while
// only forward moves are on.
ApiOr<Verdict> should_move(const StatusMover& mover, PipelineHost& host,
                           const std::string& account, const std::string& item,
                           const Json& settings, const TrackerStatus& current,
                           const TrackerStatus& target) {
  // Each path that would allow the move ends here, so the mover has the last word and can still
  // refuse or fail. Refusals decided below return without calling it.
  auto scope = [&] { return mover.scope_check(host, account, item, settings, current, target); };
  // Comes first because a position outside the order can't be compared; neither the same-status
  // test nor the "only forward" rule applies to such an item.
  if (current.ordered && current.position == kOutsideOrder) return scope();
  // Stands before the "only forward" test, so an item already there isn't moved again even when
  // moving back is allowed.
  if (current.id == target.id) return fmt::format("It's already {}.", target.name);
  if (!only_forward(settings)) return scope();
  if (current.ordered) {
    // When both have positions these alone decide, and "before" isn't consulted. Two different
    // statuses at an equal position count as past, since the comparison is strict.
    if (target.ordered) {
      if (current.position < target.position) return scope();
      return fmt::format("It's already {}, which is past {}, so Talvick left it there.",
                         current.name, target.name);
    }
    // An item with no status yet comes before every status, ordered or not.
    if (current.position == -1 && current.id.empty()) return scope();
  }
  // Reached when at least one side has no place in the order. The user's marks then stand in for
  // it, and a current status that isn't marked is left alone.
  for (const std::string& id : before_ids(settings))
    if (id == current.id) return scope();
  return fmt::format(
      "Talvick can't tell whether {0} comes before {1}, so it left it. Mark {0} as before {1} in "
      "this step's settings to allow the move.",
      current.name, target.name);
}

// Passes the input's fields on and sets "status", replacing any the input had. Input that isn't an
// object is dropped for a fresh one. "moved" follows from `why`, so the two can't disagree.
Json set_status_output(const Json& input, std::string_view from, std::string_view to,
                       const std::optional<std::string>& why) {
  Json out = input.is_object() ? input : Json::object();
  Json status = {{"from", from}, {"to", to}, {"moved", !why.has_value()}};
  if (why) status["why"] = *why;
  out["status"] = std::move(status);
  return out;
}

// For a push, the commit summary replaces the plain "from → to" text; the confirmation's title
// still names both statuses.
std::string approval_detail_text(const Json& input, std::string default_text) {
  if (auto push = push_comment_text(input)) return std::move(*push);
  return default_text;
}

// Problems with the settings are reported before any call to the tracker, and nothing is changed
// until the confirmation and a second check have passed.
StepOutcome set_status_run(const StatusMover& mover, const registry::StepContext& context,
                           const Json& settings, const Json& input) {
  const std::string noun(mover.item_noun());
  if (!context.account)
    return failed(registry::not_retryable(
        fmt::format("Choose an account in this step's settings, to move the {}.", noun)));
  const std::string& account = *context.account;
  auto item_ref = mover.item_ref_from_input(settings, input);
  if (!item_ref) return failed(item_ref.error());
  const std::string item = std::move(*item_ref);
  const std::string status_id = trimmed_text(settings, "status");
  if (status_id.empty())
    return failed(
        registry::not_retryable(fmt::format("Choose the status to move the {} to.", noun)));
  // The name is only for people to read; the lookup goes by ID. Without a saved name the ID is
  // shown.
  std::string display = trimmed_text(settings, "statusName");
  if (display.empty()) display = status_id;
  // A test run ends here, before the host is fetched, so it makes no tracker calls. It still
  // reports a missing account, item or status, as those are checked above.
  if (context.testing == registry::DryRun::Yes)
    return StepOutput{{{"dryRun", true}, {"wouldDo", {{"task", item}, {"to", display}}}}, {}};

  PipelineHost& host = engine::pipeline_host(context);
  auto statuses = mover.list_statuses(host, account, settings);
  if (!statuses) return api_failed(std::move(statuses.error()));
  // Looked up in the current list, as a status may have been removed since it was chosen. The list
  // is moved from and mustn't be read afterwards.
  auto target = find_status_by_id(std::move(*statuses), status_id);
  if (!target)
    return failed(registry::not_retryable(fmt::format(
        "“{}” isn't one of the statuses here any more. Choose the status again.", display)));

  auto fetched = mover.fetch_item(host, account, item, settings);
  if (!fetched) return api_failed(std::move(fetched.error()));
  // A reference into `fetched`, which has to stay in place while the confirmation is put together.
  const TrackerStatus& current = fetched->status;
  auto verdict = should_move(mover, host, account, item, settings, current, *target);
  if (!verdict) return api_failed(std::move(verdict.error()));
  // There is nothing to confirm when the item stays put, so the step finishes successfully with
  // the reason and doesn't ask.
  if (*verdict) return StepOutput{set_status_output(input, current.name, target->name, *verdict), {}};

  // The tracker's own link is preferred; one built from the settings and input is the fallback,
  // and may be missing too.
  std::optional<std::string> link = fetched->link;
  if (!link) link = mover.item_url(item, settings, input);

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = fmt::format("Move {} from {} to {}?", item, current.name, target->name);
  ask.message = approval_detail_text(input, current.name + " → " + target->name);
  ask.data = {{"task", item}, {"from", current.name}, {"to", target->name}};
  if (link) {
    std::string fixed = *link;
    ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
        [fixed](const Json&) { return fixed; });
  }
  // The move acts on what the card showed: an edited item or target is refused, never moved.
  ask.check = [item, to = target->name](const Json& data) {
    // "from" isn't checked, because an edit to it has no effect: the status is read again after
    // the confirmation.
    std::vector<std::string> problems;
    if (!data.is_object() || !data.contains("task") || data["task"] != item)
      problems.push_back("task can't be changed here");
    if (!data.is_object() || !data.contains("to") || data["to"] != to)
      problems.push_back("to can't be changed here");
    return problems;
  };
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // A Finished result is the step's final outcome and must be returned as it is; going on from
  // here would move the item regardless.
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);

  // The item may have changed since it was first read. If it went from "To do" to "Done" meanwhile
  // and the target is "In progress", the second verdict leaves it there, and the output gives
  // "Done" as its "from".
  auto fresh = mover.fetch_state(host, account, item, settings);
  if (!fresh) return api_failed(std::move(fresh.error()));
  auto again = should_move(mover, host, account, item, settings, *fresh, *target);
  if (!again) return api_failed(std::move(again.error()));
  if (*again) return StepOutput{set_status_output(input, fresh->name, target->name, *again), {}};
  auto moved = mover.move_item(host, account, item, settings, *target);
  if (!moved) return api_failed(std::move(moved.error()));
  return StepOutput{set_status_output(input, fresh->name, target->name, std::nullopt), {}};
}

// Gathers the texts that may name the task, best first: the rendered setting, the linked task's
// link, then the input's "url" and "link". Nothing is parsed or filtered, so the caller has to try
// them in turn.
std::vector<std::string> task_refs_from_input(const Json& settings, std::string_view key,
                                              const Json& input) {
  std::vector<std::string> refs;
  std::string setting;
  if (settings.is_object())
    if (auto it = settings.find(std::string(key)); it != settings.end() && it->is_string())
      setting = it->get<std::string>();
  // Added even when empty, so the first entry is always the setting and the list is never empty.
  refs.push_back(store::render_template(setting, input));
  if (!input.is_object()) return refs;
  if (auto t = input.find("task"); t != input.end() && t->is_object())
    if (auto l = t->find("link"); l != t->end() && l->is_string()) refs.push_back(l->get<std::string>());
  for (const char* k : {"url", "link"})
    if (auto it = input.find(k); it != input.end() && it->is_string()) refs.push_back(it->get<std::string>());
  return refs;
}

// Splits on "/" and drops empty pieces, so "/a//b/" gives "a" and "b". The pieces are copies and
// don't depend on `text` staying alive.
std::vector<std::string> nonempty_path_segments(std::string_view text) {
  std::vector<std::string> out;
  // The last piece has no "/" after it, so its end is set to the text's length; `at` then becomes
  // one more than that, which ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace talvick::pipelines::trackers
