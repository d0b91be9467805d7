// The pipelines service: what the user interface's pipelines commands do with the stored
// pipelines. Every operation reaches the database through the store lock of the `Pipelines`
// state ("pipelines store poisoned", "Pipelines are unavailable: {reason}", or the database's
// own message) and never holds that lock across an event, a trigger refresh, an account listing
// or another lock. The operations that change stored pipelines end by telling the windows
// ("pipelines_changed" with the calling window's label) and sending the feed labels.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/service/readiness.h"
#include "pipelines/store/records.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::service {

using engine::Pipelines;

// The window that made a change, to tell the windows; no app: nobody is told (tests, tools).
struct Caller {
  shell::App* app = nullptr;
  std::string window;
};

// ---------------------------------------------------------------------------------------------
// The list entry of one pipeline

struct PipelineListItem {
  store::Workflow workflow;
  std::vector<std::string> problems;
  std::vector<MissingAccess> missing_access;
  std::map<std::string, std::string> node_accounts;  // node id → account id
  bool switched_off_for_review = false;              // only in the answer of a save
  std::optional<std::string> needs_ollama;
  std::optional<std::string> looped;
};

// The entry's members in their fixed order; the last three only when set.
[[nodiscard]] core::OrderedJson list_item_json(const PipelineListItem& item);
[[nodiscard]] core::OrderedJson list_items_json(const std::vector<PipelineListItem>& items);

// Links resolved, readiness, accounts per step and the Ollama note; no loop note.
[[nodiscard]] PipelineListItem list_item_from_workflow(const registry::Registry& registry,
                                                       store::Workflow workflow,
                                                       const std::vector<AccountSummary>& accounts);

// Every stored pipeline's entry, in sidebar order.
[[nodiscard]] core::Result<std::vector<PipelineListItem>> list_pipelines(Pipelines& p);

// The fresh entry of one pipeline, stored or not; store failures only lose the loop note.
[[nodiscard]] PipelineListItem pipeline_list_item(Pipelines& p, const store::Workflow& workflow);

// "pipelines_changed" with the caller's label, then the feed labels and the feed windows'
// reconciliation. Reports nothing.
void after_pipelines_change(const Caller& caller, Pipelines& p);

// Keeps the feed list and the feed windows in step with the pipelines' feed-window steps; it gets
// the stored pipelines, or why they couldn't be read. The feed windows set it when they start;
// until then nothing follows a change. Process-wide.
using FeedReconciliation = std::function<void(const core::Result<std::vector<store::Workflow>>&)>;
void set_feed_reconciliation(FeedReconciliation reconcile);
void refresh_feeds(const core::Result<std::vector<store::Workflow>>& workflows);

// ---------------------------------------------------------------------------------------------
// Feed names and tags with the pipelines that use them

struct FeedNameUse {
  store::NamedFeed feed;
  std::vector<std::string> used_by;  // pipeline names
};
struct FeedTagUse {
  store::FeedTag tag;
  std::vector<std::string> used_by;
};
struct FeedLabelsInUse {
  std::vector<FeedNameUse> feeds;
  std::vector<FeedTagUse> tags;
};

// The named feeds and tags (the caller holds the store lock) with the names of the given
// pipelines that show in each; names sorted lower-cased, then as they are.
[[nodiscard]] core::Result<FeedLabelsInUse> feed_usage(const std::vector<store::Workflow>& workflows,
                                                       core::Database& db);
// {"feeds":[{"id","name","createdAt","usedBy"}…],"tags":[{"id","name","colour","createdAt","usedBy"}…]}
[[nodiscard]] core::OrderedJson feed_labels_json(const FeedLabelsInUse& labels);
// Sends "pipelines_feed_labels" to every window.
void emit_feed_labels(shell::App& app, const FeedLabelsInUse& labels);

// ---------------------------------------------------------------------------------------------
// Keeping pipelines

// The sidebar order: the listed ids that name stored pipelines, at their indexes; one
// transaction. The caller holds the store lock.
[[nodiscard]] core::Status write_workflow_order(core::Database& db,
                                                const std::vector<std::string>& ids);

[[nodiscard]] core::Result<PipelineListItem> create_pipeline(const Caller& caller, Pipelines& p,
                                                             std::string_view name);
[[nodiscard]] core::Result<PipelineListItem> duplicate_pipeline(const Caller& caller,
                                                                Pipelines& p,
                                                                const std::string& id);
// Keeps the stored switch and creation time; a switched-on pipeline that now needs permissions
// not accepted yet is saved switched off (and the answer says so).
[[nodiscard]] core::Result<PipelineListItem> save_pipeline(const Caller& caller, Pipelines& p,
                                                           const ai::Ai& ai,
                                                           store::Workflow edited);
[[nodiscard]] core::Status reorder_pipelines(const Caller& caller, Pipelines& p,
                                             const std::vector<std::string>& ids);
// Runs, trigger positions and notes, accepted permissions, place and pipeline; then its
// waiting approvals are rejected. An unknown id is no failure.
[[nodiscard]] core::Status delete_pipeline(const Caller& caller, Pipelines& p,
                                           const std::string& id);
// A change an AI app proposed and the user accepted (or its undo): always saved switched off.
[[nodiscard]] core::Result<PipelineListItem> save_changed_pipeline(const Caller& caller,
                                                                   Pipelines& p,
                                                                   store::Workflow workflow);

// ---------------------------------------------------------------------------------------------
// Running by hand and switching on and off

// The pipeline as stored, or "That pipeline no longer exists.".
[[nodiscard]] core::Result<store::Workflow> load_stored(Pipelines& p, const std::string& id);

// Asks the scheduler for one run now; refuses while the readiness check finds problems.
[[nodiscard]] core::Status run_now(Pipelines& p, const std::string& id);

enum class Accept { NotGiven, No, Yes };
// Switching on a pipeline with permissions not accepted yet needs Accept::Yes and `reviewed`,
// the permission keys of every line the review showed: it is refused ("… changed since you
// reviewed it …") unless they are exactly the keys the pipeline asks for now, and exactly those
// are accepted. Only the switch is written; the stored graph stays as it is.
[[nodiscard]] core::Result<PipelineListItem> set_enabled(
    const Caller& caller, Pipelines& p, const ai::Ai& ai, const std::string& id, bool enabled,
    Accept accept, const std::optional<std::vector<std::string>>& reviewed = std::nullopt);

// False for the trigger types whose stored positions survive a switch on.
[[nodiscard]] bool resets_position_on_switch_on(std::string_view type_id);
// Deletes the node's rows "<kind>/<pipeline>/<node>" and "<kind>/<pipeline>/<node>/…" but those
// under "autoreply/" and "conn/". The caller holds the store lock.
[[nodiscard]] core::Status clear_trigger_positions(core::Database& db,
                                                   const std::string& workflow_id,
                                                   const std::vector<std::string>& node_ids);

// ---------------------------------------------------------------------------------------------
// Approvals

// Approve (with the edited data, or the card's own when none) or reject one waiting card.
[[nodiscard]] core::Status decide(Pipelines& p, const std::string& id, bool approve,
                                  std::optional<core::Json> data);

}  // namespace talvick::pipelines::service
