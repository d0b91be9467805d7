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
// own server, key, program file and times (and their CA in the endpoints table).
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

// The server of the endpoints table ({talvick_updates}/updates/latest.json; the build's unless
// replaced in-process) and the key in force; the running program's file (read now, at start)
// and `args` after its name.
[[nodiscard]] UpdateConfig built_in_update_config(const std::vector<std::string>& args);

// The arguments the program was started with (after its name), as main() got them: a restart
// into an update passes these on, whatever start-up took out of them (the end-to-end build's
// test file). Without them the restart passes the arguments setup was given.
void note_program_arguments(std::vector<std::string> args);

// Replaces the update loop's first turn and later turns (both in ms) for the rest of the run:
// tests and the end-to-end build, which can't wait two minutes for a first check.
void set_update_loop_times(core::Millis first_turn_ms, core::Millis turn_ms);

// Why this configuration can't check for updates: no server, or the placeholder key; none when
// it can.
[[nodiscard]] std::optional<std::string> updates_unavailable(const UpdateConfig& config);

}  // namespace talvick::app
