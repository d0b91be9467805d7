/*
 * Runs a table of whole command lines through choose_mode and compares both the kind and the
 * origin it returns.
 */
#include "app/modes.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvick::app {
namespace {

TEST(Modes, FirstArgumentChoosesTheMode) {
  using K = ModeKind;
  struct Case {
    std::vector<std::string_view> args;  // program path first
    Mode mode;
  };
  const Case cases[] = {
      {{}, {K::Application, ""}},  // not even a program path
      {{"/usr/bin/talvick"}, {K::Application, ""}},
      {{"talvick", "--background"}, {K::Application, ""}},
      {{"talvick", "--mcp"}, {K::McpBridge, ""}},
      {{"talvick", "--mcp", "--verbose", "x"}, {K::McpBridge, ""}},
      {{"talvick", "--background", "--mcp"}, {K::Application, ""}},
      {{"talvick", "--MCP"}, {K::Application, ""}},
      {{"talvick", "--mcp "}, {K::Application, ""}},
      {{"talvick", " --mcp"}, {K::Application, ""}},
      {{"talvick", "--mcpx"}, {K::Application, ""}},
      {{"talvick", "-mcp"}, {K::Application, ""}},
      {{"talvick", "--uninstall-cleanup"}, {K::UninstallCleanup, ""}},
      {{"talvick", "--uninstall-cleanup", "--mcp"}, {K::UninstallCleanup, ""}},
      {{"talvick", "--Uninstall-Cleanup"}, {K::Application, ""}},
      {{"talvick", "--uninstall-cleanup="}, {K::Application, ""}},
      {{"talvick", "x--uninstall-cleanup"}, {K::Application, ""}},
      {{"talvick", "--mcp", "--uninstall-cleanup"}, {K::McpBridge, ""}},
      {{"talvick", "chrome-extension://"}, {K::BrowserHost, "chrome-extension://"}},
      {{"talvick", "chrome-extension://abcdefghijklmnop/"},
       {K::BrowserHost, "chrome-extension://abcdefghijklmnop/"}},
      {{"talvick", "chrome-extension://abc/", "--mcp"}, {K::BrowserHost, "chrome-extension://abc/"}},
      {{"talvick", "chrome-extension:/"}, {K::Application, ""}},  // one byte short
      {{"talvick", "chrome-extension:"}, {K::Application, ""}},
      {{"talvick", "CHROME-EXTENSION://abc/"}, {K::Application, ""}},
      {{"talvick", "Chrome-extension://abc/"}, {K::Application, ""}},
      {{"talvick", " chrome-extension://abc/"}, {K::Application, ""}},
      {{"talvick", "--background", "chrome-extension://abc/"}, {K::Application, ""}},
      {{"talvick", ""}, {K::Application, ""}},
  };
  for (const auto& c : cases) {
    // Brackets round each argument make stray spaces visible in a failure, as in [talvick][--mcp
    // ].
    std::string shown;
    for (auto a : c.args) shown += "[" + std::string(a) + "]";
    // Mode's equality covers the origin too, so a BrowserHost row also fails if the argument comes
    // back cut short, and a row of another kind fails if it carries an origin.
    EXPECT_EQ(choose_mode(c.args), c.mode) << shown;
  }
}

}  // namespace
}  // namespace talvick::app
