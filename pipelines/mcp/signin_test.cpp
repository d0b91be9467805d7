// Sign-in server discovery, the address rules of remote servers and token renewal, against
// loopback servers that play the MCP server, its sign-in server and a token endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/runtime.h"
#include "pipelines/mcp/signin.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::mcp {
namespace {

using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpReply;

// The table fixes how a challenge is read. The scheme matches in any case, names come out in lower
// case, quoted values keep their spaces and lose their backslash escapes, and bare values lose the
// blanks around them. When a name repeats, the last value wins: "scope=a, scope=b" gives "b". A
// parameter without "=" or without a name empties the whole result, so "novalue, scope=a" yields
// no scope at all.
TEST(McpSignInText, BearerChallenges) {
  struct Case {
    std::string value;
    std::map<std::string, std::string> want;
  } cases[] = {
      {R"(Bearer realm="mcp", resource_metadata="https://a.example/.well-known/x", scope="files:read files:write")",
       {{"realm", "mcp"}, {"resource_metadata", "https://a.example/.well-known/x"}, {"scope", "files:read files:write"}}},
      {R"(bearer scope=tools)", {{"scope", "tools"}}},
      {R"(Bearer Error_Description="say \"no\"", SCOPE = a )", {{"error_description", "say \"no\""}, {"scope", "a"}}},
      {R"(Bearer scope=a, scope=b)", {{"scope", "b"}}},
      {R"(Bearer novalue, scope=a)", {}},
      {R"(Bearer =x)", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bearer_challenge(c.value), c.want) << c.value;
}

// Covers the text rules that discovery builds on: how two addresses are compared, where metadata
// is looked for, and which addresses are accepted. None of it needs a server.
TEST(McpSignInText, AddressesComparedAndChecked) {
  // Scheme and host become lower case, and the default port 443, the fragment and the closing
  // slash go. The path's own case is left alone, which matters where a resource path is compared
  // with the server's address.
  EXPECT_EQ(comparable_url("HTTPS://Api.Example.COM:443/mcp/#frag"), "https://api.example.com/mcp");
  // Text that doesn't parse still loses its closing slashes, here both of them.
  EXPECT_EQ(comparable_url("not an address//"), "not an address");
  auto mcp = core::parse_url("https://a.example:8443/mcp/").value();
  // The path goes behind the well-known name, not in front of it: "/mcp/" on port 8443 gives
  // ".../.well-known/oauth-protected-resource/mcp" first and the plain origin address second. The
  // port stays, and the closing slash of the path doesn't reach the result.
  EXPECT_EQ(well_known_urls(mcp, "oauth-protected-resource"),
            (std::vector<std::string>{"https://a.example:8443/.well-known/oauth-protected-resource/mcp",
                                      "https://a.example:8443/.well-known/oauth-protected-resource"}));
  // Without a path the two addresses would be the same, so the list has one entry and nothing is
  // asked for twice.
  EXPECT_EQ(well_known_urls(core::parse_url("https://a.example").value(), "x"),
            (std::vector<std::string>{"https://a.example/.well-known/x"}));

  // The sentence quotes the address as it was given. The "{}" is a marker that the loop below
  // swaps for the address of the case.
  const std::string unsafe = "The server pointed Talvick at “{}”, which isn't a safe https address.";
  struct Case {
    std::string url;
    bool local;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://a.example/mcp", false, ""},
      {"http://localhost:9/mcp", true, ""},
      {"http://127.0.0.1:9/mcp", true, ""},
      {"http://[::1]:9/mcp", true, ""},
      {"https://localhost/mcp", false, "https://localhost/mcp"},
      {"https://127.0.0.1/mcp", false, "https://127.0.0.1/mcp"},
      {"https://[::1]/mcp", false, "https://[::1]/mcp"},
      {"http://a.example/mcp", true, "http://a.example/mcp"},
      {"http://127.0.0.1:9/mcp", false, "http://127.0.0.1:9/mcp"},
      {"ftp://a.example/", true, "ftp://a.example/"},
      {"https://user:pw@a.example/", false, "https://user:pw@a.example/"},
  };
  // The `local` flag works in both directions. With it, plain http is accepted for the three
  // loopback spellings but still refused for a.example. Without it, loopback is refused even over
  // https. An address carrying a user name and password is refused although it is https to an
  // ordinary host.
  for (const auto& c : cases) {
    auto got = check_mcp_signin_url(c.url, c.local);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      std::string want = unsafe;
      want.replace(want.find("{}"), 2, c.error);
      EXPECT_EQ(got.error(), want);
    }
  }
  // Empty text fails earlier, at parsing, and so gets a different sentence from an address that
  // parses but breaks a rule. Discovery gives this same sentence when an endpoint is missing from
  // the metadata.
  EXPECT_EQ(check_mcp_signin_url("", true).error(), "“” isn't an address.");
}

// Turns an IP literal into the socket form that the address check takes. A colon selects IPv6,
// since IPv4 text can't contain one. The storage starts as zeros, so the port and the other fields
// stay 0. The text has to be a valid literal, because the result of the conversion isn't looked
// at.
sockaddr_storage address_of(const std::string& ip) {
  sockaddr_storage s{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
  }
  return s;
}

TEST(McpSignInText, PublicAddresses) {
  struct Case {
    std::string ip;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},        {"0.1.2.3", false},       {"10.0.0.1", false},
      {"100.64.0.1", false},    {"100.128.0.1", true},    {"127.0.0.1", false},
      {"169.254.1.1", false},   {"172.16.0.1", false},    {"172.32.0.1", true},
      {"192.0.0.8", false},     {"192.0.2.1", false},     {"192.168.1.10", false},
      {"198.18.0.1", false},    {"198.20.0.1", true},     {"198.51.100.7", false},
      {"203.0.113.9", false},   {"224.0.0.1", false},     {"240.0.0.1", false},
      {"255.255.255.255", false}, {"::", false},          {"::1", false},
      {"fe80::1", false},       {"fd00::1", false},       {"ff02::1", false},
      {"2001:db8::1", false},   {"2606:4700::1111", true}, {"::ffff:192.168.1.1", false},
      {"::ffff:8.8.8.8", true},
  };
  for (const auto& c : cases) {
    auto s = address_of(c.ip);
    // The length is that of the family's own structure, not of the larger sockaddr_storage that
    // holds it.
    const socklen_t len = s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_EQ(is_public_mcp_address(reinterpret_cast<sockaddr*>(&s), len), c.is_public) << c.ip;
  }
}

// Gives the network tests one runtime and one HTTP client, with helpers that block until a
// coroutine has finished, so that the test bodies stay sequential.
class McpHttpTest : public ::testing::Test {
 protected:
  // Declared before the client, which is built from it: members are made in this order and
  // destroyed in reverse, so the runtime outlives the fixture's hold on the client.
  core::Runtime rt_;
  std::shared_ptr<core::HttpClient> http_ = std::make_shared<core::HttpClient>(rt_);

  // Sends one request through the given client and waits for the answer. The client and the
  // request are parameters of the coroutine lambda, not captures, so they live in the coroutine's
  // own frame for as long as it runs.
  core::Result<core::HttpResponse> get(McpHttp client, std::string url) {
    core::HttpRequest request;
    request.url = std::move(url);
    return rt_.block_on([](McpHttp c, core::HttpRequest r) -> asio::awaitable<core::Result<core::HttpResponse>> {
      co_return co_await c.send(std::move(r));
    }(std::move(client), std::move(request)));
  }
};

// Compares the client for public addresses with the plain one: which hosts each may reach, what
// user agent the server sees, and how redirects and broken answers come back.
TEST_F(McpHttpTest, PublicOnlyRefusesThisComputerAndCarriesTheUserAgent) {
  test::LoopbackHttpServer local([](const HttpExchange&) { return HttpReply{.body = "{}"}; });
  auto refused = get(public_http_client(http_, true), local.url("/x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(
                "127.0.0.1 is on this computer or the local network, which discovery doesn't reach"),
            std::string::npos)
      << refused.error().message;
  // The refusal comes before any request is sent. An error alone wouldn't show that, since the
  // server could have been asked first.
  EXPECT_TRUE(local.requests().empty());

  // A loopback address that the test's endpoints table counts as public passes.
  test::ScopedEndpoints endpoints([](core::Endpoints& e) { e.test.public_addresses = {"127.0.0.2"}; });
  // Port 0 lets the system choose a free port, which is why the address below is put together from
  // `other.port()`. The endpoints override above stays in force until the test ends.
  test::LoopbackHttpServer other([](const HttpExchange&) { return HttpReply{.body = "{}"}; }, "127.0.0.2", 0);
  auto ok = get(public_http_client(http_, true), "http://127.0.0.2:" + std::to_string(other.port()) + "/x");
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("user-agent"), "Talvick/0.1.1");

  // The plain client sends no user agent of its own and follows no redirect.
  test::LoopbackHttpServer moved([](const HttpExchange&) {
    return HttpReply{.status = 302, .headers = {{"Location", "/elsewhere"}}};
  });
  // The 302 comes back to the caller as an ordinary answer. The request count of 1 below is what
  // shows that "/elsewhere" was never asked for.
  auto plain = get(plain_http_client(http_), moved.url("/x"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 302u);
  EXPECT_EQ(moved.requests().size(), 1u);
  EXPECT_NE(moved.requests()[0].header("user-agent"), "Talvick/0.1.1");

  // An answer the server cut off says so in plain words, on every road.
  test::LoopbackHttpServer cut([](const HttpExchange&) { return HttpReply{.body = "{\"issuer\":", .cut_short = true}; });
  EXPECT_EQ(get(plain_http_client(http_), cut.url("/x")).error().message, kServerClosedEarly);
  // Token requests go through a method of their own, so the cut-off answer is tried there too. The
  // same sentence comes back, with words in front that name the sign-in server.
  auto token = rt_.block_on([](McpHttp c, std::string url) -> asio::awaitable<core::TokenResult> {
    core::FormPairs form;
    form.emplace_back("grant_type", "refresh_token");
    co_return co_await c.token_request(std::move(url), std::move(form));
  }(plain_http_client(http_), cut.url("/token")));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "couldn't reach the sign-in server: " + std::string(kServerClosedEarly));
}

// A loopback MCP server and sign-in server in one; each test changes the documents it serves.
struct SignInSite {
  std::map<std::string, HttpReply> routes;  // by target
  // The answer to the POST on /mcp that opens discovery. The default is a 401 without a challenge,
  // which leaves discovery to the well-known addresses. Tests assign it without the mutex, so it
  // has to be set before discovery starts.
  HttpReply probe{.status = 401};
  // Guards `routes` and `probe` while the server's handler reads them. It isn't recursive: code
  // that already holds it must write to `routes` directly and not call `set`.
  std::mutex mutex;
  // The handler reads the members above through `this`. They are declared first so that they exist
  // before the server starts and are destroyed after it. Keep that order, and don't move a site
  // once it is built.
  test::LoopbackHttpServer server{[this](const HttpExchange& x) {
    std::lock_guard lock(mutex);
    // The method counts as well as the path: a GET of /mcp is looked up in `routes` like any other
    // target.
    if (x.method == "POST" && x.target == "/mcp") return probe;
    auto it = routes.find(x.target);
    // An address that no test has filled in answers 404, which discovery takes as "not here" and
    // moves on from.
    return it == routes.end() ? HttpReply{.status = 404, .body = "{}"} : it->second;
  }};
  // Has to follow `server`, whose port is known once it has been built.
  std::string origin = server.origin();
  // Serves a JSON document at a target and replaces what was there, so a test can change the site
  // between two discoveries.
  void set(const std::string& target, Json body) {
    std::lock_guard lock(mutex);
    routes[target] = HttpReply{.body = body.dump()};
  }
  // Complete sign-in server metadata that discovery accepts. The issuer is a parameter so that a
  // test can serve a document naming the wrong one, while the endpoints stay on this site. The
  // query in the authorization endpoint is there to check that it survives parsing.
  Json as_metadata(std::string issuer) const {
    return Json{{"issuer", issuer},
                {"authorization_endpoint", origin + "/authorize?tenant=1"},
                {"token_endpoint", origin + "/token"},
                {"registration_endpoint", origin + "/register"},
                {"code_challenge_methods_supported", {"S256"}}};
  }
  // The requests in the order they arrived, as "GET /path". Tests compare the end of this list to
  // prove the order of the search and where it stopped.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

class McpDiscoveryTest : public McpHttpTest {
 protected:
  Sentence<SignInTarget> discover(const std::string& url) {
    return rt_.block_on(discover_mcp_sign_in(http_, url));
  }
};

// Follows the whole road: the probe gets a 401, its challenge names the resource metadata at an
// unusual address, that document names the issuer, and the issuer's addresses are tried until one
// answers.
TEST_F(McpDiscoveryTest, FindsTheSignInServerThroughTheChallenge) {
  SignInSite site;
  const std::string prm = site.origin + "/meta/prm";
  site.probe = HttpReply{.status = 401,
                         .headers = {{"WWW-Authenticate", "Bearer realm=\"x\", resource_metadata=\"" + prm +
                                                              "\", scope=\"files:read files:write\""}}};
  site.set("/meta/prm", {{"resource", site.origin + "/MCP/"}, {"authorization_servers", {site.origin + "/tenant"}}});
  // The resource's path differs in case: not a prefix, so refused first.
  auto refused = discover(site.origin + "/mcp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The server's sign-in settings are for a different address; Talvick won't use them.");

  // The resource may be shorter than the server's address as long as it is a prefix of it; the
  // origin with "/" covers "/mcp". The target below still carries the full address of the server
  // as its resource.
  site.set("/meta/prm", {{"resource", site.origin + "/"}, {"authorization_servers", {site.origin + "/tenant"}}});
  // The document is placed at the last address of the search, so all five are asked. Its issuer
  // ends in a slash and the one named above doesn't, which still counts as equal.
  site.set("/tenant/.well-known/openid-configuration", site.as_metadata(site.origin + "/tenant/"));
  auto target = discover(site.origin + "/mcp");
  ASSERT_TRUE(target) << target.error();
  EXPECT_TRUE(target->local);
  EXPECT_EQ(target->resource, site.origin + "/mcp");
  EXPECT_EQ(target->scope, "files:read files:write");
  EXPECT_EQ(target->issuer, site.origin + "/tenant");
  EXPECT_EQ(target->token_endpoint, site.origin + "/token");
  EXPECT_EQ(target->authorization_endpoint.query, "tenant=1");
  // Five addresses for an issuer with a path, in order; the probe's headers as sent.
  auto seen = site.targets();
  // The list also holds the requests of the refused discovery above, so just the last five are
  // compared.
  std::vector<std::string> tail(seen.end() - 5, seen.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GET /.well-known/oauth-authorization-server/tenant",
                                            "GET /.well-known/oauth-authorization-server",
                                            "GET /.well-known/openid-configuration/tenant",
                                            "GET /.well-known/openid-configuration",
                                            "GET /tenant/.well-known/openid-configuration"}));
  auto probe = site.server.requests()[0];
  EXPECT_EQ(probe.header("mcp-protocol-version"), "2026-07-28");
  EXPECT_EQ(probe.header("mcp-method"), "server/discover");
  // Compared byte for byte. The protocol version appears both in the header and in the body, and
  // both must match kProbeVersion, so a new version means changing these lines too.
  EXPECT_EQ(probe.body,
            R"({"id":1,"jsonrpc":"2.0","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"Talvick","version":"0.1.1"},"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
}

TEST_F(McpDiscoveryTest, AnIssuerWithAPathIsNotStoppedByTheHostsOwnMetadata) {
  // The host's own sign-in server answers at its origin; the tenant's only at the OpenID address
  // with its path inserted, as OpenID providers with tenants do.
  SignInSite site;
  // This document has no "resource" member, and discovery accepts that; the comparison with the
  // server's address applies when one is given.
  site.set("/.well-known/oauth-protected-resource/mcp", {{"authorization_servers", {site.origin + "/tenant1"}}});
  // A decoy: it answers properly but names the host as issuer, not the tenant. At an address
  // without the tenant's path this is passed over instead of ending the search.
  site.set("/.well-known/oauth-authorization-server", site.as_metadata(site.origin));
  site.set("/.well-known/openid-configuration/tenant1", site.as_metadata(site.origin + "/tenant1"));
  auto target = discover(site.origin + "/mcp");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->issuer, site.origin + "/tenant1");
  auto seen = site.targets();
  // Three requests, not five: the search stops at the first document whose issuer matches.
  std::vector<std::string> tail(seen.end() - 3, seen.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GET /.well-known/oauth-authorization-server/tenant1",
                                            "GET /.well-known/oauth-authorization-server",
                                            "GET /.well-known/openid-configuration/tenant1"}));

  // Nowhere else: the host's answer is named as the last thing tried that wasn't right.
  SignInSite other;
  other.set("/.well-known/oauth-protected-resource/mcp", {{"authorization_servers", {other.origin + "/tenant1"}}});
  other.set("/.well-known/openid-configuration", other.as_metadata(other.origin));
  auto refused = discover(other.origin + "/mcp");
  ASSERT_FALSE(refused);
  // The decoy sits at the fourth address here and is passed over. The fifth answers 404, and that
  // last failure is the one the sentence names.
  EXPECT_EQ(refused.error(), "Talvick couldn't read the sign-in server's settings (" + other.origin +
                                 "/tenant1/.well-known/openid-configuration answered HTTP 404).");
  // The issuer's own address naming another issuer still ends the search.
  other.set("/.well-known/oauth-authorization-server/tenant1", other.as_metadata(other.origin));
  // The address with the tenant's path belongs to this issuer, so a wrong name there is final,
  // unlike the same document at the origin.
  EXPECT_EQ(discover(other.origin + "/mcp").error(),
            other.origin + "/.well-known/oauth-authorization-server/tenant1 names a different issuer; Talvick won't use it.");
}

TEST_F(McpDiscoveryTest, SignInSettingsOnTheLocalNetworkAreNamedWithTheReason) {
  // The MCP server counts as on the web (127.0.0.2 stands for a public address); its challenge
  // points at settings on a host that is this computer.
  test::TestCa ca;
  test::LoopbackTlsServer local(ca, [](const HttpExchange&) { return HttpReply{.body = "{}"}; }, {"local.example"});
  // Empty until both servers have their ports. The handler below captures it by reference and
  // reads it when the probe arrives, so the value set later is the one sent. It is declared before
  // `mcp` so that it outlives the handler.
  std::string prm;
  test::LoopbackTlsServer mcp(test::LoopbackTlsServer::OnAddress{"127.0.0.2"}, ca, [&](const HttpExchange&) {
    return HttpReply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer resource_metadata=\"" + prm + "\""}}};
  });
  test::ScopedEndpoints endpoints([&](core::Endpoints& e) {
    e.test.extra_ca_pem = ca.ca_pem();
    e.test.public_addresses = {"127.0.0.2"};
    e.test.loopback_ports["local.example"] = local.port();
  });
  prm = "https://local.example:" + std::to_string(local.port()) + "/prm";
  auto refused = discover("https://127.0.0.2:" + std::to_string(mcp.port()) + "/mcp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Talvick won't read the server's sign-in settings at " + prm +
                                 ": local.example is on this computer or the local network, which discovery "
                                 "doesn't reach.");
  EXPECT_TRUE(local.requests().empty());
  // One request, the probe. When the settings address from the challenge is refused, discovery
  // ends and doesn't go on to the well-known addresses of the MCP server.
  EXPECT_EQ(mcp.requests().size(), 1u);
}

// The order of choice: without a secret the answer is "none", whatever the metadata offers. With
// one, the registered method wins if it is one of the three known here, "none" included. An
// unknown method such as "private_key_jwt" falls through to the metadata, where Basic is preferred
// even when listed second, and Basic is also the answer when nothing is said.
TEST(McpSignInText, TokenEndpointProofOfTheClient) {
  struct Case {
    std::string name, secret;
    Json registration;  // null: none
    Json methods;       // token_endpoint_auth_methods_supported; null: absent
    std::string want;
  } cases[] = {
      {"a public client", "", Json(), Json{"client_secret_basic"}, "none"},
      {"as registered", "s", Json{{"token_endpoint_auth_method", "client_secret_post"}}, Json(), "client_secret_post"},
      {"registered public", "s", Json{{"token_endpoint_auth_method", "none"}}, Json(), "none"},
      {"a method Talvick doesn't speak", "s", Json{{"token_endpoint_auth_method", "private_key_jwt"}},
       Json{"client_secret_post"}, "client_secret_post"},
      {"metadata with both", "s", Json::object(), Json{"client_secret_post", "client_secret_basic"}, "client_secret_basic"},
      {"no metadata: OAuth's default", "s", Json(), Json(), "client_secret_basic"},
  };
  for (const auto& c : cases) {
    Json metadata = Json::object();
    if (!c.methods.is_null()) metadata["token_endpoint_auth_methods_supported"] = c.methods;
    // A null registration in the table becomes a null pointer, the form in which the function is
    // told that there was no registration answer.
    EXPECT_EQ(token_auth_method(c.secret, c.registration.is_null() ? nullptr : &c.registration, metadata), c.want)
        << c.name;
  }
  core::FormPairs form;
  // The id and the secret are percent-encoded separately before they are joined. "id:1" becomes
  // "id%3A1", so the colon left in "id%3A1:s%26t" can be nothing but the separator.
  EXPECT_EQ(add_client_auth({"id:1", "s&t", "client_secret_basic"}, form),
            (core::HttpHeaders{{"Authorization", "Basic " + core::base64_encode("id%3A1:s%26t")}}));
  EXPECT_TRUE(form.empty());
  EXPECT_TRUE(add_client_auth({"id", "s", "client_secret_post"}, form).empty());
  // The Basic call left this same form empty, so what it holds now came from the second call: the
  // secret alone. The client id isn't added here, so the caller has to put it in the form.
  EXPECT_EQ(form, (core::FormPairs{{"client_secret", "s"}}));
}

// Each case sets up a fresh site, runs discovery against its /mcp and expects either success or
// one exact sentence.
TEST_F(McpDiscoveryTest, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(SignInSite&)> setup;
    std::string error;  // empty: discovery succeeds
    // Looks at the target after a success; cases that need no more than success leave it out.
    std::function<void(SignInSite&, const SignInTarget&)> check = {};
  };
  // A site on which discovery succeeds through the well-known addresses. The 7 among the scopes
  // checks that entries which aren't strings are skipped: the scope becomes "a b".
  auto standard = [](SignInSite& s) {
    s.set("/.well-known/oauth-protected-resource/mcp",
          {{"authorization_servers", {s.origin}}, {"scopes_supported", {"a", 7, "b"}}});
    s.set("/.well-known/oauth-authorization-server", s.as_metadata(s.origin));
  };
  std::vector<Case> cases = {
      {"a 200 probe and no metadata",
       [](SignInSite& s) { s.probe = HttpReply{.status = 200}; },
       "This server didn't ask for a sign-in. If it needs a key, add it as a token instead."},
      {"a 401 without metadata",
       [](SignInSite&) {},
       "The server asked for a sign-in but didn't say where. Add a token instead."},
      {"a non-ASCII challenge is dropped; the well-known addresses still serve",
       [&](SignInSite& s) {
         // The two bytes after "caf" are outside ASCII, and that drops the challenge as a whole.
         // Its scope is lost with it, so the scopes of the resource metadata are used.
         s.probe = HttpReply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer scope=\"caf\xc3\xa9\""}}};
         standard(s);
       },
       "", [](SignInSite&, const SignInTarget& t) { EXPECT_EQ(t.scope, "a b"); }},
      {"a challenge with only a scope",
       [&](SignInSite& s) {
         // The scope of a challenge goes before the "a b" that the resource metadata offers.
         s.probe = HttpReply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer scope=\"only\""}}};
         standard(s);
       },
       "", [](SignInSite&, const SignInTarget& t) { EXPECT_EQ(t.scope, "only"); }},
      {"no sign-in server named",
       [](SignInSite& s) { s.set("/.well-known/oauth-protected-resource", {{"authorization_servers", {1}}}); },
       "The server didn't name its sign-in server."},
      {"an issuer on http at another host",
       [](SignInSite& s) {
         // The MCP server of this case is on loopback, where http is allowed. That allowance
         // doesn't stretch to an issuer on another host.
         s.set("/.well-known/oauth-protected-resource", {{"authorization_servers", {"http://a.example/"}}});
       },
       "The server pointed Talvick at “http://a.example/”, which isn't a safe https address."},
      {"no sign-in server metadata",
       [](SignInSite& s) { s.set("/.well-known/oauth-protected-resource", {{"authorization_servers", {s.origin}}}); },
       "Talvick couldn't read the sign-in server's settings (ORIGIN/.well-known/openid-configuration answered HTTP 404)."},
      {"metadata of another issuer",
       [](SignInSite& s) {
         s.set("/.well-known/oauth-protected-resource", {{"authorization_servers", {s.origin}}});
         s.set("/.well-known/oauth-authorization-server", s.as_metadata(s.origin + "/other"));
         // A correct document at the next address, there to prove that it isn't used. This issuer
         // has no path, so the address at the origin is its own and a wrong name there ends the
         // search.
         s.set("/.well-known/openid-configuration", s.as_metadata(s.origin));
       },
       "ORIGIN/.well-known/oauth-authorization-server names a different issuer; Talvick won't use it."},
      {"an issuer that differs only by a trailing slash",
       [](SignInSite& s) {
         s.set("/.well-known/oauth-protected-resource", {{"authorization_servers", {s.origin + "/"}}});
         s.set("/.well-known/oauth-authorization-server", s.as_metadata(s.origin));
       },
       ""},
      {"metadata too big moves on to the next address",
       [](SignInSite& s) {
         s.set("/.well-known/oauth-protected-resource", {{"authorization_servers", {s.origin}}});
         // Takes the lock itself and writes to `routes` directly, because `set` would lock the
         // same mutex again.
         std::lock_guard lock(s.mutex);
         // 262,143 letters and two quotes make 262,145 bytes, one more than kMetadataCap. It is
         // valid JSON, so size is the sole reason to pass it over.
         s.routes["/.well-known/oauth-authorization-server"] =
             HttpReply{.body = "\"" + std::string(262'143, 'x') + "\""};
         s.routes["/.well-known/openid-configuration"] = HttpReply{.body = s.as_metadata(s.origin).dump()};
       },
       ""},
      {"no S256",
       [](SignInSite& s) {
         s.set("/.well-known/oauth-protected-resource", {{"authorization_servers", {s.origin}}});
         Json m = s.as_metadata(s.origin);
         // Metadata that says nothing about challenge methods counts as not supporting S256;
         // discovery doesn't assume it.
         m.erase("code_challenge_methods_supported");
         s.set("/.well-known/oauth-authorization-server", m);
       },
       "The sign-in server doesn't support PKCE (S256), which MCP requires."},
      {"an endpoint missing",
       [](SignInSite& s) {
         s.set("/.well-known/oauth-protected-resource", {{"authorization_servers", {s.origin}}});
         Json m = s.as_metadata(s.origin);
         // A missing endpoint is checked as empty text, which is why the sentence quotes nothing
         // between its marks.
         m.erase("token_endpoint");
         s.set("/.well-known/oauth-authorization-server", m);
       },
       "“” isn't an address."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInSite site;
    c.setup(site);
    auto got = discover(site.origin + "/mcp");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      if (c.check) c.check(site, *got);
    } else {
      ASSERT_FALSE(got);
      std::string want = c.error;
      // The site's port is known only at run time, so the table writes ORIGIN. One replacement is
      // enough, as no sentence holds it twice.
      if (auto at = want.find("ORIGIN"); at != std::string::npos) want.replace(at, 6, site.origin);
      EXPECT_EQ(got.error(), want);
    }
  }
  // The address the user typed goes through the same check as the ones a server names.
  auto plain = discover("http://a.example/mcp");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "The server pointed Talvick at “http://a.example/mcp”, which isn't a safe https address.");
}

// Runs `mcp_oauth_token` against a real manager with secrets in memory and a fixed clock, so a
// token's end can be placed to the millisecond.
class McpRenewalTest : public McpHttpTest {
 protected:
  void SetUp() override {
    store_ = store::make_shared_store(store::PipelinesStore::open(
        store::open_pipelines_database(dir_.db_file()).value(), std::nullopt));
    manager_ = std::make_shared<McpManager>(rt_.executor(), store_, secrets_);
    manager_->set_clock([] { return kNow; });
  }
  // Closing is a coroutine, so it has to run here, while the runtime and the manager still exist.
  void TearDown() override { rt_.block_on(manager_->close_all()); }
  // Stores a sign-in for "s1" as a public client: no secret, and the method stays "none".
  // `expires` is a point in time in milliseconds, not a duration.
  void store_sign_in(std::string token_endpoint, std::uint64_t expires, std::optional<std::string> refresh) {
    StoredSignIn s{"https://as.example", std::move(token_endpoint), "client-1", "https://mcp.example/mcp",
                   core::OAuthCredential{"client-1", "old-access", std::move(refresh), expires, "", {}, {}}};
    ASSERT_TRUE(secrets_->set(oauth_entry("s1"), stored_sign_in_text(s)));
  }
  McpResult<std::string> token() { return rt_.block_on(mcp_oauth_token(*manager_, server_)); }
  // Gives nothing when the keychain can't be read, when there is no entry and when the entry
  // doesn't parse.
  std::optional<StoredSignIn> stored() {
    auto v = secrets_->get(oauth_entry("s1"));
    return v && *v ? parse_stored_sign_in(**v) : std::nullopt;
  }

  static constexpr std::uint64_t kNow = 1'800'000'000'000;
  // The order of these members matters: in reverse, the manager goes first, then the secrets and
  // the store, and the directory that holds the database file last.
  store::testing::TempDir dir_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<platform::fake::MemorySecretStore> secrets_ = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<McpManager> manager_;
  // The id has to match the "s1" of the keychain entry, and "Files" is the name that the expected
  // sentences quote.
  Server server_{"s1", "Files", RemoteTransport{"https://mcp.example/mcp", AuthOAuth{"client-1"}}, {}, 1, 1};
};

TEST_F(McpRenewalTest, RenewsWithinAMinuteOfTheEnd) {
  // Chooses what the token endpoint answers. It is atomic because the handler reads it while the
  // test changes it between calls.
  std::atomic<int> answer_kind{0};
  test::LoopbackHttpServer endpoint([&](const HttpExchange&) {
    switch (answer_kind.load()) {
      case 0: return HttpReply{.body = R"({"access_token":"new-access","token_type":"bearer","expires_in":600})"};
      case 1: return HttpReply{.status = 400, .body = R"({"error":"invalid_grant"})"};
      default: return HttpReply{.status = 400, .body = R"({"error":"temporarily_unavailable"})"};
    }
  });

  EXPECT_EQ(token().error().message, "Files wants you to sign in. Open Accounts → MCP servers.");
  // An entry that is there but has an empty credential is treated like no entry. Neither case
  // leaves a last error on the manager.
  ASSERT_TRUE(secrets_->set(oauth_entry("s1"), R"({"issuer":"x","tokenEndpoint":"y","clientId":"z","credential":{}})"));
  EXPECT_EQ(token().error().message, "Files wants you to sign in. Open Accounts → MCP servers.");
  EXPECT_TRUE(manager_->last_errors().empty());

  // 60,001 ms are left, one more than kRenewMarginMs, so the stored token is returned and the
  // endpoint hears nothing.
  store_sign_in(endpoint.url("/token"), kNow + 60'001, "refresh-1");
  EXPECT_EQ(token().value(), "old-access");
  EXPECT_EQ(token().value(), "old-access");
  EXPECT_TRUE(endpoint.requests().empty());

  // At exactly 60,000 ms the token is renewed: the margin itself counts as too close.
  store_sign_in(endpoint.url("/token"), kNow + 60'000, "refresh-1");
  EXPECT_EQ(token().value(), "new-access");
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(endpoint.requests()[0].body,
            "grant_type=refresh_token&refresh_token=refresh-1&client_id=client-1&resource=https%3A%2F%2Fmcp."
            "example%2Fmcp");
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->credential.refresh_token, "refresh-1");  // the answer gave none
  // "expires_in" is in seconds: 600 becomes 600,000 ms on top of the fixed clock.
  EXPECT_EQ(stored()->credential.expires_at_ms, kNow + 600'000);

  // A client with a secret proves itself as it signed in: Basic, or the secret in the form.
  for (const std::string method : {"client_secret_basic", "client_secret_post"}) {
    // The token ends at kNow, which forces a renewal in each round, now with a secret and the
    // method under test.
    StoredSignIn s{"https://as.example", endpoint.url("/token"), "client-1", "https://mcp.example/mcp",
                   core::OAuthCredential{"client-1", "old-access", "refresh-1", kNow, "", {}, {}}, "s3cret", method};
    ASSERT_TRUE(secrets_->set(oauth_entry("s1"), stored_sign_in_text(s)));
    // Checks that the method survives being written to text and parsed again, since a renewal has
    // nothing else to learn it from.
    ASSERT_EQ(stored()->auth_method, method);
    EXPECT_EQ(token().value(), "new-access");
    const auto sent = endpoint.requests().back();
    if (method == "client_secret_basic") {
      EXPECT_EQ(sent.header("authorization"), "Basic " + core::base64_encode("client-1:s3cret"));
      EXPECT_EQ(sent.body.find("s3cret"), std::string::npos);
    } else {
      EXPECT_EQ(sent.header("authorization"), "");
      EXPECT_TRUE(sent.body.ends_with("&client_secret=s3cret")) << sent.body;
    }
    // A renewal writes the entry again. If the secret were dropped there, the next renewal
    // couldn't prove the client.
    EXPECT_EQ(stored()->client_secret, "s3cret");  // kept through the renewal
  }

  // The token has ended and there is no refresh token, so the sign-in is over without asking the
  // endpoint. The count of 3 below is the earlier renewals: one as a public client and two with a
  // secret.
  store_sign_in(endpoint.url("/token"), kNow, std::nullopt);
  EXPECT_EQ(token().error().message, "Files's sign-in ended. Sign in again in Accounts.");
  EXPECT_EQ(manager_->last_errors()["s1"], (McpLastError{"Files's sign-in ended.", true}));
  EXPECT_EQ(endpoint.requests().size(), 3u);

  // Cleared so that the empty list further down proves that a passing failure records nothing.
  manager_->set_last_error("s1", std::nullopt);
  answer_kind = 2;
  store_sign_in(endpoint.url("/token"), kNow, "refresh-1");
  auto later = token();
  ASSERT_FALSE(later);
  // An error other than "invalid_grant" may pass, so it is marked for another try and the stored
  // sign-in stays.
  EXPECT_TRUE(later.error().retryable);
  EXPECT_TRUE(later.error().message.starts_with("Couldn't refresh Files's sign-in: ")) << later.error().message;
  EXPECT_TRUE(stored());
  EXPECT_TRUE(manager_->last_errors().empty());

  // "invalid_grant" means that the refresh token itself is refused. The entry is deleted and the
  // last error asks for a new sign-in.
  answer_kind = 1;
  EXPECT_EQ(token().error().message, "Files's sign-in ended. Sign in again in Accounts.");
  EXPECT_FALSE(stored());
  EXPECT_TRUE(manager_->last_errors()["s1"].needs_sign_in);
  // With the entry gone, the next call no longer says that the sign-in ended but answers as for a
  // server that was never signed in to.
  EXPECT_EQ(token().error().message, "Files wants you to sign in. Open Accounts → MCP servers.");
}

}  // namespace
}  // namespace talvick::pipelines::mcp
