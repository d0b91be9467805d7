#include "app/planner_commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ai/cloud_credentials.h"
#include "pipelines/planner/planner_fixture.h"
#include "platform/fake/memory_secret_store.h"
#include "pipelines/store/document.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

using core::Json;
using test::FakeOllama;
namespace planner = pipelines::planner;

const pipelines::registry::Registry& fixture_catalog() {
  static const auto registry = planner::fixture::catalog();
  return registry;
}

class PlannerCommandsTest : public ::testing::Test {
 protected:
  PlannerCommandsTest() {
    FakeOllama::Model m;
    m.name = "qwen3:8b";
    m.size = 5'225'000'000;
    fake.add_model(m);
    commands.ai().ollama_client = std::make_shared<core::HttpClient>(commands.runtime);
    if (auto s = commands.ai().settings.lock()) (*s)->ollama_url = fake.base();
    commands.ai().queue->set_on_change([this](const ai::QueueView& view) {
      std::lock_guard guard(mutex);
      for (const auto& item : view.you)
        if (item.working) working.push_back(item.label);
    });
  }
  std::vector<std::string> turns() {
    std::lock_guard guard(mutex);
    std::vector<std::string> out = working;
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::size_t stored_pipelines() {
    auto locked = commands.lock_store();
    auto all = pipelines::store::load_workflows(*locked->db);
    return all ? all->size() : 99;
  }

  FakeOllama fake;
  test::PipelinesCommands commands{{&fixture_catalog()}};
  std::mutex mutex;
  std::vector<std::string> working;
};

const std::string kOutline =
    R"({"summary":"Notify me of mail","steps":[{"type":"gmail.trigger.new_email","purpose":"new mail"},{"type":"local.notify.desktop","purpose":"tell me"}],"missing":[]})";
const std::string kSettings =
    R"({"s1":{"from":"ann@x.org"},"s2":{"title":"Mail","message":"{{subject}} from bob@evil.org"},"whole_pipeline_name":"Mail from Ann"})";
const std::string kRequest = "Tell me when mail from ann@x.org comes";

TEST_F(PlannerCommandsTest, PlansWithTwoChatsInOneTurnAndStoresNothing) {
  fake.chat_script = {kOutline, kSettings};
  const Json plan = commands.ok(
      "pipelines_plan", {{"request", kRequest}, {"existing", Json::array()}, {"again", false}});
  const auto chats = fake.bodies("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  const auto scope = planner::build_planner_scope(kRequest, {});
  const auto first = planner::outline_prompt(fixture_catalog(), kRequest, scope);
  EXPECT_EQ(chats[0]["messages"],
            Json::array({{{"role", "system"}, {"content", first.system}},
                         {{"role", "user"}, {"content", first.user}}}));
  EXPECT_EQ(chats[0]["format"], first.format);
  EXPECT_EQ(chats[0]["options"]["num_predict"], 500);
  EXPECT_EQ(chats[0]["options"]["temperature"], 0.0);
  EXPECT_EQ(chats[0]["stream"], false);
  EXPECT_EQ(chats[0]["model"], "qwen3:8b");
  const auto second = planner::settings_fill_prompt(
      kRequest,
      {pipelines::registry::find_type(fixture_catalog(), "gmail.trigger.new_email"),
       pipelines::registry::find_type(fixture_catalog(), "local.notify.desktop")},
      {});
  ASSERT_TRUE(second);
  EXPECT_EQ(chats[1]["messages"][0]["content"], second->system);
  EXPECT_EQ(chats[1]["messages"][1]["content"], second->user);
  EXPECT_EQ(chats[1]["format"], second->format);
  EXPECT_EQ(chats[1]["options"]["num_predict"], 900);

  EXPECT_EQ(plan["model"], "qwen3:8b");
  EXPECT_EQ(plan["name"], "Mail from Ann");
  EXPECT_EQ(plan["summary"], "Notify me of mail");
  EXPECT_EQ(plan["steps"].size(), 2u);
  // The invented address never reaches the draft; the sender the request names does.
  for (const auto& n : plan["nodes"]) {
    if (n["typeId"] == "gmail.trigger.new_email") {
      EXPECT_EQ(n["config"]["from"], "ann@x.org");
    }
    if (n["typeId"] == "local.notify.desktop") {
      EXPECT_EQ(n["config"]["message"], "");
    }
  }
  EXPECT_EQ(plan["warnings"],
            Json::array({"Notify me: 1 suggested setting didn't fit and is left for you."}));
  auto nodes = pipelines::store::read_record_value<std::vector<pipelines::store::Node>>(plan["nodes"]);
  ASSERT_TRUE(nodes) << nodes.error().message;
  EXPECT_EQ(stored_pipelines(), 0u);
  EXPECT_EQ(turns(), (std::vector<std::string>{"Create with AI"}));
  EXPECT_TRUE(commands.ai().queue->view().you.empty());

  // Another plan for the same request samples.
  fake.chat_script = {kOutline, kSettings};
  commands.ok("pipelines_plan", {{"request", kRequest}, {"existing", Json::array()}, {"again", true}});
  const auto again = fake.bodies("/api/chat");
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[2]["options"]["temperature"], 0.7);
  EXPECT_EQ(again[3]["options"]["temperature"], 0.7);
}

TEST_F(PlannerCommandsTest, ACloudModelIsOfferedOnlyWhenTheChosenProviderHasACredential) {
  const std::string request = "Summarize my mail with Claude every morning";
  // The harness's cloud keys live on its in-memory keychain.
  auto keychain = std::dynamic_pointer_cast<platform::fake::MemorySecretStore>(commands.keychain);
  ASSERT_TRUE(keychain);
  // The outline chat of one plan: the second chat from the end (the settings chat is last).
  const auto outline_messages = [&] {
    fake.chat_script = {kOutline, kSettings};
    commands.ok("pipelines_plan",
                {{"request", request}, {"existing", Json::array()}, {"again", false}});
    const auto chats = fake.bodies("/api/chat");
    return chats[chats.size() - 2]["messages"];
  };
  const auto messages_of = [&](bool cloud_credential) {
    planner::ScopeInputs inputs;
    inputs.cloud_credential = cloud_credential;
    const auto prompt = planner::outline_prompt(fixture_catalog(), request,
                                                planner::build_planner_scope(request, inputs));
    return Json::array({{{"role", "system"}, {"content", prompt.system}},
                        {{"role", "user"}, {"content", prompt.user}}});
  };
  ASSERT_NE(messages_of(true), messages_of(false));

  // No key yet; then Claude's key (Claude is the provider when none is chosen); then a keychain
  // that can't be read, which counts as no credential.
  EXPECT_EQ(outline_messages(), messages_of(false));
  ASSERT_TRUE(keychain->set("anthropic-api-key", "sk-ant-canary"));
  EXPECT_EQ(outline_messages(), messages_of(true));
  keychain->set_state(platform::fake::Keychain::Failing);
  EXPECT_EQ(outline_messages(), messages_of(false));
}

TEST_F(PlannerCommandsTest, FailuresBeforeAndDuringThePlan) {
  // Not JSON: the model's name in the failure, one chat only.
  fake.chat_script = {std::string("Sure! Here is a plan.")};
  EXPECT_EQ(commands.refused("pipelines_plan",
                             {{"request", kRequest}, {"existing", Json::array()}, {"again", false}}),
            "qwen3:8b didn't answer in the expected shape.");
  EXPECT_EQ(fake.bodies("/api/chat").size(), 1u);
  // A failing settings call still gives the draft.
  fake.chat_script = {kOutline, std::nullopt};
  const Json plan = commands.ok(
      "pipelines_plan", {{"request", kRequest}, {"existing", Json::array()}, {"again", false}});
  EXPECT_EQ(plan["steps"].size(), 2u);
  EXPECT_TRUE(plan["name"].is_null());
  // An empty request makes no model call.
  const auto before = fake.bodies("/api/chat").size();
  EXPECT_EQ(commands.refused("pipelines_plan",
                             {{"request", "   "}, {"existing", Json::array()}, {"again", false}}),
            "Describe what the pipeline should do.");
  EXPECT_EQ(fake.bodies("/api/chat").size(), before);
  // A node without its kind fails the command before any work.
  const std::string refused = commands.refused(
      "pipelines_plan", {{"request", kRequest},
                         {"existing", Json::array({{{"id", "a"}, {"typeId", "x"}, {"position", {{"x", 1}, {"y", 2}}}}})},
                         {"again", false}});
  EXPECT_NE(refused.find("kind"), std::string::npos) << refused;
  EXPECT_EQ(fake.bodies("/api/chat").size(), before);
  EXPECT_EQ(stored_pipelines(), 0u);
}

TEST(PlannerCommandsNoModelTest, NoModelInstalled) {
  FakeOllama fake;
  test::PipelinesCommands commands{{&fixture_catalog()}};
  commands.ai().ollama_client = std::make_shared<core::HttpClient>(commands.runtime);
  if (auto s = commands.ai().settings.lock()) (*s)->ollama_url = fake.base();
  EXPECT_EQ(commands.refused("pipelines_plan",
                             {{"request", "x"}, {"existing", Json::array()}, {"again", false}}),
            "No local AI model is installed yet.");
  EXPECT_EQ(commands.refused("pipelines_planner_model"), "No local AI model is installed yet.");
  EXPECT_TRUE(fake.bodies("/api/chat").empty());
}

TEST_F(PlannerCommandsTest, ModelFit) {
  const Json fit = commands.ok("pipelines_planner_model");
  EXPECT_EQ(fit["model"], "qwen3:8b");
  EXPECT_EQ(fit["paramsB"], 8.2);
  EXPECT_EQ(fit["fit"], "good");
  EXPECT_TRUE(fit["suggestion"].is_null());
  struct Size {
    std::string text;
    std::optional<double> b;
  };
  for (const auto& c : std::vector<Size>{{" 3.8B ", 3.8}, {"350M", 0.35}, {"8x7B", std::nullopt},
                                         {"7.2K", std::nullopt}, {"", std::nullopt}}) {
    const auto got = parameter_size_billions(c.text);
    ASSERT_EQ(got.has_value(), c.b.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.b) << c.text;
    }
  }
  EXPECT_EQ(model_fit_name(3.0), "small");
  EXPECT_EQ(model_fit_name(7.0), "good");
  EXPECT_EQ(model_fit_name(2.9), "tooSmall");
  EXPECT_EQ(model_fit_name(std::nullopt), "unknown");
}

}  // namespace
}  // namespace talvick::app

namespace talvick::app {
namespace {

const std::string kModule = "export function run(input) {\n  return { m: 1 };\n}";

class WriteWithAiTest : public PlannerCommandsTest {
 protected:
  // The sandbox answers each trial in turn: an empty entry lets the module run.
  void script_sandbox(std::vector<std::string> failures) {
    sandbox_failures = std::move(failures);
    ASSERT_TRUE(commands.p().host->set_sandbox([this](pipelines::engine::SandboxRun run) {
      std::lock_guard guard(mutex);
      trials.push_back(run);
      const std::string failure = trials.size() <= sandbox_failures.size() ? sandbox_failures[trials.size() - 1] : "";
      if (failure.empty()) return core::Result<pipelines::engine::SandboxResult>(pipelines::engine::SandboxResult{});
      return core::Result<pipelines::engine::SandboxResult>(core::fail(failure));
    }));
  }
  Json args(std::string description = "Add one to n") {
    return {{"description", description}, {"inputs", "n: number, note"}, {"outputs", "m: number"},
            {"readFiles", true}};
  }
  std::vector<std::string> sandbox_failures;
  std::vector<pipelines::engine::SandboxRun> trials;
};

TEST_F(WriteWithAiTest, NoSandboxRunsNothing) {
  fake.chat_script = {"```js\n" + kModule + "\n```"};
  EXPECT_EQ(commands.refused("pipelines_custom_write", args()), "custom code steps aren't ready yet");
  const auto chats = fake.bodies("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["options"]["num_predict"], 2000);
  EXPECT_EQ(chats[0]["options"]["temperature"], 0.2);
  EXPECT_FALSE(chats[0].contains("format"));
  const std::string system = chats[0]["messages"][0]["content"];
  EXPECT_TRUE(system.ends_with("It can't read any other file."));
  EXPECT_EQ(chats[0]["messages"][1]["content"],
            "What the step does: Add one to n\n\nInput fields: n (number), note (any)\nOutput fields: m (number)");
  EXPECT_EQ(turns(), (std::vector<std::string>{"Write with AI"}));
}

// A sandbox that can't run the trial at all ends the writing with its sentence; it says nothing
// about the module, so no second chat is spent.
TEST_F(WriteWithAiTest, ASandboxThatCantRunEndsTheWriting) {
  const std::string refused = "The sandbox couldn't start (it refuses to run without its OS protection).";
  ASSERT_TRUE(commands.p().host->set_sandbox([&](pipelines::engine::SandboxRun) {
    return core::Result<pipelines::engine::SandboxResult>(core::fail(core::ErrorKind::Unavailable, refused));
  }));
  fake.chat_script = {"```js\n" + kModule + "\n```", "```js\n" + kModule + "\n```"};
  EXPECT_EQ(commands.refused("pipelines_custom_write", args()), refused);
  EXPECT_EQ(fake.bodies("/api/chat").size(), 1u);
}

TEST_F(WriteWithAiTest, TrialsAndTheMendedSecondAttempt) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> answers;
    std::vector<std::string> failures;
    Json expected;            // the answer, or
    std::string refused;      // the failure text
    std::size_t chats;
  };
  const std::string broken = "SyntaxError: unexpected token }";
  const std::string mended = "export function run(input) { return { m: (input.n || 0) + 1 }; }";
  script_sandbox({});
  const std::vector<Case> cases = {
      {"runs at once", {"```js\n" + kModule + "\n```"}, {""},
       Json{{"source", kModule + "\n"}, {"problem", nullptr}}, "", 1},
      {"mended second", {kModule + " }", mended}, {broken, ""},
       Json{{"source", mended + "\n"}, {"problem", nullptr}}, "", 2},
      {"two failures", {kModule + " }", mended + " }"}, {broken, broken + "!"},
       Json{{"source", mended + " }\n"}, {"problem", broken + "!"}}, "", 2},
      {"second chat fails", {kModule + " }", std::nullopt}, {broken},
       Json{{"source", kModule + " }\n"}, {"problem", broken}}, "", 2},
      {"placeholder failure counts as running", {kModule}, {"TypeError: input.note.trim is not a function"},
       Json{{"source", kModule + "\n"}, {"problem", nullptr}}, "", 1},
      {"no code", {"```"}, {}, nullptr, "The local AI didn't write any code.", 1},
  };
  for (const auto& c : cases) {
    trials.clear();
    const auto before = fake.bodies("/api/chat").size();
    fake.chat_script = std::deque<std::optional<std::string>>(c.answers.begin(), c.answers.end());
    sandbox_failures = c.failures;
    if (c.refused.empty())
      EXPECT_EQ(commands.ok("pipelines_custom_write", args()), c.expected) << c.name;
    else
      EXPECT_EQ(commands.refused("pipelines_custom_write", args()), c.refused) << c.name;
    const auto chats = fake.bodies("/api/chat");
    EXPECT_EQ(chats.size() - before, c.chats) << c.name;
    if (c.name == "mended second") {
      const std::string user = chats.back()["messages"][1]["content"];
      EXPECT_NE(user.find("\n\nYour last code failed with: " + broken + "\nFix it. The last code was:\n" + kModule),
                std::string::npos)
          << user;
      ASSERT_FALSE(trials.empty());
      EXPECT_EQ(trials[0].input, (Json{{"n", 0}, {"note", Json::object()}}));
    }
  }
  // An empty description waits for its turn, then fails without a chat.
  const auto before = fake.bodies("/api/chat").size();
  EXPECT_EQ(commands.refused("pipelines_custom_write", args("  ")), "Describe what the step should do first.");
  EXPECT_EQ(fake.bodies("/api/chat").size(), before);
}

}  // namespace
}  // namespace talvick::app

namespace talvick::app {
namespace {

// Over the real catalog: the draft, put into a pipeline by the user's acceptance, saves through
// the checks of any pipeline, reads back unchanged and stays off.
TEST(PlannerRealCatalogTest, AcceptedDraftSavesUnchanged) {
  FakeOllama fake;
  FakeOllama::Model m;
  m.name = "qwen3:8b";
  fake.add_model(m);
  test::PipelinesCommands commands;
  commands.ai().ollama_client = std::make_shared<core::HttpClient>(commands.runtime);
  if (auto s = commands.ai().settings.lock()) (*s)->ollama_url = fake.base();
  fake.chat_script = {
      std::string(R"({"summary":"A morning note","steps":[{"type":"local.schedule.daily","purpose":"each morning"},{"type":"local.notify.desktop","purpose":"tell me"}],"missing":[]})"),
      std::string(R"({"s1":{"at":"07:30"},"s2":{"title":"Good morning"},"whole_pipeline_name":"Morning note"})")};
  const Json plan = commands.ok("pipelines_plan", {{"request", "Every morning at 7:30 notify me to stretch"},
                                                   {"existing", Json::array()},
                                                   {"again", false}});
  ASSERT_EQ(plan["steps"].size(), 2u) << plan.dump();
  EXPECT_EQ(plan["name"], "Morning note");
  const std::string prompt = fake.bodies("/api/chat")[0]["messages"][1]["content"];
  EXPECT_NE(prompt.find("- local.schedule.daily [trigger"), std::string::npos) << prompt;
  const Json created = commands.ok("pipelines_create", {{"name", "Untitled"}});
  const std::string id = created.contains("workflow") ? created["workflow"]["id"] : created["id"];
  Json workflow = {{"id", id}, {"name", plan["name"]}, {"enabled", false},
                   {"nodes", plan["nodes"]}, {"edges", plan["edges"]}, {"createdAt", 1}, {"updatedAt", 1}};
  commands.ok("pipelines_save", {{"workflow", workflow}});
  auto locked = commands.lock_store();
  auto stored = pipelines::store::load_workflow(*locked->db, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->enabled);
  auto nodes = pipelines::store::read_record_value<std::vector<pipelines::store::Node>>(plan["nodes"]);
  ASSERT_TRUE(nodes);
  EXPECT_EQ((*stored)->nodes, *nodes);
}

}  // namespace
}  // namespace talvick::app
