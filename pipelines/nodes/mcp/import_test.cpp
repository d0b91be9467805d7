// An "MCP tool" step that arrives in an imported pipeline file keeps the tool it calls and its
// arguments, but always asks before it calls and carries no server or reviewed tool version: the
// server is the user's own, chosen again in Talvick, and the step is checked once more before it
// runs.
#include <gtest/gtest.h>

#include "pipelines/nodes/mcp/mcp.h"
#include "pipelines/service/exchange.h"

namespace talvick::pipelines::nodes::mcp {
namespace {

TEST(McpImport, AnImportedStepKeepsItsToolButAsksAndCarriesNoReviewedVersion) {
  registry::Registry reg;
  reg.types = mcp_catalog();
  struct Case {
    const char* name;
    core::Json config;
  } cases[] = {
      {"confirm switched off", {{"tool", "write_file"}, {"confirm", false}}},
      {"confirm of another type", {{"tool", "write_file"}, {"confirm", "no"}}},
      {"a reviewed version and a server", {{"tool", "write_file"}, {"server", "s1"}, {"serverName", "Files"}, {"toolHash", "0123456789abcdef"}}},
      {"arguments preset", {{"tool", "write_file"}, {"arguments", {{"path", "/tmp/x"}}}, {"confirm", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Json doc = {{"format", "talvick.pipeline"},
                      {"version", 1},
                      {"name", "Imported"},
                      {"nodes", {{{"id", "m"}, {"typeId", "mcp.tool"}, {"kind", "action"}, {"position", {{"x", 0}, {"y", 0}}}, {"config", c.config}}}},
                      {"edges", core::Json::array()}};
    auto draft = service::import_pipeline_file(doc.dump(), reg, 500);
    ASSERT_TRUE(draft) << draft.error().message;
    ASSERT_EQ(draft->pipeline.nodes.size(), 1u);
    const core::Json& got = draft->pipeline.nodes[0].config;
    EXPECT_EQ(got.value("confirm", core::Json()), true);
    EXPECT_EQ(got.value("toolHash", std::string()), "");
    EXPECT_EQ(got.value("server", std::string()), "");
    EXPECT_EQ(got.value("tool", std::string()), "write_file");
    EXPECT_EQ(got.value("arguments", core::Json()),
              c.config.value("arguments", core::Json::object())) << got.dump();
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::mcp
