/*
 * Runs the AI commands through the app's command layer against a fake Ollama server, a temporary
 * settings file and an in-memory key store. The fixture registers one Ai state that the commands
 * change and the tests read directly. Checks cover the JSON answers, the emitted events, the
 * requests the fake received and what was saved.
 */
#include "app/ai_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ai/ai.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/app_commands.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/temp_dir.h"

namespace talvick::app {
namespace {

using namespace std::chrono_literals;
using test::FakeOllama;

class AiCommandsTest : public ::testing::Test {
 protected:
  AiCommandsTest() {
    FakeOllama::Model m;
    m.name = "qwen3:8b";
    m.size = 5'225'000'000;
    m.license = "Apache-2.0";
    m.model_info = {{"general.architecture", "qwen3"}, {"general.license", "Apache-2.0"}};
    fake.add_model(m);
    ai::AiSettings s;
    // Pointing the settings at the fake is also why the status reports "settings" as the source of
    // its address.
    s.ollama_url = fake.base();
    ai_state = std::make_shared<ai::Ai>(s, dir.path() / "settings.json");
    ai_state->ollama_client = std::make_shared<core::HttpClient>(commands.runtime);
    ai_state->keychain = keychain;
    // The states share this same object, so a snapshot of ai_state shows what a command changed.
    commands.states.manage(ai_state);
  }
  // Keeps the order of emission, so back() is the latest event of that name.
  std::vector<core::Json> events(std::string_view name) {
    std::vector<core::Json> out;
    for (const auto& e : commands.app().emitted())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }

  FakeOllama fake;
  test::TempDir dir;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  test::AppCommands commands;
  // Declared after commands so that this reference is dropped first, before the runtime its HTTP
  // client was built on goes away.
  std::shared_ptr<ai::Ai> ai_state;
};

TEST_F(AiCommandsTest, StatusAndAdviceOfARunningOllama) {
  fake.load("qwen3:8b", 6'000'000'000, 0);
  const core::Json status = commands.ok("ai_status");
  std::vector<std::string> keys;
  for (const auto& [k, _] : status.items()) keys.push_back(k);
  EXPECT_EQ(status["reachable"], true);
  EXPECT_EQ(status["version"], "0.9.6");
  EXPECT_EQ(status["baseUrl"], fake.base());
  EXPECT_EQ(status["urlSource"], "settings");
  EXPECT_EQ(status["model"], "qwen3:8b");
  EXPECT_EQ(status["models"][0]["details"]["parameterSize"], "8.2B");
  EXPECT_EQ(status["loaded"][0]["sizeVram"], 0);
  // The fixture sets only the address, so five minutes and autostart on are what applies when
  // nothing was chosen.
  EXPECT_EQ(status["keepAliveMinutes"], 5);
  EXPECT_EQ(status["autostart"], true);
  EXPECT_EQ(status["webSearchKey"], false);
  EXPECT_TRUE(status["otherOnPort"].is_null());
  EXPECT_TRUE(status["lastAnswerMs"].is_number());

  const core::Json advice = commands.ok("ai_advice");
  EXPECT_EQ(advice["ollamaReachable"], true);
  // qwen3:8b is the only installed model, so this relies on it being the fourth catalog entry;
  // reordering the catalog breaks the check.
  EXPECT_EQ(advice["catalog"][3]["installed"], true);
  EXPECT_EQ(advice["installed"][0]["license"], "Apache-2.0");
  EXPECT_EQ(advice["installed"][0]["permissive"], true);
}

TEST_F(AiCommandsTest, StatusOfABusyPortAndOfAStoppedOllama) {
  // The server no longer answers but still holds its port: busy, and the holder isn't Ollama.
  fake.server().stop();
  core::Json status = commands.ok("ai_status");
  EXPECT_EQ(status["reachable"], false);
  EXPECT_EQ(status["busy"], true);
  EXPECT_EQ(status["error"], "Ollama is busy: no answer within 4 seconds");
  EXPECT_EQ(status["otherOnPort"], fake.server().port());

  const test::ClosedPort closed;
  commands.ok("ai_set_settings", {{"ollamaUrl", "http://127.0.0.1:" + std::to_string(closed.port())}});
  status = commands.ok("ai_status");
  EXPECT_EQ(status["reachable"], false);
  // A refused connection is told apart from a silent server: both are unreachable, but only the
  // silent one is busy.
  EXPECT_EQ(status["busy"], false);
  EXPECT_THAT(status["error"].get<std::string>(), testing::StartsWith("Ollama isn't reachable: "));
  EXPECT_TRUE(status["models"].empty());
  const core::Json advice = commands.ok("ai_advice");
  EXPECT_EQ(advice["ollamaReachable"], false);
  // The catalog is offered in full even when Ollama can't be reached.
  EXPECT_EQ(advice["catalog"].size(), 7u);
}

TEST_F(AiCommandsTest, SettingCommands) {
  EXPECT_EQ(commands.refused("ai_set_keep_alive", {{"minutes", 3}}), "Choose 2, 5 or 10 minutes.");
  // The text "10" fails on its type, unlike the number 3 above, which fails on its value.
  EXPECT_FALSE(commands.call("ai_set_keep_alive", {{"minutes", "10"}}).ok);
  // With a model loaded, the new time must also reach Ollama, as exactly one generate request
  // carrying "10m".
  fake.load("qwen3:8b", 1, 1);
  commands.ok("ai_set_keep_alive", {{"minutes", 10}});
  EXPECT_EQ(ai::ai_settings_snapshot(*ai_state).ollama_keep_alive_minutes, 10u);
  const auto generate = fake.bodies("/api/generate");
  ASSERT_EQ(generate.size(), 1u);
  EXPECT_EQ(generate[0]["keep_alive"], "10m");

  // The address is saved as typed, spaces included, while a blank model counts as none.
  commands.ok("ai_set_settings", {{"ollamaUrl", " http://localhost:9/ "}, {"model", "  "}});
  auto s = ai::ai_settings_snapshot(*ai_state);
  EXPECT_EQ(s.ollama_url, " http://localhost:9/ ");
  EXPECT_EQ(s.model, std::nullopt);
  // Without arguments the command clears the address instead of leaving it alone.
  commands.ok("ai_set_settings");
  EXPECT_EQ(ai::ai_settings_snapshot(*ai_state).ollama_url, std::nullopt);

  commands.ok("ai_set_autostart", {{"enabled", false}});
  EXPECT_EQ(ai::ai_settings_snapshot(*ai_state).ollama_autostart, false);
  // Reads the file itself to prove that the change reached the disk and not just the state in
  // memory.
  std::ifstream file(dir.path() / "settings.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_THAT(text, testing::HasSubstr("\"ollamaAutostart\": false"));

  commands.ok("ai_set_web_search", {{"key", "  secret  "}, {"alwaysAllow", true}});
  EXPECT_EQ(keychain->get("ollama-web-search").value(), "secret");
  EXPECT_TRUE(ai::ai_settings_snapshot(*ai_state).always_allow_web);
  // A blank key removes the stored one, so the entry reads as absent rather than as empty text.
  commands.ok("ai_set_web_search", {{"key", " "}, {"alwaysAllow", false}});
  EXPECT_EQ(keychain->get("ollama-web-search").value(), std::nullopt);
}

TEST_F(AiCommandsTest, DownloadOneAtATimeAndCancel) {
  // Twenty steps with 100 ms pauses keep the first download running for about two seconds, long
  // enough to try a second one and cancel.
  fake.pull_pause = 100ms;
  fake.pull_steps = 20;
  auto first = commands.call_async("ai_pull", {{"model", "qwen3:4b"}});
  // Waits for the first progress event; otherwise the second request could arrive before the first
  // download has begun.
  ASSERT_TRUE(test::eventually([&] { return !events("ai_pull").empty(); }));
  EXPECT_EQ(commands.refused("ai_pull", {{"model", "qwen3:1.7b"}}), "a download is already running");
  commands.ok("ai_cancel_pull");
  auto answer = first.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "stopped");
  const auto pulls = events("ai_pull");
  EXPECT_EQ(pulls.back()["status"], "failed");
  EXPECT_EQ(pulls.back()["error"], "stopped");
  EXPECT_EQ(pulls.back()["done"], true);
  // The refused download must leave no event of its own, so every payload names the first model.
  for (const auto& e : pulls) EXPECT_EQ(e["model"], "qwen3:4b");

  fake.pull_pause = 0ms;
  // Succeeding now shows that the cancelled download no longer blocks a new one.
  commands.ok("ai_pull", {{"model", "qwen3:1.7b"}});
  EXPECT_EQ(events("ai_pull").back()["status"], "success");
  commands.ok("ai_cancel_pull");  // nothing runs: nothing happens
  fake.load("qwen3:8b", 1, 1);
  commands.ok("ai_unload", {{"model", "qwen3:8b"}});
  EXPECT_TRUE(fake.loaded().empty());
  EXPECT_THAT(commands.refused("ai_unload", {{"model", "nope"}}), testing::StartsWith("model not found: "));
}

TEST_F(AiCommandsTest, RestartRefusals) {
  commands.ok("ai_set_settings", {{"ollamaUrl", "http://192.0.2.7:11434"}});
  EXPECT_EQ(commands.refused("ai_restart_plan"),
            "Ollama runs at http://192.0.2.7:11434, not on this computer, so Talvick can't restart it.");
  // Planning a restart is refused for a remote address, but starting succeeds and reports
  // "remote", both in the answer and in an event.
  EXPECT_EQ(commands.ok("ai_start_ollama")["state"], "remote");
  EXPECT_EQ(events("ai_launch").back()["state"], "remote");
}

}  // namespace
}  // namespace talvick::app
