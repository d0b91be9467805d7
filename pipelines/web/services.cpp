/*
 * Wires web fetching and feeds into the application at start-up. One function builds the shared
 * fetch state and hands it to the pipeline host and the steps; the other joins the feed store, its
 * windows and a hook on workflow changes. Store and host may be absent, and the wiring that needs
 * them is then skipped.
 */
#include "pipelines/web/services.h"

#include "pipelines/service/service.h"
#include "pipelines/web/credentials.h"

namespace talvick::pipelines::web {

std::shared_ptr<WebServices> start_web_services(core::Runtime& runtime, engine::Pipelines& pipelines,
                                                std::shared_ptr<platform::SecretStore> keychain,
                                                PublicTest is_public) {
  auto services = std::make_shared<WebServices>();
  services->keychain = std::move(keychain);
  services->store = pipelines.store;
  services->fetch = std::make_shared<WebFetchState>(
      runtime.executor(), std::make_shared<HttpWebTransport>(runtime, is_public), is_public);
  // Captures the runtime by reference, so the runtime must outlive any use of this callback.
  services->fetch->run_blocking = [&runtime](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); };
  if (services->store) {
    // The services own the fetch state, which keeps this lookup; a strong pointer here would close
    // a cycle and neither would be freed.
    std::weak_ptr<WebServices> weak = services;
    services->fetch->set_credential_lookup(
        [weak](const std::string& id) -> std::expected<CredentialWithKey, std::string> {
          auto s = weak.lock();
          if (!s) return std::unexpected(std::string("Talvick is shutting down."));
          return load_web_credential_key(*s->store, s->keychain.get(), id);
        });
  }
  if (pipelines.host) (void)pipelines.host->set_web_fetch(std::make_shared<WebFetcher>(services->fetch));
  set_step_fetch_state(services->fetch);
  return services;
}

std::shared_ptr<FeedWindows> start_feed_windows(shell::App* app, engine::Pipelines& pipelines,
                                                std::optional<std::filesystem::path> data_folder) {
  std::optional<std::filesystem::path> prefs_file;
  if (data_folder) prefs_file = *data_folder / "feed-windows.json";
  auto feeds = std::make_shared<FeedStore>(prefs_file);
  auto windows = std::make_shared<FeedWindows>(app, feeds);
  if (pipelines.store) {
    // When the lock isn't obtained, labelling is skipped and start-up goes on.
    if (auto lock = store::try_lock_open_store(*pipelines.store)) feeds->ensure_feed_labels(*(*lock)->db);
  }
  if (pipelines.host) (void)pipelines.host->set_feeds(std::make_shared<FeedsHost>(feeds, windows));
  // The registered hook outlives this call, so it holds the windows weakly and does nothing once
  // they are gone.
  std::weak_ptr<FeedWindows> weak = windows;
  service::set_feed_reconciliation([weak](const core::Result<std::vector<store::Workflow>>& workflows) {
    if (auto w = weak.lock()) refresh_feeds(*w, workflows);
  });
  return windows;
}

}  // namespace talvick::pipelines::web
