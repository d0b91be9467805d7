/*
 * Installs, lists and removes the manifest through which Chrome and related browsers find this
 * program's native messaging host. chrome_host_locations works out the folders and manifest paths
 * under the user's config folder, and the other functions take that result. Installing and listing
 * touch only browser folders that exist, while removal goes through every manifest path, under
 * both the current and the earlier host name.
 */
#include "platform/native_messaging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files.h"
#include "core/paths.h"

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

// Chrome's and Chromium's first; then the other vendors whose Linux builds read the same
// manifest format from their own settings folder.
constexpr const char* kBrowserFolders[] = {
    "google-chrome",        "chromium",        "google-chrome-beta", "google-chrome-unstable",
    "BraveSoftware/Brave-Browser", "microsoft-edge", "vivaldi",
};

std::string host_file(std::string_view host) { return std::string(host) + ".json"; }

// stat follows links, so a settings folder that is a link to a folder counts too.
bool is_dir(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<ChromeHostLocations> chrome_host_locations() {
  auto config = core::xdg_home(core::XdgBase::Config);
  if (!config) return std::nullopt;
  ChromeHostLocations locations;
  // Each browser adds one folder and two manifest paths, so the seven names above give 14
  // manifests.
  for (const char* browser : kBrowserFolders) {
    locations.browser_folders.push_back(*config / browser);
    for (std::string_view host : {kChromeHostName, kEarlierChromeHostName})
      locations.manifests.push_back(*config / browser / "NativeMessagingHosts" / host_file(host));
  }
  return locations;
}

fs::path chrome_host_manifest_path(const fs::path& folder) {
  return folder / "NativeMessagingHosts" / host_file(kChromeHostName);
}

std::vector<fs::path> present_browser_folders(const ChromeHostLocations& locations) {
  std::vector<fs::path> out;
  for (const auto& f : locations.browser_folders)
    if (is_dir(f)) out.push_back(f);
  return out;
}

// Stops at the first failure and leaves the manifests already written in place; calling it again
// simply rewrites them. The earlier host's manifest is removed only once the new one is written,
// so a failed write doesn't leave a browser with neither.
core::Status register_chrome_host(const ChromeHostLocations& locations,
                                  std::string_view manifest_text) {
  auto folders = present_browser_folders(locations);
  if (folders.empty())
    return core::fail(core::ErrorKind::NotFound,
                      "Chrome's settings folder wasn't found. Open Chrome once, then try again.");
  for (const auto& folder : folders) {
    const fs::path hosts = folder / "NativeMessagingHosts";
    if (auto made = core::ensure_dir(hosts, fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
        !made)
      return core::fail(core::ErrorKind::Io,
                        "can't create " + hosts.string() + ": " + made.error().message);
    const fs::path manifest = chrome_host_manifest_path(folder);
    // Written atomically so that a browser starting meanwhile reads either the old manifest or the
    // new one, not half of it.
    if (auto written = core::write_file_atomic(
            manifest, manifest_text,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
        !written)
      return core::fail(core::ErrorKind::Io,
                        "can't write " + manifest.string() + ": " + written.error().message);
    (void)::unlink((hosts / host_file(kEarlierChromeHostName)).c_str());
  }
  return {};
}

// A manifest that exists but can't be read is still returned, with no text, so the caller can tell
// it from one that isn't installed.
std::vector<InstalledManifest> installed_chrome_hosts(const ChromeHostLocations& locations) {
  std::vector<InstalledManifest> out;
  for (const auto& folder : present_browser_folders(locations)) {
    const fs::path manifest = chrome_host_manifest_path(folder);
    auto text = core::read_file(manifest);
    if (!text && text.error().kind == core::ErrorKind::NotFound) continue;
    out.push_back({manifest, text ? std::optional<std::string>(std::move(*text)) : std::nullopt});
  }
  return out;
}

// Manifests that are already gone count as removed, so a second call succeeds. Any other error
// ends the loop, leaving the later manifests untouched.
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
