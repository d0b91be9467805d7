// The "MCP tool" step: typed arguments and their schema check, the answer as an item, and the run
// with its saved-tool check, approval card and host call.
#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "pipelines/nodes/mcp/mcp.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::mcp {
namespace {

using registry::DryRun;
using registry::StepFailed;
using registry::StepOutput;

// Text that doesn't fit its type has to come back as text, not vanish or fail. The rows also
// separate copying from converting: " 42 " typed by hand becomes the integer 42, while "{{n}}"
// copies the item's text "42" and leaves it as text.
TEST(McpArguments, Rendering) {
  const Json item{{"order", {{"id", 7}}}, {"n", "42"}, {"empty", ""}};
  struct Case {
    const char* label;
    Json schema;
    Json value;
    Json want;
  };
  const Json obj{{"type", "object"}}, str{{"type", "string"}}, integer{{"type", "integer"}},
      number{{"type", "number"}}, boolean{{"type", "boolean"}}, array{{"type", "array"}};
  // Under a string schema "{{order}}" is rendered into JSON text, and under an object schema the
  // same template yields the object. In the row with a list of items, "1" converts while "x"
  // stays, so one bad item doesn't stop its neighbours.
  const Case cases[] = {
      {"whole field for an object", obj, "{{order}}", Json{{"id", 7}}},
      {"the same for a text: JSON text", str, "{{order}}", R"({"id":7})"},
      {"{{}} is the whole item", obj, "{{}}", item},
      {"integer 42", integer, " 42 ", 42},
      {"a whole field is copied as it is", integer, "{{n}}", "42"},
      {"integer +7", integer, "+7", 7},
      {"integer -3", integer, "-3", -3},
      {"integer 4.5 stays text", integer, "4.5", "4.5"},
      {"lone sign stays text", integer, "-", "-"},
      {"number 2.50", number, "2.50", 2.5},
      {"number 1e3 held as decimal", number, "1e3", 1000.0},
      {"inf stays text", number, "inf", "inf"},
      {"Yes", boolean, "Yes", true},
      {" ON ", boolean, " ON ", true},
      {"1", boolean, "1", true},
      {"nope", boolean, "nope", "nope"},
      {"array text", array, "[1, 2]", Json::array({1, 2})},
      {"array given an object", array, R"({"a":1})", Json{{"a", 1}}},
      {"a, b stays text", array, "a, b", "a, b"},
      {"a list renders its items", Json{{"type", "array"}, {"items", integer}}, Json::array({"1", "x"}),
       Json::array({1, "x"})},
      {"null stays", integer, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = render_tool_argument(c.schema, c.value, item);
    EXPECT_EQ(got, c.want) << c.label << ": " << got.dump();
    // Json's == finds 1000 and 1000.0 equal, so the line above wouldn't notice a number of the
    // wrong kind.
    EXPECT_EQ(got.is_number_float(), c.want.is_number_float()) << c.label;
  }
}

// Each row is one property schema and one value, run through check_tool_arguments so that nested
// paths and message wording are covered too.
TEST(McpArguments, Checking) {
  struct Case {
    const char* label;
    Json property;
    Json value;
    std::vector<std::string> want;
  };
  // The wanted lists are compared in order. "abcde" has 5 characters, over the maximum of 3 and
  // under the minimum of 10, so both messages appear, the maximum first.
  const Case cases[] = {
      {"decimal 1.0 isn't the choice 1", {{"type", "number"}, {"enum", {1, 2}}}, 1.0, {"x isn't one of the choices"}},
      {"whole 1 is", {{"type", "number"}, {"enum", {1, 2}}}, 1, {}},
      {"enum without type is text", {{"enum", {"a", "b"}}}, 3, {"x must be text"}},
      {"null and integer: integer", {{"type", {"null", "integer"}}}, "4.5", {"x must be a whole number"}},
      {"only null: no type check", {{"type", {"null"}}}, "4.5", {}},
      {"both lengths", {{"type", "string"}, {"maxLength", 3}, {"minLength", 10}}, "abcde",
       {"x is longer than 3 characters", "x is shorter than 10 characters"}},
      {"maximum", {{"type", "number"}, {"maximum", 10}}, 12, {"x must be at most 10"}},
      {"minimum 0.5", {{"type", "number"}, {"minimum", 0.5}}, 0, {"x must be at least 0.5"}},
      {"maxItems and an item's type", {{"type", "array"}, {"maxItems", 2}, {"items", {{"type", "string"}}}},
       Json::array({"a", 5, "c"}), {"x can have at most 2", "x[2] must be text"}},
      {"nested required", {{"type", "object"}, {"required", {"id"}}}, Json::object(), {"x.id is required"}},
      {"boolean word", {{"type", "boolean"}}, "nope", {"x must be true or false"}},
      {"list word", {{"type", "array"}}, Json{{"a", 1}}, {"x must be a list"}},
      {"number word", {{"type", "number"}}, "inf", {"x must be a number"}},
  };
  for (const auto& c : cases) {
    // The property is named x, which is why the messages begin with x.
    const Json schema{{"type", "object"}, {"properties", {{"x", c.property}}}};
    EXPECT_EQ(check_tool_arguments(schema, Json{{"x", c.value}}), c.want) << c.label;
  }
  // The 5 in "required" isn't text and is skipped. "b" is reported although properties doesn't
  // declare it, and both missing names come before the unknown z.
  const Json closed{{"properties", {{"a", Json::object()}}}, {"additionalProperties", false}, {"required", {"a", 5, "b"}}};
  EXPECT_EQ(check_tool_arguments(closed, Json{{"z", 1}}),
            (std::vector<std::string>{"a is required", "b is required", "z isn't a setting of this tool"}));
  EXPECT_TRUE(check_tool_arguments(Json{{"additionalProperties", false}}, Json{{"z", 1}}).empty())
      << "without properties nothing is checked";
}

// Covers how an answer becomes the step's item: which names win, what is joined or counted, and
// which keys stay away.
TEST(McpResult, Items) {
  auto item = [](Json result) { return tool_result_to_item("GitHub", "prs", result); };
  // The fields of a structured object sit directly in the item, next to text, server and tool.
  EXPECT_EQ(item(Json{{"structuredContent", {{"count", 3}}},
                      {"content", {{{"type", "text"}, {"text", "3 open pull requests"}}}}}),
            (Json{{"count", 3}, {"text", "3 open pull requests"}, {"server", "GitHub"}, {"tool", "prs"}}));
  // The step's own keys win over the tool's: text is "" because there is no content, and "y" gives
  // way to the real tool name.
  EXPECT_EQ(item(Json{{"structuredContent", {{"text", "x"}, {"tool", "y"}}}}),
            (Json{{"text", ""}, {"server", "GitHub"}, {"tool", "prs"}}));
  // A structured answer that isn't an object has no field names to spread, so it goes whole under
  // "result"; a null one adds no key.
  EXPECT_EQ(item(Json{{"structuredContent", {1, 2}}})["result"], Json::array({1, 2}));
  EXPECT_FALSE(item(Json{{"structuredContent", nullptr}}).contains("result"));
  // Only the two text parts reach the text, joined by a newline although an image stands between
  // them. The image is counted, and the link without a name is kept with a null name.
  const Json mixed{{"content",
                    {{{"type", "text"}, {"text", "a"}},
                     {{"type", "image"}, {"data", "AAAA"}},
                     {{"type", "text"}, {"text", "b"}},
                     {{"type", "resource_link"}, {"uri", "file:///x"}}}}};
  auto m = item(mixed);
  EXPECT_EQ(m["text"], "a\nb");
  EXPECT_EQ(m["images"], 1);
  EXPECT_EQ(m["audio"], 0);
  EXPECT_EQ(m["links"], (Json::array({Json{{"uri", "file:///x"}, {"name", nullptr}}})));
  // A text part without its text counts as empty but still gets a separator, hence the newline at
  // the end.
  EXPECT_EQ(tool_result_text(Json{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}}}}}), "a\n");
  // An empty first part leaves no newline in front: separators appear only once there is some
  // text.
  EXPECT_EQ(tool_result_text(Json{{"content", {{{"type", "text"}, {"text", ""}}, {{"type", "text"}, {"text", "b"}}}}}), "b");
  // The text of an embedded resource is joined in like an ordinary text part.
  EXPECT_EQ(tool_result_text(Json{{"content",
                                   {{{"type", "text"}, {"text", "a"}},
                                    {{"type", "resource"}, {"resource", {{"text", "notes"}}}}}}}),
            "a\nnotes");
  // The cut marker comes on top of the limit, so a shortened text is slightly longer than 50,000
  // characters.
  EXPECT_EQ(tool_result_text(Json{{"content", {{{"type", "text"}, {"text", std::string(60000, 'x')}}}}}),
            std::string(50000, 'x') + "\n[… cut]");
  // With no content at all the counts are absent rather than 0; in the mixed answer above, audio
  // is 0.
  auto none = item(Json::object());
  EXPECT_FALSE(none.contains("links") || none.contains("images") || none.contains("audio"));
}

// Runs the step against a test host that offers one tool. Each test gets a new fixture, so sent
// and cards start empty, and what they hold afterwards shows which calls and approvals took place.
struct McpStep : ::testing::Test {
  engine::TestHost host;
  registry::RunInfo run{"r1", "w1", "Files", "t1"};
  std::vector<std::string> hidden;
  std::vector<Json> sent;
  std::vector<registry::ApprovalRequest> cards;
  // "h1" has to agree with the toolHash in settings(), since the step checks the saved tool before
  // it calls. The schema requires path and types count as integer, which the refusal tests rely
  // on.
  const engine::ToolInfo write{"write_file", "Writes a file",
                               Json{{"type", "object"},
                                    {"properties", {{"path", {{"type", "string"}}}, {"count", {{"type", "integer"}}}}},
                                    {"required", {"path"}}},
                               "h1", std::nullopt, true};

  void SetUp() override {
    host.mcp_tools[{"srv", "write_file"}] = write;
    // Arguments are recorded before the answer is made, so an empty sent means no call came
    // through. A test that puts in its own handler loses this record.
    host.on_call_mcp_tool = [this](const std::string&, const std::string&, Json args) -> engine::McpResult {
      sent.push_back(args);
      return Json{{"content", {{{"type", "text"}, {"text", "written"}}}}};
    };
  }
  registry::StepContext context(DryRun testing = DryRun::No) {
    return registry::StepContext{std::nullopt, host, "n1", 0, run, hidden, 0, testing};
  }
  // "confirm" is left out, so a step with these settings asks first; tests that want no question
  // set it to false.
  Json settings(Json arguments = Json{{"path", "/tmp/{{name}}"}}) {
    return Json{{"server", "srv"}, {"serverName", "Files"}, {"tool", "write_file"}, {"toolHash", "h1"},
                {"arguments", std::move(arguments)}};
  }
  // Any outcome other than a failure gives a fixed text, so a comparison shows a readable mismatch
  // instead of reading a null pointer.
  std::string failure(const registry::StepOutcome& o) {
    auto* f = std::get_if<StepFailed>(&o);
    return f ? f->error.message : "<no failure>";
  }
};

// Every row has to stop with its own message, and none may reach the host.
TEST_F(McpStep, RefusalsBeforeAnyCall) {
  struct Case {
    const char* label;
    Json settings;
    Json input;
    std::string want;
  };
  Json no_hash = settings();
  no_hash.erase("toolHash");
  Json gone = settings();
  // The host has only write_file, so read_file counts as gone. Without serverName the expected
  // message begins with a bare colon.
  gone["tool"] = "read_file";
  gone.erase("serverName");
  // A path of two spaces is reported as missing, although check_tool_arguments counts any key that
  // exists as present: the step leaves blank arguments out before checking. "many" can't become an
  // integer, stays text and fails the type check.
  const Case cases[] = {
      {"no server", Json{{"server", ""}, {"tool", "x"}}, Json::object(), "Choose an MCP server and one of its tools."},
      {"no hash", no_hash, Json::object(), "Files: the tool write_file changed. Open the step and check its settings."},
      {"gone, no server name", gone, Json::object(),
       ": the tool read_file isn't there any more (list its tools again in Accounts)."},
      {"someone else's message", settings(), Json{{"message", {{"fromOwner", false}}}},
       "This is someone else's Discord message. Talvick doesn't send other people's Discord messages to "
       "MCP servers (Discord's terms allow it only when the person asks)."},
      {"blank required argument", settings(Json{{"path", "  "}}), Json::object(),
       "The settings don't fit write_file: path is required."},
      {"a typed argument that isn't", settings(Json{{"path", "/x"}, {"count", "many"}}), Json::object(),
       "The settings don't fit write_file: count must be a whole number."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(mcp_tool_step_run(context(), c.settings, c.input)), c.want) << c.label;
  // One check after the loop covers all rows, because sent is never cleared.
  EXPECT_TRUE(sent.empty());
  // The settings check has its own wording, shorter than the message the run gives for the same
  // gap.
  EXPECT_EQ(mcp_tool_settings_check(Json{{"server", ""}, {"tool", "x"}}),
            (std::vector<std::string>{"Choose a server and one of its tools"}));
  EXPECT_EQ(mcp_tool_test_note(Json::object(), Json::object()),
            "A test doesn't call the tool, so its answer can't be known: the steps after it get example values.");
}

TEST_F(McpStep, AsksByDefaultWithTheExactArgumentsThenCalls) {
  // Keeps a copy of the card and approves its data unchanged, so the card and the call can be
  // compared below.
  host.on_notify_approval = [this](registry::ApprovalRequest request) {
    cards.push_back(request);
    return registry::ApprovalDecision::approved(request.data);
  };
  // "{{n}}" is a whole field and carries the number 3 over as a number. The null "skip" must
  // appear neither on the card nor in the call. "fromOwner" is text at the top level, not false
  // inside "message", so the Discord refusal doesn't apply.
  auto out = mcp_tool_step_run(context(), settings(Json{{"path", "/tmp/{{name}}"}, {"count", "{{n}}"}, {"skip", nullptr}}),
                               Json{{"name", "a.txt"}, {"n", 3}, {"fromOwner", "false"}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << failure(out);
  ASSERT_EQ(cards.size(), 1u) << "confirm is on by default";
  // The card shows the rendered path and not the template, and the same arguments are expected in
  // the call.
  EXPECT_EQ(cards[0].data, (Json{{"server", "Files"}, {"tool", "write_file"},
                                 {"arguments", {{"path", "/tmp/a.txt"}, {"count", 3}}}}));
  EXPECT_EQ(cards[0].message, "Files: write_file (the server says it can delete or change things)");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"path", "/tmp/a.txt"}, {"count", 3}}));
  EXPECT_EQ(std::get<StepOutput>(out).value,
            (Json{{"text", "written"}, {"server", "Files"}, {"tool", "write_file"}}));
}

TEST_F(McpStep, EditedArgumentsAreCheckedAgainAndPracticeSendsNothing) {
  // The edit replaces all arguments and so drops the required path. An approved card isn't sent on
  // without passing the schema check a second time.
  host.on_notify_approval = [](registry::ApprovalRequest request) {
    request.data["arguments"] = Json{{"count", 1}};
    return registry::ApprovalDecision::approved(request.data);
  };
  EXPECT_EQ(failure(mcp_tool_step_run(context(), settings(), Json{{"name", "a"}})),
            "The edited settings don't fit write_file: path is required.");
  Json practice = settings();
  practice["practice"] = true;
  practice["confirm"] = true;
  // The handler that drops path is still set. Had the step asked and used that answer, it would
  // fail as above, so success shows that practice wins even with confirm on.
  auto out = mcp_tool_step_run(context(), practice, Json{{"name", "a"}});
  EXPECT_TRUE(std::holds_alternative<StepOutput>(out)) << failure(out);
  EXPECT_TRUE(sent.empty());

  // An approval whose data lost "arguments" sends what the step rendered.
  host.on_notify_approval = [](registry::ApprovalRequest) { return registry::ApprovalDecision::approved(Json::object()); };
  (void)mcp_tool_step_run(context(), settings(), Json{{"name", "b"}});
  // Exactly one call in the whole test: neither the rejected edit nor the practice run sent
  // anything.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"path", "/tmp/b"}}));
}

TEST_F(McpStep, ToolErrorsAndHostFailures) {
  // No approval handler is set in this test, so the step must not ask.
  Json quiet = settings();
  quiet["confirm"] = false;
  // The error has no content to quote, so the message falls back to the tool's name.
  host.on_call_mcp_tool = [](const std::string&, const std::string&, Json) -> engine::McpResult {
    return Json{{"isError", true}, {"content", Json::array()}};
  };
  EXPECT_EQ(failure(mcp_tool_step_run(context(), quiet, Json::object())), "write_file reported an error.");
  // Only a boolean true marks an error; the text "true" leaves the answer a success.
  host.on_call_mcp_tool = [](const std::string&, const std::string&, Json) -> engine::McpResult {
    return Json{{"isError", "true"}, {"content", Json::array()}};
  };
  EXPECT_TRUE(std::holds_alternative<StepOutput>(mcp_tool_step_run(context(), quiet, Json::object())));
  // A failure of the host itself keeps its message unchanged and is passed on as retryable.
  host.on_call_mcp_tool = [](const std::string&, const std::string&, Json) -> engine::McpResult {
    return std::unexpected(engine::McpFailure{"write_file failed: Transport closed", true, true});
  };
  auto out = mcp_tool_step_run(context(), quiet, Json::object());
  ASSERT_TRUE(std::holds_alternative<StepFailed>(out));
  EXPECT_EQ(std::get<StepFailed>(out).error.message, "write_file failed: Transport closed");
  EXPECT_TRUE(std::get<StepFailed>(out).error.retryable);
}

TEST(McpCatalog, TheEntry) {
  auto types = mcp_catalog();
  ASSERT_EQ(types.size(), 1u);
  const auto& t = types[0];
  EXPECT_EQ(t.type_id, "mcp.tool");
  EXPECT_EQ(t.default_config["confirm"], true);
  // serverName and toolHash are missing from this list although the schema has both; a new visible
  // setting has to be added here in its place.
  EXPECT_EQ(t.config_schema["order"],
            (Json::array({"server", "tool", "arguments", "confirm", "practice", "retries"})));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::mcp
