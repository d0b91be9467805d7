#include "core/ws_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/endpoints.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::core {
namespace {

using namespace std::chrono_literals;

// python3-websockets serving WSS with a certificate of the test run's CA.
class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/python3") ||
        std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-websockets is not installed";
    auto issued = ca_.issue({"ws.example"});
    std::ofstream(dir_.path() / "cert.pem") << issued.cert_pem;
    std::ofstream(dir_.path() / "key.pem") << issued.key_pem;
    peer_ = std::make_unique<test::Peer>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TALVICK_SOURCE_DIR) + "/tests/support/ws_peer.py",
        (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string()});
    auto line = peer_->read_line();
    ASSERT_TRUE(line) << "the WebSocket peer didn't start";
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
    trust(ca_.ca_pem());
  }

  void trust(std::string pem) {
    routes_.reset();
    routes_ = std::make_unique<test::ScopedEndpoints>([&](Endpoints& e) {
      e.test.extra_ca_pem = pem;
      e.test.loopback_ports["ws.example"] = port_;
      e.test.loopback_ports["other.example"] = port_;
    });
  }

  std::string url(std::string_view path, std::string_view host = "ws.example") const {
    return fmt::format("wss://{}:{}{}", host, port_, path);
  }

  template <class F>
  auto run(F body) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    return fut.get();
  }

  test::TestCa ca_;
  test::TempDir dir_;
  std::unique_ptr<test::Peer> peer_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ScopedEndpoints> routes_;
};

TEST_F(WsClientTest, EchoesTextAndSendsNoCompressionOffer) {
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    WsOptions options;
    options.headers = {{"Authorization", "Bearer xapp-1"}};
    auto target1 = url("/headers");
    auto headers = co_await WsClient::connect(std::move(target1), options);
    if (!headers) co_return std::vector<std::string>{headers.error().message};
    auto first = co_await (*headers)->read(5s);
    out.push_back(first ? first->data : first.error().message);
    auto target2 = url("/echo");
    auto client = co_await WsClient::connect(std::move(target2));
    if (!client) co_return std::vector<std::string>{client.error().message};
    for (const std::string& text : std::vector<std::string>{"hello", std::string(70000, 'a')}) {
      auto sent = co_await (*client)->send_text(text);
      if (!sent) co_return std::vector<std::string>{sent.error().message};
      auto echo = co_await (*client)->read(5s);
      out.push_back(echo ? std::to_string(echo->data.size()) + ":" + echo->data.substr(0, 5)
                         : echo.error().message);
    }
    auto closed = co_await (*client)->close();
    out.push_back(closed ? "closed" : closed.error().message);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"auth=Bearer xapp-1;extensions=", "5:hello",
                                           "70000:aaaaa", "closed"}));
}

TEST_F(WsClientTest, JoinsFragmentsAndAnswersPings) {
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto target3 = url("/fragments");
    auto frag = co_await WsClient::connect(std::move(target3));
    if (!frag) co_return std::vector<std::string>{frag.error().message};
    for (int i = 0; i < 2; ++i) {
      auto m = co_await (*frag)->read(5s);
      if (!m) co_return std::vector<std::string>{m.error().message};
      out.push_back((m->kind == WsMessage::Kind::Text ? "text:" : "binary:") +
                    std::to_string(m->data.size()));
    }
    auto target4 = url("/ping");
    auto ping = co_await WsClient::connect(std::move(target4));
    if (!ping) co_return std::vector<std::string>{ping.error().message};
    auto m = co_await (*ping)->read(5s);
    out.push_back(m ? m->data : m.error().message);
    out.push_back("pings:" + std::to_string((*ping)->pings_answered()));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"text:13", "binary:3", "pong seen", "pings:1"}));
}

TEST_F(WsClientTest, ReportsCloseCodesResetsDeadlinesAndOversizeMessages) {
  struct Case {
    std::string path;
    std::string expected;  // after the first message, if any
  };
  const std::vector<Case> cases = {
      {"/close/1000", "closed 1000 going away now"},
      {"/close/1001", "closed 1001 going away now"},
      {"/close/4000", "closed 4000 going away now"},
      {"/reset", "error Network: The connection to ws.example dropped."},
      {"/silent", "error Timeout: Nothing came from ws.example in time."},
      {"/big", "error InvalidInput: ws.example sent a message over the 16 MiB limit."},
  };
  for (const auto& c : cases) {
    auto got = run([&]() -> asio::awaitable<std::string> {
      auto target5 = url(c.path);
      auto client = co_await WsClient::connect(std::move(target5));
      if (!client) co_return "connect " + client.error().message;
      for (;;) {
        auto m = co_await (*client)->read(c.path == "/silent" ? 150ms : 5000ms);
        if (!m) {
          const char* kind = m.error().kind == ErrorKind::Network        ? "Network"
                             : m.error().kind == ErrorKind::Timeout      ? "Timeout"
                             : m.error().kind == ErrorKind::InvalidInput ? "InvalidInput"
                                                                         : "Other";
          co_return fmt::format("error {}: {}", kind, m.error().message);
        }
        if (m->kind == WsMessage::Kind::Closed)
          co_return fmt::format("closed {} {}", m->close_code, m->close_reason);
      }
    });
    EXPECT_EQ(got, c.expected) << c.path;
  }
}

TEST_F(WsClientTest, ALapsedDeadlineKeepsTheConnection) {
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto target6 = url("/echo");
    auto client = co_await WsClient::connect(std::move(target6));
    if (!client) co_return std::vector<std::string>{client.error().message};
    auto idle = co_await (*client)->read(50ms);
    out.push_back(idle ? "message" : idle.error().message);
    std::string again = "still here";
    auto sent = co_await (*client)->send_text(again);
    out.push_back(sent ? "sent" : sent.error().message);
    auto echo = co_await (*client)->read(5s);
    out.push_back(echo ? echo->data : echo.error().message);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"Nothing came from ws.example in time.", "sent",
                                           "still here"}));
}

// Held writes leave together in one TLS write, in order, when released; a failure while held
// is reported by the release, not lost.
TEST_F(WsClientTest, HeldWritesLeaveInOneWriteInOrderAndAFailureIsReported) {
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto target = url("/echo");
    auto client = co_await WsClient::connect(std::move(target));
    if (!client) co_return std::vector<std::string>{client.error().message};
    const auto writes_before = (*client)->tls_writes();
    (*client)->hold_writes();
    for (std::string text : std::vector<std::string>{"one", "two", std::string(70000, 'c')}) {
      auto sent = co_await (*client)->send_text(text);
      if (!sent) co_return std::vector<std::string>{sent.error().message};
    }
    out.push_back("held writes " + std::to_string((*client)->tls_writes() - writes_before));
    auto released = co_await (*client)->release_writes();
    out.push_back(released ? "released" : released.error().message);
    out.push_back("writes " + std::to_string((*client)->tls_writes() - writes_before));
    for (int i = 0; i < 3; ++i) {
      auto echo = co_await (*client)->read(5s);
      out.push_back(echo ? std::to_string(echo->data.size()) + ":" + echo->data.substr(0, 3)
                         : echo.error().message);
    }
    // Unheld again: a message is written when send_text returns.
    std::string after = "after";
    auto sent = co_await (*client)->send_text(after);
    auto echo = co_await (*client)->read(5s);
    out.push_back(sent && echo ? echo->data : "lost");

    (*client)->hold_writes();
    std::string doomed = "doomed";
    auto queued = co_await (*client)->send_text(doomed);
    out.push_back(queued ? "queued" : queued.error().message);
    (*client)->abort();
    auto failed = co_await (*client)->release_writes();
    out.push_back(failed ? "released" : failed.error().message);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"held writes 0", "released", "writes 1", "3:one", "3:two",
                                           "70000:ccc", "after", "queued",
                                           "The connection to ws.example dropped."}));
}

TEST_F(WsClientTest, DeadlinesThatLapseAsMessagesArriveLoseNone) {
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto target = url("/trickle");
    auto client = co_await WsClient::connect(std::move(target));
    if (!client) co_return std::vector<std::string>{client.error().message};
    for (;;) {
      auto message = co_await (*client)->read(1ms);
      if (!message) {
        if (message.error().kind == ErrorKind::Timeout) continue;
        out.push_back(message.error().message);
        break;
      }
      if (message->kind == WsMessage::Kind::Closed) break;
      out.push_back(message->data);
    }
    co_return out;
  });
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(got, expected);
}

TEST_F(WsClientTest, RefusesWhatIsNotAVerifiedEncryptedConnection) {
  struct Case {
    std::string url;
    bool trust_ca;
    std::string expected;
    int status;
  };
  const std::vector<Case> cases = {
      {fmt::format("ws://ws.example:{}/echo", port_), true,
       "Live connections are made over encrypted (wss) addresses only.", 0},
      {"not an address", true, "That isn't a WebSocket address.", 0},
      {url("/echo", "other.example"), true,
       "other.example's certificate was refused: it's for a different server name.", 0},
      {url("/echo?ticket=secret-ticket"), false,
       "ws.example's certificate was refused: it isn't signed by an authority this computer "
       "trusts.",
       0},
      {url("/refuse?ticket=secret-ticket"), true,
       "ws.example refused the live connection (HTTP 403).", 403},
  };
  for (const auto& c : cases) {
    trust(c.trust_ca ? ca_.ca_pem() : "");
    auto got = run([&]() -> asio::awaitable<Error> {
      auto target7 = c.url;
      auto client = co_await WsClient::connect(std::move(target7));
      co_return client ? Error("connected") : client.error();
    });
    EXPECT_EQ(got.message, c.expected) << c.url;
    EXPECT_EQ(got.http_status, c.status) << c.url;
    EXPECT_EQ(got.message.find("secret-ticket"), std::string::npos);
  }
}

TEST_F(WsClientTest, ConnectGivesUpAtItsTimeLimit) {
  // A listener that never accepts past the kernel's backlog: the TLS handshake waits for ever.
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto mute_port = mute.local_endpoint().port();
  auto got = run([&]() -> asio::awaitable<Error> {
    WsOptions options;
    options.connect_timeout = 200ms;
    auto target8 = fmt::format("wss://127.0.0.1:{}/", mute_port);
    auto client = co_await WsClient::connect(std::move(target8), options);
    co_return client ? Error("connected") : client.error();
  });
  EXPECT_EQ(got.kind, ErrorKind::Timeout);
  EXPECT_EQ(got.message, "127.0.0.1 didn't answer in time.");
}

}  // namespace
}  // namespace talvick::core
