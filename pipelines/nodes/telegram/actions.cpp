#include "pipelines/nodes/telegram/actions.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/registry/gate.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::telegram {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

constexpr std::string_view kNoAccount =
    "Choose a Telegram bot in this step's settings, or put it after a Telegram trigger.";
constexpr std::string_view kNothingToSend = "There's nothing to send: the message is empty.";
constexpr std::string_view kBadTo = "\u201cTo\u201d is me, a chat ID (a number), or a channel's @username.";
constexpr std::size_t kPartLimit = 4096;
constexpr std::uint64_t kWaitCapMs = 24ULL * 3600 * 1000;

StepOutcome plain(std::string_view message) { return StepFailed{registry::not_retryable(std::string(message))}; }

const Json& member_of(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}
std::string text_of(const Json& object, std::string_view key) {
  const Json& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
bool flag(const Json& settings, std::string_view key) {
  const Json& v = member_of(settings, key);
  return v.is_boolean() && v.get<bool>();
}

// An optional sign and digits only, within 64 signed bits.
std::optional<std::int64_t> chat_number(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char ch : t)
    if (ch < '0' || ch > '9') return std::nullopt;
  // Read as unsigned so that -9223372036854775808 fits and one more doesn't.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > top) return std::nullopt;
  if (negative && magnitude > top + 1) return std::nullopt;
  if (negative) return magnitude == top + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

bool is_channel_name(std::string_view t) {
  if (t.size() < 2 || t[0] != '@') return false;
  for (char ch : t.substr(1))
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

bool is_lead_byte(unsigned char b) { return (b & 0xC0) != 0x80; }

registry::GateContext gate_of(const registry::StepContext& context) {
  return registry::GateContext{engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
}

StepOutcome send_text_message(const registry::StepContext& context, const Json& settings, const Json& input,
                              Json chat, std::string text, std::string_view confirm_title,
                              const std::string& bold_title) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  if (core::trim_white_space(text).empty()) return plain(kNothingToSend);
  const bool silent = flag(settings, "silent");

  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = std::string(confirm_title);
  ask.message = fmt::format("Telegram message to {}: \u201c{}\u201d", chat_display_text(chat),
                            core::truncate_chars(text, 200));
  ask.data = {{"to", chat}, {"text", text}, {"silent", silent}};
  ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
      [](const Json& data) { return telegram_chat_link(data).value_or(""); });
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json& data = std::get<registry::Proceed>(decided).data();
  if (const Json& t = member_of(data, "text"); t.is_string()) text = t.get<std::string>();
  if (data.is_object() && data.contains("to")) chat = data["to"];
  if (core::trim_white_space(text).empty()) return plain(kNothingToSend);

  std::optional<std::int64_t> reply_to =
      chat_number(core::trim_white_space(store::render_template(text_of(settings, "replyTo"), input)));
  const bool no_preview = flag(settings, "noPreview");

  engine::PipelineHost& host = engine::pipeline_host(context);
  const auto parts = split_message_parts(text, kPartLimit);
  Json ids = Json::array();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Json body = {{"chat_id", chat},
                 {"text", parts[i]},
                 {"disable_notification", silent},
                 {"link_preview_options", {{"is_disabled", no_preview}}}};
    if (i == 0 && reply_to)
      body["reply_parameters"] = {{"message_id", *reply_to}, {"allow_sending_without_reply", true}};
    if (i == 0 && !bold_title.empty() && parts[i].starts_with(bold_title))
      body["entities"] = Json::array({{{"type", "bold"}, {"offset", 0}, {"length", utf16_length(bold_title)}}});
    engine::ApiRequest request;
    request.method = "POST";
    request.path = "sendMessage";
    request.body = engine::JsonBody{std::move(body)};
    auto answer = engine::call_service_json(host, *context.account, std::move(request));
    if (!answer) {
      // Telegram's own waits are kept to a day, as the other services' are.
      registry::StepError error = engine::step_error_from_api(std::move(answer.error()));
      if (error.wait_ms && *error.wait_ms > kWaitCapMs) error.wait_ms = kWaitCapMs;
      return StepFailed{std::move(error)};
    }
    const Json& result = member_of(*answer, "result");
    const Json& id = member_of(result, "message_id");
    ids.push_back(id.is_null() ? Json() : id);
  }
  Json out = pass_on_output_base(input);
  out["sent"] = {{"messageIds", ids}, {"parts", parts.size()}, {"text", text}};
  return StepOutput{std::move(out), {}};
}

}  // namespace

std::expected<Json, registry::StepError> resolve_chat_target(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  if (t.empty() || core::to_lower(t) == "me") return Json("me");
  if (auto n = chat_number(t)) return Json(*n);
  if (is_channel_name(t)) return Json(std::string(t));
  return std::unexpected(registry::not_retryable(std::string(kBadTo)));
}

std::vector<std::string> split_message_parts(std::string_view text, std::size_t limit) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    // Walk up to `limit` code points, remembering the last line break and where it ends.
    std::size_t count = 0, pos = 0, break_end = 0, break_index = 0;
    while (pos < text.size() && count < limit) {
      std::size_t next = pos + 1;
      while (next < text.size() && !is_lead_byte(static_cast<unsigned char>(text[next]))) ++next;
      if (text[pos] == '\n') {
        break_end = next;
        break_index = count;
      }
      pos = next;
      ++count;
    }
    std::size_t cut = pos;
    if (pos < text.size() && break_end > 0 && break_index > limit / 2) cut = break_end;
    parts.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return parts;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text)
    if (is_lead_byte(b)) n += b >= 0xF0 ? 2 : 1;
  return n;
}

std::string chat_display_text(const Json& chat) {
  if (chat.is_string()) return chat.get<std::string>() == "me" ? "you" : chat.get<std::string>();
  return "chat " + chat.dump();
}

std::optional<std::string> telegram_chat_link(const Json& data) {
  const std::string to = text_of(data, "to");
  if (!is_channel_name(to)) return std::nullopt;
  return core::endpoints()->telegram_link + "/" + to.substr(1);
}

Json pass_on_output_base(const Json& input) {
  if (input.is_object()) return input;
  if (input.is_null()) return Json::object();
  return Json{{"input", input}};
}

StepOutcome run_send_message(const registry::StepContext& context, const Json& settings, const Json& input) {
  auto chat = resolve_chat_target(store::render_template(text_of(settings, "to"), input));
  if (!chat) return StepFailed{std::move(chat.error())};
  std::string text = store::render_template(text_of(settings, "text"), input);
  return send_text_message(context, settings, input, std::move(*chat), std::move(text), "Send a Telegram message?",
                           {});
}

StepOutcome run_notify_phone(const registry::StepContext& context, const Json& settings, const Json& input) {
  const std::string title(core::trim_white_space(store::render_template(text_of(settings, "title"), input)));
  const std::string text = store::render_template(text_of(settings, "text"), input);
  const bool blank = core::trim_white_space(text).empty();
  std::string message = title.empty() ? text : blank ? title : title + "\n" + text;
  return send_text_message(context, settings, input, Json("me"), std::move(message), "Send to your phone?", title);
}

std::vector<std::string> check_send_message(const Json& settings) {
  const Json& text = member_of(settings, "text");
  if (!text.is_string() || core::trim_white_space(text.get<std::string>()).empty()) return {"Write the message"};
  return {};
}

}  // namespace talvick::pipelines::nodes::telegram
