// The cloud providers' browser sign-ins against a TLS server playing their sign-in services, with
// a test browser that follows the authorize address to the loopback listener.
#include "ai/cloud_signin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "tests/support/cloud_auth_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"

namespace talvick::ai {
namespace {

using namespace std::chrono_literals;
using Event = test::CloudAuthPeer::Event;

// Runs whole sign-ins against the peer, which plays the services, the browser and the keychain and
// keeps what it saw for the tests to read. Members are built in declaration order: ai needs the
// path of dir, so dir comes before it.
class CloudSignInTest : public ::testing::Test {
 protected:
  CloudSignInTest() : ai(AiSettings{}, dir.path() / "settings.json") {
    env.set(kChatGptSignInVariable, "1");
  }

  // Blocks until the coroutine ends, so a test that needs one to stay waiting calls this from
  // another thread.
  std::expected<void, std::string> sign_in(CloudProvider provider) {
    return peer.runtime.block_on(browser_sign_in(*peer.auth, ai, provider));
  }
  // Returns a copy taken under the peer's mutex, because a sign-in on another thread may be adding
  // events.
  std::vector<Event> events() {
    std::lock_guard guard(peer.mutex);
    return peer.events;
  }
  std::map<std::string, std::string> authorized() {
    std::lock_guard guard(peer.mutex);
    return peer.authorized;
  }
  core::OAuthCredential stored(const std::string& entry) {
    auto text = peer.entries().at(entry);
    return *core::parse_oauth_credential_json(text);
  }

  test::ScopedEnv env;
  test::TempDir dir;
  test::CloudAuthPeer peer;
  Ai ai;
};

// Covers the check at the head of browser_sign_in: a refused provider leaves no waiting event and
// opens no page.
TEST_F(CloudSignInTest, RefusalsSendNoEvent) {
  EXPECT_EQ(sign_in(CloudProvider::Anthropic).error(), kAnthropicSignInRefusal);
  // Near misses of the switch: only the exact text "1" counts, so "1 " with its trailing space is
  // refused like an empty value.
  for (const char* value : {"0", "", "1 ", "true"}) {
    env.set(kChatGptSignInVariable, value);
    EXPECT_EQ(sign_in(CloudProvider::OpenAi).error(),
              "browser sign-in isn't available for this provider in this build");
  }
  env.set(kChatGptSignInVariable, std::nullopt);
  EXPECT_FALSE(signin_enabled(CloudProvider::OpenAi));
  EXPECT_TRUE(signin_enabled(CloudProvider::Gemini));
  EXPECT_TRUE(signin_enabled(CloudProvider::OpenRouter));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(peer.opened.empty());
}

// Three sign-ins in a row share one keychain: the first registers, the second must reuse what the
// first stored, and the third gets an id that doesn't match it.
TEST_F(CloudSignInTest, ChatGptRegistersOnceThenSendsTheStoredClient) {
  auto first = sign_in(CloudProvider::OpenAi);
  ASSERT_TRUE(first) << first.error();
  auto query = authorized();
  EXPECT_EQ(query["client_id"], "dynamic_agent_client");
  EXPECT_EQ(query["agent_name_hint"], "Talvick");
  EXPECT_EQ(query["response_type"], "code");
  EXPECT_EQ(query["scope"], "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct");
  EXPECT_EQ(query["resource"], peer.origin() + "/v1");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query["state"].size(), 22u);
  EXPECT_EQ(query["nonce"].size(), 22u);
  EXPECT_TRUE(query["redirect_uri"].starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(query["redirect_uri"].ends_with("/auth/callback"));
  // The parameters go in their fixed order.
  const std::string url = peer.opened.at(0);
  EXPECT_LT(url.find("client_id="), url.find("response_type="));
  // Searching with the equals sign keeps "code_challenge=" from matching inside
  // "code_challenge_method=".
  EXPECT_LT(url.find("code_challenge_method="), url.find("code_challenge="));
  EXPECT_LT(url.find("ext_agent_host_id="), url.find("agent_name_hint="));

  // The installation id is made once and saved with the settings.
  const auto host_id = ai_settings_snapshot(ai).chatgpt_host_id;
  ASSERT_TRUE(host_id);
  EXPECT_EQ(query["ext_agent_host_id"], *host_id);
  // Loads the file anew, which shows the id was written and not only held in memory.
  EXPECT_EQ(load_ai_settings(dir.path() / "settings.json").chatgpt_host_id, host_id);

  auto token = peer.requests_to("/api/accounts/oauth/token");
  ASSERT_EQ(token.size(), 1u);
  auto form = test::form_fields(token[0].body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["client_id"], "app_registered");
  EXPECT_EQ(form["code"], "chatgpt-code");
  // Redoes the S256 step: the hash of the verifier sent now must equal the challenge sent earlier.
  EXPECT_EQ(core::base64url(core::sha256(form["code_verifier"])), query["code_challenge"]);
  EXPECT_EQ(form["redirect_uri"], query["redirect_uri"]);
  EXPECT_EQ(form["resource"], peer.origin() + "/v1");
  EXPECT_LT(token[0].body.find("grant_type="), token[0].body.find("resource="));

  const auto credential = stored("openai-chatgpt-oauth");
  EXPECT_EQ(credential.client_id, "app_registered");
  EXPECT_EQ(credential.access_token, "fresh-access");
  EXPECT_EQ(credential.account, "ann@example.com");
  EXPECT_EQ(events(), (std::vector<Event>{{"openai", "waiting", ""}, {"openai", "done", ""}}));

  // Signed in before: the stored client, no name hint, the same installation id.
  ASSERT_TRUE(sign_in(CloudProvider::OpenAi));
  query = authorized();
  EXPECT_EQ(query["client_id"], "app_registered");
  EXPECT_FALSE(query.contains("agent_name_hint"));
  EXPECT_EQ(query["ext_agent_host_id"], *host_id);

  // A redirect naming another registration is refused.
  {
    std::lock_guard guard(peer.mutex);
    peer.returned_client_id = "app_other";
  }
  EXPECT_EQ(sign_in(CloudProvider::OpenAi).error(),
            "the sign-in returned a different app registration; try again");
}

// Each case breaks one step and names the exact text expected. None may store a credential, which
// the loop also relies on: a stored one would turn the next case into a sign-in with a known
// client.
TEST_F(CloudSignInTest, ChatGptFailuresStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(test::CloudAuthPeer&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"unregistered", [](auto& p) { p.returned_client_id = "dynamic_agent_client"; },
       "OpenAI didn't finish registering Talvick; try again"},
      {"no plan",
       [](auto& p) {
         p.token_answer = core::Json{{"access_token", "a"}, {"scope", "openid email"}};
       },
       "signed in, but this ChatGPT account can't use its plan in other apps (needs Plus or Pro)"},
      {"other nonce",
       [](auto& p) {
         // The scope is right here, so the nonce is the only reason to fail.
         p.token_answer = core::Json{{"access_token", "a"},
                                     {"scope", "chatgpt.tokens.use.direct"},
                                     {"id_token", test::unsigned_jwt({{"nonce", "someone-else"}})}};
       },
       "the sign-in response didn't match this request; try again"},
      {"refused",
       [](auto& p) {
         p.token_refusal = test::HttpReply{400, R"({"error":"invalid_grant","error_description":"Code chatgpt-code was used"})"};
       },
       "Code ‹hidden› was used (invalid_grant, HTTP 400)"},  // the token request hid the code
  };
  for (const auto& k : cases) {
    {
      // Puts the peer back to its working state before each setup, so a case doesn't inherit the
      // changes of the one before it.
      std::lock_guard guard(peer.mutex);
      peer.returned_client_id = "app_registered";
      peer.token_answer.reset();
      peer.token_refusal = {};
      peer.events.clear();
      k.setup(peer);
    }
    auto result = sign_in(CloudProvider::OpenAi);
    ASSERT_FALSE(result) << k.name;
    EXPECT_EQ(result.error(), k.error) << k.name;
    EXPECT_FALSE(peer.entries().contains("openai-chatgpt-oauth")) << k.name;
    EXPECT_EQ(events().back(), (Event{"openai", "failed", k.error})) << k.name;
  }
  // A missing nonce claim is accepted.
  {
    std::lock_guard guard(peer.mutex);
    peer.token_refusal = {};
    // The wanted scope stands second in the list, so the sign-in passes only if the words are
    // searched one by one.
    peer.token_answer = core::Json{{"access_token", "a"}, {"scope", "x chatgpt.tokens.use.direct"},
                                   {"id_token", test::unsigned_jwt({{"email", "b@example.com"}})}};
  }
  ASSERT_TRUE(sign_in(CloudProvider::OpenAi));
  EXPECT_EQ(stored("openai-chatgpt-oauth").account, "b@example.com");
}

// Starts with a stored credential and an answer without refresh token or account, so both must
// come from the earlier one while the access token and expiry are new.
TEST_F(CloudSignInTest, GoogleKeepsTheEarlierRefreshTokenWhenTheAnswerHasNone) {
  core::OAuthCredential earlier{"google-client", "old-access", "old-refresh", 1, "s",
                                "ann@example.com", std::nullopt};
  ASSERT_TRUE(peer.keychain->set("google-gemini-oauth", core::write_oauth_credential(earlier)));
  {
    std::lock_guard guard(peer.mutex);
    peer.token_answer = core::Json{{"access_token", "new-access"}, {"expires_in", 600}};
  }
  auto result = sign_in(CloudProvider::Gemini);
  ASSERT_TRUE(result) << result.error();
  auto query = authorized();
  EXPECT_EQ(query["client_id"], "google-client");
  EXPECT_EQ(query["scope"],
            "openid email https://www.googleapis.com/auth/generative-language.retriever");
  EXPECT_EQ(query["access_type"], "offline");
  EXPECT_EQ(query["prompt"], "consent");
  EXPECT_TRUE(query["redirect_uri"].ends_with("/oauth/callback"));
  auto token = peer.requests_to("/token");
  ASSERT_EQ(token.size(), 1u);
  auto form = test::form_fields(token[0].body);
  EXPECT_EQ(form["client_secret"], "google-secret");
  EXPECT_EQ(form["code"], "google-code");

  const auto credential = stored("google-gemini-oauth");
  EXPECT_EQ(credential.access_token, "new-access");
  EXPECT_EQ(credential.refresh_token, "old-refresh");
  EXPECT_EQ(credential.account, "ann@example.com");
  // The peer's clock stands at 1,800,000,000,000 ms and expires_in is in seconds: 600 s adds
  // 600,000 ms, giving 1,800,000,600,000.
  EXPECT_EQ(credential.expires_at_ms, 1'800'000'000'000u + 600'000u);

  // A build without a Google client says so before opening anything.
  peer.auth->google_client = [] { return std::optional<GoogleClient>{}; };
  EXPECT_EQ(sign_in(CloudProvider::Gemini).error(), kNoGoogleClient);
}

TEST_F(CloudSignInTest, OpenRouterStoresTheKeyItHandsOut) {
  auto result = sign_in(CloudProvider::OpenRouter);
  ASSERT_TRUE(result) << result.error();
  auto query = authorized();
  EXPECT_TRUE(query["callback_url"].starts_with("http://localhost:"));
  EXPECT_TRUE(query["callback_url"].ends_with("/callback"));
  EXPECT_EQ(query["key_label"], "Talvick");
  EXPECT_EQ(peer.entries().at("openrouter-api-key"), "sk-or-canary-key");

  // Three ways to get no key: an empty key with no message, an error object whose message is
  // passed on, and a body that isn't JSON, which leaves only the status to report.
  const std::pair<test::HttpReply, std::string> refusals[] = {
      {{200, R"({"key":""})"}, "OpenRouter didn't return a key (HTTP 200)"},
      {{403, R"({"error":{"message":"Account disabled"}})"}, "Account disabled"},
      {{502, "<html>bad gateway</html>", "text/html"}, "OpenRouter didn't return a key (HTTP 502)"},
  };
  // The success above stored a key; it has to go, or the check after each refusal would find it.
  ASSERT_TRUE(peer.keychain->remove("openrouter-api-key"));
  for (const auto& [reply, text] : refusals) {
    {
      std::lock_guard guard(peer.mutex);
      peer.key_reply = reply;
    }
    EXPECT_EQ(sign_in(CloudProvider::OpenRouter).error(), text);
    EXPECT_FALSE(peer.entries().contains("openrouter-api-key"));
  }
}

TEST_F(CloudSignInTest, CancelAndANewerSignInEndTheWaitingOne) {
  {
    std::lock_guard guard(peer.mutex);
    // The browser doesn't follow the page, so no redirect comes and the sign-in stays in its wait.
    peer.browser = test::CloudAuthPeer::Browser::StaysAway;
  }
  auto first = std::async(std::launch::async, [this] { return sign_in(CloudProvider::Gemini); });
  // The first event proves the cancel flag is in its slot, since start_slot runs before waiting is
  // sent. Cancelling sooner could find no flag to set.
  ASSERT_TRUE(test::eventually([&] { return events().size() == 1; }));
  cancel_cloud_sign_in(*peer.auth);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().error(), "sign-in cancelled");
  EXPECT_EQ(events().back(), (Event{"gemini", "cancelled", "sign-in cancelled"}));

  // A second sign-in while one waits: the first ends cancelled, the second goes on.
  auto waiting = std::async(std::launch::async, [this] { return sign_in(CloudProvider::Gemini); });
  // Three events so far: waiting and cancelled from the first sign-in, waiting from this one.
  ASSERT_TRUE(test::eventually([&] { return events().size() == 3; }));
  {
    std::lock_guard guard(peer.mutex);
    peer.browser = test::CloudAuthPeer::Browser::Follows;
  }
  auto second = sign_in(CloudProvider::OpenRouter);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "sign-in cancelled");
  ASSERT_TRUE(second) << second.error();
  const auto seen = events();
  // Searched for and not compared by position, because the cancelled sign-in ends on its own
  // thread and its event may fall before or after the new one's waiting event.
  EXPECT_NE(std::find(seen.begin(), seen.end(), Event{"gemini", "cancelled", "sign-in cancelled"}),
            seen.end());
  EXPECT_EQ(seen.back(), (Event{"openrouter", "done", ""}));

  // Cancelling with nothing running changes nothing.
  cancel_cloud_sign_in(*peer.auth);
}

// Gathers the text that the sign-ins put out, on stderr, in events and in the settings file, and
// looks for each secret in it. Failing requests are included because their error texts go out too.
TEST_F(CloudSignInTest, NoKeyTokenCodeOrVerifierLeavesTheKeychain) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sign_in(CloudProvider::OpenAi));
  ASSERT_TRUE(sign_in(CloudProvider::OpenRouter));
  {
    std::lock_guard guard(peer.mutex);
    peer.token_refusal = test::HttpReply{400, R"({"error":"invalid_request","error_description":"bad"})"};
  }
  EXPECT_FALSE(sign_in(CloudProvider::Gemini));
  // Moves time on by 4,000 seconds before asking for a fresh token; the refusal set above still
  // holds, so a request to renew it fails.
  peer.clock.advance(4'000'000);
  peer.clock.set_wall(1'800'000'000'000 + 4'000'000);
  EXPECT_FALSE(peer.runtime.block_on(
      fresh_signin_token(*peer.auth, credential_request(CloudProvider::OpenAi, true))));
  const std::string stderr_text = testing::internal::GetCapturedStderr();

  std::string seen = stderr_text;
  for (const auto& e : events()) seen += e.provider + e.state + e.message;
  std::ifstream file(dir.path() / "settings.json");
  seen += std::string(std::istreambuf_iterator<char>(file), {});
  // Checks that the file was really read; without its text the search below would prove nothing
  // about it.
  ASSERT_NE(seen.find("chatgptHostId"), std::string::npos);
  std::vector<std::string> secrets = {"sk-or-canary-key", "fresh-access", "fresh-refresh",
                                      "chatgpt-code", "router-code", "google-code", "google-secret"};
  for (const auto& r : peer.requests_to("/api/accounts/oauth/token"))
    secrets.push_back(test::form_fields(r.body)["code_verifier"]);
  for (const auto& secret : secrets) {
    // A request without a verifier gives an empty string, and find reports an empty string at
    // position 0 of any text, which would count as a hit.
    if (secret.empty()) continue;
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace talvick::ai
