/*
 * Connects Gmail to the shared auto-reply and email-list code. That shared code runs the steps and
 * calls back through small function objects filled in here: a mailbox that can watch, search and
 * send, a list sender and a list drafter. Outgoing mail ends in gmail_send_raw, while drafts are
 * posted to Gmail's drafts address instead. Errors come back as values, and each path decides what
 * kind of error a retry would see. The callbacks need a connected account in the context by the
 * time they send or save.
 */
#include "pipelines/nodes/google/gmail_links.h"

#include "core/oauth_loopback.h"
#include "core/text.h"
#include "pipelines/email/composer.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/list_send/list_send.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/nodes/google/gmail_actions.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;

constexpr std::string_view kGmailReadonly = "https://www.googleapis.com/auth/gmail.readonly";
constexpr std::string_view kGmailSend = "https://www.googleapis.com/auth/gmail.send";

// Builds the complete message, then sends it. An email that can't be built is reported as not
// retryable, while an error from the send passes on unchanged, so gmail_send_raw's own verdict on
// retrying survives. The context's account must hold a value, as it is dereferenced here.
std::expected<void, registry::StepError> send_whole(const registry::StepContext& context,
                                                    const email::OutgoingEmail& e, std::string_view thread_id) {
  auto raw = email::build_plain_email(e);
  if (!raw) return std::unexpected(registry::not_retryable(raw.error()));
  auto sent = gmail_send_raw(engine::pipeline_host(context), *context.account, *raw, thread_id);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

}  // namespace

// The lambdas capture nothing, so a mailbox built anew for each run or trigger carries no state
// between them. What must last from one check to the next lives in the poller that new_watch
// creates.
auto_reply::AutoReplyMailbox gmail_auto_reply_mailbox() {
  auto_reply::AutoReplyMailbox m;
  m.is_outlook = false;
  m.new_watch = [](const Json& watch, const engine::TriggerStart& start) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<GmailPoller>(watch, start.key, start.account, start.host, GmailMode::NewEmail);
  };
  m.find = [](const registry::StepContext& context, const Json& watch)
      -> std::expected<std::variant<Json, registry::StepOutcome>, registry::StepError> {
    // A three-way result is sorted out here: an output is unwrapped to its Json, a failure becomes
    // the error, and another outcome is handed back whole inside the variant, so the caller can
    // tell it from a found email.
    registry::StepOutcome found = gmail_find_messages(context, watch, nullptr, GmailMode::NewEmail);
    if (auto* out = std::get_if<registry::StepOutput>(&found)) return std::variant<Json, registry::StepOutcome>(out->value);
    if (auto* failed = std::get_if<registry::StepFailed>(&found)) return std::unexpected(failed->error);
    return std::variant<Json, registry::StepOutcome>(std::move(found));
  };
  m.send_raw = [](const registry::StepContext& context, const std::string& raw,
                  const std::string& thread_id) -> std::expected<void, registry::StepError> {
    auto sent = gmail_send_raw(engine::pipeline_host(context), *context.account, raw, thread_id);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
  };
  return m;
}

registry::StepOutcome gmail_auto_reply_run(const registry::StepContext& context, const Json& settings,
                                           const Json& input) {
  return auto_reply::auto_reply_run(gmail_auto_reply_mailbox(), context, settings, input);
}

std::unique_ptr<engine::TriggerState> new_gmail_auto_reply_checker(const engine::TriggerStart& start) {
  return auto_reply::make_auto_reply_trigger(gmail_auto_reply_mailbox(), start.settings, start);
}

registry::NodeType gmail_auto_reply_definition() {
  registry::NodeType t = auto_reply::auto_reply_definitions(false);
  // Reading serves the watch and the search; sending needs its own scope, because the read-only
  // one doesn't permit it.
  t.scopes = {kGmailReadonly, kGmailSend};
  t.suggest_next = {"local.notify.desktop", "gmail.action.label", "gmail.action.archive"};
  t.poll_cost = registry::PollCost{"Gmail", "quota units", 2, 120, "email answered", false, 80'000'000, false, false};
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("google", settings); }, true, false, {}};
  t.run_fn = gmail_auto_reply_run;
  return t;
}

bool sends_to_list(const Json& settings) { return registry::text_setting(settings, "sendTo") == "list"; }

registry::StepOutcome gmail_send_to_list(const registry::StepContext& context, const Json& settings,
                                         const Json& input) {
  list_send::ListSender sender;
  // Holds the context by reference, so the sender must not outlive this call.
  sender.send = [&context](const email::OutgoingEmail& e) { return send_whole(context, e, ""); };
  // The pause falls between emails: two recipients mailed one by one cost one second, and a single
  // Bcc message costs none.
  sender.pause = std::chrono::seconds(1);
  return list_send::send_to_email_list(context, settings, input, sender);
}

registry::StepOutcome gmail_list_drafts(const registry::StepContext& context, const Json& settings,
                                        const Json& input) {
  list_send::ListDrafter drafter;
  drafter.save = [&context](const email::OutgoingEmail& e) -> std::expected<Json, registry::StepError> {
    auto raw = email::build_plain_email(e);
    // Same rule as send_whole: a message that fails to build is not worth another try.
    if (!raw) return std::unexpected(registry::not_retryable(raw.error()));
    engine::ApiRequest request;
    request.method = "POST";
    request.path = gmail_address("/drafts");
    // Gmail takes the whole message as base64url text under "raw", and a draft wraps that in a
    // "message" object.
    request.body = engine::JsonBody{Json{{"message", Json{{"raw", core::base64url(*raw)}}}}};
    auto saved = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
    // A draft that got no answer may have been saved: never saved twice.
    if (!saved) return std::unexpected(engine::send_error_from_api(std::move(saved.error())));
    return std::move(*saved);
  };
  return list_send::save_list_drafts(context, settings, input, drafter);
}

}  // namespace talvick::pipelines::nodes::google
