/*
 * Drives the placement, id, label and settings functions directly, then opens and retitles windows
 * through a headless shell backed by a real database in a temporary directory. The geometry cases
 * compare whole results, so position and size are checked together. The fixture's tests follow one
 * path: save a pipeline, open it at a point, then read what the shell recorded. They share the
 * fixture's counter, so the labels they expect depend on how many opens have already taken a
 * number in that test.
 */
#include "pipelines/service/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipelines/store/test_support.h"
#include "shell/headless.h"

namespace talvick::pipelines::service {
namespace {

// Position and size are given in physical pixels, as the shell reports them. The work area starts
// at the monitor's own corner and is 40 pixels shorter than the monitor, so code that used the
// full height by mistake would miss the expected numbers.
shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                       double scale = 1) {
  shell::Monitor m;
  m.name = "test";
  m.position = {x, y};
  m.size = {width, height + 40};
  m.work_area_position = {x, y};
  m.work_area_size = {width, height};
  m.scale_factor = scale;
  return m;
}

TEST(PipelineWindowGeometry, FitsTheWorkAreaUnderThePoint) {
  struct Case {
    const char* what;
    std::vector<shell::Monitor> monitors;
    double x, y;
    WindowGeometry expected;
  };
  // On this area a 1100 by 760 window can have its left edge at most at 1920 - 1100 = 820 and its
  // top at most at 1040 - 760 - 28 = 252. The point (800, 200) is under both limits, so only the
  // grab offsets apply: 800 - 160 = 640 and 200 - 14 = 186.
  const std::vector<shell::Monitor> full_hd = {monitor(0, 0, 1920, 1040)};
  // Too low for the full height: 720 - 28 leaves 692 for the window, and then 720 - 692 - 28 = 0
  // is the only top that fits.
  const std::vector<shell::Monitor> small = {monitor(0, 0, 1280, 720)};
  // Side by side, with the second starting at x = 1920. The point 2500 gives 2500 - 160 = 2340,
  // which is pulled back to 1920 + 1280 - 1100 = 2100.
  const std::vector<shell::Monitor> two = {monitor(0, 0, 1920, 1040), monitor(1920, 0, 1280, 720)};
  const Case cases[] = {
      {"middle of a large area: as asked", full_hd, 800, 200, {{640, 186}, {1100, 760}}},
      {"far right edge: pushed left", full_hd, 1919, 500, {{820, 252}, {1100, 760}}},
      {"far bottom right: top at most 1040 - 760 - 28",
       full_hd,
       1919,
       1039,
       {{820, 252}, {1100, 760}}},
      {"top left corner: pushed right and down", full_hd, 5, 3, {{0, 0}, {1100, 760}}},
      {"small area, bottom: top stays at the area's top",
       small,
       1000,
       700,
       {{180, 0}, {1100, 692}}},
      {"small area, top: top stays at the area's top", small, 100, 0, {{0, 0}, {1100, 692}}},
      {"second monitor holds the point", two, 2500, 300, {{2100, 0}, {1100, 692}}},
      {"point outside every monitor: the first one's area",
       two,
       -500,
       5000,
       {{0, 252}, {1100, 760}}},
      {"no monitors: unclamped", {}, -500, 5000, {{-660, 4986}, {1100, 760}}},
      {"scale 2: physical pixels halved",
       {monitor(0, 0, 3840, 2160, 2)},
       1919,
       1000,
       {{820, 292}, {1100, 760}}},
      {"narrow area: the window takes its width",
       {monitor(100, 50, 900, 600)},
       500,
       300,
       {{100, 50}, {900, 572}}},
  };
  // EXPECT rather than ASSERT, so one wrong case doesn't hide the ones after it.
  for (const Case& c : cases) {
    EXPECT_EQ(pipeline_window_geometry(c.monitors, c.x, c.y), c.expected) << c.what;
  }
}

// The area starts at 100, so a clamp that forgot the area's own top would show. 819 is the last
// whole row inside (100 + 720 is already outside); 2000 and -50 lie in no area and fall back to
// the first monitor, which is this same one.
TEST(PipelineWindowGeometry, AnyPointOnASmallAreaGivesTheAreasTop) {
  const std::vector<shell::Monitor> small = {monitor(0, 100, 1280, 720)};
  for (double y : {100.0, 300.0, 819.0, 2000.0, -50.0}) {
    auto g = pipeline_window_geometry(small, 600, y);
    EXPECT_EQ(g.position.y, 100) << y;
    EXPECT_EQ(g.size, (shell::LogicalSize{1100, 692})) << y;
  }
}

// Position is divided as well as size: 3000 / 1.5 = 2000 and 150 / 1.5 = 100.
TEST(PipelineWindowGeometry, WorkAreaIsConvertedByTheScale) {
  shell::Monitor m = monitor(3000, 150, 2400, 1500, 1.5);
  EXPECT_EQ(logical_work_area(m), (LogicalArea{2000, 100, 1600, 1000}));
}

TEST(PipelineWindowIds, OnlyAsciiLettersDigitsDashAndUnderscore) {
  for (const char* ok : {"abc", "A-1_b", "0193f1c2-7a1b-7c3d-9e8f-0123456789ab", "_"}) {
    EXPECT_TRUE(is_window_safe_id(ok)) << ok;
  }
  // The accented and Cyrillic letters are several bytes in UTF-8, and the check goes byte by byte,
  // so their non-ASCII bytes fail it. The rest would change how the address is split or decoded.
  for (const char* bad :
       {"a.b", "a b", "caf\u00e9", "\u0436", "a/b", "a?b=c", "a#b", "a%20b", "a&b", "a\nb"}) {
    EXPECT_FALSE(is_window_safe_id(bad)) << bad;
  }
}

TEST(PipelineWindowLabels, CountFromOneAndNeverRepeat) {
  WindowCounter counter;
  EXPECT_EQ(next_pipeline_window_label(counter), "pipeline-1");
  EXPECT_EQ(next_pipeline_window_label(counter), "pipeline-2");

  // Many at once still get different numbers.
  WindowCounter shared;
  // Sized before the threads start: each thread holds a reference to its own element, and growing
  // the outer vector would move the elements away from under them. With one list per thread, the
  // counter is the only thing shared.
  std::vector<std::vector<std::uint64_t>> got(8);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&shared, &mine] {
      for (int i = 0; i < 500; ++i) mine.push_back(shared.next());
    });
  }
  // The lists may be read only after the threads that fill them have ended.
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& mine : got) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 4000u);
  // 8 threads times 500 numbers must be exactly 1 to 4000 once sorted, so this catches a gap as
  // well as a repeat.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
}

TEST(PipelineWindowSettings, PageTitleSizesAndColour) {
  store::Workflow w;
  w.id = "wf_1";
  w.name = "Morning mail";
  auto s = pipeline_window_settings(w, "pipeline-7", {{10, 20}, {1100, 692}});
  EXPECT_EQ(s.label, "pipeline-7");
  EXPECT_EQ(s.page, "index.html?pipeline=wf_1&window=pipeline-7");
  EXPECT_EQ(s.title, "Morning mail \u00b7 Talvick");
  EXPECT_EQ(s.inner_size, (shell::LogicalSize{1100, 692}));
  EXPECT_EQ(s.min_inner_size, (shell::LogicalSize{640, 420}));
  EXPECT_EQ(s.position, (shell::LogicalPosition{10, 20}));
  EXPECT_EQ(s.background, (shell::Rgba{6, 18, 31, 255}));
  // Everything else is the shell's default.
  shell::WindowSettings defaults;
  EXPECT_EQ(s.visible, defaults.visible);
  EXPECT_EQ(s.decorations, defaults.decorations);
  EXPECT_EQ(s.resizable, defaults.resizable);
  EXPECT_EQ(s.focus, defaults.focus);
  EXPECT_EQ(s.transparent, defaults.transparent);
  EXPECT_EQ(s.always_on_top, defaults.always_on_top);
  EXPECT_EQ(s.center, defaults.center);
}

// Each test gets a fresh shell, database and counter.
class OpenPipelineWindow : public ::testing::Test {
 protected:
  OpenPipelineWindow() {
    shell::Builder builder;
    builder.context.info = {"Talvick", "0.1.1", "app.talvick"};
    shell::WindowSettings main;
    main.label = "main";
    builder.context.windows = {main};
    app = std::make_unique<shell::headless::HeadlessApp>(std::move(builder));
    // EXPECT, because a fatal assertion returns from its function and can't be used in a
    // constructor.
    EXPECT_TRUE(app->start());
    // Drops what starting up recorded, so that created() lists only windows made by the test.
    app->clear_records();
    auto opened = store::open_pipelines_database(dir.path() / "pipelines.sqlite3");
    EXPECT_TRUE(opened) << opened.error().message;
    shared =
        store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
  }

  // Stores without checking the id, which lets a test save ids that no window may open with. The
  // lock is given up on return, before the test opens anything.
  void save(std::string id, std::string name) {
    store::Workflow w;
    w.id = std::move(id);
    w.name = std::move(name);
    auto locked = store::lock_open_store(*shared);
    ASSERT_TRUE(locked);
    ASSERT_TRUE(store::save_workflow(*(*locked)->db, w));
  }

  std::vector<std::string> created() const {
    std::vector<std::string> out;
    for (const auto& r : app->requests())
      if (r.kind == shell::headless::RequestKind::Create) out.push_back(r.label);
    return out;
  }

  // Declared before the store, so it is destroyed after it and the database file's directory
  // outlives the connection.
  store::testing::TempDir dir;
  std::unique_ptr<shell::headless::HeadlessApp> app;
  std::shared_ptr<store::SharedStore> shared;
  // Passed explicitly in place of the process-wide default, whose numbers would carry over from
  // one test to the next.
  WindowCounter counter;
};

TEST_F(OpenPipelineWindow, BuildsTheWindowWhereThePointerWasLetGo) {
  save("wf-1", "Invoices");
  app->set_monitors({monitor(0, 0, 1920, 1040)});
  app->clear_records();
  ASSERT_TRUE(open_pipeline_window(*app, *shared, "wf-1", 1919, 1039, counter));
  ASSERT_EQ(created(), std::vector<std::string>{"pipeline-1"});
  auto w = app->window("pipeline-1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->settings.page, "index.html?pipeline=wf-1&window=pipeline-1");
  EXPECT_EQ(w->settings.title, "Invoices \u00b7 Talvick");
  EXPECT_EQ(w->settings.inner_size, (shell::LogicalSize{1100, 760}));
  EXPECT_EQ(w->position, (shell::LogicalPosition{820, 252}));
  EXPECT_TRUE(w->state.visible);
  EXPECT_TRUE(app->emitted().empty());
}

TEST_F(OpenPipelineWindow, TwoOpensOfOnePipelineGiveTwoWindows) {
  save("wf-1", "Invoices");
  ASSERT_TRUE(open_pipeline_window(*app, *shared, "wf-1", 400, 400, counter));
  ASSERT_TRUE(open_pipeline_window(*app, *shared, "wf-1", 400, 400, counter));
  EXPECT_EQ(created(), (std::vector<std::string>{"pipeline-1", "pipeline-2"}));
  // Each page is told its own window's label: the page can't work it out from the pipeline id.
  EXPECT_EQ(app->window("pipeline-1")->settings.page, "index.html?pipeline=wf-1&window=pipeline-1");
  EXPECT_EQ(app->window("pipeline-2")->settings.page, "index.html?pipeline=wf-1&window=pipeline-2");
}

TEST_F(OpenPipelineWindow, RefusesBeforeBuildingAnything) {
  save("a.b", "Dot");
  save("a b", "Blank");
  save("caf\u00e9", "Accent");
  for (const char* id : {"a.b", "a b", "caf\u00e9"}) {
    auto opened = open_pipeline_window(*app, *shared, id, 400, 400, counter);
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error().message, "That pipeline can't open in its own window.");
  }
  auto missing = open_pipeline_window(*app, *shared, "gone", 400, 400, counter);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "That pipeline no longer exists.");
  EXPECT_TRUE(created().empty());
  // Refusals take no number.
  EXPECT_EQ(counter.next(), 1u);
}

// Covers three failures in order: a query that fails, a store without a database, and a poisoned
// lock. Poisoning comes last because the shared store can't be locked afterwards.
TEST_F(OpenPipelineWindow, StoreFailuresComeBackAsTheyAre) {
  {
    // The inner block releases the lock before open_pipeline_window takes it again.
    auto locked = store::lock_open_store(*shared);
    ASSERT_TRUE(locked);
    ASSERT_TRUE((*locked)->db->execute("DROP TABLE workflow_order"));
    ASSERT_TRUE((*locked)->db->execute("DROP TABLE workflows"));
  }
  auto read = open_pipeline_window(*app, *shared, "wf-1", 400, 400, counter);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("no such table"), std::string::npos) << read.error().message;

  auto unavailable = store::make_shared_store(store::PipelinesStore::unavailable(""));
  auto none = open_pipeline_window(*app, *unavailable, "wf-1", 400, 400, counter);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Pipelines are unavailable: no database");

  shared->poison();
  auto poisoned = open_pipeline_window(*app, *shared, "wf-1", 400, 400, counter);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message, "pipelines store poisoned");
  EXPECT_TRUE(created().empty());
}

TEST_F(OpenPipelineWindow, AShellRefusalIsReported) {
  save("wf-1", "Invoices");
  // Takes the label that the fresh counter will hand out first, so the shell has to refuse the
  // open.
  shell::WindowSettings taken;
  taken.label = "pipeline-1";
  ASSERT_TRUE(app->create_window(taken));
  auto opened = open_pipeline_window(*app, *shared, "wf-1", 400, 400, counter);
  ASSERT_FALSE(opened);
  EXPECT_EQ(
      opened.error().message,
      "Couldn't open a window: a window with the label \u201cpipeline-1\u201d already exists");
  // The number is spent; the next window gets the next one.
  ASSERT_TRUE(open_pipeline_window(*app, *shared, "wf-1", 400, 400, counter));
  EXPECT_TRUE(app->window("pipeline-2"));
}

TEST_F(OpenPipelineWindow, ARenameRetitlesEveryWindowOfThatPipelineOnly) {
  save("wf-1", "Invoices");
  save("wf-2", "Backups");
  ASSERT_TRUE(open_pipeline_window(*app, *shared, "wf-1", 400, 400, counter));
  ASSERT_TRUE(open_pipeline_window(*app, *shared, "wf-2", 400, 400, counter));
  ASSERT_TRUE(open_pipeline_window(*app, *shared, "wf-1", 400, 400, counter));
  // The counter still lists this window under wf-1 after it is gone; the retitling must ask the
  // shell whether it exists.
  app->destroy_window("pipeline-3");
  // Not saved to the store: retitling works from the id and name it is handed.
  store::Workflow renamed;
  renamed.id = "wf-1";
  renamed.name = "Bills";
  retitle_pipeline_windows(*app, renamed, counter);
  EXPECT_EQ(app->window("pipeline-1")->state.title, "Bills \u00b7 Talvick");
  EXPECT_EQ(app->window("pipeline-2")->state.title, "Backups \u00b7 Talvick");
  // A closed window is left alone.
  std::vector<std::string> retitled;
  for (const auto& r : app->requests())
    if (r.kind == shell::headless::RequestKind::SetTitle) retitled.push_back(r.label);
  EXPECT_EQ(retitled, std::vector<std::string>{"pipeline-1"});
}

}  // namespace
}  // namespace talvick::pipelines::service
