// Pipeline drafts: pipelines offered to the user but not stored yet, kept in the `Pipelines`
// state (at most four, the oldest dropped first) until the user finishes or discards them. The
// work of the draft and file commands: a draft from a gallery template with the settings the user
// fills in, the service tables of the template families, the view of a draft the page shows,
// the export preview and the file an export writes, a draft from a pipeline file, and finishing
// a draft into a stored pipeline.
//
// Locks: the store lock and the drafts lock ("drafts poisoned") are each held only for their
// own reads and writes, never together and never across an event or a dialog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/service/exchange.h"
#include "pipelines/service/exchange_change.h"
#include "pipelines/service/service.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::service {

// ---------------------------------------------------------------------------------------------
// The drafts list

inline constexpr std::size_t kMaxPendingDrafts = 4;
inline constexpr std::string_view kDraftGone =
    "That pipeline isn't waiting any more. Open it again.";

// A change proposed to a stored pipeline, waiting for the user (or answered).
enum class ChangeState : std::uint8_t { Waiting, Accepted, Stale, Dismissed, Undone };
// "waiting", "accepted", "stale", "dismissed", "undone".
[[nodiscard]] std::string_view change_state_name(ChangeState state);

struct WaitingChange {
  std::string id;
  std::string from_app;  // who proposed it, as the card names it
  SharedPipeline shared;
  ProposalCheck check;   // the check made when the change arrived
  core::Json document;   // the proposal as it was sent
  ChangeState state = ChangeState::Waiting;
  std::string state_text;
  // Once accepted: the pipeline as it was before, and the fingerprint of the one saved, so that
  // undo puts back only what nobody changed since.
  std::optional<store::Workflow> before;
  std::uint64_t saved_fingerprint = 0;
};

struct PendingDrafts {
  core::Guarded<std::vector<PipelineDraft>> list{"drafts"};
  core::Guarded<std::vector<WaitingChange>> changes{"proposed changes"};
  // What was shared for a change, by handle; the oldest go first beyond 16.
  core::Guarded<std::vector<std::pair<std::string, SharedPipeline>>> shares{"shared pipelines"};
};

// The state's list, made on first use.
[[nodiscard]] PendingDrafts& pending_drafts(Pipelines& p);
// Keeps the draft last, dropping the oldest while four or more are held; a poisoned lock drops
// the new draft instead.
void remember_draft(Pipelines& p, PipelineDraft draft);
// Removes every draft with this id; nothing when the lock is poisoned.
void remove_draft(Pipelines& p, std::string_view id);
// A copy of the waiting draft; none when no draft has the id; "drafts poisoned".
[[nodiscard]] core::Result<std::optional<PipelineDraft>> find_draft(Pipelines& p,
                                                                    std::string_view id);

// ---------------------------------------------------------------------------------------------
// The services of the template families

// One task tracker a task or push template can be made for.
struct TaskService {
  std::string_view key;            // "asana", "todoist", "trello", "notion", "jira", "linear"
  std::string_view label;          // "Asana"
  std::string_view provider_type;  // "asana.provider"
  std::string_view account_type;   // "asana.account"
  std::string_view update_type;    // the action that takes a push summary
  std::string_view comment_type;
  std::string_view set_status_type;
  std::string_view quiet_type;
  std::string_view past_due_type;
  std::string_view done_type;
  std::string_view item_noun;   // "task", "card", "page", "issue": also the item's setting key
  std::string_view item_title;  // "Asana task"
  std::string_view scope_key;   // "project", "board", "database", "team"
  std::string_view example_scope;
  std::string_view scope_how;  // how the user gives the scope: "Paste its link or ID", …
  std::string_view item_hint;  // how the user gives the linked item
  std::string_view example_item_link;
};

// One mailbox service an email template can be made for.
struct MailService {
  std::string_view key;  // "gmail", "outlook", "mail", "fastmail"
  std::string_view label;
  std::string_view provider_type;
  std::string_view account_type;
  std::string_view new_mail_type;
  std::optional<std::string_view> service_type;  // the service box, with its port below
  std::optional<std::string_view> service_port;
  std::optional<std::string_view> starred_type;  // the starred or flagged trigger
  bool needs_google = false;                     // signing in needs a Google OAuth client
};

// The six trackers and the four mailboxes, in table order.
[[nodiscard]] std::span<const TaskService> task_services();
[[nodiscard]] std::span<const MailService> mail_services();

struct TaskTemplate {
  std::string base;
  const TaskService* service = nullptr;
};
struct EmailTemplate {
  std::string base;
  const MailService* service = nullptr;
};

// "<template>" or "<template>:<service>" (split at the first ":"), for the template families;
// none for another template or a service the family does not offer.
[[nodiscard]] std::optional<EmailTemplate> email_templates_for(std::string_view template_id);
[[nodiscard]] std::optional<TaskTemplate> task_templates_for(std::string_view template_id);
[[nodiscard]] const TaskService* push_templates_for(std::string_view template_id);

// ---------------------------------------------------------------------------------------------
// Template drafts

// The gallery: the new pipeline of a template id, made at `now_ms`; none for an unknown id.
using TemplateSource = std::function<std::optional<store::Workflow>(std::string_view template_id,
                                                                    std::uint64_t now_ms)>;
// The settings the user fills in before a template draft becomes a pipeline, in order: the
// repository and branch of the push step (task and push templates), the scope and status
// settings of the watch and status steps (task templates), the linked item of the comment step
// (push templates). A step's role is its id before the last "-".
struct SettingSlot {
  std::string node_id;
  Need need;  // of kind setting
  friend bool operator==(const SettingSlot&, const SettingSlot&) = default;
};
[[nodiscard]] std::vector<SettingSlot> template_setting_slots(const registry::Registry& registry,
                                                              const std::vector<store::Node>& nodes,
                                                              const TaskService* task_family,
                                                              const TaskService* push_family);

// Whether Google accounts can be signed in: the user saved an own Google OAuth client (this
// build carries no built-in one). False when the store cannot be read.
[[nodiscard]] bool google_sign_in_available(Pipelines& p);

// ---------------------------------------------------------------------------------------------
// The view of a draft

struct ServiceOption {
  std::string id;  // a template id "<template>:<service>"
  std::string label;
  bool needs_own_client = false;
};
struct ServiceChoice {
  std::string label;    // "Email" or "Task tool"
  std::string current;  // the option of this draft
  std::vector<ServiceOption> options;
};
struct DraftGraph {
  std::vector<store::Node> nodes;
  std::vector<store::Edge> edges;
  bool layout = false;
};
struct DraftView {
  std::string id;
  std::string name;
  std::size_t node_count = 0;
  std::vector<std::pair<Slot, bool>> slots;  // each slot with whether "desktop" may answer it
  std::vector<std::string> notes;
  std::optional<ServiceChoice> choice;
  std::optional<std::string> from_app;
  std::optional<DraftGraph> graph;
};

// Whether a Telegram account slot may be answered with desktop notifications: every Telegram
// step of the pipeline is a "telegram.action.notify_phone" step.
[[nodiscard]] bool desktop_alternative_allowed(const std::vector<store::Node>& nodes,
                                               const Slot& slot,
                                               const registry::Registry& registry);
[[nodiscard]] DraftView make_draft_view(const registry::Registry& registry,
                                        const PipelineDraft& draft, bool google_sign_in);
// The view with the service choices, the Google sign-in looked up in the store.
[[nodiscard]] core::Result<DraftView> draft_services(Pipelines& p, const PipelineDraft& draft);
// {"id", "name", "nodeCount", "slots", "notes", then "choice", "fromApp", "graph" when set}.
[[nodiscard]] core::OrderedJson draft_view_json(const DraftView& view);
// The command's answer: the view's JSON, or the failure unchanged.
[[nodiscard]] core::Result<core::Json> draft_result_to_json(const core::Result<DraftView>& result);

// ---------------------------------------------------------------------------------------------
// The commands' work

// A draft from a gallery template (the email-account variant when Google cannot be signed in
// and the id names no service), with its needs and setting questions; kept and answered as its
// view. "Unknown template." for an id the gallery does not know. Without `gallery` the
// templates are the built-in ones, made with the pipelines' catalog.
[[nodiscard]] core::Result<core::Json> draft_from_template(
    Pipelines& p, std::string_view template_id, std::uint64_t now_ms,
    const TemplateSource& gallery = {});

// Drops the waiting draft; an id that is not waiting is no failure.
void discard_draft(Pipelines& p, std::string_view draft_id);

// The export of a stored pipeline ("That pipeline no longer exists.", the store's sentences, the
// export's refusals), with the saved web credentials, the feeds and tags and the home folder.
[[nodiscard]] core::Result<PipelineExport> build_pipeline_export(Pipelines& p,
                                                                 const std::string& workflow_id,
                                                                 std::string_view version);
// {"file", "kept", "cleared"}.
[[nodiscard]] core::OrderedJson export_preview_json(const PipelineExport& exported);

// What the save dialog needs and then writes.
struct ExportToSave {
  std::string text;            // the file's whole content
  std::string suggested_name;  // "<name>.talvick-pipeline.json"
};
// The export with the settings the user ticked off put back to their defaults.
[[nodiscard]] core::Result<ExportToSave> prepare_export_save(
    Pipelines& p, const std::string& workflow_id,
    const std::vector<std::pair<std::string, std::string>>& clear, std::string_view version);
// Writes the text beside the file and renames it over the file, so a failed write leaves what
// was there; "Couldn't save {path}: {reason}".
[[nodiscard]] core::Status write_export_file(const std::filesystem::path& path,
                                             std::string_view text);
// "clear": [[node id, setting key]…], each element a list of exactly two texts.
[[nodiscard]] core::Result<std::vector<std::pair<std::string, std::string>>> read_clear_list(
    const core::JsonIn& in);

// The feeds and tags of the store (the store's sentences on failure).
[[nodiscard]] core::Result<FeedCatalogue> feeds_for_import(Pipelines& p);
// "Makes a feed “{}”." and "Makes a tag “{}” ({})." for the labels no saved feed or tag has.
[[nodiscard]] std::vector<std::string> import_feed_notes(const PipelineDraft& draft,
                                                         const FeedCatalogue& saved);
// The draft of the pipeline file at `path`: "Couldn't read {path}: {reason}", the too-big and
// not-text sentences, the import's; kept and answered as its view.
[[nodiscard]] core::Result<core::Json> draft_from_file(Pipelines& p,
                                                       const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Finishing a draft

// The user's answer for one slot: {"kind": …, "id": …} or ["kind", id]; "desktop" and "later"
// carry no id.
struct Binding {
  enum class Kind : std::uint8_t {
    Account,
    WebCredential,
    McpServer,
    EmailList,
    Value,
    Desktop,
    Later
  };
  Kind kind = Kind::Later;
  std::string id;  // the account, credential, server or list id, or the setting's value
  friend bool operator==(const Binding&, const Binding&) = default;
};
[[nodiscard]] core::Result<Binding> read_json(const core::JsonIn& in, std::type_identity<Binding>);

struct FinishRequest {
  std::string draft_id;
  std::map<std::string, Binding> bindings;  // slot id → answer
  std::optional<std::string> into;          // an empty pipeline the draft may fill
  std::optional<std::map<std::string, store::Position>> positions;
  // The MCP servers an answer may name: those the user approved as they are now (id → name).
  std::map<std::string, std::string> mcp_servers;
};
// "positions": node id → {"x": number, "y": number}.
[[nodiscard]] core::Result<std::map<std::string, store::Position>> read_draft_positions(
    const core::JsonIn& in);

// Checks the answers, writes them into a copy of the draft's pipeline, fills "into" when it is
// an empty switched-off pipeline, normalises, binds the feeds and tags the draft names, saves
// it switched off, forgets the draft and answers the new pipeline's entry.
[[nodiscard]] core::Result<PipelineListItem> finish_draft(const Caller& caller, Pipelines& p,
                                                          const FinishRequest& request,
                                                          std::uint64_t now_ms);

// ---------------------------------------------------------------------------------------------
// Proposed changes to stored pipelines

inline constexpr std::string_view kChangeNotWaiting = "This suggestion isn't waiting any more.";
inline constexpr std::string_view kChangeNoLongerFits =
    "This pipeline changed in Talvick after the app read it, so the change no longer fits. Ask "
    "the app again.";
inline constexpr std::string_view kChangeEmpty = "The change changes nothing.";
inline constexpr std::string_view kNothingToUndo = "There's nothing to undo for this change any more.";
inline constexpr std::string_view kUndoAfterEdit =
    "The pipeline was edited after the change was accepted; undo those edits first.";

// One stored pipeline for the AI-app flows; none when it is gone or the store can't be read
// (every caller says in its own words that the pipeline is gone).
[[nodiscard]] std::optional<store::Workflow> load_pipeline_for_ai_app(Pipelines& p,
                                                                      const std::string& id);

// The stored pipeline shared for a change: loaded under the store lock, exported without the
// user's accounts and resources. "That pipeline no longer exists." when it is gone.
[[nodiscard]] core::Result<SharedText> share_for_change(Pipelines& p,
                                                        const std::string& workflow_id,
                                                        std::string_view handle);

// share_for_change under a new handle, remembered for the change that comes back: {"handle",
// "text"}.
[[nodiscard]] core::Result<core::OrderedJson> share_pipeline_for_change(Pipelines& p,
                                                                        const std::string& workflow_id);
// propose_change with the pipeline remembered under the handle ("That share isn't known any
// more. Read the pipeline again." for another).
[[nodiscard]] core::Result<std::string> propose_change_to_share(Pipelines& p,
                                                                std::string_view handle,
                                                                core::Json document,
                                                                std::string from_app);
// The change view of a waiting change (prepare_proposed_change and change_view_json).
[[nodiscard]] core::Result<core::OrderedJson> open_proposed_change(Pipelines& p,
                                                                   std::string_view change_id);

// A pipeline an AI or the planner proposes, checked and kept as a draft: its view, with the
// check's notes, forms and need sentences; the problems, joined with blanks, when it fails.
// Settings the forms ask to type become setting questions of the draft.
[[nodiscard]] core::Result<core::Json> draft_from_proposal(Pipelines& p, const core::Json& document,
                                                           std::optional<std::string> from_app);

// Checks a proposed change against the pipeline stored now (the document check, the identity
// check, the change applied to a copy, the restricted flows) and keeps it waiting; its id. The
// problems, joined with blanks, are the failure.
[[nodiscard]] core::Result<std::string> propose_change(Pipelines& p, SharedPipeline shared,
                                                       core::Json document, std::string from_app,
                                                       const ProposalContext& context = {});

// Keeps a change that passed its checks waiting for the user; its id.
[[nodiscard]] core::Result<std::string> keep_waiting_change(Pipelines& p, SharedPipeline shared,
                                                            ProposalCheck check, core::Json document,
                                                            std::string from_app);

struct PreparedChange {
  store::Workflow stored;
  AppliedChange applied;
  SharedPipeline shared;
};

// The waiting change applied again to the pipeline as stored now; a pipeline that is gone or
// whose fingerprint moved makes the change stale. Saves nothing.
[[nodiscard]] core::Result<PreparedChange> prepare_proposed_change(Pipelines& p,
                                                                   std::string_view change_id);
// Saves a prepared change switched off, after comparing the fingerprint again under the store
// lock: a save in between makes the change stale (kChangeNoLongerFits) and keeps what was saved.
// Marks it accepted.
[[nodiscard]] core::Result<store::Workflow> save_prepared_change(Pipelines& p,
                                                                 std::string_view change_id,
                                                                 const PreparedChange& prepared,
                                                                 std::uint64_t now_ms);
// prepare, then save, then the pipelines-changed notice; the saved pipeline's entry.
[[nodiscard]] core::Result<PipelineListItem> accept_proposed_change(const Caller& caller,
                                                                    Pipelines& p,
                                                                    std::string_view change_id,
                                                                    std::uint64_t now_ms);
// Puts back the steps, connections and name the pipeline had before an accepted change, switched
// off, unless it was edited since (kUndoAfterEdit); kNothingToUndo without such a change.
[[nodiscard]] core::Result<PipelineListItem> undo_accepted_change(const Caller& caller,
                                                                  Pipelines& p,
                                                                  std::string_view change_id,
                                                                  std::uint64_t now_ms);
// A waiting change dismissed; an id that is not waiting is no failure.
void dismiss_proposed_change(Pipelines& p, std::string_view change_id);

// {"id", "fromApp", "state", "stateText", "pipeline"} for each change, in arrival order.
[[nodiscard]] core::Result<core::OrderedJson> proposed_changes_json(Pipelines& p);
// The change view: {"id", "fromApp", "stored", "changed" (applied_change_json), "rows"}: a row
// per added, removed or changed step, frames first, each changed setting as "{title}: {old} →
// {new}".
[[nodiscard]] core::OrderedJson change_view_json(const registry::Registry& registry,
                                                 std::string_view change_id,
                                                 std::string_view from_app,
                                                 const PreparedChange& prepared);

}  // namespace talvick::pipelines::service
