// What the user reviews before a local server runs: its command line as text, plain warnings
// about risky parts of it, and the run hash that an approval is tied to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mcp/records.h"

namespace talvick::pipelines::mcp {

// A remote server's address; a local one's environment, program and arguments quoted for a
// POSIX shell (secret values as "•••"), after "cd <folder> && " when it has a working folder.
[[nodiscard]] std::string mcp_command_line(const ServerTransport& transport);
// The warnings in check order, each at most once; none for a remote server.
[[nodiscard]] std::vector<std::string> review_mcp_command(const ServerTransport& transport);
// 16 hex digits over what decides what runs (not the name, the auth or a secret's value).
[[nodiscard]] std::string mcp_run_hash(const ServerTransport& transport);
// The 64 lower-case hex digits of a 32-byte digest.
[[nodiscard]] std::string lower_hex(std::string_view digest);

}  // namespace talvick::pipelines::mcp
