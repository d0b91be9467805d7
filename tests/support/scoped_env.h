// Environment variables set for the length of a test, and the earlier values put back after it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace talvick::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets one variable at once.
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // Sets the variable, or removes it for none; the first call for a name keeps its earlier value.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A home folder of the test's own: HOME and the XDG data, config and state folders inside it, and
// no APPDATA or LOCALAPPDATA, so that the program's folders lie under it.
inline void use_home(ScopedEnv& env, const std::filesystem::path& home) {
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", (home / ".local" / "share").string());
  env.set("XDG_CONFIG_HOME", (home / ".config").string());
  env.set("XDG_STATE_HOME", (home / ".local" / "state").string());
  env.set("APPDATA", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
}

// The computer's time zone ($TZ) for the length of a test.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) : env_("TZ", zone) {}

 private:
  ScopedEnv env_;
};

}  // namespace talvick::test
