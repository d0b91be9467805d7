// The plain records of stored pipelines and runs, as every other part of the pipelines reads and
// writes them: the pipeline (`Workflow` and its graph), one run (`RunRecord` with its `StepLog`
// list), a parked run (`Parked`) with the approval card it waits on (`ApprovalInfo`), and the
// small rows the store's lists give back. Their JSON forms are in pipelines/store/document.h.
//
// Times are unsigned milliseconds since the Unix epoch. Values that steps pass around (settings,
// inputs, outputs, card data) are `Json`: objects keep their members in ascending byte order of
// their keys, numbers keep the kind they were read as.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace talvick::pipelines::store {

using Json = core::Json;

// ---------------------------------------------------------------------------------------------
// Pipelines

// The kind of a step (and of a node type in the catalog). Stored and read by name.
enum class NodeKind : std::uint8_t {
  Empty = 0,
  Provider = 1,
  Account = 2,
  Service = 3,
  Trigger = 4,
  Action = 5,
  Ai = 6,
  Logic = 7,
  Approval = 8,
  Note = 9,
  Group = 10,
};
inline constexpr int kNodeKindCount = 11;

// "empty", "provider", … "group".
[[nodiscard]] std::string_view node_kind_name(NodeKind kind);
// The kind whose name is exactly `name` (case matters), or none.
[[nodiscard]] std::optional<NodeKind> parse_node_kind(std::string_view name);

// Where a step stands on the canvas. Always finite.
struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// One step on the canvas.
struct Node {
  std::string id;
  NodeKind kind = NodeKind::Empty;
  std::string type_id;  // "typeId", a dotted id such as "gmail.action.send"
  Position position;
  Json config;                             // the step's settings; null when absent
  std::optional<std::string> account_ref;  // "accountRef": the connected account the step uses
  std::optional<std::string> parent;       // the "core.group" frame that holds the step
  friend bool operator==(const Node&, const Node&) = default;
};

// One link between an output port and an input port.
struct Edge {
  std::string id;
  std::string from_node;  // "fromNode"
  std::string from_port;  // "fromPort"
  std::string to_node;    // "toNode"
  std::string to_port;    // "toPort"
  friend bool operator==(const Edge&, const Edge&) = default;
};

// The steps and links of a pipeline: the JSON text of the `graph` column.
struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  friend bool operator==(const Graph&, const Graph&) = default;
};

// One stored pipeline.
struct Workflow {
  std::string id;
  std::string name;
  bool enabled = false;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::uint64_t created_at = 0;  // "createdAt"
  std::uint64_t updated_at = 0;  // "updatedAt"
  // Memory only: why the stored graph didn't read (the pipeline then holds no nodes or edges,
  // and the store refuses to write over that graph).
  std::optional<std::string> graph_problem;
  friend bool operator==(const Workflow&, const Workflow&) = default;
};

// The name a pipeline is stored under when it has none.
inline constexpr std::string_view kUntitledPipeline = "Untitled pipeline";
// The most steps one pipeline may hold. The store itself never checks it: completing a pipeline
// before it is saved does (the pipelines service), with its own message.
inline constexpr std::size_t kMaxPipelineNodes = 500;

// The name trimmed of white space at both ends, or "Untitled pipeline" when nothing is left.
[[nodiscard]] std::string pipeline_name_or_default(std::string_view name);
// True when the pipeline holds at most kMaxPipelineNodes steps.
[[nodiscard]] bool within_node_limit(const Workflow& workflow);

// True when `nodes` holds a node with exactly this id and this type id.
[[nodiscard]] bool has_node(const std::vector<Node>& nodes, std::string_view id,
                            std::string_view type_id);

// The in-place upgrade of an old step form: a "trello.trigger.card" node whose config "when" is
// the text "moved" becomes "trello.trigger.moved" without that member. Other nodes stay as they
// are. Applied to every node read from the database and to imported pipeline files.
void upgrade_stored_node(Node& node);

// ---------------------------------------------------------------------------------------------
// Runs

enum class RunStatus : std::uint8_t {
  Running = 0,
  Waiting = 1,
  Succeeded = 2,
  Failed = 3,
  Rejected = 4,
  Expired = 5,
  Interrupted = 6,
  Cancelled = 7,
};
inline constexpr int kRunStatusCount = 8;

// The run statuses with "skipped" after "failed".
enum class StepStatus : std::uint8_t {
  Running = 0,
  Waiting = 1,
  Succeeded = 2,
  Failed = 3,
  Skipped = 4,
  Rejected = 5,
  Expired = 6,
  Interrupted = 7,
  Cancelled = 8,
};
inline constexpr int kStepStatusCount = 9;

// "running", "waiting", "succeeded", "failed", "rejected", "expired", "interrupted", "cancelled".
[[nodiscard]] std::string_view run_status_name(RunStatus status);
// The name as a JSON string value, for JSON built at run time (MCP tools, the Ask panel).
[[nodiscard]] Json run_status_json(RunStatus status);
// The status whose name the text is exactly, or none.
[[nodiscard]] std::optional<RunStatus> parse_run_status(std::string_view name);
[[nodiscard]] std::string_view step_status_name(StepStatus status);
[[nodiscard]] std::optional<StepStatus> parse_step_status(std::string_view name);

// Why a test result is example data rather than a real result.
struct Example {
  std::string why;
  bool billed = false;     // running the step for real may cost money
  bool described = false;  // the result only says what the step would do
  friend bool operator==(const Example&, const Example&) = default;
};

// One step's result within a run.
struct StepLog {
  std::string node_id;  // "nodeId"
  std::string type_id;  // "typeId"
  std::string name;
  StepStatus status = StepStatus::Running;
  std::uint64_t started_at = 0;              // "startedAt"
  std::optional<std::uint64_t> finished_at;  // "finishedAt", none while not finished
  std::uint32_t attempts = 0;
  Json input;
  Json output;
  std::optional<std::string> error;
  std::optional<std::string> port;        // the output port the result went out of
  std::optional<std::uint64_t> retry_at;  // "retryAt"; never stored in the database
  // Only results of "Test this node" carry these; never stored in the database.
  std::optional<Example> example;
  std::vector<std::string> used_examples;  // "usedExamples"
  std::optional<std::string> test_note;    // "testNote"
  bool offer_example = false;              // "offerExample"
  friend bool operator==(const StepLog&, const StepLog&) = default;
};

// One run of a pipeline; a step's place in `steps` is its sequence number from 0.
struct RunRecord {
  std::string id;               // 32 lower-case hexadecimal characters, made by the engine
  std::string workflow_id;      // "workflowId"
  std::string trigger_node_id;  // "triggerNodeId"
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
  RunStatus status = RunStatus::Running;
  std::vector<StepLog> steps;
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// ---------------------------------------------------------------------------------------------
// Parked runs and approval cards

// One item the engine hands between steps with its small tag (0 to 255); the store keeps both
// without looking at them. JSON form: [item, tag].
struct MarkedItem {
  Json item;
  std::uint8_t tag = 0;
  friend bool operator==(const MarkedItem&, const MarkedItem&) = default;
};

// A run held over a wait or a restart: the whole state the engine needs to go on. Stored
// encrypted in `parked_runs`. The members after `is_private` are the engine's bookkeeping.
struct Parked {
  Workflow workflow;        // the pipeline the run executes
  RunRecord run;            // the run as recorded so far
  bool is_private = false;  // "private": the run's private mark
  std::vector<std::string> hidden;
  std::map<std::string, std::uint64_t> waiting_on;  // "waitingOn"
  std::map<std::string, std::vector<MarkedItem>> delivered;
  std::vector<std::string> ready;  // node ids ready to run, front first
  std::set<std::string> done;
  std::optional<MarkedItem> trigger_out;      // "triggerOut"
  std::optional<std::uint64_t> queued_since;  // "queuedSince": joined the local-AI queue
  friend bool operator==(const Parked&, const Parked&) = default;
};

// What a cloud send will transmit, shown before sending.
struct CloudPreview {
  std::string provider_label;  // "providerLabel"
  std::string company;
  std::string model_label;  // "modelLabel"
  std::string auth_label;   // "authLabel"
  std::string system;
  std::string text;
  std::vector<std::string> redactions;
  std::string data_note;                           // "dataNote"
  std::uint64_t estimated_input_tokens = 0;        // "estimatedInputTokens"
  std::optional<double> estimated_input_cost_usd;  // "estimatedInputCostUsd", written null if none
  std::string url;
  bool refiltered = false;
  std::vector<std::string> warnings;
  friend bool operator==(const CloudPreview&, const CloudPreview&) = default;
};

// A waiting approval card.
struct ApprovalInfo {
  std::string id;
  std::string run_id;         // "runId"
  std::string workflow_id;    // "workflowId"
  std::string workflow_name;  // "workflowName"
  std::string node_id;        // "nodeId"
  std::string title;
  std::string message;
  Json data;
  std::uint64_t requested_at = 0;  // "requestedAt"
  std::uint64_t expires_at = 0;    // "expiresAt"
  std::optional<CloudPreview> cloud;
  std::optional<std::string> link;
  friend bool operator==(const ApprovalInfo&, const ApprovalInfo&) = default;
};

// One parked run read back: its state and, when stored and readable, the card it waits on.
struct ParkedRun {
  Parked parked;
  std::optional<ApprovalInfo> approval;
};

// ---------------------------------------------------------------------------------------------
// Rows of the store's lists

// One run as the lists show it.
struct RunSummary {
  std::string id;
  std::string workflow_id;
  std::string trigger_node_id;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
  RunStatus status = RunStatus::Interrupted;
  std::uint32_t step_count = 0;
  std::optional<std::string> problem;  // "{step name}: {error or status}" of the first failed step
  friend bool operator==(const RunSummary&, const RunSummary&) = default;
};

enum class WebCredentialKind : std::uint8_t { Bearer, Header, Query, Basic };
// "bearer", "header", "query", "basic".
[[nodiscard]] std::string_view web_credential_kind_name(WebCredentialKind kind);

// A saved credential for one site origin; its secret is in the keychain, never here.
struct WebCredential {
  std::string id;
  std::string label;
  std::string origin;  // the only origin the credential is sent to
  WebCredentialKind kind = WebCredentialKind::Bearer;
  std::string name;      // header or query parameter name
  std::string username;  // basic only
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  friend bool operator==(const WebCredential&, const WebCredential&) = default;
};

// A named feed that several steps can share.
struct NamedFeed {
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;
  friend bool operator==(const NamedFeed&, const NamedFeed&) = default;
};

// A tag a step puts on its feed entries.
struct FeedTag {
  std::string id;
  std::string name;
  std::string colour;
  std::uint64_t created_at = 0;
  friend bool operator==(const FeedTag&, const FeedTag&) = default;
};

// One row of `accounts`, column for column; the accounts service makes its `Account` from it.
// Times are as stored (signed), so the accounts service applies its own reading rules.
struct AccountRow {
  std::string id;
  std::string provider;
  std::string subject;
  std::string display_name;
  std::string email;
  std::optional<std::string> avatar;
  std::string scopes;  // space-separated
  std::string status;
  std::optional<std::string> status_message;
  std::string client_id;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::optional<std::int64_t> sign_in_expires_ms;
  std::int64_t last_refreshed_ms = 0;
  std::optional<std::int64_t> reminded_ms;
  std::int64_t picks = 0;
  std::int64_t signed_in_ms = 0;
  friend bool operator==(const AccountRow&, const AccountRow&) = default;
};

}  // namespace talvick::pipelines::store
