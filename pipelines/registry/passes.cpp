/*
 * Edits the types of a filled registry in place, one small pass at a time, driven by the constant
 * tables at the top. The passes hand results to each other through the type itself: the
 * "privateText" property added early gets its explanation later, and the "x-required" mark left by
 * the probe decides which settings receive an example. The order in apply_finishing_passes is
 * therefore part of the result. Helpers such as member_object let a pass step over a schema that
 * lacks the expected shape. The sequence is meant for one run per registry, because link_sends_as
 * appends its port without looking for an earlier one.
 */
#include "pipelines/registry/passes.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/text.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::registry {

using core::Json;

namespace {

// Suggestion lists hold string_views, so inserting one of these stores a reference to the literal,
// which lives as long as the program.
constexpr std::string_view kDesktopAlert = "local.notify.desktop";
constexpr std::string_view kPhoneAlert = "telegram.action.notify_phone";
constexpr std::string_view kFeedWindow = "local.notify.feed";

// The account or service type whose account each family's sending actions send as.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kSendsAs = {{
    {"gmail.action.", "google.gmail"},        {"drive.action.", "google.drive"},
    {"sheets.action.", "google.drive"},       {"docs.action.", "google.drive"},
    {"calendar.action.", "google.calendar"},  {"outlook.calendar.action.", "microsoft.calendar"},
    {"outlook.action.", "microsoft.outlook"}, {"onedrive.action.", "microsoft.onedrive"},
    {"todo.action.", "microsoft.todo"},       {"mail.action.", "mail.account"},
    {"fastmail.action.", "fastmail.account"}, {"asana.action.", "asana.tasks"},
    {"slack.action.", "slack.messages"},      {"telegram.action.", "telegram.messages"},
    {"discord.action.", "discord.messages"},  {"github.action.", "github.account"},
    {"notion.action.", "notion.account"},     {"todoist.action.", "todoist.account"},
    {"trello.action.", "trello.account"},     {"instagram.action.", "instagram.account"},
    {"whatsapp.action.", "whatsapp.account"}, {"x.action.", "x.account"},
}};

// Gmail types and the email-account types that do the same job.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kEmailVersions = {{
    {"gmail.action.send", "mail.action.send"},
    {"gmail.action.reply", "mail.action.reply"},
    {"gmail.action.forward", "mail.action.forward"},
    {"gmail.action.draft", "mail.action.draft"},
    {"gmail.action.label", "mail.action.move"},
    {"gmail.action.star", "mail.action.flag"},
    {"gmail.action.archive", "mail.action.archive"},
    {"gmail.action.mark_read", "mail.action.mark_read"},
    {"gmail.action.attachments", "mail.action.attachments"},
    {"gmail.trigger.new_email", "mail.trigger.new_email"},
    {"gmail.trigger.starred", "mail.trigger.flagged"},
}};

// Explanations of the settings many types share, unless the type wrote its own.
constexpr std::array<std::pair<const char*, const char*>, 4> kSharedExplanations = {{
    {"retries",
     "How many more times a failed call is tried, after a pause (network errors, the service "
     "being busy). A setting the service refuses isn't tried again."},
    {"confirm",
     "You see what it will do in Approvals first and can edit it, say no, or leave it: nothing "
     "happens after 24 hours."},
    {"practice", "The run log shows what it would do; nothing is sent or changed."},
    {"privateText",
     "Run history keeps what each step did, without the text (message bodies, AI answers). "
     "Senders, subjects and IDs stay."},
}};
// Kept apart from the table above because it depends on the type's kind and category and on the
// setting having choices, not on the key alone.
constexpr const char* kEveryExplanation =
    "How often Talvick asks for something new, while it's running. Sooner finds it sooner, with "
    "more calls to the service.";

// Settings that stand in for each other when a test fills in examples.
struct ExampleGroup {
  std::string_view type_id;
  std::string_view group;
  std::array<std::string_view, 4> members;  // empty texts unused
};
// A group of one looks pointless but has an effect: add_test_examples treats a grouped setting as
// required, so "text" of asana.action.add_comment gets an example even if the schema doesn't
// demand it.
constexpr std::array<ExampleGroup, 6> kExampleGroups = {{
    {"gmail.action.label", "labels", {"add", "remove"}},
    {"asana.action.update_task", "change", {"due", "name", "notes", "assignee"}},
    {"asana.action.add_subtask", "name", {"name"}},
    {"asana.action.add_comment", "text", {"text"}},
    {"discord.action.reply", "message", {"text", "title"}},
    {"notion.action.create_item", "database", {"database"}},
}};

bool contains(const std::vector<std::string_view>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The caller must make sure that `after` is in the list. Otherwise find returns end() and it + 1
// lies past it, which is undefined; both suggestion passes check with contains first.
void insert_after_first(std::vector<std::string_view>& list, std::string_view after,
                        std::string_view value) {
  auto it = std::find(list.begin(), list.end(), after);
  list.insert(it + 1, value);
}

// Returns a pointer into the given tree, so writing through it changes the schema itself. Null
// covers three cases alike: not an object, no such key, or a member that isn't an object. It uses
// find because operator[] would add the missing key.
Json* member_object(Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Property schemas that count as text settings: "type" "string" without choices.
bool is_text_setting(const Json& property) {
  if (!property.is_object()) return false;
  auto type = property.find("type");
  return type != property.end() && type->is_string() && *type == "string" &&
         !property.contains("enum");
}

// A missing or malformed list counts as one that doesn't hold the text. The is_string test must
// come first, since get_ref throws on a value of another type.
bool array_holds_text(const Json& object, const char* key, std::string_view text) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return false;
  for (const Json& e : *it)
    if (e.is_string() && e.get_ref<const std::string&>() == text) return true;
  return false;
}

// --- 1, 2: suggestions -------------------------------------------------------------------------

void suggest_phone_alert(NodeType& t) {
  // The phone alert type is left out so that it doesn't suggest itself. A phone alert that is
  // already listed stays where it is.
  if (t.type_id != kPhoneAlert && contains(t.suggest_next, kDesktopAlert) &&
      !contains(t.suggest_next, kPhoneAlert))
    insert_after_first(t.suggest_next, kDesktopAlert, kPhoneAlert);
}

void suggest_feed_window(NodeType& t) {
  // The phone alert is the preferred anchor, then the desktop alert, then the end of the list. For
  // example [desktop, if], which the phone pass made [desktop, phone, if], becomes [desktop,
  // phone, feed, if].
  if (t.kind != NodeKind::Trigger || contains(t.suggest_next, kFeedWindow)) return;
  if (contains(t.suggest_next, kPhoneAlert))
    insert_after_first(t.suggest_next, kPhoneAlert, kFeedWindow);
  else if (contains(t.suggest_next, kDesktopAlert))
    insert_after_first(t.suggest_next, kDesktopAlert, kFeedWindow);
  else
    t.suggest_next.push_back(kFeedWindow);
}

// --- 3: private text ---------------------------------------------------------------------------

void add_private_text(NodeType& t) {
  if (!t.private_by_default) return;
  Json& schema = t.config_schema;
  // Anything but an object is replaced before indexing, because operator[] with a text key throws
  // on arrays and plain values.
  if (!schema.is_object()) schema = Json::object();
  Json& props = schema["properties"];
  if (!props.is_object()) props = Json::object();
  // A type that declared the property itself keeps its own title and description.
  if (!props.contains("privateText"))
    props["privateText"] = {{"type", "boolean"}, {"title", "Keep text out of run history"}};
  // An existing "order" list is extended, but none is created: a type without one stays without.
  if (auto order = schema.find("order"); order != schema.end() && order->is_array() &&
                                         !array_holds_text(schema, "order", "privateText"))
    order->push_back("privateText");
  if (!t.default_config.is_object()) t.default_config = Json::object();
  // Overwrites a default the type may have set, so a type with private_by_default starts with true
  // even if its own default said false.
  t.default_config["privateText"] = true;
}

// --- 4: sends as -------------------------------------------------------------------------------

void link_sends_as(NodeType& t) {
  if (t.kind != NodeKind::Action) return;
  // No prefix here begins another, so at most one row can match and the order of rows doesn't
  // matter: "outlook.calendar.action.create_event" doesn't start with "outlook.action.".
  for (const auto& [prefix, from] : kSendsAs) {
    if (core::starts_with(t.type_id, prefix)) {
      t.links_from = from;
      // The port goes behind the type's own inputs, whose positions stay the same.
      t.inputs.push_back(Port{"via", "Sends as", DataKind::Account});
      return;
    }
  }
}

// --- 5: per-type settings ----------------------------------------------------------------------

void add_shared_explanations(NodeType& t) {
  // Must run after add_private_text, or the property that pass creates would be left without its
  // explanation.
  Json* props = member_object(t.config_schema, "properties");
  if (props == nullptr) return;
  for (const auto& [key, text] : kSharedExplanations) {
    Json* property = member_object(*props, key);
    if (property != nullptr && !property->contains("description"))
      (*property)["description"] = text;
  }
  // A polling trigger is recognized by an "every" setting with fixed choices. Local and logic
  // triggers are left out, as the text speaks of calls to a service.
  if (t.kind == NodeKind::Trigger && t.category != "local" && t.category != "logic") {
    Json* every = member_object(*props, "every");
    if (every != nullptr && every->contains("enum") && !every->contains("description"))
      (*every)["description"] = kEveryExplanation;
  }
}

// --- 6, 7: output marks, own client, email version ----------------------------------------------

void mark_output_fields(NodeType& t) {
  if (t.restricted.empty()) return;
  // The first restriction's mark replaces whatever mark a field had. Fields of types without
  // restrictions keep theirs, and own_fields aren't touched.
  for (OutputField& f : t.output_fields) f.mark = t.restricted.front().mark;
}

void set_google_client_needs(NodeType& t) {
  // An explicit provider wins over the category, so a type filed under "google" with provider
  // "slack" isn't treated as Google's.
  std::string_view provider = t.provider ? *t.provider : t.category;
  bool gmail = std::any_of(t.scopes.begin(), t.scopes.end(), is_gmail_scope) ||
               std::any_of(t.maybe_scopes.begin(), t.maybe_scopes.end(), is_gmail_scope);
  // This and email_version are computed afresh, so values set earlier on the type are lost.
  t.needs_own_client = provider == "google" && gmail;
  t.email_version.reset();
  for (const auto& [gmail_type, mail_type] : kEmailVersions)
    if (t.type_id == gmail_type) t.email_version = mail_type;
}

// --- 9: Jira switched off ----------------------------------------------------------------------

void switch_off_jira(NodeType& t) {
  if (t.category == "jira") t.hidden = true;
  Json* props = member_object(t.config_schema, "properties");
  if (props == nullptr) return;
  Json* links = member_object(*props, "taskLinks");
  if (links == nullptr) return;
  auto values = links->find("enum");
  auto labels = links->find("enumLabels");
  // Without two arrays the choices can't be matched to their labels, and the setting is left
  // exactly as it was, "jira" included.
  if (values == links->end() || labels == links->end() || !values->is_array() ||
      !labels->is_array())
    return;
  // The kept entries are collected in new arrays and stored after the loop, because `values` and
  // `labels` still refer to the old ones while it reads them.
  Json kept_values = Json::array();
  Json kept_labels = Json::array();
  // Value and label belong together by position, so entries beyond the shorter list are dropped.
  // ["jira","a","b"] with ["J","A"] gives n = 2 and leaves ["a"] with ["A"].
  std::size_t n = std::min(values->size(), labels->size());
  for (std::size_t i = 0; i < n; ++i) {
    const Json& v = (*values)[i];
    if (v.is_string() && v == "jira") continue;
    kept_values.push_back(v);
    kept_labels.push_back((*labels)[i]);
  }
  (*links)["enum"] = std::move(kept_values);
  (*links)["enumLabels"] = std::move(kept_labels);
}

// --- examples ----------------------------------------------------------------------------------

std::optional<std::string_view> generic_example(std::string_view type_id, std::string_view s,
                                                std::string_view key, bool reply) {
  // The texts that fit across services. For other keys nullopt means that no example is known, and
  // the caller then adds none.
  if (key == "name") return "Call the bank back";
  if (key == "body") return reply ? "Thanks, that works for me." : "Hello from a Talvick test.";
  if (key == "text") {
    if (reply) return "Thanks, that works for me.";
    if (s == "local") return "Copied by a Talvick test";
    return "Hello from a Talvick test.";
  }
  if (key == "prompt" && s == "ai")
    return type_id == "ai.cloud" ? "Summarize this in two sentences."
                                 : "Is this urgent? Answer yes or no.";
  return std::nullopt;
}

std::optional<std::string_view> example_for(std::string_view type_id, std::string_view key) {
  // The part before the first dot, so "outlook.calendar.action.create_event" counts as "outlook".
  // An id without a dot is taken whole, as find then returns npos.
  std::string_view s = type_id.substr(0, type_id.find('.'));
  bool reply = type_id.ends_with(".reply") || type_id.ends_with(".reply_comment");
  bool generic_key = key == "name" || key == "body" || key == "text";

  // Handled before the common keys because "to" is a phone number here, while the line for "to"
  // below returns an email address.
  if (s == "whatsapp") {
    if (key == "to") return "+1 202 555 0143";
    if (key == "template") return "hello_world";
    if (key == "title") return "Call the bank back";
    if (generic_key) return generic_example(type_id, s, key, reply);
    return std::nullopt;
  }
  if (key == "to") return kExampleRecipient;
  // These keys are settled before the branches per service further down, so a "title" of asana or
  // trello is answered here and doesn't reach them.
  if (key == "title") {
    if (s == "github") return "Example issue from a Talvick test";
    if (s == "notion") return "Weekly review";
    if (s == "outlook" || s == "calendar") return "Team sync";
    return "Call the bank back";
  }
  if (key == "start") {
    if (s == "outlook" || s == "calendar") return "2026-10-30 14:00";
    return std::nullopt;
  }
  if (s == "gmail") {
    if (key == "add") return "Receipts";
    if (generic_key) return generic_example(type_id, s, key, reply);
    return std::nullopt;
  }
  if (s == "asana" || s == "github" || s == "notion" || s == "sheets" || s == "trello") {
    if (s == "asana" && key == "due") return "2026-10-30";
    if (s == "github" && key == "repo") return "octocat/hello-world";
    if (s == "github" && key == "labels") return "bug";
    if (s == "notion" && key == "database") return "8a3c2f1e9b7d4c5a8e6f0b1d2c3a4e5f";
    if (s == "notion" && key == "properties") return "Status: Done";
    if (s == "sheets" && key == "findColumn") return "Email";
    if (s == "trello" && key == "list") return "To do";
    if (s == "trello" && key == "board") return "Roadmap";
    if (generic_key) return generic_example(type_id, s, key, reply);
    return std::nullopt;
  }
  return generic_example(type_id, s, key, reply);
}

const ExampleGroup* group_of(std::string_view type_id, std::string_view key) {
  for (const ExampleGroup& g : kExampleGroups) {
    if (g.type_id != type_id) continue;
    // Rows with fewer than four members end in empty views; skipping those keeps an empty key from
    // matching.
    for (std::string_view m : g.members)
      if (!m.empty() && m == key) return &g;
  }
  return nullptr;
}

}  // namespace

void probe_required_settings(NodeType& t) {
  if (!t.check_fn) return;
  // The problems with untouched defaults are the baseline for every probe. If there are none, the
  // check insists on nothing and no setting is marked.
  const std::vector<std::string> base = t.check_fn(t.default_config);
  if (base.empty()) return;
  Json* props = member_object(t.config_schema, "properties");
  if (props == nullptr || !t.default_config.is_object()) return;
  for (auto it = props->begin(); it != props->end(); ++it) {
    const std::string& key = it.key();
    Json& property = it.value();
    if (!is_text_setting(property)) continue;
    // Settings that are already demanded by "required" or "needed", or that have a filled default,
    // are skipped without a call to the check.
    if (array_holds_text(t.config_schema, "required", key)) continue;
    auto def = t.default_config.find(key);
    if (def == t.default_config.end() || !def->is_string() ||
        !def->get_ref<const std::string&>().empty())
      continue;
    if (auto needed = property.find("needed"); needed != property.end() && *needed == true)
      continue;
    // Each probe fills one setting in a fresh copy, so the settings are tested independently. A
    // problem that goes away only when two are filled together marks neither.
    Json probe = t.default_config;
    probe[key] = "x";
    const std::vector<std::string> after = t.check_fn(probe);
    // Problems are compared by their whole text, and new ones are ignored. If "x" turns "Link is
    // empty" into "Link is not valid", the first text is gone and the setting is marked.
    bool resolved_one = std::any_of(base.begin(), base.end(), [&](const std::string& p) {
      return std::find(after.begin(), after.end(), p) == after.end();
    });
    if (resolved_one) property["x-required"] = true;
  }
}

void add_test_examples(NodeType& t) {
  if (t.kind != NodeKind::Action && t.kind != NodeKind::Ai) return;
  Json* props = member_object(t.config_schema, "properties");
  if (props == nullptr) return;
  for (auto it = props->begin(); it != props->end(); ++it) {
    const std::string& key = it.key();
    Json& property = it.value();
    if (!property.is_object()) continue;
    // Set before `required` is worked out, since the group mark is one of the things that make a
    // setting count as required.
    if (const ExampleGroup* g = group_of(t.type_id, key))
      property["x-exampleGroup"] = std::string(g->group);
    bool required = array_holds_text(t.config_schema, "required", key) ||
                    property.contains("x-required") || property.contains("x-exampleGroup");
    // Settings with a fixed or remote list of choices are passed over, because made-up text may
    // not be among the choices. An example the type wrote itself is kept.
    if (!is_text_setting(property) || !required || has_remote_choices(property) ||
        property.contains("x-example"))
      continue;
    if (auto example = example_for(t.type_id, key)) property["x-example"] = std::string(*example);
  }
}

void apply_finishing_passes(Registry& r) {
  for (NodeType& t : r.types) suggest_phone_alert(t);
  for (NodeType& t : r.types) suggest_feed_window(t);
  for (NodeType& t : r.types) add_private_text(t);
  for (NodeType& t : r.types) link_sends_as(t);
  // Within a type the probe comes before the examples, which look for the "x-required" it writes.
  // Swapped, a setting that just the check function demands would get no example.
  for (NodeType& t : r.types) {
    probe_required_settings(t);
    add_shared_explanations(t);
    add_test_examples(t);
  }
  for (NodeType& t : r.types) mark_output_fields(t);
  for (NodeType& t : r.types) set_google_client_needs(t);
  // The category is erased, but its types stay in r.types and are merely hidden by the next loop.
  std::erase_if(r.categories, [](const NodeCategory& c) { return c.id == "jira"; });
  for (NodeType& t : r.types) switch_off_jira(t);
}

}  // namespace talvick::pipelines::registry
