/*
 * Turns a filled-in credential form into a stored record and a separately kept key, and brings the
 * two together again for a fetch. The row in the pipelines database holds everything but the key;
 * the key sits in the keychain under an entry name derived from the row's id. Saving runs the
 * input checks first, then writes the key, then the row, and undoes the key if the row fails.
 * Removing also starts with the key. The id therefore has to stay the same for the life of a
 * credential.
 */
#include "pipelines/web/credentials.h"

#include <algorithm>
#include <array>

#include "core/random.h"
#include "core/text.h"
#include "pipelines/web/address.h"
#include "pipelines/web/ascii.h"

namespace talvick::pipelines::web {
namespace {

using store::WebCredential;
using store::WebCredentialKind;

constexpr std::string_view kRemoved = "That web credential was removed. Choose another.";
constexpr std::string_view kNoKeychain = "The keyring isn't available on this computer.";

// Reads the whole list and scans it. A failed result means the store couldn't be read, while an
// empty optional inside a good result means that no row has this id, so callers test both levels.
core::Result<std::optional<WebCredential>> find_credential(store::SharedStore& store,
                                                           const std::string& id) {
  auto list = TRY(store::list_web_credentials(store));
  for (auto& c : list) {
    if (c.id == id) return std::optional<WebCredential>(std::move(c));
  }
  return std::optional<WebCredential>();
}

// Letters, digits and the punctuation HTTP allows in a token. The cast matters because
// std::isalnum is undefined for negative char values, which bytes above 0x7f can be.
bool is_header_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Accepts localhost, ::1 and any IPv4 literal in 127.x.x.x. The literal test keeps out a name such
// as 127.example.com, whose first label is also "127". Names under localhost, such as a.localhost,
// don't count.
bool is_this_computer(const core::Url& url) {
  std::string host = url.host_name();
  if (ascii_lower(host) == "localhost") return true;
  if (host == "::1") return true;
  const auto dot = host.find('.');
  return is_ip_literal(host) && dot != std::string::npos && host.substr(0, dot) == "127";
}

core::Status store_web_credential(store::SharedStore& store, const WebCredential& c) {
  auto lock = TRY(store::lock_open_store(store, store::Unavailable::Plain));
  // There is no column list, so the eight values must follow the table's column order. An edit
  // reuses its id, so REPLACE swaps the old row for the new one.
  auto st = TRY(lock->db->prepare(
      "INSERT OR REPLACE INTO web_credentials VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  TRY(st.bind_all(c.id, c.label, c.origin, std::string(store::web_credential_kind_name(c.kind)),
                  c.name, c.username, store::to_db_time(c.created_at), store::to_db_time(c.updated_at)));
  TRY(st.run());
  return {};
}

// The bare unexpected converts to any Result, whatever its value type.
std::unexpected<core::Error> invalid(std::string_view message) {
  return core::fail(core::ErrorKind::InvalidInput, std::string(message));
}

}  // namespace

// Judges only the shape of the JSON: fields, types and the kind's spelling. Whether the values
// make sense is left to save_web_credential.
core::Result<NewCredential> read_new_credential(const core::Json& json) {
  if (!json.is_object()) return core::fail(core::ErrorKind::InvalidInput, "expected an object");
  // A missing field and a null one are treated alike: an error if required, an empty string if
  // not. A value of another type is an error even for an optional field.
  auto text = [&](const char* key, bool required) -> core::Result<std::string> {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
      if (required) return core::fail(core::ErrorKind::InvalidInput, std::string("missing field `") + key + "`");
      return std::string();
    }
    if (!it->is_string()) {
      return core::fail(core::ErrorKind::InvalidInput,
                        std::string("invalid type: expected a string for `") + key + "`");
    }
    return it->get<std::string>();
  };
  NewCredential out;
  // The key must be present but may hold an empty string; saving then takes the label from the
  // host.
  out.label = TRY(text("label", true));
  out.url = TRY(text("url", true));
  const std::string kind = TRY(text("kind", true));
  static constexpr std::array<std::pair<std::string_view, WebCredentialKind>, 4> kKinds = {
      {{"bearer", WebCredentialKind::Bearer},
       {"header", WebCredentialKind::Header},
       {"query", WebCredentialKind::Query},
       {"basic", WebCredentialKind::Basic}}};
  auto found = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.first == kind; });
  if (found == kKinds.end()) {
    return core::fail(core::ErrorKind::InvalidInput,
                      "unknown variant `" + kind + "`, expected one of `bearer`, `header`, `query`, `basic`");
  }
  out.kind = found->second;
  out.name = TRY(text("name", false));
  out.username = TRY(text("username", false));
  out.secret = TRY(text("secret", false));
  return out;
}

// Saving, loading and removing all build the entry name here; a change to the format would cut
// existing rows off from their keys.
std::string web_credential_entry(std::string_view id) {
  return "web-credential-" + std::string(core::trim(id));
}

// The fields keep the order in which they are set here. The record carries no key, so none can
// appear in the output.
core::OrderedJson web_credential_json(const WebCredential& c) {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = c.id;
  out["label"] = c.label;
  out["origin"] = c.origin;
  out["kind"] = std::string(store::web_credential_kind_name(c.kind));
  out["name"] = c.name;
  out["username"] = c.username;
  out["createdAt"] = c.created_at;
  out["updatedAt"] = c.updated_at;
  return out;
}

core::Result<WebCredential> save_web_credential(store::SharedStore& store,
                                                platform::SecretStore* keychain,
                                                const std::optional<std::string>& id,
                                                const NewCredential& input, std::uint64_t now_ms) {
  auto url = TRY(validate_web_url(input.url));
  auto origin = origin_text(url);
  if (!origin) return invalid("Only http and https addresses can have credentials.");
  if (url.scheme == "http" && !is_this_computer(url)) {
    return invalid("Keys are only sent over https (or to this computer), so nobody on the way can read them.");
  }
  std::string name(core::trim(input.name));
  switch (input.kind) {
    case WebCredentialKind::Header: {
      if (name.empty()) return invalid("Enter the header's name, such as X-API-Key.");
      // The empty name is handled first because all_of is true for an empty range.
      if (!std::all_of(name.begin(), name.end(), is_header_token_char)) {
        return invalid("\"" + name + "\" can't be a header name.");
      }
      // Entries must be lower case, since they are compared with the lower-cased name.
      // Authorization isn't listed, so a header credential may set it.
      static constexpr std::string_view kForbidden[] = {
          "te", "host", "cookie", "upgrade", "connection", "user-agent", "content-type",
          "content-length", "transfer-encoding"};
      const std::string lower = ascii_lower(name);
      if (std::find(std::begin(kForbidden), std::end(kForbidden), lower) != std::end(kForbidden)) {
        return invalid("A credential can't set the " + name + " header.");
      }
      break;
    }
    case WebCredentialKind::Query:
      // A space, "#", "&" or "=" would end or split the name inside a query string. The limit
      // counts bytes: 100 pass, 101 don't.
      if (name.empty() || name.size() > 100 || name.find_first_of(" #&=") != std::string::npos) {
        return invalid("Enter the query parameter's name, such as api_key.");
      }
      break;
    case WebCredentialKind::Bearer:
    case WebCredentialKind::Basic:
      // These kinds use no name, so a leftover one from the form is dropped rather than refused.
      name.clear();
      break;
  }
  std::string username(core::trim(input.username));
  if (input.kind == WebCredentialKind::Basic) {
    // Basic authentication joins username and password with a colon, so one inside the username
    // would move the split.
    if (username.empty() || username.find(':') != std::string::npos) {
      return invalid("Enter the username (without a colon).");
    }
  } else {
    username.clear();
  }
  // Tested before trimming, so a key with a trailing line break is refused rather than tidied. The
  // length below is also that of the untrimmed text.
  if (input.secret.find_first_of("\r\n") != std::string::npos) return invalid("The key can't contain line breaks.");
  if (input.secret.size() > 8192) return invalid("That key is too long.");
  // Spaces around a pasted key are never part of it; a key of only spaces is no key.
  const std::string key(core::trim(input.secret));
  std::optional<WebCredential> existing;
  if (id) {
    existing = TRY(find_credential(store, *id));
    if (!existing) return invalid(kRemoved);
  }
  // An edit may leave the key empty, which keeps the one already held.
  if (!id && key.empty()) return invalid("Paste the key or token.");

  WebCredential saved;
  std::string label = core::truncate_chars(core::trim(input.label), 80);
  if (label.empty()) label = url.host ? url.host_name() : "Website";
  saved.label = label;
  saved.origin = *origin;
  saved.kind = input.kind;
  saved.name = name;
  saved.username = username;
  // An edit keeps the id, and with it the keychain entry and the row it replaces. A new id is 16
  // random bytes as 32 hex digits.
  saved.id = existing ? existing->id : core::random_hex(16);
  saved.created_at = existing ? existing->created_at : now_ms;
  saved.updated_at = now_ms;

  // Comes after the input checks, so mistakes in the form are reported even where there is no
  // keyring.
  if (!keychain) return core::fail(core::ErrorKind::Unavailable, std::string(kNoKeychain));
  const std::string entry = web_credential_entry(saved.id);
  // The key the entry held before, so that a row that can't be written leaves it as it was.
  std::optional<std::string> previous;
  if (!key.empty()) {
    if (existing) {
      auto old = keychain->get(entry);
      if (old) previous = *old;
    }
    TRY(keychain->set(entry, key));
  } else {
    // Only an edit gets here with an empty key. It needs a key already in the keyring, or the row
    // would be updated with nothing to send.
    auto held = TRY(keychain->get(entry));
    if (!held) return invalid("The stored key is missing from the keyring. Paste it again.");
  }
  if (auto stored = store_web_credential(store, saved); !stored) {
    // Without a new key the keychain wasn't touched, so there is nothing to undo. The undo's own
    // results are ignored, and the caller gets the store's error.
    if (!key.empty()) {
      if (previous) {
        (void)keychain->set(entry, *previous);
      } else {
        (void)keychain->remove(entry);
      }
    }
    return core::fail(stored.error());
  }
  return saved;
}

core::Status remove_web_credential(store::SharedStore& store, platform::SecretStore* keychain,
                                   const std::string& id) {
  if (!keychain) return core::fail(core::ErrorKind::Unavailable, std::string(kNoKeychain));
  // The key goes first: if the keychain fails, the row stays and the removal can be tried again.
  // The other order could leave a key that no row points to.
  TRY(keychain->remove(web_credential_entry(id)));
  auto lock = TRY(store::lock_open_store(store, store::Unavailable::Plain));
  auto st = TRY(lock->db->prepare("DELETE FROM web_credentials WHERE id = ?1"));
  TRY(st.bind_all(id));
  TRY(st.run());
  return {};
}

std::expected<CredentialWithKey, std::string> load_web_credential_key(
    store::SharedStore& store, platform::SecretStore* keychain, const std::string& id) {
  // The record is looked up before the keychain is tested, so a removed credential is reported as
  // removed even without a keyring.
  auto found = find_credential(store, id);
  if (!found) return std::unexpected(found.error().message);
  if (!*found) return std::unexpected(std::string(kRemoved));
  if (!keychain) return std::unexpected(std::string(kNoKeychain));
  auto key = keychain->get(web_credential_entry(id));
  if (!key) return std::unexpected(key.error().message);
  // A good read with no value means that the entry is absent, which differs from the failed read
  // above and names the credential to repair.
  if (!*key) {
    return std::unexpected("The key for " + (*found)->label +
                           " is missing from the keyring. Paste it again (Pipelines → Accounts → "
                           "Web credentials).");
  }
  return CredentialWithKey{std::move(**found), std::move(**key)};
}

}  // namespace talvick::pipelines::web
