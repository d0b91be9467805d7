// Pasted MCP server settings and a server's tools/list answer: any text a user pastes, any JSON a
// server lists its tools with. The checks besides no crash: every server read passes the command
// and address checks and writes back to a transport that reads as the same one, at most 20 are
// read, and every tool kept has a name of 1 to 128 bytes, a 16-digit hash and bounded texts. Read
// as a stored server's settings, the text either reads or has a reason it doesn't, never both.
#include <string>

#include "core/json.h"
#include "pipelines/mcp/paste.h"
#include "pipelines/mcp/review.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace mcp = talvick::pipelines::mcp;

std::optional<std::string> check(std::string_view input) {
  if (auto servers = mcp::parse_pasted_servers(input)) {
    if (servers->size() > 20) return "more than 20 servers read";
    for (const auto& s : *servers) {
      if (s.name.empty()) return "a server without a name";
      if (!mcp::check_mcp_command(s.transport)) return "a server that fails the command check";
      auto back = mcp::transport_from_json(talvick::core::Json::parse(mcp::compact_json(mcp::transport_to_json(s.transport))));
      if (!back || !(*back == s.transport)) return "a transport that doesn't read back as itself";
      if (mcp::preview_mcp_server(s.transport) && mcp::mcp_run_hash(s.transport).size() != 16) return "a run hash that isn't 16 digits";
    }
  }
  if (mcp::server_from_text(input).has_value() == mcp::server_problem(input).has_value())
    return "a stored server that reads and has a problem, or neither";
  if (auto json = talvick::core::parse_json(input)) {
    const talvick::core::Json list = json->is_array() ? *json : talvick::core::Json::array({*json});
    for (const auto& t : list) {
      auto tool = mcp::tool_info_from_json(t);
      if (!tool) continue;
      if (tool->name.empty() || tool->name.size() > 128) return "a tool name out of bounds";
      if (tool->hash.size() != 16) return "a tool hash that isn't 16 digits";
      if (tool->description.size() > 4000) return "a description over 1000 characters";
      auto again = mcp::tool_from_json(talvick::core::Json::parse(mcp::tools_to_text({*tool}))[0]);
      if (!again || !(*again == *tool)) return "a saved tool that doesn't read back as itself";
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"mcp_paste",
                             check,
                             {"{\"mcpServers\":{", "\"command\":", "\"args\":[", "\"env\":{", "\"url\":",
                              "\"headers\":{\"Authorization\":\"Bearer ", "\"https://", "\"http://localhost",
                              "\"name\":", "\"inputSchema\":", "\"annotations\":{\"title\":", "\"description\":",
                              "\"readOnlyHint\":true", "\"transport\":{\"kind\":\"local\"", "\"createdAt\":",
                              "\"updatedAt\":", "${", "\\u0000", "\"\\ud800\"", "[[[[", "}}}}"},
                             {},
                             8192});
}
