// The web subsystem as the application starts it: one fetch state for every step and command,
// its credential lookup on the pipelines store and the keychain, and the host's web-fetch slot.
#pragma once

#include <memory>

#include "core/runtime.h"
#include "pipelines/engine/pipelines_state.h"
#include "platform/secret_store.h"
#include "core/guarded.h"
#include "pipelines/web/discovery.h"
#include "pipelines/web/feeds.h"
#include "pipelines/web/fetch.h"

namespace talvick::pipelines::web {

struct WebServices {
  std::shared_ptr<WebFetchState> fetch;
  std::shared_ptr<platform::SecretStore> keychain;  // none: no keychain on this computer
  std::shared_ptr<store::SharedStore> store;
  // The last finished site discovery, kept for its explanation.
  core::Guarded<std::optional<SiteDiscovery>> last_discovery{"last discovery"};
};

// Builds the fetch state over the core HTTP client and, when the pipelines have a host, fills
// its web-fetch slot.
[[nodiscard]] std::shared_ptr<WebServices> start_web_services(
    core::Runtime& runtime, engine::Pipelines& pipelines,
    std::shared_ptr<platform::SecretStore> keychain,
    PublicTest is_public = static_cast<PublicTest>(&is_public_address));

// The feed store (preferences in feed-windows.json of `data_folder`), the feed windows of `app`,
// the host's feeds slot, and the pruning that follows every pipeline change.
[[nodiscard]] std::shared_ptr<FeedWindows> start_feed_windows(
    shell::App* app, engine::Pipelines& pipelines, std::optional<std::filesystem::path> data_folder);

}  // namespace talvick::pipelines::web
