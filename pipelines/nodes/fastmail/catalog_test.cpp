/*
 * Checks the Fastmail catalog in two ways. The first test feeds hand-built trigger types through
 * the conversion, so each change can be compared with a known input. The second takes the full
 * catalog, built from the real shared types, and checks its order, its links and that the
 * converted triggers can run.
 */
#include "pipelines/nodes/fastmail/catalog.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::nodes::fastmail {
namespace {

using registry::NodeKind;
using registry::NodeType;

// Makes an input that gives each change something to act on: keywords to drop, a folder setting to
// retitle, suggestions to redirect and fields to remove. The name is the same for both ids, since
// the conversion must replace it.
NodeType mail_trigger(std::string_view id) {
  NodeType t = registry::new_node_type(id, "New email (email account)", registry::NodeKind::Trigger);
  t.keywords = {"email", "mail", "inbox", "imap", "gmx", "icloud", "trigger", "message", "receive", "proton", "zoho"};
  t.config_schema["properties"]["folder"] = {{"type", "string"}, {"title", "Mailbox folder"}, {"maxLength", 200}};
  t.default_config = {{"folder", "INBOX"}, {"from", ""}};
  t.suggest_next = {"ai.summarize", "mail.action.reply", "mail.action.move", "mail.action.attachments", "logic.if"};
  // The 30 names are ordered so that the 25 to be kept come first and the five to be taken out
  // come last.
  for (std::string_view f : {"id", "threadId", "account", "from", "fromName", "fromAddress", "replyTo", "to",
                             "cc", "deliveredTo", "automated", "subject", "date", "receivedAt", "when",
                             "snippet", "text", "labels", "unread", "starred", "hasAttachments",
                             "attachments", "messageId", "references", "link", "inReplyTo", "folder",
                             "size", "uid", "uidValidity"})
    t.output_fields.push_back(registry::OutputField{f, "", ""});
  return t;
}

TEST(FastmailCatalogTest, TheTriggersAreTheEmailAccountTriggersWithTheFastmailChanges) {
  auto types = fastmail_trigger_types(mail_trigger("mail.trigger.new_email"), mail_trigger("mail.trigger.flagged"));
  ASSERT_EQ(types.size(), 2u);
  const NodeType& t = types[0];
  EXPECT_EQ(t.type_id, "fastmail.trigger.new_email");
  EXPECT_EQ(t.name, "New email (Fastmail)");
  EXPECT_EQ(types[1].type_id, "fastmail.trigger.flagged");
  // The five service names are gone, the rest keep their order, and jmap is added at the end.
  EXPECT_EQ(t.keywords, (std::vector<std::string_view>{"email", "mail", "inbox", "trigger", "message", "receive", "jmap"}));
  EXPECT_EQ(t.provider, "fastmail");
  EXPECT_EQ(t.scopes, std::vector<std::string_view>{"urn:ietf:params:jmap:mail"});
  ASSERT_EQ(t.inputs.size(), 1u);
  EXPECT_EQ(t.inputs[0].label, "Fastmail");
  EXPECT_EQ(t.default_config["folder"], "Inbox");
  // A limit from the base schema must survive, while the title next to it is replaced.
  EXPECT_EQ(t.config_schema["properties"]["folder"]["maxLength"], 200);
  EXPECT_EQ(t.config_schema["properties"]["folder"]["title"], "Folder");
  // Three ids are redirected in place, and the two that aren't mail actions stay where they were.
  EXPECT_EQ(t.suggest_next, (std::vector<std::string_view>{"ai.summarize", "fastmail.action.reply", "fastmail.action.move",
                                                           "fastmail.action.attachments", "logic.if"}));
  // 25 kept fields plus four appended ones. So link, the last one kept, is at index 24, and jmapId
  // is at 28.
  ASSERT_EQ(t.output_fields.size(), 29u);
  EXPECT_EQ(t.output_fields[24].name, "link");
  EXPECT_EQ(t.output_fields[28].name, "jmapId");
  for (const auto& f : t.output_fields) EXPECT_NE(f.name, "uid");

  store::Workflow w;
  store::Node blank;
  blank.id = "n";
  blank.type_id = "fastmail.trigger.new_email";
  blank.config = core::Json{{"folder", "  "}};
  w.nodes = {blank};
  // A folder of only spaces counts as empty and reads as Inbox. The text is looked up by node id,
  // so an id that isn't in the workflow gives none.
  EXPECT_TRUE(t.how_it_works_fn(w, "n")->starts_with("It checks “Inbox” for mail Fastmail received"));
  EXPECT_FALSE(t.how_it_works_fn(w, "other"));

  engine::TriggerWatchers watchers;
  add_fastmail_watchers(watchers);
  // Looks the watchers up by the ids the types carry, so a mismatch between the two shows here.
  EXPECT_TRUE(watchers.find("fastmail.trigger.new_email"));
  EXPECT_TRUE(watchers.find("fastmail.trigger.flagged"));
}

TEST(FastmailCatalogTest, TheFamilyIsTheProviderAndAccountThenTheTwoTriggersThenTheNineActions) {
  const auto all = fastmail_catalog();
  // Two link entries, two triggers and nine actions; the count is asserted first because the lines
  // below index into the list.
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all[0].type_id, "fastmail.provider");
  EXPECT_EQ(all[0].kind, NodeKind::Provider);
  EXPECT_EQ(all[0].provider, "fastmail");
  EXPECT_EQ(all[0].suggest_next, (std::vector<std::string_view>{"fastmail.account"}));
  EXPECT_EQ(all[1].type_id, "fastmail.account");
  EXPECT_EQ(all[1].kind, NodeKind::Account);
  ASSERT_EQ(all[1].outputs.size(), 1u);
  // This id must match the input port of the triggers, which is also "account".
  EXPECT_EQ(all[1].outputs[0].id, "account");
  EXPECT_EQ(all[1].outputs[0].label, "Account");
  // The account links straight to a sending step.
  EXPECT_NE(std::find(all[1].suggest_next.begin(), all[1].suggest_next.end(), "fastmail.action.send"),
            all[1].suggest_next.end());
  // Skips the provider and account, so index 0 is the first trigger from here on.
  const std::vector<NodeType> types(all.begin() + 2, all.end());
  EXPECT_EQ(types[0].type_id, "fastmail.trigger.new_email");
  EXPECT_EQ(types[1].type_id, "fastmail.trigger.flagged");
  EXPECT_EQ(types[2].type_id, "fastmail.action.send");
  // Both triggers must get the same treatment, whatever their kind.
  for (const auto& t : {types[0], types[1]}) {
    EXPECT_EQ(std::count(t.keywords.begin(), t.keywords.end(), "imap"), 0);
    EXPECT_EQ(t.keywords.back(), "jmap");
    EXPECT_EQ(t.default_config["folder"], "Inbox");
    ASSERT_EQ(t.output_fields.size(), 29u);
    EXPECT_EQ(t.output_fields.back().name, "jmapId");
    EXPECT_TRUE(t.run_fn);
    // The conversion never sets this, so it has to come through from the shared type.
    EXPECT_TRUE(t.check_schedule);
  }
  // Here "fastmail" is already among the shared type's keywords, as the conversion itself adds
  // only jmap.
  EXPECT_EQ(types[0].keywords, (std::vector<std::string_view>{"email", "mail", "inbox", "fastmail", "trigger",
                                                              "message", "receive", "jmap"}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::fastmail
