#include "pipelines/service/drafts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"

#include "pipelines/service/exchange.h"
#include "pipelines/store/document.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::service {

void PrintTo(const Slot& s, std::ostream* os) {
  core::OrderedJson o = slot_json(s);
  *os << o.dump();
}

namespace {

using core::Json;
using registry::NodeType;
using store::Node;
using store::NodeKind;
using store::Workflow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// A small catalog of the types these tests need.

NodeType with_schema(NodeType t, Json properties, Json defaults = Json::object()) {
  t.config_schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  t.default_config = std::move(defaults);
  return t;
}

NodeType of_provider(NodeType t, std::string_view provider) {
  t.provider = provider;
  return t;
}

const registry::Registry& catalog() {
  static const registry::Registry r = [] {
    registry::Registry reg;
    auto& types = reg.types;
    types.push_back(registry::new_node_type("core.note", "Note", NodeKind::Note));
    types.push_back(of_provider(
        registry::new_node_type("google.account", "Google account", NodeKind::Account), "google"));
    types.push_back(
        of_provider(registry::new_node_type("telegram.account", "Telegram bot", NodeKind::Account),
                    "telegram"));
    types.push_back(of_provider(registry::new_node_type("telegram.action.notify_phone",
                                                        "Message my phone", NodeKind::Action),
                                "telegram"));
    types.push_back(
        of_provider(registry::new_node_type("telegram.action.send", "Send a Telegram message",
                                            NodeKind::Action),
                    "telegram"));
    types.push_back(
        of_provider(with_schema(registry::new_node_type("asana.trigger.task_completed",
                                                        "Task completed", NodeKind::Trigger),
                                Json{{"project",
                                      {{"type", "string"},
                                       {"title", "Project"},
                                       {"description", "The project to watch."}}}}),
                    "asana"));
    types.push_back(
        of_provider(with_schema(registry::new_node_type("asana.action.set_status",
                                                        "Set status (Asana)", NodeKind::Action),
                                Json{{"project", {{"type", "string"}, {"title", "Project"}}},
                                     {"status",
                                      {{"type", "string"},
                                       {"title", "Status"},
                                       {"description", "The section to move it to."}}}}),
                    "asana"));
    types.push_back(of_provider(
        with_schema(
            registry::new_node_type("trello.trigger.done", "Card done", NodeKind::Trigger),
            Json{{"board",
                  {{"type", "string"}, {"title", "Board"}, {"description", "The board to watch."}}},
                 {"doneList",
                  {{"type", "string"},
                   {"title", "Done list"},
                   {"description", "The list that means done."}}}}),
        "trello"));
    types.push_back(of_provider(
        with_schema(registry::new_node_type("notion.trigger.past_due", "Past due (Notion)",
                                            NodeKind::Trigger),
                    Json{{"database", {{"type", "string"}}},
                         {"statusProperty", {{"type", "string"}, {"title", "Status property"}}},
                         {"dateProperty", {{"type", "string"}, {"title", "Date property"}}}}),
        "notion"));
    types.push_back(
        registry::new_node_type("github.trigger.new_push", "New push", NodeKind::Trigger));
    types.push_back(
        of_provider(with_schema(registry::new_node_type("asana.action.add_comment",
                                                        "Comment (Asana)", NodeKind::Action),
                                Json{{"task", {{"type", "string"}, {"title", "Task"}}},
                                     {"text", {{"type", "string"}, {"title", "Text"}}}}),
                    "asana"));
    // A sending step with every kind of setting an export and an import sort.
    NodeType send = registry::new_node_type("mail.action.send", "Send email", NodeKind::Action);
    send.scopes = {"mail.send"};
    send.category = "google";
    send.config_schema =
        Json{{"type", "object"},
             {"order", {"subject", "body"}},
             {"properties",
              {{"subject", {{"type", "string"}, {"title", "Subject"}}},
               {"body", {{"type", "string"}, {"title", "Body"}, {"maxLength", 20}}},
               {"to", {{"type", "string"}}},
               {"sendTo", {{"type", "string"}, {"enum", {"one", "list"}}}},
               {"list", {{"type", "string"}, {"format", "emailList"}}},
               {"channel", {{"type", "string"}, {"title", "Channel"}, {"format", "slackChannel"}}},
               {"credential", {{"type", "string"}, {"format", "webCredential"}}},
               {"secretNote", {{"type", "string"}, {"format", "hidden"}}},
               {"confirm", {{"type", "boolean"}}},
               {"retries", {{"type", "integer"}}},
               {"count", {{"type", "integer"}}},
               {"extra", {{"type", "object"}}},
               {"folder", {{"type", "array"}}}}}};
    send.default_config = Json{{"confirm", true}, {"channel", ""}, {"subject", "Hello"}};
    types.push_back(std::move(send));
    types.push_back(with_schema(registry::new_node_type("mcp.tool", "MCP tool", NodeKind::Action),
                                Json{{"server", {{"type", "string"}, {"format", "mcpServer"}}},
                                     {"serverName", {{"type", "string"}}},
                                     {"tool", {{"type", "string"}}}}));
    types.push_back(with_schema(
        registry::new_node_type("local.notify.feed", "Show in a feed window", NodeKind::Action),
        Json{{"feed", {{"type", "string"}, {"format", "feedName"}}},
             {"tags", {{"type", "array"}, {"format", "feedTags"}}},
             {"title", {{"type", "string"}, {"title", "Title"}}}},
        Json{{"feed", ""}, {"tags", Json::array()}}));
    types.push_back(
        with_schema(registry::new_node_type("local.notify.sound", "Play a sound", NodeKind::Action),
                    Json{{"sound", {{"type", "string"}, {"enum", {"chime", "bell"}}}}},
                    Json{{"sound", "chime"}}));
    types.push_back(
        registry::new_node_type("local.notify.desktop", "Show a notification", NodeKind::Action));
    types.push_back(
        with_schema(registry::new_node_type("local.file.write", "Write a file", NodeKind::Action),
                    Json{{"path", {{"type", "string"}, {"title", "File"}}}}));
    return reg;
  }();
  return r;
}

Node node(std::string id, std::string type_id, NodeKind kind, Json config = Json::object()) {
  Node n = store::testing::make_node(std::move(id), std::move(type_id), kind);
  n.config = std::move(config);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Needs

TEST(Needs, WriteKindFirstAndReadBack) {
  const std::vector<std::pair<Need, std::string>> cases = {
      {account_need("google"), R"({"kind":"account","provider":"google"})"},
      {web_credential_need("https://a.example"),
       R"({"kind":"webCredential","origin":"https://a.example"})"},
      {mcp_server_need("Files", {}), R"({"kind":"mcpServer","serverName":"Files","tools":[]})"},
      {email_list_need("Team"), R"({"kind":"emailList","listName":"Team"})"},
      {setting_need("repo", "Repository", "h", "p", false),
       R"({"kind":"setting","key":"repo","title":"Repository","hint":"h","placeholder":"p","optional":false})"},
  };
  for (const auto& [need, text] : cases) {
    core::OrderedJson o = core::OrderedJson::object();
    write_need_members(o, need);
    EXPECT_EQ(o.dump(), text);
    auto back = core::read_json_text<Need>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, need);
  }
}

TEST(Needs, ReadingRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"account","provider":"google","note":"x"})", ""},
      {R"({"kind":"setting","key":"k","title":"t","hint":"h","placeholder":"p"})",
       "missing field `optional`"},
      {R"({"kind":"setting","key":"k","title":"t","hint":"h","placeholder":"p","optional":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"kind":"mcpServer","serverName":"s"})", "missing field `tools`"},
      {R"({"kind":"Account","provider":"google"})",
       "unknown variant `Account`, expected one of `account`, `webCredential`, `mcpServer`, "
       "`emailList`, `setting`"},
      {R"({"provider":"google"})", "missing field `kind`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"emailList","listName":null})", "invalid type: null, expected a string"},
  };
  for (const auto& [text, error] : cases) {
    auto need = read_json(core::JsonIn(Json::parse(text)), std::type_identity<Need>{});
    if (error.empty()) {
      EXPECT_TRUE(need) << text;
    } else {
      ASSERT_FALSE(need) << text;
      EXPECT_EQ(need.error().message, error) << text;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The pipeline file

PipelineFile small_file() {
  PipelineFile f;
  f.talvick = "0.1.1";
  f.name = "A";
  Node n = node("n1", "t.x", NodeKind::Trigger, Json{{"a", 1}});
  n.position = {120, 0.5};
  f.nodes = {n};
  return f;
}

TEST(PipelineFileText, IsPrettyWithMembersInOrder) {
  EXPECT_EQ(write_pipeline_file(small_file()), R"({
  "format": "talvick.pipeline",
  "version": 1,
  "talvick": "0.1.1",
  "name": "A",
  "nodes": [
    {
      "id": "n1",
      "kind": "trigger",
      "typeId": "t.x",
      "position": {
        "x": 120.0,
        "y": 0.5
      },
      "config": {
        "a": 1
      }
    }
  ],
  "edges": [],
  "slots": []
})");
  PipelineFile f = small_file();
  f.nodes.clear();
  f.slots = {Slot{"setting-1", setting_need("k", "T", "", "", false), {"n1"}, 1}};
  f.feed_labels["n2"] = NodeLabels{std::nullopt, {{"Work", "sky"}}};
  f.feed_labels["n1"] = NodeLabels{"News", {}};
  EXPECT_EQ(core::to_json_text(pipeline_file_json(f)),
            R"({"format":"talvick.pipeline","version":1,"talvick":"0.1.1","name":"A","nodes":[],)"
            R"("edges":[],"slots":[{"id":"setting-1","kind":"setting","key":"k","title":"T",)"
            R"("hint":"","placeholder":"","optional":false,"nodes":["n1"],"steps":1}],)"
            R"("feedLabels":{"n1":{"feed":"News","tags":[]},"n2":{"tags":[{"name":"Work",)"
            R"("colour":"sky"}]}}})");
  // What is written reads back as the same document.
  auto back = read_pipeline_file_text(write_pipeline_file(f));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, f);
}

std::string with_nodes(std::string_view rest) {
  return std::string(R"({"format":"talvick.pipeline","version":1,"name":"x","edges":[],)") +
         std::string(rest) + "}";
}

TEST(PipelineFileText, RefusalsInTheirOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(1'048'577, ' '), std::string(kFileTooBig)},
      {"\xEF\xBB\xBF{}", std::string(kFileNotJson)},
      {R"({"format":"talvick.pipeline",})", std::string(kFileNotJson)},
      {R"({"format":"talvick.pipeline"} // note)", std::string(kFileNotJson)},
      {R"({} {})", std::string(kFileNotJson)},
      {R"([])", std::string(kFileNotPipeline)},
      {R"({})", std::string(kFileNotPipeline)},
      {R"({"format":"Talvick.pipeline","version":1})", std::string(kFileNotPipeline)},
      {R"({"format":7,"version":1})", std::string(kFileNotPipeline)},
      // A member given twice, at the top or inside, is refused rather than the last one winning.
      {with_nodes(R"("nodes":[],"name":"y")"), std::string(kFileNotPipeline)},
      {with_nodes(R"("nodes":[],"nodes":[])"), std::string(kFileNotPipeline)},
      {with_nodes(R"("nodes":[{"id":"a","id":"b","kind":"trigger","typeId":"t","position":[0,0]}])"),
       std::string(kFileNotPipeline)},
      {R"({"format":"talvick.pipeline","format":"talvick.pipeline","version":1})",
       std::string(kFileNotPipeline)},
      {R"({"format":"talvick.pipeline","version":1,"version":1,"name":"x" )", std::string(kFileNotJson)},
      {R"({"format":"talvick.pipeline"})", std::string(kFileNoVersion)},
      {R"({"format":"talvick.pipeline","version":1.0})", std::string(kFileNoVersion)},
      {R"({"format":"talvick.pipeline","version":1e0})", std::string(kFileNoVersion)},
      {R"({"format":"talvick.pipeline","version":0})", std::string(kFileNoVersion)},
      {R"({"format":"talvick.pipeline","version":-1})", std::string(kFileNoVersion)},
      {R"({"format":"talvick.pipeline","version":"1"})", std::string(kFileNoVersion)},
      {R"({"format":"talvick.pipeline","version":2})",
       "This pipeline was made by a newer Talvick (file version 2). Update Talvick to open it."},
      {R"({"format":"talvick.pipeline","version":1,"name":"x","edges":5})",
       "That pipeline file is damaged (invalid type: integer `5`, expected a sequence)."},
      {R"({"format":"talvick.pipeline","version":1,"name":"x","edges":[]})",
       "That pipeline file is damaged (missing field `nodes`)."},
      {with_nodes(R"("nodes":[],"talvick":"1","orvane":"2")"),
       "That pipeline file is damaged (duplicate field `talvick`)."},
      {with_nodes(R"("nodes":[],"slots":null)"),
       "That pipeline file is damaged (invalid type: null, expected a sequence)."},
      {with_nodes(R"("nodes":[],"feedLabels":null)"),
       "That pipeline file is damaged (invalid type: null, expected a map)."},
      {with_nodes(R"("nodes":[],"talvick":null)"),
       "That pipeline file is damaged (invalid type: null, expected a string)."},
      {with_nodes(R"("nodes":[{"id":"a","kind":"Trigger","typeId":"t","position":[0,0]}])"),
       "That pipeline file is damaged (unknown variant `Trigger`, expected one of `empty`, "
       "`provider`, `account`, `service`, `trigger`, `action`, `ai`, `logic`, `approval`, "
       "`note`, `group`)."},
      {with_nodes(
           R"("nodes":[{"id":"a","kind":"trigger","typeId":"t","position":{"x":1,"y":"a"}}])"),
       "That pipeline file is damaged (invalid type: string \"a\", expected f64)."},
      {with_nodes(R"("nodes":[{"id":"a","kind":"trigger","typeId":"t","position":[10]}])"),
       "That pipeline file is damaged (invalid length 1, expected struct Position with 2 "
       "elements)."},
      {with_nodes(
           R"("nodes":[],"slots":[{"id":"s","nodes":[],"steps":-1,"kind":"emailList","listName":""}])"),
       "That pipeline file is damaged (invalid value: integer `-1`, expected u64)."},
      {with_nodes(R"("nodes":[],"slots":[{"id":"s","nodes":[]}])"),
       "That pipeline file is damaged (missing field `kind`)."},
      {with_nodes(R"("nodes":[],"slots":[["s",[]]])"),
       "That pipeline file is damaged (invalid type: sequence, expected struct Slot)."},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_pipeline_file_text(text);
    ASSERT_FALSE(read) << text.substr(0, 120);
    EXPECT_EQ(read.error().message, message) << text.substr(0, 120);
  }
}

TEST(PipelineFileText, WhatReads) {
  // Exactly 1 MB is read.
  std::string big = with_nodes(R"("nodes":[])");
  big.append(kMaxPipelineFileBytes - big.size(), ' ');
  EXPECT_TRUE(read_pipeline_file_text(big));

  auto earlier = read_pipeline_file_text(
      R"({"format":"orvane.pipeline","version":1,"orvane":"0.9","name":"x","nodes":[],"edges":[],"comment":"skipped"})");
  ASSERT_TRUE(earlier) << earlier.error().message;
  EXPECT_EQ(earlier->talvick, "0.9");
  EXPECT_TRUE(earlier->slots.empty());
  EXPECT_TRUE(earlier->feed_labels.empty());

  auto forms = read_pipeline_file_text(with_nodes(
      R"("talvick":"2","nodes":[{"id":"a","kind":{"trigger":null},"typeId":"t","position":[10,-5],"accountRef":null,"label":"x"}],
         "slots":[{"id":"s","kind":"emailList","listName":"L","nodes":["a"],"extra":1}],
         "feedLabels":{"a":["News",[["Work","sky"]]]})"));
  ASSERT_TRUE(forms) << forms.error().message;
  EXPECT_EQ(forms->talvick, "2");
  ASSERT_EQ(forms->nodes.size(), 1u);
  EXPECT_EQ(forms->nodes[0].kind, NodeKind::Trigger);
  EXPECT_EQ(forms->nodes[0].position, (store::Position{10, -5}));
  EXPECT_TRUE(forms->nodes[0].config.is_null());
  EXPECT_FALSE(forms->nodes[0].account_ref);
  ASSERT_EQ(forms->slots.size(), 1u);
  EXPECT_EQ(forms->slots[0], (Slot{"s", email_list_need("L"), {"a"}, 0}));
  EXPECT_EQ(forms->feed_labels.at("a"), (NodeLabels{"News", {{"Work", "sky"}}}));
  EXPECT_THAT(write_pipeline_file(*forms), HasSubstr("\"x\": 10.0,\n"));
  EXPECT_THAT(write_pipeline_file(*forms), HasSubstr("\"y\": -5.0\n"));
}

TEST(PipelineFileName, KeepsLettersDigitsAndBlanks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mail → Slack", "Mail - Slack.talvick-pipeline.json"},
      {"   ", "pipeline.talvick-pipeline.json"},
      {"", "pipeline.talvick-pipeline.json"},
      {" Café: 1/2 ", "Café- 1-2.talvick-pipeline.json"},
      {"日本語 ٣", "日本語 ٣.talvick-pipeline.json"},
      {"a\tb", "a-b.talvick-pipeline.json"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(pipeline_file_name(name), file) << name;
}

// ---------------------------------------------------------------------------------------------
// Kinds of settings and values

TEST(SettingKinds, FromTheSchema) {
  NodeType t = with_schema(
      registry::new_node_type("x.action.y", "Y", NodeKind::Action),
      Json{{"services", {{"x-choices", {{"what", "services"}}}}},
           {"regions", {{"x-choices", {{"what", "regions"}}}}},
           {"accounts", {{"x-choices", {{"what", "accounts"}}}}},
           {"listed", {{"x-choices", Json::array()}}},
           {"empty", {{"x-choices", Json::object()}}},
           {"channel", {{"format", "slackChannel"}, {"x-choices", {{"what", "services"}}}}},
           {"list", {{"format", "emailList"}, {"title", ""}}},
           {"odd", {{"format", "EmailList"}}}});
  struct Case {
    std::string key;
    std::string format;
    std::string title;
    bool picker;
    bool resource;
  };
  for (const Case& c : std::vector<Case>{{"missing", "", "missing", false, false},
                                         {"services", "", "services", false, false},
                                         {"regions", "", "regions", false, false},
                                         {"accounts", "", "accounts", true, true},
                                         {"listed", "", "listed", true, true},
                                         {"empty", "", "empty", true, true},
                                         {"channel", "slackChannel", "channel", true, true},
                                         {"list", "emailList", "", false, true},
                                         {"odd", "EmailList", "odd", false, false}}) {
    EXPECT_EQ(setting_format(t, c.key), c.format) << c.key;
    EXPECT_EQ(setting_title(t, c.key), c.title) << c.key;
    EXPECT_EQ(is_picker_setting(t, c.key), c.picker) << c.key;
    EXPECT_EQ(is_resource_setting(t, c.key), c.resource) << c.key;
  }
}

TEST(SettingValueText, AsTheUserReadsIt) {
  EXPECT_EQ(setting_value_text(Json("  x ")), "  x ");
  EXPECT_EQ(setting_value_text(Json(" \u00a0 ")), std::nullopt);
  EXPECT_EQ(setting_value_text(Json::array({"a", 2, Json{{"b", 1}}})), R"(a, 2, {"b":1})");
  EXPECT_EQ(setting_value_text(Json::array()), std::nullopt);
  EXPECT_EQ(setting_value_text(Json{{"k", "v"}}), R"({"k":"v"})");
  EXPECT_EQ(setting_value_text(Json::object()), std::nullopt);
  EXPECT_EQ(setting_value_text(Json(5)), std::nullopt);
  EXPECT_EQ(setting_value_text(Json(true)), std::nullopt);
  EXPECT_EQ(setting_value_text(Json()), std::nullopt);
}

TEST(SecretShapes, WhatLooksLikeAKeyOrToken) {
  const std::string t30(30, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"xoxb-1234567890-abc", true},
      {"xoxe.xoxp-1-abcdefghij", true},
      {"xapp-1-ABCDEFGHIJ", true},
      {"ghp_" + t30, true},
      {"ghp_" + std::string(29, 'a'), false},
      {"github_pat_" + t30, true},
      {"secret_" + t30, true},
      {"ntn_" + t30, true},
      {"sk-ant-api03-abcdefghijklmnop", true},
      {"task-list", false},
      {"123456789:" + t30, true},
      {"1234567890123:" + t30, false},  // 13 digits are no bot id
      {"ATATT" + std::string(40, 'x'), true},
      {"lin_api_" + t30, true},
      {"fmu1-abcdefghij0123456789", true},
      {"abcd-efgh-ijkl-mnop", true},
      {"xabcd-efgh-ijkl-mnopx", false},
      {"Bearer " + std::string(20, 'a'), true},
      {"bEaReR\t" + std::string(20, 'a'), true},
      {"Bearer " + std::string(19, 'a'), false},
      {"x-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"\"mytokenxoxb-1234567890\"", false},  // no word boundary before the prefix
      {"Daily summary", false},
  };
  for (const auto& [text, secret] : cases) EXPECT_EQ(looks_like_secret(text), secret) << text;
}

TEST(HomeFolder, PathsUnderItStartWithATilde) {
  const std::optional<std::string_view> home = "/home/zir/";
  Json v = "/home/zir";
  replace_home_folder(v, home);
  EXPECT_EQ(v, "~");
  v = "/home/zir/Documents/a.txt";
  replace_home_folder(v, home);
  EXPECT_EQ(v, "~/Documents/a.txt");
  v = "/home/zirconia";
  replace_home_folder(v, home);
  EXPECT_EQ(v, "/home/zirconia");
  v = "/HOME/zir/x";
  replace_home_folder(v, home);
  EXPECT_EQ(v, "/HOME/zir/x");
  v = Json::array({"/home/zir/a", 3, Json::array({"/home/zir"})});
  replace_home_folder(v, home);
  EXPECT_EQ(v, Json::array({"~/a", 3, Json::array({"~"})}));
  v = Json{{"p", "/home/zir/a"}};
  replace_home_folder(v, home);
  EXPECT_EQ(v, (Json{{"p", "/home/zir/a"}}));
  v = "/x";
  replace_home_folder(v, std::string_view("/"));
  EXPECT_EQ(v, "/x");
}

// ---------------------------------------------------------------------------------------------
// Export

ExportInputs inputs() {
  ExportInputs in;
  in.credential_origin = [](const std::string& id) -> std::optional<std::string> {
    if (id == "c1") return "https://api.example.com";
    return std::nullopt;
  };
  in.home = "/home/zir";
  in.version = "0.1.1";
  in.feeds.feeds = {{"f1", "News", 1}};
  in.feeds.tags = {{"t1", "Work", "sky", 1}, {"t2", "Home", "red", 2}};
  return in;
}

Workflow exported_pipeline() {
  Workflow wf;
  wf.id = "w";
  wf.name = "Reports";
  wf.enabled = true;
  Node a = node("a", "mail.action.send", NodeKind::Action,
                Json{{"subject", "Weekly"},
                     {"body", "/home/zir/notes.txt"},
                     {"channel", "C123"},
                     {"credential", "c1"},
                     {"sendTo", "list"},
                     {"list", "l1"},
                     {"confirm", false},
                     {"count", 3},
                     {"secretNote", "x"},
                     {"to", "ann@example.com"}});
  a.account_ref = "acc1";
  Node b = node("b", "mail.action.send", NodeKind::Action,
                Json{{"channel", "   "}, {"credential", "gone"}, {"list", ""}});
  b.account_ref = "acc1";
  Node c = node("c", "mail.action.send", NodeKind::Action, Json::object());
  c.account_ref = "acc2";
  Node m1 = node("m1", "mcp.tool", NodeKind::Action,
                 Json{{"server", "s1"}, {"serverName", "Files"}, {"tool", "a"}});
  Node m2 = node("m2", "mcp.tool", NodeKind::Action,
                 Json{{"server", "s1"}, {"serverName", "Other"}, {"tool", "b"}});
  Node feed = node("f", "local.notify.feed", NodeKind::Action,
                   Json{{"feed", "f1"}, {"tags", {"t1", "zz", "t2"}}, {"title", "{{title}}"}});
  Node note = node("n", "core.note", NodeKind::Note, "plain text");
  wf.nodes = {a, b, c, m1, m2, feed, note};
  wf.edges = {{"e1", "a", "out", "b", "in"}};
  return wf;
}

TEST(Export, LeavesTheUsersResourcesOut) {
  auto exported = export_pipeline_document(exported_pipeline(), catalog(), inputs());
  ASSERT_TRUE(exported) << exported.error().message;
  const PipelineFile& f = exported->file;
  EXPECT_EQ(f.talvick, "0.1.1");
  EXPECT_EQ(f.name, "Reports");
  EXPECT_EQ(f.edges, exported_pipeline().edges);
  for (const Node& n : f.nodes) EXPECT_FALSE(n.account_ref) << n.id;

  EXPECT_THAT(f.slots,
              ElementsAre(Slot{"account-1", account_need("google"), {"a", "b"}, 2},
                          Slot{"web-1", web_credential_need("https://api.example.com"), {"a"}, 1},
                          Slot{"list-1", email_list_need(""), {"a"}, 1},
                          Slot{"web-2", web_credential_need(""), {"b"}, 1},
                          Slot{"account-2", account_need("google"), {"c"}, 1},
                          Slot{"mcp-1", mcp_server_need("Files", {"a", "b"}), {"m1", "m2"}, 2}));

  const Json& a = f.nodes[0].config;
  EXPECT_EQ(a["channel"], "");             // the pick is back at its default
  EXPECT_TRUE(a["credential"].is_null());  // no default: null
  EXPECT_TRUE(a["list"].is_null());
  EXPECT_EQ(a["listName"], "");
  EXPECT_EQ(a["body"], "~/notes.txt");
  EXPECT_EQ(f.nodes[1].config["listName"], "");
  EXPECT_EQ(f.nodes[3].config["server"], Json());
  EXPECT_EQ(f.nodes[5].config["feed"], "");
  EXPECT_EQ(f.nodes[5].config["tags"], Json::array());
  EXPECT_EQ(f.nodes[6].config, "plain text");

  EXPECT_EQ(f.feed_labels.size(), 1u);
  EXPECT_EQ(f.feed_labels.at("f"), (NodeLabels{"News", {{"Work", "sky"}, {"Home", "red"}}}));
  // Only the pick that held something gets a note.
  EXPECT_THAT(exported->cleared, ElementsAre("Channel on “Send email”: pick again after opening"));
  // In the form's order, then by key; no choices, resources, flags or numbers.
  EXPECT_THAT(
      exported->kept,
      ElementsAre(
          KeptSetting{"a", "Send email", "subject", "Subject", "Weekly"},
          KeptSetting{"a", "Send email", "body", "Body", "~/notes.txt"},
          KeptSetting{"a", "Send email", "to", "to", "ann@example.com"},
          KeptSetting{"m1", "MCP tool", "serverName", "serverName", "Files"},
          KeptSetting{"m1", "MCP tool", "tool", "tool", "a"},
          KeptSetting{"m2", "MCP tool", "serverName", "serverName", "Other"},
          KeptSetting{"m2", "MCP tool", "tool", "tool", "b"},
          KeptSetting{"f", "Show in a feed window", "feed", "feed", "News"},
          KeptSetting{"f", "Show in a feed window", "tags", "tags", "Work (sky), Home (red)"},
          KeptSetting{"f", "Show in a feed window", "title", "Title", "{{title}}"}));
}

TEST(Export, Refusals) {
  Workflow wf = exported_pipeline();
  wf.nodes[2].config["to"] = "Bearer abcdefghijklmnopqrstuvwxyz";
  auto refused = export_pipeline_document(wf, catalog(), inputs());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "“to” on the step “Send email” looks like it holds a key or token. Remove it before "
            "exporting; keys belong in Pipelines → Accounts or web credentials.");

  // An unknown step type later in the list does not come first.
  wf.nodes.push_back(node("u", "acme.trigger.x", NodeKind::Trigger));
  refused = export_pipeline_document(wf, catalog(), inputs());
  EXPECT_EQ(refused.error().message,
            "“to” on the step “Send email” looks like it holds a key or "
            "token. Remove it before exporting; keys belong in Pipelines → "
            "Accounts or web credentials.");
  wf.nodes[2].config.erase("to");
  wf.name = "ghp_" + std::string(36, 'a');
  refused = export_pipeline_document(wf, catalog(), inputs());
  EXPECT_EQ(refused.error().message, "“acme.trigger.x” isn't a known step.");
  wf.nodes.pop_back();
  refused = export_pipeline_document(wf, catalog(), inputs());
  EXPECT_EQ(refused.error().message, "The pipeline's name looks like a key or token.");

  // A picked value is cleared before the secret test; a hidden one is tested as it is.
  Workflow empty;
  empty.name = "Nothing";
  auto none = export_pipeline_document(empty, catalog(), inputs());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->file.nodes.empty());
  EXPECT_TRUE(none->file.slots.empty());
  EXPECT_THAT(write_pipeline_file(none->file), Not(HasSubstr("feedLabels")));
}

TEST(Export, ClearingTickedSettings) {
  auto exported = export_pipeline_document(exported_pipeline(), catalog(), inputs());
  ASSERT_TRUE(exported);
  PipelineFile f = exported->file;
  clear_exported_settings(
      f, catalog(),
      {{"a", "subject"}, {"a", "to"}, {"nobody", "x"}, {"n", "text"}, {"m1", "tool"}});
  EXPECT_EQ(f.nodes[0].config["subject"], "Hello");  // the type's default
  EXPECT_EQ(f.nodes[0].config["to"], "");            // no default: the empty text
  EXPECT_EQ(f.nodes[3].config["tool"], "");
  EXPECT_EQ(f.nodes[6].config, "plain text");  // not an object: skipped
}

// ---------------------------------------------------------------------------------------------
// Completing slots

TEST(CompletingSlots, NewAccountAndListSlotsAndCounts) {
  std::vector<Node> nodes = {
      node("g1", "google.account", NodeKind::Account),
      node("g2", "google.account", NodeKind::Account),
      node("t1", "telegram.account", NodeKind::Account),
      node("slotted", "google.account", NodeKind::Account),
      node("s1", "mail.action.send", NodeKind::Action, Json{{"sendTo", "list"}}),
      node("s2", "mail.action.send", NodeKind::Action, Json{{"sendTo", "list"}, {"list", "l"}}),
      node("s3", "mail.action.send", NodeKind::Action, Json{{"sendTo", "one"}}),
      node("s4", "mail.action.send", NodeKind::Action, Json{{"sendTo", "list"}, {"list", ""}}),
      node("p1", "telegram.action.notify_phone", NodeKind::Action),
  };
  std::vector<Slot> slots = {Slot{"web-1", web_credential_need("o"), {"slotted", "a", "b"}, 0}};
  collect_draft_needs(nodes, catalog(), slots);
  EXPECT_THAT(slots, ElementsAre(Slot{"web-1", web_credential_need("o"), {"slotted", "a", "b"}, 3},
                                 Slot{"new-google", account_need("google"), {"g1", "g2"}, 4},
                                 Slot{"new-telegram", account_need("telegram"), {"t1"}, 1},
                                 Slot{"new-list", email_list_need(""), {"s1", "s4"}, 2}));

  // One Google slot counts every Google step; two count only their own.
  std::vector<Slot> one = {Slot{"account-1", account_need("google"), {"s1"}, 0}};
  count_slot_steps(nodes, catalog(), one);
  EXPECT_EQ(one[0].steps, 4u);
  std::vector<Slot> two = {Slot{"account-1", account_need("google"), {"s1"}, 0},
                           Slot{"account-2", account_need("google"), {"s2", "s3", "g1"}, 0}};
  count_slot_steps(nodes, catalog(), two);
  EXPECT_EQ(two[0].steps, 1u);
  EXPECT_EQ(two[1].steps, 2u);
  count_slot_steps({}, catalog(), two);
  EXPECT_EQ(two[0].steps, 0u);
}

// ---------------------------------------------------------------------------------------------
// Import

std::string file_text(const Json& body) {
  Json doc = {{"format", "talvick.pipeline"},
              {"version", 1},
              {"name", "Imported"},
              {"nodes", Json::array()},
              {"edges", Json::array()}};
  for (const auto& [k, v] : body.items()) doc[k] = v;
  return doc.dump();
}

TEST(Import, MakesAFreshDraft) {
  const Json nodes = Json::array({
      {{"id", "a"},
       {"kind", "note"},
       {"typeId", "mail.action.send"},
       {"position", {{"x", 5e6}, {"y", -3}}},
       {"accountRef", "acc"},
       {"config",
        {{"subject", "Hi"},
         {"body", "far too long for twenty"},
         {"count", "3"},
         {"channel", "C1"},
         {"list", "l1"},
         {"listName", "Team"},
         {"unknown", 1},
         {"confirm", false},
         {"extra", {{"deep", true}}},
         {"sendTo", "list"}}}},
      {{"id", "a"}, {"kind", "action"}, {"typeId", "local.file.write"}, {"position", {0, 0}}},
      {{"id", "u"},
       {"kind", "trigger"},
       {"typeId", "acme.trigger.x"},
       {"position", {7, 8}},
       {"parent", "g"}},
      {{"id", "s1"},
       {"kind", "action"},
       {"typeId", "local.notify.sound"},
       {"position", {0, 0}},
       {"config", {{"sound", "system:Windows Ding"}}}},
      {{"id", "s2"},
       {"kind", "action"},
       {"typeId", "local.notify.sound"},
       {"position", {0, 0}},
       {"config", {{"sound", "system:Windows Ding"}}}},
      {{"id", "f"}, {"kind", "action"}, {"typeId", "local.notify.feed"}, {"position", {0, 0}}},
  });
  const Json edges = Json::array(
      {{{"id", "e1"},
        {"fromNode", "a"},
        {"fromPort", "out"},
        {"toNode", "s1"},
        {"toPort", std::string(70, 'p')}},
       {{"id", "e2"}, {"fromNode", "u"}, {"fromPort", "out"}, {"toNode", "a"}, {"toPort", "in"}},
       {{"id", "e3"},
        {"fromNode", "a"},
        {"fromPort", "out"},
        {"toNode", "gone"},
        {"toPort", "in"}}});
  const Json slots = Json::array({
      {{"id", "account-1"}, {"kind", "account"}, {"provider", "google"}, {"nodes", {"a", "u"}}},
      {{"id", "account-2"}, {"kind", "account"}, {"provider", "nobody"}, {"nodes", {"a"}}},
      {{"id", "web-1"},
       {"kind", "webCredential"},
       {"origin", std::string(250, 'o')},
       {"nodes", {"a"}}},
      {{"id", "web-1"}, {"kind", "webCredential"}, {"origin", "again"}, {"nodes", {"a"}}},
      {{"id", "setting-0"},
       {"kind", "setting"},
       {"key", "k"},
       {"title", "t"},
       {"hint", ""},
       {"placeholder", ""},
       {"optional", false},
       {"nodes", {"a"}}},
      {{"id", "list-1"}, {"kind", "emailList"}, {"listName", "Team"}, {"nodes", {"u"}}},
  });
  const Json labels = {
      {"f",
       {{"feed", "  Morning news  "},
        {"tags", Json::array({{{"name", "Work"}, {"colour", "sky"}},
                              {{"name", "work"}, {"colour", "red"}},
                              {{"name", "Bad"}, {"colour", "Red"}},
                              {{"name", "b"}, {"colour", "red"}},
                              {{"name", "c"}, {"colour", "red"}},
                              {{"name", "d"}, {"colour", "red"}},
                              {{"name", "e"}, {"colour", "red"}},
                              {{"name", "f"}, {"colour", "red"}}})}}},
      {"a", {{"feed", "Not a feed step"}}},
  };
  const std::string text = file_text({{"name", "  " + std::string(130, 'n') + " "},
                                      {"nodes", nodes},
                                      {"edges", edges},
                                      {"slots", slots},
                                      {"feedLabels", labels}});
  auto draft = import_pipeline_file(text, catalog(), 500);
  ASSERT_TRUE(draft) << draft.error().message;
  const Workflow& wf = draft->pipeline;
  EXPECT_EQ(draft->id.size(), 32u);
  EXPECT_EQ(wf.id.size(), 32u);
  EXPECT_FALSE(wf.enabled);
  EXPECT_EQ(wf.created_at, 0u);
  EXPECT_EQ(wf.name, std::string(120, 'n'));
  ASSERT_EQ(wf.nodes.size(), 5u);  // the second "a" is dropped

  const Node& a = wf.nodes[0];
  EXPECT_NE(a.id, "a");
  EXPECT_EQ(a.kind, NodeKind::Action);  // from the type, not the file
  EXPECT_FALSE(a.account_ref);
  EXPECT_EQ(a.position, (store::Position{1'000'000, -3}));
  EXPECT_EQ(a.config, (Json{{"subject", "Hi"},
                            {"channel", ""},
                            {"confirm", true},
                            {"extra", {{"deep", true}}},
                            {"sendTo", "list"}}));

  const Node& u = wf.nodes[1];
  EXPECT_EQ(u.type_id, "core.note");
  EXPECT_EQ(u.kind, NodeKind::Note);
  EXPECT_EQ(u.config, (Json{{"text", "Missing step: acme.trigger.x"}}));
  EXPECT_EQ(u.position, (store::Position{7, 8}));
  EXPECT_FALSE(u.parent);  // "g" names no node of the file
  EXPECT_EQ(wf.nodes[2].config, (Json{{"sound", "chime"}}));

  ASSERT_EQ(wf.edges.size(), 1u);
  EXPECT_EQ(wf.edges[0].from_node, a.id);
  EXPECT_EQ(wf.edges[0].to_node, wf.nodes[2].id);
  EXPECT_EQ(wf.edges[0].to_port, std::string(64, 'p'));

  // Gone: the provider no account type has, the second "web-1", the setting question and the
  // list slot whose only step was unknown. The list step is in a slot already: no "new-list".
  EXPECT_THAT(draft->slots,
              ElementsAre(Slot{"account-1", account_need("google"), {a.id}, 1},
                          Slot{"web-1", web_credential_need(std::string(200, 'o')), {a.id}, 1}));
  ASSERT_EQ(draft->labels.size(), 1u);
  const NodeLabels& kept = draft->labels.at(wf.nodes[4].id);
  EXPECT_EQ(kept.feed, "Morning news");
  EXPECT_EQ(kept.tags,
            (std::vector<TagLabel>{
                {"Work", "sky"}, {"b", "red"}, {"c", "red"}, {"d", "red"}, {"e", "red"}}));
  EXPECT_THAT(draft->notes,
              ElementsAre("A step of type “acme.trigger.x” isn't in this Talvick (made by a newer "
                          "version?); it's a note on the canvas now.",
                          "The sound “Windows Ding” isn't in this Talvick; “Play a sound” plays "
                          "Chime instead.",
                          "Choose Channel on “Send email”."));

  // The same text again shares no id.
  auto again = import_pipeline_file(text, catalog(), 500);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, draft->id);
  EXPECT_NE(again->pipeline.id, wf.id);
  EXPECT_NE(again->pipeline.nodes[0].id, a.id);
  EXPECT_NE(again->pipeline.edges[0].id, wf.edges[0].id);
}

TEST(Import, LimitsAndEmptyDocuments) {
  Json many = Json::array();
  for (int i = 0; i < 501; ++i)
    many.push_back({{"id", "n"}, {"kind", "note"}, {"typeId", "core.note"}, {"position", {0, 0}}});
  auto refused = import_pipeline_file(file_text({{"nodes", many}}), catalog(), 500);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A pipeline can have at most 500 nodes.");

  auto empty = import_pipeline_file(file_text({{"name", "   "}}), catalog(), 500);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->pipeline.name, "Imported pipeline");
  EXPECT_TRUE(empty->pipeline.nodes.empty());
  EXPECT_TRUE(empty->notes.empty());
  EXPECT_TRUE(empty->slots.empty());
}

// ---------------------------------------------------------------------------------------------
// Template families

TEST(TemplateFamilies, IdsWithAndWithoutAService) {
  struct Case {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::string> task;
    std::optional<std::string> push;
  };
  for (const Case& c : std::vector<Case>{
           {"email-summary-to-phone", "gmail", {}, {}},
           {"email-summary-to-phone:outlook", "outlook", {}, {}},
           {"starred-email-to-notion", "gmail", {}, {}},
           {"starred-email-to-notion:outlook", {}, {}, {}},
           {"starred-email-to-notion:yahoo", {}, {}, {}},
           {"starred-email-to-asana:mail", "mail", {}, {}},
           {"email-summary-to-phone:gmail:x", {}, {}, {}},
           {"done-daily-list", {}, "asana", {}},
           {"done-daily-list:jira", {}, {}, {}},
           {"overdue-daily-list:", {}, {}, {}},
           {"push-set-in-progress", {}, "asana", {}},
           {"task-quiet-nudge:linear", {}, "linear", {}},
           {"github-pushes-to-task", {}, {}, "asana"},
           {"github-pushes-to-task:todoist", {}, {}, "todoist"},
           {"github-pushes-to-task:jira", {}, {}, {}},
           {"high-cpu-notify", {}, {}, {}},
       }) {
    auto email = email_templates_for(c.id);
    auto task = task_templates_for(c.id);
    const TaskService* push = push_templates_for(c.id);
    EXPECT_EQ(email ? std::optional<std::string>(email->service->key) : std::nullopt, c.email)
        << c.id;
    EXPECT_EQ(task ? std::optional<std::string>(task->service->key) : std::nullopt, c.task) << c.id;
    EXPECT_EQ(push ? std::optional<std::string>(push->key) : std::nullopt, c.push) << c.id;
  }
  EXPECT_EQ(task_templates_for("done-daily-list:trello")->base, "done-daily-list");
  EXPECT_TRUE(email_templates_for("email-summary-to-phone")->service->needs_google);
  EXPECT_FALSE(email_templates_for("email-summary-to-phone:mail")->service->needs_google);
}

// The steps of a template as the gallery names them: role, "-" and a common suffix.
std::vector<Node> template_steps(std::vector<std::pair<std::string, std::string>> steps) {
  std::vector<Node> nodes;
  for (auto& [role, type] : steps) {
    const NodeType* t = registry::find_type(catalog(), type);
    nodes.push_back(node(role + "-1a2b3c4d", type, t ? t->kind : NodeKind::Action));
  }
  return nodes;
}

TEST(TemplateSettings, SlotsOfEachFamily) {
  const TaskService* asana = task_templates_for("done-daily-list")->service;
  const TaskService* trello = task_templates_for("done-daily-list:trello")->service;
  const TaskService* notion = task_templates_for("overdue-daily-list:notion")->service;

  auto slots = template_setting_slots(
      catalog(),
      template_steps({{"t-a", "asana.account"}, {"watch", "asana.trigger.task_completed"}}), asana,
      nullptr);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].node_id, "watch-1a2b3c4d");
  EXPECT_EQ(slots[0].need,
            setting_need("project", "Project",
                         "The project to watch. Paste its link or ID, or leave it empty and choose "
                         "it in the step.",
                         "https://app.asana.com/0/1201234567890123/list", true));

  slots = template_setting_slots(catalog(), template_steps({{"watch", "trello.trigger.done"}}),
                                 trello, nullptr);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].need,
            setting_need("board", "Board",
                         "The board to watch. Paste its ID, or leave it empty and choose it in the "
                         "step.",
                         "5f1e2d3c4b5a697887766554", false));
  EXPECT_EQ(slots[1].need,
            setting_need("doneList", "Done list",
                         "The list that means done. Paste its ID, or leave it empty and choose it "
                         "in the step.",
                         "", false));

  // A property without title or description: titled by its key, the hint starts with a blank.
  slots = template_setting_slots(catalog(), template_steps({{"watch", "notion.trigger.past_due"}}),
                                 notion, nullptr);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].need.title, "database");
  EXPECT_EQ(slots[0].need.hint,
            " Paste its link or ID, or leave it empty and choose it in the step.");
  EXPECT_EQ(slots[1].need.key, "statusProperty");
  EXPECT_EQ(slots[2].need.key, "dateProperty");

  // The push template of a task family, with a set-status step.
  slots = template_setting_slots(
      catalog(),
      template_steps({{"push", "github.trigger.new_push"}, {"status", "asana.action.set_status"}}),
      task_templates_for("push-set-in-progress")->service, nullptr);
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0].need,
            setting_need("repo", "Repository", "owner/name, or its address on GitHub.",
                         "octo-org/website", false));
  EXPECT_EQ(slots[1].need,
            setting_need("branch", "Branch",
                         "Empty: the repository's main branch. A pattern such as release/* works "
                         "too.",
                         "main", true));
  EXPECT_EQ(slots[2].need.key, "project");
  EXPECT_FALSE(slots[2].need.optional);
  EXPECT_EQ(slots[3].need.key, "status");
  EXPECT_EQ(slots[3].need.hint,
            "The section to move it to. Paste its ID, or leave it empty and choose it in the "
            "step.");

  // A step whose type the catalog lacks gets none; ids without a role match nothing.
  EXPECT_TRUE(template_setting_slots(catalog(), template_steps({{"watch", "asana.trigger.quiet"}}),
                                     asana, nullptr)
                  .empty());
  EXPECT_TRUE(template_setting_slots(
                  catalog(), {node("watch", "asana.trigger.task_completed", NodeKind::Trigger)},
                  asana, nullptr)
                  .empty());
  EXPECT_TRUE(template_setting_slots(catalog(),
                                     template_steps({{"push", "github.trigger.new_push"}}), nullptr,
                                     nullptr)
                  .empty());
}

// ---------------------------------------------------------------------------------------------
// Drafts in the pipelines state

struct StoredPipelines {
  store::testing::TempDir dir;
  engine::Pipelines p;
  StoredPipelines() {
    auto opened = store::open_pipelines_database(dir.db_file());
    EXPECT_TRUE(opened) << opened.error().message;
    p.store =
        store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
    p.registry = &catalog();
  }
  core::Database& db() { return *(**p.store->lock()).db; }
};

PipelineDraft draft_named(std::string id) {
  PipelineDraft d;
  d.id = std::move(id);
  d.pipeline.id = d.id + "-pipeline";
  d.pipeline.name = d.id;
  return d;
}

TEST(PendingDrafts, AtMostFourTheOldestDroppedFirst) {
  engine::Pipelines p;
  for (const char* id : {"1", "2", "3", "4", "5"}) remember_draft(p, draft_named(id));
  EXPECT_FALSE(*find_draft(p, "1"));
  for (const char* id : {"2", "3", "4", "5"}) EXPECT_TRUE(*find_draft(p, id)) << id;
  remember_draft(p, draft_named("2"));  // a second draft under one id
  remove_draft(p, "2");
  EXPECT_FALSE(*find_draft(p, "2"));
  remove_draft(p, "not there");
  EXPECT_TRUE(*find_draft(p, "5"));

  pending_drafts(p).list.poison();
  remember_draft(p, draft_named("6"));  // dropped, without a word
  auto found = find_draft(p, "6");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "drafts poisoned");
  remove_draft(p, "5");
}

// A gallery for tests: the steps it is given, named as the gallery names them.
struct TestGallery {
  std::vector<std::string> asked;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> templates;
  TemplateSource source() {
    return [this](std::string_view id, std::uint64_t now) -> std::optional<Workflow> {
      asked.emplace_back(id);
      auto it = templates.find(std::string(id));
      if (it == templates.end()) return std::nullopt;
      Workflow wf;
      wf.id = "wf-" + std::string(id);
      wf.name = "Template " + std::string(id);
      wf.nodes = template_steps(it->second);
      wf.created_at = wf.updated_at = now;
      return wf;
    };
  }
};

TEST(TemplateDraft, UnknownTemplatesAndTheEmailAccountVariant) {
  StoredPipelines s;
  TestGallery gallery;
  auto refused = draft_from_template(s.p, "nothing-here", 5, gallery.source());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unknown template.");
  // Without a Google client the Gmail variant is not offered; a named service stays.
  (void)draft_from_template(s.p, "email-summary-to-phone", 5, gallery.source());
  (void)draft_from_template(s.p, "email-summary-to-phone:gmail", 5, gallery.source());
  (void)draft_from_template(s.p, "done-daily-list", 5, gallery.source());
  // A client id without its secret can't sign in to Google: still the email-account variant.
  ASSERT_TRUE(
      s.db().exec("INSERT INTO oauth_clients (provider, client_id, has_secret) "
                  "VALUES ('google', 'mine.apps.googleusercontent.com', 0)"));
  EXPECT_FALSE(google_sign_in_available(s.p));
  (void)draft_from_template(s.p, "email-summary-to-phone", 5, gallery.source());
  ASSERT_TRUE(s.db().exec("UPDATE oauth_clients SET has_secret = 1 WHERE provider = 'google'"));
  EXPECT_TRUE(google_sign_in_available(s.p));
  (void)draft_from_template(s.p, "email-summary-to-phone", 5, gallery.source());
  EXPECT_THAT(gallery.asked, ElementsAre("nothing-here", "email-summary-to-phone:mail",
                                         "email-summary-to-phone:gmail", "done-daily-list",
                                         "email-summary-to-phone:mail", "email-summary-to-phone"));
  // A built-in template whose steps the catalog lacks is unknown.
  auto none = draft_from_template(s.p, "high-cpu-notify", 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Unknown template.");
}

TEST(TemplateDraft, PushTemplateSlotsAndView) {
  StoredPipelines s;
  TestGallery gallery;
  gallery.templates["github-pushes-to-task"] = {{"gh-a", "google.account"},
                                                {"push", "github.trigger.new_push"},
                                                {"summary", "local.notify.desktop"},
                                                {"comment", "asana.action.add_comment"}};
  auto answer = draft_from_template(s.p, "github-pushes-to-task", 77, gallery.source());
  ASSERT_TRUE(answer) << answer.error().message;
  const Json& view = *answer;
  ASSERT_TRUE(view["id"].is_string());
  const std::string id = view["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(view["name"], "Template github-pushes-to-task");
  EXPECT_EQ(view["nodeCount"], 4);
  EXPECT_EQ(view["notes"], Json::array());
  EXPECT_FALSE(view.contains("fromApp"));
  EXPECT_FALSE(view.contains("graph"));
  ASSERT_EQ(view["slots"].size(), 4u);
  EXPECT_EQ(view["slots"][0], (Json{{"id", "new-google"},
                                    {"kind", "account"},
                                    {"provider", "google"},
                                    {"nodes", {"gh-a-1a2b3c4d"}},
                                    {"steps", 0},
                                    {"desktop", false}}));
  EXPECT_EQ(view["slots"][1]["id"], "setting-0");
  EXPECT_EQ(view["slots"][1]["key"], "repo");
  EXPECT_EQ(view["slots"][2]["id"], "setting-1");
  EXPECT_EQ(view["slots"][2]["key"], "branch");
  EXPECT_EQ(view["slots"][2]["optional"], true);
  EXPECT_EQ(view["slots"][3],
            (Json{{"id", "setting-2"},
                  {"kind", "setting"},
                  {"key", "task"},
                  {"title", "Asana task"},
                  {"hint",
                   "Its link (in Asana: Copy task link) or ID. Commits whose message links "
                   "another Asana task update that one instead. Empty: only commits that link a "
                   "task."},
                  {"placeholder", "https://app.asana.com/0/…/…"},
                  {"optional", true},
                  {"nodes", {"comment-1a2b3c4d"}},
                  {"steps", 1},
                  {"desktop", false}}));
  EXPECT_EQ(view["choice"]["label"], "Task tool");
  EXPECT_EQ(view["choice"]["current"], "github-pushes-to-task:asana");
  std::vector<std::string> options;
  for (const Json& o : view["choice"]["options"]) {
    options.push_back(o["id"]);
    EXPECT_FALSE(o.contains("needsOwnClient"));
  }
  EXPECT_THAT(options, ElementsAre("github-pushes-to-task:asana", "github-pushes-to-task:todoist",
                                   "github-pushes-to-task:trello", "github-pushes-to-task:notion",
                                   "github-pushes-to-task:linear"));

  auto kept = find_draft(s.p, id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->template_id, "github-pushes-to-task");
  EXPECT_EQ((*kept)->pipeline.created_at, 77u);
  discard_draft(s.p, id);
  EXPECT_FALSE(*find_draft(s.p, id));
}

TEST(DraftView, ServiceChoicesAndTheDesktopAlternative) {
  auto options_of = [](const DraftView& v) {
    std::vector<std::string> out;
    for (const auto& o : v.choice->options)
      out.push_back(o.label + (o.needs_own_client ? " (own client)" : ""));
    return out;
  };
  PipelineDraft d = draft_named("d");
  d.template_id = "starred-email-to-asana";
  DraftView v = make_draft_view(catalog(), d, false);
  ASSERT_TRUE(v.choice);
  EXPECT_EQ(v.choice->label, "Email");
  EXPECT_EQ(v.choice->current, "starred-email-to-asana:gmail");
  EXPECT_THAT(options_of(v),
              ElementsAre("Gmail (own client)", "Email account (app password)", "Fastmail"));
  d.template_id = "email-summary-to-phone:outlook";
  v = make_draft_view(catalog(), d, true);
  EXPECT_EQ(v.choice->current, "email-summary-to-phone:outlook");
  EXPECT_THAT(options_of(v),
              ElementsAre("Gmail", "Outlook", "Email account (app password)", "Fastmail"));
  d.template_id = "done-daily-list:linear";
  v = make_draft_view(catalog(), d, false);
  EXPECT_EQ(v.choice->label, "Task tool");
  EXPECT_EQ(v.choice->current, "done-daily-list:linear");
  EXPECT_THAT(options_of(v), ElementsAre("Asana", "Todoist", "Trello", "Notion", "Linear"));
  d.template_id = "high-cpu-notify";
  EXPECT_FALSE(make_draft_view(catalog(), d, false).choice);
  d.template_id.reset();
  EXPECT_EQ(core::to_json_text(draft_view_json(make_draft_view(catalog(), d, false))),
            R"({"id":"d","name":"d","nodeCount":0,"slots":[],"notes":[]})");

  const Slot telegram{"new-telegram", account_need("telegram"), {}, 0};
  std::vector<Node> nodes = {node("box", "telegram.account", NodeKind::Account),
                             node("p1", "telegram.action.notify_phone", NodeKind::Action)};
  EXPECT_TRUE(desktop_alternative_allowed(nodes, telegram, catalog()));
  EXPECT_FALSE(
      desktop_alternative_allowed(nodes, Slot{"g", account_need("google"), {}, 0}, catalog()));
  nodes.push_back(node("s", "telegram.action.send", NodeKind::Action));
  EXPECT_FALSE(desktop_alternative_allowed(nodes, telegram, catalog()));
  EXPECT_FALSE(desktop_alternative_allowed({nodes[0]}, telegram, catalog()));
}

// ---------------------------------------------------------------------------------------------
// Finishing

TEST(FinishDraft, AnswersWrittenIntoThePipeline) {
  StoredPipelines s;
  ASSERT_TRUE(
      s.db().exec("INSERT INTO email_lists (id, name, addresses, created_ms, updated_ms) "
                  "VALUES ('l1', 'Team', '[]', 1, 1)"));
  PipelineDraft d = draft_named("d1");
  d.pipeline.nodes = {node("tg", "telegram.account", NodeKind::Account),
                      node("phone", "telegram.action.notify_phone", NodeKind::Action,
                           Json{{"title", "   "}, {"text", "{{summary}}"}}),
                      node("send", "mail.action.send", NodeKind::Action, Json{{"sendTo", "one"}}),
                      node("file", "local.file.write", NodeKind::Action)};
  d.pipeline.edges = {{"e1", "tg", "account", "phone", "account"},
                      {"e2", "phone", "out", "send", "in"}};
  d.slots = {Slot{"new-telegram", account_need("telegram"), {"tg"}, 1},
             Slot{"list-1", email_list_need("Team"), {"send"}, 1},
             Slot{"setting-0", setting_need("path", "File", "", "", false), {"file"}, 1},
             Slot{"setting-1", setting_need("body", "Body", "", "", false), {"send"}, 1}};
  remember_draft(s.p, d);

  auto finish = [&](std::map<std::string, Binding> bindings) {
    FinishRequest r;
    r.draft_id = "d1";
    r.bindings = std::move(bindings);
    return finish_draft({}, s.p, r, 9000);
  };
  // Checks first: a choice that is gone, a value too long, a kind that does not fit.
  const std::vector<std::pair<std::map<std::string, Binding>, std::string>> refusals = {
      {{{"list-1", {Binding::Kind::EmailList, "l2"}}},
       "One of the choices is no longer there. Open it again."},
      {{{"other", {Binding::Kind::Account, "nobody"}}},
       "One of the choices is no longer there. Open it again."},
      {{{"setting-0", {Binding::Kind::Value, std::string(2001, 'x')}}},
       "One of the choices is no longer there. Open it again."},
      {{{"other", {Binding::Kind::McpServer, "s1"}}},
       "One of the choices is no longer there. Open it again."},
      {{{"setting-0", {Binding::Kind::EmailList, "l1"}}},
       "That choice doesn't fit what the step needs."},
      {{{"list-1", {Binding::Kind::Desktop, ""}}}, "That choice doesn't fit what the step needs."},
      {{{"setting-1", {Binding::Kind::Value, std::string(21, 'b')}}},
       "Body: Body is longer than 20 characters"},
  };
  for (const auto& [bindings, sentence] : refusals) {
    auto refused = finish(bindings);
    ASSERT_FALSE(refused) << sentence;
    EXPECT_EQ(refused.error().message, sentence);
  }
  EXPECT_TRUE(*find_draft(s.p, "d1"));  // still waiting

  auto item = finish({{"new-telegram", {Binding::Kind::Desktop, ""}},
                      {"list-1", {Binding::Kind::EmailList, "l1"}},
                      {"setting-0", {Binding::Kind::Value, "  " + std::string(1998, 'x')}},
                      {"setting-1", {Binding::Kind::Later, ""}},
                      {"not-a-slot", {Binding::Kind::Later, ""}}});
  ASSERT_TRUE(item) << item.error().message;
  const Workflow& wf = item->workflow;
  EXPECT_EQ(wf.id, "d1-pipeline");
  EXPECT_FALSE(wf.enabled);
  EXPECT_EQ(wf.created_at, 9000u);
  ASSERT_EQ(wf.nodes.size(), 3u);  // the bot's box is gone
  EXPECT_EQ(wf.nodes[0].type_id, "local.notify.desktop");
  EXPECT_EQ(wf.nodes[0].config, (Json{{"title", "Talvick"}, {"body", "{{summary}}"}}));
  EXPECT_EQ(wf.nodes[1].config, (Json{{"list", "l1"}, {"listName", "Team"}, {"sendTo", "list"}}));
  EXPECT_EQ(wf.nodes[2].config["path"], std::string(1998, 'x'));
  ASSERT_EQ(wf.edges.size(), 1u);
  EXPECT_EQ(wf.edges[0].id, "e2");
  auto stored = store::load_workflow(s.db(), "d1-pipeline");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->nodes, wf.nodes);

  auto again = finish({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "That pipeline isn't waiting any more. Open it again.");
}

TEST(ProposedImport, McpToolStepsGetServerSlots) {
  const std::vector<Node> nodes = {
      node("a", "mcp.tool", NodeKind::Action, Json{{"serverName", "Files"}, {"tool", "read"}}),
      node("b", "mcp.tool", NodeKind::Action, Json{{"serverName", "Files"}, {"tool", "read"}}),
      node("c", "mcp.tool", NodeKind::Action, Json{{"serverName", "Files"}, {"tool", "write"}}),
      node("d", "mcp.tool", NodeKind::Action, Json{{"serverName", 5}, {"tool", ""}}),
      node("e", "mcp.tool", NodeKind::Action, Json::array()),
      node("f", "mcp.tool", NodeKind::Action, Json{{"serverName", "Listed"}, {"tool", "x"}}),
      node("g", "local.file.write", NodeKind::Action, Json{{"serverName", "Files"}}),
  };
  std::vector<Slot> slots = {Slot{"setting-0", setting_need("path", "File", "", "", false), {"f"}, 1}};
  add_mcp_tool_slots(nodes, slots);
  EXPECT_EQ(slots, (std::vector<Slot>{
                       Slot{"setting-0", setting_need("path", "File", "", "", false), {"f"}, 1},
                       Slot{"mcp-1", mcp_server_need("Files", {"read", "write"}), {"a", "b", "c"}, 0},
                       Slot{"mcp-2", mcp_server_need("", {}), {"d", "e"}, 0},
                   }));
}

TEST(FinishDraft, AnMcpServerAnswerNamesTheServerInItsSteps) {
  StoredPipelines s;
  PipelineDraft d = draft_named("d1");
  d.pipeline.nodes = {node("m1", "mcp.tool", NodeKind::Action, Json{{"serverName", "Files"}, {"tool", "read"}}),
                      node("m2", "mcp.tool", NodeKind::Action, Json{{"serverName", "Files"}, {"tool", "write"}})};
  d.slots = {Slot{"mcp-1", mcp_server_need("Files", {"read", "write"}), {"m1", "m2"}, 2}};
  remember_draft(s.p, d);
  auto finish = [&](std::string server, std::map<std::string, std::string> approved) {
    FinishRequest r;
    r.draft_id = "d1";
    r.bindings = {{"mcp-1", {Binding::Kind::McpServer, std::move(server)}}};
    r.mcp_servers = std::move(approved);
    return finish_draft({}, s.p, r, 9000);
  };
  // A server that isn't approved as it is now can't be chosen.
  auto refused = finish("srv", {{"other", "Other"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "One of the choices is no longer there. Open it again.");
  auto item = finish("srv", {{"srv", "My files"}});
  ASSERT_TRUE(item) << item.error().message;
  for (const Node& n : item->workflow.nodes) {
    EXPECT_EQ(n.config["server"], "srv") << n.id;
    EXPECT_EQ(n.config["serverName"], "My files") << n.id;
  }
  EXPECT_EQ(item->workflow.nodes[1].config["tool"], "write");
}

TEST(FinishDraft, FillsAnEmptyPipelineAndBindsFeeds) {
  StoredPipelines s;
  ASSERT_TRUE(s.db().exec(
      "INSERT INTO feeds (id, name, created_ms) VALUES ('old', 'Morning News', 1);"
      "INSERT INTO feed_tags (id, name, colour, created_ms) VALUES ('t1', 'work', 'blue', 1)"));
  Workflow empty;
  empty.id = "empty";
  empty.name = "Untitled pipeline";
  empty.created_at = 42;
  ASSERT_TRUE(store::save_workflow(s.db(), empty));

  PipelineDraft d = draft_named("d2");
  d.pipeline.nodes = {node("f1", "local.notify.feed", NodeKind::Action),
                      node("f2", "local.notify.feed", NodeKind::Action),
                      node("f3", "local.notify.feed", NodeKind::Action)};
  d.labels["f1"] = NodeLabels{"morning news", {{"Work", "red"}, {"Home", "green"}}};
  d.labels["f2"] = NodeLabels{"Evening", {}};
  remember_draft(s.p, d);
  FinishRequest r;
  r.draft_id = "d2";
  r.into = "empty";
  auto item = finish_draft({}, s.p, r, 500);
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->workflow.id, "empty");
  EXPECT_EQ(item->workflow.created_at, 42u);
  EXPECT_EQ(item->workflow.updated_at, 500u);
  const auto& nodes = item->workflow.nodes;
  EXPECT_EQ(nodes[0].config["feed"], "old");
  ASSERT_EQ(nodes[0].config["tags"].size(), 2u);
  EXPECT_EQ(nodes[0].config["tags"][0], "t1");
  EXPECT_EQ(
      store::testing::query_text(s.db(), "SELECT name FROM feeds WHERE id = '" +
                                             nodes[1].config["feed"].get<std::string>() + "'"),
      "Evening");
  EXPECT_EQ(store::testing::query_text(s.db(), "SELECT colour FROM feed_tags WHERE name = 'Home'"),
            "green");
  EXPECT_FALSE(nodes[2].config.contains("feed") && nodes[2].config["feed"] != "");

  // A tag colour that is no tag colour fails, and what was made for it is taken back.
  PipelineDraft bad = draft_named("d3");
  bad.pipeline.nodes = {node("f1", "local.notify.feed", NodeKind::Action)};
  bad.labels["f1"] = NodeLabels{"Brand new", {{"Odd", "Red"}}};
  remember_draft(s.p, bad);
  r.draft_id = "d3";
  r.into.reset();
  auto refused = finish_draft({}, s.p, r, 600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "That isn't one of the tag colours.");
  EXPECT_EQ(
      store::testing::query_int(s.db(), "SELECT count(*) FROM feeds WHERE name = 'Brand new'"), 0);
  EXPECT_TRUE(*find_draft(s.p, "d3"));
}

TEST(FinishDraft, BindingsAsThePageSendsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"account","id":"a1"})", ""},
      {R"(["value","x"])", ""},
      {R"({"kind":"later"})", ""},
      {R"({"kind":"desktop","id":null})", ""},
      {R"(["later"])", ""},
      {R"({"kind":"account"})", "missing field `id`"},
      {R"({"id":"a1"})", "missing field `kind`"},
      {R"({"kind":"value","id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"other","id":"x"})",
       "unknown variant `other`, expected one of `account`, `webCredential`, `mcpServer`, "
       "`emailList`, `value`, `desktop`, `later`"},
      {R"("account")", "invalid type: string \"account\", expected adjacently tagged enum Binding"},
  };
  for (const auto& [text, error] : cases) {
    auto b = read_json(core::JsonIn(Json::parse(text)), std::type_identity<Binding>{});
    if (error.empty()) {
      EXPECT_TRUE(b) << text << ": " << b.error().message;
    } else {
      ASSERT_FALSE(b) << text;
      EXPECT_EQ(b.error().message, error) << text;
    }
  }
}


// The chosen file is replaced only by a whole export: a write that fails part-way (here a file
// size limit, as a disk that fills up) leaves the file that was there, and nothing beside it.
TEST(ExportFile, AFailedWriteLeavesTheFileThatWasThere) {
  store::testing::TempDir dir;
  const auto file = dir.path() / "Report.talvick.json";
  ASSERT_TRUE(write_export_file(file, "the pipeline saved before"));

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_export_file(file, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Couldn't save " + file.string() + ": File too large");
  EXPECT_EQ(core::read_file(file).value(), "the pipeline saved before");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A whole write replaces it.
  ASSERT_TRUE(write_export_file(file, "the new export"));
  EXPECT_EQ(core::read_file(file).value(), "the new export");
  EXPECT_EQ(write_export_file(dir.path() / "missing" / "x.json", "x").error().message,
            "Couldn't save " + (dir.path() / "missing" / "x.json").string() +
                ": No such file or directory");
}

}  // namespace
}  // namespace talvick::pipelines::service
