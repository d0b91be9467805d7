#include "app/background.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "core/diag.h"
#include "core/files.h"
#include "core/text.h"

namespace talvick::app {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// background.json

core::Result<BackgroundSettings> read_json(const core::JsonIn& in,
                                           std::type_identity<BackgroundSettings>) {
  BackgroundSettings s;
  using core::Absent;
  TRY(core::read_record(
      in, "BackgroundSettings",
      {
          core::field("dontOpenAtLogin", s.dontOpenAtLogin, Absent::KeepsDefault),
          core::field("dontRunInBackground", s.dontRunInBackground, Absent::KeepsDefault),
          core::field("pauseThisComputer", s.pauseThisComputer, Absent::KeepsDefault),
          core::field("loginItemSetUp", s.loginItemSetUp, Absent::KeepsDefault),
          core::field("hideNoticeShown", s.hideNoticeShown, Absent::KeepsDefault),
          core::field("restartHidden", s.restartHidden, Absent::KeepsDefault),
          core::field("restartNotedMs", s.restartNotedMs, Absent::KeepsDefault),
      }));
  return s;
}

std::string background_settings_text(const BackgroundSettings& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["dontOpenAtLogin"] = s.dontOpenAtLogin;
  j["dontRunInBackground"] = s.dontRunInBackground;
  j["pauseThisComputer"] = s.pauseThisComputer;
  j["loginItemSetUp"] = s.loginItemSetUp;
  j["hideNoticeShown"] = s.hideNoticeShown;
  j["restartHidden"] = s.restartHidden ? core::OrderedJson(*s.restartHidden) : nullptr;
  j["restartNotedMs"] = s.restartNotedMs ? core::OrderedJson(*s.restartNotedMs) : nullptr;
  return core::to_pretty_json_text(j);
}

core::Result<BackgroundSettings> parse_background_settings(std::string_view text) {
  return core::read_json_text<BackgroundSettings>(
      text, core::JsonReadOptions{.duplicates = core::DuplicateMembers::Refused});
}

core::Status save_background_settings(const fs::path& folder, const BackgroundSettings& settings) {
  // Each writer has a temporary file of its own; the lock keeps one writer's move from landing
  // between another's set-aside and write.
  static std::mutex writers;
  std::lock_guard turn(writers);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::ErrorKind::Io, ec.message());
  return core::write_file_atomic(folder / kBackgroundFile, background_settings_text(settings));
}

core::Status save_background(Background& background, const Background::Locked&,
                             const BackgroundSettings& settings) {
  if (!background.folder) return {};
  if (background.set_aside_pending_) {
    const fs::path file = *background.folder / kBackgroundFile;
    auto aside = core::set_aside_unreadable(file, core::system_clock().now_ms());
    if (!aside && aside.error().kind != core::ErrorKind::NotFound)
      return core::fail(core::ErrorKind::Io,
                        fmt::format("couldn't set the unreadable {} aside: {}", kBackgroundFile,
                                    aside.error().message));
    background.set_aside_pending_ = false;
    if (aside) {
      core::diag("background: ", fmt::format("kept the unreadable {} as {}", kBackgroundFile,
                                             aside->filename().string()));
      background.file_notice_ = fmt::format(
          "Talvick couldn't read its background settings (background.json), so they started "
          "from the defaults. The unreadable file was kept as {}.",
          aside->filename().string());
    }
  }
  return save_background_settings(*background.folder, settings);
}

namespace {

constexpr std::array<std::string_view, 7> kSettingNames = {
    "dontOpenAtLogin", "dontRunInBackground", "pauseThisComputer", "loginItemSetUp",
    "hideNoticeShown", "restartHidden",       "restartNotedMs"};

// An object with members, none of them one of ours.
bool holds_no_known_setting(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value || !value->is_object() || value->empty()) return false;
  return std::none_of(kSettingNames.begin(), kSettingNames.end(),
                      [&](std::string_view name) { return value->contains(name); });
}

}  // namespace

LoadedBackground load_background_settings(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  auto text = core::read_file(*folder / kBackgroundFile);
  core::Result<BackgroundSettings> settings;
  if (!text) {
    if (text.error().kind == core::ErrorKind::NotFound) return {};
    settings = std::unexpected(std::move(text).error());
  } else if (!core::is_valid_utf8(*text)) {
    settings = core::fail(core::ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
  } else {
    settings = parse_background_settings(*text);
  }
  // A file of members this version doesn't know (from a newer Talvick, or something else saved
  // under the name) was not read either: it is neither taken for a first start nor rewritten.
  if (settings && holds_no_known_setting(*text))
    settings = core::fail(core::ErrorKind::InvalidInput,
                          "it holds no setting this version of Talvick knows");
  if (settings) return {std::move(*settings), std::nullopt, true};
  LoadedBackground fallback;
  fallback.read = false;
  fallback.settings.loginItemSetUp = true;
  fallback.message = fmt::format("can't read {}, using the defaults: {}", kBackgroundFile,
                                 settings.error().message);
  return fallback;
}

// ---------------------------------------------------------------------------------------------
// The sampler wake record

void wake_sampler(Background& background, core::Clock& clock) {
  background.sampler_wake.wake(clock.now_ms());
}

// ---------------------------------------------------------------------------------------------
// Changes

namespace {

constexpr std::array<std::string_view, 3> kWhatNames = {"dontOpenAtLogin", "dontRunInBackground",
                                                        "pauseThisComputer"};
constexpr std::string_view kChangeType = "adjacently tagged enum BackgroundChange";

core::Result<BackgroundChange::What> read_what(const core::JsonIn& in) {
  auto text = TRY(core::JsonRead<std::string>::read(in));
  for (std::size_t i = 0; i < kWhatNames.size(); ++i)
    if (text == kWhatNames[i]) return static_cast<BackgroundChange::What>(i);
  return std::unexpected(in.error(core::unknown_variant(text, kWhatNames)));
}

}  // namespace

core::Result<BackgroundChange> read_json(const core::JsonIn& in,
                                         std::type_identity<BackgroundChange>) {
  std::optional<BackgroundChange::What> what;
  std::optional<bool> on;
  if (in->is_array()) {
    // The sequence form: the tag, then the content.
    if (in.size() < 1) return std::unexpected(in.error(core::invalid_length(0, kChangeType)));
    what = TRY(read_what(in.element(0)));
    if (in.size() < 2) return std::unexpected(in.error(core::invalid_length(1, kChangeType)));
    on = TRY(core::JsonRead<bool>::read(in.element(1)));
    if (in.size() > 2)
      return std::unexpected(
          in.error(core::invalid_length(in.size(), "adjacently tagged enum BackgroundChange")));
    return BackgroundChange{*what, *on};
  }
  if (!in->is_object()) return std::unexpected(in.invalid_type(kChangeType));
  for (const core::JsonMember& m : in.members()) {
    if (m.name == "what") {
      if (what) return std::unexpected(m.error(core::duplicate_field("what")));
      what = TRY(read_what(m.value));
    } else if (m.name == "on") {
      if (on) return std::unexpected(m.error(core::duplicate_field("on")));
      on = TRY(core::JsonRead<bool>::read(m.value));
    }
  }
  if (!what) return std::unexpected(in.error(core::missing_field("what")));
  if (!on) return std::unexpected(in.error(core::missing_field("on")));
  return BackgroundChange{*what, *on};
}

core::OrderedJson background_view(Background& background, bool login_item_off) {
  bool dont_run = false;
  bool pause = true;
  {
    auto s = background.settings();
    dont_run = s->dontRunInBackground;
    pause = s->pauseThisComputer;
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["dontOpenAtLogin"] = login_item_off;
  j["dontRunInBackground"] = dont_run;
  j["pauseThisComputer"] = pause;
  j["login"] = login_item_off ? "off" : "on";
  if (auto notice = background.file_notice()) j["fileNotice"] = *notice;
  return j;
}

core::Result<core::OrderedJson> apply_background_change(Background& background,
                                                        const BackgroundChange& change,
                                                        const LoginItemOps& login) {
  {
    // Held across the login-item and file work, so that two changes never interleave.
    auto locked = background.settings();
    BackgroundSettings copy = *locked;
    std::optional<bool> login_was_off;
    switch (change.what) {
      case BackgroundChange::What::DontRunInBackground:
        copy.dontRunInBackground = change.on;
        break;
      case BackgroundChange::What::PauseThisComputer:
        copy.pauseThisComputer = change.on;
        break;
      case BackgroundChange::What::DontOpenAtLogin: {
        copy.dontOpenAtLogin = change.on;
        login_was_off = login.check();
        auto set = login.set(change.on ? LoginItemChange::TurnOff : LoginItemChange::TurnOn);
        if (!set) return std::unexpected(std::move(set).error());
        break;
      }
    }
    if (background.folder) {
      auto saved = save_background(background, locked, copy);
      if (!saved) {
        if (login_was_off) {
          [[maybe_unused]] auto undone =
              login.set(*login_was_off ? LoginItemChange::TurnOff : LoginItemChange::TurnOn);
        }
        return std::unexpected(std::move(saved).error());
      }
    }
    *locked = copy;
  }
  return background_view(background, login.check());
}

void set_page_on_screen(Background& background, bool on, core::Clock& clock) {
  const bool was = background.page_on_screen.exchange(on);
  if (!was && on) wake_sampler(background, clock);
}

// ---------------------------------------------------------------------------------------------
// Commands

Answer background_settings(Invocation& in) {
  auto background = TRY(in.state<Background>("background"));
  return core::Json(background_view(*background, check_login_item()));
}

Answer background_set(Invocation& in) {
  auto background = TRY(in.state<Background>("background"));
  auto change = TRY(in.arg<BackgroundChange>("change"));
  auto view = TRY(apply_background_change(*background, change));
  return core::Json(view);
}

Answer background_set_on_screen(Invocation& in) {
  auto background = TRY(in.state<Background>("background"));
  auto on = TRY(in.arg<bool>("on"));
  set_page_on_screen(*background, on);
  return nullptr;
}

Answer background_open_login_items(Invocation&) {
  return core::fail(core::ErrorKind::Unsupported, "Unsupported on this system");
}

}  // namespace talvick::app
