#include "app/planner_commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pipelines/planner/planner_fixture.h"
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
    if (n["typeId"] == "gmail.trigger.new_email") EXPECT_EQ(n["config"]["from"], "ann@x.org");
    if (n["typeId"] == "local.notify.desktop") EXPECT_EQ(n["config"]["message"], "");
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
    if (got) EXPECT_DOUBLE_EQ(*got, *c.b) << c.text;
  }
  EXPECT_EQ(model_fit_name(3.0), "small");
  EXPECT_EQ(model_fit_name(7.0), "good");
  EXPECT_EQ(model_fit_name(2.9), "tooSmall");
  EXPECT_EQ(model_fit_name(std::nullopt), "unknown");
}

}  // namespace
}  // namespace talvick::app
