// The Azure Container Registry image triggers' option lists through the real accounts layer: a
// subscription's registries from Resource Manager (in the subscription's directory), a registry's
// repositories from the registry itself (the directory header turned into a registry token and
// never passed on), names that can't be chosen left out, and the refusals before any request.
#include <gtest/gtest.h>

#include "pipelines/nodes/azure/azure_fixture.h"
#include "pipelines/nodes/azure/options.h"
#include "tests/support/acr_peer.h"

namespace talvick::pipelines::nodes::azure {
namespace {

using testing::kDir;
using testing::kSub;

constexpr const char* kLogin = "team0registry.azurecr.io";
const std::string kRegistryId =
    std::string("/subscriptions/") + kSub + "/resourceGroups/prod-rg/providers/Microsoft.ContainerRegistry/registries/team0registry";

// Runs the option lists against two fakes: the base fixture's Azure peer and `acr`, a registry
// that answers for kLogin. Whatever the fake registry noted as a problem becomes a failure in the
// destructor, so a test can fail even though its own expectations held.
class AcrOptions : public testing::AzureFixture {
 protected:
  AcrOptions() {
    // Changing a copy of the current endpoints keeps what the base fixture, constructed earlier,
    // has already set there.
    core::Endpoints e = *core::endpoints();
    acr.point(e);
    core::set_endpoints(std::move(e));
    std::lock_guard g(acr.mutex);
    acr.directories[kLogin] = kDir;
    // Upper/Case is here to be left out: the repository list below expects just the three other
    // names.
    for (const char* name : {"web", "acme/api", "Upper/Case", "team/worker"}) acr.registries[kLogin][name] = {};
  }
  ~AcrOptions() override {
    for (const auto& p : acr.problems()) ADD_FAILURE() << p;
  }
  // The account defaults to m1; a test passes std::nullopt to stand for a step with no account
  // connected.
  core::Result<std::vector<registry::CloudOption>> load(std::string what, std::map<std::string, std::string> parent,
                                                        std::optional<std::string> account = std::string("m1")) {
    return load_acr_options(*host, registry::OptionListRequest{"acr", std::move(what), std::move(account), std::move(parent)});
  }
  test::AcrPeer acr{ca, {kLogin}};
};

TEST_F(AcrOptions, RegistriesAndRepositoriesOfTheChosenSubscription) {
  {
    // The inner block gives the lock back before load() runs, so no request is made while this
    // thread holds the peer's mutex.
    std::lock_guard g(peer.mutex);
    const std::string group = std::string("/subscriptions/") + kSub + "/resourceGroups/prod-rg/providers/";
    // The second registry has no name and no login server, so its option has to be made from the
    // id alone. The third has a hyphen in its name and must drop out, which leaves two.
    peer.resources = {
        {{"id", kRegistryId}, {"name", "team0registry"}, {"type", "Microsoft.ContainerRegistry/registries"},
         {"properties", {{"loginServer", kLogin}}}},
        {{"id", group + "Microsoft.ContainerRegistry/registries/Alpha0reg"}, {"type", "Microsoft.ContainerRegistry/registries"}},
        {{"id", group + "Microsoft.ContainerRegistry/registries/bad-name"}, {"name", "bad-name"},
         {"type", "Microsoft.ContainerRegistry/registries"}},
    };
  }
  const std::string subscription = std::string(kDir) + "/" + kSub;
  auto registries = load("registries", {{"subscription", subscription}});
  ASSERT_TRUE(registries) << registries.error().message;
  ASSERT_EQ(registries->size(), 2u);  // the hyphenated name isn't a registry's
  // Alpha0reg comes first although it is given second above, so the options have an order of their
  // own.
  EXPECT_EQ(registries->at(0).name, std::string("/subscriptions/") + kSub +
                                        "/resourceGroups/prod-rg/providers/Microsoft.ContainerRegistry/registries/Alpha0reg");
  EXPECT_EQ(registries->at(1), (registry::CloudOption{kRegistryId, "team0registry", std::string(kLogin)}));
  const auto arm = peer.to(test::AzurePeer::kArm, "/providers/Microsoft.ContainerRegistry/registries");
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(test::AzurePeer::query_of(arm[0].target).at("api-version"), "2023-07-01");

  auto repositories = load("repositories", {{"subscription", subscription}, {"registry", kRegistryId}});
  ASSERT_TRUE(repositories) << repositories.error().message;
  std::vector<std::string> names;
  for (const auto& o : *repositories) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"acme/api", "team/worker", "web"}));  // the registry's order
  // The count covers both loads: listing the registries asked the registry itself nothing, and the
  // repositories took one catalog request.
  const auto reads = acr.reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].target, "/acr/v1/_catalog?n=1000");

  // "bad dir" has a space in the directory part, and the registry id ending in "x/abcd" has one
  // segment too many. Both are answered as if nothing had been chosen, rather than with an error
  // about their form.
  struct Refusal {
    std::string what;
    std::map<std::string, std::string> parent;
    std::optional<std::string> account;
    const char* message;
  } refusals[] = {
      {"registries", {{"subscription", subscription}}, std::nullopt, "Connect this step to a Microsoft account first."},
      {"registries", {}, "m1", "Choose the subscription first."},
      {"registries", {{"subscription", "bad dir/" + std::string(kSub)}}, "m1", "Choose the subscription first."},
      {"repositories", {{"subscription", subscription}, {"registry", kRegistryId + "x/abcd"}}, "m1",
       "Choose the registry first."},
      {"tags", {{"subscription", subscription}}, "m1", "Azure Container Registry has no tags to choose."},
  };
  for (const auto& r : refusals) {
    auto refused = load(r.what, r.parent, r.account);
    ASSERT_FALSE(refused) << r.what;
    EXPECT_EQ(refused.error().message, r.message);
  }
  // Still the one read from before: none of the five refusals reached the registry.
  EXPECT_EQ(acr.reads().size(), 1u);
}

TEST(AcrListers, ReadTheAnswersTheyAreGiven) {
  // 3 is not text, "B" is a capital, and "" and "e//f" have an empty part, so "a" and "c/d"
  // remain, in the order given.
  EXPECT_EQ(acr_repository_options(core::Json::array({"a", 3, "B", "c/d", "", "e//f"})),
            (std::vector<registry::CloudOption>{{"a", "a", std::nullopt}, {"c/d", "c/d", std::nullopt}}));
  EXPECT_TRUE(acr_repository_options(core::Json()).empty());
  // An id that is not text and an entry that is not an object are skipped without an error.
  EXPECT_TRUE(acr_registry_options({core::Json{{"id", 5}}, core::Json("x")}).empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::azure
