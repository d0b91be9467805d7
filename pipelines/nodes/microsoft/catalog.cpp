/*
 * Builds the descriptions of the Microsoft steps: their texts, settings, ports, scopes, output
 * fields and the functions that run them. Small base builders fill in what a family shares, and
 * one builder for each step adds the rest. Order matters inside a builder: settings are gathered
 * in a SchemaParts, set_settings puts them on the type, and later calls extend that schema with
 * required keys, retries, confirmation or list settings. The catalog functions return finished
 * types by value, and the watcher function links trigger ids to their pollers through the same id
 * strings.
 */
#include "pipelines/nodes/microsoft/catalog.h"

#include "pipelines/email/actions.h"
#include "pipelines/email/send_gate.h"
#include "pipelines/email/trigger_types.h"
#include "pipelines/list_send/list_send.h"
#include "pipelines/nodes/microsoft/onedrive.h"
#include "pipelines/nodes/microsoft/outlook_actions.h"
#include "pipelines/nodes/microsoft/outlook_calendar.h"
#include "pipelines/nodes/microsoft/outlook_mail.h"
#include "pipelines/nodes/microsoft/todo.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::microsoft {

namespace {

using registry::text_property;
using registry::yes_no_property;

using core::Json;
using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using store::NodeKind;

// Permission names from Microsoft Graph, which must match its spelling exactly. Each step names
// what its own work needs: saving a draft asks for Mail.ReadWrite and not Mail.Send, because the
// draft stays in the mailbox.
constexpr std::string_view kMailRead = "Mail.Read";
constexpr std::string_view kMailReadWrite = "Mail.ReadWrite";
constexpr std::string_view kMailSend = "Mail.Send";

// Starts from the ordinary text property and sets the format afterwards, so the title, help and
// length limit are treated as for a single-line text.
Json textarea(std::string_view title, std::string_view help, std::uint64_t max_length) {
  Json p = text_property(title, help, max_length);
  p["format"] = "textarea";
  return p;
}

// The choice of how often a trigger checks. Values and labels are two separate arrays matched by
// position, so the registry's two lists must have the same length and order, or a label would
// stand beside another interval. The values are texts because the property's type is string, which
// is why the triggers give their default as "5" and not as the number 5.
Json every_property() {
  Json p{{"type", "string"}, {"title", "Check every"}};
  Json values = Json::array();
  Json labels = Json::array();
  for (std::string_view v : registry::poll_interval_values()) values.push_back(v);
  for (std::string_view l : registry::poll_interval_labels()) labels.push_back(l);
  p["enum"] = values;
  p["enumLabels"] = labels;
  return p;
}

// The mail trigger. Its filters start out empty or off, so a newly added step takes any email in
// Inbox until someone narrows it. Only the interval is required, since an empty filter has a
// meaning of its own: it is ignored.
NodeType new_email_type() {
  NodeType t = registry::new_node_type("outlook.trigger.new_email", "New email (Outlook)", NodeKind::Trigger);
  t.description =
      "Starts the pipeline when a new email arrives in an Outlook folder and matches your filters "
      "(Outlook.com, Hotmail, Microsoft 365). Leave a filter empty to ignore it. Outlook is checked on "
      "a timer; only changes are fetched.";
  t.category = "microsoft";
  t.icon = "mail";
  t.summary = "{from}";
  t.inputs = {{"account", "Outlook", DataKind::Account}};
  t.outputs = {{"out", "The email", DataKind::Email}};
  t.suggest_next = {"ai.summarize", "ai.translate", "ai.draft_reply", "ai.classify", "local.notify.desktop",
                    "logic.if", "outlook.action.reply", "outlook.action.move", "outlook.action.attachments"};
  t.keywords = {"email", "mail", "inbox", "outlook", "hotmail", "office", "365", "trigger", "message", "receive"};
  t.scopes = {kMailRead};
  t.poll_cost = registry::PollCost{"Outlook", "requests", 1, 0, "new email", false, 1'440'000, false, false};
  registry::SchemaParts p;
  registry::add_setting(p, "folder",
                        text_property("Folder",
                                      "Inbox, Archive, Sent, Deleted or Junk, or the name of one of your "
                                      "folders (at the top level or inside Inbox).",
                                      200),
                        "Inbox");
  registry::add_setting(p, "from",
                        text_property("From",
                                      "Only email from these senders, separated by commas: an address, "
                                      "@example.com for a domain (and its subdomains), a pattern with * "
                                      "such as *@outlook.com, or a word in the sender's name. Empty for anyone.",
                                      500),
                        "");
  registry::add_setting(p, "ignore",
                        text_property("Ignore senders",
                                      "Senders to leave out, written like From: an address, @example.com "
                                      "for a company, or a pattern such as no-reply*, noreply*. Checked after From.",
                                      500),
                        "");
  registry::add_setting(p, "subject",
                        text_property("Subject contains",
                                      "Only email whose subject has this text, in any case. Empty for any subject.",
                                      200),
                        "");
  registry::add_setting(p, "hasAttachment", yes_no_property("Only with attachments"), false);
  registry::add_setting(p, "unreadOnly", yes_no_property("Only if still unread when checked"), false);
  // This default has to be one of the values every_property offers, and a text like them.
  registry::add_setting(p, "every", every_property(), "5");
  registry::add_setting(p, "privateText", yes_no_property("Keep email text out of run history"), false);
  registry::set_settings(t, std::move(p));
  // Added once set_settings has put the gathered settings on the type. The same order is kept in
  // the other builders, so that the required list lands on the finished schema.
  t.config_schema["required"] = Json::array({"every"});
  // The fields common to email steps come first, and the three that follow are added for Outlook.
  // The assignment replaces the whole list, so it must stay ahead of the push_back calls.
  t.output_fields = email::shared_email_output_fields();
  t.output_fields.push_back({"flagged", "Flagged for follow-up", "false", FieldKind::YesNo, false});
  t.output_fields.push_back({"folderId", "The ID of the folder it's in", "AAMkAGI2\u2026", FieldKind::Text, true});
  t.output_fields.push_back({"service", "Where it came from", "outlook", FieldKind::Text, false});
  t.run_fn = outlook_new_email_run;
  // The schedule is worked out from the settings passed in at the time, as the lambda captures
  // nothing. An interval changed by the user therefore needs no new node type.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("microsoft", settings); }, true, false, {}};
  return t;
}

// The common start of the mail actions. It leaves settings, ports, output fields and the run
// function unset, so a type that comes out of here isn't usable until its builder has added them.
// The single suggestion is a default, and a builder may assign another list later, as the
// attachments step does.
NodeType action_type(std::string_view id, std::string_view name, std::string_view description,
                     std::string_view icon, std::string_view summary,
                     std::vector<std::string_view> keywords, std::string_view scope) {
  NodeType t = registry::new_node_type(id, name, NodeKind::Action);
  t.description = description;
  t.category = "microsoft";
  t.icon = icon;
  t.summary = summary;
  t.keywords = std::move(keywords);
  t.scopes = {scope};
  t.suggest_next = {"local.notify.desktop"};
  return t;
}

// The send, reply and forward steps: the mail gate's settings, no retries, a "Sent" output.
void finish_sending_type(NodeType& t, DataKind input, std::vector<OutputField> extra) {
  email::send_confirm_settings(t.config_schema, t.default_config);
  // The port's label follows its kind: Email gives "Email", and anything else gives "Data". Send
  // passes Any and gets "Data", while reply and forward need an email and get "Email".
  t.inputs = {{"in", input == DataKind::Email ? "Email" : "Data", input}};
  t.outputs = {{"out", "Sent", DataKind::Json}};
  t.output_fields = email::sent_email_output_fields(std::move(extra));
}

// Sends a new email, so it takes any input and not just an email. Recipients may be typed in or
// come from an email list, and the pieces are stacked in that order: own settings, confirmation
// settings, list settings, retries.
NodeType send_type() {
  NodeType t = action_type("outlook.action.send", "Send email (Outlook)",
                           "Sends an email from the connected Outlook account (it's kept in Sent Items), to "
                           "addresses or to one of your email lists. Use {{field}} to fill in data from earlier "
                           "steps. Asks you first unless you turn that off; sending to a list always asks.",
                           "send", "To {to}",
                           {"email", "mail", "send", "outlook", "message", "write", "list", "newsletter"}, kMailSend);
  registry::SchemaParts p;
  Json to = text_property("To",
                          "Email addresses, separated by commas. Fields work, e.g. {{fromAddress}} from an "
                          "email trigger. One that isn't an address stops the step before you're asked.",
                          2000);
  // Kept in a variable because text_property has no argument for this key, which ties the setting
  // to fields of the email kind.
  to["x-fields"] = Json::array({"email"});
  registry::add_setting(p, "to", to, "");
  registry::add_setting(p, "cc", text_property("Cc", "Copies, separated by commas. Everyone sees them.", 2000), "");
  registry::add_setting(p, "bcc", text_property("Bcc", "Hidden copies, separated by commas. Nobody else sees them.", 2000), "");
  registry::add_setting(p, "subject", text_property("Subject", "The subject line. Fields are filled in, e.g. Re: {{subject}}.", 500), "");
  registry::add_setting(p, "body",
                        textarea("Message", "The email's text, sent as plain text. Fields are filled in, e.g. "
                                            "{{summary}} from Summarize.", 20000),
                        "");
  registry::set_settings(t, std::move(p));
  // The three extra fields describe a send to an email list: which list, how many people and in
  // which mode.
  finish_sending_type(t, DataKind::Any,
                      {{"list", "The email list it went to", "Customers", FieldKind::Text, true},
                       {"count", "How many people it went to", "120", FieldKind::Number, true},
                       {"mode", "bcc (one email) or each (one per person)", "bcc", FieldKind::Text, true}});
  // The names in braces must be the keys of the address settings added above, so renaming one of
  // those means changing it here too. Draft passes only "to", having no Cc or Bcc here.
  list_send::list_send_definitions(t.config_schema, t.default_config, {"to", "cc", "bcc"}, false);
  // No retries by default: if a send went through but its answer was lost, a second try would
  // deliver the email twice. Reply and forward use 0 for the same reason.
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  // The recipients get a check function because the To setting starts out empty and isn't in a
  // required list. Whether it may stay empty depends on the other settings, such as sending to a
  // list, and a plain required key can't express that.
  t.check_fn = check_send_recipients;
  t.run_fn = outlook_send_run;
  return t;
}

// Answers the email that started the pipeline, so there is no recipient setting and no recipient
// check. The conversation decides who gets it, and replyAll widens that to everyone.
NodeType reply_type() {
  NodeType t = action_type("outlook.action.reply", "Reply to email (Outlook)",
                           "Replies in the same conversation to the Outlook email that started the pipeline "
                           "(Outlook quotes the original below). Asks you first unless you turn that off.",
                           "reply", "{body}", {"email", "reply", "answer", "respond", "outlook", "auto-reply"},
                           kMailSend);
  registry::SchemaParts p;
  // The default is a template and not a text. After a step that outputs a field named reply with
  // the value "Thanks, see you Monday", the body becomes exactly that sentence; text typed around
  // the field is kept.
  registry::add_setting(p, "body",
                        textarea("Reply",
                                 "The reply's text, sent in the same conversation. {{reply}} is the draft from "
                                 "Draft a reply (local AI); you can write your own or add to it.",
                                 20000),
                        "{{reply}}");
  registry::add_setting(p, "replyAll", yes_no_property("Reply to everyone"), false);
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"body"});
  // The input kind is Email and not Any, because a reply needs a message to answer. The one extra
  // field gives that message's ID.
  finish_sending_type(t, DataKind::Email,
                      {{"inReplyTo", "The email it answers (its ID)", "18f2a9c4e1b7d3a0", FieldKind::Text, false}});
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  t.run_fn = outlook_reply_run;
  return t;
}

// Forwarding needs an incoming email, like a reply, but also an address, like a send. The note
// above the email may stay empty, so no key is marked required, and the address is left to the
// check function.
NodeType forward_type() {
  NodeType t = action_type("outlook.action.forward", "Forward email (Outlook)",
                           "Forwards the Outlook email that started the pipeline, attachments included. Asks "
                           "you first unless you turn that off.",
                           "forward", "To {to}", {"email", "forward", "send on", "outlook"}, kMailSend);
  registry::SchemaParts p;
  registry::add_setting(p, "to", text_property("Forward to", "Email addresses, separated by commas.", 2000), "");
  registry::add_setting(p, "body", textarea("Note above it", "Your text above the forwarded email. Fields work.", 20000), "");
  registry::set_settings(t, std::move(p));
  finish_sending_type(t, DataKind::Email,
                      {{"forwarded", "The email it forwarded (its ID)", "18f2a9c4e1b7d3a0", FieldKind::Text, false}});
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  // Forward uses the check shared by the email steps, while send has its own that covers email
  // lists as well. Forward has no list settings, so the shared one fits.
  t.check_fn = email::check_send_settings;
  t.run_fn = outlook_forward_run;
  return t;
}

// Saves without sending, so it skips finish_sending_type and with it the confirmation settings. It
// covers two cases, chosen by mode: a reply inside a conversation, or a new email to addresses or
// a list.
NodeType draft_type() {
  NodeType t = action_type("outlook.action.draft", "Create draft (Outlook)",
                           "Saves an email in Outlook's Drafts for you to check and send yourself. Nothing is "
                           "sent. A new email can go to one of your email lists.",
                           "draft", "{mode}", {"email", "draft", "reply", "outlook", "save", "auto-reply"}, kMailReadWrite);
  // The settings come from the email code, and only the explanation of the two modes is written
  // here. The required key and the summary below both rely on that code supplying a setting named
  // mode.
  registry::SchemaParts p = email::draft_settings("A reply stays in the incoming email's conversation, to its sender. "
                                             "A new email goes to the addresses (or list) below.");
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"mode"});
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  // Has to run before the loop that follows, which edits the four list settings this call adds.
  list_send::list_send_definitions(t.config_schema, t.default_config, {"to"}, true);
  // The list settings belong to a new email only: a reply goes to the conversation.
  for (const char* key : {"sendTo", "list", "listMode", "footer"}) {
    // The [] operator creates what it doesn't find. With a key that isn't in the schema, this line
    // would add a property made of nothing but a display rule, so the names in the loop must match
    // those of the list settings.
    Json& show = t.config_schema["properties"][key]["x-showIf"];
    // A display rule that is already there is kept and gets one more condition. If a setting had
    // {"sendTo": "list"}, it would end up with {"sendTo": "list", "mode": "new"}. With no rule
    // yet, the value is null and becomes an empty object first.
    if (!show.is_object()) show = Json::object();
    show["mode"] = "new";
  }
  // Any is accepted because a new email can be drafted after any step. The reply mode still needs
  // an email, which the port alone doesn't enforce.
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Draft", DataKind::Json}};
  t.output_fields = {
      {"draftId", "The draft's ID", "r-4815162342", FieldKind::Text, false},
      {"to", "Who it's to", "bob@example.com", FieldKind::Text, false},
      {"subject", "The subject line", "Re: Invoice for October", FieldKind::Text, false},
      {"body", "The draft's text", "Hi Zir, thanks for\u2026", FieldKind::LongText, false},
      {"link", "Opens the draft in Outlook", "https://outlook.office.com/mail/drafts/\u2026", FieldKind::Link, false},
      {"draftIds", "The drafts' IDs", "r-1, r-2", FieldKind::List, true},
      {"list", "The email list", "Customers", FieldKind::Text, true},
      {"count", "How many people are on it", "120", FieldKind::Number, true},
      {"drafts", "How many drafts were saved", "1", FieldKind::Number, true},
  };
  t.check_fn = check_draft_recipients;
  t.run_fn = outlook_draft_run;
  return t;
}

// What the move, mark-read and flag steps share: one retry, the email in and out, passed on.
NodeType mailbox_action(NodeType t, registry::SchemaParts p, registry::RunFunction run) {
  registry::set_settings(t, std::move(p));
  // One retry by default, where the send steps have none. Marking an email read or setting its
  // flag a second time leaves it in the same state as the first.
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  // Replaces the scope that came with the type, so the one given to action_type has no effect for
  // these three steps. A step that needs another scope can't be built through this function
  // without changing this line.
  t.scopes = {kMailReadWrite};
  t.inputs = {{"in", "Email", DataKind::Email}};
  t.outputs = {{"out", "The email", DataKind::Email}};
  t.output_fields = {{"folder", "The folder it was moved to", "Receipts", FieldKind::Text, true}};
  // The step hands on the email it received, which is why its output port is of kind Email.
  // Several of these steps can follow one another and work on the same message.
  t.passes_on = true;
  t.run_fn = std::move(run);
  return t;
}

// The settings are built before the type because mailbox_action takes both at once. Archive is the
// default target, so a newly added step doesn't delete anything.
NodeType move_type() {
  registry::SchemaParts p;
  registry::add_setting(p, "folder",
                        text_property("Move to folder",
                                      "Archive, Deleted Items, Junk Email, Inbox, or one of your folders by name "
                                      "(at the top level or inside Inbox). Fields work, e.g. {{category}}.",
                                      200),
                        "Archive");
  NodeType t = mailbox_action(
      action_type("outlook.action.move", "Move email (Outlook)",
                  "Moves the email to another folder: Archive, Deleted Items, Junk Email, or one of yours by name.",
                  "archive", "{folder}", {"email", "move", "archive", "folder", "delete", "outlook"}, kMailReadWrite),
      std::move(p), outlook_move_run);
  t.config_schema["required"] = Json::array({"folder"});
  return t;
}

NodeType mark_read_type() {
  registry::SchemaParts p;
  // One setting covers both directions: true marks the email read and false marks it unread. It
  // starts as true, so the step does what its name says first.
  registry::add_setting(p, "read", yes_no_property("Read (off: unread)"), true);
  return mailbox_action(action_type("outlook.action.mark_read", "Mark as read or unread (Outlook)",
                                    "Marks the email read or unread.", "read", "",
                                    {"email", "read", "unread", "seen", "outlook"}, kMailReadWrite),
                        std::move(p), outlook_mark_read_run);
}

NodeType flag_type() {
  registry::SchemaParts p;
  // Works like the read setting: true sets the flag and false removes it, so no second step type
  // is needed for unflagging.
  registry::add_setting(p, "flagged", yes_no_property("Flagged (off: remove the flag)"), true);
  return mailbox_action(action_type("outlook.action.flag", "Flag or unflag email (Outlook)",
                                    "Adds or removes Outlook's follow-up flag.", "star", "",
                                    {"email", "flag", "follow up", "star", "outlook"}, kMailReadWrite),
                        std::move(p), outlook_flag_run);
}

// Reads from the mailbox and writes to the local disk, so Mail.Read is enough. Its output
// describes saved files and no longer the email, hence Json, and the email isn't passed on as in
// the move, read and flag steps.
NodeType attachments_type() {
  NodeType t = action_type("outlook.action.attachments", "Save attachments (Outlook)",
                           "Saves the Outlook email's attached files to a folder on this computer (pictures inside "
                           "the text are skipped). A file with the same name already there is kept; the new one "
                           "gets a number.",
                           "download", "{folder}", {"attachment", "download", "save", "file", "pdf", "outlook"},
                           kMailRead);
  registry::SchemaParts p = email::attachment_settings();
  registry::set_settings(t, std::move(p));
  // The folder setting comes from attachment_settings, and both this key and the {folder} in the
  // summary depend on its name.
  t.config_schema["required"] = Json::array({"folder"});
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.inputs = {{"in", "Email", DataKind::Email}};
  t.outputs = {{"out", "Saved files", DataKind::Json}};
  // Replaces the default suggestion that action_type set.
  t.suggest_next = {"local.notify.desktop", "logic.approval"};
  // Set here explicitly; the other builders in this catalog leave testable as they got it.
  t.testable = registry::Testable{registry::Testable::Kind::Live};
  t.output_fields = email::saved_files_output_fields();
  t.run_fn = outlook_attachments_run;
  return t;
}

// Fixes the family name to "microsoft" so that the entries in microsoft_catalog can't differ in
// it. These entries have no run function here: they stand for provider, account and services, and
// lead the user to the next node.
NodeType link_entry(std::string_view id, std::string_view name, NodeKind kind, std::string_view icon,
                    std::string_view description, std::vector<registry::Port> inputs,
                    std::vector<registry::Port> outputs, std::vector<std::string_view> keywords,
                    std::vector<std::string_view> next) {
  return registry::family_link_type("microsoft", id, name, kind, icon, description, std::move(inputs),
                                    std::move(outputs), std::move(keywords), std::move(next));
}

const std::vector<OutputField>& task_fields() {
  static const std::vector<OutputField> fields = [] {
    std::vector<OutputField> f = {
        {"id", "The task's ID", "AAMkAGI2TG93AAA=", FieldKind::Text, false},
        {"gid", "The task's ID (same as id)", "AAMkAGI2TG93AAA=", FieldKind::Text, false},
        {"name", "The task's title", "Renew the passport", FieldKind::Text, false},
        {"notes", "The task's notes", "Photos are in the drawer", FieldKind::LongText, true},
        {"completed", "It's done", "false", FieldKind::YesNo, false},
        {"completedAt", "When it was completed", "2026-10-27T00:00:00.0000000", FieldKind::Time, true},
        {"due", "The day it's due", "2026-10-30", FieldKind::Date, true},
        {"dueOn", "The day it's due (same as due)", "2026-10-30", FieldKind::Date, true},
    };
    // The second argument is the key of the field it makes readable, so it must name a field in
    // the list above. It is added between the two blocks so that it follows the due date directly.
    f.push_back(registry::readable_when_field("When it's due, easy to read", "due"));
    // Replaces the example that came with the helper. It has to follow the push_back directly,
    // because back() means whichever field was added last.
    f.back().example = "Tue 27 Oct, 14:30";
    const std::vector<OutputField> rest = {
        {"importance", "low, normal or high", "normal", FieldKind::Text, false},
        {"project", "Its list (same as list)", "Tasks", FieldKind::Text, false},
        {"list", "Its list", "Tasks", FieldKind::Text, false},
        {"listId", "The list's ID", "AAMkAGI2TG93AAA=", FieldKind::Text, false},
        {"createdAt", "When it was created", "2026-10-20T09:12:00Z", FieldKind::Time, false},
        {"modifiedAt", "When it was last changed", "2026-10-26T17:40:00Z", FieldKind::Time, false},
        {"change", "new or completed", "new", FieldKind::Text, false},
        {"service", "Where it came from", "todo", FieldKind::Text, false},
    };
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  }();
  return fields;
}

// Shared by the trigger and the create step, so a list name that works in one works in the other.
// The complete step has no such setting, since the incoming task already belongs to a list.
Json list_property() {
  return text_property("List", "A To Do list's name, in any case. Empty for Tasks, your main list.", 200);
}

// The common start of the three To Do types. All of them get the full task fields and the same
// scope, so the trigger asks for write access too. Ports, settings and the run function are left
// to the builders, as is the summary, which the complete step doesn't set.
NodeType todo_type(std::string_view id, std::string_view name, NodeKind kind, std::string_view description,
                   std::string_view icon, std::vector<std::string_view> keywords) {
  NodeType t = registry::new_node_type(id, name, kind);
  t.description = description;
  t.category = "microsoft";
  t.icon = icon;
  t.keywords = std::move(keywords);
  t.scopes = {"Tasks.ReadWrite"};
  t.output_fields = task_fields();
  return t;
}

// One trigger for two events: the when setting picks either added or completed tasks, and a
// pipeline that needs both uses two triggers. The output is of kind Task, which the complete step
// accepts directly.
NodeType todo_trigger_type() {
  NodeType t = todo_type("todo.trigger.task", "New or completed task (To Do)", NodeKind::Trigger,
                         "Starts the pipeline when a task is added to a Microsoft To Do list, or when one is "
                         "completed. Tasks already there when it's switched on don't count.",
                         "task", {"to do", "todo", "task", "list", "added", "completed", "done", "microsoft", "trigger"});
  t.summary = "{list}";
  t.inputs = {{"account", "To Do", DataKind::Account}};
  t.outputs = {{"out", "The task", DataKind::Task}};
  t.suggest_next = {"local.notify.desktop", "logic.if", "ai.summarize"};
  t.poll_cost = registry::PollCost{"To Do", "requests", 1, 0, "task", false, 1'440'000, false, false};
  registry::SchemaParts p;
  registry::add_setting(p, "list", list_property(), "");
  // The inner braces become JSON arrays. The library makes an object from a list only if each
  // element is itself a pair that starts with a text; {"new", "completed"} holds two plain texts
  // and so stays an array, while the outer pairs form the object. Values and labels match by
  // position.
  registry::add_setting(p, "when",
                        Json{{"type", "string"}, {"title", "When"},
                             {"description", "Added: tasks new since the last check. Completed: tasks ticked off since then."},
                             {"enum", {"new", "completed"}},
                             {"enumLabels", {"A task is added", "A task is completed"}}},
                        "new");
  registry::add_setting(p, "titleContains",
                        text_property("Title contains", "Only tasks whose title has this text, in any case. Empty for every task.", 200),
                        "");
  registry::add_setting(p, "every", every_property(), "5");
  registry::set_settings(t, std::move(p));
  // The list and the title filter aren't required because empty means something for both: the main
  // list, and every task.
  t.config_schema["required"] = Json::array({"when", "every"});
  t.run_fn = todo_task_trigger_run;
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("microsoft", settings); }, true, false, {}};
  return t;
}

// Accepts any data and puts out the created task, so the complete step or another step that takes
// a Task can follow it.
NodeType create_task_type() {
  NodeType t = todo_type("todo.action.create_task", "Create task (To Do)", NodeKind::Action,
                         "Adds a task to a Microsoft To Do list. Use {{field}} to fill in data from earlier steps "
                         "(such as an email's subject).",
                         "task", {"to do", "todo", "task", "create", "add", "remember", "microsoft"});
  t.summary = "{title}";
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Created", DataKind::Task}};
  t.suggest_next = {"local.notify.desktop"};
  registry::SchemaParts p;
  registry::add_setting(p, "list", list_property(), "");
  registry::add_setting(p, "title", text_property("Title", "The task's name. Fields are filled in, e.g. {{subject}}.", 400), "");
  registry::add_setting(p, "notes", textarea("Notes", "The task's notes, as plain text. Fields work.", 8000), "");
  // A variable again, so that the x-fields key can be added. Here it ties the setting to fields
  // that hold a time.
  Json due = text_property("Due",
                           "A day such as 2026-10-20, or a field with a date or time, such as {{eventStart}}; only "
                           "the day is kept. Empty for no due date.",
                           100);
  due["x-fields"] = Json::array({"time"});
  registry::add_setting(p, "due", due, "");
  registry::add_setting(p, "important", yes_no_property("Important"), false);
  registry::set_settings(t, std::move(p));
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  // The title starts out empty and no key is marked required, so the settings are judged by this
  // function.
  t.check_fn = check_create_todo_task_settings;
  t.run_fn = create_todo_task_run;
  return t;
}

// Acts on the task it receives and has nothing to configure but its retries. The input must be a
// Task, which the To Do trigger and the create step both supply.
NodeType complete_task_type() {
  NodeType t = todo_type("todo.action.complete_task", "Complete task (To Do)", NodeKind::Action,
                         "Marks the To Do task from the step before as completed.", "check",
                         {"to do", "todo", "task", "complete", "done", "finish", "microsoft"});
  t.inputs = {{"in", "Task", DataKind::Task}};
  t.outputs = {{"out", "The task", DataKind::Task}};
  t.suggest_next = {"local.notify.desktop"};
  // Called even without settings, so the type goes through the same setup as the others before
  // add_retries_setting extends its schema and defaults.
  registry::set_settings(t, registry::SchemaParts{});
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.run_fn = complete_todo_task_run;
  return t;
}

// OneDrive

const std::vector<OutputField>& onedrive_file_fields() {
  static const std::vector<OutputField> fields = [] {
    std::vector<OutputField> f = {
        {"id", "The file's ID in OneDrive", "01ABCDEF2GHIJKLMNOP", FieldKind::Text, false},
        {"name", "The file's name", "report.pdf", FieldKind::Text, false},
        {"ext", "The extension, lowercase", "pdf", FieldKind::Text, true},
        {"size", "Its size in bytes", "48211", FieldKind::Number, false},
        {"mimeType", "The file's type", "application/pdf", FieldKind::Text, true},
        {"folder", "The folder it's in", "Documents/Reports", FieldKind::Text, false},
        {"path", "Its folder and name", "Documents/Reports/report.pdf", FieldKind::Text, false},
        {"link", "Opens it in OneDrive", "https://onedrive.live.com/?id=01ABCDEF2GHIJ\u2026", FieldKind::Link, false},
        {"created", "When it was created", "2026-10-27T11:30:00Z", FieldKind::Time, false},
        {"modified", "When it was last changed", "2026-10-27T12:05:00Z", FieldKind::Time, false},
    };
    // Derived from the modified field above, so that key must stay in the list under this name.
    f.push_back(registry::readable_when_field("When it changed, easy to read", "modified"));
    const std::vector<OutputField> rest = {
        {"modifiedBy", "Who changed it last", "Anna Berg", FieldKind::Text, true},
        {"change", "new or changed", "new", FieldKind::Text, false},
        {"service", "Where it came from", "onedrive", FieldKind::Text, false},
    };
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  }();
  return fields;
}

// Describes the copy on this computer. Fields such as path and folder therefore hold local paths
// here, while the same names in onedrive_file_fields hold OneDrive paths. The cloud ID is called
// onedriveId to keep the two apart. detectedAt counts milliseconds, not seconds: 1793100600000
// stands for 1793100600 seconds.
std::vector<OutputField> onedrive_saved_file_fields() {
  std::vector<OutputField> f = {
      {"path", "The file's full path", "/home/ann/Downloads/report.pdf", FieldKind::Text, false},
      {"name", "The file's name", "report.pdf", FieldKind::Text, false},
      {"stem", "The name without its extension", "report", FieldKind::Text, false},
      {"ext", "The extension, lowercase", "pdf", FieldKind::Text, true},
      {"folder", "The folder it's in", "/home/ann/Downloads", FieldKind::Text, false},
      {"size", "Its size in bytes", "48211", FieldKind::Number, false},
      {"change", "What happened: added, changed, removed", "added", FieldKind::Text, false},
      {"detectedAt", "When Talvick saw it (ms since 1970)", "1793100600000", FieldKind::Time, false},
  };
  f.push_back(registry::readable_when_field("When Talvick saw it, easy to read", "detectedAt"));
  f.push_back({"onedriveId", "The file's ID in OneDrive", "01ABCDEF2GHIJKLMNOP", FieldKind::Text, false});
  return f;
}

// The common start of the three OneDrive types. The summary shows {folder}, so every type built
// from it needs a setting with that key. Trigger and upload use it for a OneDrive folder and
// download for a local one. The scope is an argument because only the upload writes to OneDrive.
NodeType onedrive_type(std::string_view id, std::string_view name, NodeKind kind, std::string_view description,
                       std::string_view icon, std::vector<std::string_view> keywords, std::string_view scope) {
  NodeType t = registry::new_node_type(id, name, kind);
  t.description = description;
  t.category = "microsoft";
  t.icon = icon;
  t.summary = "{folder}";
  t.keywords = std::move(keywords);
  t.scopes = {scope};
  return t;
}

// Watches one folder, without the folders inside it. The folder isn't required, since an empty
// path stands for the top of OneDrive.
NodeType onedrive_trigger_type() {
  NodeType t = onedrive_type(
      "onedrive.trigger.file", "New or changed file (OneDrive)", NodeKind::Trigger,
      "Starts the pipeline when a file is added to (or changed in) a OneDrive folder. Only files directly in "
      "that folder count, not ones in folders inside it. Files already there when it's switched on don't count "
      "until they change.",
      "drive", {"onedrive", "file", "folder", "new", "upload", "changed", "cloud", "trigger"}, "Files.Read");
  t.inputs = {{"account", "OneDrive", DataKind::Account}};
  t.outputs = {{"out", "The file", DataKind::Json}};
  t.suggest_next = {"onedrive.action.download", "local.notify.desktop", "logic.if"};
  t.output_fields = onedrive_file_fields();
  t.poll_cost = registry::PollCost{"OneDrive", "requests", 1, 0, "changed file", false, 1'440'000, false, false};
  registry::SchemaParts p;
  registry::add_setting(p, "folder",
                        text_property("Folder",
                                      "A folder's path in your OneDrive, such as Documents/Invoices. Empty watches "
                                      "the top of OneDrive.",
                                      1000),
                        "");
  // New and changed files are switched separately. With these defaults, a file that is added
  // starts the pipeline and a later edit of it doesn't, until the second switch is turned on.
  registry::add_setting(p, "new", yes_no_property("New files"), true);
  registry::add_setting(p, "changed", yes_no_property("Changed files"), false);
  registry::add_setting(p, "pattern",
                        text_property("Only names matching",
                                      "File names separated by commas; * stands for any text, as in *.pdf. Empty "
                                      "for every file.",
                                      500),
                        "");
  registry::add_setting(p, "every", every_property(), "5");
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"every"});
  t.run_fn = onedrive_file_trigger_run;
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("microsoft", settings); }, true, false, {}};
  return t;
}

// Takes a local file and puts out a description of the uploaded one. The output is Json and not
// File because the fields now refer to OneDrive, where local file steps can't reach it.
NodeType onedrive_upload_type() {
  NodeType t = onedrive_type("onedrive.action.upload", "Upload file (OneDrive)", NodeKind::Action,
                             "Uploads a file from this computer (such as one the folder watcher found) to a OneDrive "
                             "folder, which is created if it's missing. Up to 100 MB.",
                             "upload", {"onedrive", "upload", "backup", "file", "cloud", "save", "copy"},
                             "Files.ReadWrite");
  t.inputs = {{"in", "File", DataKind::File}};
  t.outputs = {{"out", "Uploaded", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.output_fields = onedrive_file_fields();
  registry::SchemaParts p;
  registry::add_setting(p, "folder",
                        text_property("OneDrive folder",
                                      "Where it goes, such as Documents/Scans. Empty puts it at the top of your "
                                      "OneDrive.",
                                      1000),
                        "");
  // The default template keeps the local name: for report.pdf, {{name}} gives report.pdf. A longer
  // template such as {{date}} {{name}} puts the date and a space in front of it.
  registry::add_setting(p, "name",
                        text_property("Name in OneDrive",
                                      "The file's name there. {{name}} keeps its name on this computer; fields work, "
                                      "e.g. {{date}} {{name}}.",
                                      300),
                        "{{name}}");
  // Starts on rename, so a newly added step keeps an existing file until the user chooses to
  // replace it. Since the key is required, one of the two values has to be there.
  registry::add_setting(p, "existing",
                        Json{{"type", "string"}, {"title", "If a file with that name is there"},
                             {"description", "Keep both gives the new file a number, as OneDrive does. Replace "
                                             "overwrites the old one."},
                             {"enum", {"rename", "replace"}},
                             {"enumLabels", {"Keep both (number the new one)", "Replace it"}}},
                        "rename");
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"existing"});
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.run_fn = onedrive_upload_run;
  return t;
}

// The counterpart of the upload: its output is of kind File, so steps that need a local file can
// follow. It only reads from OneDrive, hence the narrower scope.
NodeType onedrive_download_type() {
  NodeType t = onedrive_type("onedrive.action.download", "Download file (OneDrive)", NodeKind::Action,
                             "Downloads a OneDrive file to a folder on this computer. A file with the same name "
                             "already there is kept; the new one gets a number. Passes on the saved file, so local "
                             "file steps can follow.",
                             "download", {"onedrive", "download", "save", "file", "copy"}, "Files.Read");
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Saved file", DataKind::File}};
  t.suggest_next = {"local.notify.desktop", "local.file.move"};
  t.output_fields = onedrive_saved_file_fields();
  registry::SchemaParts p;
  // May stay empty, in which case the file comes from the step before. That is why the key isn't
  // required and the input accepts any data: with a typed path, the step before needn't be about
  // files at all.
  registry::add_setting(p, "file",
                        text_property("OneDrive file",
                                      "A path such as Documents/report.pdf. Empty: the file from the step before, "
                                      "such as one the OneDrive trigger found.",
                                      1000),
                        "");
  registry::add_setting(p, "folder",
                        text_property("Save to folder on this computer",
                                      "Such as ~/Downloads. A file with the same name already there is kept; the new "
                                      "one gets a number.",
                                      1000),
                        "~/Downloads");
  registry::set_settings(t, std::move(p));
  // Unlike the file, the target folder has no fallback in the incoming data, so it is required and
  // starts with a usable default.
  t.config_schema["required"] = Json::array({"folder"});
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.run_fn = onedrive_download_run;
  return t;
}

// Starts from the definition of the auto-reply code and then sets the parts that depend on
// Outlook. These assignments replace whatever the shared definition held for the same members, so
// they must stay after the first line. It needs two scopes because it both reads incoming mail and
// answers it.
NodeType auto_reply_type() {
  NodeType t = auto_reply::auto_reply_definitions(true);
  t.suggest_next = {"local.notify.desktop", "outlook.action.move"};
  t.scopes = {kMailRead, kMailSend};
  t.poll_cost = registry::PollCost{"Outlook", "requests", 1, 0, "email answered", false, 1'440'000, false, false};
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("microsoft", settings); }, true, false, {}};
  t.run_fn = outlook_auto_reply_run;
  return t;
}

}  // namespace

std::vector<NodeType> onedrive_catalog() {
  return {onedrive_trigger_type(), onedrive_upload_type(), onedrive_download_type()};
}

// Returns six types: the three OneDrive ones first, then the three for To Do. A caller that adds
// onedrive_catalog as well would get the OneDrive types twice.
std::vector<NodeType> todo_catalog() {
  std::vector<NodeType> out = onedrive_catalog();
  // The elements of a braced list are const, so each type is copied here; a std::move would make
  // no difference.
  for (auto& t : {todo_trigger_type(), create_task_type(), complete_task_type()}) out.push_back(t);
  return out;
}

// The nine mail steps without the auto-reply trigger, which microsoft_catalog adds itself. The
// order here is the order in which they appear in that catalog.
std::vector<NodeType> outlook_catalog() {
  return {new_email_type(), send_type(),      reply_type(), forward_type(),
          draft_type(),     move_type(),      mark_read_type(), flag_type(), attachments_type()};
}

std::vector<NodeType> microsoft_catalog() {
  // The same input port for the four services, copied into each entry. The chain runs from
  // provider to account to service, and its ports are all of kind Account, so each output fits the
  // next input.
  const registry::Port account_in{"account", "Account", DataKind::Account};
  std::vector<NodeType> out = {
      link_entry("microsoft.provider", "Microsoft", NodeKind::Provider, "microsoft",
                 "Groups your Microsoft accounts (work, school or personal). Add an account after it.", {},
                 {{"accounts", "Accounts", DataKind::Account}},
                 {"outlook", "onedrive", "office", "365", "hotmail", "to do"}, {"microsoft.account"}),
      link_entry("microsoft.account", "Microsoft account", NodeKind::Account, "account",
                 "One signed-in Microsoft account (work, school or personal). Sign in through your "
                 "browser; Talvick never sees your password. Services such as Outlook connect after it.",
                 {{"provider", "Provider", DataKind::Account}}, {{"services", "Services", DataKind::Account}},
                 {"login", "sign in", "outlook", "office 365", "oauth"},
                 {"microsoft.outlook", "microsoft.calendar", "microsoft.onedrive", "microsoft.todo", "microsoft.azure"}),
      link_entry("microsoft.outlook", "Outlook mail", NodeKind::Service, "mail",
                 "Outlook mail for the account it's connected to. Add the New email trigger after it. "
                 "Actions linked to it on top (Sends as) work as its account; others work as the email's "
                 "account, or the one picked in their settings.",
                 {account_in}, {{"service", "Outlook", DataKind::Account}},
                 {"email", "mail", "inbox", "outlook", "hotmail", "exchange"},
                 {"outlook.trigger.new_email", "outlook.trigger.auto_reply"}),
      link_entry("microsoft.calendar", "Outlook calendar", NodeKind::Service, "calendar",
                 "The account's main Outlook calendar. Actions linked to it on top (Sends as) use its account; "
                 "others use the account of the steps before them, or the one picked in their settings.",
                 {account_in}, {{"service", "Calendar", DataKind::Account}},
                 {"calendar", "event", "meeting", "outlook", "schedule"},
                 {"outlook.calendar.trigger.event_changed", "outlook.calendar.trigger.starting_soon"}),
      link_entry("microsoft.onedrive", "OneDrive", NodeKind::Service, "drive",
                 "The account's OneDrive. Add the file trigger after it; uploads and downloads work as the account "
                 "picked in their settings.",
                 {account_in}, {{"service", "OneDrive", DataKind::Account}},
                 {"onedrive", "files", "cloud", "drive", "sharepoint"}, {"onedrive.trigger.file"}),
      link_entry("microsoft.todo", "Microsoft To Do", NodeKind::Service, "task",
                 "The account's Microsoft To Do lists. Add the task trigger after it.", {account_in},
                 {{"service", "To Do", DataKind::Account}}, {"to do", "todo", "tasks", "list", "reminder"},
                 {"todo.trigger.task"}),
  };
  // outlook_catalog returns a temporary vector that lives until the loop ends, so its elements can
  // be moved out and needn't be copied.
  for (auto& t : outlook_catalog()) out.push_back(std::move(t));
  out.push_back(auto_reply_type());
  for (auto& t : outlook_calendar_catalog()) out.push_back(std::move(t));
  return out;
}

// Links each trigger id to the function that makes its checker. The ids are plain texts, so one
// that differs from the id in the trigger's builder would compile but not match that trigger;
// rename them together. All six polling triggers are added here, including those for To Do and
// OneDrive, whose types microsoft_catalog doesn't return.
void add_microsoft_watchers(engine::TriggerWatchers& watchers) {
  watchers.add("outlook.trigger.new_email", new_outlook_poller);
  watchers.add("outlook.trigger.auto_reply", new_outlook_auto_reply_checker);
  watchers.add("todo.trigger.task", new_todo_task_checker);
  watchers.add("outlook.calendar.trigger.event_changed", new_outlook_event_changed_check);
  watchers.add("outlook.calendar.trigger.starting_soon", new_outlook_starting_soon_check);
  watchers.add("onedrive.trigger.file", new_onedrive_checker);
}

}  // namespace talvick::pipelines::nodes::microsoft
