// Test support: an account connected earlier with a pasted token, stored as the accounts service
// keeps it (its row in the pipelines store, its secret record in the keychain).
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/store/store.h"
#include "platform/secret_store.h"

namespace talvick::test {

inline void save_token_account(pipelines::store::SharedStore& store, platform::SecretStore& keychain,
                               const std::string& id, const std::string& provider, const std::string& subject,
                               const std::string& display_name, const std::string& secret, std::uint64_t now_ms,
                               const std::string& email = {}) {
  pipelines::auth::Account a;
  a.id = id;
  a.provider = provider;
  a.subject = subject;
  a.display_name = display_name;
  a.email = email;
  a.client_id = "personal-access-token";
  a.created_ms = a.updated_ms = 1000;
  a.last_refreshed_ms = a.signed_in_ms = now_ms;
  EXPECT_TRUE(pipelines::auth::save_account(store, a));
  EXPECT_TRUE(keychain.set(pipelines::auth::account_secret_entry(a.id), secret));
}

}  // namespace talvick::test
