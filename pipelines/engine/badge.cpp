/*
 * Follows up a change of the waiting approval cards. The hook from taskbar_badge_hook calls
 * update, which sets the badge count, compares the card ids with those seen last time, notes
 * waiting steps in the console, emits the cards to the windows and then decides whether the
 * approvals window should come up. mutex_ guards just the two attached pointers, and update works
 * on copies of them. draw_badge_icon stands apart and shares no state with the rest.
 */
#include "pipelines/engine/badge.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "core/diag.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

TaskbarBadge::TaskbarBadge(shell::App& app, std::shared_ptr<platform::Badge> badge,
                           core::Clock& clock)
    : app_(app), badge_(std::move(badge)), clock_(clock) {}

void TaskbarBadge::attach(std::shared_ptr<ApprovalsWindowState> aw) {
  std::lock_guard lock(mutex_);
  aw_ = std::move(aw);
}

void TaskbarBadge::attach(const std::shared_ptr<PipelineConsole>& console) {
  std::lock_guard lock(mutex_);
  console_ = console;
}

std::shared_ptr<ApprovalsWindowState> TaskbarBadge::window_state() const {
  std::lock_guard lock(mutex_);
  return aw_;
}

// Null both before a console is attached and after its last owner has let it go, since only a weak
// pointer is kept.
std::shared_ptr<PipelineConsole> TaskbarBadge::console() const {
  std::lock_guard lock(mutex_);
  return console_.lock();
}

void TaskbarBadge::mark_console(const std::vector<ApprovalCard>& waiting) {
  auto console = this->console();
  if (!console) return;
  struct Line {
    std::string workflow_id;
    std::string node_id;
    std::string run_id;
    std::string text;
  };
  // Keyed by run and node together, because two runs can wait at the same node id. The views point
  // into waiting, which outlives the set.
  std::set<std::pair<std::string_view, std::string_view>> waits;
  for (const auto& card : waiting) waits.emplace(card.info.run_id, card.info.node_id);
  std::vector<Line> lines;
  // A negative clock value becomes 0 here; cast directly, it would turn into a huge unsigned time.
  auto now_ms = static_cast<std::uint64_t>(std::max<core::Millis>(clock_.now_ms(), 0));
  {
    // Lines are gathered as copies under this lock and pushed after its release, so
    // push_console_line runs without it.
    auto state = console->state.lock();
    if (!state) return;
    for (auto& [run_id, entry] : (*state)->running) {
      for (auto& step : entry.steps) {
        bool asks = step.status == store::StepStatus::Running &&
                    waits.contains({std::string_view(run_id), std::string_view(step.nodeId)});
        // The flag limits a wait to one line: a later update with the same card finds it set and
        // adds nothing.
        if (asks && !step.awaitingApproval) {
          step.awaitingApproval = true;
          lines.push_back({entry.workflowId, step.nodeId, run_id,
                           step.name + ": waiting for your approval (Approvals)"});
        } else if (!asks && step.awaitingApproval) {
          // The wait is over: the "still running" clock starts again from now.
          step.awaitingApproval = false;
          step.notedAt = now_ms;
        }
      }
    }
  }
  for (auto& line : lines)
    push_console_line(*console, line.workflow_id, ConsoleLevel::Approval, std::move(line.node_id),
                      std::move(line.run_id), std::move(line.text), now_ms);
}

void TaskbarBadge::update(const std::vector<ApprovalCard>& waiting) {
  // 1. The badge. The launcher entry is one per program, so one count serves every window.
  if (badge_) {
    if (auto set = badge_->set_count(static_cast<std::uint32_t>(waiting.size())); !set)
      core::diag("pipelines: ", "can't set the taskbar badge: " + set.error().message);
  }

  // 2. New cards: waiting now, not seen waiting before, and not back from a restart.
  auto aw = window_state();
  std::size_t fresh = 0;
  if (aw) {
    if (auto seen = aw->seen.lock()) {
      // Replaces the seen set instead of adding to it, so ids that no longer wait are dropped.
      // With a and b seen, and b and c waiting, fresh is 1 and the set becomes b and c. Restored
      // cards go in too, without counting as fresh.
      std::set<std::string> now;
      for (const auto& card : waiting) {
        if (!card.restored && !(*seen)->contains(card.info.id)) ++fresh;
        now.insert(card.info.id);
      }
      **seen = std::move(now);
    }
  }

  // 3. The console.
  mark_console(waiting);

  // 4 and 5. The windows.
  app_.emit("pipelines_approvals", core::Json(approval_cards_json(waiting)),
            shell::EventTarget::all());
  if (!aw) return;
  emit_approvals_view(app_, *aw);

  // 6. Bring the approvals window up for something new, unless the user sees it already.
  if (fresh == 0) return;
  auto main = app_.window_state("main");
  bool attended = main && main->focused;
  bool open_in_window = true;
  if (auto prefs = aw->prefs.lock()) open_in_window = (*prefs)->openInWindow;
  if (!open_in_window || (attended && aw->panelOpen.load())) return;

  // 7. At most once in two seconds.
  std::optional<core::Millis> before;
  {
    // The gap check and the new time share one lock, so two openings can't both pass on the same
    // old value.
    auto last = aw->lastOpened.lock();
    if (!last) return;
    core::Millis now = clock_.monotonic_ms();
    if (**last) {
      // A gap of 1999 ms stops here, while 2000 ms goes on.
      core::Millis since = now - ***last;
      if (since < kAutomaticOpeningGapMs) return;  // also a time in the future
    }
    before = **last;
    **last = now;
  }

  // 8 and 9.
  if (app_.has_window(kApprovalsLabel)) {
    bring_window_to_front(app_, kApprovalsLabel);
    return;
  }
  // exchange returns the old value, so nothing more is posted while the flag is still set from an
  // earlier opening.
  if (!aw->opening.exchange(true)) {
    shell::App& app = app_;
    // The task shares ownership of aw and refers to the app, not to this object, so it doesn't
    // need the badge to live on; the app must still exist when it runs.
    app_.post([&app, aw, before] { open_approvals_window(app, *aw, PreviousOpening{before}); });
  }
}

WaitingChangedHook taskbar_badge_hook(std::shared_ptr<TaskbarBadge> badge) {
  return [badge = std::move(badge)](const std::vector<ApprovalCard>& waiting) {
    badge->update(waiting);
  };
}

namespace {

// Rows from the top, "#" for a lit pixel.
struct Glyph {
  char c;
  const char* rows[5];
};
constexpr Glyph kFont[] = {
    {'0', {"###", "#.#", "#.#", "#.#", "###"}}, {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"###", "..#", "###", "#..", "###"}}, {'3', {"###", "..#", "###", "..#", "###"}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}}, {'5', {"###", "#..", "###", "..#", "###"}},
    {'6', {"###", "#..", "###", "#.#", "###"}}, {'7', {"###", "..#", ".#.", ".#.", ".#."}},
    {'8', {"###", "#.#", "###", "#.#", "###"}}, {'9', {"###", "#.#", "###", "..#", "###"}},
    {'+', {"...", ".#.", "###", ".#.", "..."}},
};

}  // namespace

shell::Image draw_badge_icon(std::uint32_t count) {
  constexpr int kSize = 32;
  shell::Image image;
  image.width = kSize;
  image.height = kSize;
  image.rgba.assign(kSize * kSize * 4, '\0');
  auto put = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    auto at = static_cast<std::size_t>((y * kSize + x) * 4);
    image.rgba[at] = static_cast<char>(r);
    image.rgba[at + 1] = static_cast<char>(g);
    image.rgba[at + 2] = static_cast<char>(b);
    image.rgba[at + 3] = static_cast<char>(a);
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      // Distance is taken from the pixel's centre to (16, 16), and the last pixel of the radius
      // fades out. At (0, 16) it is about 15.51, which gives coverage 0.49 and alpha 125.
      double coverage = std::clamp(16 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      put(x, y, 229, 57, 53, static_cast<unsigned char>(255 * coverage));
    }
  }
  std::string text = count <= 9 ? std::string(1, static_cast<char>('0' + count)) : "9+";
  const int chars = static_cast<int>(text.size());
  const int s = chars == 1 ? 4 : 3;
  // A character takes 3 font pixels plus a gap of 1, with no gap after the last. One digit is 4 *
  // 3 = 12 wide and starts at 10; "9+" is 3 * 7 = 21 wide and starts at 5.
  const int x0 = (kSize - s * (4 * chars - 1)) / 2;
  const int y0 = chars == 1 ? 6 : 8;
  for (int i = 0; i < chars; ++i) {
    const Glyph* glyph = nullptr;
    for (const auto& g : kFont)
      if (g.c == text[i]) glyph = &g;
    if (!glyph) continue;
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        if (glyph->rows[row][col] != '#') continue;
        for (int py = 0; py < s; ++py)
          for (int px = 0; px < s; ++px)
            put(x0 + i * 4 * s + col * s + px, y0 + row * s + py, 255, 255, 255, 255);
      }
    }
  }
  return image;
}

}  // namespace talvick::pipelines::engine
