/*
 * Runs load_gcloud_options against a TestHost whose account calls are answered from memory. The
 * fixture records the requests and works out from their number which page to answer with, so a
 * test fills `pages`, loads a list, and then checks both the choices and the requests behind them.
 */
#include "pipelines/nodes/gcloud/options.h"

#include <gtest/gtest.h>

#include "pipelines/engine/host.h"

namespace talvick::pipelines::nodes::gcloud {
namespace {

using core::Json;
using registry::CloudOption;

// projects:search pages: each answer holds the page's projects and, but on the last, a token.
class ProjectPages : public ::testing::Test {
 protected:
  // The request just recorded has index size - 1, which picks its page. A token goes out while a
  // further page exists: of two pages the first carries `t1` and the second none. Past the end of
  // `pages` the answer is an empty list.
  ProjectPages() {
    host.on_account_call = [this](const std::string&, engine::ApiRequest r) -> engine::ApiResult {
      requests.push_back(r);
      const std::size_t page = requests.size() - 1;
      engine::ApiResponse out;
      out.status = 200;
      out.body = Json{{"projects", page < pages.size() ? pages[page] : Json::array()}};
      if (page + 1 < pages.size() || endless) out.body["nextPageToken"] = "t" + std::to_string(page + 1);
      return out;
    };
  }
  core::Result<std::vector<CloudOption>> load(std::string what, std::map<std::string, std::string> parent = {},
                                              std::optional<std::string> account = std::string("acct")) {
    return load_gcloud_options(host, registry::OptionListRequest{"gcloud", std::move(what), std::move(account),
                                                                 std::move(parent)});
  }
  engine::TestHost host;
  std::vector<Json> pages;
  // Puts a token into each answer, so the loader's own page limit is what has to end the loop.
  bool endless = false;
  std::vector<engine::ApiRequest> requests;
};

// `gone-1` is dropped for its state and the last entry of page one for its missing id, while
// `acme-prod` stays because its state isn't text. The order ignores case and crosses pages: Acme,
// bare, billing, same.
TEST_F(ProjectPages, ActiveProjectsByDisplayNameAcrossPages) {
  pages = {Json::array({{{"projectId", "zeta-1"}, {"displayName", "billing"}, {"state", "ACTIVE"}},
                        {{"projectId", "gone-1"}, {"displayName", "Old"}, {"state", "DELETE_REQUESTED"}},
                        {{"projectId", "same"}, {"displayName", "same"}},
                        {{"displayName", "no id"}}}),
           Json::array({{{"projectId", "acme-prod"}, {"displayName", "Acme"}, {"state", 3}},
                        {{"projectId", "bare"}}})};
  auto options = load("projects");
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(*options, (std::vector<CloudOption>{{"acme-prod", "Acme", "acme-prod"},
                                                {"bare", "bare", std::nullopt},
                                                {"zeta-1", "billing", "zeta-1"},
                                                {"same", "same", std::nullopt}}));
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, "https://cloudresourcemanager.googleapis.com/v3/projects:search");
  EXPECT_EQ(requests[0].query, (engine::Pairs{{"pageSize", "500"}, {"query", "state:ACTIVE"}}));
  EXPECT_EQ(requests[1].query.back(), (std::pair<std::string, std::string>{"pageToken", "t1"}));
}

TEST_F(ProjectPages, TenPagesAtMost) {
  endless = true;
  ASSERT_TRUE(load("projects"));
  EXPECT_EQ(requests.size(), 10U);
}

TEST_F(ProjectPages, OtherListsAndRefusals) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> parent;
    std::optional<std::string> account;
    std::vector<std::string> ids;
    // Empty when the list must load; otherwise the exact sentence of the refusal, and `ids` isn't
    // looked at.
    std::string problem;
  };
  const Case cases[] = {
      {"services", {}, "acct", {"run", "compute", "gke", "project"}, ""},
      {"resources", {{"project", "p"}, {"service", "project"}}, "acct", {"project"}, ""},
      {"resources", {{"service", "project"}}, "acct", {}, "Choose the project first."},
      {"resources", {{"project", "p"}}, "acct", {}, "Choose the service first."},
      {"projects", {}, std::nullopt, {}, "Connect this step to a Google account first."},
      {"zones", {}, "acct", {}, "Google Cloud has no zones to choose."},
  };
  for (const auto& c : cases) {
    auto options = load(c.what, c.parent, c.account);
    if (!c.problem.empty()) {
      ASSERT_FALSE(options) << c.what;
      EXPECT_EQ(options.error().message, c.problem);
      continue;
    }
    ASSERT_TRUE(options) << c.what;
    std::vector<std::string> ids;
    for (const auto& o : *options) ids.push_back(o.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
  // The fixed lists and the refusals must be settled without a call to Google.
  EXPECT_TRUE(requests.empty());
}

// Replaces the fixture's handler, so nothing is recorded here. The message of the API error must
// reach the caller unchanged, not as an empty list.
TEST_F(ProjectPages, AFailedPageFailsTheList) {
  host.on_account_call = [](const std::string&, engine::ApiRequest) -> engine::ApiResult {
    return std::unexpected(engine::ApiError::plain("The caller does not have permission", 403));
  };
  auto options = load("projects");
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().message, "The caller does not have permission");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::gcloud
