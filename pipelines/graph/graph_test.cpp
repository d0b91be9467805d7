// The Graph helpers on a test host whose account answers from a table of pages.
#include "pipelines/graph/graph.h"

#include <gtest/gtest.h>

#include <map>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::graph {
namespace {

using core::Json;

// Written out in full, so the checks below compare graph_address and graph_link_allowed with a
// fixed text and not with what graph_base() gives.
const std::string kBase = "https://graph.microsoft.com/v1.0";

// A host whose account answers each address from `pages`; unknown addresses answer 404.
struct PagedHost {
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::map<std::string, engine::ApiResult> pages;
  std::vector<ApiRequest> sent;
  PagedHost() {
    // The handler holds this object's address, so a PagedHost must stay where it was built. A copy
    // would share the host, and its calls would still read `pages` and fill `sent` of the first
    // object.
    host->on_account_call = [this](const std::string&, ApiRequest r) -> engine::ApiResult {
      // Recorded before the lookup, so a request that ends in 404 counts too; the request counts
      // in the tests rest on this.
      sent.push_back(r);
      // The whole text must match, query included, so page_address(1) and page_address(2) are
      // different entries.
      auto it = pages.find(r.path);
      if (it == pages.end()) return std::unexpected(ApiError::plain("not here", 404));
      return it->second;
    };
  }
  void page(const std::string& path, Json body) {
    engine::ApiResponse r;
    r.status = 200;
    r.body = std::move(body);
    pages[path] = r;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.path);
    return out;
  }
};

// Ids run on from `from`: items(3, 3) gives m3, m4 and m5. An empty range gives an empty array,
// not null.
Json items(int from, int count) {
  Json v = Json::array();
  for (int i = from; i < from + count; ++i) v.push_back({{"id", "m" + std::to_string(i)}});
  return v;
}

std::string page_address(int n) { return kBase + "/me/mailFolders/inbox/messages/delta?p=" + std::to_string(n); }

TEST(GraphDeltaPages, FollowsNextLinksUpToTheLimitAndEndsAtTheDeltaLink) {
  struct Case {
    const char* name;
    int pages;        // pages served; each links to the next, the last has a deltaLink
    std::size_t limit;
    std::size_t requests;
    std::size_t items;
    bool complete;
    int link_page;    // the page the result's next link names, or -1 for the deltaLink
  };
  // In "limit two" pages 0 and 1 are read, which makes 2 requests and 6 items, and page 1's
  // nextLink names page 2, so the result's link is page 2 and `complete` stays false. A limit of
  // zero counts as one: page 0 is read and the link names page 1.
  const Case cases[] = {
      {"one page", 1, 5, 1, 3, true, -1},
      {"three pages", 3, 20, 3, 9, true, -1},
      {"limit two", 5, 2, 2, 6, false, 2},
      {"21 pages under a limit of 20", 21, 20, 20, 60, false, 20},
      {"limit zero reads one", 3, 0, 1, 3, false, 1},
  };
  for (const auto& c : cases) {
    PagedHost h;
    for (int p = 0; p < c.pages; ++p) {
      // Page p holds m(3p) to m(3p+2), so the ids run on across pages without a gap or a repeat.
      Json body = {{"value", items(p * 3, 3)}};
      if (p + 1 == c.pages)
        body["@odata.deltaLink"] = kBase + "/me/delta?token=end";
      else
        body["@odata.nextLink"] = page_address(p + 1);
      h.page(page_address(p), body);
    }
    auto got = graph_delta_pages(*h.host, "m1", page_address(0), "", c.limit);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(h.sent.size(), c.requests) << c.name;
    ASSERT_EQ(got->items.size(), c.items) << c.name;
    EXPECT_EQ(got->items.front()["id"], "m0") << c.name;
    // With the count and the first id already checked, the last id shows that pages were appended
    // in reading order: 9 items must end at m8.
    EXPECT_EQ(got->items.back()["id"], "m" + std::to_string(c.items - 1)) << c.name;
    EXPECT_EQ(got->complete, c.complete) << c.name;
    EXPECT_EQ(got->link, c.link_page < 0 ? kBase + "/me/delta?token=end" : page_address(c.link_page))
        << c.name;
  }
}

TEST(GraphDeltaPages, PagesWithoutLinksOrWithForeignLinksFail) {
  struct Case {
    const char* name;
    Json page;
    std::string message;
    // One in each case: the start page is fetched, and whatever link it holds must not cause a
    // second request.
    std::size_t requests;
  };
  // A missing link, a link that isn't text and a page that isn't an object all end in kNoCarryOn.
  // The other failing cases hold a link whose text resembles the Graph base or another API
  // address, and they must end in kLinkOutsideGraph for a nextLink and a deltaLink alike.
  const Case cases[] = {
      {"both links: the delta link wins",
       {{"value", Json::array()}, {"@odata.deltaLink", kBase + "/d"}, {"@odata.nextLink", kBase + "/n"}},
       "",
       1},
      {"neither link", {{"value", items(0, 2)}}, std::string(kNoCarryOn), 1},
      {"a link that is no text", {{"value", items(0, 2)}, {"@odata.nextLink", 7}}, std::string(kNoCarryOn), 1},
      {"no object", Json::array(), std::string(kNoCarryOn), 1},
      {"next link on another host",
       {{"value", items(0, 1)}, {"@odata.nextLink", "https://evil.example/v1.0/me/delta"}},
       std::string(kLinkOutsideGraph),
       1},
      {"next link to Azure's management API",
       {{"value", items(0, 1)}, {"@odata.nextLink", "https://management.azure.com/subscriptions"}},
       std::string(kLinkOutsideGraph),
       1},
      {"next link out of v1.0 by dots",
       {{"value", items(0, 1)}, {"@odata.nextLink", kBase + "/%2E%2e/beta/me"}},
       std::string(kLinkOutsideGraph),
       1},
      {"delta link on a look-alike host",
       {{"value", items(0, 1)}, {"@odata.deltaLink", "https://graph.microsoft.com.evil.example/v1.0/d"}},
       std::string(kLinkOutsideGraph),
       1},
  };
  for (const auto& c : cases) {
    PagedHost h;
    h.page(page_address(0), c.page);
    auto got = graph_delta_pages(*h.host, "m1", page_address(0), "", 20);
    EXPECT_EQ(h.sent.size(), c.requests) << c.name;
    // An empty message marks the case that must succeed. Its nextLink "/n" has no page, so
    // following it would show up as a second request and a 404.
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(got->complete);
      EXPECT_EQ(got->link, kBase + "/d");
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(got.error().status, 502) << c.name;
  }
}

TEST(GraphDeltaPages, SendsPreferAsGivenAndPassesFailuresOn) {
  PagedHost h;
  h.page(page_address(0), {{"value", items(0, 1)}, {"@odata.nextLink", page_address(1)}});
  ApiError expired = ApiError::plain("gone", 410);
  // The second page fails after the first one gave an item, so this also shows that items already
  // read aren't returned beside an error.
  h.pages[page_address(1)] = std::unexpected(expired);
  auto got = graph_delta_pages(*h.host, "m1", page_address(0), "odata.maxpagesize=100", 5);
  ASSERT_FALSE(got);
  // Compares the whole error and not just its status, since delta_needs_resync later reads both
  // the status and the body.
  EXPECT_EQ(got.error(), expired);
  ASSERT_EQ(h.sent.size(), 2u);
  // The links carry their own query text, so it stays in the path and `query` is empty. The header
  // has to be on the follow-up request as well as on the first.
  for (const auto& r : h.sent) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.query.empty());
    EXPECT_EQ(r.headers, (engine::Pairs{{"Prefer", "odata.maxpagesize=100"}}));
  }

  PagedHost none;
  // A page without "value" is a page with no items, not a failure, as long as it has a link.
  none.page(page_address(0), {{"@odata.deltaLink", kBase + "/d"}});
  auto empty = graph_delta_pages(*none.host, "m1", page_address(0), "", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_TRUE(none.sent.at(0).headers.empty());

  // A stored link that points elsewhere is never sent.
  PagedHost stored;
  auto foreign = graph_delta_pages(*stored.host, "m1", "https://evil.example/v1.0/me", "", 5);
  ASSERT_FALSE(foreign);
  // This is the check that counts: the host has no pages, so a request that was sent would have
  // failed with 404 and passed the line above as well.
  EXPECT_TRUE(stored.sent.empty());
}

TEST(GraphDelta, ResyncCodes) {
  struct Case {
    std::uint16_t status;
    Json body;
    bool restart;
  };
  auto code = [](const char* c) { return Json{{"error", {{"code", c}}}}; };
  // Status 410 is enough alone, whatever the body says. With other statuses the code decides, so a
  // code that is empty, a number or absent (a null body) means no restart.
  const Case cases[] = {
      {400, code("resyncRequired"), true},
      {400, code("SyncStateNotFound"), true},
      {400, code("syncstateINVALID"), true},
      {400, code("ResyncChangesApplyDifferences"), true},
      {400, code("resyncChangesUploadDifferences"), true},
      {400, code("badRequest"), false},
      {400, code(""), false},
      {400, Json{{"error", {{"code", 7}}}}, false},
      {400, nullptr, false},
      {410, nullptr, true},
      {410, code("anything"), true},
      {404, code("itemNotFound"), false},
  };
  for (const auto& c : cases) {
    ApiError e = ApiError::plain("x", c.status);
    e.body = c.body;
    EXPECT_EQ(delta_needs_resync(e), c.restart) << c.status << " " << c.body.dump();
  }
}

TEST(GraphTimes, UtcObjectsOnly) {
  const std::int64_t want = 1714566600000;  // 2024-05-01T12:30:00Z
  struct Case {
    Json value;
    std::optional<std::int64_t> ms;
  };
  // Digits past the millisecond are cut and not rounded: .1239999 adds 123, not 124. A zone that
  // isn't text (5) counts as missing and so as UTC, while "UTC " with a trailing space is another
  // zone, since nothing is trimmed.
  const Case cases[] = {
      {{{"dateTime", "2024-05-01T12:30:00.0000000"}, {"timeZone", "UTC"}}, want},
      {{{"dateTime", "2024-05-01T12:30:00.0000000"}, {"timeZone", "utc"}}, want},
      {{{"dateTime", "2024-05-01T12:30:00.0000000"}}, want},
      {{{"dateTime", "2024-05-01T12:30:00Z"}, {"timeZone", "UTC"}}, want},
      {{{"dateTime", "2024-05-01T12:30:00.1239999"}, {"timeZone", 5}}, want + 123},
      {{{"dateTime", "2024-05-01T12:30:00"}, {"timeZone", "Europe/Berlin"}}, std::nullopt},
      {{{"dateTime", "2024-05-01T12:30:00"}, {"timeZone", "UTC "}}, std::nullopt},
      {{{"dateTime", "soon"}}, std::nullopt},
      {{{"dateTime", 5}}, std::nullopt},
      {"2024-05-01T12:30:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_utc_time_ms(c.value), c.ms) << c.value.dump();
}

TEST(GraphAddresses, LinksUnderTheBaseAndQuoting) {
  EXPECT_EQ(graph_address("/me"), kBase + "/me");
  // Dots count only as a whole part of the path, so "a..b" in the query is fine. Scheme and host
  // match in any case, backslashes separate parts as slashes do, and the base alone isn't enough:
  // a "/" must follow "v1.0", which also refuses "v1.0@", where the real host comes after the "@".
  const std::pair<std::string, bool> links[] = {
      {kBase + "/me/messages/delta?$deltatoken=a..b", true},
      {"HTTPS://GRAPH.microsoft.com/v1.0/me", true},
      {kBase + "/me/./x", false},
      {kBase + "/me/%2e%2E/x", false},
      {kBase + "/../beta", false},
      {kBase + "\\..\\beta", false},
      {"https://graph.microsoft.com/beta/me", false},
      {"https://graph.microsoft.com/v1.0", false},
      {"http://graph.microsoft.com/v1.0/me", false},
      {"https://graph.microsoft.com/v1.0@evil.example/me", false},
  };
  for (const auto& [link, allowed] : links) EXPECT_EQ(graph_link_allowed(link), allowed) << link;
  EXPECT_EQ(odata_quoted("Ann's"), "'Ann''s'");
}

}  // namespace
}  // namespace talvick::pipelines::graph
