/*
 * Checks how a GhostItem is read from JSON and what the ghost's calls do to a running app. The
 * JSON tests compare whole items and exact error texts. The window tests use a headless app that
 * records window requests and emitted events; each gets a fresh app and Ghost from the fixture,
 * opens a ghost window when it needs one, makes the call and compares the records.
 */
#include "pipelines/service/drag_ghost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/headless.h"

namespace talvick::pipelines::service {
namespace {

using shell::headless::RequestKind;
using shell::headless::WindowRequest;

TEST(GhostItemJson, ReadsAnObjectOrAnArrayOfFour) {
  const GhostItem expected{"Invoices", "Every day at 9:00", true, false};
  auto from_object = core::read_json_value<GhostItem>(core::Json::parse(
      R"({"name":"Invoices","meta":"Every day at 9:00","enabled":true,"current":false})"));
  ASSERT_TRUE(from_object) << from_object.error().message;
  EXPECT_EQ(*from_object, expected);
  auto from_array = core::read_json_value<GhostItem>(
      core::Json::parse(R"(["Invoices","Every day at 9:00",true,false])"));
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_array, expected);
}

// These texts are compared word for word, so rewording an error in the JSON reader breaks this
// test. The cases are a value that is no record, an array one value short, a missing member and a
// member of the wrong type.
TEST(GhostItemJson, FailuresNameTheRecord) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"("Invoices")", "invalid type: string \"Invoices\", expected struct GhostItem"},
      {R"(["Invoices","meta",true])",
       "invalid length 3, expected struct GhostItem with 4 elements"},
      {R"({"name":"Invoices","meta":"m","enabled":true})", "missing field `current`"},
      {R"({"name":"Invoices","meta":"m","enabled":"yes","current":false})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    auto read = core::read_json_value<GhostItem>(core::Json::parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message, c.message) << c.json;
  }
}

TEST(DragGhost, ShowingIsAlwaysUnsupported) {
  auto shown = show_drag_ghost({"a", "b", true, true}, {10, 10}, {200, 40});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message, "Unsupported on this system.");
}

// Starts an app that has just the "main" window, so a test without open_ghost covers the case
// where there is no ghost.
class DragGhostWindow : public ::testing::Test {
 protected:
  DragGhostWindow() {
    shell::Builder builder;
    builder.context.info = {"Talvick", "0.1.1", "app.talvick"};
    shell::WindowSettings main;
    main.label = "main";
    builder.context.windows = {main};
    app = std::make_unique<shell::headless::HeadlessApp>(std::move(builder));
    // EXPECT and not ASSERT: ASSERT returns from the function, which a constructor doesn't allow.
    EXPECT_TRUE(app->start());
  }

  void open_ghost() {
    shell::WindowSettings w;
    w.label = "drag-ghost";
    w.page = "index.html?ghost=1";
    ASSERT_TRUE(app->create_window(w));
    // Forgets the creation of the window, so the records a test compares hold only what the tested
    // call did.
    app->clear_records();
  }

  std::unique_ptr<shell::headless::HeadlessApp> app;
  Ghost ghost;
};

TEST_F(DragGhostWindow, MoveWithoutAGhostWindowDoesNothing) {
  app->clear_records();
  move_drag_ghost(*app, {300, 200}, true);
  EXPECT_TRUE(app->emitted().empty());
  EXPECT_TRUE(app->requests().empty());
}

TEST_F(DragGhostWindow, MoveMovesTheGhostAndSendsTheHintToItAlone) {
  open_ghost();
  move_drag_ghost(*app, {300.5, 200}, true);
  move_drag_ghost(*app, {310, 205}, false);
  EXPECT_EQ(app->requests(),
            (std::vector<WindowRequest>{{RequestKind::SetPosition, "drag-ghost"},
                                        {RequestKind::SetPosition, "drag-ghost"}}));
  // The request records compared above carry no position, so it is read from the window itself:
  // the second move has replaced 300.5, 200.
  EXPECT_EQ(app->window("drag-ghost")->position, (shell::LogicalPosition{310, 205}));
  auto events = app->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "pipelines_ghost_hint");
  EXPECT_EQ(events[0].payload, core::Json(true));
  EXPECT_EQ(events[0].target, "drag-ghost");
  EXPECT_EQ(events[1].payload, core::Json(false));
  EXPECT_EQ(events[1].target, "drag-ghost");
}

// Runs twice. Without a window the flag must still be cleared and no request made; with one,
// exactly one destroy request must follow and the main window must stay.
TEST_F(DragGhostWindow, HideClearsTheFlagAndDestroysTheWindow) {
  app->clear_records();
  **ghost.showing.lock() = true;
  hide_drag_ghost(*app, ghost);
  EXPECT_FALSE(**ghost.showing.lock());
  EXPECT_TRUE(app->requests().empty());

  open_ghost();
  **ghost.showing.lock() = true;
  hide_drag_ghost(*app, ghost);
  EXPECT_FALSE(**ghost.showing.lock());
  EXPECT_EQ(app->requests(), (std::vector<WindowRequest>{{RequestKind::Destroy, "drag-ghost"}}));
  EXPECT_FALSE(app->has_window("drag-ghost"));
  EXPECT_TRUE(app->has_window("main"));
  EXPECT_TRUE(app->emitted().empty());
}

TEST_F(DragGhostWindow, HideWithAPoisonedFlagStillDestroysTheWindow) {
  open_ghost();
  // Hiding must not depend on getting the flag's lock, so the window has to go even now.
  ghost.showing.poison();
  hide_drag_ghost(*app, ghost);
  EXPECT_FALSE(app->has_window("drag-ghost"));
}

TEST_F(DragGhostWindow, ReadyDestroysTheGhostWindowWhenThereIsOne) {
  app->clear_records();
  drag_ghost_ready(*app);
  EXPECT_TRUE(app->requests().empty());

  open_ghost();
  drag_ghost_ready(*app);
  EXPECT_EQ(app->requests(), (std::vector<WindowRequest>{{RequestKind::Destroy, "drag-ghost"}}));
  EXPECT_FALSE(app->has_window("drag-ghost"));
  EXPECT_TRUE(app->emitted().empty());
}

}  // namespace
}  // namespace talvick::pipelines::service
