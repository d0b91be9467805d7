/*
 * Checks the compiled-in provider table through its look-up functions: the facts that hold across
 * entries, some single entries, and how the table follows the endpoints table. Tests that need
 * other hosts install a ScopedEndpoints, look providers up while it lives, and rely on its end to
 * bring the previous endpoints back. find_provider and provider_catalog hand out copies, while
 * held_provider hands out a shared entry, so the last group compares the two and checks how long a
 * shared entry keeps its values.
 */
#include "pipelines/auth/providers.h"

#include <gtest/gtest.h>

#include <set>

#include "core/json.h"
#include "core/url.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::auth {
namespace {

TEST(ProvidersTest, TheTableHasTwentyEntriesGoogleFirstFastmailLast) {
  const auto table = provider_catalog();
  ASSERT_EQ(table.size(), 20u);
  EXPECT_EQ(table.front().id, "google");
  EXPECT_EQ(table.back().id, "fastmail");
  for (const auto& p : table) {
    EXPECT_EQ(p.loopback_host, "127.0.0.1") << p.id;
    // Both sides are booleans, so this checks two things at once: "x" has a fixed loopback port
    // and no other entry has one. The redirect_path and revoke_url checks below work the same way,
    // so adding a provider with either means changing its condition here.
    EXPECT_EQ(p.loopback_port.has_value(), p.id == "x") << p.id;
    EXPECT_EQ(p.redirect_path.empty(), !p.oauth) << p.id;
    EXPECT_EQ(p.revoke_url.has_value(),
              p.id == "google" || p.id == "asana" || p.id == "x" || p.id == "fastmail")
        << p.id;
    EXPECT_FALSE(p.base_override) << p.id;
    for (const auto& base : p.api_bases) EXPECT_TRUE(base.starts_with("https://")) << base;
  }
  EXPECT_EQ(find_provider("x")->loopback_port, 47823);
  EXPECT_EQ(find_provider("aws")->redirect, RedirectKind::Loopback);
  EXPECT_EQ(find_provider("aws")->aws->regions.size(), 33u);
  EXPECT_EQ(find_provider("google")->api_bases.size(), 11u);
}

TEST(ProvidersTest, GoogleAsksOfflineAccessThenTheAccountChoice) {
  const auto google = find_provider("google");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->base_scopes, (std::vector<std::string>{"openid", "email", "profile"}));
  EXPECT_EQ(google->authorize_params,
            (TextPairs{{"access_type", "offline"}, {"prompt", "select_account consent"}}));
  EXPECT_EQ(find_provider("github")->api_headers.back(),
            (std::pair<std::string, std::string>{"User-Agent", product_user_agent()}));
}

TEST(ProvidersTest, TheSlackManifestCreatesASocketModeApp) {
  // The string is copied out, because the provider returned by find_provider is gone at the end of
  // this statement.
  const std::string url = find_provider("slack")->app_tokens->manifest_url;
  const auto query = url.substr(url.find('?') + 1);
  const auto pairs = core::form_urldecode(query);
  // The whole manifest must decode as one value. A "&" left unescaped inside it would split it and
  // give more than two pairs.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"new_app", "1"}));
  EXPECT_EQ(pairs[1].first, "manifest_json");
  // The member order and the spacing are checked on the raw text, since parsing the JSON loses the
  // spacing.
  EXPECT_TRUE(pairs[1].second.starts_with(R"({"display_information":{"description":)"));
  auto manifest = core::parse_json(pairs[1].second);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["settings"]["socket_mode_enabled"], true);
  EXPECT_EQ(pairs[1].second.find(' ', 0) == std::string::npos, false) << "texts keep their spaces";
  // This searches the texts inside the manifest too, so a description containing a colon followed
  // by a space would also fail here.
  EXPECT_EQ(pairs[1].second.find(": "), std::string::npos) << "written compactly";
}

TEST(ProvidersTest, AddressesFollowTheEndpointsTable) {
  // The object needs a name: an unnamed temporary would end with this statement, before the
  // look-ups below.
  test::ScopedEndpoints scoped([](core::Endpoints& e) { e.slack_api = "https://127.0.0.1:4431"; });
  EXPECT_EQ(find_provider("slack")->api_bases.front(), "https://127.0.0.1:4431/api/");
  EXPECT_EQ(resource_scope_for_address(*find_provider("microsoft"),
                                       "https://management.azure.com/subscriptions"),
            "https://management.azure.com/.default");
  // Graph has no resource-scope entry of its own, so the look-up gives none rather than falling
  // back to another base's scope.
  EXPECT_EQ(resource_scope_for_address(*find_provider("microsoft"),
                                       "https://graph.microsoft.com/v1.0/me"),
            std::nullopt);
}

// The table is kept between look-ups; each new endpoints table, and the return to the built-in
// one, shows at the next look-up, in the addresses and in the help texts alike.
TEST(ProvidersTest, AKeptTableFollowsEachNewEndpointsTable) {
  const std::string built_in = find_provider("slack")->api_bases.front();
  // Two origins in turn show that a second replacement is noticed as well, not just the first
  // departure from the built-in table.
  for (const std::string origin : {"https://127.0.0.1:4431", "https://127.0.0.1:4432"}) {
    test::ScopedEndpoints scoped([&](core::Endpoints& e) {
      e.slack_api = origin;
      e.talvick_web = origin + "/site";
    });
    EXPECT_EQ(find_provider("slack")->api_bases.front(), origin + "/api/");
    EXPECT_NE(find_provider("trello")->token_sign_in->help.find(origin + "/site"), std::string::npos);
    const auto catalog = provider_catalog();
    ASSERT_EQ(catalog.size(), 20u);
    EXPECT_EQ(catalog, provider_catalog());
  }
  EXPECT_EQ(find_provider("slack")->api_bases.front(), built_in);
}

// A shared entry is the entry find_provider copies; one taken before the endpoints table changes
// keeps what it was built from, while the next look-up sees the new table.
TEST(ProvidersTest, ASharedEntryIsTheCopiedOneAndOutlivesANewEndpointsTable) {
  for (const auto& p : provider_catalog()) {
    const auto held = held_provider(p.id);
    ASSERT_TRUE(held) << p.id;
    EXPECT_EQ(*held, p);
    // While the endpoints table stays the same, two look-ups must give the same object, not merely
    // equal ones; this fails if the table is rebuilt on each call.
    EXPECT_EQ(held.get(), held_provider(p.id).get()) << p.id;
  }
  EXPECT_FALSE(held_provider("Slack"));
  EXPECT_FALSE(held_provider(""));
  const auto before = held_provider("slack");
  const std::string built_in = before->api_bases.front();
  {
    test::ScopedEndpoints scoped([](core::Endpoints& e) { e.slack_api = "https://127.0.0.1:4433"; });
    EXPECT_EQ(held_provider("slack")->api_bases.front(), "https://127.0.0.1:4433/api/");
    // The entry taken earlier still reads the built-in address, although the look-up above already
    // sees port 4433.
    EXPECT_EQ(before->api_bases.front(), built_in);
  }
  EXPECT_EQ(held_provider("slack")->api_bases.front(), built_in);
}

TEST(ProvidersTest, LooksUpByTheExactKey) {
  struct Case {
    std::string_view key;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"google", "Google"},
      {"x", "X"},
      {"instagram", "Instagram"},
      {"ghcr", "GitHub Container Registry"},
      {"mail", "Email (IMAP/SMTP)"},
      {"dockerhub", "Docker Hub"},
      {"Google", std::nullopt},
      {"google ", std::nullopt},
      {"", std::nullopt},
      {"gmail", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_provider(c.key);
    // ASSERT stops the test on a mismatch, so inside the branch below c.name is known to hold a
    // value.
    ASSERT_EQ(found.has_value(), c.name.has_value()) << c.key;
    if (found) {
      EXPECT_EQ(found->name, *c.name);
      EXPECT_EQ(found->id, c.key);
    }
  }
}

TEST(ProvidersTest, EveryWayOfConnectingSaysHowAndOnlyFiveProvidersExplainAnOwnClient) {
  const std::set<std::string> own_client = {"google", "microsoft", "asana", "x", "fastmail"};
  for (const auto& p : provider_catalog()) {
    SCOPED_TRACE(p.id);
    if (p.token_sign_in) EXPECT_FALSE(p.token_sign_in->help.empty());
    if (p.app_tokens) EXPECT_FALSE(p.app_tokens->help.empty());
    if (p.bot_token) EXPECT_FALSE(p.bot_token->help.empty());
    if (p.aws) EXPECT_FALSE(p.aws->sso_help.empty() || p.aws->keys_help.empty());
    // The comparison works both ways: a listed provider without client help fails, and so does an
    // unlisted one that has it.
    EXPECT_EQ(p.client_help.empty(), !own_client.contains(p.id));
  }
  EXPECT_TRUE(find_provider("google")->client_help.starts_with("Only reading Gmail goes through your own client."));
}

}  // namespace
}  // namespace talvick::pipelines::auth
