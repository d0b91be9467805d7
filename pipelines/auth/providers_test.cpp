#include "pipelines/auth/providers.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::auth {
namespace {

TEST(ProvidersTest, TheTableHasTwentyEntriesGoogleFirstFastmailLast) {
  const auto table = provider_catalog();
  ASSERT_EQ(table.size(), 20u);
  EXPECT_EQ(table.front(), (Provider{"google", "Google"}));
  EXPECT_EQ(table.back(), (Provider{"fastmail", "Fastmail"}));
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
    ASSERT_EQ(found.has_value(), c.name.has_value()) << c.key;
    if (found) {
      EXPECT_EQ(found->name, *c.name);
      EXPECT_EQ(found->id, c.key);
    }
  }
}

}  // namespace
}  // namespace talvick::pipelines::auth
