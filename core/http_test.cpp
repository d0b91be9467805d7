/*
 * Runs the HTTP client against servers on loopback and checks what both ends saw: the answer or
 * error the caller gets, and the requests and connections the server counted. The fixture's cases
 * run once for each way of waiting: send() marks a single request as a solo run where the
 * parameter asks for it, then wait() drives the task on the runtime or on the calling thread's own
 * loop. The standalone cases set up their own runtime to hold its workers, interrupt a caller's
 * loop or mix solo and loop threads, and the last one questions the certificate store directly.
 * The cases that speak TLS name a throwaway CA through the scoped endpoints before the first
 * request that has to succeed. Timing cases lean on delays in the server's replies, with margins
 * wide enough to tell a transfer that was stopped from one that ran out.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/caller_loop.h"
#include "core/http_trust.h"
#include "core/endpoints.h"
#include "core/runtime.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::core {
namespace {

using test::HttpExchange;
using test::HttpReply;
using test::LoopbackHttpServer;
using test::LoopbackTlsServer;
using test::ScopedEndpoints;
using test::TestCa;
using namespace std::chrono_literals;

// Every case runs each way a caller waits for its requests: handed to the runtime's workers, on
// the calling thread's own loop (as an engine thread's account calls do), and there in a solo run
// (one request at a time: the thread drives each transfer itself, outside the loop).
enum class Road { Runtime, CallerThread, SoloCallerThread };

// The members are built in the order written and destroyed in reverse, and the client depends on
// it: it goes first, while the runtime whose event loop it uses is still alive. The scoped
// endpoints outlast both, so the test settings hold until the last transfer is gone. A new member
// that the client or the runtime uses belongs above them.
class HttpClientTest : public ::testing::TestWithParam<Road> {
 protected:
  // Blocks until the task ends and hands back its value. Both caller-thread roads go through
  // run_here, which gets the runtime's io besides the task; what makes a run solo is the call to
  // expect_solo in send(), so a task passed here directly runs through the loop on the solo road
  // too.
  template <class T>
  T wait(asio::awaitable<T> task) {
    if (GetParam() != Road::Runtime) return run_here(std::move(task), runtime.io());
    return runtime.block_on(std::move(task));
  }
  // One request and nothing else: a solo run on the solo road.
  Result<HttpResponse> send(HttpRequest request) {
    // The announcement is made to the loop of the thread that calls, right before that thread's
    // run, so a case that starts its own threads has to call send() on each of them. It is made
    // for one request at a time; cases that race or combine operations call wait() instead.
    if (GetParam() == Road::SoloCallerThread) CallerLoop::this_thread().expect_solo({});
    return wait(client.send(std::move(request)));
  }
  // Sets the address alone, so the request keeps the header's defaults: GET, no redirects
  // followed, a cap of 64 MiB that fails the transfer, and a total limit of two minutes.
  HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }
  // Names the run's CA as an extra one and maps host names to loopback ports. Calling it again
  // replaces the earlier settings, since emplace destroys the old value before it builds the new
  // one; scoped.reset() takes them back.
  void trust_ca(std::map<std::string, std::uint16_t, std::less<>> hosts = {}) {
    scoped.emplace([&](Endpoints& e) {
      e.test.extra_ca_pem = ca.ca_pem();
      e.test.loopback_ports = hosts;
    });
  }

  TestCa ca;
  // Empty until trust_ca() is called, and until then the client doesn't know the run's CA.
  std::optional<ScopedEndpoints> scoped;
  Runtime runtime{2, 2};
  HttpClient client{runtime};
};

// The whole path once over TLS: target with its query, request headers, status, body and answer
// headers. X-Two comes twice, with "a" and then "b", and header() must give the first; ETag is
// looked up in two spellings because names match in any case.
TEST_P(HttpClientTest, SpeaksTlsToAServerOfTheRunsCa) {
  LoopbackTlsServer server(ca, [](const HttpExchange& x) {
    HttpReply r;
    r.body = R"({"method":")" + x.method + R"("})";
    r.headers = {{"ETag", "\"v1\""}, {"X-Two", "a"}, {"X-Two", "b"}};
    return r;
  });
  trust_ca();
  HttpRequest request = get(server.url("/a/b?x=1"));
  request.headers = {{"Authorization", "Bearer tok"}, {"Accept", "application/json"}};
  auto answer = send(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, R"({"method":"GET"})");
  EXPECT_EQ(answer->header("etag"), "\"v1\"");
  EXPECT_EQ(answer->header("ETAG"), "\"v1\"");
  EXPECT_EQ(answer->header("x-two"), "a");
  EXPECT_FALSE(answer->truncated);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/a/b?x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  // No Expect header may go out: a server that ignores it would make the client wait before
  // sending a body.
  EXPECT_EQ(seen[0].header("expect"), "");
}

// The secret stands in the path and again in the query, so an error text that quoted either part
// of the address would be caught. The host is looked for as well.
TEST_P(HttpClientTest, AnUntrustedCertificateFailsWithoutNamingTheAddress) {
  LoopbackTlsServer server(ca, [](const HttpExchange&) { return HttpReply{}; });
  // No extra CA: the run's CA is unknown to the client.
  auto answer = send(get(server.url("/bot123:SECRET/getMe?token=SECRET")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Network);
  EXPECT_EQ(answer.error().message.find("SECRET"), std::string::npos) << answer.error().message;
  EXPECT_EQ(answer.error().message.find("127.0.0.1"), std::string::npos) << answer.error().message;
  // The handshake fails before any HTTP is written, so the request with its secret never reaches
  // the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_P(HttpClientTest, TheRunsCaIsTrustedOnlyWhileNamed) {
  // libcurl keeps the certificate store it read between connections; the test CA is added to each
  // connection's copy, so once it is no longer named a new connection refuses its servers again.
  LoopbackTlsServer first(ca, [](const HttpExchange&) { return HttpReply{200, "{}"}; });
  // A second server is needed because the connection to the first may still be pooled: a request
  // to it could go out without a new handshake and would prove nothing about trust.
  LoopbackTlsServer second(ca, [](const HttpExchange&) { return HttpReply{200, "{}"}; });
  trust_ca();
  auto trusted = send(get(first.url("/")));
  ASSERT_TRUE(trusted) << trusted.error().message;
  // From here the CA is no longer named. The request below has to open a connection of its own to
  // the second server, and its handshake must fail; once the CA is named again, the same address
  // works.
  scoped.reset();
  EXPECT_FALSE(send(get(second.url("/"))));
  trust_ca();
  EXPECT_TRUE(send(get(second.url("/"))));
}

TEST_P(HttpClientTest, PlainHttpOnlyToLoopback) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{200, "ok", "text/plain"}; });
  auto local = send(get(server.url("/")));
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->body, "ok");
  struct Case {
    const char* url;
    std::string_view error;
  };
  // The third address begins like the loopback address but is a name under example.com, so a check
  // that compared only the start of the host would let it through. The last two can't be read as
  // addresses with a host and fail with a different text from the ones whose scheme or host is
  // refused.
  for (const Case& c : {Case{"http://example.com/", kHttpNotHttps}, Case{"ftp://example.com/", kHttpNotHttps},
                        Case{"http://127.0.0.1.example.com/", kHttpNotHttps},
                        Case{"not an address", kHttpBadAddress}, Case{"https:///", kHttpBadAddress}}) {
    auto answer = send(get(c.url));
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().message, c.error) << c.url;
    EXPECT_EQ(answer.error().kind, ErrorKind::InvalidInput) << c.url;
    // An address the caller has read already meets the same rules.
    if (auto read = parse_url(c.url)) {
      HttpRequest parsed = get(c.url);
      parsed.parsed_url = std::move(read);
      auto refused = send(parsed);
      ASSERT_FALSE(refused) << c.url;
      EXPECT_EQ(refused.error().message, c.error) << c.url;
    }
  }
  // The same shortcut with an allowed address: handing over the parsed form must not get in the
  // way of a good request.
  HttpRequest read_local = get(server.url("/"));
  read_local.parsed_url = parse_url(read_local.url);
  auto again = send(read_local);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "ok");
}

TEST_P(HttpClientTest, RefusesHeadersAndMethodsThatWouldAddLines) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{}; });
  HttpRequest bad_value = get(server.url("/"));
  // The line break inside the value would end this header and start a second one, X-Injected, that
  // the caller never set. The value has to be refused as a whole.
  bad_value.headers = {{"X-A", "a\r\nX-Injected: 1"}};
  auto answer = send(bad_value);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kHttpBadHeader);
  HttpRequest bad_name = get(server.url("/"));
  // A space isn't allowed in a header name.
  bad_name.headers = {{"X A", "a"}};
  EXPECT_EQ(send(bad_name).error().message, kHttpBadHeader);
  HttpRequest bad_method = get(server.url("/"));
  // Written out as it stands, this method would complete a request line of its own, with another
  // target, ahead of the real one.
  bad_method.method = "GET /x HTTP/1.1\r\n";
  EXPECT_EQ(send(bad_method).error().message, kHttpBadMethod);
  // The three requests are refused before anything is sent, so the server has seen none of them.
  EXPECT_TRUE(server.requests().empty());
}

// The server echoes method, body and content type with colons between them, so one comparison
// covers all three: a PUT of {} sent as JSON comes back as "PUT:{}:application/json".
TEST_P(HttpClientTest, SendsMethodsAndBodies) {
  LoopbackHttpServer server([](const HttpExchange& x) {
    return HttpReply{201, x.method + ":" + x.body + ":" + x.header("content-type"), "text/plain"};
  });
  struct Case {
    std::string method, body, expected;
  };
  // The POST without a body gets no header from the case, so the type it echoes is the one libcurl
  // adds to a POST by itself. The DELETE has neither body nor type, which leaves "DELETE::".
  for (const Case& c : {Case{"POST", "a=1", "POST:a=1:application/x-www-form-urlencoded"},
                        Case{"POST", "", "POST::application/x-www-form-urlencoded"}, Case{"PUT", "{}", "PUT:{}:application/json"},
                        Case{"DELETE", "", "DELETE::"}, Case{"PATCH", "x", "PATCH:x:text/plain"}}) {
    HttpRequest request = get(server.url("/"));
    request.method = c.method;
    request.body = c.body;
    if (c.method == "POST" && !c.body.empty())
      request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (c.method == "PUT") request.headers = {{"Content-Type", "application/json"}};
    if (c.method == "PATCH") request.headers = {{"Content-Type", "text/plain"}};
    auto answer = send(request);
    ASSERT_TRUE(answer) << c.method << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 201u);
    EXPECT_EQ(answer->body, c.expected);
  }
}

// The request's head is the one libcurl writes when asked to offer every encoding it decodes
// (CURLOPT_ACCEPT_ENCODING ""), line for line and in the same order, for the same headers; a
// caller's own Accept-Encoding goes in its place, and an encoded answer comes back decoded.
TEST_P(HttpClientTest, OffersTheEncodingsLibcurlDecodesAsLibcurlWould) {
  // The server's handler adds to the list while the test's thread reads it, so both take this
  // lock.
  std::mutex mutex;
  std::vector<std::vector<std::pair<std::string, std::string>>> heads;
  LoopbackHttpServer server([&](const HttpExchange& x) {
    {
      std::lock_guard lock(mutex);
      heads.push_back(x.header_lines);
    }
    HttpReply r;
    if (x.target == "/gzip") {
      static const char kGzip[] =
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\xcf\x56\xb2\x2a\x29\x2a\x4d\xad\x05\x00\x90\x5f"
          "\xd4\xa7\x0b\x00\x00\x00";
      // The length is passed because the data holds zero bytes, at which a plain C string would
      // end; the 1 taken off is the terminator that the literal adds to the array.
      r.body.assign(kGzip, sizeof kGzip - 1);
      r.headers = {{"Content-Encoding", "gzip"}};
    } else {
      r.body = "{}";
    }
    return r;
  });
  // Sends the request with a bare libcurl handle and returns the head the server recorded for it.
  // Taking the last entry works because the requests here go out one after the other; two at once
  // could swap their heads.
  const auto plain_libcurl_head = [&](const HttpHeaders& headers) {
    CURL* easy = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    const std::string url = server.url("/");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    // Keeps a proxy set in the environment out of the way, so the request goes straight to the
    // loopback server.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Without a write callback libcurl prints the body to standard output. The plus sign turns the
    // lambda into a function pointer, which a variadic call needs; returning the full size tells
    // libcurl that everything was taken.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode code = curl_easy_perform(easy);
    // libcurl doesn't copy the header list, so it can be freed only once the transfer is over.
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    EXPECT_EQ(code, CURLE_OK);
    std::lock_guard lock(mutex);
    return heads.back();
  };
  // The counterpart of plain_libcurl_head through the client under test, with the same address and
  // the same headers, so any difference between the two heads comes from the client.
  const auto our_head = [&](const HttpHeaders& headers) {
    HttpRequest request = get(server.url("/"));
    request.headers = headers;
    auto answer = send(request);
    EXPECT_TRUE(answer) << answer.error().message;
    std::lock_guard lock(mutex);
    return heads.back();
  };
  // The last two lists name Accept-Encoding themselves, once before another header and once after
  // it and in lower case. That covers the place of the line as well as the match of its name.
  for (const HttpHeaders& headers : {HttpHeaders{}, HttpHeaders{{"Authorization", "Bearer t"}},
                                     HttpHeaders{{"Accept", "application/json"}, {"User-Agent", "Talvick"}, {"X-One", "1"}},
                                     HttpHeaders{{"Accept-Encoding", "identity"}, {"X-Two", "2"}},
                                     HttpHeaders{{"x-two", "2"}, {"accept-encoding", "gzip"}}}) {
    const auto expected = plain_libcurl_head(headers);
    const auto seen = our_head(headers);
    EXPECT_EQ(seen, expected) << (headers.empty() ? "no headers" : headers.front().first);
    // Equal heads alone wouldn't show that the caller's own line replaces the client's offer;
    // exactly one such line does.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& h) { return h.first == "accept-encoding"; }), 1);
  }
  auto decoded = send(get(server.url("/gzip")));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->body, R"({"ok":true})");
}

// Each request after another one (its handle perhaps the earlier request's, made ready again)
// carries nothing of the earlier one: no header, method, body, cap or peer check.
TEST_P(HttpClientTest, ARequestCarriesNothingOfTheOneBefore) {
  LoopbackHttpServer server([](const HttpExchange& x) {
    return HttpReply{200, x.method + ":" + x.body + ":" + x.header("x-first") + ":" + std::string(100, 'b'),
                     "text/plain"};
  });
  HttpRequest first = get(server.url("/"));
  first.method = "PUT";
  first.body = "one";
  first.headers = {{"X-First", "yes"}};
  first.size_cap = 10;
  first.over_cap = OverCap::Cut;
  // The refusal comes first, while the other settings are already in place. Clearing the check
  // below must then be enough for the same request to get through.
  first.allow_peer = [](const sockaddr*, socklen_t) { return false; };
  auto refused = send(first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kHttpPeerRefused);
  first.allow_peer = nullptr;
  auto cut = send(first);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_TRUE(cut->truncated);
  // The full answer starts with "PUT:one:yes:"; the cap of 10 keeps "PUT:" (4), "one:" (4) and
  // "ye" (2).
  EXPECT_EQ(cut->body, "PUT:one:ye");
  // Several in a row, because a later request may get a different handle or one that has been made
  // ready again more than once.
  for (int i = 0; i < 3; ++i) {
    auto plain = send(get(server.url("/")));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->truncated);
    EXPECT_EQ(plain->body, "GET:::" + std::string(100, 'b'));
  }
}

// Every kind of request after every other (its handle most likely the earlier one's, kept set
// up): what the server sees and what comes back are the later request's alone.
TEST_P(HttpClientTest, EveryKindOfRequestAfterAnyOtherIsItsOwn) {
  // The echo names length and type besides method, body and X-First, so even a leftover
  // Content-Length from an earlier upload would show.
  LoopbackHttpServer server([](const HttpExchange& x) {
    return HttpReply{200,
                     x.method + ":" + x.body + ":" + x.header("x-first") + ":" + x.header("content-length") + ":" +
                         x.header("content-type") + ":" + std::string(100, 'b'),
                     "text/plain"};
  });
  const std::string tail = std::string(100, 'b');
  // One way of shaping a request and what must come back for it, whatever ran before. With `fails`
  // set, `expected` is the error's text; with `streams` set, it is compared with the streamed
  // pieces instead of the kept body.
  struct Kind {
    std::string name;
    std::function<void(HttpRequest&)> shape;
    std::string expected;  // the body that comes back, or the error's text
    bool fails = false;
    bool streams = false;
  };
  // A request without body or headers gives five colons in a row after its method, for the four
  // empty fields between them. The post shows them filled: "POST:a=1:yes:3:text/plain:". The
  // uploads that set no type carry the form type libcurl adds, and HEAD has no body to compare.
  const std::vector<Kind> kinds = {
      {"get", [](HttpRequest&) {}, "GET:::::" + tail},
      {"post", [](HttpRequest& r) {
         r.method = "POST";
         r.body = "a=1";
         r.headers = {{"X-First", "yes"}, {"Content-Type", "text/plain"}};
       }, "POST:a=1:yes:3:text/plain:" + tail},
      {"post sent once", [](HttpRequest& r) {
         r.method = "POST";
         r.body = "once";
         r.send_once = true;
       }, "POST:once::4:application/x-www-form-urlencoded:" + tail},
      {"put", [](HttpRequest& r) {
         r.method = "PUT";
         r.body = "{}";
       }, "PUT:{}::2:application/x-www-form-urlencoded:" + tail},
      {"delete", [](HttpRequest& r) { r.method = "DELETE"; }, "DELETE:::::" + tail},
      {"head", [](HttpRequest& r) { r.method = "HEAD"; }, ""},
      {"capped", [](HttpRequest& r) { r.size_cap = 10; }, "the answer is larger than 10 bytes", true},
      {"streamed", [](HttpRequest& r) { r.low_speed = HttpRequest::LowSpeed{1, 30s}; }, "GET:::::" + tail, false, true},
      {"fresh", [](HttpRequest& r) { r.fresh_connection = true; }, "GET:::::" + tail},
  };
  // Nine kinds give 81 ordered pairs, a kind followed by itself included, and both requests of a
  // pair are checked. A failure's text names the pair and which of the two went wrong.
  for (const Kind& before : kinds) {
    for (const Kind& after : kinds) {
      for (const Kind* kind : {&before, &after}) {
        HttpRequest request = get(server.url("/"));
        kind->shape(request);
        std::string streamed;
        // The callback refers to a local of this round, which is fine because send() blocks until
        // the transfer has ended.
        if (kind->streams) request.on_body = [&](std::string_view part) {
          streamed += part;
          return true;
        };
        auto answer = send(request);
        const std::string where = before.name + " then " + after.name + ": " + kind->name;
        if (kind->fails) {
          ASSERT_FALSE(answer) << where;
          EXPECT_EQ(answer.error().message, kind->expected) << where;
          // The capped kind ends its transfer with an error and has no answer to look at. It stays
          // in the pairs because a handle left by a failed transfer must serve the next request
          // just as well.
          continue;
        }
        ASSERT_TRUE(answer) << where << ": " << answer.error().message;
        EXPECT_EQ(answer->status, 200u) << where;
        EXPECT_FALSE(answer->truncated) << where;
        EXPECT_EQ(kind->streams ? streamed : answer->body, kind->expected) << where;
      }
    }
  }
}

// A server that takes a send over a pooled connection and closes it unanswered: the send is
// not sent again behind the caller's back, who is told it failed.
TEST_P(HttpClientTest, ASendOnAFreshConnectionIsNeverSentTwice) {
  std::atomic<int> posts{0};
  LoopbackHttpServer server([&](const HttpExchange& x) {
    if (x.method == "GET") return HttpReply{200, "ok", "text/plain"};
    ++posts;
    HttpReply dropped;
    dropped.drop = true;
    return dropped;
  });
  struct Case {
    const char* name;
    bool fresh;
    bool send_once;
    const char* method;
    const char* body;
  };
  // The first case makes no promise and serves for comparison. The others ask for a single send in
  // either way, with and without a body, because send_once treats the two differently: a body may
  // go over a connection just used, a request without one takes a new connection.
  for (const Case& c : {Case{"pooled", false, false, "POST", "once"}, Case{"fresh", true, false, "POST", "once"},
                        Case{"once with a body", false, true, "POST", "once"},
                        Case{"once, a PATCH", false, true, "PATCH", "{}"},
                        Case{"once without a body", false, true, "POST", ""},
                        Case{"once, a DELETE", false, true, "DELETE", ""}}) {
    SCOPED_TRACE(c.name);
    posts = 0;
    // A first exchange leaves a connection in the pool.
    ASSERT_TRUE(send(get(server.url("/"))));
    HttpRequest post = get(server.url("/send"));
    post.method = c.method;
    post.body = c.body;
    post.fresh_connection = c.fresh;
    post.send_once = c.send_once;
    EXPECT_FALSE(send(post));
    // Only requests that asked for it are held to exactly one arrival. The pooled one may arrive
    // again when libcurl repeats it, which depends on how the closed connection is noticed, so its
    // count is printed and not judged.
    if (c.fresh || c.send_once)
      EXPECT_EQ(posts.load(), 1);
    else
      std::cout << "a pooled connection: the server got the send " << posts.load() << " times\n";
  }
}

// The counterpart of the case above, where the server does answer: send_once with a body must
// still use the pooled connection and deliver every byte.
TEST_P(HttpClientTest, ASendOnceWithABodyTakesAConnectionJustUsedAndArrivesWhole) {
  std::vector<std::string> bodies;
  std::mutex m;
  LoopbackHttpServer server([&](const HttpExchange& x) {
    std::lock_guard lock(m);
    bodies.push_back(x.method + " " + x.body);
    return HttpReply{200, "ok", "text/plain"};
  });
  const std::string big(300'000, 'b');  // more than one piece of libcurl's upload buffer
  // Opens the connection that the three sends share. send_once accepts a connection used within
  // the last second, so the sends have to follow each other without a long pause.
  ASSERT_TRUE(send(get(server.url("/"))));
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "{\"a\":1}"}, {"PUT", big}, {"PATCH", "x"}}) {
    HttpRequest post = get(server.url("/send"));
    post.method = method;
    post.body = body;
    post.send_once = true;
    auto answer = send(post);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200u);
  }
  // The GET and all three sends went over one connection. A second one would mean that send_once
  // gave up a connection it could have used.
  EXPECT_EQ(server.connections(), 1);
  std::lock_guard lock(m);
  EXPECT_EQ(bodies, (std::vector<std::string>{"GET ", "POST {\"a\":1}", "PUT " + big, "PATCH x"}));
}

TEST_P(HttpClientTest, FollowsRedirectsOnlyWhenAskedAndChecksEveryHop) {
  // A server of its own on another port, which makes it another origin. It echoes the
  // Authorization header, so a token that followed the redirect would appear in the body.
  LoopbackHttpServer other([](const HttpExchange& x) {
    return HttpReply{200, "other:" + x.header("authorization"), "text/plain"};
  });
  const std::string other_url = other.url("/landed");
  LoopbackHttpServer server([&](const HttpExchange& x) {
    HttpReply r;
    r.content_type = "text/plain";
    if (x.target == "/same") {
      r.status = 302;
      r.headers = {{"Location", "/here"}};
    } else if (x.target == "/away") {
      r.status = 307;
      r.headers = {{"Location", other_url}};
    } else if (x.target == "/outside") {
      r.status = 302;
      r.headers = {{"Location", "http://example.com/"}};
    } else if (x.target == "/loop") {
      r.status = 301;
      r.headers = {{"Location", "/loop"}};
    } else {
      r.body = "here:" + x.header("authorization") + ":" + x.method;
    }
    return r;
  });
  HttpRequest request = get(server.url("/same"));
  request.headers = {{"Authorization", "Bearer t"}};
  // With max_redirects still at 0 the 302 itself is the answer, its Location header included, and
  // /here isn't asked for.
  auto kept = send(request);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302u);
  EXPECT_EQ(kept->header("location"), "/here");

  // Stays at 3 for the rest of the case, as does the token; only the address changes from here on.
  request.max_redirects = 3;
  auto same = send(request);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->body, "here:Bearer t:GET");
  EXPECT_EQ(same->url, server.url("/here"));

  request.url = server.url("/away");
  auto away = send(request);
  ASSERT_TRUE(away) << away.error().message;
  // The 307 led to the other port, so the header was left out and nothing follows the colon.
  // Within one origin, above, it was kept.
  EXPECT_EQ(away->body, "other:") << "the token stays with its origin";

  // The first hop is allowed and its target isn't, so the error has to come from the check on the
  // redirect. The server still counts one request for it.
  request.url = server.url("/outside");
  auto outside = send(request);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, kHttpNotHttps);

  request.url = server.url("/loop");
  auto loop = send(request);
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->status, 301u) << "the answer after the last allowed redirect";
  // One for the redirect that wasn't followed, two for /same and /here, one each for /away and
  // /outside, and four for /loop: the first request and its three allowed redirects. The landing
  // at the other server is counted there.
  EXPECT_EQ(server.requests().size(), 1u + 2u + 1u + 1u + 4u);
}

TEST_P(HttpClientTest, TheSizeCapFailsOrCuts) {
  const std::string big(10'000, 'x');
  LoopbackHttpServer server([&](const HttpExchange& x) {
    HttpReply r{200, big, "text/plain"};
    // Without an announced length the client can't refuse the answer from its head and has to
    // count the bytes as they come. Both ways must end with the same text and the same cut.
    r.no_length = x.target == "/unannounced";
    return r;
  });
  for (const char* path : {"/announced", "/unannounced"}) {
    HttpRequest request = get(server.url(path));
    request.size_cap = 4096;
    auto failed = send(request);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().message, "the answer is larger than 4096 bytes") << path;

    request.over_cap = OverCap::Cut;
    auto cut = send(request);
    ASSERT_TRUE(cut) << path << ": " << cut.error().message;
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->body, big.substr(0, 4096));

    // A cap equal to the body's 10,000 bytes isn't exceeded. Cutting is still switched on here, so
    // a comparison that is off by one would mark the whole answer truncated.
    request.size_cap = 10'000;
    auto whole = send(request);
    ASSERT_TRUE(whole) << path;
    EXPECT_FALSE(whole->truncated);
    EXPECT_EQ(whole->body.size(), 10'000u);
  }
  // A cap of 0 lets no byte of a body through. The text gives this one in MiB, while the cap of
  // 4096 above is given in bytes.
  HttpRequest mib = get(server.url("/announced"));
  mib.size_cap = 0;
  EXPECT_EQ(send(mib).error().message, "the answer is larger than 0 MiB");
}

TEST_P(HttpClientTest, StreamsTheBodyAndReportsProgress) {
  // The letters run through the alphabet, so pieces that were lost, doubled or swapped would
  // change the text and not merely its length.
  std::string big;
  for (int i = 0; i < 300'000; ++i) big += static_cast<char>('a' + i % 26);
  LoopbackTlsServer server(ca, [&](const HttpExchange&) {
    HttpReply r{200, big, "application/octet-stream"};
    // 300,000 bytes go out as four pieces of 65,536 and a last one of 37,856, with a pause between
    // them, so the body arrives over time and progress is reported more than once.
    r.piece = 65536;
    r.pause = 5ms;
    return r;
  });
  trust_ca();
  std::string streamed;
  std::vector<std::uint64_t> progress;
  HttpRequest request = get(server.url("/file"));
  request.on_body = [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  };
  // The total must be the announced length on every call. The list needs no lock, as it is read
  // only after send() has returned.
  request.on_progress = [&](std::uint64_t received, std::uint64_t total) {
    progress.push_back(received);
    EXPECT_EQ(total, big.size());
  };
  auto answer = send(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(streamed, big);
  ASSERT_FALSE(progress.empty());
  // The last report has to cover the whole body: a caller that shows progress would otherwise stop
  // short of the end.
  EXPECT_EQ(progress.back(), big.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // The callback declines the first piece. That ends the transfer as Cancelled, the same kind of
  // error the cancel flag gives, and not as a network failure.
  request.on_body = [](std::string_view) { return false; };
  auto stopped = send(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
}

TEST_P(HttpClientTest, StreamsAsItArrivesWhenRedirectsMayFollowAndTheHeadCanSkipTheBody) {
  std::string big(1 << 20, 'z');
  LoopbackTlsServer server(ca, [&](const HttpExchange& x) {
    if (x.target == "/moved") return HttpReply{302, "", "text/plain", {{"Location", "/file"}}};
    if (x.target == "/missing") return HttpReply{404, "no such file", "text/plain"};
    HttpReply r{200, big, "application/octet-stream"};
    r.piece = 65536;
    r.pause = 2ms;
    return r;
  });
  trust_ca();
  // Both paths end at the same file. The second gets there through a 302, whose own head and body
  // must stay hidden from the callbacks.
  for (const char* path : {"/file", "/moved"}) {
    SCOPED_TRACE(path);
    int pieces = 0;
    std::size_t streamed = 0;
    std::vector<unsigned> heads;
    HttpRequest request = get(server.url(path));
    request.max_redirects = 5;
    // Records each head it is shown and accepts the body only for status 200, so a call for the
    // redirect would add a 302 to the list and break the comparison below.
    request.on_head = [&](const HttpResponse& head) {
      heads.push_back(head.status);
      return head.status == 200;
    };
    request.on_body = [&](std::string_view piece) {
      ++pieces;
      streamed += piece.size();
      return true;
    };
    auto answer = send(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(streamed, big.size());
    EXPECT_GT(pieces, 1);  // handed on as it came, not kept until the end
    EXPECT_EQ(heads, std::vector<unsigned>{200});
  }

  // The head declines the body of an error page: nothing is streamed, the status comes back.
  bool streamed = false;
  HttpRequest missing = get(server.url("/missing"));
  missing.max_redirects = 5;
  missing.on_head = [](const HttpResponse& head) { return head.status == 200; };
  // The assignment is also the return value: the callback would note the piece and ask for more.
  // It must not run at all, since on_head turns the 404 down first.
  missing.on_body = [&](std::string_view) { return streamed = true; };
  auto answer = send(missing);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404u);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_FALSE(streamed);
}

TEST_P(HttpClientTest, HttpsOnlyRefusesPlainLoopbackOnEveryHop) {
  LoopbackHttpServer plain([](const HttpExchange&) { return HttpReply{200, "plain"}; });
  // The first hop is proper https and leads to the plain loopback server, which is allowed without
  // https_only. The flag alone has to stop the second hop.
  LoopbackTlsServer server(ca, [&](const HttpExchange&) {
    return HttpReply{302, "", "text/plain", {{"Location", plain.url("/x")}}};
  });
  trust_ca();
  HttpRequest direct = get(plain.url("/x"));
  direct.https_only = true;
  EXPECT_EQ(send(direct).error().message, kHttpNotHttps);
  HttpRequest redirected = get(server.url("/go"));
  redirected.https_only = true;
  redirected.max_redirects = 5;
  EXPECT_EQ(send(redirected).error().message, kHttpNotHttps);
  // Neither the direct request nor the redirected one got as far as the plain server.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_P(HttpClientTest, TimeLimitsAndCancelStopAHungServer) {
  LoopbackHttpServer server([](const HttpExchange& x) {
    HttpReply r{200, std::string(2000, 'x'), "text/plain"};
    if (x.target == "/late") r.delay = 1500ms;
    // One byte every 400 ms makes 2000 bytes last over 13 minutes, so no request to this path can
    // end by itself while the case runs.
    if (x.target == "/trickle") {
      r.piece = 1;
      r.pause = 400ms;
    }
    return r;
  });
  HttpRequest late = get(server.url("/late"));
  // The limit is a fifth of the server's delay, so the timeout has to come while the client is
  // still waiting for the first byte.
  late.total_limit = 300ms;
  auto timed_out = send(late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(timed_out.error().message, kHttpTimedOut);

  HttpRequest slow = get(server.url("/trickle"));
  // About 2.5 bytes arrive each second and 100 are asked for. The transfer keeps moving, so it is
  // the speed limit that ends it and not a lack of data; it reports a Timeout as well.
  slow.low_speed = HttpRequest::LowSpeed{100, 1s};
  auto stalled = send(slow);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::Timeout);

  HttpRequest cancelled = get(server.url("/trickle"));
  cancelled.cancel = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own reference to the flag, which therefore lives as long as anyone may
  // set it.
  std::thread canceller([flag = cancelled.cancel] {
    std::this_thread::sleep_for(300ms);
    *flag = true;
  });
  auto stopped = send(cancelled);
  // Joined before the first assertion: a failed ASSERT returns from the function, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);

  // A waiter that gives up (as `||` with a timer does) stops the transfer too.
  auto raced = wait([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto r = co_await (client.send(get(server.url("/late"))) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  // ... at once, not when the answer ends: nothing more of its body arrives afterwards.
  auto pieces = std::make_shared<std::atomic<int>>(0);
  HttpRequest watched = get(server.url("/trickle"));
  watched.on_body = [pieces](std::string_view) {
    ++*pieces;
    return true;
  };
  auto given_up = wait([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 600ms);
    auto r = co_await (client.send(watched) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(given_up);
  const int arrived = pieces->load();
  // Three of the server's pauses: a transfer still running in the background would add about three
  // pieces.
  std::this_thread::sleep_for(1200ms);  // the server sends a byte every 400 ms
  EXPECT_EQ(pieces->load(), arrived);
}

// curl moves its one timer with every request; each limit must still be kept: one longer than
// the wait already set (left by a request that ended), and one shorter than a running request's.
TEST_P(HttpClientTest, EachRequestKeepsItsTimeLimitBesideOthers) {
  LoopbackHttpServer server([](const HttpExchange& x) {
    HttpReply r{200, "ok", "text/plain"};
    if (x.target == "/late") r.delay = 1500ms;
    return r;
  });
  HttpRequest quick = get(server.url("/quick"));
  quick.total_limit = 200ms;
  ASSERT_TRUE(send(quick));
  HttpRequest later = get(server.url("/late"));
  later.total_limit = 700ms;
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = send(later);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::Timeout);
  // The quick request left a limit of 200 ms behind. Ending this one on that wait would be far too
  // early; the 50 ms below its own limit of 700 allow for rounding in the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 650ms);

  // Two at once: the shorter limit ends its request first.
  std::mutex m;
  std::vector<std::string> ended;
  wait([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Room for two signals, so a request that ends before the receiver is ready doesn't lose its
    // own.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> both(executor, 2);
    // The long request starts first and the short one joins 50 ms later, ending at about 350 ms
    // while the long one runs on to 1200. Its timer therefore has to be pulled forward for the
    // newcomer and then set back for the one that remains.
    for (auto [name, limit] : {std::pair{"long", 1200ms}, std::pair{"short", 300ms}}) {
      asio::co_spawn(executor, [&, name, limit]() -> asio::awaitable<void> {
        HttpRequest r = get(server.url("/late"));
        r.total_limit = limit;
        auto answer = co_await client.send(std::move(r));
        {
          std::lock_guard lock(m);
          ended.push_back(answer ? std::string("answered") : name + std::string(" ") + answer.error().message);
        }
        // Sent after the entry is in the list, so once both signals have been received the list is
        // complete.
        both.try_send(boost::system::error_code{});
      }, asio::detached);
      asio::steady_timer gap(executor, 50ms);
      co_await gap.async_wait(asio::use_awaitable);
    }
    co_await both.async_receive(asio::use_awaitable);
    co_await both.async_receive(asio::use_awaitable);
  }());
  EXPECT_EQ(ended, (std::vector<std::string>{"short " + std::string(kHttpTimedOut),
                                             "long " + std::string(kHttpTimedOut)}));
}

// An answer resumes the caller on its own executor: a caller on a strand is back on that strand
// (and never on the client's), with a plain caller beside it.
TEST_P(HttpClientTest, TheAnswerResumesTheCallerOnItsOwnExecutor) {
  // The strand is made on the runtime's executor, and the strand half of the case is spawned there
  // on every road; only the plain half goes through wait() and so differs between them.
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{200, "ok", "text/plain"}; });
  auto strand = asio::make_strand(runtime.executor());
  for (bool on_strand : {true, false}) {
    // Asks twenty times in a row, since an answer resumed on the wrong executor might land on the
    // right thread by chance once. The lambda has a name and stays alive while its coroutine runs.
    auto task = [&]() -> asio::awaitable<bool> {
      bool every_time = true;
      for (int i = 0; i < 20; ++i) {
        auto answer = co_await client.send(get(server.url("/x")));
        every_time = every_time && answer && answer->body == "ok" &&
                     (!on_strand || strand.running_in_this_thread());
      }
      co_return every_time;
    };
    const bool kept = on_strand ? asio::co_spawn(strand, task(), asio::use_future).get()
                                : wait(task());
    EXPECT_TRUE(kept) << (on_strand ? "on a strand" : "on the runtime");
  }
}

// The certificate is made for the host name and the map sends that name to the server's port. The
// client must still use the name for TLS and in the Host header, so neither the loopback address
// nor the port shows in the echo.
TEST_P(HttpClientTest, MappedHostsReachLoopbackWithTheirOwnName) {
  LoopbackTlsServer server(ca, [](const HttpExchange& x) {
    return HttpReply{200, x.header("host"), "text/plain"};
  }, {"team.atlassian.example"});
  trust_ca({{"team.atlassian.example", server.port()}});
  auto answer = send(get("https://team.atlassian.example/rest/api/3/myself"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "team.atlassian.example");
  EXPECT_EQ(server.requests().at(0).target, "/rest/api/3/myself");
}

TEST_P(HttpClientTest, ManyRequestsAtOnceEachGetTheirOwnAnswer) {
  LoopbackTlsServer server(ca, [](const HttpExchange& x) {
    // Every answer begins with its own target, so a mix-up between requests shows. The big one
    // adds 4 MiB of dots and keeps its transfer busy while the small ones come and go.
    return HttpReply{200, x.target + std::string(x.target == "/big" ? 4 << 20 : 0, '.'), "text/plain"};
  });
  trust_ca();
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  wait([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(kRequests);
    // Room for one signal is enough: only the coroutine that brings the counter to 0 sends it.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> all(executor, 1);
    for (int i = 0; i < kRequests; ++i) {
      // co_spawn is given the lambda itself and not the awaitable it returns, so the captured
      // values live as long as the coroutine does.
      asio::co_spawn(executor, [&, i, left]() -> asio::awaitable<void> {
        const std::string path = i == 7 ? "/big" : "/n" + std::to_string(i);
        auto answer = co_await client.send(get(server.url(path)));
        // The length is checked as well because one path can begin another: "/n1" is also the
        // start of "/n10". For request 7 it is 4 + 4,194,304 bytes.
        if (answer && answer->body.starts_with(path) &&
            answer->body.size() == path.size() + (i == 7 ? (4u << 20) : 0u))
          ++good;
        // Counted down after the answer has been judged, so `good` is final when the signal
        // arrives.
        if (--*left == 0) all.try_send(boost::system::error_code{});
      }, asio::detached);
    }
    co_await all.async_receive(asio::use_awaitable);
  }());
  EXPECT_EQ(good.load(), kRequests);
}

}  // namespace
}  // namespace talvick::core

namespace talvick::core {
namespace {

TEST_P(HttpClientTest, KeepsItsConnectionsForTheNextRequest) {
  LoopbackTlsServer server(ca, [](const HttpExchange&) { return HttpReply{200, "{}"}; });
  trust_ca();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(get(server.url("/x"))));
  // All five went over the first connection, so only one TLS handshake was made.
  EXPECT_EQ(server.connections(), 1);
}

TEST_P(HttpClientTest, APeerCheckJudgesAPooledConnectionToo) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{200, "ok", "text/plain"}; });
  std::atomic<int> asked{0};
  // Counts its calls, which shows that the refusal came from the check and not from some other
  // failure.
  const auto refuse_all = [&](const sockaddr*, socklen_t) {
    ++asked;
    return false;
  };
  // Also checks what the check is given: an IPv4 address with the matching length, as the server
  // is reached at 127.0.0.1.
  const auto allow_all = [&](const sockaddr* address, socklen_t length) {
    ++asked;
    return address->sa_family == AF_INET && length == sizeof(sockaddr_in);
  };
  // A request without a check opens the connection; a checked request to the same address
  // would reuse it, and is refused before anything is sent.
  ASSERT_TRUE(send(get(server.url("/open"))));
  auto refused_request = get(server.url("/checked"));
  refused_request.allow_peer = refuse_all;
  auto refused = send(refused_request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().message, kHttpPeerRefused);
  // At least once, because the check may be asked both when an address is dialled and again before
  // the request is sent.
  EXPECT_GE(asked.load(), 1);
  // Only /open has arrived: the refused request wrote nothing, even with a connection ready for
  // it.
  ASSERT_EQ(server.requests().size(), 1u);
  // A check that allows the address lets the request through.
  auto allowed_request = get(server.url("/allowed"));
  allowed_request.allow_peer = allow_all;
  EXPECT_TRUE(send(allowed_request));
  EXPECT_EQ(server.requests().size(), 2u);
}

// On the caller's own loop a request needs no runtime worker, and the answer comes back on the
// calling thread.
TEST(HttpClientCallerThread, NeedsNoRuntimeWorker) {
  TestCa ca;
  Runtime runtime{2, 1};
  HttpClient client{runtime};
  LoopbackTlsServer server(ca, [](const HttpExchange&) { return HttpReply{200, "{}"}; });
  ScopedEndpoints scoped([&](Endpoints& e) { e.test.extra_ca_pem = ca.ca_pem(); });
  std::promise<void> let_go;
  std::shared_future<void> held = let_go.get_future().share();
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i)
    asio::post(runtime.io(), [&holding, held] {
      ++holding;
      held.wait();
    });
  // Waits up to about five seconds for both workers to be held. The request must not start
  // earlier, or a free worker could still help it.
  for (int i = 0; i < 5000 && holding < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(holding, 2);
  const auto caller = std::this_thread::get_id();
  bool here = false;
  auto answer = run_here([&]() -> asio::awaitable<Result<HttpResponse>> {
    HttpRequest request;
    request.url = server.url("/x");
    auto a = co_await client.send(std::move(request));
    // Taken right after the co_await, on whichever thread resumed the coroutine.
    here = std::this_thread::get_id() == caller;
    co_return a;
  }(), runtime.io());
  // The workers are let go only after run_here has returned, so the answer can't have needed them.
  let_go.set_value();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(here);
}

// Engine threads come and go (one per check): a check on a new thread takes the connection the
// one before it left, and checks at the same time each get a connection of their own.
TEST_P(HttpClientTest, AThreadAfterAnotherFindsItsConnection) {
  LoopbackTlsServer server(ca, [](const HttpExchange& x) {
    HttpReply r{200, "{}"};
    if (x.target == "/slow") r.delay = 100ms;
    return r;
  });
  trust_ca();
  for (int i = 0; i < 3; ++i) {
    // Each thread ends before the next begins, so six requests from three threads go over the same
    // connection, handed from one thread to the next.
    std::thread([&] {
      for (int j = 0; j < 2; ++j) EXPECT_TRUE(send(get(server.url("/x"))));
    }).join();
  }
  EXPECT_EQ(server.connections(), 1);
  std::vector<std::thread> together;
  // The delay of 100 ms makes the two overlap. One takes the connection left above and the other
  // has to open the second.
  for (int i = 0; i < 2; ++i) together.emplace_back([&] { EXPECT_TRUE(send(get(server.url("/slow")))); });
  for (auto& t : together) t.join();
  EXPECT_EQ(server.connections(), 2);
  // Afterwards both connections are kept, for the next two at once.
  together.clear();
  for (int i = 0; i < 2; ++i) together.emplace_back([&] { EXPECT_TRUE(send(get(server.url("/slow")))); });
  for (auto& t : together) t.join();
  EXPECT_EQ(server.connections(), 2);
}

// A client that goes while its handle waits in the pool (or is in use on a caller's loop) closes
// it: a later client starts over.
TEST_P(HttpClientTest, AClientGoneTakesItsConnectionsAlong) {
  LoopbackTlsServer server(ca, [](const HttpExchange&) { return HttpReply{200, "{}"}; });
  trust_ca();
  {
    HttpClient other(runtime);
    EXPECT_TRUE(wait(other.send(get(server.url("/x")))));
  }
  HttpClient next(runtime);
  EXPECT_TRUE(wait(next.send(get(server.url("/x")))));
  EXPECT_EQ(server.connections(), 2);
}

// Runs every TEST_P of the fixture once for each road, with the road as the end of the case's
// name. The cases written with TEST set up their own way of waiting and aren't repeated.
INSTANTIATE_TEST_SUITE_P(Roads, HttpClientTest,
                         ::testing::Values(Road::Runtime, Road::CallerThread, Road::SoloCallerThread),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           // There is no default branch, so a compiler that checks switches over
                           // enums can point out a road without a name.
                           switch (info.param) {
                             case Road::Runtime:
                               return std::string("Runtime");
                             case Road::CallerThread:
                               return std::string("CallerThread");
                             case Road::SoloCallerThread:
                               break;
                           }
                           return std::string("SoloCallerThread");
                         });

// A solo run's transfer, driven on the calling thread outside the loop, still ends at once when
// the loop is interrupted from another thread, or when the run's own limit (a timer racing it on
// the loop) comes: nothing more of its body arrives afterwards, and the thread's next run works.
TEST(HttpClientSoloRun, AnInterruptOrTheRunsLimitEndsATransferAtOnce) {
  Runtime runtime{2, 1};
  HttpClient client{runtime};
  // A body that takes 40 s to come a byte at a time, or an answer 30 s late.
  LoopbackHttpServer server([](const HttpExchange& x) {
    HttpReply r{200, x.target == "/trickle" ? std::string(200, 'x') : std::string("ok"), "text/plain"};
    // A byte every 200 ms keeps /trickle under way for the whole case, while /silent sends nothing
    // for 30 s. Between them a transfer is stopped both in the middle of a body and before any
    // answer.
    r.piece = x.target == "/trickle" ? 1 : 0;
    r.pause = 200ms;
    if (x.target == "/silent") r.delay = 30s;
    return r;
  });
  // Interrupt ends the run from another thread and leaves its task unfinished; Limit lets the
  // racing timer finish the task, so the run ends as Done.
  enum class Ending { Interrupt, Limit };
  const struct {
    Ending ending;
    const char* target;
  } cases[] = {{Ending::Interrupt, "/silent"}, {Ending::Interrupt, "/trickle"}, {Ending::Limit, "/silent"},
               {Ending::Limit, "/trickle"}};
  for (const auto& [ending, target] : cases) {
    SCOPED_TRACE(std::string(ending == Ending::Interrupt ? "interrupt " : "limit ") + target);
    CallerLoop& loop = CallerLoop::this_thread();
    auto pieces = std::make_shared<std::atomic<int>>(0);
    HttpRequest watched;
    watched.url = server.url(target);
    watched.on_body = [pieces](std::string_view) {
      ++*pieces;
      return true;
    };
    // The limit's timer races the request either way; only the limit's case names it to the run.
    const auto limit = std::chrono::steady_clock::now() + (ending == Ending::Limit ? 500ms : 1h);
    // Set by the completion handler when the task ends, and the flag that loop.run() waits for.
    bool done = false;
    bool limit_won = false;
    asio::co_spawn(
        loop.io(),
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          auto r = co_await (client.send(watched) || timer.async_wait(asio::use_awaitable));
          limit_won = r.index() == 1;
        },
        [&](std::exception_ptr) { done = true; });
    std::thread interrupter;
    if (ending == Ending::Interrupt) {
      // The stop function is taken on this thread, from its own loop, and then called on the other
      // one.
      interrupter = std::thread([stop = loop.interrupt()] {
        std::this_thread::sleep_for(500ms);
        stop();
      });
      loop.expect_solo({});
    } else {
      // The run has to know this deadline: while the thread drives the transfer itself it isn't in
      // the loop, where the timer would fire.
      loop.expect_solo({limit});
    }
    const auto started = std::chrono::steady_clock::now();
    const auto ended = loop.run(done);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before anything is asserted, for both the thread and the stop function it holds
    // belong to this round.
    if (interrupter.joinable()) interrupter.join();
    if (ending == Ending::Interrupt) {
      EXPECT_EQ(ended, CallerLoop::Ended::Interrupted);
    } else {
      EXPECT_EQ(ended, CallerLoop::Ended::Done);
      EXPECT_TRUE(limit_won);
    }
    // Far above the 500 ms either ending needs and far below the 30 or 40 s the server would take,
    // so a slow machine passes and a transfer that ran to its end doesn't.
    EXPECT_LT(took, 10s);
    // Bytes had come by then, which shows that the transfer was really under way when it was
    // stopped. With /silent none can have.
    if (std::string_view(target) == "/trickle") {
      EXPECT_GT(pieces->load(), 0);
    }
    const int arrived = pieces->load();
    // Longer than three of the server's pauses, so a transfer still alive would have added to the
    // count.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(pieces->load(), arrived);

    // A solo run again, on the same thread and the same loop, so nothing left from the run that
    // was cut short may hold it up.
    HttpRequest next;
    next.url = server.url("/next");
    loop.expect_solo({});
    auto answer = run_here(client.send(std::move(next)), runtime.io());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
  }
}

// Either way a caller thread waits (driving the handle itself in a solo run, or through its
// loop), a check on a new thread finds the connection the one before it left.
TEST(HttpClientSoloRun, ThreadsOfEitherKindShareTheirConnections) {
  TestCa ca;
  Runtime runtime{2, 1};
  HttpClient client{runtime};
  LoopbackTlsServer server(ca, [](const HttpExchange&) { return HttpReply{200, "{}"}; });
  ScopedEndpoints scoped([&](Endpoints& e) { e.test.extra_ca_pem = ca.ca_pem(); });
  // The order covers each kind of thread after each other: solo then loop, loop then solo, solo
  // twice and loop twice.
  for (bool solo : {true, false, true, true, false, false, true}) {
    std::thread([&] {
      HttpRequest request;
      request.url = server.url("/x");
      // Called on the new thread, since the loop that has to know about the solo run is that
      // thread's own.
      if (solo) CallerLoop::this_thread().expect_solo({});
      auto answer = run_here(client.send(std::move(request)), runtime.io());
      EXPECT_TRUE(answer && answer->body == "{}") << (solo ? "solo" : "through the loop");
    }).join();
  }
  // Seven threads used one connection, so each kind leaves it where the other looks for it.
  EXPECT_EQ(server.connections(), 1);
}

// The store connections verify against holds every certificate of the system's bundle (read from
// the hashed folder as a chain asks for each) and the test CA only while that is named.
TEST(HttpTrustStore, FindsEverySystemCertificateAndTheTestCaOnlyWhileNamed) {
  // Reads certificates until the text has no more; a text without any gives an empty list. The
  // caller owns what comes back and frees each one, as the end of the case does.
  const auto certificates_of = [](const std::string& pem) {
    std::vector<X509*> out;
    // The BIO reads from the string's memory without copying it, so the string must outlive the
    // reading.
    if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
      BIO_free(bio);
    }
    return out;
  };
  // Whether the store finds this very certificate by its subject, as a chain's issuer is found.
  const auto finds = [](X509_STORE* store, X509* cert) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, nullptr, nullptr);
    // Finding some certificate by the subject isn't enough, as another may carry the same name.
    // The lookup makes the store load what it has for that subject, and then the very certificate
    // is searched for in its list.
    bool found = false;
    if (X509_OBJECT* object = X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, X509_get_subject_name(cert))) {
      // Several certificates may share a subject: the store's own list has them all once read.
      STACK_OF(X509)* all = X509_STORE_get1_all_certs(store);
      for (int i = 0; all && i < sk_X509_num(all); ++i) found = found || X509_cmp(sk_X509_value(all, i), cert) == 0;
      // The list comes with references of its own, and so does the object found, so both are
      // released here while the store keeps its certificates.
      sk_X509_pop_free(all, X509_free);
      X509_OBJECT_free(object);
    }
    X509_STORE_CTX_free(ctx);
    return found;
  };

  std::string bundle_pem;
  // Asks libcurl for the path of the CA bundle it uses by default. When it names none or the file
  // can't be read, the text stays empty and the case checks the test CA alone.
  if (CURL* e = curl_easy_init()) {
    char* named = nullptr;
    curl_easy_getinfo(e, CURLINFO_CAINFO, &named);
    if (named) {
      std::ifstream in(named);
      bundle_pem.assign(std::istreambuf_iterator<char>(in), {});
    }
    curl_easy_cleanup(e);
  }
  TestCa ca;
  // A second CA, so the store can be asked for one test CA while a different one is named.
  TestCa other;
  const std::vector<X509*> system = certificates_of(bundle_pem);
  const std::vector<X509*> test_ca = certificates_of(ca.ca_pem());
  ASSERT_EQ(test_ca.size(), 1u);
  struct Case {
    std::string named;
    bool holds_test_ca;
  };
  // The first and last cases name the same CA. In between it must be gone, also while another is
  // named in its place, so a store kept from an earlier call can't pass on what was added to it
  // then.
  for (const Case& c : {Case{ca.ca_pem(), true}, Case{"", false}, Case{other.ca_pem(), false}, Case{ca.ca_pem(), true}}) {
    X509_STORE* store = http_trust_store(c.named);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(finds(store, test_ca.front()), c.holds_test_ca) << c.named.size();
    for (X509* cert : system) {
      // Used only in the failure's text; X509_NAME_oneline shortens a subject that doesn't fit.
      char name[256];
      X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
      EXPECT_TRUE(finds(store, cert)) << name;
    }
    // Each call gives the caller a reference to release. Nothing found in the store is used after
    // this, as finds() lets go of its own references before it returns.
    X509_STORE_free(store);
  }
  for (X509* cert : system) X509_free(cert);
  for (X509* cert : test_ca) X509_free(cert);
}

}  // namespace
}  // namespace talvick::core
