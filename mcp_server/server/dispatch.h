// The one way a tool runs: the gate (switch, rate limit, pairing, the user's leave for calls that
// ask each time), the route to the tool's body, the answer's shape and one activity-log entry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "mcp_server/registry.h"

namespace talvick::mcp_server::server {

namespace asio = core::asio;

struct CallContext {
  std::string tool;
  core::Json arguments = core::Json::object();
  std::string client;
  std::string launcher;
  std::shared_ptr<McpServerContext> server;
};

// Always an MCP tool result: one text item, "isError" for refusals and failures.
struct ToolResult {
  std::string text;
  bool is_error = false;
  [[nodiscard]] core::Json to_json() const;
};

// What an AskEachTime tool shows the user before it runs, and what it does once allowed.
struct PreparedCall {
  std::string title;
  std::string preview;
  std::function<asio::awaitable<core::Result<core::Json>>()> run;
};

// What a proposal tool answers, with the outcome it logs.
struct ProposalAnswer {
  core::Json answer;
  Outcome outcome = Outcome::CardShown;
};

// The bodies of the tools, supplied by the application (they read its shared states). A tool
// without a body answers kNotInThisBuild.
struct ToolBodies {
  std::function<asio::awaitable<core::Result<core::Json>>(std::string_view tool, const core::Json& args)> read;
  std::function<asio::awaitable<core::Result<PreparedCall>>(std::string_view tool, const core::Json& args,
                                                             std::string_view client)>
      prepare;
  std::function<asio::awaitable<core::Result<ProposalAnswer>>(std::string_view tool, const core::Json& args,
                                                              std::string_view client)>
      propose;
};

inline constexpr std::string_view kNotInThisBuild = "This tool isn't available in this build of Talvick yet.";
inline constexpr int kCallsPerMinute = 30;

// Registers the bodies every later call uses (the application does this once at start-up).
void set_tool_bodies(std::shared_ptr<const ToolBodies> bodies);

[[nodiscard]] asio::awaitable<ToolResult> mcp_tools_dispatch(CallContext call);

// A draft sent as an object, or as the JSON text of one.
[[nodiscard]] core::Result<core::Json> read_draft_argument(const core::Json& arguments, std::string_view key);

// The covers and excludes lists of the pairing question.
[[nodiscard]] gate::PairQuestion pairing_question(std::string client, std::string launcher);

}  // namespace talvick::mcp_server::server
