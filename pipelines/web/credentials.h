// Saved web credentials: the checks of a new or edited one, its row and keychain entry, its JSON
// for the user interface, and the lookup the web fetch uses to turn an id into the record and key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "platform/secret_store.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"
#include "pipelines/web/fetch.h"

namespace talvick::pipelines::web {

// What the user typed in the credential form.
struct NewCredential {
  std::string label;
  std::string url;
  store::WebCredentialKind kind = store::WebCredentialKind::Bearer;
  std::string name;
  std::string username;
  std::string secret;
};

// The form's JSON: "label", "url" and "kind" required; "name", "username", "secret" optional.
[[nodiscard]] core::Result<NewCredential> read_new_credential(const core::Json& json);

// The keychain entry of a credential's key.
[[nodiscard]] std::string web_credential_entry(std::string_view id);

[[nodiscard]] core::OrderedJson web_credential_json(const store::WebCredential& credential);

// Checks the input, keeps the key in the keychain and writes the row.
[[nodiscard]] core::Result<store::WebCredential> save_web_credential(
    store::SharedStore& store, platform::SecretStore* keychain, const std::optional<std::string>& id,
    const NewCredential& input, std::uint64_t now_ms);

// Deletes the keychain entry, then the row; an unknown id is not an error.
[[nodiscard]] core::Status remove_web_credential(store::SharedStore& store,
                                                 platform::SecretStore* keychain,
                                                 const std::string& id);

// The record and key of a credential, or the sentence for the user.
[[nodiscard]] std::expected<CredentialWithKey, std::string> load_web_credential_key(
    store::SharedStore& store, platform::SecretStore* keychain, const std::string& id);

}  // namespace talvick::pipelines::web
