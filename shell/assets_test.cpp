/*
 * Checks lookup, decompression, fallback order, content types and page policies. Most cases run
 * against a fixture table whose contents are compared with the plain files under
 * shell/testdata/dist, so table and folder must change together. Policy merging, damaged data and
 * the missing entry page use small tables or entries built inside the tests.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"

namespace talvick::shell::testdata {
const AssetTable& fixture_assets();
}

namespace talvick::shell {
namespace {

// Written with "; " between directives and none at the end, the same form page_policy produces, so
// the expected strings below can be compared exactly.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src ipc: http://ipc.localhost";

// An unreadable file is recorded as a failure and yields an empty string, so the calling test
// carries on to its other checks.
std::string fixture_file(std::string_view rel) {
  auto bytes =
      core::read_file(std::string(TALVICK_SOURCE_DIR) + "/shell/testdata/dist/" + std::string(rel));
  EXPECT_TRUE(bytes) << rel;
  return bytes ? *bytes : std::string();
}

TEST(AssetTable, SortedAndCompressed) {
  const AssetTable& t = testdata::fixture_assets();
  // Counts the fixture's files; adding one to the folder means raising this number.
  ASSERT_EQ(t.assets.size(), 7u);
  for (std::size_t i = 1; i < t.assets.size(); ++i) {
    // Strictly less, so a duplicate path fails as well as a wrong order; find_asset's binary
    // search depends on this.
    EXPECT_LT(t.assets[i - 1].path, t.assets[i].path);
  }
  const EmbeddedAsset* big = find_asset(t, "/assets/App-Wd41xT0e.js");
  ASSERT_NE(big, nullptr);
  // The large module is stored in a fraction of its size and comes back whole.
  EXPECT_LT(big->brotli.size() * 4, big->size);
  EXPECT_EQ(decompress_asset(*big).value(), fixture_file("assets/App-Wd41xT0e.js"));
  EXPECT_EQ(find_asset(t, "/assets/none.js"), nullptr);
  EXPECT_EQ(find_asset(t, "assets/App-Wd41xT0e.js"), nullptr);  // paths begin with "/"
  EXPECT_FALSE(lookup_asset(t, "/nothing").has_value());
  EXPECT_EQ(lookup_asset(t, "/index.html").value(), fixture_file("index.html"));
}

TEST(AssetTable, DamagedStreamIsAnError) {
  static constexpr unsigned char junk[] = {1, 2, 3, 4, 5};
  // The recorded size only sets the output buffer; the five bytes are what must fail to decode.
  EmbeddedAsset bad{"/bad.js", junk, 10};
  auto r = decompress_asset(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the embedded asset /bad.js is damaged");
}

TEST(ServeAsset, FallbacksTable) {
  const AssetTable& t = testdata::fixture_assets();
  struct Case {
    const char* request;
    const char* served;
  };
  // Each row exercises a step of serve_asset. "/" and "" both become "index.html" before the
  // search, while "/../../etc/passwd" is merely a key the table lacks and so ends at the entry
  // page.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html?approvals=1", "/index.html"},
      {"/?feed=abc#top", "/index.html"},
      {"/assets/App-Wd41xT0e.js", "/assets/App-Wd41xT0e.js"},
      {"/assets/App-Wd41xT0e.js?v=2", "/assets/App-Wd41xT0e.js"},
      {"/inline", "/inline.html"},       // the path with ".html"
      {"/docs", "/docs/index.html"},     // the path with "/index.html"
      {"/docs/", "/index.html"},         // "docs/.html" and "docs//index.html" name nothing
      {"/pipelines/42", "/index.html"},  // any path that names no asset
      {"/assets/missing.js", "/index.html"},
      {"/assets/logo%2esvg", "/assets/logo.svg"},  // %XX decoded
      {"/../../etc/passwd", "/index.html"},
  };
  for (const Case& c : cases) {
    auto r = serve_asset(t, kPolicy, c.request);
    // Stops the test at the first failed request, because the next line reads the result.
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->path, c.served) << c.request;
  }
}

// The "/docs" row shows that the type comes from the file served, "/docs/index.html", since the
// request itself has no extension. The exact policy comparison for "/" also needs the fixture
// table to carry no shell script hashes, as those would be added to each HTML page.
TEST(ServeAsset, ContentTypesAndPolicy) {
  const AssetTable& t = testdata::fixture_assets();
  struct Case {
    const char* request;
    const char* type;
    bool has_policy;
  };
  const Case cases[] = {
      {"/", "text/html", true},
      {"/assets/index-Fx7yQ2aB.js", "text/javascript", false},
      {"/assets/index-Kq3mPz9c.css", "text/css", false},
      {"/assets/logo.svg", "image/svg+xml", false},
      {"/docs", "text/html", true},
  };
  for (const Case& c : cases) {
    auto r = serve_asset(t, kPolicy, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->content_type, c.type) << c.request;
    EXPECT_EQ(r->policy.has_value(), c.has_policy) << c.request;
  }
  // The entry page has no inline script: its policy is the policy as written.
  EXPECT_EQ(serve_asset(t, kPolicy, "/").value().policy.value(), kPolicy);
  auto module = serve_asset(t, kPolicy, "/assets/App-Wd41xT0e.js").value();
  EXPECT_EQ(module.body, fixture_file("assets/App-Wd41xT0e.js"));
}

TEST(ServeAsset, InlineScriptsAreHashedIntoThePagePolicy) {
  const AssetTable& t = testdata::fixture_assets();
  auto r = serve_asset(t, kPolicy, "/inline.html").value();
  // Hashes the script text itself, so the fixture page must hold exactly these characters between
  // its script tags; one extra blank or line break there changes the hash. The expected policy
  // also fixes the order, first script first.
  std::string one = "'sha256-" + core::base64_encode(core::sha256("window.inlineOne = 1;")) + "'";
  std::string two = "'sha256-" + core::base64_encode(core::sha256("window.inlineTwo = 2;")) + "'";
  EXPECT_EQ(r.policy.value(),
            "default-src 'self'; script-src 'self' " + one + " " + two +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                "connect-src ipc: http://ipc.localhost");
}

TEST(PagePolicy, ShellHashesComeFirstAndScriptSrcIsAddedWhenMissing) {
  static constexpr std::string_view shell_hashes[] = {"'sha256-AAA='"};
  static constexpr std::string_view page_hashes[] = {"'sha256-BBB='"};
  static constexpr PageScriptHashes pages[] = {{"/p.html", page_hashes}};
  // The asset list can stay empty because page_policy reads only the two hash lists. "/other.html"
  // has no entry in the page list and so gets the shell hash alone.
  AssetTable t{{}, shell_hashes, pages};
  EXPECT_EQ(page_policy(t, "default-src 'self'; script-src 'self'", "/p.html"),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  // Without script-src, scripts keep default-src's sources and gain the hashes.
  EXPECT_EQ(page_policy(t, "default-src 'self' data:", "/other.html"),
            "default-src 'self' data:; script-src 'self' data: 'sha256-AAA='");
  // With neither script-src nor default-src to take sources from, the added directive holds only
  // the hash.
  EXPECT_EQ(page_policy(t, "img-src 'self'", "/other.html"),
            "img-src 'self'; script-src 'sha256-AAA='");
}

// An empty table makes all four candidates miss, the entry page included. The message shows the
// path after its leading slash was removed, hence "x".
TEST(ServeAsset, WithoutAnEntryPageTheRequestFails) {
  AssetTable empty{};
  auto r = serve_asset(empty, kPolicy, "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "asset not found: x");
}

// Covers the upper-case extension, which is lowered before the comparison, and both ways of having
// no extension: no dot at all, and a dot only in a folder's name.
TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/a.HTML"), "text/html");
  EXPECT_EQ(content_type_for("/a.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/a.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/a.json"), "application/json");
  EXPECT_EQ(content_type_for("/dir.v1/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace talvick::shell
