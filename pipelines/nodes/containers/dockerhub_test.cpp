// Docker Hub's source: repositories as users type them and tag objects, from
// testdata/dockerhub_cases.json; the listing against a Docker Hub of ours on loopback TLS
// through the real web fetch (one page, exact tags, refusals explained, slow-down waits).
#include "pipelines/nodes/containers/dockerhub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/runtime.h"
#include "pipelines/engine/host.h"
#include "pipelines/web/fetch.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::containers {
namespace {

namespace pw = pipelines::web;

// Reads one named group of the shared case file. If the file can't be parsed, the failure is
// recorded here and an empty array is returned, so the calling loop ends without running a case.
Json cases(const char* group) {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/pipelines/nodes/containers/testdata/dockerhub_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto all = core::parse_json(text.str());
  EXPECT_TRUE(all);
  return all ? all->at(group) : Json::array();
}

TEST(DockerHubCases, Repositories) {
  for (const auto& c : cases("repositories")) {
    const std::string input = c[0];
    const std::string expect = c[1];
    auto parsed = parse_dockerhub_repository(input);
    // A leading "!" marks input that must be refused, and the rest is the exact sentence expected.
    // Without it, the text is the expected "namespace/name".
    if (expect.starts_with("!")) {
      ASSERT_FALSE(parsed) << input;
      EXPECT_EQ(parsed.error(), expect.substr(1)) << input;
    } else {
      ASSERT_TRUE(parsed) << input << ": " << parsed.error();
      EXPECT_EQ(*parsed, expect) << input;
    }
  }
}

TEST(DockerHubCases, TagObjects) {
  for (const auto& c : cases("tags")) {
    // Every case in the file uses an official image, so its links and pull names have the short
    // form. The user namespace form is checked after the loop.
    auto entry = dockerhub_image_from_tag("library/nginx", c[0]);
    // A null expectation means the tag object must give no entry at all.
    if (c[1].is_null()) {
      EXPECT_FALSE(entry) << c[0];
      continue;
    }
    ASSERT_TRUE(entry) << c[0];
    const Json& e = c[1];
    EXPECT_EQ(entry->first, e["tag"].get<std::string>());
    EXPECT_EQ(entry->second.digest, e["digest"].get<std::string>());
    // In the case file null stands for an unset size, which must stay distinct from a size of 0.
    // The push time below works the same way.
    EXPECT_EQ(entry->second.size, e["size"].is_null() ? std::nullopt : std::optional<std::uint64_t>(e["size"].get<std::uint64_t>()));
    EXPECT_EQ(entry->second.pushed_at,
              e["pushed_at"].is_null() ? std::nullopt : std::optional<std::string>(e["pushed_at"].get<std::string>()));
    EXPECT_EQ(entry->second.platforms, e["platforms"].get<std::vector<std::string>>());
    EXPECT_EQ(entry->second.link, e["link"].get<std::string>());
    EXPECT_EQ(entry->second.pull_name, e["pull_name"].get<std::string>());
  }
  // A tag with only a name and a digest is enough for an entry, and outside "library/" the link
  // uses "/r/" and the pull name keeps its namespace.
  auto user = dockerhub_image_from_tag("acme/api", Json{{"name", "v1"}, {"digest", "sha256:1"}});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->second.link, "https://hub.docker.com/r/acme/api/tags?name=v1");
  EXPECT_EQ(user->second.pull_name, "acme/api");
}

// Gives a TestHost whose web requests run through the real fetch code and block until it finishes.
// runtime_ is declared before state_, which is built from it, and is therefore destroyed after it.
// TearDown shuts the runtime down while the other members still exist.
class DockerHubFake : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->on_web_request = [this](engine::WebRequest r) { return runtime_.block_on(pw::web_fetch(std::move(r), *state_)); };
  }
  void TearDown() override { runtime_.shutdown(); }
  core::Runtime runtime_{2, 1};
  std::shared_ptr<pw::WebFetchState> state_ = std::make_shared<pw::WebFetchState>(
      runtime_.executor(),
      std::make_shared<pw::HttpWebTransport>(runtime_, static_cast<pw::PublicTest>(&pw::is_public_address)));
  std::shared_ptr<engine::TestHost> host_ = std::make_shared<engine::TestHost>();
  test::TestCa ca_;
};

// The fake server chooses its reply by path alone, so each part of the test picks a behaviour
// through the repository name: nginx succeeds, private refuses, busy slows down, and anything else
// is not found.
TEST_F(DockerHubFake, ListsOnePageAsksExactTagsAndExplainsRefusals) {
  // Guards seen, which the server's handler writes and the test body reads.
  std::mutex m;
  std::vector<std::string> seen;
  test::LoopbackTlsServer hub(ca_, [&](const test::HttpExchange& e) {
    {
      std::lock_guard lock(m);
      seen.push_back(e.target);
    }
    test::HttpReply reply;
    // Three tags share two digests, to exercise the grouping. The prefix also matches a request
    // for page 2, so following "next" would get an answer and show up in seen.
    if (e.target.starts_with("/v2/namespaces/library/repositories/nginx/tags?")) {
      reply.body = R"({"count":3,"next":"https://hub.docker.com/v2/namespaces/library/repositories/nginx/tags?page=2",)"
                   R"("results":[{"name":"latest","digest":"sha256:aa","tag_last_pushed":"2026-02-01T00:00:00Z"},)"
                   R"({"name":"1.27","digest":"sha256:aa","tag_last_pushed":"2026-02-02T00:00:00Z"},)"
                   R"({"name":"1.26","digest":"sha256:bb","tag_last_pushed":"2026-01-01T00:00:00Z"}]})";
    } else if (e.target == "/v2/namespaces/library/repositories/nginx/tags/1.27") {
      reply.body = R"({"name":"1.27","digest":"sha256:aa"})";
    } else if (e.target.starts_with("/v2/namespaces/acme/repositories/private/")) {
      reply.status = 401;
      reply.body = R"({"message":"authentication required"})";
    } else if (e.target.starts_with("/v2/namespaces/acme/repositories/busy/")) {
      reply.status = 429;
      reply.headers = {{"Retry-After", "30"}};
      reply.body = R"({"detail":"Rate limit exceeded"})";
    } else {
      reply.status = 404;
      reply.body = R"({"message":"object not found"})";
    }
    return reply;
  }, {"hub.docker.com"});
  // Sends hub.docker.com to the loopback port and trusts the test CA, so the code under test keeps
  // its ordinary addresses and still makes a TLS connection.
  test::ScopedEndpoints endpoints([&](core::Endpoints& e) {
    e.test.extra_ca_pem = ca_.ca_pem();
    e.test.loopback_ports["hub.docker.com"] = hub.port();
  });
  Json scratch;
  auto images = list_dockerhub_images(*host_, std::nullopt, Json{{"repository", "nginx"}}, std::nullopt, scratch);
  ASSERT_TRUE(images) << images.error().message;
  // "latest" and "1.27" both point at sha256:aa and merge into one image, which takes the later of
  // their push times, February 2. "1.26" forms the second image.
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ(images->at(0).tags, (std::vector<std::string>{"latest", "1.27"}));
  EXPECT_EQ(images->at(0).pushed_at, "2026-02-02T00:00:00Z");
  {
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);  // one page only, whatever "next" says
    EXPECT_EQ(seen[0], "/v2/namespaces/library/repositories/nginx/tags?page_size=100");
  }
  // "gone" gets the server's 404 and is skipped without failing the call, so only the image of
  // "1.27" comes back.
  auto exact = list_dockerhub_images(*host_, std::nullopt, Json{{"repository", "nginx"}},
                                     std::vector<std::string>{"1.27", "gone"}, scratch);
  ASSERT_TRUE(exact) << exact.error().message;
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->at(0).tags, std::vector<std::string>{"1.27"});

  // All three are listed without an account. The 401 and the 404 get the same explanation apart
  // from the name, while the 429 keeps the server's "detail" text and must carry a wait.
  struct Refusal {
    const char* repository;
    std::uint16_t status;
    const char* message;
    bool waits;
  } refusals[] = {
      {"acme/private", 401,
       "Docker Hub has no public repository acme/private. If it's private, connect this trigger to a Docker Hub "
       "account that can read it.", false},
      {"acme/missing", 404,
       "Docker Hub has no public repository acme/missing. If it's private, connect this trigger to a Docker Hub "
       "account that can read it.", false},
      {"acme/busy", 429, "Rate limit exceeded", true},
  };
  for (const auto& r : refusals) {
    auto failed = list_dockerhub_images(*host_, std::nullopt, Json{{"repository", r.repository}}, std::nullopt, scratch);
    ASSERT_FALSE(failed) << r.repository;
    EXPECT_EQ(failed.error().status, r.status);
    EXPECT_EQ(failed.error().message, r.message);
    EXPECT_EQ(failed.error().kind == engine::ApiErrorKind::Wait, r.waits) << r.repository;
    // wait_ms is checked only for the slow-down: the server's Retry-After of 30 seconds becomes
    // 30,000 ms.
    if (r.waits) {
      EXPECT_EQ(failed.error().wait_ms, 30'000u);
    }
  }
  // Through the trigger: a slow-down holds it with Docker Hub's name in the text.
  ImageWatch watch(dockerhub_source(), WatchKind::NewImage, Json{{"repository", "acme/busy"}}, "wf/n", std::nullopt,
                   host_);
  auto held = watch.poll(1'000);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "Docker Hub asked Talvick to slow down: Rate limit exceeded");
  // Polled at 1,000 ms and told to wait 30,000 ms, the watch may try again at 31,000 ms.
  EXPECT_EQ(watch.retry_at(), 31'000u);
}

// Covers the route through a connected account, with the host's account call replaced by one that
// records the path and answers 404. No server is needed.
TEST(DockerHubAccount, RequestsGoThroughTheAccountAndItsRefusalsAreNamed) {
  engine::TestHost host;
  std::vector<std::string> paths;
  host.on_account_call = [&](const std::string& account, engine::ApiRequest request) -> engine::ApiResult {
    EXPECT_EQ(account, "hub-1");
    paths.push_back(request.path);
    return std::unexpected(engine::ApiError::plain("Not found", 404));
  };
  Json scratch;
  auto failed = list_dockerhub_images(host, std::string("hub-1"), Json{{"repository", "acme/api"}}, std::nullopt, scratch);
  ASSERT_FALSE(failed);
  // The wording differs from the anonymous refusal: it speaks of what this account can read and
  // doesn't suggest connecting one.
  EXPECT_EQ(failed.error().message, "Docker Hub has no repository acme/api that this account can read.");
  // The account call receives the full address in path, not one relative to the API, and exactly
  // one call is made.
  EXPECT_EQ(paths, std::vector<std::string>{"https://hub.docker.com/v2/namespaces/acme/repositories/api/tags?page_size=100"});
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
