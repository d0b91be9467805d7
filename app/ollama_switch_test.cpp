// The local AI's Offline and Online switch over real pipelines and a stand-in for Ollama.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai.h"
#include "tests/support/fake_ollama.h"
#include "pipelines/registry/catalog.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

using core::Json;
namespace store = pipelines::store;

// Builds a pipeline with exactly one step. The step's type and the enabled flag are what the test
// varies, since those two decide whether going offline should touch the pipeline.
store::Workflow pipeline(std::string id, std::string name, std::string type, bool enabled) {
  store::Workflow w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.enabled = enabled;
  store::Node n;
  n.id = "n1";
  n.type_id = std::move(type);
  w.nodes = {n};
  return w;
}

TEST(OllamaSwitch, OfflinePausesLocalAiPipelinesAndOnlineRestoresThem) {
  test::FakeOllama fake;
  test::FakeOllama::Model m;
  m.name = "qwen3:8b";
  fake.add_model(m);
  // The model starts out loaded, so that going offline has something to unload; the checks on the
  // loaded list and on the generate request depend on it.
  fake.load("qwen3:8b", 1, 1);
  pipelines::registry::Registry registry;
  registry.categories = pipelines::registry::category_table();
  registry.types.push_back(pipelines::registry::new_node_type("ai.classify", "Classify",
                                                              pipelines::store::NodeKind::Ai));
  auto cloud = pipelines::registry::new_node_type("ai.cloud", "Ask a cloud model",
                                                  pipelines::store::NodeKind::Ai);
  // Marks the step type as one that sends data out. The pipeline using it, w2, must stay out of
  // the preview although its step is an AI step too.
  cloud.sends_out = true;
  registry.types.push_back(std::move(cloud));
  test::PipelinesCommands::Options options;
  options.ai_settings_file = true;
  options.registry = &registry;
  test::PipelinesCommands c(options);
  (void)ai::update_ai_settings(c.ai(), [&](ai::AiSettings& s) {
    s.ollama_url = fake.base();
    s.ollama_autostart = false;
  });
  c.ai().ollama_client = std::make_shared<core::HttpClient>(c.runtime);
  c.store_workflow(pipeline("w1", "Local", "ai.classify", true));
  c.store_workflow(pipeline("w2", "Cloud", "ai.cloud", true));
  // Already off before the switch, so it must be neither listed nor remembered as paused.
  c.store_workflow(pipeline("w3", "Off", "ai.classify", false));

  // The extra parentheses around the expected value keep its commas from splitting the macro's
  // arguments.
  EXPECT_EQ(c.ok("ollama_offline_preview"), (Json::array({{{"id", "w1"}, {"name", "Local"}}})));
  const Json off = c.ok("ollama_set_offline");
  EXPECT_EQ(off["switchedOff"], (Json::array({{{"id", "w1"}, {"name", "Local"}}})));
  // The stand-in runs in this test, not as a program of its own: it keeps answering.
  EXPECT_THAT(off["note"].get<std::string>(), testing::StartsWith("Ollama is still answering") );
  EXPECT_TRUE(fake.loaded().empty());
  // Ollama unloads a model at once when a generate request carries a keep_alive of 0.
  EXPECT_EQ(fake.bodies("/api/generate").at(0)["keep_alive"], 0);
  const auto s = ai::ai_settings_snapshot(c.ai());
  EXPECT_TRUE(s.ollama_offline);
  // The settings keep ids alone; the command checked next answers with the names as well.
  EXPECT_EQ(s.ollama_paused_pipelines, std::vector<std::string>{"w1"});
  EXPECT_EQ(c.ok("ollama_paused_pipelines"), (Json::array({{{"id", "w1"}, {"name", "Local"}}})));

  // w3 is asked for too, though it was never paused.
  const Json on = c.ok("ollama_set_online", {{"restore", {"w1", "w3"}}});
  EXPECT_EQ(on["launch"]["state"], "idle");
  // Two ids were sent but one entry comes back across both lists: w3 is in neither. Which list w1
  // lands in is left open.
  EXPECT_EQ(on["notSwitchedOn"].size() + on["switchedOn"].size(), 1u);
  EXPECT_FALSE(ai::ai_settings_snapshot(c.ai()).ollama_offline);
  EXPECT_TRUE(ai::ai_settings_snapshot(c.ai()).ollama_paused_pipelines.empty());
}

}  // namespace
}  // namespace talvick::app
