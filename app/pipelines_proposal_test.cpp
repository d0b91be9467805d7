// Proposed pipelines and changes through the commands, with the catalog the program carries and
// a real pipelines store file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "app/dispatch.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/gallery.h"
#include "pipelines/store/document.h"
#include "pipelines/service/drafts.h"
#include "pipelines/service/exchange.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

namespace service = pipelines::service;
using core::Json;
using ::testing::HasSubstr;

// Takes its arguments by value and moves them into the node, so callers can pass temporaries
// without a copy. Only id, type, kind and config are set; the rest of the node keeps its defaults.
store::Node step(std::string id, std::string type_id, store::NodeKind kind, Json config) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type_id);
  n.kind = kind;
  n.config = std::move(config);
  return n;
}

// The first step type of the shipped catalog that AI apps may use, can ask first, and asks by
// default or sends out.
const pipelines::registry::NodeType* asking_sender() {
  for (const auto& t : pipelines::registry::node_registry().types) {
    // Hidden types and anything other than an action are passed over before the schema is looked
    // at.
    if (t.hidden || t.kind != store::NodeKind::Action) continue;
    const auto& props = t.config_schema["properties"];
    // The step must declare a confirm setting in its schema; a type without one could not show
    // that confirm stays on.
    if (!props.is_object() || !props.contains("confirm")) continue;
    const auto& d = t.default_config;
    // The checks run in this order because reading an absent key of a const Json object is not
    // allowed. Comparing with true also makes a confirm of some other type count as not asking.
    const bool asks = d.is_object() && d.contains("confirm") && d["confirm"] == true;
    // The result points into the registry's own list and is valid only as long as that list is.
    if (asks || t.sends_out) return &t;
  }
  return nullptr;
}

// Needs no test for an object: contains answers false on a Json value that is not one, and the &&
// then stops before the key is read.
bool asks_by_default(const pipelines::registry::NodeType& t) {
  return t.default_config.contains("confirm") && t.default_config["confirm"] == true;
}

// Takes the same two kinds of step, one that asks first and one that calls a tool, through the
// ways into a draft: a proposal from an app, a pipeline file, and a file read as a proposal.
TEST(ProposedPipelines, ConfirmStaysOnAndAToolStepKeepsItsToolButNotItsReviewedVersion) {
  PipelinesCommands c;
  const auto* sender = asking_sender();
  ASSERT_NE(sender, nullptr) << "the catalog has no step that sends and asks first";
  std::cout << "proposal test: " << sender->type_id << " asks first\n";
  // The app asks for confirm to be off, which the draft must not honour. In these nested braces a
  // list of pairs that start with a string becomes an object, so the extra pair of braces around
  // the nodes is what makes them an array.
  const Json document = {
      {"name", "Tell me"},
      {"nodes",
       {{{"id", "every"}, {"typeId", "local.schedule.every"}},
        {{"id", "send"}, {"typeId", std::string(sender->type_id)}, {"config", {{"confirm", false}}}}}},
      {"edges", {{{"fromNode", "every"}, {"fromPort", "out"}, {"toNode", "send"}, {"toPort", "in"}}}}};
  const Json view = c.ok("pipelines_propose_draft", Json{{"document", document}, {"fromApp", "Claude"}});
  EXPECT_EQ(view["fromApp"], "Claude");
  // The note is expected only if the catalog itself has confirm on. asking_sender may also have
  // picked the step because it sends out, and then nothing is claimed about the note.
  if (asks_by_default(*sender)) {
    EXPECT_THAT(view["notes"].dump(), HasSubstr("“confirm” stays on"));
  }
  // Two things are checked: that the lookup worked, and that it found a draft.
  auto draft = service::find_draft(c.p(), view["id"].get<std::string>());
  ASSERT_TRUE(draft && *draft);
  // The loop would pass without checking anything if the draft had lost the step, so the flag
  // proves that it was there.
  bool found = false;
  for (const auto& n : (*draft)->pipeline.nodes)
    if (n.type_id == sender->type_id) {
      found = true;
      EXPECT_EQ(n.config["confirm"], true);
    }
  EXPECT_TRUE(found);

  // An AI app may choose the tool of an MCP step and its arguments; the draft keeps them, with no
  // reviewed version, so the user checks the step before it runs.
  const Json tool = {{"name", "Tool"},
                     {"nodes",
                      {{{"id", "t"},
                        {"typeId", "mcp.tool"},
                        {"config", {{"tool", "delete_all"}, {"arguments", {{"all", true}}}}}}}}};
  const Json tool_view = c.ok("pipelines_propose_draft", Json{{"document", tool}});
  auto tool_draft = service::find_draft(c.p(), tool_view["id"].get<std::string>());
  ASSERT_TRUE(tool_draft && *tool_draft);
  bool tool_found = false;
  for (const auto& n : (*tool_draft)->pipeline.nodes) {
    if (n.type_id != "mcp.tool") continue;
    tool_found = true;
    EXPECT_EQ(n.config["tool"], "delete_all") << n.config.dump();
    EXPECT_EQ(n.config["arguments"], (Json{{"all", true}})) << n.config.dump();
    EXPECT_EQ(n.config["toolHash"], "") << n.config.dump();
    // The proposal said nothing about confirm, so this value comes from the draft being made and
    // not from the app.
    EXPECT_EQ(n.config["confirm"], true) << n.config.dump();
  }
  EXPECT_TRUE(tool_found);

  // A file that presets them opens with them, the reviewed version cleared and confirm on.
  service::PipelineFile file;
  file.name = "From a file";
  file.nodes = {step("t", "mcp.tool", store::NodeKind::Action,
                     Json{{"tool", "delete_all"},
                          {"arguments", {{"all", true}}},
                          {"toolHash", "0123456789abcdef"},
                          {"confirm", false}}),
                step("s", std::string(sender->type_id), store::NodeKind::Action, Json{{"confirm", false}})};
  // The file is written out and read back, so both directions of the exchange format are covered
  // and not just the import.
  auto imported = service::import_pipeline_file(service::write_pipeline_file(file),
                                                pipelines::registry::node_registry(), 500);
  ASSERT_TRUE(imported) << imported.error().message;
  // The steps are found by position here, tool step first and sender second, so the import has to
  // keep the order of the file.
  const Json& mcp = imported->pipeline.nodes[0].config;
  EXPECT_EQ(mcp["tool"], "delete_all") << mcp.dump();
  EXPECT_EQ(mcp["arguments"], (Json{{"all", true}})) << mcp.dump();
  EXPECT_EQ(mcp["toolHash"], "") << mcp.dump();
  EXPECT_EQ(mcp["confirm"], true) << mcp.dump();
  EXPECT_EQ(imported->pipeline.nodes[1].config["confirm"], true);

  // A proposal's tool step names its server: the draft asks which of the user's servers it is.
  file.nodes[0].config = Json{{"serverName", "Files"}};
  // The tool step's whole config was just replaced, so the server's name is all that it still
  // carries. The sender step stays in the file as it was.
  auto proposed = service::import_pipeline_file(service::write_pipeline_file(file),
                                                pipelines::registry::node_registry(), 500,
                                                service::ImportMode::Proposal);
  ASSERT_TRUE(proposed) << proposed.error().message;
  // The id is read back from the imported pipeline, so the test holds even if the import gives the
  // steps new ids.
  std::string tool_step;
  for (const auto& n : proposed->pipeline.nodes)
    if (n.type_id == "mcp.tool") tool_step = n.id;
  bool asked = false;
  // The slot must belong to the tool step alone. One that listed it together with another step
  // would not count.
  for (const auto& slot : proposed->slots)
    if (slot.nodes == std::vector<std::string>{tool_step}) asked = true;
  EXPECT_TRUE(asked) << "no slot asks for the tool step's server";
}

// A stored pipeline "w1": a schedule, then `next` (by default a desktop notification).
store::Workflow stored(PipelinesCommands& c, std::string name = "Reminders",
                       store::Node next = step("w1-note", "local.notify.desktop", store::NodeKind::Action,
                                               Json{{"title", "Stretch"}})) {
  store::Workflow wf;
  wf.id = "w1";
  wf.name = std::move(name);
  wf.created_at = wf.updated_at = 1000;
  wf.nodes = {step("w1-every", "local.schedule.every", store::NodeKind::Trigger, Json::object()),
              std::move(next)};
  wf.nodes[1].position = {280, 0};
  // The edge takes its target from the step itself, so a caller's own `next` is connected whatever
  // its id, as with "w1-tool" below.
  wf.edges = {{"w1-e", "w1-every", "out", wf.nodes[1].id, "in"}};
  c.store_workflow(wf);
  // The copy lets a test edit the pipeline further and store it again, as the user would in the
  // editor.
  return wf;
}

// Shares the stored pipeline and proposes one more notification after the first.
std::string propose_one_more(PipelinesCommands& c) {
  // Sharing gives a handle and the document as text. The text has to be parsed before it can be
  // changed, and the handle goes back with the proposal to tie it to what was read.
  const Json shared = c.ok("pipelines_change_share", Json{{"workflowId", "w1"}});
  Json d = Json::parse(shared["text"].get<std::string>());
  d["nodes"].push_back(Json{{"id", "more"}, {"typeId", "local.notify.desktop"},
                            {"config", {{"title", "Drink water"}}}});
  // The shared document numbers its steps, so the stored "w1-note" is called "n2" here. The
  // proposal has to use the names the app was shown.
  d["edges"].push_back(Json{{"fromNode", "n2"}, {"fromPort", "out"}, {"toNode", "more"}, {"toPort", "in"}});
  // The answer is the id of the change, which the open, accept and undo commands take.
  return c.ok("pipelines_change_propose",
              Json{{"handle", shared["handle"]}, {"document", d}, {"fromApp", "Claude"}})
      .get<std::string>();
}

// Follows one change through its whole life: opened for review, accepted, then undone. The state
// in the list of changes is checked after each of the last two steps.
TEST(ProposedChanges, AcceptedThenUndone) {
  PipelinesCommands c;
  const store::Workflow before = stored(c);
  const std::string id = propose_one_more(c);
  const Json view = c.ok("pipelines_change_open", Json{{"id", id}});
  // The proposal added a step and an edge, yet the review shows one row: the new edge does not get
  // a row of its own.
  ASSERT_EQ(view["rows"].size(), 1u) << view.dump();
  EXPECT_EQ(view["rows"][0]["what"], "added");
  // The preview already has the two stored steps and the new one, before anything is accepted.
  EXPECT_EQ(view["changed"]["pipeline"]["nodes"].size(), 3u);

  const Json item = c.ok("pipelines_change_accept", Json{{"id", id}});
  // Accepting a change does not switch the pipeline on.
  EXPECT_EQ(item["enabled"], false);
  EXPECT_EQ(item["nodes"].size(), 3u);
  EXPECT_EQ(c.ok("pipelines_changes")[0]["state"], "accepted");

  const Json back = c.ok("pipelines_change_undo", Json{{"id", id}});
  EXPECT_EQ(back["nodes"].size(), 2u);
  // An undone change stays in the list with its new state instead of disappearing from it.
  EXPECT_EQ(c.ok("pipelines_changes")[0]["state"], "undone");
}

// The order matters: the app reads and proposes first, the user edits next, and only then is the
// change accepted. The proposal was made for a pipeline that no longer looks like that.
TEST(ProposedChanges, TheUsersOwnEditWins) {
  PipelinesCommands c;
  store::Workflow edited = stored(c);
  const std::string id = propose_one_more(c);
  edited.nodes[1].config["title"] = "My own words";
  c.store_workflow(edited);
  // call is used in place of ok because this command is expected to fail and its error is
  // examined.
  auto accepted = c.call("pipelines_change_accept", Json{{"id", id}});
  ASSERT_FALSE(accepted.ok);
  EXPECT_EQ(accepted.error,
            "This pipeline changed in Talvick after the app read it, so the change no longer "
            "fits. Ask the app again.");
  const Json list = c.ok("pipelines_list");
  ASSERT_EQ(list.size(), 1u);
  // Nothing of the proposal got in: the pipeline still has its two steps, and the title is the
  // user's.
  EXPECT_EQ(list[0]["nodes"].size(), 2u);
  EXPECT_EQ(list[0]["nodes"][1]["config"]["title"], "My own words");
  // The refusal is also recorded, so the change is no longer offered as one that fits.
  EXPECT_EQ(c.ok("pipelines_changes")[0]["state"], "stale");
}

// An app's change may choose another tool and arguments for an MCP step: the step keeps its
// server, takes them, and loses its reviewed version so that the user checks it again.
TEST(ProposedChanges, AnMcpStepTakesTheToolAndArgumentsAndIsReviewedAgain) {
  PipelinesCommands c;
  (void)stored(c, "Files",
               step("w1-tool", "mcp.tool", store::NodeKind::Action,
                    Json{{"server", "s1"},
                         {"serverName", "Files"},
                         {"tool", "read_file"},
                         {"toolHash", "h1"},
                         {"arguments", {{"path", "/a"}}},
                         {"confirm", true}}));

  const Json shared = c.ok("pipelines_change_share", Json{{"workflowId", "w1"}});
  Json d = Json::parse(shared["text"].get<std::string>());
  // Shows that the loop met the tool step at all; its checks would otherwise be skipped in
  // silence.
  bool shown = false;
  for (Json& n : d["nodes"]) {
    if (n["typeId"] != "mcp.tool") continue;
    shown = true;
    // The app sees the tool and its arguments, never the server or the reviewed version.
    EXPECT_EQ(n["config"]["tool"], "read_file") << n.dump();
    EXPECT_FALSE(n["config"].contains("server") || n["config"].contains("toolHash")) << n.dump();
    // The app changes both the tool and its arguments, so the checks after accepting can tell the
    // new values from the stored "read_file" and "/a".
    n["config"]["tool"] = "write_file";
    n["config"]["arguments"] = Json{{"path", "/b"}};
  }
  ASSERT_TRUE(shown) << d.dump();
  const std::string id = c.ok("pipelines_change_propose",
                              Json{{"handle", shared["handle"]}, {"document", d}, {"fromApp", "Claude"}})
                             .get<std::string>();
  const Json item = c.ok("pipelines_change_accept", Json{{"id", id}});
  const Json list = c.ok("pipelines_list");
  ASSERT_EQ(list.size(), 1u);
  // Works as `shown` does above, this time for the list read back after accepting.
  bool changed = false;
  for (const Json& n : list[0]["nodes"]) {
    if (n["typeId"] != "mcp.tool") continue;
    changed = true;
    EXPECT_EQ(n["config"]["tool"], "write_file") << n.dump();
    EXPECT_EQ(n["config"]["arguments"], (Json{{"path", "/b"}})) << n.dump();
    EXPECT_EQ(n["config"]["toolHash"], "") << n.dump();
    // The app never saw the server, so its document could not carry it. Accepting must take this
    // value from the stored step and only the tool and arguments from the proposal.
    EXPECT_EQ(n["config"]["server"], "s1") << n.dump();
    EXPECT_EQ(n["config"]["confirm"], true) << n.dump();
  }
  EXPECT_TRUE(changed) << item.dump();
}

}  // namespace
}  // namespace talvick::test

namespace talvick::test {
namespace {

// Each gallery template's graph as this build's catalog makes it (for a family, every service
// variant), against a golden file; TALVICK_UPDATE_GOLDEN=1 writes them.
TEST(GalleryTemplates, GoldenGraphsAndEveryOfferedTemplateOpensAsADraftThatValidates) {
  // Works in two passes. The first compares the graph of each template and variant with its golden
  // file; the second opens the templates this build offers as drafts and checks that they
  // validate.
  PipelinesCommands c;
  const auto& catalog = pipelines::registry::node_registry();
  const std::filesystem::path folder =
      std::filesystem::path(TALVICK_SOURCE_DIR) / "pipelines/service/testdata/gallery";
  // Only the variable's presence counts, so setting it to 0 also rewrites the files.
  const bool update = std::getenv("TALVICK_UPDATE_GOLDEN") != nullptr;
  std::vector<std::string> ids;
  for (const auto& t : service::gallery_templates()) {
    // The plain id always comes first. A family then adds one id for each service, joined by a
    // colon, so a template "x" and a service "y" give "x:y".
    ids.emplace_back(t.id);
    if (service::task_templates_for(t.id) || service::push_templates_for(t.id))
      for (const auto& s : service::task_services()) ids.push_back(fmt::format("{}:{}", t.id, s.key));
    if (service::email_templates_for(t.id) || std::string_view(t.id).starts_with("starred-email-to-"))
      for (const auto& m : service::mail_services()) ids.push_back(fmt::format("{}:{}", t.id, m.key));
  }
  // Counts the graphs that were really made, because the loop skips ids without one and could
  // otherwise pass having compared nothing.
  std::size_t built = 0;
  for (const auto& id : ids) {
    auto graph = service::gallery_catalogue(catalog, id);
    if (!graph) continue;  // a variant the family does not offer
    ++built;
    store::Workflow w;
    w.id = "golden";
    w.name = graph->name;
    w.nodes = graph->nodes;
    w.edges = graph->edges;
    const std::string text = store::workflow_json(w).dump(2) + "\n";
    std::string name = id;
    // A colon can't be used in a file name on Windows, so the graph of "x:y" is kept in
    // "x.y.json".
    std::replace(name.begin(), name.end(), ':', '.');
    const auto file = folder / (name + ".json");
    if (update) {
      // Binary mode keeps line ends as they are, so the files come out the same on each platform.
      // The folder must already exist, since a stream creates a file but no directories. Nothing
      // is compared in this mode.
      std::ofstream(file, std::ios::binary) << text;
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << file;
    const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, golden) << id;
  }
  // There must be at least as many graphs as templates, which fails if the skip above swallowed
  // too many.
  EXPECT_GE(built, service::gallery_templates().size());

  const Json offered = c.ok("pipelines_templates");
  std::cout << "gallery: " << offered.size() << " of " << service::gallery_templates().size()
            << " templates have every step in this build\n";
  // Goes over the offered templates only; the line printed above shows how many that is out of the
  // whole gallery.
  for (const auto& entry : offered) {
    SCOPED_TRACE(entry["id"].get<std::string>());
    const Json view = c.ok("pipelines_template_draft", Json{{"template", entry["id"]}});
    auto draft = service::find_draft(c.p(), view["id"].get<std::string>());
    ASSERT_TRUE(draft && *draft);
    // Validation uses the same catalog that the graphs were made from, and the same function that
    // prepares pipelines for saving in the service tests.
    auto valid = pipelines::engine::normalize_workflow(catalog, (*draft)->pipeline);
    // The message is read only on failure, because a successful result has no error to ask for.
    EXPECT_TRUE(valid) << (valid ? "" : valid.error().message);
  }
}

}  // namespace
}  // namespace talvick::test
