// Which scopes a step needs, whether an account's granted scopes cover one of them (with each
// service's own notion of a broader grant), and which of the accounts of one Google address a
// step runs with. Pure: everything comes in as values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::auth {

// Google's scope addresses: the prefix of every scope but full mail, which is Gmail's root.
inline constexpr std::string_view kGoogleScopePrefix = "https://www.googleapis.com/auth/";
inline constexpr std::string_view kGoogleFullMailScope = "https://mail.google.com/";

// The type's scopes in order (its own repeats stay), then those its scope function derives from
// the settings that are not in the list yet.
[[nodiscard]] std::vector<std::string> step_needed_scopes(const registry::NodeType& type,
                                                          const core::Json& settings);

// Whether the granted list covers the needed scope: address-form scopes by the Google table,
// "bot:", "app:", "user:", "telegram:" and "discord:" scopes exactly, "aws:" scopes by
// "aws:read", dotted Graph-style scopes by their broader forms, anything else exactly or by
// a granted "default".
[[nodiscard]] bool scope_covered(const std::vector<std::string>& granted, std::string_view needed);

// The Google rules alone: the scope itself, or one of the broader scopes that include it.
[[nodiscard]] bool google_scope_covered(const std::vector<std::string>& granted,
                                        std::string_view needed);

// The dotted rule, letter case ignored: "Mail.Read" is covered by Mail.Read, Mail.ReadWrite,
// Mail.Read.All or Mail.ReadWrite.All; any other scope by itself or itself + ".All".
[[nodiscard]] bool graph_scope_covered(const std::vector<std::string>& granted,
                                       std::string_view needed);

// A non-empty text of ASCII letters, digits and dots that begins with an upper-case letter.
[[nodiscard]] bool is_scope_word(std::string_view text);

// The account a step runs with. For an account that shares its address with others (a Google
// address signed in through the built-in client, the user's own client, earlier clients), the
// fitting one among those not signed in through an earlier client: for a type that needs the
// user's own client the first own-client one; otherwise the first built-in-client one that
// covers the needed scopes, else the first own-client one that does, else the first
// built-in-client one. In every other case the given account id.
[[nodiscard]] std::string pick_account_for_step(
    const registry::NodeType& type, const core::Json& settings, std::string_view account_id,
    const std::vector<engine::AccountSummary>& accounts);

}  // namespace talvick::pipelines::auth
