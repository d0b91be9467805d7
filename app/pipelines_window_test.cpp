/*
 * Checks the commands for pipeline windows and the drag ghost against a headless shell that
 * records requests, windows and events. Most tests use a fixture with one stored pipeline, wf-1,
 * and a registered ghost state; the two that need the store or that state to be absent build their
 * own harness. Tests read what was recorded since the last clear_records, so clearing at the right
 * moment decides what they count.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipelines/service/drag_ghost.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

using shell::headless::RequestKind;
namespace service = pipelines::service;

// The monitor is 40 taller than its work area, so a placement computed from the full screen would
// miss the expected positions.
shell::Monitor work_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                         double scale = 1) {
  shell::Monitor m;
  m.name = "screen";
  m.position = {x, y};
  m.size = {width, height + 40};
  m.work_area_position = {x, y};
  m.work_area_size = {width, height};
  m.scale_factor = scale;
  return m;
}

core::Json at(std::string_view id, double x, double y) {
  return core::Json{{"id", id}, {"x", x}, {"y", y}};
}

// Keeps its own pointer to the ghost state that the commands use, so a test can set the showing
// flag and read it back.
class PipelineWindowCommands : public ::testing::Test {
 protected:
  // The body runs after all members are built, so ghost is ready although it is declared after c.
  // Clearing the records last lets each test start from none.
  PipelineWindowCommands() {
    c.states.manage(ghost);
    store::Workflow w;
    w.id = "wf-1";
    w.name = "Invoices";
    c.store_workflow(w);
    c.app().clear_records();
  }

  // The labels of the windows built since the records were cleared.
  std::vector<std::string> created() {
    // Labels come in the order of the requests, so the newest window is last.
    std::vector<std::string> out;
    for (const auto& r : c.app().requests())
      if (r.kind == RequestKind::Create) out.push_back(r.label);
    return out;
  }

  // The number a pipeline-{n} label carries.
  static std::uint64_t number(const std::string& label) {
    EXPECT_TRUE(label.starts_with("pipeline-")) << label;
    // Nine is the length of "pipeline-": from pipeline-12 this reads 12.
    return std::stoull(label.substr(9));
  }

  PipelinesCommands c;
  std::shared_ptr<service::Ghost> ghost = std::make_shared<service::Ghost>();
};

TEST_F(PipelineWindowCommands, OpensThePipelineWhereItWasLetGo) {
  struct Case {
    const char* what;
    std::vector<shell::Monitor> monitors;
    double x, y;
    shell::LogicalPosition position;
    shell::LogicalSize size;
  };
  // The expected values fit one rule: the window starts 160 left of and 14 above the drop point,
  // measures 1100 by at most 760, and stays in the work area less 28 of its height. For 1919, 600
  // on 1920 x 1040, x 1759 becomes 1920 - 1100 = 820 and y 586 becomes 1040 - 28 - 760 = 252. For
  // 200, 10 on 1280 x 720, x is 40, y -4 becomes 0 and the height is 692. A drop outside both
  // monitors uses the first; with none, 500, 300 simply gives 340, 286.
  const Case cases[] = {
      {"far right of 1920 x 1040",
       {work_area(0, 0, 1920, 1040)},
       1919,
       600,
       {820, 252},
       {1100, 760}},
      {"1280 x 720, low", {work_area(0, 0, 1280, 720)}, 640, 700, {180, 0}, {1100, 692}},
      {"1280 x 720, high", {work_area(0, 0, 1280, 720)}, 200, 10, {40, 0}, {1100, 692}},
      {"outside every monitor",
       {work_area(0, 0, 1280, 720), work_area(1280, 0, 1920, 1040)},
       9000,
       -9000,
       {180, 0},
       {1100, 692}},
      {"no monitors", {}, 500, 300, {340, 286}, {1100, 760}},
  };
  for (const Case& k : cases) {
    c.app().set_monitors(k.monitors);
    // Windows of earlier cases stay open, so the records are cleared to leave just this case's
    // window in created().
    c.app().clear_records();
    EXPECT_EQ(c.ok("pipelines_open_window", at("wf-1", k.x, k.y)), core::Json()) << k.what;
    auto labels = created();
    ASSERT_EQ(labels.size(), 1u) << k.what;
    auto w = c.app().window(labels[0]);
    ASSERT_TRUE(w) << k.what;
    EXPECT_EQ(w->position, k.position) << k.what;
    EXPECT_EQ(w->settings.inner_size, k.size) << k.what;
    EXPECT_EQ(w->settings.min_inner_size, (shell::LogicalSize{640, 420})) << k.what;
    // The page learns its own label from the address.
    EXPECT_EQ(w->settings.page, "index.html?pipeline=wf-1&window=" + labels[0]) << k.what;
    EXPECT_EQ(w->settings.title, "Invoices \u00b7 Talvick") << k.what;
    EXPECT_EQ(w->settings.background, (shell::Rgba{6, 18, 31, 255})) << k.what;
    EXPECT_TRUE(w->state.visible) << k.what;
  }
}

TEST_F(PipelineWindowCommands, TwoOpensGiveTwoWindowsWithTheNextNumbers) {
  // Opening the same pipeline again doesn't reuse its window.
  c.ok("pipelines_open_window", at("wf-1", 300, 300));
  c.ok("pipelines_open_window", at("wf-1", 300, 300));
  auto labels = created();
  ASSERT_EQ(labels.size(), 2u);
  // The counter belongs to the process; other tests in it may have opened windows before.
  EXPECT_EQ(number(labels[1]), number(labels[0]) + 1);
  if (number(labels[0]) == 1) {
    EXPECT_EQ(labels[1], "pipeline-2");
  }
  EXPECT_TRUE(c.app().has_window(labels[0]));
  EXPECT_TRUE(c.app().has_window(labels[1]));
}

TEST_F(PipelineWindowCommands, APipelineWindowMayOpenAnother) {
  c.ok("pipelines_open_window", at("wf-1", 300, 300));
  auto first = created().at(0);
  // The last argument is the window that calls. The records aren't cleared in between, so the
  // second label is the new window's.
  c.ok("pipelines_open_window", at("wf-1", 300, 300), first);
  auto labels = created();
  ASSERT_EQ(labels.size(), 2u);
  // The new window gets the pipeline windows' permissions by its label.
  EXPECT_TRUE(c.call("pipelines_registry", core::Json::object(), labels[1]).ok);
}

TEST_F(PipelineWindowCommands, RefusesIdsThatCannotGoIntoTheAddress) {
  // A dot, a space and a letter outside ASCII. Each pipeline is stored first, so the refusal is
  // about the id's characters and not about a missing pipeline.
  for (const char* id : {"wf.1", "wf 1", "wf\u00e91"}) {
    store::Workflow w;
    w.id = id;
    w.name = "Odd";
    c.store_workflow(w);
    EXPECT_EQ(c.refused("pipelines_open_window", at(id, 300, 300)),
              "That pipeline can't open in its own window.")
        << id;
  }
  EXPECT_TRUE(created().empty());
}

TEST_F(PipelineWindowCommands, ADeletedPipelineNoLongerExists) {
  {
    // The lock ends with this block. The command below needs the store too, so it must not be held
    // any longer.
    auto db = c.lock_store();
    ASSERT_TRUE(db->db->execute("DELETE FROM workflows WHERE id = ?1", std::string("wf-1")));
  }
  EXPECT_EQ(c.refused("pipelines_open_window", at("wf-1", 300, 300)),
            "That pipeline no longer exists.");
  // A pipeline that was never stored gets the same answer as a deleted one.
  EXPECT_EQ(c.refused("pipelines_open_window", at("never-was", 300, 300), "pipeline-1"),
            "That pipeline no longer exists.");
  EXPECT_TRUE(created().empty());
}

TEST_F(PipelineWindowCommands, ArgumentsAreCheckedFirst) {
  constexpr std::string_view command = "pipelines_open_window";
  // Only y is missing here, and in the next call only the id has the wrong type; each text names
  // the command and the key at fault.
  EXPECT_EQ(c.refused(command, core::Json{{"id", "wf-1"}, {"x", 1}}),
            app::invalid_args_text(command, "y", app::missing_key_reason(command, "y")));
  EXPECT_EQ(c.refused(command, core::Json{{"id", 7}, {"x", 1}, {"y", 2}}),
            app::invalid_args_text(command, "id", "invalid type: integer `7`, expected a string"));
  EXPECT_TRUE(created().empty());
}

// Uses no fixture, because the fixture's constructor stores a pipeline and this harness has no
// database.
TEST(PipelineWindowStore, AnUnavailableStoreSaysWhy) {
  PipelinesCommands c(PipelinesCommands::Options{.database = false});
  auto refused = c.refused("pipelines_open_window", at("wf-1", 300, 300));
  EXPECT_TRUE(refused.starts_with("Pipelines are unavailable: ")) << refused;
}

TEST_F(PipelineWindowCommands, ShowingTheGhostIsUnsupported) {
  core::Json args{
      {"item", {{"name", "Invoices"}, {"meta", "Daily"}, {"enabled", true}, {"current", false}}},
      {"x", 10},
      {"y", 20},
      {"width", 240},
      {"height", 44}};
  EXPECT_EQ(c.refused("pipelines_ghost_show", args), "Unsupported on this system.");
  // The same item as an array, in the order name, meta, enabled, current. It is read like the
  // object, so it gets as far as the same refusal.
  args["item"] = core::Json::array({"Invoices", "Daily", true, false});
  EXPECT_EQ(c.refused("pipelines_ghost_show", args, "pipeline-1"), "Unsupported on this system.");
  // The refusal leaves no trace: the flag stays false, and no window is requested and no event
  // sent.
  EXPECT_FALSE(ghost->showing.lock().value().get());
  EXPECT_TRUE(c.app().requests().empty());
  EXPECT_TRUE(c.app().emitted().empty());

  // A bad item fails in the dispatcher's way, naming the record.
  args["item"] = core::Json::array({"Invoices", "Daily", true});
  auto bad = c.refused("pipelines_ghost_show", args);
  EXPECT_NE(bad.find("invalid length 3, expected struct GhostItem with 4 elements"),
            std::string::npos)
      << bad;
  // A plain string is neither of the two accepted forms.
  args["item"] = "Invoices";
  bad = c.refused("pipelines_ghost_show", args);
  EXPECT_NE(bad.find("struct GhostItem"), std::string::npos) << bad;
}

TEST_F(PipelineWindowCommands, GhostCommandsWithoutAGhostWindowDoNothing) {
  **ghost->showing.lock() = true;
  // The flag is set although no ghost window exists. Hiding clears it in the first round, so the
  // second round runs with the flag already false.
  for (const char* window : {"main", "pipeline-1"}) {
    EXPECT_EQ(
        c.ok("pipelines_ghost_move", core::Json{{"x", 5}, {"y", 6}, {"outside", true}}, window),
        core::Json());
    EXPECT_EQ(c.ok("pipelines_ghost_hide", core::Json::object(), window), core::Json());
    EXPECT_EQ(c.ok("pipelines_ghost_ready", core::Json::object(), window), core::Json());
  }
  EXPECT_TRUE(c.app().emitted().empty());
  EXPECT_TRUE(c.app().requests().empty());
  // Hiding still clears the flag.
  EXPECT_FALSE(**ghost->showing.lock());
}

TEST_F(PipelineWindowCommands, GhostCommandsActOnAGhostWindowWhenThereIsOne) {
  // Showing is unsupported here, so the test makes the ghost window itself, under the label the
  // commands look for.
  shell::WindowSettings w;
  w.label = "drag-ghost";
  w.page = "index.html?ghost=1";
  ASSERT_TRUE(c.app().create_window(w));
  c.app().clear_records();

  c.ok("pipelines_ghost_move", core::Json{{"x", 400}, {"y", 300}, {"outside", true}});
  // The window goes exactly to the point given, with no offset, and the outside flag travels as
  // the payload of the one event.
  EXPECT_EQ(c.app().window("drag-ghost")->position, (shell::LogicalPosition{400, 300}));
  auto events = c.app().emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "pipelines_ghost_hint");
  EXPECT_EQ(events[0].payload, core::Json(true));
  EXPECT_EQ(events[0].target, "drag-ghost");

  // The ghost's own page may say it is ready, and the window goes.
  c.ok("pipelines_ghost_ready", core::Json::object(), "drag-ghost");
  EXPECT_FALSE(c.app().has_window("drag-ghost"));
}

// The fixture would register the ghost state, so this test uses a bare harness to see it missing.
TEST(PipelineGhostState, TheGhostCommandsNeedTheGhostState) {
  PipelinesCommands c;
  auto refused = c.refused("pipelines_ghost_hide");
  EXPECT_EQ(refused, app::States::missing_state_text("ghost", "pipelines_ghost_hide"));
  // Moving needs no state.
  EXPECT_TRUE(
      c.call("pipelines_ghost_move", core::Json{{"x", 1}, {"y", 2}, {"outside", false}}).ok);
}

}  // namespace
}  // namespace talvick::test
