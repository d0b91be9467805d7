/*
 * Drives the loopback sign-in listener over real sockets, then checks the PKCE pair, the state and
 * the reading of redirects as plain functions. A typical socket test binds port 0, copies the
 * chosen port and hands the listeners to a wait on another thread, while the test thread plays the
 * browser through visit or curl. The wait's future then yields the query parameters or the error
 * text. The port has to be copied before the hand-over, because the listeners are moved into the
 * wait. AwaitRedirectTest runs the same exchange through the coroutine form and the runtime's
 * blocking threads.
 */
#include "core/oauth_loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/runtime.h"

namespace talvick::core {
namespace {

using namespace std::chrono_literals;

// In field order: a 2 s deadline, a 5 ms pause between passes and 300 ms to read one request.
// Sleeps in the tests below are chosen against these numbers.
constexpr LoopbackLimits kQuick{2'000ms, 5ms, 300ms};

// A browser's side of one connection: the request in pieces, then everything the server said.
std::string visit(std::uint16_t port, std::vector<std::string> pieces,
                  std::chrono::milliseconds pause = 0ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection";
  }
  // The pause follows the last piece too, so a single incomplete piece with a long pause makes a
  // client that connects and then goes quiet.
  for (const auto& piece : pieces) {
    (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
  }
  std::string reply;
  char buffer[4096];
  // Reads until the server closes the connection (0) or the socket fails (-1). It relies on the
  // server closing after its answer; a connection kept open would block here.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
  ::close(fd);
  return reply;
}

// The lambda is mutable because it moves the move-only listeners on into the server call. The
// future comes from std::async, so its destructor blocks: a test that leaves early still waits for
// the server to return, at the latest around the deadline.
std::future<std::expected<RedirectParams, std::string>> wait_on(LoopbackListeners listeners,
                                                                CancelFlag cancel,
                                                                LoopbackLimits limits = kQuick) {
  return std::async(std::launch::async, [l = std::move(listeners), cancel, limits]() mutable {
    return oauth_loopback_server(std::move(l), "/oauth/callback", cancel, limits);
  });
}

TEST(LoopbackListenTest, PortZeroGivesTheChosenPortAndAHeldPortIsInUse) {
  auto listeners = bind_loopback(0, false);
  ASSERT_TRUE(listeners);
  EXPECT_NE(listeners->port, 0);
  ASSERT_EQ(listeners->sockets.size(), 1u);
  EXPECT_EQ(listeners->sockets[0].port(), listeners->port);

  // The first listener is still alive in `listeners`, which is what keeps the port taken for this
  // second bind.
  auto again = bind_loopback(listeners->port, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::address_in_use);

  // IPv6 as well: the same port, or the IPv4 listener alone where ::1 is missing.
  auto both = bind_loopback(0, true);
  ASSERT_TRUE(both);
  for (const auto& s : both->sockets) EXPECT_EQ(s.port(), both->port);
}

TEST(LoopbackServerTest, AnswersOtherRequestsWith404AndReturnsTheCallbackQuery) {
  auto listeners = bind_loopback(0, false);
  ASSERT_TRUE(listeners);
  const auto port = listeners->port;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto result = wait_on(std::move(*listeners), cancel);

  const std::string other = visit(port, {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"});
  EXPECT_TRUE(other.starts_with("HTTP/1.1 404 Not Found\r\n")) << other;
  EXPECT_NE(other.find("Content-Length: 0\r\nConnection: close\r\n\r\n"), std::string::npos);
  // A request that arrives in pieces is read up to its blank line.
  const std::string page = visit(
      port, {"GET /oauth/callback?code=a%2Fb+c&st", "ate=S1&code=last HTTP/1.1\r\n", "Host: x\r\n\r\n"},
      20ms);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_EQ(page.find("last"), std::string::npos) << "the page echoes nothing of the request";
  EXPECT_EQ(page.find("S1"), std::string::npos);

  auto params = result.get();
  ASSERT_TRUE(params) << params.error();
  // "code" came twice, first as a%2Fb+c and then as last, and the later value wins. The name
  // "state" was cut between two sends (st, ate=S1), so finding it whole shows the pieces were
  // joined before parsing.
  EXPECT_EQ(*params, (RedirectParams{{"code", "last"}, {"state", "S1"}}));
}

TEST(LoopbackServerTest, ASilentClientIsDroppedAfterTheReceiveLimit) {
  auto listeners = bind_loopback(0, false);
  ASSERT_TRUE(listeners);
  const auto port = listeners->port;
  // A null cancel flag is allowed and means the wait can end by a redirect, the deadline or a
  // failure, but not by cancelling.
  auto result = wait_on(std::move(*listeners), nullptr);
  // The client sends half a request line and sleeps 600 ms, twice the 300 ms receive limit, so the
  // server has to give up on it by time and not because the client hung up.
  std::thread silent([port] { (void)visit(port, {"GET /oauth/call"}, 600ms); });
  // Gives the silent client time to connect first, so that the real redirect queues behind it. The
  // redirect is then answered at roughly 300 ms, well inside the 2 s deadline.
  std::this_thread::sleep_for(50ms);
  // After the silent one is given up on, the real redirect still gets through.
  const std::string page = visit(port, {"GET /oauth/callback?code=c HTTP/1.1\r\n\r\n"});
  silent.join();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK"));
  auto params = result.get();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("code"), "c");
}

TEST(LoopbackServerTest, CancelAndDeadline) {
  {
    auto listeners = bind_loopback(0, false);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    // The flag is already set when the wait starts, so the call can run on the test's own thread
    // and has to return without any browser.
    EXPECT_EQ(oauth_loopback_server(std::move(*listeners), "/oauth/callback", cancel, kQuick).error(),
              "sign-in cancelled");
  }
  {
    auto listeners = bind_loopback(0, false);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = wait_on(std::move(*listeners), cancel);
    // Lets the wait get going before the flag changes, so this covers a cancel noticed between
    // passes and not one found at the start.
    std::this_thread::sleep_for(30ms);
    cancel->store(true);
    EXPECT_EQ(result.get().error(), "sign-in cancelled");
  }
  {
    auto listeners = bind_loopback(0, false);
    const auto port = listeners->port;
    EXPECT_EQ(oauth_loopback_server(std::move(*listeners), "/oauth/callback", nullptr,
                                    {30ms, 5ms, 10ms})
                  .error(),
              "sign-in timed out; try again");
    EXPECT_EQ(visit(port, {"GET / HTTP/1.1\r\n\r\n"}), "no connection")
        << "the listener is closed when the wait ends";
  }
}

// The lengths follow from six bits per character without padding: a 32-byte SHA-256 digest needs
// 43 characters and 16 random bytes need 22. The sets drop duplicates, so 20 entries after 20
// rounds means that no value repeated. In the last check the bytes fb ff split into 62, 63 and 60,
// which the URL-safe alphabet writes as -, _ and 8.
TEST(PkceTest, FreshPairsWithTheS256Challenge) {
  std::set<std::string> verifiers, states;
  for (int i = 0; i < 20; ++i) {
    auto pair = new_pkce_pair();
    EXPECT_EQ(pair.verifier.size(), 43u);
    EXPECT_EQ(pair.challenge, base64url(sha256(pair.verifier)));
    EXPECT_EQ(pair.challenge.find_first_of("+/="), std::string::npos);
    verifiers.insert(pair.verifier);
    auto state = new_oauth_state();
    EXPECT_EQ(state.size(), 22u);
    states.insert(state);
  }
  EXPECT_EQ(verifiers.size(), 20u);
  EXPECT_EQ(states.size(), 20u);
  // The URL-safe alphabet without padding.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

TEST(RedirectReadingTest, PastedTextAndParameters) {
  EXPECT_EQ(query_params("a=1&b=x+y&a=2&c=%E2%80%A6"),
            (RedirectParams{{"a", "2"}, {"b", "x y"}, {"c", "…"}}));

  struct Paste {
    std::string text;
    RedirectParams params;
  };
  // A bare code is trimmed and kept as it is, slash included, while an address or query is
  // percent-decoded. Leading ? and # characters are dropped however many there are, so
  // ?##code=abc&x=1 reads like code=abc&x=1.
  const Paste pastes[] = {
      {"  4/0AbC-def  \n", {{"code", "4/0AbC-def"}}},
      {"https://app.example/cb?code=a%2Fb&state=S", {{"code", "a/b"}, {"state", "S"}}},
      {"#code=abc", {{"code", "abc"}}},
      {"?##code=abc&x=1", {{"code", "abc"}, {"x", "1"}}},
  };
  for (const auto& p : pastes) EXPECT_EQ(read_pasted_redirect(p.text), p.params) << p.text;

  struct Case {
    RedirectParams params;
    bool required;
    std::expected<std::string, std::string> result;
  };
  const std::string mismatch = "sign-in response didn't match this request; try again";
  // The expected state is "S" in each row. An error is reported ahead of a missing state, as the
  // access_denied row has no state although one is required, and its description is left out of
  // the text. A state that is present must match even when it isn't required; an absent one passes
  // only when it isn't. An empty code counts as no code.
  const Case cases[] = {
      {{}, false, std::unexpected("the sign-in page didn't return a code")},
      {{{"error", "access_denied"}, {"error_description", "secret detail"}},
       true,
       std::unexpected("sign-in was cancelled in the browser")},
      {{{"error", "invalid_scope"}, {"error_description", "bad scope"}},
       true,
       std::unexpected("sign-in failed (invalid_scope: bad scope)")},
      {{{"error", "server_error"}}, true, std::unexpected("sign-in failed (server_error)")},
      {{{"code", "c"}, {"state", "other"}}, false, std::unexpected(mismatch)},
      {{{"code", "c"}}, true, std::unexpected(mismatch)},
      {{{"code", "c"}}, false, "c"},
      {{{"code", ""}, {"state", "S"}}, true, std::unexpected("the sign-in page didn't return a code")},
      {{{"code", "c"}, {"state", "S"}}, true, "c"},
  };
  for (const auto& k : cases) EXPECT_EQ(parse_oauth_redirect(k.params, "S", k.required), k.result);
}

// What curl gets from the listener: the status code and the body.
std::pair<std::string, std::string> curl(const std::string& arguments) {
  // The -w option makes curl print a newline and the status after the body, so a 404 with an empty
  // body arrives as "\n404".
  const std::string command = "curl -s --max-time 5 -w '\\n%{http_code}' " + arguments;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
  }
  // Searching from the end finds the newline written by -w, so newlines inside the page stay in
  // the body.
  const auto cut = out.rfind('\n');
  if (cut == std::string::npos) return {out, ""};
  return {out.substr(cut + 1), out.substr(0, cut)};
}

// The futures from start() use this fixture's runtime through `this`. They are locals of the test
// body and block when destroyed, so the work has ended before the runtime goes away.
class AwaitRedirectTest : public ::testing::Test {
 protected:
  std::future<RedirectWait> start(CancelFlag cancel, LoopbackLimits limits = kQuick) {
    auto listeners = bind_loopback(0, false);
    EXPECT_TRUE(listeners);
    port = listeners->port;
    // The shared pointer lets the lambda, which isn't mutable, still move the listeners out: its
    // captured pointer is const but what it points to is not.
    auto held = std::make_shared<LoopbackListeners>(std::move(*listeners));
    return std::async(std::launch::async, [this, held, cancel, limits] {
      return runtime.block_on(await_loopback_redirect(
          [this](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); },
          std::move(*held), "/auth/callback", cancel, limits));
    });
  }
  Runtime runtime{1, 2};
  std::uint16_t port = 0;
};

TEST_F(AwaitRedirectTest, BadRequestsFromCurlGet404AndTheCallbackEndsTheWait) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto wait = start(cancel);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A POST to the callback, another path, a path that only begins like it, a bare request line
  // and a request target that is not a path: none ends the wait.
  EXPECT_EQ(curl("-X POST '" + base + "/auth/callback?code=x'").first, "404");
  EXPECT_EQ(curl("'" + base + "/favicon.ico'").first, "404");
  EXPECT_EQ(curl("'" + base + "/auth/callback/more?code=x'").first, "404");
  EXPECT_EQ(curl("--request-target '*' -X OPTIONS '" + base + "/'").first, "404");
  // The option stops curl from collapsing the dots itself. The server compares the path as sent
  // and doesn't resolve it to /auth/callback.
  EXPECT_EQ(curl("--path-as-is '" + base + "/auth/../auth/callback?code=y'").first, "404");
  // Sent through visit because the request line has no target at all. The 22 characters compared
  // are the length of the status line.
  EXPECT_EQ(visit(port, {"GET\r\n\r\n"}).substr(0, 22), "HTTP/1.1 404 Not Found");
  // A zero timeout only polls: the wait must still be pending after the refused requests.
  EXPECT_EQ(wait.wait_for(0ms), std::future_status::timeout);

  auto [status, page] =
      curl("'" + base + "/auth/callback?code=a%20b&state=s1&state=s2&client_id=app+1'");
  EXPECT_EQ(status, "200");
  EXPECT_NE(page.find("<h2 style=\"color:#00D7FF\">Back to Talvick</h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("Talvick received the sign-in and is finishing it. You can close this tab."),
            std::string::npos);
  auto result = wait.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (RedirectParams{{"client_id", "app 1"}, {"code", "a b"}, {"state", "s2"}}));
}

TEST_F(AwaitRedirectTest, CancelTimeOutAndAWaitThatNeverRan) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The deadline is 10 s, so a result within the 2 s allowed below can come from the cancel flag
  // and not from timing out.
  auto wait = start(cancel, {10'000ms, 5ms, 300ms});
  std::this_thread::sleep_for(50ms);
  cancel->store(true);
  ASSERT_EQ(wait.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(wait.get(), RedirectWait(std::unexpected("sign-in cancelled")));

  auto timed = start(std::make_shared<std::atomic<bool>>(false), {100ms, 5ms, 50ms});
  EXPECT_EQ(timed.get(), RedirectWait(std::unexpected("sign-in timed out; try again")));

  // A pool that drops the work unrun still answers the waiter.
  auto listeners = bind_loopback(0, false);
  ASSERT_TRUE(listeners);
  // The runner destroys the work without calling it. The awaiting side must notice that and answer
  // with its own text, or block_on would never return.
  auto dropped = runtime.block_on(await_loopback_redirect(
      [](std::function<void()>) {}, std::move(*listeners), "/auth/callback", nullptr, kQuick));
  EXPECT_EQ(dropped, RedirectWait(std::unexpected("the sign-in wait stopped")));
}

}  // namespace
}  // namespace talvick::core
