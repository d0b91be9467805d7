// The command-line text, the review warnings and the run hash of a server's settings.
#include <gtest/gtest.h>

#include "pipelines/mcp/review.h"

namespace talvick::pipelines::mcp {
namespace {

LocalTransport local(std::string command, std::vector<std::string> args = {},
                     std::vector<EnvVar> env = {}, std::string cwd = {}) {
  return {std::move(command), std::move(args), std::move(cwd), std::move(env)};
}

TEST(McpReview, CommandLineText) {
  struct Case {
    const char* label;
    ServerTransport transport;
    std::string want;
  };
  const Case cases[] = {
      {"remote: its address", RemoteTransport{"https://mcp.example/x", AuthNone{}},
       "https://mcp.example/x"},
      {"plain words stay bare", local("npx", {"-y", "@scope/pkg@1.0"}), "npx -y @scope/pkg@1.0"},
      {"quoted words", local("/opt/my tool", {"it's", ""}), "'/opt/my tool' 'it'\\''s' ''"},
      {"secret shows bullets even when empty",
       local("srv", {}, {{"API_KEY", "", true}, {"MODE", "a b", false}}),
       "API_KEY=••• MODE='a b' srv"},
      {"blank folder: no cd", local("srv", {}, {}, "   "), "srv"},
      {"folder with a space", local("srv", {}, {}, "/my dir"), "cd '/my dir' && srv"},
      {"folder with a backslash", local("srv", {}, {}, "a\\b"), "cd 'a\\b' && srv"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_command_line(c.transport), c.want) << c.label;
}

TEST(McpReview, Warnings) {
  const std::string shell = "It starts a shell, which can run anything the arguments say.";
  const std::string sudo = "It asks for administrator rights (sudo).";
  const std::string rm = "It deletes files (rm -rf).";
  const std::string chain = "It chains several commands (|, &&, ; or $(…)).";
  const std::string net = "It uses a network tool directly (curl, wget, nc, ssh…).";
  const std::string loader = "It changes how programs are found or loaded (PATH, NODE_OPTIONS…).";
  struct Case {
    const char* label;
    ServerTransport transport;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"remote: none", RemoteTransport{"https://x.example", AuthNone{}}, {}},
      {"PowerShell.EXE by full path", local("C:\\Windows\\PowerShell.EXE"), {shell}},
      {"pwsh.exe is no shell here", local("/x/pwsh.exe"), {}},
      {"bash.exe is no shell here", local("bash.exe"), {}},
      {"bash", local("/bin/bash", {"-c", "x"}), {shell}},
      {"sudo as an argument", local("env", {"sudo"}), {sudo}},
      {"SUDO last: no space after it", local("env", {"SUDO"}), {}},
      {"SUDO then another", local("env", {"SUDO", "x"}), {sudo}},
      {"rm -v -rf", local("rm", {"-v", "-rf"}), {rm}},
      {"ls -rf", local("ls", {"-rf"}), {}},
      {"semicolon", local("srv", {"a;b"}), {chain}},
      {"bar", local("srv", {"a|b"}), {chain}},
      {"backtick", local("srv", {"`x`"}), {chain}},
      {"dollar paren", local("srv", {"$(x)"}), {chain}},
      {"network argument, case counts", local("env", {"curl"}), {net}},
      {"network argument in capitals", local("env", {"CURL"}), {}},
      {".aws and .ssh name .ssh", local("srv", {"~/.aws", "~/.ssh"}),
       {"It names a sensitive place (.ssh)."}},
      {"scoped package without version", local("npx", {"-y", "@modelcontextprotocol/server-memory"}), {}},
      {"plain package without version", local("npx", {"-y", "mcp-server"}),
       {"It downloads and runs the newest “mcp-server” each time (no version pinned)."}},
      {"pinned", local("uvx", {"tool@1.2"}), {}},
      {"-y alone", local("npx", {"-y"}), {}},
      {"empty package argument", local("bunx", {""}),
       {"It downloads and runs the newest “” each time (no version pinned)."}},
      {"path variable in lower case", local("srv", {}, {{"path", "/x", false}}), {loader}},
      {"every warning once, in check order",
       local("sh", {"-c", "sudo rm -rf ~/.ssh | curl x; wget y"},
             {{"LD_PRELOAD", "x", false}, {"NODE_OPTIONS", "y", false}}),
       {shell, sudo, rm, chain, "It names a sensitive place (.ssh).", loader}},
  };
  for (const auto& c : cases) EXPECT_EQ(review_mcp_command(c.transport), c.want) << c.label;
}

TEST(McpReview, RunHash) {
  // The text hashed for npx -y pkg is {"args":["-y","pkg"],"command":"npx","cwd":"","env":[]}.
  auto base = local("npx", {"-y", "pkg"});
  const std::string h = mcp_run_hash(base);
  EXPECT_EQ(h, "7a664ead59aabcd0") << "recompute with: printf '%s' "
                                      "'{\"args\":[\"-y\",\"pkg\"],\"command\":\"npx\",\"cwd\":\"\","
                                      "\"env\":[]}' | sha256sum";
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto with = [&](auto change) {
    auto t = base;
    change(t);
    return mcp_run_hash(t);
  };
  // What decides what runs changes the hash.
  EXPECT_NE(with([](auto& t) { t.command = "npm"; }), h);
  EXPECT_NE(with([](auto& t) { t.args.push_back("x"); }), h);
  EXPECT_NE(with([](auto& t) { t.cwd = "/tmp"; }), h);
  auto secret = local("npx", {"-y", "pkg"}, {{"KEY", "one", true}});
  auto plain = local("npx", {"-y", "pkg"}, {{"KEY", "one", false}});
  EXPECT_NE(mcp_run_hash(secret), mcp_run_hash(plain));
  // A secret's value lives in the keychain and doesn't count.
  auto secret2 = local("npx", {"-y", "pkg"}, {{"KEY", "two", true}});
  EXPECT_EQ(mcp_run_hash(secret), mcp_run_hash(secret2));
  // A remote server's credential doesn't count either.
  EXPECT_EQ(mcp_run_hash(RemoteTransport{"https://x.example", AuthNone{}}),
            mcp_run_hash(RemoteTransport{"https://x.example", AuthToken{"X-Key"}}));
}

}  // namespace
}  // namespace talvick::pipelines::mcp
