/*
 * Describes the host's registration with the browsers and reports how it stands. Everything rests
 * on one exact text: chrome_host_manifest() builds it, and chrome_host_status() compares what the
 * browsers hold with it byte for byte. The resulting state becomes JSON through host_state_json();
 * extension_folder() is independent of this and only looks for the extension's files.
 */
#include "browser/registration.h"

#include <system_error>

#include "browser/messages.h"

namespace talvick::browser {

namespace fs = std::filesystem;

core::OrderedJson host_state_json(const HostState& state) {
  core::OrderedJson o = core::OrderedJson::object();
  switch (state.kind) {
    case HostState::Kind::Unsupported: o["state"] = "unsupported"; break;
    case HostState::Kind::ChromeMissing: o["state"] = "chromeMissing"; break;
    case HostState::Kind::NotInstalled: o["state"] = "notInstalled"; break;
    case HostState::Kind::Installed: o["state"] = "installed"; break;
    case HostState::Kind::OtherCopy:
      o["state"] = "otherCopy";
      o["path"] = state.path;
      break;
  }
  return o;
}

// A change to this text, even in the description, makes manifests written earlier count as
// OtherCopy.
std::string chrome_host_manifest(const fs::path& program) {
  core::Json o = core::Json::object();
  o["allowed_origins"] = core::Json::array({"chrome-extension://" + std::string(kExtensionId) + "/"});
  o["description"] = "Talvick: shows your Chrome tabs in Talvick. Tab data stays on this computer.";
  o["name"] = std::string(platform::kChromeHostName);
  o["path"] = program.string();
  o["type"] = "stdio";
  return core::to_pretty_json_text(o);
}

HostState chrome_host_status(const std::optional<platform::ChromeHostLocations>& locations,
                             const std::optional<fs::path>& program) {
  if (!locations || !program) return {};
  const std::string expected = chrome_host_manifest(*program);
  bool ours = false;
  for (const auto& installed : platform::installed_chrome_hosts(*locations)) {
    // A match is only remembered, because a later browser may hold a different manifest, and that
    // one decides the result.
    if (installed.text && *installed.text == expected) {
      ours = true;
      continue;
    }
    // The name stays empty when the manifest has no text, isn't a JSON object or has no textual
    // "path"; the state is OtherCopy all the same.
    std::string named;
    if (installed.text) {
      auto parsed = core::parse_json<core::Json>(*installed.text);
      if (parsed && parsed->is_object()) {
        auto it = parsed->find("path");
        if (it != parsed->end() && it->is_string()) named = it->get<std::string>();
      }
    }
    return {HostState::Kind::OtherCopy, std::move(named)};
  }
  if (ours) return {HostState::Kind::Installed, {}};
  if (platform::present_browser_folders(*locations).empty()) return {HostState::Kind::ChromeMissing, {}};
  return {HostState::Kind::NotInstalled, {}};
}

std::optional<fs::path> extension_folder(const std::optional<fs::path>& resource_folder) {
  if (!resource_folder) return std::nullopt;
  fs::path folder = *resource_folder / "browser-extension" / "chrome";
  std::error_code ec;
  // With `ec`, a file system error counts as a missing file instead of throwing.
  if (!fs::is_regular_file(folder / "manifest.json", ec)) return std::nullopt;
  return folder;
}

}  // namespace talvick::browser
