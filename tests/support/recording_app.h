// A window shell for tests that only records the events sent through it: no windows, no tray,
// no dialogs; work posted to the window thread runs at once.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shell/app.h"

namespace talvick::test {

// Keeps a copy of the events emitted through it in one list, which a test reads back with
// `events()`, and answers the rest of the shell interface with fixed values. Emitting and reading
// share that list under one mutex, so code on other threads can emit while the test looks. Calls
// that return a Status fail with a short reason, and window queries come back empty or false. The
// dialog callbacks still run, inside the call that received them, so code waiting for an answer
// isn't left hanging.
class RecordingApp : public shell::App {
 public:
  struct Event {
    std::string name;
    core::Json payload;
    std::optional<std::string> target;
  };
  void emit(std::string_view event, const core::Json& payload,
            const shell::EventTarget& target) override {
    std::lock_guard lock(mutex_);
    // The name arrives as a view that may not outlive the call, so it is copied into a string of
    // its own.
    events_.push_back({std::string(event), payload, target.label});
  }
  // Nothing else is used here: no windows, no tray, no dialogs.
  const shell::AppInfo& info() const override { return info_; }
  core::Status create_window(const shell::WindowSettings&) override {
    return core::fail("no windows here");
  }
  bool has_window(std::string_view) override { return false; }
  std::vector<std::string> window_labels() override { return {}; }
  void show_window(std::string_view) override {}
  void hide_window(std::string_view) override {}
  void minimize_window(std::string_view) override {}
  void unminimize_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void maximize_window(std::string_view) override {}
  void raise_window_without_focus(std::string_view) override {}
  void request_user_attention(std::string_view) override {}
  void set_window_title(std::string_view, std::string_view) override {}
  void set_window_size(std::string_view, shell::LogicalSize) override {}
  void set_window_position(std::string_view, shell::LogicalPosition) override {}
  void close_window(std::string_view) override {}
  void destroy_window(std::string_view) override {}
  std::optional<shell::WindowState> window_state(std::string_view) override { return {}; }
  std::optional<shell::Monitor> window_monitor(std::string_view) override { return {}; }
  std::vector<shell::Monitor> monitors() override { return {}; }
  // Runs on the caller's thread before `post` returns, so the caller must not hold a lock that the
  // task also takes.
  void post(std::function<void()> task) override { task(); }
  core::Status create_tray(const shell::TraySettings&) override { return core::fail("no tray"); }
  bool has_tray() override { return false; }
  void pick_save_path(const shell::SaveDialogSettings&, shell::SaveDialogDone done) override {
    done(std::nullopt);
  }
  void pick_open_path(const shell::OpenDialogSettings&, shell::OpenDialogDone done) override {
    done(std::nullopt);
  }
  core::Status open_url(std::string_view) override { return core::fail("no opener"); }
  core::Status reveal_path(const std::filesystem::path&) override {
    return core::fail("no file manager");
  }
  core::Result<std::uint32_t> write_clipboard_text(std::string_view) override {
    return core::fail("no clipboard");
  }
  std::uint32_t clipboard_sequence() override { return 0; }
  core::Result<std::optional<std::string>> read_clipboard_text() override {
    // A success that holds no text, unlike the failing write above: callers take their path for an
    // empty clipboard, not their error path.
    return std::optional<std::string>();
  }
  void exit(int) override {}

  std::vector<Event> events() {
    // The result is a snapshot that stays still while others emit. The list is never cleared, so
    // events from earlier steps of a test are in it too.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  shell::AppInfo info_{"Talvick", "0.1.1", "app.talvick"};
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace talvick::test
