/*
 * Checks the answers of the step catalog tools and of check_pipeline's report against a small
 * hand-made catalog. Each catalog test builds its own registry, asks one tool for its answer and
 * compares either single members or the whole dumped JSON. A dump writes object keys in byte
 * order, so the expected texts are stable, but a reworded sentence or an added key fails them. The
 * report tests need no catalog: they fill a PipelineCheck by hand and look only at how it is
 * turned into JSON.
 */
#include "mcp_server/pipeline_tools/pipeline_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pipelines/registry/schema.h"

namespace talvick::mcp_server {
namespace {

using pipelines::store::NodeKind;
using registry::DataKind;
using registry::NodeType;

// Makes a step type with the parts the tests share; the caller fills in the rest. The description
// has two sentences because a summary shows only the first, "Does a thing.", while the word search
// also reads "Then more."
NodeType type(std::string_view id, std::string_view name, NodeKind kind, std::string_view category) {
  NodeType t = registry::new_node_type(id, name, kind);
  t.category = category;
  t.description = "Does a thing. Then more.";
  return t;
}

// A small catalog that holds one of each case the descriptions tell apart.
registry::Registry fixture() {
  registry::Registry r;
  r.categories = {{"alpha", "Alpha things"}, {"mail", "Mail"}};
  NodeType trigger = type("alpha.trigger.tick", "Every tick", NodeKind::Trigger, "alpha");
  trigger.testable = {registry::Testable::Kind::Example, {}};
  trigger.outputs = {{"out", "Event", DataKind::Event}};
  // The second and third field are derived from "at". Day names one source field, so its
  // description says "at"; ReadableRange also names an end field, which the description joins to
  // "at–end".
  trigger.output_fields = {{"at", "When", "2026-01-01T10:00:00Z"}, {"day", "Day", "2026-01-01"}, {"span", "Span", "x"}};
  trigger.output_fields[1].derived = registry::Derivation{"at", registry::DerivedText::Day};
  trigger.output_fields[2].derived = registry::Derivation{"at", registry::DerivedText::ReadableRange, "end"};
  trigger.output_fields[0].may_be_empty = true;

  NodeType send = type("mail.action.send", "Send mail", NodeKind::Action, "mail");
  send.provider = "gmail";
  send.sends_out = true;
  send.cost = registry::Cost{{{"per message", "$0.01"}}, "Example Inc.", "Billed monthly."};
  send.inputs = {{"in", "In", DataKind::Any}, {"via", "Account", DataKind::Account}};
  send.outputs = {{"out", "Sent", DataKind::Email}};
  send.links_from = "the account box";
  // Clipboard stands here twice: the description lists one text per mark, in this order, and does
  // not fold repeats together.
  send.restricted = {{registry::RestrictedMark::Clipboard}, {registry::RestrictedMark::TabTitles},
                     {registry::RestrictedMark::Clipboard}};
  // The schema mixes usable and unusable parts. "ghost" is ordered but is no property, 7 in
  // "required" is no text, "secret" is hidden, and "channelName" accompanies the bound "channel".
  // "body" is needed through its own "needed" flag, while "to" and "channel" are needed through
  // "required".
  send.config_schema = Json::parse(R"({
    "type": "object",
    "order": ["to", "ghost", "subject"],
    "required": ["to", "channel", 7],
    "properties": {
      "to": {"type": "string", "title": "To", "description": "Who gets it", "maxLength": 200, "format": "email", "x-showIf": {}},
      "subject": {"type": "string", "placeholder": "Hello"},
      "body": {"type": "string", "needed": true},
      "channel": {"type": "string", "format": "slackChannel", "title": "Channel"},
      "channelName": {"type": "string"},
      "secret": {"type": "string", "format": "hidden"},
      "confirm": {"type": "boolean", "title": "Ask first"},
      "Zed": {"type": "integer", "minimum": 1, "maximum": 5, "enum": [1, 5], "enumLabels": ["one", "five"]}
    }})");
  // Only three settings have a default. The others, such as "Zed" and "body", are described with a
  // default of null, which differs from the empty text that "to" has.
  send.default_config = Json{{"confirm", true}, {"subject", "Hi"}, {"to", ""}};
  send.testable = {registry::Testable::Kind::Live, {}};

  NodeType plain = type("alpha.action.plain", "Plain", NodeKind::Action, "alpha");
  plain.passes_on = true;
  // Scopes without a provider still mean that the step needs an account, so its description has to
  // find a provider name elsewhere.
  plain.scopes = {"scope.read"};
  plain.config_schema = Json{{"type", "object"}};
  plain.default_config = Json{{"confirm", false}};
  plain.testable = {registry::Testable::Kind::No, "it needs a real printer."};

  NodeType logic = type("alpha.logic.if", "If", NodeKind::Logic, "alpha");
  logic.cost = registry::Cost{{}, "Someone", "Costs."};
  logic.testable = {registry::Testable::Kind::Live, {}};
  NodeType merge = type("alpha.logic.merge", "Merge", NodeKind::Logic, "alpha");
  merge.merges_inputs = true;
  NodeType hidden = type("alpha.action.hidden", "Hidden", NodeKind::Action, "alpha");
  hidden.hidden = true;
  // Hidden like the type above it, yet the tools still offer custom.script; the expected index and
  // detail answers below depend on this exception.
  NodeType script = type("custom.script", "Script", NodeKind::Action, "zeta");
  script.hidden = true;
  NodeType mcp = type("mcp.tool", "MCP tool", NodeKind::Action, "zeta");
  NodeType service = type("mail.service", "Mail service", NodeKind::Service, "mail");
  // Naming mail.action.send here lets the tests expect "mail.service" as the service box of that
  // step's account.
  service.suggest_next = {"alpha.trigger.tick", "mail.action.send"};
  NodeType note = type("alpha.note", "Note", NodeKind::Note, "alpha");
  // This is the catalog order, and both the index and the search results keep it. Moving an entry
  // changes the expected lists below.
  r.types = {trigger, send, plain, logic, merge, hidden, script, mcp, service, note};
  return r;
}

// The id must be in the registry, since the pointer is dereferenced unchecked. The result refers
// into `r`, so the registry has to be a named object that outlives it, not a temporary.
const NodeType& find(const registry::Registry& r, std::string_view id) { return *registry::find_type(r, id); }

TEST(StepDescription, SettingsList) {
  const auto r = fixture();
  const Json settings = step_settings_list(find(r, "mail.action.send"));
  std::vector<std::string> keys;
  for (const auto& s : settings) keys.push_back(s.at("key"));
  // "order" first ("ghost" is no property), then byte order; the hidden bound setting and the
  // picker's "…Name" companion are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"to", "subject", "Zed", "body", "channel", "confirm"}));
  // "needed" comes from the schema's "required" list, "hint" from "description" and "default" from
  // default_config. The format "email" and the "x-showIf" rule do not appear in the answer.
  EXPECT_EQ(settings[0].dump(),
            R"({"default":"","hint":"Who gets it","key":"to","maxLength":200,"needed":true,"title":"To","type":"string"})");
  EXPECT_EQ(settings[1].dump(), R"({"default":"Hi","key":"subject","placeholder":"Hello","title":"subject","type":"string"})");
  // Without a "title" the key itself becomes the title. Zed stands before body because byte order
  // puts capitals (Z is 0x5A) ahead of small letters (b is 0x62).
  EXPECT_EQ(settings[2].dump(),
            R"({"default":null,"enum":[1,5],"enumLabels":["one","five"],"key":"Zed","maximum":5,"minimum":1,"title":"Zed","type":"integer"})");
  EXPECT_EQ(settings[3].at("needed"), true);
  // A slackChannel setting is bound by the user, which "chosen_by" tells the AI app. It is still
  // listed as needed, but the example node below leaves it out.
  EXPECT_EQ(settings[4].dump(),
            R"({"chosen_by":"user","default":null,"key":"channel","needed":true,"title":"Channel","type":"string"})");
  EXPECT_EQ(settings[5].at("note"), "Stays on in a proposal: the step asks the user first.");
  for (const auto& s : settings) EXPECT_FALSE(s.contains("description") || s.contains("format")) << s;
  // A "confirm" default of false carries no note; a schema without properties lists nothing.
  EXPECT_EQ(step_settings_list(find(r, "alpha.action.plain")), Json::array());
  // Works on a copy, so the fixture stays as it was. back() is the confirm setting only because
  // "confirm" sorts last among the keys; a later key in the schema would make these checks look at
  // another setting.
  NodeType off = find(r, "mail.action.send");
  off.default_config["confirm"] = false;
  EXPECT_FALSE(step_settings_list(off).back().contains("note"));
  off.default_config.erase("confirm");
  EXPECT_FALSE(step_settings_list(off).back().contains("note"));
  EXPECT_EQ(schema_property_keys(Json::parse(R"({"b":1,"B":2,"a":3})")), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(schema_property_keys(Json::array()).empty());
}

TEST(StepDescription, Description) {
  const auto r = fixture();
  const Json d = pipeline_drafting_help(find(r, "mail.action.send"), r.types);
  EXPECT_EQ(d.at("kind"), "action");
  // The example config holds the needed settings that the app itself can fill: "to" with its
  // default and "body" as null for want of one. "channel" is needed too but is the user's to
  // choose, and "subject" is optional.
  EXPECT_EQ(d.at("example_node").dump(),
            R"({"config":{"body":null,"to":""},"id":"step1","typeId":"mail.action.send"})");
  EXPECT_EQ(d.at("account").dump(),
            R"({"note":"Leave the provider, account and service boxes out: Talvick adds them, and the user picks the account in Talvick.","provider":"gmail","sends_as_from":"the account box","service":"mail.service"})");
  EXPECT_EQ(d.at("asks_first"), true);
  EXPECT_EQ(d.at("inputs").size(), 2u);  // the account port is kept here
  EXPECT_EQ(d.at("inputs")[1].dump(), R"({"label":"Account","port":"via","type":"account"})");
  EXPECT_EQ(d.at("sends_as"), "The “via” input is the account the step works as; Talvick wires it.");
  EXPECT_EQ(d.at("sends_out"), "Sends text off this computer; the user sees every send first.");
  EXPECT_EQ(d.at("costs_money").dump(),
            R"({"billed_by":"Example Inc.","note":"Billed monthly.","prices":[["per message","$0.01"]]})");
  // The mark given twice in the fixture comes out twice, each at its place in the list.
  EXPECT_EQ(d.at("output_cant_reach_cloud_steps").dump(), R"(["what you copy","browser tab titles","what you copy"])");
  EXPECT_EQ(d.at("test"), "Test this node uses example values; it reads for real (billed) only when the user asks.");
  EXPECT_EQ(d.at("hands_on"), "Only its output_fields: the step after it reads the trigger's fields as {{trigger.field}}.");
  EXPECT_FALSE(d.contains("passes_on") || d.contains("mcp") || d.contains("own_fields") || d.contains("more_fields"));

  const Json t = pipeline_drafting_help(find(r, "alpha.trigger.tick"), r.types);
  EXPECT_EQ(t.at("output_fields").dump(),
            R"([{"about":"When","example":"2026-01-01T10:00:00Z","field":"at","may_be_empty":true},)"
            R"({"about":"Day","easy_to_read_of":"at","example":"2026-01-01","field":"day"},)"
            R"({"about":"Span","easy_to_read_of":"at–end","example":"x","field":"span"}])");
  EXPECT_TRUE(t.at("account").is_null());
  EXPECT_EQ(t.at("test"), "Test this node makes up an example event; nothing is read.");
  EXPECT_FALSE(t.contains("passes_on") || t.contains("hands_on"));
  EXPECT_EQ(t.at("example_node").at("config"), Json::object());

  const Json p = pipeline_drafting_help(find(r, "alpha.action.plain"), r.types);
  // The name falls back to "alpha", which is both the category and the first part of the step's
  // id. No service box suggests this step, so the service is null.
  EXPECT_EQ(p.at("account").at("provider"), "alpha");  // scopes without a provider
  EXPECT_TRUE(p.at("account").at("service").is_null());
  EXPECT_EQ(p.at("passes_on"), "Every field it gets, plus its output_fields.");
  EXPECT_EQ(p.at("test"), "Test this node can't run it: it needs a real printer.");
  EXPECT_EQ(p.at("asks_first"), false);

  const Json l = pipeline_drafting_help(find(r, "alpha.logic.if"), r.types);
  EXPECT_EQ(l.at("kind"), "logic");
  // This step is Live and has a cost, just as Send mail does, yet its text promises a real run
  // instead of example values. Both texts are needed to tell the two cases apart.
  EXPECT_EQ(l.at("test"),
            "Test this node runs it for real; where it can't (no account, nothing to read, the local AI off), example "
            "values stand in and it says why.");
  EXPECT_EQ(l.at("passes_on"),
            "Every field it gets, plus its output_fields. check_pipeline holds each step's {{fields}} to what the step "
            "before it hands on.");
  // A step that merges its inputs is the exception among the logic steps: it makes no promise to
  // hand on every field it gets.
  EXPECT_FALSE(pipeline_drafting_help(find(r, "alpha.logic.merge"), r.types).contains("passes_on"));
  const Json n = pipeline_drafting_help(find(r, "alpha.note"), r.types);
  EXPECT_EQ(n.at("kind"), "action");
  EXPECT_FALSE(n.contains("passes_on") || n.contains("hands_on"));
  EXPECT_EQ(pipeline_drafting_help(find(r, "mcp.tool"), r.types).count("mcp"), 1u);
}

TEST(StepTypes, IndexAndSearch) {
  const auto r = fixture();
  const Json index = list_step_types_tool(r, std::nullopt, std::nullopt);
  // "zeta" is not among the registry's categories, so its id serves as the label and it follows
  // the declared ones. The service box, the note and alpha.action.hidden are absent from the
  // index.
  EXPECT_EQ(index.at("categories").dump(),
            R"([{"category":"alpha","label":"Alpha things","steps":[["alpha.trigger.tick","Every tick","trigger"],)"
            R"(["alpha.action.plain","Plain","action"],["alpha.logic.if","If","logic"],["alpha.logic.merge","Merge","logic"]]},)"
            R"({"category":"mail","label":"Mail","steps":[["mail.action.send","Send mail","action"]]},)"
            R"({"category":"zeta","label":"zeta","steps":[["custom.script","Script","action"],["mcp.tool","MCP tool","action"]]}])");
  // A category or query of blanks counts as not given, so these calls return the index and not a
  // search without results.
  EXPECT_EQ(list_step_types_tool(r, "   ", std::nullopt), index);
  EXPECT_EQ(list_step_types_tool(r, std::nullopt, " \t "), index);

  // Each row is a category, a query and the step types expected. Categories are trimmed but
  // compared with their case ("Mail" finds nothing); query words match in either case and in
  // either order. "thing. then" reaches past the first sentence, which shows that the whole
  // description is searched.
  struct Case {
    std::optional<std::string_view> category, query;
    std::vector<std::string> types;
  } cases[] = {
      {"mail", "  ", {"mail.action.send"}},
      {"Mail", std::nullopt, {}},
      {" alpha ", "IF", {"alpha.logic.if"}},
      {std::nullopt, "SEND mail", {"mail.action.send"}},
      {std::nullopt, "mail send", {"mail.action.send"}},
      {std::nullopt, "hidden", {}},
      {std::nullopt, "thing. then", {"alpha.trigger.tick", "mail.action.send", "alpha.action.plain", "alpha.logic.if",
                                     "alpha.logic.merge", "custom.script", "mcp.tool"}},
  };
  for (const auto& c : cases) {
    const Json a = list_step_types_tool(r, c.category, c.query);
    std::vector<std::string> got;
    for (const auto& s : a.at("steps")) got.push_back(s.at("type"));
    EXPECT_EQ(got, c.types) << c.category.value_or("-") << "/" << c.query.value_or("-");
    EXPECT_EQ(a.contains("note"), c.types.empty());
    if (c.types.empty()) {
      EXPECT_EQ(a.at("note"), "No step matches. list_step_types without arguments lists the categories.");
    }
  }
  const Json send = list_step_types_tool(r, "mail", std::nullopt).at("steps")[0];
  // A summary is shorter than the full description: the account port "via" is left out of the
  // inputs, the account is just the provider's name, and the cost is a plain true without prices.
  EXPECT_EQ(send.dump(),
            R"({"account":"gmail","asks_first":true,"category":"mail","costs_money":true,"inputs":[{"label":"In","port":"in","type":"any"}],)"
            R"("kind":"action","name":"Send mail","outputs":[{"label":"Sent","port":"out","type":"email"}],"type":"mail.action.send","what":"Does a thing."})");
}

TEST(StepTypes, ManyMatchesAndLongDescriptions) {
  registry::Registry r;
  // 81 types are one more than kMaxStepSummaries, so 80 are listed and "1 more" is reported. Ids
  // and the long description are made at run time and go through intern_text, where the fixture
  // can use literals.
  for (int i = 0; i < 81; ++i) {
    NodeType t = type(registry::intern_text(fmt::format("bulk.action.n{}", i)), "Bulk", NodeKind::Action, "bulk");
    t.description = i == 0 ? registry::intern_text("  " + std::string(200, 'x') + "  ") : "No full stop here";
    r.types.push_back(t);
  }
  const Json a = list_step_types_tool(r, "bulk", std::nullopt);
  EXPECT_EQ(a.at("steps").size(), 80u);
  EXPECT_EQ(a.at("more"), "1 more; narrow it with a category or more words.");
  // The blanks around the text are trimmed before the cut: of the 200 x, 160 remain and the "…" is
  // added after them.
  EXPECT_EQ(a.at("steps")[0].at("what"), std::string(160, 'x') + "…");
  EXPECT_EQ(a.at("steps")[1].at("what"), "No full stop here");
}

TEST(StepTypes, Detail) {
  const auto r = fixture();
  EXPECT_EQ(string_items_arg(nullptr), std::nullopt);
  const Json mixed = Json::parse(R"(["a", 1, null, "b", {"c": 1}])");
  EXPECT_EQ(string_items_arg(&mixed), (std::vector<std::string>{"a", "b"}));
  const Json none = Json::parse(R"([1, 2])");
  // An array without texts gives an empty list, which differs from the nullopt of a missing array.
  // The empty list then gets its own error message.
  const auto empty = *string_items_arg(&none);
  EXPECT_EQ(step_type_detail_tool(r, empty).error().message,
            "“types” is empty: name 1 to 10 step types from list_step_types.");
  std::vector<std::string> eleven(11, "mail.action.send");
  EXPECT_EQ(step_type_detail_tool(r, eleven).error().message, "At most 10 types per call.");
  eleven.pop_back();
  // Ten is still allowed, and repeated names are not merged: the same type asked for ten times is
  // described ten times.
  EXPECT_EQ(step_type_detail_tool(r, eleven)->at("steps").size(), 10u);

  // The names mix known and unknown types: one hidden, one in the wrong case, a service box, and
  // an overlong one with a line break. A name asked for twice is answered twice, in the order of
  // the request.
  const std::vector<std::string> names = {"mail.action.send", "alpha.action.hidden", "MAIL.ACTION.SEND",
                                          "custom.script", "mail.service", std::string(90, 'q') + "\nz",
                                          "mail.action.send"};
  const Json d = *step_type_detail_tool(r, names);
  std::vector<std::string> found;
  for (const auto& s : d.at("steps")) found.push_back(s.at("type"));
  EXPECT_EQ(found, (std::vector<std::string>{"mail.action.send", "custom.script", "mail.action.send"}));
  // Unknown names are echoed shortened. The 92 characters of the last one become 79 and "…", so 80
  // in all; one_line_cut below instead adds its "…" after the full limit.
  EXPECT_EQ(d.at("unknown"),
            Json({"alpha.action.hidden", "MAIL.ACTION.SEND", "mail.service", std::string(79, 'q') + "…"}));
  EXPECT_FALSE(step_type_detail_tool(r, std::vector<std::string>{"mcp.tool"})->contains("unknown"));
}

TEST(StepTypes, ConnectedServices) {
  EXPECT_EQ(connected_services_json({}, {}, 0).dump(),
            R"({"accounts":{},"email_lists":0,"mcp_servers":[],"note":"Counts only. Steps of a service without an account still work in a proposal: the user signs in when they open it."})");
  // Two entries of the same service count as 2. The services come out in byte order, while the
  // servers below keep the order they are given in, including one without tools.
  const std::vector<std::string> accounts = {"slack", "google", "slack"};
  const std::vector<McpServerTools> servers = {{"files", {"read", "write"}}, {"empty", {}}};
  const Json a = connected_services_json(accounts, servers, 3);
  EXPECT_EQ(a.at("accounts").dump(), R"({"google":1,"slack":2})");
  EXPECT_EQ(a.at("mcp_servers").dump(), R"([{"name":"files","tools":["read","write"]},{"name":"empty","tools":[]}])");
  EXPECT_EQ(a.at("email_lists"), 3u);
}

TEST(PipelineCheck, ReportForms) {
  PipelineCheck failed;
  failed.problems = {"Node `a`: unknown type.", "Second."};
  EXPECT_EQ(check_pipeline_report(failed).dump(),
            R"({"errors":["Node `a`: unknown type.","Second."],"next":"Fix these and check again. step_type_detail lists each step's settings and ports.","ok":false})");

  PipelineCheck passed;
  // "laid_out_by_talvick" is the opposite of positions_given. With neither problems nor a draft
  // the report is still ok and counts 0 nodes, and empty notes are left out while the other empty
  // lists are written.
  passed.positions_given = true;
  EXPECT_EQ(check_pipeline_report(passed).dump(),
            R"({"laid_out_by_talvick":false,"nodes":0,"ok":true,"permissions":[],"still_to_fill":[],"user_binds":[]})");
  passed.positions_given = false;
  passed.need_lines = {"A Slack account, used by 1 step"};
  passed.notes = {"Laid out by Talvick."};
  // Each form holds the node, the step's name, the empty settings, the user's picks and the
  // problems. Empty lists are dropped from the report, so s1 shows only "empty_settings" and s2
  // only the other two.
  passed.step_forms = {{"s1", "Send mail", {"to (To)"}, {}, {}}, {"s2", "Post", {}, {"channel (Channel)"}, {"Bad."}}};
  passed.data_access_notes = {{pipelines::store::PermissionClass::SendsOut, "Sends mail.", {"k"}, {}, false}};
  passed.draft = pipelines::service::PipelineDraft{};
  passed.draft->pipeline.nodes.resize(3);
  // The J delimiter is required: the text contains "to (To)", whose bracket and quote would end a
  // plain raw string early.
  EXPECT_EQ(check_pipeline_report(passed).dump(),
            R"J({"laid_out_by_talvick":true,"nodes":3,"notes":["Laid out by Talvick."],"ok":true,)J"
            R"J("permissions":[{"class":"sendsOut","text":"Sends mail."}],)J"
            R"J("still_to_fill":[{"empty_settings":["to (To)"],"node":"s1","step":"Send mail"},)J"
            R"J({"node":"s2","problems":["Bad."],"step":"Post","user_picks_in_talvick":["channel (Channel)"]}],)J"
            R"J("user_binds":["A Slack account, used by 1 step"]})J");
}

TEST(PipelineCheck, OneLineCutAndProvider) {
  // The literal is split after \x7f because the c would otherwise be read as another digit of the
  // hex escape.
  EXPECT_EQ(one_line_cut("a\nb\x7f" "c", 64), "a b c");
  EXPECT_EQ(one_line_cut(std::string(65, 'n'), 64), std::string(64, 'n') + "…");
  EXPECT_EQ(one_line_cut(std::string(64, 'n'), 64), std::string(64, 'n'));
  ai::AiSettings s;
  EXPECT_EQ(check_cloud_provider(s), ai::CloudProvider::Anthropic);
  s.cloud_provider = ai::CloudProvider::OpenAi;
  // A model that the catalogue does not know must not change the provider: the answer stays with
  // the provider that is set.
  s.cloud_models[ai::CloudProvider::OpenAi] = "no-such-model";
  EXPECT_EQ(check_cloud_provider(s), ai::CloudProvider::OpenAi);
}

}  // namespace
}  // namespace talvick::mcp_server
