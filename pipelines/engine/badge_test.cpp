/*
 * Drives TaskbarBadge through a real approvals list, with a headless app, a recording badge and a
 * hand-moved clock in place of the desktop. Desk wires these together and raises cards on threads
 * of their own, because raise_approval holds its caller until the card is settled. Tests check the
 * badge counts, emitted events, window requests and console state after the hook has run. Changes
 * made by a decision are polled for where they may arrive later. The icon tests need none of this
 * and read pixels from the drawn image.
 */
#include "pipelines/engine/badge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "platform/fake/badge.h"
#include "shell/headless.h"

namespace talvick::pipelines::engine {
namespace {

using namespace std::chrono_literals;
using shell::headless::RequestKind;

constexpr std::uint64_t kNow = 1'700'000'000'000;

// Requests for different runs share node "n1" unless told otherwise, which also matches the node
// of the console test's first step. The 24 hour timeout is far longer than the few seconds by
// which the tests move the clock.
ApprovalRequest request(std::string run, std::string node = "n1") {
  ApprovalRequest r;
  r.runId = std::move(run);
  r.workflowId = "wf";
  r.workflowName = "Daily report";
  r.nodeId = std::move(node);
  r.title = "Send it";
  r.timeout = std::chrono::hours(24);
  r.data = Json::object();
  return r;
}

// Main gets a fixed size and position because the approvals window's place is computed from them.
// The second window starts without focus, so main has it until a test moves it away.
std::unique_ptr<shell::headless::HeadlessApp> make_app() {
  shell::Builder builder;
  builder.context.info = {"Talvick", "0.1.1", "app.talvick"};
  shell::WindowSettings main;
  main.label = "main";
  main.inner_size = {1280, 800};
  main.position = shell::LogicalPosition{100, 50};
  shell::WindowSettings other;
  other.label = "pipeline-x";
  other.focus = false;
  builder.context.windows = {main, other};
  auto app = std::make_unique<shell::headless::HeadlessApp>(std::move(builder));
  EXPECT_TRUE(app->start());
  return app;
}

// Member order matters: the badge's initialiser uses the clock, the app and the recording badge,
// and the approvals list takes a hook built from the badge. Reordering the fields would make an
// initialiser read a member that isn't constructed yet.
struct Desk {
  core::ManualClock clock{static_cast<core::Millis>(kNow)};
  std::unique_ptr<shell::headless::HeadlessApp> app = make_app();
  std::shared_ptr<platform::fake::RecordingBadge> shown =
      std::make_shared<platform::fake::RecordingBadge>();
  std::shared_ptr<TaskbarBadge> badge = std::make_shared<TaskbarBadge>(*app, shown, clock);
  // The number of cards the last finished run of the hook saw.
  std::atomic<long> hook_saw{-1};
  std::shared_ptr<Approvals> approvals = std::make_shared<Approvals>(
      [this, hook = taskbar_badge_hook(badge)](const std::vector<ApprovalCard>& waiting) {
        // The count is stored after the hook returns, so a test that sees the new value knows that
        // the whole update has finished.
        hook(waiting);
        hook_saw = static_cast<long>(waiting.size());
      },
      ApprovalsSettings{&clock, 1});
  std::shared_ptr<ApprovalsWindowState> aw =
      std::make_shared<ApprovalsWindowState>(std::nullopt, ApprovalsPrefs{}, clock);
  std::shared_ptr<PipelineConsole> console = std::make_shared<PipelineConsole>();
  std::vector<std::thread> threads;
  std::atomic<std::size_t> done{0};

  Desk() {
    aw->attach(approvals);
    badge->attach(aw);
    badge->attach(console);
    approvals->set_decided_changed_hook([this] { emit_approvals_view(*app, *aw); });
  }
  // Step threads sit in raise_approval until their card is decided, so cards are rejected again
  // and again until every thread has counted itself in done. The join must come before the members
  // go, because the threads use the approvals list and the clock.
  ~Desk() {
    while (done.load() != threads.size()) {
      for (auto& c : pending_approvals(*approvals))
        (void)decide_approval(*approvals, c.info.id, ApprovalDecision::rejected());
      std::this_thread::sleep_for(1ms);
    }
    for (auto& t : threads) t.join();
  }

  // Raises a card on a step thread of its own and waits until it waits and the hook has run.
  void raise(ApprovalRequest r) {
    // The wait below ends when the hook reports one card more than were pending here, so no other
    // card may be raised or decided meanwhile.
    auto before = static_cast<long>(pending_approvals(*approvals).size());
    threads.emplace_back([this, r]() mutable {
      (void)raise_approval(*approvals, r, static_cast<std::uint64_t>(clock.now_ms()));
      ++done;
    });
    while (hook_saw.load() != before + 1) std::this_thread::sleep_for(1ms);
  }
  // Doesn't wait for the released step threads or for what follows from the decision, so callers
  // that need the effect poll for it.
  void decide_all() {
    for (auto& c : pending_approvals(*approvals))
      ASSERT_TRUE(decide_approval(*approvals, c.info.id, ApprovalDecision::rejected()));
  }
  // An event sent to one window reads "event@label"; one without a target is the bare event name.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : app->emitted()) out.push_back(e.event + (e.target ? "@" + *e.target : ""));
    return out;
  }
  // Openings of the approvals window: built, or brought to the front.
  int openings() {
    int n = 0;
    for (auto& r : app->requests())
      if (r.label == "approvals" &&
          (r.kind == RequestKind::Create || r.kind == RequestKind::RequestAttention))
        ++n;
    return n;
  }
  void restore(std::string run) {
    store::ApprovalInfo kept;
    kept.id = "kept-" + run;
    kept.run_id = run;
    kept.node_id = "n1";
    kept.requested_at = kNow - 1000;
    kept.expires_at = kNow + 1'000'000;
    restore_approval(*approvals, kept);
  }
};

TEST(TaskbarBadge, CountsTheWaitingCardsAndTellsEveryWindow) {
  Desk d;
  // With automatic opening off, no window is requested, and the cards event stays the last one
  // emitted.
  d.aw->prefs.lock().value()->openInWindow = false;
  d.raise(request("r1"));
  d.raise(request("r2"));
  EXPECT_EQ(d.shown->counts(), (std::vector<std::uint32_t>{1, 2}));
  auto events = d.app->emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "pipelines_approvals");
  EXPECT_FALSE(events.back().target);
  EXPECT_EQ(events.back().payload, Json(approval_cards_json(pending_approvals(*d.approvals))));
  d.decide_all();
  while (d.shown->counts().back() != 0) std::this_thread::sleep_for(1ms);
  // With the approvals window closed no view goes out, while the cards do.
  for (auto& e : d.events()) EXPECT_NE(e, "pipelines_approvals_view@approvals");
  EXPECT_EQ(d.openings(), 0);
}

TEST(TaskbarBadge, AFailedBadgeIsReportedAndTheRestGoesOn) {
  Desk d;
  d.aw->prefs.lock().value()->openInWindow = false;
  d.shown->set_failure("no dock");
  testing::internal::CaptureStderr();
  d.raise(request("r1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pipelines: can't set the taskbar badge: no dock\n");
  // The cards event still went out, so the failed count didn't end the update.
  EXPECT_EQ(d.events().back(), "pipelines_approvals");
}

TEST(TaskbarBadge, ANewCardOpensTheApprovalsWindowBesideMain) {
  Desk d;
  d.raise(request("r1"));
  EXPECT_EQ(d.openings(), 1);
  auto w = d.app->window("approvals");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->settings.page, "index.html?approvals=1");
  EXPECT_EQ(w->settings.title, "Approvals \u00b7 Talvick");
  EXPECT_EQ(w->settings.inner_size, (shell::LogicalSize{440, 560}));
  EXPECT_EQ(w->settings.min_inner_size, (shell::LogicalSize{320, 260}));
  EXPECT_EQ(w->settings.background, (shell::Rgba{6, 18, 31, 255}));
  // 24 pixels inside main's right edge, 48 below its top.
  EXPECT_EQ(w->settings.position, (shell::LogicalPosition{100 + 1280 - 440 - 24, 50 + 48}));
  // The flag must be clear again once the window is built, or update would not post another
  // opening.
  EXPECT_FALSE(d.aw->opening.load());
  // From now on the window hears about every change.
  d.decide_all();
  while (d.events().back() != "pipelines_approvals_view@approvals")
    std::this_thread::sleep_for(1ms);
}

TEST(TaskbarBadge, ARestoredCardDoesNotOpenTheWindowButANewOneDoes) {
  Desk d;
  d.restore("r1");
  // The step asks for the same run and node as the restored card. No window comes up, because a
  // restored card doesn't count as fresh.
  d.raise(request("r1"));
  EXPECT_EQ(d.openings(), 0);
  d.raise(request("r2"));
  EXPECT_EQ(d.openings(), 1);
  // A card seen waiting once is not new again.
  d.clock.advance(5000);
  d.raise(request("r3"));  // new: opens (brings up) again
  EXPECT_EQ(d.openings(), 2);
  d.clock.advance(5000);
  // The decision changes the list, but the cards left are already in the seen set, so nothing is
  // fresh.
  ASSERT_TRUE(decide_approval(*d.approvals, pending_approvals(*d.approvals)[2].info.id,
                              ApprovalDecision::rejected()));
  EXPECT_EQ(d.openings(), 2);
}

TEST(TaskbarBadge, TheMainWindowsPanelCountsOnlyWhileMainHasTheFocus) {
  Desk d;
  d.aw->panelOpen = true;
  ASSERT_TRUE(d.app->window_state("main")->focused);
  d.raise(request("r1"));
  EXPECT_EQ(d.openings(), 0);
  // panelOpen stays true; losing main's focus alone makes the user count as not attending, and the
  // next card opens the window.
  d.app->focus_window("pipeline-x");
  d.clock.advance(3000);
  d.raise(request("r2"));
  EXPECT_EQ(d.openings(), 1);
}

TEST(TaskbarBadge, AutomaticOpeningsAreTwoSecondsApart) {
  Desk d;
  d.raise(request("r1"));
  EXPECT_EQ(d.openings(), 1);
  d.clock.advance(1000);
  // Only 1000 ms after the opening, so this is held back. The stored time doesn't move, which is
  // why r3 is measured from r1: exactly 2000 ms, which is enough.
  d.raise(request("r2"));
  EXPECT_EQ(d.openings(), 1);
  d.clock.advance(1000);
  d.raise(request("r3"));
  EXPECT_EQ(d.openings(), 2);  // brought to the front
}

TEST(TaskbarBadge, AStepThatWaitsForItsCardIsNotedInTheConsole) {
  Desk d;
  d.aw->prefs.lock().value()->openInWindow = false;
  {
    // The lock has to be released before raise is called: mark_console takes it on the step thread
    // while raise waits for the hook, so holding it would hang the test.
    auto state = d.console->state.lock();
    RunningStep running;
    running.nodeId = "n1";
    running.name = "Send mail";
    running.status = store::StepStatus::Running;
    running.startedAt = kNow - 5000;
    // Same run, same status, another node: this step must stay unmarked, which shows that run and
    // node are matched as a pair.
    RunningStep other = running;
    other.nodeId = "n2";
    (*state)->running["r1"] = RunConsoleEntry{"wf", {running, other}};
  }
  d.raise(request("r1"));
  auto lines = console_lines(*d.console, "wf");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Send mail: waiting for your approval (Approvals)");
  EXPECT_EQ(lines[0].level, ConsoleLevel::Approval);
  EXPECT_EQ(lines[0].nodeId, "n1");
  EXPECT_EQ(lines[0].runId, "r1");
  EXPECT_EQ(lines[0].at, kNow);
  // A second change does not note it again.
  d.raise(request("r9"));
  EXPECT_EQ(console_lines(*d.console, "wf").size(), 1u);
  {
    auto state = d.console->state.lock();
    EXPECT_TRUE((*state)->running["r1"].steps[0].awaitingApproval);
    EXPECT_FALSE((*state)->running["r1"].steps[1].awaitingApproval);
  }
  // When the wait ends, the watchdog's clock starts again from then.
  d.clock.advance(7000);
  d.decide_all();
  for (;;) {
    // Taken anew on each pass and released at its end, so the update that clears the flag can get
    // the lock in between.
    auto state = d.console->state.lock();
    if (!(*state)->running["r1"].steps[0].awaitingApproval) {
      EXPECT_EQ((*state)->running["r1"].steps[0].notedAt, kNow + 7000);
      // The second step never waited for approval, so its clock was not restarted.
      EXPECT_EQ((*state)->running["r1"].steps[1].notedAt, std::nullopt);
      break;
    }
  }
}

TEST(TaskbarBadge, WithoutTheWindowStateOnlyTheBadgeAndTheCardsGoOut) {
  core::ManualClock clock(0);
  auto app = make_app();
  auto shown = std::make_shared<platform::fake::RecordingBadge>();
  auto badge = std::make_shared<TaskbarBadge>(*app, shown, clock);
  // Both cards are default-built and have equal ids, yet the badge shows 2: it counts the cards,
  // not distinct ids.
  badge->update({ApprovalCard{}, ApprovalCard{}});
  EXPECT_EQ(shown->counts(), (std::vector<std::uint32_t>{2}));
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].event, "pipelines_approvals");
}

// ---- the icon ----

std::array<unsigned char, 4> pixel(const shell::Image& image, int x, int y) {
  auto at = static_cast<std::size_t>((y * 32 + x) * 4);
  return {static_cast<unsigned char>(image.rgba[at]),
          static_cast<unsigned char>(image.rgba[at + 1]),
          static_cast<unsigned char>(image.rgba[at + 2]),
          static_cast<unsigned char>(image.rgba[at + 3])};
}

// The lit pixels of the image as rows of "#" and ".".
std::vector<std::string> white(const shell::Image& image) {
  std::vector<std::string> rows;
  for (int y = 0; y < 32; ++y) {
    std::string row;
    for (int x = 0; x < 32; ++x) {
      auto p = pixel(image, x, y);
      // Requires full white at full alpha, so the red disc and its soft edge both come out as ".".
      row += p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255 ? '#' : '.';
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(BadgeIcon, ARedDiscWithASoftEdge) {
  auto icon = draw_badge_icon(1);
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  // The four corners lie well outside the disc. So does (2, 2): its centre is 13.5 off on both
  // axes, about 19.1 from the middle, beyond the radius of 16.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {2, 2}})
    EXPECT_EQ(pixel(icon, x, y)[3], 0) << x << "," << y;
  EXPECT_EQ(pixel(icon, 2, 16), (std::array<unsigned char, 4>{229, 57, 53, 255}));
  // The edge pixel at (0, 16): its centre lies 15.51 from the middle, about half covered.
  double coverage = 16 - std::sqrt(15.5 * 15.5 + 0.5 * 0.5);
  EXPECT_EQ(pixel(icon, 0, 16), (std::array<unsigned char, 4>{
                                    229, 57, 53, static_cast<unsigned char>(255 * coverage)}));
  // Fixes the result as a plain number beside the formula: 255 * 0.492 is about 125.4, and the
  // cast drops the fraction.
  EXPECT_EQ(pixel(icon, 0, 16)[3], 125);
}

TEST(BadgeIcon, OneDigitAtScaleFourAndNinePlusAtScaleThree) {
  auto one = white(draw_badge_icon(1));
  // "1" at x = 10, y = 6, each font pixel 4 x 4: the first row lights only its middle column.
  EXPECT_EQ(one[6].substr(10, 12), "....####....");
  EXPECT_EQ(one[10].substr(10, 12), "########....");
  // The digit is 5 * 4 = 20 pixels high, so it fills y = 6 to 25, and 25 is the last lit row.
  EXPECT_EQ(one[25].substr(10, 12), "############");
  EXPECT_EQ(one[26].substr(10, 12), "............");
  EXPECT_EQ(one[5], std::string(32, '.'));
  int lit = 0;
  for (auto& row : one) lit += static_cast<int>(std::count(row.begin(), row.end(), '#'));
  EXPECT_EQ(lit, 8 * 16);  // the eight lit font pixels of "1"

  for (std::uint32_t n : {10u, 11u, 250u}) {
    auto nine_plus = white(draw_badge_icon(n));
    // "9" at x = 5, "+" at x = 17, from y = 8, each font pixel 3 x 3.
    EXPECT_EQ(nine_plus[8].substr(5, 24), "#########...............");
    // Second font row: "#.#" of the "9", a gap of one font pixel, then ".#." of the "+". The two
    // characters span 21 pixels, so the last 3 of these 24 are disc.
    EXPECT_EQ(nine_plus[11].substr(5, 24), "###...###......###......");
    EXPECT_EQ(nine_plus[14].substr(5, 24), "#########...#########...");
    EXPECT_EQ(nine_plus[22].substr(5, 24), "#########...............");
    EXPECT_EQ(nine_plus[23], std::string(32, '.'));
  }
  EXPECT_NE(white(draw_badge_icon(9)), white(draw_badge_icon(8)));
  // From 10 on the count no longer changes the picture.
  EXPECT_EQ(white(draw_badge_icon(12)), white(draw_badge_icon(99)));
}

}  // namespace
}  // namespace talvick::pipelines::engine
