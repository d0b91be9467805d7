// The cloud section of the Ask settings: the status it shows, storing and removing a provider's API key, the chosen
// provider and model, the Google Cloud project, the providers' key pages, and the browser
// sign-ins (start, cancel, sign out).
#pragma once

#include <memory>

#include "ai/cloud_credentials.h"
#include "app/dispatch.h"
#include "core/runtime.h"
#include "core/time.h"
#include "platform/secret_store.h"
#include "shell/app.h"

namespace talvick::app {

// The cloud keys' and sign-ins' state: the keychain, an HTTP client of their own (10 s to
// connect, no redirects), the Google client the Google accounts use, the application's opener,
// and "cloud_signin" events to every window. `app` and `runtime` must outlive it.
[[nodiscard]] std::shared_ptr<ai::CloudAuth> make_cloud_auth(
    shell::App& app, core::Runtime& runtime, std::shared_ptr<platform::SecretStore> keychain,
    core::Clock& clock);

// A provider argument: its name, or an object whose one key is the name.
[[nodiscard]] core::Result<ai::CloudProvider> parse_provider_arg(const core::JsonIn& in);

[[nodiscard]] Answer cloud_status(Invocation& in);
[[nodiscard]] Answer cloud_set_key(Invocation& in);
[[nodiscard]] Answer cloud_set_settings(Invocation& in);
[[nodiscard]] Answer cloud_set_google_project(Invocation& in);
[[nodiscard]] Answer cloud_open_keys_page(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> cloud_sign_in(Invocation& in);
[[nodiscard]] Answer cloud_cancel_sign_in(Invocation& in);
[[nodiscard]] Answer cloud_sign_out(Invocation& in);

}  // namespace talvick::app
