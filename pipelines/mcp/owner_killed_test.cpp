// The owner of the connection manager killed with SIGKILL leaves no server process behind: each
// local server is started with PR_SET_PDEATHSIG, so the kernel ends it with its owner. The test
// runs this test program again as the owner, kills it, and looks for the server it started.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/runtime.h"
#include "pipelines/mcp/manager.h"
#include "pipelines/mcp/review.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_process.h"
#include "tests/support/proc_state.h"

namespace talvick::pipelines::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPeer = std::string(TALVICK_SOURCE_DIR) + "/pipelines/mcp/testdata/peer.py";
constexpr const char* kOwnerMode = "TALVICK_MCP_OWNER_MODE";

// The children of every thread of this process.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) out.push_back(pid);
  }
  return out;
}

// The owner: connects to one local server, says which process it is, and waits to be killed.
void run_owner() {
  store::testing::TempDir dir;
  core::Runtime rt;
  auto store = store::make_shared_store(store::PipelinesStore::open(
      store::open_pipelines_database(dir.db_file()).value(), std::nullopt));
  auto manager = std::make_shared<McpManager>(rt.executor(), store,
                                              std::make_shared<platform::fake::MemorySecretStore>(),
                                              McpLimits{.handshake = 10s, .discover = 1s, .call = 10s});
  manager->set_search_env(SearchEnv{std::string("/usr/bin:/bin"), dir.path().string(), {}});
  Server s{"s1", "Fixture", LocalTransport{"python3", {kPeer, "mcp"}, "", {}}, std::nullopt, 1, 1};
  s.approved = mcp_run_hash(s.transport);
  if (!save_mcp_server(*store, s, 1)) std::_Exit(2);
  auto tools = rt.block_on(manager->list_tools("s1", 1));
  if (!tools) std::_Exit(3);
  for (pid_t child : own_children()) std::cout << "SERVER " << child << std::endl;
  std::cout << "READY" << std::endl;
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(McpOwnerKilled, LeavesNoServerBehind) {
  if (std::getenv(kOwnerMode)) run_owner();
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  test::Peer owner({self, "--gtest_filter=McpOwnerKilled.LeavesNoServerBehind"}, {{kOwnerMode, "1"}});
  ASSERT_TRUE(owner.started());
  std::vector<pid_t> servers;
  for (;;) {
    auto line = owner.read_line();
    ASSERT_TRUE(line) << "the owner ended before it was ready";
    if (line->starts_with("SERVER ")) servers.push_back(std::stoi(line->substr(7)));
    if (*line == "READY") break;
  }
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_FALSE(test::process_gone(servers[0]));
  ASSERT_EQ(::kill(owner.pid(), SIGKILL), 0);
  owner.wait();
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(servers[0]); })) << "server " << servers[0] << " outlived its owner";
}

}  // namespace
}  // namespace talvick::pipelines::mcp
