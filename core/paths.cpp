#include "core/paths.h"

#include <cstdlib>
#include <system_error>

namespace talvick::core {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return env_path("HOME"); }

std::optional<std::filesystem::path> app_data_dir() {
  if (auto p = env_path("APPDATA")) return *p / "app.talvick";
  if (auto p = env_path("XDG_DATA_HOME")) return *p / "app.talvick";
  if (auto h = home_dir()) return *h / ".local" / "share" / "app.talvick";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_config_dir() {
  if (auto p = env_path("APPDATA")) return *p / "app.talvick";
  if (auto p = env_path("XDG_CONFIG_HOME")) return *p / "app.talvick";
  if (auto h = home_dir()) return *h / ".config" / "app.talvick";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_data_dir() {
  if (auto p = env_path("LOCALAPPDATA")) return *p / "app.talvick";
  if (auto p = env_path("XDG_STATE_HOME")) return *p / "app.talvick";
  if (auto h = home_dir()) return *h / ".local" / "state" / "app.talvick";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  if (auto p = env_path("TMPDIR")) return *p;
  return "/tmp";
}

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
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
