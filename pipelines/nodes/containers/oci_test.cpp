// The OCI client's pure parts, from the cases in testdata/oci_cases.json: registry addresses,
// repository names, WWW-Authenticate challenges, token addresses, the same-site rule and the
// registry's error texts; and grouping tags by digest.
#include "pipelines/nodes/containers/oci.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace talvick::pipelines::nodes::containers {
namespace {

// Runs the OCI client's text functions over rows of a JSON test file and compares the results
// exactly. A named group is read and parsed afresh on each call, so the tests share no state and
// can run in any order. A row holds the inputs first and the expected result last. If the file
// doesn't parse, the helper records a failure and returns an empty array, so the loop is skipped
// but the test still fails. Settings and grouping tests write their inputs inline.
Json cases(const char* group) {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/pipelines/nodes/containers/testdata/oci_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  auto all = core::parse_json(text.str());
  EXPECT_TRUE(all) << "oci_cases.json doesn't read";
  return all ? all->at(group) : Json::array();
}

TEST(OciCases, RegistryAddresses) {
  for (const auto& c : cases("registry_addresses")) {
    const std::string input = c[0];
    const std::string expect = c[1];
    auto base = parse_registry_address(input);
    // A leading "!" marks an address that must be refused; the rest of the string is the exact
    // error sentence.
    if (expect.starts_with("!")) {
      ASSERT_FALSE(base) << input;
      EXPECT_EQ(base.error(), expect.substr(1)) << input;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
      // result that holds a value.
      ASSERT_TRUE(base) << input << ": " << base.error();
      EXPECT_EQ(*base, expect) << input;
    }
  }
  EXPECT_EQ(display_host("https://registry.example.com:5000"), "registry.example.com:5000");
  EXPECT_EQ(display_host("http://127.0.0.1:5000"), "127.0.0.1:5000");
}

TEST(OciCases, RepositoryNames) {
  for (const auto& c : cases("repository_names")) {
    std::string name = c[0];
    // Stand for names too long to read in JSON: 252 + 4 gives 256 characters, 253 + 4 gives 257, a
    // pair one character apart.
    if (name == "LONG256") name = std::string(252, 'a') + "/abc";
    if (name == "LONG257") name = std::string(253, 'a') + "/abc";
    EXPECT_EQ(is_repository_name(name), c[1].get<bool>()) << name;
  }
}

TEST(OciCases, Challenges) {
  for (const auto& c : cases("challenges")) {
    const std::string header = c[0];
    auto params = read_bearer_challenge(header);
    if (c[1].is_null()) {
      EXPECT_FALSE(params) << header;
      continue;
    }
    ASSERT_TRUE(params) << header;
    ChallengeParams expect;
    // The vectors are compared pair by pair, so the order of the parameters counts as well as
    // their values.
    for (const auto& p : c[1]) expect.emplace_back(p[0], p[1]);
    EXPECT_EQ(*params, expect) << header;
  }
}

TEST(OciCases, TokenAddresses) {
  for (const auto& c : cases("token_addresses")) {
    auto realm = core::parse_url(c[0].get<std::string>());
    ASSERT_TRUE(realm);
    // The parameters come from the real challenge parser, so a fault there shows up in this test
    // too.
    auto params = read_bearer_challenge(c[1].get<std::string>());
    ASSERT_TRUE(params);
    EXPECT_EQ(token_address(*realm, *params, c[2].get<std::string>()), c[3].get<std::string>());
  }
}

TEST(OciCases, SameSite) {
  for (const auto& c : cases("same_site")) {
    auto address = core::parse_url(c[1].get<std::string>());
    ASSERT_TRUE(address);
    EXPECT_EQ(is_same_site(c[0].get<std::string>(), *address), c[2].get<bool>()) << c[0] << " " << c[1];
  }
}

TEST(OciCases, ErrorTexts) {
  for (const auto& c : cases("error_texts")) {
    auto text = registry_error_text(c[0]);
    if (c[1].is_null()) {
      EXPECT_FALSE(text) << c[0];
    } else {
      // An empty optional never equals a string, so a missing text fails here without a check of
      // its own.
      EXPECT_EQ(text, c[1].get<std::string>()) << c[0];
    }
  }
}

TEST(OciSettings, ChecksAndLabel) {
  EXPECT_EQ(check_oci_settings(Json{{"registry", "registry.example.com"}, {"repository", "acme/api"}}),
            std::vector<std::string>{});
  // Both problems are reported at once, registry first.
  EXPECT_EQ(check_oci_settings(Json::object()),
            (std::vector<std::string>{"Registry address is empty", "Repository is empty"}));
  // A private network address isn't this computer, so plain http is refused for it.
  EXPECT_EQ(check_oci_settings(Json{{"registry", "http://10.0.0.2"}, {"repository", "Acme"}}),
            (std::vector<std::string>{"Registries are read over https (plain http only on this computer).",
                                      "“Acme” isn't a repository name (lower case, parts separated by /)"}));
  // The label drops the scheme, the default port 443 and the path, lowers the host's case and
  // trims the repository.
  EXPECT_EQ(oci_repository_label(Json{{"registry", "https://Reg.Example.com:443/x"}, {"repository", " acme/api "}}),
            "reg.example.com/acme/api");
  EXPECT_EQ(oci_repository_label(Json{{"registry", ""}, {"repository", "acme/api"}}), "");
}

TEST(GroupTagImages, OneRecordPerDigestInFirstOrder) {
  const auto record = [](std::string digest, std::optional<std::string> pushed) {
    ImageRecord r;
    r.digest = std::move(digest);
    r.pushed_at = std::move(pushed);
    return r;
  };
  // "gone" has no digest and yields no record. The second v1 adds no second tag, and its earlier
  // date doesn't replace the later one from latest.
  auto images = group_tag_images({{"v1", record("sha256:a", "2026-01-01T00:00:00Z")},
                                  {"gone", record("", std::nullopt)},
                                  {"b", record("sha256:b", std::nullopt)},
                                  {"latest", record("sha256:a", "2026-01-02T00:00:00Z")},
                                  {"v1", record("sha256:a", "2026-01-01")},
                                  {"b2", record("sha256:b", "2026-03-01T00:00:00Z")}});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].digest, "sha256:a");
  EXPECT_EQ(images[0].tags, (std::vector<std::string>{"v1", "latest"}));
  EXPECT_EQ(images[0].pushed_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(images[1].tags, (std::vector<std::string>{"b", "b2"}));
  // The first record for this digest had no time, so the one from b2 fills it.
  EXPECT_EQ(images[1].pushed_at, "2026-03-01T00:00:00Z");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::containers
