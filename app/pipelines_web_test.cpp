/*
 * Takes web credentials through save, list, refusal and removal by way of the commands, then looks
 * into the fake keychain to see which secrets are left. The one test is a sequence: later counts
 * depend on what was saved earlier.
 */
#include <gtest/gtest.h>

#include "pipelines/web/services.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

class WebCommands : public ::testing::Test {
 protected:
  // The credential commands look up the web state, so it is registered before each test. It shares
  // the harness's keychain, which the test reads at the end.
  void SetUp() override {
    commands.states.manage(pipelines::web::start_web_services(commands.runtime, commands.p(), commands.keychain));
  }
  test::PipelinesCommands commands;
};

TEST_F(WebCommands, CredentialsAreListedSavedAndRemoved) {
  EXPECT_EQ(commands.ok("pipelines_web_credentials"), core::Json::array());
  // Saved as b and then A, so the list below must be ordered by label and not by time of saving.
  auto b = commands.ok("pipelines_save_web_credential",
                       {{"credential", {{"label", "b"}, {"url", "b.example"}, {"kind", "bearer"}, {"secret", "kb"}}}});
  auto a = commands.ok("pipelines_save_web_credential",
                       {{"credential", {{"label", "A"}, {"url", "https://a.example:8443/x"}, {"kind", "query"},
                                        {"name", "api_key"}, {"secret", "ka"}}}});
  // The origin keeps the scheme, host and port and drops the path /x.
  EXPECT_EQ(a["origin"], "https://a.example:8443");
  EXPECT_FALSE(a.contains("secret"));
  auto list = commands.ok("pipelines_web_credentials");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "A");
  EXPECT_EQ(list[1]["label"], "b");
  // Searching the whole text shows that the secret isn't there under any key.
  EXPECT_EQ(list.dump().find("kb"), std::string::npos);

  EXPECT_EQ(commands.refused("pipelines_save_web_credential",
                             {{"credential", {{"label", "x"}, {"url", "http://x.example"}, {"kind", "bearer"}, {"secret", "k"}}}}),
            "Keys are only sent over https (or to this computer), so nobody on the way can read them.");
  EXPECT_EQ(commands.refused("pipelines_save_web_credential",
                             {{"id", "missing"},
                              {"credential", {{"label", "x"}, {"url", "x.example"}, {"kind", "bearer"}}}}),
            "That web credential was removed. Choose another.");
  // The credential has no url or kind, so it fails while the argument is read, and the message
  // names that argument.
  const std::string bad = commands.refused("pipelines_save_web_credential", {{"credential", {{"label", "x"}}}});
  EXPECT_NE(bad.find("credential"), std::string::npos) << bad;

  EXPECT_TRUE(commands.ok("pipelines_remove_web_credential", {{"id", b["id"]}}).is_null());
  // An unknown id is answered like a removed one, and the count below still drops by just one.
  EXPECT_TRUE(commands.ok("pipelines_remove_web_credential", {{"id", "never"}}).is_null());
  EXPECT_EQ(commands.ok("pipelines_web_credentials").size(), 1u);
  auto keys = std::static_pointer_cast<platform::fake::MemorySecretStore>(commands.keychain)->entries();
  // Entries without this prefix aren't credentials and are left out. What remains is the secret of
  // A: removing b took its key along, and the refused saves added none.
  std::erase_if(keys, [](const auto& e) { return !e.first.starts_with("web-credential-"); });
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->second, "ka");
}

}  // namespace
}  // namespace talvick::app
