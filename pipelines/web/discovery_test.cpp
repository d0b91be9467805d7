/*
 * Runs discover_site end to end against an nginx server on loopback addresses, and checks
 * discovery_proposals alone on a run built by hand. The two nginx tests give separate addresses
 * separate behaviour, build a fetch state that counts some of those addresses as public, block on
 * the discovery and compare the returned record. They skip when nginx doesn't start, while the
 * proposals test needs no server.
 */
#include "pipelines/web/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/runtime.h"
#include "pipelines/web/cases.h"
#include "tests/support/test_endpoints.h"
#include "tests/support/web_peers.h"

namespace talvick::pipelines::web {
namespace {

// Discovery's public-only road on loopback: 127.0.0.2 counts as public here.
bool loopback_two_is_public(std::string_view ip) {
  return ip == "127.0.0.2" || ip == "127.0.0.3" || ip == "127.0.0.4" || is_public_address(ip);
}

// A fetch state whose public-only road reaches the test's loopback sites.
std::unique_ptr<WebFetchState> loopback_state(core::Runtime& runtime) {
  // The transport and the state get the same predicate, so both judge an address alike.
  auto state = std::make_unique<WebFetchState>(
      runtime.executor(), std::make_shared<HttpWebTransport>(runtime, &loopback_two_is_public),
      &loopback_two_is_public);
  state->host_interval = std::chrono::milliseconds(5);
  return state;
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// isn't replaced again: "a" to "aa" turns "aba" into "aabaa". The searched text must not be empty,
// as it would match at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

TEST(Discovery, TheNginxSiteAgainstItsGoldenRecord) {
  // The server on 127.0.0.1 is this computer's: discovery must not reach it.
  test::NginxServer nginx(R"(
    server { listen 127.0.0.1:@PORT@; return 200 "local"; }
    server {
      listen 127.0.0.2:@PORT@;
      root @ROOT@;
      index index.html;
      types { text/html html; application/rss+xml xml; application/json json; text/plain txt; }
      location = /.well-known/api-catalog { default_type application/linkset+json; }
    })");
  // Without overwrite_existing the copy would fail on a file that is already in the root.
  std::filesystem::copy(std::string(TALVICK_SOURCE_DIR) + "/pipelines/web/testdata/site", nginx.root(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  if (!nginx.start()) GTEST_SKIP() << "nginx didn't start: " << nginx.error_log();
  core::Runtime runtime{2, 1};
  auto state = loopback_state(runtime);
  const std::string base = "http://127.0.0.2:" + std::to_string(nginx.port());
  auto found = runtime.block_on(discover_site(base + "/", *state));
  ASSERT_TRUE(found) << found.error().message;
  const std::string got = replace_all(discovery_to_json(*found).dump(2), base, "@SITE@");
  const std::string golden_path = std::string(TALVICK_SOURCE_DIR) + "/pipelines/web/testdata/discovery.golden.json";
  // Only the variable's presence counts, so even an empty value rewrites the golden file with this
  // run's output.
  if (std::getenv("TALVICK_WRITE_GOLDEN")) test::write_text_file(golden_path, got + "\n");
  EXPECT_EQ(got + "\n", read_test_file("discovery.golden.json"));

  // An address on this computer is refused before any request.
  auto local = runtime.block_on(discover_site("http://127.0.0.1:" + std::to_string(nginx.port()) + "/", *state));
  // A refused address still gives a record; the refusal stands in its checks, not in the error.
  ASSERT_TRUE(local);
  EXPECT_EQ(local->robots, "robots.txt couldn't be read, so nothing is fetched");
  EXPECT_EQ(local->requests, 0u);
  // The record says why: the refusal, not a site that didn't answer.
  ASSERT_EQ(local->checks.size(), 1u);
  EXPECT_EQ(local->checks[0].url,
            "http://127.0.0.1:" + std::to_string(nginx.port()) + "/robots.txt");
  EXPECT_EQ(local->checks[0].outcome, "blocked");
  EXPECT_EQ(local->checks[0].note,
            "127.0.0.1 is on this computer or the local network, which discovery doesn't reach.");
  // So also for a name that leads to this computer, caught where it is dialled.
  {
    // The address shows a name, not a loopback number, so it can be refused only once the name is
    // resolved. The braces end the routing's lifetime before the next check.
    test::ScopedEndpoints routing([&](core::Endpoints& e) {
      e.test.loopback_ports["inside.example"] = static_cast<std::uint16_t>(nginx.port());
    });
    auto named = runtime.block_on(
        discover_site("http://inside.example:" + std::to_string(nginx.port()) + "/", *state));
    ASSERT_TRUE(named);
    ASSERT_EQ(named->checks.size(), 1u);
    EXPECT_EQ(named->checks[0].outcome, "blocked");
    EXPECT_EQ(
        named->checks[0].note,
        "inside.example is on this computer or the local network, which discovery doesn't reach.");
  }
  EXPECT_EQ(runtime.block_on(discover_site("ftp://x", *state)).error().message,
            "\"ftp://x\" isn't an http or https address.");
}

TEST(Discovery, RobotsTxtDecidesBeforeAnythingElse) {
  test::NginxServer nginx(R"(
    server { listen 127.0.0.1:@PORT@; return 200 "local"; }
    server { listen 127.0.0.3:@PORT@; location = /robots.txt { return 503; } }
    server { listen 127.0.0.4:@PORT@; location = /robots.txt { return 200 "User-agent: talvick\nDisallow: /\n"; } }
  )");
  if (!nginx.start()) GTEST_SKIP() << "nginx didn't start: " << nginx.error_log();
  core::Runtime runtime{2, 1};
  auto state = loopback_state(runtime);
  const std::string port = std::to_string(nginx.port());

  auto unreadable = runtime.block_on(discover_site("http://127.0.0.3:" + port + "/", *state));
  ASSERT_TRUE(unreadable);
  ASSERT_EQ(unreadable->checks.size(), 1u);
  EXPECT_EQ(unreadable->checks[0].url, "http://127.0.0.3:" + port + "/robots.txt");
  EXPECT_EQ(unreadable->checks[0].outcome, "failed");
  // The server did answer robots.txt with 503, so this count leaves out the robots.txt fetch.
  EXPECT_EQ(unreadable->requests, 0u);

  auto forbidden = runtime.block_on(discover_site("http://127.0.0.4:" + port + "/blog", *state));
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->robots, "rules found");
  EXPECT_EQ(forbidden->requests, 0u);
  // Forbidden addresses are recorded without being requested. The lower bound leaves room for more
  // probes, and it guards checks[0] below.
  ASSERT_GE(forbidden->checks.size(), 9u);
  for (const auto& c : forbidden->checks) EXPECT_EQ(c.outcome, "robots") << c.url;
  EXPECT_EQ(forbidden->checks[0].url, "http://127.0.0.4:" + port + "/blog");
}

TEST(Discovery, ProposalsFromFeedsAndOperations) {
  // With no feeds or specs in the run, the given address becomes the single watch proposal.
  DiscoveryRun run{{}, *core::parse_url("https://example.com/"), {}, {}, {}};
  EXPECT_EQ(discovery_proposals(run), 1u);
  EXPECT_EQ(run.record.proposals[0]["id"], "watch");
  EXPECT_EQ(run.record.proposals[0]["config"]["url"], "https://example.com/");

  run.record.feeds.push_back({"https://example.com/feed", "", 0, ""});
  auto spec = read_openapi(core::Json::parse(R"({
    "openapi": "3.0.0", "servers": [{"url": "https://api.example.com/v1/"}],
    "components": {"securitySchemes": {"a": {"type": "http", "scheme": "bearer"}, "b": {"type": "apiKey", "in": "header", "name": "X-Key"}}},
    "security": [{"a": [], "b": []}],
    "paths": {"/items/{id}": {
      "patch": {"parameters": [{"name": "id", "in": "path"}, {"name": "q", "in": "query", "required": true},
                               {"name": "X-T", "in": "header", "required": true}],
                "requestBody": {"content": {"application/vnd.api+json": {}}}},
      "head": {"security": [{"b": []}], "requestBody": {"content": {"multipart/form-data": {}}}},
      "get": {"security": [{}, {"a": []}], "summary": "One item", "deprecated": true}}}})"),
                           *core::parse_url("https://example.com/openapi.json"));
  run.record.specs.push_back({"https://example.com/openapi.json", *spec, false});
  auto local = read_openapi(core::Json::parse(R"({"openapi": "3.0.0", "servers": [{"url": "http://localhost:8080"}],
    "paths": {"/x": {"get": {}}}})"), *core::parse_url("https://example.com/local.json"));
  run.record.specs.push_back({"https://example.com/local.json", *local, false});
  // One feed and three operations make 4: the localhost description adds none, and the earlier
  // watch is gone because the proposals are replaced, not appended to.
  ASSERT_EQ(discovery_proposals(run), 4u);
  const auto& p = run.record.proposals;
  EXPECT_EQ(p[0]["label"], "New item in the feed");
  // Operations come out as get, head, patch, although the text above lists patch first.
  EXPECT_EQ(p[1]["id"], "op-0-0");
  EXPECT_EQ(p[1]["label"], "One item");
  EXPECT_TRUE(p[1]["deprecated"].get<bool>());
  // The empty entry in get's security list allows a call without credentials, so the bearer
  // alternative after it isn't asked for.
  EXPECT_TRUE(p[1]["credential"].is_null());
  EXPECT_FALSE(p[1]["unsupportedAuth"].get<bool>());
  EXPECT_EQ(p[2]["detail"], "HEAD /items/{id}");
  // The multipart body type isn't JSON, and the proposal falls back to text.
  EXPECT_EQ(p[2]["config"]["bodyKind"], "text");
  EXPECT_TRUE(p[2]["read"].get<bool>());
  // The operation's own security list overrides the document's, leaving just the X-Key header. The
  // origin drops the server's /v1/ path.
  EXPECT_EQ(p[2]["credential"], (core::OrderedJson{{"kind", "header"}, {"name", "X-Key"}, {"origin", "https://api.example.com"}}));
  // The server's trailing slash and the path's leading slash merge into one, and {id} becomes the
  // template form {{id}}.
  EXPECT_EQ(p[3]["config"]["url"], "https://api.example.com/v1/items/{{id}}");
  // Required query and header parameters are written with empty values to fill in.
  EXPECT_EQ(p[3]["config"]["query"], "q=");
  EXPECT_EQ(p[3]["config"]["headers"], "X-T: ");
  // The +json suffix of application/vnd.api+json is enough to count as JSON, and the body starts
  // as an empty object.
  EXPECT_EQ(p[3]["config"]["bodyKind"], "json");
  EXPECT_EQ(p[3]["config"]["body"], "{}");
  EXPECT_FALSE(p[3]["read"].get<bool>());
  // patch has no security list of its own, so the document's applies, whose single entry names a
  // and b together.
  EXPECT_TRUE(p[3]["unsupportedAuth"].get<bool>());  // both schemes needed at once
}

}  // namespace
}  // namespace talvick::pipelines::web
