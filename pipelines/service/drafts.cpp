/*
 * Keeps pipelines that aren't saved yet while their open choices are being made.
 * draft_from_template and draft_from_file build a draft with slots for what is missing, put it in
 * a bounded list shared through Pipelines, and return its JSON view. finish_draft copies the draft
 * out by id, checks the answers, binds them into the workflow, makes missing feeds and tags,
 * saves, and then drops the draft. The tables of mail and task services decide which template
 * variants exist and which settings become slots. In the other direction, a saved pipeline is
 * loaded, turned into a document and written to a file.
 */
#include "pipelines/service/drafts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/providers.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/registry/validate.h"
#include "pipelines/mailbox/email_lists.h"
#include "pipelines/service/gallery.h"
#include "pipelines/service/readiness.h"
#include "pipelines/store/document.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::service {

using core::Json;
using core::JsonIn;
using core::OrderedJson;
using registry::NodeType;
using store::Node;
using store::NodeKind;
using store::Workflow;

namespace {

constexpr std::string_view kUnknownTemplate = "Unknown template.";
constexpr std::string_view kPipelineGone = "That pipeline no longer exists.";
constexpr std::string_view kChoiceGone = "One of the choices is no longer there. Open it again.";
constexpr std::string_view kChoiceMisfits = "That choice doesn't fit what the step needs.";
constexpr std::size_t kImportStepLimit = 500;
// Counted with char_count on the answer as it was sent, before bind_draft_slots trims it.
constexpr std::size_t kMaxValueChars = 2000;

// Null both for a missing key and for JSON that isn't an object. The result points into the
// object, so it is good only until that object changes.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Null when the key is missing or its value isn't a string, so callers need one check for both.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? v->get_ptr<const std::string*>() : nullptr;
}

// The part of a node id before its last "-": the role a template gave the step.
std::optional<std::string_view> name_prefix(std::string_view id) {
  // Cuts at the last dash, so "watch-1" gives "watch" and "set-status-1" gives "set-status". An id
  // without a dash has no prefix and matches no role.
  const auto dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return id.substr(0, dash);
}

const Node* first_with_prefix(const std::vector<Node>& nodes, std::string_view prefix) {
  for (const Node& n : nodes)
    if (name_prefix(n.id) == prefix) return &n;
  return nullptr;
}

std::pair<std::string_view, std::optional<std::string_view>> split_template_id(
    std::string_view id) {
  // "task-quiet-nudge:trello" gives the base and "trello"; without a colon there is no service and
  // the callers use their default. "task-quiet-nudge:" gives an empty service, which is not
  // replaced by the default and matches no key.
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return {id, std::nullopt};
  return {id.substr(0, colon), id.substr(colon + 1)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The drafts list

PendingDrafts& pending_drafts(Pipelines& p) {
  if (const auto* made = p.drafts.get()) return **made;
  // Two first uses may race: the cell keeps the first list and drops the other.
  p.drafts.set(std::make_shared<PendingDrafts>());
  return **p.drafts.get();
}

// Makes room from the front, so the drafts added earliest go first and the list holds at most
// kMaxPendingDrafts after the push. If the list can't be locked the draft is not kept.
void remember_draft(Pipelines& p, PipelineDraft draft) {
  auto locked = pending_drafts(p).list.lock();
  if (!locked) return;
  auto& list = **locked;
  while (list.size() >= kMaxPendingDrafts) list.erase(list.begin());
  list.push_back(std::move(draft));
}

void remove_draft(Pipelines& p, std::string_view id) {
  auto locked = pending_drafts(p).list.lock();
  if (!locked) return;
  std::erase_if(**locked, [&](const PipelineDraft& d) { return d.id == id; });
}

// Returns a copy, so the list isn't locked while the caller works and the draft stays available if
// finishing fails. A failed lock is an error here, distinct from the empty result for an unknown
// id.
core::Result<std::optional<PipelineDraft>> find_draft(Pipelines& p, std::string_view id) {
  auto locked = TRY(pending_drafts(p).list.lock());
  for (const PipelineDraft& d : *locked)
    if (d.id == id) return std::optional<PipelineDraft>(d);
  return std::optional<PipelineDraft>();
}

// ---------------------------------------------------------------------------------------------
// The services of the template families

namespace {

// Filled by position, so the strings must follow the order of TaskService's fields; two swapped
// texts would still compile. Some of the short words are also setting keys: for Trello, "card" is
// the key for the item and "board" the one for the scope, so they must match the step's schema.
constexpr std::array<TaskService, 6> kTaskServices{{
    {"asana", "Asana", "asana.provider", "asana.account", "asana.action.add_comment",
     "asana.action.add_comment", "asana.action.set_status", "asana.trigger.quiet",
     "asana.trigger.past_due", "asana.trigger.task_completed", "task", "Asana task", "project",
     "https://app.asana.com/0/1201234567890123/list", "Paste its link or ID",
     "Its link (in Asana: Copy task link) or ID. Commits whose message links another Asana task "
     "update that one instead. Empty: only commits that link a task.",
     "https://app.asana.com/0/…/…"},
    {"todoist", "Todoist", "todoist.provider", "todoist.account", "todoist.action.comment",
     "todoist.action.comment", "todoist.action.set_status", "todoist.trigger.quiet",
     "todoist.trigger.past_due", "todoist.trigger.done", "task", "Todoist task", "project",
     "6X4Vw2Hfmg73Q2XR", "Paste its ID",
     "Its link (in Todoist: Copy link to task) or ID. Commits whose message links another Todoist "
     "task update that one instead. Empty: only commits that link a task.",
     "https://app.todoist.com/app/task/…"},
    {"trello", "Trello", "trello.provider", "trello.account", "trello.action.comment",
     "trello.action.comment", "trello.action.set_status", "trello.trigger.quiet",
     "trello.trigger.past_due", "trello.trigger.done", "card", "Trello card", "board",
     "5f1e2d3c4b5a697887766554", "Paste its ID",
     "Its link (on the card: Share → Copy link); everyone on the board sees the comments. Commits "
     "whose message links another card update that one instead. Empty: only commits that link a "
     "card.",
     "https://trello.com/c/…"},
    {"notion", "Notion", "notion.provider", "notion.account", "notion.action.append_text",
     "notion.action.comment", "notion.action.set_status", "notion.trigger.quiet",
     "notion.trigger.past_due", "notion.trigger.done", "page", "Notion page", "database",
     "https://www.notion.so/0f3c9a7e5b2d4c1a8e6f9d2b7a4c3e1f", "Paste its link or ID",
     "Its link (Share → Copy link); updates are added at the end. Commits whose message links "
     "another Notion page update that one instead. Empty: only commits that link a page.",
     "https://www.notion.so/…"},
    {"jira", "Jira", "jira.provider", "jira.account", "jira.action.comment", "jira.action.comment",
     "jira.action.set_status", "jira.trigger.quiet", "jira.trigger.past_due", "jira.trigger.done",
     "issue", "Jira issue", "project", "KAN", "Type its key",
     "Its link (in Jira: Copy link) or key, such as ABC-123. Commits whose message links or names "
     "another Jira issue (ABC-124) update that one instead. Empty: only commits that name an "
     "issue.",
     "https://….atlassian.net/browse/…"},
    {"linear", "Linear", "linear.provider", "linear.account", "linear.action.comment",
     "linear.action.comment", "linear.action.set_status", "linear.trigger.quiet",
     "linear.trigger.past_due", "linear.trigger.done", "issue", "Linear issue", "team",
     "9cfb482a-81e3-4154-b5b9-2c805e70a02d", "Paste its ID",
     "Its link (in Linear: Copy issue URL) or ID, such as ENG-123. Commits whose message links or "
     "names another Linear issue (ENG-124) update that one instead. Empty: only commits that name "
     "an issue.",
     "https://linear.app/…/issue/…"},
}};

// A service without a starred or flagged trigger, here Outlook, has std::nullopt in that place and
// is left out of the starred templates. The last value marks the service that depends on a Google
// client.
const std::array<MailService, 4> kMailServices{{
    {"gmail", "Gmail", "google.provider", "google.account", "gmail.trigger.new_email",
     "google.gmail", "gmail", "gmail.trigger.starred", true},
    {"outlook", "Outlook", "microsoft.provider", "microsoft.account", "outlook.trigger.new_email",
     "microsoft.outlook", "service", std::nullopt, false},
    {"mail", "Email account (app password)", "mail.provider", "mail.account",
     "mail.trigger.new_email", std::nullopt, std::nullopt, "mail.trigger.flagged", false},
    {"fastmail", "Fastmail", "fastmail.provider", "fastmail.account", "fastmail.trigger.new_email",
     std::nullopt, std::nullopt, "fastmail.trigger.flagged", false},
}};

// Of these, email-summary-to-phone is the one that works with each mail service; the code below
// treats the other three as starred templates.
constexpr std::array<std::string_view, 4> kEmailTemplates = {
    "email-summary-to-phone", "starred-email-to-asana", "starred-email-to-todoist",
    "starred-email-to-notion"};
constexpr std::array<std::string_view, 5> kTaskTemplates = {
    "done-daily-list", "task-quiet-nudge", "overdue-daily-list", "overdue-ask-due-date",
    "push-set-in-progress"};
constexpr std::string_view kPushTemplate = "github-pushes-to-task";
// Jira has no template variants.
constexpr std::array<std::string_view, 5> kTemplateTaskServices = {"asana", "todoist", "trello",
                                                                   "notion", "linear"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Checks the list of template services before the table, so "jira" gives null although it has an
// entry. The pointer refers to a constant table and stays valid for the whole run.
const TaskService* task_service(std::string_view key) {
  if (!listed(kTemplateTaskServices, key)) return nullptr;
  for (const TaskService& s : kTaskServices)
    if (s.key == key) return &s;
  return nullptr;
}

}  // namespace

std::span<const TaskService> task_services() { return kTaskServices; }
std::span<const MailService> mail_services() { return kMailServices; }

// Without a service the id means Gmail. "starred-email-to-asana:fastmail" is found, while
// "starred-email-to-asana:outlook" and an unknown service give nothing.
std::optional<EmailTemplate> email_templates_for(std::string_view template_id) {
  const auto [base, service] = split_template_id(template_id);
  if (!listed(kEmailTemplates, base)) return std::nullopt;
  const std::string_view key = service.value_or("gmail");
  for (const MailService& m : kMailServices) {
    if (m.key != key) continue;
    // The starred templates exist only for mailboxes with a starred or flagged trigger.
    if (base != "email-summary-to-phone" && !m.starred_type) return std::nullopt;
    return EmailTemplate{std::string(base), &m};
  }
  return std::nullopt;
}

std::optional<TaskTemplate> task_templates_for(std::string_view template_id) {
  const auto [base, service] = split_template_id(template_id);
  if (!listed(kTaskTemplates, base)) return std::nullopt;
  // Without a service the id means Asana, so "overdue-daily-list" and "overdue-daily-list:asana"
  // give the same result.
  const TaskService* s = task_service(service.value_or("asana"));
  if (!s) return std::nullopt;
  return TaskTemplate{std::string(base), s};
}

// Null covers both another template and an unknown service; draft_from_template and service_choice
// treat the two alike.
const TaskService* push_templates_for(std::string_view template_id) {
  const auto [base, service] = split_template_id(template_id);
  if (base != kPushTemplate) return nullptr;
  return task_service(service.value_or("asana"));
}

// ---------------------------------------------------------------------------------------------
// Template drafts

std::vector<SettingSlot> template_setting_slots(const registry::Registry& registry,
                                                const std::vector<Node>& nodes,
                                                const TaskService* task_family,
                                                const TaskService* push_family) {
  // The order of this list matters: draft_from_template makes slot ids from the positions, so an
  // entry put in the middle renumbers those after it.
  std::vector<SettingSlot> slots;
  const TaskService* family = task_family ? task_family : push_family;
  // Templates outside the two task families, the email ones among them, get no setting slots here.
  if (!family) return slots;

  if (const Node* push = first_with_prefix(nodes, "push")) {
    slots.push_back(
        {push->id, setting_need("repo", "Repository", "owner/name, or its address on GitHub.",
                                "octo-org/website", false)});
    slots.push_back(
        {push->id,
         setting_need("branch", "Branch",
                      "Empty: the repository's main branch. A pattern such as release/* works too.",
                      "main", true)});
  }

  if (task_family) {
    const TaskService& s = *task_family;
    // Steps are found by the role in their id, not by their type, because the type differs from
    // service to service. A role the template doesn't use is skipped.
    for (std::string_view role : {"watch", "status"}) {
      const Node* node = first_with_prefix(nodes, role);
      if (!node) continue;
      const NodeType* type = registry::find_type(registry, node->type_id);
      if (!type) continue;
      const Json* props = member(type->config_schema, "properties");
      const std::string_view t = type->type_id;
      // Tells a trigger that watches for items from a step that sets a status; the two need
      // different settings in Notion and Trello.
      const bool watches = t == s.quiet_type || t == s.past_due_type || t == s.done_type;

      struct Key {
        std::string_view key;
        bool optional;
        bool scope;
      };
      std::vector<Key> keys;
      // The scope, such as the project or board, comes first. It may stay empty only for Asana's
      // task_completed trigger.
      keys.push_back({s.scope_key, t == "asana.trigger.task_completed", true});
      // Example: notion.trigger.past_due gets database, statusProperty and dateProperty, while
      // notion.action.set_status gets database, statusProperty and, from the last check below,
      // status.
      if (s.key == "notion") {
        if (watches || t == s.set_status_type) keys.push_back({"statusProperty", false, false});
        if (t == s.past_due_type) keys.push_back({"dateProperty", false, false});
      }
      if (s.key == "trello" && watches) keys.push_back({"doneList", false, false});
      if (t == s.set_status_type) keys.push_back({"status", false, false});

      for (const Key& k : keys) {
        // Title and description come from the step's own schema, so the slot is worded like the
        // step. Without a title the key itself is shown.
        const Json* prop = props ? member(*props, k.key) : nullptr;
        const std::string* title = prop ? text_member(*prop, "title") : nullptr;
        const std::string* description = prop ? text_member(*prop, "description") : nullptr;
        // Only the scope has a hint of its own, such as "Paste its link or ID" for Notion; the
        // other settings get the general one and no example.
        const std::string_view how = k.scope ? s.scope_how : std::string_view("Paste its ID");
        slots.push_back(
            {node->id,
             setting_need(std::string(k.key), title ? *title : std::string(k.key),
                          fmt::format("{} {}, or leave it empty and choose it in the step.",
                                      description ? *description : std::string(), how),
                          k.scope ? std::string(s.example_scope) : std::string(), k.optional)});
      }
    }
  }

  if (push_family) {
    // The item to comment on is optional, since a commit message may link the item itself, as the
    // hint says. The key is the service's noun, for example "card" for Trello.
    if (const Node* comment = first_with_prefix(nodes, "comment")) {
      const TaskService& s = *push_family;
      slots.push_back(
          {comment->id,
           setting_need(std::string(s.item_noun), std::string(s.item_title),
                        std::string(s.item_hint), std::string(s.example_item_link), true)});
    }
  }
  return slots;
}

// A store that can't be locked or a client row that can't be read counts as not available. Callers
// then offer the variant that works without Google instead of failing.
bool google_sign_in_available(Pipelines& p) {
  const auto provider = auth::find_provider("google");
  if (!provider) return false;
  auto locked = store::try_lock_open_store(*p.store);
  if (!locked) return false;
  auto own = auth::read_oauth_client_row(*(**locked).db, "google");
  if (!own || !own->has_value()) return false;
  // A client id alone can't sign in where the provider wants the client's secret too.
  return !provider->secret_required || (*own)->has_secret;
}

// ---------------------------------------------------------------------------------------------
// The view of a draft

bool desktop_alternative_allowed(const std::vector<Node>& nodes, const Slot& slot,
                                 const registry::Registry& registry) {
  // True only if dropping the Telegram bot would strand no step: at least one step uses Telegram,
  // and each one that does is a phone notification. One phone step gives true; a phone step plus
  // another Telegram action gives false, because that action would lose its account.
  if (slot.need.kind != NeedKind::Account || slot.need.provider != "telegram") return false;
  bool any = false;
  for (const Node& n : nodes) {
    // The provider and account boxes belong to the bot itself and go away with it, so they must
    // not count as steps that need it.
    if (n.kind == NodeKind::Provider || n.kind == NodeKind::Account) continue;
    const NodeType* type = registry::find_type(registry, n.type_id);
    if (!type || step_account_provider(*type) != "telegram") continue;
    if (n.type_id != "telegram.action.notify_phone") return false;
    any = true;
  }
  return any;
}

namespace {

// Builds the switch between the variants of one template. Templates without variants give nothing,
// and the view then has no choice.
std::optional<ServiceChoice> service_choice(std::string_view template_id, bool google_sign_in) {
  if (auto email = email_templates_for(template_id)) {
    ServiceChoice c;
    c.label = "Email";
    // Built from the resolved service and not from the given id, so it equals one of the option
    // ids even when the id named no service: "email-summary-to-phone" becomes
    // "email-summary-to-phone:gmail".
    c.current = fmt::format("{}:{}", email->base, email->service->key);
    for (const MailService& m : kMailServices) {
      // Leaves out services for which email_templates_for would refuse the id, so an option shown
      // here can also be opened.
      if (m.key != "gmail" && email->base != "email-summary-to-phone" && !m.starred_type) continue;
      // Gmail stays in the list without a Google sign-in, but is marked as needing the person's
      // own client.
      c.options.push_back({fmt::format("{}:{}", email->base, m.key), std::string(m.label),
                           m.needs_google && !google_sign_in});
    }
    return c;
  }
  std::string base;
  const TaskService* current = nullptr;
  if (auto task = task_templates_for(template_id)) {
    base = task->base;
    current = task->service;
  } else if (const TaskService* push = push_templates_for(template_id)) {
    base = std::string(kPushTemplate);
    current = push;
  } else {
    return std::nullopt;
  }
  ServiceChoice c;
  c.label = "Task tool";
  c.current = fmt::format("{}:{}", base, current->key);
  for (const TaskService& s : kTaskServices) {
    // Keeps Jira out of the options, since task_service would refuse its id.
    if (!listed(kTemplateTaskServices, s.key)) continue;
    c.options.push_back({fmt::format("{}:{}", base, s.key), std::string(s.label), false});
  }
  return c;
}

}  // namespace

// Works from its arguments alone, without the store; the caller finds out about the Google sign-in
// beforehand.
DraftView make_draft_view(const registry::Registry& registry, const PipelineDraft& draft,
                          bool google_sign_in) {
  DraftView v;
  v.id = draft.id;
  v.name = draft.pipeline.name;
  v.node_count = draft.pipeline.nodes.size();
  for (const Slot& s : draft.slots)
    v.slots.emplace_back(s, desktop_alternative_allowed(draft.pipeline.nodes, s, registry));
  v.notes = draft.notes;
  if (draft.template_id) v.choice = service_choice(*draft.template_id, google_sign_in);
  v.from_app = draft.from_app;
  return v;
}

core::Result<DraftView> draft_services(Pipelines& p, const PipelineDraft& draft) {
  // Only the email family's options depend on the Google sign-in.
  const bool email = draft.template_id && email_templates_for(*draft.template_id);
  // The && order matters: for drafts outside the email family the store isn't opened.
  return make_draft_view(engine::pipelines_catalog(p), draft, email && google_sign_in_available(p));
}

// OrderedJson keeps the keys in the order they are set here. choice, fromApp and graph are left
// out when there is nothing to tell, and needsOwnClient appears only when it is true, so a reader
// must take a missing key as "no".
OrderedJson draft_view_json(const DraftView& view) {
  OrderedJson o = OrderedJson::object();
  o["id"] = view.id;
  o["name"] = view.name;
  o["nodeCount"] = view.node_count;
  OrderedJson slots = OrderedJson::array();
  for (const auto& [slot, desktop] : view.slots) {
    OrderedJson s = slot_json(slot);
    s["desktop"] = desktop;
    slots.push_back(std::move(s));
  }
  o["slots"] = std::move(slots);
  o["notes"] = view.notes;
  if (view.choice) {
    OrderedJson c = OrderedJson::object();
    c["label"] = view.choice->label;
    c["current"] = view.choice->current;
    OrderedJson options = OrderedJson::array();
    for (const ServiceOption& opt : view.choice->options) {
      OrderedJson one = OrderedJson::object();
      one["id"] = opt.id;
      one["label"] = opt.label;
      if (opt.needs_own_client) one["needsOwnClient"] = true;
      options.push_back(std::move(one));
    }
    c["options"] = std::move(options);
    o["choice"] = std::move(c);
  }
  if (view.from_app) o["fromApp"] = *view.from_app;
  if (view.graph) {
    OrderedJson g = OrderedJson::object();
    store::write_graph_nodes(g, view.graph->nodes);
    store::write_graph_edges(g, view.graph->edges);
    g["layout"] = view.graph->layout;
    o["graph"] = std::move(g);
  }
  return o;
}

core::Result<Json> draft_result_to_json(const core::Result<DraftView>& result) {
  if (!result) return std::unexpected(result.error());
  return Json(draft_view_json(*result));
}

// ---------------------------------------------------------------------------------------------
// Template drafts

core::Result<Json> draft_from_template(Pipelines& p, std::string_view template_id,
                                       std::uint64_t now_ms, const TemplateSource& gallery) {
  const registry::Registry& catalog = engine::pipelines_catalog(p);
  std::string id(template_id);
  // Without a Google client an email template without a service becomes its email-account
  // variant, which signs in with an app password.
  if (id.find(':') == std::string::npos) {
    // "email-summary-to-phone" becomes "email-summary-to-phone:mail" here. An id that names Gmail
    // itself is left as it is, so an explicit choice isn't overruled.
    if (auto email = email_templates_for(id);
        email && email->service->needs_google && !google_sign_in_available(p))
      id += ":mail";
  }
  // A given gallery replaces the built-in templates completely: if it has nothing for the id,
  // template_draft isn't tried.
  std::optional<Workflow> pipeline =
      gallery ? gallery(id, now_ms) : template_draft(catalog, id, now_ms);
  if (!pipeline) return core::fail(core::ErrorKind::NotFound, std::string(kUnknownTemplate));

  const TaskService* task = nullptr;
  const TaskService* push = nullptr;
  // At most one of the two families is set. Both stay null for the email templates and for those
  // without variants.
  if (auto t = task_templates_for(id))
    task = t->service;
  else
    push = push_templates_for(id);
  // Must come before the pipeline is moved into the draft, because it reads the pipeline's nodes.
  const std::vector<SettingSlot> settings =
      template_setting_slots(catalog, pipeline->nodes, task, push);

  PipelineDraft draft;
  draft.pipeline = std::move(*pipeline);
  // Account and similar needs take the first slots; the template's setting slots are added after
  // them.
  collect_draft_needs(draft.pipeline.nodes, catalog, draft.slots);
  draft.id = core::new_id();
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const SettingSlot& s = settings[i];
    const bool in_draft = std::any_of(draft.pipeline.nodes.begin(), draft.pipeline.nodes.end(),
                                      [&](const Node& n) { return n.id == s.node_id; });
    if (!in_draft) continue;  // its number stays used
    Slot slot;
    // Numbered by the place in settings, not in the draft's slots: if the second of three settings
    // has no step in the draft, the ids are setting-0 and setting-2.
    slot.id = fmt::format("setting-{}", i);
    slot.need = s.need;
    slot.nodes = {s.node_id};
    slot.steps = 1;
    draft.slots.push_back(std::move(slot));
  }
  // Keeps the id with the service that was filled in, so the view's choice shows the variant
  // really used.
  draft.template_id = id;

  // The view has to be made first, because the next call moves the draft away.
  auto view = draft_services(p, draft);
  remember_draft(p, std::move(draft));
  return draft_result_to_json(view);
}

void discard_draft(Pipelines& p, std::string_view draft_id) {
  // Drafts opened from an AI app's suggestion would hand it back here; those come with the AI
  // apps' state.
  remove_draft(p, draft_id);
}

// ---------------------------------------------------------------------------------------------
// Export

core::Result<FeedCatalogue> feeds_for_import(Pipelines& p) {
  // Both lists are read under one lock, so they belong to the same state of the store.
  auto locked = TRY(store::lock_open_store(*p.store));
  FeedCatalogue c;
  c.feeds = TRY(store::load_feeds(*locked->db));
  c.tags = TRY(store::load_feed_tags(*locked->db));
  return c;
}

core::Result<PipelineExport> build_pipeline_export(Pipelines& p, const std::string& workflow_id,
                                                   std::string_view version) {
  std::optional<Workflow> workflow;
  {
    // The lock ends with this block, because feeds_for_import further down locks the store again.
    auto locked = TRY(store::lock_open_store(*p.store));
    workflow = TRY(store::load_workflow(*locked->db, workflow_id));
  }
  if (!workflow) return core::fail(core::ErrorKind::NotFound, std::string(kPipelineGone));

  std::map<std::string, std::string> origins;
  // Credentials that can't be read don't stop the export: the map stays empty and each look-up of
  // an origin gives nothing.
  if (auto credentials = store::list_web_credentials(*p.store))
    for (const auto& c : *credentials) origins.emplace(c.id, c.origin);
  ExportInputs inputs;
  // Refers to the local map, so inputs must not be used after this function returns.
  inputs.credential_origin = [&origins](const std::string& id) -> std::optional<std::string> {
    auto it = origins.find(id);
    return it == origins.end() ? std::nullopt : std::optional(it->second);
  };
  inputs.feeds = TRY(feeds_for_import(p));
  // A missing HOME, or one that isn't UTF-8, leaves inputs.home as it was.
  if (const char* home = std::getenv("HOME"); home && core::is_valid_utf8(home)) inputs.home = home;
  inputs.version = std::string(version);
  return export_pipeline_document(*workflow, engine::pipelines_catalog(p), inputs);
}

OrderedJson export_preview_json(const PipelineExport& exported) {
  OrderedJson o = OrderedJson::object();
  o["file"] = pipeline_file_json(exported.file);
  o["kept"] = kept_settings_json(exported.kept);
  o["cleared"] = exported.cleared;
  return o;
}

core::Result<ExportToSave> prepare_export_save(
    Pipelines& p, const std::string& workflow_id,
    const std::vector<std::pair<std::string, std::string>>& clear, std::string_view version) {
  PipelineExport exported = TRY(build_pipeline_export(p, workflow_id, version));
  // The chosen settings have to be cleared before the text is made, because write_pipeline_file
  // writes whatever the file still holds.
  clear_exported_settings(exported.file, engine::pipelines_catalog(p), clear);
  return ExportToSave{write_pipeline_file(exported.file), pipeline_file_name(exported.file.name)};
}

core::Status write_export_file(const std::filesystem::path& path, std::string_view text) {
  auto failed = [&](std::string_view reason) {
    return core::fail(fmt::format("Couldn't save {}: {}", path.string(), reason));
  };
  // The system would stop reading the path at a NUL: the file written would be another one.
  if (path.native().find('\0') != std::string::npos) return failed(core::errno_text(EINVAL));
  // Written beside the chosen file and renamed over it: a write that fails halfway (a full
  // disk) leaves the file that was there as it was.
  using std::filesystem::perms;
  // The owner may write the file, the group and others may only read it.
  if (auto written = core::write_file_atomic(
          path, text,
          perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
      !written) {
    return failed(written.error().message);
  }
  return {};
}

// Wants a list of string pairs: [["a","b"]] gives one pair, while ["a","b"] fails at its first
// element, which isn't a list. The first bad element ends the reading, so a partial list isn't
// returned.
core::Result<std::vector<std::pair<std::string, std::string>>> read_clear_list(const JsonIn& in) {
  if (!in->is_array()) return std::unexpected(in.invalid_type("a sequence"));
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const JsonIn pair = in.element(i);
    if (!pair->is_array()) return std::unexpected(pair.invalid_type("a tuple of size 2"));
    if (pair.size() != 2)
      return std::unexpected(pair.error(core::invalid_length(pair.size(), "a tuple of size 2")));
    out.emplace_back(TRY(core::JsonRead<std::string>::read(pair.element(0))),
                     TRY(core::JsonRead<std::string>::read(pair.element(1))));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Import

std::vector<std::string> import_feed_notes(const PipelineDraft& draft, const FeedCatalogue& saved) {
  // Foretells what bind_feeds will create, so both must compare names the same way, in lower case.
  std::vector<std::string> new_feeds;
  std::vector<TagLabel> new_tags;
  std::set<std::string> feed_names;
  std::set<std::string> tag_names;
  // The sets start with the saved names and grow with the draft's. With "News" saved, a step that
  // names "news" adds no line; two steps that name "Alerts" and "alerts" add one, in the first
  // spelling.
  for (const auto& f : saved.feeds) feed_names.insert(core::to_lower(f.name));
  for (const auto& t : saved.tags) tag_names.insert(core::to_lower(t.name));
  for (const Node& node : draft.pipeline.nodes) {
    auto it = draft.labels.find(node.id);
    if (it == draft.labels.end()) continue;
    // insert reports whether the name was new, so one call does both the check and the
    // remembering.
    if (it->second.feed && feed_names.insert(core::to_lower(*it->second.feed)).second)
      new_feeds.push_back(*it->second.feed);
    for (const TagLabel& tag : it->second.tags)
      if (tag_names.insert(core::to_lower(tag.name)).second) new_tags.push_back(tag);
  }
  std::vector<std::string> lines;
  for (const std::string& name : new_feeds)
    lines.push_back(fmt::format("Makes a feed “{}”.", name));
  for (const TagLabel& tag : new_tags)
    lines.push_back(fmt::format("Makes a tag “{}” ({}).", tag.name, tag.colour));
  return lines;
}

core::Result<Json> draft_from_file(Pipelines& p, const std::filesystem::path& path) {
  auto unreadable = [&](const std::string& reason) {
    return core::fail(fmt::format("Couldn't read {}: {}", path.string(), reason));
  };
  // The same refusal as in write_export_file: with a NUL inside, the system would open the path up
  // to that point, another file than the one named in messages.
  if (path.native().find('\0') != std::string::npos) return unreadable(core::errno_text(EINVAL));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return unreadable(ec.message());
  // Checked from the size on disk, before the content is loaded into memory.
  if (size > kMaxPipelineFileBytes) return core::fail(std::string(kFileTooBig));
  auto bytes = core::read_file(path);
  if (!bytes) return unreadable(bytes.error().message);
  // The parser takes text, so other bytes are refused here with a message of their own.
  if (!core::is_valid_utf8(*bytes)) return core::fail(std::string(kFileNotText));

  PipelineDraft draft =
      TRY(import_pipeline_file(*bytes, engine::pipelines_catalog(p), kImportStepLimit));
  const FeedCatalogue saved = TRY(feeds_for_import(p));
  // These notes depend on what this store already has, so they are worked out here and added after
  // the importer's own.
  for (std::string& line : import_feed_notes(draft, saved)) draft.notes.push_back(std::move(line));
  auto view = draft_services(p, draft);
  remember_draft(p, std::move(draft));
  return draft_result_to_json(view);
}

// ---------------------------------------------------------------------------------------------
// Finishing a draft

namespace {

// The place of a word is cast to Binding::Kind, so this list and the enum must keep the same
// order; a new kind has to go into the same place in both.
constexpr std::array<std::string_view, 7> kBindingKinds = {
    "account", "webCredential", "mcpServer", "emailList", "value", "desktop", "later"};
constexpr std::string_view kBindingWanted = "adjacently tagged enum Binding";

core::Result<Binding> read_binding_parts(const JsonIn& tag, const JsonIn* content) {
  const auto* word = tag->get_ptr<const std::string*>();
  if (!word) return std::unexpected(tag.invalid_type("variant identifier"));
  auto found = std::find(kBindingKinds.begin(), kBindingKinds.end(), *word);
  if (found == kBindingKinds.end())
    return std::unexpected(tag.error(core::unknown_variant(*word, kBindingKinds)));
  Binding b;
  b.kind = static_cast<Binding::Kind>(found - kBindingKinds.begin());
  // desktop and later stand for themselves and accept no id except null; the other kinds fail
  // without one.
  const bool carries_id = b.kind != Binding::Kind::Desktop && b.kind != Binding::Kind::Later;
  if (carries_id) {
    if (!content) return core::fail(core::missing_field("id"));
    b.id = TRY(core::JsonRead<std::string>::read(*content));
  } else if (content && !(*content)->is_null()) {
    return std::unexpected(content->invalid_type("unit"));
  }
  return b;
}

}  // namespace

core::Result<Binding> read_json(const JsonIn& in, std::type_identity<Binding>) {
  // Takes two spellings of the same answer: {"kind":"account","id":"x"} and ["account","x"]. A
  // kind without an id may also be written ["later"].
  if (in->is_object()) {
    std::optional<JsonIn> tag;
    std::optional<JsonIn> content;
    // Collects both parts before reading either, so "id" may come before "kind". Other members are
    // ignored, but a repeated one of these two is an error, as it would be unclear which one
    // counts.
    for (const core::JsonMember& m : in.members()) {
      if (m.name == "kind") {
        if (tag) return std::unexpected(m.error(core::duplicate_field("kind")));
        tag = m.value;
      } else if (m.name == "id") {
        if (content) return std::unexpected(m.error(core::duplicate_field("id")));
        content = m.value;
      }
    }
    if (!tag) return std::unexpected(in.error(core::missing_field("kind")));
    return read_binding_parts(*tag, content ? &*content : nullptr);
  }
  if (in->is_array()) {
    if (in.size() == 0 || in.size() > 2)
      return std::unexpected(in.error(core::invalid_length(in.size(), kBindingWanted)));
    if (in.size() == 1) return read_binding_parts(in.element(0), nullptr);
    const JsonIn content = in.element(1);
    return read_binding_parts(in.element(0), &content);
  }
  return std::unexpected(in.invalid_type(kBindingWanted));
}

core::Result<std::map<std::string, store::Position>> read_draft_positions(const JsonIn& in) {
  if (!in->is_object()) return std::unexpected(in.invalid_type("a map"));
  core::RecordOptions options;
  // A position must be an object with x and y; [1, 2] is refused.
  options.array_form = core::ArrayForm::Refused;
  std::map<std::string, store::Position> out;
  for (const core::JsonMember& m : in.members()) {
    store::Position p;
    TRY(core::read_record(m.value, "Position", {core::field("x", p.x), core::field("y", p.y)},
                          options));
    // If a node is named twice, the last position counts.
    out.insert_or_assign(std::string(m.name), p);
  }
  return out;
}

namespace {

// Just the two parts that binding needs, copied out so that the store can be unlocked before the
// answers are checked.
struct EmailListName {
  std::string id;
  std::string name;
};

core::Result<std::vector<EmailListName>> load_email_list_names(core::Database& db) {
  std::vector<EmailListName> lists;
  for (auto& list : TRY(mailbox::load_email_lists(db)))
    lists.push_back({std::move(list.id), std::move(list.name)});
  return lists;
}

// Joins what the schema finds with what the type's own check finds, if it has one. Callers compare
// the texts, so the same fault must give the same words each time.
std::vector<std::string> settings_problems(const NodeType& type, const Json& settings) {
  std::vector<std::string> problems = registry::validate_settings(type.config_schema, settings);
  if (type.check_fn) {
    auto own = type.check_fn(settings);
    problems.insert(problems.end(), own.begin(), own.end());
  }
  return problems;
}

constexpr std::array<std::string_view, 3> kTelegramBoxes = {"telegram.provider", "telegram.account",
                                                            "telegram.messages"};
constexpr std::string_view kPhoneStep = "telegram.action.notify_phone";

// Desktop notifications instead of the Telegram bot: the bot's boxes go and every phone step
// becomes a desktop notification with its title and text.
void use_desktop_notifications(Workflow& wf) {
  // The ids are gathered before the nodes are erased, because the edges know their nodes only by
  // id and have to be cut afterwards.
  std::unordered_set<std::string> removed;
  for (const Node& n : wf.nodes)
    if (listed(kTelegramBoxes, n.type_id)) removed.insert(n.id);
  std::erase_if(wf.nodes, [&](const Node& n) { return removed.contains(n.id); });
  std::erase_if(wf.edges, [&](const store::Edge& e) {
    return removed.contains(e.from_node) || removed.contains(e.to_node);
  });
  for (Node& n : wf.nodes) {
    if (n.type_id != kPhoneStep) continue;
    // Both pointers look into the old config, so they must be read before n.config is replaced
    // below.
    const std::string* title = text_member(n.config, "title");
    const std::string* text = text_member(n.config, "text");
    // Trimmed before it is cut, so leading blanks don't use up the allowed length. A title of
    // blanks alone ends up empty and gets the fixed one.
    std::string t = core::truncate_chars(core::trim(title ? *title : std::string()),
                                         engine::kMaxPipelineNameChars);
    if (t.empty()) t = "Talvick";
    n.type_id = "local.notify.desktop";
    n.kind = NodeKind::Action;
    // Replaces the whole config: the message moves from "text" to "body", and other settings of
    // the phone step are dropped because they belonged to the old type.
    n.config = Json{{"title", std::move(t)}, {"body", text ? *text : std::string()}};
  }
}

core::Result<Workflow> bind_draft_slots(const PipelineDraft& draft,
                                        const std::map<std::string, Binding>& bindings,
                                        const registry::Registry& registry,
                                        const std::vector<EmailListName>& lists,
                                        const std::map<std::string, std::string>& mcp_servers) {
  // Works on a copy, so a refused answer leaves the draft untouched and it can be tried again.
  Workflow wf = draft.pipeline;
  for (const Slot& slot : draft.slots) {
    auto b = bindings.find(slot.id);
    // A slot without an answer is left open, with the same result as the answer Later. Answers for
    // slot ids the draft doesn't have are not looked at here.
    if (b == bindings.end()) continue;
    const Binding& binding = b->second;
    auto in_slot = [&](const Node& n) {
      return std::find(slot.nodes.begin(), slot.nodes.end(), n.id) != slot.nodes.end();
    };
    // Guards against an answer of one kind sent for a slot of another, such as an email list for
    // an account slot.
    auto needs = [&](NeedKind kind) -> core::Status {
      if (slot.need.kind != kind) return core::fail(std::string(kChoiceMisfits));
      return {};
    };
    switch (binding.kind) {
      case Binding::Kind::Account:
        TRY(needs(NeedKind::Account));
        for (Node& n : wf.nodes)
          if (in_slot(n)) n.account_ref = binding.id;
        break;
      case Binding::Kind::WebCredential:
        TRY(needs(NeedKind::WebCredential));
        // The slot doesn't say which setting takes the credential, so it is found by the schema:
        // each property with the format webCredential gets the id.
        for (Node& n : wf.nodes) {
          if (!in_slot(n)) continue;
          const NodeType* type = registry::find_type(registry, n.type_id);
          const Json* props = type ? member(type->config_schema, "properties") : nullptr;
          if (!props || !props->is_object()) continue;
          for (const auto& [key, prop] : props->items()) {
            const std::string* format = text_member(prop, "format");
            if (!format || *format != "webCredential") continue;
            // Setting a key on JSON that is neither an object nor null would throw, so other
            // values are replaced by an empty object first.
            if (!n.config.is_object()) n.config = Json::object();
            n.config[key] = binding.id;
          }
        }
        break;
      case Binding::Kind::McpServer: {
        TRY(needs(NeedKind::McpServer));
        auto server = mcp_servers.find(binding.id);
        if (server == mcp_servers.end()) return core::fail("That MCP server is no longer there.");
        for (Node& n : wf.nodes) {
          if (!in_slot(n)) continue;
          if (!n.config.is_object()) n.config = Json::object();
          // The name is stored beside the id, as of the moment of binding; a later rename of the
          // server doesn't change it here.
          n.config["server"] = server->first;
          n.config["serverName"] = server->second;
        }
        break;
      }
      case Binding::Kind::EmailList: {
        TRY(needs(NeedKind::EmailList));
        auto list = std::find_if(lists.begin(), lists.end(),
                                 [&](const EmailListName& l) { return l.id == binding.id; });
        if (list == lists.end()) return core::fail("That email list is no longer there.");
        for (Node& n : wf.nodes) {
          if (!in_slot(n)) continue;
          if (!n.config.is_object()) n.config = Json::object();
          n.config["list"] = list->id;
          n.config["listName"] = list->name;
          // Also switches the step to sending to a list, since the id alone doesn't change where
          // it sends.
          n.config["sendTo"] = "list";
        }
        break;
      }
      case Binding::Kind::Value: {
        TRY(needs(NeedKind::Setting));
        const std::string value(core::trim(binding.id));
        for (Node& n : wf.nodes) {
          if (!in_slot(n)) continue;
          const NodeType* type = registry::find_type(registry, n.type_id);
          if (!type) continue;
          // The problems from before are kept so that only new ones count. If a step lacks both
          // "board" and "status", filling in "board" isn't refused for the complaint about
          // "status" that was already there.
          const auto before = settings_problems(*type, n.config);
          if (!n.config.is_object()) n.config = Json::object();
          n.config[slot.need.key] = value;
          for (const std::string& problem : settings_problems(*type, n.config))
            if (std::find(before.begin(), before.end(), problem) == before.end())
              return core::fail(fmt::format("{}: {}", slot.need.title, problem));
        }
        break;
      }
      case Binding::Kind::Desktop:
        // Asked again at this point, on the workflow as bound so far, because the view's answer
        // dates from when the draft was opened.
        if (!desktop_alternative_allowed(wf.nodes, slot, registry))
          return core::fail(std::string(kChoiceMisfits));
        use_desktop_notifications(wf);
        break;
      case Binding::Kind::Later:
        break;
    }
  }
  return wf;
}

// Limits a coordinate to one million either way, so 2,500,000 becomes 1,000,000. The caller has
// already left out infinite values and NaN, for which clamping gives no usable place.
double clamp_place(double v) { return std::clamp(v, -1'000'000.0, 1'000'000.0); }

// Ids of rows made during this finish, not of ones that were found, so that undoing can't remove
// feeds and tags that existed before.
struct CreatedFeeds {
  std::vector<std::string> feeds;
  std::vector<std::string> tags;
};

// Failures are ignored on purpose: the caller is already reporting the error that led here, and
// the remaining rows should still be tried.
void undo_created_feeds(core::Database& db, const CreatedFeeds& created) {
  for (const std::string& id : created.feeds)
    (void)store::execute_with_text(db, "DELETE FROM feeds WHERE id = ?1", id);
  for (const std::string& id : created.tags)
    (void)store::execute_with_text(db, "DELETE FROM feed_tags WHERE id = ?1", id);
}

// Finds or makes the feeds and tags the draft's feed-window steps name, and points the steps at
// them. On a failure what this call made is removed again.
core::Status bind_feeds(core::Database& db, Workflow& wf, const FeedLabels& labels,
                        std::uint64_t now_ms, CreatedFeeds& created) {
  // A lambda, so that an early return from TRY ends here and not in bind_feeds; the undo below
  // then covers each way of failing.
  auto step = [&]() -> core::Status {
    for (Node& node : wf.nodes) {
      if (node.type_id != "local.notify.feed") continue;
      auto it = labels.find(node.id);
      if (it == labels.end()) continue;
      const NodeLabels& l = it->second;
      if (!node.config.is_object()) node.config = Json::object();
      if (l.feed) {
        // Read again for each step, so a feed made for an earlier step is found: two steps that
        // name "News" and "news" share one row.
        const auto feeds = TRY(store::load_feeds(db));
        const std::string wanted = core::to_lower(*l.feed);
        auto found = std::find_if(feeds.begin(), feeds.end(), [&](const store::NamedFeed& f) {
          return core::to_lower(f.name) == wanted;
        });
        std::string id;
        if (found != feeds.end()) {
          id = found->id;
        } else {
          // The name is checked only when a row has to be made; a match with a saved feed is taken
          // as it is.
          const std::string name = TRY(check_feed_name(*l.feed));
          id = core::new_id();
          TRY(db.execute("INSERT INTO feeds (id, name, created_ms) VALUES (?1, ?2, ?3)", id, name,
                         store::to_db_time(now_ms)));
          created.feeds.push_back(id);
        }
        node.config["feed"] = id;
      }
      if (!l.tags.empty()) {
        std::vector<std::string> ids;
        for (const TagLabel& tag : l.tags) {
          // Loaded again for each tag for the same reason as the feeds: a tag made a moment ago
          // must be found, not made twice.
          const auto tags = TRY(store::load_feed_tags(db));
          const std::string wanted = core::to_lower(tag.name);
          auto found = std::find_if(tags.begin(), tags.end(), [&](const store::FeedTag& t) {
            return core::to_lower(t.name) == wanted;
          });
          std::string id;
          if (found != tags.end()) {
            id = found->id;
          } else {
            const std::string name = TRY(check_tag(tag.name, tag.colour));
            id = core::new_id();
            TRY(db.execute(
                "INSERT INTO feed_tags (id, name, colour, created_ms) VALUES (?1, ?2, ?3, ?4)", id,
                name, tag.colour, store::to_db_time(now_ms)));
            created.tags.push_back(id);
          }
          // A step gets at most five different tags. "Work", "work" and "Home" lead to two ids,
          // because the first two find the same row.
          if (ids.size() < 5 && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
        }
        node.config["tags"] = ids;
      }
    }
    return {};
  };
  auto done = step();
  if (!done) undo_created_feeds(db, created);
  return done;
}

}  // namespace

core::Result<PipelineListItem> finish_draft(const Caller& caller, Pipelines& p,
                                            const FinishRequest& request, std::uint64_t now_ms) {
  // A copy of the draft: the one in the list stays until the save has worked, so a failed attempt
  // can be repeated.
  auto found = TRY(find_draft(p, request.draft_id));
  if (!found) return core::fail(core::ErrorKind::NotFound, std::string(kDraftGone));
  const PipelineDraft draft = std::move(*found);
  const registry::Registry& catalog = engine::pipelines_catalog(p);

  // What the answers may name.
  const auto accounts = account_summaries(p);
  std::vector<store::WebCredential> credentials;
  // If the credentials can't be read the list stays empty, and an answer that names one is refused
  // as gone.
  if (auto read = store::list_web_credentials(*p.store)) credentials = std::move(*read);
  std::vector<EmailListName> lists;
  {
    auto locked = TRY(store::lock_open_store(*p.store));
    lists = TRY(load_email_list_names(*locked->db));
  }
  // Checks each answer before anything is bound or written, because an account, list or server may
  // have been removed since the draft was opened. Unlike the binding, this also looks at answers
  // for slots the draft doesn't have.
  for (const auto& [slot_id, b] : request.bindings) {
    bool there = true;
    switch (b.kind) {
      case Binding::Kind::Account:
        there = std::any_of(accounts.begin(), accounts.end(),
                            [&](const AccountSummary& a) { return a.id == b.id; });
        break;
      case Binding::Kind::WebCredential:
        there = std::any_of(credentials.begin(), credentials.end(),
                            [&](const store::WebCredential& c) { return c.id == b.id; });
        break;
      case Binding::Kind::McpServer:
        there = request.mcp_servers.contains(b.id);
        break;
      case Binding::Kind::EmailList:
        there = std::any_of(lists.begin(), lists.end(),
                            [&](const EmailListName& l) { return l.id == b.id; });
        break;
      case Binding::Kind::Value:
        there = engine::char_count(b.id) <= kMaxValueChars;
        break;
      case Binding::Kind::Desktop:
      case Binding::Kind::Later:
        break;
    }
    if (!there) return core::fail(std::string(kChoiceGone));
  }

  Workflow wf = TRY(bind_draft_slots(draft, request.bindings, catalog, lists, request.mcp_servers));
  // Only an AI app's draft is laid out on the page before it is finished.
  if (draft.from_app && request.positions) {
    for (Node& n : wf.nodes) {
      auto it = request.positions->find(n.id);
      if (it == request.positions->end()) continue;
      // Such a place is skipped and the node keeps the draft's own position.
      if (!std::isfinite(it->second.x) || !std::isfinite(it->second.y)) continue;
      n.position = {clamp_place(it->second.x), clamp_place(it->second.y)};
    }
  }

  wf.created_at = now_ms;
  if (request.into) {
    std::optional<Workflow> target;
    {
      auto locked = TRY(store::lock_open_store(*p.store));
      target = TRY(store::load_workflow(*locked->db, *request.into));
    }
    // The draft takes over an existing pipeline only if that one is empty and switched off.
    // Otherwise it is saved under its own id, so steps that are there aren't overwritten.
    if (target && target->nodes.empty() && !target->enabled) {
      wf.id = target->id;
      // The pipeline keeps its age when it is filled; updated_at below still gets the present
      // time.
      wf.created_at = target->created_at;
    }
  }
  wf.updated_at = now_ms;
  // Comes before the store is changed, so a workflow that is refused here leaves no new feeds or
  // tags behind.
  wf = TRY(engine::normalize_workflow(catalog, std::move(wf)));

  {
    // One lock spans making the feeds, saving the workflow that refers to them and, if that fails,
    // removing them.
    auto locked = TRY(store::lock_open_store(*p.store));
    core::Database& db = *locked->db;
    const bool labelled = std::any_of(wf.nodes.begin(), wf.nodes.end(),
                                      [&](const Node& n) { return draft.labels.contains(n.id); });
    CreatedFeeds created;
    if (labelled) TRY(bind_feeds(db, wf, draft.labels, now_ms, created));
    // bind_feeds cleans up only after its own failures, so when the save fails the rows it made
    // have to be removed here.
    if (auto saved = store::save_workflow(db, wf); !saved) {
      undo_created_feeds(db, created);
      return std::unexpected(saved.error());
    }
  }
  // Called after the block above has released the store.
  after_pipelines_change(caller, p);
  // Comes last, after a successful save; until then the draft can still be finished again.
  remove_draft(p, draft.id);
  return pipeline_list_item(p, wf);
}

}  // namespace talvick::pipelines::service
