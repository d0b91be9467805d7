// Login items as XDG autostart entries: <config>/autostart/<id>.desktop files that the desktop
// session starts at login.
//
// The desktop's own startup settings turn an entry off without deleting it, by writing
// Hidden=true or X-GNOME-Autostart-enabled=false into it; such an entry counts as turned off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

// The user's autostart folder: $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when
// XDG_CONFIG_HOME is unset, empty or not absolute. An error without either variable.
[[nodiscard]] core::Result<std::filesystem::path> autostart_dir();

// The autostart file of an application id: <autostart folder>/<id>.desktop.
[[nodiscard]] core::Result<std::filesystem::path> autostart_file(std::string_view app_id);

// One argument of an Exec line, quoted as the Desktop Entry format requires: in double quotes,
// with ", `, $ and \ escaped by a backslash, and % doubled.
[[nodiscard]] std::string quote_exec_argument(std::string_view argument);

// The lines written when a file gets its [Desktop Entry] group.
struct AutostartNames {
  std::string name;     // Name=
  std::string comment;  // Comment=
};

// The text of an autostart file, edited line by line so that everything the program does not
// change (comments, translations, other keys and groups) stays as it was. Keys are read from the
// [Desktop Entry] group only; a key given twice counts with its last value.
class AutostartFile {
 public:
  [[nodiscard]] static AutostartFile parse(std::string_view text);
  [[nodiscard]] std::string text() const;

  // The Exec value with the file format's escapes (\s, \n, \t, \r, \\) undone; none without an
  // Exec key in the [Desktop Entry] group.
  [[nodiscard]] std::optional<std::string> exec() const;

  // Turned off in the desktop's startup settings: Hidden is true or X-GNOME-Autostart-enabled
  // is false (booleans as GLib reads them: true/1, false/0). Empty or other values are not off.
  [[nodiscard]] bool turned_off() const;

  // Sets the Exec value (escaping it for the file). A file without a [Desktop Entry] group gets
  // one at its top, with Type=Application and the given Name and Comment.
  void set_exec(std::string_view exec, const AutostartNames& names);

  // Undoes the desktop's "turned off": Hidden becomes false and X-GNOME-Autostart-enabled true
  // where the file has them.
  void turn_on();

 private:
  std::vector<std::string> lines_;
};

// The file's entry; none when the file does not exist.
[[nodiscard]] core::Result<std::optional<AutostartFile>> read_autostart(
    const std::filesystem::path& file);

// Writes the file atomically (a reader sees the old or the new content), creating the autostart
// folder when missing.
[[nodiscard]] core::Status write_autostart(const std::filesystem::path& file,
                                           const AutostartFile& entry);

// Deletes the file; a file that does not exist is not an error.
[[nodiscard]] core::Status remove_autostart(const std::filesystem::path& file);

}  // namespace talvick::platform
