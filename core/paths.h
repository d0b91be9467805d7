// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace talvick::core {

// The application data folder (settings files, databases): $APPDATA/app.talvick when APPDATA is
// set, else $XDG_DATA_HOME/app.talvick, else ~/.local/share/app.talvick. None without a home.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir();

// The configuration folder (settings.json): $APPDATA/app.talvick when APPDATA is set, else
// $XDG_CONFIG_HOME/app.talvick, else ~/.config/app.talvick. None without a home.
[[nodiscard]] std::optional<std::filesystem::path> app_config_dir();

// The local data folder (pipe-channel tokens, logs): $LOCALAPPDATA/app.talvick when set, else
// $XDG_STATE_HOME/app.talvick, else ~/.local/state/app.talvick. None without a home.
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
