#include "mcp_server/bridge/bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/json.h"
#include "mcp_server/bridge/launcher.h"
#include "platform/channel.h"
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

// Which of Talvick's lines answer a request the bridge holds: an object with an id and no method
// of its own, however it is spaced, as a request line is read.
TEST(Bridge, ReadsTheIdOfAnAnswerOnlyFromAnAnswer) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", "7"},
      {R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-1}})", R"("a\"b")"},
      {R"({"id":1,"result":{"content":[],"method":"x"}})", "1"},  // a method inside the result
      {"\f {\"id\":2,\"result\":{}}\v\r", "2"},
      {R"({"jsonrpc":"2.0","id":3,"method":"sampling/createMessage"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"error":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", std::nullopt},
      {R"({"id":4,"result":{})", std::nullopt},
      {R"([{"id":5}])", std::nullopt},
      {"{\"id\":6}\v x", std::nullopt},
  };
  for (const auto& [line, id] : cases) EXPECT_EQ(answer_id(line), id) << line;
  // A request line spaced the same way is refused with its id.
  EXPECT_EQ(core::Json::parse(refusal_line("\f {\"id\":2,\"method\":\"x\"}\v\r").value())["id"], 2);
}

// What a line too large to keep says of itself, read as it passes in pieces of any size.
TEST(Bridge, TellsTheIdOfARequestTooLargeToKeep) {
  const std::string big(5000, 'x');
  const std::pair<std::string, std::optional<core::Json>> cases[] = {
      // The SDK writes the id last, after the arguments.
      {R"({"method":"tools/call","params":{"name":"check_pipeline","arguments":{"pipeline":")" + big +
           R"(","n":[1,{"id":9}]}},"jsonrpc":"2.0","id":7})",
       7},
      {R"( { "jsonrpc" : "2.0" , "id" : "a\"b" , "method" : "x", "params": [")" + big + R"("] } )", "a\"b"},
      {R"({"\u0069d":5,"\u006dethod":"x","params":")" + big + R"("})", 5},
      {R"({"id":4,"method":")" + std::string(300, 'm') + R"(","params":")" + big + R"("})", 4},
      {R"({"id":{"x":1},"method":"x","params":")" + big + R"("})", core::Json()},
      {R"({"id":1.5,"method":"x","params":")" + big + R"("})", core::Json()},
      {R"([{"id":1,"method":"x","params":")" + big + R"("}])", core::Json()},
      {big, core::Json()},
      // A notification, and an answer to nothing the bridge asked: nothing.
      {R"({"jsonrpc":"2.0","method":"notifications/x","params":")" + big + R"("})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"result":")" + big + R"("})", std::nullopt},
  };
  for (const auto& [line, id] : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(7), line.size()}) {
      OverlongLine head;
      for (std::size_t at = 0; at < line.size(); at += piece) head.feed(std::string_view(line).substr(at, piece));
      auto answer = head.answer();
      ASSERT_EQ(answer.has_value(), id.has_value()) << line.substr(0, 80);
      if (!answer) continue;
      auto parsed = core::Json::parse(*answer);
      EXPECT_EQ(parsed["id"], *id) << line.substr(0, 80);
      EXPECT_EQ(parsed["error"]["code"], -32600);
      EXPECT_EQ(parsed["error"]["message"], std::string(kTooLarge));
    }
  }
}

// Lines the bridge can't pass on are answered at once and reading goes on: one with bytes that
// aren't UTF-8 is a parse error, one over 4 MiB says it is too large, with its id when the line
// tells it. (Talvick isn't running: the request after each is refused with its id, and a batch's
// requests in one array.)
TEST(Bridge, ALineItCantPassOnIsAnsweredAndTheSessionGoesOn) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  env.set("LOCALAPPDATA", (dir.path() / "local").string());
  const std::string huge = R"({"method":"tools/call","params":{"name":"check_pipeline","arguments":{"pipeline":")" +
                           std::string(kMaxLineBytes, 'x') + R"("}},"jsonrpc":"2.0","id":"big"})" "\n";
  using std::chrono::milliseconds;
  const auto run = test::run_forked_bridge({
      {milliseconds(0), huge},
      {milliseconds(0), R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"},
      {milliseconds(0), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xc3\x28\"}}\n"},
      {milliseconds(0), R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"},
      // A batch: its requests are refused together, its notification not at all.
      {milliseconds(0), R"([{"jsonrpc":"2.0","id":"b1","method":"ping"},{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":5,"method":"ping"}])" "\n"},
  });
  std::map<std::string, core::Json> by_id;
  for (std::size_t at = 0, nl; (nl = run.output.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto answer = core::Json::parse(run.output.substr(at, nl - at));
    if (answer.is_array()) {
      ASSERT_EQ(answer.size(), 2u) << answer.dump();
      EXPECT_EQ(answer[0]["id"], "b1");
      EXPECT_EQ(answer[1]["id"], 5);
      EXPECT_EQ(answer[1]["error"]["code"], -32000);
      by_id["batch"] = answer;
      continue;
    }
    by_id[answer["id"].dump()] = answer;
  }
  ASSERT_EQ(by_id.size(), 5u) << run.output;
  EXPECT_EQ(by_id["null"]["error"]["code"], -32700);
  EXPECT_EQ(by_id["\"big\""]["error"]["code"], -32600);
  EXPECT_EQ(by_id["\"big\""]["error"]["message"], std::string(kTooLarge));
  EXPECT_EQ(by_id["2"]["error"]["code"], -32000);
  EXPECT_EQ(by_id["3"]["error"]["code"], -32000);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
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

// Talvick answers the first request and then ends the connection while the second waits
// unanswered, as when AI apps are switched off or Talvick quits: the bridge answers that one
// itself, with its id, as when Talvick isn't running. A third, which the AI app cancelled, is
// owed no answer.
TEST(Bridge, ARequestLeftUnansweredWhenTheConnectionEndsIsAnsweredByTheBridge) {
  test::TempDir dir;
  test::ScopedEnv env;
  std::filesystem::create_directories(dir.path() / "run");
  ::chmod((dir.path() / "run").c_str(), 0700);
  env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  env.set("LOCALAPPDATA", (dir.path() / "local").string());
  auto token = platform::ensure_channel_token(platform::ChannelKind::Mcp, platform::KeepExisting::Yes);
  ASSERT_TRUE(token);
  auto path = platform::channel_socket_path(platform::ChannelKind::Mcp, *token);
  ASSERT_TRUE(path);
  std::filesystem::create_directories(path->parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path->string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path->c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Reads the hello, three requests and the cancellation; answers the first only, then closes.
  // It runs in a child forked while this process has no other thread, as is the bridge's own:
  // a child forked beside a running thread may start with a lock that thread held.
  const pid_t talvick = ::fork();
  ASSERT_GE(talvick, 0);
  if (talvick == 0) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) ::_exit(1);
    std::string got;
    char buf[4096];
    bool answered = false;
    for (;;) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      const auto lines = std::count(got.begin(), got.end(), '\n');
      if (lines >= 2 && !answered) {
        const std::string answer = R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n";
        if (::write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
        answered = true;
      }
      if (lines >= 5) break;
    }
    ::close(c);
    ::_exit(0);
  }
  ::close(listener);
  using std::chrono::milliseconds;
  const auto run = test::run_forked_bridge({{milliseconds(0), R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"},
                                            {milliseconds(300), R"({"jsonrpc":"2.0","id":"two","method":"ping"})" "\n"},
                                            {milliseconds(0), R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"},
                                            {milliseconds(0), R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})" "\n"}});
  // The bridge has ended; a stand-in still waiting for it to connect is stopped.
  ::kill(talvick, SIGKILL);
  ::waitpid(talvick, nullptr, 0);
  std::vector<core::Json> answers;
  for (std::size_t at = 0, nl; (nl = run.output.find('\n', at)) != std::string::npos; at = nl + 1)
    answers.push_back(core::Json::parse(run.output.substr(at, nl - at)));
  ASSERT_EQ(answers.size(), 2u) << run.output;
  EXPECT_EQ(answers[0], core::Json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(answers[1]["id"], "two");
  EXPECT_EQ(answers[1]["error"]["code"], -32000);
}

}  // namespace
}  // namespace talvick::mcp_server::bridge
