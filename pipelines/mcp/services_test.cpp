// Adding, listing, approving and removing servers as the window's commands do, with their
// secrets in the keychain and nothing secret in the stored record.
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "pipelines/mcp/review.h"
#include "pipelines/mcp/services.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"

namespace talvick::pipelines::mcp {
namespace {

using namespace std::chrono_literals;

const std::string kPeer = std::string(TALVICK_SOURCE_DIR) + "/pipelines/mcp/testdata/peer.py";

class McpServices : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::make_shared_store(store::PipelinesStore::open(
        store::open_pipelines_database(dir_.db_file()).value(), std::nullopt));
    manager_ = std::make_shared<McpManager>(rt_.executor(), store_, secrets_,
                                            McpLimits{.handshake = 5s, .discover = 1s, .call = 5s});
    manager_->set_search_env(SearchEnv{std::string("/usr/bin:/bin"), dir_.path().string(), {}});
    manager_->set_change_signal([this] { ++changes_; });
  }
  void TearDown() override { rt_.block_on(manager_->close_all()); }
  std::string stored_config() {
    auto lock = store::lock_open_store(*store_).value();
    return store::testing::query_text(*lock->db, "SELECT config FROM mcp_servers");
  }

  store::testing::TempDir dir_;
  core::Runtime rt_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<platform::fake::MemorySecretStore> secrets_ = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<McpManager> manager_;
  int changes_ = 0;
};

TEST_F(McpServices, PastedSecretsGoToTheKeychainAndTheServerRunsOnlyOnceApproved) {
  const std::string secret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
  auto pasted = parse_pasted_servers(R"({"mcpServers": {"Fixture": {"command": "python3", "args": [")" + kPeer +
                                     R"(", "mcp"], "env": {"NOTES": ")" + secret + R"(", "API_KEY": "k1", "MODE": "x"}}}})")
                    .value();
  ASSERT_EQ(pasted.size(), 1u);
  auto added = rt_.block_on(add_mcp_server(*manager_, pasted[0].name, pasted[0].transport, pasted[0].token, 100));
  ASSERT_TRUE(added) << added.error().message;
  const std::string id = (*added)["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ((*added)["trusted"], false);
  EXPECT_EQ((*added)["secretsSaved"], (core::OrderedJson::array({"API_KEY", "NOTES"})));
  // Neither secret is in the record; the plain variable is.
  const std::string config = stored_config();
  EXPECT_EQ(config.find(secret), std::string::npos) << config;
  EXPECT_EQ(config.find("k1"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("value":"x")"), std::string::npos) << config;
  EXPECT_EQ(secrets_->entries().at(env_entry(id, "NOTES")), secret);
  EXPECT_EQ((*added)["commandLine"], "API_KEY=••• MODE=x NOTES=••• python3 " + kPeer + " mcp");

  // Not approved: nothing starts.
  auto refused = rt_.block_on(manager_->list_tools(id, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Fixture hasn't been approved yet (or its settings changed). Open Accounts → MCP servers and choose Run it.");
  EXPECT_EQ(rt_.block_on(approve_mcp_server(*manager_, id, "0000000000000000", 2)).error().message,
            "The server's settings changed since you looked. Check them again.");
  ASSERT_TRUE(rt_.block_on(approve_mcp_server(*manager_, id, (*added)["runHash"], 2)));
  auto tools = rt_.block_on(manager_->list_tools(id, 3));
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(tools->size(), 3u);

  auto list = rt_.block_on(load_mcp_servers(*manager_)).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["trusted"], true);
  EXPECT_EQ(list[0]["connected"], true);
  EXPECT_EQ(list[0]["serverInfo"], "fixture (MCP 2025-11-25)");
  EXPECT_EQ(list[0]["tools"].size(), 3u);
  EXPECT_EQ(list[0]["error"], nullptr) << "the refused connect's error was cleared by the connect";

  // Setting one secret, then removing the server and every secret it had.
  EXPECT_EQ(set_mcp_secret(*manager_, id, "MODE", "v").error().message, "MODE isn't a secret of this server.");
  EXPECT_EQ(set_mcp_secret(*manager_, id, "API_KEY", "a\nb").error().message, "That value has line breaks or is too long.");
  ASSERT_TRUE(set_mcp_secret(*manager_, id, "API_KEY", " k2 "));
  EXPECT_EQ(secrets_->entries().at(env_entry(id, "API_KEY")), "k2");
  ASSERT_TRUE(rt_.block_on(remove_mcp_server(*manager_, id)));
  EXPECT_TRUE(secrets_->entries().empty());
  // Removed while connected: the connection went with it, so no call reaches the server.
  auto after = rt_.block_on(manager_->list_tools(id, 4));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "That MCP server was removed.");
  EXPECT_EQ(rt_.block_on(manager_->connection_infos()).count(id), 0u);
  EXPECT_TRUE(rt_.block_on(load_mcp_servers(*manager_)).value().empty());
  EXPECT_EQ(rt_.block_on(remove_mcp_server(*manager_, id)).error().message, "That MCP server was removed.");
  EXPECT_TRUE(manager_->log_lines(id).empty());
}

TEST_F(McpServices, TokensAndNames) {
  RemoteTransport remote{"https://MCP.example/x", AuthToken{"Authorization"}};
  EXPECT_EQ(rt_.block_on(add_mcp_server(*manager_, " \t", remote, std::nullopt, 1)).error().message,
            "Give the server a name.");
  EXPECT_EQ(rt_.block_on(add_mcp_server(*manager_, "R", remote, std::string("a\nb"), 1)).error().message,
            "That token has line breaks or is too long.");
  auto added = rt_.block_on(add_mcp_server(*manager_, "R", remote, std::string("  tok  "), 1));
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ((*added)["transport"]["url"], "https://mcp.example/x");
  EXPECT_EQ((*added)["secretsSaved"], (core::OrderedJson::array({"token"})));
  EXPECT_EQ(secrets_->entries().at(token_entry((*added)["id"].get<std::string>())), "tok");
  EXPECT_EQ(stored_config().find("tok\""), std::string::npos);
}

TEST_F(McpServices, StepProblemsAgainstSavedTools) {
  Server s{"srv", "Files", LocalTransport{"python3", {kPeer, "mcp"}, "", {}}, std::nullopt, 1, 1};
  s.approved = mcp_run_hash(s.transport);
  ASSERT_TRUE(save_mcp_server(*store_, s, 1));
  auto tools = rt_.block_on(manager_->list_tools("srv", 1)).value();
  auto node = [](Json config) {
    store::Node n;
    n.id = "n";
    n.type_id = "mcp.tool";
    n.config = std::move(config);
    return n;
  };
  EXPECT_TRUE(mcp_step_problems(*store_, {node(Json{{"server", "srv"}, {"tool", "tool000"}, {"toolHash", tools[0].hash}})}).empty());
  EXPECT_EQ(mcp_step_problems(*store_, {node(Json{{"server", "srv"}, {"serverName", "Files"}, {"tool", "tool000"}})}),
            (std::vector<std::string>{"Files: the tool tool000 changed. Open the step and check its settings."}));
  EXPECT_EQ(mcp_step_problems(*store_, {node(Json{{"tool", "tool000"}})}),
            (std::vector<std::string>{": the tool tool000 isn't there any more (list its tools again in Accounts)."}));
}

TEST_F(McpServices, ThePlannerIsOfferedTheToolsOfApprovedServersOnly) {
  Server a{"a", "First", LocalTransport{"python3", {kPeer, "mcp"}, "", {}}, std::nullopt, 1, 1};
  a.approved = mcp_run_hash(a.transport);
  ASSERT_TRUE(save_mcp_server(*store_, a, 1));
  const auto listed = rt_.block_on(manager_->list_tools("a", 1)).value().size();
  ASSERT_GT(listed, 0u);
  // Approved once, then changed: its saved tools stay out until it is approved again.
  Server b = a;
  b.id = "b";
  b.name = "Changed";
  ASSERT_TRUE(save_mcp_server(*store_, b, 1));
  ASSERT_TRUE(rt_.block_on(manager_->list_tools("b", 1)));
  std::get<LocalTransport>(b.transport).args.push_back("tools=3");
  ASSERT_TRUE(save_mcp_server(*store_, b, 2));
  auto offered = approved_server_tools(*store_);
  ASSERT_EQ(offered.size(), listed);
  for (const auto& o : offered) {
    EXPECT_EQ(o.server, "a");
    EXPECT_EQ(o.server_name, "First");
    EXPECT_EQ(o.tool.hash.size(), 16u);
  }
}

TEST_F(McpServices, AServerWhoseSettingsDontReadIsListedWithItsReasonAndCanBeRemoved) {
  Server good{"good", "Good", RemoteTransport{"https://a.example/mcp", AuthNone{}}, std::nullopt, 1, 1};
  ASSERT_TRUE(save_mcp_server(*store_, good, 1));
  {
    auto lock = store::lock_open_store(*store_).value();
    ASSERT_TRUE(lock->db->execute("INSERT INTO mcp_servers (id, config, updated_ms) VALUES ('broken', '{not json', 2)"));
    ASSERT_TRUE(lock->db->execute(
        R"(INSERT INTO mcp_servers (id, config, updated_ms) VALUES ('halfway', '{"id":"halfway","name":"Files",)"
        R"("transport":{"kind":"local","command":"x","env":[{"name":"TOKEN","secret":true}]},"createdAt":-1}', 3))"));
  }
  ASSERT_TRUE(secrets_->set(env_entry("halfway", "TOKEN"), "t"));
  ASSERT_TRUE(secrets_->set(token_entry("halfway"), "t"));
  auto list = rt_.block_on(load_mcp_servers(*manager_)).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "good");
  EXPECT_EQ(list[1]["id"], "broken");
  EXPECT_EQ(list[1]["name"], "An MCP server");
  EXPECT_EQ(list[1]["damaged"],
            "This MCP server's settings can't be read (they aren't JSON: key must be a string at line 1 column 2), so "
            "it can't start. Remove it and add it again.");
  EXPECT_EQ(list[1]["trusted"], false);
  EXPECT_EQ(list[1]["tools"], core::OrderedJson::array());
  EXPECT_EQ(list[2]["name"], "Files");
  EXPECT_EQ(list[2]["damaged"],
            "This MCP server's settings can't be read (its “createdAt” is missing or can't be read), so it can't "
            "start. Remove it and add it again.");
  // Nothing else takes it for a server.
  EXPECT_EQ(find_mcp_server(*store_, "halfway").error().message, "That MCP server was removed.");
  EXPECT_EQ(read_mcp_servers(*store_).value().size(), 1u);

  // Removing it removes the row and every secret that can still be made out.
  ASSERT_TRUE(rt_.block_on(remove_mcp_server(*manager_, "halfway")));
  EXPECT_FALSE(secrets_->get(env_entry("halfway", "TOKEN")).value());
  EXPECT_FALSE(secrets_->get(token_entry("halfway")).value());
  ASSERT_TRUE(rt_.block_on(remove_mcp_server(*manager_, "broken")));
  list = rt_.block_on(load_mcp_servers(*manager_)).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "good");
  EXPECT_EQ(rt_.block_on(remove_mcp_server(*manager_, "broken")).error().message, "That MCP server was removed.");
}

}  // namespace
}  // namespace talvick::pipelines::mcp
