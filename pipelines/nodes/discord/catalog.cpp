// The Discord entries of the node catalog: provider, account and messages, the four triggers fed
// by the bot's gateway, and the six sending steps.
#include "pipelines/nodes/discord/actions.h"
#include "pipelines/nodes/discord/trigger.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::discord {

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::output_field;
using registry::OutputField;
using registry::Port;
using registry::text_property;

// Twenty seconds; the schedule set in trigger() returns it whatever the settings are, so the four
// triggers share it.
constexpr std::uint64_t kLivePeriodMs = 20'000;

// Wraps the properties in an object schema. An empty required list leaves the "required" key out
// altogether, while "order" is written even when empty. Names in both lists must match the
// property keys exactly; nothing here compares them.
Json schema_of(Json properties, std::vector<std::string> order, std::vector<std::string> required) {
  Json s = {{"type", "object"}, {"properties", std::move(properties)}, {"order", order}};
  if (!required.empty()) s["required"] = required;
  return s;
}

Json channel_picker() {
  Json p = text_property(
      "Channel", "A text channel in a server your bot is in. The bot must be able to see it.", 200);
  // The format is what sets this property apart from the plain text of channel_from_before. The
  // stored value is still text, and resolve_discord_channel takes either an id or a channel name.
  p["format"] = "discordChannel";
  return p;
}
// Used by reply and react, whose defaults hold the placeholder {{channel}}. That name is the
// "channel" output of trigger_fields, so renaming the field means changing this text and both
// defaults as well. message_from_before is tied to "messageId" in the same way.
Json channel_from_before() {
  return text_property("Channel (advanced)",
                       "{{channel}} is the channel of the message from the step before; leave it "
                       "unless you know the ID.",
                       200);
}
Json message_from_before() {
  return text_property("Message (advanced)", "{{messageId}} is that message; leave it as it is.",
                       200);
}
// Values and labels pair up by position: in the mention trigger "either" goes with "The bot or me"
// and "bot" with "The bot". Both lists need the same length and order, as nothing here checks
// them. The values are what the settings store, so a changed value no longer matches saved
// pipelines, while a label can be reworded freely.
Json choice(std::string_view title, std::string_view description, std::vector<std::string> values,
            std::vector<std::string> labels) {
  return {{"type", "string"},
          {"title", title},
          {"description", description},
          {"enum", values},
          {"enumLabels", labels}};
}

// Describes what the triggers put out, with an example for each field. The names are used as text
// elsewhere: "channel" and "messageId" in the reply and react defaults, "fromOwner" in the
// restriction, and "date" by the readable time field below. A rename has to follow through to each
// of them.
std::vector<OutputField> trigger_fields(bool reaction) {
  OutputField attachments = output_field("attachments", FieldKind::List,
                                         "Attached files: name, url, size", "screenshot.png", true);
  // The attachments field is a list, so its sample is set separately as JSON: one object with the
  // name, size and url that the description promises. It has to stay valid JSON.
  attachments.sample =
      R"([{"name":"screenshot.png","size":48213,"url":"https://cdn.example.com/attachments/screenshot.png"}])";
  std::vector<OutputField> fields = {
      output_field("channel", FieldKind::Text, "The channel's ID", "1100000000000000001"),
      output_field("channelName", FieldKind::Text, "The channel's name", "general", true),
      output_field("guild", FieldKind::Text, "The server's ID (empty in a DM)",
                   "1000000000000000001", true),
      output_field("isDm", FieldKind::YesNo, "A direct message", "false"),
      output_field("messageId", FieldKind::Text, "The message's ID", "1200000000000000001"),
      output_field("link", FieldKind::Link, "Opens the message in Discord",
                   "https://discord.com/channels/1000000000000000001/1100000000000000001/"
                   "1200000000000000001",
                   true),
      output_field("user", FieldKind::Text, "The writer's ID", "900000000000000001"),
      output_field("userName", FieldKind::Text, "The writer's name", "zir"),
      output_field("text", FieldKind::LongText, "The message text", "Can someone check the build?"),
      attachments,
      output_field("date", FieldKind::Time, "When it was sent (ms since 1970)", "1793100600000"),
      registry::readable_when_field("When it was sent, easy to read", "date"),
      output_field("change", FieldKind::Text, "Why it came: message, mention, dm, reaction",
                   "message"),
      output_field("fromOwner", FieldKind::YesNo, "You (the bot's owner) wrote it", "false")};
  // For a reaction, "user" and "userName" still mean the writer of the message. Whoever added the
  // emoji gets fields of their own, so a pipeline can tell the two people apart.
  if (reaction) {
    fields.push_back(
        output_field("reaction", FieldKind::Text, "The emoji added", "\xF0\x9F\x91\x8D"));
    fields.push_back(output_field("reactedBy", FieldKind::Text, "Who added it", "bo"));
    fields.push_back(
        output_field("reactedById", FieldKind::Text, "Their ID", "900000000000000002"));
  }
  return fields;
}

// Part of the outputs of all six actions: posted_fields includes it for send, reply, direct
// message and webhook, while react and upload add it themselves.
OutputField input_field() {
  return output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "\u2026",
                      true);
}
// Shared by the four actions that post text. "messageIds" is plural because a long text is split
// and goes out as more than one message.
std::vector<OutputField> posted_fields() {
  return {output_field("posted", FieldKind::Object, "What was sent: channel, messageIds, text",
                       "messageIds: 1200000000000000002"),
          input_field()};
}

// Builds the common entry with discord_trigger_type, then adds the summary, schedule and run
// function. The type id and the kind travel separately: the id decides which output fields are
// listed, the kind what discord_trigger_run is told to do. A call must pass a matching pair, or
// the entry would describe one trigger and run another.
NodeType trigger(std::string_view type_id, std::string_view name, std::string_view description,
                 std::string_view summary, Json schema, Json defaults, DiscordTriggerKind kind) {
  NodeType t =
      discord_trigger_type(type_id, name, description, std::move(schema), std::move(defaults));
  t.summary = summary;
  // Events arrive over the bot's gateway at once; the period only bounds how long a quiet trigger
  // waits between looks at its queue.
  t.check_schedule = registry::CheckSchedule{
      [](const Json&) -> std::optional<std::uint64_t> { return kLivePeriodMs; }, true, true, {}};
  // The kind is captured by value because the function is stored in the entry and runs long after
  // this call has returned. A reference to the parameter would dangle.
  t.run_fn = [kind](const registry::StepContext& c, const Json& s, const Json& i) {
    return discord_trigger_run(kind, c, s, i);
  };
  return t;
}

// Counterpart of trigger() for the sending steps. It keeps the ports and scopes that
// discord_action_type sets, so an entry that needs others, such as upload or webhook, replaces
// them on the returned value. A settings check is also added there, not here.
NodeType action(std::string_view type_id, std::string_view name, std::string_view description,
                std::string_view icon, std::string_view summary, Json schema, Json defaults,
                registry::RunFunction run, std::vector<OutputField> fields) {
  NodeType t =
      discord_action_type(type_id, name, description, icon, std::move(schema), std::move(defaults));
  t.summary = summary;
  t.run_fn = std::move(run);
  t.output_fields = std::move(fields);
  return t;
}

}  // namespace

// Adds the "privateText" switch to whatever schema and defaults the caller brings, then fills in
// what the triggers have in common. The schema and defaults are taken by value and edited in
// place, so the moves into the entry come last.
NodeType discord_trigger_type(std::string_view type_id, std::string_view name,
                              std::string_view description, Json schema, Json defaults) {
  // Missing properties, or ones that aren't an object, are replaced by an empty object so the
  // insertion below has somewhere to go. Schemas from schema_of already have them.
  if (!schema.contains("properties") || !schema["properties"].is_object())
    schema["properties"] = Json::object();
  schema["properties"]["privateText"] =
      registry::yes_no_property("Keep message text out of run history");
  // Extends the order only when the schema has one. For the mention trigger {"who"} becomes
  // {"who", "privateText"}; without an order array the property is still added, but listed in no
  // order.
  if (schema.contains("order") && schema["order"].is_array())
    schema["order"].push_back("privateText");
  // Written after the caller's defaults, so it overrides a "privateText" given there. Message text
  // starts out kept from the history, and the user has to turn that off.
  defaults["privateText"] = true;
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Trigger);
  t.description = description;
  t.category = "discord";
  t.icon = "discord";
  t.inputs = {Port{"account", "Discord", DataKind::Account}};
  t.outputs = {Port{"out", "The message", DataKind::Message}};
  t.suggest_next = {"ai.summarize",         "ai.extract_task",      "ai.extract_event",
                    "discord.action.reply", "local.notify.desktop", "logic.if"};
  t.keywords = {"discord", "message", "chat", "server", "real time"};
  t.scopes = {"discord:bot"};
  // Exactly one restriction is set here, and the direct message entry relies on it: it edits the
  // front element, which must exist. "fromOwner" has to match the output field of that name.
  t.restricted = {
      registry::Restriction{registry::RestrictedMark::OthersMessages, std::nullopt, "fromOwner"}};
  t.testable = registry::Testable{registry::Testable::Kind::Example, {}};
  // Compares the whole type id, so the three reaction fields appear just for
  // "discord.trigger.reaction". Renaming that id in the catalog without changing it here would
  // silently drop them.
  t.output_fields = trigger_fields(type_id == "discord.trigger.reaction");
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  return t;
}

// Returns the message property first and the title second. Both are Json, so a swapped unpacking
// would still compile and put the title's description on the message field. These are the shared
// properties for send, reply, direct message and webhook.
std::pair<Json, Json> discord_text_title_settings() {
  return {
      text_property(
          "Message",
          "Discord's formatting works (**bold**, links). Fields are filled in, e.g. {{summary}}.",
          8000, true),
      text_property("Title",
                    "With a title, the message is sent as a card: the title in bold, the message "
                    "under it. Empty "
                    "sends plain text.",
                    250)};
}

// Common base of the six actions. The ports accept and give out any data and the scope is the
// bot's, which are starting values an entry may replace afterwards.
NodeType discord_action_type(std::string_view type_id, std::string_view name,
                             std::string_view description, std::string_view icon, Json schema,
                             Json defaults) {
  // Gives the action its settings for asking first and for practice mode, the gate that sends pass
  // through. This call and the next take both the schema and the defaults, and must run before
  // those are moved into the entry; later additions would land in moved-from objects and be lost.
  registry::add_confirm_practice_settings(schema, defaults, "Ask me first",
                                          "Practice mode (only show what it would do)");
  registry::add_retries_setting(schema, defaults, 1);
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Action);
  t.description = description;
  t.icon = icon;
  t.category = "discord";
  t.inputs = {Port{"in", "Input", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Any}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"discord", "post", "send", "message"};
  t.scopes = {"discord:bot"};
  t.passes_on = true;
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  return t;
}

// Builds thirteen entries in a fixed order: provider, account, messages, four triggers and six
// actions. An entry that needs a change after its builder returns is held in a local inside its
// own block; the rest are pushed directly. Type ids are plain strings repeated in the suggestion
// lists, so a renamed id must be searched for across the file.
std::vector<NodeType> discord_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  {
    NodeType t = registry::provider_entry(
        LinkEntry{"discord.provider",
                  "Discord",
                  "Groups your Discord bots and webhooks. Add an account after it.",
                  "discord",
                  "discord",
                  {"discord", "chat", "server", "channel", "message", "bot"},
                  {"discord.account"}},
        "discord");
    types.push_back(std::move(t));
  }
  types.push_back(registry::account_entry(
      LinkEntry{"discord.account",
                "Discord account",
                "Your own Discord bot (for triggers and actions), or a channel's webhook (it can "
                "only post). Its token "
                "stays in the system keyring. Add Discord messages after it.",
                "discord",
                "discord",
                {"login", "bot", "token", "webhook", "discord"},
                {"discord.messages"}},
      Port{"services", "Services", DataKind::Account}));
  {
    // Sits between the account and the triggers. Both its ports carry account data, matching the
    // "account" input that discord_trigger_type gives each trigger, so the entries can be chained.
    NodeType t = registry::new_node_type("discord.messages", "Discord messages", NodeKind::Service);
    t.description =
        "Discord messages for the bot it's connected to. Add a trigger after it. Actions linked to "
        "it on top (Sends "
        "as) use its account; others use the account of the steps before them, or the one picked "
        "in their settings.";
    t.category = "discord";
    t.icon = "discord";
    t.inputs = {Port{"account", "Account", DataKind::Account}};
    t.outputs = {Port{"discord", "Discord", DataKind::Account}};
    t.suggest_next = {"discord.trigger.message", "discord.trigger.mention", "discord.trigger.dm",
                      "discord.trigger.reaction"};
    t.keywords = {"discord", "chat", "channel", "message", "dm"};
    types.push_back(std::move(t));
  }

  {
    NodeType t = trigger(
        "discord.trigger.message", "New message in channel",
        "Starts the pipeline when someone posts in a channel your bot can see, within a second or "
        "two (no public web "
        "address needed). Messages sent while Talvick was off aren't caught up.",
        "#{channelName}",
        schema_of(
            {{"channel", channel_picker()},
             {"contains",
              text_property("Only messages containing",
                            "Text the message must have, in any case. Empty for every message.",
                            200)},
             {"mine", registry::yes_no_property("Include my own messages")},
             {"bots", registry::yes_no_property("Include messages from other bots and webhooks")}},
            {"channel", "contains", "mine", "bots"}, {}),
        {{"channel", ""}, {"contains", ""}, {"mine", true}, {"bots", false}},
        DiscordTriggerKind::message);
    // The schema alone lets an empty channel through: the default is "" and the required list is
    // empty. The channel setting is therefore given its own check here; the upload action does the
    // same.
    t.check_fn = registry::check_channel_setting;
    types.push_back(std::move(t));
  }
  // "who" is required, and its default "either" must remain one of the listed values, or a new
  // trigger would start with a setting its own schema refuses.
  types.push_back(trigger(
      "discord.trigger.mention", "Mention",
      "Starts the pipeline when someone @-mentions your bot (or you) in a channel the bot can see.",
      "@{who}",
      schema_of(
          {{"who",
            choice("Mentions of",
                   "@-mentions of your bot, of you, or of either, in channels the bot can see.",
                   {"either", "bot", "me"},
                   {"The bot or me", "The bot", "Me (where the bot can see)"})}},
          {"who"}, {"who"}),
      {{"who", "either"}}, DiscordTriggerKind::mention));
  {
    NodeType t = trigger(
        "discord.trigger.dm", "Direct message to the bot",
        "Starts the pipeline when your bot gets a direct message. By default only yours count "
        "(anyone who shares a "
        "server with the bot can write to it).",
        "To the bot",
        schema_of(
            {{"from",
              choice("From",
                     "Only me: direct messages you send the bot. Anyone: whoever writes to it.",
                     {"me", "anyone"}, {"Only me", "Anyone"})}},
            {"from"}, {"from"}),
        {{"from", "me"}}, DiscordTriggerKind::dm);
    // Ties the mark for other people's messages to the "from" setting. The value "me" here must
    // stay the same text as in the choices and the default above. The assignment needs the
    // restriction that discord_trigger_type has already put in the list.
    t.restricted.front().unless_setting =
        std::pair<std::string_view, std::string_view>{"from", "me"};
    types.push_back(std::move(t));
  }
  // Only "by" is required. The emoji may be blank, which stands for any emoji, although a new
  // trigger starts with the star and with the user's own reactions.
  types.push_back(trigger(
      "discord.trigger.reaction", "Reaction added",
      "Starts the pipeline when you (or anyone) react to a message in a channel the bot can see, "
      "such as \u2b50 to "
      "save it somewhere. Passes on the message that got the reaction.",
      "{emoji}",
      schema_of(
          {{"emoji",
            text_property("Emoji",
                          "Such as \u2b50, or a server's own emoji by name. Empty for any emoji.",
                          100)},
           {"by",
            choice("Added by",
                   "Me: only your own reactions. Anyone: whoever adds it, where the bot can see.",
                   {"me", "anyone"}, {"Me", "Anyone"})}},
          {"emoji", "by"}, {"by"}),
      {{"emoji", "\u2b50"}, {"by", "me"}}, DiscordTriggerKind::reaction));

  // Fetched once and copied into four schemas. Both are const, so building one entry can't alter
  // what the next one gets.
  const auto [text, title] = discord_text_title_settings();
  {
    NodeType t =
        action("discord.action.send", "Send message",
               "Your bot posts in a channel. With a title, it goes as a card (an embed). Use "
               "{{field}} for what came before, "
               "such as {{summary}}. It can't ping @everyone or roles.",
               "send", "#{channelName}",
               schema_of({{"channel", channel_picker()}, {"title", title}, {"text", text}},
                         {"channel", "title", "text"}, {}),
               {{"channel", ""}, {"title", ""}, {"text", ""}}, discord_send_run, posted_fields());
    // Send has a channel as well as a message, so it uses its own check instead of the
    // check_message_settings given to the direct message and webhook entries.
    t.check_fn = check_discord_send_settings;
    types.push_back(std::move(t));
  }
  // Channel and message are required but come prefilled with placeholders. With the trigger's
  // sample output, {{channel}} becomes 1100000000000000001 and {{messageId}} becomes
  // 1200000000000000001, so a reply placed after a trigger needs just its text.
  types.push_back(action(
      "discord.action.reply", "Reply", "Your bot replies to the message that started the pipeline.",
      "reply", "In reply",
      schema_of({{"text", text},
                 {"title", title},
                 {"channel", channel_from_before()},
                 {"message", message_from_before()}},
                {"text", "title", "channel", "message"}, {"channel", "message"}),
      {{"text", ""}, {"title", ""}, {"channel", "{{channel}}"}, {"message", "{{messageId}}"}},
      discord_reply_run, posted_fields()));
  // Here the emoji is required, unlike in the reaction trigger: a blank can mean "any" when
  // listening, but there must be one to add. The output is a single "reacted" text instead of the
  // posted object.
  types.push_back(action(
      "discord.action.react", "Add reaction",
      "Your bot reacts to the message that started the pipeline, such as \U0001F440 to say it's "
      "been seen.",
      "react", "{emoji}",
      schema_of(
          {{"emoji",
            text_property("Emoji", "Such as \U0001F440, or a server's own emoji as name:id.", 100)},
           {"channel", channel_from_before()},
           {"message", message_from_before()}},
          {"emoji", "channel", "message"}, {"emoji", "channel", "message"}),
      {{"emoji", "\U0001F440"}, {"channel", "{{channel}}"}, {"message", "{{messageId}}"}},
      discord_react_run,
      {output_field("reacted", FieldKind::Text, "The emoji added", "\xF0\x9F\x91\x8D"),
       input_field()}));
  {
    // The 20 MB in the description and in the file setting repeats kLargestUpload, 20 × 1024 ×
    // 1024 = 20'971'520 bytes. A new limit has to be changed in all three places.
    NodeType t = action(
        "discord.action.upload", "Upload file",
        "Your bot shares a file from this computer (up to 20 MB) in a channel, with an optional "
        "comment.",
        "attach", "#{channelName}",
        schema_of({{"channel", channel_picker()},
                   {"comment", text_property("Comment", "Text posted with the file. Fields work.",
                                             2000, true)},
                   {"file",
                    text_property(
                        "File (advanced)",
                        "{{path}} is the file from the step before, such as one the folder watcher "
                        "found. Or a file's path on this computer. Up to 20 MB.",
                        1000)}},
                  {"channel", "comment", "file"}, {"file"}),
        {{"channel", ""}, {"comment", ""}, {"file", "{{path}}"}}, discord_upload_run,
        {output_field("uploaded", FieldKind::Object, "The file sent: channel, messageId, name",
                      "name: report.pdf"),
         input_field()});
    // Replaces the port for any data that discord_action_type set, so the step takes a file. The
    // default {{path}} then picks up the path from the step before.
    t.inputs = {Port{"in", "File", DataKind::File}};
    t.check_fn = registry::check_channel_setting;
    types.push_back(std::move(t));
  }
  {
    // Has no channel setting, because the message goes to the bot's owner, whose placeholder the
    // accounts service fills in. For that reason the check covers the message alone.
    NodeType t = action("discord.action.dm_me", "Send me a direct message",
                        "Your bot sends you a direct message on Discord. You need to share a "
                        "server with the bot, and allow direct "
                        "messages from that server's members.",
                        "send", "To me",
                        schema_of({{"title", title}, {"text", text}}, {"title", "text"}, {}),
                        {{"title", ""}, {"text", ""}}, discord_dm_me_run, posted_fields());
    t.check_fn = check_message_settings;
    types.push_back(std::move(t));
  }
  {
    NodeType t = action(
        "discord.action.webhook", "Post with a webhook",
        "Posts in the channel a webhook belongs to, with no bot needed (paste the webhook's URL in "
        "Pipelines \u2192 "
        "Accounts \u2192 Discord). It can't ping @everyone or roles.",
        "send", "{username}",
        schema_of({{"title", title},
                   {"text", text},
                   {"username",
                    text_property("Post as name",
                                  "The name shown on the post instead of the webhook's own.", 80)}},
                  {"title", "text", "username"}, {}),
        {{"title", ""}, {"text", ""}, {"username", "Talvick"}}, discord_webhook_run,
        posted_fields());
    // Overwrites the bot scope from discord_action_type, so it must come after action() returns.
    // Left as it was, the step would ask for a bot although a webhook is enough to post.
    t.scopes = {"discord:webhook"};
    t.check_fn = check_message_settings;
    types.push_back(std::move(t));
  }
  return types;
}

}  // namespace talvick::pipelines::nodes::discord
