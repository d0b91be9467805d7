/*
 * Runs the two WhatsApp sends and checks their settings beforehand. Each send fills in its
 * settings from the input, validates them and packs them into a data object; gate_and_send then
 * asks for confirmation or finishes in practice mode, and after approval posts the request and
 * shapes the output. The body is built from the approved data, not the first values, so each send
 * passes a callback that repeats its validation on what came back. Refusals made here are marked
 * not retryable, while a failed call is translated by the engine.
 */
#include "pipelines/nodes/whatsapp/whatsapp.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/text.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::whatsapp {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount =
    "Choose a WhatsApp business number in this step's settings, or link one with Sends as.";
constexpr std::string_view kNoTemplate = "Name the template to send.";
constexpr std::string_view kNothingToSend = "There's nothing to send: the message is empty.";
// The limit is written out in this text, while the tests use kMostTextChars, so the two have to
// change together.
constexpr std::string_view kTooLong = "WhatsApp takes at most 4,096 characters in one message.";
constexpr std::string_view kApiVersion = "v25.0";

// For failures that the same settings and input would bring again, which is why a retry is ruled
// out.
StepOutcome plain(std::string message) {
  return StepFailed{registry::not_retryable(std::move(message))};
}

// Looks a key up without inserting it. The result refers into `object`, or to one shared null when
// the key is missing or `object` isn't an object, so don't pass a temporary and keep the
// reference.
const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}
// A missing key, null and a number all come back as an empty string, so callers need just one test
// for emptiness.
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::string rendered(const Json& settings, std::string_view key, const Json& input) {
  return store::render_template(text_of(settings, key), input);
}
std::string trimmed(std::string_view text) { return std::string(store::trim_unicode_space(text)); }

// Plain ASCII ranges: the result doesn't depend on the locale, and a negative char from a UTF-8
// text is simply no match.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9: C3 counts, A9 doesn't, so the result is 1.
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

registry::GateContext gate_of(const registry::StepContext& context) {
  return registry::GateContext{
      engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
}

// The first element's member of a list member of the answer, or null.
Json first_of(const Json& answer, std::string_view list, std::string_view key) {
  const Json& items = member_of(answer, list);
  // A missing list is null here and fails is_array. The emptiness test has to come before front(),
  // which is undefined on an empty array.
  if (!items.is_array() || items.empty()) return nullptr;
  const Json& value = member_of(items.front(), key);
  return value.is_null() ? Json() : value;
}

// Asks first (the card shows `message` and `data`), then sends the body the approved data makes.
StepOutcome gate_and_send(
    const registry::StepContext& context, const Json& settings, const Json& input,
    std::string title, std::string message, Json data,
    const std::function<std::expected<Json, std::string>(const Json& approved)>& body_of) {
  // Tested before the question, so nobody is asked to approve a message with no number to send it
  // from. The dereference of context.account further down relies on this too.
  if (!context.account || context.account->empty()) return plain(std::string(kNoAccount));
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = std::move(title);
  ask.message = std::move(message);
  ask.data = std::move(data);
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  // Finished carries the step's whole outcome and nothing is sent. Otherwise the variant is read
  // as Proceed; `decided` has to outlive `approved`, which may refer into it.
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  const Json& approved = std::get<registry::Proceed>(decided).data();
  auto body = body_of(approved);
  if (!body) return plain(std::move(body.error()));
  engine::ApiRequest request;
  request.method = "POST";
  // The accounts service puts the account's phone number id in place of "@phone".
  request.path =
      core::endpoints()->facebook_graph + "/" + std::string(kApiVersion) + "/@phone/messages";
  request.body = engine::JsonBody{std::move(*body)};
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account,
                                          std::move(request));
  // Unlike the refusals through plain(), this error's kind is left to step_error_from_api.
  if (!answer) return StepFailed{engine::step_error_from_api(std::move(answer.error()))};
  // The input's fields come first and `sent` is set after them, so a `sent` that came in is
  // replaced. {"name": "Ada"} becomes {"name": "Ada", "sent": {…}}.
  Json out = output_from_input(input);
  out["sent"] = {{"to", member_of(approved, "to")},
                 {"messageId", first_of(*answer, "messages", "id")},
                 {"waId", first_of(*answer, "contacts", "wa_id")},
                 {"accepted", true}};
  return StepOutput{std::move(out), {}};
}

// The caller adds `type` and a member named after that type, which holds the content.
Json message_base(const std::string& to) {
  return {{"messaging_product", "whatsapp"}, {"recipient_type", "individual"}, {"to", to}};
}

}  // namespace

// Drops spaces, brackets, hyphens and dots: "+90 (532) 123-45.67" becomes "+905321234567". A
// result put through again comes out unchanged, so the approved number can be normalized a second
// time.
std::expected<std::string, std::string> normalize_phone_number(std::string_view text) {
  const std::string typed = trimmed(text);
  std::string number;
  for (char c : typed)
    if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') number += c;
  if (number.empty() || number[0] != '+')
    return std::unexpected(fmt::format(
        "Write \u201c{}\u201d with + and the country code, such as +90 532 123 45 67.", typed));
  // Starts after the plus sign; begin() + 1 is valid because an empty number was turned away
  // above.
  const bool digits = std::all_of(number.begin() + 1, number.end(), is_digit);
  // The size includes the plus sign, so 7 to 15 digits are accepted.
  if (number.size() < 8 || number.size() > 16 || !digits)
    return std::unexpected(fmt::format("\u201c{}\u201d isn't a phone number.", typed));
  return number;
}

std::expected<std::string, std::string> check_template_language(std::string_view text) {
  const std::string code = trimmed(text);
  // The size is tested first so that code[0] and code[1] exist. This checks the shape alone: "tr"
  // and "en_US" pass, "EN" and "en-US" don't.
  const bool fits =
      code.size() >= 2 && code.size() <= 7 && is_lower(code[0]) && is_lower(code[1]) &&
      std::all_of(code.begin(), code.end(), [](char c) { return is_letter(c) || c == '_'; });
  if (!fits)
    return std::unexpected(
        fmt::format("\u201c{}\u201d isn't a template language code. Use the one WhatsApp Manager "
                    "shows, such as en_US or tr.",
                    code));
  return code;
}

// Cuts at the first equals sign, so "link=a=b" gives "link" and "a=b". The name may hold
// lower-case letters, digits and underscores and can't start with a digit; "Total=5" is therefore
// no named value. Both halves are returned untrimmed, and template_parameters trims them.
std::optional<std::pair<std::string, std::string>> split_named_value(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = store::trim_unicode_space(line.substr(0, eq));
  if (name.empty() || is_digit(name[0])) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }))
    return std::nullopt;
  return std::pair{std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))};
}

// The values are named only if every line splits as name=value. "first=Ada" and "order=7" give two
// named values, but "first=Ada" followed by "Thanks" gives two positional ones, the first being
// the whole text "first=Ada". Empty text gives an empty list, not an error.
std::expected<std::vector<Json>, std::string> template_parameters(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines are skipped and take no position: "Ada", a blank line and "7" fill {{1}} and
    // {{2}}.
    if (std::string t = trimmed(line); !t.empty()) lines.push_back(std::move(t));
    // Needed to end the loop after the last line: npos + 1 wraps to 0, so nothing would be removed
    // and the same line would be read forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() > kMostTemplateValues)
    return std::unexpected(
        fmt::format("A template takes at most {} values here.", kMostTemplateValues));
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& line : lines) {
    auto split = split_named_value(line);
    // Stopping early leaves `named` shorter than `lines`, and the size comparison below then
    // chooses positional values.
    if (!split) break;
    named.emplace_back(trimmed(split->first), trimmed(split->second));
  }
  std::vector<Json> parameters;
  if (named.size() == lines.size()) {
    for (const auto& [name, value] : named)
      parameters.push_back(
          {{"type", "text"}, {"parameter_name", name}, {"text", core::truncate_marked(value, kMostValueChars)}});
  } else {
    for (const auto& line : lines)
      parameters.push_back({{"type", "text"}, {"text", core::truncate_marked(line, kMostValueChars)}});
  }
  return parameters;
}

// The result is always an object, so gate_and_send can set a key on it. Null gives {}, and the
// text "hi" gives {"input": "hi"}.
Json output_from_input(const Json& item) {
  if (item.is_object()) return item;
  if (item.is_null()) return Json::object();
  return Json{{"input", item}};
}

StepOutcome send_whatsapp_template(const registry::StepContext& context, const Json& settings,
                                   const Json& input) {
  auto to = normalize_phone_number(rendered(settings, "to", input));
  if (!to) return plain(std::move(to.error()));
  const std::string name = trimmed(rendered(settings, "template", input));
  if (name.empty()) return plain(std::string(kNoTemplate));
  auto language = check_template_language(text_of(settings, "language"));
  if (!language) return plain(std::move(language.error()));
  const std::string values = rendered(settings, "values", input);
  // Parsed here just to report too many values before the question is asked. The data keeps the
  // text itself, and the callback parses it again after approval.
  if (auto checked = template_parameters(values); !checked)
    return plain(std::move(checked.error()));
  // The callback below reads these same keys, and gate_and_send reads `to` for the output.
  Json data = {{"to", *to}, {"template", name}, {"language", *language}, {"values", values}};
  std::string message = fmt::format("WhatsApp template \u201c{}\u201d to {}", name, *to);
  return gate_and_send(
      context, settings, input, "Send this WhatsApp template message? Meta may charge for it.",
      std::move(message), std::move(data),
      [](const Json& approved) -> std::expected<Json, std::string> {
        auto number = normalize_phone_number(text_of(approved, "to"));
        if (!number) return std::unexpected(std::move(number.error()));
        const std::string approved_name = trimmed(text_of(approved, "template"));
        if (approved_name.empty()) return std::unexpected(std::string(kNoTemplate));
        auto code = check_template_language(text_of(approved, "language"));
        if (!code) return std::unexpected(std::move(code.error()));
        auto parameters = template_parameters(text_of(approved, "values"));
        if (!parameters) return std::unexpected(std::move(parameters.error()));
        Json body = message_base(*number);
        body["type"] = "template";
        Json template_part = {{"name", approved_name}, {"language", {{"code", *code}}}};
        // Without values, `components` is left out altogether. Json::array keeps the single body
        // component inside a list.
        if (!parameters->empty())
          template_part["components"] =
              Json::array({{{"type", "body"}, {"parameters", std::move(*parameters)}}});
        body["template"] = std::move(template_part);
        return body;
      });
}

StepOutcome send_whatsapp_text(const registry::StepContext& context, const Json& settings,
                               const Json& input) {
  auto to = normalize_phone_number(rendered(settings, "to", input));
  if (!to) return plain(std::move(to.error()));
  const std::string text = rendered(settings, "text", input);
  // Trimming serves this test alone: the message is sent with its leading and trailing spaces.
  if (trimmed(text).empty()) return plain(std::string(kNothingToSend));
  // Checked before the card too: a text WhatsApp won't take isn't worth asking about.
  if (chars(text) > kMostTextChars) return plain(std::string(kTooLong));
  const Json& preview_setting = member_of(settings, "preview");
  // The type is tested first because get<bool>() throws on other types. A text "true" counts as
  // false.
  const bool preview = preview_setting.is_boolean() && preview_setting.get<bool>();
  Json data = {{"to", *to}, {"text", text}};
  // Only the card's sentence is shortened; the data holds the full text that will be sent.
  std::string message =
      fmt::format("WhatsApp message to {}: \u201c{}\u201d", *to, core::truncate_marked(text, 200));
  // `preview` is captured from the settings and isn't part of the data, so the approved data has
  // no say in it.
  return gate_and_send(context, settings, input, "Send this WhatsApp message?", std::move(message),
                       std::move(data),
                       [preview](const Json& approved) -> std::expected<Json, std::string> {
                         auto number = normalize_phone_number(text_of(approved, "to"));
                         if (!number) return std::unexpected(std::move(number.error()));
                         const Json& t = member_of(approved, "text");
                         // get<std::string>() throws on a value that isn't a string, so the type
                         // is tested first. `t` then goes into the body as it is.
                         if (!t.is_string() || trimmed(t.get<std::string>()).empty())
                           return std::unexpected(std::string(kNothingToSend));
                         if (chars(t.get<std::string>()) > kMostTextChars)
                           return std::unexpected(std::string(kTooLong));
                         Json body = message_base(*number);
                         body["type"] = "text";
                         body["text"] = {{"body", t}, {"preview_url", preview}};
                         return body;
                       });
}

// Looks at the settings as typed, before fields are filled in. A field that turns out empty at run
// time is caught by send_whatsapp_template.
std::vector<std::string> check_whatsapp_template(const Json& settings) {
  static constexpr registry::SettingPair pairs[] = {{"to", "To"}, {"template", "Template"}};
  return registry::empty_setting_problems(settings, pairs);
}

// `preview` isn't listed, since leaving it out is valid and means no preview.
std::vector<std::string> check_whatsapp_text(const Json& settings) {
  static constexpr registry::SettingPair pairs[] = {{"to", "To"}, {"text", "Message"}};
  return registry::empty_setting_problems(settings, pairs);
}

}  // namespace talvick::pipelines::nodes::whatsapp
