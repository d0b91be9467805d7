// The "--mcp" mode: a thin relay between an AI app's standard input and output and the running
// application's per-user "mcp" channel. It opens each connection with its Hello line, forwards
// lines unchanged both ways, and answers requests itself with one fixed error while the
// application can't be reached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvick::mcp_server::bridge {

// Lines longer than this (line end included) are dropped.
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kQueuedLines = 64;

// {"talvickMcpBridge":1,"launcher":…} and a line feed.
[[nodiscard]] std::string hello_line(std::string_view launcher);

// The refusal line for a request that could not be delivered; none for notifications, answers,
// a null id and lines that are not JSON objects.
[[nodiscard]] std::optional<std::string> refusal_line(std::string_view line);

// The id of an answer from Talvick (an object with a non-null "id" and no "method"), as
// `Json::dump` writes it; none for anything else.
[[nodiscard]] std::optional<std::string> answer_id(std::string_view line);

// Runs the bridge on standard input and output; 0 once the input has ended, 1 when the
// runtime can't be made.
int mcp_bridge_main();

}  // namespace talvick::mcp_server::bridge
