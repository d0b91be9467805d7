// The three answers: a direct message to whoever wrote (split into parts of 1,000 bytes), one
// private message to a commenter, and a public reply under a comment; each asks first.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/instagram/instagram.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::instagram {

namespace {

using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;

// Turns a step's settings and input into calls to Instagram's Graph API. A run function finds its
// target with reply_target; the direct and the private message then share send_instagram_message,
// where the shape of the recipient tells them apart, while the public reply builds its own
// request. Both paths render the text template, pass the gate, take the text the gate hands back
// and only then call the service. The result is the incoming data with one added key, "sent" or
// "replied", so later steps keep the earlier fields.
constexpr std::string_view kNoAccount =
    "Choose an Instagram account in this step's settings, or put it after an Instagram trigger.";
constexpr std::string_view kNoOne =
    "There's no one to reply to. Put this after New Instagram message.";
constexpr std::string_view kNoComment =
    "There's no comment here. Put this after New comment on my posts.";
constexpr std::string_view kNothingToSend = "There's nothing to send: the message is empty.";

// For problems that another attempt with the same settings and input would meet again, hence the
// not-retryable mark.
StepOutcome plain(std::string_view message) {
  return StepFailed{registry::not_retryable(std::string(message))};
}

// Gives a shared null value when the object or the key is missing, so callers can test the type
// without a separate lookup. The reference points into the object passed in and is valid only as
// long as that object lives.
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
bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }
std::string base() { return core::endpoints()->instagram_graph + "/v25.0"; }

registry::GateContext gate_of(const registry::StepContext& context) {
  return registry::GateContext{
      engine::pipeline_host(context), context.run, context.node_id, context.testing, {}};
}

// An object passes through, null becomes an empty object, and anything else is wrapped, so a key
// can be added in every case: the input "hi" becomes {"input": "hi"}.
Json output_base(const Json& input) {
  if (input.is_object()) return input;
  if (input.is_null()) return Json::object();
  return Json{{"input", input}};
}

// The step's own setting wins; the input's field is used only when that setting renders to
// nothing. Numeric IDs are turned into text, but negative numbers, fractions, booleans and missing
// fields give an empty string, which callers treat as no target.
std::string reply_target(const Json& settings, std::string_view key, const Json& input,
                         std::string_view field) {
  // Trimmed after rendering, so a template that yields only spaces also falls back to the input.
  std::string target(core::trim_white_space(store::render_template(text_of(settings, key), input)));
  if (!target.empty()) return target;
  const Json* found = input.is_object() ? store::lookup_path(input, field) : nullptr;
  if (!found) return {};
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return std::to_string(found->get<std::int64_t>());
  return {};
}

// Comment ids go into the address as they are, so only letters, digits and "_" pass.
bool is_comment_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The name must be longer than one byte, so a bare "@" left by an empty username gives the
// fallback.
std::string display_name(const Json& input, std::string fallback) {
  const Json& name = member_of(input, "fromName");
  return name.is_string() && name.get<std::string>().size() > 1 ? name.get<std::string>()
                                                                : fallback;
}

// A recipient with "comment_id" makes a private reply, and one with "id" makes an ordinary
// message. All checks on the text come before the first call, so an empty or oversized text sends
// nothing.
StepOutcome send_instagram_message(const registry::StepContext& context, const Json& settings,
                                   const Json& input, Json recipient, std::string shown,
                                   std::string question) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  std::string text = store::render_template(text_of(settings, "text"), input);
  if (blank(text)) return plain(kNothingToSend);
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = std::move(question);
  // Only this preview is cut at 200; the data below carries the full text.
  ask.message = fmt::format("Instagram message to {}: \u201c{}\u201d", shown, core::truncate_marked(text, 200));
  ask.data = {{"to", shown}, {"text", text}};
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  // Finished means the gate has already settled the step's outcome, so nothing is sent. With
  // Proceed, the text in its data replaces the rendered one, which is why the empty check runs a
  // second time.
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  if (const Json& t = member_of(std::get<registry::Proceed>(decided).data(), "text"); t.is_string())
    text = t.get<std::string>();
  if (blank(text)) return plain(kNothingToSend);
  const bool private_reply = recipient.contains("comment_id");
  std::vector<std::string> parts =
      private_reply ? std::vector<std::string>{text} : split_instagram_message(text);
  // Split parts never exceed the limit, so this can stop only a private reply, which is kept
  // whole.
  if (parts.front().size() > kMostPartBytes)
    return plain("Instagram takes at most 1,000 bytes (about 1,000 letters) in one private reply.");
  Json ids = Json::array();
  for (std::string& part : parts) {
    engine::ApiRequest request;
    request.method = "POST";
    request.path = base() + "/me/messages";
    // The doubled braces around "text" make an object; with single ones the JSON library would
    // build the array ["text", …] instead.
    request.body =
        engine::JsonBody{Json{{"recipient", recipient}, {"message", {{"text", std::move(part)}}}}};
    auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account,
                                            std::move(request));
    if (!answer) return StepFailed{instagram_send_error(std::move(answer.error()))};
    // An answer without an ID adds null, so the size of the list still equals the number of parts
    // sent.
    ids.push_back(member_of(*answer, "message_id"));
  }
  Json out = output_base(input);
  out["sent"] = {{"messageIds", ids}, {"parts", ids.size()}, {"to", shown}, {"text", text}};
  return StepOutput{std::move(out), {}};
}

}  // namespace

// Joining the parts gives back the exact text, since the newline or space at a cut stays at the
// end of its part. Empty text gives one empty part, so callers may use front() without a check.
std::vector<std::string> split_instagram_message(std::string_view text) {
  std::vector<std::string> parts;
  while (text.size() > kMostPartBytes) {
    // Steps back over UTF-8 continuation bytes so no character is torn: if a two-byte "é" fills
    // bytes 999 and 1000, the cut moves to 999 and the letter opens the next part. Reading
    // text[cut] is in range because the text is longer than the limit here.
    std::size_t cut = kMostPartBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Bytes that start no character at all (text that isn't UTF-8) are cut where they stand.
    if (cut == 0) cut = kMostPartBytes;
    const std::string_view head = text.substr(0, cut);
    std::size_t end = cut;
    // A break counts only in the second half, which keeps parts from becoming very short. With a
    // limit of 1,000, a newline at index 800 gives a part of 801 bytes.
    if (const std::size_t lf = head.rfind('\n'); lf != std::string_view::npos) {
      if (lf > kMostPartBytes / 2) end = lf + 1;
    } else if (const std::size_t sp = head.rfind(' ');
               sp != std::string_view::npos && sp > kMostPartBytes / 2) {
      end = sp + 1;
    }
    parts.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  parts.emplace_back(text);
  return parts;
}

registry::StepError instagram_send_error(engine::ApiError error) {
  const std::string lower = core::to_lower(error.message);
  // Each level is checked before it is indexed, because operator[] on a non-const object would
  // insert a missing key. The pointer refers into error.body, so it must not be used after the
  // error is moved below.
  const Json* code = error.body.is_object() && error.body.contains("error") &&
                             error.body["error"].is_object() && error.body["error"].contains("code")
                         ? &error.body["error"]["code"]
                         : nullptr;
  const bool code_10 = code && code->is_number_integer() && code->get<std::int64_t>() == 10;
  if (lower.find("outside of allowed window") != std::string::npos ||
      (code_10 && lower.find("window") != std::string::npos))
    return registry::not_retryable(
        "Instagram only lets you reply within 24 hours of the person's last message (a private "
        "reply to a comment: "
        "once, within 7 days).");
  return engine::step_error_from_api(std::move(error));
}

StepOutcome instagram_reply_run(const registry::StepContext& context, const Json& settings,
                                const Json& input) {
  const std::string target = reply_target(settings, "to", input, "from");
  if (target.empty()) return plain(kNoOne);
  return send_instagram_message(context, settings, input, Json{{"id", target}},
                                display_name(input, target), "Send this Instagram message?");
}

// The "comment_id" key is what makes send_instagram_message keep the text in one piece.
StepOutcome instagram_private_reply_run(const registry::StepContext& context, const Json& settings,
                                        const Json& input) {
  const std::string target = reply_target(settings, "comment", input, "commentId");
  if (target.empty() || !is_comment_id(target)) return plain(kNoComment);
  return send_instagram_message(context, settings, input, Json{{"comment_id", target}},
                                display_name(input, "the commenter"),
                                "Send this private reply on Instagram?");
}

StepOutcome instagram_reply_comment_run(const registry::StepContext& context, const Json& settings,
                                        const Json& input) {
  if (!context.account || context.account->empty()) return plain(kNoAccount);
  const std::string comment = reply_target(settings, "comment", input, "commentId");
  if (comment.empty() || !is_comment_id(comment)) return plain(kNoComment);
  std::string text = store::render_template(text_of(settings, "text"), input);
  if (blank(text)) return plain("The reply is empty.");
  const Json& from = member_of(input, "fromName");
  const std::string writer = from.is_string() ? from.get<std::string>() : "a comment";
  registry::GateAsk ask;
  ask.confirm_default = registry::ConfirmDefault::Ask;
  ask.title = "Post this reply on Instagram? Everyone who sees the post can read it.";
  ask.message = fmt::format("Public reply to {}: \u201c{}\u201d", writer, core::truncate_marked(text, 200));
  ask.data = {{"comment", comment}, {"text", text}};
  // The input's post link is shown only if the reply goes to the input's own comment; a comment
  // chosen in the settings may sit under another post.
  if (member_of(input, "postUrl").is_string() && text_of(input, "commentId") == comment) {
    std::string web_host = core::endpoints()->instagram_web;
    if (auto at = web_host.find("://"); at != std::string::npos) web_host.erase(0, at + 3);
    if (web_host.starts_with("www.")) web_host.erase(0, 4);
    const std::string with_www = "www." + web_host;
    const std::array<std::string_view, 2> hosts = {with_www, web_host};
    if (auto link = registry::https_link_on_hosts(text_of(input, "postUrl"), hosts))
      ask.link = std::make_shared<const std::function<std::string(const Json&)>>(
          [link = *link](const Json&) { return link; });
  }
  auto decided = registry::confirm_or_practice(gate_of(context), settings, std::move(ask));
  if (auto* finished = std::get_if<registry::Finished>(&decided))
    return std::move(finished->outcome);
  if (const Json& t = member_of(std::get<registry::Proceed>(decided).data(), "text"); t.is_string())
    text = t.get<std::string>();
  // Filled-in fields can make the text longer than the setting itself may be, so the limit is
  // applied to the final text.
  text = core::truncate_chars(text, 2200);
  engine::ApiRequest request;
  request.method = "POST";
  request.path = base() + "/" + comment + "/replies";
  request.query = {{"message", text}};
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account,
                                          std::move(request));
  if (!answer) return StepFailed{instagram_send_error(std::move(answer.error()))};
  Json out = output_base(input);
  // This commentId is the new reply's ID from the answer, not the comment that was answered; the
  // latter stays at the top level when it came with the input.
  out["replied"] = {{"commentId", member_of(*answer, "id")}, {"text", text}};
  return StepOutput{std::move(out), {}};
}

}  // namespace talvick::pipelines::nodes::instagram
