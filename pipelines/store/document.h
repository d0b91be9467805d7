// The JSON forms of the stored records of pipelines/store/records.h, shared by every writer and
// reader of a pipeline, a run or a parked run: the `graph` column, the whole-pipeline object,
// the run that the user interface is sent, the parked state and approval cards.
//
// Writing is compact, members in their declared order; an optional member is left out while
// unset (a run's and a step's "finishedAt" are written as null instead), a yes/no member that
// only matters when true is written only as true. Values (settings, inputs, outputs, card data)
// are written with their object members in ascending byte order of their keys.
//
// Reading: a record is a JSON object; names match exactly; unknown members are read over and
// dropped; a member given twice is "duplicate field `name`"; the first missing required member
// in declared order is "missing field `name`"; types are strict; an unknown status or kind is
// "unknown variant `text`, expected one of …"; only white space may follow the document. The
// first error ends the reading; there is no partial record. Readers from a text add the place
// ("… at line 1 column 40").
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::store {

using core::OrderedJson;

// ---------------------------------------------------------------------------------------------
// Writers. The member writers append one member to an object being built; every writer of a
// pipeline uses them, so that "nodes" and "edges" have one form everywhere.

void write_graph_nodes(OrderedJson& object, const std::vector<Node>& nodes);
void write_graph_edges(OrderedJson& object, const std::vector<Edge>& edges);
void write_node_kind(OrderedJson& object, NodeKind kind);
void write_run_status(OrderedJson& object, RunStatus status);
void write_step_status(OrderedJson& object, StepStatus status);
// "id", "name", "enabled", "nodes", "edges", "createdAt", "updatedAt": the head of every
// pipelines-list entry, which goes on with members of its own.
void write_workflow_members(OrderedJson& object, const Workflow& workflow);

[[nodiscard]] OrderedJson node_json(const Node& node);
[[nodiscard]] OrderedJson edge_json(const Edge& edge);
[[nodiscard]] OrderedJson workflow_json(const Workflow& workflow);
[[nodiscard]] OrderedJson step_log_json(const StepLog& step);
[[nodiscard]] OrderedJson run_record_json(const RunRecord& run);
[[nodiscard]] OrderedJson parked_json(const Parked& parked);
[[nodiscard]] OrderedJson approval_json(const ApprovalInfo& approval);
[[nodiscard]] OrderedJson cloud_preview_json(const CloudPreview& preview);

// Compact texts.
// {"nodes":[…],"edges":[…]}: the text of the `graph` column.
[[nodiscard]] std::string graph_text(const std::vector<Node>& nodes,
                                     const std::vector<Edge>& edges);
[[nodiscard]] std::string workflow_text(const Workflow& workflow);
[[nodiscard]] std::string step_log_text(const StepLog& step);
[[nodiscard]] std::string run_record_text(const RunRecord& run);
[[nodiscard]] std::string parked_text(const Parked& parked);
[[nodiscard]] std::string approval_text(const ApprovalInfo& approval);

// ---------------------------------------------------------------------------------------------
// Readers

[[nodiscard]] core::Result<Graph> read_graph_text(std::string_view text);
[[nodiscard]] core::Result<Workflow> read_workflow_text(std::string_view text);
[[nodiscard]] core::Result<RunRecord> read_run_record_text(std::string_view text);
[[nodiscard]] core::Result<StepLog> read_step_log_text(std::string_view text);
[[nodiscard]] core::Result<Parked> read_parked_text(std::string_view text);
[[nodiscard]] core::Result<ApprovalInfo> read_approval_text(std::string_view text);
[[nodiscard]] core::Result<CloudPreview> read_cloud_preview_text(std::string_view text);

// The same from a value already read (a command's argument, a planner's answer). A value has
// lost any member given twice, so only texts can report duplicates.
template <class T>
[[nodiscard]] core::Result<T> read_record_value(const Json& value) {
  return core::read_json_value<T>(value);
}

// Element readers, found by core::JsonRead (so that std::vector<Node> and the like read too);
// other subsystems' readers of step lists use them.
core::Result<NodeKind> read_json(const core::JsonIn& in, std::type_identity<NodeKind>);
core::Result<Position> read_json(const core::JsonIn& in, std::type_identity<Position>);
core::Result<Node> read_json(const core::JsonIn& in, std::type_identity<Node>);
core::Result<Edge> read_json(const core::JsonIn& in, std::type_identity<Edge>);
core::Result<Graph> read_json(const core::JsonIn& in, std::type_identity<Graph>);
core::Result<Workflow> read_json(const core::JsonIn& in, std::type_identity<Workflow>);
core::Result<RunStatus> read_json(const core::JsonIn& in, std::type_identity<RunStatus>);
core::Result<StepStatus> read_json(const core::JsonIn& in, std::type_identity<StepStatus>);
core::Result<Example> read_json(const core::JsonIn& in, std::type_identity<Example>);
core::Result<StepLog> read_json(const core::JsonIn& in, std::type_identity<StepLog>);
core::Result<RunRecord> read_json(const core::JsonIn& in, std::type_identity<RunRecord>);
core::Result<MarkedItem> read_json(const core::JsonIn& in, std::type_identity<MarkedItem>);
core::Result<Parked> read_json(const core::JsonIn& in, std::type_identity<Parked>);
core::Result<CloudPreview> read_json(const core::JsonIn& in, std::type_identity<CloudPreview>);
core::Result<ApprovalInfo> read_json(const core::JsonIn& in, std::type_identity<ApprovalInfo>);

}  // namespace talvick::pipelines::store
