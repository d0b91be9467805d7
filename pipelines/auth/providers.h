// The fixed table of the outside services an account can belong to. So far it holds what the
// rest of the program names them by: the provider key and the display name.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace talvick::pipelines::auth {

struct Provider {
  std::string_view id;    // the key of an account's provider column and of a node type's provider
  std::string_view name;  // the name shown to the user ("Google", "Email (IMAP/SMTP)")
  friend bool operator==(const Provider&, const Provider&) = default;
};

// The twenty providers in table order, "google" first and "fastmail" last.
[[nodiscard]] std::vector<Provider> provider_catalog();

// The entry whose key equals `id` byte for byte (case counts, nothing trimmed), or none.
[[nodiscard]] std::optional<Provider> find_provider(std::string_view id);

}  // namespace talvick::pipelines::auth
