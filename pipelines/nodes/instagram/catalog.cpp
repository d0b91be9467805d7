// The Instagram entries of the node catalog: the provider and account, the message and comment
// triggers, and the three replies.
#include "core/endpoints.h"
#include "pipelines/nodes/instagram/instagram.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::instagram {

namespace {

using registry::text_property;
using registry::yes_no_property;

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::output_field;
using registry::Port;

// Builds the descriptions from which the registry knows the Instagram steps: their ports,
// settings, defaults, output fields and run functions. trigger_type and instagram_action_type fill
// in what the triggers and the actions have in common, and instagram_catalog adds what differs and
// returns the whole list. Entries refer to each other by type ID, and the actions find their
// target by field names that the triggers declare, so both kinds of string have to stay in step.
// The run functions set on the actions are those in actions.cpp.
Json every_property() {
  return {{"type", "string"},
          {"title", "Check every"},
          {"enum", registry::text_list_value(registry::poll_interval_values())},
          {"enumLabels", registry::text_list_value(registry::poll_interval_labels())}};
}
// Both triggers offer this setting but start it differently: on for direct messages, off for
// comments, which are public anyway.
Json private_text_property() {
  return {{"type", "boolean"}, {"title", "Keep message text out of run history"}};
}

// Looks at the setting as typed, before any template is filled in. A template that is present but
// renders to nothing passes here and is caught by the run functions.
std::vector<std::string> check_text(const Json& settings) {
  static constexpr registry::SettingPair pairs[] = {{"text", "Message"}};
  return registry::empty_setting_problems(settings, pairs);
}

// The sample is taken by value and moved into the run function, so each trigger type keeps its own
// copy for as long as the type exists.
NodeType trigger_type(std::string_view type_id, std::string_view name, std::string_view icon,
                      std::string_view summary, std::string_view port_label,
                      std::string_view description, std::string_view item, Json sample) {
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Trigger);
  t.description = description;
  t.category = "instagram";
  t.icon = icon;
  t.summary = summary;
  // The port has the same name and kind as the one the account entry offers, which is how a
  // trigger follows an account.
  t.inputs = {Port{"account", "Instagram", DataKind::Account}};
  t.outputs = {Port{"out", port_label, DataKind::Message}};
  t.scopes = {"instagram:api"};
  t.testable = registry::Testable{registry::Testable::Kind::Example, {}};
  t.restricted = {
      registry::Restriction{registry::RestrictedMark::OthersMessages, std::nullopt, std::nullopt}};
  t.poll_cost =
      registry::PollCost{"Instagram", "requests", 1, 1, item, false, 172'800, false, false};
  // The interval is read from the step's settings each time it is asked for, so two triggers can
  // run at different paces.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("social", settings); },
      true,
      false,
      {}};
  // A real event arrives as the input and passes through unchanged. With a null input the trigger
  // puts out its sample instead, still carrying "sample": true, with the placeholder date of 0
  // replaced by the current time. The sample is copied first, so later runs start from the same
  // values.
  t.run_fn = [sample = std::move(sample)](const registry::StepContext& context, const Json&,
                                          const Json& input) -> registry::StepOutcome {
    if (!input.is_null()) return registry::StepOutput{input, {}};
    Json out = sample;
    out["date"] = context.now_ms;
    return registry::StepOutput{std::move(out), {}};
  };
  return t;
}

}  // namespace

// Takes the schema and defaults by value because it extends both before storing them. Callers
// still have to set the summary, output fields and run function on the returned type.
NodeType instagram_action_type(std::string_view type_id, std::string_view name,
                               std::string_view description, std::string_view icon, Json schema,
                               Json defaults) {
  // These settings must be added before the schema and defaults are moved into the type below. The
  // run functions hand the same settings to confirm_or_practice, so each action needs them.
  registry::add_confirm_practice_settings(schema, defaults, "Ask me first",
                                          "Practice mode (only show what it would send)");
  registry::add_retries_setting(schema, defaults, 1);
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Action);
  t.description = description;
  t.icon = icon;
  t.category = "instagram";
  t.inputs = {Port{"in", "Input", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Any}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"instagram", "reply", "send", "message"};
  t.scopes = {"instagram:api"};
  // The run functions start their output from the incoming fields, so a step after a reply can
  // still use fromName or commentId.
  t.passes_on = true;
  t.testable = registry::Testable{registry::Testable::Kind::Describes, {}};
  // One check serves all three actions because each names its message setting "text"; an action
  // with another key would need its own check.
  t.check_fn = check_text;
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  return t;
}

// Builds a new list on every call. A type ID also appears in the lists of other entries, such as
// the account's triggers or suggest_next, so renaming one means changing it there too.
std::vector<NodeType> instagram_catalog() {
  std::vector<NodeType> types;
  // The last list names what comes after: the provider leads to the account, and the account to
  // the two triggers. The actions aren't in this chain; the triggers suggest them.
  types.push_back(registry::provider_entry(
      registry::LinkEntry{"instagram.provider",
                          "Instagram",
                          "Groups your Instagram professional accounts (Business or Creator). Add "
                          "an account after it.",
                          "instagram",
                          "instagram",
                          {"instagram", "dm", "direct message", "comments", "meta"},
                          {"instagram.account"}},
      "instagram"));
  types.push_back(registry::account_entry(
      registry::LinkEntry{"instagram.account",
                          "Instagram account",
                          "One Instagram Business or Creator account, through a token from your "
                          "own Meta app. It stays in the system "
                          "keyring and Talvick renews it every day. Add a trigger after it.",
                          "instagram",
                          "instagram",
                          {"login", "token", "instagram"},
                          {"instagram.trigger.message", "instagram.trigger.comment"}},
      Port{"account", "Instagram", DataKind::Account}));
  {
    // The IDs in the sample are empty on purpose of effect: given this sample and an empty "to",
    // instagram_reply_run finds an empty "from" and stops with its message that there is no one to
    // reply to, so sample data can't reach a real person that way.
    NodeType t = trigger_type("instagram.trigger.message", "New Instagram message", "instagram",
                              "{fromUser}", "The message",
                              "Starts the pipeline when someone sends your Instagram account a "
                              "direct message. Talvick checks every few "
                              "minutes (Instagram only pushes messages to a public web address). "
                              "Messages from before it's switched on "
                              "don't count, and your own replies are skipped. You can reply within "
                              "24 hours of their last message.",
                              "message",
                              Json{{"sample", true},
                                   {"conversationId", ""},
                                   {"messageId", ""},
                                   {"from", ""},
                                   {"fromUsername", "someone"},
                                   {"fromName", "@someone"},
                                   {"text", "Hi! Is this still available?"},
                                   {"attachments", Json::array()},
                                   {"date", 0},
                                   {"fromOwner", false},
                                   {"service", "instagram"},
                                   {"change", "message"}});
    // A message event has "from" but no commentId, so of the three Instagram actions only the
    // plain reply can work from it without an ID in its settings.
    t.suggest_next = {"ai.summarize", "ai.draft_reply", "instagram.action.reply",
                      "local.notify.desktop", "logic.if"};
    t.keywords = {"instagram", "dm", "direct message", "message", "inbox", "trigger"};
    // In these nested braces the JSON library makes an object when every entry is a pair that
    // starts with a string, and an array otherwise: {"required", {"every"}} becomes "required":
    // ["every"]. The four setting names appear in the properties, in "order" and in the defaults,
    // so a new setting belongs in all three.
    t.config_schema = {
        {"type", "object"},
        {"properties",
         {{"fromUser",
           text_property("Only from", "An Instagram username, such as zir.ruru. Empty for anyone.",
                         100)},
          {"contains",
           text_property("Only messages containing",
                         "Text the message must have, in any case. Empty for every message.", 200)},
          {"every", every_property()},
          {"privateText", private_text_property()}}},
        {"required", {"every"}},
        {"order", {"fromUser", "contains", "every", "privateText"}}};
    // The interval is the text "1", not a number, because the schema declares "every" as a string
    // with a fixed set of values.
    t.default_config = {{"fromUser", ""}, {"contains", ""}, {"every", "1"}, {"privateText", true}};
    // Built apart from the other fields because its sample is replaced afterwards by the JSON text
    // of a list, while the readable example stays as passed.
    registry::OutputField attachments = output_field(
        "attachments", FieldKind::List, "Attached images or files", "image (https://…)", true);
    attachments.sample = R"(["https://lookaside.fbsbx.com/ig_messaging_cdn/?asset_id=1"])";
    // The names are looked up as plain strings elsewhere: instagram_reply_run takes its target
    // from "from" and the name it shows from "fromName". Renaming either here and in the events
    // would still compile, but replies would lose their target or show a bare ID.
    t.output_fields = {
        output_field("conversationId", FieldKind::Text, "The conversation's ID",
                     "t_10012345678901234"),
        output_field("messageId", FieldKind::Text, "The message's ID", "m_AbCdEfGh…"),
        output_field("from", FieldKind::Text, "The writer's Instagram ID", "17841400000000001"),
        output_field("fromUsername", FieldKind::Text, "The writer's username", "zir.ruru"),
        output_field("fromName", FieldKind::Text, "The writer, as @username", "@zir.ruru"),
        output_field("text", FieldKind::LongText, "The message text",
                     "Hi! Is the blue one still available?"),
        std::move(attachments),
        output_field("date", FieldKind::Time, "When it was sent (ms since 1970)", "1793100600000"),
        registry::readable_when_field("When it was sent, easy to read", "date"),
        output_field("fromOwner", FieldKind::YesNo, "You wrote it", "false"),
        output_field("service", FieldKind::Text, "Where it came from", "instagram"),
        output_field("change", FieldKind::Text, "Why it came", "message")};
    types.push_back(std::move(t));
  }
  {
    // As commentId is empty in this sample, both comment actions stop with their "no comment here"
    // message when they get it and have no ID of their own in the settings.
    NodeType t = trigger_type("instagram.trigger.comment", "New comment on my posts (Instagram)",
                              "comment", "{contains}", "The comment",
                              "Starts the pipeline when someone comments on one of your 10 newest "
                              "Instagram posts or reels. Talvick checks "
                              "every few minutes. Comments from before it's switched on don't "
                              "count, and your own are skipped. Replies to "
                              "comments aren't included.",
                              "post with new comments",
                              Json{{"sample", true},
                                   {"commentId", ""},
                                   {"mediaId", ""},
                                   {"postUrl", ""},
                                   {"postCaption", "Our new autumn menu"},
                                   {"from", ""},
                                   {"fromUsername", "someone"},
                                   {"fromName", "@someone"},
                                   {"text", "Do you deliver on Sundays?"},
                                   {"date", 0},
                                   {"fromOwner", false},
                                   {"service", "instagram"},
                                   {"change", "comment"}});
    // Both comment actions are suggested because these events carry the commentId they look for.
    t.suggest_next = {"ai.classify", "instagram.action.reply_comment",
                      "instagram.action.private_reply", "local.notify.desktop", "logic.if"};
    t.keywords = {"instagram", "comment", "post", "reel", "trigger"};
    // There is no "fromUser" filter here, so this trigger has three settings against the message
    // trigger's four.
    t.config_schema = {
        {"type", "object"},
        {"properties",
         {{"contains",
           text_property("Only comments containing",
                         "Text the comment must have, in any case. Empty for every comment.", 200)},
          {"every", every_property()},
          {"privateText", private_text_property()}}},
        {"required", {"every"}},
        {"order", {"contains", "every", "privateText"}}};
    t.default_config = {{"contains", ""}, {"every", "5"}, {"privateText", false}};
    // The actions read three of these by name: commentId is the target of both comment replies,
    // fromName goes into the question, and postUrl becomes the link shown with a public reply. The
    // postUrl example is built from the configured web address, the same one whose host the public
    // reply accepts links from.
    t.output_fields = {
        output_field("commentId", FieldKind::Text, "The comment's ID", "17890000000000001"),
        output_field("mediaId", FieldKind::Text, "The post's ID", "17900000000000001"),
        output_field("postUrl", FieldKind::Link, "Opens the post",
                     registry::intern_text(core::endpoints()->instagram_web + "/p/AbCdEf/")),
        output_field("postCaption", FieldKind::Text, "The post's caption (cut at 300)",
                     "New in the shop this week", true),
        output_field("from", FieldKind::Text, "The writer's Instagram ID", "17841400000000001"),
        output_field("fromUsername", FieldKind::Text, "The writer's username", "zir.ruru"),
        output_field("fromName", FieldKind::Text, "The writer, as @username", "@zir.ruru"),
        output_field("text", FieldKind::LongText, "The comment text",
                     "Love this! Do you ship to Spain?"),
        output_field("date", FieldKind::Time, "When it was written (ms since 1970)",
                     "1793100600000"),
        registry::readable_when_field("When it was written, easy to read", "date"),
        output_field("fromOwner", FieldKind::YesNo, "You wrote it", "false"),
        output_field("service", FieldKind::Text, "Where it came from", "instagram"),
        output_field("change", FieldKind::Text, "Why it came", "comment")};
    types.push_back(std::move(t));
  }
  // Shared by the direct message and the private reply, since both end in send_instagram_message
  // and get the same "sent" object. The "input" field is there only when the step received
  // something other than an object or null: the text "hi" comes out as {"input": "hi", "sent": …}.
  const auto sent_fields = [] {
    return std::vector<registry::OutputField>{
        output_field("sent", FieldKind::Object, "What was sent: messageIds, parts, to, text",
                     "to: @zir.ruru, parts: 1"),
        output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "…", true)};
  };
  {
    // The 8,000 limit is on the setting, not on one message. That many plain ASCII letters without
    // a space or newline go out as eight parts of 1,000 bytes; breaks that move a cut forward in
    // the text can add parts, and so can filled-in fields or letters of several bytes. An empty
    // "to" makes the run function use the input's "from".
    NodeType t = instagram_action_type(
        "instagram.action.reply", "Reply to message (Instagram)",
        "Sends a direct message from your Instagram account to the person who wrote to it, such as "
        "after New "
        "Instagram message. Instagram allows it only within 24 hours of their last message, and "
        "businesses can't "
        "write first. Long text goes as several messages.",
        "reply",
        {{"type", "object"},
         {"properties",
          {{"text", text_property(
                        "Message",
                        "Fields are filled in, e.g. {{reply}}. Long text goes as several messages.",
                        8000, true)},
           {"to", text_property("To (advanced)",
                                "Empty: the person who wrote, from the step before. Instagram "
                                "allows it only within 24 "
                                "hours of their last message.",
                                100)}}},
         {"order", {"text", "to"}}},
        {{"text", ""}, {"to", ""}});
    t.summary = "{text}";
    t.output_fields = sent_fields();
    t.run_fn = instagram_reply_run;
    types.push_back(std::move(t));
  }
  {
    // The limit of 2,200 is the same number at which instagram_reply_comment_run cuts the final
    // text, so change the two together.
    NodeType t = instagram_action_type(
        "instagram.action.reply_comment", "Reply to comment (Instagram)",
        "Posts a public reply under a comment on your post, such as after New comment on my posts. "
        "Everyone who sees "
        "the post can read it, so it asks you first unless you turn that off.",
        "comment",
        {{"type", "object"},
         {"properties",
          {{"text",
            text_property(
                "Reply", "Posted publicly under the comment. Fields are filled in, e.g. {{reply}}.",
                2200, true)},
           {"comment",
            text_property("Comment (advanced)",
                          "A comment's ID. Empty: the comment from the step before.", 100)}}},
         {"order", {"text", "comment"}}},
        {{"text", ""}, {"comment", ""}});
    t.summary = "{text}";
    // The commentId inside "replied" belongs to the new reply, while the one at the top level
    // still names the comment from the trigger. A second comment action placed after this one
    // therefore answers the original comment unless its settings say otherwise.
    t.output_fields = {
        output_field("replied", FieldKind::Object, "The reply: commentId, text",
                     "text: Yes, we ship to Spain!"),
        output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "…", true)};
    t.run_fn = instagram_reply_comment_run;
    types.push_back(std::move(t));
  }
  {
    // The setting is limited to 1,000 characters, but the run function counts bytes after the
    // fields are filled in. A text of 600 "é" fits the setting, yet takes 1,200 bytes in UTF-8 and
    // is refused before anything is sent.
    NodeType t = instagram_action_type(
        "instagram.action.private_reply", "Message the commenter privately (Instagram)",
        "Answers a comment with one direct message to the person who wrote it (it lands in their "
        "inbox or message "
        "requests, with a link to your post). Instagram allows one such message per comment, "
        "within 7 days; after "
        "that, only if they write back.",
        "send",
        {{"type", "object"},
         {"properties",
          {{"text",
            text_property("Message",
                          "One direct message, up to 1,000 characters. Fields are filled in.", 1000,
                          true)},
           {"comment",
            text_property("Comment (advanced)",
                          "A comment's ID. Empty: the comment from the step before.", 100)}}},
         {"order", {"text", "comment"}}},
        {{"text", ""}, {"comment", ""}});
    t.summary = "{text}";
    // A private reply is never split, so here "parts" is 1 and messageIds has a single entry.
    t.output_fields = sent_fields();
    t.run_fn = instagram_private_reply_run;
    types.push_back(std::move(t));
  }
  return types;
}

}  // namespace talvick::pipelines::nodes::instagram
