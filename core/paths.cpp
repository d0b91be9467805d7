/*
 * Works out the program's folders from environment variables, with fixed defaults behind them.
 * Single-folder lookups go through env_path, which treats an empty value as unset; the XDG ones
 * also drop values that are not absolute. The base functions put the Windows variables first, and
 * under() adds the program's own folder name. A missing base travels through as nullopt. Nothing
 * is cached or created on disk, so a changed environment shows in the next call.
 */
#include "core/paths.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace talvick::core {

namespace {

constexpr const char* kAppFolder = "app.talvick";

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  auto p = env_path(name);
  if (!p || !p->is_absolute()) return std::nullopt;
  return p;
}

// Passes a missing base on, so that callers get nullopt and not a bare relative "app.talvick".
std::optional<std::filesystem::path> under(std::optional<std::filesystem::path> base) {
  if (!base) return std::nullopt;
  return *base / kAppFolder;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return env_path("HOME"); }

std::optional<std::filesystem::path> xdg_home(XdgBase base) {
  const char* variable = "XDG_DATA_HOME";
  std::filesystem::path fallback = ".local/share";
  switch (base) {
    case XdgBase::Data:
      break;
    case XdgBase::Config:
      variable = "XDG_CONFIG_HOME";
      fallback = ".config";
      break;
    case XdgBase::State:
      variable = "XDG_STATE_HOME";
      fallback = ".local/state";
      break;
  }
  // With HOME=/h and XDG_DATA_HOME=x/data, the relative value is dropped here and the next line
  // gives /h/.local/share.
  if (auto p = absolute_env_path(variable)) return p;
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_runtime_dir() {
  return absolute_env_path("XDG_RUNTIME_DIR");
}

std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> out;
  const char* env = std::getenv("XDG_DATA_DIRS");
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  std::string_view dirs = env ? env : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::filesystem::path dir(std::string(dirs.substr(0, colon)));
    if (dir.is_absolute()) out.push_back(std::move(dir));
    // The last entry has no colon after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // Tested after the filtering, so a list such as "rel:also/rel" gets the defaults just as an
  // unset variable does.
  if (out.empty()) out = {"/usr/local/share", "/usr/share"};
  return out;
}

std::optional<std::filesystem::path> data_base() {
  if (auto p = env_path("APPDATA")) return p;
  return xdg_home(XdgBase::Data);
}

std::optional<std::filesystem::path> config_base() {
  if (auto p = env_path("APPDATA")) return p;
  return xdg_home(XdgBase::Config);
}

std::optional<std::filesystem::path> local_base() {
  if (auto p = env_path("LOCALAPPDATA")) return p;
  return xdg_home(XdgBase::State);
}

std::optional<std::filesystem::path> app_data_dir() { return under(data_base()); }
std::optional<std::filesystem::path> app_config_dir() { return under(config_base()); }
std::optional<std::filesystem::path> local_data_dir() { return under(local_base()); }

std::filesystem::path temp_dir() {
  if (auto p = env_path("TMPDIR")) return *p;
  return "/tmp";
}

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  // The error_code overload reports a failure, such as no /proc, through ec instead of throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> program_dir() {
  auto p = program_path();
  if (!p) return std::nullopt;
  return p->parent_path();
}

}  // namespace talvick::core
