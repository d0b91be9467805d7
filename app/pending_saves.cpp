#include "app/pending_saves.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/diag.h"
#include "core/thread.h"

namespace talvick::app {

bool PendingSaves::save_then(shell::App& app, const std::vector<std::string>& labels,
                             std::function<void()> then) {
  std::set<std::string> listening;
  for (const std::string& label : app.windows_listening(kSavePendingEvent))
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) listening.insert(label);
  if (listening.empty()) return false;
  auto round = std::make_shared<Round>();
  round->waiting = listening;
  round->then = std::move(then);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_round_++;
    rounds_.emplace(id, round);
  }
  for (const std::string& label : listening)
    app.emit(kSavePendingEvent, core::Json{{"round", id}}, shell::EventTarget::window(label));
  // The limit: a page that never answers lets the window go all the same.
  try {
    core::spawn_thread("save-pending-limit", [this, &app, round, limit = limit_] {
      {
        std::unique_lock lock(mutex_);
        round->ended.wait_for(lock, limit, [&] { return round->done; });
        if (round->done) return;
      }
      core::diag("app: ", "a window didn't save its edits in time; it goes without them");
      finish(app, round);
    }).detach();
  } catch (const std::system_error&) {
    finish(app, round);
  }
  return true;
}

void PendingSaves::answered(shell::App& app, std::string_view label, std::uint64_t id) {
  std::shared_ptr<Round> round;
  {
    std::lock_guard lock(mutex_);
    auto it = rounds_.find(id);
    if (it == rounds_.end()) return;
    it->second->waiting.erase(std::string(label));
    if (!it->second->waiting.empty()) return;
    round = it->second;
  }
  finish(app, round);
}

void PendingSaves::finish(shell::App& app, const std::shared_ptr<Round>& round) {
  std::function<void()> then;
  {
    std::lock_guard lock(mutex_);
    if (round->done) return;
    round->done = true;
    round->ended.notify_all();
    then = std::move(round->then);
    for (auto it = rounds_.begin(); it != rounds_.end(); ++it) {
      if (it->second == round) {
        rounds_.erase(it);
        break;
      }
    }
  }
  if (then) app.post(std::move(then));
}

bool PendingSaves::may_close(shell::App& app, const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    if (cleared_.erase(label) > 0 || quitting_) return true;
    if (!closing_.insert(label).second) return false;  // its page is saving
  }
  const bool waits = save_then(app, {label}, [this, &app, label] {
    {
      std::lock_guard lock(mutex_);
      closing_.erase(label);
      cleared_.insert(label);
    }
    // Through the close path again, which now lets it go.
    app.close_window(label);
  });
  if (!waits) {
    std::lock_guard lock(mutex_);
    closing_.erase(label);
  }
  return !waits;
}

bool PendingSaves::begin_quit() {
  std::lock_guard lock(mutex_);
  return !std::exchange(quitting_, true);
}

Answer app_pending_saved(Invocation& in) {
  auto saves = TRY(in.state<PendingSaves>("pending saves"));
  auto round = TRY(in.arg<std::uint64_t>("round"));
  saves->answered(in.app(), in.window(), round);
  return nullptr;
}

}  // namespace talvick::app
