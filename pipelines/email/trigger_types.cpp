/*
 * Describes two mail triggers, for new and for flagged email, and works out how often a mailbox is
 * checked. email_trigger_type builds the full description: texts, settings with defaults, output
 * fields and the check schedule. flagged_trigger_type starts from that result and changes only
 * what differs, so an edit to the first reaches the second unless it is overwritten there. The
 * schedule calls back into email_check_interval_ms, which accepts the same "every" values that the
 * settings offer.
 */
#include "pipelines/email/trigger_types.h"

#include <atomic>
#include <string>
#include <string_view>

#include "pipelines/registry/schema.h"

namespace talvick::pipelines::email {

using core::Json;
using registry::DataKind;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;

namespace {

Json string_property(std::string_view title, std::string_view description, std::uint64_t max) {
  return Json{{"type", "string"}, {"title", title}, {"description", description}, {"maxLength", max}};
}

OutputField field(std::string_view name, std::string_view about, std::string_view example,
                  FieldKind kind, bool may_be_empty) {
  return OutputField{name, about, example, kind, may_be_empty};
}

}  // namespace

// The last argument of each field says whether it may be empty. Both triggers share this list, so
// a change here shows in both.
std::vector<OutputField> shared_email_output_fields() {
  OutputField when = field("when", "When it arrived, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true);
  // Built apart from the others because it also needs a derivation: its text is made from
  // "receivedAt", so the email record itself has no "when" member.
  when.derived = registry::Derivation{"receivedAt", registry::DerivedText::Readable};
  return {
      field("id", "The email's ID in the mailbox", "18f2a9c4e1b7d3a0", FieldKind::Text, false),
      field("threadId", "The conversation's ID", "18f2a9c4e1b7d3a0", FieldKind::Text, false),
      field("account", "The mailbox it arrived in", "me@example.com", FieldKind::Email, false),
      field("from", "The sender, name and address", "Anna Berg <anna@example.com>", FieldKind::Text, false),
      field("fromName", "The sender's name", "Anna Berg", FieldKind::Text, true),
      field("fromAddress", "The sender's address", "anna@example.com", FieldKind::Email, false),
      field("replyTo", "Where replies go, if not the sender", "billing@example.com", FieldKind::Text, true),
      field("to", "Who it was sent to", "me@example.com", FieldKind::Text, false),
      field("cc", "Who was copied", "tom@example.com", FieldKind::Text, true),
      field("deliveredTo", "The addresses it was delivered to", "me@example.com", FieldKind::Text, true),
      field("automated", "Sent by a machine (newsletter, receipt\u2026)", "false", FieldKind::YesNo, false),
      field("subject", "The subject line", "Invoice for October", FieldKind::Text, true),
      field("date", "The Date header, as the sender wrote it", "Tue, 27 Oct 2026 14:30:00 +0300", FieldKind::Text, false),
      field("receivedAt", "When it arrived (ms since 1970)", "1793100600000", FieldKind::Time, false),
      when,
      field("snippet", "The first words of the message", "Hi, attached is the invoice\u2026", FieldKind::Text, false),
      field("text", "The message text (long ones are cut)", "Hi,\nattached is the invoice\u2026", FieldKind::LongText, false),
      field("labels", "Its labels or folder", "INBOX, Work", FieldKind::List, false),
      field("unread", "Not read yet", "true", FieldKind::YesNo, false),
      field("starred", "Starred or flagged", "false", FieldKind::YesNo, false),
      field("hasAttachments", "Has files attached", "true", FieldKind::YesNo, false),
      field("attachments", "The attached files: name, type, size", "invoice.pdf (application/pdf)", FieldKind::List, true),
      field("messageId", "The Message-ID header", "<5d1e2f3a9b@example.com>", FieldKind::Text, false),
      field("references", "Earlier Message-IDs in the conversation", "<4c0d1e2f8a@example.com>", FieldKind::Text, true),
      field("link", "Opens the email in the mailbox", "https://mail.example.com/", FieldKind::Link, false),
  };
}

namespace {

// Zero means no override. It is atomic so that a test can set it while another thread works out an
// interval.
std::atomic<std::uint64_t> test_check_period_ms{0};

}  // namespace

// The value stays in force for the whole process until it is set again; pass 0 to return to the
// intervals from the settings.
void set_email_check_period_for_tests(std::uint64_t period_ms) {
  test_check_period_ms.store(period_ms);
}

// Gives no interval when the settings aren't an object, or "every" is missing, isn't a string or
// isn't one of the listed values.
std::optional<std::uint64_t> email_check_interval_ms(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("every");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  const auto& v = it->get_ref<const std::string&>();
  // The text must match an entry exactly, so "7", "05" and " 5" are turned down. This also means
  // that std::stoull below only sees plain digits and can't throw. Keep the list the same as the
  // enum in email_trigger_type, or a choice on offer would give no interval.
  for (std::string_view m : {"2", "5", "10", "15", "30", "60"}) {
    if (v != m) continue;
    // Looked up only after a match, so the override shortens a valid setting but doesn't make a
    // bad one pass.
    if (std::uint64_t shortened = test_check_period_ms.load()) return shortened;
    // Minutes to milliseconds: "5" gives 300'000 and "60" gives 3'600'000.
    return std::stoull(v) * 60'000;
  }
  return std::nullopt;
}

NodeType email_trigger_type() {
  NodeType t = registry::new_node_type("mail.trigger.new_email", "New email (email account)",
                                       store::NodeKind::Trigger);
  t.description =
      "Starts the pipeline when a new email arrives in a folder and matches your filters (Gmail, "
      "iCloud, Proton Mail, Zoho, Fastmail, GMX and other mailboxes). Leave a filter empty to "
      "ignore it. The mailbox is checked on a timer; reading never marks mail as read.";
  t.category = "mail";
  t.provider = "mail";
  t.icon = "mail";
  t.summary = "{from}";
  t.keywords = {"email", "mail", "inbox", "imap", "icloud", "proton", "zoho", "fastmail", "gmx",
                "trigger", "message", "receive"};
  t.inputs = {{"account", "Mailbox", DataKind::Account}};
  t.outputs = {{"out", "The email", DataKind::Email}};
  t.suggest_next = {"ai.summarize",  "ai.translate",    "ai.draft_reply",
                    "ai.classify",   "local.notify.desktop", "logic.if",
                    "mail.action.reply", "mail.action.move", "mail.action.attachments"};
  registry::SchemaParts p;
  registry::add_setting(p, "folder",
                        string_property("Folder",
                                        "INBOX, or the name of one of your folders as the server "
                                        "lists it, such as Receipts or Work/Clients. Empty is INBOX.",
                                        200),
                        "INBOX");
  // The keys "from", "ignore", "subject", "hasAttachment" and "unreadOnly" are the ones
  // read_mail_filter looks up. If a key were renamed only here, the filter would read as empty or
  // off and let through mail that the user meant to keep out.
  registry::add_setting(p, "from",
                        string_property("From",
                                        "Only email from these senders, separated by commas: an "
                                        "address, @example.com for a domain (and its subdomains), a "
                                        "pattern with * such as *@gmail.com, or a word in the "
                                        "sender's name. Empty for anyone.",
                                        500),
                        "");
  // Takes the same kinds of pattern as "from", since both go through sender_matches. A sender that
  // fits both lists is left out.
  registry::add_setting(p, "ignore",
                        string_property("Ignore senders",
                                        "Senders to leave out, written like From: an address, "
                                        "@example.com, or a pattern such as no-reply*, noreply*. "
                                        "Checked after From.",
                                        500),
                        "");
  registry::add_setting(p, "subject",
                        string_property("Subject contains",
                                        "Only email whose subject has this text, in any case. Empty "
                                        "for any subject.",
                                        200),
                        "");
  // The default is a real boolean because read_mail_filter takes other types as off.
  // mail_filter_accepts doesn't look at this filter; the trigger applies it after reading the
  // whole message.
  registry::add_setting(p, "hasAttachment", Json{{"type", "boolean"}, {"title", "Only with attachments"}}, false);
  registry::add_setting(p, "unreadOnly",
                        Json{{"type", "boolean"}, {"title", "Only if still unread when checked"}}, false);
  // The values are strings, as email_check_interval_ms turns numbers down. "enum" and "enumLabels"
  // go together by position, so "60" shows as "1 hour"; add or remove entries in both.
  registry::add_setting(p, "every",
                        Json{{"type", "string"},
                             {"title", "Check every"},
                             {"enum", Json::array({"2", "5", "10", "15", "30", "60"})},
                             {"enumLabels", Json::array({"2 minutes", "5 minutes", "10 minutes",
                                                         "15 minutes", "30 minutes", "1 hour"})}},
                        "5");
  registry::add_setting(p, "privateText",
                        Json{{"type", "boolean"}, {"title", "Keep email text out of run history"}}, false);
  // Moves the collected settings into the type, so each add_setting call has to come before this
  // line, and direct changes to config_schema after it.
  registry::set_settings(t, std::move(p));
  t.config_schema["required"] = Json::array({"every"});
  t.output_fields = shared_email_output_fields();
  // Hands over the function itself rather than a fixed number, so that the interval can follow the
  // settings of each pipeline.
  t.check_schedule = registry::CheckSchedule{email_check_interval_ms, true, false};
  return t;
}

NodeType flagged_trigger_type() {
  // Whatever isn't replaced below stays as in the new email trigger: inputs, outputs, suggested
  // next steps, output fields, the required "every" and the check schedule.
  NodeType t = email_trigger_type();
  // Must differ from the new email trigger's id, which the copied type still carries at this
  // point.
  t.type_id = "mail.trigger.flagged";
  t.name = "Email flagged (email account)";
  t.description =
      "Starts the pipeline when you flag an email in a folder (in any mail app or device). The "
      "filters work as in New email. Emails flagged before the pipeline is switched on don't count.";
  t.icon = "star";
  t.keywords = {"email", "mail", "flag", "flagged", "star", "imap", "trigger"};
  // The setting has to go from the schema, the defaults and the order alike, or one of them would
  // name a setting that the others lack. Without the key, read_mail_filter leaves unread_only
  // false, so flagged emails already read still pass.
  t.config_schema["properties"].erase("unreadOnly");
  t.default_config.erase("unreadOnly");
  // Replaces the whole order instead of taking one name out. A setting added to email_trigger_type
  // is copied into the schema here, but it must be added to this list by hand.
  t.config_schema["order"] = Json::array(
      {"folder", "from", "ignore", "subject", "hasAttachment", "every", "privateText"});
  return t;
}

}  // namespace talvick::pipelines::email
