#include "app/pipelines_commands.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/command_table.h"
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
  States states;
  core::Runtime runtime{1, 1};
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

}  // namespace
}  // namespace talvick::app
