// The widened search path, the program lookup and the environment a local server gets.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "pipelines/mcp/program.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::mcp {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& p, bool executable = true) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

class McpProgram : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  SearchEnv env(std::optional<std::string> path) const {
    return SearchEnv{std::move(path), home().string(), {(dir_.path() / "sys").string()}};
  }
  test::TempDir dir_{"talvick-mcp-program-"};
};

TEST_F(McpProgram, SearchPath) {
  const std::string h = home().string();
  const std::string sys = (dir_.path() / "sys").string();
  struct Case {
    const char* label;
    std::optional<std::string> path;
    std::vector<std::string> nvm;  // version folders under ~/.nvm/versions/node
    std::string want;
  };
  const Case cases[] = {
      {"unset PATH, no nvm", std::nullopt, {}, h + "/.local/bin:" + h + "/.cargo/bin:" + sys},
      {"existing entries first, a present folder not added twice",
       "/usr/bin:" + h + "/.local/bin/", {}, "/usr/bin:" + h + "/.local/bin/:" + h + "/.cargo/bin:" + sys},
      {"the newest nvm version by number, not by text", "/usr/bin", {"v18.20.4", "v20.11.1", "v9.11.2", "notes"},
       "/usr/bin:" + h + "/.nvm/versions/node/v20.11.1/bin:" + h + "/.local/bin:" + h + "/.cargo/bin:" + sys},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    for (const auto& v : c.nvm) fs::create_directories(home() / ".nvm/versions/node" / v);
    EXPECT_EQ(mcp_search_path(env(c.path)), c.want) << c.label;
  }
}

TEST_F(McpProgram, FindingTheProgram) {
  const fs::path a = dir_.path() / "a", b = dir_.path() / "b";
  make_file(a / "npx");
  make_file(a / "npx.cmd");
  make_file(a / "plain", false);
  make_file(b / "plain");
  make_file(home() / "tools/server");
  fs::create_directories(b / "folder");
  const std::string path = a.string() + ":" + b.string();
  struct Case {
    const char* label;
    std::string command;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"a bare name, the file without suffix", "npx", a / "npx"},
      {"a file that can't run is passed over", "plain", b / "plain"},
      {"~ expands to the home", "~/tools/server", home() / "tools/server"},
      {"a full path", (a / "npx").string(), a / "npx"},
      {"a leading space: trimmed only for the path test", " npx", std::nullopt},
      {"a folder is no program", "folder", std::nullopt},
      {"a missing path", (a / "nothing").string(), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_mcp_program(c.command, env(path));
    if (c.want) {
      ASSERT_TRUE(found) << c.label << ": " << found.error().message;
      EXPECT_EQ(*found, *c.want) << c.label;
    } else {
      ASSERT_FALSE(found) << c.label;
      EXPECT_EQ(found.error().message,
                "Talvick can't find “" + c.command + "”. Install it, or give its full path.")
          << c.label;
    }
  }
}

TEST(McpEnvironment, SecretLookingVariablesStayBehind) {
  const std::vector<std::string> ours = {
      "HOME=/home/u",
      "GITHUB_TOKEN=abc",
      "my_api_key=1",
      "DB_PASSWORD=x",
      "NOTES=ghp_abcdefghijklmnopqrstuvwxyz0123456789",
      "LANG=C.UTF-8",
      "PATH=/old",
      "broken",
  };
  auto env = child_environment(ours, "/new:/bin", {{"LANG", "de_DE.UTF-8"}, {"SERVER_TOKEN", "mine"}});
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/home/u", "LANG=de_DE.UTF-8", "PATH=/new:/bin",
                                           "SERVER_TOKEN=mine"}));
  // The server's own PATH replaces the search path.
  EXPECT_EQ(child_environment({}, "/new", {{"PATH", "/mine"}}), (std::vector<std::string>{"PATH=/mine"}));
}

}  // namespace
}  // namespace talvick::pipelines::mcp
