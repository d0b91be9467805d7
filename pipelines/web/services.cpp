#include "pipelines/web/services.h"

#include "pipelines/web/credentials.h"

namespace talvick::pipelines::web {

std::shared_ptr<WebServices> start_web_services(core::Runtime& runtime, engine::Pipelines& pipelines,
                                                std::shared_ptr<platform::SecretStore> keychain,
                                                PublicTest is_public) {
  auto services = std::make_shared<WebServices>();
  services->keychain = std::move(keychain);
  services->store = pipelines.store;
  services->fetch = std::make_shared<WebFetchState>(
      runtime.executor(), std::make_shared<HttpWebTransport>(runtime.executor(), is_public), is_public);
  if (services->store) {
    std::weak_ptr<WebServices> weak = services;
    services->fetch->set_credential_lookup(
        [weak](const std::string& id) -> std::expected<CredentialWithKey, std::string> {
          auto s = weak.lock();
          if (!s) return std::unexpected(std::string("Talvick is shutting down."));
          return load_web_credential_key(*s->store, s->keychain.get(), id);
        });
  }
  if (pipelines.host) (void)pipelines.host->set_web_fetch(std::make_shared<WebFetcher>(services->fetch));
  return services;
}

}  // namespace talvick::pipelines::web
