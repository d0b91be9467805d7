// The browser sign-in through the headless shell: an OAuth authorization server of our own (TLS
// with the run's CA) plays the providers, and python3's urllib plays the browser, loading the
// authorization page and following its redirect to the program's loopback listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/oauth_loopback.h"
#include "core/url.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/slack_accounts.h"
#include "pipelines/service/upkeep.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_browser.h"

namespace talvick::app {
namespace {

namespace auth = pipelines::auth;
using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpReply;

// The digits before the first dash are what the settings test expects back as ownClientProject,
// and the ending is the one a Google client ID has to carry to be accepted.
constexpr std::string_view kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr std::string_view kSecret = "own-secret";
// Has the three dot-separated pieces the bot-token check accepts. The bot test damages it by
// dropping a character and adding a fourth piece, and answer() compares the Authorization header
// with it after the prefix "Bot ".
constexpr std::string_view kDiscordToken = "MTIzNDU2Nzg5MDEyMzQ1Njc4.GaBcDe.abcdefghijklmnopqrstuvwxyz0123456789AB";
// Holds an underscore and a dash as well as letters and digits, so the accepted webhook case also
// shows that these pass the check of the URL's form.
constexpr std::string_view kHookToken = "abcdefghijklmnopqrstuvwxyz_-0123";
// The default for expected_scope. The authorize step looks for it as one unbroken substring, so
// the program has to send these three words together and in this order.
constexpr std::string_view kProfileScope = "openid email profile";

// How the authorization server answers the next authorize request.
enum class Authorize { Redirect, Denied, WrongState, NoState };

// Builds a token of header, claims and signature joined by dots. The signature is the literal
// "sig", so a sign-in that succeeds with it has taken the claims without depending on a valid
// signature.
std::string jwt(const core::Json& claims) {
  return core::base64url(R"({"alg":"none"})") + "." + core::base64url(claims.dump()) + ".sig";
}

// Runs the account commands against local peers. A command makes the program call open(), whose
// thread fetches the authorization page from answer(), follows the redirect to the program's
// listener and so hands over the code. The program then trades the code at a token path of the
// same answer(). Tests script the peers through the fields before a command and read what the
// peers saw afterwards, under the mutex.
class SignInTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: the CA and the scripted fields first,
  // then the two servers that use them, then the endpoints, which need the servers' origins.
  SignInTest()
      : server(ca, [this](const HttpExchange& x) { return answer(x); }),
        // Discord's picture host is a public site (on 127.0.0.2, which the test counts as
        // public): no picture address on this computer is dialled.
        pictures(ca, [this](const HttpExchange& x) { return answer(x); }, {}, "127.0.0.2"),
        scoped([this](core::Endpoints& e) {
          // The providers share one server, so answer() tells them apart by path alone; a path
          // added for one provider must not collide with another's.
          e.google_accounts = server.origin();
          e.google_oauth2 = server.origin();
          e.google_openid = server.origin();
          e.google_apis = server.origin();
          e.asana = server.origin();
          e.x_web = server.origin();
          e.x_api = server.origin();
          e.github_api = server.origin();
          e.trello_api = server.origin();
          e.telegram_api = server.origin();
          e.discord_api = server.origin();
          // The picture host has a server of its own because it has to count as a public address,
          // which the main server's address doesn't.
          e.discord_cdn = pictures.origin();
          e.slack_api = server.origin();
          e.microsoft_login = server.origin();
          e.microsoft_graph = server.origin();
          // Adds the run's CA to those the program accepts, without which its TLS connections to
          // these servers would fail the certificate check.
          e.test.extra_ca_pem = ca.ca_pem();
          e.test.public_addresses = {"127.0.0.2"};
        }) {
    // The Python browser takes its CA from a file. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before a browser can start.
    std::ofstream(ca_file()) << ca.ca_pem();
    accounts = pipelines::service::make_accounts_context(
        {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
    // With no built-in client for any provider, a sign-in here has to use the client that the test
    // saved through pipelines_set_oauth_client.
    accounts->builtin = [](std::string_view) { return std::optional<auth::OAuthClient>{}; };
    // FailuresStoreNothing shortens the deadline for one case and puts it back to 5'000ms before
    // each case, so a change of the deadline here belongs there too.
    accounts->sign_in_limits.loopback = {5'000ms, 5ms, 1'000ms};
    accounts->sign_in_limits.paste_poll = 5ms;
    // Takes the place of the real browser launch; the context calls it with the full authorization
    // address, including state and challenge.
    accounts->open_url = [this](std::string_view url) { return open(std::string(url)); };
    // Hands this context to the commands, so that changes the tests make through `accounts`, such
    // as a shorter deadline, apply to the sign-ins that the commands start.
    c.states.manage(accounts);
  }
  ~SignInTest() override {
    std::lock_guard guard(mutex);
    for (auto& t : browsers) t.join();
  }

  std::filesystem::path ca_file() const { return dir.path() / "ca.pem"; }

  // The opener: the browser loads the page on a thread of its own.
  core::Status open(std::string url) {
    // The opener runs on the program's side while server threads may be inside answer(); both
    // write the record of what was seen.
    std::lock_guard guard(mutex);
    // Recorded in every mode, even with browse off, because wait_until_opened() and the Asana test
    // depend on this list when no page is loaded.
    opened.push_back(url);
    // Pieces wins over browse, which is true by default, so a test needs to set just the one flag.
    if (pieces) {
      // The request goes straight to the listener: the server learns the authorization as the
      // page would have shown it.
      authorized = core::query_params(core::parse_url(url)->query.value_or(""));
      // The address is copied into the thread, since the thread goes on after this call has
      // returned and its parameter is gone.
      browsers.emplace_back([url] { send_callback_in_pieces(url); });
    } else if (browse) {
      // The CA path is turned into a string here, on the caller's thread, so the browser thread
      // doesn't touch the fixture.
      browsers.emplace_back([url, cafile = ca_file().string()] { test::browse(url, cafile); });
    }
    return {};
  }

  // A browser that sends the redirect's request in three pieces, straight to the listener.
  static void send_callback_in_pieces(const std::string& url) {
    // The address is the authorization page's, but the page isn't fetched: its redirect_uri and
    // state are all that is needed to form the callback.
    auto parsed = core::parse_url(url);
    auto q = core::query_params(parsed->query.value_or(""));
    auto redirect = core::parse_url(q["redirect_uri"]);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port comes from the redirect_uri, since the program picks its listener's port and tells
    // the provider about it there.
    a.sin_port = htons(static_cast<std::uint16_t>(redirect->port_or_default()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the connection fails, nothing is sent and the sign-in ends at its own deadline, so the
    // test fails on the command's answer instead of in this thread.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // The code is the one the token path accepts, and the state is echoed as the provider would
      // echo it; the blank line at the end completes the request.
      const std::string request = "GET /oauth/callback?code=code-1&state=" +
                                  core::form_urlencode_component(q["state"]) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      // A step of a third plus one byte gives three pieces without a leftover: 90 bytes have a
      // step of 31 and go as 31, 31 and 28. A step of exactly a third would leave a fourth piece
      // whenever the length isn't a multiple of three.
      for (std::size_t at = 0; at < request.size(); at += request.size() / 3 + 1) {
        (void)::send(fd, request.data() + at, std::min(request.size() - at, request.size() / 3 + 1), MSG_NOSIGNAL);
        // The pause lets the listener read one piece before the next is sent; without it TCP could
        // deliver them together and the test would show nothing.
        std::this_thread::sleep_for(30ms);
      }
      char buffer[1024];
      // Reads until the listener closes its side, so the socket stays open while the reply is
      // being written.
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(fd);
  }

  // Plays every provider, choosing the answer by path from top to bottom. Exact paths stand before
  // the prefixes that would swallow them, as with the good Telegram bot before "/bot" and
  // Discord's "/api/v10/" before Slack's "/api/". The lock is held for the whole answer, so a test
  // holding the mutex must not wait for a command.
  HttpReply answer(const HttpExchange& x) {
    std::lock_guard guard(mutex);
    // A target without a question mark is kept whole, because find() then gives npos and substr()
    // runs to the end.
    const std::string path = x.target.substr(0, x.target.find('?'));
    // The authorization pages of Google, X, Microsoft and Asana, in that order; they get the same
    // checks.
    if (path == "/o/oauth2/v2/auth" || path == "/i/oauth2/authorize" || path == "/common/oauth2/v2.0/authorize" || path == "/-/oauth_authorize") {
      auto q = core::query_params(x.target.substr(path.size() + 1));
      // Kept for the token path, which compares the verifier and redirect_uri with this request,
      // and for the tests, which read its other parameters.
      authorized = q;
      std::string wrong;
      // The first mismatch is named in a 400 page with no redirect, so the program hears nothing
      // and its sign-in runs into the deadline.
      if (q["client_id"] != client) wrong = "client_id";
      else if (q["response_type"] != "code") wrong = "response_type";
      else if (q["code_challenge_method"] != "S256" || q["code_challenge"].size() != 43) wrong = "challenge";
      else if (q["state"].size() != 22) wrong = "state";
      else if (q["scope"].find(expected_scope) == std::string::npos) wrong = "scope";
      else if (login_hint && q["login_hint"] != *login_hint) wrong = "login_hint";
      if (!wrong.empty()) return HttpReply{400, "bad " + wrong, "text/plain"};
      std::string query = "code=code-1";
      // A denial replaces the code and, like NoState, carries no state, so the test expects the
      // program to report a cancellation even without a matching state.
      if (mode == Authorize::Denied) query = "error=access_denied&error_description=nope";
      // The code stays valid here, so the state is the sole reason left for the program to refuse
      // the redirect.
      if (mode == Authorize::WrongState) query += "&state=other";
      if (mode == Authorize::Redirect) query += "&state=" + core::form_urlencode_component(q["state"]);
      // The Drive picker is an authorization with this extra parameter, and the chosen ids come
      // back beside the code, joined by commas.
      if (q["trigger_onepick"] == "true") query += "&picked_file_ids=" + core::form_urlencode_component(picked);
      HttpReply r{302, "", "text/plain"};
      r.headers = {{"Location", q["redirect_uri"] + "?" + query}};
      return r;
    }
    if (path == "/token" || path == "/2/oauth2/token" || path == "/common/oauth2/v2.0/token" || path == "/-/oauth_token") {
      auto f = test::form_fields(x.body);
      token_form = f;
      // The PKCE check: the hash of the verifier sent now has to equal the challenge sent with the
      // authorization, which ties both requests to one sign-in.
      const bool verifier_ok =
          core::base64url(core::sha256(f["code_verifier"])) == authorized["code_challenge"];
      // Stored before the request can be refused, so a test can see this result even when another
      // field was wrong.
      verifier_matched = verifier_ok;
      // Any mismatch gives the same invalid_grant. The secret is compared only when one is set,
      // since the Microsoft and X tests use a client without one.
      if (f["grant_type"] != "authorization_code" || f["code"] != "code-1" || !verifier_ok ||
          f["redirect_uri"] != authorized["redirect_uri"] || f["client_id"] != client ||
          (secret && f["client_secret"] != *secret))
        return HttpReply{400, R"({"error":"invalid_grant"})"};
      core::Json body{{"access_token", "at-1"}, {"expires_in", 3600}, {"token_type", "Bearer"},
                      {"id_token", jwt({{"sub", id_subject}, {"email", "ann@example.com"}})}};
      // Left out to play a provider that gave no offline access.
      if (refresh) body["refresh_token"] = "rt-1";
      return HttpReply{200, body.dump()};
    }
    // Read after the token exchange to learn who signed in; subject and email come from the
    // script, so a test can change the person between two sign-ins.
    if (path == "/v1/userinfo" || path == "/oidc/userinfo" || path == "/api/1.0/openid_connect/userinfo" || path == "/2/users/me") {
      return HttpReply{200, core::Json{{"sub", subject}, {"email", email}, {"name", "Ann"}}.dump()};
    }
    if (path == "/user") {
      auto auth = x.header("authorization");
      // The comparison is exact, so the pasted " ghp_good " passes only once the blanks around it
      // are removed.
      if (auth != "Bearer ghp_good") return HttpReply{401, R"({"message":"Bad credentials"})"};
      return HttpReply{200, core::Json{{"id", 42}, {"login", "ann"}, {"email", email}}.dump()};
    }
    if (path == "/1/members/me") {
      // Trello has no token request, so the same map is reused to keep the header and target for
      // the test to read.
      token_form = {{"authorization", x.header("authorization")}, {"target", x.target}};
      return HttpReply{200, core::Json{{"id", "t-1"}, {"fullName", "Ann"}}.dump()};
    }
    if (path == "/bot123456:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/getMe")
      return HttpReply{200, R"({"ok":true,"result":{"id":123456,"is_bot":true,"first_name":"Helper","username":"helper_bot"}})"};
    // A Telegram token is part of the path, so any other token ends up here, after the exact match
    // above has failed.
    if (path.starts_with("/bot")) return HttpReply{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
    if (path == "/api/v10/users/@me") {
      if (x.header("authorization") != "Bot " + std::string(kDiscordToken)) return HttpReply{401, R"({"message":"401: Unauthorized","code":0})"};
      // The avatar name and the id together form the picture's path, /avatars/777/abc.png, which
      // the program asks of the picture server.
      return HttpReply{200, R"({"id":"777","bot":true,"username":"relay","avatar":"abc"})"};
    }
    // Gives the app id needed for the invitation and the owner's name shown in the account's
    // second line.
    if (path == "/api/v10/applications/@me")
      return HttpReply{200, R"({"id":"app-1","name":"Relay","owner":{"id":"o1","global_name":"Ann"}})"};
    if (path == "/avatars/777/abc.png") {
      // Just the eight signature bytes of a PNG, which is enough for the test's check of the data
      // address and its type.
      HttpReply r{200, std::string("\x89PNG\r\n\x1a\n", 8), "image/png"};
      return r;
    }
    // The path has the v10 version, so the program has to build it from the webhook's id and
    // token, whatever form the pasted address had.
    if (path == "/api/v10/webhooks/555/" + std::string(kHookToken))
      return HttpReply{200, R"({"id":"555","name":"Alerts","channel_id":"c9"})"};
    if (path.starts_with("/api/v10/webhooks/")) return HttpReply{404, R"({"message":"Unknown Webhook","code":10015})"};
    // Slack's methods. This wide prefix has to come after Discord's paths and Asana's profile
    // path, which also start with "/api/".
    if (path.starts_with("/api/") && x.method == "POST") {
      const std::string auth = x.header("authorization");
      // Slack reports a refused token in the body of a 200 answer, so this default stands for
      // every token or method not matched below.
      HttpReply r{200, R"({"ok":false,"error":"invalid_auth"})"};
      if (path == "/api/auth.test" && auth == "Bearer xoxb-good") {
        r.body = R"({"ok":true,"team_id":"T1","team":"Acme","user_id":"UBOT","bot_id":"B1"})";
        // The uneven blanks and the empty item are deliberate: the test expects exactly three bot
        // scopes from this header.
        r.headers = {{"x-oauth-scopes", "chat:write, users:read,,files:write "}};
      } else if (path == "/api/auth.test" && (auth == "Bearer xoxp-good" || auth == "Bearer xoxp-other")) {
        // Both user tokens are valid, but the second belongs to workspace T2 while the bot is in
        // T1, which is the mismatch the test needs.
        r.body = auth == "Bearer xoxp-good" ? R"({"ok":true,"team_id":"T1","user_id":"U1"})" : R"({"ok":true,"team_id":"T2","user_id":"U1"})";
        r.headers = {{"x-oauth-scopes", "search:read"}};
      } else if (path == "/api/apps.connections.open") {
        // "xapp-bad" matches neither line and keeps invalid_auth, so it gets a different message
        // from a token that merely lacks the scope.
        if (auth == "Bearer xapp-good") r.body = R"({"ok":true,"url":"wss://x"})";
        else if (auth == "Bearer xapp-noscope") r.body = R"({"ok":false,"error":"missing_scope"})";
      } else if (path == "/api/users.info" && auth == "Bearer xoxb-good") {
        r.body = R"({"ok":true,"user":{"name":"ann","profile":{"real_name":"Ann Smith","email":"ann@acme.example"}}})";
      }
      return r;
    }
    if (path == "/drive/v3/about") return HttpReply{200, core::Json{{"user", {{"emailAddress", chooser}}}}.dump()};
    if (path.starts_with("/drive/v3/files/")) {
      // The prefix is 16 characters long, so this leaves the file's id.
      const std::string id = path.substr(16);
      // Noted before a refusal, so the count includes files that couldn't be read.
      files_read.push_back(id);
      if (id.starts_with("bad") || x.header("authorization") != "Bearer at-1") return HttpReply{404, R"({"error":{"code":404}})"};
      return HttpReply{200, core::Json{{"id", id}, {"name", "File " + id}, {"mimeType", "text/plain"}}.dump()};
    }
    if (path == "/revoke" || path == "/2/oauth2/revoke" || path == "/-/oauth_revoke") {
      // Recorded in order, so a test can check both which token was revoked and that it happened
      // once.
      revoked.push_back(test::form_fields(x.body)["token"]);
      return HttpReply{200, "{}"};
    }
    return HttpReply{404, "{}"};
  }

  // Has to run before a Google sign-in in this fixture, since there is no built-in client. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void set_google_client() {
    auto entry = c.ok("pipelines_set_oauth_client",
                      {{"provider", "google"}, {"clientId", kClientId}, {"clientSecret", kSecret}});
    ASSERT_EQ(entry["clientSource"], "own");
  }

  // Gives the states of all sign-ins so far in the order they were announced; a test that wants
  // one sign-in's states has to remember the size beforehand.
  std::vector<std::string> states_seen() {
    std::vector<std::string> states;
    for (const auto& e : c.app().emitted())
      if (e.event == "pipelines_signin") states.push_back(e.payload["state"].get<std::string>());
    return states;
  }
  // Counts by prefix because the secret store also holds the saved client secret, which must not
  // be taken for an account.
  std::size_t account_entries() {
    std::size_t n = 0;
    for (const auto& [name, value] :
         static_cast<platform::fake::MemorySecretStore&>(*c.keychain).entries())
      if (name.starts_with("pipelines-account-")) ++n;
    return n;
  }
  void wait_until_opened(std::size_t count) {
    // The lock is taken anew for each look, so open() can get in between two of them; holding it
    // across the wait would block what is waited for.
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard guard(mutex);
      return opened.size() >= count;
    }));
  }

  test::PipelinesCommands c;
  test::TestCa ca;
  test::TempDir dir;
  // Guards what the peers record. The scripted fields are changed between commands, or while a
  // sign-in waits without a browser.
  std::mutex mutex;
  // The script of the peers.
  Authorize mode = Authorize::Redirect;
  // With browse off, the address is recorded and nobody follows it, which leaves the sign-in
  // waiting; refresh decides whether the token answer has a refresh token.
  bool browse = true, pieces = false, refresh = true;
  std::string client{kClientId};
  // Empty means a client without a secret, and the token path then doesn't look at client_secret.
  std::optional<std::string> secret{std::string(kSecret)};
  std::string expected_scope{kProfileScope};
  std::optional<std::string> login_hint;
  // The two subjects have to be changed together to play another person; changing one plays a
  // provider that contradicts itself.
  std::string subject = "sub-ann", id_subject = "sub-ann", email = "ann@example.com";
  std::string picked, chooser = "Ann@Example.com";

  // What the peers saw.
  std::vector<std::string> opened;
  core::RedirectParams authorized;
  std::map<std::string, std::string> token_form;
  std::vector<std::string> revoked;
  std::vector<std::string> files_read;
  bool verifier_matched = false;
  // Declared after the fields that answer() uses, so these exist before the first request and
  // outlive the server when the fixture is destroyed.
  test::LoopbackTlsServer server;
  test::LoopbackTlsServer pictures;
  // Has to stay below both servers, because building it needs their origins.
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts;
  std::vector<std::thread> browsers;

};

// The full path once: the saved client, page, redirect, token exchange and profile, then the
// stored account and credential, and last a reconnect.
TEST_F(SignInTest, SignsInWithTheOwnGoogleClientThroughTheLoopbackRedirect) {
  set_google_client();
  auto account = c.ok("pipelines_add_account", {{"provider", "google"}});
  EXPECT_EQ(account["email"], "ann@example.com");
  EXPECT_EQ(account["provider"], "google");
  EXPECT_EQ(account["ownClient"], true);
  EXPECT_EQ(states_seen(), (std::vector<std::string>{"waiting", "done"}));
  {
    std::lock_guard guard(mutex);
    EXPECT_TRUE(verifier_matched) << "the token request carried the verifier of the challenge";
    EXPECT_TRUE(authorized["redirect_uri"].starts_with("http://127.0.0.1:"));
    EXPECT_EQ(authorized["access_type"], "offline");
    EXPECT_EQ(token_form["client_secret"], kSecret);
  }
  auto list = c.ok("pipelines_accounts");
  ASSERT_EQ(list.size(), 1u);
  auto stored = auth::load_account_credential(*c.keychain, list[0]["id"].get<std::string>());
  // Two checks because the load can fail, and can also succeed without finding an entry.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->refresh_token, "rt-1");
  EXPECT_EQ((*stored)->client_id, kClientId);
  // Looks for an event whose list has one account, as the app has to hear of the new account
  // without asking for it.
  bool announced = false;
  for (const auto& e : c.app().emitted())
    if (e.event == "pipelines_accounts" && e.payload.size() == 1) announced = true;
  EXPECT_TRUE(announced);

  // Signing in the same person again reuses the account; a reconnect asks with the login hint.
  login_hint = "ann@example.com";
  // The answer must have the same id and the list must stay at one, so the reconnect updates the
  // row instead of adding a second.
  auto again = c.ok("pipelines_add_account", {{"provider", "google"}, {"reconnect", account["id"]}});
  EXPECT_EQ(again["id"], account["id"]);
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 1u);
  EXPECT_EQ(c.app().emitted().back().event, "pipelines_signin");
  EXPECT_EQ(c.app().emitted().back().payload["reconnect"], account["id"]);
}

// Each case spoils one step of a sign-in, then checks the message, the announced states and that
// neither a row nor a secret is left.
TEST_F(SignInTest, FailuresStoreNothing) {
  set_google_client();
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string error;
    std::string last_state = "failed";
  };
  // The scripts change the fixture itself, so the loop puts the defaults back before each case; a
  // script that changes another field needs its reset there.
  const Case cases[] = {
      {"access denied", [&] { mode = Authorize::Denied; }, "sign-in was cancelled in the browser"},
      {"wrong state", [&] { mode = Authorize::WrongState; },
       "sign-in response didn't match this request; try again"},
      {"missing state", [&] { mode = Authorize::NoState; },
       "sign-in response didn't match this request; try again"},
      {"no refresh token", [&] { refresh = false; },
       "Google didn't allow offline access, so pipelines couldn't run while you're away. Try again."},
      {"profiles disagree", [&] { id_subject = "sub-other"; },
       "the sign-in returned two different accounts; try again"},
      {"time limit",
       [&] {
         browse = false;  // the page stays open
         // Cuts the wait from five seconds to 200ms, as nobody will answer this page.
         accounts->sign_in_limits.loopback.deadline = 200ms;
       },
       "sign-in timed out; try again"},
      {"unknown scope", [] {}, "Talvick doesn't ask for https://example.com/nothing.", ""},
      {"unknown provider", [] {}, "Unknown provider nowhere."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    mode = Authorize::Redirect;
    browse = true;
    refresh = true;
    id_subject = subject;
    accounts->sign_in_limits.loopback.deadline = 5'000ms;
    k.script();
    // Taken after the script and before the command, so that the states of earlier cases can be
    // left out.
    const std::size_t events = states_seen().size();
    core::Json args{{"provider", k.name == "unknown provider" ? "nowhere" : "google"}};
    if (k.name == "unknown scope") args["scopes"] = {"https://example.com/nothing"};
    EXPECT_EQ(c.refused("pipelines_add_account", args), k.error);
    auto seen = states_seen();
    // The unknown scope is turned down before any state is announced, while the unknown provider
    // keeps the default and is expected to announce "waiting" and then "failed".
    if (k.last_state.empty()) {
      EXPECT_EQ(seen.size(), events) << "no event for a refused argument";
    } else {
      // Exactly two new states, so a failure must not be announced twice or skip "waiting".
      ASSERT_EQ(seen.size(), events + 2);
      EXPECT_EQ(seen[events], "waiting");
      EXPECT_EQ(seen.back(), k.last_state);
      EXPECT_EQ(c.app().emitted().back().payload["message"], k.error);
    }
    EXPECT_TRUE(c.ok("pipelines_accounts").empty());
    EXPECT_EQ(account_entries(), 0u);
  }
}

// One sign-in waits at a time: a second add ends the first, and the cancel command ends the
// second.
TEST_F(SignInTest, CancelAndASecondAddEndTheWaitingSignIn) {
  set_google_client();
  browse = false;  // the page stays open
  auto first = c.app().call_async("main", "pipelines_add_account", {{"provider", "google"}});
  // The first sign-in has to be waiting before the second starts; otherwise their order would be
  // open and either might be the one cancelled.
  wait_until_opened(1);
  auto second = c.app().call_async("main", "pipelines_add_account", {{"provider", "google"}});
  wait_until_opened(2);
  auto one = first.get();
  EXPECT_FALSE(one.ok);
  EXPECT_EQ(one.error, "sign-in cancelled");
  // Shows that replacing the first sign-in didn't end its successor as well.
  EXPECT_TRUE(second.wait_for(100ms) == std::future_status::timeout) << "the second keeps waiting";
  EXPECT_TRUE(c.ok("pipelines_cancel_sign_in").is_null());
  auto two = second.get();
  EXPECT_EQ(two.error, "sign-in cancelled");
  auto seen = states_seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "cancelled"), 2);
  bool null_message = true;
  // A cancellation isn't an error to show, so the event's message has to be null although the
  // command's own answer has a text.
  for (const auto& e : c.app().emitted())
    if (e.event == "pipelines_signin" && e.payload["state"] == "cancelled")
      null_message = null_message && e.payload["message"].is_null();
  EXPECT_TRUE(null_message);
  EXPECT_TRUE(c.ok("pipelines_accounts").empty());
  EXPECT_TRUE(c.ok("pipelines_cancel_sign_in").is_null()) << "nothing pending: still null";
}

TEST_F(SignInTest, ACallbackSentInPiecesIsRead) {
  set_google_client();
  pieces = true;
  // The listener has to gather the request up to its blank line; one that took the first read for
  // the whole would miss the end of the state.
  auto account = c.ok("pipelines_add_account", {{"provider", "google"}});
  EXPECT_EQ(account["email"], "ann@example.com");
}

TEST_F(SignInTest, SigningInAgainAnAccountOfAnEarlierClientRenewsTheRowOfTheClientUsed) {
  set_google_client();
  // Ann's account from an earlier client, and her account of the own client.
  auth::Account earlier;
  earlier.id = "g-earlier";
  earlier.provider = "google";
  earlier.subject = subject;
  earlier.email = email;
  earlier.display_name = "Ann";
  earlier.scopes = {"openid", "email", "profile"};
  earlier.client_id = "999-earlier.apps.googleusercontent.com";
  earlier.created_ms = 1;
  ASSERT_TRUE(auth::save_account(*c.p().store, earlier));
  // A copy with the same subject and email, so just the id, the client and the time of creation
  // tell the rows apart.
  auth::Account now = earlier;
  now.id = "g-own";
  now.client_id = std::string(kClientId);
  now.created_ms = 2;
  ASSERT_TRUE(auth::save_account(*c.p().store, now));
  // Kept as text so it can be compared exactly at the end, which would show even a rewrite with
  // the same meaning.
  const std::string earlier_tokens =
      core::write_oauth_credential({std::string(earlier.client_id), "at-earlier", "rt-earlier", 0, "", email, {}});
  ASSERT_TRUE(c.keychain->set("pipelines-account-g-earlier", earlier_tokens));
  ASSERT_TRUE(c.keychain->set("pipelines-account-g-own", core::write_oauth_credential({std::string(kClientId), "at-old", "rt-old", 0, "", email, {}})));

  login_hint = email;
  // Names the earlier row, but the sign-in runs with the own client, and tokens belong to the
  // client that obtained them, so the other row has to receive them.
  auto renewed = c.ok("pipelines_add_account", {{"provider", "google"}, {"reconnect", "g-earlier"}});
  // The own client's row is the one renewed, with its own entry; the earlier one is untouched.
  EXPECT_EQ(renewed["id"], "g-own");
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 2u);
  auto own_entry = auth::load_account_credential(*c.keychain, "g-own");
  ASSERT_TRUE(own_entry && *own_entry);
  EXPECT_EQ((*own_entry)->refresh_token, "rt-1");
  EXPECT_EQ((*own_entry)->client_id, kClientId);
  // The earlier entry still holds rt-earlier; had it been given rt-1, its row would pair one
  // client's id with another client's token.
  EXPECT_EQ(c.keychain->get("pipelines-account-g-earlier").value(), earlier_tokens);
  auto rows = auth::load_account(*accounts, "g-earlier");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->client_id, earlier.client_id);
}

TEST_F(SignInTest, AReconnectAsAnotherPersonRevokesTheNewGrant) {
  set_google_client();
  auto account = c.ok("pipelines_add_account", {{"provider", "google"}});
  // Both subjects change, so the two profiles agree and the refusal comes from comparing Bob with
  // the account's owner.
  subject = id_subject = "sub-bob";
  email = "bob@example.com";
  login_hint = "ann@example.com";
  EXPECT_EQ(c.refused("pipelines_add_account", {{"provider", "google"}, {"reconnect", account["id"]}}),
            "You signed in as bob@example.com, not ann@example.com. Sign in again and pick "
            "ann@example.com.");
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 1u);
  std::lock_guard guard(mutex);
  // The peer gives rt-1 to everyone, so the value can't tell Ann's grant from Bob's; the single
  // entry shows that one revocation was made, for the refused sign-in.
  EXPECT_EQ(revoked, std::vector<std::string>{"rt-1"});
}

// The redirect_uri is an out-of-band address instead of a listener, so the user brings the code
// back by hand while the command waits.
TEST_F(SignInTest, AsanaTakesThePastedCode) {
  client = "1200000000000001";
  secret = "asana-secret";
  expected_scope = "openid email profile workspaces:read";
  browse = false;
  c.ok("pipelines_set_oauth_client",
       {{"provider", "asana"}, {"clientId", client}, {"clientSecret", *secret}});
  // With no sign-in waiting, the code has nowhere to go and is refused instead of being kept for
  // later.
  EXPECT_EQ(c.refused("pipelines_paste_sign_in_code", {{"code", "x"}}),
            "No sign-in is waiting for a code. Start it again.");
  // Two ways of pasting: the bare code with blanks around it, and the whole address, which has a
  // state to be matched as well.
  for (std::string pasted : {std::string("  code-1 \n"), std::string("urn:ietf:wg:oauth:2.0:oob?code=code-1&state=")}) {
    SCOPED_TRACE(pasted);
    const std::size_t before = opened.size();
    auto added = c.app().call_async("main", "pipelines_add_account", {{"provider", "asana"}});
    // A code pasted before the page was opened could find no sign-in waiting, so the test holds
    // back until then.
    wait_until_opened(before + 1);
    std::string url;
    {
      std::lock_guard guard(mutex);
      url = opened.back();
    }
    auto q = core::query_params(core::parse_url(url)->query.value_or(""));
    EXPECT_EQ(q["redirect_uri"], "urn:ietf:wg:oauth:2.0:oob");
    // The whole address carries this sign-in's state.
    if (pasted.ends_with("state=")) pasted += core::form_urlencode_component(q["state"]);
    // An empty paste is refused without ending the sign-in, as the good paste below still
    // completes it.
    EXPECT_EQ(c.refused("pipelines_paste_sign_in_code", {{"code", "   "}}),
              "Paste the code the sign-in page showed.");
    {
      std::lock_guard guard(mutex);
      // No browser loads the page here, so the test enters the request by hand; without it the
      // token path would have no challenge or redirect_uri to compare and would refuse the code.
      authorized = q;
    }
    EXPECT_TRUE(c.ok("pipelines_paste_sign_in_code", {{"code", pasted}}).is_null());
    auto answer = added.get();
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value["provider"], "asana");
  }
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 1u) << "the same person and client: one account";
}

TEST_F(SignInTest, MicrosoftAsksForOtherResourcesOnTheirOwnTokens) {
  client = "00000000-0000-0000-0000-00000000000a";
  // A public client: the sign-in rests on the verifier alone.
  secret = std::nullopt;
  expected_scope = "openid profile email offline_access User.Read";
  c.ok("pipelines_set_oauth_client", {{"provider", "microsoft"}, {"clientId", client}});
  const std::string azure = "https://management.azure.com/user_impersonation";
  auth::Account old;
  old.id = "m1";
  old.provider = "microsoft";
  old.subject = subject;
  old.email = email;
  old.display_name = "Ann";
  // The old row has a scope of Graph and one of Azure management, two resources that a single
  // Microsoft access token can't cover together.
  old.scopes = {"User.Read", azure};
  old.client_id = client;
  ASSERT_TRUE(auth::save_account(*c.p().store, old));
  login_hint = email;
  // The command names no scopes, so the Azure one can only come from the row being reconnected.
  auto account = c.ok("pipelines_add_account", {{"provider", "microsoft"}, {"reconnect", "m1"}});
  EXPECT_EQ(account["id"], "m1");
  std::lock_guard guard(mutex);
  EXPECT_NE(authorized["scope"].find(azure), std::string::npos) << "the page asks for every scope";
  EXPECT_EQ(token_form["scope"], "openid profile email offline_access User.Read")
      << "the token request covers one resource";
  auto stored = auth::load_account_credential(*c.keychain, "m1");
  ASSERT_TRUE(stored && *stored);
  // The Azure scope has to stay in the stored credential although the token request left it out,
  // or later tokens for that resource would have nothing to go by.
  EXPECT_NE((*stored)->scope.find(azure), std::string::npos) << "the stored sign-in remembers it";
}

TEST_F(SignInTest, AHeldFixedPortIsNamed) {
  client = "x-client";
  secret = std::nullopt;
  c.ok("pipelines_set_oauth_client", {{"provider", "x"}, {"clientId", client}});
  // Takes the port before the program does and keeps it until the test ends; X's sign-in needs
  // this fixed port and can't move to another.
  auto held = core::tcp_listen_loopback("127.0.0.1", 47823);
  if (!held) GTEST_SKIP() << "port 47823 is taken on this machine";
  EXPECT_EQ(c.refused("pipelines_add_account", {{"provider", "x"}}),
            "another app on this computer is using port 47823, which X's sign-in needs. Quit it "
            "(or wait for it to finish) and try again.");
  EXPECT_EQ(account_entries(), 0u);
}

TEST_F(SignInTest, PastedTokensAreCheckedWithTheirOwner) {
  struct Case {
    core::Json args;
    std::string refused;  // empty: stored
  };
  // The refusals cover the provider, the token's form, the missing key and the service's answer.
  // The two stored cases come last, GitHub before Trello, and the checks below rely on that order
  // in the list.
  const Case cases[] = {
      {{{"provider", "nowhere"}, {"token", "x"}}, "Unknown provider nowhere."},
      {{{"provider", "google"}, {"token", "x"}}, "Google doesn't take personal access tokens."},
      {{{"provider", "github"}, {"token", "  "}},
       "That doesn't look like a fine-grained personal access token."},
      {{{"provider", "github"}, {"token", "ghp good"}},
       "That doesn't look like a fine-grained personal access token."},
      {{{"provider", "github"}, {"token", "ghp\x01"}},
       "That doesn't look like a fine-grained personal access token."},
      {{{"provider", "trello"}, {"token", "tok"}}, "Paste the API key too."},
      {{{"provider", "trello"}, {"token", "tok"}, {"key", "a:b"}}, "Paste the API key too."},
      {{{"provider", "github"}, {"token", "ghp_bad"}}, "GitHub didn't accept that token. Copy it again."},
      {{{"provider", "github"}, {"token", " ghp_good "}}, ""},
      {{{"provider", "trello"}, {"token", "tok"}, {"key", " key1 "}}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.dump());
    if (k.refused.empty()) {
      auto account = c.ok("pipelines_add_token_account", k.args);
      EXPECT_EQ(account["provider"], k.args["provider"]);
    } else {
      EXPECT_EQ(c.refused("pipelines_add_token_account", k.args), k.refused);
    }
  }
  auto list = c.ok("pipelines_accounts");
  ASSERT_EQ(list.size(), 2u);
  auto stored = auth::load_account_credential(*c.keychain, list[0]["id"].get<std::string>());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->client_id, "personal-access-token");
  EXPECT_EQ((*stored)->access_token, "ghp_good");
  // The largest value stands for a token without an expiry, so a comparison with the clock doesn't
  // find it due for renewal.
  EXPECT_EQ((*stored)->expires_at_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(list[0]["email"], "ann@example.com");
  {
    std::lock_guard guard(mutex);
    // The last request to the Trello path left its header here. The key was pasted as " key1 ", so
    // this also shows that it was trimmed.
    EXPECT_EQ(token_form["authorization"], R"(OAuth oauth_consumer_key="key1", oauth_token="tok")");
  }

  // A reconnect with another person's token stores nothing.
  email = "bob@example.com";
  // A copy of the whole secret store, so that any added, removed or changed entry would show in
  // the comparison.
  auto before = static_cast<platform::fake::MemorySecretStore&>(*c.keychain).entries();
  // The GitHub token's owner (id 42) isn't the Trello account's.
  EXPECT_EQ(c.refused("pipelines_add_token_account", {{"provider", "github"}, {"token", "ghp_good"},
                                                     {"reconnect", list[1]["id"]}}),
            "That token belongs to bob@example.com, not " + list[1]["email"].get<std::string>() +
                ". Make one while signed in as " + list[1]["email"].get<std::string>() + ".");
  EXPECT_EQ(static_cast<platform::fake::MemorySecretStore&>(*c.keychain).entries(), before);
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 2u);
}

TEST_F(SignInTest, BotsAndWebhooksAreCheckedWithTheService) {
  const std::string telegram_token = "123456:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string discord_token(kDiscordToken);
  const std::string hook = "https://discord.com/api/webhooks/555/" + std::string(kHookToken);
  const std::string telegram_shape =
      "That doesn't look like a Telegram bot token (a number, a colon, then letters, such as 123456:ABC…).";
  const std::string discord_shape =
      "That doesn't look like a Discord bot token. Copy it from your app's Bot page (Reset Token).";
  const std::string hook_shape =
      "That doesn't look like a Discord webhook URL (https://discord.com/api/webhooks/…).";
  struct Case {
    std::string command;
    core::Json args;
    std::string refused;  // empty: stored, with this second line in `line`
    std::string line = "";
  };
  // The cases with a shape text fail on the form of what was pasted. Telegram's 999999 and webhook
  // 556 have the right form and reach answer(), whose 401 and 404 lead to messages of their own.
  // The last webhook has another Discord host, a version and a trailing "/github?x=1", and still
  // has to come down to id 555 and its token.
  const Case cases[] = {
      {"pipelines_add_bot_account", {{"provider", "github"}, {"token", "x"}}, "GitHub doesn't use bot tokens."},
      {"pipelines_add_bot_account", {{"provider", "telegram"}, {"token", " "}}, "Paste the token @BotFather gave you."},
      {"pipelines_add_bot_account", {{"provider", "telegram"}, {"token", "12:AAAAAAAAAAAAAAAAAAAAAAAA"}}, telegram_shape},
      {"pipelines_add_bot_account", {{"provider", "telegram"}, {"token", "123:AAAAAAAAAAAAAAAAAAA"}}, telegram_shape},
      {"pipelines_add_bot_account", {{"provider", "telegram"}, {"token", "123:AAAAAAAAAAAAAAAAAAAA:B"}}, telegram_shape},
      {"pipelines_add_bot_account", {{"provider", "telegram"}, {"token", "123AAAAAAAAAAAAAAAAAAAAAAA"}}, telegram_shape},
      {"pipelines_add_bot_account", {{"provider", "telegram"}, {"token", "999999:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
       "Telegram didn't accept that token. Copy it again from @BotFather."},
      {"pipelines_add_bot_account", {{"provider", "telegram"}, {"token", "\n " + telegram_token + " "}}, "",
       "@helper_bot · not linked to your phone yet"},
      {"pipelines_add_bot_account", {{"provider", "discord"}, {"token", ""}},
       "Paste your bot's token (Developer Portal → your app → Bot → Reset Token)."},
      {"pipelines_add_bot_account", {{"provider", "discord"}, {"token", hook}},
       "That's a webhook URL. Paste it in the webhook box below."},
      {"pipelines_add_bot_account", {{"provider", "discord"}, {"token", "bot " + discord_token}}, discord_shape},
      {"pipelines_add_bot_account", {{"provider", "discord"}, {"token", discord_token.substr(1)+ ".x"}}, discord_shape},
      {"pipelines_add_bot_account", {{"provider", "discord"}, {"token", std::string(49, 'a')}}, discord_shape},
      {"pipelines_add_bot_account", {{"provider", "discord"}, {"token", "Bot " + discord_token}}, "",
       "relay (bot) · owned by Ann"},
      {"pipelines_add_discord_webhook", {{"url", "http://discord.com/api/webhooks/555/" + std::string(kHookToken)}}, hook_shape},
      {"pipelines_add_discord_webhook", {{"url", "https://example.com/api/webhooks/555/" + std::string(kHookToken)}}, hook_shape},
      {"pipelines_add_discord_webhook", {{"url", "https://discord.com/webhooks/555/" + std::string(kHookToken)}}, hook_shape},
      {"pipelines_add_discord_webhook", {{"url", "https://discord.com/api/webhooks/" + std::string(26, '1') + "/" + std::string(kHookToken)}}, hook_shape},
      {"pipelines_add_discord_webhook", {{"url", "https://discord.com/api/webhooks/555/" + std::string(19, 'a')}}, hook_shape},
      {"pipelines_add_discord_webhook", {{"url", "https://discord.com/api/webhooks/556/" + std::string(kHookToken)}},
       "Discord doesn't know that webhook (it was deleted, or the URL is cut short). Copy it again."},
      {"pipelines_add_discord_webhook", {{"url", "https://ptb.discord.com/api/v10/webhooks/555/" + std::string(kHookToken) + "/github?x=1"}}, "",
       "Webhook: posts to one channel (c9)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.dump());
    if (k.refused.empty()) {
      auto account = c.ok(k.command, k.args);
      EXPECT_EQ(account["email"], k.line);
    } else {
      EXPECT_EQ(c.refused(k.command, k.args), k.refused);
    }
  }
  auto list = c.ok("pipelines_accounts");
  // One account each from the Telegram, Discord bot and webhook cases, in that order; the indexes
  // below depend on it.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["displayName"], "Helper");
  EXPECT_EQ(list[1]["displayName"], "Relay");
  // The picture is stored inside the account as a data address, so showing it needs no further
  // request to Discord.
  EXPECT_TRUE(list[1]["avatarUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(list[2]["displayName"], "Alerts");
  auto bot = auth::load_bot_credential(*c.keychain, list[1]["id"].get<std::string>());
  ASSERT_TRUE(bot && *bot);
  EXPECT_EQ((*bot)->oauth.access_token, discord_token) << "stored without \"Bot \"";
  EXPECT_EQ((*bot)->owner_id, "o1");
  EXPECT_EQ((*bot)->app_id, "app-1");

  // The Discord bot can be invited to a server; a webhook can't.
  browse = false;
  EXPECT_TRUE(c.ok("pipelines_discord_invite", {{"accountId", list[1]["id"]}}).is_null());
  {
    std::lock_guard guard(mutex);
    // The client_id is the app id learned when the bot was added, which isn't the bot's own id,
    // 777.
    EXPECT_EQ(opened.back(), server.origin() + "/oauth2/authorize?client_id=app-1&scope=bot&permissions=117824");
  }
  EXPECT_EQ(c.refused("pipelines_discord_invite", {{"accountId", list[2]["id"]}}), "Only a bot can be added to a server.");

  // A reconnect with another bot's token stores nothing.
  EXPECT_EQ(c.refused("pipelines_add_bot_account", {{"provider", "telegram"}, {"token", telegram_token}, {"reconnect", list[1]["id"]}}),
            "That's a different bot than Relay. Paste the token of the same one, or add it as a new account.");
  EXPECT_EQ(c.refused("pipelines_add_discord_webhook", {{"url", hook}, {"reconnect", list[1]["id"]}}),
            "That's a different webhook than Relay. Paste the token of the same one, or add it as a new account.");
  // The same bot again reuses its account.
  auto again = c.ok("pipelines_add_bot_account", {{"provider", "telegram"}, {"token", telegram_token}});
  EXPECT_EQ(again["id"], list[0]["id"]);
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 3u);
}

TEST_F(SignInTest, SlackAppTokensAreCheckedWithSlack) {
  struct Case {
    std::string app, bot, user, refused;
  };
  // Each refused row has one thing wrong, in the order the checks are told apart: missing,
  // misshapen, in the wrong box, refused by Slack, from another workspace, or without the scope.
  const Case cases[] = {
      {"", "xoxb-good", "xoxp-good", "Paste the app-level token."},
      {"xapp-good", "xoxb good", "xoxp-good", "That doesn't look like a bot token."},
      {"xapp-good", "xoxp-good", "xoxp-good",
       "The bot token starts with xoxb-; that one starts with xoxp-. Check which box it went in."},
      {"xapp-good", "xoxb-good", "abc", "The user token starts with xoxp-."},
      {"xapp-good", "xoxb-bad", "xoxp-good", "Slack didn't accept the bot token. Copy it again from your app's settings."},
      {"xapp-good", "xoxb-good", "xoxp-other",
       "The bot token and the user token are from different workspaces. Copy both from the same app."},
      {"xapp-bad", "xoxb-good", "xoxp-good",
       "Slack didn't accept the app-level token. Make one under Basic Information → App-Level Tokens with the "
       "connections:write scope."},
      {"xapp-noscope", "xoxb-good", "xoxp-good", "The app-level token needs the connections:write scope."},
      {" xapp-good ", "xoxb-good", "xoxp-good", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.refused);
    const core::Json args{{"appToken", k.app}, {"botToken", k.bot}, {"userToken", k.user}};
    if (!k.refused.empty()) {
      EXPECT_EQ(c.refused("pipelines_add_slack_account", args), k.refused);
      continue;
    }
    auto account = c.ok("pipelines_add_slack_account", args);
    EXPECT_EQ(account["displayName"], "Ann Smith");
    EXPECT_EQ(account["email"], "ann@acme.example");
    // The prefixes keep the three tokens' scopes apart: "bot:" for those in the bot token's
    // header, none for the user token's and "app:" for the app-level one.
    EXPECT_EQ(account["scopes"],
              (core::Json{"bot:chat:write", "bot:users:read", "bot:files:write", "search:read", "app:connections:write"}));
    auto slack = auth::load_slack_credential(*c.keychain, account["id"].get<std::string>());
    ASSERT_TRUE(slack && *slack);
    EXPECT_EQ((*slack)->app_token, "xapp-good");
    EXPECT_EQ((*slack)->oauth.access_token, "xoxb-good");
    EXPECT_EQ((*slack)->team_id, "T1");
    EXPECT_EQ((*slack)->bot_user_id, "UBOT");
  }
  auto list = c.ok("pipelines_accounts");
  ASSERT_EQ(list.size(), 1u);
  // The same tokens again update that account; another workspace can't reconnect it.
  auto again = c.ok("pipelines_add_slack_account", {{"appToken", "xapp-good"}, {"botToken", "xoxb-good"}, {"userToken", "xoxp-good"}});
  // The workspace and user are the same, T1 and U1, so the row is reused.
  EXPECT_EQ(again["id"], list[0]["id"]);
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 1u);

  // The check asks Slack about the stored tokens again; a token Slack no longer takes changes nothing.
  const std::string id = list[0]["id"].get<std::string>();
  auto checked = c.ok("pipelines_check_account", {{"id", id}});
  EXPECT_EQ(checked["displayName"], "Ann Smith");
  EXPECT_EQ(checked["email"], "ann@acme.example");
  EXPECT_EQ(checked["scopes"], again["scopes"]);
  auto slack = auth::load_slack_credential(*c.keychain, id);
  ASSERT_TRUE(slack && *slack);
  (*slack)->oauth.access_token = "xoxb-bad";
  // Writes a bot token the peer refuses straight into the secret store, which plays a token that
  // Slack stopped taking after the account was added.
  ASSERT_TRUE(c.keychain->set(auth::account_secret_entry(id), auth::write_slack_credential(**slack)));
  EXPECT_EQ(c.refused("pipelines_check_account", {{"id", id}}),
            "Slack no longer accepts this app's tokens (the app was removed, reinstalled or its tokens revoked). "
            "Paste new ones.");
  EXPECT_EQ(c.ok("pipelines_accounts")[0]["displayName"], "Ann Smith");
  // The failed check keeps the name and marks the account, and from then on loading it for use is
  // refused with a request for new tokens.
  EXPECT_EQ(c.ok("pipelines_accounts")[0]["status"], "needsRelogin");
  auto refused = auth::load_slack_account(*accounts, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Ann Smith needs new tokens (Pipelines → Accounts).");
}

TEST_F(SignInTest, TheDrivePickerReadsTheChosenFilesAndCountsThePick) {
  set_google_client();
  const std::string id = c.ok("pipelines_add_account", {{"provider", "google"}})["id"];
  // Sets the count straight in the store, which spares the test some ninety picks, and adds the
  // drive.file scope that the earlier sign-in didn't have.
  const auto set_picks = [&](std::uint32_t picks) {
    auto account = auth::load_account(*accounts, id);
    ASSERT_TRUE(account);
    account->picks = picks;
    account->scopes = {"openid", "email", "https://www.googleapis.com/auth/drive.file"};
    ASSERT_TRUE(auth::save_account(*accounts->store, *account));
  };
  // Starts two below the limit: the first pick makes 94, the second 95, and the third is refused.
  set_picks(93);
  expected_scope = "https://www.googleapis.com/auth/drive.file";
  login_hint = "ann@example.com";

  // 30 chosen: the first 25 are read; one of them can't be.
  for (int i = 0; i < 30; ++i) picked += (i ? "," : "") + std::string(i == 3 ? "bad3" : "f" + std::to_string(i));
  auto first = c.ok("pipelines_pick_drive_files",
                    {{"accountId", id}, {"mimeTypes", " application/vnd.google-apps.folder,text/plain "}});
  // Of the 30 ids, 25 are read and bad3 fails, which leaves 24.
  EXPECT_EQ(first["files"].size(), 24u);
  EXPECT_EQ(first["files"][0], (core::Json{{"id", "f0"}, {"mimeType", "text/plain"}, {"name", "File f0"}, {"webViewLink", nullptr}}));
  // Counts bad3 alone; the five ids past the first 25 weren't tried and aren't reported here.
  EXPECT_EQ(first["unreadable"], 1);
  EXPECT_EQ(first["picksSinceSignIn"], 94);
  // At 94 the pick still works, but the answer already advises signing in again.
  EXPECT_EQ(first["signInSoon"], true);
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(files_read.size(), 25u);
    EXPECT_EQ(authorized["mimetypes"], "application/vnd.google-apps.folder,text/plain");
    EXPECT_EQ(authorized["allow_folder_selection"], "true");
    EXPECT_EQ(authorized["prompt"], "consent");
    // Emptied under the lock so that a later look at the list wouldn't include this pick's files.
    files_read.clear();
  }

  // Pieces that aren't ids are dropped; the 95th pick is the last.
  picked = " abc , ,d-1_x,bad id,e/f";
  // A filter of blanks counts as none, so neither mimetypes nor the folder option, which came with
  // the folder type above, is sent.
  auto second = c.ok("pipelines_pick_drive_files", {{"accountId", id}, {"mimeTypes", "   "}});
  // Leaves "abc" and "d-1_x": the empty piece, "bad id" with its blank and "e/f" with its slash
  // can't be ids.
  EXPECT_EQ(second["files"].size(), 2u);
  EXPECT_EQ(second["files"][1]["id"], "d-1_x");
  EXPECT_EQ(second["picksSinceSignIn"], 95);
  {
    std::lock_guard guard(mutex);
    EXPECT_FALSE(authorized.contains("mimetypes"));
    EXPECT_FALSE(authorized.contains("allow_folder_selection"));
  }
  // A lambda called on the spot, so the size is read under the lock and the lock is released
  // before the next command needs it.
  const auto opened_before = [&] {
    std::lock_guard guard(mutex);
    return opened.size();
  }();
  EXPECT_EQ(c.refused("pipelines_pick_drive_files", {{"accountId", id}}),
            "ann@example.com has chosen files 95 times since it last signed in. Google keeps only 100 of these, so "
            "sign it in again first (Pipelines → Accounts → Sign in again).");
  {
    std::lock_guard guard(mutex);
    // The limit is checked before the browser is opened, so the refused pick doesn't use up one
    // more authorization.
    EXPECT_EQ(opened.size(), opened_before);
  }

  // Chosen as someone else: refused, and the pick isn't counted.
  set_picks(10);
  // The tokens are valid and the files readable; only the address from the Drive account differs
  // from the stored one.
  chooser = "bob@example.com";
  EXPECT_EQ(c.refused("pipelines_pick_drive_files", {{"accountId", id}}),
            "Those files were chosen as bob@example.com, not ann@example.com. Choose them again as ann@example.com.");
  EXPECT_EQ(auth::load_account(*accounts, id)->picks, 10u);
}

// First and last name are joined, a title goes before a username, and a username gets an "@". A
// value that isn't text is passed over, so {"first_name": 5} gives an empty name instead of an
// error.
TEST(TelegramNamesTest, PeopleAndChatsByTheirName) {
  const std::pair<core::Json, std::string> cases[] = {
      {{{"first_name", "Ann"}, {"last_name", "Smith"}}, "Ann Smith"},
      {{{"first_name", " Ann "}}, "Ann"},
      {{{"title", "Team room"}, {"username", "team"}}, "Team room"},
      {{{"username", "ann"}}, "@ann"},
      {{{"first_name", 5}}, ""},
  };
  for (const auto& [person, name] : cases) EXPECT_EQ(auth::telegram_person_name(person), name) << person.dump();
}

TEST(OAuthClientSettingsTest, SavesReplacesAndClearsTheOwnClient) {
  test::PipelinesCommands c;
  auto accounts = pipelines::service::make_accounts_context(
      {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
  // Google has a built-in client here and the others have none, so the cases can show which of the
  // two is reported as the source.
  accounts->builtin = [](std::string_view p) -> std::optional<auth::OAuthClient> {
    if (p == "google") return auth::OAuthClient{"builtin", "s"};
    return std::nullopt;
  };
  c.states.manage(accounts);
  auto secret = [&](std::string provider) {
    return c.keychain->get(auth::client_secret_entry(provider)).value();
  };
  const std::string google_id = std::string(kClientId);
  struct Case {
    core::Json args;
    std::string refused;  // empty: saved
    std::optional<std::string> secret_after;
    std::string check;    // a member of the answer that must hold `value`
    core::Json value;
  };
  // The rows build on one another. Google's secret s1 survives saving the same ID without a
  // secret, is dropped when the ID changes to "9-…", and gives way to s2. A blank ID then clears
  // the client and the s3 sent with it. With a built-in client the source stays "builtin" even
  // after s2 is saved, while Microsoft, having none, reports "own".
  const Case cases[] = {
      {{{"provider", "nowhere"}, {"clientId", "x"}}, "Unknown provider nowhere.", std::nullopt, "", {}},
      {{{"provider", "google"}, {"clientId", "a b.apps.googleusercontent.com"}},
       "That doesn't look like a client ID.", std::nullopt, "", {}},
      {{{"provider", "google"}, {"clientId", "123-abc"}},
       "A Google client ID ends with .apps.googleusercontent.com.", std::nullopt, "", {}},
      {{{"provider", "asana"}, {"clientId", "12a"}}, "A Asana client ID is a number.", std::nullopt, "", {}},
      {{{"provider", "microsoft"}, {"clientId", "{00000000-0000-0000-0000-000000000000}"}},
       "A Microsoft Application (client) ID looks like 00000000-0000-0000-0000-000000000000.",
       std::nullopt, "", {}},
      {{{"provider", "google"}, {"clientId", google_id}, {"clientSecret", std::string(501, 's')}},
       "That doesn't look like a client secret.", std::nullopt, "", {}},
      {{{"provider", "google"}, {"clientId", " " + google_id + " "}, {"clientSecret", " s1 "}},
       "", "s1", "ownClientProject", "123456789012"},
      {{{"provider", "google"}, {"clientId", google_id}}, "", "s1", "ownClientHasSecret", true},
      {{{"provider", "google"}, {"clientId", "9-" + google_id}},
       "Saved the client ID. Google also needs the client secret.", std::nullopt, "", {}},
      {{{"provider", "google"}, {"clientId", google_id}, {"clientSecret", "s2"}}, "", "s2",
       "clientSource", "builtin"},
      {{{"provider", "google"}, {"clientId", "  "}, {"clientSecret", "s3"}}, "", std::nullopt,
       "ownClientId", nullptr},
      {{{"provider", "microsoft"}, {"clientId", "00000000-0000-0000-0000-00000000000A"}, {"clientSecret", ""}},
       "", std::nullopt, "clientSource", "own"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.dump());
    // A refusal doesn't mean that nothing changed: the "9-…" case saves the ID and still answers
    // with an error, which is why the secret is checked after both branches.
    if (!k.refused.empty()) {
      EXPECT_EQ(c.refused("pipelines_set_oauth_client", k.args), k.refused);
    } else {
      auto entry = c.ok("pipelines_set_oauth_client", k.args);
      EXPECT_EQ(entry[k.check], k.value);
    }
    const std::string provider = k.args["provider"];
    // An unknown provider has no client to look up, so its secret isn't read.
    if (provider != "nowhere") {
      EXPECT_EQ(secret(provider), k.secret_after);
    }
  }
}

}  // namespace
}  // namespace talvick::app
