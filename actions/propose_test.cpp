/*
 * Tests the way from a model's raw answer to the cards a person sees. The first test hands answer
 * texts straight to `select_picks` with a fixed candidate map, so it needs no server or runtime.
 * The second runs `actions_propose` against a fake Ollama with a scripted reply, then reads back
 * the request the fake received to check what the model was told.
 */
#include "actions/propose.h"

#include <gtest/gtest.h>

#include "ai/settings.h"
#include "core/http.h"
#include "core/runtime.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::actions {
namespace {

TEST(SelectPicks, AtMostThreeKnownTargetsOnceEach) {
  std::map<std::string, ActionTarget> c = {{"quit:a", QuitApp{"a", "a"}}, {"quit:b", QuitApp{"b", "b"}},
                                           {"quit:c", QuitApp{"c", "c"}}, {"quit:d", QuitApp{"d", "d"}}};
  struct Case {
    std::string answer;
    std::vector<std::string> apps;  // picked, in order
    // False means the whole answer is an error; an answer that is fine but picks nothing stays
    // usable with an empty list.
    bool usable = true;
  };
  // The unknown "quit:x" is dropped without using up one of the three places, so a, b and c are
  // kept and d is cut. Targets are trimmed before the lookup, which makes " quit:a " a duplicate,
  // but their case counts. A pick without a target, or text after the JSON, spoils the whole
  // answer.
  const Case cases[] = {
      {"{}", {}},
      {R"({"actions":[]})", {}},
      {R"({"actions":[{"target":"quit:x","reason":""},{"target":"quit:a"},{"target":"quit:b"},{"target":"quit:c"},{"target":"quit:d"}]})", {"a", "b", "c"}},
      {R"({"actions":[{"target":"quit:a","reason":"first"},{"target":" quit:a ","reason":"second"}]})", {"a"}},
      {R"({"actions":[{"target":"QUIT:A"}]})", {}},
      {R"([[["quit:b","r"]]])", {"b"}},
      {R"({"actions":[{"reason":"r"}]})", {}, false},
      {R"({"actions":[]} x)", {}, false},
  };
  for (const auto& c_ : cases) {
    auto picks = select_picks(c_.answer, c);
    ASSERT_EQ(picks.has_value(), c_.usable) << c_.answer;
    if (!picks) {
      EXPECT_TRUE(picks.error().message.starts_with("unusable answer: "));
      continue;
    }
    std::vector<std::string> apps;
    for (const auto& p : *picks) apps.push_back(std::get<QuitApp>(p.target).app_id);
    EXPECT_EQ(apps, c_.apps) << c_.answer;
  }
  // In the raw string `\n` is a JSON escape, so the newline exists only after parsing. The reason
  // is then 11 + 400 characters long and must come out at 300.
  auto one = select_picks(R"({"actions":[{"target":"quit:a","reason":"line\nbreak )" + std::string(400, 'x') + R"("}]})", c);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].reason.size(), 300u);
  EXPECT_EQ((*one)[0].reason.find('\n'), std::string::npos);
}

TEST(ActionsPropose, TheModelsPicksBecomeWaitingCards) {
  test::TempDir home;
  test::ScopedEnv env;
  // Keeps the autostart folders of the machine running the test out of reach.
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
  env.set("XDG_CONFIG_DIRS", (home.path() / "sys").string());
  core::Runtime runtime{2, 2};
  test::FakeOllama fake;
  test::FakeOllama::Model model;
  model.name = "qwen3:8b";
  fake.add_model(model);
  // The id is built from the app's name "Busy", not from its id "busy".
  fake.chat_script.push_back(R"({"actions":[{"target":"quit:Busy","reason":"It uses 90% of the CPU."}]})");
  ai::AiSettings settings;
  settings.ollama_url = fake.base();
  settings.model = "qwen3:8b";
  auto ai = std::make_shared<ai::Ai>(settings, std::nullopt);
  ai->ollama_client = std::make_shared<core::HttpClient>(runtime);
  Actions actions;
  monitor::AppUsage busy;
  busy.id = "busy";
  busy.name = "Busy";
  busy.cpu_percent = 90;
  busy.process_count = 1;
  monitor::ProcessInfo p;
  p.pid = 4242;
  p.name = "busy";
  p.exe = "/opt/busy/busy";
  busy.processes = {p};
  auto out = runtime.block_on(actions_propose(actions, ai, runtime, std::vector<monitor::AppUsage>{busy},
                                              {"Why is it " + std::string(5000, 'q'), "Busy is busy.", std::nullopt}));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ((*out)["proposals"].size(), 1u);
  EXPECT_EQ((*out)["proposals"][0]["title"], "Quit Busy");
  EXPECT_EQ((*out)["proposals"][0]["reason"], "It uses 90% of the CPU.");
  EXPECT_TRUE((*out)["note"].is_null());
  // The user message is itself JSON text inside the request's JSON, hence the second parse. The
  // question went in with 10 + 5000 characters and is sent cut to 2000.
  auto body = fake.bodies("/api/chat").at(0);
  auto user = core::Json::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(user["question"].get<std::string>().size(), 2000u);
  EXPECT_EQ(user["possibleActions"]["quitApp"][0]["id"], "quit:Busy");
  // The answer schema lists the candidate ids, so the model is asked to choose among them only.
  EXPECT_EQ(body["format"]["properties"]["actions"]["items"]["properties"]["target"]["enum"][0], "quit:Busy");
  EXPECT_EQ(runtime.block_on(actions_propose(actions, ai, runtime, std::nullopt, {"q", "a", "turn-1"})).error().message,
            "no sample yet");
}

}  // namespace
}  // namespace talvick::actions
