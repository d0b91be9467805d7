// Edits a page still holds back (the editor saves a moment after the last keystroke) are saved
// before their window goes: a pipeline window that closes, and every window at Quit, first asks
// its page to save and waits for the answer, for a bounded time, before it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.h"
#include "shell/app.h"

namespace talvick::app {

// Sent to a window whose page should save what it holds: {"round": number}. The page answers
// with the command app_pending_saved and the same round once its saves are stored.
inline constexpr std::string_view kSavePendingEvent = "app_save_pending";
// How long a window waits for its page: a page that hangs never keeps the window (or Quit).
inline constexpr std::chrono::milliseconds kSavePendingLimit{2000};

class PendingSaves {
 public:
  explicit PendingSaves(std::chrono::milliseconds limit = kSavePendingLimit)
      : limit_(limit), shared_(std::make_shared<Shared>()) {}
  // A limit thread still waiting leaves the rounds alone from now on.
  ~PendingSaves();
  PendingSaves(const PendingSaves&) = delete;
  PendingSaves& operator=(const PendingSaves&) = delete;

  // Asks those windows of `labels` whose page listens to save, then runs `then` on the window
  // thread once all of them answered or the limit passed. False when no page listens: then
  // nothing was asked and `then` is not run.
  [[nodiscard]] bool save_then(shell::App& app, const std::vector<std::string>& labels,
                               std::function<void()> then);
  // The page of `label` answered `round`.
  void answered(shell::App& app, std::string_view label, std::uint64_t round);

  // A pipeline window's close: false while its page saves (the close is taken up again after);
  // true when it may go now.
  [[nodiscard]] bool may_close(shell::App& app, const std::string& label);
  // Quit: true for the first request (which goes on to ask the pages), false for one made while
  // the pages save. From then on windows close without asking.
  [[nodiscard]] bool begin_quit();

 private:
  struct Round {
    std::set<std::string> waiting;
    std::function<void()> then;
    bool done = false;
    std::condition_variable ended;  // with Shared::mutex
  };
  // What a round's limit thread uses: it holds its own share, since it may wake after the
  // object is gone.
  struct Shared {
    std::mutex mutex;
    bool gone = false;
    std::uint64_t next_round = 1;
    std::map<std::uint64_t, std::shared_ptr<Round>> rounds;
    std::set<std::string> closing;  // windows saving before they close
    std::set<std::string> cleared;  // windows whose page has saved and may close
    bool quitting = false;
  };
  static void finish(Shared& shared, shell::App& app, const std::shared_ptr<Round>& round);

  const std::chrono::milliseconds limit_;
  const std::shared_ptr<Shared> shared_;
};

// Command: the calling window's page has saved for {"round": number}.
[[nodiscard]] Answer app_pending_saved(Invocation& in);

}  // namespace talvick::app
