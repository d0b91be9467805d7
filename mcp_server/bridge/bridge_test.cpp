#include "mcp_server/bridge/bridge.h"

#include <gtest/gtest.h>

#include <map>

#include "core/json.h"
#include "mcp_server/bridge/launcher.h"
#include "tests/support/forked_bridge.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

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

// Every request gets its answer however the AI app's lines are spaced: the first already waiting
// when the bridge starts or well after, more after a refusal. (Here Talvick isn't running,
// so each answer is the refusal with the request's id.)
TEST(Bridge, EveryRequestIsAnsweredWhateverThePausesBetweenLines) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  env.set("LOCALAPPDATA", (dir.path() / "local").string());
  using std::chrono::milliseconds;
  auto request = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize","params":{}})" "\n";
  };
  struct Case {
    const char* what;
    std::vector<test::TimedLine> lines;
  };
  const Case cases[] = {
      {"at once", {{milliseconds(0), request(1)}}},
      {"after the relay waits", {{milliseconds(300), request(1)}}},
      {"after a refusal", {{milliseconds(0), request(1)}, {milliseconds(300), request(2)}, {milliseconds(300), request(3)}}},
  };
  for (const auto& c : cases) {
    auto run = test::run_forked_bridge(c.lines);
    std::vector<int> ids;
    std::size_t at = 0;
    while (at < run.output.size()) {
      auto nl = run.output.find('\n', at);
      if (nl == std::string::npos) break;
      auto answer = core::Json::parse(run.output.substr(at, nl - at));
      EXPECT_EQ(answer["error"]["code"], -32000) << c.what;
      ids.push_back(answer["id"].get<int>());
      at = nl + 1;
    }
    std::vector<int> want;
    for (std::size_t i = 0; i < c.lines.size(); ++i) want.push_back(static_cast<int>(i + 1));
    EXPECT_EQ(ids, want) << c.what << ": " << run.output;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.what;
  }
}

}  // namespace
}  // namespace talvick::mcp_server::bridge
