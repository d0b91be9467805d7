#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "core/files.h"
#include "pipelines/service/drafts.h"
#include "pipelines/service/exchange.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

namespace service = pipelines::service;
using core::Json;
using shell::headless::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kWindows[] = {"main", "pipeline-1"};

// Finishes a waiting draft with no answers, as a new pipeline.
Answer finish_plain(PipelinesCommands& c, const std::string& window, const std::string& draft_id) {
  return c.app()
      .call_async(window, "pipelines_draft_finish",
                  Json{{"draftId", draft_id},
                       {"bindings", Json::object()},
                       {"into", nullptr},
                       {"positions", nullptr}})
      .get();
}

store::Node step(std::string id, std::string type_id, store::NodeKind kind, Json config) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type_id);
  n.kind = kind;
  n.config = std::move(config);
  return n;
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A task-mode command that opens a dialog: waits for the dialog, lets `answer` play the user,
// then gives the command's answer.
template <class Play>
Answer with_dialog(PipelinesCommands& c, std::string_view command, Json args,
                   std::string_view window, Play answer) {
  auto pending = c.app().call_async(window, command, std::move(args));
  EXPECT_TRUE(eventually([&] { return c.app().open_dialogs() == 1; })) << command;
  answer();
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
  return pending.get();
}

// A pipeline with a feed window step (its feed and tags saved here), a file step writing under
// the home folder and a notification.
store::Workflow feed_pipeline(PipelinesCommands& c) {
  {
    auto lock = c.lock_store();
    EXPECT_TRUE(lock->db->exec(
        "INSERT OR IGNORE INTO feeds (id, name, created_ms) VALUES ('f1', 'News', 1);"
        "INSERT OR IGNORE INTO feed_tags (id, name, colour, created_ms) VALUES ('t1', 'Work', "
        "'sky', 1)"));
  }
  const char* home = std::getenv("HOME");
  store::Workflow wf;
  wf.id = "w1";
  wf.name = "Weekly: report";
  wf.created_at = wf.updated_at = 1000;
  wf.nodes = {step("w1-feed", "local.notify.feed", store::NodeKind::Action,
                   Json{{"feed", "f1"}, {"tags", {"t1"}}, {"text", "{{text}}"}}),
              step("w1-file", "local.file.write", store::NodeKind::Action,
                   Json{{"folder", std::string(home ? home : "/nowhere") + "/Reports"},
                        {"name", "week.txt"},
                        {"text", "Numbers"}})};
  wf.edges = {{"w1-e", "w1-feed", "out", "w1-file", "in"}};
  c.store_workflow(wf);
  return wf;
}

// --- Template drafts and discarding -----------------------------------------------------------

TEST(PipelinesDrafts, TheGalleryListsWhatThisBuildCanMake) {
  PipelinesCommands c;
  for (const char* window : kWindows) {
    // This computer's, the local AI's and the web's steps are built in: the three starters, the
    // text-file summary, the page watch and, with Notify my phone built, the feed summary and the
    // morning MCP tool come last; before them, the service templates whose steps this build has
    // (they grow with the step families).
    const Json list = c.ok("pipelines_templates", Json::object(), window);
    ASSERT_GE(list.size(), 7u) << list.dump();
    const std::size_t first = list.size() - 7;
    std::vector<std::string> ids;
    for (std::size_t i = first; i < list.size(); ++i) ids.push_back(list[i]["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"high-cpu-notify", "memory-low-notify",
                                             "downloads-pdfs-to-folder", "downloads-text-summary",
                                             "feed-summary-to-phone", "page-changed-notify",
                                             "morning-mcp-tool"}))
        << list.dump();
    EXPECT_EQ(list[first],
              (Json{{"id", "high-cpu-notify"},
                    {"name", "High CPU for 5 minutes → notify me"},
                    {"description",
                     "When the computer has used more than 80% of its CPU for 5 minutes, a "
                     "desktop notification names the three busiest apps. No account needed."},
                    {"group", "This computer"},
                    {"starter", true}}));
    for (std::size_t i = first + 3; i < list.size(); ++i) EXPECT_EQ(list[i]["starter"], false) << list[i].dump();
    // With the Trello, Asana, Todoist and Gmail steps in, their templates are offered.
    // The tracker families are offered with the first service that has their steps: Asana now.
    for (const char* id : {"starred-email-to-asana", "starred-email-to-todoist", "task-quiet-nudge",
                           "email-summary-to-phone", "done-daily-list"})
      EXPECT_NE(list.dump().find(std::string("\"") + id + "\""), std::string::npos) << id;
    for (std::size_t i = 0; i < first; ++i) EXPECT_EQ(list[i]["starter"], false) << list[i].dump();
  }
}

TEST(PipelinesDrafts, ATemplateBecomesAPipeline) {
  PipelinesCommands c;
  const Json view = c.ok("pipelines_template_draft", Json{{"template", "downloads-pdfs-to-folder"}});
  EXPECT_EQ(view["name"], "PDFs in Downloads → a folder → notify me");
  EXPECT_EQ(view["nodeCount"], 3);
  EXPECT_EQ(view["slots"], Json::array());
  Answer finished = finish_plain(c, "main", view["id"]);
  ASSERT_TRUE(finished.ok) << finished.error;
  const Json& item = finished.value;
  EXPECT_EQ(item["enabled"], false);
  EXPECT_EQ(item["name"], "PDFs in Downloads → a folder → notify me");
  ASSERT_EQ(item["nodes"].size(), 3u);
  EXPECT_EQ(item["nodes"][0]["typeId"], "local.folder.watch");
  EXPECT_EQ(item["nodes"][0]["config"]["endsWith"], ".pdf");
  EXPECT_EQ(item["nodes"][1]["config"]["folder"], "~/Documents/PDFs");
  EXPECT_EQ(item["edges"].size(), 2u);
  EXPECT_EQ(c.ok("pipelines_list", Json::object()).size(), 1u);
}

TEST(PipelinesDrafts, TemplatesThisBuildDoesNotKnowAndDiscarding) {
  PipelinesCommands c;
  for (const char* window : kWindows) {
    // Unknown ids, a fixed template with a service, and templates whose steps are not built in.
    for (const char* id : {"nothing", "high-cpu-notify:gmail"})
      EXPECT_EQ(c.refused("pipelines_template_draft", Json{{"template", id}}, window),
                "Unknown template.") << id;
    // The deployment watch became buildable when the Cloud Run trigger came in.
    EXPECT_EQ(c.ok("pipelines_template_draft", Json{{"template", "deployed-watch-errors"}}, window)["name"],
              "Deployed → watch errors for 30 minutes");
    // An id that is not waiting is no failure.
    EXPECT_EQ(c.ok("pipelines_draft_discard", Json{{"draftId", "nothing"}}, window), Json());
  }
  EXPECT_EQ(
      c.refused("pipelines_template_draft"),
      app::invalid_args_text("pipelines_template_draft", "template",
                             app::missing_key_reason("pipelines_template_draft", "template")));
  EXPECT_EQ(c.refused("pipelines_draft_discard", Json{{"draftId", 3}}),
            app::invalid_args_text("pipelines_draft_discard", "draftId",
                                   "invalid type: integer `3`, expected a string"));

  // A kept draft goes when it is discarded.
  service::PipelineDraft draft;
  draft.id = "kept";
  service::remember_draft(c.p(), draft);
  EXPECT_EQ(c.ok("pipelines_draft_discard", Json{{"draftId", "kept"}}), Json());
  EXPECT_FALSE(*service::find_draft(c.p(), "kept"));
}

TEST(PipelinesDrafts, WritingCodeWithAiNeedsTheLocalAi) {
  PipelinesCommands c;
  const Json args = {
      {"description", "Add one"}, {"inputs", "n"}, {"outputs", "m"}, {"readFiles", false}};
  for (const char* window : kWindows)
    EXPECT_EQ(c.refused("pipelines_custom_write", args, window),
              "The local AI couldn't answer: the Ollama client isn't ready");
  Json missing = args;
  missing.erase("readFiles");
  EXPECT_EQ(c.refused("pipelines_custom_write", missing),
            app::invalid_args_text("pipelines_custom_write", "readFiles",
                                   app::missing_key_reason("pipelines_custom_write", "readFiles")));
}

// --- Export -------------------------------------------------------------------------------------

TEST(PipelinesDrafts, ExportPreviewShowsTheFileAndWhatStays) {
  PipelinesCommands c;
  feed_pipeline(c);
  for (const char* window : kWindows) {
    const Json preview = c.ok("pipelines_export_preview", Json{{"workflowId", "w1"}}, window);
    const Json& file = preview["file"];
    EXPECT_EQ(file["format"], "talvick.pipeline");
    EXPECT_EQ(file["version"], 1);
    EXPECT_EQ(file["talvick"], "0.1.1");
    EXPECT_EQ(file["name"], "Weekly: report");
    EXPECT_EQ(file["slots"], Json::array());
    EXPECT_EQ(
        file["feedLabels"],
        (Json{{"w1-feed", {{"feed", "News"}, {"tags", {{{"name", "Work"}, {"colour", "sky"}}}}}}}));
    EXPECT_EQ(file["nodes"][0]["config"]["feed"], "");
    EXPECT_EQ(file["nodes"][0]["config"]["tags"], Json::array());
    EXPECT_EQ(file["nodes"][1]["config"]["folder"], "~/Reports");
    EXPECT_EQ(preview["cleared"], Json::array());
    std::vector<std::string> kept;
    for (const Json& k : preview["kept"])
      kept.push_back(k["node"].get<std::string>() + " " + k["key"].get<std::string>() + "=" +
                     k["value"].get<std::string>());
    EXPECT_THAT(kept,
                ::testing::IsSupersetOf({"w1-feed feed=News", "w1-feed tags=Work (sky)",
                                         "w1-file folder=~/Reports", "w1-file text=Numbers"}));
  }
  EXPECT_EQ(c.refused("pipelines_export_preview", Json{{"workflowId", "gone"}}),
            "That pipeline no longer exists.");

  // A setting that looks like a token keeps the pipeline from being exported.
  store::Workflow secret = feed_pipeline(c);
  secret.id = "w2";
  secret.nodes[1].config["text"] = "xoxb-1234567890-abcdef";
  c.store_workflow(secret);
  EXPECT_THAT(c.refused("pipelines_export_preview", Json{{"workflowId", "w2"}}),
              StartsWith("“Text” on the step “Write text file” looks like it holds a key or "
                         "token."));
}

TEST(PipelinesDrafts, ExportPreviewWithoutADatabase) {
  PipelinesCommands c(PipelinesCommands::Options{.database = false});
  EXPECT_THAT(c.refused("pipelines_export_preview", Json{{"workflowId", "w1"}}),
              StartsWith("Pipelines are unavailable: "));
}

TEST(PipelinesDrafts, ExportSaveWritesTheFileTheUserChose) {
  PipelinesCommands c;
  feed_pipeline(c);
  const auto out = c.dir() / "out.json";
  const Json args = {{"workflowId", "w1"}, {"clear", Json::array({{"w1-file", "text"}})}};
  Answer saved = with_dialog(c, "pipelines_export_save", args, "pipeline-1", [&] {
    auto dialog = c.app().oldest_save_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, "Export pipeline");
    EXPECT_EQ(dialog->suggested_name, "Weekly- report.talvick-pipeline.json");
    ASSERT_EQ(dialog->filters.size(), 1u);
    EXPECT_EQ(dialog->filters[0].name, "Talvick pipeline");
    EXPECT_EQ(dialog->filters[0].patterns, std::vector<std::string>{"*.json"});
    EXPECT_EQ(dialog->parent, "pipeline-1");
    EXPECT_FALSE(dialog->folder);
    EXPECT_TRUE(c.app().answer_save_dialog(out));
  });
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value, Json(out.string()));
  auto text = core::read_file(out);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, StartsWith("{\n  \"format\": \"talvick.pipeline\",\n  \"version\": 1,\n"));
  EXPECT_NE(text->back(), '\n');
  auto file = service::read_pipeline_file_text(*text);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->nodes[1].config["text"], "{{text}}");  // ticked off: back to the default
  EXPECT_EQ(file->nodes[1].config["folder"], "~/Reports");
  // The stored pipeline is left as it was.
  auto lock = c.lock_store();
  auto stored = store::load_workflow(*lock->db, "w1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->nodes[1].config["text"], "Numbers");
}

TEST(PipelinesDrafts, ExportSaveCancelledFailedOrRefused) {
  PipelinesCommands c;
  feed_pipeline(c);
  const Json args = {{"workflowId", "w1"}, {"clear", Json::array()}};
  Answer cancelled = with_dialog(c, "pipelines_export_save", args, "main",
                                 [&] { c.app().answer_save_dialog(std::nullopt); });
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());

  const auto nowhere = c.dir() / "missing" / "out.json";
  Answer failed = with_dialog(c, "pipelines_export_save", args, "main",
                              [&] { c.app().answer_save_dialog(nowhere); });
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "Couldn't save " + nowhere.string() + ": No such file or directory");
  // A path holding NUL would be cut there by the system: nothing is written, not even the file
  // before the NUL.
  const std::filesystem::path cut = (c.dir() / "out.json").string() + std::string("\0.x", 3);
  Answer refused = with_dialog(c, "pipelines_export_save", args, "main",
                               [&] { c.app().answer_save_dialog(cut); });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Couldn't save " + cut.string() + ": Invalid argument");
  EXPECT_FALSE(std::filesystem::exists(c.dir() / "out.json"));

  // A refused export opens no dialog.
  auto gone = c.app()
                  .call_async("main", "pipelines_export_save",
                              Json{{"workflowId", "gone"}, {"clear", Json::array()}})
                  .get();
  EXPECT_EQ(gone.error, "That pipeline no longer exists.");
  EXPECT_EQ(c.app().open_dialogs(), 0u);
  auto bad = c.app()
                 .call_async("main", "pipelines_export_save",
                             Json{{"workflowId", "w1"}, {"clear", Json::array({{"only one"}})}})
                 .get();
  EXPECT_EQ(bad.error, app::invalid_args_text("pipelines_export_save", "clear",
                                              "invalid length 1, expected a tuple of size 2"));
}

// --- Import and finishing ------------------------------------------------------------------------

Answer import_file(PipelinesCommands& c, std::optional<std::filesystem::path> path,
                   std::string_view window = "main") {
  return with_dialog(c, "pipelines_import_open", Json::object(), window, [&] {
    auto dialog = c.app().oldest_open_dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, "Import pipeline");
    ASSERT_EQ(dialog->filters.size(), 1u);
    EXPECT_EQ(dialog->filters[0].name, "Talvick pipeline");
    EXPECT_EQ(dialog->filters[0].patterns, std::vector<std::string>{"*.json"});
    EXPECT_EQ(dialog->parent, std::string(window));
    EXPECT_TRUE(c.app().answer_open_dialog(path));
  });
}

TEST(PipelinesDrafts, ImportRefusesWhatIsNoPipelineFile) {
  PipelinesCommands c;
  const std::string exact_size = [] {
    std::string t = R"({"format":"talvick.pipeline","version":1,"name":"x","nodes":[],"edges":[]})";
    t.append(1'048'576 - t.size(), ' ');
    return t;
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {exact_size + " ", "That file is too big to be a Talvick pipeline (over 1 MB)."},
      {std::string("{\"format\":\"\xff\xfe\"}"), "That file isn't a Talvick pipeline (not text)."},
      {"{\"format\": \"talvick.pipeline\",}", "That file isn't a Talvick pipeline (not JSON)."},
      {"[1, 2]", "That file isn't a Talvick pipeline."},
      {R"({"format":"talvick.pipeline","version":1.0})", "That pipeline file has no version."},
      {R"({"format":"talvick.pipeline","version":3})",
       "This pipeline was made by a newer Talvick (file version 3). Update Talvick to open it."},
      {R"({"format":"talvick.pipeline","version":1,"name":"x","nodes":[]})",
       "That pipeline file is damaged (missing field `edges`)."},
  };
  int i = 0;
  for (const auto& [text, sentence] : cases) {
    const auto path = c.dir() / ("case" + std::to_string(i++) + ".json");
    write_text(path, text);
    Answer a = import_file(c, path);
    EXPECT_FALSE(a.ok) << sentence;
    EXPECT_EQ(a.error, sentence);
  }
  const auto path = c.dir() / "exact.json";
  write_text(path, exact_size);
  EXPECT_TRUE(import_file(c, path).ok);

  const auto missing = c.dir() / "missing.json";
  Answer a = import_file(c, missing, "pipeline-1");
  EXPECT_EQ(a.error, "Couldn't read " + missing.string() + ": No such file or directory");
  a = import_file(c, c.dir());
  EXPECT_EQ(a.error, "Couldn't read " + c.dir().string() + ": Is a directory");
  // The file before a NUL is not the one the dialog named.
  const std::filesystem::path cut = path.string() + std::string("\0.x", 3);
  a = import_file(c, cut);
  EXPECT_EQ(a.error, "Couldn't read " + cut.string() + ": Invalid argument");

  Answer cancelled = import_file(c, std::nullopt);
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
}

TEST(PipelinesDrafts, AnExportedFileComesBackAsANewPipeline) {
  PipelinesCommands c;
  feed_pipeline(c);
  const auto out = c.dir() / "round.json";
  Answer saved =
      with_dialog(c, "pipelines_export_save", Json{{"workflowId", "w1"}, {"clear", Json::array()}},
                  "main", [&] { c.app().answer_save_dialog(out); });
  ASSERT_TRUE(saved.ok) << saved.error;
  for (const char* window : kWindows) {
    // Another computer: none of the feeds and tags the file names.
    {
      auto lock = c.lock_store();
      ASSERT_TRUE(lock->db->exec("DELETE FROM feeds; DELETE FROM feed_tags"));
    }
    Answer imported = import_file(c, out, window);
    ASSERT_TRUE(imported.ok) << imported.error;
    const Json& view = imported.value;
    EXPECT_EQ(view["name"], "Weekly: report");
    EXPECT_EQ(view["nodeCount"], 2);
    EXPECT_EQ(view["slots"], Json::array());
    EXPECT_EQ(view["notes"], (Json{"Makes a feed “News”.", "Makes a tag “Work” (sky)."}));
    EXPECT_FALSE(view.contains("choice"));
    const std::string draft_id = view["id"];

    c.app().clear_records();
    Answer finished = finish_plain(c, window, draft_id);
    ASSERT_TRUE(finished.ok) << finished.error;
    const Json& item = finished.value;
    EXPECT_NE(item["id"], "w1");
    EXPECT_EQ(item["enabled"], false);
    EXPECT_EQ(item["name"], "Weekly: report");
    ASSERT_EQ(item["nodes"].size(), 2u);
    EXPECT_EQ(item["nodes"][1]["typeId"], "local.file.write");
    EXPECT_EQ(item["nodes"][1]["config"]["folder"], "~/Reports");
    EXPECT_EQ(item["edges"].size(), 1u);
    EXPECT_TRUE(item.contains("problems"));
    bool told = false;
    for (const auto& e : c.app().emitted())
      told = told || (e.event == "pipelines_changed" && e.payload == Json(window));
    EXPECT_TRUE(told);

    // The feed and tag the file named exist now, and the step uses them.
    auto lock = c.lock_store();
    auto stored = store::load_workflow(*lock->db, item["id"].get<std::string>());
    ASSERT_TRUE(stored && *stored);
    const Json& feed_step = (*stored)->nodes[0].config;
    EXPECT_EQ(store::load_feeds(*lock->db)->size(), 1u);
    EXPECT_EQ(feed_step["feed"], store::load_feeds(*lock->db)->at(0).id);
    EXPECT_EQ(feed_step["tags"], Json::array({store::load_feed_tags(*lock->db)->at(0).id}));
  }

  Answer again = c.app()
                     .call_async("main", "pipelines_draft_finish",
                                 Json{{"draftId", "nothing"}, {"bindings", Json::object()}})
                     .get();
  EXPECT_EQ(again.error, "That pipeline isn't waiting any more. Open it again.");
  Answer bad = c.app()
                   .call_async("main", "pipelines_draft_finish",
                               Json{{"draftId", "x"}, {"bindings", {{"s", "account"}}}})
                   .get();
  EXPECT_EQ(bad.error, app::invalid_args_text(
                           "pipelines_draft_finish", "bindings",
                           "invalid type: string \"account\", expected adjacently tagged enum "
                           "Binding"));
  bad = c.app()
            .call_async("main", "pipelines_draft_finish",
                        Json{{"draftId", "x"},
                             {"bindings", Json::object()},
                             {"positions", {{"n", {{"x", 1}}}}}})
            .get();
  EXPECT_EQ(bad.error,
            app::invalid_args_text("pipelines_draft_finish", "positions", "missing field `y`"));
}

TEST(PipelinesDrafts, AnImportedMailboxKeepsItsAccountSlot) {
  PipelinesCommands c;
  const auto path = c.dir() / "mail.json";
  write_text(path, R"({"format": "talvick.pipeline", "version": 1, "name": "Send", "nodes": [
    {"id": "a", "typeId": "mail.account", "kind": "account", "position": {"x": 0, "y": 0}, "config": {}},
    {"id": "s", "typeId": "mail.action.send", "kind": "action", "position": {"x": 300, "y": 0},
     "config": {"to": "tom@example.org"}}],
    "edges": [{"id": "e", "fromNode": "a", "fromPort": "account", "toNode": "s", "toPort": "via"}],
    "slots": [{"id": "account-1", "kind": "account", "provider": "mail", "nodes": ["a"], "steps": 1}]})");
  Answer imported = import_file(c, path);
  ASSERT_TRUE(imported.ok) << imported.error;
  const Json& slots = imported.value["slots"];
  ASSERT_EQ(slots.size(), 1u) << slots.dump();
  EXPECT_EQ(slots[0]["id"], "account-1");
  EXPECT_NE(slots[0].dump().find("\"mail\""), std::string::npos) << slots.dump();
}

TEST(PipelinesDrafts, FinishingWithAnswersAndAnAccount) {
  PipelinesCommands c;
  {
    auto lock = c.lock_store();
    ASSERT_TRUE(lock->db->exec(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, "
        "client_id, created_ms, updated_ms, last_refreshed_ms, picks, signed_in_ms) VALUES "
        "('acc1', 'google', 's', 'Ann', 'ann@example.com', '', 'connected', 'c', 1, 1, 1, 0, 1)"));
  }
  service::PipelineDraft draft;
  draft.id = "d1";
  draft.pipeline.id = "p1";
  draft.pipeline.name = "  From a draft ";
  draft.pipeline.nodes = {
      step("note", "local.notify.desktop", store::NodeKind::Action, Json{{"title", "Hi"}})};
  draft.slots = {
      service::Slot{"setting-0", service::setting_need("body", "Body", "", "", false), {"note"}, 1},
      service::Slot{"account-1", service::account_need("google"), {"note"}, 1}};
  service::remember_draft(c.p(), draft);

  Answer refused =
      c.app()
          .call_async("main", "pipelines_draft_finish",
                      Json{{"draftId", "d1"},
                           {"bindings", {{"account-1", {{"kind", "account"}, {"id", "other"}}}}}})
          .get();
  EXPECT_EQ(refused.error, "One of the choices is no longer there. Open it again.");

  Answer done = c.app()
                    .call_async("main", "pipelines_draft_finish",
                                Json{{"draftId", "d1"},
                                     {"bindings",
                                      {{"setting-0", {"value", "  Done for today  "}},
                                       {"account-1", {{"kind", "account"}, {"id", "acc1"}}}}},
                                     {"into", "no-such-pipeline"}})
                    .get();
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value["id"], "p1");
  EXPECT_EQ(done.value["name"], "From a draft");
  EXPECT_EQ(done.value["nodes"][0]["config"]["body"], "Done for today");
  EXPECT_EQ(done.value["nodes"][0]["accountRef"], "acc1");
  EXPECT_FALSE(*service::find_draft(c.p(), "d1"));
}

}  // namespace
}  // namespace talvick::test
