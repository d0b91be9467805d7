#include "pipelines/auth/pages.h"

#include <algorithm>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/auth/providers.h"
#include "pipelines/auth/mail_presets.h"

namespace talvick::pipelines::auth {

namespace {

core::Result<std::string> google_setup_page(std::string_view page) {
  const auto& e = *core::endpoints();
  if (page == "projectCreate") return e.google_cloud_console + "/projectcreate";
  if (page == "clientCreate") return e.google_cloud_console + "/auth/clients/create";
  if (page == "gmailApi") return e.google_cloud_console + "/apis/enableflow;apiid=gmail.googleapis.com";
  if (page == "branding") return e.google_developers_console + "/auth/branding";
  if (page == "audience") return e.google_developers_console + "/auth/audience";
  return core::fail(core::ErrorKind::NotFound, "");
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += std::max<std::size_t>(1, core::decode_utf8(text, i).second);
  return n;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

core::Result<std::string> provider_page_address(std::string_view provider_id, std::string_view page,
                                                const std::optional<std::string>& project) {
  auto provider = find_provider(provider_id);
  if (!provider) return core::fail(core::ErrorKind::InvalidInput, "Unknown provider.");
  if (provider->id == "google") {
    if (auto setup = google_setup_page(page)) {
      if (!project) return setup;
      if (project->empty() || project->size() > 20 ||
          !std::all_of(project->begin(), project->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return core::fail(core::ErrorKind::InvalidInput, "Not a Google Cloud project number.");
      return *setup + "?project=" + *project;
    }
  }
  if (project) return core::fail(core::ErrorKind::InvalidInput, "This page doesn't take a project.");
  const auto none = [](const char* text) { return core::fail(core::ErrorKind::NotFound, text); };
  if (page == "keys") {
    if (!provider->aws) return none("This provider has no access keys.");
    return provider->aws->keys_url;
  }
  if (page == "apps") {
    if (!provider->app_tokens) return none("This provider has no apps page.");
    return provider->app_tokens->apps_url;
  }
  if (page == "tokens") {
    if (!provider->token_sign_in) return none("This provider has no personal access tokens.");
    return provider->token_sign_in->create_url;
  }
  if (page == "create") {
    if (provider->app_tokens) return provider->app_tokens->manifest_url;
    if (provider->bot_token) return provider->bot_token->create_url;
    return none("This provider has no app to create.");
  }
  if (page == "console") return provider->console_url;
  if (page == "permissions") return provider->permissions_url;
  if (page.starts_with("password:") && provider->id == "mail") {
    const auto* preset = mail_preset(page.substr(9));
    if (preset && preset->password_url) return std::string(*preset->password_url);
    return none("This provider has no app password page.");
  }
  return core::fail(core::ErrorKind::InvalidInput, "Unknown page.");
}

core::Result<std::string> trello_authorize_address(std::string_view key) {
  const std::string trimmed(core::trim(key));
  const bool all_hex = std::all_of(trimmed.begin(), trimmed.end(), is_hex);
  const auto length_message = [&] {
    const std::size_t n = char_count(trimmed);
    return core::fail(core::ErrorKind::InvalidInput,
                      "A Trello API key is 32 letters and digits (0–9, a–f); this has " +
                          std::to_string(n) + " character" + (n == 1 ? "" : "s") +
                          (all_hex ? "" : ", some of them not 0–9 or a–f") + ".");
  };
  if (all_hex) {
    if (trimmed.size() == 64)
      return core::fail(core::ErrorKind::InvalidInput,
                        "That’s the Secret. Talvick needs the API key: 32 letters and digits, "
                        "shown next to the Secret on the Power-Up’s API key page.");
    if (trimmed.size() != 32) return length_message();
  } else {
    if (trimmed.size() == 32 && std::all_of(trimmed.begin(), trimmed.end(), is_alnum))
      return core::fail(core::ErrorKind::InvalidInput,
                        "That looks like an OAuth 2.0 client ID. Talvick needs the API key: open "
                        "the Power-Up’s API key tab and choose Generate a new API key.");
    return length_message();
  }
  return core::endpoints()->trello_web + "/1/authorize?" +
         core::form_urlencode({{"key", trimmed},
                               {"name", "Talvick"},
                               {"scope", "read,write,account"},
                               {"expiration", "never"},
                               {"response_type", "token"}});
}

}  // namespace talvick::pipelines::auth
