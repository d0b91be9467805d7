// What an AI app or a bridge hands the MCP server's readers: the bridge's Hello line, the lines
// the bridge refuses on its own while Talvick is away, and the client information and prompt
// arguments a request carries. Besides no crash: a refusal answers exactly the request's id, an
// accepted Hello has its launcher, and the cleaned names stay within their limits on one line; a
// line too large to keep is answered with the id the parser reads.
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "mcp_server/bridge/bridge.h"
#include "mcp_server/listener/listener.h"
#include "mcp_server/server/catalogue.h"
#include "mcp_server/server/session.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

using talvick::core::Json;
namespace mcp = talvick::mcp_server;

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += talvick::core::decode_utf8(text, i).second;
    ++n;
  }
  return n;
}

std::optional<std::string> check_line(std::string_view line) {
  if (auto hello = mcp::listener::parse_hello(line)) {
    if (mcp::one_line_text(hello->launcher, 400).find('\n') != std::string::npos) return "a launcher kept a line break";
  }
  if (auto refusal = mcp::bridge::refusal_line(line)) {
    if (refusal->empty() || refusal->back() != '\n') return "a refusal without its line end";
    auto answer = talvick::core::parse_json<Json>(*refusal);
    if (!answer) return "a refusal that doesn't read";
    auto request = talvick::core::parse_json<Json>(talvick::core::trim(line));
    if (!request || (*answer)["id"] != (*request)["id"]) return "a refusal with another id";
    if ((*answer)["error"]["code"] != -32000) return "a refusal with another code";
  }
  auto value = talvick::core::parse_json<Json>(talvick::core::trim(line));
  // An answer's id as the bridge reads it from Talvick's lines: what the parser reads, or none.
  std::optional<std::string> id;
  if (value && value->is_object() && !value->contains("method") && value->contains("id") && !(*value)["id"].is_null())
    id = (*value)["id"].dump();
  if (mcp::bridge::answer_id(line) != id) return "an answer's id read otherwise than the parser reads it";
  // A line too large to keep, read as it passes: a request the parser reads is answered with
  // the id the parser reads (ids short enough to be told apart), a notification not at all.
  {
    mcp::bridge::OverlongLine head;
    const std::size_t half = line.size() / 2;
    head.feed(line.substr(0, half));
    head.feed(line.substr(half));
    auto answer = head.answer();
    if (answer && !talvick::core::parse_json<Json>(*answer)) return "a too-large answer that doesn't read";
    auto exact = talvick::core::parse_json<Json>(line);  // JSON's own blanks around it, as the scan takes
    if (exact && exact->is_object() && exact->contains("method") && (*exact)["method"].is_string()) {
      const Json* rid = exact->contains("id") ? &(*exact)["id"] : nullptr;
      if (!rid && answer) return "a too-large notification answered";
      if (rid && (rid->is_string() || rid->is_number_integer()) && rid->dump().size() < 200) {
        if (!answer) return "a too-large request left unanswered";
        if ((*talvick::core::parse_json<Json>(*answer))["id"] != *rid)
          return "a too-large request answered with another id";
      }
    }
  }
  if (value && value->is_object()) {
    const std::string name = mcp::server::client_name(&*value);
    if (code_points(name) > 60) return "a client name over 60 characters";
    if (name.find('\n') != std::string::npos) return "a client name over two lines";
    (void)mcp::server::mcp_prompt_argument_text("make_pipeline", &*value);
    (void)mcp::listener::parse_hello(value->dump());
  }
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  std::size_t start = 0;
  while (start <= input.size()) {
    auto nl = input.find('\n', start);
    auto line = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto failure = check_line(line)) return failure;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"mcp_bridge",
                             check,
                             {"\n", "\r\n", "{\"talvickMcpBridge\":", "\"launcher\":", "[1,", "{\"jsonrpc\":\"2.0\",",
                              "\"id\":", "\"method\":", "null", "\"title\":", "\"name\":", "\"what\":", "\"\\u0085\"",
                              "\"\\u2028\"", "4294967296", "\"\\ud800\""},
                             {},
                             8192});
}
