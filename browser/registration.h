// The native-messaging host's registration as the browser commands and the uninstall clean-up
// see it: the manifest this program writes, the state of the registration, and the extension's
// files beside the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "platform/native_messaging.h"

namespace talvick::browser {

struct HostState {
  enum class Kind { Unsupported, ChromeMissing, NotInstalled, Installed, OtherCopy };
  Kind kind = Kind::Unsupported;
  std::string path;  // OtherCopy: the program the manifest names (empty when it names none)
  friend bool operator==(const HostState&, const HostState&) = default;
};

// {"state": "unsupported" | "chromeMissing" | "notInstalled" | "installed" | "otherCopy"},
// with "path" for "otherCopy".
[[nodiscard]] core::OrderedJson host_state_json(const HostState& state);

// The manifest text: pretty-printed with two spaces, keys in ascending order, no final line
// break; "allowed_origins" names the one accepted extension, "path" the program.
[[nodiscard]] std::string chrome_host_manifest(const std::filesystem::path& program);

// "installed" when a present browser holds exactly this program's manifest and none holds
// another; "otherCopy" when one holds a manifest that differs in any byte; else "notInstalled",
// or "chromeMissing" when no browser folder exists; "unsupported" without locations or program.
[[nodiscard]] HostState chrome_host_status(
    const std::optional<platform::ChromeHostLocations>& locations,
    const std::optional<std::filesystem::path>& program);

// The folder "browser-extension/chrome" in the resource folder, when its manifest.json exists.
[[nodiscard]] std::optional<std::filesystem::path> extension_folder(
    const std::optional<std::filesystem::path>& resource_folder);

}  // namespace talvick::browser
