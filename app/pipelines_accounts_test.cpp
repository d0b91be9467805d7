// The Accounts page's commands through the headless shell as the main window calls them, with the
// providers played by a loopback TLS server of the run's CA.
#include "app/pipelines_accounts_commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/mail_records.h"
#include "pipelines/registry/choices.h"
#include "pipelines/service/upkeep.h"
#include "pipelines/store/store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

namespace auth = pipelines::auth;
using test::HttpExchange;
using test::HttpReply;

// Each test seeds accounts straight into the store and keychain, scripts provider answers by
// request target, then calls the commands by name through c and compares the returned JSON, the
// requests the servers saw and what is left stored. Two loopback servers share one reply map and
// differ in what they answer to a target that isn't scripted.
class AccountsCommandsTest : public ::testing::Test {
 protected:
  AccountsCommandsTest()
      : server(ca, [this](const HttpExchange& x) {
          // The lock pairs with the one in reply(), so a test can swap an answer while a server
          // may be reading the map. The lookup uses the whole target, query string included. A
          // target with no entry gets 200 with {"ok":true}, which is why the first Google removal
          // and the Slack removal succeed without scripting anything.
          std::lock_guard guard(mutex);
          return replies.contains(x.target) ? replies[x.target] : HttpReply{200, R"({"ok":true})"};
        }),
        // Pictures come from a public site (on 127.0.0.2, which the test counts as public): no
        // picture address on this computer is dialled.
        pictures(ca, [this](const HttpExchange& x) {
          // Same map and mutex as the API server, but the default here is 404: a picture nobody
          // scripted is absent and can't be mistaken for an image.
          std::lock_guard guard(mutex);
          return replies.contains(x.target) ? replies[x.target] : HttpReply{404, ""};
        }, {}, "127.0.0.2"),
        scoped([this](core::Endpoints& e) {
          // All these services share one origin, so only the path tells them apart: /revoke,
          // /token and /v1/userinfo are Google's, /api/v10/... is Discord's, /api/1.0/... is
          // Asana's. Targets of two services must therefore not collide within a test.
          e.google_oauth2 = server.origin();
          e.google_openid = server.origin();
          e.discord_api = server.origin();
          e.asana = server.origin();
          e.slack_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
          e.test.public_addresses = {"127.0.0.2"};
        }) {
    // The context is built over the same store, keychain and app shell that c uses, so what add()
    // writes directly is what the commands read.
    accounts = pipelines::service::make_accounts_context(
        {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
    // Fixes which built-in OAuth clients exist: Google has "builtin-id" and the other providers
    // have none. The provider list's "builtin" source and the choice of current clients in the
    // last test depend on this, so it is set before the context is handed to the shell's states.
    accounts->builtin = [](std::string_view provider) -> std::optional<auth::OAuthClient> {
      if (provider == "google") return auth::OAuthClient{"builtin-id", "builtin-secret"};
      return std::nullopt;
    };
    c.states.manage(accounts);
  }

  // Stores an account without any sign-in command. `kind` lands in client_id, so it is either an
  // OAuth client's id or a marker such as "telegram-bot". Without a subject it becomes "sub-" plus
  // the id, so "g1" must be answered by a profile whose sub is "sub-g1". An empty secret writes no
  // keychain entry. A failing ASSERT only leaves this helper; the test itself goes on.
  void add(std::string id, std::string provider, std::string kind, std::string secret,
           std::string subject = "") {
    auth::Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.subject = subject.empty() ? "sub-" + a.id : std::move(subject);
    a.display_name = "Ann " + a.id;
    a.email = a.id + "@example.com";
    a.client_id = std::move(kind);
    // Each account gets a later time than the one before (1000, 1001, ...), so no two accounts of
    // a test tie on creation time.
    a.created_ms = 1000 + seeded++;
    a.updated_ms = a.created_ms;
    ASSERT_TRUE(auth::save_account(*c.p().store, a));
    if (!secret.empty()) {
      ASSERT_TRUE(c.keychain->set(auth::account_secret_entry(a.id), secret));
    }
  }
  // Builds the secret by joining strings, with no JSON escaping, so neither argument may contain a
  // quote or a backslash. For example, "telegram-bot" and "1:t" give
  // {"clientId":"telegram-bot","accessToken":"1:t"}.
  std::string pasted(std::string kind, std::string token) {
    return R"({"clientId":")" + kind + R"(","accessToken":")" + token + "\"}";
  }
  // Sets or replaces the answer for one exact target. It stays in force for every later request to
  // that target until replaced, so a scripted failure also meets the next command.
  void reply(std::string target, HttpReply r) {
    std::lock_guard guard(mutex);
    replies[std::move(target)] = std::move(r);
  }
  // Asks the list command and not the store, so an id counts as gone only when the Accounts page
  // would no longer show it.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& a : c.ok("pipelines_accounts")) ids.push_back(a["id"].get<std::string>());
    return ids;
  }

  // Declaration order matters. The servers are built from ca and their handlers use mutex and
  // replies, so those come first; members are destroyed in reverse, so the servers go before the
  // state their handlers refer to.
  test::PipelinesCommands c;
  test::TestCa ca;
  std::mutex mutex;
  std::map<std::string, HttpReply> replies;
  test::LoopbackTlsServer server;
  test::LoopbackTlsServer pictures;
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts;
  int seeded = 0;
};

TEST_F(AccountsCommandsTest, ListsEveryAccountWithItsStatus) {
  add("g1", "google", "builtin-id",
      auth::write_oauth_credential({"builtin-id", "at", "rt", 1, "", std::nullopt, std::nullopt}));
  add("t1", "telegram", "telegram-bot", pasted("telegram-bot", "1:t"));
  auto list = c.ok("pipelines_accounts");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "g1");
  EXPECT_EQ(list[0]["provider"], "google");
  EXPECT_EQ(list[0]["status"], "connected");
  EXPECT_EQ(list[1]["provider"], "telegram");
}

TEST_F(AccountsCommandsTest, RemovalRevokesAtTheProviderOrSaysWhatStillWorks) {
  add("g1", "google", "builtin-id",
      auth::write_oauth_credential({"builtin-id", "at", "rt-1", 1, "", std::nullopt, std::nullopt}));
  // Nothing is scripted for /revoke yet, so the default 200 counts as a successful revocation, and
  // a clean success carries a null note.
  auto removed = c.ok("pipelines_remove_account", {{"id", "g1"}, {"force", false}});
  EXPECT_EQ(removed, (core::Json{{"revoked", true}, {"note", nullptr}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/revoke");
  // The token sent is the refresh token "rt-1", not the access token "at". Comparing the whole
  // field map also fails if any further form field is sent.
  EXPECT_EQ(test::form_fields(seen[0].body), (std::map<std::string, std::string>{{"token", "rt-1"}}))
      << "Google's revocation takes the token alone";
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_FALSE(c.keychain->get(auth::account_secret_entry("g1")).value());

  // Already signed out at the provider.
  add("g2", "google", "builtin-id",
      auth::write_oauth_credential({"builtin-id", "at", "rt-2", 1, "", std::nullopt, std::nullopt}));
  // A 400 with invalid_token means there is nothing left to end, so the removal goes through as
  // revoked and only the note differs from a plain success.
  reply("/revoke", HttpReply{400, R"({"error":"invalid_token"})"});
  EXPECT_EQ(c.ok("pipelines_remove_account", {{"id", "g2"}, {"force", false}}),
            (core::Json{{"revoked", true}, {"note", "It had already been signed out."}}));

  // Refused: nothing is removed unless forced.
  add("g3", "google", "builtin-id",
      auth::write_oauth_credential({"builtin-id", "at", "rt-3", 1, "", std::nullopt, std::nullopt}));
  reply("/revoke", HttpReply{500, R"({"error":"backend_error"})"});
  // Without force, a refusal must leave both halves in place, the account's row and its keychain
  // secret, because a later attempt needs the token again. The two checks below cover one half
  // each.
  EXPECT_EQ(c.refused("pipelines_remove_account", {{"id", "g3"}, {"force", false}}),
            "REVOKE_FAILED: Google didn't revoke the sign-in (HTTP 500, backend_error)");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"g3"});
  EXPECT_TRUE(c.keychain->get(auth::account_secret_entry("g3")).value());
  // The 500 is still scripted, so the provider refuses this time too. Force removes the account
  // all the same, reports revoked as false, and turns the same failure text into a note without
  // the REVOKE_FAILED prefix.
  auto forced = c.ok("pipelines_remove_account", {{"id", "g3"}, {"force", true}});
  EXPECT_EQ(forced["revoked"], false);
  EXPECT_EQ(forced["note"],
            "Google didn't revoke the sign-in (HTTP 500, backend_error). Removed from Talvick "
            "anyway; to end its access, visit https://myaccount.google.com/connections.");
  EXPECT_TRUE(listed_ids().empty());

  // Kinds the provider can't end from here.
  add("gh", "github", "personal-access-token", pasted("personal-access-token", "ghp"));
  add("tg", "telegram", "telegram-bot", pasted("telegram-bot", "1:t"));
  // The empty secret leaves this account with a row but no keychain entry, which is the case
  // behind the "no sign-in left to revoke" note.
  add("none", "github", "personal-access-token", "");
  EXPECT_EQ(c.ok("pipelines_remove_account", {{"id", "gh"}, {"force", false}})["note"],
            "Removed from Talvick. The token itself still works until you delete it in GitHub's "
            "developer console (https://github.com/settings/personal-access-tokens).");
  EXPECT_EQ(c.ok("pipelines_remove_account", {{"id", "tg"}, {"force", false}})["note"],
            "Removed from Talvick. The bot's token still works until you change it: send /token "
            "(or /revoke) to @BotFather.");
  EXPECT_EQ(c.ok("pipelines_remove_account", {{"id", "none"}, {"force", false}})["note"],
            "There was no sign-in left to revoke.");
  // The row went with the previous call, so a repeated removal is refused with a message and isn't
  // treated as a second success.
  EXPECT_EQ(c.refused("pipelines_remove_account", {{"id", "none"}, {"force", false}}),
            "That account was removed.");
}

// A mail account's password stays valid at the provider; the note says where to end it.
TEST_F(AccountsCommandsTest, RemovingAMailAccountSaysWhereItsPasswordEnds) {
  // The three records differ only in their preset, so any difference between the notes below comes
  // from the preset and not from the servers or logins.
  const auto record = [](const char* preset) {
    auth::MailCredential c;
    c.oauth.client_id = "mail-password";
    c.oauth.access_token = "app-password";
    c.mail.preset = preset;
    c.mail.address = "ann@example.com";
    c.mail.imap = {"imap.example.com", 993, "tls"};
    c.mail.smtp = {"smtp.example.com", 465, "tls"};
    c.mail.imap_login = c.mail.smtp_login = "ann@example.com";
    return auth::write_mail_credential(c);
  };
  // "gm" names a page to visit, "pm" points to Bridge, and "custom" has only general advice. The
  // secret of "un" has no mail settings at all, so no preset can be read from it; the removal
  // still works and falls back to the wording for "custom".
  const struct {
    const char* id;
    std::string secret;
    const char* note;
  } cases[] = {
      {"gm", record("gmail"),
       "Removed from Talvick. The password still works until you delete it at Gmail "
       "(https://myaccount.google.com/apppasswords)."},
      {"pm", record("proton"), "Removed from Talvick. To end its access, change the Bridge password in Bridge."},
      {"cu", record("custom"),
       "Removed from Talvick. The password still works until you change or delete it at your provider."},
      {"un", R"({"clientId":"mail-password","accessToken":"x"})",
       "Removed from Talvick. The password still works until you change or delete it at your provider."},
  };
  for (const auto& k : cases) {
    add(k.id, "mail", "mail-password", k.secret);
    auto removed = c.ok("pipelines_remove_account", {{"id", k.id}, {"force", false}});
    EXPECT_EQ(removed, (core::Json{{"revoked", false}, {"note", k.note}})) << k.id;
  }
  EXPECT_TRUE(listed_ids().empty());
  // Checked after all four removals: none of them sent anything to the API server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountsCommandsTest, SlackRemovalRevokesBothTokens) {
  // One secret holds two tokens. Each needs its own auth.revoke call, the bot token first and the
  // user token second, and the default {"ok":true} answers both.
  add("s1", "slack", "slack-app-tokens",
      R"({"clientId":"slack-app-tokens","accessToken":"xoxb-1","userToken":"xoxp-1"})");
  auto removed = c.ok("pipelines_remove_account", {{"id", "s1"}, {"force", false}});
  EXPECT_EQ(removed["revoked"], true);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/auth.revoke");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer xoxb-1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer xoxp-1");
}

TEST_F(AccountsCommandsTest, RemovalDropsTheOptionListsLoadedForTheAccount) {
  namespace registry = pipelines::registry;
  auto& cache = *c.p().option_lists;
  // The keys name a Trello list although g1 is a Google account. That is deliberate for the check:
  // lists are dropped by account id, whichever provider they are filed under.
  const auto key = [](std::optional<std::string> account) {
    return registry::OptionListCache::Key{"trello", "boards", std::move(account), {}};
  };
  const auto now = core::system_clock().now_ms();
  const std::vector<registry::CloudOption> boards{{"b1", "Team board", std::nullopt}};
  for (auto account : {std::optional<std::string>("g1"), std::optional<std::string>("g2"),
                       std::optional<std::string>()})
    cache.insert(key(account), boards, now, now);
  // A removal that the provider refuses keeps the account but still drops its lists.
  add("g1", "google", "builtin-id",
      auth::write_oauth_credential({"builtin-id", "at", "rt", 1, "", std::nullopt, std::nullopt}));
  reply("/revoke", HttpReply{500, R"({"error":"backend_error"})"});
  EXPECT_TRUE(c.refused("pipelines_remove_account", {{"id", "g1"}, {"force", false}}).starts_with("REVOKE_FAILED: "));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"g1"});
  EXPECT_FALSE(cache.find(key("g1"), now));
  EXPECT_TRUE(cache.find(key("g2"), now)) << "another account's lists stay";
  EXPECT_TRUE(cache.find(key(std::nullopt), now)) << "lists that need no account stay";
  // The refused attempt already dropped this entry, so it is put back to show that a successful
  // removal drops it as well. The final size of 2 is the g2 list and the list without an account.
  cache.insert(key("g1"), boards, now, now);
  reply("/revoke", HttpReply{200, "{}"});
  c.ok("pipelines_remove_account", {{"id", "g1"}, {"force", false}});
  EXPECT_FALSE(cache.find(key("g1"), now));
  EXPECT_EQ(cache.size(), 2u);
}

TEST_F(AccountsCommandsTest, ALockedKeychainRemovesNothing) {
  add("g1", "google", "builtin-id",
      auth::write_oauth_credential({"builtin-id", "at", "rt", 1, "", std::nullopt, std::nullopt}));
  auto* memory = static_cast<platform::fake::MemorySecretStore*>(c.keychain.get());
  // While the keychain fails, the removal can't read the token to revoke. Even with force it stops
  // with the keychain's own error: force gets past a provider's refusal, not past this.
  memory->set_state(platform::fake::Keychain::Failing);
  EXPECT_EQ(c.refused("pipelines_remove_account", {{"id", "g1"}, {"force", true}}),
            platform::fake::MemorySecretStore::kFailureText);
  // The keychain works again before the list is read, so the remaining checks see what the removal
  // left behind and not the keychain failure.
  memory->set_state(platform::fake::Keychain::Working);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"g1"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountsCommandsTest, ACheckShowsWhatTheServiceAnswersAndARefusedSignInAsksForANewOne) {
  add("g1", "google", "builtin-id",
      auth::write_oauth_credential({"builtin-id", "at-1", "rt", 4'000'000'000'000, "", std::nullopt,
                                    std::nullopt}));
  // The sub must equal the stored subject "sub-g1" or the check is refused, as the "someone-else"
  // answer below shows. The picture address points to the second server, the one whose address
  // counts as public.
  reply("/v1/userinfo", HttpReply{200, R"({"sub":"sub-g1","email":"new@example.com","name":"New Name","picture":")" +
                                           pictures.url("/pic.png") + "\"}"});
  reply("/pic.png", HttpReply{200, "PNG!", "image/png"});
  auto checked = c.ok("pipelines_check_account", {{"id", "g1"}});
  EXPECT_EQ(checked["email"], "new@example.com");
  EXPECT_EQ(checked["displayName"], "New Name");
  // The picture is stored inline as a data address, not as a link. The four bytes "PNG!" encode as
  // "UE5HIQ==", and the media type comes from the reply's content type.
  EXPECT_EQ(checked["avatarUrl"], "data:image/png;base64,UE5HIQ==");
  EXPECT_EQ(checked["status"], "connected");
  auto seen = server.requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer at-1");

  reply("/v1/userinfo", HttpReply{200, R"({"sub":"someone-else"})"});
  EXPECT_EQ(c.refused("pipelines_check_account", {{"id", "g1"}}),
            "The provider returned a different account.");
  // A 401 from the profile request fails the check but leaves the status at "connected". Only the
  // refused refresh further down, invalid_grant from /token, turns an account to "needsRelogin".
  reply("/v1/userinfo", HttpReply{401, "{}"});
  EXPECT_EQ(c.refused("pipelines_check_account", {{"id", "g1"}}),
            "Google profile request failed (HTTP 401 Unauthorized)");
  EXPECT_EQ(c.ok("pipelines_accounts")[0]["status"], "connected") << "a failed check marks nothing";

  // An ended sign-in: the refresh token is refused, the account asks for a new sign-in.
  add("g2", "google", "builtin-id",
      auth::write_oauth_credential({"builtin-id", "at-2", "rt-2", 1, "", std::nullopt, std::nullopt}));
  reply("/token", HttpReply{400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"});
  EXPECT_FALSE(c.refused("pipelines_check_account", {{"id", "g2"}}).empty());
  auto list = c.ok("pipelines_accounts");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["status"], "needsRelogin");
}

TEST_F(AccountsCommandsTest, OptionListsComeFromTheAccountsService) {
  add("d1", "discord", "discord-bot", pasted("discord-bot", "dtok"));
  add("s1", "slack", "slack-app-tokens", pasted("slack-app-tokens", "xoxb-1"));
  add("a1", "asana", "personal-access-token", pasted("personal-access-token", "asana-tok"));
  // Guild ids are digits (ids go into request paths only as digits).
  reply("/api/v10/users/@me/guilds", HttpReply{200, R"([{"id":"1001","name":"Home"}])"});
  // Types 0 and 5 are kept and the type 2 voice channel is left out. The order follows position:
  // c0 has none and comes first, then c1 with 1 and c2 with 2, although the reply lists them
  // otherwise.
  reply("/api/v10/guilds/1001/channels",
        HttpReply{200, R"([{"id":"c2","name":"news","type":5,"position":2},{"id":"v","name":"voice","type":2},)"
                       R"({"id":"c1","name":"general","type":0,"position":1},{"id":"c0","name":"first","type":0}])"});
  EXPECT_EQ(c.ok("pipelines_discord_options", {{"accountId", "d1"}, {"what", "channels"}}),
            core::Json::parse(R"([{"id":"c0","name":"first","guild":"Home","guildId":"1001"},)"
                              R"({"id":"c1","name":"general","guild":"Home","guildId":"1001"},)"
                              R"({"id":"c2","name":"news","guild":"Home","guildId":"1001"}])"));
  // The first page names cursor n2, so a second request with that cursor must follow and both
  // pages are joined. Because targets match exactly, a changed or reordered query parameter would
  // miss these entries and get the default answer, which has no channels.
  reply("/api/conversations.list?types=public_channel%2Cprivate_channel&exclude_archived=true&limit=200",
        HttpReply{200, R"({"ok":true,"channels":[{"id":"C1","name":"a","is_member":true}],"response_metadata":{"next_cursor":"n2"}})"});
  reply("/api/conversations.list?types=public_channel%2Cprivate_channel&exclude_archived=true&limit=200&cursor=n2",
        HttpReply{200, R"({"ok":true,"channels":[{"id":"C2","name":"b","is_private":true}]})"});
  EXPECT_EQ(c.ok("pipelines_slack_options", {{"accountId", "s1"}, {"what", "channels"}}),
            core::Json::parse(R"([{"id":"C1","name":"a","isMember":true,"isPrivate":false},)"
                              R"({"id":"C2","name":"b","isMember":false,"isPrivate":true}])"));
  reply("/api/1.0/projects/42/sections?opt_fields=name&limit=100",
        HttpReply{200, R"({"data":[{"gid":"7","name":"Doing","resource_type":"section"}]})"});
  EXPECT_EQ(c.ok("pipelines_asana_options", {{"accountId", "a1"}, {"what", "sections"}, {"parent", "42"}}),
            core::Json::parse(R"([{"gid":"7","name":"Doing"}])"));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer asana-tok");
  EXPECT_EQ(c.refused("pipelines_asana_options", {{"accountId", "a1"}, {"what", "projects"}}),
            "Choose a workspace first.");
  // The account's provider is checked before the list name: s1 is a Slack account and "nonsense"
  // is no list, yet the error is about the account. The next call uses the right provider and so
  // reaches the list name.
  EXPECT_EQ(c.refused("pipelines_discord_options", {{"accountId", "s1"}, {"what", "nonsense"}}),
            "That isn't a Discord account.");
  EXPECT_EQ(c.refused("pipelines_slack_options", {{"accountId", "s1"}, {"what", "nonsense"}}),
            "Unknown list.");
}

TEST_F(AccountsCommandsTest, TheProviderListSaysWhichClientASignInUses) {
  auto list = c.ok("pipelines_providers");
  ASSERT_EQ(list.size(), 19u) << "Jira only once a Jira account exists";
  EXPECT_EQ(list[0]["id"], "google");
  EXPECT_EQ(list[0]["clientSource"], "builtin");
  EXPECT_EQ(list[0]["builtinAvailable"], true);
  EXPECT_EQ(list[0]["redirect"], "loopback");
  EXPECT_EQ(list[3]["id"], "slack");
  EXPECT_EQ(list[3]["appTokens"]["appsUrl"], "https://api.slack.com/apps");
  {
    // The block ends the store lock before the next command runs. The rows hold provider, client
    // id and whether a secret exists; "x" gets a client without a secret and "google" one with.
    auto lock = c.lock_store();
    ASSERT_TRUE(lock->db->execute("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, ?3)", "x", "x-client", 0));
    ASSERT_TRUE(lock->db->execute("INSERT OR REPLACE INTO oauth_clients VALUES (?1, ?2, ?3)", "google",
                                  "123456-abc.apps.googleusercontent.com", 1));
  }
  add("j1", "jira", "personal-access-token", pasted("personal-access-token", "a:b"));
  list = c.ok("pipelines_providers");
  ASSERT_EQ(list.size(), 20u);
  // The project number is the part of the client id before the first dash:
  // "123456-abc.apps.googleusercontent.com" gives "123456".
  EXPECT_EQ(list[0]["ownClientProject"], "123456");
  EXPECT_EQ(list[12]["id"], "x");
  EXPECT_EQ(list[12]["clientSource"], "own");
  EXPECT_EQ(list[12]["ownClientId"], "x-client");
  EXPECT_EQ(list[12]["loopbackPort"], 47823);
  ASSERT_EQ(list[18]["mail"].size(), 10u);
  EXPECT_EQ(list[18]["mail"][0]["id"], "icloud");
  EXPECT_EQ(list[18]["mail"][9]["id"], "custom");
}

TEST_F(AccountsCommandsTest, OpensTheServicesPages) {
  struct Case {
    core::Json args;
    std::string opened_or_error;
    bool ok;
  };
  // A project is accepted only as a number and only for a page that takes one. "password:" pages
  // belong to the mail provider, and provider ids are case-sensitive, so "Google" is unknown.
  const Case cases[] = {
      {{{"provider", "google"}, {"page", "clientCreate"}, {"project", "123456789012"}},
       "https://console.cloud.google.com/auth/clients/create?project=123456789012", true},
      {{{"provider", "google"}, {"page", "clientCreate"}, {"project", "my-project"}},
       "Not a Google Cloud project number.", false},
      {{{"provider", "google"}, {"page", "console"}, {"project", "1"}},
       "This page doesn't take a project.", false},
      {{{"provider", "telegram"}, {"page", "create"}}, "https://t.me/BotFather", true},
      {{{"provider", "github"}, {"page", "create"}}, "This provider has no app to create.", false},
      {{{"provider", "google"}, {"page", "password:gmail"}}, "Unknown page.", false},
      {{{"provider", "mail"}, {"page", "password:gmail"}}, "https://myaccount.google.com/apppasswords", true},
      {{{"provider", "mail"}, {"page", "password:gmx"}}, "This provider has no app password page.", false},
      {{{"provider", "mail"}, {"page", "password:nope"}}, "This provider has no app password page.", false},
      {{{"provider", "Google"}, {"page", "console"}}, "Unknown provider.", false},
      {{{"provider", "github"}, {"page", "permissions"}},
       "https://github.com/settings/personal-access-tokens", true},
  };
  for (const auto& k : cases) {
    const std::size_t before = c.app().opened_urls().size();
    if (k.ok) {
      c.ok("pipelines_open_provider_page", k.args);
      ASSERT_EQ(c.app().opened_urls().size(), before + 1) << k.args.dump();
      EXPECT_EQ(c.app().opened_urls().back(), k.opened_or_error);
    } else {
      EXPECT_EQ(c.refused("pipelines_open_provider_page", k.args), k.opened_or_error);
      // A refused request must not open a page, so the count of opened addresses stays where it
      // was before the call.
      EXPECT_EQ(c.app().opened_urls().size(), before);
    }
  }
  // Spaces around the key are trimmed, its letter case is kept, and the commas in the scope are
  // percent-encoded. The command answers the same address that it opened.
  auto opened_address = c.ok("pipelines_trello_authorize", {{"key", "  0123456789abcdef0123456789ABCDEF "}});
  EXPECT_EQ(opened_address, c.app().opened_urls().back());
  EXPECT_EQ(c.app().opened_urls().back(),
            "https://trello.com/1/authorize?key=0123456789abcdef0123456789ABCDEF&name=Talvick&"
            "scope=read%2Cwrite%2Caccount&expiration=never&response_type=token");
  // The length picks the message: 64 hexadecimal characters are taken for the Secret, since a key
  // has 32.
  EXPECT_EQ(c.refused("pipelines_trello_authorize", {{"key", std::string(64, 'a')}}),
            "That’s the Secret. Talvick needs the API key: 32 letters and digits, shown next to "
            "the Secret on the Power-Up’s API key page.");
  EXPECT_EQ(c.refused("pipelines_trello_authorize", {{"key", "x"}}),
            "A Trello API key is 32 letters and digits (0–9, a–f); this has 1 character, some of "
            "them not 0–9 or a–f.");
  EXPECT_EQ(c.refused("pipelines_trello_authorize", {{"key", ""}}),
            "A Trello API key is 32 letters and digits (0–9, a–f); this has 0 characters.");
  // This has the right length of 32 but a "g" in the middle, so it gets the client ID hint and not
  // the message that counts characters.
  EXPECT_EQ(c.refused("pipelines_trello_authorize", {{"key", "0123456789abcdefg123456789abcdef"}}),
            "That looks like an OAuth 2.0 client ID. Talvick needs the API key: open the "
            "Power-Up’s API key tab and choose Generate a new API key.");
}

// Two sign-ins of one Google address (the built-in client's and the user's own) and one of an
// earlier client: removing one moves its steps onto the other of the current clients, once per
// pipeline; with only the earlier client's left, nothing moves.
TEST_F(AccountsCommandsTest, RemovalMovesStepsOntoTheAddressesOtherSignIn) {
  {
    auto lock = pipelines::store::lock_open_store(*c.p().store);
    ASSERT_TRUE(lock);
    // This makes "own-id" a current client next to "builtin-id". "gone-id" is neither, so account
    // e belongs to an earlier client. It is also the first one added, so simply taking the oldest
    // account with the same subject would wrongly pick it.
    ASSERT_TRUE((*lock)->db->execute(
        "INSERT INTO oauth_clients (provider, client_id, has_secret) VALUES ('google', 'own-id', 0)"));
  }
  const auto oauth = [](const char* client) {
    return auth::write_oauth_credential({client, "at", std::nullopt, 1, "", std::nullopt, std::nullopt});
  };
  add("e", "google", "gone-id", oauth("gone-id"), "ann");
  add("o", "google", "own-id", oauth("own-id"), "ann");
  add("b", "google", "builtin-id", oauth("builtin-id"), "ann");
  add("x", "google", "builtin-id", oauth("builtin-id"), "bob");
  const auto step = [](std::string id, std::optional<std::string> account) {
    pipelines::store::Node n;
    n.id = std::move(id);
    n.type_id = "gmail.action.send";
    n.kind = pipelines::store::NodeKind::Action;
    n.config = core::Json::object();
    n.account_ref = std::move(account);
    return n;
  };
  const auto save = [&](std::string id, std::vector<pipelines::store::Node> nodes) {
    pipelines::store::Workflow w;
    w.id = std::move(id);
    w.name = w.id;
    w.nodes = std::move(nodes);
    w.created_at = 5;
    w.updated_at = 7;
    auto lock = pipelines::store::lock_open_store(*c.p().store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(pipelines::store::save_workflow(*(*lock)->db, w));
  };
  // Three steps share account o and one has no account, to show that every matching step moves and
  // that an empty reference stays empty. p2 uses another address, bob's, and must not change.
  save("p1", {step("s1", "o"), step("s2", "o"), step("s3", "o"), step("n", std::nullopt)});
  save("p2", {step("s4", "x")});
  const auto accounts_of = [&](std::string_view id) {
    auto lock = pipelines::store::lock_open_store(*c.p().store);
    auto all = pipelines::store::load_workflows(*(*lock)->db);
    std::vector<std::string> refs;
    for (const auto& w : *all)
      if (w.id == id)
        for (const auto& n : w.nodes) refs.push_back(n.account_ref.value_or("-"));
    return refs;
  };
  const auto changed_events = [&] {
    std::vector<core::Json> seen;
    for (const auto& e : c.app().emitted())
      if (e.event == "pipelines_changed") seen.push_back(e.payload);
    return seen;
  };

  c.ok("pipelines_remove_account", {{"id", "o"}, {"force", false}});
  EXPECT_EQ(accounts_of("p1"), (std::vector<std::string>{"b", "b", "b", "-"}));
  EXPECT_EQ(accounts_of("p2"), std::vector<std::string>{"x"});
  // Three steps moved in p1, yet there is a single pipelines_changed event, with the payload
  // "accounts".
  EXPECT_EQ(changed_events(), std::vector<core::Json>{"accounts"});

  // Now only e is left for ann, from the earlier client, and x is bob's. The steps therefore keep
  // pointing at the removed b, and the event count, taken since the start of the test, stays at 1.
  c.ok("pipelines_remove_account", {{"id", "b"}, {"force", false}});
  EXPECT_EQ(accounts_of("p1"), (std::vector<std::string>{"b", "b", "b", "-"}));
  EXPECT_EQ(changed_events().size(), 1u);
}

}  // namespace
}  // namespace talvick::app
