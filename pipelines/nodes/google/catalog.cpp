/*
 * Describes the Google steps to the rest of the program and ties the triggers among them to the
 * code that checks them. Small builders each fill one NodeType with its texts, ports, scopes,
 * settings and run function; google_catalog joins their results with the types other Google
 * sources define, and add_google_watchers registers a factory for each trigger id. The two sides
 * meet only in the id strings, which also appear in the suggestions for a next step, so a renamed
 * id has to be changed in all these places. The builders gather settings in SchemaParts, hand them
 * to set_settings and after that edit the schema and defaults in the NodeType. Nothing is shared
 * between calls: each one builds fresh values.
 */
#include "pipelines/nodes/google/catalog.h"

#include "pipelines/email/actions.h"
#include "pipelines/email/send_gate.h"
#include "pipelines/nodes/google/calendar_steps.h"
#include "pipelines/nodes/google/calendar_triggers.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/nodes/google/gmail_actions.h"
#include "pipelines/nodes/google/gmail_links.h"
#include "pipelines/nodes/google/drive_upload.h"
#include "pipelines/nodes/google/drive_comments.h"
#include "pipelines/nodes/google/drive_changes.h"
#include "pipelines/nodes/google/docs.h"
#include "pipelines/nodes/google/sheets.h"
#include "pipelines/list_send/list_send.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::google {

namespace {

using registry::text_property;
using registry::yes_no_property;

using core::Json;
using registry::DataKind;
using registry::FieldKind;
using store::NodeKind;
using registry::NodeType;
using registry::OutputField;

// OAuth scopes, which Google matches as exact text. gmail.send can send but not read, and
// gmail.modify covers reading as well as changing labels.
constexpr std::string_view kGmailReadonly = "https://www.googleapis.com/auth/gmail.readonly";
constexpr std::string_view kGmailSend = "https://www.googleapis.com/auth/gmail.send";
constexpr std::string_view kGmailModify = "https://www.googleapis.com/auth/gmail.modify";


// Builds the choice of check intervals from the registry's list. Values and labels are pushed in
// the same pass because they are paired by position: the third label belongs to the third value.
Json every_property() {
  Json p{{"type", "string"}, {"title", "Check every"}};
  Json values = Json::array();
  Json labels = Json::array();
  for (std::string_view v : registry::poll_interval_values()) {
    values.push_back(v);
    // Only "1" and "60" have wording of their own; any other value is put before "minutes", so "5"
    // reads "5 minutes".
    labels.push_back(v == "1" ? std::string("1 minute")
                              : v == "60" ? std::string("1 hour") : std::string(v) + " minutes");
  }
  p["enum"] = values;
  p["enumLabels"] = labels;
  return p;
}

// Describes the email record the Gmail triggers give out, with an example for each field. The
// names are what users write in later steps, such as {{fromAddress}}, so renaming one breaks
// pipelines that use it.
std::vector<OutputField> email_record_fields() {
  const std::string_view link_example = "https://mail.google.com/mail/u/0/#all/18f2a9c4";
  std::vector<OutputField> f = {
      {"id", "The email's ID in the mailbox", "18f2a9c4e1b7d3a0", FieldKind::Text, false},
      {"threadId", "The conversation's ID", "18f2a9c4e1b7d3a0", FieldKind::Text, false},
      {"account", "The mailbox it arrived in", "ann@example.com", FieldKind::Email, false},
      {"from", "The sender, name and address", "Bob Example <bob@example.com>", FieldKind::Text, false},
      {"fromName", "The sender's name", "Bob Example", FieldKind::Text, true},
      {"fromAddress", "The sender's address", "bob@example.com", FieldKind::Email, false},
      {"replyTo", "Where replies go, if not the sender", "billing@example.com", FieldKind::Text, true},
      {"to", "Who it was sent to", "ann@example.com", FieldKind::Text, false},
      {"cc", "Who was copied", "carl@example.com", FieldKind::Text, true},
      {"deliveredTo", "The addresses it was delivered to", "ann@example.com", FieldKind::Text, true},
      {"automated", "Sent by a machine (newsletter, receipt\u2026)", "false", FieldKind::YesNo, false},
      {"subject", "The subject line", "Invoice for October", FieldKind::Text, true},
      {"date", "The Date header, as the sender wrote it", "Tue, 27 Oct 2026 14:30:00 +0300", FieldKind::Text, false},
      {"receivedAt", "When it arrived (ms since 1970)", "1793100600000", FieldKind::Time, false},
  };
  // Built by the registry and placed right after receivedAt, which it makes readable. The examples
  // agree with each other: 1793100600000 is 11:30 UTC on 27 October 2026, which is 14:30 at the
  // +0300 of the Date example.
  f.push_back(registry::readable_when_field("When it arrived, easy to read", "receivedAt"));
  // back() is the field just pushed, so this line has to come before the remaining fields are
  // added.
  f.back().example = "Tue 27 Oct, 14:30";
  const std::vector<OutputField> rest = {
      {"snippet", "The first words of the message", "Hi, attached is the invoice\u2026", FieldKind::Text, false},
      {"text", "The message text (long ones are cut)", "Hi,\nattached is the invoice\u2026", FieldKind::LongText, false},
      {"labels", "Its labels or folder", "INBOX, Work", FieldKind::List, false},
      {"unread", "Not read yet", "true", FieldKind::YesNo, false},
      {"starred", "Starred or flagged", "false", FieldKind::YesNo, false},
      {"hasAttachments", "Has files attached", "true", FieldKind::YesNo, false},
      {"attachments", "The attached files: name, type, size", "invoice.pdf (application/pdf)", FieldKind::List, true},
      {"messageId", "The Message-ID header", "<CAH1x2y3@mail.example.com>", FieldKind::Text, false},
      {"references", "Earlier Message-IDs in the conversation", "<CAH0a1b2@mail.example.com>", FieldKind::Text, true},
      {"link", "Opens the email in the mailbox", link_example, FieldKind::Link, false},
  };
  f.insert(f.end(), rest.begin(), rest.end());
  // The attachments example is a line of text, while the value itself is a list of objects, so
  // this field gets a JSON sample too. It is found by name, so fields can be added or moved
  // without upsetting this.
  for (auto& field : f) {
    if (field.name == "attachments")
      field.sample = R"([{"name":"invoice.pdf","mimeType":"application/pdf","size":48213,"part":0}])";
  }
  return f;
}

// Builds both Gmail triggers. The mode changes the id, texts, icon, one keyword and what the run
// function is told; the filters and output fields are the same code for both, which keeps the
// starred trigger's promise that its filters work as in New email.
NodeType trigger_type(GmailMode mode) {
  const bool starred = mode == GmailMode::Starred;
  NodeType t = registry::new_node_type(starred ? "gmail.trigger.starred" : "gmail.trigger.new_email",
                                       starred ? "Email starred (Gmail)" : "New email (Gmail)",
                                       NodeKind::Trigger);
  t.description =
      starred ? "Starts the pipeline when you star an email in Gmail (in any app or device). The "
                "filters work as in New email. Emails starred before the pipeline is switched on don't count."
              : "Starts the pipeline when a new email arrives that matches your filters. Leave a "
                "filter empty to ignore it. Gmail is checked on a timer; checks are cheap, and a "
                "longer interval only means replies start later.";
  t.category = "google";
  t.icon = starred ? "star" : "mail";
  t.summary = "{from}";
  t.inputs = {{"account", "Gmail", DataKind::Account}};
  t.outputs = {{"out", "The email", DataKind::Email}};
  t.suggest_next = {"ai.summarize", "ai.translate", "ai.draft_reply", "ai.classify", "local.notify.desktop",
                    "logic.if", "gmail.action.archive", "gmail.action.label", "gmail.action.attachments"};
  t.keywords = {"email", "mail", "inbox", "gmail", "trigger", "message", "receive"};
  if (starred) t.keywords.push_back("star");
  // Looking for messages needs read access alone, so someone who uses just these triggers isn't
  // asked for the right to send or change email.
  t.scopes = {kGmailReadonly};
  t.poll_cost = registry::PollCost{"Gmail", "quota units", 2, 20, "new email", false, 80'000'000, false, false};
  registry::SchemaParts p;
  registry::add_setting(p, "label",
                          text_property("In label",
                                        "INBOX, or the name of one of your labels, as Gmail shows it. "
                                        "Empty for all mail, archived included.",
                                        200),
                          "INBOX");
  registry::add_setting(p, "from",
                        text_property("From",
                                      "Only email from these senders, separated by commas: an address, "
                                      "@example.com for a domain (and its subdomains), a pattern with * "
                                      "such as *@gmail.com, or a word in the sender's name. Empty for anyone.",
                                      500),
                        "");
  registry::add_setting(p, "ignore",
                        text_property("Ignore senders",
                                      "Senders to leave out, written like From: no-reply*, noreply*, "
                                      "*@gmail.com. Checked after From.",
                                      500),
                        "");
  registry::add_setting(p, "subject",
                        text_property("Subject contains",
                                      "Only email whose subject has this text, in any case. Empty for any subject.",
                                      200),
                        "");
  registry::add_setting(p, "hasAttachment", yes_no_property("Only with attachments"), false);
  registry::add_setting(p, "query",
                        text_property("Gmail search (advanced)",
                                      "Anything you'd type in Gmail's search box, such as larger:5M or "
                                      "-category:promotions. Gmail checks it, together with the filters above.",
                                      500),
                        "");
  // The default is the text "5", because the choices in every_property are strings and a number
  // would match none of them.
  registry::add_setting(p, "every", every_property(), "5");
  registry::add_setting(p, "privateText", yes_no_property("Keep email text out of run history"), false);
  registry::set_settings(t, std::move(p));
  // The interval is the one setting that must be there. The filters may all be left empty, each
  // then letting everything through.
  t.config_schema["required"] = Json::array({"every"});
  t.output_fields = email_record_fields();
  // The mode is captured by value, since the function is called long after this builder has
  // returned.
  t.run_fn = [mode](const registry::StepContext& context, const Json& settings, const Json& input) {
    return gmail_find_messages(context, settings, input, mode);
  };
  // The interval is read from the settings each time it is asked for, so the schedule follows the
  // pipeline's own choice and not a number fixed here.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("google", settings); }, true, false, {}};
  return t;
}

// The common start of the Gmail actions; each builder adds its settings, ports and run function. A
// {key} in the summary matches the key of one of the step's settings, such as {to} or {folder}, so
// the two must be renamed together. The keywords are views, so their text has to outlive the
// NodeType; the callers pass literals.
NodeType action_type(std::string_view id, std::string_view name, std::string_view description,
                     std::string_view icon, std::string_view summary,
                     std::vector<std::string_view> keywords, std::string_view scope) {
  NodeType t = registry::new_node_type(id, name, NodeKind::Action);
  t.description = description;
  t.category = "google";
  t.icon = icon;
  t.summary = summary;
  t.keywords = std::move(keywords);
  t.scopes = {scope};
  return t;
}

// Send, reply and forward share this, so a step placed after any of the three finds the same
// fields. Gmail's own two ids are handed to the common description of a sent email.
std::vector<OutputField> sent_fields() {
  return email::sent_email_output_fields({
      {"id", "The sent email's ID", "18f2a9c4e1b7d3a0", FieldKind::Text, false},
      {"threadId", "Its conversation's ID", "18f2a9c4e1b7d3a0", FieldKind::Text, false},
  });
}

// A new email, to typed addresses or to a list. Both kinds share one step and one set of settings;
// which one applies is decided from the settings each time the step is checked or run.
NodeType send_type() {
  NodeType t = action_type("gmail.action.send", "Send email (Gmail)",
                           "Sends an email from the connected Gmail account. Use {{field}} to fill in "
                           "data from earlier steps. Asks you first unless you turn that off.",
                           "send", "To {to}", {"email", "mail", "send", "gmail", "message", "write"},
                           kGmailSend);
  registry::SchemaParts p;
  Json to = text_property("To",
                          "Email addresses, separated by commas. Fields work, e.g. {{fromAddress}} from an "
                          "email trigger. One that isn't an address stops the step before you're asked.",
                          2000);
  to["x-fields"] = Json::array({"email"});
  registry::add_setting(p, "to", to, "");
  registry::add_setting(p, "cc", text_property("Cc", "Copies, separated by commas. Everyone sees them.", 2000), "");
  registry::add_setting(p, "bcc", text_property("Bcc", "Hidden copies, separated by commas. Nobody else sees them.", 2000), "");
  registry::add_setting(p, "subject", text_property("Subject", "The subject line. Fields are filled in, e.g. Re: {{subject}}.", 500), "");
  Json body = text_property("Message", "The email's text, sent as plain text. Fields are filled in, e.g. {{summary}} from Summarize.", 20000);
  body["format"] = "textarea";
  registry::add_setting(p, "body", body, "");
  registry::set_settings(t, std::move(p));
  // This and the next two calls write into the schema and defaults of `t`, so they come after
  // set_settings has been given the step's own settings.
  email::send_confirm_settings(t.config_schema, t.default_config);
  list_send::list_send_definitions(t.config_schema, t.default_config, {"to", "cc", "bcc"}, false);
  // Sending, replying, forwarding and drafting pass 0 here, while the label and attachment steps
  // pass 1. Repeating a send whose answer was lost could deliver a second copy; adding a label
  // twice changes nothing more.
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Sent", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.output_fields = sent_fields();
  // Returns the problems found in the settings, and an empty list means there are none to report.
  t.check_fn = [](const Json& settings) {
    // A list send has no addresses of its own to check.
    return sends_to_list(settings) ? std::vector<std::string>{} : email::check_send_settings(settings);
  };
  t.run_fn = [](const registry::StepContext& context, const Json& settings, const Json& input) {
    // The account is tested first, so gmail_send_to_list is called with one set. A list send
    // without an account goes to gmail_send_run like any other send.
    if (context.account && sends_to_list(settings)) return gmail_send_to_list(context, settings, input);
    return gmail_send_run(context, settings, input);
  };
  return t;
}

// Unlike the send step this one has no address settings, as the recipients come from the email
// being answered. Its input is therefore an Email and not just any data.
NodeType reply_type() {
  NodeType t = action_type("gmail.action.reply", "Reply to email (Gmail)",
                           "Replies in the same thread to the email that started the pipeline. Asks "
                           "you first unless you turn that off.",
                           "reply", "{body}", {"email", "reply", "answer", "respond", "gmail", "auto-reply"},
                           kGmailSend);
  registry::SchemaParts p;
  Json body = text_property("Reply",
                            "The reply's text, sent in the same conversation. {{reply}} is the draft from "
                            "Draft a reply (local AI); you can write your own or add to it.",
                            20000);
  body["format"] = "textarea";
  // The default passes on the field named "reply" from an earlier step, so a draft can be sent
  // without typing anything. If that field is renamed, this default has to follow.
  registry::add_setting(p, "body", body, "{{reply}}");
  registry::add_setting(p, "replyAll", yes_no_property("Reply to everyone"), false);
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"body"});
  email::send_confirm_settings(t.config_schema, t.default_config);
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  t.inputs = {{"in", "Email", DataKind::Email}};
  t.outputs = {{"out", "Sent", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.output_fields = sent_fields();
  t.run_fn = gmail_reply_run;
  return t;
}

// Kept apart from the other scopes and used by the draft step alone, so the restricted access it
// stands for is asked of no one who only reads, labels or sends.
constexpr std::string_view kGmailCompose = "https://www.googleapis.com/auth/gmail.compose";

// Sends the received email on as an attachment with a note above it. The note may stay empty; an
// empty To is caught before the step runs.
NodeType forward_type() {
  NodeType t = action_type("gmail.action.forward", "Forward email (Gmail)",
                           "Forwards the email, attached whole with its attachments, plus your note. "
                           "Asks you first unless you turn that off.",
                           "send", "To {to}", {"email", "forward", "fwd", "gmail", "pass on"}, kGmailSend);
  // Replaces the single scope set by action_type. Forwarding has to read the whole email before
  // sending it, and gmail.send gives no right to read.
  t.scopes = {kGmailSend, kGmailReadonly};
  registry::SchemaParts p;
  Json to = text_property("To",
                          "Email addresses, separated by commas. Fields work, e.g. {{fromAddress}} from an "
                          "email trigger. One that isn't an address stops the step before you're asked.",
                          2000);
  to["x-fields"] = Json::array({"email"});
  registry::add_setting(p, "to", to, "");
  Json note = text_property("Note above it", "Your text above the forwarded email. Fields work.", 5000);
  note["format"] = "textarea";
  registry::add_setting(p, "note", note, "");
  registry::set_settings(t, std::move(p));
  email::send_confirm_settings(t.config_schema, t.default_config);
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  t.inputs = {{"in", "Email", DataKind::Email}};
  t.outputs = {{"out", "Sent", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.output_fields = sent_fields();
  // Looks only for a missing To. A field such as {{fromAddress}} has no value until the pipeline
  // runs, so whether the address is a proper one can't be judged here.
  t.check_fn = [](const Json& settings) {
    std::vector<std::string> problems;
    // Spaces, tabs and line breaks alone count as empty: "  " is reported, while "{{fromAddress}}"
    // passes.
    if (registry::text_setting(settings, "to").find_first_not_of(" \t\r\n") == std::string::npos)
      problems.emplace_back("To is empty");
    return problems;
  };
  t.run_fn = gmail_forward_run;
  return t;
}

// One step for two kinds of draft, told apart by the "mode" setting: a reply in the email's
// conversation or a new email, which may also go to a list. The settings come from the email code,
// with the wording for Gmail passed in.
NodeType draft_type() {
  NodeType t = action_type("gmail.action.draft", "Create draft (Gmail)",
                           "Saves an email in Gmail's Drafts for you to check and send yourself. Nothing "
                           "is sent. Needs Gmail's \u201cmanage drafts\u201d access, which Google treats as "
                           "restricted; to avoid it, use Reply with \u201cAsk me before sending\u201d instead.",
                           "draft", "{mode}", {"email", "draft", "reply", "gmail", "save", "auto-reply"},
                           kGmailCompose);
  registry::SchemaParts p = email::draft_settings("A reply stays in the incoming email's conversation, to its sender. "
                                             "A new email goes to the addresses below.");
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"mode"});
  // Has to come before the loop below, which adds a condition to list settings by name. Only "to"
  // is passed, where the send step also names cc and bcc.
  list_send::list_send_definitions(t.config_schema, t.default_config, {"to"}, true);
  // The list settings belong to a new email only: a reply goes to the conversation.
  for (const char* key : {"sendTo", "list", "listMode", "footer"}) {
    // A reference into the schema, so the changes below land in `t`. Indexing creates what isn't
    // there, so a key misspelled in the list above would add a stray property instead of failing.
    Json& show = t.config_schema["properties"][key]["x-showIf"];
    // A condition that is already there is kept and gains the mode beside it; anything else is
    // replaced by an empty object first, so that the next line has something to write into.
    if (!show.is_object()) show = Json::object();
    show["mode"] = "new";
  }
  // As with sending, a repeat isn't harmless: it could leave a second draft in the mailbox.
  registry::add_retries_setting(t.config_schema, t.default_config, 0);
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Draft", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.output_fields = {
      {"draftId", "The draft's ID", "r-4815162342", FieldKind::Text, false},
      {"to", "Who it's to", "bob@example.com", FieldKind::Text, false},
      {"subject", "The subject line", "Re: Invoice for October", FieldKind::Text, false},
      {"body", "The draft's text", "Hi Zir, thanks for\u2026", FieldKind::LongText, false},
  };
  t.run_fn = [](const registry::StepContext& context, const Json& settings, const Json& input) {
    // All three must hold for a list. The mode is tested as well because list settings can stay
    // filled in after the user switches to a reply, and those must not turn the reply into a batch
    // of drafts.
    if (context.account && registry::text_setting(settings, "mode") == "new" && sends_to_list(settings))
      return gmail_list_drafts(context, settings, input);
    return gmail_draft_run(context, settings, input);
  };
  return t;
}

// Reads from the mailbox and writes to the computer, so read access to Gmail is enough. The folder
// is the one setting the schema requires.
NodeType attachments_type() {
  NodeType t = action_type("gmail.action.attachments", "Save attachments (Gmail)",
                           "Saves the email's attachments to a folder on this computer. A file with the "
                           "same name already there is kept; the new one gets a number.",
                           "download", "{folder}", {"attachment", "download", "save", "file", "pdf", "gmail"},
                           kGmailReadonly);
  registry::SchemaParts p = email::attachment_settings();
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"folder"});
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.inputs = {{"in", "Email", DataKind::Email}};
  t.outputs = {{"out", "Saved files", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop", "logic.approval"};
  t.output_fields = email::saved_files_output_fields();
  t.run_fn = gmail_save_attachments_run;
  return t;
}

// Adds and removes labels by name. The email goes on to the next step, so label, archive and star
// steps can be placed one after another.
NodeType label_type() {
  NodeType t = action_type("gmail.action.label", "Add or remove labels (Gmail)",
                           "Adds labels to the email or takes them off. Labels that don't exist yet are "
                           "made, unless you turn that off.",
                           "tag", "", {"label", "tag", "folder", "organize", "sort", "gmail"}, kGmailModify);
  registry::SchemaParts p;
  registry::add_setting(p, "add",
                        text_property("Add labels",
                                      "Label names separated by commas. Fields work, so an AI step's "
                                      "{{category}} can become a label.",
                                      500),
                        "");
  registry::add_setting(p, "remove",
                        text_property("Remove labels",
                                      "Label names separated by commas, such as INBOX or UNREAD. A label "
                                      "the email doesn't have is skipped.",
                                      500),
                        "");
  // On by default, so a name that an AI step fills in through {{category}} works the first time it
  // turns up. Switched off, names without a label are not created.
  registry::add_setting(p, "create", yes_no_property("Create labels that don't exist yet"), true);
  registry::set_settings(t, std::move(p));
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.inputs = {{"in", "Email", DataKind::Email}};
  t.outputs = {{"out", "The email", DataKind::Email}};
  t.suggest_next = {"gmail.action.archive", "local.notify.desktop"};
  // Just the field this step contributes itself; the output port is still the email.
  t.output_fields = {{"changed", "What this step changed", "starred: true", FieldKind::Object, false}};
  t.passes_on = true;
  t.run_fn = gmail_label_run;
  return t;
}

// Builds the three steps that change one of Gmail's own labels: archive, read or unread, and star.
// `word` picks the icon, keywords, settings and run function, so these can't get out of step with
// each other.
NodeType system_label_action_definition(std::string_view id, std::string_view name,
                                        std::string_view description, std::string_view word) {
  // Two words are recognised and any other means star. A misspelled word therefore builds a star
  // step under the id it was given, without an error.
  const bool archive = word == "archive";
  const bool read = word == "read";
  NodeType t = action_type(id, name, description, archive ? "archive" : read ? "mail" : "star", "",
                           archive ? std::vector<std::string_view>{"archive", "inbox", "clean", "gmail", "done"}
                           : read  ? std::vector<std::string_view>{"read", "unread", "seen", "gmail"}
                                   : std::vector<std::string_view>{"star", "flag", "important", "gmail"},
                           kGmailModify);
  registry::SchemaParts p;
  // Archiving has nothing to choose, so it matches neither branch and `p` goes on empty.
  if (read) {
    // The enum holds the stored values and enumLabels what the user sees, paired by position.
    // Stored values must stay as they are, or saved pipelines no longer match a choice.
    Json as{{"type", "string"}, {"title", "Mark as"}, {"enum", {"read", "unread"}},
            {"enumLabels", {"Read", "Unread"}}};
    registry::add_setting(p, "as", as, "read");
  } else if (!archive) {
    Json star{{"type", "string"}, {"title", "Star"},
              {"description", "Adds Gmail's star to the email, or takes it off."},
              {"enum", {"add", "remove"}}, {"enumLabels", {"Add the star", "Remove the star"}}};
    registry::add_setting(p, "star", star, "add");
  }
  registry::set_settings(t, std::move(p));
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.inputs = {{"in", "Email", DataKind::Email}};
  t.outputs = {{"out", "The email", DataKind::Email}};
  t.suggest_next = {"local.notify.desktop"};
  t.output_fields = {{"changed", "What this step changed", "starred: true", FieldKind::Object, false}};
  t.passes_on = true;
  // Tests the words in the same order as the icon and keywords above, with star again as what
  // remains.
  t.run_fn = archive ? gmail_archive_run : read ? gmail_mark_read_run : gmail_star_run;
  return t;
}

// Fixes the family to "google" for the entries below. The lists are taken by value and moved on;
// their texts are views and must outlive the entry, as the literals passed here do.
NodeType link_entry(std::string_view id, std::string_view name, NodeKind kind, std::string_view icon,
                    std::string_view description, std::vector<registry::Port> inputs,
                    std::vector<registry::Port> outputs, std::vector<std::string_view> keywords,
                    std::vector<std::string_view> next) {
  return registry::family_link_type("google", id, name, kind, icon, description, std::move(inputs),
                                    std::move(outputs), std::move(keywords), std::move(next));
}

// The chain a user places before the Google steps: provider, account, then one entry per service.
std::vector<NodeType> google_link_types() {
  // The same input port for the three services, which makes each of them connect after an account.
  // The last list of every entry holds the ids offered next, and these have to match the ids the
  // types are built with.
  const registry::Port account_in{"account", "Account", DataKind::Account};
  return {
      link_entry("google.provider", "Google", NodeKind::Provider, "google",
                 "Groups your Google accounts. Add an account after it.", {},
                 {{"accounts", "Accounts", DataKind::Account}},
                 {"gmail", "drive", "docs", "sheets", "calendar"}, {"google.account"}),
      link_entry("google.account", "Google account", NodeKind::Account, "account",
                 "One signed-in Google account. Sign in through your browser; Talvick never sees "
                 "your password. Services such as Gmail connect after it.",
                 {{"provider", "Provider", DataKind::Account}}, {{"services", "Services", DataKind::Account}},
                 {"login", "sign in", "gmail", "oauth"},
                 {"google.gmail", "google.drive", "google.calendar", "google.cloud"}),
      link_entry("google.gmail", "Gmail", NodeKind::Service, "mail",
                 "Gmail for the account it's connected to. Add the New email trigger after it. "
                 "Actions linked to it on top (Sends as) send as its account; others send as the "
                 "email's account, or the one picked in their settings (Send from).",
                 {account_in}, {{"gmail", "Gmail", DataKind::Account}},
                 {"email", "mail", "inbox", "google mail"},
                 {"gmail.trigger.new_email", "gmail.trigger.starred", "gmail.trigger.auto_reply"}),
      link_entry("google.drive", "Drive, Docs and Sheets", NodeKind::Service, "drive",
                 "Google Drive, Docs and Sheets for the account it's connected to. Talvick only sees "
                 "the files you choose for each trigger (Google's file picker), not the rest of your Drive.",
                 {account_in}, {{"drive", "Drive", DataKind::Account}},
                 {"drive", "docs", "sheets", "document", "spreadsheet", "comment", "file"},
                 {"drive.trigger.comment_docs", "drive.trigger.comment_sheets", "drive.trigger.comment",
                  "drive.trigger.file_changed", "sheets.trigger.row", "drive.action.upload"}),
      link_entry("google.calendar", "Calendar", NodeKind::Service, "calendar",
                 "Google Calendar for the account it's connected to: your own calendars' events. "
                 "Actions linked to it on top (Sends as) use its account; others use the account of "
                 "the steps before them, or the one picked in their settings.",
                 {account_in}, {{"calendar", "Calendar", DataKind::Account}},
                 {"calendar", "event", "meeting", "schedule", "agenda"},
                 {"calendar.trigger.event_changed", "calendar.trigger.starting_soon"}),
  };
}

}  // namespace

// Available on its own as well as through gmail_catalog, which calls it too, so both give the same
// definition.
NodeType gmail_new_email_definition() { return trigger_type(GmailMode::NewEmail); }

// The Gmail steps built in this file. The auto-reply trigger is defined elsewhere and joined in
// google_catalog, so whoever calls this function alone doesn't get it.
std::vector<NodeType> gmail_catalog() {
  std::vector<NodeType> out;
  out.push_back(gmail_new_email_definition());
  out.push_back(trigger_type(GmailMode::Starred));
  out.push_back(send_type());
  out.push_back(reply_type());
  out.push_back(forward_type());
  out.push_back(draft_type());
  out.push_back(label_type());
  // The last argument must be one of the words the builder knows; the id isn't looked at to choose
  // the behaviour.
  out.push_back(system_label_action_definition("gmail.action.archive", "Archive email",
                                               "Moves the email out of the Inbox (it stays in All Mail).", "archive"));
  out.push_back(system_label_action_definition("gmail.action.mark_read", "Mark as read or unread",
                                               "Marks the email read or unread.", "read"));
  // "star" has no test of its own in the builder and is what remains after the other two.
  out.push_back(system_label_action_definition("gmail.action.star", "Star or unstar email",
                                               "Adds or removes the star.", "star"));
  out.push_back(attachments_type());
  return out;
}

// The full list of Google types, links first and then the steps by service. A new type has to be
// added here to be part of it, and a new trigger also needs an entry in add_google_watchers.
std::vector<NodeType> google_catalog() {
  std::vector<NodeType> out = google_link_types();
  // The loop keeps the returned list alive until it ends, so its elements can be moved out instead
  // of copied.
  for (auto& t : gmail_catalog()) out.push_back(std::move(t));
  out.push_back(gmail_auto_reply_definition());
  for (auto& t : drive_comment_types()) out.push_back(std::move(t));
  out.push_back(drive_upload_definition());
  for (auto& t : sheets_types()) out.push_back(std::move(t));
  for (auto& t : docs_types()) out.push_back(std::move(t));
  out.push_back(calendar_event_changed_definition());
  out.push_back(starting_soon_definition());
  out.push_back(create_event_definition());
  out.push_back(find_free_time_definition());
  return out;
}

// Gives the engine, for each trigger id, the function that makes its checker when a pipeline's
// trigger starts. The ids are plain text that the compiler can't compare with the definitions, so
// one that differs by a letter leaves that trigger without a checker.
void add_google_watchers(engine::TriggerWatchers& watchers) {
  // Both Gmail triggers use the same poller, and the small functions here add the mode that
  // TriggerStart alone wouldn't tell it. The mode must agree with the one the type was built with
  // in gmail_catalog.
  watchers.add("gmail.trigger.new_email", [](const engine::TriggerStart& start) {
    return new_gmail_poller(start, GmailMode::NewEmail);
  });
  watchers.add("gmail.trigger.starred", [](const engine::TriggerStart& start) {
    return new_gmail_poller(start, GmailMode::Starred);
  });
  // This and the later factories need nothing beyond the start data, so they are passed directly.
  watchers.add("gmail.trigger.auto_reply", new_gmail_auto_reply_checker);
  // Three trigger ids share one factory, which receives the same kind of start data for each of
  // them.
  for (const char* id : {"drive.trigger.comment_docs", "drive.trigger.comment_sheets", "drive.trigger.comment"})
    watchers.add(id, new_comment_checker);
  watchers.add("drive.trigger.file_changed", new_file_change_checker);
  watchers.add("sheets.trigger.row", new_sheet_rows_checker);
  // The two calendar checkers keep their positions under different keys, so both triggers can
  // watch the same account without disturbing each other.
  watchers.add("calendar.trigger.event_changed", new_calendar_sync_poll);
  watchers.add("calendar.trigger.starting_soon", new_starting_soon_poll);
}

}  // namespace talvick::pipelines::nodes::google
