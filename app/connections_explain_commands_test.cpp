// "Explain this connection" through the commands, answered by the fake Ollama.
#include "app/connections_explain_commands.h"

#include <gtest/gtest.h>

#include "ai/ai.h"
#include "connections/connections.h"
#include "monitor/sampler.h"
#include "tests/support/app_commands.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/temp_dir.h"

namespace talvick::app {
namespace {

using core::Json;
using test::FakeOllama;

// Puts one app with one remote address into the states the commands look up, so prepare can find
// it by appId and ip, and send talks to the fake server instead of a real model. The states are
// shared pointers, so a test that stores another snapshot in `latest` changes what the commands
// see. Members are destroyed in reverse order, which keeps `fake` and `dir` alive until `commands`
// is gone.
class ExplainCommandsTest : public ::testing::Test {
 protected:
  ExplainCommandsTest() {
    FakeOllama::Model m;
    m.name = "qwen3:8b";
    m.size = 5'225'000'000;
    fake.add_model(m);
    ai::AiSettings s;
    s.ollama_url = fake.base();
    ai_state = std::make_shared<ai::Ai>(s, dir.path() / "settings.json");
    ai_state->ollama_client = std::make_shared<core::HttpClient>(commands.runtime);
    commands.states.manage(ai_state);
    commands.states.manage(latest);
    commands.states.manage(connections);

    auto snap = std::make_shared<monitor::Snapshot>();
    monitor::AppUsage app;
    app.id = "netsvc_traffic";
    app.name = "netsvc_traffic";
    snap->apps = {app};
    monitor::RemoteEndpoint r;
    r.ip = "198.51.100.20";
    r.endpoints = {"TCP 443"};
    r.bytes_in = 700'000;
    r.bytes_out = 3'000'000;
    r.connections = 1;
    r.processes = {"/usr/bin/netsvc_traffic"};
    monitor::AppConnections entry;
    entry.remotes = {r};
    // The app list and the connection map are separate and are joined by this key: it has to be
    // the same text as app.id, which the tests pass as appId.
    snap->connections["netsvc_traffic"] = entry;
    latest->store(snap);
  }

  test::TempDir dir;
  FakeOllama fake;
  test::AppCommands commands;
  std::shared_ptr<ai::Ai> ai_state;
  std::shared_ptr<monitor::LatestSnapshot> latest = std::make_shared<monitor::LatestSnapshot>();
  std::shared_ptr<connections::Connections> connections =
      std::make_shared<connections::Connections>();
};

TEST_F(ExplainCommandsTest, ThePreviewedMessagesGoToTheLocalModelOnce) {
  const Json prepared =
      commands.ok("connections_explain_prepare", {{"appId", "netsvc_traffic"}, {"ip", "198.51.100.20"}});
  const std::string id = prepared["id"];
  ASSERT_EQ(prepared["messages"].size(), 2u);
  const std::string user = prepared["messages"][1]["content"];
  // Sizes reach the model in decimal units: the fixture's 3'000'000 bytes out read as 3 MB, where
  // units of 1024 would give about 2.9.
  EXPECT_NE(user.find("\"sent_so_far\": \"3 MB\""), std::string::npos) << user;

  fake.chat_script = {std::string(
      R"({"who":"An example network","why":"A test of byte counts.","verdict":"expected"})")};
  const Json answer = commands.ok("connections_explain_send", {{"id", id}});
  EXPECT_EQ(answer, (Json{{"who", "An example network"}, {"why", "A test of byte counts."},
                          {"verdict", "expected"}, {"note", nullptr}, {"model", "qwen3:8b"}}));
  auto chats = fake.bodies("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["model"], "qwen3:8b");
  // The whole message list is compared, so any change made between the preview and the request
  // fails here.
  EXPECT_EQ(chats[0]["messages"], prepared["messages"]);
  EXPECT_EQ(chats[0]["format"]["required"], (Json{"who", "why", "verdict"}));
  EXPECT_EQ(chats[0]["options"]["temperature"], 0.2);

  // A send uses the preview up. The second one is refused by its id, and the request count below
  // stays at 1, so the model was not asked again.
  EXPECT_EQ(commands.refused("connections_explain_send", {{"id", id}}),
            "this preview expired; ask again");
  EXPECT_EQ(fake.bodies("/api/chat").size(), 1u);
}

TEST_F(ExplainCommandsTest, WhatCanGoWrong) {
  EXPECT_EQ(commands.refused("connections_explain_prepare", {{"appId", "gone"}, {"ip", "198.51.100.20"}}),
            "the app isn't running any more");
  EXPECT_EQ(commands.refused("connections_explain_prepare",
                             {{"appId", "netsvc_traffic"}, {"ip", "192.0.2.1"}}),
            "that connection isn't listed any more");
  // Discarding an id that was never handed out is not an error, so a caller needn't know whether
  // its preview still exists.
  EXPECT_EQ(commands.ok("connections_explain_discard", {{"id", "nobody"}}), Json(nullptr));

  const std::string id = commands.ok("connections_explain_prepare",
                                     {{"appId", "netsvc_traffic"}, {"ip", "198.51.100.20"}})["id"];
  // Prose instead of the JSON object the format asks for. Only the start of the refusal is
  // compared, as the rest depends on the reason.
  fake.chat_script = {std::string("Sure! Here you go.")};
  EXPECT_TRUE(commands.refused("connections_explain_send", {{"id", id}})
                  .starts_with("the model's answer wasn't usable: "));

  const std::string dropped = commands.ok("connections_explain_prepare",
                                          {{"appId", "netsvc_traffic"}, {"ip", "198.51.100.20"}})["id"];
  EXPECT_EQ(commands.ok("connections_explain_discard", {{"id", dropped}}), Json(nullptr));
  EXPECT_EQ(commands.refused("connections_explain_send", {{"id", dropped}}),
            "this preview expired; ask again");

  // Kept for last, because every earlier step needs the fixture's snapshot.
  latest->store(nullptr);
  EXPECT_EQ(commands.refused("connections_explain_prepare",
                             {{"appId", "netsvc_traffic"}, {"ip", "198.51.100.20"}}),
            "no sample yet");
}

}  // namespace
}  // namespace talvick::app
