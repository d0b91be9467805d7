#include "platform/native_messaging.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "core/files.h"
#include "core/paths.h"

namespace talvick::platform {

std::optional<ChromeHostLocations> chrome_host_locations() {
  auto config = core::xdg_home(core::XdgBase::Config);
  if (!config) return std::nullopt;
  ChromeHostLocations locations;
  for (const char* browser : {"google-chrome", "chromium"}) {
    for (std::string_view host : {kChromeHostName, kEarlierChromeHostName})
      locations.manifests.push_back(*config / browser / "NativeMessagingHosts" /
                                    (std::string(host) + ".json"));
  }
  return locations;
}

core::Status unregister_chrome_host(const ChromeHostLocations& locations) {
  for (const auto& manifest : locations.manifests) {
    // unlink, not a recursive remove: a folder in a manifest's place is not ours to delete.
    if (::unlink(manifest.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
      return core::fail(core::ErrorKind::Io,
                        "can't remove the Chrome connection: " + core::errno_text(errno));
  }
  return {};
}

}  // namespace talvick::platform
