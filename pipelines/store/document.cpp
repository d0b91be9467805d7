/*
 * Converts pipeline records to JSON and back. Writers build an ordered object from the inside out,
 * nodes and edges into workflows and steps into runs, and the text functions serialise the result.
 * On the way back, the text readers go through one template into the read_json overloads, which
 * nest in the same way. Member names are spelled once in a writer and once in a reader, so the two
 * must change together. What a writer leaves out, its reader has to accept as absent. Enum names
 * come from tables indexed by the enum's value.
 */
#include "pipelines/store/document.h"

#include <array>
#include <cmath>

#include "core/text.h"

namespace talvick::pipelines::store {

namespace {

using core::Absent;
using core::ArrayForm;
using core::field;
using core::JsonIn;
using core::read_record;
using core::RecordOptions;
using core::Result;
using core::Status;

// Records are objects only: the array form some readers accept is not a stored form here.
const RecordOptions kObjectOnly{.array_form = ArrayForm::Refused};

// The position in the table is the enum's value: "provider" at index 1 is written for, and read
// back as, the kind with value 1. The order must therefore follow the enum's. The texts are what
// records hold, so changing one makes records that contain the old text unreadable. A name too
// many fails to compile, but one too few leaves an empty name at the end.
constexpr std::array<std::string_view, kNodeKindCount> kNodeKindNames = {
    "empty", "provider", "account",  "service", "trigger", "action",
    "ai",    "logic",    "approval", "note",    "group"};
// Indexed by RunStatus under the same rule as the node kinds.
constexpr std::array<std::string_view, kRunStatusCount> kRunStatusNames = {
    "running", "waiting", "succeeded", "failed", "rejected", "expired", "interrupted", "cancelled"};
// Not interchangeable with the run table: "skipped" at index 4 moves the later names along, so
// "rejected" is 4 for a run but 5 for a step. Convert between the two by name, not by number.
constexpr std::array<std::string_view, kStepStatusCount> kStepStatusNames = {
    "running",  "waiting", "succeeded",   "failed",   "skipped",
    "rejected", "expired", "interrupted", "cancelled"};

// Settings, inputs and outputs go into records as they are: their objects are already sorted
// maps, and converting keeps that order.
OrderedJson value_json(const Json& value) { return OrderedJson(value); }

// A coordinate has no JSON form when it is not finite; the canvas puts such a step at 0 rather
// than losing the whole graph to an unreadable document.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Starts as an array so that an empty list is written as [] and not as null.
OrderedJson strings_json(const std::vector<std::string>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Written as a pair without member names, [item, tag]. The reader relies on this order and on
// there being exactly two elements.
OrderedJson marked_item_json(const MarkedItem& item) {
  OrderedJson pair = OrderedJson::array();
  pair.push_back(value_json(item.item));
  pair.push_back(item.tag);
  return pair;
}

// Flags are written only when true; the reader keeps the default for a missing one. An example
// with neither flag becomes an object with just "why".
OrderedJson example_json(const Example& example) {
  OrderedJson o = OrderedJson::object();
  o["why"] = example.why;
  if (example.billed) o["billed"] = true;
  if (example.described) o["described"] = true;
  return o;
}

// The way in for all the read_*_text functions below; T decides which read_json overload does the
// work.
template <class T>
Result<T> read_text(std::string_view text) {
  // Members given twice inside settings and values keep the last one; records refuse them
  // through their own readers, which see the text's members one by one.
  return core::read_json_text<T>(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

std::string_view node_kind_name(NodeKind kind) {
  // A value outside the table, such as one from a bad cast, is written as "empty" instead of
  // reading past the end.
  auto i = static_cast<std::size_t>(kind);
  return i < kNodeKindNames.size() ? kNodeKindNames[i] : "empty";
}

// The inverse of node_kind_name. The match is exact, including case, and an unknown name gives
// nullopt so that the caller decides what it means.
std::optional<NodeKind> parse_node_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNodeKindNames.size(); ++i) {
    if (kNodeKindNames[i] == name) return static_cast<NodeKind>(i);
  }
  return std::nullopt;
}

std::string_view run_status_name(RunStatus status) {
  // The fallback is itself a real status, so a value outside the table reads back as an
  // interrupted run.
  auto i = static_cast<std::size_t>(status);
  return i < kRunStatusNames.size() ? kRunStatusNames[i] : "interrupted";
}

Json run_status_json(RunStatus status) { return Json(std::string(run_status_name(status))); }

// Exact match like parse_node_kind, with nullopt for names that only a step can have, such as
// "skipped".
std::optional<RunStatus> parse_run_status(std::string_view name) {
  for (std::size_t i = 0; i < kRunStatusNames.size(); ++i) {
    if (kRunStatusNames[i] == name) return static_cast<RunStatus>(i);
  }
  return std::nullopt;
}

std::string_view step_status_name(StepStatus status) {
  // Falls back to "interrupted" as a run's status does, though that name has another index here.
  auto i = static_cast<std::size_t>(status);
  return i < kStepStatusNames.size() ? kStepStatusNames[i] : "interrupted";
}

std::optional<StepStatus> parse_step_status(std::string_view name) {
  for (std::size_t i = 0; i < kStepStatusNames.size(); ++i) {
    if (kStepStatusNames[i] == name) return static_cast<StepStatus>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Writers

void write_node_kind(OrderedJson& object, NodeKind kind) {
  object["kind"] = std::string(node_kind_name(kind));
}

void write_run_status(OrderedJson& object, RunStatus status) {
  object["status"] = std::string(run_status_name(status));
}

void write_step_status(OrderedJson& object, StepStatus status) {
  object["status"] = std::string(step_status_name(status));
}

// The two optional references are left out when unset, not written as null. The config goes in
// whole, whatever its shape.
OrderedJson node_json(const Node& node) {
  OrderedJson o = OrderedJson::object();
  o["id"] = node.id;
  write_node_kind(o, node.kind);
  o["typeId"] = node.type_id;
  OrderedJson pos = OrderedJson::object();
  // For example, a position of (NaN, 40) is stored as x 0 and y 40, so the good coordinate
  // survives.
  pos["x"] = finite_or_zero(node.position.x);
  pos["y"] = finite_or_zero(node.position.y);
  o["position"] = std::move(pos);
  o["config"] = value_json(node.config);
  if (node.account_ref) o["accountRef"] = *node.account_ref;
  if (node.parent) o["parent"] = *node.parent;
  return o;
}

OrderedJson edge_json(const Edge& edge) {
  OrderedJson o = OrderedJson::object();
  o["id"] = edge.id;
  o["fromNode"] = edge.from_node;
  o["fromPort"] = edge.from_port;
  o["toNode"] = edge.to_node;
  o["toPort"] = edge.to_port;
  return o;
}

// Writes into the caller's object so that a bare graph and a full workflow store their nodes in
// the same form. The nodes keep their order, and an empty list still gives "nodes": [].
void write_graph_nodes(OrderedJson& object, const std::vector<Node>& nodes) {
  OrderedJson a = OrderedJson::array();
  for (const auto& n : nodes) a.push_back(node_json(n));
  object["nodes"] = std::move(a);
}

void write_graph_edges(OrderedJson& object, const std::vector<Edge>& edges) {
  OrderedJson a = OrderedJson::array();
  for (const auto& e : edges) a.push_back(edge_json(e));
  object["edges"] = std::move(a);
}

// Kept apart from workflow_json so that the members can be added to an object that already holds
// others. The graph's two lists stand between "enabled" and the timestamps.
void write_workflow_members(OrderedJson& object, const Workflow& workflow) {
  object["id"] = workflow.id;
  object["name"] = workflow.name;
  object["enabled"] = workflow.enabled;
  write_graph_nodes(object, workflow.nodes);
  write_graph_edges(object, workflow.edges);
  object["createdAt"] = workflow.created_at;
  object["updatedAt"] = workflow.updated_at;
}

OrderedJson workflow_json(const Workflow& workflow) {
  OrderedJson o = OrderedJson::object();
  write_workflow_members(o, workflow);
  return o;
}

// Missing values take two forms. "finishedAt" is always present and is null while the step is
// unfinished; the members from "error" on appear only when set, non-empty or true. The reader
// accepts both forms, so a new optional member needs its choice made on both sides.
OrderedJson step_log_json(const StepLog& step) {
  OrderedJson o = OrderedJson::object();
  o["nodeId"] = step.node_id;
  o["typeId"] = step.type_id;
  o["name"] = step.name;
  write_step_status(o, step.status);
  o["startedAt"] = step.started_at;
  // Both branches are wrapped because the conditional operator needs one common type for the value
  // and for null.
  o["finishedAt"] = step.finished_at ? OrderedJson(*step.finished_at) : OrderedJson(nullptr);
  o["attempts"] = step.attempts;
  o["input"] = value_json(step.input);
  o["output"] = value_json(step.output);
  if (step.error) o["error"] = *step.error;
  if (step.port) o["port"] = *step.port;
  if (step.retry_at) o["retryAt"] = *step.retry_at;
  if (step.example) o["example"] = example_json(*step.example);
  if (!step.used_examples.empty()) o["usedExamples"] = strings_json(step.used_examples);
  if (step.test_note) o["testNote"] = *step.test_note;
  if (step.offer_example) o["offerExample"] = true;
  return o;
}

// As in a step, "finishedAt" is null until the run ends. The steps are stored in the order the
// record holds them.
OrderedJson run_record_json(const RunRecord& run) {
  OrderedJson o = OrderedJson::object();
  o["id"] = run.id;
  o["workflowId"] = run.workflow_id;
  o["triggerNodeId"] = run.trigger_node_id;
  o["startedAt"] = run.started_at;
  o["finishedAt"] = run.finished_at ? OrderedJson(*run.finished_at) : OrderedJson(nullptr);
  write_run_status(o, run.status);
  OrderedJson steps = OrderedJson::array();
  for (const auto& s : run.steps) steps.push_back(step_log_json(s));
  o["steps"] = std::move(steps);
  return o;
}

// Carries the whole workflow and run, not just their ids, so a parked run can be restored from
// this text alone without looking up either one.
OrderedJson parked_json(const Parked& parked) {
  OrderedJson o = OrderedJson::object();
  o["workflow"] = workflow_json(parked.workflow);
  o["run"] = run_record_json(parked.run);
  o["private"] = parked.is_private;
  o["hidden"] = strings_json(parked.hidden);
  // An object from the start, so a run that waits on nothing stores {} and not null. The same goes
  // for "delivered".
  OrderedJson waiting = OrderedJson::object();
  for (const auto& [k, v] : parked.waiting_on) waiting[k] = v;
  o["waitingOn"] = std::move(waiting);
  OrderedJson delivered = OrderedJson::object();
  // Each key holds a list of [item, tag] pairs, so one delivered item under key "a" is stored as
  // {"a": [[item, tag]]}.
  for (const auto& [k, items] : parked.delivered) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : items) a.push_back(marked_item_json(item));
    delivered[k] = std::move(a);
  }
  o["delivered"] = std::move(delivered);
  o["ready"] = strings_json(parked.ready);
  // The source is a set, so the ids come out sorted and without repeats; the same parked state
  // gives the same text.
  OrderedJson done = OrderedJson::array();
  for (const auto& d : parked.done) done.push_back(d);
  o["done"] = std::move(done);
  if (parked.trigger_out) o["triggerOut"] = marked_item_json(*parked.trigger_out);
  if (parked.queued_since) o["queuedSince"] = *parked.queued_since;
  return o;
}

OrderedJson cloud_preview_json(const CloudPreview& p) {
  OrderedJson o = OrderedJson::object();
  o["providerLabel"] = p.provider_label;
  o["company"] = p.company;
  o["modelLabel"] = p.model_label;
  o["authLabel"] = p.auth_label;
  o["system"] = p.system;
  o["text"] = p.text;
  o["redactions"] = strings_json(p.redactions);
  o["dataNote"] = p.data_note;
  o["estimatedInputTokens"] = p.estimated_input_tokens;
  // A cost that is unknown or not finite becomes null, unlike a coordinate, which becomes 0: a
  // zero here would read as "free". The optional is tested first, since the number may be looked
  // at only when there is one.
  if (p.estimated_input_cost_usd && std::isfinite(*p.estimated_input_cost_usd)) {
    o["estimatedInputCostUsd"] = *p.estimated_input_cost_usd;
  } else {
    o["estimatedInputCostUsd"] = nullptr;
  }
  o["url"] = p.url;
  o["refiltered"] = p.refiltered;
  // Left out when empty, while "redactions" is written even as []. The reader treats only
  // "warnings" as a member that may be missing.
  if (!p.warnings.empty()) o["warnings"] = strings_json(p.warnings);
  return o;
}

// "data" is stored as it stands. "cloud" and "link" are left out when unset, and a cloud preview
// is nested whole.
OrderedJson approval_json(const ApprovalInfo& a) {
  OrderedJson o = OrderedJson::object();
  o["id"] = a.id;
  o["runId"] = a.run_id;
  o["workflowId"] = a.workflow_id;
  o["workflowName"] = a.workflow_name;
  o["nodeId"] = a.node_id;
  o["title"] = a.title;
  o["message"] = a.message;
  o["data"] = value_json(a.data);
  o["requestedAt"] = a.requested_at;
  o["expiresAt"] = a.expires_at;
  if (a.cloud) o["cloud"] = cloud_preview_json(*a.cloud);
  if (a.link) o["link"] = *a.link;
  return o;
}

// Stores only the nodes and edges, the two members that the Graph reader asks for; the workflow's
// name and times are not part of this text.
std::string graph_text(const std::vector<Node>& nodes, const std::vector<Edge>& edges) {
  OrderedJson o = OrderedJson::object();
  write_graph_nodes(o, nodes);
  write_graph_edges(o, edges);
  return core::to_json_text(o);
}

std::string workflow_text(const Workflow& workflow) {
  return core::to_json_text(workflow_json(workflow));
}
std::string step_log_text(const StepLog& step) { return core::to_json_text(step_log_json(step)); }
std::string run_record_text(const RunRecord& run) {
  return core::to_json_text(run_record_json(run));
}
std::string parked_text(const Parked& parked) { return core::to_json_text(parked_json(parked)); }
std::string approval_text(const ApprovalInfo& approval) {
  return core::to_json_text(approval_json(approval));
}

// ---------------------------------------------------------------------------------------------
// Readers

Result<NodeKind> read_json(const JsonIn& in, std::type_identity<NodeKind>) {
  // read_variant answers with an index into the name table, which is why the table's order has to
  // match the enum.
  auto i = TRY(core::read_variant(in, kNodeKindNames));
  return static_cast<NodeKind>(i);
}

Result<RunStatus> read_json(const JsonIn& in, std::type_identity<RunStatus>) {
  // Only the text form: a status is never stored as an object.
  if (!in->is_string()) return std::unexpected(in.invalid_type("a string"));
  auto i = TRY(core::read_variant(in, kRunStatusNames));
  return static_cast<RunStatus>(i);
}

Result<StepStatus> read_json(const JsonIn& in, std::type_identity<StepStatus>) {
  // The same rule as for a run's status: the check comes first so that no other form reaches
  // read_variant.
  if (!in->is_string()) return std::unexpected(in.invalid_type("a string"));
  auto i = TRY(core::read_variant(in, kStepStatusNames));
  return static_cast<StepStatus>(i);
}

Result<Position> read_json(const JsonIn& in, std::type_identity<Position>) {
  Position p;
  // TRY passes the first error straight to the caller, so a partly filled record is not returned.
  // The other record readers work the same way.
  TRY(read_record(in, "Position", {field("x", p.x), field("y", p.y)}, kObjectOnly));
  return p;
}

// A missing "config" leaves the node's default in place. The result is the node as stored:
// upgrade_stored_node is not called here, so a caller that wants old trigger forms converted must
// do that itself.
Result<Node> read_json(const JsonIn& in, std::type_identity<Node>) {
  Node n;
  TRY(read_record(in, "Node",
                  {field("id", n.id), field("kind", n.kind), field("typeId", n.type_id),
                   field("position", n.position), field("config", n.config, Absent::KeepsDefault),
                   field("accountRef", n.account_ref), field("parent", n.parent)},
                  kObjectOnly));
  return n;
}

Result<Edge> read_json(const JsonIn& in, std::type_identity<Edge>) {
  Edge e;
  TRY(read_record(
      in, "Edge",
      {field("id", e.id), field("fromNode", e.from_node), field("fromPort", e.from_port),
       field("toNode", e.to_node), field("toPort", e.to_port)},
      kObjectOnly));
  return e;
}

// Reads the edges as they stand; whether their ends name nodes in the list is not looked at here.
Result<Graph> read_json(const JsonIn& in, std::type_identity<Graph>) {
  Graph g;
  TRY(read_record(in, "Graph", {field("nodes", g.nodes), field("edges", g.edges)}, kObjectOnly));
  return g;
}

Result<Workflow> read_json(const JsonIn& in, std::type_identity<Workflow>) {
  Workflow w;
  TRY(read_record(in, "Workflow",
                  {field("id", w.id), field("name", w.name), field("enabled", w.enabled),
                   field("nodes", w.nodes), field("edges", w.edges),
                   field("createdAt", w.created_at), field("updatedAt", w.updated_at)},
                  kObjectOnly));
  return w;
}

// Both flags keep their defaults when missing, to match the writer, which leaves out false ones.
Result<Example> read_json(const JsonIn& in, std::type_identity<Example>) {
  Example e;
  TRY(read_record(in, "Example",
                  {field("why", e.why), field("billed", e.billed, Absent::KeepsDefault),
                   field("described", e.described, Absent::KeepsDefault)},
                  kObjectOnly));
  return e;
}

// "usedExamples" and "offerExample" are marked as allowed to be absent because the writer skips an
// empty list and a false flag. The other members it may skip are read into optionals.
Result<StepLog> read_json(const JsonIn& in, std::type_identity<StepLog>) {
  StepLog s;
  TRY(read_record(
      in, "StepLog",
      {field("nodeId", s.node_id), field("typeId", s.type_id), field("name", s.name),
       field("status", s.status), field("startedAt", s.started_at),
       field("finishedAt", s.finished_at), field("attempts", s.attempts), field("input", s.input),
       field("output", s.output), field("error", s.error), field("port", s.port),
       field("retryAt", s.retry_at), field("example", s.example),
       field("usedExamples", s.used_examples, Absent::KeepsDefault), field("testNote", s.test_note),
       field("offerExample", s.offer_example, Absent::KeepsDefault)},
      kObjectOnly));
  return s;
}

Result<RunRecord> read_json(const JsonIn& in, std::type_identity<RunRecord>) {
  RunRecord r;
  TRY(read_record(
      in, "RunRecord",
      {field("id", r.id), field("workflowId", r.workflow_id),
       field("triggerNodeId", r.trigger_node_id), field("startedAt", r.started_at),
       field("finishedAt", r.finished_at), field("status", r.status), field("steps", r.steps)},
      kObjectOnly));
  return r;
}

// Read by hand because the stored form is an array and read_record is set to take objects only
// here.
Result<MarkedItem> read_json(const JsonIn& in, std::type_identity<MarkedItem>) {
  if (!in->is_array()) return std::unexpected(in.invalid_type("a tuple of size 2"));
  // The length has to be exactly 2. An array of three is refused with an error that gives its
  // length, not cut down to the first two.
  if (in.size() != 2)
    return std::unexpected(in.error(core::invalid_length(in.size(), "a tuple of size 2")));
  MarkedItem m;
  // Taken as any JSON value, null included, while the tag has to read as an 8-bit unsigned number.
  m.item = in.element(0).value();
  m.tag = TRY(core::JsonRead<std::uint8_t>::read(in.element(1)));
  return m;
}

Result<Parked> read_json(const JsonIn& in, std::type_identity<Parked>) {
  Parked p;
  // The text holds an array, while the record wants a set, so the ids are collected here first.
  std::vector<std::string> done;
  TRY(read_record(
      in, "Parked",
      {field("workflow", p.workflow), field("run", p.run), field("private", p.is_private),
       field("hidden", p.hidden), field("waitingOn", p.waiting_on), field("delivered", p.delivered),
       field("ready", p.ready), field("done", done), field("triggerOut", p.trigger_out),
       field("queuedSince", p.queued_since)},
      kObjectOnly));
  // Ids that occur twice in the text collapse into one. This runs only once the whole record has
  // been read.
  p.done = std::set<std::string>(done.begin(), done.end());
  return p;
}

// A cost stored as null comes back as an unset optional, so a cost that was not finite when
// written returns as unknown.
Result<CloudPreview> read_json(const JsonIn& in, std::type_identity<CloudPreview>) {
  CloudPreview c;
  TRY(read_record(
      in, "CloudPreview",
      {field("providerLabel", c.provider_label), field("company", c.company),
       field("modelLabel", c.model_label), field("authLabel", c.auth_label),
       field("system", c.system), field("text", c.text), field("redactions", c.redactions),
       field("dataNote", c.data_note), field("estimatedInputTokens", c.estimated_input_tokens),
       field("estimatedInputCostUsd", c.estimated_input_cost_usd), field("url", c.url),
       field("refiltered", c.refiltered), field("warnings", c.warnings, Absent::KeepsDefault)},
      kObjectOnly));
  return c;
}

// A nested "cloud" goes through the CloudPreview reader above, so an error inside the preview
// fails the whole approval.
Result<ApprovalInfo> read_json(const JsonIn& in, std::type_identity<ApprovalInfo>) {
  ApprovalInfo a;
  TRY(read_record(
      in, "ApprovalInfo",
      {field("id", a.id), field("runId", a.run_id), field("workflowId", a.workflow_id),
       field("workflowName", a.workflow_name), field("nodeId", a.node_id), field("title", a.title),
       field("message", a.message), field("data", a.data), field("requestedAt", a.requested_at),
       field("expiresAt", a.expires_at), field("cloud", a.cloud), field("link", a.link)},
      kObjectOnly));
  return a;
}

Result<Graph> read_graph_text(std::string_view text) { return read_text<Graph>(text); }
Result<Workflow> read_workflow_text(std::string_view text) { return read_text<Workflow>(text); }
Result<RunRecord> read_run_record_text(std::string_view text) { return read_text<RunRecord>(text); }
Result<StepLog> read_step_log_text(std::string_view text) { return read_text<StepLog>(text); }
Result<Parked> read_parked_text(std::string_view text) { return read_text<Parked>(text); }
Result<ApprovalInfo> read_approval_text(std::string_view text) {
  return read_text<ApprovalInfo>(text);
}
// For a preview stored by itself; one inside an approval is read as part of that approval.
Result<CloudPreview> read_cloud_preview_text(std::string_view text) {
  return read_text<CloudPreview>(text);
}

// ---------------------------------------------------------------------------------------------
// Small record helpers

std::string pipeline_name_or_default(std::string_view name) {
  // A name of only blanks counts as no name and gives the default. Otherwise the trimmed text is
  // kept: "  Mail " becomes "Mail".
  auto t = core::trim(name);
  return t.empty() ? std::string(kUntitledPipeline) : std::string(t);
}

// The limit itself is allowed: a workflow with exactly kMaxPipelineNodes nodes passes, one more
// does not.
bool within_node_limit(const Workflow& workflow) {
  return workflow.nodes.size() <= kMaxPipelineNodes;
}

// Id and type must match on the same node, so a node whose id stayed but whose type changed is not
// found.
bool has_node(const std::vector<Node>& nodes, std::string_view id, std::string_view type_id) {
  for (const auto& n : nodes) {
    if (n.id == id && n.type_id == type_id) return true;
  }
  return false;
}

// Turns the card trigger set to "moved" into the trigger type of its own, in place. Other card
// triggers keep their type and config. Running it again changes nothing, because the new type no
// longer passes the first test.
void upgrade_stored_node(Node& node) {
  if (node.type_id != "trello.trigger.card" || !node.config.is_object()) return;
  auto it = node.config.find("when");
  // The order of the tests matters: the iterator must be valid before it is used, and the value
  // must be a string before get_ref may treat it as one. A missing or non-string "when" leaves the
  // node as it is.
  if (it == node.config.end() || !it->is_string() || it->get_ref<const std::string&>() != "moved") {
    return;
  }
  node.type_id = "trello.trigger.moved";
  // The type now says what "when" said, so only that setting goes; the rest of the config carries
  // over.
  node.config.erase("when");
}

std::string_view web_credential_kind_name(WebCredentialKind kind) {
  // There is no default case, so a compiler that checks switches over enums can point out a kind
  // added without a name. The return after the switch covers values outside the enum.
  switch (kind) {
    case WebCredentialKind::Bearer:
      return "bearer";
    case WebCredentialKind::Header:
      return "header";
    case WebCredentialKind::Query:
      return "query";
    case WebCredentialKind::Basic:
      return "basic";
  }
  return "bearer";
}

}  // namespace talvick::pipelines::store
