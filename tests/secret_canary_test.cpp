// A canary secret in each kind of credential (a mail password, an OAuth access token, refresh
// token and client secret, a pasted API token), sent to loopback servers that repeat every
// request, headers and body, in every answer and refusal. After the runs the canary is nowhere in
// the clear: not in any file of the data folder (the SQLite database with its -wal and -shm
// files included), not on standard error, not in any event the window was sent, not on the
// command line of any child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/oauth.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/test_support.h"
#include "pipelines/nodes/fastmail/trigger.h"
#include "pipelines/service/accounts_service.h"
#include "pipelines/service/upkeep.h"
#include "tests/support/loopback_http.h"
#include "tests/support/mail_peers.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/test_ca.h"
#include "tests/support/asana_peer.h"
#include "tests/support/discord_peer.h"
#include "tests/support/github_peer.h"
#include "tests/support/linear_peer.h"
#include "tests/support/telegram_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/todoist_peer.h"
#include "tests/support/trello_peer.h"
#include "tests/support/test_endpoints.h"

namespace talvick {
namespace {

namespace fs = std::filesystem;
namespace auth = pipelines::auth;
using core::Json;

// One canary per credential; only letters, digits and "-", so every encoding a request uses
// (form, JSON, header) carries it as it is.
constexpr std::string_view kMailPassword = "CANARY-mail-pw-7f3a91";
constexpr std::string_view kAccessToken = "CANARY-access-token-4be07c";
constexpr std::string_view kRefreshToken = "CANARY-refresh-token-91d2e5";
constexpr std::string_view kClientSecret = "CANARY-client-secret-0a77f1";
constexpr std::string_view kApiToken = "CANARY-api-token-c5e318";
constexpr std::string_view kApiKey = "CANARY-api-key-8e41b0";
// A bot's token: its bot id, a colon and its secret.
constexpr std::string_view kBotSecret = "CANARY-bot-secret-a17f30";
// A Discord bot's token, in the three dot-joined parts Discord's tokens have.
constexpr std::string_view kDiscordBotToken = "MTEwMDAwMDAwMDAwMDAwMDAwMQ.GcAnRy.CANARY-discord-bot-token-0e5b71c4d2";
// A Discord webhook's token, the last part of its address.
constexpr std::string_view kWebhookToken = "CANARY-webhook-token-77c1e9";

const std::vector<std::string_view>& canaries() {
  static const std::vector<std::string_view> all = {kMailPassword, kAccessToken, kRefreshToken,
                                                    kClientSecret, kApiToken, kApiKey, kBotSecret,
                                                    kDiscordBotToken, kWebhookToken};
  return all;
}

// Every request repeated back, in each member a service's refusal is read from.
test::HttpReply echo(const test::HttpExchange& x) {
  // One line, the body first: a reader that keeps a first line or a few words keeps it.
  std::string said = x.body + " | " + x.method + " " + x.target;
  for (const auto& [name, value] : x.header_lines) said += " | " + name + ": " + value;
  const Json body{{"error", {{"message", said}, {"code", 190}}},
                  {"error_description", said},
                  {"message", said},
                  {"detail", said},
                  {"errors", {{{"message", said}}}}};
  return test::HttpReply{400, body.dump()};
}

// A mail server (IMAP or SMTP over TLS) that refuses every login and repeats what it was sent,
// the base64 of a SASL answer decoded too.
class EchoMailServer {
 public:
  enum class Protocol { Imap, Smtp };
  EchoMailServer(const test::Pem& leaf, Protocol protocol) : protocol_(protocol) {
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = test::listen_on_loopback(8, port_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(leaf.cert.data(), static_cast<int>(leaf.cert.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~EchoMailServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      serve(fd);  // one client at a time is all a sign-in check makes
      ::close(fd);
    }
  }
  static std::string decoded(std::string_view text) {
    auto bytes = core::base64_decode(text);
    if (!bytes) return {};
    std::string out = *bytes;
    for (char& c : out)
      if (c == '\0') c = ' ';
    return out;
  }
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    const auto send = [&](const std::string& text) {
      SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    };
    std::string buffer;
    const auto read_line = [&]() -> std::optional<std::string> {
      for (;;) {
        if (auto at = buffer.find("\r\n"); at != std::string::npos) {
          std::string line = buffer.substr(0, at);
          buffer.erase(0, at + 2);
          return line;
        }
        char chunk[4096];
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    };
    if (protocol_ == Protocol::Imap) {
      send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] echo ready\r\n");
      while (auto line = read_line()) {
        const std::string tag = line->substr(0, line->find(' '));
        std::string upper = *line;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper.find(" CAPABILITY") != std::string::npos) {
          send("* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\n" + tag + " OK done\r\n");
        } else if (upper.find(" LOGOUT") != std::string::npos) {
          send("* BYE\r\n" + tag + " OK bye\r\n");
          break;
        } else {
          std::string said = *line;
          if (upper.find(" AUTHENTICATE PLAIN") != std::string::npos) {
            std::string answer = line->substr(std::min(line->size(), upper.find("PLAIN") + 5));
            while (!answer.empty() && answer.front() == ' ') answer.erase(0, 1);
            if (answer.empty()) {
              send("+ \r\n");
              answer = read_line().value_or("");
            }
            said += " " + answer + " (" + decoded(answer) + ")";
          }
          send(tag + " NO [AUTHENTICATIONFAILED] you sent: " + said + "\r\n");
        }
      }
    } else {
      send("220 echo ESMTP ready\r\n");
      while (auto line = read_line()) {
        std::string upper = *line;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper.starts_with("EHLO") || upper.starts_with("HELO")) {
          send("250-echo\r\n250 AUTH PLAIN LOGIN\r\n");
        } else if (upper.starts_with("QUIT")) {
          send("221 bye\r\n");
          break;
        } else if (upper.starts_with("AUTH LOGIN")) {
          send("334 VXNlcm5hbWU6\r\n");
          const std::string user = read_line().value_or("");
          send("334 UGFzc3dvcmQ6\r\n");
          const std::string pass = read_line().value_or("");
          send("535 5.7.8 you sent: " + *line + " " + decoded(user) + " " + decoded(pass) + " " +
               pass + "\r\n");
        } else {
          std::string said = *line;
          if (upper.starts_with("AUTH PLAIN")) {
            std::string answer = line->size() > 11 ? line->substr(11) : std::string();
            if (answer.empty()) {
              send("334 \r\n");
              answer = read_line().value_or("");
            }
            said += " " + answer + " (" + decoded(answer) + ")";
          }
          send("535 5.7.8 you sent: " + said + "\r\n");
        }
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  Protocol protocol_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
};

// Standard error, sent to a file while the runs go on.
class CapturedStderr {
 public:
  explicit CapturedStderr(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  [[nodiscard]] std::string text() const { return read_file(file_); }
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// Where a canary shows in a text: "{canary} in {where}" for each one found.
void find_canaries(std::string_view text, const std::string& where,
                   std::vector<std::string>& found) {
  for (std::string_view canary : canaries())
    if (text.find(canary) != std::string_view::npos)
      found.push_back(std::string(canary) + " in " + where);
}

// The command lines of this process's children.
std::vector<std::string> child_command_lines() {
  std::vector<std::string> lines;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = CapturedStderr::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != me) continue;
    lines.push_back(CapturedStderr::read_file(entry.path() / "cmdline"));
  }
  return lines;
}

class SecretCanaryTest : public ::testing::Test {
 protected:
  SecretCanaryTest()
      : leaf(certs.leaf()),
        server(ca, [](const test::HttpExchange& x) { return echo(x); }),
        scoped([this](core::Endpoints& e) {
          for (std::string* base : {&e.google_accounts, &e.google_oauth2, &e.google_openid,
                                    &e.google_apis, &e.github_api, &e.fastmail_api})
            *base = server.origin();
          e.test.extra_ca_pem = ca.ca_pem() + certs.ca_pem();
        }) {
    accounts = pipelines::service::make_accounts_context(
        {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
    accounts->builtin = [](std::string_view provider) -> std::optional<auth::OAuthClient> {
      if (provider == "google")
        return auth::OAuthClient{"1-builtin.apps.googleusercontent.com",
                                 std::string(kClientSecret)};
      if (provider == "fastmail") return auth::OAuthClient{"fastmail-builtin", std::nullopt};
      return std::nullopt;
    };
    c.states.manage(accounts);
  }

  // A signed-in account as an earlier sign-in left it.
  void add_oauth_account(const std::string& id, const std::string& provider,
                         const std::string& client, std::uint64_t expires_at_ms) {
    auth::Account a;
    a.id = id;
    a.provider = provider;
    a.subject = "sub-" + id;
    a.email = "ann@example.com";
    a.display_name = "Ann";
    a.scopes = {"openid", "email"};
    a.client_id = client;
    a.created_ms = 1;
    ASSERT_TRUE(auth::save_account(*c.p().store, a));
    const core::OAuthCredential credential{client,
                                           std::string(kAccessToken),
                                           std::string(kRefreshToken),
                                           expires_at_ms,
                                           "openid email",
                                           "ann@example.com",
                                           std::nullopt};
    ASSERT_TRUE(
        c.keychain->set(auth::account_secret_entry(id), core::write_oauth_credential(credential)));
  }
  static Json mail_sign_in(std::uint16_t imap, std::uint16_t smtp) {
    const auto server = [](std::uint16_t port) {
      return Json{{"host", "127.0.0.1"}, {"port", port}, {"security", "tls"}};
    };
    return {{"preset", "custom"},
            {"address", "ann@box.example"},
            {"typed", {{"imap", server(imap)}, {"smtp", server(smtp)}, {"login", nullptr}}}};
  }

  test::PipelinesCommands c;
  test::MailCerts certs;
  test::Pem leaf;
  test::TestCa ca;
  test::LoopbackTlsServer server;
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts;
};

TEST_F(SecretCanaryTest, NoCredentialLeavesTheProgramInTheClear) {
  CapturedStderr stderr_log(c.dir() / "stderr.log");
  std::vector<std::string> refusals;

  // A mail password: refused by an IMAP server that repeats the login, then accepted by Dovecot
  // and refused by an SMTP server that repeats it.
  {
    EchoMailServer imap(leaf, EchoMailServer::Protocol::Imap);
    EchoMailServer smtp(leaf, EchoMailServer::Protocol::Smtp);
    refusals.push_back(c.refused(
        "pipelines_add_mail_account",
        {{"signIn", mail_sign_in(imap.port(), smtp.port())}, {"password", kMailPassword}}));
    EXPECT_GE(imap.connections(), 1);
    test::DovecotOptions o;
    o.users = {{"ann@box.example", std::string(kMailPassword)}};
    test::Dovecot dovecot(leaf, o);
    ASSERT_TRUE(dovecot.ready());
    refusals.push_back(c.refused(
        "pipelines_add_mail_account",
        {{"signIn", mail_sign_in(dovecot.tls_port(), smtp.port())}, {"password", kMailPassword}}));
    EXPECT_GE(smtp.connections(), 1);
    for (const auto& line : child_command_lines())
      find_canaries(line, "a child's command line", refusals);
  }

  // OAuth: a renewal (refresh token and client secret) refused by a token endpoint that repeats
  // the request, for Google and Fastmail; a profile request (access token) refused by a server
  // that repeats the Authorization header.
  add_oauth_account("g-expired", "google", "1-builtin.apps.googleusercontent.com", 1);
  add_oauth_account("f-expired", "fastmail", "fastmail-builtin", 1);
  add_oauth_account("g-valid", "google", "1-builtin.apps.googleusercontent.com", UINT64_MAX);
  for (const char* id : {"g-expired", "f-expired", "g-valid"})
    refusals.push_back(c.refused("pipelines_check_account", {{"id", id}}));
  // A Fastmail trigger's check, whose account needs its renewal first; its account calls go to
  // the accounts core as the engine's host sends them.
  {
    auto running = std::make_shared<pipelines::service::RunningAccounts>(accounts, core::system_clock());
    auto host = std::make_shared<pipelines::engine::TestHost>();
    host->on_account_call = [&](const std::string& id, pipelines::engine::ApiRequest request) {
      return c.runtime.block_on(running->send_request(id, std::move(request)));
    };
    pipelines::nodes::fastmail::FastmailTrigger trigger(Json::object(), "P/N", std::string("f-expired"), host,
                                                        pipelines::nodes::fastmail::TriggerKind::NewEmail);
    auto checked = trigger.poll(1'000);
    ASSERT_FALSE(checked);
    refusals.push_back(checked.error().message);
  }
  // The account list shows each account's state as stored.
  refusals.push_back(c.ok("pipelines_accounts").dump());

  // An API token pasted for a service, refused by a server that repeats the request.
  refusals.push_back(
      c.refused("pipelines_add_token_account", {{"provider", "github"}, {"token", kApiToken}}));

  // The servers were asked, with the canaries.
  std::string asked;
  for (const auto& x : server.requests()) {
    asked += x.body;
    for (const auto& [name, value] : x.header_lines) asked += value;
  }
  for (std::string_view canary : {kAccessToken, kRefreshToken, kClientSecret, kApiToken})
    EXPECT_NE(asked.find(canary), std::string::npos) << canary << " was never sent";

  std::vector<std::string> found;
  for (std::size_t i = 0; i < refusals.size(); ++i)
    find_canaries(refusals[i], "answer " + std::to_string(i), found);
  for (const auto& e : c.app().emitted())
    find_canaries(e.payload.dump(), "event " + e.event, found);
  for (const auto& line : child_command_lines())
    find_canaries(line, "a child's command line", found);
  stderr_log.restore();
  find_canaries(stderr_log.text(), "standard error", found);
  // Every file of the data folder, the database's -wal and -shm files included.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(c.dir())) {
    if (!entry.is_regular_file() || entry.path() == c.dir() / "stderr.log") continue;
    ++files;
    find_canaries(CapturedStderr::read_file(entry.path()), entry.path().filename().string(), found);
  }
  EXPECT_GE(files, 1u);
  EXPECT_TRUE(found.empty()) << [&] {
    std::string text;
    for (const auto& f : found) text += f + "\n";
    for (std::size_t i = 0; i < refusals.size(); ++i)
      text += "answer " + std::to_string(i) + ": " + refusals[i] + "\n";
    return text;
  }();
}

// ---------------------------------------------------------------------------------------------
// The services' families: a canary token stored for an account, a pipeline whose step asks the
// service with it, and the family's fake refusing with a text that repeats the request (its
// Authorization header, its path with a bot token in it, its body) after a plain marker. After
// Run now the marker shows where the refusal is shown, and the canary is nowhere: not in the
// run's step error, the history, the latest runs, the console or its events, not on standard
// error, not in any file of the data folder.

constexpr std::string_view kMarker = "plain-refusal-5d2c";

struct Family {
  std::string provider;
  std::string kind;    // the account's credential kind
  std::string stored;  // its token, the canary inside
  // Its keychain record when it is more than the token; "{origin}" in it is the fake's origin.
  std::string record;
  // The step that asks the service: a trigger, or an action after a schedule.
  std::string type;
  bool action = false;
  Json settings;
  // Points the family's addresses at the fake's origin.
  std::function<void(core::Endpoints&, const std::string&)> point;
  // The family's fake: what keeps it running, its origin, and the refusal that repeats the
  // request queued for the next request.
  struct Fake {
    std::shared_ptr<void> held;
    std::string origin;
    std::function<void()> refuse;
    std::string missing;  // why the fake can't run here
  };
  // The add command's arguments for the same secret.
  std::string add_command;
  Json add_args;
  std::function<Fake(test::TestCa&)> start;
};

// The refusal's text: the marker, then the request repeated.
std::string repeating_refusal() { return std::string(kMarker) + " " + std::string(test::kEchoedRequest); }

test::HttpReply echoing(unsigned status, const Json& body) {
  test::HttpReply reply{status, body.dump()};
  reply.echo = true;
  return reply;
}

// A row of the table: the family's name and its maker (each run makes its own fake).
struct FamilyRow {
  const char* name;
  Family (*make)();
};
void PrintTo(const FamilyRow& row, std::ostream* os) { *os << row.name; }

class FamilyCanaryTest : public ::testing::TestWithParam<FamilyRow> {};

TEST_P(FamilyCanaryTest, AServiceThatRepeatsTheRequestHasNoSecretKept) {
  const Family family = GetParam().make();
  test::TestCa ca;
  const Family::Fake fake = family.start(ca);
  if (!fake.missing.empty()) GTEST_SKIP() << fake.missing;
  test::ScopedEndpoints scoped([&](core::Endpoints& e) {
    family.point(e, fake.origin);
    e.test.extra_ca_pem = ca.ca_pem();
  });
  test::PipelinesCommands c(test::PipelinesCommands::Options{.bridges = true});
  auto accounts = pipelines::service::make_accounts_context(
      {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
  c.states.manage(accounts);
  ASSERT_TRUE(c.p().host->set_accounts(
      std::make_shared<pipelines::service::RunningAccounts>(accounts, core::system_clock())));

  auth::Account a;
  a.id = "acct";
  a.provider = family.provider;
  a.subject = "sub-1";
  a.email = "ann@example.com";
  a.display_name = "Ann";
  // What the step needs, granted; its settings over the type's defaults.
  const auto* type = pipelines::registry::find_type(pipelines::registry::node_registry(), family.type);
  ASSERT_TRUE(type) << family.type;
  a.scopes.assign(type->scopes.begin(), type->scopes.end());
  a.client_id = family.kind;
  a.created_ms = a.updated_ms = 1;
  ASSERT_TRUE(auth::save_account(*c.p().store, a));
  const core::OAuthCredential credential{family.kind, family.stored, "", UINT64_MAX, "", std::nullopt, std::nullopt};
  std::string record = family.record;
  if (const auto at = record.find("{origin}"); at != std::string::npos) record.replace(at, 8, fake.origin);
  ASSERT_TRUE(c.keychain->set(auth::account_secret_entry(a.id),
                              record.empty() ? core::write_oauth_credential(credential) : record));

  pipelines::store::Workflow wf;
  wf.id = "w";
  wf.name = "Echo";
  namespace ps = pipelines::store;
  if (family.action) {
    wf.nodes = {ps::testing::make_node("t", "local.schedule.every", ps::NodeKind::Trigger),
                ps::testing::make_node("s", family.type, ps::NodeKind::Action)};
    wf.nodes[0].config = Json{{"every", 1}, {"unit", "hours"}};
  } else {
    wf.nodes = {ps::testing::make_node("s", family.type, ps::NodeKind::Trigger),
                ps::testing::make_node("t", "logic.if", ps::NodeKind::Logic)};
    wf.nodes[1].config = nullptr;
  }
  ps::Node& step = wf.nodes[family.action ? 1 : 0];
  step.config = type->default_config.is_object() ? type->default_config : Json::object();
  step.config.update(family.settings);
  step.account_ref = a.id;
  wf.edges = {{"e1", wf.nodes[0].id, "out", wf.nodes[1].id, "in"}};
  wf.created_at = wf.updated_at = 1000;
  auto normal = pipelines::engine::normalize_workflow(pipelines::registry::node_registry(), wf);
  ASSERT_TRUE(normal) << normal.error().message;
  c.store_workflow(*normal);

  CapturedStderr stderr_log(c.dir() / "stderr.log");
  fake.refuse();
  const auto started = c.call("pipelines_run_now", {{"id", "w"}});
  ASSERT_TRUE(started.ok) << started.error;
  Json runs;
  ASSERT_TRUE(test::eventually([&] {
    runs = c.ok("pipelines_runs", {{"workflowId", "w"}});
    return !runs.empty() && runs[0]["status"] == "failed";
  })) << runs.dump();
  std::vector<std::pair<std::string, std::string>> shown = {
      {"the run", c.ok("pipelines_run", {{"id", runs[0]["id"]}}).dump()},
      {"the history", runs.dump()},
      {"the latest runs", c.ok("pipelines_latest_runs").dump()},
      {"the console", c.ok("pipelines_console", {{"workflowId", "w"}}).dump()},
      {"the trigger health", c.ok("pipelines_trigger_health").dump()},
  };
  // The account's check and the add command ask the service too.
  fake.refuse();
  shown.emplace_back("the check's answer", c.call("pipelines_check_account", {{"id", a.id}}).error);
  fake.refuse();
  shown.emplace_back("the add command's answer", c.call(family.add_command, family.add_args).error);
  shown.emplace_back("the account list", c.ok("pipelines_accounts").dump());

  // A trigger's scheduled checks, switched on with a short period: the health it shows.
  if (!family.action) {
    pipelines::registry::set_check_period_for_tests(family.provider, 100);
    Json reviewed = Json::array();
    for (const auto& line : c.ok("pipelines_permissions", {{"id", "w"}}))
      for (const auto& key : line["keys"]) reviewed.push_back(key);
    for (int i = 0; i < 20; ++i) fake.refuse();
    const auto on = c.call("pipelines_set_enabled", {{"id", "w"}, {"enabled", true}, {"accept", true}, {"reviewed", reviewed}});
    EXPECT_TRUE(on.ok) << on.error;
    Json health;
    EXPECT_TRUE(test::eventually([&] {
      health = c.ok("pipelines_trigger_health");
      return health.dump().find(kMarker) != std::string::npos;
    })) << health.dump();
    (void)c.call("pipelines_set_enabled", {{"id", "w"}, {"enabled", false}});
    pipelines::registry::set_check_period_for_tests(family.provider, 0);
    shown.emplace_back("the trigger health of its checks", health.dump());
  }
  stderr_log.restore();
  shown.emplace_back("standard error", stderr_log.text());
  for (const auto& e : c.app().emitted()) shown.emplace_back("event " + e.event, e.payload.dump());
  for (const auto& entry : fs::recursive_directory_iterator(c.dir())) {
    if (!entry.is_regular_file() || entry.path() == c.dir() / "stderr.log") continue;
    shown.emplace_back(entry.path().filename().string(), CapturedStderr::read_file(entry.path()));
  }


  // The service's own words reached the run.
  EXPECT_NE(shown[0].second.find(kMarker), std::string::npos) << shown[0].second;
  for (const auto& [where, text] : shown)
    for (std::string_view canary : canaries())
      EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << where << ": " << text;
}

// A family whose account is a pasted token, added again through the add-token command.
Family pasted_token(const std::string& provider, std::string type, Json settings) {
  Family f;
  f.provider = provider;
  f.kind = "personal-access-token";
  f.stored = std::string(kApiToken);
  f.add_command = "pipelines_add_token_account";
  f.add_args = {{"provider", provider}, {"token", kApiToken}};
  f.type = std::move(type);
  f.settings = std::move(settings);
  return f;
}

Family github() {
  Family f = pasted_token("github", "github.trigger.new_issue", Json{{"repo", "acme/web"}, {"every", "5"}});
  f.point = [](core::Endpoints& e, const std::string& origin) { e.github_api = origin; };
  f.start = [](test::TestCa& ca) {
    struct Held {
      test::GitHubPeer peer{std::string(kApiToken)};
      std::unique_ptr<test::LoopbackTlsServer> server;
    };
    auto held = std::make_shared<Held>();
    held->server = std::make_unique<test::LoopbackTlsServer>(
        ca, [peer = &held->peer](const test::HttpExchange& x) { return peer->handle(x); });
    test::GitHubPeer* peer = &held->peer;
    return Family::Fake{held, held->server->origin(),
                        [peer] { peer->fail_next(echoing(422, Json{{"message", repeating_refusal()}})); }};
  };
  return f;
}

// A family whose fake serves from a LoopbackTlsServer and queues any answer next.
template <class Peer>
Family::Fake served(test::TestCa& ca, std::unique_ptr<Peer> made, test::HttpReply refusal) {
  struct Held {
    std::unique_ptr<Peer> peer;
    std::unique_ptr<test::LoopbackTlsServer> server;
  };
  auto held = std::make_shared<Held>();
  held->peer = std::move(made);
  held->server = std::make_unique<test::LoopbackTlsServer>(
      ca, [peer = held->peer.get()](const test::HttpExchange& x) { return peer->handle(x); });
  Peer* peer = held->peer.get();
  return Family::Fake{held, held->server->origin(), [peer, refusal] { peer->fail_next(refusal); }};
}

Family todoist() {
  Family f = pasted_token("todoist", "todoist.trigger.task", Json::object());
  f.point = [](core::Endpoints& e, const std::string& origin) { e.todoist_api = origin; };
  f.start = [](test::TestCa& ca) {
    return served(ca, std::make_unique<test::TodoistPeer>(std::string(kApiToken)),
                  echoing(400, Json{{"error", repeating_refusal()}}));
  };
  return f;
}

Family trello() {
  Family f = pasted_token("trello", "trello.trigger.card", Json{{"board", "b1"}});
  f.stored = std::string(kApiKey) + ":" + std::string(kApiToken);
  f.add_args["key"] = kApiKey;
  f.point = [](core::Endpoints& e, const std::string& origin) { e.trello_api = origin; };
  f.start = [](test::TestCa& ca) {
    test::HttpReply refusal = echoing(400, Json());
    refusal.content_type = "text/plain";
    refusal.body = repeating_refusal();
    return served(ca, std::make_unique<test::TrelloPeer>(std::string(kApiKey), std::string(kApiToken)),
                  std::move(refusal));
  };
  return f;
}

Family asana() {
  Family f = pasted_token("asana", "asana.trigger.new_task", Json{{"project", "1201"}});
  f.point = [](core::Endpoints& e, const std::string& origin) { e.asana = origin; };
  f.start = [](test::TestCa& ca) {
    return served(ca, std::make_unique<test::AsanaPeer>(std::string(kApiToken)),
                  echoing(400, Json{{"errors", {{{"message", repeating_refusal()}}}}}));
  };
  return f;
}

Family telegram() {
  Family f;
  f.provider = "telegram";
  f.add_command = "pipelines_add_bot_account";
  f.add_args = {{"provider", "telegram"}, {"token", "991100:" + std::string(kBotSecret)}};
  f.kind = "telegram-bot";
  f.stored = "991100:" + std::string(kBotSecret);
  f.type = "telegram.action.send";
  f.action = true;
  // Linked to the user's phone: a send to "me" goes to that chat.
  f.record = Json{{"clientId", "telegram-bot"}, {"accessToken", f.stored}, {"meChat", "12345"}}.dump();
  f.settings = Json{{"text", "Hello"}, {"confirm", false}};
  f.point = [](core::Endpoints& e, const std::string& origin) { e.telegram_api = origin; };
  f.start = [](test::TestCa& ca) {
    auto peer = std::make_shared<test::TelegramPeer>(ca);
    peer->token = "991100:" + std::string(kBotSecret);
    test::TelegramPeer* p = peer.get();
    return Family::Fake{peer, peer->origin(),
                        [p] { p->fail_next_refusal("*", 400, "Bad Request: " + repeating_refusal()); }};
  };
  return f;
}

Family discord() {
  Family f;
  f.provider = "discord";
  f.add_command = "pipelines_add_bot_account";
  f.add_args = {{"provider", "discord"}, {"token", kDiscordBotToken}};
  f.kind = "discord-bot";
  f.stored = std::string(kDiscordBotToken);
  f.type = "discord.action.send";
  f.action = true;
  f.settings = Json{{"channel", "1100000000000000001"}, {"text", "Hello"}, {"confirm", false}};
  f.point = [](core::Endpoints& e, const std::string& origin) { e.discord_api = origin; };
  f.start = [](test::TestCa& ca) {
    auto peer = std::make_shared<test::DiscordPeer>(ca);
    peer->bot_token = std::string(kDiscordBotToken);
    test::DiscordPeer* p = peer.get();
    return Family::Fake{peer, peer->origin(), [p] {
                          p->fail_next("", echoing(400, Json{{"message", repeating_refusal()}, {"code", 0}}));
                        }};
  };
  return f;
}

Family discord_webhook() {
  Family f = discord();
  f.kind = "discord-webhook";
  f.stored = std::string(kWebhookToken);
  f.record = Json{{"clientId", "discord-webhook"},
                  {"accessToken", f.stored},
                  {"webhookUrl", "{origin}/api/v10/webhooks/555/" + f.stored}}
                 .dump();
  f.type = "discord.action.webhook";
  f.settings = Json{{"text", "Hello"}, {"confirm", false}};
  f.add_command = "pipelines_add_discord_webhook";
  f.add_args = {{"url", "https://discord.com/api/webhooks/555/" + f.stored}};
  return f;
}

Family linear() {
  Family f = pasted_token("linear", "linear.trigger.done", Json{{"target", "scope"}, {"team", "t1"}});
  f.point = [](core::Endpoints& e, const std::string& origin) { e.linear_api = origin; };
  f.start = [](test::TestCa& ca) {
    const fs::path source = TALVICK_SOURCE_DIR;
    if (auto missing = test::LinearPeer::missing(source); !missing.empty())
      return Family::Fake{nullptr, "", nullptr, missing};
    struct Held {
      test::TempDir dir;
      std::unique_ptr<test::LinearPeer> peer;
    };
    auto held = std::make_shared<Held>();
    held->peer = std::make_unique<test::LinearPeer>(ca, source, held->dir.path());
    if (!held->peer->ready()) return Family::Fake{nullptr, "", nullptr, "the Linear stand-in didn't start"};
    held->peer->load(Json{{"key", std::string(kApiToken)}});
    test::LinearPeer* peer = held->peer.get();
    return Family::Fake{held, held->peer->origin(), [peer] {
                          peer->fault(400, Json{{"errors", {{{"message", repeating_refusal()}}}}}, true);
                        }};
  };
  return f;
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyCanaryTest,
                         ::testing::Values(FamilyRow{"GitHub", &github}, FamilyRow{"Todoist", &todoist},
                                           FamilyRow{"Trello", &trello}, FamilyRow{"Asana", &asana},
                                           FamilyRow{"Telegram", &telegram}, FamilyRow{"Discord", &discord},
                                           FamilyRow{"DiscordWebhook", &discord_webhook},
                                           FamilyRow{"Linear", &linear}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvick
