/*
 * Checks the review from raw model text to final JSON. The first two tests feed strings straight
 * to the tidying and reading functions; the last runs kill_check against a fake Ollama server with
 * scripted replies, and looks at both the request that was sent and the queue afterwards.
 */
#include "actions/kill_check.h"

#include <gtest/gtest.h>

#include "actions/kill.h"
#include "ai/settings.h"
#include "core/http.h"
#include "core/runtime.h"
#include "tests/support/fake_ollama.h"

namespace talvick::actions {
namespace {

// The cases show that a control is removed without leaving a space, that é survives while the
// two-byte control U+0085 goes, and that 500 letters are cut to 400.
TEST(ReviewText, ControlsDroppedCutAndTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"  line\nbreak\tand\x7f" "del  ", "linebreakanddel"},
      {"caf\xc3\xa9 \xc2\x85x", "caf\xc3\xa9 x"},  // U+0085 is a control
      {std::string(500, 'a'), std::string(400, 'a')},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tidy_review_text(in), out);
  EXPECT_EQ(kill_check_instructions().find("{startup_places}"), std::string::npos);
}

TEST(ReviewReading, ShapesAndTidying) {
  struct Case {
    std::string answer;
    bool usable;
  };
  // Only warning and restart are required. The refused cases lack one of them, repeat a key, have
  // text outside the JSON value or give a number for a string.
  const Case cases[] = {
      {"\n  {\"warning\":\"w\",\"restart\":\"no\"}  \n", true},
      {R"(["w", [["n","y"]], "yes", "r", ["s"]])", true},
      {R"({"restart":"no"})", false},
      {R"({"warning":"w"})", false},
      {R"({"warning":"w","warning":"x","restart":"no"})", false},
      {R"(x{"warning":"w","restart":"no"})", false},
      {R"({"warning":"w","restart":"no"} x)", false},
      {R"({"warning":1,"restart":"no"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_review(c.answer).has_value(), c.usable) << c.answer;

  auto r = read_review(R"({"warning":"Unsaved work\nis lost","restart":" Yes ","restartWhy":"Why?",
    "dependents":[{"name":"a"},{"name":"  "},{"name":"c","why":"w"},{"name":"d"},{"name":"e"},{"name":"f"},{"name":"g"},{"name":"h"}],
    "preventSteps":["Turn off its Start at login setting","Tell TALVICK","see restartsWhenItExits",""],
    "model":"invented"})");
  ASSERT_TRUE(r);
  tidy_review(*r, "qwen3:8b");
  EXPECT_EQ(r->warning, "Unsaved workis lost.");
  EXPECT_EQ(r->restart, "maybe");  // " Yes " is not "yes"
  EXPECT_EQ(r->restart_why, "Why?");
  // Of eight dependents the blank one is dropped first, which leaves seven; the cap of six then
  // cuts h, so g is the last.
  ASSERT_EQ(r->dependents.size(), 6u);
  EXPECT_EQ(r->dependents[1].name, "c");
  EXPECT_EQ(r->dependents[5].name, "g");
  // One of four steps is left: the others name the app in capitals, quote a facts key or are
  // empty.
  EXPECT_EQ(r->prevent_steps, std::vector<std::string>{"Turn off its Start at login setting"});
  EXPECT_EQ(r->model, "qwen3:8b");
  // dependents and restartWhy are absent here, which reading accepts; the step "x" goes because
  // restart is "no".
  auto no = read_review(R"({"warning":"","restart":" no ","preventSteps":["x"]})");
  tidy_review(*no, "m");
  EXPECT_EQ(no->restart, "no");
  EXPECT_TRUE(no->prevent_steps.empty());
  EXPECT_EQ(no->warning, "");
  EXPECT_EQ(review_json(*no).dump(),
            R"({"warning":"","dependents":[],"restart":"no","restartWhy":"","preventSteps":[],"model":"m"})");
}

TEST(KillCheck, AsksTheLocalModelThroughTheQueue) {
  core::Runtime runtime{2, 2};
  auto client = std::make_shared<core::HttpClient>(runtime);
  test::FakeOllama fake;
  test::FakeOllama::Model model;
  model.name = "qwen3:8b";
  fake.add_model(model);
  // The two scripted replies serve the first two calls in order. The third call names an unknown
  // plan and fails before it reaches the model.
  fake.chat_script.push_back(R"({"warning":"Open files in it close without saving","dependents":[],"restart":"no","restartWhy":"Nothing restarts it","preventSteps":[]})");
  fake.chat_script.push_back("not json");
  ai::AiSettings settings;
  settings.ollama_url = fake.base();
  settings.model = "qwen3:8b";
  auto ai = std::make_shared<ai::Ai>(settings, std::nullopt);
  ai->ollama_client = client;

  core::ManualClock clock;
  Actions actions(clock);
  {
    // The plan is put in the table by hand, so no real process is needed. The block releases the
    // lock before kill_check takes it again.
    auto lock = lock_kill_plans(actions);
    KillPlan plan;
    plan.id = "k1";
    plan.created_ms = clock.monotonic_ms();
    plan.facts = core::Json{{"kill", "Editor"}, {"endsProcesses", core::Json::array()}};
    actions.kill_plans().plans["k1"] = plan;
  }
  auto review = runtime.block_on(kill_check(actions, ai, "k1"));
  ASSERT_TRUE(review) << review.error().message;
  EXPECT_EQ((*review)["warning"], "Open files in it close without saving.");
  EXPECT_EQ((*review)["model"], "qwen3:8b");
  auto bodies = fake.bodies("/api/chat");
  ASSERT_EQ(bodies.size(), 1u);
  // The facts' keys come out sorted, so endsProcesses precedes kill although the plan was built
  // the other way round.
  EXPECT_EQ(bodies[0]["messages"][1]["content"], R"({"endsProcesses":[],"kill":"Editor"})");
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");
  EXPECT_EQ(bodies[0]["format"]["required"][0], "warning");

  auto unusable = runtime.block_on(kill_check(actions, ai, "k1"));
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(unusable.error().message.starts_with("the model's answer wasn't usable: ")) << unusable.error().message;
  EXPECT_EQ(runtime.block_on(kill_check(actions, ai, "k-gone")).error().message,
            "This is out of date. Close it and try again.");
  EXPECT_TRUE(ai->queue->view().you.empty());  // the slot was given back each time
}

}  // namespace
}  // namespace talvick::actions
