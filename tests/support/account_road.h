// Test support: the accounts service's real road for a family's step tests. A fresh pipelines
// store, an in-memory keychain, an HTTP client on a runtime of its own, and a TestHost whose
// account calls go through `send_account_request` at a fixed time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/http.h"
#include "core/oauth.h"
#include "core/runtime.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"

namespace talvick::test {

struct AccountRoad {
  explicit AccountRoad(std::uint64_t now_ms)
      : shared(pipelines::store::make_shared_store(pipelines::store::PipelinesStore::open(
            pipelines::store::OpenedDatabase{pipelines::store::testing::open_fresh(dir), 0},
            std::nullopt))) {
    accounts->store = shared;
    accounts->secrets = secrets;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    host->on_account_call = [this, now_ms](const std::string& id,
                                           pipelines::engine::ApiRequest request) {
      return runtime.block_on(
          pipelines::auth::send_account_request(accounts, id, std::move(request), now_ms));
    };
  }
  AccountRoad(const AccountRoad&) = delete;
  AccountRoad& operator=(const AccountRoad&) = delete;
  ~AccountRoad() { accounts->http.reset(); }

  // An account connected earlier: its row, and its credential in the keychain.
  void save_account(const std::string& id, const std::string& provider, const std::string& subject,
                    const std::string& name, const core::OAuthCredential& credential,
                    std::uint64_t now_ms) {
    pipelines::auth::Account a;
    a.id = id;
    a.provider = provider;
    a.subject = subject;
    a.display_name = name;
    a.email = name;
    a.client_id = credential.client_id;
    a.created_ms = a.updated_ms = a.last_refreshed_ms = a.signed_in_ms = now_ms;
    EXPECT_TRUE(pipelines::auth::save_account(*shared, a));
    EXPECT_TRUE(secrets->set(pipelines::auth::account_secret_entry(id),
                             core::write_oauth_credential(credential)));
  }

  pipelines::store::testing::TempDir dir;
  std::shared_ptr<pipelines::store::SharedStore> shared;
  core::Runtime runtime{2, 2};
  std::shared_ptr<platform::fake::MemorySecretStore> secrets =
      std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<pipelines::auth::AccountsContext> accounts =
      std::make_shared<pipelines::auth::AccountsContext>();
  std::shared_ptr<pipelines::engine::TestHost> host =
      std::make_shared<pipelines::engine::TestHost>();
};

}  // namespace talvick::test
