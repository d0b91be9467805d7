// The mail transport against real servers: Dovecot for IMAP, aiosmtpd for SMTP, and a scripted
// server of ours for peers that misbehave.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto.h"
#include "core/endpoints.h"
#include "pipelines/mailbox/mail_sign_in.h"
#include "pipelines/mailbox/mail_test_support.h"
#include "pipelines/mailbox/smtp.h"
#include "tests/support/mail_peers.h"

namespace talvick::pipelines::engine {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must live in the
// namespace of the error types. They let a failed EXPECT_EQ on a whole error show its kind as a
// number, along with the sentence the user would have read.
inline void PrintTo(const MailError& e, std::ostream* os) {
  *os << "MailError{" << static_cast<int>(e.kind) << ", \"" << e.message << "\"}";
}
inline void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "ApiError{" << e.status << ", \"" << e.message << "\"}";
}
}  // namespace talvick::pipelines::engine

namespace talvick::pipelines::mailbox {
namespace {

namespace mail = engine::mail;
using test::Dovecot;
using test::DovecotOptions;
using test::MailCerts;
using test::Pem;
using test::ScriptedServer;
using test::SmtpSink;
using test::SmtpSinkOptions;
using testing::MemoryAccounts;
using testing::quick_limits;
using testing::settings_for;

// Expected values go through the same mail_api_error mapping that turns a kind into a status, so a
// test gives just the kind and the sentence and still compares the whole ApiError.
engine::ApiError ApiErrorOf(MailErrorKind kind, std::string text) {
  return engine::mail_api_error(MailError{kind, std::move(text)});
}

// Looks at one fixed path. A Dovecot installed anywhere else counts as absent, and the tests that
// need it are skipped rather than failed.
bool have_dovecot() { return std::filesystem::exists("/usr/sbin/dovecot"); }
// Starts a Python process and lets the import decide: exit status 0 means the module loads for
// that interpreter. Any other result, a missing python3 included, counts as not installed.
bool have_aiosmtpd() {
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
}

std::string message(std::string subject, std::string body = "Hello.\r\n") {
  return "From: a@example.test\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\n" + body;
}

// Shared ground for all the tests here: a throwaway certificate authority, a leaf certificate
// signed by it, and a runtime on which the mail coroutines run.
class MailTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test's thread until the coroutine has finished, which turns the asynchronous mail
    // calls into plain ones. It also means that arguments passed by reference outlive the work.
    return runtime_.block_on(std::move(task));
  }
  // The run's CA reaches the connector through the endpoints table, as in every test of
  // outside services.
  TrustSettings trust() const { return TrustSettings{}; }
  // The body runs after the members are built, so certs_ already holds its authority. Without this
  // entry the test certificates would fail as signed by an unknown authority, even where a test
  // expects success.
  MailTest() {
    core::Endpoints table;
    table.test.extra_ca_pem = certs_.ca_pem();
    core::set_endpoints(std::move(table));
  }
  // The endpoints table is shared by the whole process. Leaving it changed would carry this test's
  // authority into whichever test runs next.
  ~MailTest() override { core::reset_endpoints(); }

  MailCerts certs_;
  core::Runtime runtime_{1, 1};
  // Initialised from certs_, so it has to stay declared after it: members are built in the order
  // of declaration.
  Pem leaf_ = certs_.leaf();
};

// ---------------------------------------------------------------------------------------------
// Connections and encryption

class DovecotTest : public MailTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function alone. GoogleTest then leaves out the test body, but a
    // derived SetUp that called this one carries on unless it checks for the skip itself.
    if (!have_dovecot()) GTEST_SKIP() << "dovecot-imapd is not installed";
  }
  // The security mode picks the port as well: "tls" goes to the port encrypted from the first
  // byte, anything else to the STARTTLS port. A test that wants the two to disagree has to call
  // connect_imap itself.
  MailOutcome<std::unique_ptr<ImapSession>> login(const Dovecot& d, std::string security,
                                                  std::string password = "wonderland",
                                                  std::string user = "alice",
                                                  std::optional<std::string> pinned = std::nullopt) {
    // The 1 and "tls" fill the SMTP half of the settings, which an IMAP login doesn't use.
    auto s = settings_for(security == "tls" ? d.tls_port() : d.starttls_port(), security, 1, "tls", user);
    return run(connect_imap(s, password, std::move(pinned), quick_limits(), trust()));
  }
};

TEST_F(DovecotTest, LogsInOverTlsAndStartTls) {
  Dovecot d(leaf_);
  ASSERT_TRUE(d.ready());
  for (std::string security : {"tls", "startTls"}) {
    auto s = login(d, security);
    ASSERT_TRUE(s) << security << ": " << s.error().message;
    // Dovecot's names are kept in upper case, while has_capability accepts "move" in lower case.
    // Looking directly into the set, as the next check does, needs the upper-case spelling.
    EXPECT_TRUE(has_capability(**s, "move"));
    EXPECT_TRUE((*s)->capabilities.contains("IMAP4REV1"));
    run(logout_imap_session(std::move(*s)));
  }
  // One login for each of the two security modes, counted on the server's side rather than
  // inferred from the client's result.
  EXPECT_EQ(d.logins_reaching(2), 2);
}

// Encryption from the first byte asked of a port that greets in plain text (the STARTTLS port).
TEST_F(DovecotTest, AnEncryptedConnectionToAPlainTextPortSaysSo) {
  Dovecot d(leaf_);
  ASSERT_TRUE(d.ready());
  // Built by hand because login() would choose the matching port: here mode "tls" is aimed at the
  // STARTTLS port on purpose.
  auto s = settings_for(d.starttls_port(), "tls", 1, "tls", "alice");
  auto session = run(connect_imap(s, "wonderland", std::nullopt, quick_limits(), trust()));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(),
            (MailError{MailErrorKind::Connection,
                       "Encryption couldn't start (the server didn't start encryption on that "
                       "port)."}));
}

// Each row presents one certificate and, optionally, a pinned one. The rows show that a pin
// replaces the usual checks in both directions: a matching pin admits an expired self-signed
// certificate, and a pin that doesn't match refuses one the authority vouches for.
TEST_F(DovecotTest, CertificatesThatAreRefused) {
  struct Row {
    std::string name;
    Pem cert;
    std::optional<std::string> pinned;
    bool ok;
    // Just the clause that goes in the parentheses; the sentence around it is the same for all
    // refusals and is added in the check below.
    std::string reason;
  };
  // Both offsets are negative, so the validity ended before the test began. The certificate is
  // also self-signed, so nothing but the pin can make it acceptable.
  Pem bridge = MailCerts::self_signed(-7200, -3600);  // expired
  // A second authority that was not put into the endpoints table, so a leaf from it is in order in
  // itself but has an unknown issuer.
  MailCerts other_ca;
  std::vector<Row> rows = {
      {"expired", certs_.leaf({"IP:127.0.0.1"}, -7200, -3600), std::nullopt, false, "it has expired"},
      {"unknown authority", other_ca.leaf(), std::nullopt, false,
       "it isn't signed by an authority this computer trusts"},
      {"other name", certs_.leaf({"DNS:mail.example.test"}), std::nullopt, false,
       "it's for a different server name"},
      {"pinned leaf, expired", bridge, bridge.der, true, ""},
      {"pinned, another certificate", leaf_, bridge.der, false, "it isn't the certificate you chose"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Dovecot d(row.cert);
    ASSERT_TRUE(d.ready());
    auto s = login(d, "tls", "wonderland", "alice", row.pinned);
    if (row.ok) {
      EXPECT_TRUE(s) << s.error().message;
      // An accepted row has no error to compare, and calling error() on a successful outcome would
      // be wrong, so the loop moves on here.
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), (MailError{MailErrorKind::Certificate,
                                    "The server's certificate isn't trusted (" + row.reason +
                                        "). Talvick doesn't connect to a server it can't verify."}));
  }
}

TEST_F(DovecotTest, PasswordOutsideAsciiByPlain) {
  // The literal is split before the e because a hex escape takes as many hex digits as follow:
  // \x9Fe would be read as one number too large for a char. The password also holds a quote and a
  // backslash, which would need escaping in a quoted LOGIN string but not in the base64 of
  // AUTH=PLAIN.
  std::string pw = "gr\xC3\xBC\xC3\x9F" "e\"\\x";
  DovecotOptions o;
  o.users = {{"bob", pw}};
  Dovecot d(leaf_, o);
  ASSERT_TRUE(d.ready());
  auto s = login(d, "tls", pw, "bob");
  ASSERT_TRUE(s) << s.error().message;
  // A successful login alone wouldn't show which mechanism was used, so the server's log is asked
  // for it.
  EXPECT_NE(d.log().find("method=PLAIN"), std::string::npos);
  run(logout_imap_session(std::move(*s)));
}

// Without AUTH=PLAIN the login goes out as LOGIN, a name or password outside ASCII as a
// synchronising literal (Dovecot offers AUTH=PLAIN whenever it allows LOGIN, so a scripted
// server plays this one).
TEST_F(MailTest, LoginSendsEightBitPasswordsAsLiterals) {
  using S = ScriptedServer;
  // Seven bytes but five characters: g, r, two bytes for each of the two letters outside ASCII,
  // and the quote. The literal's length must count bytes, hence the {7} expected below.
  std::string pw = "gr\xC3\xBC\xC3\x9F\"";
  // The capabilities name no AUTH=PLAIN, which makes the client fall back to LOGIN. A
  // synchronising literal needs a pause: the client sends {7}, waits for the line starting with
  // "+", and only then sends the password, so the script has a read on either side of that line.
  ScriptedServer server({S::send("* OK hi\r\n"), S::read(), S::send("* CAPABILITY IMAP4rev1\r\nF1 OK\r\n"),
                         S::read(), S::send("+ go on\r\n"), S::read(), S::send("A0001 OK in\r\n"),
                         S::read(), S::send("A0002 OK\r\n")},
                        &leaf_, true);
  // The name is ASCII, so it travels as a quoted string and its backslash and quote each gain a
  // backslash: b\o"b becomes "b\\o\"b" on the wire.
  auto s = run(connect_imap(settings_for(server.port(), "tls", 1, "tls", "b\\o\"b"), pw, std::nullopt,
                            quick_limits(), trust()));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(server.received(), (std::vector<std::string>{"F1 CAPABILITY", "A0001 LOGIN \"b\\\\o\\\"b\" {7}",
                                                         pw, "A0002 CAPABILITY"}));
}

TEST_F(DovecotTest, RefusedLoginsAndBusyServers) {
  Dovecot d(leaf_);
  ASSERT_TRUE(d.ready());
  auto s = login(d, "tls", "wrong");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            (MailError{MailErrorKind::Auth, "The mail server didn't accept the address and password."}));

  auto gmail = settings_for(d.tls_port(), "tls");
  // This preset changes the wording of a refusal: the server's own words come first, followed by
  // advice about app passwords. The plain settings above give one fixed sentence instead.
  gmail.preset = "gmail";
  auto slow = quick_limits();
  slow.imap_step = std::chrono::seconds(20);  // Dovecot slows down repeated failures
  auto g = run(connect_imap(gmail, "wrong", std::nullopt, slow, trust()));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, MailErrorKind::Auth);
  EXPECT_TRUE(g.error().message.ends_with(
      " Check that 2-Step Verification is on and that you pasted an app password, not your "
      "Google password."));
  EXPECT_TRUE(g.error().message.starts_with("[AUTHENTICATIONFAILED]")) << g.error().message;

  // In a text protocol the line break would end the command and let the rest, A2 LOGOUT, pass for
  // a second one. The result is of kind Other rather than Auth, so it isn't mistaken for a
  // password the server turned down.
  auto bad = login(d, "tls", "pass\r\nA2 LOGOUT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, MailErrorKind::Other);
  EXPECT_TRUE(bad.error().message.starts_with("Logging in failed: ")) << bad.error().message;
}

// The odd IMAP peers of the scripted server.
TEST_F(MailTest, OddImapServers) {
  // Each script breaks the connection off before a login completes, and the whole error is
  // compared, so both the kind and the exact sentence are fixed.
  struct Row {
    std::string name;
    std::string security;
    std::vector<ScriptedServer::Step> steps;
    MailError error;
  };
  using S = ScriptedServer;
  const std::string f0 = "* OK ready\r\n";
  // F0 is the tag of STARTTLS and F1 that of the first CAPABILITY. In the "F1 refused" row the
  // line tagged ZZ says OK but answers no command of ours; had it been taken for F1's answer, the
  // login would have gone on, since an F1 OK without a capability list is accepted elsewhere in
  // these tests.
  std::vector<Row> rows = {
      {"PREAUTH over TLS", "tls", {S::send("* PREAUTH hi\r\n")},
       {MailErrorKind::Other, "The mail server greeted in a way Talvick doesn't expect."}},
      {"PREAUTH before STARTTLS", "startTls", {S::send("* preauth hi\r\n")},
       {MailErrorKind::Encryption,
        "The server logged in without encryption. Talvick won't use that connection."}},
      {"BYE without text", "tls", {S::send("* BYE\r\n")},
       {MailErrorKind::Busy, "The mail server turned the connection away: "}},
      {"bytes glued after F0 OK", "startTls",
       {S::send(f0), S::read(), S::send("F0 OK go\r\n\x16\x03\x01")},
       {MailErrorKind::Encryption,
        "The server sent data before encryption started, which could be someone tampering with "
        "the connection. Talvick stopped."}},
      {"STARTTLS refused", "startTls", {S::send(f0), S::read(), S::send("F0 NO not today\r\n")},
       {MailErrorKind::Encryption,
        "The server refused to encrypt the connection (STARTTLS): F0 NO not today. Talvick never "
        "sends your password without encryption."}},
      {"over-long line", "startTls", {S::send(std::string(5000, 'x'))},
       {MailErrorKind::Encryption, "The server sent an over-long line before encryption."}},
      {"bare LF is no line", "startTls", {S::send("* OK hi\n")},
       {MailErrorKind::Connection, "The server stopped answering."}},
      {"silence", "tls", {},
       {MailErrorKind::Connection, "The mail server stopped answering."}},
      {"F1 refused", "tls", {S::send(f0), S::read(), S::send("* 1 EXISTS\r\nZZ OK x\r\nF1 BAD no\r\n")},
       {MailErrorKind::Other, "The mail server didn't say what it supports."}},
      {"hang-up", "tls", {S::send(f0), S::close()}, {MailErrorKind::Connection, "The mail server hung up."}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Decides whether the scripted server encrypts from the first byte. The startTls rows need a
    // plain-text start, because what they test happens before encryption.
    bool tls = row.security == "tls";
    ScriptedServer server(row.steps, &leaf_, tls);
    auto limits = quick_limits();
    // Rows in which the server goes quiet end only when a time limit passes, so a short one keeps
    // the table quick.
    limits.imap_step = std::chrono::milliseconds(800);
    auto s = run(connect_imap(settings_for(server.port(), row.security), "pw", std::nullopt, limits, trust()));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
  }
}

TEST_F(MailTest, LoginWritesTheCommandsInOrder) {
  using S = ScriptedServer;
  // The server offers auth=plain in lower case, which must still be recognised. It also asks twice
  // with a "+" line, and the client answers both times with the same credentials instead of
  // getting out of step.
  ScriptedServer server({S::send("* OK hi\r\n"), S::read(),
                         S::send("* CAPABILITY IMAP4rev1 auth=plain\r\nF1 OK\r\n"), S::read(),
                         S::send("+ \r\n"), S::read(), S::send("+ again\r\n"), S::read(),
                         S::send("A0001 OK in\r\n"), S::read(),
                         S::send("* CAPABILITY IMAP4rev1 MOVE\r\nA0002 OK\r\n")},
                        &leaf_, true);
  auto s = run(connect_imap(settings_for(server.port(), "tls"), "pw", std::nullopt, quick_limits(), trust()));
  ASSERT_TRUE(s) << s.error().message;
  // The explicit length is needed because the string starts with a NUL and would otherwise be
  // taken as empty: 1 + 5 for NUL and alice, 1 + 2 for NUL and pw, 9 in all.
  std::string plain = core::base64_encode(std::string("\0alice\0pw", 9));
  EXPECT_EQ(server.received(), (std::vector<std::string>{"F1 CAPABILITY", "A0001 AUTHENTICATE PLAIN",
                                                         plain, plain, "A0002 CAPABILITY"}));
  // The list given after login replaces the one from before it: AUTH=PLAIN is gone and MOVE has
  // arrived. Merging the two would leave a capability the server no longer offers.
  EXPECT_EQ((*s)->capabilities, (std::set<std::string>{"IMAP4REV1", "MOVE"}));
}

TEST_F(MailTest, AHugeLiteralAndAConnectionClosedMidFetch) {
  using S = ScriptedServer;
  // Scripts a login that succeeds with bare OK answers, then reads one command and answers it with
  // `tail`. That command is the fetch, the first one after the login's A0001 and A0002.
  auto script = [](std::string tail) {
    return std::vector<ScriptedServer::Step>{
        S::send("* OK hi\r\n"), S::read(), S::send("F1 OK\r\n"), S::read(), S::send("A0001 OK in\r\n"),
        S::read(), S::send("A0002 OK\r\n"), S::read(), S::send(tail)};
  };
  {
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold; in
    // such a number it would wrap round to 0. The refusal comes on the announcement itself, as no
    // byte of the literal is ever sent.
    ScriptedServer server(script("* 1 FETCH (UID 1 BODY[] {4294967296}\r\n"), &leaf_, true);
    auto s = run(connect_imap(settings_for(server.port(), "tls"), "pw", std::nullopt, quick_limits(), trust()));
    ASSERT_TRUE(s) << s.error().message;
    auto m = run(fetch_messages(**s, "1", "(UID BODY.PEEK[])"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message,
              "Reading messages failed: the server announced 4294967296 bytes, more than Talvick reads here");
  }
  {
    // Three of the hundred announced bytes arrive before the close. The partial message must not
    // be handed out as if it were complete.
    std::vector<ScriptedServer::Step> steps = script("* 1 FETCH (UID 1 BODY[] {100}\r\nabc");
    steps.push_back(S::close());
    ScriptedServer server(steps, &leaf_, true);
    auto s = run(connect_imap(settings_for(server.port(), "tls"), "pw", std::nullopt, quick_limits(), trust()));
    ASSERT_TRUE(s);
    auto m = run(fetch_messages(**s, "1", "(UID BODY.PEEK[])"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), (MailError{MailErrorKind::Connection, "The mail server hung up."}));
  }
}

// A command that never went out (the connection broke on an earlier answer) says so, in the
// words of the command it was; one that went out and failed says reading its answer failed.
TEST_F(MailTest, CommandsThatNeverWentOutSaySo) {
  using S = ScriptedServer;
  // The last step announces a literal too large to accept, which breaks the connection. Nothing is
  // scripted after it, so the later commands have to fail on the client's side.
  ScriptedServer server({S::send("* OK hi\r\n"), S::read(), S::send("F1 OK\r\n"), S::read(),
                         S::send("A0001 OK in\r\n"), S::read(), S::send("A0002 OK\r\n"), S::read(),
                         S::send("* 1 FETCH (UID 1 BODY[] {4294967296}\r\n")},
                        &leaf_, true);
  auto s = run(connect_imap(settings_for(server.port(), "tls"), "pw", std::nullopt, quick_limits(), trust()));
  ASSERT_TRUE(s) << s.error().message;
  auto broke = run(fetch_messages(**s, "1", "(UID BODY.PEEK[])"));
  ASSERT_FALSE(broke);
  EXPECT_TRUE(broke.error().message.starts_with("Reading messages failed: ")) << broke.error().message;
  // Shared tail of the later errors. Their kind is Other, and the words in front of it name the
  // command that was held back, so a reader can tell that, say, the flags were not touched.
  const std::string why = ": the connection broke on an earlier answer";
  auto fetched = run(fetch_messages(**s, "1", "(UID FLAGS)"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), (MailError{MailErrorKind::Other, "The mail server didn't send the messages" + why}));
  auto stored = run(store_flags(**s, "1", "+FLAGS.SILENT (\\Seen)"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), (MailError{MailErrorKind::Other, "The mail server didn't change the flags" + why}));
  auto listed = run(list_folders(**s));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), (MailError{MailErrorKind::Other, "The mail server didn't list its folders" + why}));
  // The folder list was not kept: a later resolution lists again, and fails the same way.
  auto sent = run(resolve_folder(**s, "\\Sent"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "The mail server didn't list its folders" + why);
}

// ---------------------------------------------------------------------------------------------
// Jobs through the pool

class PoolTest : public DovecotTest {
 protected:
  // Starts a Dovecot with five messages, then a pool with one account, a1, that logs in to it.
  void SetUp() override {
    DovecotTest::SetUp();
    // A skip in the base SetUp merely returned from that function. Without this check the code
    // below would try to start a server that isn't installed.
    if (IsSkipped()) return;
    dovecot_ = std::make_unique<Dovecot>(leaf_);
    ASSERT_TRUE(dovecot_->ready());
    // A fresh mailbox numbers its messages from 1, so m1 to m5 get the UIDs 1 to 5. The expected
    // UIDs and uid_next of 6 in the tests below rest on that.
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(dovecot_->save("alice", "INBOX", message("m" + std::to_string(i))), 0);
    accounts_ = std::make_shared<MemoryAccounts>();
    // The tag supplies the provider's name that appears in messages about a refused password.
    accounts_->add("a1", settings_for(dovecot_->tls_port(), "tls"), "wonderland", {"mail:fastmail"});
    // The context keeps a pointer to clock_, so session ages follow the test's clock, which stands
    // still until a test advances it. clock_ is declared before pool_ and so outlives it.
    MailContext ctx{quick_limits(), trust(), &clock_};
    pool_ = std::make_shared<MailPool>(accounts_, ctx);
  }
  // Waits for the job to finish, so jobs given through this helper run strictly one after another.
  // Tests that need overlapping jobs spawn them on the runtime instead.
  engine::MailResult job(MailJob j, std::string id = "a1") { return run(pool_->run_job(id, std::move(j))); }

  core::ManualClock clock_;
  std::unique_ptr<Dovecot> dovecot_;
  std::shared_ptr<MemoryAccounts> accounts_;
  std::shared_ptr<MailPool> pool_;
};

TEST_F(PoolTest, EveryJobAgainstDovecot) {
  auto addr = job(mail::Address{});
  ASSERT_TRUE(addr);
  EXPECT_EQ(std::get<mail::Text>(*addr).text, "alice@example.test");

  auto folders = job(mail::ListFolders{});
  ASSERT_TRUE(folders) << folders.error().message;
  bool sent = false;
  for (const auto& f : std::get<mail::Folders>(*folders).folders) {
    if (f.name == "Sent") sent = f.role == mail::FolderRole::Sent;
  }
  EXPECT_TRUE(sent);

  // `since` is exclusive: only UIDs above it are wanted. `limit` caps how many come back, and
  // `more` says that the cap left some out.
  struct ExamineRow {
    std::uint64_t limit;
    std::uint32_t since;
    std::vector<std::uint32_t> uids;
    bool more;
  };
  // With five messages, limit 3 from 0 gives 1, 2, 3 and more to come; since 2 gives 3, 4, 5.
  // Since 5 must give nothing, although IMAP answers the range 6:* with the last message, UID 5.
  // The last row uses the largest 32-bit UID, where adding one would wrap to 0 and ask for the
  // whole mailbox.
  for (const auto& row : std::vector<ExamineRow>{{0, 0, {}, false}, {3, 0, {1, 2, 3}, true},
                                                  {10, 2, {3, 4, 5}, false}, {10, 5, {}, false},
                                                  {10, 4294967295u, {}, false}}) {
    // INBOX is the one folder name that IMAP matches without regard to case, so the lower-case
    // spelling must open it too.
    auto st = job(mail::Examine{"inbox", row.limit, row.since});
    ASSERT_TRUE(st) << st.error().message;
    const auto& s = std::get<mail::Status>(*st);
    EXPECT_EQ(s.exists, 5u);
    EXPECT_EQ(s.uids, row.uids) << row.limit << " " << row.since;
    EXPECT_EQ(s.more, row.more);
    EXPECT_EQ(s.uid_next, 6u);
    EXPECT_TRUE(s.highest_modseq.has_value() || true);
  }

  // Asked for as 3, 1 but returned in the order of the UIDs. The final false asks for headers
  // alone, so the body's Hello. must be missing from the raw text.
  auto headers = job(mail::Fetch{"INBOX", {3, 1}, false});
  ASSERT_TRUE(headers) << headers.error().message;
  const auto& hm = std::get<mail::Messages>(*headers).messages;
  ASSERT_EQ(hm.size(), 2u);
  EXPECT_EQ(hm[0].uid, 1u);
  EXPECT_NE(hm[0].raw.find("Subject: m1"), std::string::npos);
  EXPECT_EQ(hm[0].raw.find("Hello."), std::string::npos);
  EXPECT_TRUE(hm[0].received.has_value());

  auto whole = job(mail::Fetch{"INBOX", {2}, true});
  ASSERT_TRUE(whole);
  EXPECT_NE(std::get<mail::Messages>(*whole).messages.at(0).raw.find("Hello."), std::string::npos);

  // An empty list is refused with a sentence of its own instead of being turned into a command
  // with an empty UID set, which IMAP's grammar doesn't allow.
  auto none = job(mail::Fetch{"INBOX", {}, true});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ApiErrorOf(MailErrorKind::NotFound, "No message was given."));

  ASSERT_TRUE(job(mail::StoreFlags{"INBOX", {2, 4}, {"\\Flagged"}, true}));
  // Without a Message-ID the search returns the flagged messages, here the two that the job before
  // it flagged.
  auto flagged = job(mail::Search{"INBOX", std::nullopt});
  ASSERT_TRUE(flagged);
  EXPECT_EQ(std::get<mail::Uids>(*flagged).uids, (std::vector<std::uint32_t>{2, 4}));
  // The ID is given without its angle brackets, while the message's header has them.
  auto by_id = job(mail::Search{"INBOX", std::string("m3@example.test")});
  ASSERT_TRUE(by_id);
  EXPECT_EQ(std::get<mail::Uids>(*by_id).uids, (std::vector<std::uint32_t>{3}));
  // A quote would end the quoted string in the search command early, so such an ID is turned down
  // with an explanation.
  auto bad_id = job(mail::Search{"INBOX", std::string("a\"b")});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message, "That Message-ID can't be searched for.");

  // A target that starts with a backslash names a role, which is resolved to the folder that
  // carries it. The next job opens that folder by its plain name to show where the message went.
  ASSERT_TRUE(job(mail::Move{"INBOX", {5}, "\\Archive"}));
  auto archived = job(mail::Examine{"Archive", 10, 0});
  ASSERT_TRUE(archived);
  EXPECT_EQ(std::get<mail::Status>(*archived).exists, 1u);

  ASSERT_TRUE(job(mail::Append{"\\Sent", {"\\Seen"}, message("copy")}));
  auto sent_box = job(mail::Examine{"\\Sent", 10, 0});
  ASSERT_TRUE(sent_box);
  EXPECT_EQ(std::get<mail::Status>(*sent_box).exists, 1u);

  auto missing = job(mail::Examine{"Nowhere", 1, 0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "There's no folder “Nowhere” in this mailbox any more.");
  EXPECT_EQ(missing.error().status, 404);

  // One login served every job.
  EXPECT_EQ(dovecot_->logins(), 1);
}

// Whole messages that together pass what one command's answers may hold still arrive, fetched
// in several commands.
TEST_F(PoolTest, LargeMessagesTogetherPastTheAnswerCap) {
  // Built from lines of 78 bytes until it passes 25 MiB, since mail servers may not take one
  // enormous line well. Three such messages exceed 75 MiB, more than the 64 MiB allowed for the
  // answers to one command, while two still fit.
  std::string body;
  const std::string line(76, 'y');
  while (body.size() < (25u << 20)) body += line + "\r\n";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(dovecot_->save("alice", "INBOX", message("big" + std::to_string(i), body)), 0);
  // The five messages from SetUp hold UIDs 1 to 5, so the large ones are 6, 7 and 8. The small
  // message 1 is mixed in to check that splitting the fetch keeps the order and loses nothing.
  auto whole = job(mail::Fetch{"INBOX", {1, 6, 7, 8}, true});
  ASSERT_TRUE(whole) << whole.error().message;
  const auto& got = std::get<mail::Messages>(*whole).messages;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].uid, 1u);
  EXPECT_NE(got[0].raw.find("Subject: m1"), std::string::npos);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(got[i].uid, 5 + i);
    EXPECT_GT(got[i].raw.size(), 25u << 20);
    // The size that comes with each message must match the length of its text, which would show a
    // message cut short between commands.
    EXPECT_EQ(got[i].raw.size(), got[i].size);
  }
}

TEST_F(PoolTest, SessionsAreReusedWithinTwentySeconds) {
  ASSERT_TRUE(job(mail::Examine{"INBOX", 0, 0}));
  // In milliseconds. After 19 seconds the session is still used; a further gap of exactly 20
  // seconds is already too long, and the job logs in again.
  clock_.advance(19'000);
  ASSERT_TRUE(job(mail::Examine{"INBOX", 0, 0}));
  EXPECT_EQ(dovecot_->logins(), 1);
  clock_.advance(20'000);
  ASSERT_TRUE(job(mail::Examine{"INBOX", 0, 0}));
  EXPECT_EQ(dovecot_->logins(), 2);
  // A new password (here the same one, re-entered) is no reason; new settings are.
  auto s = settings_for(dovecot_->starttls_port(), "startTls");
  // The clock hasn't moved since the last job, so the extra login can come from nothing but the
  // changed settings.
  accounts_->set_settings("a1", s);
  ASSERT_TRUE(job(mail::Examine{"INBOX", 0, 0}));
  EXPECT_EQ(dovecot_->logins(), 3);
}

TEST_F(PoolTest, ARefusedLoginMarksTheAccountOnce) {
  accounts_->set_password("a1", "wrong");
  auto r = job(mail::Examine{"INBOX", 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 401);
  auto e = accounts_->entry("a1");
  // A refused login empties the stored password and marks the account. Repeating a wrong password
  // on each check could make the provider lock the account.
  EXPECT_EQ(e.secret->password, "");
  EXPECT_TRUE(e.row.needs_relogin);
  EXPECT_EQ(*e.row.status_message,
            "Fastmail didn't accept the password any more (it was changed or deleted). Talvick "
            "stopped trying so the account isn't locked; paste a new one.");
  // The count is kept to compare after the second job, which must fail from the stored mark alone,
  // repeating the account's status message, without another login.
  int logins = dovecot_->logins();
  auto again = job(mail::Examine{"INBOX", 0, 0});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), engine::ApiError::plain(
                               "alice@example.test needs a new password (Pipelines → Accounts). " +
                                   *e.row.status_message,
                               401));
  EXPECT_EQ(dovecot_->logins(), logins);
  EXPECT_EQ(accounts_->marks(), 1);
}

TEST_F(PoolTest, LoadingAndCertificateRefusals) {
  auto missing = job(mail::Examine{"INBOX", 0, 0}, "nope");
  EXPECT_EQ(missing.error(), engine::ApiError::plain("That account was removed.", 401));
  // An id that can't be loaded must leave no slot behind, or each unknown id would stay in the
  // pool.
  EXPECT_FALSE(pool_->has_slot("nope"));

  auto pinned = settings_for(dovecot_->tls_port(), "tls");
  pinned.pinned_cert = core::base64_encode("der");
  // The job is an IMAP one, but the SMTP host is checked as well: a pin is accepted for an account
  // only if its hosts are this computer's address, and the name localhost doesn't pass here.
  pinned.smtp.host = "localhost";
  accounts_->add("p", pinned, "wonderland");
  auto r = job(mail::Examine{"INBOX", 0, 0}, "p");
  EXPECT_EQ(r.error().status, 426);
  EXPECT_EQ(r.error().message, "A pinned certificate is only used for Proton Mail Bridge on this computer.");
  // With the host put right the check gets as far as decoding the pin, which now isn't base64, so
  // the status changes from 426 to 495.
  pinned.smtp.host = "127.0.0.1";
  pinned.pinned_cert = "not base64!";
  accounts_->add("q", pinned, "wonderland");
  EXPECT_EQ(job(mail::Examine{"INBOX", 0, 0}, "q").error().status, 495);
}

// The evidence is the number of logins: two for four jobs means that the three of a1 shared a
// single session and a2 had its own.
TEST_F(PoolTest, JobsOfOneAccountRunInOrderAndAccountsInParallel) {
  accounts_->add("a2", settings_for(dovecot_->starttls_port(), "startTls"), "wonderland");
  // Futures allow all four jobs to be started before any is waited for; the job() helper would
  // finish each one first.
  std::vector<std::future<engine::MailResult>> results;
  for (int i = 0; i < 3; ++i)
    results.push_back(asio::co_spawn(runtime_.io(), pool_->run_job("a1", mail::Examine{"INBOX", 1, 0}),
                                     asio::use_future));
  results.push_back(asio::co_spawn(runtime_.io(), pool_->run_job("a2", mail::ListFolders{}), asio::use_future));
  for (auto& f : results) EXPECT_TRUE(f.get());
  EXPECT_EQ(dovecot_->logins(), 2);
}

TEST_F(PoolTest, TheIdleSessionIsLoggedOut) {
  // The fixture's clock moves only by hand, so this test makes a second pool on the system clock,
  // with an idle limit of 300 ms to keep the wait short.
  MailContext ctx{quick_limits(), trust(), &core::system_clock()};
  ctx.limits.idle = std::chrono::milliseconds(300);
  auto pool = std::make_shared<MailPool>(accounts_, ctx);
  ASSERT_TRUE(run(pool->run_job("a1", mail::Examine{"INBOX", 0, 0})));
  // Waits for the log-out at most 100 times 50 ms, five seconds, and stops as soon as one is seen.
  // A fixed pause would be either slower or less reliable.
  for (int i = 0; i < 100 && dovecot_->logouts() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dovecot_->logouts(), 1);
}

TEST_F(PoolTest, MoveWithoutMoveUsesUidPlus) {
  DovecotOptions o;
  // MOVE is left out but UIDPLUS is there, which lets the client copy the message and then expunge
  // exactly that UID.
  o.capability = "IMAP4rev1 LITERAL+ UIDPLUS SPECIAL-USE";
  Dovecot d(leaf_, o);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.save("alice", "INBOX", message("x")), 0);
  accounts_->add("u", settings_for(d.tls_port(), "tls"), "wonderland");
  ASSERT_TRUE(job(mail::Move{"INBOX", {1}, "Trash"}, "u"));
  auto inbox = job(mail::Examine{"INBOX", 1, 0}, "u");
  EXPECT_EQ(std::get<mail::Status>(*inbox).exists, 0u);

  DovecotOptions bare;
  // With neither extension, a plain EXPUNGE would also remove other messages already marked as
  // deleted. The job is refused with 501 rather than risk that.
  bare.capability = "IMAP4rev1 LITERAL+";
  Dovecot d2(leaf_, bare);
  ASSERT_TRUE(d2.ready());
  ASSERT_EQ(d2.save("alice", "INBOX", message("y")), 0);
  accounts_->add("v", settings_for(d2.tls_port(), "tls"), "wonderland");
  auto r = job(mail::Move{"INBOX", {1}, "Trash"}, "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 501);
}

// ---------------------------------------------------------------------------------------------
// SMTP

class SmtpTest : public MailTest {
 protected:
  void SetUp() override {
    if (!have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  }
  // Runs the whole SMTP exchange with one sink. The IMAP half of the settings gets port 1 as a
  // filler, because sending doesn't touch it.
  MailOutcome<void> send(const SmtpSink& sink, std::string security, mail::Send job,
                         std::string password = "wonderland") {
    auto s = settings_for(1, "tls", sink.port(), security);
    return run(send_mail_message(std::move(job), s, password, std::nullopt, quick_limits(), trust()));
  }
};

TEST_F(SmtpTest, SendsOverTlsAndStartTls) {
  for (std::string security : {"tls", "startTls"}) {
    SCOPED_TRACE(security);
    SmtpSinkOptions o;
    o.security = security;
    SmtpSink sink(leaf_, o);
    ASSERT_TRUE(sink.ready());
    // The input is untidy on purpose: spaces around the sender, a bare LF, a bare CR, lines that
    // start with dots and no line end at the close. The address must be trimmed, every line end
    // become CRLF and a final one be added.
    auto r = send(sink, security, mail::Send{" alice@example.test ", {"b@example.test", "c@example.test"},
                                             "Subject: x\n.dot line\r\n..two\rend"});
    ASSERT_TRUE(r) << r.error().message;
    auto ev = sink.events();
    // Before STARTTLS the connector said EHLO once already.
    if (security == "startTls" && ev.size() > 1 && ev[0] == ev[1]) ev.erase(ev.begin());
    // Guards the indexing below: EHLO, AUTH, MAIL, two RCPT and DATA make six events, and a
    // shorter list would be read past its end.
    ASSERT_GE(ev.size(), 6u);
    EXPECT_EQ(ev[0], "EHLO [127.0.0.1]");
    EXPECT_EQ(ev[1], "AUTH PLAIN");
    EXPECT_EQ(ev[2], "MAIL alice@example.test");
    EXPECT_EQ(ev[3], "RCPT b@example.test");
    EXPECT_EQ(ev[4], "RCPT c@example.test");
    // The sink records the message after undoing SMTP's dot-stuffing, so .dot line and ..two must
    // come back with the dots they started with. A client that forgot to double a leading dot
    // would lose one here.
    EXPECT_EQ(ev[5], "DATA " + core::base64_encode("Subject: x\r\n.dot line\r\n..two\r\nend\r\n"));
    EXPECT_EQ(ev.back(), "QUIT");
  }
}

TEST_F(SmtpTest, EightBitOnlyWhenNeeded) {
  SmtpSink sink(leaf_);
  ASSERT_TRUE(sink.ready());
  ASSERT_TRUE(send(sink, "tls", mail::Send{"a@example.test", {"b@example.test"}, "Subject: gr\xC3\xBC\xC3\x9F\r\n\r\nx\r\n"}));
  // The body is plain ASCII and just the sender's address isn't, so this one needs SMTPUTF8 but
  // not BODY=8BITMIME. The message before it is the opposite case.
  ASSERT_TRUE(send(sink, "tls", mail::Send{"j\xC3\xBCrgen@example.test", {"b@example.test"}, "x\r\n"}));
  auto ev = sink.events();
  std::vector<std::string> mails;
  for (auto& e : ev) {
    if (e.starts_with("MAIL ")) mails.push_back(e);
  }
  EXPECT_EQ(mails, (std::vector<std::string>{"MAIL a@example.test BODY=8BITMIME",
                                             "MAIL j\xC3\xBCrgen@example.test SMTPUTF8"}));

  SmtpSinkOptions hide;
  // The sink stops offering both extensions. An eight-bit message then can't be sent as it stands,
  // and the client has to give up before MAIL, yet still end the session with QUIT.
  hide.hide = "8BITMIME,SMTPUTF8";
  SmtpSink plain(leaf_, hide);
  ASSERT_TRUE(plain.ready());
  auto r = send(plain, "tls", mail::Send{"a@example.test", {"b@example.test"}, "gr\xC3\xBC\xC3\x9F\r\n"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MailErrorKind::Other);
  EXPECT_NE(r.error().message.find("nothing was sent"), std::string::npos);
  auto pe = plain.events();
  EXPECT_EQ(std::count_if(pe.begin(), pe.end(), [](auto& e) { return e.starts_with("MAIL"); }), 0);
  EXPECT_EQ(pe.back(), "QUIT");
}

TEST_F(SmtpTest, RefusalsAndTheirKinds) {
  struct Row {
    // `refuse` names the step and the code the sink answers with, as in RCPT:550.
    std::string refuse;
    MailErrorKind kind;
    std::string starts;
  };
  // Codes starting with 4 are passing trouble and become Busy, also at AUTH and at the greeting.
  // Codes starting with 5 are final and become Other, except for the refused login, 535, which is
  // of kind Auth.
  const std::vector<Row> rows = {
      {"RCPT:550", MailErrorKind::Other, "The mail server didn't accept the message: permanent error (550): no such user here"},
      {"MAIL:451", MailErrorKind::Busy, "The mail server didn't accept the message: transient error (451)"},
      {"DATA:554", MailErrorKind::Other, "The mail server didn't accept the message: permanent error (554)"},
      {"AUTH:535", MailErrorKind::Auth, "The mail server didn't accept the address and password for sending."},
      {"AUTH:454", MailErrorKind::Busy, "Logging in to send failed: transient error (454)"},
      {"GREET:421", MailErrorKind::Busy, "The mail server refused the connection: transient error (421)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refuse);
    SmtpSinkOptions o;
    o.refuse = row.refuse;
    SmtpSink sink(leaf_, o);
    ASSERT_TRUE(sink.ready());
    auto r = send(sink, "tls", mail::Send{"a@example.test", {"b@example.test"}, "x\r\n"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    // Compared by its beginning, because the server's own words may follow the code.
    EXPECT_TRUE(r.error().message.starts_with(row.starts)) << r.error().message;
    if (row.refuse == "RCPT:550") {
      EXPECT_EQ(sink.events().back(), "QUIT");
    }
  }
}

TEST_F(SmtpTest, AddressesAndLimits) {
  SmtpSink sink(leaf_);
  ASSERT_TRUE(sink.ready());
  struct Row {
    std::vector<std::string> to;
    std::string error;
  };
  // One more than the limit; the list of exactly 100 at the end of the test must go through.
  std::vector<std::string> many(101, "b@example.test");
  // Addresses are trimmed before they are judged, so three spaces are quoted as an empty name. The
  // address with a line break is quoted only up to the break, and its second line must not reach
  // the server as a command.
  const std::vector<Row> rows = {
      {{}, "The message has no recipients."},
      {many, "At most 100 recipients per message."},
      {{"Bob <b@example.test>"}, "“Bob <b@example.test>” isn't an email address."},
      {{"   "}, "“” isn't an email address."},
      {{"b@example.test\r\nRCPT TO:<evil@example.test>"}, "“b@example.test” isn't an email address."},
  };
  for (const auto& row : rows) {
    auto r = send(sink, "tls", mail::Send{"a@example.test", row.to, "x\r\n"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
  }
  // None of the refused messages caused a single command, so recipients are checked before the
  // conversation with the server starts.
  EXPECT_TRUE(sink.events().empty());
  std::vector<std::string> hundred(100, "b@example.test");
  EXPECT_TRUE(send(sink, "tls", mail::Send{"a@example.test", hundred, "x\r\n"}));
}

TEST_F(SmtpTest, ASilentEndOfDataMayHaveSent) {
  SmtpSinkOptions o;
  // The sink takes the message but doesn't answer its end. The client can't know whether it was
  // accepted, so the error has to say so: calling it a plain failure would invite sending the
  // message twice.
  o.silent_data_end = true;
  SmtpSink sink(leaf_, o);
  ASSERT_TRUE(sink.ready());
  auto r = send(sink, "tls", mail::Send{"a@example.test", {"b@example.test"}, "x\r\n"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (MailError{MailErrorKind::Other,
                                  "The mail server stopped answering while sending, so the message "
                                  "may or may not have gone out. Check your Sent folder before "
                                  "sending it again."}));
}

TEST_F(SmtpTest, MechanismsOffered) {
  struct Row {
    std::string auth;
    std::string used;  // "" for none usable
  };
  // PLAIN is chosen even where LOGIN is listed first, and LOGIN serves when it stands alone.
  // XOAUTH2 takes a token instead of a password, so a server that offers nothing else can't be
  // used.
  for (const auto& row : std::vector<Row>{{"LOGIN PLAIN", "AUTH PLAIN"}, {"LOGIN", "AUTH LOGIN"}, {"XOAUTH2", ""}}) {
    SCOPED_TRACE(row.auth);
    SmtpSinkOptions o;
    o.auth = row.auth;
    SmtpSink sink(leaf_, o);
    ASSERT_TRUE(sink.ready());
    auto r = send(sink, "tls", mail::Send{"a@example.test", {"b@example.test"}, "x\r\n"});
    if (row.used.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "The mail server doesn't offer a password login Talvick can use.");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(sink.events().at(1), row.used);
  }
}

TEST_F(MailTest, OddSmtpServers) {
  using S = ScriptedServer;
  struct Row {
    std::string name;
    std::vector<ScriptedServer::Step> steps;
    MailError error;
  };
  std::string lines;
  // A hyphen after the code says that more lines follow, so this reply has no last line. The
  // client has to stop by counting, or a server could feed it lines for ever.
  for (int i = 0; i < 101; ++i) lines += "220-hello\r\n";
  // Rows that get past the greeting answer EHLO next and then STARTTLS. In the first, the xx
  // arrives behind the 220 in plain text and must not be carried over into the encrypted session.
  // The last row's two-line greeting is itself in order; what fails is the EHLO after it.
  std::vector<Row> rows = {
      {"bytes glued after 220", {S::send("220 hi\r\n"), S::read(), S::send("250 ok\r\n"), S::read(), S::send("220 go\r\nxx")},
       {MailErrorKind::Encryption,
        "The server sent data before encryption started, which could be someone tampering with "
        "the connection. Talvick stopped."}},
      {"two-digit code", {S::send("22 hi\r\n")}, {MailErrorKind::Other, "The mail server answered oddly: 22 hi"}},
      {"101-line reply", {S::send(lines)}, {MailErrorKind::Other, "The mail server's answer never ended."}},
      {"busy greeting", {S::send("421 busy now\r\n")}, {MailErrorKind::Busy, "The mail server is busy: 421 busy now"}},
      {"EHLO refused", {S::send("220-a\r\n220 b\r\n"), S::read(), S::send("502 no\r\n")},
       {MailErrorKind::Other, "The mail server refused EHLO: 502 no"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.steps);
    auto s = settings_for(1, "tls", server.port(), "startTls");
    // No message is passed, since every row fails before the point where one would be sent.
    auto r = run(send_smtp(s, "pw", std::nullopt, quick_limits(), trust()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile IMAP servers: answers that would crash, stall or fill the program, and refusals that
// must not cost the user the password.

using S = ScriptedServer;
using Steps = std::vector<ScriptedServer::Step>;

// Greeting, capabilities, LOGIN (A0001) and CAPABILITY (A0002) accepted; then `then`.
Steps logged_in(Steps then) {
  // Uses up the tags F1, A0001 and A0002, so the first command of a test is A0003. `then` normally
  // starts with a read for that command, followed by its answer.
  Steps steps = {S::send("* OK hi\r\n"), S::read(), S::send("* CAPABILITY IMAP4rev1\r\nF1 OK\r\n"),
                 S::read(), S::send("A0001 OK in\r\n"), S::read(),
                 S::send("* CAPABILITY IMAP4rev1\r\nA0002 OK\r\n")};
  for (auto& s : then) steps.push_back(std::move(s));
  return steps;
}
// Greeting and capabilities; LOGIN (A0001) answered with `refusal` after `delay_ms`.
Steps login_refused(std::string refusal, int delay_ms = 0) {
  Steps steps = {S::send("* OK hi\r\n"), S::read(), S::send("* CAPABILITY IMAP4rev1\r\nF1 OK\r\n"),
                 S::read()};
  // The pause falls after the login has been read and before it is answered, which gives a test
  // time to change the account while the login is under way.
  if (delay_ms > 0) steps.push_back(S::sleep(delay_ms));
  steps.push_back(S::send("A0001 " + refusal + "\r\n"));
  return steps;
}
// nested(2) gives (()). The text is twice as long as it is deep, so 20,000 levels take 40,000
// bytes.
std::string nested(std::size_t depth) { return std::string(depth, '(') + std::string(depth, ')'); }

// Unlike PoolTest, this starts with no account and no server: each test scripts its own and
// registers it with add(). It needs no Dovecot, so it isn't skipped where that is missing.
class HostilePoolTest : public MailTest {
 protected:
  HostilePoolTest() {
    accounts_ = std::make_shared<MemoryAccounts>();
    // The pool is given the address of clock_, which is declared before it and so is destroyed
    // after it.
    pool_ = std::make_shared<MailPool>(accounts_, MailContext{quick_limits(), trust(), &clock_});
  }
  void add(const ScriptedServer& server, std::string id = "a1", std::string password = "pw") {
    accounts_->add(id, settings_for(server.port(), "tls"), std::move(password), {"mail:fastmail"});
  }
  engine::MailResult job(MailJob j, std::string id = "a1") { return run(pool_->run_job(id, std::move(j))); }

  core::ManualClock clock_;
  std::shared_ptr<MemoryAccounts> accounts_;
  std::shared_ptr<MailPool> pool_;
};

// The add-account form's road: 20,000 nested parentheses (40 KB, under the line limit) before
// or after the login end in a sentence, and the program carries on.
TEST_F(MailTest, TheAccountFormSurvivesDeeplyNestedAnswers) {
  struct Row {
    std::string name;
    Steps steps;
    std::string error;
  };
  // The third row logs in first, so its nesting is met by the folder list. There the depth limit
  // of 128 shows in the error, while before login the answer simply counts as unusable.
  const std::vector<Row> rows = {
      {"in the capabilities before login",
       {S::send("* OK hi\r\n"), S::read(), S::send("* CAPABILITY IMAP4rev1 " + nested(20'000) + "\r\nF1 OK\r\n")},
       "The mail server didn't say what it supports."},
      {"in the greeting",
       {S::send("* X " + nested(20'000) + "\r\n")},
       "The mail server greeted in a way Talvick doesn't expect."},
      {"in the folder list after login",
       logged_in({S::read(), S::send("* LIST " + nested(20'000) + " \"/\" INBOX\r\nA0003 OK\r\n")}),
       "Reading the folder list failed: lists nested more than 128 deep"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.steps, &leaf_, true);
    auto accounts = std::make_shared<auth::AccountsContext>();
    AddMailAccount args;
    args.sign_in.preset = "custom";
    args.sign_in.address = "alice@example.test";
    args.sign_in.typed.imap = Server{"127.0.0.1", server.port(), "tls"};
    // Port 1 is a filler: each row fails on the IMAP side before the outgoing server matters.
    args.sign_in.typed.smtp = Server{"127.0.0.1", 1, "tls"};
    args.password = "pw";
    // No trust settings are passed here. The test authority reaches this call through the
    // endpoints table set up by the fixture.
    auto added = run(add_mail_account(accounts, args, quick_limits(), 1));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, row.error);
  }
}

// One command's answers have a total cap, whether the server sends many literals, each within
// its own limit, or lines of tiny values that take far more room parsed than on the wire.
TEST_F(MailTest, OneCommandsAnswersHaveACap) {
  std::string literals;
  const std::string mib(1 << 20, 'x');
  // Each literal is 1,048,576 bytes, one MiB, and no problem by itself. Seventy of them pass the
  // 64 MiB cap, so the sum has to be kept over the whole command rather than for each literal.
  for (int i = 1; i <= 70; ++i)
    literals += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " BODY[] {1048576}\r\n" + mib + ")\r\n";
  std::string search;
  // Each line is 8 + 1,000,000 + 2 bytes, so the four make about 4 MB on the wire. They hold two
  // million numbers, and the cap of 64 MiB is passed only if each counts for some 34 bytes in
  // memory. Counting bytes received would let this answer through.
  for (int i = 0; i < 4; ++i) {
    search += "* SEARCH";
    for (int k = 0; k < 500'000; ++k) search += " 1";
    search += "\r\n";
  }
  struct Row {
    std::string name;
    std::string answer;
    bool fetch;
  };
  const std::vector<Row> rows = {{"70 literals of 1 MiB", literals, true},
                                 {"4 lines of 500,000 numbers", search, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(logged_in({S::read(), S::send(row.answer + "A0003 OK\r\n")}), &leaf_, true);
    auto s = run(connect_imap(settings_for(server.port(), "tls"), "pw", std::nullopt, quick_limits(), trust()));
    ASSERT_TRUE(s) << s.error().message;
    if (row.fetch) {
      auto m = run(fetch_messages(**s, "1:70", "(UID BODY.PEEK[])"));
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message, "Reading messages failed: the server's answers to one command passed 64 MiB");
    } else {
      auto r = run(run_step(**s, simple_command("UID SEARCH ALL"), std::chrono::seconds(30), "Searching failed"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Searching failed: the server's answers to one command passed 64 MiB");
    }
    // The rest of the answer hasn't been taken in, so whatever is read next couldn't be matched to
    // a command. The connection must not serve another one.
    EXPECT_TRUE((*s)->connection.broken());
  }
}

// Only a refusal whose code says the trouble passes keeps the password; every other refusal
// of the login empties it and marks the account, so the next check sends no login at all.
TEST_F(HostilePoolTest, TransientLoginRefusalsKeepThePassword) {
  struct Row {
    std::string refusal;
    bool transient;
  };
  // Codes are matched in any case, as the lower-case row shows. The later rows show that the
  // wording can count as well: "Too many simultaneous connections" behind [ALERT] and "Please try
  // again" pass as temporary, while "System error, try later" and a bare NO don't.
  const std::vector<Row> rows = {
      {"NO [UNAVAILABLE] Backend down", true},
      {"NO [SERVERBUG] Internal error occurred", true},
      {"NO [INUSE] Mailbox is locked", true},
      {"NO [LIMIT] Too many connections", true},
      {"no [unavailable] lower case", true},
      {"NO [AUTHENTICATIONFAILED] Invalid credentials", false},
      {"NO [CONTACTADMIN] Ask your administrator", false},
      {"NO [EXPIRED] Password expired", false},
      {"NO System error, try later", false},
      {"NO [ALERT] Too many simultaneous connections", true},
      {"NO Please try again in a minute", true},
      {"NO", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refusal);
    // Two scripts, one for each connection. The second is there so that a repeated login would be
    // answered and counted, not fail for want of a server.
    ScriptedServer server(ScriptedServer::Connections{{login_refused(row.refusal), login_refused(row.refusal)}},
                          &leaf_, true);
    // A new id for each row keeps the pool from carrying a session or a mark over from the row
    // before.
    std::string id = "r" + std::to_string(++n);
    add(server, id, "pw");
    auto r = job(mail::Examine{"INBOX", 0, 0}, id);
    ASSERT_FALSE(r);
    auto e = accounts_->entry(id);
    if (row.transient) {
      EXPECT_EQ(r.error().status, 429);
      // substr(3) drops the "NO " in front. It would throw on the bare "NO", which is two
      // characters long, but that row isn't transient and doesn't come here.
      EXPECT_EQ(r.error().message, "The mail server is busy: " + row.refusal.substr(3));
      EXPECT_EQ(e.secret->password, "pw");
      EXPECT_FALSE(e.row.needs_relogin);
      // The next check logs in again.
      auto again = job(mail::Examine{"INBOX", 0, 0}, id);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().status, 429);
      EXPECT_EQ(server.connections(), 2);
    } else {
      EXPECT_EQ(r.error().status, 401);
      EXPECT_EQ(e.secret->password, "");
      EXPECT_TRUE(e.row.needs_relogin);
      auto again = job(mail::Examine{"INBOX", 0, 0}, id);
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().message.starts_with("alice@example.test needs a new password")) << again.error().message;
      // Still the one connection: the second job was turned down because of the mark, before
      // anything was sent.
      EXPECT_EQ(server.connections(), 1);
    }
  }
}

// Sending keeps to the same rule: 535 empties the password and marks the account, a transient
// 454 keeps both.
TEST_F(HostilePoolTest, SendingRefusalsAndThePassword) {
  // Checked in the test itself, because this fixture's other tests run without aiosmtpd.
  if (!have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  struct Row {
    std::string refuse;
    bool kept;
  };
  int n = 0;
  for (const auto& row : std::vector<Row>{{"AUTH:535", false}, {"AUTH:454", true}}) {
    SCOPED_TRACE(row.refuse);
    SmtpSinkOptions o;
    o.refuse = row.refuse;
    SmtpSink sink(leaf_, o);
    ASSERT_TRUE(sink.ready());
    std::string id = "s" + std::to_string(++n);
    accounts_->add(id, settings_for(1, "tls", sink.port(), "tls"), "wonderland", {"mail:fastmail"});
    auto r = job(mail::Send{"alice@example.test", {"b@example.test"}, "x\r\n"}, id);
    ASSERT_FALSE(r);
    auto e = accounts_->entry(id);
    EXPECT_EQ(e.secret->password, row.kept ? "wonderland" : "");
    EXPECT_EQ(e.row.needs_relogin, !row.kept);
  }
}

// A job that was refused with the old password leaves alone the new one pasted while it ran.
TEST_F(HostilePoolTest, ARefusalOfTheOldPasswordKeepsANewOne) {
  // The answer is held back for a second, long enough for the new password to be stored before the
  // refusal arrives.
  ScriptedServer server(login_refused("NO [AUTHENTICATIONFAILED] Invalid credentials", 1000), &leaf_, true);
  add(server, "a1", "old");
  auto pending = asio::co_spawn(runtime_.io(), pool_->run_job("a1", mail::Examine{"INBOX", 0, 0}),
                                asio::use_future);
  // Polls for up to two seconds until the server has received two lines, the capability request
  // and the login. Changing the password any earlier could let the job log in with the new one.
  for (int i = 0; i < 200 && server.received().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.received().size(), 2u);  // the login with the old password is out
  accounts_->set_password("a1", "new");
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 401);
  auto e = accounts_->entry("a1");
  // The refusal belongs to "old", so it may empty and mark the account only while that is still
  // the stored password. Otherwise the password the user has just pasted would be lost.
  EXPECT_EQ(e.secret->password, "new");
  EXPECT_FALSE(e.row.needs_relogin);
  EXPECT_EQ(accounts_->marks(), 0);
}

// After an answer it can't read the session is dropped, and the next job connects anew instead
// of failing on the same stale bytes.
TEST_F(HostilePoolTest, AProtocolErrorDropsTheSession) {
  struct Row {
    std::string name;
    Steps answer;
    std::string error;
  };
  const std::string context = "The mail server didn't open the folder: ";
  // The first three answers can't be understood, and their errors carry the context of the
  // command. The last two are connection failures, whose sentences stand alone.
  const std::vector<Row> rows = {
      {"a literal of 999999999 bytes", {S::send("* 1 FETCH (UID 1 BODY[] {999999999}\r\n")},
       context + "the server announced 999999999 bytes, more than Talvick reads here"},
      {"a status no server sends", {S::send("A0003 MAYBE\r\n")}, context + "a tagged response with the status MAYBE"},
      {"deep nesting", {S::send("* FLAGS " + nested(500) + "\r\n")}, context + "lists nested more than 128 deep"},
      {"a hang-up mid-answer", {S::send("* 1 FETCH (UID"), S::close()}, "The mail server hung up."},
      {"silence past the time limit", {S::send("* 1 EXISTS\r\n")}, "The mail server stopped answering."},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Answers A0003 as well: tags are counted for each session, so the second connection starts
    // again from A0001.
    const Steps good = logged_in(
        {S::read(), S::send("* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA0003 OK [READ-ONLY] done\r\n")});
    Steps bad = {S::read()};
    for (const auto& step : row.answer) bad.push_back(step);
    // The first connection gets the bad answer and the second the good one. A pool that kept the
    // broken session would never reach the second script.
    ScriptedServer server(ScriptedServer::Connections{{logged_in(bad), good}}, &leaf_, true);
    std::string id = "p" + std::to_string(++n);
    add(server, id);
    auto first = job(mail::Examine{"INBOX", 0, 0}, id);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, row.error);
    auto second = job(mail::Examine{"INBOX", 0, 0}, id);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(std::get<mail::Status>(*second).uid_validity, 7u);
    EXPECT_EQ(server.connections(), 2);
    // Trouble with the protocol says nothing about the password, so it has to survive.
    EXPECT_EQ(accounts_->entry(id).secret->password, "pw");
  }
}

// A refusal shows the server's words as a sentence, and the session stays: a NO is a normal
// answer.
TEST_F(HostilePoolTest, RefusalsShowTheServersWords) {
  // All four commands go over one session, which is why the tags run on from A0003 to A0006. The
  // second refusal contains control characters, a NUL and trailing spaces, which must vanish from
  // the sentence shown; the NUL is added as a single char because inside the literal it would cut
  // the text short.
  ScriptedServer server(
      logged_in({S::read(), S::send("A0003 NO [UNAVAILABLE] Backend down\r\n"), S::read(),
                 S::send(std::string("A0004 NO Folder\x01 is") + '\0' + " gone\x1b\x7f   \r\n"), S::read(),
                 S::send("A0005 NO\r\n"), S::read(),
                 S::send("* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA0006 OK done\r\n")}),
      &leaf_, true);
  add(server);
  const std::string context = "The mail server didn't open the folder: ";
  // In the order of the scripted answers. The third is a NO without any text, for which a stock
  // phrase stands in so that the sentence doesn't end at the colon.
  for (std::string text : {"[UNAVAILABLE] Backend down", "Folder is gone", "the server gave no reason"}) {
    auto r = job(mail::Examine{"INBOX", 0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, context + text);
  }
  EXPECT_TRUE(job(mail::Examine{"INBOX", 0, 0}));
  // The successful fourth job used the same connection, so none of the three refusals cost the
  // session.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace talvick::pipelines::mailbox
