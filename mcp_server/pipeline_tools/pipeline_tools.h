// The MCP tool bodies that explain the step catalog to AI apps and check their pipeline drafts:
// the description of one step type (pipeline_drafting_help with its building blocks
// step_settings_list, port_list_json and schema_property_keys), the answers of list_step_types,
// step_type_detail and connected_services, and check_pipeline with its report.
//
// Everything is a pure function of the catalog (which never changes once built) and what the
// caller hands in; answers are core::Json, whose objects write their keys in byte order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/settings.h"
#include "core/json.h"
#include "core/result.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/service/exchange_check.h"

namespace talvick::pipelines::engine {
struct Pipelines;
}

namespace talvick::mcp_server {

using core::Json;
namespace registry = pipelines::registry;

// ---------------------------------------------------------------------------------------------
// Step-type description

enum class AccountPorts { Keep, LeaveOut };

// "trigger", "action", "local AI", "logic", "approval"; every other kind "action".
[[nodiscard]] std::string_view step_kind_text(pipelines::store::NodeKind kind);
// [{"label", "port", "type"}] in list order.
[[nodiscard]] Json port_list_json(const std::vector<registry::Port>& ports, AccountPorts account_ports);
// The keys of a schema's "properties" in byte order; nothing for a value that is no object.
[[nodiscard]] std::vector<std::string> schema_property_keys(const Json& properties);
// The setting descriptions in display order ("order" first, then byte order), without the hidden
// bound settings and the "…Name" companions of bound ones.
[[nodiscard]] Json step_settings_list(const registry::NodeType& type);
// Everything an AI app needs to use the type in a draft; `catalog` (in catalog order) serves the
// service-box lookup.
[[nodiscard]] Json pipeline_drafting_help(const registry::NodeType& type,
                                          std::span<const registry::NodeType> catalog);

// ---------------------------------------------------------------------------------------------
// list_step_types, step_type_detail, connected_services

// Whether AI apps see the type at all.
[[nodiscard]] bool is_offered_step_type(const registry::NodeType& type);

inline constexpr std::size_t kMaxStepSummaries = 80;
inline constexpr std::size_t kMaxDetailTypes = 10;

// The index of offered types by category (no category, no words), else the matching summaries.
[[nodiscard]] Json list_step_types_tool(const registry::Registry& registry,
                                        std::optional<std::string_view> category,
                                        std::optional<std::string_view> query);

// The text elements of an array in order; none when there is no array.
[[nodiscard]] std::optional<std::vector<std::string>> string_items_arg(const Json* value);

// {"steps"[, "unknown"]}, or the message for an empty or too long list.
[[nodiscard]] core::Result<Json> step_type_detail_tool(const registry::Registry& registry,
                                                       std::span<const std::string> types);

struct McpServerTools {
  std::string name;
  std::vector<std::string> tools;
};
// {"accounts": service → count, "email_lists", "mcp_servers", "note"}; `account_services` holds
// one service id per account.
[[nodiscard]] Json connected_services_json(std::span<const std::string> account_services,
                                           std::span<const McpServerTools> mcp_servers,
                                           std::size_t email_lists);

// ---------------------------------------------------------------------------------------------
// check_pipeline

// The proposal check: errors ("problems"), the parsed pipeline (the draft), what the user binds
// ("need_lines"), what is still to fill ("step_forms"), permissions, own positions, notes.
using PipelineCheck = pipelines::service::ProposalCheck;
using StepGap = pipelines::service::StepForm;
using PermissionNote = pipelines::proposal::PermissionNote;

// The cloud provider cloud steps are described with: the chosen model's catalogue row (or the
// provider's default row) of the settings' provider, Anthropic when none is set.
[[nodiscard]] ai::CloudProvider check_cloud_provider(const ai::AiSettings& settings);

// Control characters (below 32, 127–159) become spaces; longer than `limit` characters: the
// first `limit` and "…".
[[nodiscard]] std::string one_line_cut(std::string_view text, std::size_t limit);

// The validator's check of the document with the given provider, and, when no Google client can
// sign in, the own-client errors of Google steps that need one (which drop the parsed pipeline).
// Never fails.
[[nodiscard]] PipelineCheck check_pipeline_tool(const registry::Registry& registry, const Json& document,
                                                const ai::AiSettings& ai_settings,
                                                bool google_sign_in_available);
// The same with the pipelines state's catalog and Google client, and the AI settings.
[[nodiscard]] PipelineCheck check_pipeline_tool(pipelines::engine::Pipelines& pipelines,
                                                const ai::AiSettings& ai_settings, const Json& document);

// {"ok": false, "errors", "next"} or {"ok": true, "nodes", "user_binds", "still_to_fill",
// "permissions", "laid_out_by_talvick"[, "notes"]}.
[[nodiscard]] Json check_pipeline_report(const PipelineCheck& check);

}  // namespace talvick::mcp_server
