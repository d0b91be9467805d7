/*
 * Runs the WebSocket client end to end against a Python server process over TLS on loopback and
 * compares what comes back with exact expected values. The fixture issues a certificate, starts
 * the server, learns its port from the first line it prints, and only then routes two host names
 * to that port. A test body is a coroutine run to its end on a fresh io_context; failures inside
 * it are turned into strings or Error values, so the comparisons happen outside. Where the answer
 * sent back to the server matters, the test also reads a line from the server process, whose
 * output is shared by the whole test and so has to be taken in step.
 */
#include "core/ws_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/endpoints.h"
#include "core/net_address.h"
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
  // The order matters: the certificate files must exist before the server is given their paths,
  // and port_ must be known before trust() copies it into the routes.
  void SetUp() override {
    // The path is checked first, so no shell is started when the interpreter is missing. A skip
    // returns from SetUp and the test body doesn't run, so the null peer_ is not touched.
    if (!std::filesystem::exists("/usr/bin/python3") ||
        std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-websockets is not installed";
    // Only ws.example is on the certificate. other.example reaches the same server, so it
    // completes the picture for a name mismatch.
    auto issued = ca_.issue({"ws.example"});
    // The unnamed stream closes at the end of the statement, so the file is flushed before the
    // server is started.
    std::ofstream(dir_.path() / "cert.pem") << issued.cert_pem;
    std::ofstream(dir_.path() / "key.pem") << issued.key_pem;
    peer_ = std::make_unique<test::Peer>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TALVICK_SOURCE_DIR) + "/tests/support/ws_peer.py",
        (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string()});
    // Waits for the server's first line, which is its port as decimal text. The assertion leaves
    // SetUp before an empty optional could be dereferenced.
    auto line = peer_->read_line();
    ASSERT_TRUE(line) << "the WebSocket peer didn't start";
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
    trust(ca_.ca_pem());
  }

  // Replaces the routes and the extra CA together. Later connects in the same test see the new
  // ones, so call it before the connect it is meant for.
  void trust(std::string pem) {
    // Dropped first so that the two overrides don't overlap: a plain assignment would build the
    // new one while the old one still stood, and destroy the old one afterwards.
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

  // Runs one coroutine to its end on this thread, which also keeps the client's calls on one
  // executor. `body` is held by value here because a coroutine made from a lambda reads its
  // captures through the lambda object, which must outlive it.
  template <class F>
  auto run(F body) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    // Returns once no work is left, so the future is ready by then; get() hands over the result or
    // rethrows an exception that left the coroutine.
    io.run();
    return fut.get();
  }

  // Members are destroyed in reverse order: the routes go first, then the server process, then the
  // directory holding its certificate files.
  test::TestCa ca_;
  test::TempDir dir_;
  std::unique_ptr<test::Peer> peer_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ScopedEndpoints> routes_;
};

// The first connection has the server report the upgrade headers it saw; nothing after
// "extensions=" means no extension was offered. The second checks echoes of both a short and a
// long message.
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
    // The two lengths take different frame forms: 5 fits in the header's 7 bits, while 70000 is
    // over 65535 and needs the 64-bit length. It is also more than the 65536 bytes WsFrameReader
    // asks for in one read when it shares no blocks.
    for (const std::string& text : std::vector<std::string>{"hello", std::string(70000, 'a')}) {
      auto sent = co_await (*client)->send_text(text);
      if (!sent) co_return std::vector<std::string>{sent.error().message};
      auto echo = co_await (*client)->read(5s);
      // The size and a short prefix stand for the message, so a failed comparison doesn't print
      // 70000 characters.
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
    // Exactly two reads: if a fragment were handed out as a message of its own, the sizes 13 and 3
    // would not come out in this order.
    for (int i = 0; i < 2; ++i) {
      auto m = co_await (*frag)->read(5s);
      if (!m) co_return std::vector<std::string>{m.error().message};
      out.push_back((m->kind == WsMessage::Kind::Text ? "text:" : "binary:") +
                    std::to_string(m->data.size()));
    }
    auto target4 = url("/ping");
    auto ping = co_await WsClient::connect(std::move(target4));
    if (!ping) co_return std::vector<std::string>{ping.error().message};
    // One read is enough although a ping comes too: the read answers the ping itself and returns
    // only the text that follows.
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
    // 0 keeps the default of WsOptions, 16 MiB.
    std::size_t cap = 0;   // the message cap, when not the default
  };
  // The /big rows differ only in their cap, to check the unit in the message: 8u << 20 is 8388608,
  // named as 8 MiB; 96u << 10 is 98304, named as 96 KiB; 70000 is no multiple of 1024, so it is
  // named in bytes.
  const std::vector<Case> cases = {
      {"/close/1000", "closed 1000 going away now"},
      {"/close/1001", "closed 1001 going away now"},
      {"/close/4000", "closed 4000 going away now"},
      {"/reset", "error Network: The connection to ws.example dropped."},
      {"/silent", "error Timeout: Nothing came from ws.example in time."},
      {"/big", "error InvalidInput: ws.example sent a message over the 16 MiB limit."},
      // Each cap is named with its own figure.
      {"/big", "error InvalidInput: ws.example sent a message over the 8 MiB limit.", 8u << 20},
      {"/big", "error InvalidInput: ws.example sent a message over the 96 KiB limit.", 96u << 10},
      {"/big", "error InvalidInput: ws.example sent a message over the 70000 bytes limit.", 70000},
      // A frame against the protocol is named, with the code the client closed with.
      {"/rawclose/5000",
       "error Network: ws.example went against the WebSocket protocol: the closing code 5000, which it "
       "doesn't allow (closed with 1002)."},
      {"/badutf8",
       "error Network: ws.example went against the WebSocket protocol: a text that isn't UTF-8 (closed "
       "with 1007)."},
  };
  for (const auto& c : cases) {
    auto got = run([&]() -> asio::awaitable<std::string> {
      auto target5 = url(c.path);
      WsOptions options;
      if (c.cap) options.max_message_bytes = c.cap;
      auto client = co_await WsClient::connect(std::move(target5), options);
      if (!client) co_return "connect " + client.error().message;
      // Passes over ordinary messages until the connection's end or a failure, so a path may send
      // something first.
      for (;;) {
        // Only /silent is meant to run into its deadline, so it gets a short one; the others have
        // ample time and end as soon as the server acts.
        auto m = co_await (*client)->read(c.path == "/silent" ? 150ms : 5000ms);
        if (!m) {
          // The kind goes into the compared string, so the right words under the wrong kind still
          // fail.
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
    // For these paths the server prints a line about the close it received. It is taken here so
    // that it doesn't wait in front of a later row's line; its text is compared in the next test.
    if (c.path.starts_with("/rawclose/") || c.path == "/badutf8") {
      EXPECT_TRUE(peer_->read_line());
    }
  }
}

// A closing frame from the server is answered with its own code when the protocol allows that
// code, and with 1002 when it doesn't: no code the protocol forbids goes back on the wire.
TEST_F(WsClientTest, AnswersAClosingCodeOnlyWhereTheProtocolAllowsIt) {
  // The code is sent by the server through the path; `read` is the client's view of it and
  // `answered` the server's view of the reply.
  struct Case {
    std::uint16_t code;
    std::string read;     // what the client's read gives
    int answered;         // the code the server got back
  };
  // A format string filled in per row. As it isn't a compile-time constant, fmt takes it only
  // through fmt::runtime.
  const std::string refused = "ws.example went against the WebSocket protocol: the closing code {}, which it "
                              "doesn't allow (closed with 1002).";
  // The rows sit mostly at the edges of the allowed ranges: 1003 passes and 1004 doesn't, 1014
  // passes and 1015 doesn't, 2999 fails and 3000 passes, 4999 passes and 5000 doesn't. 0 and 65535
  // are the ends of the 16-bit field.
  const std::vector<Case> cases = {
      {1000, "closed 1000", 1000}, {1003, "closed 1003", 1003}, {1011, "closed 1011", 1011},
      {1012, "closed 1012", 1012}, {1014, "closed 1014", 1014}, {3000, "closed 3000", 3000},
      {4999, "closed 4999", 4999}, {0, fmt::format(fmt::runtime(refused), 0), 1002},
      {999, fmt::format(fmt::runtime(refused), 999), 1002}, {1004, fmt::format(fmt::runtime(refused), 1004), 1002},
      {1005, fmt::format(fmt::runtime(refused), 1005), 1002}, {1006, fmt::format(fmt::runtime(refused), 1006), 1002},
      {1015, fmt::format(fmt::runtime(refused), 1015), 1002}, {2999, fmt::format(fmt::runtime(refused), 2999), 1002},
      {5000, fmt::format(fmt::runtime(refused), 5000), 1002}, {65535, fmt::format(fmt::runtime(refused), 65535), 1002},
  };
  for (const auto& c : cases) {
    auto got = run([&]() -> asio::awaitable<std::string> {
      auto target = url(fmt::format("/rawclose/{}", c.code));
      auto client = co_await WsClient::connect(std::move(target));
      if (!client) co_return "connect " + client.error().message;
      auto m = co_await (*client)->read(5000ms);
      if (!m) co_return m.error().message;
      // Anything but a close gives "message", which matches no row.
      co_return m->kind == WsMessage::Kind::Closed ? fmt::format("closed {}", m->close_code) : "message";
    });
    EXPECT_EQ(got, c.read) << c.code;
    // One line is read per row, and an empty optional equals no string, so a server that saw no
    // close fails here too.
    EXPECT_EQ(peer_->read_line(), fmt::format("client closed {}", c.answered)) << c.code;
  }
}

// A server that floods the client with pings: every ping counts, but while one pong waits to be
// written the newer pings share it, so what the flood makes the client hold stays small however
// long it goes on (it grew by a pong write each before).
TEST_F(WsClientTest, APingFloodHoldsOnePongNotOneWriteEach) {
  constexpr int kPings = 200000;
  // The second figure in statm is the resident size in pages; times the page size it gives bytes.
  auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident_pages = 0;
    statm >> pages >> resident_pages;
    return resident_pages * sysconf(_SC_PAGESIZE);
  };
  const long before = resident();
  long after = 0;
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto target = url(fmt::format("/pingflood/{}", kPings));
    auto client = co_await WsClient::connect(std::move(target));
    if (!client) co_return std::vector<std::string>{client.error().message};
    // A single read spans the whole flood: pings are handled inside it, and it returns with the
    // text the server sends after them.
    auto m = co_await (*client)->read(60s);
    // Measured while the client is still alive; after its destruction, whatever it had queued
    // would be gone from the figure.
    after = resident();
    std::vector<std::string> out{m ? m->data : m.error().message,
                                 "pings " + std::to_string((*client)->pings_answered())};
    // Two is one write under way plus one pong waiting behind it.
    out.push_back((*client)->most_writes_waiting() <= 2 ? "at most two writes waited"
                                                        : "writes waited: " + std::to_string((*client)->most_writes_waiting()));
    // The exact number depends on timing, since newer pings replace a waiting pong. Only the
    // bounds are certain: at least one, and no more than there were pings.
    const auto pongs = (*client)->pongs_written();
    out.push_back(pongs >= 1 && pongs <= static_cast<std::uint64_t>(kPings) ? "answered" : "pongs " + std::to_string(pongs));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"done", "pings " + std::to_string(kPings), "at most two writes waited",
                                           "answered"}));
  // 32L << 20 is 33554432 bytes, or about 167 bytes for each of the 200000 pings, so keeping a
  // queued write per ping would soon pass it.
  EXPECT_LT(after - before, 32L << 20) << "the flood's memory is held for its pongs";
}

// No live connection goes to this computer or the local network, whatever form the address
// takes and whatever a name resolves to; nothing is dialled. Host names the test run routes to
// loopback are the services' stand-ins and still connect.
TEST_F(WsClientTest, RefusesAddressesOnThisComputerInEveryForm) {
  asio::io_context io;
  // Port 0 lets the system choose a free one. This context is not run: the listener only has to
  // exist, since the kernel queues incoming connections without an accept.
  asio::ip::tcp::acceptor local(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Needed for the check at the end, where accept must report an empty queue instead of waiting
  // for a connection.
  local.non_blocking(true);
  const auto local_port = local.local_endpoint().port();
  struct Case {
    std::string host;       // as written in the address
    std::string refused;    // as the refusal names it
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},        {"127.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},       {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},       {"localhost", "localhost"},
      {"LocalHost", "localhost"},        {"api.localhost", "api.localhost"},
      {"[::1]", "::1"},                  {"[::ffff:127.0.0.1]", "::ffff:7f00:1"},
      {"169.254.169.254", "169.254.169.254"}, {"10.0.0.1", "10.0.0.1"},
      {"192.168.1.1", "192.168.1.1"},    {"[fe80::1]", "fe80::1"},
      {"0.0.0.0", "0.0.0.0"},
  };
  // A name that resolves to loopback (this machine's own name often does): judged by what it
  // resolves to.
  char name[256] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when the name is cut short.
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // Stays false when the lookup fails, so an unresolvable name adds no row. After a successful
    // lookup, one public address among the results is enough to clear it.
    bool all_local = false;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
      all_local = true;
      for (auto* a = found; a; a = a->ai_next)
        all_local = all_local && !is_public_address(a->ai_addr, a->ai_addrlen);
      freeaddrinfo(found);
    }
    // The expected text is in lower case because the refusal names the host that way, as the
    // LocalHost row shows. The cast keeps a negative char from reaching tolower, where it would be
    // undefined.
    std::string lower(name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (all_local && lower.find('.') == std::string::npos) cases.push_back({lower, lower});
  }
  for (const auto& c : cases) {
    auto got = run([&]() -> asio::awaitable<Error> {
      auto target = fmt::format("wss://{}:{}/echo", c.host, local_port);
      auto client = co_await WsClient::connect(std::move(target));
      // A success is returned as an Error too, so that both outcomes have one type; its message
      // matches no row.
      co_return client ? Error("connected") : client.error();
    });
    EXPECT_EQ(got.message, c.refused + " is on this computer or the local network, so Talvick doesn't connect to it.")
        << c.host;
    EXPECT_EQ(got.kind, ErrorKind::PermissionDenied) << c.host;
  }
  boost::system::error_code ec;
  asio::ip::tcp::socket accepted(io);
  // Any connection made by the rows above would be waiting in the listener's queue by now, so
  // would_block shows that none was.
  local.accept(accepted, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a refused address was dialled";
  // The routed stand-in still answers.
  auto routed = run([&]() -> asio::awaitable<std::string> {
    // local_peers is left false here as well: the name passes because it is among the routed
    // loopback hosts.
    auto target = url("/echo");
    auto client = co_await WsClient::connect(std::move(target));
    co_return client ? "connected" : client.error().message;
  });
  EXPECT_EQ(routed, "connected");
}

TEST_F(WsClientTest, ALapsedDeadlineKeepsTheConnection) {
  auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto target6 = url("/echo");
    auto client = co_await WsClient::connect(std::move(target6));
    if (!client) co_return std::vector<std::string>{client.error().message};
    // The echo server has nothing to say before it is spoken to, so this deadline is bound to
    // lapse. The send and read that follow show that both directions still work.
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
    // The counter runs from the connection's opening, so the checks use differences from this
    // point.
    const auto writes_before = (*client)->tls_writes();
    (*client)->hold_writes();
    for (std::string text : std::vector<std::string>{"one", "two", std::string(70000, 'c')}) {
      auto sent = co_await (*client)->send_text(text);
      if (!sent) co_return std::vector<std::string>{sent.error().message};
    }
    // Still 0 although three sends succeeded: while writes are held, a successful send_text means
    // queued, not written.
    out.push_back("held writes " + std::to_string((*client)->tls_writes() - writes_before));
    auto released = co_await (*client)->release_writes();
    out.push_back(released ? "released" : released.error().message);
    out.push_back("writes " + std::to_string((*client)->tls_writes() - writes_before));
    // The echoes come back in the order the server received them, which shows the order inside the
    // joined write.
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
    // The send reports success because it only queues. The connection is then dropped, and the
    // failure can surface only through the release that follows.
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
      // A deadline this short lapses many times between and during arrivals. A read that lost or
      // repeated a message when it gave up would leave a gap or a double in the numbers.
      auto message = co_await (*client)->read(1ms);
      if (!message) {
        // Only a timeout is retried; another failure is added to the list, which then can't equal
        // the expected one.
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
  // The rows stop at successive stages: the scheme, the address's form, the certificate's name,
  // its signer, and last the HTTP upgrade. Only the last gets an HTTP answer, so the others keep
  // status 0. Two rows carry a ticket to check that it stays out of the message.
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
    // Set again for each row, before its connect, because the row about the signer must run
    // without the test CA and the next one needs it back.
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
  // The kernel completes the TCP connect from its backlog, so the client gets past that step and
  // then waits for a TLS answer; the time limit has to cover the handshake too.
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto mute_port = mute.local_endpoint().port();
  auto got = run([&]() -> asio::awaitable<Error> {
    WsOptions options;
    // Replaces the default of 30 seconds, which the test would otherwise sit through.
    options.connect_timeout = 200ms;
    options.local_peers = true;  // the mute listener is on loopback
    auto target8 = fmt::format("wss://127.0.0.1:{}/", mute_port);
    auto client = co_await WsClient::connect(std::move(target8), options);
    co_return client ? Error("connected") : client.error();
  });
  EXPECT_EQ(got.kind, ErrorKind::Timeout);
  // The host is named without the port, though the address had one.
  EXPECT_EQ(got.message, "127.0.0.1 didn't answer in time.");
}

}  // namespace
}  // namespace talvick::core
