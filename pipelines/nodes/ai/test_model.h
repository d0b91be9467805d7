// For the tests of the AI steps: the test Ollama on loopback, and a test host whose local-AI
// requests go through the program's own path to it (the work queue, the model choice, the
// Ollama client, the reading of the answer as JSON). The fake records every request.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/step_chat.h"
#include "ai/step_requests.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/step.h"
#include "tests/support/fake_ollama.h"

namespace talvick::pipelines::nodes::ai {

class TestModel {
 public:
  explicit TestModel(std::string model = "qwen3:8b", std::string family = "qwen3") {
    test::FakeOllama::Model m;
    m.name = model;
    m.family = std::move(family);
    m.size = 5'000'000'000;
    fake.add_model(m);
    talvick::ai::AiSettings settings;
    settings.ollama_url = fake.base();
    settings.model = model;
    state = std::make_shared<talvick::ai::Ai>(std::move(settings), std::nullopt);
    state->ollama_client = std::make_shared<core::HttpClient>(runtime);
    services->queue = std::make_shared<talvick::ai::AiQueue>();
    services->executor = runtime.executor();
    services->chat = [weak = std::weak_ptr<talvick::ai::Ai>(state)](
                         talvick::ai::LocalAiPrompt prompt, std::shared_ptr<std::atomic<bool>>) {
      return talvick::ai::local_ai_chat(weak, std::move(prompt));
    };
    host.on_wait_local_ai = [this](const engine::LocalAiRequest& r) {
      const auto now = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count());
      talvick::ai::AiStepContext step{"r1", "w1", "Mail", "New email", "AI step", {}, now, now};
      return talvick::ai::spawn_ai_step_request(
          services, {step, std::nullopt},
          talvick::ai::LocalAiPrompt{r.max_tokens, r.system, r.user, r.format});
    };
  }
  ~TestModel() { runtime.shutdown(); }

  // The model's next answers: the message content it gives (as JSON text).
  void answers(const core::Json& content) { answers_text(content.dump()); }
  void answers_text(const std::string& content) {
    fake.override_path("/api/chat",
                       test::FakeOllama::json_reply({{"model", "qwen3:8b"},
                                                     {"message", {{"role", "assistant"},
                                                                  {"content", content}}},
                                                     {"done", true}}));
  }
  // The last chat request's body as the fake received it.
  [[nodiscard]] core::Json last_chat() const {
    auto bodies = fake.bodies("/api/chat");
    return bodies.empty() ? core::Json() : bodies.back();
  }
  [[nodiscard]] std::size_t chats() const { return fake.bodies("/api/chat").size(); }
  // The system and user texts of the last chat.
  [[nodiscard]] std::string last_system() const { return message(0); }
  [[nodiscard]] std::string last_user() const { return message(1); }

  registry::StepContext context(registry::DryRun testing = registry::DryRun::No,
                                std::int64_t now_ms = 1'793'100'000'000) {
    return registry::StepContext{std::nullopt, host, "n1", now_ms, run, hidden, 0, testing};
  }

  core::Runtime runtime{2, 2};
  test::FakeOllama fake;
  std::shared_ptr<talvick::ai::Ai> state;
  std::shared_ptr<talvick::ai::AiStepServices> services =
      std::make_shared<talvick::ai::AiStepServices>();
  engine::TestHost host;
  registry::RunInfo run{"r1", "w1", "Mail", "t"};
  std::vector<std::string> hidden;

 private:
  [[nodiscard]] std::string message(std::size_t i) const {
    core::Json body = last_chat();
    if (!body.is_object() || !body["messages"].is_array() || body["messages"].size() <= i)
      return {};
    return body["messages"][i]["content"].get<std::string>();
  }
};

}  // namespace talvick::pipelines::nodes::ai
