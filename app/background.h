// The background settings: whether Talvick opens at login, keeps running in the tray when its
// window closes, and pauses its full watching of the computer while the live view is off screen;
// with the facts the program remembers between runs (background.json), the shared state
// `Background` that holds them, and the sampler wake record through which other parts ask the
// activity sampler for a fresh sample.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.h"
#include "app/login_item.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "monitor/wake.h"

namespace talvick::app {

// The content of background.json, fields in the file's order.
struct BackgroundSettings {
  bool dontOpenAtLogin = false;
  bool dontRunInBackground = false;
  bool pauseThisComputer = true;
  // The first start has registered the login item once.
  bool loginItemSetUp = false;
  // The one-time notice about closing to the tray was shown.
  bool hideNoticeShown = false;
  // The restart note an update install leaves: whether the window was hidden, and when.
  std::optional<bool> restartHidden;
  std::optional<std::uint64_t> restartNotedMs;

  friend bool operator==(const BackgroundSettings&, const BackgroundSettings&) = default;
};

[[nodiscard]] core::Result<BackgroundSettings> read_json(const core::JsonIn& in,
                                                         std::type_identity<BackgroundSettings>);

inline constexpr std::string_view kBackgroundFile = "background.json";

// The file's text: all seven keys in order, absent optionals as null, two blanks of indentation,
// no line end after the closing brace.
[[nodiscard]] std::string background_settings_text(const BackgroundSettings& settings);

// Reads the file's text: an object (or an array in field order, missing trailing elements taking
// their defaults); unknown keys are skipped; a key given twice, a wrong type, trailing characters
// and an empty text are errors with the JSON reader's message.
[[nodiscard]] core::Result<BackgroundSettings> parse_background_settings(std::string_view text);

// Writes background.json into `folder` (created when missing) through a temporary file of its own
// name, which is moved over it; writers in the process take turns. Fails with the system's error
// text.
[[nodiscard]] core::Status save_background_settings(const std::filesystem::path& folder,
                                                    const BackgroundSettings& settings);

// What the setup sequence reads at start: the settings, and the line to write when the file was
// there but could not be read or parsed (then the defaults, except that the login item counts as
// set up, so that it is never registered again for a user whose file is unreadable). A file
// whose members are all unknown to this version counts as unreadable. A missing folder or file
// gives the defaults without a line.
struct LoadedBackground {
  BackgroundSettings settings;
  std::optional<std::string> message;  // without the "background: " prefix
  // False when the file was there but not read (unreadable, or holding no member this version
  // knows): start-up then leaves it as it is; the first save sets it aside (save_background).
  bool read = true;
};
[[nodiscard]] LoadedBackground load_background_settings(
    const std::optional<std::filesystem::path>& folder);

using SamplerWake = monitor::SamplerWake;

// The shared state of the background settings; built once by the setup sequence.
struct Background {
  explicit Background(std::optional<std::filesystem::path> data_folder,
                      BackgroundSettings initial = {})
      : folder(std::move(data_folder)), settings_(std::move(initial)) {}

  // The application data folder; none when it could not be resolved (nothing is saved then).
  const std::optional<std::filesystem::path> folder;
  // True while the main window is shown.
  std::atomic<bool> window_shown{true};
  // True while the page's live view of the computer is visible in a visible window.
  std::atomic<bool> page_on_screen{true};
  SamplerWake sampler_wake;
  // Set when the user quits; from then on requests to end the application go ahead.
  std::atomic<bool> quitting{false};
  // Whether the tray icon exists.
  std::atomic<bool> tray_present{true};

  // The settings under their lock. A plain mutex: a holder that failed inside leaves the settings
  // usable for every later reader and writer, which is what they expect.
  class Locked {
   public:
    BackgroundSettings& operator*() const { return *settings_; }
    BackgroundSettings* operator->() const { return settings_; }

   private:
    friend struct Background;
    Locked(std::mutex& m, BackgroundSettings& s) : lock_(m), settings_(&s) {}
    std::unique_lock<std::mutex> lock_;
    BackgroundSettings* settings_;
  };
  [[nodiscard]] Locked settings() { return Locked(settings_mutex_, settings_); }
  // The settings view's note about a file start-up couldn't read; none when it was read.
  [[nodiscard]] std::optional<std::string> file_notice() {
    std::lock_guard lock(settings_mutex_);
    return file_notice_;
  }
  // Start-up found background.json there but unreadable: the first save sets it aside
  // (background.json.unreadable-<time>) rather than writing over it.
  void note_unreadable_file() {
    std::lock_guard lock(settings_mutex_);
    set_aside_pending_ = true;
    file_notice_ = std::string(kUnreadableNotice);
  }

  static constexpr std::string_view kUnreadableNotice =
      "Talvick couldn't read its background settings (background.json), so these are the "
      "defaults. The file stays as it is until a setting is saved; then it is kept beside the new "
      "one.";
  // A copy taken under the lock.
  [[nodiscard]] BackgroundSettings settings_copy() { return *settings(); }

 private:
  friend core::Status save_background(Background& background, const Locked& held,
                                      const BackgroundSettings& settings);
  std::mutex settings_mutex_;
  BackgroundSettings settings_;
  // Under settings_mutex_.
  bool set_aside_pending_ = false;
  std::optional<std::string> file_notice_;
};

// Saves `settings` to the Background's background.json while its settings lock is held (`held`),
// so that every writer in the program takes the same turn and the file ends with the last change.
// An unreadable file start-up left in place is first set aside and the move said on standard
// error. Without a data folder nothing is saved.
[[nodiscard]] core::Status save_background(Background& background, const Background::Locked& held,
                                           const BackgroundSettings& settings);

// Wakes the sampler now.
void wake_sampler(Background& background, core::Clock& clock = core::system_clock());

// One change the page asks for: which choice, and whether it is on.
struct BackgroundChange {
  enum class What { DontOpenAtLogin, DontRunInBackground, PauseThisComputer };
  What what = What::PauseThisComputer;
  bool on = false;
};

[[nodiscard]] core::Result<BackgroundChange> read_json(const core::JsonIn& in,
                                                       std::type_identity<BackgroundChange>);

// How the settings view and a change reach the login item; tests point them elsewhere.
struct LoginItemOps {
  std::function<bool()> check = [] { return check_login_item(); };
  std::function<core::Result<bool>(LoginItemChange)> set = [](LoginItemChange c) {
    return set_login_item(c);
  };
};

// The answer of background_settings and background_set: "dontOpenAtLogin" (the login item's
// state now, not the stored choice), "dontRunInBackground", "pauseThisComputer", "login", and
// "fileNotice" when start-up couldn't read background.json.
[[nodiscard]] core::OrderedJson background_view(Background& background, bool login_item_off);

// Changes one choice, keeping the login item and background.json in step, all under the settings
// lock: a failure to save undoes a login-item change made for it and leaves the settings as they
// were. Answers the view after the change, or the failure's text.
[[nodiscard]] core::Result<core::OrderedJson> apply_background_change(
    Background& background, const BackgroundChange& change, const LoginItemOps& login = {});

// Swaps the page-on-screen flag; wakes the sampler when it turns from false to true.
void set_page_on_screen(Background& background, bool on, core::Clock& clock = core::system_clock());

// Commands.
[[nodiscard]] Answer background_settings(Invocation& in);
[[nodiscard]] Answer background_set(Invocation& in);
[[nodiscard]] Answer background_set_on_screen(Invocation& in);
[[nodiscard]] Answer background_open_login_items(Invocation& in);

}  // namespace talvick::app
