// The languages command of Translate's settings form against the test Ollama: by the chosen
// model's family, and every language when there is no model or no family to go by.
#include "app/ai_node_commands.h"

#include <gtest/gtest.h>

#include "ai/ai.h"
#include "pipelines/engine/approvals.h"
#include "pipelines/store/document.h"
#include "pipelines/store/test_support.h"
#include "tests/support/app_commands.h"
#include "tests/support/cloud_peer.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

using test::FakeOllama;

struct Case {
  std::string what;
  std::optional<std::string> family;  // none: no model installed
  core::Json model;
  bool known;
  std::size_t count;
};

TEST(TranslateLanguages, ByTheModelsFamily) {
  for (const Case& c : std::vector<Case>{
           {"qwen2.5", "qwen2.5", "m:7b", true, 14},
           {"LLAMA3.1 in capitals", "LLAMA3.1", "m:7b", true, 8},
           {"llama2", "llama2", "m:7b", false, 78},
           {"qwen3", "qwen3", "m:7b", true, 78},
           {"no family in the details", "", "m:7b", false, 78},
           {"a family too short", "phi", "m:7b", false, 78},
           {"no model installed", std::nullopt, nullptr, false, 78},
       }) {
    FakeOllama fake;
    if (c.family) {
      FakeOllama::Model m;
      m.name = "m:7b";
      m.family = *c.family;
      fake.add_model(m);
    }
    test::AppCommands commands;
    ai::AiSettings s;
    s.ollama_url = fake.base();
    auto state = std::make_shared<ai::Ai>(s, std::nullopt);
    state->ollama_client = std::make_shared<core::HttpClient>(commands.runtime);
    commands.states.manage(state);
    const core::Json answer = commands.ok("pipelines_translate_languages");
    EXPECT_EQ(answer["model"], c.model) << c.what;
    EXPECT_EQ(answer["known"], c.known) << c.what;
    EXPECT_EQ(answer["languages"].size(), c.count) << c.what;
    if (c.count == 8) {
      EXPECT_EQ(answer["languages"][5], "hi") << c.what;
    }
  }
}

TEST(TranslateLanguages, OfflineOrUnreachableGivesEveryLanguage) {
  test::AppCommands commands;
  ai::AiSettings s;
  const test::ClosedPort closed;
  s.ollama_url = "http://127.0.0.1:" + std::to_string(closed.port());
  auto state = std::make_shared<ai::Ai>(s, std::nullopt);
  state->ollama_client = std::make_shared<core::HttpClient>(commands.runtime);
  commands.states.manage(state);
  EXPECT_EQ(commands.ok("pipelines_translate_languages"),
            (core::Json{{"model", nullptr}, {"known", false}, {"languages", commands.ok("pipelines_translate_languages")["languages"]}}));
  EXPECT_EQ(commands.ok("pipelines_translate_languages")["languages"].size(), 78u);
  // A chosen model whose details can't be read.
  (void)state->settings.with([](ai::AiSettings& a) { a.model = "qwen3:8b"; });
  EXPECT_EQ(commands.ok("pipelines_translate_languages")["model"], "qwen3:8b");
  EXPECT_EQ(commands.ok("pipelines_translate_languages")["known"], false);
}

// "Test this node" of "Ask a cloud model" in the program as it is: without the provider's key
// the test says what is missing; with it, the test shows the exact text a run would put on its
// approval card, filtered, and sends nothing.
TEST(CloudStepTest, ATestShowsWhatARunWouldSendOrWhatIsMissing) {
  namespace store = pipelines::store;
  test::CloudPeer peer;
  test::PipelinesCommands c;
  store::Workflow w;
  w.id = "wf-cloud";
  w.name = "Logs";
  w.nodes = {store::testing::make_node("t", "local.schedule.every", store::NodeKind::Trigger),
             store::testing::make_node("c", "ai.cloud", store::NodeKind::Ai)};
  w.nodes[1].config = core::Json{{"model", "gemini:gemini-4-argon"}, {"prompt", "Explain {{code}}"}};
  w.edges = {{"e1", "t", "out", "c", "in"}};
  const core::Json args{{"workflow", core::Json(store::workflow_json(w))},
                        {"nodeId", "c"},
                        {"input", core::Json{{"code", "E42"}, {"file", "see /home/ada/crash.log"}}}};
  core::Json log = c.ok("pipelines_test_node", args);
  EXPECT_EQ(log["status"], "succeeded") << log.dump();
  EXPECT_EQ(log["output"]["answer"], nullptr);
  EXPECT_EQ(log["output"]["wouldSend"],
            (core::Json{{"to", "Gemini · Gemini 4 Argon"},
                        {"task", "Explain E42"},
                        {"with", "The input, your name, home folder, computer name and paths filtered out"},
                        {"note", "Nothing was sent: a test only shows what a run would ask you to send."},
                        {"why", "Connect Gemini first: Ask → Settings → Cloud models."}}))
      << log.dump();

  (void)c.ok("cloud_set_key", core::Json{{"provider", "gemini"}, {"key", "AIza-test-key"}});
  log = c.ok("pipelines_test_node", args);
  EXPECT_EQ(log["status"], "succeeded") << log.dump();
  const core::Json would = log["output"]["wouldSend"];
  EXPECT_EQ(would["to"], "Google (Gemini 4 Argon)") << log.dump();
  const std::string text = would["text"].get<std::string>();
  EXPECT_EQ(text.rfind("Explain E42\n\n<material>", 0), 0u) << text;
  EXPECT_NE(text.find("[path]"), std::string::npos) << text;
  EXPECT_EQ(text.find("/home/ada"), std::string::npos) << text;
  EXPECT_EQ(would["filtered"], core::Json::array({"file paths"}));
  EXPECT_EQ(would["note"], "Nothing was sent: a test only shows what a run would ask you to send.");
  EXPECT_EQ(log.dump().find("AIza-test-key"), std::string::npos);
  EXPECT_TRUE(peer.server().requests().empty());
  EXPECT_TRUE(pipelines::engine::pending_approvals(*c.p().approvals_state).empty());
}

}  // namespace
}  // namespace talvick::app
