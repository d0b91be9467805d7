#include "app/login_item.h"

#include "core/diag.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/autostart.h"

namespace talvick::app {

namespace {

constexpr std::string_view kAppId = "app.talvick";

const platform::AutostartNames& names() {
  static const platform::AutostartNames n{"Talvick", "Opens Talvick in the tray when you log in"};
  return n;
}

core::Error with_text(std::string_view what, core::Error e) {
  e.message = std::string(what) + e.message;
  return e;
}

enum class DesktopOffState { Keep, Reset };

// Points the entry at `command_line`, undoing the desktop's "turned off" when asked to.
core::Status write_command_line(const std::filesystem::path& file, const std::string& command_line,
                                platform::AutostartFile entry, DesktopOffState off_state) {
  entry.set_exec(command_line, names());
  if (off_state == DesktopOffState::Reset) entry.turn_on();
  auto written = platform::write_autostart(file, entry);
  if (!written) return core::fail(with_text("Couldn't write the login item: ", written.error()));
  return {};
}

}  // namespace

core::Result<std::filesystem::path> running_program_path() {
  if (auto p = core::program_path()) return *p;
  return core::fail(core::ErrorKind::NotFound, "Couldn't find the path of the running program.");
}

core::Result<std::filesystem::path> login_item_file() { return platform::autostart_file(kAppId); }

std::string login_item_command_line(const std::filesystem::path& program) {
  return platform::quote_exec_argument(program.string()) + " --background";
}

core::Result<bool> set_login_item(LoginItemChange change, const ProgramPathFn& program_path) {
  if (change == LoginItemChange::TurnOn) {
    auto program = TRY(program_path());
    auto file = login_item_file();
    if (!file) return core::fail(with_text("Couldn't write the login item: ", file.error()));
    auto existing = platform::read_autostart(*file);
    if (!existing) return core::fail(with_text("Couldn't read the login item: ", existing.error()));
    auto entry = existing->value_or(platform::AutostartFile::parse(""));
    TRY(write_command_line(*file, login_item_command_line(program), std::move(entry),
                           DesktopOffState::Reset));
  } else {
    TRY(remove_login_item());
  }
  return check_login_item(program_path);
}

bool check_login_item(const ProgramPathFn& program_path) {
  std::optional<std::filesystem::path> file;
  std::optional<platform::AutostartFile> entry;
  if (auto f = login_item_file()) {
    file = *f;
    // An entry that can't be read is no entry.
    if (auto read = platform::read_autostart(*f); read && *read) entry = std::move(**read);
  }
  std::string exec = entry && entry->exec() ? std::string(core::trim(*entry->exec())) : "";
  bool turned_off = entry && entry->turned_off();

  auto program = program_path();
  if (!program) return exec.empty() || turned_off;
  if (exec.empty()) return true;
  auto expected = login_item_command_line(*program);
  if (core::iequals_ascii(exec, expected)) return turned_off;
  if (turned_off) return true;
  auto repaired = write_command_line(*file, expected, *entry, DesktopOffState::Keep);
  if (!repaired) {
    core::diag("background: ", "couldn't point the login item at Talvick: " + repaired.error().message);
    return true;
  }
  return false;
}

core::Status remove_login_item() {
  auto file = login_item_file();
  if (!file) return {};  // no autostart folder, so no login item
  auto removed = platform::remove_autostart(*file);
  if (!removed) return core::fail(with_text("Couldn't remove the login item: ", removed.error()));
  return {};
}

}  // namespace talvick::app
