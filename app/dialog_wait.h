// Waiting on a task's thread for the user's answer to a dialog shown on the window thread.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace talvick::app {

// The user's answer to a dialog; the calling task waits for it. A dialog that goes away
// unanswered (the window shell ended) counts as cancelled.
class DialogAnswer {
 public:
  ~DialogAnswer() { give(std::nullopt); }
  void give(std::optional<std::filesystem::path> path) {
    std::call_once(once_, [&] { promise_.set_value(std::move(path)); });
  }
  std::future<std::optional<std::filesystem::path>> future() { return promise_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<std::optional<std::filesystem::path>> promise_;
};

// Shows the dialog through `show` (given the callback that hears the answer) and waits.
template <class Show>
std::optional<std::filesystem::path> wait_for_dialog(Show show) {
  auto answer = std::make_shared<DialogAnswer>();
  auto chosen = answer->future();
  show([answer](std::optional<std::filesystem::path> path) { answer->give(std::move(path)); });
  // From here the dialog holds the only reference.
  answer.reset();
  return chosen.get();
}

}  // namespace talvick::app
