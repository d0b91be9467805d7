// The browser bridge's native-messaging registration: Chrome, Chromium and the other browsers
// built on Chromium find a native host by its manifest file in their per-user
// NativeMessagingHosts folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

// The host names this program registers: its own and the earlier product's.
inline constexpr std::string_view kChromeHostName = "app.talvick.tabs";
inline constexpr std::string_view kEarlierChromeHostName = "com.orvane.tabs";

struct ChromeHostLocations {
  // The settings folders of the Chromium-family browsers known on this system, whether or not
  // they exist: <config>/google-chrome, <config>/chromium, then the other vendors'. A browser
  // that has run for this user has its folder.
  std::vector<std::filesystem::path> browser_folders;
  // Every manifest file a registration may have left: each host name's "<name>.json" in each
  // browser folder's NativeMessagingHosts, in the folders' order.
  std::vector<std::filesystem::path> manifests;
};

// The places of the registration; none without a configuration folder.
[[nodiscard]] std::optional<ChromeHostLocations> chrome_host_locations();

// <folder>/NativeMessagingHosts/app.talvick.tabs.json
[[nodiscard]] std::filesystem::path chrome_host_manifest_path(const std::filesystem::path& folder);

// The browser folders that exist.
[[nodiscard]] std::vector<std::filesystem::path> present_browser_folders(
    const ChromeHostLocations& locations);

// Writes the manifest text into every present browser folder (through a ".tmp" file renamed
// over it), then removes the earlier product's manifest there. Failures:
// "Chrome's settings folder wasn't found. Open Chrome once, then try again." (no browser folder),
// "can't create {folder}: {system's text}", "can't write {file}: {system's text}".
[[nodiscard]] core::Status register_chrome_host(const ChromeHostLocations& locations,
                                                std::string_view manifest_text);

// The manifest text of each present browser folder that holds this program's host name; none
// for a folder where it can't be read.
struct InstalledManifest {
  std::filesystem::path file;
  std::optional<std::string> text;
};
[[nodiscard]] std::vector<InstalledManifest> installed_chrome_hosts(
    const ChromeHostLocations& locations);

// Deletes the manifest files; a missing one is fine. Another failure stops with
// "can't remove the Chrome connection: {system's text}".
[[nodiscard]] core::Status unregister_chrome_host(const ChromeHostLocations& locations);

}  // namespace talvick::platform
