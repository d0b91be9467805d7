// The model poller against the project's Ollama stand-in on loopback: what each pass writes into
// the usage record, the pace it asks at, and the latest-answer record.
#include <gtest/gtest.h>

#include "ai/ai.h"
#include "ai/ollama_client.h"
#include "ai/ollama_runtime.h"
#include "core/runtime.h"
#include "core/time.h"
#include "monitor/hardware.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/loopback_socket.h"

namespace talvick::ai {
namespace {

using namespace std::chrono_literals;
using test::FakeOllama;
using test::HttpReply;

class ModelPollerTest : public ::testing::Test {
 protected:
  ModelPollerTest() { point_at("http://127.0.0.1:" + std::to_string(port)); }

  void point_at(const std::string& base) {
    AiSettings s;
    s.ollama_url = base;
    host.ai = std::make_shared<Ai>(s, std::nullopt);
    host.ai->ollama_client = std::make_shared<core::HttpClient>(runtime);
    host.runtime = &runtime;
  }
  void set_offline(bool on) {
    auto settings = host.ai->settings.lock();
    ASSERT_TRUE(settings);
    (*settings)->ollama_offline = on;
  }
  bool pass() { return runtime.block_on(poll_ollama_once(host, [this] { return probed; })); }
  OllamaUsage usage() {
    auto u = host.ai->usage->lock();
    return u ? **u : OllamaUsage{};
  }
  static std::vector<std::string> names(const OllamaUsage& u) {
    std::vector<std::string> out;
    for (const auto& m : u.models) out.push_back(m.name);
    return out;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  unsigned short port = test::free_port();
  core::Runtime runtime{2, 2};
  AiHost host;
  const monitor::HardwareInfo* probed = nullptr;
};

TEST(ModelPollerPace, FiveSecondsWhileReachableElseFifteen) {
  EXPECT_EQ(model_poll_pause(true), 5s);
  EXPECT_EQ(model_poll_pause(false), 15s);
}

// Not running at start: not reachable, not busy, no models, and the slow pace; once Ollama
// answers, the next pass fills the list in Ollama's order and the pace becomes the quick one.
TEST_F(ModelPollerTest, OllamaStartingLaterFillsTheRecordOnTheNextPass) {
  record_last_answer("http://elsewhere:11434");
  EXPECT_FALSE(pass());
  OllamaUsage u = usage();
  EXPECT_FALSE(u.reachable);
  EXPECT_FALSE(u.busy);
  EXPECT_TRUE(u.models.empty());
  EXPECT_FALSE(last_answer_for(base()));

  FakeOllama fake("127.0.0.1", port);
  fake.add_model({.name = "qwen3:8b", .size = 5'000'000});
  fake.add_model({.name = "llama3.2:3b", .size = 2'000'000});
  fake.load("llama3.2:3b", 2'000'000, 1'000'000);
  fake.load("qwen3:8b", 5'000'000, 5'000'000);
  EXPECT_TRUE(pass());
  u = usage();
  EXPECT_TRUE(u.reachable);
  EXPECT_FALSE(u.busy);
  EXPECT_EQ(names(u), (std::vector<std::string>{"llama3.2:3b", "qwen3:8b"}));
  EXPECT_EQ(u.models[0].size_vram, 1'000'000u);
  EXPECT_TRUE(last_answer_for(base()));
}

// No answer within the limit after two models were loaded: the list stays, the record says
// reachable and busy, and the pace stays quick. Any other failure empties the list.
TEST_F(ModelPollerTest, ABusyOllamaKeepsTheListAnotherFailureEmptiesIt) {
  FakeOllama fake("127.0.0.1", port);
  fake.add_model({.name = "a:1b"});
  fake.add_model({.name = "b:1b"});
  fake.load("a:1b", 1, 1);
  fake.load("b:1b", 1, 1);
  ASSERT_TRUE(pass());
  ASSERT_EQ(names(usage()).size(), 2u);

  HttpReply slow = FakeOllama::json_reply({{"models", nlohmann::json::array()}});
  slow.delay = 5s;
  fake.override_path("/api/ps", slow);
  EXPECT_TRUE(pass());
  OllamaUsage u = usage();
  EXPECT_TRUE(u.reachable);
  EXPECT_TRUE(u.busy);
  EXPECT_EQ(names(u), (std::vector<std::string>{"a:1b", "b:1b"}));

  fake.override_path("/api/ps", FakeOllama::json_reply({{"error", "out of memory"}}, 500));
  EXPECT_FALSE(pass());
  u = usage();
  EXPECT_FALSE(u.reachable);
  EXPECT_FALSE(u.busy);
  EXPECT_TRUE(u.models.empty());
}

// An empty list is an answer: reachable, no models, and the latest-answer time moves on.
TEST_F(ModelPollerTest, AnEmptyListIsAnAnswer) {
  FakeOllama fake("127.0.0.1", port);
  record_last_answer("http://elsewhere:11434");
  ASSERT_FALSE(last_answer_for(base()));
  const auto before = static_cast<std::uint64_t>(core::now_ms());
  EXPECT_TRUE(pass());
  OllamaUsage u = usage();
  EXPECT_TRUE(u.reachable);
  EXPECT_FALSE(u.busy);
  EXPECT_TRUE(u.models.empty());
  auto at = last_answer_for(base());
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before);
  // The record holds the latest answer only, whichever address gave it.
  EXPECT_FALSE(last_answer_for("http://elsewhere:11434"));
}

// "unifiedMemory" is no until the hardware probe has finished, then the probe's value; the
// offline switch is copied in every pass, also while Ollama still answers with its list.
TEST_F(ModelPollerTest, HardwareAndOfflineAreCopiedInEveryPass) {
  FakeOllama fake("127.0.0.1", port);
  fake.add_model({.name = "a:1b"});
  fake.load("a:1b", 1, 1);
  ASSERT_TRUE(pass());
  EXPECT_FALSE(usage().unified_memory);
  EXPECT_FALSE(usage().offline);

  monitor::HardwareInfo unified;
  unified.unified_memory = true;
  probed = &unified;
  set_offline(true);
  ASSERT_TRUE(pass());
  OllamaUsage u = usage();
  EXPECT_TRUE(u.unified_memory);
  EXPECT_TRUE(u.offline);
  EXPECT_TRUE(u.reachable);
  EXPECT_EQ(names(u), (std::vector<std::string>{"a:1b"}));
  // The poller asks Ollama whatever the switch says.
  const auto asked = fake.requests().size();
  ASSERT_TRUE(pass());
  EXPECT_EQ(fake.requests().size(), asked + 1);

  set_offline(false);
  ASSERT_TRUE(pass());
  EXPECT_FALSE(usage().offline);
}

// A broken usage lock changes nothing and puts the poller on the slow pace.
TEST_F(ModelPollerTest, ABrokenRecordLockChangesNothing) {
  FakeOllama fake("127.0.0.1", port);
  fake.add_model({.name = "a:1b"});
  fake.load("a:1b", 1, 1);
  host.ai->usage->poison();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(last_answer_for(base()));
}

// The spawned poller makes its first pass at once.
TEST_F(ModelPollerTest, TheSpawnedPollerAsksAtOnce) {
  FakeOllama fake("127.0.0.1", port);
  fake.add_model({.name = "a:1b"});
  fake.load("a:1b", 1, 1);
  spawn_model_poller(host);
  ASSERT_TRUE(test::eventually([&] { return usage().reachable; }));
  EXPECT_EQ(names(usage()), (std::vector<std::string>{"a:1b"}));
  EXPECT_EQ(fake.bodies("/api/ps").size(), 1u);
}

}  // namespace
}  // namespace talvick::ai
