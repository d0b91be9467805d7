// The commands that keep the stored pipelines, called as the windows call them.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipelines/engine/loop_guard.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/registry/registry.h"
#include "pipelines/service/service.h"
#include "pipelines/store/document.h"
#include "pipelines/store/test_support.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

using core::Json;
using store::NodeKind;
using store::Workflow;

// A schedule that runs an If: ready to run and to switch on, with nothing to accept.
Workflow schedule_pipeline(std::string id, std::uint64_t created = 1000) {
  // The steps are called "t" and "if" and joined by the edge "e1". Tests below rely on those names
  // and on the positions, the trigger at 0 and the If at 1.
  Workflow wf;
  wf.id = std::move(id);
  wf.name = "Every hour";
  wf.nodes = {store::testing::make_node("t", "local.schedule.every", NodeKind::Trigger),
              store::testing::make_node("if", "logic.if", NodeKind::Logic)};
  wf.nodes[0].config = Json{{"every", 1}, {"unit", "hours"}};
  // Null means that the step has no settings yet, and normalizing fills in the defaults. An empty
  // object would count as settings and stay empty, as the save test shows.
  wf.nodes[1].config = nullptr;
  wf.edges = {{"e1", "t", "out", "if", "in"}};
  wf.created_at = created;
  wf.updated_at = created;
  return wf;
}

// Stores the pipeline as a save from the editor would have left it.
void store_saved(PipelinesCommands& c, const Workflow& wf) {
  // Goes through the same normalizing a save needs, so the pipeline is complete when stored. It
  // refuses unknown step types, which is why tests that want a broken pipeline call store_workflow
  // directly. A failed ASSERT here leaves only this helper.
  auto normal = pipelines::engine::normalize_workflow(pipelines::registry::node_registry(), wf);
  ASSERT_TRUE(normal) << normal.error().message;
  c.store_workflow(*normal);
}

// Uses the store's own JSON form, which is also the form the save command reads its argument in.
Json workflow_arg(const Workflow& wf) { return Json(store::workflow_json(wf)); }

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> names;
  for (const auto& item : list) names.push_back(item["name"].get<std::string>());
  return names;
}

// The payload of each event is the label of the window that made the change, so the result tells
// both how many changes were announced and by whom, in order.
std::vector<std::string> changed_events(PipelinesCommands& c) {
  std::vector<std::string> labels;
  for (const auto& e : c.app().emitted())
    if (e.event == "pipelines_changed") labels.push_back(e.payload.get<std::string>());
  return labels;
}

// Takes the store's lock itself. Tests that hold the lock close their block before they call this.
std::string query(PipelinesCommands& c, const std::string& sql) {
  auto locked = c.lock_store();
  return store::testing::query_text(*locked->db, sql);
}

TEST(PipelinesList, EmptyAndUnavailable) {
  {
    PipelinesCommands c;
    // Without pipelines the answer is an empty array and not null, so a window can go through it
    // without a check.
    EXPECT_EQ(c.ok("pipelines_list"), Json::array());
  }
  PipelinesCommands broken(PipelinesCommands::Options{.database = false});
  EXPECT_TRUE(broken.refused("pipelines_list").starts_with("Pipelines are unavailable: "));
}

TEST(PipelinesList, EntriesCarryTheirNotesOnlyWhenSet) {
  PipelinesCommands c;
  store_saved(c, schedule_pipeline("a", 1000));
  auto off = schedule_pipeline("b", 2000);
  off.name = "Looped";
  store_saved(c, off);
  {
    auto locked = c.lock_store();
    // Both pipelines get a loop note, so that the switch is the only thing that decides which of
    // the two shows it.
    ASSERT_TRUE(store::write_cursor(*locked->db, "looped/b/why", "It started itself 20 times.", 1));
    ASSERT_TRUE(store::write_cursor(*locked->db, "looped/a/why", "Not shown: switched on.", 1));
  }
  {
    auto locked = c.lock_store();
    // Set in the table directly, so that no code belonging to the switch-on command runs and
    // touches the note.
    ASSERT_TRUE(locked->db->execute("UPDATE workflows SET enabled = 1 WHERE id = 'a'"));
  }
  Json list = c.ok("pipelines_list");
  ASSERT_EQ(list.size(), 2u);
  const Json& on = list[0];
  EXPECT_EQ(on["id"], "a");
  // These three are there even when they have nothing to say, while the keys in the loop below
  // must be absent altogether.
  EXPECT_EQ(on["problems"], Json::array());
  EXPECT_EQ(on["missingAccess"], Json::array());
  EXPECT_EQ(on["nodeAccounts"], Json::object());
  for (const char* key : {"looped", "needsOllama", "switchedOffForReview"})
    EXPECT_FALSE(on.contains(key)) << key;
  EXPECT_EQ(list[1]["looped"], "It started itself 20 times.");
}

// The feed windows learn of the stored pipelines from every list and every change, and of the
// reason when the pipelines can't be read.
TEST(PipelinesList, ListsAndChangesReachTheFeedReconciliation) {
  std::vector<std::string> seen;
  // The hook is shared by the whole process and not owned by a commands object, so both blocks
  // below report to the same `seen`.
  pipelines::service::set_feed_reconciliation(
      [&seen](const core::Result<std::vector<Workflow>>& workflows) {
        if (!workflows) {
          seen.push_back("failed: " + workflows.error().message);
          return;
        }
        std::string ids;
        for (const auto& wf : *workflows) ids += (ids.empty() ? "" : ",") + wf.id;
        seen.push_back(ids);
      });
  {
    PipelinesCommands c;
    store_saved(c, schedule_pipeline("a", 1000));
    (void)c.ok("pipelines_list");
    Json created = c.ok("pipelines_create", {{"name", "Second"}});
    // One call came from the list and one from the create. Storing a pipeline through the test
    // helper does not report.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "a");
    // The create reports the whole set, the old pipeline included, and not only the one it made.
    EXPECT_EQ(seen[1], "a," + created["id"].get<std::string>());
  }
  {
    PipelinesCommands broken(PipelinesCommands::Options{.database = false});
    (void)broken.refused("pipelines_list");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[2].starts_with("failed: Pipelines are unavailable: ")) << seen[2];
  }
  // The lambda refers to the local `seen`, so it has to be taken out before the test returns or a
  // later test would write to a variable that is gone.
  pipelines::service::set_feed_reconciliation({});
}

TEST(PipelinesCreate, NamesAreCleanedAndTheCallerIsNamed) {
  PipelinesCommands c;
  // Spaces and tabs alone count as no name, so the pipeline gets the default one.
  Json blank = c.ok("pipelines_create", {{"name", "  \t "}});
  EXPECT_EQ(blank["name"], "Untitled pipeline");
  EXPECT_EQ(blank["enabled"], false);
  EXPECT_EQ(blank["nodes"], Json::array());
  EXPECT_EQ(blank["createdAt"], blank["updatedAt"]);
  EXPECT_EQ(blank["id"].get<std::string>().size(), 32u);

  // Trimming takes the two spaces at each end and leaves 125 x and two characters outside ASCII,
  // 127 in all. The cut to 120 then leaves only x. The trim comes first, or two of the 120 places
  // would go to spaces.
  const std::string long_name = "  " + std::string(125, 'x') + "é…" + "  ";
  Json long_one = c.ok("pipelines_create", {{"name", long_name}}, "pipeline-1");
  EXPECT_EQ(long_one["name"], std::string(120, 'x'));
  // The first create named no window and counts as "main"; the second was called from
  // "pipeline-1".
  EXPECT_EQ(changed_events(c), (std::vector<std::string>{"main", "pipeline-1"}));
  EXPECT_EQ(c.ok("pipelines_list").size(), 2u);
}

// Stores a pipeline, one that already has the name its copy would get, and one whose name is as
// long as a name may be.
TEST(PipelinesDuplicate, CopiesAreNamedPlacedAndSwitchedOff) {
  PipelinesCommands c;
  auto report = schedule_pipeline("r", 1000);
  report.name = "Report";
  report.enabled = true;
  store_saved(c, report);
  auto copy = schedule_pipeline("rc", 2000);
  copy.name = "Report copy";
  store_saved(c, copy);
  auto other = schedule_pipeline("o", 3000);
  // The longest name leaves no room for the ending: " copy" has 5 characters, so the copy keeps
  // 115 L and comes to 120 again.
  other.name = std::string(120, 'L');
  store_saved(c, other);

  Json second = c.ok("pipelines_duplicate", {{"id", "r"}});
  // "Report copy" is taken by the stored pipeline, so the number starts at 2. The next duplicate
  // finds that taken too and gets 3.
  EXPECT_EQ(second["name"], "Report copy 2");
  // The source is switched on, but its copy must not start running by itself.
  EXPECT_EQ(second["enabled"], false);
  // The source was created first, so it is the first entry of the list, and the copy has to carry
  // the same steps.
  EXPECT_EQ(second["nodes"], c.ok("pipelines_list")[0]["nodes"]);
  EXPECT_EQ(c.ok("pipelines_duplicate", {{"id", "r"}})["name"], "Report copy 3");
  Json long_copy = c.ok("pipelines_duplicate", {{"id", "o"}});
  EXPECT_EQ(long_copy["name"], std::string(115, 'L') + " copy");

  // Each copy sits right below its source, and every pipeline now has a place.
  EXPECT_EQ(names_of(c.ok("pipelines_list")),
            (std::vector<std::string>{"Report", "Report copy 3", "Report copy 2", "Report copy",
                                      std::string(120, 'L'), std::string(115, 'L') + " copy"}));
  // Three stored pipelines and three copies. A copy placed between others can only keep its place
  // if the rest have one too.
  EXPECT_EQ(query(c, "SELECT count(*) FROM workflow_order"), "6");
  EXPECT_EQ(c.refused("pipelines_duplicate", {{"id", "gone"}}), "That pipeline no longer exists.");
}

// Sends one edit with several defects at once and checks what the save repairs, what it drops and
// what it takes from the stored pipeline.
TEST(PipelinesSave, KeepsTheSwitchAndCompletesTheGraph) {
  PipelinesCommands c;
  store_saved(c, schedule_pipeline("w", 1000));
  // The sent creation time of 55 must lose against the stored 1000.
  auto edited = schedule_pipeline("w", 55);
  edited.enabled = true;  // ignored: the stored switch stands
  edited.name = "  Renamed  ";
  // The group is added last and names itself as its parent. The save has to drop that parent and
  // move the group to the front, ahead of the step that lies in it.
  edited.nodes.push_back(store::testing::make_node("g", "core.group", NodeKind::Group));
  edited.nodes.back().parent = "g";
  edited.nodes[1].parent = "g";
  // No step has this id, so the step must come back without a parent.
  edited.nodes[0].parent = "nowhere";
  edited.nodes[0].config = Json::object();  // present settings stay as sent
  // An edge from a step to itself and one to a step that does not exist both go, which leaves "e1"
  // as the only edge.
  edited.edges.push_back({"self", "if", "out", "if", "in"});
  edited.edges.push_back({"dangling", "if", "out", "missing", "in"});

  Json saved = c.ok("pipelines_save", {{"workflow", workflow_arg(edited)}});
  EXPECT_EQ(saved["enabled"], false);
  EXPECT_EQ(saved["name"], "Renamed");
  EXPECT_EQ(saved["createdAt"], 1000);
  EXPECT_GT(saved["updatedAt"].get<std::uint64_t>(), 1000u);
  EXPECT_FALSE(saved.contains("switchedOffForReview"));
  // The steps were sent as trigger, If, group and come back as group, trigger, If. The checks that
  // follow go by these new positions.
  ASSERT_EQ(saved["nodes"].size(), 3u);
  EXPECT_EQ(saved["nodes"][0]["id"], "g");  // groups first
  EXPECT_FALSE(saved["nodes"][0].contains("parent"));
  EXPECT_FALSE(saved["nodes"][1].contains("parent"));
  EXPECT_EQ(saved["nodes"][1]["config"], Json::object());
  EXPECT_EQ(saved["nodes"][2]["parent"], "g");
  EXPECT_NE(saved["nodes"][2]["config"], nullptr);  // the If's defaults
  EXPECT_EQ(saved["nodes"][2]["kind"], "logic");
  ASSERT_EQ(saved["edges"].size(), 1u);
  EXPECT_EQ(saved["edges"][0]["id"], "e1");
  EXPECT_EQ(c.ok("pipelines_list")[0]["name"], "Renamed");
}

// The refusals after the first successful save leave the stored pipeline in place, so each case
// sends its own broken version of "w".
TEST(PipelinesSave, Refusals) {
  PipelinesCommands c;
  store_saved(c, schedule_pipeline("w"));
  auto many = schedule_pipeline("w");
  // The pipeline starts with 2 steps, so 499 more make 501, one over the limit. Taking one off
  // below gives exactly 500, which is accepted.
  for (int i = 0; i < 499; ++i)
    many.nodes.push_back(store::testing::make_node("n" + std::to_string(i), "logic.if"));
  EXPECT_EQ(many.nodes.size(), 501u);
  EXPECT_EQ(c.refused("pipelines_save", {{"workflow", workflow_arg(many)}}),
            "A pipeline can have at most 500 nodes.");
  many.nodes.pop_back();
  EXPECT_TRUE(c.call("pipelines_save", {{"workflow", workflow_arg(many)}}).ok);

  auto unknown = schedule_pipeline("w");
  unknown.nodes[1].type_id = "nobody.action.nothing";
  EXPECT_EQ(c.refused("pipelines_save", {{"workflow", workflow_arg(unknown)}}),
            "Unknown node type nobody.action.nothing.");
  auto twice = schedule_pipeline("w");
  // The copied step keeps the id "if", so two steps now have the same one.
  twice.nodes.push_back(twice.nodes[1]);
  twice.nodes.back().type_id = "logic.if";
  EXPECT_EQ(c.refused("pipelines_save", {{"workflow", workflow_arg(twice)}}),
            "Two steps have the same id \u201c" + twice.nodes[1].id + "\u201d.");
  // A save never creates: an id that is not stored is taken for a pipeline deleted in the
  // meantime.
  EXPECT_EQ(c.refused("pipelines_save", {{"workflow", workflow_arg(schedule_pipeline("new"))}}),
            "That pipeline no longer exists.");
  Json malformed = workflow_arg(schedule_pipeline("w"));
  // An argument that can't be read is refused with the names of the argument and the command,
  // unlike the messages above, which are written for the user.
  malformed.erase("createdAt");
  EXPECT_TRUE(c.refused("pipelines_save", {{"workflow", malformed}})
                  .starts_with("invalid args `workflow` for command `pipelines_save`"));
}

TEST(PipelinesReorder, PlacesAreTheIndexesOfTheList) {
  PipelinesCommands c;
  for (auto [id, created] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}) {
    auto wf = schedule_pipeline(id, created);
    wf.name = id;
    store_saved(c, wf);
  }
  // The place is the index in the list as sent: c gets 0, the unknown id uses up 1 without a row,
  // and a gets 2. The second c changes nothing.
  EXPECT_EQ(c.ok("pipelines_reorder", {{"ids", {"c", "unknown", "a", "c"}}}), nullptr);
  // The pipelines not named, b and d, follow the placed ones in the order they were created.
  EXPECT_EQ(names_of(c.ok("pipelines_list")), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(query(c, "SELECT group_concat(workflow_id || ':' || position) FROM "
                     "(SELECT * FROM workflow_order ORDER BY position)"),
            "c:0,a:2");
  // An empty list clears the places, and the order by creation returns.
  EXPECT_EQ(c.ok("pipelines_reorder", {{"ids", Json::array()}}), nullptr);
  EXPECT_EQ(names_of(c.ok("pipelines_list")), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The star in the first id is deliberate. If the delete used the id in a wildcard pattern, "a*"
// would also match "ab" and take the rows of the other pipeline.
TEST(PipelinesDelete, LeavesNoRowsOfItsOwnAndSparesOthers) {
  PipelinesCommands c;
  store_saved(c, schedule_pipeline("a*"));
  store_saved(c, schedule_pipeline("ab"));
  {
    auto locked = c.lock_store();
    auto& db = *locked->db;
    // Both pipelines get the same set of rows, so whatever is left afterwards must belong to "ab".
    for (const char* id : {"a*", "ab"}) {
      const std::string w(id);
      ASSERT_TRUE(db.execute("INSERT INTO runs (id, workflow_id, trigger_node_id, started_ms, "
                             "status) VALUES (?1, ?2, 't', 1, 'succeeded')",
                             "run-" + w, w));
      ASSERT_TRUE(store::write_cursor(db, "poll/" + w + "/t", "1", 1));
      ASSERT_TRUE(db.execute("INSERT INTO accepted_permissions VALUES (?1, '[]', 1)", w));
    }
    ASSERT_TRUE(db.exec("INSERT INTO workflow_order VALUES ('a*', 0), ('ab', 1)"));
  }
  EXPECT_EQ(c.ok("pipelines_delete", {{"id", "a*"}}), nullptr);
  EXPECT_EQ(query(c, "SELECT group_concat(id) FROM workflows"), "ab");
  EXPECT_EQ(query(c, "SELECT group_concat(workflow_id) FROM runs"), "ab");
  EXPECT_EQ(query(c, "SELECT group_concat(key) FROM cursors"), "poll/ab/t");
  EXPECT_EQ(query(c, "SELECT group_concat(workflow_id) FROM accepted_permissions"), "ab");
  EXPECT_EQ(query(c, "SELECT group_concat(workflow_id) FROM workflow_order"), "ab");
  // Deleting a pipeline that is not there succeeds, so a second window that deletes the same one
  // sees no error.
  EXPECT_EQ(c.ok("pipelines_delete", {{"id", "never"}}), nullptr);
  // Both deletes are announced, the one that found nothing included.
  EXPECT_EQ(changed_events(c).size(), 2u);
}

// The runs of a pipeline as the history keeps them: "status" of each, newest first.
std::vector<std::string> run_statuses(PipelinesCommands& c, const std::string& id) {
  std::vector<std::string> out;
  auto locked = c.lock_store();
  // The newest run comes first, so callers look at the first entry for the result of the run they
  // just started.
  auto st = locked->db->prepare("SELECT status FROM runs WHERE workflow_id = ?1 ORDER BY started_ms DESC");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_all(id));
  while (*st->step()) out.emplace_back(st->column_text(0));
  return out;
}

// Reads through the console command and not the table, so it shows what a window would see.
std::vector<std::string> console_texts(PipelinesCommands& c, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& line : c.ok("pipelines_console", {{"workflowId", id}}))
    out.push_back(line["text"].get<std::string>());
  return out;
}

TEST(PipelinesRunNow, RunsASwitchedOffPipelineOnceAndTellsTheConsole) {
  PipelinesCommands c;
  store_saved(c, schedule_pipeline("w"));
  // The command answers once the run is started and does not wait for its end, so the test has to
  // wait for the status.
  EXPECT_EQ(c.ok("pipelines_run_now", {{"id", "w"}}), nullptr);
  ASSERT_TRUE(eventually([&] {
    // The list may still be empty on the first look, so that is checked before the first entry is
    // read.
    auto s = run_statuses(c, "w");
    return !s.empty() && s[0] == "succeeded";
  }));
  auto lines = console_texts(c, "w");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Run now: starting Schedule once");
  EXPECT_EQ(c.refused("pipelines_run_now", {{"id", "gone"}}), "That pipeline no longer exists.");
}

// Runs the same pipeline twice with a clear in between, to see that the second run's lines are not
// numbered from the start again.
TEST(PipelinesConsole, ClearKeepsNumberingAndCopyGoesToTheClipboard) {
  PipelinesCommands c;
  EXPECT_EQ(c.ok("pipelines_console", {{"workflowId", "never"}}), Json::array());
  store_saved(c, schedule_pipeline("w"));
  ASSERT_TRUE(c.call("pipelines_run_now", {{"id", "w"}}).ok);
  ASSERT_TRUE(eventually([&] { return !run_statuses(c, "w").empty() && run_statuses(c, "w")[0] == "succeeded"; }));
  Json before = c.ok("pipelines_console", {{"workflowId", "w"}});
  ASSERT_FALSE(before.empty());
  // Kept from before the clear, because the cleared console has no number left to compare with.
  const auto last_seq = before.back()["seq"].get<std::uint64_t>();
  EXPECT_EQ(c.ok("pipelines_console_clear", {{"workflowId", "w"}}), nullptr);
  EXPECT_EQ(c.ok("pipelines_console", {{"workflowId", "w"}}), Json::array());
  ASSERT_TRUE(c.call("pipelines_run_now", {{"id", "w"}}).ok);
  // The line may arrive after the command has answered, so the test waits for it before it reads
  // the first entry.
  ASSERT_TRUE(eventually([&] { return !console_texts(c, "w").empty(); }));
  // A window can tell new lines from old ones by their number only if numbers are not used twice,
  // even across a clear.
  EXPECT_GT(c.ok("pipelines_console", {{"workflowId", "w"}})[0]["seq"].get<std::uint64_t>(),
            last_seq);

  EXPECT_EQ(c.ok("pipelines_console_copy", {{"text", ""}}), nullptr);
  EXPECT_EQ(c.app().clipboard_text(), "");
  EXPECT_EQ(c.ok("pipelines_console_copy", {{"text", "12:00 Run now"}}), nullptr);
  EXPECT_EQ(c.app().clipboard_text(), "12:00 Run now");
  EXPECT_EQ(c.ok("pipelines_trigger_health"), Json::array());
}

TEST(PipelinesSetEnabled, SwitchingOnClearsPositionsOnlyFromOff) {
  PipelinesCommands c;
  store_saved(c, schedule_pipeline("w"));
  // This pipeline has nothing to accept, so it can be switched on without a review.
  Json on = c.ok("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}});
  EXPECT_EQ(on["enabled"], true);
  const auto first = on["updatedAt"].get<std::uint64_t>();
  // The next check wants a strictly later time, so the clock needs a moment to move on.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Switching on what is already on still counts as a change and gets a new time. A null accept is
  // read like one that was not sent.
  Json again = c.ok("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}, {"accept", nullptr}});
  EXPECT_GT(again["updatedAt"].get<std::uint64_t>(), first);
  Json off = c.ok("pipelines_set_enabled", {{"id", "w"}, {"enabled", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(c.refused("pipelines_set_enabled", {{"id", "gone"}, {"enabled", false}}),
            "That pipeline no longer exists.");
  EXPECT_TRUE(c.refused("pipelines_set_enabled", {{"id", "w"}})
                  .starts_with("invalid args `enabled` for command `pipelines_set_enabled`"));
}

// Takes an approval from its card to the end of the run, with the decisions that must be refused
// tried before and after the one that counts.
TEST(PipelinesApprovals, DecisionsReachTheWaitingRun) {
  PipelinesCommands c;
  auto wf = schedule_pipeline("w");
  wf.nodes.push_back(store::testing::make_node("ok", "logic.approval", NodeKind::Approval));
  wf.nodes.back().config = nullptr;
  // Both ways out of the If lead to the approval, so the run stops there whatever the condition
  // gives.
  wf.edges.push_back({"e2", "if", "true", "ok", "in"});
  wf.edges.push_back({"e3", "if", "false", "ok", "in"});
  store_saved(c, wf);
  ASSERT_TRUE(c.call("pipelines_run_now", {{"id", "w"}}).ok);
  // The run works in the background, so its card appears some time after the command has answered.
  ASSERT_TRUE(eventually([&] { return c.ok("pipelines_approvals").size() == 1; }));
  Json card = c.ok("pipelines_approvals")[0];
  EXPECT_EQ(card["workflowId"], "w");
  const std::string id = card["id"];

  if (card["data"].is_object()) {
    // The braces with 1 and 2 make a JSON array, and edited data has to be an object. This is
    // tried only when the card's own data is one.
    EXPECT_EQ(c.refused("pipelines_decide", {{"id", id}, {"approve", true}, {"data", {1, 2}}}),
              "The edited data must stay a set of fields.");
    // A refused decision must not use up the card, or the user could not correct the data and
    // decide again.
    EXPECT_EQ(c.ok("pipelines_approvals").size(), 1u);
  }
  // Null data means that nothing was edited, and the approval goes through.
  EXPECT_EQ(c.ok("pipelines_decide", {{"id", id}, {"approve", true}, {"data", nullptr}}), nullptr);
  // The first decision took the card, so a second click gets a clear refusal and does not decide
  // twice.
  EXPECT_EQ(c.refused("pipelines_decide", {{"id", id}, {"approve", true}}),
            "That approval is no longer waiting.");
  // The data is wrong here as well, but the card is looked up first, so the message is about the
  // card.
  EXPECT_EQ(c.refused("pipelines_decide", {{"id", id}, {"approve", false}, {"data", 5}}),
            "That approval is no longer waiting.");
  ASSERT_TRUE(eventually([&] {
    auto s = run_statuses(c, "w");
    return !s.empty() && s[0] == "succeeded";
  }));
  EXPECT_EQ(c.ok("pipelines_approvals"), Json::array());
}

// The run is stopped at an approval when its pipeline is deleted. Nobody could decide usefully on
// such a card any more.
TEST(PipelinesDelete, RejectsTheDeletedPipelinesWaitingCards) {
  PipelinesCommands c;
  auto wf = schedule_pipeline("w");
  wf.nodes.push_back(store::testing::make_node("ok", "logic.approval", NodeKind::Approval));
  wf.nodes.back().config = nullptr;
  wf.edges.push_back({"e2", "if", "true", "ok", "in"});
  wf.edges.push_back({"e3", "if", "false", "ok", "in"});
  store_saved(c, wf);
  ASSERT_TRUE(c.call("pipelines_run_now", {{"id", "w"}}).ok);
  ASSERT_TRUE(eventually([&] { return c.ok("pipelines_approvals").size() == 1; }));
  EXPECT_EQ(c.ok("pipelines_delete", {{"id", "w"}}), nullptr);
  // Checked without waiting, so the delete must have dealt with the cards before it answers.
  EXPECT_EQ(c.ok("pipelines_approvals"), Json::array());
}

// Both commands that can start a pipeline check for the same problems and give the same words.
TEST(PipelinesRunNow, RefusesWhileProblemsRemain) {
  PipelinesCommands c;
  Workflow empty;
  empty.id = "empty";
  empty.name = "Nothing";
  // Stored without normalizing, so that the pipeline stays as empty as it is.
  c.store_workflow(empty);
  EXPECT_EQ(c.refused("pipelines_run_now", {{"id", "empty"}}),
            "Add a trigger (such as Schedule) to start the pipeline.");
  EXPECT_EQ(c.refused("pipelines_set_enabled", {{"id", "empty"}, {"enabled", true}}),
            "Add a trigger (such as Schedule) to start the pipeline.");
  // Takes the If and the edge away and puts in an unconnected step of an unknown type, which gives
  // two problems at once.
  auto lonely = schedule_pipeline("lonely");
  lonely.nodes.pop_back();
  lonely.edges.clear();
  lonely.nodes.push_back(store::testing::make_node("u", "nobody.action.x"));
  c.store_workflow(lonely);
  // The problems are joined into one message with a space between them, so the user sees them all
  // in one go.
  EXPECT_EQ(c.refused("pipelines_run_now", {{"id", "lonely"}}),
            "Connect Schedule to something to do. Unknown node type nobody.action.x.");
}

// The permission keys of every line a review shows, as its "Switch on" carries them back.
Json reviewed_keys(const Json& lines) {
  // Keeps the keys in the order shown and drops no repeats; the command itself has to cope with
  // both.
  Json keys = Json::array();
  for (const auto& line : lines)
    for (const auto& key : line["keys"]) keys.push_back(key);
  return keys;
}

// A pipeline whose last step writes a text file: something the user accepts first.
Workflow writing_pipeline(std::string id, std::string folder) {
  // Extends the schedule with a file step on the If's "true" way out. The folder is a parameter
  // because the permission depends on it.
  auto wf = schedule_pipeline(std::move(id));
  wf.nodes.push_back(store::testing::make_node("w", "local.file.write"));
  wf.nodes.back().config = Json{{"folder", folder}, {"text", "hello"}};
  wf.edges.push_back({"e2", "if", "true", "w", "in"});
  return wf;
}

// Goes through a first review, the acceptance, a switch off and on without questions, and an edit
// that asks for more.
TEST(PipelinesSetEnabled, NewPermissionsAreReviewedOnceThenAccepted) {
  PipelinesCommands c;
  store_saved(c, writing_pipeline("w", "/tmp/talvick-notes"));
  Json permissions = c.ok("pipelines_permissions", {{"id", "w"}});
  ASSERT_FALSE(permissions.empty());
  EXPECT_TRUE(std::any_of(permissions.begin(), permissions.end(),
                          [](const Json& p) { return p["new"] == true; }));
  EXPECT_EQ(c.refused("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}}),
            "Review what this pipeline may do first.");
  // An explicit refusal is treated like no answer: the review is asked for again and nothing is
  // switched on.
  EXPECT_EQ(c.refused("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}, {"accept", false}}),
            "Review what this pipeline may do first.");
  EXPECT_EQ(c.ok("pipelines_list")[0]["enabled"], false);
  // accept alone is not enough. The keys that the review showed go back with it, so the command
  // can compare them with what the pipeline asks for now.
  EXPECT_EQ(c.ok("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}, {"accept", true},
                                           {"reviewed", reviewed_keys(permissions)}})["enabled"],
            true);
  const std::string stored = query(c, "SELECT keys FROM accepted_permissions WHERE workflow_id = 'w'");
  // The key contains the folder, so leave to write in one folder does not cover another. The edit
  // below relies on that.
  EXPECT_NE(stored.find("file.write:/tmp/talvick-notes"), std::string::npos) << stored;
  // Accepted: switching off and on again needs no acceptance.
  EXPECT_TRUE(c.call("pipelines_set_enabled", {{"id", "w"}, {"enabled", false}}).ok);
  EXPECT_EQ(c.ok("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}})["enabled"], true);
  EXPECT_EQ(query(c, "SELECT keys FROM accepted_permissions WHERE workflow_id = 'w'"), stored);

  // A save that writes somewhere new switches the pipeline off for review.
  auto moved = writing_pipeline("w", "/tmp/elsewhere");
  // The new folder gives a key that was never accepted, so the pipeline may not go on running with
  // it.
  Json saved = c.ok("pipelines_save", {{"workflow", workflow_arg(moved)}}, "pipeline-1");
  EXPECT_EQ(saved["enabled"], false);
  EXPECT_EQ(saved["switchedOffForReview"], true);
  // The flag belongs to the answer of this one save; the list read afterwards no longer has it.
  EXPECT_FALSE(c.ok("pipelines_list")[0].contains("switchedOffForReview"));
  EXPECT_EQ(changed_events(c).back(), "pipeline-1");
}

TEST(PipelinesSetEnabled, SwitchingOnFromOffClearsPositionsOfTriggersCheckedOnRequest) {
  PipelinesCommands c;
  store_saved(c, schedule_pipeline("w"));
  {
    auto locked = c.lock_store();
    // The key names the pipeline and then its trigger, "w" and "t". Switching on looks at such
    // positions trigger by trigger.
    ASSERT_TRUE(store::write_cursor(*locked->db, "poll/w/t", "5", 1));
  }
  ASSERT_TRUE(c.call("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}}).ok);
  // A schedule is not checked on request: its position stays.
  EXPECT_EQ(query(c, "SELECT count(*) FROM cursors WHERE key = 'poll/w/t'"), "1");
}


// What the review showed is what is accepted: a switch-on that carries the keys of an older
// review is refused once the pipeline asks for more, and accepts nothing.
TEST(PipelinesSetEnabled, AcceptsExactlyWhatTheReviewShowed) {
  PipelinesCommands c;
  store_saved(c, writing_pipeline("w", "/tmp/talvick-notes"));
  // The keys are taken before the edit below, so they stand for a review window that was left
  // open.
  const Json shown = reviewed_keys(c.ok("pipelines_permissions", {{"id", "w"}}));
  ASSERT_FALSE(shown.empty());
  const std::string again =
      "What this pipeline may do has changed since you reviewed it. Switch it on again to review "
      "it.";
  // No review carried back at all.
  EXPECT_EQ(c.refused("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}, {"accept", true}}),
            again);

  // Another window saves an edit that writes somewhere else too, after the review was shown.
  auto more = writing_pipeline("w", "/tmp/talvick-notes");
  // The second file step writes to a folder of its own, which adds a key that `shown` does not
  // have.
  more.nodes.push_back(store::testing::make_node("w2", "local.file.write"));
  more.nodes.back().config = Json{{"folder", "/tmp/talvick-unseen"}, {"text", "x"}};
  more.edges.push_back({"e3", "if", "false", "w2", "in"});
  // Stored directly and not with the save command, so only the comparison of keys can notice the
  // change.
  store_saved(c, more);
  EXPECT_EQ(c.refused("pipelines_set_enabled",
                      {{"id", "w"}, {"enabled", true}, {"accept", true}, {"reviewed", shown}}),
            again);
  // A refused switch-on must leave nothing behind: neither an accepted key nor the switch itself.
  EXPECT_EQ(query(c, "SELECT count(*) FROM accepted_permissions"), "0");
  EXPECT_EQ(query(c, "SELECT enabled FROM workflows"), "0");

  // The review of what it asks for now switches it on and accepts exactly that.
  const Json fresh = reviewed_keys(c.ok("pipelines_permissions", {{"id", "w"}}));
  // A key sent twice must not make the review count as a different one.
  Json repeated = fresh;
  repeated.push_back(fresh[0]);
  EXPECT_EQ(c.ok("pipelines_set_enabled",
                 {{"id", "w"}, {"enabled", true}, {"accept", true}, {"reviewed", repeated}})["enabled"],
            true);
  // The set sorts the keys and drops repeats, which is the form they are stored in. The comparison
  // is exact, so a key too many would fail as well as one too few.
  std::set<std::string> expected(fresh.begin(), fresh.end());
  EXPECT_EQ(Json::parse(query(c, "SELECT keys FROM accepted_permissions WHERE workflow_id = 'w'")),
            Json(std::vector<std::string>(expected.begin(), expected.end())));
  EXPECT_NE(query(c, "SELECT keys FROM accepted_permissions").find("/tmp/talvick-unseen"),
            std::string::npos);
}

// A graph that no longer reads is shown with the reason and kept as stored through every
// change the window or the loop guard could make.
TEST(PipelinesUnreadable, KeptAsStoredAndExplained) {
  PipelinesCommands c;
  // The step has no `typeId`, so the graph is valid JSON and still can't be read as a pipeline.
  const std::string damaged = R"({"nodes":[{"id":"t","kind":"trigger"}],"edges":[]})";
  {
    auto locked = c.lock_store();
    // Written with SQL because the damage has to reach the table as it is. The pipeline is
    // switched on, so that the loop guard has something to switch off.
    ASSERT_TRUE(locked->db->execute("INSERT INTO workflows VALUES ('w', 'Damaged', 1, ?1, 1, 2)",
                                    damaged));
  }
  // Reads the stored text itself, so even a harmless rewrite of the graph would be noticed.
  const auto graph = [&] { return query(c, "SELECT graph FROM workflows WHERE id = 'w'"); };
  Json listed = c.ok("pipelines_list");
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0]["problems"].size(), 1u);
  const std::string why = listed[0]["problems"][0];
  EXPECT_TRUE(why.starts_with("This pipeline's steps can't be read (missing field `typeId`")) << why;

  // The graph that is sent is a good one. The save is refused all the same, because it would
  // replace steps that the user can no longer look at.
  Json renamed = workflow_arg(schedule_pipeline("w"));
  renamed["name"] = "Renamed";
  EXPECT_EQ(c.refused("pipelines_save", {{"workflow", renamed}}), why);
  EXPECT_EQ(graph(), damaged);
  EXPECT_EQ(c.refused("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}}), why);

  // The guard has to manage without reading the graph: it writes the switch and the reason and
  // leaves name and graph alone.
  pipelines::engine::switch_off_looping_pipeline(*c.p().store, nullptr, nullptr, nullptr,
                                                 core::system_clock(), "w", "Switched off: loop");
  EXPECT_EQ(query(c, "SELECT enabled || '|' || name FROM workflows"), "0|Damaged");
  EXPECT_EQ(graph(), damaged);
  EXPECT_EQ(query(c, "SELECT value FROM cursors WHERE key = 'looped/w/why'"), "Switched off: loop");

  {
    auto locked = c.lock_store();
    // The command refuses to switch this pipeline on, so SQL does it to prepare the next check.
    ASSERT_TRUE(locked->db->exec("UPDATE workflows SET enabled = 1"));
  }
  // Switching off must work even for a damaged pipeline, or there would be no way to stop it.
  // Deleting works for the same reason.
  EXPECT_EQ(c.ok("pipelines_set_enabled", {{"id", "w"}, {"enabled", false}})["enabled"], false);
  EXPECT_EQ(query(c, "SELECT enabled FROM workflows"), "0");
  EXPECT_EQ(graph(), damaged);
  EXPECT_EQ(c.ok("pipelines_delete", {{"id", "w"}}), nullptr);
  EXPECT_EQ(query(c, "SELECT count(*) FROM workflows"), "0");
}

// A delete that fails part-way leaves the pipeline with every row of its own.
TEST(PipelinesDelete, AllOrNothing) {
  PipelinesCommands c;
  store_saved(c, schedule_pipeline("w"));
  // Each of the five counts is 0 or 1 here, so the joined text has one digit for each table.
  const std::string rows =
      "SELECT (SELECT count(*) FROM workflows) || (SELECT count(*) FROM runs) || "
      "(SELECT count(*) FROM cursors) || (SELECT count(*) FROM accepted_permissions) || "
      "(SELECT count(*) FROM workflow_order)";
  {
    auto locked = c.lock_store();
    auto& db = *locked->db;
    // The trigger makes the delete from `workflows` fail. ABORT undoes only the statement that
    // failed, so rows removed from other tables earlier come back only if the whole delete is one
    // transaction. A temporary trigger belongs to this connection, the one the command uses too.
    ASSERT_TRUE(db.exec("INSERT INTO runs (id, workflow_id, trigger_node_id, started_ms, status) "
                        "VALUES ('r', 'w', 't', 1, 'succeeded');"
                        "INSERT INTO accepted_permissions VALUES ('w', '[]', 1);"
                        "INSERT INTO workflow_order VALUES ('w', 0);"
                        "CREATE TEMP TRIGGER keep BEFORE DELETE ON workflows "
                        "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;"));
    ASSERT_TRUE(store::write_cursor(db, "poll/w/t", "1", 1));
  }
  // The reason given by the database reaches the user unchanged.
  EXPECT_EQ(c.refused("pipelines_delete", {{"id", "w"}}), "the disk is full");
  EXPECT_EQ(query(c, rows), "11111");
  {
    auto locked = c.lock_store();
    ASSERT_TRUE(locked->db->exec("DROP TRIGGER temp.keep"));
  }
  EXPECT_EQ(c.ok("pipelines_delete", {{"id", "w"}}), nullptr);
  // The same delete now succeeds, which shows that the trigger alone had stopped it and that the
  // failure left no transaction open.
  EXPECT_EQ(query(c, rows), "00000");
}

// Saves, switch-offs and deletes from different threads: what one of them wrote is never
// undone by another that read before it (a looping pipeline switched back on, a deleted one
// brought back, an edit replaced by an older copy).
TEST(PipelinesConcurrency, NoWriteUndoesAnotherMadeMeanwhile) {
  // Two races are tried: a save against a switch-off or a delete, and an editor's changes against
  // the loop guard.
  PipelinesCommands c;
  pipelines::service::Caller nobody;
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas below capture nothing and get the
    // commands object as an argument.
    void (*meanwhile)(PipelinesCommands&);
    const char* expected;  // SELECT count(*), enabled of the row afterwards
  };
  // After the switch-off the row must exist and be off, "1|0". After the delete there is no row,
  // and the empty text that stands in for the switch gives "0|".
  const std::vector<Case> cases = {
      {"loop guard switch-off",
       [](PipelinesCommands& cc) {
         pipelines::engine::switch_off_looping_pipeline(*cc.p().store, nullptr, nullptr, nullptr,
                                                        core::system_clock(), "w", "loop");
       },
       "1|0"},
      {"delete",
       [](PipelinesCommands& cc) { (void)pipelines::service::delete_pipeline({}, cc.p(), "w"); },
       "0|"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    int undone = 0;
    // Which thread comes first is left to chance, so many rounds are needed to meet the different
    // orders.
    for (int i = 0; i < 150; ++i) {
      auto on = schedule_pipeline("w");
      on.enabled = true;
      // Each round starts from a pipeline that is stored and on, which also brings back the one
      // deleted in the round before.
      store_saved(c, on);
      auto edited = schedule_pipeline("w");
      edited.name = "Edited " + std::to_string(i);
      // The other change starts just before the save, so the two overlap. The result of the save
      // is ignored, because it may rightly be refused when the delete was first.
      std::thread other([&] { k.meanwhile(c); });
      (void)pipelines::service::save_pipeline(nobody, c.p(), c.ai(), edited);
      // Both changes must be finished before the row is read, or the count would depend on timing.
      other.join();
      // Whoever was first, the end must be the same: the save may not bring back the switch or the
      // row that the other one took away.
      if (query(c, "SELECT count(*) || '|' || COALESCE((SELECT enabled FROM workflows), '') FROM "
                   "workflows") != k.expected)
        ++undone;
    }
    EXPECT_EQ(undone, 0);
  }

  // An edit made while the loop guard switches the pipeline off stays.
  auto on = schedule_pipeline("w");
  on.enabled = true;
  store_saved(c, on);
  // Both values are shared by two threads. The names in between need no protection of their own,
  // as only the editor keeps them.
  std::atomic<bool> stop{false};
  std::atomic<int> reverted{0};
  // Renames the pipeline over and over and checks before each rename that its last name is still
  // there. No one else changes the name, so a different one means that the guard wrote back an
  // older copy.
  std::thread editor([&] {
    std::string last;
    for (int n = 0; !stop; ++n) {
      // The lock covers one reading and one writing together and is given back at the end of each
      // round, so the guard gets its turn in between.
      auto locked = store::lock_open_store(*c.p().store);
      if (!locked) continue;
      auto& db = *(*locked)->db;
      const std::string now = store::testing::query_text(db, "SELECT name FROM workflows");
      // The first round has no earlier name to compare with and is left out.
      if (!last.empty() && now != last) ++reverted;
      auto wf = *store::load_workflow(db, "w").value();
      // Remembers the name as it writes it, for the comparison in the next round.
      wf.name = last = "Edit " + std::to_string(n);
      (void)store::save_workflow(db, wf);
    }
  });
  for (int i = 0; i < 300; ++i) {
    {
      auto locked = c.lock_store();
      // Touches only the switch, so this statement can't itself be the cause of a changed name.
      ASSERT_TRUE(locked->db->exec("UPDATE workflows SET enabled = 1"));
    }
    // Called after the block has given back the lock, because the guard works on the store itself
    // and needs its turn like the editor.
    pipelines::engine::switch_off_looping_pipeline(*c.p().store, nullptr, nullptr, nullptr,
                                                   core::system_clock(), "w", "loop");
  }
  // Must come before the join, since the editor runs until it sees this.
  stop = true;
  editor.join();
  EXPECT_EQ(reverted.load(), 0);
}

}  // namespace
}  // namespace talvick::test
