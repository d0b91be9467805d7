/*
 * Pins the node list and the trigger watchers that the Google family offers. One test builds the
 * list, compares its type ids in exact order, then checks rules that hold across the family and a
 * few settings on nodes picked by index. It ends by registering the watchers and looking up
 * trigger ids among them.
 */
#include "pipelines/nodes/google/catalog.h"

#include <gtest/gtest.h>

#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::google {
namespace {

TEST(GoogleCatalog, TheChainThenTheGmailTypesInOrder) {
  const auto all = google_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : all) ids.push_back(t.type_id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{
                     "google.provider", "google.account", "google.gmail", "google.drive",
                     "google.calendar", "gmail.trigger.new_email", "gmail.trigger.starred",
                     "gmail.action.send", "gmail.action.reply", "gmail.action.forward",
                     "gmail.action.draft", "gmail.action.label", "gmail.action.archive",
                     "gmail.action.mark_read", "gmail.action.star", "gmail.action.attachments", "gmail.trigger.auto_reply",
                     "drive.trigger.comment_docs", "drive.trigger.comment_sheets", "drive.trigger.comment",
                     "drive.trigger.file_changed",
                     "drive.action.reply_comment", "drive.action.resolve_comment", "drive.action.upload",
                     "sheets.trigger.row", "sheets.action.append", "sheets.action.update", "sheets.action.find",
                     "sheets.action.read", "docs.action.from_template", "docs.action.append", "docs.action.read",
                     "calendar.trigger.event_changed", "calendar.trigger.starting_soon", "calendar.action.create_event", "calendar.action.find_free_time"}));
  for (const auto& t : all) {
    EXPECT_EQ(t.category, "google") << t.type_id;
    // Ids under "google." are exempt from the run function check below; of those, only the
    // provider and account types carry a provider value.
    const bool link = t.type_id.starts_with("google.");
    EXPECT_EQ(t.provider.has_value(), t.type_id == "google.provider" || t.type_id == "google.account")
        << t.type_id;
    if (!link) {
      EXPECT_TRUE(t.run_fn) << t.type_id;
    }
  }
  // Index 5 is gmail.trigger.new_email and index 8, used further down, is gmail.action.reply. A
  // type inserted ahead of them shifts both, so these indexes change together with the id list
  // above.
  const auto& trigger = all[5];
  // Asserted rather than expected, because the next line indexes field 14 and must not run on a
  // shorter list.
  ASSERT_EQ(trigger.output_fields.size(), 25u);
  EXPECT_EQ(trigger.output_fields[14].name, "when");
  EXPECT_EQ(trigger.default_config["label"], "INBOX");
  EXPECT_EQ(trigger.default_config["every"], "5");
  EXPECT_EQ(trigger.config_schema["properties"]["every"]["enumLabels"],
            (core::Json{"1 minute", "2 minutes", "5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"}));
  EXPECT_EQ(trigger.scopes, std::vector<std::string_view>{"https://www.googleapis.com/auth/gmail.readonly"});
  // Stops the test when no schedule is set, since the next line dereferences it.
  ASSERT_TRUE(trigger.check_schedule);
  // The setting is a string of minutes and the interval is in milliseconds: "2" gives 2 * 60 *
  // 1000 = 120,000.
  EXPECT_EQ(trigger.check_schedule->interval(core::Json{{"every", "2"}}), 120'000u);
  EXPECT_EQ(all[8].default_config["body"], "{{reply}}");
  EXPECT_EQ(all[8].default_config["confirm"], true);

  engine::TriggerWatchers watchers;
  add_google_watchers(watchers);
  EXPECT_TRUE(watchers.find("gmail.trigger.new_email"));
  EXPECT_TRUE(watchers.find("gmail.trigger.starred"));
  EXPECT_TRUE(watchers.find("gmail.trigger.auto_reply"));
  EXPECT_TRUE(watchers.find("drive.trigger.comment_docs"));
  EXPECT_TRUE(watchers.find("drive.trigger.file_changed"));
  EXPECT_TRUE(watchers.find("sheets.trigger.row"));
  EXPECT_TRUE(watchers.find("calendar.trigger.event_changed"));
  EXPECT_TRUE(watchers.find("calendar.trigger.starting_soon"));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
