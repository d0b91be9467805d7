/*
 * Builds the node type of a trigger that answers mail sent to one address, in a Gmail or an
 * Outlook form chosen by one flag. The settings are first collected in a SchemaParts and handed to
 * the type, after which its schema and defaults are adjusted in place. The output fields start
 * from email::shared_email_output_fields and get a few more on top. Nothing is sent here: the
 * result is a description of the node, with check_auto_reply_settings attached to judge a
 * filled-in configuration.
 */
#include "pipelines/auto_reply/auto_reply.h"
#include "pipelines/email/send_gate.h"
#include "pipelines/email/trigger_types.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::auto_reply {

// The flag picks the id, labels, category and help texts, and adds three output fields for
// Outlook. The keys, limits and defaults of the settings written out here are the same for both
// services.
registry::NodeType auto_reply_definitions(bool is_outlook) {
  using registry::DataKind;
  registry::NodeType t = registry::new_node_type(
      is_outlook ? "outlook.trigger.auto_reply" : "gmail.trigger.auto_reply",
      is_outlook ? "Auto-reply to an address (Outlook)" : "Auto-reply to an address (Gmail)",
      registry::NodeKind::Trigger);
  t.description =
      "Answers every email sent to one of your addresses (such as a no-reply or info address) with the same "
      "text, on its own. The address must reach this mailbox. Each person gets at most one reply every few "
      "days; automated, bulk and mailing-list mail and no-reply senders never get one. Needs nothing after "
      "it; add steps to hear about each reply.";
  t.category = is_outlook ? "microsoft" : "google";
  t.icon = "reply";
  t.summary = "{address}";
  t.inputs = {{"account", is_outlook ? "Outlook" : "Gmail", DataKind::Account}};
  t.outputs = {{"out", "Replied", DataKind::Email}};
  t.keywords = {"email",     "mail",     "auto-reply", "autoreply",     "autoresponder", "automatic", "reply",
                "no-reply",  "noreply",  "template",   "canned",        "out of office", "vacation",  "trigger"};
  t.stands_alone = true;

  // Settings gather in p and reach the type when set_settings takes it below. p is moved from
  // there, so a new setting has to be added before that call.
  registry::SchemaParts p;
  registry::add_setting(p, "address",
                        Json{{"type", "string"},
                             {"title", "Address people write to"},
                             {"description",
                              "Such as noreply@yourcompany.com. It must reach this mailbox: its own address, or an "
                              "alias or forwarding address of it."},
                             {"maxLength", 320}},
                        "");
  registry::add_setting(p, "body",
                        Json{{"type", "string"},
                             {"title", "Reply text"},
                             {"description", "Sent to everyone who writes. {{fromName}} and {{subject}} fill in from their email."},
                             {"maxLength", 20000},
                             {"format", "textarea"}},
                        "Thanks for your email. This address doesn't take replies, so nobody will read it.");
  registry::add_setting(p, "sendAs",
                        Json{{"type", "boolean"},
                             {"title", "Send the reply from that address"},
                             {"description", is_outlook
                                                 ? "Your Microsoft account must be allowed to send as that address."
                                                 : "It must be a \u201cSend mail as\u201d address in Gmail's settings; "
                                                   "otherwise Gmail sends from your own address."}},
                        true);
  // The one-day label is written by hand because the loop would make it "1 days". Labels pair with
  // the enum values by position ("1" with "1 day", "4" with "4 days"), so a new period has to go
  // into both lists at the same place.
  Json cooldown_labels = Json::array({"1 day"});
  for (const char* days : {"4", "7", "30"}) cooldown_labels.push_back(std::string(days) + " days");
  registry::add_setting(p, "cooldown",
                        Json{{"type", "string"},
                             {"title", "Reply to the same person at most once every"},
                             {"description",
                              "Someone who writes again sooner gets no second reply. Automated, bulk and "
                              "mailing-list mail, no-reply senders and the mailbox itself never get one."},
                             {"enum", {"1", "4", "7", "30"}},
                             {"enumLabels", cooldown_labels}},
                        "4");
  registry::add_setting(p, "dailyCap",
                        Json{{"type", "integer"},
                             {"title", "Most replies a day"},
                             {"description", "Counted over the last 24 hours. Stops a flood of email from becoming a flood of replies."},
                             {"minimum", 1},
                             {"maximum", 500}},
                        50);
  // Value and label match by index, so this relies on the registry's two lists having the same
  // order and length. The default "5" below is written by hand and has to stay one of those
  // values.
  Json every_values = Json::array();
  Json every_labels = Json::array();
  for (std::string_view v : registry::poll_interval_values()) every_values.push_back(v);
  for (std::string_view l : registry::poll_interval_labels()) every_labels.push_back(l);
  registry::add_setting(p, "every",
                        Json{{"type", "string"}, {"title", "Check every"}, {"enum", every_values}, {"enumLabels", every_labels}},
                        "5");
  registry::add_setting(p, "privateText", Json{{"type", "boolean"}, {"title", "Keep email text out of run history"}},
                        false);
  registry::set_settings(t, std::move(p));
  // Comes after set_settings because it edits the type's own schema, not p. The address isn't in
  // the list, so leaving it out doesn't by itself break the schema.
  t.config_schema["required"] = Json::array({"body", "every"});
  email::send_confirm_settings(t.config_schema, t.default_config);
  // These two lines replace the title and default of "confirm", so they have to follow
  // send_confirm_settings, which works on the same schema and defaults. With false as the default,
  // being asked is something the user turns on.
  t.config_schema["properties"]["confirm"]["title"] = "Ask me before sending each reply";
  t.default_config["confirm"] = false;
  registry::add_retries_setting(t.config_schema, t.default_config, 0);

  t.output_fields = email::shared_email_output_fields();
  // Outlook's extra fields go on the end of the shared list, ahead of autoReply, which both
  // services get.
  if (is_outlook) {
    using registry::FieldKind;
    t.output_fields.push_back({"flagged", "Flagged for follow-up", "false", FieldKind::YesNo, false});
    t.output_fields.push_back({"folderId", "The ID of the folder it's in", "AAMkAGI2\u2026", FieldKind::Text, true});
    t.output_fields.push_back({"service", "Where it came from", "outlook", FieldKind::Text, false});
  }
  t.output_fields.push_back({"autoReply", "What was sent back: sent, to, subject, or why not",
                             "sent: true, to: anna@example.com", registry::FieldKind::Object, false});
  t.check_fn = check_auto_reply_settings;
  return t;
}

}  // namespace talvick::pipelines::auto_reply
