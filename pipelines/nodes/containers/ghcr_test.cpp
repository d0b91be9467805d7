// GitHub Container Registry's source: packages as users type them and package versions, from
// testdata/ghcr_cases.json; the listing with the owner path found once and kept in the
// scratch, against a host that plays the GitHub packages API behind the account.
#include "pipelines/nodes/containers/ghcr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::nodes::containers {
namespace {

// Reads the file anew on each call. If it doesn't parse, the expectation fails and the empty array
// lets the calling test's loop end without touching missing data.
Json cases(const char* group) {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/pipelines/nodes/containers/testdata/ghcr_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto all = core::parse_json(text.str());
  EXPECT_TRUE(all);
  return all ? all->at(group) : Json::array();
}

TEST(GhcrCases, Packages) {
  for (const auto& c : cases("packages")) {
    const std::string input = c[0];
    auto parsed = parse_ghcr_package(input);
    // Two elements mean a refusal, input and message; otherwise the case holds input, owner and
    // name.
    if (c.size() == 2) {
      ASSERT_FALSE(parsed) << input;
      // The first character of the message element is only a marker and is dropped. If nothing
      // follows it, the standard refusal is expected.
      const std::string expect = c[1].get<std::string>().substr(1);
      // The standard refusal quotes the input exactly here, while the parser quotes it trimmed, so
      // a case relying on it can't have white space around its input.
      const std::string message = expect.empty()
                                      ? "“" + input + "” isn't a container package. Write it as owner/name, such as "
                                                      "acme/api (from ghcr.io/acme/api)."
                                      : expect;
      EXPECT_EQ(parsed.error(), message) << input;
      continue;
    }
    ASSERT_TRUE(parsed) << input << ": " << parsed.error();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*parsed, (GhcrPackage{c[1], c[2]})) << input;
  }
}

// Each case pairs a version with the expected record, or with null where the version must be
// skipped.
TEST(GhcrCases, Versions) {
  for (const auto& c : cases("versions")) {
    auto record = ghcr_image_from_version("acme", "ghcr.io/acme/api", c[0]);
    if (c[1].is_null()) {
      EXPECT_FALSE(record) << c[0];
      continue;
    }
    ASSERT_TRUE(record) << c[0];
    EXPECT_EQ(record->digest, c[1]["digest"].get<std::string>());
    EXPECT_EQ(record->tags, c[1]["tags"].get<std::vector<std::string>>());
    // A null in the case stands for a record without a push time, not for an empty text.
    EXPECT_EQ(record->pushed_at,
              c[1]["pushed_at"].is_null() ? std::nullopt : std::optional<std::string>(c[1]["pushed_at"].get<std::string>()));
    EXPECT_EQ(record->link, c[1]["link"].get<std::string>());
    EXPECT_EQ(record->pull_name, "ghcr.io/acme/api");
  }
}

// GitHub's packages API as the account sees it: the user "ann" owns ann/tool; acme is an
// organisation with acme/api.
engine::ApiResult github(const engine::ApiRequest& r, std::vector<std::string>& paths) {
  // Recorded before the answer is chosen, so requests that end in 404 show up in the list too.
  paths.push_back(r.path);
  const std::string api = "https://api.github.com";
  const auto ok = [](Json body) {
    engine::ApiResponse a;
    a.status = 200;
    a.body = std::move(body);
    return a;
  };
  // The second version carries two tags, which lets the exact-tag listing show that one match is
  // enough to keep it.
  const Json versions = Json::array({Json{{"name", "sha256:aaaaaaa"}, {"created_at", "2026-01-01T00:00:00Z"},
                                          {"metadata", {{"container", {{"tags", {"v1"}}}}}}},
                                     Json{{"name", "sha256:bbbbbbb"}, {"created_at", "2026-02-01T00:00:00Z"},
                                          {"metadata", {{"container", {{"tags", {"v2", "latest"}}}}}}}});
  if (r.path == api + "/orgs/acme/packages/container/api") return ok(Json::object());
  // The capital letter makes the listing compare the login without regard to case; otherwise
  // ann/tool would be looked up under "users/ann".
  if (r.path == api + "/user") return ok(Json{{"login", "Ann"}});
  if (r.path == api + "/orgs/acme/packages/container/api/versions" || r.path == api + "/user/packages/container/tool/versions") {
    EXPECT_EQ(r.query, (engine::Pairs{{"per_page", "100"}, {"state", "active"}}));
    return ok(versions);
  }
  // Every other path is a 404, including the organisation path for ann, which is what sends the
  // listing on to the user lookup.
  return std::unexpected(engine::ApiError::plain("Not Found", 404));
}

// Runs the listing for an organisation, for the account's own user and for an unknown owner, each
// starting with an empty scratch, and checks the requests made for the first two.
TEST(GhcrListing, OwnerPathFoundOnceThenVersionsOnly) {
  engine::TestHost host;
  std::vector<std::string> paths;
  host.on_account_call = [&](const std::string& account, engine::ApiRequest r) {
    EXPECT_EQ(account, "gh-1");
    return github(r, paths);
  };
  Json scratch;
  auto org = list_ghcr_images(host, std::string("gh-1"), Json{{"package", "acme/api"}}, std::nullopt, scratch);
  ASSERT_TRUE(org) << org.error().message;
  ASSERT_EQ(org->size(), 2u);
  EXPECT_EQ(scratch, Json({{"base", "orgs/acme"}}));
  // Cleared so that the list holds only what the second call asks for.
  paths.clear();
  // The same scratch goes in again: the base "orgs/acme" is reused, so the versions request is the
  // only one made.
  auto exact = list_ghcr_images(host, std::string("gh-1"), Json{{"package", "acme/api"}}, std::vector<std::string>{"latest"},
                                scratch);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->at(0).digest, "sha256:bbbbbbb");
  EXPECT_EQ(paths, std::vector<std::string>{"https://api.github.com/orgs/acme/packages/container/api/versions"});

  Json mine;
  paths.clear();
  auto user = list_ghcr_images(host, std::string("gh-1"), Json{{"package", "ann/tool"}}, std::nullopt, mine);
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(mine, Json({{"base", "user"}}));
  // The order matters: organisation first, then the login, then the versions under the path that
  // was chosen.
  EXPECT_EQ(paths, (std::vector<std::string>{"https://api.github.com/orgs/ann/packages/container/tool",
                                             "https://api.github.com/user",
                                             "https://api.github.com/user/packages/container/tool/versions"}));

  Json theirs;
  // The organisation path gives 404 and the login is Ann, so the base becomes "users/bob"; its
  // versions request gives 404 as well, which brings the rewritten message and clears the scratch.
  auto missing = list_ghcr_images(host, std::string("gh-1"), Json{{"package", "bob/thing"}}, std::nullopt, theirs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message,
            "GitHub has no container package bob/thing that this token can read. Check the name, and that the token's "
            "owner can see it.");
  EXPECT_TRUE(theirs.is_null());  // the owner path is found out again next time

  auto unconnected = list_ghcr_images(host, std::nullopt, Json{{"package", "acme/api"}}, std::nullopt, theirs);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().message, "Connect this trigger to a GitHub Container Registry account.");
  // Both the owner and the name of the link come out in lower case.
  EXPECT_EQ(ghcr_repository_label(Json{{"package", "https://github.com/orgs/Acme/packages/container/package/API"}}),
            "acme/api");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
