// The WhatsApp entries of the node catalog: the provider, the business number and the two sends.
#include "pipelines/nodes/whatsapp/whatsapp.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::whatsapp {

namespace {

using registry::text_property;
using registry::yes_no_property;

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::output_field;
using registry::Port;


}  // namespace

// Holds what the two send entries have in common. The caller adds what differs on the returned
// value: summary, run_fn, check_fn and, for templates, cost. Both Json arguments are taken by
// value because settings are added to them here before they are moved into the result.
NodeType whatsapp_action_type(std::string_view type_id, std::string_view name,
                              std::string_view description, std::string_view icon,
                              Json config_schema, Json default_config) {
  // These additions have to come before the moves at the end of the function: after those, both
  // values are moved-from and the node type would lack the confirm, practice and retry settings.
  registry::add_confirm_practice_settings(config_schema, default_config, "Ask me first",
                                          "Practice mode (only show what it would send)");
  registry::add_retries_setting(config_schema, default_config, 1);
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Action);
  t.description = description;
  t.icon = icon;
  t.category = "whatsapp";
  // The step takes any kind of item, so the input may be an object, a bare text, a list or null.
  // output_from_input sorts out these cases and turns each into an object.
  t.inputs = {Port{"in", "Input", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Any}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"whatsapp", "send", "message", "phone", "notify"};
  t.scopes = {"whatsapp:api"};
  // Describes what gate_and_send puts in the output, so a change to the keys of `sent` there has
  // to be repeated here. `input` appears when the incoming item was neither an object nor null.
  t.output_fields = {
      output_field("sent", FieldKind::Object, "What was sent: to, messageId, waId, accepted",
                   "to: +905551234567, accepted: true"),
      output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "…", true)};
  // Agrees with output_from_input, which starts the output from the incoming object's own fields.
  t.passes_on = true;
  t.testable = registry::Testable{registry::Testable::Kind::Describes, {}};
  t.config_schema = std::move(config_schema);
  t.default_config = std::move(default_config);
  return t;
}

// Builds the four entries in the order provider, account, template, text. The provider and account
// entries name later ones by plain string id, so renaming an id means changing it there as well.
// Each send sits in its own block, which lets both use the names schema, defaults and t.
std::vector<NodeType> whatsapp_catalog() {
  std::vector<NodeType> types;
  types.push_back(registry::provider_entry(
      registry::LinkEntry{"whatsapp.provider",
                          "WhatsApp",
                          "Groups your WhatsApp business numbers. Talvick can send from them, but "
                          "can't see incoming WhatsApp "
                          "messages: WhatsApp only hands those to a public web address, which "
                          "Talvick doesn't have. Add a number "
                          "after it.",
                          "whatsapp",
                          "whatsapp",
                          {"whatsapp", "message", "phone", "meta", "business"},
                          {"whatsapp.account"}},
      "whatsapp"));
  // The sends depend on such an account: gate_and_send refuses to go on when the step's context
  // has none.
  types.push_back(registry::account_entry(
      registry::LinkEntry{"whatsapp.account",
                          "WhatsApp business number",
                          "One WhatsApp business number (not your personal WhatsApp), through your "
                          "own Meta app. Its token stays in "
                          "the system keyring. Steps that send link to it with Sends as.",
                          "whatsapp",
                          "whatsapp",
                          {"login", "token", "whatsapp", "phone number"},
                          {"whatsapp.action.template", "whatsapp.action.text"}},
      Port{"account", "WhatsApp", DataKind::Account}));
  {
    // The property names are the keys send_whatsapp_template reads from the settings. Only
    // `language` is required by the schema; an empty `to` or `template` is reported by
    // check_whatsapp_template instead. `language` is also the one text here that is read as typed,
    // without filling in fields.
    Json schema = {
        {"type", "object"},
        {"properties",
         {{"to", text_property("To",
                               "A phone number with + and the country code, such as +90 532 000 00 "
                               "00. Fields work.",
                               100)},
          {"template",
           text_property("Template name",
                         "As in WhatsApp Manager → Message templates, such as hello_world.", 512)},
          {"language",
           text_property(
               "Template language",
               "The language code of the template's version to send, such as en_US or tr.", 10)},
          {"values",
           text_property(
               "Values for the template",
               "One per line, in order for {{1}}, {{2}}…, or name=value for a template with named "
               "values. Fields are filled in.",
               8000, true)}}},
        {"required", {"language"}},
        {"order", {"to", "template", "language", "values"}}};
    // The keys repeat the schema's properties. The default en_US passes check_template_language,
    // so a step whose language was left alone gets through that test.
    Json defaults = {{"to", ""}, {"template", ""}, {"language", "en_US"}, {"values", ""}};
    NodeType t =
        whatsapp_action_type("whatsapp.action.template", "Send template message (WhatsApp)",
                             "Sends one of your approved message templates from your business "
                             "number. Templates are the only messages "
                             "that reach someone who hasn't written to you in the last 24 hours, "
                             "and Meta charges for them by country "
                             "(utility templates are free within those 24 hours). Make them in "
                             "WhatsApp Manager → Message templates. The "
                             "person must have agreed to get messages from you. Talvick sees that "
                             "WhatsApp accepted the message, not that "
                             "it arrived.",
                             "whatsapp", std::move(schema), std::move(defaults));
    t.summary = "{template} to {to}";
    // Text for people to read: the send code works out no price, and its confirmation title just
    // says that Meta may charge.
    t.cost =
        registry::Cost{{{"Marketing template", "charged per message, by the person's country"},
                        {"Utility or authentication template", "charged per message, by country"},
                        {"Utility template within 24 hours of their last message", "free"}},
                       "Meta, on your WhatsApp Business Account's payment method",
                       "Meta's rate card lists the price per country (Meta for Developers → "
                       "WhatsApp → Pricing); WhatsApp Manager "
                       "shows what you've spent. Send text is free but only reaches people who "
                       "wrote to you in the last 24 hours."};
    // The run function gets the input and tests the values after fields are filled in. The check
    // function sees the settings alone, so it looks for empty ones and leaves a malformed number
    // or language code to the run.
    t.run_fn = send_whatsapp_template;
    t.check_fn = check_whatsapp_template;
    types.push_back(std::move(t));
  }
  {
    // Filling in fields can make a message longer than what was typed, so send_whatsapp_text
    // counts the characters again on the finished text. The 24-hour limit isn't tested by the
    // step: the output says accepted whenever the call succeeds.
    Json schema = {
        {"type", "object"},
        {"properties",
         {{"to", text_property("To",
                               "A phone number with + and the country code. It reaches them only "
                               "within 24 hours of "
                               "their last message to you; otherwise use a template.",
                               100)},
          {"text",
           text_property("Message", "Plain text, up to 4,096 characters. Fields are filled in.",
                         4096, true)},
          {"preview", {{"type", "boolean"}, {"title", "Show a preview of the first link"}}}}},
        {"order", {"to", "text", "preview"}}};
    // `preview` starts as false, which is also how send_whatsapp_text reads a missing or
    // non-boolean value.
    Json defaults = {{"to", ""}, {"text", ""}, {"preview", false}};
    NodeType t = whatsapp_action_type("whatsapp.action.text", "Send text (WhatsApp)",
                                      "Sends a free text message from your business number. It "
                                      "only arrives if the person wrote to that number in "
                                      "the last 24 hours: otherwise WhatsApp drops it, and Talvick "
                                      "can't tell (use Send template message instead). "
                                      "Free of charge.",
                                      "send", std::move(schema), std::move(defaults));
    t.summary = "To {to}";
    t.run_fn = send_whatsapp_text;
    t.check_fn = check_whatsapp_text;
    types.push_back(std::move(t));
  }
  return types;
}

}  // namespace talvick::pipelines::nodes::whatsapp
