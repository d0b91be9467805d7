/*
 * Holds a window's close, or another follow-up, until the pages concerned have saved or a time
 * limit has passed. A round is registered, announced to each listening window by event, and ended
 * by whichever comes first: the last answer or the limit thread. Both go through finish, which
 * posts the follow-up to the app a single time. Rounds, closing windows and the quit flag sit in
 * one shared part under one mutex, which limit threads keep alive after the object itself is gone.
 */
#include "app/pending_saves.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/diag.h"
#include "core/thread.h"

namespace talvick::app {

PendingSaves::~PendingSaves() {
  std::lock_guard lock(shared_->mutex);
  shared_->gone = true;
  // What a round would have run holds the shared part too: it goes now, so nothing keeps that
  // alive once the last limit thread has woken.
  for (auto& [id, round] : shared_->rounds) {
    round->then = nullptr;
    // Wakes the limit thread early; it sees that the saves are gone and returns without touching
    // the app.
    round->ended.notify_all();
  }
  shared_->rounds.clear();
}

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
    // The round must be in the map before the event goes out, or a quick answer would find no
    // round and be dropped.
    std::lock_guard lock(shared_->mutex);
    id = shared_->next_round++;
    shared_->rounds.emplace(id, round);
  }
  for (const std::string& label : listening)
    app.emit(kSavePendingEvent, core::Json{{"round", id}}, shell::EventTarget::window(label));
  // The limit: a page that never answers lets the window go all the same.
  try {
    core::spawn_thread("save-pending-limit", [shared = shared_, &app, round, limit = limit_] {
      {
        std::unique_lock lock(shared->mutex);
        round->ended.wait_for(lock, limit, [&] { return round->done || shared->gone; });
        if (round->done || shared->gone) return;
      }
      core::diag("app: ", "a window didn't save its edits in time; it goes without them");
      finish(*shared, app, round);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread there would be no limit, so the round ends right away and the follow-up
    // runs without waiting for the pages.
    finish(*shared_, app, round);
  }
  return true;
}

void PendingSaves::answered(shell::App& app, std::string_view label, std::uint64_t id) {
  std::shared_ptr<Round> round;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->rounds.find(id);
    // An answer for a round that has already ended, by the limit for instance, finds nothing here
    // and is ignored.
    if (it == shared_->rounds.end()) return;
    it->second->waiting.erase(std::string(label));
    if (!it->second->waiting.empty()) return;
    round = it->second;
  }
  finish(*shared_, app, round);
}

void PendingSaves::finish(Shared& shared, shell::App& app, const std::shared_ptr<Round>& round) {
  std::function<void()> then;
  {
    std::lock_guard lock(shared.mutex);
    // The last answer and the limit can arrive together. The done flag, tested and set under the
    // mutex, lets just one of them through.
    if (round->done || shared.gone) return;
    round->done = true;
    round->ended.notify_all();
    then = std::move(round->then);
    for (auto it = shared.rounds.begin(); it != shared.rounds.end(); ++it) {
      if (it->second == round) {
        shared.rounds.erase(it);
        break;
      }
    }
  }
  // Posted after the mutex is released, so the app is never called with it held.
  if (then) app.post(std::move(then));
}

// A close that has to wait passes through here twice. The first call puts the label in closing and
// returns false; the follow-up moves it to cleared and closes the window again; the second call
// uses up that entry and returns true. A later window with the same label is therefore asked
// afresh.
bool PendingSaves::may_close(shell::App& app, const std::string& label) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->cleared.erase(label) > 0 || shared_->quitting) return true;
    if (!shared_->closing.insert(label).second) return false;  // its page is saving
  }
  const bool waits = save_then(app, {label}, [shared = shared_, &app, label] {
    {
      std::lock_guard lock(shared->mutex);
      shared->closing.erase(label);
      shared->cleared.insert(label);
    }
    // Through the close path again, which now lets it go.
    app.close_window(label);
  });
  if (!waits) {
    std::lock_guard lock(shared_->mutex);
    // No page was asked, so no follow-up will take the label out. Left in, it would make a later
    // close under this label wait forever.
    shared_->closing.erase(label);
  }
  return !waits;
}

bool PendingSaves::begin_quit() {
  std::lock_guard lock(shared_->mutex);
  return !std::exchange(shared_->quitting, true);
}

Answer app_pending_saved(Invocation& in) {
  auto saves = TRY(in.state<PendingSaves>("pending saves"));
  auto round = TRY(in.arg<std::uint64_t>("round"));
  // The label comes from the invocation and not from an argument, so a page can answer for its own
  // window only.
  saves->answered(in.app(), in.window(), round);
  return nullptr;
}

}  // namespace talvick::app
