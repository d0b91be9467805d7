/*
 * Builds the Fastmail node types and registers the watchers that start the triggers. Each trigger
 * begins as a shared mail trigger type that is moved in and then changed in place, so whatever
 * isn't overwritten here carries over. The catalog puts the provider and account entries first,
 * then the triggers, then the actions. The type ids tie the parts together: suggestions, watchers
 * and catalog entries must use the same strings.
 */
#include "pipelines/nodes/fastmail/catalog.h"

#include <algorithm>

#include "pipelines/email/trigger_types.h"
#include "pipelines/nodes/fastmail/backend.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::fastmail {

using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;

// Takes the base by value and reworks it; the kind chooses the texts and the id, and is also
// handed to the run function.
NodeType fastmail_trigger_type(NodeType base, TriggerKind kind) {
  const bool flagged = kind == TriggerKind::Flagged;
  NodeType t = std::move(base);
  if (flagged) {
    t.type_id = "fastmail.trigger.flagged";
    t.name = "Email flagged (Fastmail)";
    t.description =
        "Starts the pipeline when you flag an email in a Fastmail folder (in any app or device). "
        "The filters work as in New email. Emails flagged before the pipeline is switched on don't count.";
  } else {
    t.type_id = "fastmail.trigger.new_email";
    t.name = "New email (Fastmail)";
    t.description =
        "Starts the pipeline when a new email arrives in a Fastmail folder and matches your "
        "filters. Leave a filter empty to ignore it. Fastmail is checked on a timer; reading never "
        "marks mail as read.";
  }
  // Drops the words that belong to other mail services, so a search for one of them doesn't offer
  // this trigger. General words such as "inbox" stay.
  std::erase_if(t.keywords, [](std::string_view k) {
    return k == "gmx" || k == "icloud" || k == "proton" || k == "imap" || k == "zoho";
  });
  t.keywords.push_back("jmap");
  t.provider = "fastmail";
  t.scopes = {"urn:ietf:params:jmap:mail"};
  // Replaces the inputs as a whole. The port id "account" is the same as on the output port of the
  // account entry below.
  t.inputs = {registry::Port{"account", "Fastmail", registry::DataKind::Account}};
  // Asks before reading, because indexing a missing key would add it to the schema. Only the title
  // and description change, so limits such as maxLength stay.
  if (t.config_schema.contains("properties") && t.config_schema["properties"].contains("folder")) {
    auto& folder = t.config_schema["properties"]["folder"];
    folder["title"] = "Folder";
    folder["description"] = "Inbox, or the name of one of your folders, such as Receipts. Empty is Inbox.";
  }
  t.default_config["folder"] = "Inbox";
  // Points the suggestions at the Fastmail actions; other ids, such as logic.if, stay as they are.
  for (auto& next : t.suggest_next) {
    if (next == "mail.action.attachments") next = "fastmail.action.attachments";
    if (next == "mail.action.reply") next = "fastmail.action.reply";
    if (next == "mail.action.move") next = "fastmail.action.move";
  }
  // Rebuilds the list so that it ends in four fixed fields. Their names are skipped in the loop to
  // avoid duplicates, and uid and uidValidity are dropped for good. With 30 base fields of which
  // five are skipped, 25 stay and the result has 29.
  std::vector<OutputField> fields;
  for (auto& f : t.output_fields) {
    if (f.name == "uid" || f.name == "uidValidity" || f.name == "inReplyTo" || f.name == "folder" ||
        f.name == "size" || f.name == "jmapId")
      continue;
    // Caps the kept fields at 25, so the list never exceeds 29; further base fields are dropped
    // from the end.
    if (fields.size() < 25) fields.push_back(std::move(f));
  }
  fields.push_back(OutputField{"inReplyTo", "The Message-ID it answers", "<CAH1x2y3@mail.example.com>", FieldKind::Text, true});
  fields.push_back(OutputField{"folder", "The folder it's in", "Inbox", FieldKind::Text, false});
  fields.push_back(OutputField{"size", "Its size in bytes", "48211", FieldKind::Number, false});
  fields.push_back(OutputField{"jmapId", "Its ID on the JMAP server", "M1a2b3c", FieldKind::Text, false});
  t.output_fields = std::move(fields);
  t.how_it_works_fn = fastmail_trigger_how_it_works;
  // Captures the kind by value, since the function is called long after this one has returned.
  t.run_fn = [kind](const registry::StepContext& context, const core::Json& settings,
                    const core::Json& input) { return run_fastmail_trigger(context, settings, input, kind); };
  return t;
}

// New email comes first, then flagged, and the catalog keeps this order.
std::vector<NodeType> fastmail_trigger_types(NodeType new_email, NodeType flagged) {
  std::vector<NodeType> out;
  out.push_back(fastmail_trigger_type(std::move(new_email), TriggerKind::NewEmail));
  out.push_back(fastmail_trigger_type(std::move(flagged), TriggerKind::Flagged));
  return out;
}

// The Fastmail provider and account a user places before the triggers and steps: the account
// links straight to them through its "account" port.
std::vector<NodeType> fastmail_link_types() {
  using registry::LinkEntry;
  // The suggestions form the path a user follows: the provider leads to the account, and the
  // account to the two triggers or straight to sending.
  return {
      registry::provider_entry(
          LinkEntry{"fastmail.provider", "Fastmail",
                    "Fastmail, signed in with your Fastmail account (no app password). Add the account after it.",
                    "mail", "fastmail", {"email", "mail", "fastmail", "jmap"}, {"fastmail.account"}},
          "mail"),
      registry::account_entry(
          LinkEntry{"fastmail.account", "Fastmail account", "One Fastmail account. Add a trigger or a step after it.",
                    "mail", "fastmail", {"login", "mailbox", "email", "fastmail"},
                    {"fastmail.trigger.new_email", "fastmail.trigger.flagged", "fastmail.action.send"}},
          registry::Port{"account", "Account", registry::DataKind::Account}),
  };
}

std::vector<NodeType> fastmail_catalog() {
  std::vector<NodeType> types = fastmail_link_types();
  // The returned list lives until the loop ends, so its elements can be moved out.
  for (auto& t : fastmail_trigger_types(email::email_trigger_type(), email::flagged_trigger_type()))
    types.push_back(std::move(t));
  for (auto& t : fastmail_action_types()) types.push_back(std::move(t));
  return types;
}

// The ids must equal those set in fastmail_trigger_type, or a trigger's watcher would not be found
// under its type.
void add_fastmail_watchers(engine::TriggerWatchers& watchers) {
  watchers.add("fastmail.trigger.new_email", [](const engine::TriggerStart& start) {
    return new_fastmail_trigger(start, TriggerKind::NewEmail);
  });
  watchers.add("fastmail.trigger.flagged", [](const engine::TriggerStart& start) {
    return new_fastmail_trigger(start, TriggerKind::Flagged);
  });
}

}  // namespace talvick::pipelines::nodes::fastmail
