// One TLS server (the run's CA) playing the cloud providers' sign-in services: the ChatGPT
// authorize and token endpoints, Google's OAuth endpoints and OpenRouter's sign-in page and key
// endpoint. A test browser (python3's urllib, trusting the CA) loads the authorize address and
// follows its redirect to the program's loopback listener, as a user's browser would.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/cloud_credentials.h"
#include "core/crypto.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "core/oauth_loopback.h"
#include "core/runtime.h"
#include "core/url.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_browser.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::test {

// Plays a whole sign-in on loopback: the constructor wires a CloudAuth to fake endpoints, a memory
// keychain and a manual clock. CloudAuth hands its authorize address to open(), which starts a
// browser thread. That thread's request reaches answer(), which stores the query in authorized and
// redirects with a fixed code. The later token or key request is answered from the same state, so
// an authorize request has to come first for the nonce and code challenge to match. The handler,
// open() and the emit callback share the fields under one mutex.
inline std::string unsigned_jwt(const core::Json& claims) {
  // The third part is a fixed word rather than a computed signature, so the token only suits a
  // reader that takes the claims without verifying them.
  return core::base64url(R"({"alg":"none"})") + "." + core::base64url(claims.dump()) + ".sig";
}

class CloudAuthPeer {
 public:
  // How the next authorization answers and whether the browser goes there at all.
  enum class Browser { Follows, StaysAway };

  CloudAuthPeer()
      : server_(ca_, [this](const HttpExchange& x) { return answer(x); }),
        scoped_([this](core::Endpoints& e) {
          e.chatgpt_auth = server_.origin();
          e.openai_api = server_.origin();
          e.openrouter_api = server_.origin();
          e.google_accounts = server_.origin();
          e.google_oauth2 = server_.origin();
          e.test.extra_ca_pem = ca_.ca_pem();
        }) {
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // browser thread can read it.
    std::ofstream(ca_file()) << ca_.ca_pem();
    auth = std::make_shared<ai::CloudAuth>();
    auth->keychain = keychain;
    auth->http = std::make_shared<core::HttpClient>(runtime);
    auth->clock = &clock;
    auth->google_client = [] { return std::optional<ai::GoogleClient>({"google-client", "google-secret"}); };
    auth->open_url = [this](std::string_view url) { return open(std::string(url)); };
    auth->run_blocking = [this](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); };
    auth->loopback = {std::chrono::milliseconds(10'000), std::chrono::milliseconds(5),
                      std::chrono::milliseconds(1'000)};
    // Takes the mutex, which is not recursive, so a test must not hold it while calling something
    // that emits on the same thread.
    auth->emit = [this](std::string_view provider, std::string_view state,
                        const std::optional<std::string>& message) {
      std::lock_guard guard(mutex);
      events.push_back({std::string(provider), std::string(state), message.value_or("")});
    };
  }
  ~CloudAuthPeer() {
    std::vector<std::thread> running;
    {
      std::lock_guard guard(mutex);
      // The threads are moved out under the lock but joined without it: a browser's pending
      // request needs the mutex in answer(), so joining while holding it would deadlock. The
      // server stops only after the joins, so those requests still get their replies.
      running.swap(browsers_);
    }
    for (auto& t : running) t.join();
    server_.stop();
  }

  struct Event {
    std::string provider, state, message;
    friend bool operator==(const Event&, const Event&) = default;
  };

  // Compares the path without its query, so "/auth?state=a" counts as "/auth".
  [[nodiscard]] std::vector<HttpExchange> requests_to(std::string_view path) const {
    std::vector<HttpExchange> out;
    for (auto& r : server_.requests())
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }
  [[nodiscard]] std::map<std::string, std::string> entries() const { return keychain->entries(); }
  [[nodiscard]] std::string origin() const { return server_.origin(); }

  // What the handler answers, set by the tests (under `mutex`).
  std::mutex mutex;
  Browser browser = Browser::Follows;
  std::vector<std::string> opened;                     // the addresses the browser was given
  std::map<std::string, std::string> authorized;       // the last authorize query
  std::string returned_client_id = "app_registered";   // ChatGPT's redirect "client_id"
  std::optional<core::Json> token_answer;              // none: the default answer
  HttpReply token_refusal;                             // used when status != 0
  std::chrono::milliseconds token_delay{0};
  std::optional<HttpReply> key_reply;                  // OpenRouter's key endpoint
  std::vector<Event> events;

  core::ManualClock clock{1'800'000'000'000};
  core::Runtime runtime{2, 4};
  std::shared_ptr<platform::fake::MemorySecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  // Holds a raw pointer to clock and callbacks that capture this peer, so a copy kept by a test
  // must not be used after the peer is gone.
  std::shared_ptr<ai::CloudAuth> auth;

 private:
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

  // Records the address even when the browser stays away, and returns without waiting for the page
  // load. The thread gets its own copies of the address and CA path.
  core::Status open(std::string url) {
    std::lock_guard guard(mutex);
    opened.push_back(url);
    if (browser == Browser::StaysAway) return {};
    browsers_.emplace_back([url, cafile = ca_file().string()] { browse(url, cafile); });
    return {};
  }

  // Joins with "?" and encodes nothing, so the target must have no query yet and the values must
  // already be encoded.
  static HttpReply redirect_to(const std::string& target, const std::string& query) {
    HttpReply r{302, "", "text/plain"};
    r.headers = {{"Location", target + "?" + query}};
    return r;
  }

  HttpReply answer(const HttpExchange& x) {
    // A unique_lock, because the token branch releases it before its delay.
    std::unique_lock guard(mutex);
    const std::string path = x.target.substr(0, x.target.find('?'));
    // For "/auth?state=a" the path has 5 characters and the query starts at 6, past the "?".
    // Without a "?" both lengths are equal and the query is empty.
    const auto query = core::query_params(x.target.size() > path.size() ? x.target.substr(path.size() + 1) : "");
    const auto state = core::form_urlencode_component(query.count("state") ? query.at("state") : "");
    if (path == "/api/accounts/authorize") {
      authorized = {query.begin(), query.end()};
      return redirect_to(query.at("redirect_uri"),
                         "code=chatgpt-code&state=" + state + "&client_id=" + returned_client_id);
    }
    if (path == "/o/oauth2/v2/auth") {
      authorized = {query.begin(), query.end()};
      return redirect_to(query.at("redirect_uri"), "code=google-code&state=" + state);
    }
    if (path == "/auth") {
      authorized = {query.begin(), query.end()};
      // This sign-in names its return address callback_url, where the other two use redirect_uri.
      return redirect_to(query.at("callback_url"), "code=router-code&state=" + state);
    }
    if (path == "/api/accounts/oauth/token" || path == "/token") {
      const auto delay = token_delay;
      HttpReply reply;
      // Status 0 and 200 both mean no refusal; another status, such as 400, wins even over
      // token_answer.
      if (token_refusal.status != 0 && token_refusal.status != 200) {
        reply = token_refusal;
      } else if (token_answer) {
        reply = HttpReply{200, token_answer->dump()};
      } else {
        core::Json body{{"access_token", "fresh-access"}, {"expires_in", 3600},
                        {"refresh_token", "fresh-refresh"}};
        // Only the ChatGPT path adds a scope and an ID token, whose nonce comes from the latest
        // authorize query, or is empty if that had none.
        if (path == "/api/accounts/oauth/token") {
          body["scope"] = "openid chatgpt.tokens.use.direct";
          body["id_token"] = unsigned_jwt({{"email", "ann@example.com"},
                                           {"nonce", authorized.count("nonce") ? authorized.at("nonce") : ""}});
        }
        reply = HttpReply{200, body.dump()};
      }
      // The reply and delay are already local copies, so a long delay doesn't block tests or other
      // handlers that need the mutex.
      guard.unlock();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return reply;
    }
    if (path == "/api/v1/auth/keys") {
      if (key_reply) return *key_reply;
      auto body = core::parse_json(x.body);
      // The PKCE check: the hashed verifier must equal the challenge from the latest authorize
      // query. A missing challenge reads as an empty string, which no encoded digest equals, so
      // the answer is 400.
      const bool ok = body && (*body)["code"] == "router-code" &&
                      (*body)["code_challenge_method"] == "S256" &&
                      core::base64url(core::sha256((*body)["code_verifier"].get<std::string>())) ==
                          authorized["code_challenge"];
      if (!ok) return HttpReply{400, R"({"error":{"message":"bad code"}})"};
      return HttpReply{200, R"({"key":"sk-or-canary-key","user_id":"u1"})"};
    }
    return HttpReply{404, "{}"};
  }

  TestCa ca_;
  TempDir dir_;
  // Declared after ca_, which its constructor uses, and before scoped_, which needs its origin;
  // keep this order.
  LoopbackTlsServer server_;
  ScopedEndpoints scoped_;
  std::vector<std::thread> browsers_;
};

}  // namespace talvick::test
