// Reading pasted server settings, the address and command checks, and the preview.
#include <gtest/gtest.h>

#include "pipelines/mcp/paste.h"

namespace talvick::pipelines::mcp {
namespace {

std::string names(const std::vector<PastedServer>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s.name;
  return out;
}

TEST(McpPaste, Shapes) {
  const std::string no_server = "Talvick didn't find a server in it (no mcpServers, command or url).";
  std::string many = "{\"mcpServers\":{";
  for (int i = 0; i < 21; ++i) many += (i ? "," : "") + std::string("\"s") + std::to_string(i) + "\":" + (i == 3 ? "1" : "{\"command\":\"x\"}");
  many += "}}";
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // server names, or the failure
    bool ok;
  };
  const Case cases[] = {
      {"empty container", R"({"mcpServers": {}})", "", true},
      {"empty object", "{}", no_server, false},
      {"not JSON", "{mcpServers", "That isn't JSON Talvick can read. Paste the whole block, starting with {.", false},
      {"a list", "[1]", no_server, false},
      {"mcp.servers", R"({"mcp": {"servers": {"a": {"command": "node"}}}})", "a", true},
      {"mcp not an object, a command", R"({"mcp": 5, "command": "node"})", "MCP server", true},
      {"one server with a name", R"({"command": "npx", "name": "Files"})", "Files", true},
      {"one remote, name not text", R"({"url": "https://x.example", "name": 7})", "MCP server", true},
      {"servers in key order", R"({"b": {"command": "y"}, "a": {"command": "x"}})", "a,b", true},
      {"a bare map with a stranger", R"({"a": {"command": "x"}, "b": 1})", no_server, false},
      {"container not an object", R"({"servers": []})", "mcpServers should be an object of servers.", false},
      {"21 servers, one broken", many, "That's more than 20 servers at once.", false},
      {"too long", std::string(65537, ' '), "That's too long to be a server's settings.", false},
      {"long key", "{\"mcpServers\":{\"" + std::string(80, 'k') + "\":{\"command\":\"x\"}}}", std::string(60, 'k'), true},
      {"blank key", "{\"mcpServers\":{\" \\t \":{\"command\":\"x\"}}}", "MCP server", true},
      {"not an object", R"({"mcpServers": {"a": 1}})", "a: there's no command or url.", false},
      {"args not a list", R"({"mcpServers": {"a": {"command": "x", "args": "x"}}})", "a: args should be a list.", false},
      {"args not text", R"({"mcpServers": {"a": {"command": "x", "args": [true]}}})", "a: args should be text.", false},
  };
  for (const auto& c : cases) {
    auto got = parse_pasted_servers(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.label << ": " << (got ? names(*got) : got.error().message);
    EXPECT_EQ(got ? names(*got) : got.error().message, c.want) << c.label;
  }
}

TEST(McpPaste, Addresses) {
  struct Case {
    std::string url;
    std::string want;  // the normalised address or the failure
  };
  const Case cases[] = {
      {" https://MCP.Example.COM ", "https://mcp.example.com/"},
      {"http://localhost:8080/mcp", "http://localhost:8080/mcp"},
      {"http://[::1]/mcp", "http://[::1]/mcp"},
      {"http://192.168.1.5/mcp", "A remote MCP server needs https (http only on this computer)."},
      {"ftp://x.example/", "“ftp://x.example/” isn't a web address."},
      {"https://u:p@x.example/", "Don't put a name or password in the address; add a token instead."},
      {"not an address", "“not an address” isn't an address."},
  };
  for (const auto& c : cases) {
    auto got = check_remote_mcp_url(c.url);
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.url;
  }
}

TEST(McpPaste, RemoteTokensAndLocalSettings) {
  auto one = [](std::string text) { return parse_pasted_servers(text).value().at(0); };
  struct Case {
    const char* label;
    const char* header;
    std::optional<std::string> token;
  };
  const Case tokens[] = {
      {"Bearer twice", R"("Authorization": "Bearer Bearer abc ")", "abc"},
      {"a placeholder", R"("authorization": "Bearer ${TOKEN}")", std::nullopt},
      {"lower-case bearer stays", R"("AUTHORIZATION": "bearer abc")", "bearer abc"},
      {"another header", R"("X-Key": "abc")", std::nullopt},
  };
  for (const auto& c : tokens) {
    auto s = one(std::string(R"({"url": "https://x.example/mcp", "command": "ignored", "headers": {)") + c.header + "}}");
    EXPECT_EQ(s.token, c.token) << c.label;
    const auto& r = std::get<RemoteTransport>(s.transport);
    EXPECT_EQ(std::holds_alternative<AuthToken>(r.auth), c.token.has_value()) << c.label;
  }
  auto local = one(R"({"url": 5, "command": " npx ", "args": ["-y", 3000],
                       "env": {"GITHUB_TOKEN": "x", "PORT": 8080, "PATH": "/bin", "NOTES": "ghp_abcdefghijklmnopqrstuvwxyz0123456789"}})");
  const auto& l = std::get<LocalTransport>(local.transport);
  EXPECT_EQ(l.command, "npx");
  EXPECT_EQ(l.args, (std::vector<std::string>{"-y", "3000"}));
  ASSERT_EQ(l.env.size(), 4u);
  EXPECT_EQ(l.env[0], (EnvVar{"GITHUB_TOKEN", "x", true}));
  EXPECT_EQ(l.env[1], (EnvVar{"NOTES", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", true})) << "a token-shaped value";
  EXPECT_EQ(l.env[2], (EnvVar{"PATH", "/bin", true})) << "PAT is in PATH";
  EXPECT_EQ(l.env[3], (EnvVar{"PORT", "8080", false}));
}

TEST(McpPaste, CommandChecks) {
  auto check = [](LocalTransport l) {
    auto r = check_mcp_command(l);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(check({std::string(1000, 'a'), {}, "", {}}), "ok");
  EXPECT_EQ(check({std::string(1001, 'a'), {}, "", {}}), "The command is empty or too long.");
  EXPECT_EQ(check({"x", std::vector<std::string>(100, "a"), "", {}}), "ok");
  EXPECT_EQ(check({"x", std::vector<std::string>(101, "a"), "", {}}), "Too many arguments, or one is too long.");
  EXPECT_EQ(check({"x", {}, "", {{"1A", "", false}}}), "“1A” isn't an environment variable name.");
  EXPECT_EQ(check({"x", {}, "", {{"A-B", "", false}}}), "“A-B” isn't an environment variable name.");
  EXPECT_EQ(check({"x", {}, "", {{std::string(101, 'A'), "", false}}}),
            "“" + std::string(101, 'A') + "” isn't an environment variable name.");
  EXPECT_EQ(check({"x", {}, "", {{"A", std::string(8001, 'v'), false}}}), "A's value is too long.");
}

TEST(McpPaste, Preview) {
  auto p = preview_mcp_server(RemoteTransport{"https://X.example", AuthNone{}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["commandLine"], "https://X.example") << "as received, not normalised";
  EXPECT_EQ(preview_mcp_server(LocalTransport{"", {}, "", {}}).error().message, "The command is empty or too long.");
  auto local = preview_mcp_server(LocalTransport{"bash", {"-c", "x"}, "", {}}).value();
  EXPECT_EQ(local.dump(), R"({"commandLine":"bash -c x","warnings":["It starts a shell, which can run anything the arguments say."],"runHash":")" +
                              local["runHash"].get<std::string>() + "\"}");
}

}  // namespace
}  // namespace talvick::pipelines::mcp
