#include "pipelines/engine/test_node.h"

#include <gtest/gtest.h>

#include "pipelines/store/test_support.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using store::NodeKind;
using store::testing::make_node;
using Path = std::vector<std::string>;
using Answer = std::variant<Path, std::string>;

store::Workflow pipeline(std::vector<store::Node> nodes,
                         std::vector<std::pair<std::string, std::string>> wires) {
  store::Workflow w;
  w.nodes = std::move(nodes);
  int n = 0;
  for (auto& [from, to] : wires)
    w.edges.push_back({"e" + std::to_string(++n), from, "out", to, "in"});
  return w;
}

TEST(TestNode, CheckTestInput) {
  const auto trigger = [](std::string id) { return make_node(id, "t.trigger", NodeKind::Trigger); };
  const auto step = [](std::string id) { return make_node(id, "t.step", NodeKind::Action); };
  struct Case {
    const char* what;
    store::Workflow workflow;
    std::string node;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"branch from a trigger",
       pipeline({trigger("t"), step("a"), step("b")}, {{"t", "a"}, {"a", "b"}}), "b",
       Path{"t", "a", "b"}},
      {"the trigger itself", pipeline({trigger("t")}, {}), "t", Path{"t"}},
      {"first wire in edge order",
       pipeline({trigger("t"), trigger("u"), step("a")}, {{"u", "a"}, {"t", "a"}}), "a",
       Path{"u", "a"}},
      {"missing node", pipeline({step("a")}, {}), "gone", std::string(kTestNodeGone)},
      {"wire from a node that is gone", pipeline({step("a")}, {{"x", "a"}}), "a",
       std::string(kTestNodeGone)},
      {"no incoming wire", pipeline({step("a")}, {}), "a", std::string(kTestNeedsTrigger)},
      {"two below a step without inputs",
       pipeline({step("s"), step("a"), step("b")}, {{"s", "a"}, {"a", "b"}}), "b",
       std::string(kTestBranchWithoutTrigger)},
      {"cycle above the node",
       pipeline({step("a"), step("b"), step("c")}, {{"a", "b"}, {"b", "a"}, {"b", "c"}}), "c",
       std::string(kTestBranchWithoutTrigger)},
      {"cycle passed over to a trigger",
       pipeline({trigger("t"), step("a"), step("b")}, {{"b", "a"}, {"a", "b"}, {"t", "a"}}), "b",
       Path{"t", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_test_input(c.workflow, c.node), c.answer) << c.what;
}

TEST(TestNode, NoteOfItem) {
  struct Case {
    const char* what;
    std::optional<std::string> error;
    Json output;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"error first", "It broke", Json{{"note", "ignored"}}, "It broke"},
      {"note alone", std::nullopt, Json{{"note", "Nothing new"}}, "Nothing new"},
      {"note with more members", std::nullopt, Json{{"note", "x"}, {"more", 1}}, std::nullopt},
      {"note not a text", std::nullopt, Json{{"note", 3}}, std::nullopt},
      {"no output", std::nullopt, nullptr, std::nullopt},
      {"a list", std::nullopt, Json::array({"note"}), std::nullopt},
  };
  for (const auto& c : cases) {
    store::StepLog step;
    step.error = c.error;
    step.output = c.output;
    EXPECT_EQ(note_of_item(step), c.note) << c.what;
  }
}

TEST(TestNode, MergeObjectValuesFillsOnlyBlankMembers) {
  Json target = {
      {"text", ""},      {"count", 0},    {"neg", -0.0}, {"flag", false}, {"list", Json::array()},
      {"none", nullptr}, {"kept", "mine"}};
  const Json source = {
      {"text", "filled"},         {"count", 7},  {"neg", 2},         {"flag", true},
      {"list", Json::array({1})}, {"none", "x"}, {"kept", "theirs"}, {"new", 1}};
  merge_object_values(target, source);
  EXPECT_EQ(target, (Json{{"text", "filled"},
                          {"count", 7},
                          {"neg", 2},
                          {"flag", false},
                          {"list", Json::array()},
                          {"none", "x"},
                          {"kept", "mine"},
                          {"new", 1}}));

  Json list = Json::array({1});
  merge_object_values(list, source);
  EXPECT_EQ(list, Json::array({1}));
  Json object = {{"a", ""}};
  merge_object_values(object, Json::array());
  EXPECT_EQ(object, (Json{{"a", ""}}));
}

}  // namespace
}  // namespace talvick::pipelines::engine
