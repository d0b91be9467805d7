#include "pipelines/nodes/microsoft/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/passes.h"
#include "pipelines/registry/registry.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

namespace fs = std::filesystem;
using core::Json;

const registry::NodeType& by_id(const std::vector<registry::NodeType>& types, std::string_view id) {
  for (const auto& t : types)
    if (t.type_id == id) return t;
  throw std::runtime_error("no such type");
}

// The file holds the catalog JSON as the program finishes it, and one line break.
TEST(MicrosoftCatalog, MatchesTheGoldenFile) {
  registry::Registry r;
  r.categories = registry::category_table();
  r.types = microsoft_catalog();
  for (auto& t : todo_catalog()) r.types.push_back(std::move(t));
  registry::apply_finishing_passes(r);
  const std::string actual = registry::registry_json_text(r) + "\n";
  const fs::path golden = fs::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/microsoft/testdata/catalog.json";
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "wrote " << golden;
  }
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str())
      << "If the change is intended, regenerate the file with TALVICK_UPDATE_GOLDEN=1 and review its diff.";
}

TEST(MicrosoftCatalog, OrderDefaultsAndChecks) {
  const auto types = outlook_catalog();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front().type_id, "outlook.trigger.new_email");
  const auto& trigger = types.front();
  EXPECT_EQ(trigger.config_schema["order"],
            Json::parse(R"(["folder","from","ignore","subject","hasAttachment","unreadOnly","every","privateText"])"));
  EXPECT_EQ(trigger.output_fields.size(), 28u);
  EXPECT_EQ(trigger.output_fields.back().name, "service");

  const auto& send = by_id(types, "outlook.action.send");
  EXPECT_EQ(send.config_schema["order"],
            Json::parse(R"(["sendTo","list","listName","listMode","to","cc","bcc","subject","body","footer","dailyCap","confirm","practice","retries"])"));
  EXPECT_EQ(send.default_config,
            Json::parse(R"({"to":"","cc":"","bcc":"","subject":"","body":"","sendTo":"addresses","list":null,
                            "listName":null,"listMode":"bcc","footer":true,"dailyCap":0,"confirm":true,
                            "practice":false,"retries":0})"));
  EXPECT_EQ(by_id(types, "outlook.action.reply").config_schema["order"],
            Json::parse(R"(["body","replyAll","confirm","practice","retries"])"));
  EXPECT_EQ(by_id(types, "outlook.action.forward").config_schema["order"],
            Json::parse(R"(["to","body","confirm","practice","retries"])"));
  for (const char* id : {"outlook.action.move", "outlook.action.mark_read", "outlook.action.flag"}) {
    const auto& t = by_id(types, id);
    EXPECT_EQ(t.default_config["retries"], 1) << id;
    EXPECT_TRUE(t.passes_on) << id;
    EXPECT_EQ(t.scopes, (std::vector<std::string_view>{"Mail.ReadWrite"})) << id;
  }
  const auto& draft = by_id(types, "outlook.action.draft");
  EXPECT_EQ(draft.config_schema["order"],
            Json::parse(R"(["mode","sendTo","list","listName","listMode","to","subject","body","footer","replyAll","practice","retries"])"));
  EXPECT_FALSE(draft.default_config.contains("dailyCap"));
  EXPECT_FALSE(draft.default_config.contains("confirm"));
  EXPECT_EQ(draft.config_schema["properties"]["list"]["x-showIf"], (Json{{"mode", "new"}, {"sendTo", "list"}}));
  EXPECT_EQ(draft.config_schema["properties"]["to"]["x-showIf"], (Json{{"sendTo", "addresses"}}));
  EXPECT_EQ(by_id(types, "outlook.action.mark_read").summary, "");
  EXPECT_EQ(by_id(types, "outlook.action.flag").summary, "");

  struct Check {
    const char* type;
    Json settings;
    std::vector<std::string> problems;
  };
  const Check checks[] = {
      {"outlook.action.send", {{"sendTo", "list"}, {"list", " "}}, {"Choose an email list"}},
      {"outlook.action.send", {{"sendTo", "list"}, {"list", "l1"}}, {}},
      {"outlook.action.send", {{"sendTo", "addresses"}, {"to", ""}}, {"To is empty"}},
      {"outlook.action.send", {{"sendTo", "List"}, {"to", "a@example.com"}}, {}},
      {"outlook.action.forward", {{"to", "   "}}, {"To is empty"}},
  };
  for (const auto& c : checks) EXPECT_EQ(by_id(types, c.type).check_fn(c.settings), c.problems) << c.settings.dump();
}

TEST(MicrosoftCatalog, ServiceEntriesOfferTheirPortAsService) {
  const auto types = microsoft_catalog();
  EXPECT_EQ(types.at(0).type_id, "microsoft.provider");
  EXPECT_EQ(types.at(1).type_id, "microsoft.account");
  EXPECT_EQ(types.back().type_id, "outlook.trigger.auto_reply");
  EXPECT_EQ(types.back().scopes, (std::vector<std::string_view>{"Mail.Read", "Mail.Send"}));
  const auto& outlook = by_id(types, "microsoft.outlook");
  ASSERT_EQ(outlook.outputs.size(), 1u);
  EXPECT_EQ(outlook.outputs[0].id, "service");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
