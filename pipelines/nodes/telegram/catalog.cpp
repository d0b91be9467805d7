// The Telegram entries of the node catalog: provider, bot account and messages, and the text
// sends (notify my phone, send message), photo and file sends, and saving a received file.
#include "pipelines/nodes/telegram/actions.h"
#include "pipelines/nodes/telegram/trigger.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::telegram {

namespace {

using registry::text_property;
using registry::yes_no_property;

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::OutputField;
using registry::Port;
using registry::output_field;


// Describes what send_text_message puts out, so its names must stay in step with the sent object
// built there. The uploads have their own list, because they give a single messageId and the
// file's name.
std::vector<OutputField> sent_fields() {
  return {output_field("sent", FieldKind::Object, "What was sent: messageIds, parts, text", "parts: 1, text: Build failed"),
          output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "…", true)};
}

// The base for Notify my phone. It leaves the summary, keywords, scopes, settings and run function
// to the caller, and adds no approval, practice or retry settings, unlike telegram_action_type.
NodeType send_action(std::string_view type_id, std::string_view name, std::string_view description,
                     std::string_view icon) {
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Action);
  t.description = description;
  t.category = "telegram";
  t.icon = icon;
  // Matches the run functions, which build their output on the incoming item and add sent to it.
  t.passes_on = true;
  t.inputs = {Port{"in", "Input", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Any}};
  t.testable = registry::Testable{registry::Testable::Kind::Describes, {}};
  t.output_fields = sent_fields();
  // Fits nodes whose message is in a setting called text, the one key this check reads.
  t.check_fn = check_send_message;
  return t;
}

}  // namespace

// Gives a send its ports, scope and shared settings. The caller still sets the summary, output
// fields and run function, and a check function if it wants one. The schema and defaults come by
// value because settings are added to both.
NodeType telegram_action_type(std::string_view type_id, std::string_view name, std::string_view description,
                              std::string_view icon, Json config_schema, Json default_config) {
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Action);
  t.description = description;
  t.icon = icon;
  t.category = "telegram";
  t.inputs = {Port{"in", "Input", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Any}};
  // The shared settings must be added before the two objects are moved into the node below. Schema
  // and defaults are passed together so that each new setting also gets a starting value.
  registry::add_confirm_practice_settings(config_schema, default_config, "Ask me first",
                                          "Practice mode (only show what it would send)");
  registry::add_retries_setting(config_schema, default_config, 1);
  t.config_schema = std::move(config_schema);
  t.default_config = std::move(default_config);
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"telegram", "send", "message", "phone"};
  t.scopes = {"telegram:bot"};
  t.passes_on = true;
  t.testable = registry::Testable{registry::Testable::Kind::Describes, {}};
  return t;
}

// Photo and file nodes share the settings and ports; the id picks the name, description, icon and
// run function. An id other than the photo one, even a misspelled one, builds the file node.
NodeType telegram_media_action_type(std::string_view type_id) {
  const bool photo = type_id == "telegram.action.photo";
  // These keys are the ones send_telegram_upload reads: to, caption and file. Renaming one here
  // means renaming it there and in the defaults.
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"to", text_property("To", "me (the chat you linked), a chat ID (a number), or a channel's @username.", 200)},
        {"caption",
         text_property("Caption", "Text under the picture or file, up to 1,024 characters. Fields work.", 1024, true)},
        {"file", text_property("File (advanced)",
                               "{{path}} is the file from the step before, such as one the folder watcher found. Or a "
                               "file's path on this computer.",
                               1000)}}},
      {"required", {"to", "file"}},
      {"order", {"to", "caption", "file"}}};
  // The path placeholder takes the field of that name from the step before. Save file from message
  // puts out such a field, so the two can be chained without touching this setting.
  Json defaults = {{"to", "me"}, {"caption", ""}, {"file", "{{path}}"}};
  NodeType t = telegram_action_type(
      type_id, photo ? "Send photo" : "Send file",
      photo ? "Your bot sends a picture from this computer (up to 10 MB), with an optional caption: to you, or to a "
              "chat or channel."
            : "Your bot sends a file from this computer (up to 50 MB), with an optional caption: to you, or to a chat "
              "or channel.",
      photo ? "image" : "attach", std::move(schema), std::move(defaults));
  // Replaces the port that accepts anything, set by telegram_action_type, with one for files.
  t.inputs = {Port{"in", "File", DataKind::File}};
  // Single braces name one of the node's own settings, here to. Double braces inside a setting
  // name a field of the incoming item.
  t.summary = "To {to}";
  t.output_fields = {output_field("sent", FieldKind::Object, "What was sent: messageId, file", "file: receipt.pdf"),
                     output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "…", true)};
  // No check function is set, so a missing file or a bad target is reported when the step runs.
  t.run_fn = photo ? send_photo_run : send_file_run;
  return t;
}

// Lists the entries from provider to account to messages to trigger, then the actions. Nodes refer
// to each other by id strings that the compiler can't check, so a renamed id has to be changed in
// each suggestion list as well. In the blocks a node is moved into the list, so its fields have to
// be set before push_back.
std::vector<NodeType> telegram_catalog() {
  using registry::LinkEntry;
  std::vector<NodeType> types;
  // The last list holds telegram.account, the id of the entry that follows; the two have to match.
  types.push_back(registry::provider_entry(
      LinkEntry{"telegram.provider", "Telegram", "Groups your Telegram bots. Add an account after it.", "telegram",
                "telegram", {"telegram", "chat", "phone", "message", "bot"}, {"telegram.account"}},
      "telegram"));
  // Points on to telegram.messages in the same way. Its port carries the Account kind, which the
  // messages node takes in.
  types.push_back(registry::account_entry(
      LinkEntry{"telegram.account", "Telegram bot",
                "One Telegram bot of your own (made with @BotFather). Its token stays in the system keyring. Add "
                "Telegram messages after it.",
                "telegram", "telegram", {"login", "bot", "token", "telegram"}, {"telegram.messages"}},
      Port{"services", "Services", DataKind::Account}));
  {
    // A link between the account and its triggers. It does no work of its own: no run function or
    // settings are set for it.
    NodeType t = registry::new_node_type("telegram.messages", "Telegram messages", NodeKind::Service);
    t.description =
        "Messages to your Telegram bot. Add a trigger after it. Actions linked to it on top (Sends as) use its bot; "
        "others use the bot of the steps before them, or the one picked in their settings.";
    t.category = "telegram";
    t.icon = "telegram";
    t.inputs = {Port{"account", "Account", DataKind::Account}};
    // The same kind goes out as came in, so the trigger's Account input can be joined to it.
    t.outputs = {Port{"telegram", "Telegram", DataKind::Account}};
    t.suggest_next = {"telegram.trigger.message"};
    t.keywords = {"telegram", "chat", "message", "bot"};
    types.push_back(std::move(t));
  }
  {
    // The one node here that starts a pipeline. Its output fields feed the placeholders in the
    // defaults of the action nodes, so the field names act as a contract with them.
    NodeType t = registry::new_node_type("telegram.trigger.message", "New message to the bot", NodeKind::Trigger);
    t.description =
        "Starts the pipeline when a message reaches your bot, within a second or two (no public web address "
        "needed). By default only your own messages count. Messages sent while Talvick was off are picked up when "
        "it's back (Telegram keeps them for a day). In groups, the bot only sees commands and replies to it unless "
        "you make it an admin.";
    t.category = "telegram";
    t.icon = "telegram";
    t.summary = "{startsWith}";
    t.inputs = {Port{"account", "Telegram", DataKind::Account}};
    // The Message kind is also what Save file from message takes as its input.
    t.outputs = {Port{"out", "The message", DataKind::Message}};
    // Two of these ids, telegram.action.send and telegram.action.download, are built further down
    // in this function.
    t.suggest_next = {"ai.summarize",         "ai.extract_task",          "ai.extract_event", "telegram.action.send",
                      "telegram.action.download", "local.notify.desktop", "logic.if"};
    t.keywords = {"telegram", "message", "chat", "phone", "real time", "command"};
    t.scopes = {"telegram:bot"};
    t.testable = registry::Testable{registry::Testable::Kind::Example, {}};
    // enum holds the stored values and enumLabels the words shown for them, matched by position:
    // "private" goes with "Private chats only". Add, remove or reorder entries in both lists
    // together. Changing a stored value would leave saved pipelines with one that is no longer
    // offered.
    t.config_schema = {
        {"type", "object"},
        {"properties",
         {{"from",
           {{"type", "string"},
            {"title", "From"},
            {"description", "Only me: the chat you linked with Link my phone. Anyone: whoever writes to your bot."},
            {"enum", {"me", "anyone"}},
            {"enumLabels", {"Only me (my linked chat)", "Anyone who writes to the bot"}}}},
          {"chats",
           {{"type", "string"},
            {"title", "Where"},
            {"description", "Private chats with the bot, groups and channels it's in, or both."},
            {"enum", {"any", "private", "groups"}},
            {"enumLabels", {"Private chats and groups", "Private chats only", "Groups and channels only"}}}},
          {"startsWith", text_property("Only messages starting with",
                                       "Such as /note, in any case; /note@yourbot counts too. Empty for every message.",
                                       100)},
          {"privateText", yes_no_property("Keep message text out of run history")}}},
        {"required", {"from", "chats"}},
        {"order", {"from", "chats", "startsWith", "privateText"}}};
    // A fresh trigger listens to the linked person alone, in any kind of chat and with no prefix.
    // Message text is kept out of run history until someone turns that off.
    t.default_config = {{"from", "me"}, {"chats", "any"}, {"startsWith", ""}, {"privateText", true}};
    // chat can fill a send's To setting, messageId its reply setting, and fileId and fileName are
    // the defaults of the download node. The readable time names date as its source, so that key
    // must keep its name. Examples are written as text even for number fields.
    t.output_fields = {
        output_field("chat", FieldKind::Text, "The chat's ID", "123456789"),
        output_field("chatTitle", FieldKind::Text, "The chat's name", "Zir Ruru"),
        output_field("chatType", FieldKind::Text, "private, group or channel", "private"),
        output_field("from", FieldKind::Text, "The writer's ID", "123456789"),
        output_field("fromName", FieldKind::Text, "The writer's name", "Zir Ruru"),
        output_field("username", FieldKind::Text, "The writer's @name", "zir_ruru", true),
        output_field("text", FieldKind::LongText, "The message text (or a file's caption)", "Remember to call the dentist"),
        output_field("messageId", FieldKind::Number, "The message's ID in the chat", "512"),
        output_field("link", FieldKind::Link, "Opens the message in Telegram", "https://t.me/zir_ruru/512", true),
        output_field("date", FieldKind::Time, "When it was sent (ms since 1970)", "1793100600000"),
        registry::readable_when_field("When it was sent, easy to read", "date"),
        output_field("fileId", FieldKind::Text, "A sent file's ID, for Download a file", "BQACAgIAAxkBAAIB…", true),
        output_field("fileName", FieldKind::Text, "A sent file's name", "receipt.pdf", true),
        output_field("fileSize", FieldKind::Number, "A sent file's size in bytes", "48211", true),
        output_field("change", FieldKind::Text, "Why it came", "message")};
    // Updates arrive through the bot's hub at once; the period only bounds how long a quiet
    // trigger waits between looks at its queue.
    t.check_schedule = registry::CheckSchedule{
        [](const Json&) -> std::optional<std::uint64_t> { return kTelegramCheckPeriodMs; }, true, true, {}};
    t.run_fn = telegram_trigger_run;
    types.push_back(std::move(t));
  }
  {
    // Built with send_action because this node has its own small set of settings and never offers
    // a target.
    NodeType t = send_action(
        "telegram.action.notify_phone", "Notify my phone",
        "Sends a message to your phone, through your Telegram bot, to the chat you linked (Pipelines → Accounts → "
        "Telegram → Link my phone). It only reaches you, so it doesn't ask first unless you want it to. Use "
        "{{field}} to put in what came before, such as {{summary}}.",
        "phone");
    t.summary = "{title}";
    t.keywords = {"notify", "phone", "mobile", "alert", "push", "telegram", "message", "me"};
    // Needs the linked chat as well as the bot, since run_notify_phone always sends to "me".
    t.scopes = {"telegram:bot", "telegram:linked"};
    // There is no to setting, because the target is fixed in code. confirm is written out here by
    // hand, as the helper that adds it would bring a practice setting too.
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"title", text_property("Title", "A bold first line. Fields work. Empty sends just the message.", 200)},
                     {"text", text_property("Message", "What your phone shows. Fields are filled in, e.g. {{summary}}.",
                                            4000, true)},
                     {"silent", yes_no_property("Silently (no sound on the phone)")},
                     {"confirm", yes_no_property("Ask me first")}}},
                   {"required", {"text"}},
                   {"order", {"title", "text", "silent", "confirm"}}};
    // The false for confirm matters: send_text_message hands the gate a default of asking, so this
    // node depends on its own setting to send without a card. The ready-made text means a new node
    // already passes check_send_message.
    Json defaults = {{"title", "Talvick"}, {"text", "Your pipeline ran."}, {"silent", false}, {"confirm", false}};
    // Two here, where the other actions pass 1. The call comes before the moves because it changes
    // both objects.
    registry::add_retries_setting(schema, defaults, 2);
    t.config_schema = std::move(schema);
    t.default_config = std::move(defaults);
    t.run_fn = run_notify_phone;
    types.push_back(std::move(t));
  }
  {
    // Only to is listed as required. An empty message is reported by check_send_message instead,
    // which has its own wording for it.
    Json schema = {
        {"type", "object"},
        {"properties",
         {{"to", text_property("To", "me (the chat you linked), a chat ID (a number), or a channel's @username.", 200)},
          {"text", text_property("Message",
                                 "Plain text; a long one is sent in parts of 4,096 characters. Fields are filled in.",
                                 16000, true)},
          {"silent", yes_no_property("Silently (no sound)")},
          {"noPreview", yes_no_property("No link previews")},
          {"replyTo", text_property("Reply to message (advanced)",
                                    "A message's number in that chat, such as {{messageId}} from the trigger. Empty "
                                    "sends a new message.",
                                    100)}}},
        {"required", {"to"}},
        {"order", {"to", "text", "silent", "noPreview", "replyTo"}}};
    // The empty text makes a newly added node ask for a message before it is used. An empty
    // replyTo parses as no number, so the message is not a reply.
    Json defaults = {{"to", "me"}, {"text", ""}, {"silent", false}, {"noPreview", false}, {"replyTo", ""}};
    // Approval, practice and retry settings are added inside this call, which is why they don't
    // appear in the schema above.
    NodeType t = telegram_action_type(
        "telegram.action.send", "Send message",
        "Your bot sends a message: to you (your linked chat), to a chat that has written to it (its chat ID, such as "
        "{{chat}} after a Telegram trigger), or to a channel it posts in (@channel). Bots can't write first. Long "
        "text goes as several messages.",
        "send", std::move(schema), std::move(defaults));
    t.summary = "To {to}";
    t.output_fields = sent_fields();
    t.run_fn = run_send_message;
    // Set here because telegram_action_type leaves the check function empty.
    t.check_fn = check_send_message;
    types.push_back(std::move(t));
  }
  // This id has to equal the one telegram_media_action_type compares with, or the node would turn
  // into a second file sender.
  types.push_back(telegram_media_action_type("telegram.action.photo"));
  types.push_back(telegram_media_action_type("telegram.action.file"));
  {
    // Not built on telegram_action_type, because it sends nothing: it has no approval or practice
    // settings, and passes_on stays unset since the output describes the saved file instead of
    // carrying the incoming fields on.
    NodeType t = registry::new_node_type("telegram.action.download", "Save file from message", NodeKind::Action);
    t.description =
        "Saves the photo or file of the message that started the pipeline (sent to your bot) to a folder on this "
        "computer. Telegram lets bots download files up to 20 MB. A file with the same name already there is kept; "
        "the new one gets a number.";
    t.category = "telegram";
    t.icon = "download";
    t.summary = "{folder}";
    t.inputs = {Port{"in", "Message", DataKind::Message}};
    // The File kind fits the input of the photo and file sends, so a received file can be sent on.
    t.outputs = {Port{"out", "Saved file", DataKind::File}};
    t.suggest_next = {"local.notify.desktop", "local.file.move"};
    t.keywords = {"telegram", "download", "save", "photo", "file"};
    t.scopes = {"telegram:bot"};
    t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
    // name is not required, because download_file_name finds another name when it is empty. folder
    // and file have no such fallback, and run_download_file stops without them.
    Json schema = {
        {"type", "object"},
        {"properties",
         {{"folder", text_property("Save to folder",
                                   "A folder on this computer, such as ~/Downloads. A file with the same name already "
                                   "there is kept; the new one gets a number.",
                                   1000)},
          {"file", text_property("File (advanced)",
                                 "{{fileId}} is the photo or file of the message from the step before; leave it as it "
                                 "is.",
                                 300)},
          {"name", text_property("Name (advanced)",
                                 "The saved file's name. {{fileName}} keeps the name it was sent with; otherwise it's "
                                 "Telegram's own name for it.",
                                 300)}}},
        {"required", {"folder", "file"}},
        {"order", {"folder", "file", "name"}}};
    // The placeholders are the trigger's own field names, so the node works right after it as it
    // stands. If fileName renders empty, the last piece of Telegram's file path is used.
    Json defaults = {{"folder", "~/Downloads"}, {"file", "{{fileId}}"}, {"name", "{{fileName}}"}};
    registry::add_retries_setting(schema, defaults, 1);
    t.config_schema = std::move(schema);
    t.default_config = std::move(defaults);
    // For the example path the parts are name report.pdf, stem report, ext pdf and folder
    // /Users/zir/Downloads. path is the field the upload nodes pick up by default, and detectedAt
    // is the source of the readable time, so both names have to stay.
    t.output_fields = {
        output_field("path", FieldKind::Text, "The file's full path", "/Users/zir/Downloads/report.pdf"),
        output_field("name", FieldKind::Text, "The file's name", "report.pdf"),
        output_field("stem", FieldKind::Text, "The name without its extension", "report"),
        output_field("ext", FieldKind::Text, "The extension, lowercase", "pdf", true),
        output_field("folder", FieldKind::Text, "The folder it's in", "/Users/zir/Downloads"),
        output_field("size", FieldKind::Number, "Its size in bytes", "48211"),
        output_field("change", FieldKind::Text, "What happened: added, changed, removed", "added"),
        output_field("detectedAt", FieldKind::Time, "When Talvick saw it (ms since 1970)", "1793100600000"),
        registry::readable_when_field("When Talvick saw it, easy to read", "detectedAt")};
    t.run_fn = run_download_file;
    types.push_back(std::move(t));
  }
  return types;
}

}  // namespace talvick::pipelines::nodes::telegram
