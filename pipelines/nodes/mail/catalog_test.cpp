/*
 * Pins what the palette and the step editor see of the email-account family: the order of the
 * entries, their links to each other, their settings and their checks. It reads the catalog
 * without a host or a mail server, so what the steps do when run is outside it.
 */
#include <gtest/gtest.h>

#include "pipelines/nodes/mail/mail.h"

namespace talvick::pipelines::nodes::mail {
namespace {

// The rest of the test picks entries by position: 0 and 1 are the links, 2 and 3 the triggers, 4
// to 12 the actions. An entry put in the middle shifts these indexes, so this comparison comes
// first.
TEST(MailCatalog, EntriesInOrder) {
  const auto types = mail_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{
                     "mail.provider", "mail.account",
                     "mail.trigger.new_email", "mail.trigger.flagged", "mail.action.send",
                     "mail.action.reply", "mail.action.forward", "mail.action.draft",
                     "mail.action.mark_read", "mail.action.flag", "mail.action.move",
                     "mail.action.archive", "mail.action.attachments"}));
  const auto& provider = types[0];
  EXPECT_EQ(provider.kind, store::NodeKind::Provider);
  EXPECT_EQ(provider.name, "Email account");
  EXPECT_EQ(provider.icon, "mail");
  EXPECT_TRUE(provider.inputs.empty());
  EXPECT_EQ(provider.outputs, (std::vector<registry::Port>{{"accounts", "Accounts", registry::DataKind::Account}}));
  EXPECT_EQ(provider.suggest_next, std::vector<std::string_view>{"mail.account"});
  EXPECT_EQ(provider.keywords.size(), 10u);
  const auto& account = types[1];
  EXPECT_EQ(account.kind, store::NodeKind::Account);
  EXPECT_EQ(account.name, "Mailbox");
  EXPECT_EQ(account.icon, "account");
  EXPECT_EQ(account.inputs, (std::vector<registry::Port>{{"provider", "Provider", registry::DataKind::Account}}));
  // Triggers and actions link to the account straight, through its "account" output.
  EXPECT_EQ(account.outputs, (std::vector<registry::Port>{{"account", "Mailbox", registry::DataKind::Account}}));
  EXPECT_EQ(account.suggest_next, (std::vector<std::string_view>{"mail.trigger.new_email", "mail.trigger.flagged",
                                                                 "mail.action.send"}));
  // Link entries only group and connect, so they have no settings, no output fields and no
  // function to run.
  for (const auto* t : {&provider, &account}) {
    EXPECT_EQ(t->category, "mail");
    EXPECT_EQ(t->provider, std::optional<std::string_view>("mail"));
    EXPECT_EQ(t->testable.kind, registry::Testable::Kind::Live);
    EXPECT_EQ(t->default_config, core::Json::object());
    EXPECT_TRUE(t->output_fields.empty());
    EXPECT_FALSE(t->run_fn);
  }
  for (std::size_t i = 4; i < types.size(); ++i) {
    const auto& t = types[i];
    // The back end's keyword has to be added once, at the end, even if an action already lists
    // other mail words.
    EXPECT_EQ(std::count(t.keywords.begin(), t.keywords.end(), "imap"), 1) << t.type_id;
    EXPECT_EQ(t.keywords.back(), "imap");
    EXPECT_EQ(t.category, "mail");
    EXPECT_EQ(t.provider, std::optional<std::string_view>("mail"));
    // Compares two truths, so it demands Live for the attachments action and something else for
    // the other eight.
    EXPECT_EQ(t.testable.kind == registry::Testable::Kind::Live, t.type_id == "mail.action.attachments");
    EXPECT_TRUE(t.name.ends_with(" (email account)"));
    EXPECT_EQ(t.config_schema["order"].back(), "retries");
  }
  const auto& send = types[4];
  EXPECT_EQ(send.config_schema["order"],
            core::Json::array({"to", "cc", "bcc", "subject", "body", "confirm", "practice", "retries"}));
  // Spaces alone count as an empty recipient.
  EXPECT_EQ(send.check_fn(core::Json{{"to", "  "}}), std::vector<std::string>{"To is empty"});
  // Entry 5 is the reply, which has no settings check at all.
  EXPECT_FALSE(types[5].check_fn);
  EXPECT_EQ(types[10].check_fn(core::Json{{"folder", ""}}), std::vector<std::string>{"Move to folder is empty"});
  EXPECT_EQ(types[10].default_config["folder"], "\\Trash");
  // Archive has nothing to choose but its retries, while the move before it asks for a folder and
  // starts with the \Trash role.
  EXPECT_EQ(types[11].config_schema["order"], core::Json::array({"retries"}));
  EXPECT_EQ(types[11].default_config["retries"], 1);
  EXPECT_EQ(types[7].config_schema["order"],
            core::Json::array({"mode", "to", "subject", "body", "replyAll", "practice", "retries"}));
  const auto& flagged = types[3];
  // A flagged email counts whether it was read or not, so the unread filter is missing from both
  // the form and the defaults.
  EXPECT_FALSE(flagged.config_schema["properties"].contains("unreadOnly"));
  EXPECT_FALSE(flagged.default_config.contains("unreadOnly"));
  EXPECT_EQ(types[2].output_fields.size(), 30u);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::mail
