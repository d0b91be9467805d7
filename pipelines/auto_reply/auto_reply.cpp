/*
 * Decides which emails sent to one address get an automatic answer, and sends it. The polling
 * trigger runs what the inner mailbox watch finds through auto_reply_skip_reason and lets one
 * email per sender through. The step then applies the same test again, composes the reply, takes
 * it through the send gate and sends it by Graph or by the mailbox's raw send. Both read the
 * history stored under one key, but the step alone writes it, after a successful send. The key the
 * step builds from the workflow and node ids must therefore equal the trigger's key, or the
 * trigger would filter on an empty history.
 */
#include "pipelines/auto_reply/auto_reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/unicode.h"
#include "pipelines/email/addresses.h"
#include "pipelines/email/automated.h"
#include "pipelines/email/send_gate.h"
#include "pipelines/email/text_util.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::auto_reply {
namespace {

// The whole number of days a "cooldown" text holds: digits only, after one optional "+".
std::optional<std::uint64_t> day_count(std::string_view text) {
  // Drops a single sign; a second one fails the digit test, so “+7” gives 7 while “++7”, “+” and
  // “-3” give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently: value * 10 + digit fits
    // exactly when value is at most (max - digit) / 10, rounded down.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string graph_base() { return core::endpoints()->microsoft_graph + "/v1.0"; }

Json with_auto_reply(Json email, Json value) {
  if (email.is_object()) email["autoReply"] = std::move(value);
  return email;
}

// The Graph recipients of an address list.
Json outlook_recipient_list(std::string_view addresses) {
  Json out = Json::array();
  for (const auto& a : email::parse_address_list(addresses))
    out.push_back(Json{{"emailAddress", Json{{"address", a}}}});
  return out;
}

std::expected<std::string, StepError> outlook_reply_message_id(const Json& email) {
  const std::string id = core::json_text_member(email, "id");
  if (id.empty() || core::json_text_member(email, "service") != "outlook")
    return std::unexpected(registry::not_retryable(
        "There's no Outlook email here. Connect this after an Outlook “New email” trigger."));
  return id;
}

}  // namespace

AutoReplySettings auto_reply_settings(const Json& settings) {
  AutoReplySettings out;
  out.address = core::to_lower(email::trim_unicode(core::json_text_member(settings, "address")));
  // The cooldown counts when it is text: “7” gives 7 * 86,400,000 = 604,800,000 ms, while the
  // number 7 or the text “0” keeps the four-day default.
  if (settings.is_object() && settings.contains("cooldown") && settings["cooldown"].is_string()) {
    auto days = day_count(settings["cooldown"].get_ref<const std::string&>());
    if (days && *days > 0) {
      // A count of days too large for milliseconds saturates.
      out.cooldown_ms = *days > std::numeric_limits<std::uint64_t>::max() / kDayMs
                            ? std::numeric_limits<std::uint64_t>::max()
                            : *days * kDayMs;
    }
  }
  if (settings.is_object() && settings.contains("dailyCap")) {
    auto cap = core::json_read_u64(settings["dailyCap"]);
    if (cap && *cap > 0) out.daily_cap = std::min<std::uint64_t>(*cap, 500);
  }
  return out;
}

std::vector<std::string> check_auto_reply_settings(const Json& settings) {
  const std::string address(email::trim_unicode(core::json_text_member(settings, "address")));
  if (address.empty()) return {"Fill in the address people write to"};
  if (!email::is_email_address(address)) return {fmt::format("“{}” isn't an email address", address)};
  return {};
}

ReplyHistory auto_reply_state(PipelineHost& host, const std::string& trigger_key) {
  ReplyHistory history;
  history.key = "autoreply/" + trigger_key;
  auto stored = host.read_cursor(history.key);
  if (!stored) return history;
  auto parsed = core::parse_json(*stored);
  if (!parsed || !parsed->is_array()) return history;
  for (const auto& entry : *parsed) {
    // One malformed entry discards the whole history, pairs already read included, so callers
    // never work from a partial list.
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) return {history.key, {}};
    auto at = core::json_read_u64(entry[1]);
    if (!at) return {history.key, {}};
    history.entries.emplace_back(entry[0].get<std::string>(), *at);
  }
  return history;
}

void record_auto_reply(ReplyHistory& history, PipelineHost& host, const std::string& sender,
                       std::uint64_t moment, std::uint64_t cooldown_ms) {
  // A day is the least that is kept, because the daily cap counts the replies of the last 24 hours
  // even if the cooldown passed in is shorter.
  const std::uint64_t keep = std::max(cooldown_ms, kDayMs);
  auto& e = history.entries;
  e.erase(std::remove_if(e.begin(), e.end(),
                         [&](const auto& entry) {
                           // Adding keep to a moment near the top of the range would wrap and make
                           // the entry look old, so such an entry stays. Otherwise an entry
                           // exactly keep old goes; the cooldown test no longer blocks at that
                           // moment either.
                           const bool old = entry.second > std::numeric_limits<std::uint64_t>::max() - keep
                                                ? false
                                                : entry.second + keep <= moment;
                           return entry.first == sender || old;
                         }),
          e.end());
  // The sender's earlier entry is gone by now, so appending leaves one per address with the newest
  // last. The trimming below, which cuts from the front, and the backward search in
  // auto_reply_skip_reason rely on that order.
  e.emplace_back(sender, moment);
  if (e.size() > kMostHistoryEntries) e.erase(e.begin(), e.end() - kMostHistoryEntries);
  Json stored = Json::array();
  for (const auto& [address, at] : e) stored.push_back(Json::array({address, at}));
  host.save_trigger_position(history.key, core::to_json_text(stored));
}

std::string auto_reply_sender(const Json& email) {
  const auto to = email::reply_recipients(email, false).first;
  auto addresses = email::parse_address_list(to);
  return addresses.empty() ? std::string() : core::to_lower(addresses.front());
}

std::optional<std::string> auto_reply_skip_reason(
    const Json& email, const AutoReplySettings& settings,
    const std::vector<std::pair<std::string, std::uint64_t>>& history, std::uint64_t now,
    std::uint64_t accepted) {
  const std::string sender = auto_reply_sender(email);
  // Has to come first: a missing account or address reads as empty text, and an empty sender would
  // equal it in the next test.
  if (sender.empty()) return "it has no sender to reply to";
  if (sender == settings.address || sender == core::to_lower(core::json_text_member(email, "account")))
    return "it came from this mailbox";
  if (const std::string automated = core::json_text_member(email, "automated"); !automated.empty())
    return fmt::format("it's {}", automated);
  const std::string_view local = std::string_view(sender).substr(0, sender.find('@'));
  // Matched at the start of the local part: “bounce” covers bounces@ and “noreply” covers
  // noreply-billing@, but info-noreply@ passes. Without an “@” the whole text is compared.
  for (std::string_view prefix : {"noreply", "no-reply", "no_reply", "donotreply", "do-not-reply",
                                  "do_not_reply", "mailer-daemon", "postmaster", "bounce"}) {
    if (local.starts_with(prefix)) return fmt::format("{} doesn't take replies", sender);
  }
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->first != sender) continue;
    // The first comparison keeps the sum from wrapping. With a saturated cooldown its right side
    // is 0, so a recorded reply with a moment above 0 blocks from then on. Under a 4-day cooldown,
    // a reply 3 days old blocks and one exactly 4 days old doesn't.
    if (it->second > std::numeric_limits<std::uint64_t>::max() - settings.cooldown_ms ||
        now < it->second + settings.cooldown_ms)
      return fmt::format("{} already got one in the last {} days", sender,
                         settings.cooldown_ms / kDayMs);
    break;
  }
  // Starts from the replies promised in this check, which the history doesn't hold yet. With 49
  // recent entries and a cap of 50, the first new sender passes at 49 and the second is refused at
  // 50.
  std::uint64_t recent = accepted;
  for (const auto& [address, at] : history)
    if (at + kDayMs > now) ++recent;
  if (recent >= settings.daily_cap)
    return fmt::format("{} replies went out in the last 24 hours (the daily limit)", settings.daily_cap);
  return std::nullopt;
}

std::expected<void, StepError> outlook_message_is_automated(bool is_outlook, PipelineHost& host,
                                                            const std::string& account_id,
                                                            Json& email) {
  if (!is_outlook) return {};
  engine::ApiRequest request;
  request.path = graph_base() + "/me/messages/" + core::encode_path_segment(core::json_text_member(email, "id"));
  request.query = {{"$select", "internetMessageHeaders"}};
  auto answer = engine::call_service_json(host, account_id, std::move(request));
  if (!answer) return std::unexpected(engine::step_error_from_api(std::move(answer.error())));
  // Stays empty when the answer has no header list. It then replaces whatever “automated” held, so
  // the skip test takes the email as not automated.
  std::string reason;
  if (answer->is_object() && answer->contains("internetMessageHeaders") &&
      (*answer)["internetMessageHeaders"].is_array())
    reason = email::automated_mail_reason((*answer)["internetMessageHeaders"]);
  if (email.is_object()) email["automated"] = reason;
  return {};
}

Json auto_reply_watch_settings(bool is_outlook, const Json& settings) {
  Json out = {{"from", ""}, {"ignore", ""}, {"subject", ""}, {"query", ""}, {"hasAttachment", false}};
  out["every"] = core::json_text_member(settings, "every");
  out["sentTo"] = std::string(email::trim_unicode(core::json_text_member(settings, "address")));
  if (is_outlook) {
    out["folder"] = "Inbox";
  } else {
    out["label"] = "";
  }
  return out;
}

AutoReplyTrigger::AutoReplyTrigger(AutoReplyMailbox mailbox, Json settings,
                                   const engine::TriggerStart& start)
    : mailbox_(std::move(mailbox)),
      key_(start.key),
      account_(start.account),
      settings_(std::move(settings)),
      host_(start.host) {
  // Reads settings_ because the parameter was moved from in the initialiser list. Without
  // new_watch, watch_ stays null and poll returns an error instead of using it.
  const Json watch = auto_reply_watch_settings(mailbox_.is_outlook, settings_);
  if (mailbox_.new_watch) watch_ = mailbox_.new_watch(watch, start);
}

engine::TriggerItems AutoReplyTrigger::poll(std::uint64_t at_ms) {
  if (!watch_) return std::unexpected(core::Error(core::ErrorKind::Other, "No mailbox to watch."));
  auto found = watch_->poll(at_ms);
  if (!found || found->empty()) return found;
  const AutoReplySettings settings = auto_reply_settings(settings_);
  const ReplyHistory history = auto_reply_state(*host_, key_);
  std::vector<Json> accepted;
  std::set<std::string> senders;
  for (Json& email : *found) {
    // A failed header read doesn't stop the poll, so the email may pass unmarked. The step reads
    // the headers again and fails on an error there, before anything is sent.
    if (account_) (void)outlook_message_is_automated(mailbox_.is_outlook, *host_, *account_, email);
    const std::string sender = auto_reply_sender(email);
    if (auto_reply_skip_reason(email, settings, history.entries, at_ms, accepted.size())) continue;
    // Comes after the skip test, so a skipped email doesn't use up its sender's place. A later
    // email from an accepted sender is dropped from this batch.
    if (!senders.insert(sender).second) continue;
    accepted.push_back(std::move(email));
  }
  return accepted;
}

std::optional<std::uint64_t> AutoReplyTrigger::retry_at() {
  return watch_ ? watch_->retry_at() : std::nullopt;
}

std::unique_ptr<engine::TriggerState> make_auto_reply_trigger(AutoReplyMailbox mailbox,
                                                              const Json& settings,
                                                              const engine::TriggerStart& start) {
  return std::make_unique<AutoReplyTrigger>(std::move(mailbox), settings, start);
}

OutgoingEmail compose_auto_reply(const Json& email, const Json& settings) {
  OutgoingEmail reply;
  reply.to = email::reply_recipients(email, false).first;
  reply.subject = email::reply_subject(core::json_text_member(email, "subject"));
  reply.body = store::render_template(core::json_text_member(settings, "body"), email);
  reply.in_reply_to = core::json_text_member(email, "messageId");
  reply.references = core::json_text_member(email, "references");
  // Sending as the watched address is the default: a boolean false turns it off, while a missing
  // or non-boolean value leaves it on. When it is off, from stays empty.
  const bool send_as = !(settings.is_object() && settings.contains("sendAs") &&
                         settings["sendAs"].is_boolean() && !settings["sendAs"].get<bool>());
  if (send_as) reply.from = std::string(email::trim_unicode(core::json_text_member(settings, "address")));
  reply.auto_reply = true;
  return reply;
}

StepOutcome auto_reply_run(const AutoReplyMailbox& mailbox, const StepContext& context,
                           const Json& settings, const Json& input) {
  const bool outlook = mailbox.is_outlook;
  PipelineHost& host = engine::pipeline_host(context);
  if (!context.account)
    return registry::StepFailed{registry::not_retryable(outlook ? "Connect this trigger to a Microsoft account's Outlook."
                                                    : "Connect this trigger to a Google account's Gmail.")};
  Json email = input;
  if (email.is_null()) {
    const Json watch = auto_reply_watch_settings(outlook, settings);
    auto found = mailbox.find ? mailbox.find(context, watch)
                              : std::unexpected(registry::not_retryable("No mailbox to search."));
    if (!found)
      return registry::StepFailed{registry::not_retryable(fmt::format(
          "No email sent to {} is in this mailbox yet.", email::trim_unicode(core::json_text_member(settings, "address"))))};
    if (auto* finished = std::get_if<StepOutcome>(&*found)) return *finished;
    email = std::get<Json>(std::move(*found));
  }
  if (auto tested = outlook_message_is_automated(outlook, host, *context.account, email); !tested)
    return registry::StepFailed{tested.error()};

  const AutoReplySettings reading = auto_reply_settings(settings);
  ReplyHistory history = auto_reply_state(host, context.run.workflow_id + "/" + context.node_id);
  // Other replies may have been recorded since the poll, so the cooldown and the cap are tested
  // against the history as it stands now. Nothing is promised here, hence 0.
  if (auto reason = auto_reply_skip_reason(email, reading, history.entries,
                                           static_cast<std::uint64_t>(context.now_ms), 0)) {
    return registry::StepOutput{
        with_auto_reply(std::move(email), Json{{"sent", false}, {"why", fmt::format("No reply: {}.", *reason)}}),
        "skipped"};
  }

  OutgoingEmail reply = compose_auto_reply(email, settings);
  if (email::trim_unicode(reply.body).empty())
    return registry::StepFailed{registry::not_retryable("The reply text is empty.")};
  // The headers are built and discarded: a reply that can't be addressed fails here, before anyone
  // is asked to approve it.
  if (auto headers = email::build_email_headers(reply, email::kSingleEmailRecipients); !headers)
    return registry::StepFailed{registry::not_retryable(headers.error())};
  const std::string to_before = reply.to;
  std::optional<std::string> link;
  if (outlook && mailbox.approval_link) link = mailbox.approval_link(email);

  email::SendDecision decision =
      email::confirm_send(context, settings, "Send this automatic reply?", reply, link);
  // The gate ended the step without a send, for example in practice mode or after a refusal.
  // Returning here also skips record_auto_reply, so the sender's cooldown doesn't start.
  if (auto* finished = std::get_if<email::FinishStep>(&decision)) {
    if (auto* described = std::get_if<registry::StepOutput>(&finished->outcome))
      return registry::StepOutput{with_auto_reply(std::move(email), described->value), std::nullopt};
    return std::move(finished->outcome);
  }
  // Approval may have changed the reply, so from here on the gate's copy counts, not the composed
  // one.
  reply = std::get<email::SendIt>(std::move(decision)).email;

  // Built for both services. Gmail sends this text, whereas Outlook uses it as a last check and
  // sends the separate Graph request below.
  auto whole = email::build_plain_email(reply);
  if (!whole) return registry::StepFailed{registry::not_retryable(whole.error())};
  if (outlook) {
    auto id = outlook_reply_message_id(email);
    if (!id) return registry::StepFailed{id.error()};
    Json body = {{"comment", reply.body}};
    Json message = Json::object();
    if (!reply.from.empty()) message["from"] = Json{{"emailAddress", Json{{"address", reply.from}}}};
    // Graph's reply action addresses the original sender by itself, so recipients go along just
    // when approval changed them. An unchanged To leaves the member out.
    if (reply.to != to_before) message["toRecipients"] = outlook_recipient_list(reply.to);
    if (!message.empty()) body["message"] = std::move(message);
    engine::ApiRequest request;
    request.path = graph_base() + "/me/messages/" + core::encode_path_segment(*id) + "/reply";
    request.method = "POST";
    request.body = engine::JsonBody{std::move(body)};
    auto sent = engine::call_service_json(host, *context.account, std::move(request));
    // A reply that got no answer may have gone out: never sent twice.
    if (!sent) return registry::StepFailed{engine::send_error_from_api(std::move(sent.error()))};
  } else {
    if (!mailbox.send_raw) return registry::StepFailed{registry::not_retryable("Sending isn't ready yet.")};
    auto sent = mailbox.send_raw(context, *whole, core::json_text_member(email, "threadId"));
    if (!sent) return registry::StepFailed{sent.error()};
  }
  // Recorded after the send succeeded, so a failed send doesn't block the person. The address
  // comes from the email, not from reply.to: if approval redirected the reply to someone else, the
  // cooldown still falls on whoever wrote. It must run before the email is moved into the output
  // below.
  record_auto_reply(history, host, auto_reply_sender(email), static_cast<std::uint64_t>(context.now_ms),
                    reading.cooldown_ms);
  return registry::StepOutput{
      with_auto_reply(std::move(email), Json{{"from", reply.from},
                                             {"sent", true},
                                             {"subject", reply.subject},
                                             {"to", reply.to}}),
      std::nullopt};
}

}  // namespace talvick::pipelines::auto_reply
