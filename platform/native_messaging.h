// The browser bridge's native-messaging registration: Chrome and Chromium find a native host by
// its manifest file in their per-user NativeMessagingHosts folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

// The host names this program registers: its own and the earlier product's.
inline constexpr std::string_view kChromeHostName = "app.talvick.tabs";
inline constexpr std::string_view kEarlierChromeHostName = "com.orvane.tabs";

struct ChromeHostLocations {
  // Every manifest file a registration may have left: each host name's "<name>.json" in
  // <config>/google-chrome/NativeMessagingHosts and <config>/chromium/NativeMessagingHosts.
  std::vector<std::filesystem::path> manifests;
};

// The places of the registration; none without a configuration folder.
[[nodiscard]] std::optional<ChromeHostLocations> chrome_host_locations();

// Deletes the manifest files; a missing one is fine. Another failure stops with
// "can't remove the Chrome connection: {system's text}".
[[nodiscard]] core::Status unregister_chrome_host(const ChromeHostLocations& locations);

}  // namespace talvick::platform
