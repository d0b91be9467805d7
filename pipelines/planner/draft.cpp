// The model's two answers become a checked draft: every step type, setting, field reference and
// address it suggested is tested against the catalog and the user's own request; what fails
// becomes a warning, a gap, a needed item or a question, never a failure.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "core/random.h"
#include "pipelines/planner/forms.h"
#include "pipelines/planner/plan.h"
#include "pipelines/planner/restricted_flows.h"
#include "pipelines/planner/task_links.h"
#include "pipelines/planner/text.h"
#include "pipelines/registry/validate.h"
#include "pipelines/store/document.h"
#include "pipelines/trackers/github_refs.h"

namespace talvick::pipelines::planner {
namespace {

using registry::DataKind;
using registry::FieldSet;
using registry::NodeType;
using registry::OutputField;
using store::Edge;
using store::Node;
using store::NodeKind;

// Missing steps count towards this limit because they take a place in the row; suggestions that
// were left out don't.
constexpr std::size_t kMaxSteps = 8;

// Compared with the whole trimmed value in lower case, so "none" is refused while "none of these"
// is not.
constexpr std::array<std::string_view, 8> kPlaceholderWords{
    "n/a", "url", "...", "text", "none", "null", "string", "example"};

// corrections.cpp has the same ids for its push rule; keep the two lists alike.
constexpr std::array<std::string_view, 6> kStatusSteps{
    "asana.action.set_status",  "todoist.action.set_status", "trello.action.set_status",
    "notion.action.set_status", "jira.action.set_status",    "linear.action.set_status"};

// A request with one of these words, or with a clock time, is taken to have named a time, and then
// the model's time for a daily schedule may stay.
const std::vector<std::string_view> kTimeWords = {
    "morning", "mornings", "noon",     "midday",   "lunch",   "lunchtime", "afternoon", "afternoons",
    "evening", "evenings", "night",    "nights",   "tonight", "midnight",  "o'clock"};

// The model's task links after a push survive only if the request uses one of these words.
const std::vector<std::string_view> kLinkWords = {
    "link",      "links",      "linked",     "linking", "mention", "mentions", "mentioned",
    "reference", "references", "referenced", "key",     "keys",    "names",    "named"};

// Names that a follow-up comment may use after a push. They count as known even when no earlier
// step lists them among its output fields.
constexpr std::array<std::string_view, 21> kPushFields{
    "repo",     "link",      "more",      "text",     "task",       "files",       "title",
    "branch",   "pushes",    "forced",    "pushers",  "commits",    "leftOut",     "service",
    "unlinked", "pushCount", "compareUrl", "firstCheck", "commitCount", "commitWords", "compareError"};

// The kinds the model may pick as steps. Provider, account and service nodes are added by the
// wiring code instead, and notes stand for missing steps.
bool plannable_kind(NodeKind kind) {
  return kind == NodeKind::Trigger || kind == NodeKind::Action || kind == NodeKind::Ai ||
         kind == NodeKind::Logic || kind == NodeKind::Approval;
}

bool text_nonblank(const Json& v) {
  return v.is_string() && !trim_text(v.get_ref<const std::string&>()).empty();
}

// The pointer leads into the type's own schema, so it lives no longer than the type. Null means
// that there is no usable list of properties, and callers must test for it.
const Json* properties_of(const NodeType& type) {
  const Json& s = type.config_schema;
  if (!s.is_object()) return nullptr;
  auto it = s.find("properties");
  return it != s.end() && it->is_object() ? &*it : nullptr;
}

// Cuts a reference down to its top field: "items[0].title" and "items.title" both give "items".
std::string_view base_of(std::string_view name) {
  return trim_text(name.substr(0, name.find_first_of("[.")));
}

bool has_field_named(const std::vector<OutputField>& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const OutputField& f) { return f.name == name; });
}

// An outline step that made it into the plan. The type points into the registry and the tool into
// the caller's list, so both must outlive the planning; tool_settings is filled together with
// tool.
struct Kept {
  const NodeType* type = nullptr;  // none: a missing step
  std::string text;
  std::optional<Json> tool_settings;
  const PlannerTool* tool = nullptr;
};

// What a step's rules see of the plan so far.
struct StepContext {
  std::string lower_request;
  const NodeType* previous_type = nullptr;
  bool previous_is_trigger = false;
  // Empty before the first step and again after a missing one, since nothing is known to arrive
  // there.
  std::optional<FieldSet> previous_fields;
  // Set by the first trigger and then left alone, so "trigger." references keep their meaning
  // further down the plan.
  std::optional<FieldSet> trigger_fields;
  // Grows with each typed step and isn't cleared at a missing step.
  std::vector<std::string> fields_so_far;
  const std::set<std::string, std::less<>>* catalogue_fields = nullptr;
};

// Collects field names that must come from a step rather than a trigger. late_type_rules uses them
// to spot a reference such as "{{summary}}" with no earlier step to fill it. A name that a trigger
// may also supply is left out, as its absence would prove nothing.
std::set<std::string, std::less<>> catalogue_step_fields(const registry::Registry& registry) {
  std::set<std::string, std::less<>> trigger_outputs;
  std::string trigger_descriptions;
  for (const auto& t : registry.types)
    if (t.kind == NodeKind::Trigger) {
      for (const auto& f : t.output_fields) trigger_outputs.emplace(f.name);
      trigger_descriptions += t.description;
      // The line feed keeps the end of one description from running into the next and forming a
      // placeholder that neither contains.
      trigger_descriptions += '\n';
    }
  std::set<std::string, std::less<>> named;
  for (auto& n : placeholder_names(trigger_descriptions)) named.insert(std::move(n));
  std::set<std::string, std::less<>> out;
  for (const auto& t : registry.types) {
    // These kinds are checked against the placeholders in the trigger descriptions, while actions
    // below are checked against the triggers' declared outputs.
    if (t.kind == NodeKind::Ai || t.kind == NodeKind::Logic || t.kind == NodeKind::Approval) {
      for (const auto& f : t.output_fields)
        if (!named.contains(f.name)) out.emplace(f.name);
    } else if (t.kind == NodeKind::Action) {
      for (const auto& f : t.output_fields)
        if (!trigger_outputs.contains(f.name)) out.emplace(f.name);
    }
  }
  return out;
}

Node new_planned_node(const NodeType& type, double x, double y) {
  Node n;
  n.id = core::random_hex(16);
  n.kind = type.kind;
  n.type_id = std::string(type.type_id);
  n.config = type.default_config;
  n.position = {x, y};
  return n;
}

enum class Mode { Data, Account };

// Joins the first pair of ports that fits, in the order the types list them, so port order in the
// catalog decides between several matches. No edge comes back if nothing fits, and the caller
// chooses whether to warn.
std::optional<Edge> connect_ports(const std::string& from, const std::vector<registry::Port>& outs,
                                  const std::string& to, const std::vector<registry::Port>& ins,
                                  Mode mode) {
  for (const auto& out : outs) {
    const bool account_out = out.data_type == DataKind::Account;
    // Skips an account port in Data mode and any other port in Account mode: in both cases the two
    // sides of the comparison are equal.
    if ((mode == Mode::Data) == account_out) continue;
    for (const auto& in : ins) {
      bool fits;
      if (mode == Mode::Account)
        fits = in.data_type == DataKind::Account;
      else
        fits = in.data_type != DataKind::Account &&
               (in.data_type == out.data_type || in.data_type == DataKind::Any ||
                out.data_type == DataKind::Any);
      if (fits)
        return Edge{core::random_hex(16), from, std::string(out.id), to, std::string(in.id)};
    }
  }
  return std::nullopt;
}

// ---- Suggested settings --------------------------------------------------------------------

// One suggested value: accepted into the settings, or dropped (counted unless null or blank).
int accept_suggestions(Node& node, const NodeType& type, const Json& suggestions,
                       const std::string& lower_request) {
  int dropped = 0;
  // Keys that the step's form doesn't show are passed over without being counted, so they cause no
  // warning.
  std::vector<std::string> allowed;
  for (const auto& f : step_settings_form(type)) allowed.push_back(f.key);
  const Json* props = properties_of(type);
  for (const auto& [key, raw] : suggestions.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) continue;
    // Null or blank is read as the model having no suggestion, which isn't worth a warning.
    const bool uncounted =
        raw.is_null() || (raw.is_string() && trim_text(raw.get_ref<const std::string&>()).empty());
    const auto drop = [&] {
      if (!uncounted) ++dropped;
    };
    Json v = raw;
    if (raw.is_string()) {
      const std::string trimmed(trim_text(raw.get_ref<const std::string&>()));
      const std::string lower = lower_text(trimmed);
      if (trimmed.empty() || char_count(trimmed) > 500 ||
          std::find(kPlaceholderWords.begin(), kPlaceholderWords.end(), lower) !=
              kPlaceholderWords.end()) {
        drop();
        continue;
      }
      v = trimmed;
    } else if (raw.is_array()) {
      Json kept = Json::array();
      // Elements that aren't text are discarded, so a list of numbers ends up empty and is dropped
      // as a whole. The elements that stay are not trimmed.
      for (const auto& el : raw)
        if (text_nonblank(el)) kept.push_back(el);
      if (kept.empty()) {
        drop();
        continue;
      }
      v = std::move(kept);
    }
    if (!props || !props->contains(key)) {
      drop();
      continue;
    }
    const Json& property = (*props)[key];
    // Catches the model repeating the form's own hint. If the placeholder is "Weekly report" and
    // the value "weekly", the value goes unless the request says "weekly" too. Field references
    // and settings with fixed choices are exempt, because their words naturally come from the
    // catalog.
    if (v.is_string() && char_count(v.get_ref<const std::string&>()) >= 3 &&
        v.get_ref<const std::string&>().find("{{") == std::string::npos &&
        !(property.is_object() && property.contains("enum"))) {
      std::string d;
      if (property.is_object() && property.contains("description") &&
          property["description"].is_string())
        d = property["description"].get<std::string>();
      d += " ";
      if (property.is_object() && property.contains("placeholder") &&
          property["placeholder"].is_string())
        d += property["placeholder"].get<std::string>();
      const std::string lv = lower_text(v.get_ref<const std::string&>());
      if (lower_text(d).find(lv) != std::string::npos &&
          lower_request.find(lv) == std::string::npos) {
        drop();
        continue;
      }
    }
    // A schema with this one property tests the value alone, so other settings that are still
    // empty can't make it fail.
    const Json one_schema = {{"type", "object"}, {"properties", {{key, property}}}};
    if (!registry::validate_settings(one_schema, Json{{key, v}}).empty()) {
      drop();
      continue;
    }
    // The dump puts the whole value into one text, so addresses inside lists are found too. An
    // email or web address must occur in the request; one the user never wrote is taken as
    // invented.
    const std::string written = lower_text(v.dump());
    bool invented = false;
    for (auto which : {PlannerPattern::EmailAddress, PlannerPattern::WebAddress})
      for (const auto& m : find_matches(which, written))
        if (not_in_request(lower_request, m.text)) invented = true;
    if (invented) {
      drop();
      continue;
    }
    // Reached only after all the tests above; until then the type's default stays in place.
    node.config[key] = std::move(v);
  }
  return dropped;
}

// Turns the name of a saved email list into settings that point at the list's id. The list must
// exist and the request must name it, otherwise the settings stay as they are.
void email_list_rule(Node& node, const NodeType& type, const Json& suggestions,
                     const std::string& lower_request, const std::vector<EmailListRef>& lists) {
  if (!has_email_list_setting(type)) return;
  const auto saved = [&](std::string_view name) -> const EmailListRef* {
    for (const auto& l : lists)
      if (lower_ascii(l.name) == lower_ascii(name)) return &l;
    return nullptr;
  };
  std::string name;
  if (suggestions.contains("sendToList") && text_nonblank(suggestions["sendToList"]))
    name = std::string(trim_text(suggestions["sendToList"].get_ref<const std::string&>()));
  else if (suggestions.contains("to") && suggestions["to"].is_string() &&
           saved(trim_text(suggestions["to"].get_ref<const std::string&>())))
    name = std::string(trim_text(suggestions["to"].get_ref<const std::string&>()));
  else
    return;
  const EmailListRef* list = saved(name);
  if (!list || lower_request.find(lower_text(name)) == std::string::npos) return;
  node.config["sendTo"] = "list";
  node.config["list"] = list->id;
  node.config["listName"] = list->name;
  // accept_suggestions may have stored the list's name as the recipient; without this it would
  // remain there as if it were an address.
  if (node.config.contains("to") && node.config["to"].is_string() &&
      lower_ascii(node.config["to"].get<std::string>()) == lower_ascii(list->name))
    node.config["to"] = "";
}

// ---- Rules by step type --------------------------------------------------------------------

void early_type_rules(Node& node, const NodeType& type, const StepContext& ctx) {
  // With no time in the request, the suggested one is the model's own guess, so the default comes
  // back, or the setting goes if there is no default.
  if (type.type_id == "local.schedule.daily") {
    if (!pattern_found(PlannerPattern::TimeOfDay, ctx.lower_request) &&
        !mentions_whole_word(ctx.lower_request, kTimeWords)) {
      if (type.default_config.contains("at"))
        node.config["at"] = type.default_config["at"];
      else
        node.config.erase("at");
    }
  }
  // Set after the suggestions were accepted, so the model can't turn off the confirmation of a
  // status change.
  if (std::find(kStatusSteps.begin(), kStatusSteps.end(), type.type_id) != kStatusSteps.end()) {
    node.config["confirm"] = true;
    node.config["onlyForward"] = true;
  }
}

// Swaps raw time fields for readable ones in two passes. Ranges go first, because the second pass
// would rewrite their start and end one by one and the pair could no longer be recognised.
std::string time_rules(std::string text, const StepContext& ctx) {
  struct Source {
    const std::vector<OutputField>* fields;
    std::string prefix;
  };
  std::vector<Source> sources;
  if (ctx.previous_fields) sources.push_back({&ctx.previous_fields->fields, ""});
  if (ctx.trigger_fields) sources.push_back({&ctx.trigger_fields->fields, "trigger."});
  for (const auto& src : sources)
    for (const auto& f : *src.fields) {
      if (!f.derived || f.derived->rule != registry::DerivedText::ReadableRange) continue;
      // If a readable range field "when" is derived from "start" and "end", then "{{start}} -
      // {{end}}" becomes "{{when}}". With the trigger prefix, both ends must carry it and the
      // result keeps it.
      const std::string pattern =
          "\\{\\{\\s*" + quote_pattern(src.prefix) + quote_pattern(f.derived->from) +
          "\\s*\\}\\}\\s*(?:-|–|—|to|until)\\s*\\{\\{\\s*" + quote_pattern(src.prefix) +
          quote_pattern(f.derived->end) + "\\s*\\}\\}";
      text = replace_matches(pattern, text, "{{" + src.prefix + std::string(f.name) + "}}");
    }
  std::string out;
  std::size_t at = 0;
  for (const auto& m : find_matches(PlannerPattern::Placeholder, text)) {
    out.append(text, at, m.begin - at);
    at = m.end;
    std::string_view name = m.group;
    std::string prefix;
    const std::vector<OutputField>* list = nullptr;
    // The 8 is the length of "trigger."; the size test keeps a bare prefix from turning into an
    // empty name.
    if (name.starts_with("trigger.") && name.size() > 8) {
      prefix = "trigger.";
      name.remove_prefix(8);
      if (ctx.trigger_fields) list = &ctx.trigger_fields->fields;
    } else if (ctx.previous_fields) {
      list = &ctx.previous_fields->fields;
    }
    std::optional<std::string> better;
    if (list) {
      const bool is_time = std::any_of(list->begin(), list->end(), [&](const OutputField& f) {
        return f.name == name && f.kind == registry::FieldKind::Time;
      });
      // A readable form of the same field is preferred. Failing that, a range that begins with the
      // field is used, and with neither the placeholder stays as written.
      if (is_time) {
        for (const auto& f : *list)
          if (f.derived && f.derived->rule == registry::DerivedText::Readable &&
              f.derived->from == name) {
            better = std::string(f.name);
            break;
          }
        if (!better)
          for (const auto& f : *list)
            if (f.derived && f.derived->rule == registry::DerivedText::ReadableRange &&
                f.derived->from == name) {
              better = std::string(f.name);
              break;
            }
      }
    }
    out += better ? "{{" + prefix + *better + "}}" : m.text;
  }
  // Copies the text after the last placeholder; without any placeholder this is the whole text.
  out.append(text, at, std::string::npos);
  return out;
}

// Runs after the suggestions and the push rules. The reference check comes last on purpose: it has
// to see the names that the time, task and reply rules have just written.
void late_type_rules(Node& node, const NodeType& type, const StepContext& ctx,
                     std::vector<std::string>& warnings) {
  Json& s = node.config;
  const Json* props = properties_of(type);
  // 3. Time fields of actions.
  if (type.kind == NodeKind::Action && type.type_id != "mcp.tool" &&
      type.type_id != "custom.script" && type.type_id != "web.http.request" && props &&
      s.is_object()) {
    for (auto& [key, value] : s.items()) {
      if (!value.is_string() || !props->contains(key)) continue;
      const Json& p = (*props)[key];
      if (!p.is_object() || !p.contains("x-fields") || !p["x-fields"].is_array()) continue;
      // A setting is rewritten only if its schema says that it takes time fields, so a raw time in
      // another text stays raw.
      if (std::find(p["x-fields"].begin(), p["x-fields"].end(), Json("time")) == p["x-fields"].end())
        continue;
      std::string changed = time_rules(value.get<std::string>(), ctx);
      if (changed != value.get_ref<const std::string&>()) value = std::move(changed);
    }
  }
  // 4. Tasks from a task extraction.
  static constexpr std::array<std::string_view, 4> kTaskSteps{
      "todo.action.create_task", "asana.action.create_task", "trello.action.create_card",
      "todoist.action.create_task"};
  if (ctx.previous_type && ctx.previous_type->type_id == "ai.extract_task" &&
      std::find(kTaskSteps.begin(), kTaskSteps.end(), type.type_id) != kTaskSteps.end()) {
    // The title setting has another key in this one type. A title or due date that is already
    // filled in is kept.
    const std::string title_key = type.type_id == "asana.action.create_task" ? "name" : "title";
    if (!s.contains(title_key) || !text_nonblank(s[title_key])) s[title_key] = "{{title}}";
    if (!s.contains("due") || !text_nonblank(s["due"])) s["due"] = "{{dueDate}}";
  }
  // 5. Replies to a drafted reply.
  if (type.type_id.ends_with(".action.reply") && ctx.previous_type &&
      ctx.previous_type->type_id == "ai.draft_reply") {
    // Replies keep their text under either key, and the settings at hand show which. A text
    // without the literal "{{reply}}" is replaced as a whole, so the draft is what gets sent.
    const std::string key = s.contains("body") ? "body" : "text";
    if (!s.contains(key) || !s[key].is_string() ||
        s[key].get_ref<const std::string&>().find("{{reply}}") == std::string::npos)
      s[key] = "{{reply}}";
  }
  // 6. Placeholder cap.
  bool cut = false;
  for (auto& [key, value] : s.items()) {
    if (!value.is_string()) continue;
    const auto matches = find_matches(PlannerPattern::Placeholder, value.get_ref<const std::string&>());
    // Seven references pass untouched. From eight on, the text is cut right after the third, and
    // what followed it is lost, plain words included.
    if (matches.size() < 8) continue;
    value = value.get<std::string>().substr(0, matches[2].end);
    cut = true;
  }
  if (cut) warnings.push_back(fmt::format("{}: a text listed every field; it keeps the first {}.", type.name, 3));
  // 7. Field references.
  std::vector<std::string> names;
  // Searching the dump covers nested values such as lists, and each name is kept once.
  for (auto& n : placeholder_names(s.dump()))
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  const bool has_send_to = props && props->contains("sendTo");
  // A field set with a note is treated as open: a name missing from it is not held against the
  // step.
  const auto open = [](const std::optional<FieldSet>& set) { return set && set->note.has_value(); };
  std::vector<std::string> missing;
  for (const auto& name : names) {
    // The type supplies these fields itself, so no earlier step is needed.
    if (has_field_named(type.own_fields, name)) continue;
    bool unavailable = false;
    if (name.starts_with("trigger.")) {
      const std::string_view rest = base_of(std::string_view(name).substr(8));
      unavailable = !ctx.trigger_fields ||
                    (!open(ctx.trigger_fields) && !has_field_named(ctx.trigger_fields->fields, rest));
    } else if (!(has_send_to && name.substr(0, name.find('.')) == "recipient")) {
      // Without the prefix, a name fails in two cases: the catalog says a step provides it and no
      // earlier one did, or the step follows the trigger directly and the trigger lacks it. Any
      // other unknown name gets the benefit of the doubt.
      const std::string_view base = base_of(name);
      if (ctx.catalogue_fields->contains(base) &&
          std::find(ctx.fields_so_far.begin(), ctx.fields_so_far.end(), base) ==
              ctx.fields_so_far.end() &&
          !open(ctx.previous_fields))
        unavailable = true;
      if (ctx.previous_is_trigger && type.kind != NodeKind::Trigger && ctx.trigger_fields &&
          !open(ctx.trigger_fields) && !has_field_named(ctx.trigger_fields->fields, base))
        unavailable = true;
    }
    if (unavailable) missing.push_back(name);
  }
  if (missing.empty()) return;
  // Sorted, so the warning doesn't depend on which setting held which name.
  std::sort(missing.begin(), missing.end());
  std::vector<std::string> shown;
  for (const auto& m : missing) shown.push_back("{{" + m + "}}");
  warnings.push_back(fmt::format("{} used {}, which no step before it provides; that setting is left for you.",
                                 type.name, fmt::join(shown, ", ")));
  // The whole text is emptied, not just the reference, since a sentence with a hole in it could be
  // sent unnoticed. Texts inside lists or objects aren't changed here.
  for (auto& [key, value] : s.items()) {
    if (!value.is_string()) continue;
    for (const auto& n : placeholder_names(value.get_ref<const std::string&>()))
      if (std::find(missing.begin(), missing.end(), n) != missing.end()) {
        value = "";
        break;
      }
  }
}

// ---- GitHub push follow-ups ----------------------------------------------------------------

struct PushContext {
  std::optional<std::string> task_links;  // present while in a push context
  // Set once a summary step has run in this context; the comment rule needs it before it adds to
  // "{{summary}}".
  bool summarized = false;
};

// What the push rules report back: dropped is added to the count from accept_suggestions, the
// hints join the step's needed items, and the key becomes a question.
struct PushOutcome {
  int dropped = 0;
  std::vector<std::string> hints;
  std::optional<std::string> item_key;  // of a follow-up action that got a hint
};

// Carries a context from step to step. A push trigger opens it, AI, logic and approval steps leave
// it open, and any other step closes it once its own rules have run. In push, summarize, comment,
// comment, only the first comment is treated as a follow-up.
PushOutcome push_rules(Node& node, const NodeType& type, const StepContext& ctx, PushContext& push) {
  PushOutcome out;
  Json& s = node.config;
  const auto start_context = [&] {
    if (s.contains("repo") && text_nonblank(s["repo"])) {
      const std::string repo(trim_text(s["repo"].get_ref<const std::string&>()));
      // The repository must have a valid form and be written in the request; otherwise the setting
      // is emptied and counted as dropped.
      if (!trackers::parse_github_repo(repo) ||
          ctx.lower_request.find(lower_text(repo)) == std::string::npos) {
        s["repo"] = "";
        ++out.dropped;
      }
    }
    if (s.contains("taskLinks") && s["taskLinks"].is_string() &&
        !s["taskLinks"].get_ref<const std::string&>().empty() &&
        !mentions_whole_word(ctx.lower_request, kLinkWords)) {
      s["taskLinks"] = "";
      ++out.dropped;
    }
    // An empty text still opens the context, because the later test asks whether a value is
    // present, not what it holds.
    push.task_links = s.contains("taskLinks") && s["taskLinks"].is_string()
                          ? s["taskLinks"].get<std::string>()
                          : std::string();
  };
  if (type.type_id == "github.trigger.new_push") {
    start_context();
    return out;
  }
  if (!push.task_links) return out;
  if (type.type_id == "ai.summarize") {
    const Json mine = s.contains("length") ? s["length"] : Json();
    const Json fallback = type.default_config.contains("length") ? type.default_config["length"] : Json();
    // Two missing values are both null and so compare equal. A length that differs from the
    // default was chosen for this plan and stays.
    if (mine == fallback) s["length"] = "progress";
    push.summarized = true;
  } else if (auto action = follow_up_actions(type.type_id)) {
    const std::string key(action->item_noun);
    s["confirm"] = true;
    if (s.contains(key) && text_nonblank(s[key])) {
      const std::string item = s[key].get<std::string>();
      const std::string rest = replace_matches(R"(\{\{\s*([A-Za-z_][\w.]*)\s*\}\})", item, "");
      // Nothing left without the placeholders means that the item was made of field references
      // alone, so the user has to name it. An item such as "{{gid}}" is emptied without being
      // counted, while one with words of its own stays.
      if (trim_text(rest).empty()) {
        s[key] = "";
        if (item != "{{gid}}") ++out.dropped;
      }
    }
    if (is_follow_up_comment(type.type_id)) {
      if (s.contains("text") && s["text"].is_string()) {
        for (const auto& name : placeholder_names(s["text"].get_ref<const std::string&>())) {
          const std::string_view base = base_of(name);
          const bool known =
              std::find(kPushFields.begin(), kPushFields.end(), base) != kPushFields.end() ||
              std::find(ctx.fields_so_far.begin(), ctx.fields_so_far.end(), base) !=
                  ctx.fields_so_far.end();
          // One unknown field empties the comment and counts once, hence the break.
          if (!known) {
            s["text"] = "";
            ++out.dropped;
            break;
          }
        }
      }
      // Applies only to a comment that is exactly the summary; a text with its own wording is not
      // extended.
      if (push.summarized && s.contains("text") && s["text"].is_string() &&
          trim_text(s["text"].get_ref<const std::string&>()) == "{{summary}}")
        s["text"] = "{{summary}}\n\nSummarized locally by Talvick from {{commitWords}} · {{compareUrl}}";
    }
    // Must follow the edits above, as the hint is worked out from the settings as they now stand.
    if (auto hint = task_link_hint(type.type_id, s, *push.task_links)) {
      out.hints.push_back(capitalize_ascii_first(*hint));
      out.item_key = key;
    }
  }
  if (!(type.kind == NodeKind::Ai || type.kind == NodeKind::Logic || type.kind == NodeKind::Approval))
    push.task_links.reset();
  return out;
}

// ---- The pipeline's name -------------------------------------------------------------------

std::optional<std::string> clean_name(const std::string& raw) {
  // Cleans the model's name in stages: control characters become spaces, white space is collapsed,
  // quotes and end marks are stripped, and the rest is cut to 40 characters. No name is returned
  // if what remains is generic or has no letter or digit.
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 32 || c == 127) {
      text.push_back(' ');
    } else if (c == 0xC2 && i + 1 < raw.size() &&
               static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(raw[i + 1]) <= 0x9F) {
      text.push_back(' ');
      ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  // Words joined by single spaces (Unicode white space splits them).
  std::string joined;
  std::string word;
  std::size_t i = 0;
  // Writes a space only between words, so the result has none at either end.
  const auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
    word.clear();
  };
  while (i < text.size()) {
    // Takes in the continuation bytes (binary 10xxxxxx), so a white-space character of several
    // bytes is tested whole and no character is split.
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    const std::string_view ch(text.data() + i, j - i);
    if (trim_text(ch).empty())
      flush();
    else
      word += ch;
    i = j;
  }
  flush();
  static const std::vector<std::string_view> kQuotes = {"\"", "'", "*", "`", "‘", "’", "“", "”"};
  static const std::vector<std::string_view> kEnds = {"!", ",", ".", ":", ";", "?"};
  const auto strip = [](std::string& s, const std::vector<std::string_view>& set, bool front) {
    // Starts over after a removal, so nested marks come off as well: "**Report**" loses both pairs
    // of stars.
    for (bool again = true; again;) {
      again = false;
      for (auto q : set) {
        if (front && s.starts_with(q)) {
          s.erase(0, q.size());
          again = true;
        }
        if (!front && s.ends_with(q)) {
          s.resize(s.size() - q.size());
          again = true;
        }
      }
    }
  };
  strip(joined, kQuotes, true);
  strip(joined, kQuotes, false);
  strip(joined, kEnds, false);
  if (char_count(joined) > 40) {
    // Looks at 41 characters rather than 40: if the 41st is a space, the first 40 end on a whole
    // word and are all kept. Otherwise the cut falls on an earlier space.
    std::size_t bytes = 0;
    for (std::size_t n = 0; n < 41 && bytes < joined.size(); ++n) {
      ++bytes;
      while (bytes < joined.size() && (static_cast<unsigned char>(joined[bytes]) & 0xC0) == 0x80) ++bytes;
    }
    const std::string first41 = joined.substr(0, bytes);
    const auto space = first41.rfind(' ');
    if (space != std::string::npos && space > 0) {
      joined = first41.substr(0, space);
    } else {
      // One long word without a space is cut after 40 characters, counted by character so that
      // none is split.
      std::size_t b40 = 0;
      for (std::size_t n = 0; n < 40 && b40 < joined.size(); ++n) {
        ++b40;
        while (b40 < joined.size() && (static_cast<unsigned char>(joined[b40]) & 0xC0) == 0x80) ++b40;
      }
      joined = joined.substr(0, b40);
    }
  }
  const std::string lower = lower_text(joined);
  if (lower.empty() || lower == "n/a" || lower == "name" || lower == "title" || lower == "string" ||
      lower == "pipeline" || lower == "untitled")
    return std::nullopt;
  // "pipeline " has 9 characters, so the size test makes sure that at least one digit follows.
  // "Pipeline 12" is refused, "Pipeline 12b" is not.
  if (lower.starts_with("pipeline ") && lower.size() > 9 &&
      std::all_of(lower.begin() + 9, lower.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (!has_letter_or_digit(joined)) return std::nullopt;
  return joined;
}

}  // namespace

// Builds the draft in one pass over the chosen steps, then prunes it and derives the questions.
// Whatever doesn't fit ends up in warnings, gaps or needed items, so a result always comes back.
// The existing nodes are only read: new edges may point at them by id, but they aren't copied into
// the result.
PlanResult plan_answer_to_draft(const registry::Registry& registry, std::string_view request,
                                const PlanOutline& outline, const Json& settings_answer,
                                const std::vector<Node>& existing, std::string_view model,
                                const std::vector<PlannerTool>& tools,
                                const std::vector<EmailListRef>& email_lists) {
  PlanResult result;
  result.summary = outline.summary;
  result.model = std::string(model);

  // 1. Choose the steps.
  std::vector<Kept> kept;
  for (const auto& step : outline.steps) {
    // Tested before the step is looked at, so the warning appears only if there really is one step
    // too many.
    if (kept.size() == kMaxSteps) {
      result.warnings.push_back(
          fmt::format("The plan was cut to {} steps; add the rest yourself.", kMaxSteps));
      break;
    }
    // A step the catalog lacks keeps its place in the row, so that the user sees where something
    // has to be filled in.
    if (step.type == "none") {
      Kept k;
      k.text = step.purpose.empty() ? "a step Talvick doesn't have" : step.purpose;
      result.gaps.push_back(k.text);
      kept.push_back(std::move(k));
      continue;
    }
    auto tool = std::find_if(tools.begin(), tools.end(),
                             [&](const PlannerTool& t) { return t.id == step.type; });
    if (tool != tools.end()) {
      // If the catalog has no type for tools, the step falls through to the ordinary lookup below.
      if (const NodeType* mcp = registry::find_type(registry, "mcp.tool")) {
        Kept k;
        k.type = mcp;
        k.text = step.purpose;
        k.tool = &*tool;
        k.tool_settings = Json{{"server", tool->server},
                               {"serverName", tool->server_name},
                               {"tool", tool->tool},
                               {"toolHash", tool->tool_hash},
                               {"arguments", Json::object()}};
        kept.push_back(std::move(k));
        continue;
      }
    }
    const NodeType* type = registry::find_type(registry, step.type);
    // Script and tool types can't be picked by their own id; a tool gets in through the list
    // above, where its settings are known.
    if (type && !type->hidden && type->type_id != "custom.script" && type->type_id != "mcp.tool" &&
        plannable_kind(type->kind)) {
      kept.push_back({type, step.purpose, std::nullopt, nullptr});
      continue;
    }
    result.warnings.push_back(fmt::format(
        "The AI suggested a step Talvick doesn't have (“{}”); it was left out.", cut_text(step.type, 40)));
  }
  // 2. Gaps from the outline.
  for (const auto& m : outline.missing) {
    // A gap is known if it equals an earlier one apart from case or is part of one, so a short
    // form isn't listed beside the longer text.
    const bool known = std::any_of(result.gaps.begin(), result.gaps.end(), [&](const std::string& g) {
      return lower_ascii(g) == lower_ascii(m) || g.find(m) != std::string::npos;
    });
    if (!known) result.gaps.push_back(m);
  }
  // 3. The step row.
  const bool accounts_row = std::any_of(kept.begin(), kept.end(), [](const Kept& k) {
    return k.type && (k.type->provider || !k.type->scopes.empty());
  });
  // Leaves room above the steps when a service is involved: providers sit at 0, accounts at 140,
  // services at 280 and the steps at 420.
  const double row = accounts_row ? 420 : 0;

  const std::string lower_request = lower_text(request);
  const auto catalogue_fields = catalogue_step_fields(registry);
  StepContext ctx;
  ctx.lower_request = lower_request;
  ctx.catalogue_fields = &catalogue_fields;
  // An index rather than a pointer, because result.nodes grows in the loop and may move its
  // elements.
  std::optional<std::size_t> previous;  // index into result.nodes
  const NodeType* previous_type = nullptr;
  PushContext push;
  std::map<std::string, std::string, std::less<>> account_for;  // service key → node id
  std::map<std::string, std::string> follow_up_keys;             // node id → item key
  // Searches the new nodes before the existing ones. The pointer is good only until the next node
  // is added to the result.
  const auto find_node = [&](const std::string& id) -> const Node* {
    for (const auto& n : result.nodes)
      if (n.id == id) return &n;
    for (const auto& n : existing)
      if (n.id == id) return &n;
    return nullptr;
  };
  int typed = 0;

  for (std::size_t k = 0; k < kept.size(); ++k) {
    const double x = 300.0 * static_cast<double>(k);
    if (!kept[k].type) {
      const NodeType* note = registry::find_type(registry, "core.note");
      Node n;
      n.id = core::random_hex(16);
      n.kind = NodeKind::Note;
      n.type_id = "core.note";
      if (note) n.kind = note->kind;
      n.position = {x, row};
      n.config = Json{{"text", fmt::format("Missing step: {}. No Talvick step does this yet; replace "
                                           "this note with an HTTP request, a custom step (the "
                                           "local AI can write its code) or another step.",
                                           kept[k].text)}};
      result.steps.push_back(n.id);
      result.nodes.push_back(std::move(n));
      // Breaks the chain: the next step gets no edge and no fields from before the gap. The
      // trigger's fields and the list of fields so far remain.
      previous.reset();
      previous_type = nullptr;
      ctx.previous_fields.reset();
      continue;
    }
    const NodeType& type = *kept[k].type;
    ++typed;
    // 5. Settings.
    Node node = new_planned_node(type, x, row);
    // The code below writes settings by key, which needs an object even if the type has no
    // defaults.
    if (!node.config.is_object()) node.config = Json::object();
    if (kept[k].tool_settings) {
      for (const auto& [key, value] : kept[k].tool_settings->items()) node.config[key] = value;
      result.needed.push_back({node.id,
                               fmt::format("{}: {}", kept[k].tool->server_name, kept[k].tool->tool),
                               {"Fill in the tool's settings"}});
    }
    ctx.previous_type = previous_type;
    ctx.previous_is_trigger = previous_type && previous_type->kind == NodeKind::Trigger;
    int dropped = 0;
    // The label counts typed steps, not places in the row. In trigger, missing step, send, the
    // trigger is s1 and the send step s2, and the settings answer must use the same numbering.
    const std::string label = fmt::format("s{}", typed);
    if (settings_answer.is_object() && settings_answer.contains(label) &&
        settings_answer[label].is_object()) {
      const Json& suggestions = settings_answer[label];
      dropped += accept_suggestions(node, type, suggestions, lower_request);
      email_list_rule(node, type, suggestions, lower_request, email_lists);
    }
    // Fixed rules run after the suggestions so that they have the last word.
    early_type_rules(node, type, ctx);
    PushOutcome pushed = push_rules(node, type, ctx, push);
    dropped += pushed.dropped;
    // One warning covers both the refused suggestions and the values that the push rules emptied.
    if (dropped > 0)
      result.warnings.push_back(fmt::format("{}: {} suggested setting{} didn't fit and {} left for you.",
                                            type.name, dropped, dropped == 1 ? "" : "s",
                                            dropped == 1 ? "is" : "are"));
    late_type_rules(node, type, ctx, result.warnings);
    // Added after the reference check above, so a step can't count its own outputs as coming from
    // an earlier step.
    for (const auto& f : type.output_fields) ctx.fields_so_far.emplace_back(f.name);
    if (type.kind == NodeKind::Trigger && !ctx.trigger_fields)
      ctx.trigger_fields = registry::found_fields_schema(type, type.default_config, {});
    {
      // Works out what the next step will receive, based on the type's default settings and not on
      // the ones just filled in.
      std::vector<std::optional<FieldSet>> inputs;
      inputs.push_back(ctx.previous_fields);
      ctx.previous_fields = registry::found_fields_schema(type, type.default_config, inputs);
    }
    // 6. Order and wiring.
    if (type.kind == NodeKind::Trigger && previous) {
      // No edge is drawn to a trigger in the middle, but the steps after it are connected to it as
      // usual.
      result.warnings.push_back(fmt::format("{} starts a pipeline by itself, so it can't come after {}.",
                                            type.name, previous_type->name));
    } else if (!previous) {
      // Warns only at the very start; a step after a missing one also has no predecessor, but
      // there the note already shows the break.
      if (k == 0 && type.kind != NodeKind::Trigger)
        result.warnings.push_back(
            fmt::format("Nothing starts this pipeline yet: add a trigger before {}.", type.name));
    } else {
      const std::string from = result.nodes[*previous].id;
      if (auto e = connect_ports(from, previous_type->outputs, node.id, type.inputs, Mode::Data))
        result.edges.push_back(std::move(*e));
      else
        result.warnings.push_back(fmt::format(
            "{} can't pass its data to {}; connect them yourself or change a step.",
            previous_type->name, type.name));
    }
    // 7. Account.
    std::optional<std::string_view> service_key = type.provider;
    // Some types name no provider but ask for scopes; their category then serves as the service
    // key.
    if (!service_key && !type.scopes.empty()) service_key = type.category;
    if (service_key) {
      const std::string key(*service_key);
      // One account serves all steps of a service. The order is: the one this plan already uses,
      // then the first on the canvas, then a new one.
      if (!account_for.contains(key)) {
        for (const auto& n : existing) {
          if (n.kind != NodeKind::Account) continue;
          const NodeType* t = registry::find_type(registry, n.type_id);
          if (t && t->provider == key) {
            account_for[key] = n.id;
            break;
          }
        }
      }
      if (!account_for.contains(key)) {
        const NodeType* provider_type = nullptr;
        const NodeType* account_type = nullptr;
        for (const auto& t : registry.types) {
          if (t.provider != key) continue;
          if (t.kind == NodeKind::Provider && !provider_type) provider_type = &t;
          if (t.kind == NodeKind::Account && !account_type) account_type = &t;
        }
        if (provider_type && account_type) {
          std::string provider_id;
          // A provider that is already there is reused, even though its account is new.
          for (const auto& n : existing)
            if (n.type_id == provider_type->type_id) {
              provider_id = n.id;
              break;
            }
          if (provider_id.empty()) {
            Node p = new_planned_node(*provider_type, x, 0);
            provider_id = p.id;
            result.nodes.push_back(std::move(p));
          }
          Node account = new_planned_node(*account_type, x, 140);
          if (auto e = connect_ports(provider_id, provider_type->outputs, account.id,
                                     account_type->inputs, Mode::Account))
            result.edges.push_back(std::move(*e));
          // A new account node isn't tied to a real account yet, so choosing one goes on the
          // user's list.
          result.needed.push_back({account.id, std::string(account_type->name), {"Choose which account"}});
          account_for[key] = account.id;
          result.nodes.push_back(std::move(account));
        }
      }
      const bool takes_account = std::any_of(type.inputs.begin(), type.inputs.end(), [](const auto& p) {
        return p.data_type == DataKind::Account;
      });
      auto chosen = account_for.find(key);
      if (takes_account && chosen != account_for.end()) {
        const Node* account = find_node(chosen->second);
        const NodeType* account_type = account ? registry::find_type(registry, account->type_id) : nullptr;
        // A service type belongs to this step if it suggests the step's type as a next one. If
        // there is one, the account reaches the step through it; if not, the two are joined
        // directly.
        const NodeType* service_type = nullptr;
        for (const auto& t : registry.types)
          if (t.kind == NodeKind::Service &&
              std::find(t.suggest_next.begin(), t.suggest_next.end(), type.type_id) != t.suggest_next.end()) {
            service_type = &t;
            break;
          }
        if (service_type && account_type) {
          std::string service_id;
          // Existing nodes are searched first, and the test for an empty id keeps the first match.
          for (const std::vector<Node>* list : std::array<const std::vector<Node>*, 2>{&existing, &result.nodes})
            for (const auto& n : *list)
              if (service_id.empty() && n.type_id == service_type->type_id) service_id = n.id;
          if (service_id.empty()) {
            Node sn = new_planned_node(*service_type, x, 280);
            service_id = sn.id;
            // This edge is drawn only for a service node made here; a reused one goes straight to
            // the connection with the step.
            if (auto e = connect_ports(chosen->second, account_type->outputs, sn.id,
                                       service_type->inputs, Mode::Account))
              result.edges.push_back(std::move(*e));
            result.nodes.push_back(std::move(sn));
          }
          if (auto e = connect_ports(service_id, service_type->outputs, node.id, type.inputs, Mode::Account))
            result.edges.push_back(std::move(*e));
        } else if (account_type) {
          if (auto e = connect_ports(chosen->second, account_type->outputs, node.id, type.inputs, Mode::Account))
            result.edges.push_back(std::move(*e));
        }
      }
    }
    // 8. Needed items.
    std::vector<std::string> items = step_problems(type, node.config);
    items.insert(items.end(), pushed.hints.begin(), pushed.hints.end());
    if (!items.empty()) result.needed.push_back({node.id, std::string(type.name), std::move(items)});
    if (pushed.item_key) follow_up_keys[node.id] = *pushed.item_key;
    // 9.
    result.steps.push_back(node.id);
    // Provider, account and service nodes were added before the step, so result.nodes isn't in
    // step order; result.steps is.
    result.nodes.push_back(std::move(node));
    previous = result.nodes.size() - 1;
    previous_type = &type;
  }

  // 10.1 Site.
  if (!result.gaps.empty()) {
    // A site is of use only when something is missing. It is looked for in the original request,
    // so its spelling stays as the user typed it.
    for (const auto& m : find_matches(PlannerPattern::Domain, request)) {
      std::string site = m.text;
      while (!site.empty() && (site.back() == ')' || site.back() == ',' || site.back() == '.'))
        site.pop_back();
      if (site.empty() || site.find('@') != std::string::npos) continue;
      if (request.find("@" + site) != std::string_view::npos) continue;
      result.site = site;
      break;
    }
  }
  // 10.2 Restricted data.
  const auto flows = restricted_flows(registry, result.nodes, result.edges);
  std::vector<std::string> senders;
  for (const auto& f : flows) senders.push_back(f.sending_node_id);
  dedup_texts(senders);
  for (const auto& id : senders) {
    // A node with several flows is reported once, with the reason of its first flow.
    for (const auto& f : flows)
      if (f.sending_node_id == id) {
        const auto texts = restricted_mark_texts(f.mark);
        result.warnings.push_back(
            fmt::format("Left out the cloud model step: it can't get {} ({}).", texts.what, texts.why));
        break;
      }
  }
  const auto removed = [&](const std::string& id) {
    return std::find(senders.begin(), senders.end(), id) != senders.end();
  };
  // A removed step must vanish from all four lists, or edges and needed items would point at a
  // node that is gone. Its neighbours aren't joined to each other. This comes before the
  // questions, so none is asked about it.
  std::erase_if(result.nodes, [&](const Node& n) { return removed(n.id); });
  std::erase_if(result.edges, [&](const Edge& e) { return removed(e.from_node) || removed(e.to_node); });
  std::erase_if(result.steps, removed);
  std::erase_if(result.needed, [&](const NeededItem& n) { return removed(n.node_id); });
  // 10.3 Questions.
  for (const auto& id : result.steps) {
    const Node* node = nullptr;
    for (const auto& n : result.nodes)
      if (n.id == id) node = &n;
    if (!node) continue;
    const NodeType* type = registry::find_type(registry, node->type_id);
    if (!type) continue;
    auto q = step_question(*type, *node);
    PlanQuestion question{id, {}, {}};
    if (q) {
      question.keys = std::move(q->keys);
      question.picked = std::move(q->picked);
    }
    // The item to update comes first among the questions, unless the step's own question already
    // includes it. It is asked even if the step had no question.
    if (auto it = follow_up_keys.find(id); it != follow_up_keys.end() &&
        std::find(question.keys.begin(), question.keys.end(), it->second) == question.keys.end())
      question.keys.insert(question.keys.begin(), it->second);
    if (!question.keys.empty() || !question.picked.empty()) result.questions.push_back(std::move(question));
  }
  // 10.5 Name.
  if (settings_answer.is_object() && settings_answer.contains("whole_pipeline_name") &&
      settings_answer["whole_pipeline_name"].is_string())
    result.name = clean_name(settings_answer["whole_pipeline_name"].get<std::string>());
  return result;
}

// Writes the plan as JSON with the keys in the order they are set here. A missing site or name
// becomes null instead of being left out, so a reader finds the same keys in every result.
core::OrderedJson plan_result_to_json(const PlanResult& r) {
  core::OrderedJson out = core::OrderedJson::object();
  out["summary"] = r.summary;
  store::write_graph_nodes(out, r.nodes);
  store::write_graph_edges(out, r.edges);
  core::OrderedJson needed = core::OrderedJson::array();
  for (const auto& n : r.needed) {
    core::OrderedJson item = core::OrderedJson::object();
    item["nodeId"] = n.node_id;
    item["name"] = n.name;
    item["items"] = n.items;
    needed.push_back(std::move(item));
  }
  out["needed"] = std::move(needed);
  out["warnings"] = r.warnings;
  out["gaps"] = r.gaps;
  out["site"] = r.site ? core::OrderedJson(*r.site) : core::OrderedJson(nullptr);
  out["steps"] = r.steps;
  out["model"] = r.model;
  out["name"] = r.name ? core::OrderedJson(*r.name) : core::OrderedJson(nullptr);
  core::OrderedJson questions = core::OrderedJson::array();
  for (const auto& q : r.questions) {
    core::OrderedJson item = core::OrderedJson::object();
    item["nodeId"] = q.node_id;
    item["keys"] = q.keys;
    item["picked"] = q.picked;
    questions.push_back(std::move(item));
  }
  out["questions"] = std::move(questions);
  return out;
}

}  // namespace talvick::pipelines::planner
