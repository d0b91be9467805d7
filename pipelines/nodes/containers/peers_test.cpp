// The OCI source and the image-watch engine against a real docker-registry on loopback: new
// digests, moved and rolled-back tags, the 50-request budget rotating over known tags, tag
// pages, htpasswd Basic sign-ins, and Bearer tokens from our token server, with the realm on
// the registry's own site (the credential goes along) or a foreign one (it stays back).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/runtime.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/containers/images.h"
#include "pipelines/nodes/containers/oci.h"
#include "pipelines/web/fetch.h"
#include "tests/support/loopback_http.h"
#include "tests/support/registry_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::containers {
namespace {

namespace pw = pipelines::web;
using engine::WebRequest;
using test::DockerRegistry;
using test::RegistryTokenServer;

// Checks the listing and the watch by what they ask as well as by what they return. The fixture's
// host notes a request, then sends it through the real fetch code to a local server, and the tests
// count or search those notes, clearing them between phases with forget_sent. Images are pushed by
// the registry helper's own pusher, which doesn't use that host, so pushes don't appear in the
// counts. Settings and a scratch value go into a listing; the scratch carries known tags from one
// check to the next. Polls take their time as an argument, so no test waits for a clock.
constexpr std::uint64_t kNow = 1'797'681'600'000;

// What the assertions need from a request: whether a credential was attached, not which one.
struct Sent {
  std::string method;
  std::string url;
  bool credential = false;
  // Set when the request was marked to carry the credential to a related host, as for a token
  // realm on the registry's own site.
  bool related = false;
};

// Holds the runtime, fetch state and host that the tests share in shape but not in content: gtest
// builds a new fixture for each test, so requests, credential origin and lookup start fresh.
class RegistryPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body doesn't run, but TearDown still does, so it
    // has to work without the host callback installed.
    if (!DockerRegistry::available()) GTEST_SKIP() << "docker-registry isn't installed (scripts/setup installs it)";
    state_->host_interval = std::chrono::milliseconds(0);
    host_->on_web_request = [this](WebRequest r) {
      {
        // The lock ends with this block, before the fetch. The credential lookup takes the same
        // mutex during a fetch, so holding it across block_on would deadlock.
        std::lock_guard lock(mutex_);
        // Noted before the request is sent, so one that fails is counted too, and before r is
        // moved from below.
        sent_.push_back({r.method, r.url, r.credential_id.has_value(), r.related_host_credential});
      }
      return runtime_.block_on(pw::web_fetch(std::move(r), *state_));
    };
  }
  // The callbacks use mutex_ and sent_, which are destroyed before runtime_ because they are
  // declared after it. Shutting down here ends the runtime while they still exist.
  void TearDown() override { runtime_.shutdown(); }

  // The lookup is installed once per fetch state; the credential's origin can change.
  void use_basic_credential(const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      credential_origin_ = origin;
    }
    // A later call, as in the second round of the token test, changes the origin and leaves the
    // installed lookup in place.
    if (lookup_set_) return;
    lookup_set_ = true;
    state_->set_credential_lookup([this](const std::string& id) -> std::expected<pw::CredentialWithKey, std::string> {
      // Any other id gets an error, so settings must name "reg" to sign in.
      if (id != "reg") return std::unexpected(std::string("That web credential was removed."));
      store::WebCredential credential;
      credential.id = "reg";
      credential.label = "Registry";
      {
        std::lock_guard lock(mutex_);
        // Read when the lookup runs, not when it is installed; that is how a new origin takes
        // effect.
        credential.origin = credential_origin_;
      }
      credential.kind = store::WebCredentialKind::Basic;
      credential.username = test::kRegistryUser;
      return pw::CredentialWithKey{credential, test::kRegistryPassword};
    });
  }

  // Returns a copy, so callers can loop over it without holding the lock.
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void forget_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  // Counts noted requests by method and a piece of the address. The default empty piece is found
  // in any address, so it counts the method alone.
  std::size_t count(std::string_view method, std::string_view part = "") {
    const auto all = sent();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Sent& s) {
      return s.method == method && s.url.find(part) != std::string::npos;
    }));
  }

  // Without exact tags the registry's tag list is read; with them the tags are asked by name.
  ImageList list(const Json& settings, Json& scratch, std::optional<std::vector<std::string>> exact = std::nullopt) {
    return list_oci_images(*host_, std::nullopt, settings, exact, scratch);
  }

  // Must stay declared before state_, whose initializer uses its executor.
  core::Runtime runtime_{2, 1};
  std::shared_ptr<pw::WebFetchState> state_ = std::make_shared<pw::WebFetchState>(
      runtime_.executor(),
      std::make_shared<pw::HttpWebTransport>(runtime_, static_cast<pw::PublicTest>(&pw::is_public_address)));
  std::shared_ptr<engine::TestHost> host_ = std::make_shared<engine::TestHost>();
  // Guards sent_ and credential_origin_, which the callbacks touch while requests run.
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::string credential_origin_;
  bool lookup_set_ = false;
};

TEST_F(RegistryPeers, NewDigestsOnceAndTagsMovedAndRolledBack) {
  DockerRegistry registry({});
  ASSERT_TRUE(registry.start());
  const std::string a = registry.push_image("acme/api", "prod", "a");
  const std::string index = registry.push_index("acme/api", "v1", "a");
  const Json settings{{"registry", registry.base()}, {"repository", "acme/api"}, {"tags", "v*, prod"}};

  ImageWatch fresh(oci_source(), WatchKind::NewImage, settings, "wf/new", std::nullopt, host_);
  // The first poll sets the baseline: images already in the registry are not reported as new.
  auto baseline = fresh.poll(kNow);
  ASSERT_TRUE(baseline) << baseline.error().message;
  EXPECT_TRUE(baseline->empty());
  // Digests come from HEAD requests; no manifest is downloaded.
  EXPECT_EQ(count("GET", "/manifests/"), 0u);
  EXPECT_EQ(count("HEAD", "/manifests/"), 4u);  // prod, v1 and the index's two platform tags

  const std::string b = registry.push_image("acme/api", "v2", "b");
  auto pushed = fresh.poll(kNow + 60'000);
  ASSERT_TRUE(pushed) << pushed.error().message;
  ASSERT_EQ(pushed->size(), 1u);
  EXPECT_EQ((*pushed)[0]["digest"], b);
  EXPECT_EQ((*pushed)[0]["tag"], "v2");
  EXPECT_EQ((*pushed)[0]["registry"], "OCI registry");
  // The pull text names the digest rather than the tag, so it still means this image after v2
  // moves.
  EXPECT_EQ((*pushed)[0]["pull"], display_host(registry.base()) + "/acme/api@" + b);
  auto again = fresh.poll(kNow + 120'000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // The index is one image with its own digest, as a pull of the tag would get it.
  Json scratch;
  // "missing" has no manifest. It is left out without an error, so one image comes back for two
  // names.
  auto images = list(Json{{"registry", registry.base()}, {"repository", "acme/api"}, {"tag", "v1"}}, scratch,
                     std::vector<std::string>{"v1", "missing"});
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].digest, index);
  EXPECT_TRUE(scratch.is_null());  // exact tags leave the scratch alone

  const Json moved_settings{{"registry", registry.base()}, {"repository", "acme/api"}, {"tag", "prod"}};
  ImageWatch moved(oci_source(), WatchKind::TagMoved, moved_settings, "wf/moved", std::nullopt, host_);
  // Records a as prod's digest; without this baseline there is no move to report.
  ASSERT_TRUE(moved.poll(kNow));
  // Earlier polls read the tag list, so they must be cleared for the zero count below to speak of
  // this watch.
  forget_sent();
  ASSERT_TRUE(registry.retag("acme/api", "prod", b));
  auto to_b = moved.poll(kNow + 60'000);
  ASSERT_TRUE(to_b) << to_b.error().message;
  ASSERT_EQ(to_b->size(), 1u);
  EXPECT_EQ((*to_b)[0]["previousDigest"], a);
  EXPECT_EQ((*to_b)[0]["rolledBack"], false);
  EXPECT_EQ(count("GET", "/tags/list"), 0u);  // one plain tag: asked by name
  ASSERT_TRUE(registry.retag("acme/api", "prod", a));
  auto back = moved.poll(kNow + 120'000);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0]["digest"], a);
  // prod went a, b, a. Its new digest is one this watch had already seen on the tag, which makes
  // the move a rollback.
  EXPECT_EQ((*back)[0]["rolledBack"], true);
  EXPECT_TRUE((*back)[0]["text"].get<std::string>().ends_with(", rolled back"));
}

TEST_F(RegistryPeers, FiftyRequestsRotateOverKnownTags) {
  DockerRegistry registry({});
  ASSERT_TRUE(registry.start());
  const std::string digest = registry.push_image("team/app", "t00", "x");
  std::vector<std::string> names;
  // With t00 this makes 60 tags, ten more than one check may ask about.
  for (int i = 1; i < 60; ++i) names.push_back("t" + std::to_string(i));
  // The tags share one digest, so each listing below gives a single image however many tags it
  // resolves.
  registry.add_tags_in_storage("team/app", names, digest);
  // The registry's own order (its storage's), which the asking order follows.
  auto listed = core::parse_json(registry.pusher.send("GET", registry.url("/v2/team/app/tags/list"), "team/app").body);
  ASSERT_TRUE(listed);
  const auto tags = listed->at("tags").get<std::vector<std::string>>();
  ASSERT_EQ(tags.size(), 60u);

  const Json settings{{"registry", registry.base()}, {"repository", "team/app"}};
  Json scratch;
  const auto asked = [&] {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      if (s.method == "HEAD") out.push_back(s.url.substr(s.url.rfind('/') + 1));
    }
    return out;
  };
  // First every tag is new: 50 asked. Then the 10 left and 40 known ones from the rotation's
  // start; then 50 known ones from where it stopped.
  struct Check {
    std::size_t unknown_first;  // index of the first tag asked
    std::size_t known_first;    // index of the first known tag asked
    std::uint64_t next;
  } checks[] = {{0, 0, 0}, {50, 0, 40}, {40, 40, 90}};
  for (const auto& c : checks) {
    // Clears the last check's requests, so the first HEAD found belongs to this one.
    forget_sent();
    auto images = list(settings, scratch);
    ASSERT_TRUE(images) << images.error().message;
    ASSERT_EQ(images->size(), 1u);
    const auto heads = asked();
    ASSERT_EQ(heads.size(), kMostManifestRequests);
    EXPECT_EQ(heads.front(), tags[c.unknown_first]);
    EXPECT_EQ(scratch["next"], c.next);
  }
  // Fifty tags became known in the first check and the other ten in the second.
  EXPECT_EQ(scratch["known"].size(), 60u);

  // 1,100 tags: the new ones are asked first, 50 in a check; the known keep their digests.
  std::vector<std::string> more;
  for (int i = 60; i < 1100; ++i) more.push_back("x" + std::to_string(i));
  registry.add_tags_in_storage("team/app", more, digest);
  forget_sent();
  auto images = list(settings, scratch);
  ASSERT_TRUE(images) << images.error().message;
  EXPECT_EQ(count("GET", "/tags/list"), 1u);
  // The new tags use up the whole budget, so no known tag is asked again in this check.
  EXPECT_EQ(count("HEAD", "/manifests/x"), 50u);
  // The 60 known tags keep their digests from the scratch and 50 new ones are added. The other 990
  // wait for later checks.
  EXPECT_EQ((*images)[0].tags.size(), 60u + 50u);
}

TEST_F(RegistryPeers, TagPagesFollowRegistryLinksThreeTimesAtMost) {
  // docker-registry 2.8 answers every tag on one page, so a loopback registry plays the paging.
  std::mutex m;
  std::vector<std::string> targets;
  test::LoopbackHttpServer paging([&](const test::HttpExchange& e) {
    std::lock_guard lock(m);
    targets.push_back(e.method + " " + e.target);
    test::HttpReply reply;
    if (e.method == "HEAD") {
      // The same digest for any tag puts the three pages' tags into one image record.
      reply.headers = {{"Docker-Content-Digest", "sha256:" + std::string(64, 'a')}};
      return reply;
    }
    // The request just added counts, so the first page is 1. This numbering relies on the pages
    // being read before any HEAD is sent.
    const auto page = std::to_string(targets.size());
    reply.body = R"({"name":"r/app","tags":["p)" + page + R"("]})";
    // The first page links on as a registry does; the second names an absolute address on
    // another page, which ends the paging unless it is the registry's path.
    reply.headers = {{"Link", "</v2/r/app/tags/list?last=p" + page + "&n=1000>; rel=\"next\""}};
    return reply;
  });
  Json scratch;
  auto images = list(Json{{"registry", paging.origin()}, {"repository", "r/app"}}, scratch);
  ASSERT_TRUE(images) << images.error().message;
  std::lock_guard lock(m);
  ASSERT_GE(targets.size(), 3u);
  EXPECT_EQ(targets[0], "GET /v2/r/app/tags/list?n=1000");
  EXPECT_EQ(targets[1], "GET /v2/r/app/tags/list?last=p1&n=1000");
  EXPECT_EQ(targets[2], "GET /v2/r/app/tags/list?last=p2&n=1000");
  EXPECT_TRUE(targets[3].starts_with("HEAD "));  // no fourth page
  EXPECT_EQ(images->at(0).tags, (std::vector<std::string>{"p1", "p2", "p3"}));

  // Plays a registry whose next link leads to another origin, here the paging server.
  test::LoopbackHttpServer absolute([&](const test::HttpExchange& e) {
    test::HttpReply reply;
    reply.body = R"({"tags":[]})";
    reply.headers = {{"Link", "<" + paging.url("/v2/r/app/tags/list?last=x") + ">; rel=\"next\""}};
    (void)e;
    return reply;
  });
  forget_sent();
  auto one = list(Json{{"registry", absolute.origin()}, {"repository", "r/app"}}, scratch);
  // A repository without tags is an empty listing, not an error.
  ASSERT_TRUE(one) << one.error().message;
  // The count covers both servers, so one request means the link to the other origin wasn't
  // followed.
  EXPECT_EQ(count("GET", "/tags/list"), 1u);
}

TEST_F(RegistryPeers, BasicSignInWithTheSavedCredential) {
  DockerRegistry registry({DockerRegistry::Auth::Basic});
  ASSERT_TRUE(registry.start());
  // Pushing signs in by itself, apart from the saved credential that the listing uses.
  registry.pusher.authorization = [](const std::string&) {
    return "Basic " + core::base64_encode(std::string(test::kRegistryUser) + ":" + test::kRegistryPassword);
  };
  const std::string digest = registry.push_image("acme/private", "v1", "p");
  // The credential belongs to this registry's origin, port included.
  use_basic_credential(registry.base());

  Json scratch;
  auto signed_in = list(Json{{"registry", registry.base()}, {"repository", "acme/private"}, {"credential", "reg"}},
                        scratch);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  ASSERT_EQ(signed_in->size(), 1u);
  EXPECT_EQ((*signed_in)[0].digest, digest);

  Json none;
  // The same repository without a credential. The registry's own text and code are quoted in the
  // message, and the status stays 401.
  auto anonymous = list(Json{{"registry", registry.base()}, {"repository", "acme/private"}}, none);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().status, 401);
  EXPECT_EQ(anonymous.error().message, registry.base() +
                                           " didn't let Talvick read acme/private (authentication required "
                                           "(UNAUTHORIZED)). Check the web credential.");
}

TEST_F(RegistryPeers, BearerTokensFromARealmOnAnotherSite) {
  // Both kinds of token server run the same two listings, without and with the credential; only
  // the expected outcome differs.
  for (auto mode : {RegistryTokenServer::Mode::AnonymousPull, RegistryTokenServer::Mode::SignedIn}) {
    RegistryTokenServer tokens(mode);
    ASSERT_TRUE(tokens.ok());
    DockerRegistry::Options options;
    options.auth = DockerRegistry::Auth::Token;
    options.token_realm = tokens.realm();
    // The registry accepts tokens signed with this certificate, which ties it to the token server
    // above.
    options.token_cert_pem = tokens.signing_cert();
    DockerRegistry registry(options);
    ASSERT_TRUE(registry.start());
    registry.pusher.authorization = [&](const std::string& repository) { return tokens.push_authorization(repository); };
    const std::string digest = registry.push_image("acme/api", "v1", "t");
    // Each round starts a new registry, so the credential's origin has to follow it.
    use_basic_credential(registry.base());

    const Json settings{{"registry", registry.base()}, {"repository", "acme/api"}};
    Json scratch;
    forget_sent();
    auto anonymous = list(settings, scratch);
    Json with_credential = settings;
    with_credential["credential"] = "reg";
    auto kept_back = list(with_credential, scratch);
    // The token request never carries the credential to a realm on another site (another port).
    for (const auto& s : sent()) {
      if (s.url.starts_with(tokens.realm())) {
        EXPECT_FALSE(s.credential) << s.url;
        // The scope is "repository:acme/api:pull" with its colons and slash percent-encoded.
        EXPECT_NE(s.url.find("scope=repository%3Aacme%2Fapi%3Apull"), std::string::npos) << s.url;
      }
    }
    if (mode == RegistryTokenServer::Mode::AnonymousPull) {
      ASSERT_TRUE(anonymous) << anonymous.error().message;
      EXPECT_EQ(anonymous->at(0).digest, digest);
      // One token for the whole listing: the tag list and the manifest after it.
      EXPECT_EQ(count("GET", "/token"), 2u);
      // The credential is held back here as well, but an anonymous token is enough to read.
      ASSERT_TRUE(kept_back) << kept_back.error().message;
      continue;
    }
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error().message,
              registry.base() +
                  " wants a sign-in for acme/api. Choose a web credential (Basic: your username and a token) in this "
                  "trigger's settings.");
    ASSERT_FALSE(kept_back);
    EXPECT_EQ(kept_back.error().status, 401);
    EXPECT_EQ(kept_back.error().message,
              "The registry sends sign-ins to 127.0.0.1, which isn't part of its own site, so Talvick didn't send "
              "your credential there. Ask the registry's admins, or use a credential the registry takes directly.");
  }
}

TEST_F(RegistryPeers, TlsRealmOnTheSameSiteGetsTheCredentialAndHttpRealmsAreRefused) {
  test::TestCa ca;
  const auto registry_cert = ca.issue({"cr.acme.test"});
  // acme.test is the parent domain of cr.acme.test, which the same-site rule accepts.
  const auto token_cert = ca.issue({"acme.test"});
  RegistryTokenServer tokens(RegistryTokenServer::Mode::SignedIn, token_cert.cert_pem, token_cert.key_pem);
  ASSERT_TRUE(tokens.ok());
  DockerRegistry::Options options;
  options.auth = DockerRegistry::Auth::Token;
  options.cert_pem = registry_cert.cert_pem;
  options.key_pem = registry_cert.key_pem;
  // No port is given, so the realm and the registry address both use the https default and their
  // ports match.
  options.token_realm = "https://acme.test/token";
  options.token_cert_pem = tokens.signing_cert();
  DockerRegistry registry(options);
  ASSERT_TRUE(registry.start());
  test::ScopedEndpoints endpoints([&](core::Endpoints& e) {
    e.test.extra_ca_pem = ca.ca_pem();
    // Leads the two host names to the local servers' ports, so the addresses under test can stay
    // free of ports.
    e.test.loopback_ports["cr.acme.test"] = registry.port();
    e.test.loopback_ports["acme.test"] = tokens.port();
  });
  registry.push_base = "https://cr.acme.test:" + std::to_string(registry.port());
  registry.pusher.ca_pem = ca.ca_pem();
  // The pusher needs its own route to the registry: the real port in its address, and the name
  // resolved to loopback.
  registry.pusher.resolve = {"cr.acme.test:" + std::to_string(registry.port()) + ":127.0.0.1"};
  registry.pusher.authorization = [&](const std::string& repository) {
    return tokens.push_authorization(repository, ca.ca_pem());
  };
  const std::string digest = registry.push_image("acme/api", "prod", "s");
  // Matches the registry address in the settings, without the local port.
  use_basic_credential("https://cr.acme.test");

  Json scratch;
  forget_sent();
  auto images = list(Json{{"registry", "cr.acme.test"}, {"repository", "acme/api"}, {"credential", "reg"}}, scratch);
  ASSERT_TRUE(images) << images.error().message;
  EXPECT_EQ(images->at(0).digest, digest);
  EXPECT_EQ(images->at(0).pull_name, "cr.acme.test/acme/api");
  // Without this flag the loop would pass silently if no token request had been made.
  bool token_asked = false;
  for (const auto& s : sent()) {
    if (s.url.starts_with("https://acme.test/token")) {
      token_asked = true;
      EXPECT_TRUE(s.credential);
      // The realm is another host than the credential's origin, so the request must be marked for
      // it to go along.
      EXPECT_TRUE(s.related);
    }
  }
  EXPECT_TRUE(token_asked);

  // A registry away from this computer that names a plain-http realm gets no token request.
  RegistryTokenServer plain(RegistryTokenServer::Mode::AnonymousPull);
  ASSERT_TRUE(plain.ok());
  // The TLS certificate and key stay in the options, so the registry itself is still read over
  // https and only its realm is plain http.
  options.token_realm = plain.realm();
  options.token_cert_pem = plain.signing_cert();
  DockerRegistry http_realm(options);
  ASSERT_TRUE(http_realm.start());
  test::ScopedEndpoints more([&](core::Endpoints& e) {
    e.test.extra_ca_pem = ca.ca_pem();
    // Points the same registry name at the second registry.
    e.test.loopback_ports["cr.acme.test"] = http_realm.port();
  });
  forget_sent();
  // This token server gives tokens without a sign-in and no credential is set, so the refusal
  // rests on the realm's scheme alone.
  auto refused = list(Json{{"registry", "cr.acme.test"}, {"repository", "acme/api"}}, scratch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message, "The registry's sign-in address “" + plain.realm() +
                                         "” isn't https, so Talvick didn't ask it for a sign-in.");
  // Shows that the refusal came before any request to the realm, not from its answer.
  EXPECT_EQ(count("GET", plain.realm()), 0u);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
