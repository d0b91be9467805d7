// The login item: an XDG autostart entry that starts Talvick hidden in the tray ("--background")
// when the user logs in.
//
// The desktop's startup settings can turn the entry off without deleting it; such an entry
// counts as off, and only the user asking Talvick to open at login turns it on again. The state
// is always read from the autostart file; the stored "dontOpenAtLogin" is only the user's last
// choice.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace talvick::app {

enum class LoginItemChange { TurnOn, TurnOff };

// Finds the full path of the running program file (or fails with a sentence saying so).
using ProgramPathFn = std::function<core::Result<std::filesystem::path>()>;

[[nodiscard]] core::Result<std::filesystem::path> running_program_path();

// The autostart file: <autostart folder>/app.talvick.desktop.
[[nodiscard]] core::Result<std::filesystem::path> login_item_file();

// The Exec value the login item runs: the program's path quoted for a desktop entry, then
// " --background".
[[nodiscard]] std::string login_item_command_line(const std::filesystem::path& program);

// Turns the login item on (pointing it at this program and undoing the desktop's "turned off")
// or off (deleting it). Answers whether it is off afterwards, as check_login_item finds it.
[[nodiscard]] core::Result<bool> set_login_item(LoginItemChange change,
                                                const ProgramPathFn& program_path =
                                                    running_program_path);

// Whether the login item is off. An entry that points at another program path (the program
// was moved) is pointed at this one, unless the user turned it off. Never fails: a failed
// repair is written to standard error and counts as off.
[[nodiscard]] bool check_login_item(const ProgramPathFn& program_path = running_program_path);

// Deletes the login item; one that does not exist is fine.
[[nodiscard]] core::Status remove_login_item();

}  // namespace talvick::app
