/*
 * Exercises the fetch end to end against real servers on loopback: the test thread blocks on a
 * coroutine run by a core runtime, and the checks compare the answer, the error sentence and what
 * the server saw. The nginx sites are shared by the fixture's tests, and so is their access log,
 * so a count taken from it covers earlier tests too. Tests whose needle could match older lines
 * take a count first and compare the difference. Peers that must misbehave, count connections or
 * record arrivals are small servers local to one test. The httpbin test stands apart from the
 * fixture with its own runtime and state.
 */
#include "pipelines/web/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/runtime.h"
#include "pipelines/web/ascii.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/web_peers.h"

namespace talvick::pipelines::web {
namespace {

using namespace std::chrono_literals;
using test::NginxServer;
using test::RawHttpServer;

// Discovery's public-only road on loopback: 127.0.0.2 counts as public here.
bool loopback_two_is_public(std::string_view ip) { return ip == "127.0.0.2" || is_public_address(ip); }

// Three sites on one port: 127.0.0.1 (rules for everyone, pages, redirects, big files),
// 127.0.0.2 (no robots.txt) and 127.0.0.3 (a robots.txt that fails with 503).
const char* kSites = R"(
  server {
    listen 127.0.0.1:@PORT@;
    root @ROOT@/one;
    location = /robots.txt { return 200 "User-agent: *\nDisallow: /private\n"; }
    location = /r0 { return 302 /r1; }
    location = /r1 { return 301 /r2; }
    location = /r2 { return 307 /r3; }
    location = /r3 { return 308 /r4; }
    location = /r4 { return 303 /page.html; }
    location = /loop { return 302 /loop; }
    location = /to-two { return 302 http://127.0.0.2:@PORT@/page.html; }
    location = /slow-down { add_header Retry-After 120 always; return 429; }
    location = /broken { return 500 "oops"; }
  }
  server {
    listen 127.0.0.2:@PORT@;
    root @ROOT@/two;
    location = /to-one { return 302 http://127.0.0.1:@PORT@/page.html; }
  }
  server {
    listen 127.0.0.3:@PORT@;
    root @ROOT@/three;
    location = /robots.txt { return 503; }
  }
)";

// Holds one nginx for the whole suite, but a new runtime and fetch state for each test, because
// gtest builds a fresh fixture object every time. Cached robots rules, pacing slots and the
// credential lookup therefore don't carry over from one test to the next; the access log does.
class WebFetchTest : public ::testing::Test {
 protected:
  // The page files are written before the server starts. A failed start is only recorded in
  // skip_reason_, which SetUp turns into a skip for each test, so a machine without a working
  // nginx doesn't report failures.
  static void SetUpTestSuite() {
    nginx_ = new NginxServer(kSites);
    for (const char* site : {"one", "two", "three"}) {
      test::write_text_file(nginx_->root() / site / "page.html", std::string("<p>") + site + "</p>");
    }
    test::write_text_file(nginx_->root() / "one/exact.bin", std::string(1000, 'x'));
    test::write_text_file(nginx_->root() / "one/private/x.html", "secret");
    if (!nginx_->start()) {
      skip_reason_ = "nginx didn't start: " + nginx_->error_log();
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  // The default spacing of one second per host would make the redirect chains slow, so it is cut
  // to 20 ms. RequestsToOneHostAreSpaced raises it again for its own measurement.
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    state_->host_interval = 20ms;
  }

  // Blocks the test thread while the coroutine runs on the runtime. Call it from the test thread
  // and not from a handler or coroutine that the runtime itself needs for progress.
  WebResult fetch(WebRequest request) { return runtime_.block_on(web_fetch(std::move(request), *state_)); }
  std::string at(const char* host, const std::string& path) {
    return std::string("http://") + host + ":" + std::to_string(nginx_->port()) + path;
  }
  // Sets a cap of 1 MiB (1 << 20 bytes) because a cap of zero isn't "no limit": it gives an empty,
  // truncated body, as TheCapCutsTheBody shows.
  WebRequest get(std::string url) {
    WebRequest r;
    r.url = std::move(url);
    r.max_bytes = 1 << 20;
    r.time_limit_ms = 5000;
    return r;
  }
  // Installs a lookup that knows the single id "c1" and fails for others with the sentence a
  // removed credential gives. The arguments are captured by copy, as the lookup runs after this
  // call has returned and possibly on another thread. The state takes a lookup once, so call this
  // at most once per test.
  void use_credential(store::WebCredentialKind kind, std::string origin, std::string name = {}) {
    state_->set_credential_lookup([=](const std::string& id) -> std::expected<CredentialWithKey, std::string> {
      if (id != "c1") return std::unexpected("That web credential was removed.");
      store::WebCredential c;
      c.id = "c1";
      c.label = "Site key";
      c.origin = origin;
      c.kind = kind;
      c.name = name;
      c.username = "ann";
      return CredentialWithKey{c, "k3y"};
    });
  }
  // Counts the needle in the log of the whole suite, not of the current test. Include enough of
  // the line, such as host, method and path, to keep other requests from matching.
  std::size_t count_in_log(std::string_view needle) {
    // nginx writes a request's line after its answer went out: wait until the log stops growing.
    std::string log = nginx_->access_log();
    // Two equal reads 50 ms apart count as settled. A log that keeps growing is given up on after
    // 40 rounds, about two seconds, and the last text read is used.
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string later = nginx_->access_log();
      if (later == log) break;
      log = std::move(later);
    }
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count as well.
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // Static because the suite's set-up and tear-down run without a fixture object. The skip reason
  // stays empty unless nginx failed to start.
  static inline NginxServer* nginx_ = nullptr;
  static inline std::string skip_reason_;
  // Declared before state_, so it is destroyed after it: the state and its transport are built on
  // this runtime's executor and clients.
  core::Runtime runtime_{2, 1};
  std::shared_ptr<WebFetchState> state_ = std::make_shared<WebFetchState>(
      runtime_.executor(), std::make_shared<HttpWebTransport>(runtime_, &loopback_two_is_public),
      &loopback_two_is_public);
};

// The chain from /r0 passes /r1, /r2, /r3 and /r4 to /page.html, which is exactly five redirects
// and so still allowed; /loop needs a sixth and fails. The spaces around the first address show
// that it is trimmed before parsing.
TEST_F(WebFetchTest, PagesRedirectsAndStatuses) {
  auto page = fetch(get("  " + at("127.0.0.1", "/r0") + "  "));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>one</p>");
  EXPECT_EQ(page->final_url, at("127.0.0.1", "/page.html"));
  EXPECT_FALSE(page->truncated);
  for (const auto& [name, value] : page->headers) EXPECT_EQ(name, ascii_lower(name));

  auto loop = fetch(get(at("127.0.0.1", "/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, WebErrorKind::TooManyRedirects);
  EXPECT_EQ(loop.error().message, at("127.0.0.1", "/loop") + " redirected more than 5 times.");


  // With following switched off, the redirect itself is the answer rather than an error.
  auto unfollowed = get(at("127.0.0.1", "/r0"));
  unfollowed.follow_redirects = false;
  EXPECT_EQ(fetch(unfollowed)->status, 302);

  // Error statuses are answers too: a 500 or 429 comes back as a result with its status and
  // headers, and WebError is kept for requests that got no usable answer or were refused.
  EXPECT_EQ(fetch(get(at("127.0.0.1", "/broken")))->status, 500);
  auto slow = fetch(get(at("127.0.0.1", "/slow-down")));
  EXPECT_EQ(slow->status, 429);
  bool has_retry = false;
  for (const auto& [n, v] : slow->headers) has_retry = has_retry || (n == "retry-after" && v == "120");
  EXPECT_TRUE(has_retry);
}

// Probes the edge with a file of 1000 bytes: a cap of 1000 keeps it whole and must not report
// truncation, while 999 drops one byte and must.
TEST_F(WebFetchTest, TheCapCutsTheBody) {
  auto exact = get(at("127.0.0.1", "/exact.bin"));
  exact.max_bytes = 1000;
  auto whole = fetch(exact);
  EXPECT_EQ(whole->body.size(), 1000u);
  EXPECT_FALSE(whole->truncated);
  exact.max_bytes = 999;
  auto cut = fetch(exact);
  EXPECT_EQ(cut->body.size(), 999u);
  EXPECT_TRUE(cut->truncated);
  // A cap of zero still makes the request and succeeds, with an empty body marked as truncated
  // because the site had more to give.
  exact.max_bytes = 0;
  auto none = fetch(exact);
  EXPECT_EQ(none->body, "");
  EXPECT_TRUE(none->truncated);
}

TEST_F(WebFetchTest, RobotsRulesAreHonouredAndReadOnce) {
  auto robots = [&](std::string url) {
    auto r = get(std::move(url));
    r.respect_robots = true;
    return r;
  };
  // The address has a query, but the refusal names the path alone: /private/x.html?a=1 is reported
  // as /private/x.html.
  auto refused = fetch(robots(at("127.0.0.1", "/private/x.html?a=1")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WebErrorKind::Robots);
  EXPECT_EQ(refused.error().message,
            "127.0.0.1's robots.txt asks automated tools like Talvick not to fetch /private/x.html.");
  EXPECT_TRUE(fetch(robots(at("127.0.0.1", "/page.html"))));

  // No robots.txt (404): everything is allowed, and many fetches at once read it once.
  std::vector<std::future<WebResult>> many;
  // All four fetches are started before the first result is awaited, so they compete for the
  // robots rules while the cache is still empty. One reads robots.txt and the others must wait for
  // its result instead of sending their own read.
  for (int i = 0; i < 4; ++i) {
    many.push_back(core::asio::co_spawn(runtime_.executor(), web_fetch(robots(at("127.0.0.2", "/page.html")), *state_),
                                        core::asio::use_future));
  }
  for (auto& f : many) EXPECT_TRUE(f.get());
  EXPECT_EQ(count_in_log("127.0.0.2 GET /robots.txt"), 1u);
  // This is an absolute count over the shared log, so it relies on no earlier test having fetched
  // this page from 127.0.0.2. A new test placed above that does so would raise it past 4.
  EXPECT_EQ(count_in_log("127.0.0.2 GET /page.html"), 4u);

  // A robots.txt that fails with 503 blocks all but itself.
  auto blocked = fetch(robots(at("127.0.0.3", "/page.html")));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, WebErrorKind::Robots);
  // Asking for robots.txt itself isn't blocked by its own failure. The 503 is then an ordinary
  // answer, so the result holds a value.
  EXPECT_TRUE(fetch(robots(at("127.0.0.3", "/robots.txt"))));
}

TEST_F(WebFetchTest, CredentialsGoOnlyToTheirOwnOrigin) {
  // The lookup runs on a thread of its own, as on the runtime's blocking pool.
  state_->run_blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  // An empty path makes at() return scheme, host and port without a trailing slash, which is the
  // form an origin has here.
  use_credential(store::WebCredentialKind::Bearer, at("127.0.0.1", ""));
  auto r = get(at("127.0.0.1", "/to-two"));
  r.credential_id = "c1";
  // The upper-case name checks that the credential replaces a typed Authorization header whatever
  // its letter case; otherwise both values could go out.
  r.headers = {{"AUTHORIZATION", "Bearer old"}};
  ASSERT_TRUE(fetch(r));
  EXPECT_EQ(count_in_log("127.0.0.1 GET /to-two auth=\"Bearer k3y\""), 1u);
  // The typed Authorization header stays on its origin as the credential does.
  EXPECT_EQ(count_in_log("Bearer old"), 0u);
  EXPECT_EQ(count_in_log("k3y\"") , 1u);

  // A redirect away from the origin merely drops the credential, but a request aimed at another
  // origin from the start is refused, so the caller learns that the credential doesn't fit.
  auto other = get(at("127.0.0.2", "/page.html"));
  other.credential_id = "c1";
  auto refused = fetch(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WebErrorKind::Credential);
  EXPECT_EQ(refused.error().message, "The credential \"Site key\" is only for " + at("127.0.0.1", "") +
                                         "; this request goes to " + at("127.0.0.2", "") + ".");
  // The lookup's own sentence reaches the caller unchanged.
  other.credential_id = "gone";
  EXPECT_EQ(fetch(other).error().message, "That web credential was removed.");
}

TEST_F(WebFetchTest, QueryCredentialsStayOutOfTheFinalAddress) {
  // The typed api_key=old is removed and the credential's pair is appended, so ?api_key=old&b=1
  // goes out with b=1 first and the key last. The final address then loses the pair again and ends
  // in ?b=1.
  use_credential(store::WebCredentialKind::Query, at("127.0.0.1", ""), "api_key");
  auto r = get(at("127.0.0.1", "/page.html?api_key=old&b=1"));
  r.credential_id = "c1";
  auto answer = fetch(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->final_url, at("127.0.0.1", "/page.html?b=1"));
  EXPECT_EQ(count_in_log("GET /page.html?b=1&api_key=k3y "), 1u);
  // When the credential's pair was the only one, the question mark must go as well.
  r.url = at("127.0.0.1", "/page.html?api_key=old");
  EXPECT_EQ(fetch(r)->final_url, at("127.0.0.1", "/page.html"));
}

TEST_F(WebFetchTest, ADataHostIsRefusedOnItsRedirectToThisComputer) {
  int reached = 0;
  RawHttpServer local([&](const std::string&, int fd) {
    ++reached;
    RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno");
  });
  RawHttpServer redirector([&](const std::string&, int fd) {
    RawHttpServer::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(local.port()) +
                                     "/x\r\nContent-Length: 0\r\n\r\n");
  });
  // The redirector listens on 127.0.0.1 only, so reach it as 127.0.0.2 through the nginx site
  // instead: 127.0.0.2 counts as public here and /to-one redirects to 127.0.0.1.
  const auto pages_before = count_in_log("127.0.0.1 GET /page.html");
  // The first address passes as public and its site answers; only the redirect target is local.
  // Checking the first address alone would let this through, so the unchanged page count below
  // proves that the second hop was judged before it was sent.
  auto r = get(at("127.0.0.2", "/to-one"));
  r.host_from_data = true;
  auto refused = fetch(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WebErrorKind::Refused);
  EXPECT_EQ(refused.error().message,
            "127.0.0.1 is on this computer or the local network, and this address came from "
            "earlier steps, so Talvick doesn't send to it.");
  EXPECT_EQ(count_in_log("127.0.0.1 GET /page.html"), pages_before);
  EXPECT_EQ(count_in_log("127.0.0.2 GET /to-one"), 1u);

  // A host name that resolves to this computer is caught where it is dialled.
  test::ScopedEndpoints routing([&](core::Endpoints& e) {
    e.test.loopback_ports["rebind.example"] = static_cast<std::uint16_t>(local.port());
  });
  // Nothing in the written address shows that this name is local, so the check on the URL can't
  // catch it. The refusal has to come from the transport, once it knows the address it is about to
  // dial.
  auto named = get("http://rebind.example:" + std::to_string(local.port()) + "/x");
  named.host_from_data = true;
  auto dialled = fetch(named);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().kind, WebErrorKind::Refused);
  EXPECT_EQ(dialled.error().message,
            "rebind.example is on this computer or the local network, and this address came from "
            "earlier steps, so Talvick doesn't send to it.");
  // The same refusal is worded by policy: discovery gets its own sentence, not the one about
  // addresses from earlier steps.
  named.host_from_data = false;
  named.public_only = true;
  EXPECT_EQ(fetch(named).error().message,
            "rebind.example is on this computer or the local network, which discovery doesn't reach.");
  EXPECT_EQ(reached, 0);
  // The user's own local address is fetched.
  named.public_only = false;
  // Also proves that the route to the local server works, so the zero before it came from the
  // refusals and not from a dead address.
  EXPECT_TRUE(fetch(named));
  EXPECT_EQ(reached, 1);
  (void)redirector;
}

TEST_F(WebFetchTest, RefusalsBeforeAnyConnection) {
  struct Case {
    std::string url;
    bool public_only;
    WebErrorKind kind;
    std::string message;
  } cases[] = {
      {"not a url", false, WebErrorKind::Refused, "\"not a url\" isn't a web address."},
      {"ftp://127.0.0.1/x", false, WebErrorKind::Refused,
       "Only http and https addresses can be fetched, not ftp://127.0.0.1/x."},
      {"http://10.1.2.3/", true, WebErrorKind::Refused,
       "10.1.2.3 is on this computer or the local network, which discovery doesn't reach."},
      {"http://a.localhost:1/", true, WebErrorKind::Refused,
       "localhost is this computer, which discovery doesn't reach."},
      {"http://[::ffff:192.168.0.1]/", true, WebErrorKind::Refused,
       "[::ffff:c0a8:1] is on this computer or the local network, which discovery doesn't reach."},
  };
  for (const auto& c : cases) {
    auto r = get(c.url);
    r.public_only = c.public_only;
    auto result = fetch(r);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().kind, c.kind) << c.url;
    EXPECT_EQ(result.error().message, c.message) << c.url;
  }
  auto bad_method = get(at("127.0.0.1", "/page.html"));
  // The method is put in upper case before it is checked, hence "GE T" in the message. The space
  // makes it no valid token, and nothing has been sent when it is refused.
  bad_method.method = "ge t";
  EXPECT_EQ(fetch(bad_method).error().message, "GE T isn't an HTTP method.");
  EXPECT_FALSE(fetch(bad_method).error().may_have_arrived);
  auto unready = get(at("127.0.0.1", "/page.html"));
  // No lookup is installed in this test's state, which stands for the time before the store is
  // open. The fetch must refuse rather than go out without its credential.
  unready.credential_id = "c1";
  EXPECT_EQ(fetch(unready).error().message, "Web credentials aren't ready yet.");
}

TEST_F(WebFetchTest, BrokenPeers) {
  // Picks the next fault. Atomic because the test thread sets it while the server's handler reads
  // it; set it before the fetch it is meant for.
  std::atomic<int> mode{0};
  RawHttpServer raw([&](const std::string&, int fd) {
    switch (mode.load()) {
      case 0:  // a head that never comes
        // Outlasts the one-second limit that a time_limit_ms of 0 becomes, so the fetch gives up
        // first.
        std::this_thread::sleep_for(1500ms);
        break;
      case 1:  // a body cut in the middle
        // Promises 100 bytes and sends four before the connection ends. A short body is an error,
        // not a truncated answer, because the cap didn't cut it.
        RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
        break;
      case 2:  // an endless body, cut at the cap
        // Without a Content-Length the body lasts until the connection closes. The loop offers up
        // to 2000 × 4096 = 8,192,000 bytes, far over the cap of 100,000, and stops early when the
        // client hangs up or the server is stopping.
        RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
        for (int i = 0; i < 2000 && !raw.stopping(); ++i) {
          if (!RawHttpServer::write_all(fd, std::string(4096, 'e'))) break;
        }
        break;
      case 4:  // a redirect without a location
        RawHttpServer::write_all(fd, "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n");
        break;
      case 3:  // header bytes outside visible ASCII
        // The two bytes after "caf" are one UTF-8 letter. The fetch drops that header alone and
        // keeps the rest of the answer.
        RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nX-Good: fine\r\nX-Bad: caf\xc3\xa9\r\nContent-Length: 2\r\n\r\nok");
        break;
    }
  });
  auto r = get(raw.base() + "/");
  r.time_limit_ms = 0;  // one second
  mode = 0;
  auto slow = fetch(r);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "127.0.0.1 took too long to answer.");
  EXPECT_EQ(slow.error().kind, WebErrorKind::Network);
  mode = 1;
  EXPECT_EQ(fetch(r).error().message, "127.0.0.1 didn't answer properly.");
  mode = 2;
  r.max_bytes = 100'000;
  r.time_limit_ms = 10'000;
  auto endless = fetch(r);
  ASSERT_TRUE(endless) << endless.error().message;
  EXPECT_EQ(endless->body.size(), 100'000u);
  EXPECT_TRUE(endless->truncated);
  mode = 3;
  auto odd = fetch(r);
  ASSERT_TRUE(odd);
  bool good = false, bad = false;
  for (const auto& [n, v] : odd->headers) good = good || n == "x-good", bad = bad || n == "x-bad";
  EXPECT_TRUE(good);
  EXPECT_FALSE(bad);
  mode = 4;
  // With nowhere to go, the 301 is handed back as the answer instead of being treated as a
  // failure.
  EXPECT_EQ(fetch(r)->status, 301);

  const test::ClosedPort port;
  auto closed = get("http://127.0.0.1:" + std::to_string(port.port()) + "/");
  EXPECT_EQ(fetch(closed).error().message, "127.0.0.1 couldn't be reached.");
}

// Two fetches started together must reach the host at least one interval apart. The gap is taken
// from arrival times at the server, which also covers any delay before sending.
TEST_F(WebFetchTest, RequestsToOneHostAreSpaced) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  RawHttpServer raw([&](const std::string& head, int fd) {
    // Robots reads are answered but not recorded, so arrivals holds page requests only and its
    // size can be compared with 2.
    if (head.starts_with("GET /robots.txt")) {
      RawHttpServer::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    {
      // The handler may run for both fetches, so the list is guarded. Each time is stored before
      // its answer is written, so both entries exist once both futures are ready.
      std::lock_guard guard(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  state_->host_interval = 300ms;
  auto r = get(raw.base() + "/a");
  r.respect_robots = true;
  auto first = core::asio::co_spawn(runtime_.executor(), web_fetch(r, *state_), core::asio::use_future);
  auto second = core::asio::co_spawn(runtime_.executor(), web_fetch(r, *state_), core::asio::use_future);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 300ms);
}

TEST_F(WebFetchTest, TypedSecretHeadersStayOnTheirOrigin) {
  // Two of these count as secrets, Authorization by its name and X-Api-Key because it holds "key".
  // Accept is an ordinary header.
  const engine::Pairs typed = {
      {"Authorization", "Bearer typed"}, {"X-Api-Key", "typed-key"}, {"Accept", "*/*"}};
  // Away to another origin: neither secret follows; back to the first one: both are sent again.
  const std::string bare_two = "127.0.0.2 GET /page.html auth=\"-\" key=\"-\"";
  const std::string bare_one = "127.0.0.1 GET /page.html auth=\"-\" key=\"-\"";
  // Earlier tests fetched the same pages without secrets, so these counts are baselines and the
  // checks look for one more line each.
  const auto two_before = count_in_log(bare_two), one_before = count_in_log(bare_one);
  auto away = get(at("127.0.0.1", "/to-two"));
  away.headers = typed;
  ASSERT_TRUE(fetch(away));
  EXPECT_EQ(count_in_log("127.0.0.1 GET /to-two auth=\"Bearer typed\" key=\"typed-key\""), 1u);
  EXPECT_EQ(count_in_log(bare_two), two_before + 1);
  auto back = get(at("127.0.0.2", "/to-one"));
  back.headers = typed;
  ASSERT_TRUE(fetch(back));
  EXPECT_EQ(count_in_log("127.0.0.2 GET /to-one auth=\"Bearer typed\" key=\"typed-key\""), 1u);
  EXPECT_EQ(count_in_log(bare_one), one_before + 1);
  // Redirects within the origin keep them on every hop.
  auto within = get(at("127.0.0.1", "/r0"));
  within.headers = typed;
  ASSERT_TRUE(fetch(within));
  // Six paths make up the chain from /r0, and each must show both secrets exactly once. Fetches of
  // /r0 by other tests don't match, as they carried no such headers.
  for (const char* path : {"/r0", "/r1", "/r2", "/r3", "/r4", "/page.html"}) {
    EXPECT_EQ(count_in_log(std::string("127.0.0.1 GET ") + path +
                           " auth=\"Bearer typed\" key=\"typed-key\""),
              1u)
        << path;
  }
  // Adds up the sends allowed above: one to /to-two, one to /to-one and six within the origin. A
  // ninth would mean that a secret followed a redirect elsewhere.
  EXPECT_EQ(count_in_log("typed-key"), 8u);
}

TEST_F(WebFetchTest, AConnectionToALocalHostIsNeverLentToAPublicOnlyFetch) {
  test::LoopbackHttpServer intranet([](const test::HttpExchange&) {
    test::HttpReply reply;
    reply.content_type = "text/plain";
    reply.body = "inside";
    return reply;
  });
  test::ScopedEndpoints routing([&](core::Endpoints& e) {
    e.test.loopback_ports["intranet.example"] = static_cast<std::uint16_t>(intranet.port());
  });
  const std::string base = "http://intranet.example:" + std::to_string(intranet.port());
  // The user typed the intranet host: fetched, and its connection stays open in the pool.
  auto typed = fetch(get(base + "/typed"));
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(typed->body, "inside");
  // Both restricted policies are tried while the open connection is idle. Reusing it would skip
  // dialling, and with it the address check, which is why the transport keeps a separate client
  // for public-only hops.
  struct Case {
    bool public_only;
    bool host_from_data;
    AddressPolicy policy;
  } cases[] = {{true, false, AddressPolicy::PublicOnly}, {false, true, AddressPolicy::DataHost}};
  for (const auto& c : cases) {
    auto r = get(base + "/from-data");
    r.public_only = c.public_only;
    r.host_from_data = c.host_from_data;
    auto refused = fetch(r);
    ASSERT_FALSE(refused) << refused->body;
    EXPECT_EQ(refused.error().kind, WebErrorKind::Refused);
    EXPECT_EQ(refused.error().message, local_refusal_text("intranet.example", c.policy));
    EXPECT_FALSE(refused.error().may_have_arrived);
  }
  // Only the typed request arrived; the two refused ones left no trace on the server.
  ASSERT_EQ(intranet.requests().size(), 1u);
  EXPECT_EQ(intranet.requests()[0].target, "/typed");
  // The user's own fetch still rides its connection.
  EXPECT_TRUE(fetch(get(base + "/typed-again")));
  // Still one connection after two successful fetches, so the separate pool hasn't cost the user's
  // own fetches their reuse.
  EXPECT_EQ(intranet.connections(), 1);
}

TEST_F(WebFetchTest, HeadersTheWireCantCarryAreRefusedBeforeSending) {
  test::LoopbackHttpServer site([](const test::HttpExchange&) { return test::HttpReply{}; });
  // The strings with a NUL are built with explicit lengths, 9 and 7 bytes, because a plain literal
  // would end at the NUL. The message leaves out control characters, so that name is shown as
  // "X-Nul:". For a bad value only the header's name is quoted, which keeps a secret out of the
  // error text.
  struct Case {
    engine::Pairs headers;
    std::string message;
  } cases[] = {
      {{{"X Bad", "v"}},
       "\"X Bad\" isn't a header name (letters, digits and !#$%&'*+-.^_`|~ only), so nothing was "
       "sent."},
      {{{"X-Ok", "v"}, {std::string("X-\0Nul\x01\x7f:", 9), "v"}},
       "\"X-Nul:\" isn't a header name (letters, digits and !#$%&'*+-.^_`|~ only), so nothing was "
       "sent."},
      {{{"", "v"}},
       "\"\" isn't a header name (letters, digits and !#$%&'*+-.^_`|~ only), so nothing was sent."},
      {{{"X-Note", "one\r\nX-Injected: two"}},
       "The value of the header X-Note has a line break or a NUL character, so nothing was sent."},
      {{{"X-Api-Key", std::string("se\0cret", 7)}},
       "The value of the header X-Api-Key has a line break or a NUL character, so nothing was "
       "sent."},
  };
  for (const auto& c : cases) {
    // Both methods are tried because a POST that fails after sending might have taken effect. A
    // refusal made before sending must say for either that nothing arrived and that a retry is
    // pointless, since the same headers would fail again.
    for (const char* method : {"GET", "POST"}) {
      auto r = get(site.url("/x"));
      r.method = method;
      r.headers = c.headers;
      auto refused = fetch(r);
      ASSERT_FALSE(refused) << c.message;
      EXPECT_EQ(refused.error().kind, WebErrorKind::Refused) << c.message;
      EXPECT_EQ(refused.error().message, c.message);
      EXPECT_FALSE(refused.error().may_have_arrived) << c.message;
      EXPECT_FALSE(refused.error().retryable()) << c.message;
    }
  }
  // A body's media type is a header too.
  auto typed_body = get(site.url("/x"));
  typed_body.method = "POST";
  typed_body.body = engine::WebBody{"text/plain\r\nX-Injected: 1", "b"};
  EXPECT_EQ(fetch(typed_body).error().message,
            "The value of the header Content-Type has a line break or a NUL character, so nothing "
            "was sent.");
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(WebFetchTest, APolicyRefusalIsNoRobotsTxtOfTheSite) {
  // A host name on this computer with rules for everyone (Disallow: /private).
  test::ScopedEndpoints routing([&](core::Endpoints& e) {
    e.test.loopback_ports["site.example"] = static_cast<std::uint16_t>(nginx_->port());
  });
  const std::string base = "http://site.example:" + std::to_string(nginx_->port());
  // Taken before the refused fetches, as earlier tests have already read this robots.txt. The
  // count must stay put through both refusals and rise by one only when the unrestricted fetch
  // runs.
  const auto robots_reads = count_in_log("127.0.0.1 GET /robots.txt");
  auto r = get(base + "/page.html");
  r.respect_robots = true;
  r.public_only = true;
  // The robots check comes first and is itself refused by the policy. That must surface as
  // Refused, not as a Robots error, because the site never said anything.
  auto refused = fetch(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WebErrorKind::Refused);
  EXPECT_EQ(
      refused.error().message,
      "site.example is on this computer or the local network, which discovery doesn't reach.");
  r.public_only = false;
  r.host_from_data = true;
  EXPECT_EQ(fetch(r).error().message, local_refusal_text("site.example", AddressPolicy::DataHost));
  EXPECT_EQ(count_in_log("127.0.0.1 GET /robots.txt"), robots_reads);
  // The user's own fetch of that site reads its robots.txt and follows it.
  r.host_from_data = false;
  // Uses the same state as the refusals before it. Had one of them been cached as the origin's
  // rules, this fetch would be blocked or would skip reading robots.txt.
  auto allowed = fetch(r);
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->body, "<p>one</p>");
  EXPECT_EQ(count_in_log("127.0.0.1 GET /robots.txt"), robots_reads + 1);
  r.url = base + "/private/x.html";
  EXPECT_EQ(fetch(r).error().kind, WebErrorKind::Robots);
}

// httpbin: methods and bodies across redirects of each kind.
TEST(WebFetchHttpbin, MethodsAndBodiesAcrossRedirects) {
  test::HttpbinServer httpbin;
  if (!httpbin.start()) GTEST_SKIP() << "python3-httpbin isn't installed";
  core::Runtime runtime{2, 1};
  // The spacing isn't shortened here, so requests to httpbin keep the default interval of one
  // second and the test takes several seconds.
  WebFetchState state(runtime.executor(), std::make_shared<HttpWebTransport>(runtime, static_cast<PublicTest>(&is_public_address)));
  // Sends a body through one redirect of the given status to /anything, which echoes the method
  // and body it received as JSON. The result therefore shows the second hop, not the first.
  auto send = [&](std::string method, unsigned status) {
    WebRequest r;
    r.method = method;
    r.url = httpbin.base() + "/redirect-to?url=%2Fanything&status_code=" + std::to_string(status);
    r.body = engine::WebBody{"text/plain", "payload"};
    r.max_bytes = 1 << 20;
    auto answer = runtime.block_on(web_fetch(r, state));
    EXPECT_TRUE(answer) << method << status;
    return answer ? core::Json::parse(answer->body, nullptr, false) : core::Json();
  };
  // A POST turns into a GET without its body on 302, and on 303 as well, whereas a PUT keeps both
  // on 302. With 307 and 308 the method and body are repeated. The lower-case "post" shows that
  // the method is put in upper case before that choice is made.
  struct Case {
    const char* method;
    unsigned status;
    const char* sent;
    const char* body;
  } cases[] = {
      {"post", 302, "GET", ""},   {"PUT", 302, "PUT", "payload"},  {"POST", 303, "GET", ""},
      {"POST", 307, "POST", "payload"}, {"PATCH", 308, "PATCH", "payload"},
  };
  for (const auto& c : cases) {
    auto echo = send(c.method, c.status);
    EXPECT_EQ(echo["method"], c.sent) << c.method << " " << c.status;
    EXPECT_EQ(echo["data"], c.body) << c.method << " " << c.status;
  }
  state.set_credential_lookup([&](const std::string&) -> std::expected<CredentialWithKey, std::string> {
    store::WebCredential c;
    c.label = "bin";
    c.origin = httpbin.base();
    c.kind = store::WebCredentialKind::Basic;
    c.username = "ann";
    return CredentialWithKey{c, "pw"};
  });
  // httpbin answers this path with 200 only when the basic sign-in matches the name and password
  // in the path, so the status alone proves that the encoded pair was sent correctly.
  WebRequest basic;
  basic.url = httpbin.base() + "/basic-auth/ann/pw";
  basic.credential_id = "x";
  basic.max_bytes = 1 << 20;
  EXPECT_EQ(runtime.block_on(web_fetch(basic, state))->status, 200);
}

}  // namespace
}  // namespace talvick::pipelines::web
