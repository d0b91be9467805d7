// Proposed changes to stored pipelines: kept waiting in the drafts state, applied again to the
// pipeline as stored whenever the user opens or accepts one, and saved only while the stored
// pipeline is still the one the change was made against.
#include <fmt/format.h>

#include <algorithm>

#include "core/random.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/planner/forms.h"
#include "pipelines/proposal/fingerprint.h"
#include "pipelines/proposal/kinds.h"
#include "pipelines/proposal/restricted.h"
#include "pipelines/service/drafts.h"
#include "pipelines/store/document.h"

namespace talvick::pipelines::service {

using core::Json;
using core::OrderedJson;
using store::Node;
using store::NodeKind;
using store::Workflow;

namespace {

constexpr std::string_view kPipelineGone = "That pipeline no longer exists.";

// Two outcomes must be told apart: the Result fails when there is no store or it can't be opened
// or read, while a successful Result holding an empty optional means no pipeline has this id. The
// store lock ends with this call, so the returned copy may be out of date by the time it is used.
// That is why saving compares fingerprints again under a lock of its own.
core::Result<std::optional<Workflow>> load_stored_pipeline(Pipelines& p, const std::string& id) {
  if (!p.store) return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable: no database");
  auto locked = TRY(store::lock_open_store(*p.store));
  return store::load_workflow(*locked->db, id);
}

// Marks the waiting change with this id; true when one was waiting.
bool mark_waiting(Pipelines& p, std::string_view id, ChangeState state, std::string text = {}) {
  auto locked = pending_drafts(p).changes.lock();
  // Marking is best effort: when the list can't be locked the state stays as it was and the caller
  // sees false.
  if (!locked) return false;
  bool any = false;
  // The state test keeps finished changes as they are: dismissing an id that was already accepted
  // matches nothing, so its undo data and state survive.
  for (WaitingChange& c : **locked)
    if (c.id == id && c.state == ChangeState::Waiting) {
      c.state = state;
      c.state_text = text;
      any = true;
    }
  return any;
}

// Puts problem sentences on one line with single spaces between them: {"A.", "B."} gives "A. B.",
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& s : problems) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

// Folds a failed load and a missing pipeline into the same nullopt, so callers can't tell a
// database error from an unknown id.
std::optional<Workflow> load_pipeline_for_ai_app(Pipelines& p, const std::string& id) {
  auto loaded = load_stored_pipeline(p, id);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

// These words go out as "state" in proposed_changes_json, so renaming one changes what readers of
// that JSON see.
std::string_view change_state_name(ChangeState state) {
  switch (state) {
    case ChangeState::Waiting:
      return "waiting";
    case ChangeState::Accepted:
      return "accepted";
    case ChangeState::Stale:
      return "stale";
    case ChangeState::Dismissed:
      return "dismissed";
    case ChangeState::Undone:
      return "undone";
  }
  // Reached when the value matches none of the enumerators, for example after a bad cast; the
  // switch has no default.
  return "waiting";
}

// Builds the text an app reads and the record its later proposal is checked against. The home
// directory is passed as an empty optional when HOME is unset.
core::Result<SharedText> share_for_change(Pipelines& p, const std::string& workflow_id,
                                          std::string_view handle) {
  auto stored = TRY(load_stored_pipeline(p, workflow_id));
  if (!stored) return core::fail(std::string(kPipelineGone));
  const char* home = std::getenv("HOME");
  return export_for_change(*stored, engine::pipelines_catalog(p), {},
                           home ? std::optional<std::string>(home) : std::nullopt, handle);
}

// Upper bound on remembered shares. With 16 held, a new one pushes out the oldest, and a proposal
// naming that old handle is told to read the pipeline again.
constexpr std::size_t kMaxShares = 16;

// Exports first and takes the shares lock afterwards, so a failed export evicts nothing and the
// lock isn't held during the database read. The handle is made up front because the export needs
// it too.
core::Result<OrderedJson> share_pipeline_for_change(Pipelines& p, const std::string& workflow_id) {
  const std::string handle = core::new_id();
  SharedText shared = TRY(share_for_change(p, workflow_id, handle));
  {
    // New shares go to the back, so the front is the oldest. Making room before adding keeps the
    // list at kMaxShares or below.
    auto locked = TRY(pending_drafts(p).shares.lock());
    while (locked->size() >= kMaxShares) locked->erase(locked->begin());
    locked->emplace_back(handle, shared.shared);
  }
  return OrderedJson{{"handle", handle}, {"text", shared.text}};
}

// Turns a handle back into the share it stands for, then follows the normal proposal path. The
// share stays in the list, so the same handle can be used for a further proposal until it is
// evicted.
core::Result<std::string> propose_change_to_share(Pipelines& p, std::string_view handle,
                                                  Json document, std::string from_app) {
  // Copied out so that the shares lock is released before propose_change reads the database and
  // validates the document.
  std::optional<SharedPipeline> shared;
  {
    auto locked = TRY(pending_drafts(p).shares.lock());
    for (const auto& [h, record] : *locked)
      if (h == handle) shared = record;
  }
  if (!shared) return core::fail("That share isn't known any more. Read the pipeline again.");
  return propose_change(p, std::move(*shared), std::move(document), std::move(from_app));
}

// Applies the change afresh to the stored pipeline for viewing and saves nothing to it. Opening
// can still alter state: a change that no longer fits is marked stale by prepare_proposed_change.
core::Result<OrderedJson> open_proposed_change(Pipelines& p, std::string_view change_id) {
  PreparedChange prepared = TRY(prepare_proposed_change(p, change_id));
  // PreparedChange doesn't carry the app's name, so it is looked up in a second short lock. If the
  // entry has gone in between, the name stays empty.
  std::string from_app;
  {
    auto locked = TRY(pending_drafts(p).changes.lock());
    for (const WaitingChange& c : *locked)
      if (c.id == change_id) from_app = c.from_app;
  }
  return change_view_json(engine::pipelines_catalog(p), change_id, from_app, prepared);
}

// Makes a new draft from a whole document, with no stored pipeline involved. Validation problems
// stop it before anything is remembered; otherwise the draft gains questions for unfilled
// settings, is remembered, and comes back as its view plus the forms.
core::Result<Json> draft_from_proposal(Pipelines& p, const Json& document,
                                       std::optional<std::string> from_app) {
  const registry::Registry& catalog = engine::pipelines_catalog(p);
  ProposalContext context;
  ProposalCheck check = validate_pipeline_document(catalog, document, context);
  if (!check.problems.empty()) return core::fail(joined(check.problems));
  // Relies on the validator having filled the draft whenever it reports no problems. Only the
  // draft is moved out of check; its step ids, forms, notes and need lines are still read below.
  PipelineDraft draft = std::move(*check.draft);
  draft.from_app = std::move(from_app);
  // What the forms ask to type becomes a question of the set-up sheet, one per step and key.
  std::map<std::string, std::string> node_of;
  // Forms name steps by their id in the document, while the draft's nodes have ids of their own;
  // this map leads from one to the other.
  for (const auto& [doc_id, node_id] : check.step_ids) node_of[doc_id] = node_id;
  // Counts across all forms, not per step, so slot ids don't collide: a step with two unfilled
  // settings takes setting-0 and setting-1, and the next step starts at setting-2.
  std::size_t n = 0;
  for (const StepForm& form : check.step_forms) {
    const Node* node = nullptr;
    for (const Node& x : draft.pipeline.nodes)
      if (x.id == node_of[form.step]) node = &x;
    const registry::NodeType* type = node ? registry::find_type(catalog, node->type_id) : nullptr;
    // A form whose step or type can't be found adds no question, though the form itself is still
    // listed in stepForms.
    if (!type) continue;
    for (const std::string& key : planner::unfilled_settings(*type, *node).to_fill) {
      Slot slot;
      slot.id = fmt::format("setting-{}", n++);
      slot.need = setting_need(key, fmt::format("{} · {}", type->name, proposal::setting_title(*type, key)),
                               "", "", false);
      slot.nodes = {node->id};
      slot.steps = 1;
      draft.slots.push_back(std::move(slot));
    }
  }
  for (const auto& note : check.notes)
    if (std::find(draft.notes.begin(), draft.notes.end(), note) == draft.notes.end())
      draft.notes.push_back(note);
  // The view is computed before the draft is moved into remember_draft. If it fails, the draft is
  // not remembered.
  auto view = TRY(draft_services(p, draft));
  remember_draft(p, std::move(draft));
  OrderedJson out = draft_view_json(view);
  OrderedJson forms = OrderedJson::array();
  for (const auto& f : check.step_forms) forms.push_back(step_form_json(f));
  out["stepForms"] = std::move(forms);
  out["needLines"] = check.need_lines;
  // Goes through text to turn the ordered JSON type into the plain one this function returns.
  return Json::parse(out.dump());
}

// Checks a proposal completely before it is kept: the pipeline must match the share, the document
// must be valid, and a trial run must give a permitted, non-empty change. The context is supplied
// by the caller and goes to the validator.
core::Result<std::string> propose_change(Pipelines& p, SharedPipeline shared, Json document,
                                         std::string from_app, const ProposalContext& context) {
  const registry::Registry& catalog = engine::pipelines_catalog(p);
  auto stored = TRY(load_stored_pipeline(p, shared.pipeline_id));
  if (!stored || proposal::pipeline_fingerprint(*stored) != shared.fingerprint)
    return core::fail(std::string(kChangeNoLongerFits));
  ProposalCheck check = validate_pipeline_document(catalog, document, context);
  // Problems of the document and of its step identities are gathered together, so the app gets
  // them in one answer instead of one round at a time.
  std::vector<std::string> problems = check.problems;
  for (auto& s : change_identity_problems(document, shared, stored->nodes)) problems.push_back(s);
  if (!problems.empty()) return core::fail(joined(problems));
  // A trial on a copy. The result is dropped at the end; what is kept is the document and its
  // check, which are applied again when the user opens or accepts the change.
  AppliedChange applied = TRY(apply_change_to_copy(*stored, shared, document, check, catalog));
  if (auto restricted = proposal::restricted_flow_problems(catalog, applied.pipeline);
      !restricted.empty())
    return core::fail(joined(restricted));
  if (applied.empty()) return core::fail(std::string(kChangeEmpty));
  return keep_waiting_change(p, std::move(shared), std::move(check), std::move(document),
                             std::move(from_app));
}

core::Result<std::string> keep_waiting_change(Pipelines& p, SharedPipeline shared,
                                              ProposalCheck check, Json document,
                                              std::string from_app) {
  WaitingChange change;
  change.id = core::new_id();
  change.from_app = std::move(from_app);
  change.shared = std::move(shared);
  change.check = std::move(check);
  change.document = std::move(document);
  // Copied before the change is moved into the list, since change.id can't be relied on
  // afterwards.
  std::string id = change.id;
  auto locked = TRY(pending_drafts(p).changes.lock());
  locked->push_back(std::move(change));
  return id;
}

// The common step behind opening and accepting. It loads the pipeline as it is now, confirms the
// fingerprint from the share, and applies the kept document with the check made at proposal time.
core::Result<PreparedChange> prepare_proposed_change(Pipelines& p, std::string_view change_id) {
  std::optional<WaitingChange> found;
  {
    auto locked = TRY(pending_drafts(p).changes.lock());
    for (const WaitingChange& c : *locked)
      if (c.id == change_id && c.state == ChangeState::Waiting) {
        // A full copy, so the lock can go before the database read. It must be released by then,
        // because mark_waiting below locks the same list.
        found = c;
        break;
      }
  }
  if (!found) return core::fail(std::string(kChangeNotWaiting));
  auto stored = load_stored_pipeline(p, found->shared.pipeline_id);
  if (!stored || !*stored || proposal::pipeline_fingerprint(**stored) != found->shared.fingerprint) {
    (void)mark_waiting(p, change_id, ChangeState::Stale);
    return core::fail(std::string(kChangeNoLongerFits));
  }
  const registry::Registry& catalog = engine::pipelines_catalog(p);
  AppliedChange applied = TRY(
      apply_change_to_copy(**stored, found->shared, found->document, found->check, catalog));
  // The same restriction test as at proposal time, run on this fresh result because the catalog is
  // looked up again. Here the user gets the first problem alone.
  if (auto restricted = proposal::restricted_flow_problems(catalog, applied.pipeline);
      !restricted.empty())
    return core::fail(restricted.front());
  return PreparedChange{std::move(**stored), std::move(applied), std::move(found->shared)};
}

// Expects a result of prepare_proposed_change, whose load has already established that p.store is
// set. If normalizing or saving fails, the change is still waiting and can be accepted again.
core::Result<Workflow> save_prepared_change(Pipelines& p, std::string_view change_id,
                                            const PreparedChange& prepared, std::uint64_t now_ms) {
  Workflow wf = prepared.applied.pipeline;
  wf.enabled = false;  // switched on only through the review
  wf.updated_at = now_ms;
  wf = TRY(engine::normalize_workflow(engine::pipelines_catalog(p), std::move(wf)));
  bool stale = false;
  {
    auto locked = TRY(store::lock_open_store(*p.store));
    core::Database& db = *locked->db;
    // The user may have saved the pipeline since it was prepared: then the change is stale and
    // the user's edit stays as it is.
    auto now = TRY(store::load_workflow(db, prepared.shared.pipeline_id));
    // The comparison and the save share one store lock, so no save that takes this lock can slip
    // in between them. A deleted pipeline counts as stale too and is not created again.
    stale = !now || proposal::pipeline_fingerprint(*now) != prepared.shared.fingerprint;
    if (!stale) TRY(store::save_workflow(db, wf));
  }
  // Handled after the store lock has ended, so the store and the list of changes are not locked
  // together.
  if (stale) {
    (void)mark_waiting(p, change_id, ChangeState::Stale);
    return core::fail(std::string(kChangeNoLongerFits));
  }
  auto locked = TRY(pending_drafts(p).changes.lock());
  for (WaitingChange& c : *locked)
    if (c.id == change_id && c.state == ChangeState::Waiting) {
      c.state = ChangeState::Accepted;
      c.state_text = prepared.stored.name;
      // The whole earlier pipeline is kept for undo, along with the fingerprint of what was just
      // saved, which lets undo notice later edits.
      c.before = prepared.stored;
      c.saved_fingerprint = proposal::pipeline_fingerprint(wf);
    }
  return wf;
}

// Prepare, save, then notify. A failure in either of the first two returns early, so
// after_pipelines_change runs only once the pipeline has been stored.
core::Result<PipelineListItem> accept_proposed_change(const Caller& caller, Pipelines& p,
                                                      std::string_view change_id,
                                                      std::uint64_t now_ms) {
  PreparedChange prepared = TRY(prepare_proposed_change(p, change_id));
  Workflow saved = TRY(save_prepared_change(p, change_id, prepared, now_ms));
  after_pipelines_change(caller, p);
  return pipeline_list_item(p, saved);
}

// Puts back what an accepted change replaced, provided the pipeline still has the fingerprint
// recorded at acceptance. A second undo finds the state Undone and reports that there is nothing
// to undo.
core::Result<PipelineListItem> undo_accepted_change(const Caller& caller, Pipelines& p,
                                                    std::string_view change_id,
                                                    std::uint64_t now_ms) {
  std::optional<WaitingChange> found;
  {
    auto locked = TRY(pending_drafts(p).changes.lock());
    for (const WaitingChange& c : *locked)
      if (c.id == change_id && c.state == ChangeState::Accepted && c.before) found = c;
  }
  if (!found) return core::fail(std::string(kNothingToUndo));
  // The pipeline as it is now, with what the change replaced put back. It stays switched off as
  // the acceptance left it, even when it was on before the change.
  Workflow restored;
  {
    auto locked = TRY(store::lock_open_store(*p.store));
    core::Database& db = *locked->db;
    auto now = TRY(store::load_workflow(db, found->before->id));
    if (!now || proposal::pipeline_fingerprint(*now) != found->saved_fingerprint)
      return core::fail(std::string(kUndoAfterEdit));
    // Starting from the current pipeline leaves fields not overwritten here at their present
    // values. Name, nodes and edges go back together, since edges refer to nodes of the same
    // version.
    restored = std::move(*now);
    restored.name = found->before->name;
    restored.nodes = found->before->nodes;
    restored.edges = found->before->edges;
    restored.enabled = false;
    restored.updated_at = now_ms;
    TRY(store::save_workflow(db, restored));
  }
  {
    auto locked = TRY(pending_drafts(p).changes.lock());
    for (WaitingChange& c : *locked)
      if (c.id == change_id && c.state == ChangeState::Accepted) c.state = ChangeState::Undone;
  }
  after_pipelines_change(caller, p);
  return pipeline_list_item(p, restored);
}

void dismiss_proposed_change(Pipelines& p, std::string_view change_id) {
  (void)mark_waiting(p, change_id, ChangeState::Dismissed);
}

// Lists changes in the order they were kept, whatever their state, so accepted, stale, dismissed
// and undone ones appear beside those waiting.
core::Result<OrderedJson> proposed_changes_json(Pipelines& p) {
  auto locked = TRY(pending_drafts(p).changes.lock());
  OrderedJson out = OrderedJson::array();
  for (const WaitingChange& c : *locked)
    out.push_back(OrderedJson{{"id", c.id},
                              {"fromApp", c.from_app},
                              {"state", std::string(change_state_name(c.state))},
                              {"stateText", c.state_text},
                              {"pipeline", c.shared.pipeline_id}});
  return out;
}

// Builds what the user sees before deciding: both versions of the pipeline and a row for each
// added, removed or changed node that can be found.
OrderedJson change_view_json(const registry::Registry& registry, std::string_view change_id,
                             std::string_view from_app, const PreparedChange& prepared) {
  const AppliedChange& a = prepared.applied;
  struct Row {
    // Points into prepared, which outlives the rows; nothing may alter its node lists while rows
    // are in use.
    const Node* node;
    std::string what;
    std::vector<std::string> lines;
  };
  std::vector<Row> rows;
  auto find = [](const std::vector<Node>& nodes, const std::string& id) -> const Node* {
    for (const Node& n : nodes)
      if (n.id == id) return &n;
    return nullptr;
  };
  for (const auto& id : a.added_nodes)
    if (const Node* n = find(a.pipeline.nodes, id)) rows.push_back({n, "added", {}});
  // Removed nodes are looked up in the stored pipeline, as the changed one no longer has them.
  for (const auto& id : a.removed_nodes)
    if (const Node* n = find(prepared.stored.nodes, id)) rows.push_back({n, "removed", {}});
  for (const auto& [id, titles] : a.changed_nodes) {
    const Node* now = find(a.pipeline.nodes, id);
    const Node* was = find(prepared.stored.nodes, id);
    if (!now || !was) continue;
    Row row{now, "changed", {}};
    const registry::NodeType* type = registry::find_type(registry, now->type_id);
    if (type && now->config.is_object()) {
      for (auto it = now->config.begin(); it != now->config.end(); ++it) {
        // A null old value means the setting wasn't there before; change_value_text receives that
        // null and words the left side of the arrow.
        const Json* old = was->config.is_object() && was->config.contains(it.key())
                              ? &was->config.at(it.key())
                              : nullptr;
        // Settings with equal values are skipped, so a node with five settings and one edit gets
        // one line.
        if (old && *old == *it) continue;
        row.lines.push_back(fmt::format("{}: {} → {}", proposal::setting_title(*type, it.key()),
                                        change_value_text(*type, it.key(), old),
                                        change_value_text(*type, it.key(), &*it)));
      }
    }
    // "Frame" is not found by the loop over settings, so it is taken from the titles and shown
    // without old and new values.
    if (std::find(titles.begin(), titles.end(), "Frame") != titles.end()) row.lines.push_back("Frame");
    rows.push_back(std::move(row));
  }
  // Groups come first, and the stable sort keeps the added, removed, changed order within both
  // halves. An added step, a removed group and a changed group become removed group, changed
  // group, added step.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
    return x.node->kind == NodeKind::Group && y.node->kind != NodeKind::Group;
  });
  OrderedJson list = OrderedJson::array();
  for (const Row& r : rows) {
    // A type missing from the registry still gets its row, shown under its type id.
    const registry::NodeType* type = registry::find_type(registry, r.node->type_id);
    list.push_back(OrderedJson{{"node", r.node->id},
                               {"name", type ? std::string(type->name) : r.node->type_id},
                               {"what", r.what},
                               {"lines", r.lines}});
  }
  OrderedJson out = OrderedJson::object();
  out["id"] = std::string(change_id);
  out["fromApp"] = std::string(from_app);
  out["stored"] = store::workflow_json(prepared.stored);
  out["changed"] = applied_change_json(a);
  out["rows"] = std::move(list);
  return out;
}

}  // namespace talvick::pipelines::service
