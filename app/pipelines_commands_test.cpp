#include "app/pipelines_commands.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/command_table.h"
#include "app/node_families.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"

namespace talvick::app {
namespace {

using core::Json;

class KeptReply : public shell::Reply {
 public:
  void resolve(Json value) override { resolved = std::move(value); }
  void reject(std::string message) override { rejected = std::move(message); }
  std::optional<Json> resolved;
  std::optional<std::string> rejected;
};

TEST(PipelinesCommands, RegistryAnswersTheCatalogAtOnce) {
  register_node_families();  // the catalog as the program carries it
  core::Runtime runtime{1, 1};  // outlives the states, whose HTTP clients read it as they end
  States states;
  CommandContext ctx{states, runtime};
  for (int call_number = 0; call_number < 2; ++call_number) {
    auto reply = std::make_shared<KeptReply>();
    shell::Call call;
    call.name = "pipelines_registry";
    call.window = "main";
    call.reply = reply;
    ASSERT_TRUE(dispatch_command(std::move(call), ctx));
    // Answered inside the dispatcher call, with the catalog as the UI reads it.
    ASSERT_TRUE(reply->resolved) << reply->rejected.value_or("");
    auto expected = core::parse_json(
        pipelines::registry::registry_json_text(pipelines::registry::node_registry()));
    ASSERT_TRUE(expected);
    EXPECT_EQ(*reply->resolved, *expected);
    EXPECT_EQ((*reply->resolved)["categories"].size(), 23u);
    EXPECT_EQ((*reply->resolved)["types"][0]["typeId"], "core.empty");
  }
  runtime.shutdown();
}

// One call answered inside the dispatcher: its value or its failure text.
std::shared_ptr<KeptReply> call_at_once(std::string name, Json args) {
  core::Runtime runtime{1, 1};  // outlives the states, whose HTTP clients read it as they end
  States states;
  CommandContext ctx{states, runtime};
  auto reply = std::make_shared<KeptReply>();
  shell::Call call;
  call.name = std::move(name);
  call.window = "main";
  call.args = std::move(args);
  call.reply = reply;
  EXPECT_TRUE(dispatch_command(std::move(call), ctx));
  runtime.shutdown();
  return reply;
}

Json note_pipeline() {
  return Json{{"id", "wf"},
              {"name", "Notes"},
              {"enabled", false},
              {"nodes", Json::array({Json{{"id", "n"},
                                          {"kind", "note"},
                                          {"typeId", "core.note"},
                                          {"position", Json{{"x", 0}, {"y", 0}}},
                                          {"config", Json::object()}}})},
              {"edges", Json::array()},
              {"createdAt", 1},
              {"updatedAt", 2}};
}

TEST(PipelinesCommands, FieldsInAnswersTheGroupsOfAStep) {
  register_node_families();  // the catalog as the program carries it
  auto reply =
      call_at_once("pipelines_fields_in", Json{{"workflow", note_pipeline()}, {"nodeId", "n"}});
  ASSERT_TRUE(reply->resolved) << reply->rejected.value_or("");
  EXPECT_EQ(*reply->resolved, (Json{{"before", nullptr}, {"trigger", nullptr}, {"own", nullptr}}));
}

TEST(PipelinesCommands, FieldsInBelowAnIfAreTheFieldsItSendsOn) {
  register_node_families();  // the catalog as the program carries it
  const auto node = [](std::string_view id, std::string_view kind, std::string_view type) {
    return Json{{"id", id},         {"kind", kind},
                {"typeId", type},   {"position", Json{{"x", 0}, {"y", 0}}},
                {"config", Json::object()}};
  };
  const auto edge = [](std::string_view id, std::string_view from, std::string_view port,
                       std::string_view to) {
    return Json{{"id", id}, {"fromNode", from}, {"fromPort", port}, {"toNode", to}, {"toPort", "in"}};
  };
  Json workflow = note_pipeline();
  workflow["nodes"] = Json::array({node("t", "trigger", "local.schedule.every"),
                                   node("i", "logic", "logic.if"),
                                   node("d", "action", "local.notify.desktop")});
  workflow["edges"] = Json::array({edge("e1", "t", "out", "i"), edge("e2", "i", "true", "d")});
  for (const std::string id : {"i", "d"}) {
    auto reply = call_at_once("pipelines_fields_in", Json{{"workflow", workflow}, {"nodeId", id}});
    ASSERT_TRUE(reply->resolved) << id << ": " << reply->rejected.value_or("");
    const Json& answer = *reply->resolved;
    // Neither step fills in fields of its own; what they send on is not theirs to offer.
    EXPECT_TRUE(answer["own"].is_null()) << id << ": " << answer["own"].dump();
    const Json& before = answer["before"];
    ASSERT_TRUE(before.is_object()) << id;
    EXPECT_EQ(before["names"],
              Json::array({id == "i" ? "Schedule" : "If / Filter"}))
        << id;
    ASSERT_FALSE(before["fields"].empty()) << id << ": the heading would stand alone";
    EXPECT_EQ(before["fields"][0]["name"], "firedAt") << id;
    EXPECT_EQ(answer["trigger"]["from"], Json::array({"t"})) << id;
  }
}

TEST(PipelinesCommands, FieldsInFailures) {
  register_node_families();  // the catalog as the program carries it
  struct Case {
    const char* what;
    Json args;
    std::string contains;
  };
  Json unknown = note_pipeline();
  unknown["nodes"][0]["typeId"] = "x.nothing";
  const std::vector<Case> cases = {
      {"step not in the pipeline", Json{{"workflow", note_pipeline()}, {"nodeId", "gone"}},
       "That step is no longer in the pipeline."},
      {"unknown type", Json{{"workflow", unknown}, {"nodeId", "n"}},
       "Unknown node type x.nothing."},
      {"missing node id", Json{{"workflow", note_pipeline()}}, "nodeId"},
      {"malformed workflow", Json{{"workflow", 5}, {"nodeId", "n"}}, "workflow"},
  };
  for (const auto& c : cases) {
    auto reply = call_at_once("pipelines_fields_in", c.args);
    ASSERT_TRUE(reply->rejected) << c.what;
    EXPECT_NE(reply->rejected->find(c.contains), std::string::npos)
        << c.what << ": " << *reply->rejected;
  }
}

}  // namespace
}  // namespace talvick::app
