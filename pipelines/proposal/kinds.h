// Kinds of a step type's settings, read from its settings schema: which settings point at the
// user's own accounts and resources and so mean nothing in a document that travels between
// computers. Proposals, changes, exports, imports and the forms all ask these, so that every
// caller gets one answer for one step type and key.
#pragma once

#include <string>
#include <string_view>

#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::proposal {

// The property's "format" when it is a text, else "".
[[nodiscard]] std::string setting_format(const registry::NodeType& type, std::string_view key);
// The property's "title" when it is a text (an empty title stays empty), else the key.
[[nodiscard]] std::string setting_title(const registry::NodeType& type, std::string_view key);
// A choice the editor fills from one of the user's accounts (a Drive file, a Slack channel).
[[nodiscard]] bool is_picker_setting(const registry::NodeType& type, std::string_view key);
// A picker, or something kept on this computer (hidden values, feeds, MCP servers, email
// lists, web credentials).
[[nodiscard]] bool is_resource_setting(const registry::NodeType& type, std::string_view key);
// A resource setting, or the "…Name" companion that carries a resource's display name; never
// the MCP tool step's "serverName", which names the server the tool is asked of.
[[nodiscard]] bool is_bound_resource_setting(const registry::NodeType& type,
                                             std::string_view key);

}  // namespace talvick::pipelines::proposal
