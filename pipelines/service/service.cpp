/*
 * Lists, creates, copies, saves, reorders, deletes, switches and runs stored pipelines, and passes
 * on approval decisions. A change is written inside a block that holds the store lock; only after
 * that block ends does after_pipelines_change run, because it takes the same lock again to tell
 * the windows and the feeds. Operations that answer with an entry then build it afresh through
 * pipeline_list_item. Saving and switching on judge permissions before taking the lock for the
 * write, so they read the stored pipeline again inside the writing transaction and act on what
 * they find there. Besides the Pipelines state, the code shares one process-wide feed callback,
 * guarded by its own mutex.
 */
#include "pipelines/service/service.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"
#include "pipelines/engine/approvals.h"
#include "pipelines/engine/links.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/normalize.h"
#include "pipelines/service/permissions.h"
#include "pipelines/store/document.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/store.h"
#include "shell/app.h"

namespace talvick::pipelines::service {

using core::Json;
using core::OrderedJson;
using store::NodeKind;
using store::Workflow;

namespace {

using registry::text_setting;

constexpr std::string_view kGone = "That pipeline no longer exists.";
// A switch-on whose review no longer shows what the pipeline would be allowed to do.
constexpr std::string_view kReviewAgain =
    "What this pipeline may do has changed since you reviewed it. Switch it on again to review "
    "it.";


// Clamped at zero because the result is unsigned: a clock reading of -1 would otherwise turn into
// a huge timestamp.
std::uint64_t now_ms() { return static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms())); }

// The sidebar order's statements.
constexpr std::string_view kClearOrderSql = "DELETE FROM workflow_order";
// The EXISTS test drops ids that name no stored pipeline, so a pipeline's row in workflows must be
// written before its place is.
constexpr std::string_view kInsertOrderSql =
    "INSERT OR IGNORE INTO workflow_order (workflow_id, position) "
    "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM workflows WHERE id = ?1)";

// Does nothing when the state has no triggers, so callers needn't test for them.
void refresh_triggers(Pipelines& p) {
  if (p.triggers) p.triggers->refresh();
}

// Without a scheduler the message is dropped and the caller isn't told, so run_now still reports
// success then.
void send_control(Pipelines& p, engine::SchedulerControl message) {
  if (p.scheduler) p.scheduler->send(std::move(message));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The list entry

OrderedJson list_item_json(const PipelineListItem& item) {
  OrderedJson out = OrderedJson::object();
  // The pipeline's own members go straight into the entry, not under a key of their own, so a key
  // added below must not clash with one of them.
  store::write_workflow_members(out, item.workflow);
  out["problems"] = item.problems;
  OrderedJson missing = OrderedJson::array();
  for (const auto& m : item.missing_access) {
    OrderedJson one = OrderedJson::object();
    one["accountId"] = m.account_id;
    one["provider"] = m.provider;
    one["email"] = m.email;
    one["scopes"] = m.scopes;
    missing.push_back(std::move(one));
  }
  out["missingAccess"] = std::move(missing);
  OrderedJson accounts = OrderedJson::object();
  for (const auto& [node, account] : item.node_accounts) accounts[node] = account;
  out["nodeAccounts"] = std::move(accounts);
  // Left out when false, so a reader must take a missing member as "no".
  if (item.switched_off_for_review) out["switchedOffForReview"] = true;
  if (item.needs_ollama) out["needsOllama"] = *item.needs_ollama;
  if (item.looped) out["looped"] = *item.looped;
  return out;
}

OrderedJson list_items_json(const std::vector<PipelineListItem>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(list_item_json(item));
  return out;
}

PipelineListItem list_item_from_workflow(const registry::Registry& registry, Workflow workflow,
                                         const std::vector<AccountSummary>& accounts) {
  // Works on this function's own copy, and before the checks below, so that readiness and accounts
  // are judged with the links in place. The stored pipeline isn't touched, but the entry carries
  // the changed copy.
  engine::apply_links(registry, workflow);
  PipelineListItem item;
  Readiness readiness = readiness_check(registry, workflow, accounts);
  item.problems = std::move(readiness.problems);
  item.missing_access = std::move(readiness.missing_access);
  item.node_accounts = node_accounts(registry, workflow, accounts);
  item.needs_ollama = local_ai_offline_problem(registry, workflow.nodes, ai::local_ai_offline());
  // Moved last: the checks above still read the workflow, and moving it sooner would leave them an
  // emptied one.
  item.workflow = std::move(workflow);
  return item;
}

namespace {

std::mutex feed_reconciliation_mutex;
FeedReconciliation& feed_reconciliation_slot() {
  static FeedReconciliation slot;
  return slot;
}
// Hands out a copy made under the mutex, so the callback itself runs with the mutex free. A
// callback that sets another one, or a thread that does so meanwhile, therefore can't deadlock; a
// call already under way finishes with the old callback.
FeedReconciliation feed_reconciliation() {
  std::lock_guard guard(feed_reconciliation_mutex);
  return feed_reconciliation_slot();
}

}  // namespace

void set_feed_reconciliation(FeedReconciliation reconcile) {
  std::lock_guard guard(feed_reconciliation_mutex);
  feed_reconciliation_slot() = std::move(reconcile);
}

// An empty callback, as before the first set_feed_reconciliation, makes this a no-op.
void refresh_feeds(const core::Result<std::vector<Workflow>>& workflows) {
  if (auto reconcile = feed_reconciliation()) reconcile(workflows);
}

core::Result<std::vector<PipelineListItem>> list_pipelines(Pipelines& p) {
  auto listed = store::read_pipelines_for_list(*p.store);
  if (!listed) {
    // The feeds are told about the failure too, so they can tell "couldn't be read" from "there
    // are no pipelines". The message is passed on before the error is moved out on the next line.
    refresh_feeds(core::fail(listed.error().message));
    return std::unexpected(std::move(listed.error()));
  }
  auto& read = *listed;
  if (auto reconcile = feed_reconciliation()) reconcile(read.workflows);
  // Read once and shared by all the entries, so they are judged against the same set of accounts.
  const auto accounts = account_summaries(p);
  std::vector<PipelineListItem> items;
  items.reserve(read.workflows.size());
  for (auto& workflow : read.workflows) {
    // Taken before the next line moves the workflow away, and set on the finished entry afterwards
    // because list_item_from_workflow leaves it empty.
    auto note = store::loop_note_for(workflow, read.loop_notes);
    items.push_back(list_item_from_workflow(engine::pipelines_catalog(p), std::move(workflow), accounts));
    items.back().looped = std::move(note);
  }
  return items;
}

PipelineListItem pipeline_list_item(Pipelines& p, const Workflow& workflow) {
  // Only the loop notes of the stored pipelines matter here.
  store::LoopNotes notes;
  // A store that can't be locked or read just leaves the notes empty. The hold ends with this
  // statement, before the accounts are listed.
  if (auto locked = store::try_lock_open_store(*p.store)) {
    if (auto read = store::loop_notes(*(**locked).db)) notes = std::move(*read);
  }
  const auto accounts = account_summaries(p);
  // The workflow is copied into the call, so resolving links for the entry leaves the caller's
  // pipeline as it was, and the loop note below is looked up with that unchanged one.
  auto item = list_item_from_workflow(engine::pipelines_catalog(p), workflow, accounts);
  item.looped = store::loop_note_for(workflow, notes);
  return item;
}

// Call it only after the change is written and the store lock released: it reads the pipelines
// back from the store, so an earlier call would announce the old state.
void after_pipelines_change(const Caller& caller, Pipelines& p) {
  // Without an app the feed callback is skipped as well, not just the events.
  if (!caller.app) return;
  caller.app->emit("pipelines_changed", Json(caller.window));

  // The lock lives only as long as this lambda, and a failure becomes a value instead of leaving
  // the function, so that refresh_feeds at the end still hears of it.
  core::Result<std::vector<Workflow>> workflows = [&]() -> core::Result<std::vector<Workflow>> {
    auto locked = TRY(store::lock_open_store(*p.store));
    return store::load_workflows(*locked->db);
  }();
  if (workflows) {
    // Starts as a failure, so a store that can't be locked for the second time simply sends no
    // labels.
    core::Result<FeedLabelsInUse> labels = core::fail("no store");
    if (auto locked = store::try_lock_open_store(*p.store)) labels = feed_usage(*workflows, *(**locked).db);
    // Only a computer with named feeds or tags has labels to show.
    if (labels && (!labels->feeds.empty() || !labels->tags.empty()))
      emit_feed_labels(*caller.app, *labels);
  }
  refresh_feeds(workflows);
}

// ---------------------------------------------------------------------------------------------
// Feed labels

namespace {

constexpr std::string_view kFeedWindowType = "local.notify.feed";

// The distinct tag ids of a feed-window step, at most five.
std::vector<std::string> tags_setting(const Json& config) {
  std::vector<std::string> tags;
  if (!config.is_object()) return tags;
  auto it = config.find("tags");
  if (it == config.end() || !it->is_array()) return tags;
  for (const auto& tag : *it) {
    // The limit counts the tags kept, not the items read: repeats and non-text items take no
    // place. With ["a", "a", 3, "b"] the result is "a", "b", and three more distinct tags would
    // still fit.
    if (tags.size() == 5) break;
    if (tag.is_string() && std::find(tags.begin(), tags.end(), tag.get<std::string>()) == tags.end())
      tags.push_back(tag.get<std::string>());
  }
  return tags;
}

void sort_names(std::vector<std::string>& names) {
  // Names that differ only in case fall back to the plain comparison, which gives them a fixed
  // order: "beta", "alpha", "Alpha" becomes "Alpha", "alpha", "beta".
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string la = core::to_lower(a), lb = core::to_lower(b);
    return la != lb ? la < lb : a < b;
  });
}

// Names the pipelines with at least one feed-window step whose settings satisfy `uses`. A pipeline
// with several such steps is named once, while two pipelines sharing a name both appear.
template <class Uses>
std::vector<std::string> users(const std::vector<Workflow>& workflows, Uses uses) {
  std::vector<std::string> names;
  for (const auto& wf : workflows) {
    const bool used = std::any_of(wf.nodes.begin(), wf.nodes.end(), [&](const store::Node& n) {
      return n.type_id == kFeedWindowType && uses(n.config);
    });
    if (used) names.push_back(wf.name);
  }
  sort_names(names);
  return names;
}

}  // namespace

core::Result<FeedLabelsInUse> feed_usage(const std::vector<Workflow>& workflows,
                                         core::Database& db) {
  FeedLabelsInUse out;
  for (auto& feed : TRY(store::load_feeds(db))) {
    // The lambda refers to `feed`, so the search has to finish before the next line moves `feed`
    // into the result; the tags below follow the same order.
    auto used = users(workflows, [&](const Json& c) { return text_setting(c, "feed") == feed.id; });
    out.feeds.push_back({std::move(feed), std::move(used)});
  }
  for (auto& tag : TRY(store::load_feed_tags(db))) {
    auto used = users(workflows, [&](const Json& c) {
      auto tags = tags_setting(c);
      return std::find(tags.begin(), tags.end(), tag.id) != tags.end();
    });
    out.tags.push_back({std::move(tag), std::move(used)});
  }
  return out;
}

OrderedJson feed_labels_json(const FeedLabelsInUse& labels) {
  OrderedJson feeds = OrderedJson::array();
  for (const auto& f : labels.feeds) {
    OrderedJson one = OrderedJson::object();
    one["id"] = f.feed.id;
    one["name"] = f.feed.name;
    one["createdAt"] = f.feed.created_at;
    one["usedBy"] = f.used_by;
    feeds.push_back(std::move(one));
  }
  OrderedJson tags = OrderedJson::array();
  for (const auto& t : labels.tags) {
    OrderedJson one = OrderedJson::object();
    one["id"] = t.tag.id;
    one["name"] = t.tag.name;
    one["colour"] = t.tag.colour;
    one["createdAt"] = t.tag.created_at;
    one["usedBy"] = t.used_by;
    tags.push_back(std::move(one));
  }
  OrderedJson out = OrderedJson::object();
  out["feeds"] = std::move(feeds);
  out["tags"] = std::move(tags);
  return out;
}

void emit_feed_labels(shell::App& app, const FeedLabelsInUse& labels) {
  app.emit("pipelines_feed_labels", Json(feed_labels_json(labels)));
}

// ---------------------------------------------------------------------------------------------
// Keeping pipelines

core::Status write_workflow_order(core::Database& db, const std::vector<std::string>& ids) {
  // Clearing and refilling share one transaction, so a failed insert returns before the commit
  // instead of leaving half an order. A stored pipeline missing from `ids` ends up with no place
  // at all, so callers should pass the whole list.
  auto tx = TRY(db.begin(core::TransactionKind::Immediate));
  TRY(db.execute(kClearOrderSql));
  // Positions are indexes into `ids`, so a skipped id leaves a gap: with "a", "x", "b" and no
  // pipeline "x", "a" gets 0 and "b" gets 2.
  for (std::size_t i = 0; i < ids.size(); ++i)
    TRY(db.execute(kInsertOrderSql, ids[i], static_cast<std::int64_t>(i)));
  return tx.commit();
}

core::Result<PipelineListItem> create_pipeline(const Caller& caller, Pipelines& p,
                                               std::string_view name) {
  Workflow wf;
  wf.id = core::new_id();
  wf.name = clean_pipeline_name(name);
  wf.created_at = wf.updated_at = now_ms();
  {
    auto locked = TRY(store::lock_open_store(*p.store));
    TRY(store::save_workflow(*locked->db, wf));
  }
  after_pipelines_change(caller, p);
  return pipeline_list_item(p, wf);
}

namespace {

// "Report copy", "Report copy 2", …: the first that no stored pipeline has, cut so that the
// whole name keeps 120 characters.
std::string copy_name(std::string_view source_name, const std::vector<Workflow>& stored) {
  const std::string base(core::trim(source_name));
  // Ends because each number gives a different name and the stored names are finite. The name is
  // matched exactly, case included.
  for (std::uint64_t n = 1;; ++n) {
    const std::string suffix = n == 1 ? " copy" : " copy " + std::to_string(n);
    // The suffix is counted first and the base cut to what is left: of 120 characters " copy"
    // takes 5 and leaves 115, " copy 2" takes 7 and leaves 113. A long name therefore loses its
    // own end, never the number that makes it distinct.
    const std::size_t room = engine::kMaxPipelineNameChars - engine::char_count(suffix);
    std::string candidate = engine::first_chars(base, room) + suffix;
    const bool taken = std::any_of(stored.begin(), stored.end(),
                                   [&](const Workflow& w) { return w.name == candidate; });
    if (!taken) return candidate;
  }
}

}  // namespace

core::Result<PipelineListItem> duplicate_pipeline(const Caller& caller, Pipelines& p,
                                                  const std::string& id) {
  Workflow copy;
  {
    auto locked = TRY(store::lock_open_store(*p.store));
    core::Database& db = *locked->db;
    auto source = TRY(store::load_workflow(db, id));
    if (!source) return core::fail(core::ErrorKind::NotFound, std::string(kGone));
    // Read before the copy is saved, so the list holds only the earlier pipelines; it serves both
    // the search for a free name and the new order.
    auto stored = TRY(store::load_workflows(db));
    copy.id = core::new_id();
    copy.name = copy_name(source->name, stored);
    // Only the graph is taken over. The switch isn't copied, nor are runs, accepted permissions or
    // trigger positions, which are stored under the source's id.
    copy.nodes = source->nodes;
    copy.edges = source->edges;
    copy.created_at = copy.updated_at = now_ms();
    TRY(store::save_workflow(db, copy));

    // Rebuilds the whole order with the copy right behind its source: copying B in A, B, C gives
    // A, B, copy, C. It must follow the save above, since an id without a stored pipeline is given
    // no place.
    std::vector<std::string> order;
    bool placed = false;
    for (const auto& w : stored) {
      order.push_back(w.id);
      if (w.id == source->id) {
        order.push_back(copy.id);
        placed = true;
      }
    }
    if (!placed) order.push_back(copy.id);
    TRY(write_workflow_order(db, order));
  }
  after_pipelines_change(caller, p);
  return pipeline_list_item(p, copy);
}

core::Result<PipelineListItem> save_pipeline(const Caller& caller, Pipelines& p, const ai::Ai& ai,
                                             Workflow edited) {
  Workflow wf = TRY(normalize_workflow(engine::pipelines_catalog(p), std::move(edited)));
  // Judging the permissions reads the store under its own holds of the lock, so it is done
  // first; the write then re-reads the stored switch and the accepted keys in the one
  // transaction that writes, so that a switch-on, a switch-off or a delete made meanwhile is
  // neither undone nor brought back.
  bool check_permissions = TRY(load_stored(p, wf.id)).enabled;
  bool switched_off = false;
  // Runs at most twice. If the pipeline was off at first but is on under the lock, the second pass
  // judges the permissions, and with those in hand the retry condition can't hold again.
  for (;;) {
    std::optional<std::vector<Permission>> permissions;
    if (check_permissions) permissions = TRY(pipeline_permissions(p, wf, ai));
    auto locked = TRY(store::lock_open_store(*p.store));
    core::Database& db = *locked->db;
    auto tx = TRY(db.begin(core::TransactionKind::Immediate));
    auto stored = TRY(store::load_workflow(db, wf.id));
    if (!stored) return core::fail(core::ErrorKind::NotFound, std::string(kGone));
    if (stored->enabled && !permissions) {
      // Switched on since it was first read: judge the permissions and write again.
      check_permissions = true;
      // Leaving the loop body destroys the transaction and then the lock, so the next pass judges
      // permissions without holding either.
      continue;
    }
    // The switch and creation time sent with the edit are ignored, so a save can't switch a
    // pipeline on.
    wf.enabled = stored->enabled;
    wf.created_at = stored->created_at;
    wf.updated_at = now_ms();
    if (wf.enabled) {
      const auto accepted = TRY(read_accepted_keys(db, wf.id));
      // `permissions` is set whenever this is reached, because an enabled pipeline without it took
      // the retry above. One permission not yet accepted is enough to switch the pipeline off.
      if (std::any_of(permissions->begin(), permissions->end(), [&](const Permission& perm) {
            return store::is_new_permission(perm.keys, accepted);
          })) {
        wf.enabled = false;
        switched_off = true;
      }
    }
    TRY(store::save_workflow(db, wf));
    TRY(tx.commit());
    break;
  }
  after_pipelines_change(caller, p);
  // A pipeline that was off and stays off has no bearing on the triggers. One just switched off
  // does, though wf.enabled is already false by now, hence the separate flag.
  if (switched_off || wf.enabled) refresh_triggers(p);
  auto item = pipeline_list_item(p, wf);
  // Set on the finished entry, since pipeline_list_item can't know what this save did.
  item.switched_off_for_review = switched_off;
  return item;
}

core::Status reorder_pipelines(const Caller& caller, Pipelines& p,
                               const std::vector<std::string>& ids) {
  {
    auto locked = TRY(store::lock_open_store(*p.store));
    TRY(write_workflow_order(*locked->db, ids));
  }
  after_pipelines_change(caller, p);
  return {};
}

core::Status delete_pipeline(const Caller& caller, Pipelines& p, const std::string& id) {
  {
    auto locked = TRY(store::lock_open_store(*p.store));
    core::Database& db = *locked->db;
    // All or nothing: a pipeline left without its permissions or trigger positions but still
    // stored would ask again or start from scratch.
    auto tx = TRY(db.begin(core::TransactionKind::Immediate));
    TRY(store::execute_with_text(db, "DELETE FROM runs WHERE workflow_id = ?1", id));
    // The id is escaped so that a "*" or "?" in it matches only itself.
    TRY(store::execute_with_text(db, "DELETE FROM cursors WHERE key GLOB ?1",
                                 "*/" + core::glob_escape(id) + "/*"));
    TRY(store::execute_with_text(db, "DELETE FROM accepted_permissions WHERE workflow_id = ?1", id));
    TRY(store::execute_with_text(db, "DELETE FROM workflow_order WHERE workflow_id = ?1", id));
    TRY(store::execute_with_text(db, "DELETE FROM workflows WHERE id = ?1", id));
    // What follows runs only once the rows are gone: any failure up to here returns first and
    // leaves queued run records and waiting approvals alone.
    TRY(tx.commit());
  }
  // Records of its runs still queued, or made by a run that is still going, leave no rows.
  store::forget_pipeline_runs(*p.store, id);
  after_pipelines_change(caller, p);
  refresh_triggers(p);
  if (p.approvals_state) engine::dismiss_pipeline_approvals(*p.approvals_state, id);
  return {};
}

core::Result<PipelineListItem> save_changed_pipeline(const Caller& caller, Pipelines& p,
                                                     Workflow workflow) {
  std::optional<Workflow> stored;
  // A first look that spares normalizing a pipeline that is gone. A store that can't be locked or
  // read leaves `stored` empty too and gives the same answer.
  if (auto locked = store::try_lock_open_store(*p.store)) {
    if (auto read = store::load_workflow(*(**locked).db, workflow.id)) stored = std::move(*read);
  }
  if (!stored) return core::fail(core::ErrorKind::NotFound, std::string(kGone));
  Workflow wf = TRY(normalize_workflow(engine::pipelines_catalog(p), std::move(workflow)));
  wf.enabled = false;
  {
    // Read again in the writing transaction: a pipeline deleted meanwhile stays deleted.
    auto locked = TRY(store::lock_open_store(*p.store));
    core::Database& db = *locked->db;
    auto tx = TRY(db.begin(core::TransactionKind::Immediate));
    stored = TRY(store::load_workflow(db, wf.id));
    if (!stored) return core::fail(core::ErrorKind::NotFound, std::string(kGone));
    wf.created_at = stored->created_at;
    wf.updated_at = now_ms();
    TRY(store::save_workflow(db, wf));
    TRY(tx.commit());
  }
  after_pipelines_change(caller, p);
  // `stored` is the pipeline as it was before this write, so it tells whether the triggers were
  // still following it.
  if (stored->enabled) refresh_triggers(p);
  return pipeline_list_item(p, wf);
}

// ---------------------------------------------------------------------------------------------
// Running by hand and switching on and off

core::Result<Workflow> load_stored(Pipelines& p, const std::string& id) {
  auto locked = TRY(store::lock_open_store(*p.store));
  auto wf = TRY(store::load_workflow(*locked->db, id));
  if (!wf) return core::fail(core::ErrorKind::NotFound, std::string(kGone));
  return std::move(*wf);
}

// Doesn't look at the switch: a pipeline that is off can be run by hand too. The scheduler gets
// the pipeline as read here, so an edit saved afterwards isn't part of the message.
core::Status run_now(Pipelines& p, const std::string& id) {
  Workflow wf = TRY(load_stored(p, id));
  auto problems = pipeline_problems(p, wf);
  if (!problems.empty()) return core::fail(core::ErrorKind::InvalidInput, joined_problems(problems));
  send_control(p, engine::RunNow{std::move(wf)});
  return {};
}

// True for any type not listed, so a new trigger type starts afresh on each switch-on unless it is
// added here.
bool resets_position_on_switch_on(std::string_view type_id) {
  static constexpr std::string_view kKept[] = {
      "asana.trigger.quiet",        "asana.trigger.past_due",
      "asana.trigger.due_soon",     "todoist.trigger.quiet",
      "todoist.trigger.past_due",   "trello.trigger.quiet",
      "trello.trigger.past_due",    "notion.trigger.quiet",
      "notion.trigger.past_due",    "jira.trigger.quiet",
      "jira.trigger.past_due",      "linear.trigger.quiet",
      "linear.trigger.past_due",    "github.trigger.new_push",
      "calendar.trigger.starting_soon", "outlook.calendar.trigger.starting_soon",
      "aws.trigger.new_error_kind", "azure.trigger.new_error_kind",
      "gcloud.trigger.new_error_kind"};
  return std::find(std::begin(kKept), std::end(kKept), type_id) == std::end(kKept);
}

// Opens no transaction of its own; set_enabled calls it inside the one that writes the switch, so
// both succeed or fail together.
core::Status clear_trigger_positions(core::Database& db, const std::string& workflow_id,
                                     const std::vector<std::string>& node_ids) {
  static constexpr std::string_view kSql =
      "DELETE FROM cursors WHERE (key GLOB ?1 OR key GLOB ?2) "
      "AND NOT (key GLOB 'autoreply/*' OR key GLOB 'conn/*')";
  for (const auto& node : node_ids) {
    // Two patterns are needed. For pipeline "w" and node "n1" the first ends in "/w/n1" and the
    // second continues with "/", so rows below the node go too, while those of a node "n10" stay.
    // A single pattern ending in "n1*" would take both.
    const std::string tail = "*/" + core::glob_escape(workflow_id) + "/" + core::glob_escape(node);
    TRY(db.execute(kSql, tail, tail + "/*"));
  }
  return {};
}

core::Result<PipelineListItem> set_enabled(const Caller& caller, Pipelines& p, const ai::Ai& ai,
                                           const std::string& id, bool enabled, Accept accept,
                                           const std::optional<std::vector<std::string>>& reviewed) {
  Workflow wf = TRY(load_stored(p, id));
  // The keys to accept: exactly those the review showed, and only while they are still what
  // the pipeline asks for.
  std::vector<std::string> accepting;
  // Switching off skips all of this, so a pipeline with problems or unaccepted permissions can
  // still be stopped.
  if (enabled) {
    auto problems = pipeline_problems(p, wf);
    if (!problems.empty())
      return core::fail(core::ErrorKind::InvalidInput, joined_problems(problems));
    auto permissions = TRY(pipeline_permissions(p, wf, ai));
    const bool any_new = std::any_of(permissions.begin(), permissions.end(),
                                     [](const Permission& perm) { return perm.is_new; });
    // When nothing is new, `accept` and `reviewed` are ignored and no keys are written.
    if (any_new) {
      if (accept != Accept::Yes)
        return core::fail(core::ErrorKind::InvalidInput, "Review what this pipeline may do first.");
      // Holds the keys of all the permissions, not just the new ones, so the review must send back
      // every line it showed.
      accepting = permission_keys(permissions);
      std::vector<std::string> shown = reviewed.value_or(std::vector<std::string>{});
      // Order and repeats in the reviewed list don't matter: "b", "a", "b" becomes "a", "b". The
      // comparison relies on permission_keys returning its keys in that same sorted form, without
      // repeats.
      std::sort(shown.begin(), shown.end());
      shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
      if (!reviewed || shown != accepting)
        return core::fail(core::ErrorKind::InvalidInput, std::string(kReviewAgain));
    }
  }
  bool from_off = false;
  {
    // One transaction re-reads what was judged and writes the switch (never the graph), the
    // accepted keys and the cleared positions together.
    auto locked = TRY(store::lock_open_store(*p.store));
    core::Database& db = *locked->db;
    auto tx = TRY(db.begin(core::TransactionKind::Immediate));
    auto stored = TRY(store::load_workflow(db, id));
    if (!stored) return core::fail(core::ErrorKind::NotFound, std::string(kGone));
    // Problems and permissions were judged on the graph read at the start. If it was edited since,
    // they say nothing about the one stored now, so the switch-on is refused. A changed name alone
    // doesn't matter.
    if (enabled && (stored->nodes != wf.nodes || stored->edges != wf.edges))
      return core::fail(core::ErrorKind::InvalidInput, std::string(kReviewAgain));
    if (!accepting.empty()) {
      auto accepted = TRY(read_accepted_keys(db, id));
      // Adds to the keys accepted earlier instead of replacing them.
      accepted.insert(accepting.begin(), accepting.end());
      const std::int64_t now = store::to_db_time(now_ms());
      TRY(db.execute(store::kStoreAcceptedKeysSql, id, store::accepted_keys_column(accepted), now));
    }
    // Worked out before `stored` is moved from. Switching on a pipeline that is already on gives
    // false, so its trigger positions stay and no extra check is asked for.
    from_off = enabled && !stored->enabled;
    // Takes over the row just read, so the answer shows a name changed meanwhile.
    wf = std::move(*stored);
    wf.enabled = enabled;
    wf.updated_at = now_ms();
    TRY(store::set_workflow_switch(db, id, enabled, wf.updated_at));
    if (from_off) {
      std::vector<std::string> nodes;
      for (const auto& node : wf.nodes) {
        const auto* type = registry::find_type(engine::pipelines_catalog(p), node.type_id);
        // Only steps that check an outside service on a schedule lose their positions, and of
        // those not the kinds that keep them. A type missing from the catalog is skipped.
        if (type && type->check_schedule && type->check_schedule->checks_outside_service &&
            resets_position_on_switch_on(node.type_id))
          nodes.push_back(node.id);
      }
      TRY(clear_trigger_positions(db, wf.id, nodes));
    }
    TRY(tx.commit());
  }
  after_pipelines_change(caller, p);
  refresh_triggers(p);
  // Sent after the commit and the trigger refresh, so the check is asked for only once the switch
  // and the cleared positions are stored.
  if (from_off) send_control(p, engine::CheckPipeline{wf.id});
  return pipeline_list_item(p, wf);
}

// ---------------------------------------------------------------------------------------------
// Approvals

core::Status decide(Pipelines& p, const std::string& id, bool approve, std::optional<Json> data) {
  constexpr std::string_view kNotWaiting = "That approval is no longer waiting.";
  if (!p.approvals_state) return core::fail(core::ErrorKind::NotFound, std::string(kNotWaiting));
  engine::Approvals& approvals = *p.approvals_state;
  // A rejection carries no data, so it needs no look at the card; whether the id is still waiting
  // is left to decide_approval.
  if (!approve) return engine::decide_approval(approvals, id, engine::ApprovalDecision::rejected());
  // The card is looked up for its data, the value used when the user edited nothing. It may be
  // decided between this look and the call below, so that call's own status is what the caller
  // gets.
  auto waiting = engine::pending_approvals(approvals);
  auto card = std::find_if(waiting.begin(), waiting.end(),
                           [&](const engine::ApprovalCard& c) { return c.info.id == id; });
  if (card == waiting.end()) return core::fail(core::ErrorKind::NotFound, std::string(kNotWaiting));
  // Only absent data falls back to the card's: a JSON null that was passed in counts as given and
  // is what gets approved.
  Json value = data ? std::move(*data) : card->info.data;
  return engine::decide_approval(approvals, id, engine::ApprovalDecision::approved(std::move(value)));
}

}  // namespace talvick::pipelines::service
