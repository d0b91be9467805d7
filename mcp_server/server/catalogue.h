// The tool catalogue: the nineteen tools in the order AI apps see them, their input schemas, the
// instructions and the two prompts of the server.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace talvick::mcp_server::server {

enum class ToolClass { Read, AskEachTime, Proposal };

enum class Schema {
  NoArguments, AppsListing, OneApp, Minutes, StepSearch, StepTypes, PipelineDraft,
  PipelineName, Action, Id, Change,
};

struct ToolEntry {
  std::string_view name;
  ToolClass tool_class;
  Schema schema;
  std::string_view description;
};

[[nodiscard]] std::span<const ToolEntry> tool_catalogue();
// Exact bytes; none for a name the catalogue lacks.
[[nodiscard]] const ToolEntry* find_tool(std::string_view name);

[[nodiscard]] core::Json input_schema(Schema schema);
// The "tools/list" result: {"tools": [...]}.
[[nodiscard]] core::Json tools_list_result();

extern const std::string_view kDraftDescription;
extern const std::string_view kChangeDescription;
extern const std::string_view kInstructions;
extern const std::string_view kWhySlowText;
extern const std::string_view kMakePipelineTemplate;

inline constexpr std::string_view kNoWhat = "(I'll say what it should do when you ask.)";

// The "prompts/list" result.
[[nodiscard]] core::Json prompts_list_result();
// The "prompts/get" result, or none for a name that is not a prompt's (byte for byte).
[[nodiscard]] std::optional<core::Json> prompt_get_result(std::string_view name,
                                                          const core::Json* arguments);
// The message text of a prompt with the request's arguments (an object or none).
[[nodiscard]] std::string mcp_prompt_argument_text(std::string_view name, const core::Json* arguments);

}  // namespace talvick::mcp_server::server
