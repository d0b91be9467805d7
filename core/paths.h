// Where the program keeps its files.
//
// Every XDG base-directory variable of the program is read here, by one rule: a value that is
// not an absolute path is ignored, as the XDG base-directory rules have it, and the folder
// under $HOME is used instead; without an absolute base there is no folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace talvick::core {

// The XDG user folders.
enum class XdgBase {
  Data,    // $XDG_DATA_HOME, else ~/.local/share
  Config,  // $XDG_CONFIG_HOME, else ~/.config
  State,   // $XDG_STATE_HOME, else ~/.local/state
};

// The user folder of `base`; none when the variable is not absolute and HOME is not set.
[[nodiscard]] std::optional<std::filesystem::path> xdg_home(XdgBase base);

// $XDG_RUNTIME_DIR when it is an absolute path (it has no default).
[[nodiscard]] std::optional<std::filesystem::path> xdg_runtime_dir();

// The system data folders of $XDG_DATA_DIRS in order, relative entries left out; the default
// /usr/local/share and /usr/share when the variable is unset, empty or holds no absolute entry.
[[nodiscard]] std::vector<std::filesystem::path> xdg_data_dirs();

// The bases the program's folders are made under (the folders are <base>/app.talvick; the
// earlier product's were <base>/com.orvane.app):
// data: $APPDATA when set, else the XDG data folder;
// config: $APPDATA when set, else the XDG configuration folder;
// local: $LOCALAPPDATA when set, else the XDG state folder.
[[nodiscard]] std::optional<std::filesystem::path> data_base();
[[nodiscard]] std::optional<std::filesystem::path> config_base();
[[nodiscard]] std::optional<std::filesystem::path> local_base();

// The application data folder (settings files, databases): <data base>/app.talvick.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();

// The configuration folder (settings.json): <config base>/app.talvick.
[[nodiscard]] std::optional<std::filesystem::path> app_config_dir();

// The local data folder (pipe-channel tokens, logs): <local base>/app.talvick.
[[nodiscard]] std::optional<std::filesystem::path> local_data_dir();

// The user's home folder ($HOME), if set.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// The temporary folder: $TMPDIR, else /tmp.
[[nodiscard]] std::filesystem::path temp_dir();

// The folder of the running program file (resources lie beside it).
[[nodiscard]] std::optional<std::filesystem::path> program_dir();

// The full path of the running program file.
[[nodiscard]] std::optional<std::filesystem::path> program_path();

}  // namespace talvick::core
