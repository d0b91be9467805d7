// The Slack entries of the node catalog: provider, account and messages, the five triggers fed by
// the account's live connection, and the seven steps.
#include "pipelines/nodes/slack/actions.h"
#include "pipelines/nodes/slack/trigger.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::slack {

namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::OutputField;
using registry::Port;
using registry::output_field;

// max becomes the schema's maxLength, and an empty description is left out rather than stored as
// an empty string. The other text helper builds on this one and changes only the format.
Json text_property(std::string_view title, std::string_view description, int max) {
  Json p = {{"type", "string"}, {"title", title}, {"maxLength", max}};
  if (!description.empty()) p["description"] = description;
  return p;
}
Json textarea(std::string_view title, std::string_view description, int max) {
  Json p = text_property(title, description, max);
  p["format"] = "textarea";
  return p;
}
Json yes_no(std::string_view title, std::string_view description = {}) {
  Json p = {{"type", "boolean"}, {"title", title}};
  if (!description.empty()) p["description"] = description;
  return p;
}

// The stored value stays a plain string, so it can hold an id or a name, the two forms
// resolve_slack_channel accepts. Steps whose channel defaults to a {{channel}} mark use
// text_property instead.
Json slack_channel_setting(std::string_view title, std::string_view description) {
  return {{"type", "string"}, {"title", title}, {"description", description}, {"format", "slackChannel"},
          {"maxLength", 200}};
}

// enum and enumLabels pair up by position: "bot" shows as The Talvick app and "me" as Me. Add or
// move a value in both lists together. The stored values also appear as defaults in the entries
// below, so renaming one means changing those too.
Json post_as_setting() {
  return {{"type", "string"},
          {"title", "Post as"},
          {"description", "The Talvick app posts under its own name; Me posts as you, with your name and picture."},
          {"enum", {"bot", "me"}},
          {"enumLabels", {"The Talvick app", "Me"}}};
}

// A JSON object promises no order for its members, so the order list carries the sequence of the
// settings. Nothing here compares it with properties: a new setting has to be added to both by
// hand. An empty required list leaves that key out altogether, while order is written even when
// empty, which slack_trigger_type relies on when it appends to it.
Json schema_of(Json properties, std::vector<std::string> order, std::vector<std::string> required) {
  Json s = {{"type", "object"}, {"properties", std::move(properties)}, {"order", order}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// The fields shared by the five triggers. Their names are what later steps write in double braces:
// the reply step defaults to {{channel}} and {{threadTs}}, the reaction step to {{channel}} and
// {{ts}}. Renaming a field here breaks those defaults and any saved pipeline that uses the name.
std::vector<OutputField> message_fields() {
  OutputField files = output_field("files", FieldKind::List, "Attached files: name, url", "screenshot.png", true);
  // Replaces the plain file name given above with a JSON list, so the sample has the shape the
  // description promises: items with a name and a url.
  files.sample = R"([{"name":"screenshot.png","url":"https://files.slack.com/files-pri/T01ABCDEF-F01ABCDEF/screenshot.png"}])";
  // The samples describe one and the same message, so keep them in step. The ts 1793100600.000200
  // loses its dot to become p1793100600000200 in the link, and its whole seconds times 1000 give
  // the date 1793100600000. threadTs equals ts because isReply is false: the message stands at the
  // head of its own thread.
  return {output_field("channel", FieldKind::Text, "The channel's ID", "C01ABCDEF"),
          output_field("channelName", FieldKind::Text, "The channel's name", "general", true),
          output_field("channelType", FieldKind::Text, "channel, group, im or mpim", "channel", true),
          output_field("user", FieldKind::Text, "The writer's ID", "U01ABCDEF"),
          output_field("userName", FieldKind::Text, "The writer's name", "zir"),
          output_field("text", FieldKind::LongText, "The message text", "Can someone check the build?"),
          output_field("ts", FieldKind::Text, "The message's timestamp (its ID in Slack)", "1793100600.000200"),
          output_field("threadTs", FieldKind::Text, "The thread's timestamp", "1793100600.000200"),
          output_field("isReply", FieldKind::YesNo, "A reply in a thread", "false"),
          output_field("link", FieldKind::Link, "Opens the message in Slack",
                       "https://example.slack.com/archives/C01ABCDEF/p1793100600000200", true),
          files,
          output_field("date", FieldKind::Time, "When it was sent (ms since 1970)", "1793100600000"),
          registry::readable_when_field("When it was sent, easy to read", "date"),
          output_field("change", FieldKind::Text, "Why it came: message, mention, dm…", "message")};
}

OutputField input_field() {
  return output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "…", true);
}

// Builds what the five triggers have in common; the caller supplies the settings, scopes and kind,
// then sets the summary and, where there is one, the check. schema must have an object under
// properties, even an empty one, since a setting is added to it here.
NodeType slack_trigger_type(std::string_view type_id, std::string_view name, std::string_view description,
                            Json schema, Json defaults, std::vector<std::string_view> scopes, SlackTriggerKind kind) {
  // Goes into the schema, the order and the defaults alike, so each trigger offers it, last in the
  // list and switched on. For the direct message trigger, which brings no settings of its own, the
  // order goes from [] to ["privateText"].
  schema["properties"]["privateText"] = {
      {"type", "boolean"},
      {"title", "Keep message text out of run history"},
      {"description", "Run history keeps what each step did, without the messages' text. Who wrote and where stay."}};
  if (schema.contains("order") && schema["order"].is_array()) schema["order"].push_back("privateText");
  defaults["privateText"] = true;
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Trigger);
  t.description = description;
  t.category = "slack";
  t.icon = "chat";
  t.scopes = std::move(scopes);
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  // An Account port, so a trigger connects behind the messages entry, whose output has the same
  // kind. The output is of kind Message; the action entries take Any, apart from the upload step,
  // which takes File.
  t.inputs = {Port{"account", "Slack", DataKind::Account}};
  t.outputs = {Port{"out", "The message", DataKind::Message}};
  t.suggest_next = {"ai.summarize", "ai.extract_task", "ai.extract_event", "asana.action.create_task",
                    "slack.action.reply", "local.notify.desktop", "logic.if"};
  t.keywords = {"slack", "message", "chat", "real time"};
  t.output_fields = message_fields();
  // Chosen by id, not by kind, so these strings must stay equal to the ids given in slack_catalog.
  // With a mismatch the trigger would still be built, but without its extra fields on offer.
  if (type_id == "slack.trigger.reaction") {
    t.output_fields.push_back(output_field("reaction", FieldKind::Text, "The emoji's name", "thumbsup"));
    t.output_fields.push_back(
        output_field("emoji", FieldKind::Text, "The emoji itself, or :name: for a workspace's own", "\xF0\x9F\x91\x8D"));
    t.output_fields.push_back(output_field("reactedBy", FieldKind::Text, "Who added it", "bo"));
  } else if (type_id == "slack.trigger.slash") {
    t.output_fields.push_back(output_field("command", FieldKind::Text, "The slash command", "/talvick"));
    t.output_fields.push_back(
        output_field("fullText", FieldKind::Text, "Everything typed after the command", "remind me to send the report"));
  }
  // Events arrive over the live connection at once; the period only bounds how long a quiet
  // trigger waits between looks at its queue.
  t.check_schedule = registry::CheckSchedule{
      [](const Json&) -> std::optional<std::uint64_t> { return kSlackCheckPeriodMs; }, true, true, {}};
  // One run function serves the five triggers, told apart by kind. It is captured by value because
  // the closure lives on in the catalog after this function has returned.
  t.run_fn = [kind](const registry::StepContext& c, const Json& s, const Json& i) {
    return slack_trigger_run(c, s, i, kind);
  };
  return t;
}

// The common part of the six steps that change something in Slack. The read step doesn't use it,
// as it sends nothing and so needs neither the approval nor the practice setting. Callers may
// overwrite what is set here, as the upload step does with its input port.
NodeType slack_action_type(std::string_view type_id, std::string_view name, std::string_view description,
                           std::string_view icon, Json schema, Json defaults, std::vector<std::string_view> scopes) {
  // Both calls add to schema and defaults in place, so they have to come before the two are moved
  // into the node type below; afterwards the additions would be lost.
  registry::add_confirm_practice_settings(schema, defaults, "Ask me first", "Practice mode (only show what it would do)");
  // Zero by default, against 2 for the read step: repeating a send whose answer got lost could
  // post the same thing twice, while a read can be repeated without a trace in Slack.
  registry::add_retries_setting(schema, defaults, 0);
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Action);
  t.description = description;
  t.category = "slack";
  t.icon = icon;
  t.scopes = std::move(scopes);
  t.config_schema = std::move(schema);
  t.default_config = std::move(defaults);
  t.passes_on = true;
  t.inputs = {Port{"in", "Input", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Any}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"slack", "post", "send", "message"};
  return t;
}

// Shared by the post, reply and direct message steps, which each leave a new message behind. The
// ts in it identifies that message, so a later step can reply or react to it.
OutputField posted_field() {
  return output_field("posted", FieldKind::Object, "What was posted: channel, ts, text",
                      "channel: C01ABCDEF, ts: 1793100600.000200");
}

}  // namespace

// Builds the list afresh on each call. Entries refer to one another by id in their suggestions:
// the provider leads to slack.account, that to slack.messages, and that to the five triggers.
// Nothing here checks these strings, so a renamed id has to be changed wherever it is suggested.
std::vector<NodeType> slack_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  types.push_back(registry::provider_entry(
      LinkEntry{"slack.provider", "Slack", "Groups your Slack accounts. Add an account after it.", "slack", "slack",
                {"slack", "chat", "channel", "message"}, {"slack.account"}},
      "slack"));
  types.push_back(registry::account_entry(
      LinkEntry{"slack.account", "Slack account",
                "One Slack workspace, through a Slack app of your own (Talvick makes its settings for you). Its "
                "tokens stay in the system keyring. Add Slack messages after it.",
                "slack", "slack", {"login", "workspace", "token", "slack"}, {"slack.messages"}},
      Port{"services", "Services", DataKind::Account}));
  {
    // Sits between account and triggers, with an Account port on both sides: the account goes in
    // and comes out again for the triggers. It has no run function, schema or scopes of its own
    // here; those belong to the entries after it.
    NodeType t = registry::new_node_type("slack.messages", "Slack messages", NodeKind::Service);
    t.description =
        "Slack messages for the account it's connected to. Add a trigger after it. Actions linked to it on top (Sends "
        "as) use its account; others use the account of the steps before them, or the one picked in their settings.";
    t.category = "slack";
    t.icon = "chat";
    t.inputs = {Port{"account", "Account", DataKind::Account}};
    t.outputs = {Port{"slack", "Slack", DataKind::Account}};
    t.suggest_next = {"slack.trigger.message", "slack.trigger.mention", "slack.trigger.dm", "slack.trigger.reaction",
                      "slack.trigger.slash"};
    t.keywords = {"slack", "chat", "channel", "message", "dm"};
    types.push_back(std::move(t));
  }

  {
    // By default this takes top-level messages, your own included, and leaves out thread replies
    // and bots. The channel starts empty, so it has to be chosen before the trigger has a place to
    // listen.
    NodeType t = slack_trigger_type(
        "slack.trigger.message", "New message in channel",
        "Starts the pipeline when someone posts in a channel, within a second or two (Slack tells Talvick straight "
        "away; no public web address needed). Invite the Talvick app to the channel first: /invite @talvick. "
        "Messages posted while Talvick was off are picked up when it's back (up to a day).",
        schema_of({{"channel", slack_channel_setting("Channel", "A channel the Talvick app is in (/invite @talvick there first).")},
                   {"contains", text_property("Only messages containing", "Text the message must have, in any case. Empty for every message.", 200)},
                   {"replies", yes_no("Include replies in threads")},
                   {"mine", yes_no("Include my own messages")},
                   {"bots", yes_no("Include messages from other apps and bots")}},
                  {"channel", "contains", "replies", "mine", "bots"}, {}),
        {{"channel", ""}, {"contains", ""}, {"replies", false}, {"mine", true}, {"bots", false}},
        {"bot:channels:history", "bot:groups:history", "bot:users:read"}, SlackTriggerKind::Message);
    // schema_of leaves the key out when nothing is required; here it is present as an empty list.
    // The schema therefore demands no setting, and judging the channel is up to the check function
    // below.
    t.config_schema["required"] = Json::array();
    t.summary = "#{channelName}";
    t.check_fn = channel_setting_check;
    types.push_back(std::move(t));
  }
  {
    // Uses user scopes, not bot ones, because it covers conversations you are in, whether or not
    // the app is there. An empty channel is a valid choice meaning anywhere, so no check function
    // is set.
    NodeType t = slack_trigger_type(
        "slack.trigger.mention", "Mention of me",
        "Starts the pipeline when someone @-mentions you in a channel, group or DM you're in. Mentions while "
        "Talvick was off aren't caught up.",
        schema_of({{"channel", slack_channel_setting("Only in this channel", "Empty for mentions in any channel, group or DM you're in.")}},
                  {"channel"}, {}),
        {{"channel", ""}},
        {"user:channels:history", "user:groups:history", "user:im:history", "user:mpim:history"},
        SlackTriggerKind::Mention);
    t.summary = "@me";
    types.push_back(std::move(t));
  }
  {
    // Has no settings of its own. properties and the defaults are passed as empty objects, not
    // null, so that slack_trigger_type can add privateText to them.
    NodeType t = slack_trigger_type(
        "slack.trigger.dm", "New direct message to me",
        "Starts the pipeline when someone sends you a direct message (or messages the Talvick app). Your own "
        "messages and Talvick's don't count.",
        schema_of(Json::object(), {}, {}), Json::object(), {"user:im:history"}, SlackTriggerKind::Dm);
    t.summary = "To me";
    types.push_back(std::move(t));
  }
  {
    // Only "by" is required: an empty emoji means any emoji and an empty channel means anywhere.
    // Out of the box it fires on your own star reactions, thread replies included. The reaction,
    // emoji and reactedBy fields are added by slack_trigger_type, which recognises this id.
    NodeType t = slack_trigger_type(
        "slack.trigger.reaction", "Reaction added",
        "Starts the pipeline when you (or anyone) add an emoji reaction to a message, such as \u2b50 to save it "
        "somewhere. Passes on the message that got the reaction.",
        schema_of({{"emoji", text_property("Emoji name", "Its name without colons, such as star or eyes. Empty for any emoji.", 100)},
                   {"by", {{"type", "string"},
                           {"title", "Added by"},
                           {"description", "Me: only your own reactions. Anyone: in channels the app is in, or that you can see."},
                           {"enum", {"me", "anyone"}},
                           {"enumLabels", {"Me", "Anyone (in channels the app is in, or I can see)"}}}},
                   {"channel", slack_channel_setting("Only in this channel", "Empty for reactions in any channel, group or DM.")},
                   {"onlyMine", yes_no("Only on my messages", "Only reactions to messages you wrote.")},
                   {"threads", yes_no("Include replies in threads", "Off: only reactions to messages in the channel itself.")}},
                  {"emoji", "by", "channel", "onlyMine", "threads"}, {"by"}),
        {{"emoji", "star"}, {"by", "me"}, {"channel", ""}, {"onlyMine", false}, {"threads", true}},
        {"user:reactions:read", "user:channels:history", "user:groups:history"}, SlackTriggerKind::Reaction);
    t.summary = ":{emoji}:";
    types.push_back(std::move(t));
  }
  {
    // "required" asks only that the command key is there, not that it has text, so an empty
    // command still passes and stands for any of the app's commands. onlyMe starts on, so other
    // people's uses don't start the pipeline until it is switched off.
    NodeType t = slack_trigger_type(
        "slack.trigger.slash", "Slash command",
        "Starts the pipeline when you type /talvick in Slack, with the text after it as {{text}}. Give each "
        "pipeline its own first word (\"/talvick summary\") to choose which runs.",
        schema_of({{"command", text_property("Command", "The slash command, as in your Slack app: /talvick unless you added another. Empty for any of the app's commands.", 32)},
                   {"startsWith", text_property("Only when the text starts with", "A word after the command, such as todo for /talvick todo buy milk; it's taken off, so {{text}} is buy milk. Empty for any text.", 100)},
                   {"onlyMe", yes_no("Only when I type it", "Anyone in the workspace can use the command; off lets their uses start the pipeline too.")}},
                  {"command", "startsWith", "onlyMe"}, {"command"}),
        {{"command", "/talvick"}, {"startsWith", ""}, {"onlyMe", true}}, {"bot:commands"}, SlackTriggerKind::Slash);
    t.summary = "{command} {startsWith}";
    types.push_back(std::move(t));
  }

  {
    // Built from the bare node type rather than slack_action_type, so category, icon, ports and
    // keywords are set here one by one. A change to the shared defaults of the sending steps
    // doesn't reach this entry.
    NodeType t = registry::new_node_type("slack.action.read_channel", "Read channel messages", NodeKind::Action);
    t.description =
        "Reads a channel's messages from the last day (or the hours you choose), oldest first, as {{transcript}} "
        "(\"Name: message\" lines) for the local AI to summarize. The Talvick app must be in the channel.";
    t.category = "slack";
    t.icon = "chat";
    t.summary = "#{channelName}, last {hours} h";
    t.scopes = {"bot:channels:history", "bot:groups:history", "bot:users:read"};
    t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
    // The upper limit of 168 hours is 7 days of 24. hours and max work together: the first sets
    // how far back to read, the second keeps the newest when that span holds more. With the
    // defaults, 450 messages in the last 24 hours leave the newest 300.
    Json schema = schema_of(
        {{"channel", slack_channel_setting("Channel", "A channel the Talvick app is in (/invite @talvick there first).")},
         {"hours", {{"type", "integer"}, {"title", "From the last \u2026 hours"}, {"description", "How far back to read, 1 to 168 hours (a week)."}, {"minimum", 1}, {"maximum", 168}}},
         {"max", {{"type", "integer"}, {"title", "At most \u2026 messages"}, {"description", "The newest ones are kept when there are more (1 to 1,000)."}, {"minimum", 1}, {"maximum", 1000}}},
         {"replies", yes_no("Include replies in threads")},
         {"private", yes_no("Keep the messages out of run history", "Run history keeps how many were read and who wrote them, not the text.")}},
        {"channel", "hours", "max", "replies", "private"}, {"hours", "max"});
    // Keep these inside the minimum and maximum given in the schema, or a freshly added step would
    // start out with settings its own schema refuses. private starts on, as with the triggers'
    // privateText.
    Json defaults = {{"channel", ""}, {"hours", 24}, {"max", 300}, {"replies", false}, {"private", true}};
    // Writes into both objects, so it must run before they are moved into the node type.
    registry::add_retries_setting(schema, defaults, 2);
    t.config_schema = std::move(schema);
    t.default_config = std::move(defaults);
    t.inputs = {Port{"in", "When", DataKind::Any}};
    t.outputs = {Port{"out", "Messages", DataKind::Json}};
    t.suggest_next = {"ai.summarize", "slack.action.dm"};
    t.keywords = {"slack", "history", "read", "digest", "since yesterday", "summary"};
    OutputField messages = output_field("messages", FieldKind::List, "The messages: user, text, time", "zir: Can someone check the build?");
    messages.sample = R"([{"user":"U01ABCDEF","userName":"zir","text":"Can someone check the build?","ts":"1793100600.000200","channel":"C01ABCDEF"}])";
    // The samples fit together: since is 24 hours, or 86400000 ms, before the trigger's firedAt,
    // so 1793100600000 becomes 1793014200000. messages holds the items one by one for steps that
    // work on a list, and transcript the same content as a single text for the AI steps.
    t.output_fields = {output_field("channel", FieldKind::Text, "The channel's ID", "C01ABCDEF"),
                       output_field("channelName", FieldKind::Text, "The channel's name", "general"),
                       output_field("since", FieldKind::Time, "Read from (ms since 1970)", "1793014200000"),
                       output_field("hours", FieldKind::Number, "How many hours back it read", "24"),
                       output_field("count", FieldKind::Number, "How many messages", "38"),
                       messages,
                       output_field("transcript", FieldKind::LongText, "The messages as one text",
                                    "09:12 zir: Can someone check the build?\n\u2026"),
                       output_field("trigger", FieldKind::Object, "What the step got (the trigger's event)",
                                    "firedAt: 1793100600000", true)};
    // The same check as for the message trigger and the upload step, which also start with an
    // empty channel.
    t.check_fn = channel_setting_check;
    t.run_fn = slack_read_channel_run;
    types.push_back(std::move(t));
  }
  {
    // The schema lets an empty channel or text through, as it requires only postAs and sets no
    // least length. What else is refused before a run is up to slack_post_check.
    NodeType t = slack_action_type(
        "slack.action.post", "Post message",
        "Posts a message in a channel, as the Talvick app (it must be in the channel) or as you. Use {{field}} for "
        "what came before, such as {{summary}}.",
        "send",
        schema_of({{"channel", slack_channel_setting("Channel", "A channel the Talvick app is in, or one you're in when posting as you.")},
                   {"text", textarea("Message", "Slack's formatting works (*bold*, links). Fields are filled in, e.g. {{summary}}.", 4000)},
                   {"postAs", post_as_setting()}},
                  {"channel", "text", "postAs"}, {"postAs"}),
        {{"channel", ""}, {"text", ""}, {"postAs", "bot"}}, {"bot:chat:write"});
    t.summary = "#{channelName}";
    t.output_fields = {posted_field(), input_field()};
    t.check_fn = slack_post_check;
    t.run_fn = slack_post_run;
    types.push_back(std::move(t));
  }
  {
    // channel and thread are filled from the fields of the message before, so the step works right
    // behind a trigger without being set up. They are required because a reply can't be placed
    // without both. For a message outside any thread, threadTs is its own ts, and the reply opens
    // a thread under it.
    NodeType t = slack_action_type(
        "slack.action.reply", "Reply in thread",
        "Replies in the thread of the message that started the pipeline (or the thread you name), as the Talvick "
        "app or as you.",
        "reply",
        schema_of({{"text", textarea("Reply", "Posted in the message's thread. Fields are filled in, e.g. {{summary}}.", 4000)},
                   {"postAs", post_as_setting()},
                   {"broadcast", yes_no("Also send to the channel")},
                   {"channel", text_property("Channel (advanced)", "{{channel}} is the channel of the message from the step before; leave it unless you know the ID.", 200)},
                   {"thread", text_property("Thread (advanced)", "{{threadTs}} is that message's thread; leave it as it is.", 200)}},
                  {"text", "postAs", "broadcast", "channel", "thread"}, {"postAs", "channel", "thread"}),
        {{"text", ""}, {"postAs", "bot"}, {"broadcast", false}, {"channel", "{{channel}}"}, {"thread", "{{threadTs}}"}},
        {"bot:chat:write"});
    t.summary = "In the thread";
    t.output_fields = {posted_field(), input_field()};
    // Only the text is left for the user to write, since channel and thread come with working
    // defaults; hence the text check here and not the one for channels.
    t.check_fn = text_setting_check;
    t.run_fn = slack_reply_run;
    types.push_back(std::move(t));
  }
  {
    // Has no postAs setting, because these messages come from the app. The users:read.email scope
    // is there for finding a person by email address, which chat:write alone doesn't allow. The
    // default "me" sends to yourself.
    NodeType t = slack_action_type(
        "slack.action.dm", "Send a direct message (Slack)",
        "The Talvick app sends a direct message: to you (it shows under Apps \u2192 Talvick in Slack), or to someone "
        "by @name, email or member ID.",
        "send",
        schema_of({{"to", text_property("To", "me, someone's @name (such as @alex), their email address in the workspace, or a member ID such as U012AB3CD.", 200)},
                   {"text", textarea("Message", "Sent by the Talvick app as a direct message. Fields are filled in.", 4000)}},
                  {"to", "text"}, {"to"}),
        {{"to", "me"}, {"text", ""}}, {"bot:chat:write", "bot:users:read.email"});
    t.summary = "To {to}";
    t.output_fields = {posted_field(), input_field()};
    t.check_fn = text_setting_check;
    t.run_fn = slack_dm_run;
    types.push_back(std::move(t));
  }
  {
    // Points at {{ts}}, not {{threadTs}}: the reaction belongs on the message itself, and for a
    // reply in a thread {{threadTs}} would name the first message of that thread. The four
    // settings are required, and each has a default that works behind a trigger.
    NodeType t = slack_action_type(
        "slack.action.react", "Add reaction",
        "Adds an emoji reaction to the message that started the pipeline, such as \U0001F440 to say you've seen it.",
        "react",
        schema_of({{"emoji", text_property("Emoji name", "Its name without colons, such as eyes or white_check_mark.", 100)},
                   {"postAs", post_as_setting()},
                   {"channel", text_property("Channel (advanced)", "{{channel}} is the channel of the message from the step before; leave it unless you know the ID.", 200)},
                   {"message", text_property("Message (advanced)", "{{ts}} is that message; leave it as it is.", 200)}},
                  {"emoji", "postAs", "channel", "message"}, {"emoji", "postAs", "channel", "message"}),
        {{"emoji", "eyes"}, {"postAs", "bot"}, {"channel", "{{channel}}"}, {"message", "{{ts}}"}},
        {"bot:reactions:write"});
    t.summary = ":{emoji}:";
    t.output_fields = {output_field("reacted", FieldKind::Text, "The emoji added", "white_check_mark"), input_field()};
    t.run_fn = slack_react_run;
    types.push_back(std::move(t));
  }
  {
    // {{path}} isn't among the Slack message fields, so the default suits a step that hands over a
    // file, such as the folder watcher. Behind a Slack trigger the file has to be named. The 100
    // MB in the description is kMostUploadBytes, 100 times 1024 times 1024; change the two
    // together. An empty thread is allowed and posts in the channel.
    NodeType t = slack_action_type(
        "slack.action.upload", "Upload file",
        "Shares a file from this computer in a channel (or a thread), with an optional comment.", "attach",
        schema_of({{"channel", slack_channel_setting("Channel", "A channel the Talvick app is in, or one you're in when posting as you.")},
                   {"comment", textarea("Comment", "Text posted with the file. Fields work.", 4000)},
                   {"postAs", post_as_setting()},
                   {"file", text_property("File (advanced)", "{{path}} is the file from the step before, such as one the folder watcher found. Or a file's path on this computer. Up to 100 MB.", 1000)},
                   {"thread", text_property("Thread", "A message's thread to post it in, such as {{threadTs}}. Empty posts it in the channel.", 200)}},
                  {"channel", "comment", "postAs", "file", "thread"}, {"postAs", "file"}),
        {{"channel", ""}, {"comment", ""}, {"postAs", "bot"}, {"file", "{{path}}"}, {"thread", ""}},
        {"bot:files:write"});
    t.summary = "#{channelName}";
    // Replaces the Any port from slack_action_type, as this step wants a file.
    t.inputs = {Port{"in", "File", DataKind::File}};
    t.output_fields = {output_field("uploaded", FieldKind::Object, "The file shared: channel, fileId, name", "name: report.pdf"),
                       input_field()};
    t.check_fn = channel_setting_check;
    t.run_fn = slack_upload_run;
    types.push_back(std::move(t));
  }
  {
    // The clear values are strings because "today" shares the list with the numbers, which are
    // minutes: "60" is labelled 1 hour and "240" 4 hours, while "0" means the status stays. Values
    // and labels pair up by position. The scope is a user one, since the status belongs to the
    // person and not to the app.
    NodeType t = slack_action_type(
        "slack.action.status", "Set my status",
        "Changes your Slack status (text and emoji), and when it clears. Leave both empty to clear it.", "status",
        schema_of({{"text", text_property("Status", "Your status text, such as In a meeting. Fields work, e.g. {{title}}. With the emoji empty too, your status is cleared.", 100)},
                   {"emoji", text_property("Emoji", "Such as :calendar: (the colons can be left out).", 100)},
                   {"clear", {{"type", "string"},
                              {"title", "Clear after"},
                              {"description", "Slack takes the status off by itself after this long; Today is at midnight on this computer's clock."},
                              {"enum", {"0", "30", "60", "240", "today"}},
                              {"enumLabels", {"Don't clear", "30 minutes", "1 hour", "4 hours", "Today"}}}}},
                  {"text", "emoji", "clear"}, {"clear"}),
        {{"text", ""}, {"emoji", ""}, {"clear", "60"}}, {"user:users.profile:write"});
    t.summary = "{emoji} {text}";
    t.output_fields = {output_field("status", FieldKind::Object, "Your new status: text, emoji, until",
                                    "text: In a meeting, emoji: :calendar:"),
                       input_field()};
    // No check function is set: leaving text and emoji both empty is a valid choice here, the one
    // that clears the status.
    t.run_fn = slack_status_run;
    types.push_back(std::move(t));
  }
  return types;
}

}  // namespace talvick::pipelines::nodes::slack
