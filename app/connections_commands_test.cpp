/*
 * Calls the connection list's commands by name through the test dispatcher and checks their
 * answers, then what they left in the states, the settings file and the list of opened addresses.
 */
#include "app/connections_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ai/ai.h"
#include "connections/connections.h"
#include "tests/support/app_commands.h"
#include "tests/support/temp_dir.h"

namespace talvick::app {
namespace {

// A file that can't be opened reads as an empty text, so a missing settings file fails the
// comparison instead of throwing.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream file(p);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

TEST(ConnectionsCommands, TheReverseDnsSwitchIsSavedThenApplied) {
  test::TempDir dir;
  test::AppCommands commands;
  auto ai_state = std::make_shared<ai::Ai>(ai::AiSettings{}, dir.path() / "settings.json");
  auto connections = std::make_shared<connections::Connections>();
  commands.states.manage(ai_state);
  commands.states.manage(connections);

  // A text where a bool is expected is refused while the arguments are read, before anything is
  // saved or switched.
  EXPECT_FALSE(commands.call("connections_set_reverse_dns", {{"enabled", "yes"}}).ok);
  EXPECT_FALSE(connections->reverse_dns->enabled());

  EXPECT_EQ(commands.ok("connections_set_reverse_dns", {{"enabled", true}}), core::Json(nullptr));
  // One call must show in three places: the running look-ups, the settings in memory and the file.
  EXPECT_TRUE(connections->reverse_dns->enabled());
  EXPECT_TRUE(ai::ai_settings_snapshot(*ai_state).reverse_dns);
  EXPECT_THAT(read_text(dir.path() / "settings.json"), testing::HasSubstr("\"reverseDns\": true"));

  // A settings file that can't be written changes nothing.
  auto unsaved = std::make_shared<ai::Ai>(ai::AiSettings{}, std::nullopt);
  test::AppCommands other;
  auto conns = std::make_shared<connections::Connections>();
  other.states.manage(unsaved);
  other.states.manage(conns);
  // With no settings path the save fails, and both the look-ups and the settings in memory must
  // stay off.
  EXPECT_EQ(other.refused("connections_set_reverse_dns", {{"enabled", true}}), "no config directory");
  EXPECT_FALSE(conns->reverse_dns->enabled());
  EXPECT_FALSE(ai::ai_settings_snapshot(*unsaved).reverse_dns);
}

TEST(ConnectionsCommands, TheAttributionOpensTheGeoDataProvidersPage) {
  test::AppCommands commands;
  EXPECT_EQ(commands.ok("connections_open_attribution", core::Json::object()), core::Json(nullptr));
  // Comparing the whole list also proves that the page was opened just once.
  EXPECT_EQ(commands.app().opened_urls(), std::vector<std::string>{"https://db-ip.com"});
}

}  // namespace
}  // namespace talvick::app
