#include "mcp_server/bridge/bridge.h"

#include <gtest/gtest.h>

#include <map>

#include "core/json.h"
#include "mcp_server/bridge/launcher.h"

namespace talvick::mcp_server::bridge {
namespace {

// A process chain: 100 is the bridge, each entry's parent the next.
ProcessLookup chain(std::vector<std::pair<std::string, std::optional<std::string>>> ancestors) {
  std::map<std::uint32_t, ProcessEntry> table;
  table[100] = {101, "talvick", "/usr/bin/talvick"};
  for (std::size_t i = 0; i < ancestors.size(); ++i) {
    const auto pid = static_cast<std::uint32_t>(101 + i);
    table[pid] = {i + 1 < ancestors.size() ? pid + 1 : 0, ancestors[i].first, ancestors[i].second};
  }
  return [table](std::uint32_t pid) -> std::optional<ProcessEntry> {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Launcher, LooksThroughShellsAtMostFiveSteps) {
  using A = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    A ancestors;
    std::string launcher;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {{{"claude", "/usr/bin/claude"}}, "/usr/bin/claude"},
      {{{"bash", none}, {"cmd.exe", none}, {"code", "/usr/share/code/code"}}, "/usr/share/code/code"},
      {{{"sh", none}, {"zsh", none}, {"env", none}, {"login", none}, {"cursor", "/opt/cursor"}}, "/opt/cursor"},
      {{{"sh", none}, {"zsh", none}, {"env", none}, {"login", none}, {"fish", none}, {"cursor", "/opt/cursor"}},
       "unknown program"},
      {{{"BASH", none}, {"app", "/opt/app"}}, "/opt/app"},
      {{{"Bash.EXE", none}, {"app", "/opt/app"}}, "bash.exe"},
      {{{"Editor", none}}, "editor"},
      {{{"bash", none}}, "unknown program"},
      {{}, "unknown program"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_launcher(chain(c.ancestors), 100), c.launcher);
}

TEST(Bridge, RefusesRequestsOnlyWithTheirIdAsSent) {
  const std::string message =
      "Talvick isn't accepting AI apps right now. Open Talvick and turn on \u201cLet AI apps use Talvick\u201d in "
      "its AI settings, then try again.";
  EXPECT_EQ(message.size(), 133u);
  auto seven = refusal_line(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{}})");
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, "{\"error\":{\"code\":-32000,\"message\":\"" + message + "\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n");
  auto text_id = refusal_line("  {\"id\":\"a\",\"method\":\"x\"}\r\n");
  ASSERT_TRUE(text_id);
  EXPECT_EQ(core::Json::parse(*text_id)["id"], "a");
  for (const char* none : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":null,"method":"x"})", R"({"jsonrpc":"2.0","id":1,"result":{}})",
                           "not json", "[1]"})
    EXPECT_FALSE(refusal_line(none)) << none;
  EXPECT_EQ(hello_line("C:\\x\\\"y"), "{\"talvickMcpBridge\":1,\"launcher\":\"C:\\\\x\\\\\\\"y\"}\n");
}

}  // namespace
}  // namespace talvick::mcp_server::bridge
