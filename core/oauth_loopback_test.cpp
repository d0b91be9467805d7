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

namespace talvick::core {
namespace {

using namespace std::chrono_literals;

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
  for (const auto& piece : pieces) {
    (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
  }
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
  ::close(fd);
  return reply;
}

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
  EXPECT_EQ(*params, (RedirectParams{{"code", "last"}, {"state", "S1"}}));
}

TEST(LoopbackServerTest, ASilentClientIsDroppedAfterTheReceiveLimit) {
  auto listeners = bind_loopback(0, false);
  ASSERT_TRUE(listeners);
  const auto port = listeners->port;
  auto result = wait_on(std::move(*listeners), nullptr);
  std::thread silent([port] { (void)visit(port, {"GET /oauth/call"}, 600ms); });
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
    EXPECT_EQ(oauth_loopback_server(std::move(*listeners), "/oauth/callback", cancel, kQuick).error(),
              "sign-in cancelled");
  }
  {
    auto listeners = bind_loopback(0, false);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = wait_on(std::move(*listeners), cancel);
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

}  // namespace
}  // namespace talvick::core
