// The settings of the update flow: the update server and signing key of this build, and the
// program file an install replaces. Tests give their own server, key, CA, program and times.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/update_fetch.h"
#include "core/time.h"

namespace talvick::app {

// What a check and an install work with: fixed by the build for the program; tests set their
// own server, key, CA, program file and times.
struct UpdateConfig {
  std::optional<std::string> endpoint;  // the manifest's https address; none: no update server
  std::string public_key;               // base64 of a minisign public-key file
  UpdateFetchOptions fetch;
  core::Millis first_turn_ms = 120'000;
  core::Millis turn_ms = 3'600'000;
  // The program file an install replaces and the arguments it restarts with (args[0] first).
  std::optional<std::filesystem::path> program;
  std::vector<std::string> program_args;
};

// The build's server (https://{TALVICK_UPDATE_HOST}/updates/latest.json) and key; the running
// program's file (read now, at start) and `args` after its name.
[[nodiscard]] UpdateConfig built_in_update_config(const std::vector<std::string>& args);

// Why this configuration can't check for updates: no server, or the placeholder key; none when
// it can.
[[nodiscard]] std::optional<std::string> updates_unavailable(const UpdateConfig& config);

}  // namespace talvick::app
