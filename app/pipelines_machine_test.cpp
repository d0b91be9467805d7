/*
 * Drives the machine trigger and suggestion commands through the command layer, then compares the
 * JSON answers with what the store holds and which events were emitted. Each test builds its own
 * PipelinesCommands, and some use a second one without a database to see the refusals. The
 * suggestion tests also have to register the history and connections states themselves, since the
 * command refuses without them. Busy stretches come from sample rows written straight into a
 * history database, new countries from notes made on the connections state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/time.h"
#include "monitor/history.h"
#include "pipelines/registry/registry.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Makes trigger steps only; the kind is fixed because the watched-apps test needs no other.
store::Node step(std::string id, std::string type_id, Json config) {
  store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type_id);
  n.kind = store::NodeKind::Trigger;
  n.config = std::move(config);
  return n;
}

// One time fills both created_at and updated_at, as for a pipeline never edited.
store::Workflow pipeline(std::string id, std::string name, bool enabled,
                         std::vector<store::Node> nodes, std::uint64_t created = 1000) {
  store::Workflow w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.enabled = enabled;
  w.nodes = std::move(nodes);
  w.created_at = w.updated_at = created;
  return w;
}

// Reads the store directly, past the commands. A failed load is recorded as a test failure and
// gives an empty list, so a caller expecting emptiness cannot pass by accident.
std::vector<store::Workflow> stored(PipelinesCommands& c) {
  auto lock = c.lock_store();
  auto all = store::load_workflows(*lock->db);
  EXPECT_TRUE(all) << all.error().message;
  return all ? *all : std::vector<store::Workflow>{};
}

// Counts only the notices whose payload is this window's label; a notice naming another window is
// not counted.
int changed_events(PipelinesCommands& c, std::string_view window) {
  int n = 0;
  for (const auto& e : c.app().emitted())
    if (e.event == "pipelines_changed" && e.payload == Json(window)) ++n;
  return n;
}

// --- The trigger step for the step picker ---------------------------------------------------

TEST(PipelinesMachine, TriggerStepForATarget) {
  PipelinesCommands c;
  // Both window labels are tried because the step picker's command has to answer either of them
  // alike.
  for (auto window : {"main", "pipeline-1"}) {
    // With only a kind given, the draft fills in the rest: 1.5 as the amount, 2 minutes and an
    // empty app.
    EXPECT_EQ(c.ok("pipelines_machine_trigger", Json{{"target", {{"kind", "memory"}}}}, window),
              Json::parse(R"({"typeId":"local.machine.use","name":"When memory runs low",
                "config":{"metric":"memory_free","app":"","direction":"under","amount":1.5,
                "minutes":2}})"))
        << window;
  }
  // The app's name loses its outer spaces, while the given amount and minutes are kept as they
  // are, here 1 and 240.
  EXPECT_EQ(c.ok("pipelines_machine_trigger",
                 Json{{"target",
                       {{"kind", "app"}, {"app", "  Slack  "}, {"amount", 1}, {"minutes", 240}}}}),
            Json::parse(R"({"typeId":"local.machine.use","name":"When Slack is busy",
                "config":{"metric":"cpu","app":"Slack","direction":"over","amount":1,"minutes":240}})"));
  // A target lacking a field and a call lacking the whole target are refused with different texts;
  // the next check covers the second.
  EXPECT_EQ(c.refused("pipelines_machine_trigger", Json{{"target", {{"kind", "appOpened"}}}}),
            "invalid args `target` for command `pipelines_machine_trigger`: missing field `app`");
  EXPECT_EQ(c.refused("pipelines_machine_trigger"),
            "invalid args `target` for command `pipelines_machine_trigger`: command "
            "pipelines_machine_trigger missing required key target");
  // Drafting a step must leave no trace: no stored pipeline and no event, even after the
  // successful calls.
  EXPECT_TRUE(stored(c).empty());
  EXPECT_TRUE(c.app().emitted().empty());
}

// --- A new pipeline ---------------------------------------------------------------------------

TEST(PipelinesMachine, FromMachineStoresATwoStepPipelineSwitchedOff) {
  PipelinesCommands c;
  // The padded " Zoom " has to come out trimmed everywhere it is used: the pipeline's name, the
  // watch step's config and the note's title.
  const Json item =
      c.ok("pipelines_from_machine", Json{{"target", {{"kind", "appOpened"}, {"app", " Zoom "}}}});
  ASSERT_TRUE(item.is_object());
  EXPECT_EQ(item["name"], "When Zoom opens");
  EXPECT_EQ(item["enabled"], false);
  // The process's catalog lacks the node families when an earlier test built it first.
  if (pipelines::registry::find_type(pipelines::registry::node_registry(), "local.app.opened")) {
    EXPECT_EQ(item["problems"], Json::array());
  }
  ASSERT_EQ(item["nodes"].size(), 2u);
  // Just the prefix is fixed. The rest of the id differs between pipelines, as the second one
  // below shows.
  EXPECT_THAT(item["nodes"][0]["id"].get<std::string>(), StartsWith("watch-"));
  EXPECT_EQ(item["nodes"][0]["typeId"], "local.app.opened");
  EXPECT_EQ(item["nodes"][0]["config"], (Json{{"app", "Zoom"}, {"when", "opened"}}));
  EXPECT_THAT(item["nodes"][1]["id"].get<std::string>(), StartsWith("note-"));
  EXPECT_EQ(item["nodes"][1]["config"]["title"], "Zoom opened");
  // The placeholders are stored unfilled; only the title has the app's name written in.
  EXPECT_EQ(item["nodes"][1]["config"]["body"], "{{app}} opened: {{when}}.");
  ASSERT_EQ(item["edges"].size(), 1u);
  // The edge refers to the steps by id, so it must carry the same ids as the nodes in this answer.
  EXPECT_EQ(item["edges"][0]["fromNode"], item["nodes"][0]["id"]);
  EXPECT_EQ(item["edges"][0]["toNode"], item["nodes"][1]["id"]);

  // Read back from the store, to show that the answer describes what was really saved.
  auto all = stored(c);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, item["id"]);
  EXPECT_FALSE(all[0].enabled);
  ASSERT_EQ(all[0].nodes.size(), 2u);
  EXPECT_EQ(all[0].nodes[0].kind, store::NodeKind::Trigger);
  EXPECT_EQ(all[0].nodes[1].type_id, "local.notify.desktop");
  EXPECT_EQ(all[0].edges.size(), 1u);
  EXPECT_EQ(all[0].created_at, all[0].updated_at);
  // One call gives exactly one notice, addressed with the calling window's label.
  EXPECT_EQ(changed_events(c, "main"), 1);

  // From a pipeline window the event names that window; a second pipeline has its own ids.
  const Json second =
      c.ok("pipelines_from_machine", Json{{"target", {{"kind", "cpu"}}}}, "pipeline-1");
  EXPECT_NE(second["id"], item["id"]);
  EXPECT_NE(second["nodes"][0]["id"], item["nodes"][0]["id"]);
  EXPECT_EQ(second["name"], "When the CPU is busy");
  EXPECT_EQ(changed_events(c, "pipeline-1"), 1);
  EXPECT_EQ(stored(c).size(), 2u);
}

TEST(PipelinesMachine, FromMachineRefusalsStoreAndTellNothing) {
  {
    PipelinesCommands c;
    // The trailing space matters: a kind is matched exactly, unlike an app's name, which is
    // trimmed.
    EXPECT_EQ(c.refused("pipelines_from_machine", Json{{"target", {{"kind", "disk "}}}}),
              "invalid args `target` for command `pipelines_from_machine`: unknown variant "
              "`disk `, expected one of `app`, `appOpened`, `appQuit`, `newPlace`, `cpu`, "
              "`memory`, `disk`, `network`");
    EXPECT_TRUE(stored(c).empty());
    EXPECT_TRUE(c.app().emitted().empty());
  }
  // Without a database the calls are refused with the reason, and no change notice may go out for
  // a pipeline that was not stored.
  PipelinesCommands closed(PipelinesCommands::Options{.database = false});
  EXPECT_THAT(closed.refused("pipelines_from_machine", Json{{"target", {{"kind", "cpu"}}}}),
              StartsWith("Pipelines are unavailable: "));
  EXPECT_THAT(closed.refused("pipelines_watched_apps"), StartsWith("Pipelines are unavailable: "));
  EXPECT_TRUE(closed.app().emitted().empty());
}

// --- Watched and running apps -----------------------------------------------------------------

TEST(PipelinesMachine, WatchedAppsOfSwitchedOnPipelines) {
  PipelinesCommands c;
  EXPECT_EQ(c.ok("pipelines_watched_apps"), Json::array());
  // Steps 1 and 4 count. Step 2 names an app but measures free memory, which belongs to no app,
  // and step 3 has a blank name, so neither is listed.
  c.store_workflow(
      pipeline("a", "Watch Chrome", true,
               {step("1", "local.cpu.high", {{"app", " Google Chrome "}}),
                step("2", "local.machine.use", {{"metric", "memory_free"}, {"app", "x"}}),
                step("3", "local.machine.use", {{"metric", "cpu"}, {"app", " "}}),
                step("4", "local.app.opened", {{"app", "Zoom"}})},
               1000));
  // Switched off, so Mail must be absent from the answer.
  c.store_workflow(
      pipeline("b", "Off", false, {step("1", "local.cpu.high", {{"app", "Mail"}})}, 2000));
  c.store_workflow(pipeline("c", "Zoom too", true,
                            {step("1", "local.connections.new", {{"app", "ZOOM"}})}, 3000));
  // Names come out trimmed and in lower case: " Google Chrome " becomes "google chrome", and
  // "ZOOM" matches "Zoom". An app watched by two pipelines has one entry for each.
  const Json expected = Json::parse(R"([
    {"app":"google chrome","pipelineId":"a","pipelineName":"Watch Chrome"},
    {"app":"zoom","pipelineId":"a","pipelineName":"Watch Chrome"},
    {"app":"zoom","pipelineId":"c","pipelineName":"Zoom too"}])");
  for (auto window : {"main", "pipeline-1"})
    EXPECT_EQ(c.ok("pipelines_watched_apps", Json::object(), window), expected) << window;
}

TEST(PipelinesMachine, RunningAppsFromTheNewestSnapshot) {
  PipelinesCommands c;
  // No snapshot yet: nothing to offer, and no failure.
  EXPECT_EQ(c.ok("pipelines_running_apps"), Json::array());

  // The five apps try one rule each. "Code" and "code" give a single entry with the first
  // spelling. udevd goes because its only process runs from /lib/systemd, while Helper stays
  // because one of its two runs from a home directory. The entry marked isSelf is left out.
  auto snapshot = std::make_shared<const engine::Snapshot>(Json::parse(R"({"apps":[
    {"name":"Code","processes":[{"exe":"/usr/share/code/code"}]},
    {"name":"code","processes":[{"exe":"/usr/share/code/code"}]},
    {"name":"udevd","processes":[{"exe":"/lib/systemd/systemd-udevd"}]},
    {"name":"Helper","processes":[{"exe":"/usr/libexec/helper"},{"exe":"/home/zir/bin/helper"}]},
    {"name":"Talvick","isSelf":true,"processes":[{"exe":"/opt/talvick/talvick"}]}]})"));
  // The host takes a function rather than a snapshot; this one hands out the same sample at each
  // call.
  ASSERT_TRUE(c.p().host->set_snapshot([snapshot] { return snapshot; }));
  for (auto window : {"main", "pipeline-1"})
    EXPECT_EQ(c.ok("pipelines_running_apps", Json::object(), window),
              Json::parse(R"(["Code","Helper"])"));
}

// --- Suggestions ------------------------------------------------------------------------------

// A history database with the sample tables, registered as the history state.
std::shared_ptr<monitor::History> history_with_tables(PipelinesCommands& c) {
  // Only the two tables created here exist, which is what record_busy writes to.
  auto db = core::Database::open(c.dir() / monitor::kHistoryFileName);
  EXPECT_TRUE(db) << db.error().message;
  EXPECT_TRUE(
      db->exec("CREATE TABLE app_names (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
               "CREATE TABLE app_samples (ts INTEGER NOT NULL, app INTEGER NOT NULL, "
               "cpu INTEGER NOT NULL)"));
  auto history = std::make_shared<monitor::History>(std::move(*db));
  // The command finds the history through the managed states; the same pointer is returned, so
  // rows a test adds are visible to the command.
  c.states.manage(history);
  return history;
}

// `episodes` busy stretches of `buckets` 10-second buckets each, one a day, the first `days_ago`
// days back.
void record_busy(monitor::History& history, std::int64_t app_id, std::string_view name,
                 int episodes, int buckets, int days_ago) {
  // The ASSERT macros return from this helper alone, so after a failure the calling test goes on
  // with fewer rows.
  auto db = history.db.lock();
  ASSERT_TRUE(db);
  auto& conn = **db;
  ASSERT_TRUE(
      conn->execute("INSERT OR IGNORE INTO app_names (id, name) VALUES (?1, ?2)", app_id, name));
  const std::int64_t day = 86'400'000;
  // Rounds down to a 10-second mark before going back: a clock at 1'000'012'345 ms gives
  // 1'000'010'000. The episodes then move forward a day at a time, so three of them with days_ago
  // 5 start 5, 4 and 3 days back.
  const std::int64_t start = (core::now_ms() / 10'000) * 10'000 - days_ago * day;
  for (int e = 0; e < episodes; ++e)
    for (int b = 0; b < buckets; ++b)
      ASSERT_TRUE(conn->execute("INSERT INTO app_samples (ts, app, cpu) VALUES (?1, ?2, ?3)",
                                start + e * day + b * 10'000, app_id, 9000));
}

TEST(PipelinesSuggestions, BusyEpisodesFromTheHistoryDatabase) {
  PipelinesCommands c;
  auto history = history_with_tables(c);
  c.states.manage(std::make_shared<connections::Connections>());
  // The only app that meets every condition: 60 buckets of 10 seconds make 600 seconds, the full
  // 10 minutes, on three days of the last seven.
  record_busy(*history, 1, "Busy Three", 3, 60, 5);
  // Each other app misses by one condition. This one has two episodes instead of three; "Busy
  // Short" has 59 buckets, or 590 seconds; "Busy Long Ago" starts its episodes 10, 9 and 8 days
  // back, outside the seven days.
  record_busy(*history, 2, "Busy Two", 2, 60, 5);
  record_busy(*history, 3, "Busy Short", 3, 59, 5);
  record_busy(*history, 4, "Busy Long Ago", 3, 60, 10);

  // The padding around the name is gone in the answer, and the samples are found under the trimmed
  // name.
  EXPECT_EQ(c.ok("pipelines_suggestions", Json{{"app", " Busy Three "}}), Json::parse(R"({
    "on": true,
    "list": [{"id": "busy",
              "seen": "Busy Three stayed over 80% CPU for at least 10 minutes, 3 times in the last 7 days.",
              "name": "When Busy Three is busy",
              "target": {"kind": "app", "app": "Busy Three", "amount": 80, "minutes": 10}}]})"));
  for (auto app : {"Busy Two", "Busy Short", "Busy Long Ago", "busy three 2"})
    EXPECT_EQ(c.ok("pipelines_suggestions", Json{{"app", app}}),
              Json::parse(R"({"on":true,"list":[]})"))
        << app;

  // Accepting it makes a pipeline that watches the app: no suggestion after that.
  const Json target =
      c.ok("pipelines_suggestions", Json{{"app", "Busy Three"}}, "pipeline-1")["list"][0]["target"];
  c.ok("pipelines_from_machine", Json{{"target", target}});
  EXPECT_EQ(c.ok("pipelines_suggestions", Json{{"app", "Busy Three"}}),
            Json::parse(R"({"on":true,"list":[]})"));
}

TEST(PipelinesSuggestions, NewCountryFromTheConnectionsMemory) {
  PipelinesCommands c;
  // Only registers the history state; with no samples there can be no busy suggestion in the list.
  history_with_tables(c);
  auto conns = std::make_shared<connections::Connections>();
  c.states.manage(conns);
  // The first country noted for an app is its starting point and not news, so the list stays empty
  // until Japan is noted later.
  connections::note_app_countries(*conns, "Country App", {{"DE", "Germany"}}, 1000);
  EXPECT_EQ(c.ok("pipelines_suggestions", Json{{"app", "Country App"}})["list"], Json::array());
  connections::note_app_countries(*conns, "Country App", {{"JP", "Japan"}}, 200'000);
  // The trailing space is trimmed before the lookup, although letter case has to match.
  EXPECT_EQ(c.ok("pipelines_suggestions", Json{{"app", "Country App "}}), Json::parse(R"({
    "on": true,
    "list": [{"id": "newCountry",
              "seen": "Country App started talking to Japan while you watched it.",
              "name": "When Country App talks to a new country",
              "target": {"kind": "newPlace", "app": "Country App", "what": "country"}}]})"));
  // The memory is by exact name.
  EXPECT_EQ(c.ok("pipelines_suggestions", Json{{"app", "country app"}})["list"], Json::array());
}

TEST(PipelinesSuggestions, HistoryWithoutADatabaseOnlyTakesTheBusySuggestionAway) {
  PipelinesCommands c;
  // The states are added one at a time to show the order in which they are asked for: history
  // first, then connections.
  EXPECT_EQ(c.refused("pipelines_suggestions", Json{{"app", "Slack"}}),
            app::States::missing_state_text("history", "pipelines_suggestions"));
  c.states.manage(std::make_shared<monitor::History>());
  EXPECT_EQ(c.refused("pipelines_suggestions", Json{{"app", "Slack"}}),
            app::States::missing_state_text("connections", "pipelines_suggestions"));
  c.states.manage(std::make_shared<connections::Connections>());
  // A History without a database is a normal state here: the busy check drops out and the call
  // still succeeds.
  EXPECT_EQ(c.ok("pipelines_suggestions", Json{{"app", "No History App"}}),
            Json::parse(R"({"on":true,"list":[]})"));
  // All states are present by now, so it is the argument's type that causes the refusal.
  EXPECT_THAT(c.refused("pipelines_suggestions", Json{{"app", 5}}),
              StartsWith("invalid args `app` for command `pipelines_suggestions`: "));
}

TEST(PipelinesSuggestions, SwitchingThemOffAndOn) {
  PipelinesCommands c;
  history_with_tables(c);
  c.states.manage(std::make_shared<connections::Connections>());
  // Nothing has been stored yet, so this is the default: on.
  EXPECT_EQ(c.ok("pipelines_suggestions_on"), Json(true));
  EXPECT_EQ(c.ok("pipelines_set_suggestions", Json{{"on", false}}), Json(false));
  EXPECT_EQ(c.ok("pipelines_suggestions_on"), Json(false));
  // Switched off, the call still succeeds and says so in "on", so the page can tell this from
  // having nothing to suggest.
  EXPECT_EQ(c.ok("pipelines_suggestions", Json{{"app", "Slack"}}),
            Json::parse(R"({"on":false,"list":[]})"));
  {
    // The block gives the store's lock back before the next command, which has to write to the
    // store.
    auto lock = c.lock_store();
    // The stored row records "off", which fits the default: no row reads as on.
    auto row = store::read_cursor(*lock->db, "suggestions/off");
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, "1");
  }
  EXPECT_EQ(c.ok("pipelines_set_suggestions", Json{{"on", true}}, "pipeline-1"), Json(true));
  EXPECT_EQ(c.ok("pipelines_suggestions_on", Json::object(), "pipeline-1"), Json(true));
  EXPECT_THAT(c.refused("pipelines_set_suggestions", Json{{"on", "no"}}),
              StartsWith("invalid args `on` for command `pipelines_set_suggestions`: "));

  // With no database, reading falls back to the default, while switching is refused because it
  // cannot be stored. The last check shows that the refused change left no effect.
  PipelinesCommands closed(PipelinesCommands::Options{.database = false});
  EXPECT_EQ(closed.ok("pipelines_suggestions_on"), Json(true));
  EXPECT_THAT(closed.refused("pipelines_set_suggestions", Json{{"on", false}}),
              StartsWith("Pipelines are unavailable: "));
  EXPECT_EQ(closed.ok("pipelines_suggestions_on"), Json(true));
}

}  // namespace
}  // namespace talvick::test
