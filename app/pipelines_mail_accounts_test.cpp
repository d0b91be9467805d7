// Adding and reconnecting mail accounts through the headless shell as the main window calls it,
// against Dovecot and aiosmtpd on loopback, and the Bridge certificate pick.
#include "app/pipelines_mail_account_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.h"
#include "core/text.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/mail_records.h"
#include "pipelines/mailbox/pool.h"
#include "pipelines/service/upkeep.h"
#include "tests/support/mail_peers.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

namespace auth = pipelines::auth;
namespace mailbox = pipelines::mailbox;
using core::Json;
using test::Dovecot;
using test::DovecotOptions;
using test::MailCerts;
using test::Pem;
using test::SmtpSink;
using test::SmtpSinkOptions;

// Used wherever a test does not care about the address, and the login most of the servers here
// accept.
constexpr const char* kUser = "ann@box.example";

// Runs the account commands against real servers on loopback. Members are built in the order they
// are declared: certs has to come before leaf, which it issues, and before scoped, whose callback
// reads its CA.
class MailAccountsTest : public ::testing::Test {
 protected:
  MailAccountsTest()
      : leaf(certs.leaf()),
        scoped([this](core::Endpoints& e) { e.test.extra_ca_pem = certs.ca_pem(); }) {
    // Made after the endpoints are overridden, and registered so that the commands find it as
    // their "accounts" state.
    accounts = pipelines::service::make_accounts_context(
        {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
    c.states.manage(accounts);
  }

  static Json server(std::uint16_t port, std::string security = "tls") {
    return {{"host", "127.0.0.1"}, {"port", port}, {"security", security}};
  }
  // A null login leaves the choice to the command, which uses the address; the first test finds it
  // in imap_login.
  static Json custom(std::uint16_t imap, std::uint16_t smtp, std::string address = kUser) {
    return {{"preset", "custom"},
            {"address", address},
            {"typed", {{"imap", server(imap)}, {"smtp", server(smtp)}, {"login", nullptr}}}};
  }
  // Keys in extra are merged over the two standard arguments, which is how a test passes
  // certificatePath or reconnect.
  Json add(Json sign_in, std::string password, Json extra = Json::object()) {
    Json args = {{"signIn", std::move(sign_in)}, {"password", std::move(password)}};
    args.update(extra);
    return c.ok("pipelines_add_mail_account", args);
  }
  std::string refused(Json sign_in, std::string password, Json extra = Json::object()) {
    Json args = {{"signIn", std::move(sign_in)}, {"password", std::move(password)}};
    args.update(extra);
    return c.refused("pipelines_add_mail_account", args);
  }
  // Reads the keychain directly. A failed read and an absent record both give nullopt, so a caller
  // cannot tell them apart.
  std::optional<auth::MailCredential> record(const std::string& id) {
    auto r = auth::load_mail_account_secret(*c.keychain, id);
    return r ? *r : std::nullopt;
  }
  // Asks through the command, so it counts what the Accounts page would list.
  std::size_t account_count() { return c.ok("pipelines_accounts").size(); }

  test::PipelinesCommands c;
  MailCerts certs;
  Pem leaf;
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts;
};

TEST_F(MailAccountsTest, AddsAnAccountAfterBothLoginsAndStepsReachItsMailbox) {
  DovecotOptions o;
  o.users = {{kUser, "secret"}};
  Dovecot d(leaf, o);
  // aiosmtpd compares the login as typed; Dovecot without regard to case.
  SmtpSink sink(leaf, {.user = "Ann@Box.example", .password = "secret"});
  ASSERT_TRUE(d.ready() && sink.ready());

  auto account = add(custom(d.tls_port(), sink.port(), " Ann@Box.example "), "  secret \t");
  EXPECT_EQ(account["provider"], "mail");
  EXPECT_EQ(account["displayName"], "127.0.0.1");
  EXPECT_EQ(account["email"], "Ann@Box.example");
  EXPECT_EQ(account["scopes"], Json::array({"mail:custom"}));
  EXPECT_EQ(account["status"], "connected");
  const std::string id = account["id"].get<std::string>();
  auto stored = record(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->oauth.access_token, "secret");
  // A password has no expiry time, which the record shows by the largest value.
  EXPECT_EQ(stored->oauth.expires_at_ms, UINT64_MAX);
  EXPECT_EQ(stored->oauth.account, "Ann@Box.example");
  EXPECT_EQ(stored->mail.imap, (auth::MailServer{"127.0.0.1", d.tls_port(), "tls"}));
  EXPECT_EQ(stored->mail.imap_login, "Ann@Box.example");
  // Adding the account takes a single mailbox login.
  EXPECT_EQ(d.logins_reaching(1), 1);
  // The sending server was logged in to and left; nothing was sent.
  auto events = sink.events();
  // QUIT shows that the check ended its session properly, and the absence of MAIL that no message
  // was begun.
  EXPECT_TRUE(std::find(events.begin(), events.end(), "QUIT") != events.end());
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) { return e.starts_with("MAIL"); }));
  // The change notice went out.
  auto emitted = c.app().emitted();
  EXPECT_TRUE(std::any_of(emitted.begin(), emitted.end(),
                          [](const auto& e) { return e.event == "pipelines_accounts"; }));

  // A pipeline step reaches the stored mailbox through the pool over the stored record.
  auto pool = std::make_shared<mailbox::MailPool>(mailbox::accounts_core_mail_accounts(accounts),
                                                  mailbox::MailContext{});
  // The job is given only the account's id, so the server and password must come from the stored
  // record.
  auto folders = c.runtime.block_on(pool->run_job(id, pipelines::engine::mail::ListFolders{}));
  ASSERT_TRUE(folders) << folders.error().message;

  // The same mailbox again keeps one account.
  auto again = add(custom(d.tls_port(), sink.port(), "Ann@Box.example"), "secret");
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(account_count(), 1u);
}

TEST_F(MailAccountsTest, TheCheckLogsInToTheMailboxAndARefusedPasswordIsAskedForAgain) {
  DovecotOptions o;
  o.users = {{kUser, "secret"}};
  Dovecot d(leaf, o);
  SmtpSink sink(leaf, {.user = kUser, .password = "secret"});
  ASSERT_TRUE(d.ready() && sink.ready());
  const std::string id = add(custom(d.tls_port(), sink.port()), "secret")["id"].get<std::string>();
  // Adding the account has already logged in, so the check is measured from this count: if it is
  // 1, the check must bring it to 2.
  const int logins = d.logins_reaching(1);

  auto checked = c.ok("pipelines_check_account", {{"id", id}});
  EXPECT_EQ(checked["id"], id);
  EXPECT_EQ(checked["status"], "connected");
  EXPECT_EQ(d.logins_reaching(logins + 1), logins + 1);
  auto account = auth::load_account(*accounts, id);
  ASSERT_TRUE(account);
  EXPECT_GT(account->last_refreshed_ms, 0u);
  // A successful check sets both times together.
  EXPECT_EQ(account->last_refreshed_ms, account->updated_ms);

  // The password changed at the server: the login is refused, the stored one emptied.
  auto stored = record(id);
  ASSERT_TRUE(stored);
  // To the client, a wrong stored password looks the same as one changed at the server, so the
  // server itself needs no change.
  stored->oauth.access_token = "old-password";
  ASSERT_TRUE(c.keychain->set(auth::account_secret_entry(id), auth::write_mail_credential(*stored)));
  const std::string refusal = c.refused("pipelines_check_account", {{"id", id}});
  EXPECT_FALSE(refusal.empty());
  auto marked = auth::load_account(*accounts, id);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->needs_relogin);
  // Only the password is emptied. The record stays in the keychain with the servers in it, which
  // reconnecting needs.
  EXPECT_EQ(record(id)->oauth.access_token, "");
  // Asked again, it stops before the server.
  const int before = d.logins();
  EXPECT_NE(c.refused("pipelines_check_account", {{"id", id}}).find("needs a new password"), std::string::npos);
  EXPECT_EQ(d.logins(), before);
}

TEST_F(MailAccountsTest, RefusalsStoreNothing) {
  DovecotOptions o;
  o.users = {{kUser, "secret"}};
  Dovecot d(leaf, o);
  // The two servers expect different passwords, so no single one can pass both. "secret" gets
  // through the mailbox login and fails at the sending server, while "wrong" would fail at either
  // and is reported for the mailbox, which is tried first.
  SmtpSink sink(leaf, {.user = kUser, .password = "other"});
  ASSERT_TRUE(d.ready() && sink.ready());
  const std::string refused_text =
      " didn't accept that address and password. Check the address, and paste the password again "
      "(an app password, if your provider uses them).";
  struct Case {
    const char* name;
    Json sign_in;
    std::string password;
    Json extra;
    std::string message;
  };
  auto pem = (c.dir() / "cert.pem");
  // A real certificate, so the refusal for a custom provider is about the provider and not about
  // an unreadable file.
  std::ofstream(pem) << leaf.cert;
  // Several cases mark a limit. A tab inside the password is refused, though one at its end is
  // trimmed in the test above. A certificate path of blanks counts as no path. Presets are matched
  // with their letter case, so "Gmail" is unknown.
  const std::vector<Case> cases = {
      {"IMAP refuses", custom(d.tls_port(), sink.port()), "wrong", Json::object(), "127.0.0.1" + refused_text},
      {"SMTP refuses", custom(d.tls_port(), sink.port()), "secret", Json::object(),
       "127.0.0.1's sending server" + refused_text},
      {"a tab in the password", custom(d.tls_port(), sink.port()), "sec\tret", Json::object(), "Paste the password."},
      {"a blank password", custom(d.tls_port(), sink.port()), "   ", Json::object(), "Paste the password."},
      {"a certificate for another provider", custom(d.tls_port(), sink.port()), "secret",
       {{"certificatePath", pem.string()}}, "A certificate file is only used for Proton Mail Bridge."},
      {"Proton without a certificate", {{"preset", "proton"}, {"address", kUser}}, "secret",
       {{"certificatePath", "  "}},
       "Choose the certificate Bridge exported (Settings → Advanced settings → Export TLS "
       "certificates → cert.pem)."},
      {"Gmail with a capital", {{"preset", "Gmail"}, {"address", kUser}}, "secret", Json::object(),
       "Choose your email provider."},
      {"an Outlook address", {{"preset", "fastmail"}, {"address", "a@hotmail.com"}}, "secret", Json::object(),
       "Use Talvick's Outlook service for this address (Pipelines → Accounts → Microsoft). It "
       "doesn't need a password."},
      {"reconnecting an unknown account", custom(d.tls_port(), sink.port()), "secret",
       {{"reconnect", "nope"}}, "That account was removed."},
      {"no preset", {{"address", kUser}}, "secret", Json::object(), "missing field `preset`"},
  };
  for (const auto& k : cases) EXPECT_EQ(refused(k.sign_in, k.password, k.extra), k.message) << k.name;
  // Checked after the whole table: not one refused attempt may leave an account behind.
  EXPECT_EQ(account_count(), 0u);
}

TEST_F(MailAccountsTest, ABridgeAccountPinsItsExportedCertificate) {
  // The bridge's own self-signed certificate, which no root vouches for.
  Pem bridge = MailCerts::self_signed();
  DovecotOptions o;
  o.users = {{kUser, "bridge-pw"}};
  // Both servers present the bridge's certificate, which the run's CA did not issue, so the logins
  // can succeed only through the pinned one. They also differ in how TLS begins: at once for the
  // mailbox, by startTls for sending.
  Dovecot d(bridge, o);
  SmtpSink sink(bridge, {.security = "startTls", .user = kUser, .password = "bridge-pw"});
  ASSERT_TRUE(d.ready() && sink.ready());
  auto pem = c.dir() / "cert.pem";
  {
    // A private key block before the certificate, with CR LF line ends.
    std::string text = bridge.key + bridge.cert;
    std::string crlf;
    for (char ch : text) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    // Binary mode writes the line ends exactly as built above.
    std::ofstream(pem, std::ios::binary) << crlf;
  }
  Json sign_in = {{"preset", "proton"},
                  {"address", kUser},
                  {"typed", {{"imap", server(d.tls_port())}, {"smtp", server(sink.port(), "startTls")}}}};
  // The blanks around the path are trimmed, as with the address and password.
  auto account = add(sign_in, "bridge-pw", {{"certificatePath", " " + pem.string() + " "}});
  EXPECT_EQ(account["displayName"], "Proton Mail (Bridge)");
  auto stored = record(account["id"].get<std::string>());
  ASSERT_TRUE(stored);
  // The pin is the base64 of the certificate's DER bytes, which shows that the key block standing
  // before it in the file was passed over.
  EXPECT_EQ(stored->mail.pinned_cert, core::base64_encode(bridge.der));
  EXPECT_EQ(stored->mail.smtp, (auth::MailServer{"127.0.0.1", sink.port(), "startTls"}));

  // The pick shows the same certificate's fingerprint; a cancelled pick answers null.
  auto pending = c.app().call_async("main", "pipelines_mail_pick_certificate", Json::object());
  // The dialog opens on another thread's time; answering before it is there would reach nothing.
  ASSERT_TRUE(test::eventually([&] { return c.app().open_dialogs() == 1; }));
  auto dialog = c.app().oldest_open_dialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Choose Bridge's certificate (cert.pem)");
  ASSERT_EQ(dialog->filters.size(), 1u);
  EXPECT_EQ(dialog->filters[0].name, "Certificate");
  EXPECT_EQ(dialog->filters[0].patterns, (std::vector<std::string>{"*.pem", "*.crt", "*.cer"}));
  EXPECT_TRUE(c.app().answer_open_dialog(pem));
  auto picked = pending.get();
  ASSERT_TRUE(picked.ok) << picked.error;
  EXPECT_EQ(picked.value["path"], pem.string());
  std::string expected;
  // Rebuilds the fingerprint in pairs divided by colons. After two characters the length is 2, and
  // 2 % 3 is 2, so a colon comes first; after the next pair it is 5, and 5 % 3 is 2 again.
  for (char ch : core::to_hex(core::sha256(bridge.der))) {
    if (!expected.empty() && expected.size() % 3 == 2) expected += ':';
    expected += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // SHA-256 has 32 bytes: 64 hex digits and 31 colons make 95 characters.
  EXPECT_EQ(expected.size(), 95u);
  EXPECT_EQ(picked.value["fingerprint"], expected);
  auto cancelled = c.app().call_async("main", "pipelines_mail_pick_certificate", Json::object());
  ASSERT_TRUE(test::eventually([&] { return c.app().open_dialogs() == 1; }));
  EXPECT_TRUE(c.app().answer_open_dialog(std::nullopt));
  // Cancelling answers null, which the page can tell from a refusal.
  EXPECT_TRUE(cancelled.get().value.is_null());
}

TEST_F(MailAccountsTest, ReconnectingKeepsTheAccountAndChecksTheMailbox) {
  DovecotOptions o;
  o.users = {{kUser, "new-pw"}};
  Dovecot d(leaf, o);
  SmtpSink sink(leaf, {.user = kUser, .password = "new-pw"});
  ASSERT_TRUE(d.ready() && sink.ready());
  auto account = add(custom(d.tls_port(), sink.port()), "new-pw");
  const std::string id = account["id"].get<std::string>();
  // The password stopped working and the account was marked.
  auto a = auth::load_account(*accounts, id);
  ASSERT_TRUE(a);
  // Marks the account by hand, as a failed login would, with an arbitrary small time.
  auth::mark_account_needs_relogin(*accounts, *a, "It stopped working.", 5);
  EXPECT_EQ(c.ok("pipelines_accounts")[0]["status"], "needsRelogin");

  // The sign-in form's servers are not used on a reconnect: the stored ones are.
  auto back = add({{"preset", "gmail"}, {"address", "x@y.example"}}, "new-pw", {{"reconnect", id}});
  EXPECT_EQ(back["id"], id);
  EXPECT_EQ(back["status"], "connected");
  EXPECT_EQ(account_count(), 1u);

  // The servers are kept only in the keychain record. Once it is gone a reconnect is refused, even
  // though the form names working servers, because the form is not consulted for them.
  ASSERT_TRUE(c.keychain->remove(auth::account_secret_entry(id)));
  EXPECT_EQ(refused(custom(d.tls_port(), sink.port()), "new-pw", {{"reconnect", id}}),
            "This account's servers are missing from the keyring. Remove it and add it again.");
}

}  // namespace
}  // namespace talvick::app
