/*
 * Tests which OAuth client new sign-ins, reconnects and stored accounts get, and which account row
 * a finished sign-in is written to. The fixture puts a fresh database in a temporary directory
 * beside an in-memory secret store and a built-in Google client that a flag switches off.
 * Table-driven tests on the fixture share it between their cases, so their loops either clear what
 * an earlier case left or use a new subject for each case.
 */
#include "pipelines/auth/clients.h"

#include <gtest/gtest.h>

#include "pipelines/auth/credentials.h"
#include "pipelines/auth/sign_in.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"

namespace talvick::pipelines::auth {
namespace {

constexpr std::string_view kGmail = "https://www.googleapis.com/auth/gmail.readonly";
constexpr std::string_view kSheets = "https://www.googleapis.com/auth/spreadsheets";

// is_guid itself doesn't trim, so a leading blank fails, while checked_builtin_client accepts a
// Microsoft ID with blanks on both sides because it trims first.
TEST(BuiltinClientTest, ValuesAreCheckedWhenRead) {
  EXPECT_TRUE(is_guid("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(is_guid("abcdef01-ABCD-0000-0000-00000000000f"));
  EXPECT_FALSE(is_guid("{00000000-0000-0000-0000-000000000000}"));
  EXPECT_FALSE(is_guid("00000000-0000-0000-0000-00000000000"));
  EXPECT_FALSE(is_guid("00000000-0000-0000-0000-00000000000g"));
  EXPECT_FALSE(is_guid(" 00000000-0000-0000-0000-000000000000"));

  struct Case {
    std::string provider, id, secret;
    std::optional<OAuthClient> client;
  };
  // Google's ID has no shape check, so "g-id" is enough. The Fastmail ID of 201 characters is one
  // over the limit, and "asana" gets no client whatever its value.
  const Case cases[] = {
      {"google", "", "s", std::nullopt},
      {"google", "g-id", "", OAuthClient{"g-id", std::nullopt}},
      {"google", "g-id", "g-secret", OAuthClient{"g-id", "g-secret"}},
      {"microsoft", " 00000000-0000-0000-0000-000000000000 ", "",
       OAuthClient{"00000000-0000-0000-0000-000000000000", std::nullopt}},
      {"microsoft", "not-a-guid", "", std::nullopt},
      {"fastmail", "1a2b3c4d", "", OAuthClient{"1a2b3c4d", std::nullopt}},
      {"fastmail", std::string(201, 'a'), "", std::nullopt},
      {"fastmail", "1a2b 3c4d", "", std::nullopt},
      {"asana", "123", "", std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(checked_builtin_client(k.provider, k.id, k.secret), k.client) << k.provider << " " << k.id;
  // This build carries none unless it was configured with some.
  EXPECT_FALSE(builtin_oauth_client("asana"));
}

class ClientChoiceTest : public ::testing::Test {
 protected:
  ClientChoiceTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))) {
    accounts.store = shared;
    accounts.secrets = keychain;
    // Reads `builtin` at each call, so a test can switch the client off after the fixture is set
    // up. Providers other than Google get none and depend on an own client.
    accounts.builtin = [this](std::string_view provider) -> std::optional<OAuthClient> {
      if (provider == "google" && builtin) return OAuthClient{"builtin-id", "builtin-secret"};
      return std::nullopt;
    };
  }
  // Writes the row directly instead of through set_oauth_client, so that flag and secret can
  // disagree: own("google", true, false) leaves a row that claims a secret but puts none in the
  // keychain.
  void own(std::string provider, bool has_secret, bool secret_in_keychain = true) {
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->db->execute("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, ?3)",
                                     provider, "own-id", static_cast<std::int64_t>(has_secret)));
    if (secret_in_keychain) {
      ASSERT_TRUE(keychain->set(client_secret_entry(provider), "own-secret"));
    }
  }
  // Saves a Google account and returns it for use as `existing`. The counter gives the first
  // account created_ms 1 and the next one 2, so each call makes a younger account.
  Account add(std::string id, std::string client, std::vector<std::string> scopes,
              std::string subject = "sub-ann") {
    Account a;
    a.id = std::move(id);
    a.provider = "google";
    a.subject = std::move(subject);
    a.email = "ann@example.com";
    a.scopes = std::move(scopes);
    a.client_id = std::move(client);
    a.created_ms = ++created;
    EXPECT_TRUE(save_account(*shared, a));
    return a;
  }
  Provider provider(std::string id) { return *find_provider(id); }

  // Has to stay declared before `shared`: members are initialised in declaration order, and the
  // constructor opens the database in this directory. Destruction runs the other way, so the
  // fixture lets go of the store before the directory.
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  AccountsContext accounts;
  bool builtin = true;
  std::uint64_t created = 0;
};

TEST_F(ClientChoiceTest, NewSignIns) {
  const std::string gmail(kGmail), sheets(kSheets);
  const std::string no_client = "To add a Asana account, enter your own OAuth client in Settings → Accounts first.";
  const std::string gmail_needs_own =
      "Reading Gmail needs your own Google client. Set it up in Pipelines → Accounts → Google, or "
      "use Gmail as an email account with an app password.";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string provider;
    std::vector<std::string> scopes;
    // The expected client ID, or the error message when the call should fail, so that one
    // comparison serves both.
    std::string client_or_error;
  };
  // For Gmail, a row without a secret and a lost secret end differently. With has_secret 0,
  // load_own_oauth_client gives none and the user is told to set up a client; with has_secret 1
  // and an empty keychain entry, it fails with its own message about the secret.
  const Case cases[] = {
      {"google without an own client", [] {}, "google", {sheets}, "builtin-id"},
      {"google with an own client still takes the built-in", [&] { own("google", true); }, "google", {sheets}, "builtin-id"},
      {"gmail without an own client", [] {}, "google", {gmail}, gmail_needs_own},
      {"gmail with an own row but no secret", [&] { own("google", false); }, "google", {gmail}, gmail_needs_own},
      {"gmail with the own client", [&] { own("google", true); }, "google", {gmail}, "own-id"},
      {"gmail, the secret gone from the keyring", [&] { own("google", true, false); }, "google", {gmail},
       "Your Google client secret is missing from the keyring. Enter it again in Settings → Accounts."},
      {"asana without a client", [] {}, "asana", {}, no_client},
      {"google without any client", [&] { builtin = false; }, "google", {sheets},
       "To add a Google account, enter your own OAuth client in Settings → Accounts first."},
      {"microsoft needs no secret", [&] { own("microsoft", false); }, "microsoft", {}, "own-id"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // The inner block releases the store lock before arrange() runs, because own() takes it
      // again.
      auto lock = store::lock_open_store(*shared);
      ASSERT_TRUE((*lock)->db->execute("DELETE FROM oauth_clients"));
    }
    // An empty secret counts as missing in load_own_oauth_client. Without this reset, the case of
    // the lost secret would find the "own-secret" stored by the case before it and succeed.
    ASSERT_TRUE(keychain->set(client_secret_entry("google"), ""));
    builtin = true;
    k.arrange();
    auto chosen = sign_in_client(accounts, provider(k.provider), k.scopes);
    EXPECT_EQ(chosen ? chosen->id : chosen.error().message, k.client_or_error);
  }
}

TEST_F(ClientChoiceTest, ReconnectsKeepOrMoveTheirClient) {
  const std::string gmail(kGmail), sheets(kSheets), docs = "https://www.googleapis.com/auth/documents";
  own("google", true);
  // The same person on the own client already holds Sheets.
  add("sibling", "own-id", {"openid", sheets});
  const Account old = add("old", "builtin-id", {"openid", docs, gmail});
  const Provider google = provider("google");

  // Asking for Gmail moves it to the own client: the sibling's scopes and the new one, without
  // what only the built-in client was granted.
  auto moved = choose_sign_in_client(accounts, google, old, {gmail}, {"openid", docs, gmail});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->client.id, "own-id");
  // The first two scopes come from the sibling and the last from the request. The documents scope
  // was only in the merged list, which is replaced as a whole.
  EXPECT_EQ(moved->scopes, (std::vector<std::string>{"openid", sheets, gmail}));

  // Without Gmail it stays on the built-in client, and Gmail scopes are dropped from the ask.
  auto kept = choose_sign_in_client(accounts, google, old, {}, {"openid", docs, gmail});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->client.id, "builtin-id");
  EXPECT_EQ(kept->scopes, (std::vector<std::string>{"openid", docs}));

  // An own-client account keeps the own client.
  const Account mine = add("mine", "own-id", {"openid", gmail}, "sub-bob");
  // With an empty request, sign_in_client would pick the built-in client. The account's client ID
  // equals the row's, though, which sorts it as KeepOwn, so the own client is loaded directly and
  // the Gmail scope stays.
  auto own_kept = choose_sign_in_client(accounts, google, mine, {}, {"openid", gmail});
  ASSERT_TRUE(own_kept);
  EXPECT_EQ(own_kept->client.id, "own-id");
  EXPECT_EQ(own_kept->scopes, (std::vector<std::string>{"openid", gmail}));
}

// A stored account is served by the client whose ID it recorded, not by the order for new
// sign-ins. An ID that matches no current client leads to a request to sign in again; once neither
// client is left, the error is the one about entering a client.
TEST_F(ClientChoiceTest, AnAccountKeepsTheClientThatSignedItIn) {
  const Provider google = provider("google");
  EXPECT_EQ(oauth_client_for(accounts, google, "builtin-id")->secret, "builtin-secret");
  EXPECT_EQ(oauth_client_for(accounts, google, "earlier").error().message,
            "The Google OAuth client changed since this account signed in. Sign in again.");
  own("google", true);
  EXPECT_EQ(*oauth_client_for(accounts, google, "own-id"), (OAuthClient{"own-id", "own-secret"}));
  builtin = false;
  {
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE((*lock)->db->execute("DELETE FROM oauth_clients"));
  }
  EXPECT_EQ(oauth_client_for(accounts, google, "own-id").error().message,
            "To add a Google account, enter your own OAuth client in Settings → Accounts first.");
}

// The stored name is the profile's when it holds anything but white space, as it came; else the
// e-mail; else nothing (never the provider's id).
TEST_F(ClientChoiceTest, TheDisplayNameIsTheProfilesNameElseTheEmail) {
  struct Case {
    std::string name;
    std::optional<std::string> profile_name;
    std::optional<std::string> email;
    std::string display_name;
  };
  // The blank names cover ASCII blanks, tabs and line breaks, and the no-break, em and ideographic
  // spaces, so a check for ASCII white space alone would fail here.
  const Case cases[] = {
      {"a name", "Ann Lee", "ann@example.com", "Ann Lee"},
      {"a name with blanks around it is kept untrimmed", "  Ann ", "ann@example.com", "  Ann "},
      {"three blanks", "   ", "ann@example.com", "ann@example.com"},
      {"tabs and line breaks", "\t\n\r", "ann@example.com", "ann@example.com"},
      {"Unicode spaces only", "\u00a0\u2003\u3000", "ann@example.com", "ann@example.com"},
      {"an empty name", "", "ann@example.com", "ann@example.com"},
      {"no name", std::nullopt, "ann@example.com", "ann@example.com"},
      {"a blank name and no e-mail", "   ", std::nullopt, ""},
      {"no name and no e-mail", std::nullopt, std::nullopt, ""},
      {"a name and no e-mail", "Ann", std::nullopt, "Ann"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    core::OAuthCredential credential{"client-1", "at", "rt", 0, "default", k.email, std::nullopt};
    // Each case needs a subject of its own. With a shared one, the second sign-in would renew the
    // first case's Asana row instead of adding one.
    Profile profile{"sub-" + k.name, k.email, k.profile_name, std::nullopt};
    auto stored = store_new_sign_in(accounts, provider("asana"), credential, profile, std::nullopt,
                                    std::nullopt, 100);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->display_name, k.display_name);
    EXPECT_EQ(stored->email, k.email.value_or(""));
    auto rows = find_accounts_by_subject(accounts, "asana", profile.subject);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().display_name, k.display_name);
  }
}

// The cases fix an order of matching: a row with the sign-in's own client ID comes before the one
// named by `reconnect`, and for Google a built-in sign-in doesn't take over a row of the own
// client.
TEST_F(ClientChoiceTest, ASignInRenewsTheRowOfItsPersonAndClient) {
  // Each case arranges the stored rows of Ann (and Bob) and answers the row expected to be
  // renewed ("" for a new account); then the sign-in of `client` for `provider` is stored.
  struct Case {
    std::string name;
    std::string provider;
    std::string client;
    std::optional<std::string> reconnect;
    std::function<std::string()> arrange;
  };
  // Returns the ID so that an arrange step can name the row it expects to be renewed. Call order
  // sets the age: a-1 gets a lower created_ms than a-2 and is therefore the oldest.
  const auto row = [&](std::string id, std::string provider, std::string client, std::string subject = "sub-ann") {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.subject = std::move(subject);
    a.email = "ann@example.com";
    a.scopes = {"openid"};
    a.client_id = std::move(client);
    a.created_ms = ++created;
    EXPECT_TRUE(save_account(*shared, a));
    return a.id;
  };
  const Case cases[] = {
      {"the row of the same client, though another is reconnected", "google", "own-id", "g-builtin",
       [&] {
         row("g-builtin", "google", "builtin-id");
         return row("g-own", "google", "own-id");
       }},
      {"Google: a built-in sign-in beside an own-client row is an account of its own", "google",
       "builtin-id", std::nullopt, [&] {
         row("g-own", "google", "own-id");
         return std::string();
       }},
      {"Google: a reconnect is not renewed across the own-client line", "google", "builtin-id",
       "g-own", [&] {
         // The reconnect names g-own, which belongs to the own client, while the sign-in used the
         // built-in one. The row of "earlier-id", which is neither of the two, is renewed instead.
         row("g-own", "google", "own-id");
         return row("g-earlier", "google", "earlier-id");
       }},
      {"Google: a reconnected row of an earlier client takes the new one", "google", "own-id", "g-earlier",
       [&] { return row("g-earlier", "google", "earlier-id"); }},
      {"any other provider: the oldest row of the person takes the new client", "asana", "new-client",
       std::nullopt, [&] {
         const std::string oldest = row("a-1", "asana", "client-1");
         row("a-2", "asana", "client-2");
         return oldest;
       }},
      {"a reconnect of another person's row does nothing", "asana", "client-1", "a-bob", [&] {
         row("a-bob", "asana", "client-1", "sub-bob");
         return std::string();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      auto lock = store::lock_open_store(*shared);
      ASSERT_TRUE(lock);
      ASSERT_TRUE((*lock)->db->execute("DELETE FROM accounts"));
    }
    own("google", true);
    const std::string expected = k.arrange();
    // Counted after arrange() and before the sign-in, so a renewal leaves the number as it was and
    // a new account adds one: the first case stays at 2 rows, the second goes from 1 to 2.
    const std::size_t before = find_accounts_by_subject(accounts, k.provider, "sub-ann").value().size();
    core::OAuthCredential credential{k.client, "at", "rt", 0, "openid", "ann@example.com", std::nullopt};
    Profile profile{"sub-ann", "ann@example.com", "Ann", std::nullopt};
    auto stored = store_new_sign_in(accounts, provider(k.provider), credential, profile, std::nullopt,
                                    k.reconnect, 100);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->client_id, k.client);
    const auto after = find_accounts_by_subject(accounts, k.provider, "sub-ann").value();
    if (expected.empty()) {
      EXPECT_EQ(after.size(), before + 1);
    } else {
      EXPECT_EQ(stored->id, expected);
      EXPECT_EQ(after.size(), before);
    }
    // The credential has to follow the row: its keychain entry is looked up by the stored
    // account's ID and must name the client that just signed in.
    auto entry = load_account_credential(*keychain, stored->id);
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->client_id, k.client);
  }
}

}  // namespace
}  // namespace talvick::pipelines::auth
