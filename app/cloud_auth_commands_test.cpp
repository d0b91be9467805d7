// The cloud settings commands through the headless shell: keys in the keychain, the settings
// file, the key pages, and a browser sign-in with its events, cancelled and finished.
#include "app/cloud_auth_commands.h"

#include <gtest/gtest.h>

#include "ai/ai.h"
#include "ai/cloud_signin.h"
#include "tests/support/app_commands.h"
#include "tests/support/cloud_auth_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace talvick::app {
namespace {

using namespace std::chrono_literals;

// Gives each test default AI settings in a temporary directory and a CloudAuth from
// `make_cloud_auth`, then swaps its browser-facing parts for the peer's. Both states are
// registered with `commands`, so the commands find them by name as in the application, and the
// tests check the results in the peer's keychain, the settings file and the emitted events.
class CloudAuthCommandsTest : public ::testing::Test {
 protected:
  CloudAuthCommandsTest() {
    // The settings file doesn't exist yet; the first saved change creates it.
    ai_state = std::make_shared<ai::Ai>(ai::AiSettings{}, dir.path() / "settings.json");
    commands.states.manage(ai_state);
    auth = make_cloud_auth(commands.app(), commands.runtime, peer.keychain, peer.clock);
    // The peer's browser stands in for the desktop's.
    auth->open_url = peer.auth->open_url;
    auth->loopback = peer.auth->loopback;
    auth->google_client = peer.auth->google_client;
    commands.states.manage(auth);
  }
  // Keeps the order of emission and drops other events, so back() is the latest sign-in step.
  std::vector<core::Json> events() {
    std::vector<core::Json> out;
    for (const auto& e : commands.app().emitted())
      if (e.event == "cloud_signin") out.push_back(e.payload);
    return out;
  }
  std::string file() {
    std::ifstream in(dir.path() / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The order matters: members are destroyed in reverse, and the states that `commands` holds
  // point to the peer's clock, so the peer must be declared before `commands`.
  test::TempDir dir;
  test::CloudAuthPeer peer;
  test::AppCommands commands;
  std::shared_ptr<ai::Ai> ai_state;
  std::shared_ptr<ai::CloudAuth> auth;
};

TEST_F(CloudAuthCommandsTest, KeysAreStoredTrimmedAndRemovedBySpacesOrSignOut) {
  // The no-break space U+00A0 and the ideographic space U+3000 take several bytes each, so this
  // passes only if trimming goes by Unicode character.
  EXPECT_EQ(commands.ok("cloud_set_key", {{"provider", "openai"}, {"key", "\u00a0 sk-canary \n\u3000"}}), nullptr);
  EXPECT_EQ(peer.entries().at("openai-api-key"), "sk-canary");
  // Planted directly in the keychain, since no browser sign-in runs in this test.
  ASSERT_TRUE(peer.keychain->set("openai-chatgpt-oauth", "{}"));
  // Signing out of OpenAI ends the ChatGPT sign-in and keeps the key.
  commands.ok("cloud_sign_out", {{"provider", "openai"}});
  EXPECT_FALSE(peer.entries().contains("openai-chatgpt-oauth"));
  EXPECT_TRUE(peer.entries().contains("openai-api-key"));
  commands.ok("cloud_set_key", {{"provider", "openai"}, {"key", "   "}});
  // No Gemini key was ever stored, so this also shows that removing an absent entry succeeds.
  commands.ok("cloud_set_key", {{"provider", "gemini"}, {"key", ""}});
  EXPECT_FALSE(peer.entries().contains("openai-api-key"));

  commands.ok("cloud_set_key", {{"provider", "openrouter"}, {"key", "sk-or"}});
  // OpenRouter's sign-in is its key, so here signing out must empty the keychain.
  commands.ok("cloud_sign_out", {{"provider", "openrouter"}});
  EXPECT_TRUE(peer.entries().empty());

  // The refusal has to name the argument at fault, whether its value is unknown or, as in the next
  // check, it is missing.
  EXPECT_NE(commands.refused("cloud_set_key", {{"provider", "claude"}, {"key", "k"}}).find("provider"),
            std::string::npos);
  EXPECT_NE(commands.refused("cloud_set_key", {{"provider", "openai"}}).find("key"), std::string::npos);
  // From here the store fails, and its own text must reach the caller unchanged.
  peer.keychain->set_state(platform::fake::Keychain::Failing);
  EXPECT_EQ(commands.refused("cloud_set_key", {{"provider", "openai"}, {"key", "k"}}),
            platform::fake::MemorySecretStore::kFailureText);
}

TEST_F(CloudAuthCommandsTest, SettingsAndTheGoogleProject) {
  EXPECT_EQ(commands.refused("cloud_set_settings", {{"provider", "anthropic"},
                                                    {"model", "anthropic/claude-opus-5.5"},
                                                    {"keepIdentifiers", true}}),
            "unknown model");
  // The unknown model was refused before anything was saved, so there is still no file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
  commands.ok("cloud_set_settings",
              {{"provider", "openai"}, {"model", "gpt-6-luna"}, {"keepIdentifiers", true}});
  // Without a model, only the provider and the identifiers setting change; the OpenAI model chosen
  // above must survive the switch.
  commands.ok("cloud_set_settings", {{"provider", "gemini"}, {"keepIdentifiers", false}});
  auto settings = ai::ai_settings_snapshot(*ai_state);
  EXPECT_EQ(settings.cloud_provider, ai::CloudProvider::Gemini);
  EXPECT_EQ(settings.cloud_models.at(ai::CloudProvider::OpenAi), "gpt-6-luna");
  EXPECT_FALSE(settings.cloud_keep_identifiers);
  // Loading the file again shows that the changes were saved and not just held in memory.
  EXPECT_EQ(ai::load_ai_settings(dir.path() / "settings.json"), settings);

  commands.ok("cloud_set_google_project", {{"project", "\u2003 my-project-42 "}});
  EXPECT_EQ(ai::ai_settings_snapshot(*ai_state).google_project, "my-project-42");
  // Each value breaks the rule in one way: a capital, an underscore, an inner space and a letter
  // outside ASCII.
  for (const char* bad : {"My-project", "my_project", "my project", "projé"})
    EXPECT_EQ(commands.refused("cloud_set_google_project", {{"project", bad}}),
              "a project ID has only lowercase letters, digits and dashes");
  // The refusals must leave the earlier project in place.
  EXPECT_EQ(ai::ai_settings_snapshot(*ai_state).google_project, "my-project-42");
  commands.ok("cloud_set_google_project", {{"project", "  "}});
  EXPECT_EQ(ai::ai_settings_snapshot(*ai_state).google_project, std::nullopt);
}

TEST_F(CloudAuthCommandsTest, KeyPagesOpenInTheBrowser) {
  commands.ok("cloud_open_keys_page", {{"provider", "anthropic"}});
  commands.ok("cloud_open_keys_page", {{"provider", "gemini"}});
  const auto opened = commands.app().opened_urls();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "https://console.anthropic.com/settings/keys");
  EXPECT_EQ(opened[1], "https://aistudio.google.com/apikey");
}

TEST_F(CloudAuthCommandsTest, SignInReportsItsProgressAndCancelEndsIt) {
  EXPECT_EQ(commands.ok("cloud_cancel_sign_in"), nullptr);
  // Anthropic is refused before the sign-in starts, so no event may reach the windows.
  EXPECT_EQ(commands.refused("cloud_sign_in", {{"provider", "anthropic"}}), ai::kAnthropicSignInRefusal);
  EXPECT_TRUE(events().empty());

  {
    std::lock_guard guard(peer.mutex);
    // With this browser the sign-in stays pending, which gives the cancel something to end.
    peer.browser = test::CloudAuthPeer::Browser::StaysAway;
  }
  auto waiting = commands.call_async("cloud_sign_in", {{"provider", "gemini"}});
  // The call runs in the background, so the test waits for the "waiting" event; a cancel sent
  // earlier could find no sign-in to end.
  ASSERT_TRUE(test::eventually([&] { return events().size() == 1; }));
  EXPECT_EQ(events()[0], (core::Json{{"provider", "gemini"}, {"state", "waiting"}, {"message", nullptr}}));
  commands.ok("cloud_cancel_sign_in");
  auto cancelled = waiting.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "sign-in cancelled");
  EXPECT_EQ(events().back(),
            (core::Json{{"provider", "gemini"}, {"state", "cancelled"}, {"message", "sign-in cancelled"}}));

  {
    std::lock_guard guard(peer.mutex);
    peer.browser = test::CloudAuthPeer::Browser::Follows;
  }
  // A new sign-in right after the cancelled one must finish, so the cancellation may not carry
  // over.
  EXPECT_EQ(commands.ok("cloud_sign_in", {{"provider", "openrouter"}}), nullptr);
  EXPECT_EQ(peer.entries().at("openrouter-api-key"), "sk-or-canary-key");
  EXPECT_EQ(events().back(), (core::Json{{"provider", "openrouter"}, {"state", "done"}, {"message", nullptr}}));
  // The key belongs in the keychain alone: events of every name are searched, not just the sign-in
  // ones.
  for (const auto& e : commands.app().emitted())
    EXPECT_EQ(e.payload.dump().find("sk-or-canary-key"), std::string::npos) << e.event;
}

}  // namespace
}  // namespace talvick::app
