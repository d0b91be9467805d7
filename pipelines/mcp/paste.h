// Pasted server settings (the JSON block a server's documentation gives for other AI apps) read
// into unsaved entries, the checks every server's settings pass before they are shown, stored or
// run, and the preview the user reviews.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "pipelines/mcp/records.h"

namespace talvick::pipelines::mcp {

struct PastedServer {
  std::string name;
  ServerTransport transport;
  std::optional<std::string> token;
};

// https anywhere, http only to this computer, no name or password; the normalised address.
[[nodiscard]] core::Result<std::string> check_remote_mcp_url(std::string_view text);
[[nodiscard]] core::Status check_mcp_command(const ServerTransport& transport);
// Names that look like they hold a credential (TOKEN, KEY, SECRET, PASS, AUTH, …).
[[nodiscard]] bool looks_secret_name(std::string_view name);
// Trimmed, control characters dropped, 60 characters at most.
[[nodiscard]] std::string clean_server_name(std::string_view name);
[[nodiscard]] core::Result<PastedServer> parse_mcp_server_entry(const std::string& key, const Json& value);
[[nodiscard]] core::Result<std::vector<PastedServer>> parse_pasted_servers(std::string_view text);
[[nodiscard]] core::OrderedJson pasted_server_json(const PastedServer& server);
// {"commandLine", "warnings", "runHash"}, or the check's failure.
[[nodiscard]] core::Result<core::OrderedJson> preview_mcp_server(const ServerTransport& transport);

}  // namespace talvick::pipelines::mcp
