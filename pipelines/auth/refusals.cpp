/*
 * Turns the error answers of outside services into sentences for the user, or into facts to act
 * on: an HTTP-like status, a wait in milliseconds, or whether a known cause applies. The functions
 * keep no state and work from their arguments, except that is_gmail_api_disabled also reads the
 * configured Gmail endpoint. In the message functions the first matching test wins, so a specific
 * cause has to stand above the fallback that quotes the service. JSON values are checked for their
 * type before they are read, so an oddly shaped body gives an empty result or a plainer sentence.
 */
#include "pipelines/auth/refusals.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/endpoints.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"

namespace talvick::pipelines::auth {

namespace {

// `present` tells a missing value from one that is there but is no string; both return nullopt.
// For "/error/message", {"error":{"message":7}} sets it to true and {"error":"x"} leaves it false.
// service_error_text stops at the first case and looks further in the second.
std::optional<std::string> text_at(const core::Json& body, const char* pointer, bool& present) {
  present = false;
  if (body.is_null()) return std::nullopt;
  try {
    const core::Json::json_pointer p(pointer);
    if (!body.contains(p)) return std::nullopt;
    present = true;
    const auto& value = body.at(p);
    if (value.is_string()) return value.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Changes ASCII letters only and ignores the locale; the bytes of multi-byte UTF-8 characters lie
// outside A to Z and pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::uint64_t ms_of_seconds(double seconds) {
  // Written as a negated comparison so that NaN, which fails every comparison, gives 0 just as
  // zero and negative waits do.
  if (!(seconds > 0)) return 0;
  // Rounds up so the wait is not shorter than the one asked for: 0.0625 s is 62.5 ms and becomes
  // 63.
  const double ms = std::ceil(seconds * 1000.0);
  // Converting a double that doesn't fit the integer type is undefined behaviour, so large values
  // and infinity are capped first. The maximum itself rounds up to 2^64 as a double, which is why
  // the test is >= and not >.
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

// The codes that mean the token itself is no good. Account removal relies on this list too:
// slack_auth_revoke counts a token refused with one of them as revoked, so a code added here also
// lets a removal go through.
bool is_slack_auth_error(std::string_view code) {
  return code == "not_authed" || code == "invalid_auth" || code == "token_revoked" ||
         code == "token_expired" || code == "account_inactive";
}

// Slack names its refusals by a code in the JSON body, often under HTTP 200, so the status is
// derived from the code: "invalid_auth" gives 401, "not_in_channel" 403, and a code found in none
// of the lists 400.
std::uint16_t slack_error_status(std::string_view code) {
  if (is_slack_auth_error(code)) return 401;
  for (std::string_view c : {"is_archived", "restricted_action", "missing_scope", "no_permission",
                             "not_allowed_token_type", "not_in_channel", "cant_invite_self"})
    if (code == c) return 403;
  for (std::string_view c : {"channel_not_found", "message_not_found", "no_item_specified",
                             "user_not_found", "file_not_found", "thread_not_found"})
    if (code == c) return 404;
  if (code == "ratelimited") return 429;
  for (std::string_view c : {"fatal_error", "internal_error", "service_unavailable", "request_timeout"})
    if (code == c) return 503;
  return 400;
}

std::string slack_error_message(std::string_view code, const core::Json& body,
                                std::string_view display_name, bool as_user) {
  const std::string actor = as_user ? "you" : "the Talvick app";
  if (code == "no_text") return "There's nothing to post.";
  if (code == "too_long") return "That status is over Slack's 100 characters.";
  if (code == "is_archived") return "That channel is archived.";
  if (code == "invalid_name") return "Slack doesn't know that emoji name.";
  if (code == "msg_too_long") return "That message is too long for Slack.";
  if (code == "missing_scope") {
    // Slack may name the lacking scope in "needed". With "chat:write" the sentence reads "hasn't
    // allowed this (chat:write)"; when the member is absent, empty or no string, the brackets are
    // left out altogether.
    std::string needed;
    if (body.is_object()) {
      auto it = body.find("needed");
      if (it != body.end() && it->is_string() && !it->get<std::string>().empty())
        needed = " (" + it->get<std::string>() + ")";
    }
    return "Your Slack app hasn't allowed this" + needed + ". Click \"Allow in Slack\" on the pipeline.";
  }
  if (code == "not_in_channel")
    return "The Talvick app isn't in that channel. In Slack, type /invite @talvick there.";
  if (code == "user_not_found" || code == "users_not_found") return "Slack can't find that person.";
  if (code == "already_reacted") return "That reaction is already there.";
  if (code == "thread_not_found" || code == "message_not_found") return "Slack can't find that message.";
  if (code == "channel_not_found") return "Slack can't find that channel, or " + actor + " can't see it.";
  if (code == "profile_set_failed") return "Slack wouldn't change the status.";
  if (is_slack_auth_error(code))
    return fmt::format("Slack didn't accept {}'s tokens. Paste new ones in Pipelines → Accounts.",
                       display_name);
  return "Slack said: " + std::string(code);
}

std::optional<std::string> service_error_text(const core::Json& body, std::string_view raw) {
  bool present = false;
  // Tries the nested shapes first, since a body whose "error" is an object would otherwise reach
  // the loop below and end there without a text. A message that is present but no string ends the
  // search with nullopt.
  auto first = text_at(body, "/error/message", present);
  if (present) return first;
  auto second = text_at(body, "/errors/0/message", present);
  if (present) return second;
  if (body.is_object()) {
    // The first of the two members that exists decides, even when it is no string:
    // {"message":5,"error":"x"} gives nullopt, not "x".
    for (const char* member : {"message", "error"}) {
      auto it = body.find(member);
      if (it == body.end()) continue;
      if (it->is_string()) return it->get<std::string>();
      return std::nullopt;
    }
    return std::nullopt;
  }
  // A body that was no JSON is passed on only if it looks like a short sentence: non-empty after
  // trimming, at most 300 bytes, and not starting with '<' as an HTML page does.
  if (body.is_null()) {
    std::string text(core::trim(core::valid_utf8(raw)));
    if (!text.empty() && text.size() <= 300 && text[0] != '<') return text;
  }
  return std::nullopt;
}

// Items that are no objects or have no string "reason" are skipped, so positions in the result
// needn't match those in the body. A missing or oddly shaped error gives an empty list, which
// callers can search without a check.
std::vector<std::string> google_error_reasons(const core::Json& body, std::string_view member) {
  std::vector<std::string> reasons;
  if (!body.is_object()) return reasons;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return reasons;
  auto list = error->find(member);
  if (list == error->end() || !list->is_array()) return reasons;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto reason = item.find("reason");
    if (reason != item.end() && reason->is_string()) reasons.push_back(reason->get<std::string>());
  }
  return reasons;
}

bool is_gmail_api_disabled(const core::Json& body, std::string_view address) {
  // Google may state this cause in either of two lists, with a different word in each, so both are
  // read and one match is enough.
  const auto details = google_error_reasons(body, "details");
  const auto errors = google_error_reasons(body, "errors");
  const bool off = std::find(details.begin(), details.end(), "SERVICE_DISABLED") != details.end() ||
                   std::find(errors.begin(), errors.end(), "accessNotConfigured") != errors.end();
  if (!off) return false;
  auto url = core::parse_url(address);
  if (!url) return false;
  auto gmail = core::parse_url(core::endpoints()->gmail_api);
  // The reason alone doesn't say which API is off, so the request's address must be Gmail's as
  // well: either its host is that of the configured endpoint, or its path starts with "/gmail/".
  // An address that can't be parsed counts as no.
  if (url->host && gmail && url->host == gmail->host) return true;
  return url->path.starts_with("/gmail/");
}

bool is_meta_rate_limit_code(std::int64_t code) {
  for (std::int64_t c : {4, 17, 32, 613, 80002, 130429, 131056})
    if (code == c) return true;
  return false;
}

std::string telegram_refusal_message(std::uint16_t status, std::string_view description) {
  // Matching runs on a lowercased copy, so the parts passed to `has` must be lowercase to match;
  // the fallback quotes the description as it came.
  const std::string d = core::to_lower(description);
  const auto has = [&](std::string_view part) { return d.find(part) != std::string::npos; };
  if (status == 401 || has("unauthorized"))
    return "Telegram didn't accept the bot's token (it was changed or revoked in @BotFather). "
           "Paste the new one in Pipelines → Accounts.";
  if (has("chat not found"))
    return "Telegram can't find that chat. Bots can't write first: the person must open the bot "
           "and press Start (or add it to the group).";
  if (has("bot was blocked")) return "That person blocked the bot in Telegram.";
  if (has("not enough rights") || has("have no rights"))
    return "The bot isn't allowed to post there. Make it an admin of the channel, or allow it to "
           "send messages.";
  if (has("message is too long")) return "That message is too long for Telegram.";
  if (has("message text is empty")) return "There's nothing to send.";
  if (has("terminated by other getupdates") || status == 409)
    return "Another program (or another Talvick) is reading this bot's messages. Only one can at "
           "a time: stop the other one, or make a separate bot for it.";
  if (has("webhook is active"))
    return "This bot sends its messages to a webhook (another program set one up), so Talvick "
           "can't read them. Remove the webhook, or make a new bot for Talvick.";
  if (status == 429) return "Telegram asked Talvick to slow down";
  if (!description.empty()) return "Telegram said: " + std::string(description);
  return fmt::format("Telegram answered HTTP {}", status);
}

std::string discord_refusal_message(std::uint16_t status, std::uint64_t code, std::string_view text) {
  // Discord's own code is looked at before the HTTP status because it is more exact; codes not
  // listed here fall through to the status checks below.
  switch (code) {
    case 10003: return "Discord can't find that channel.";
    case 10008: return "Discord can't find that message.";
    case 10015:
      return "That webhook was deleted in Discord. Make a new one and paste its URL in Pipelines → "
             "Accounts.";
    case 50001: return "The bot can't see that channel. Add it to the server, and let it view the channel.";
    case 50007:
      return "Discord won't let the bot message you. You need to share a server with it, and allow "
             "direct messages from that server's members.";
    case 50013: return "The bot isn't allowed to do that in this channel (check its role's permissions).";
    case 50035: return "Discord refused the message: " + std::string(text);
    default: break;
  }
  if (status == 401 || code == 40001)
    return "Discord didn't accept the bot's token (it was reset). Paste the new one in Pipelines → "
           "Accounts.";
  if (status == 429) return "Discord asked Talvick to slow down";
  if (!text.empty()) return "Discord said: " + std::string(text);
  return fmt::format("Discord answered HTTP {}", status);
}

std::optional<std::uint64_t> discord_retry_after_ms(const core::Json& body,
                                                    const std::optional<std::string>& header) {
  if (body.is_object()) {
    auto it = body.find("retry_after");
    // A number in the body wins over the header. The value is in seconds and may have a fraction:
    // 1.5 becomes 1500 ms.
    if (it != body.end() && it->is_number()) return ms_of_seconds(it->get<double>());
  }
  if (header) {
    const std::string text(core::trim(*header));
    if (!text.empty()) {
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      // The whole header must be one finite number. "2" gives 2000 ms, while "2x" or an HTTP date
      // stops strtod early and gives nullopt, so no wait is made up from the leading digits.
      if (end && *end == '\0' && std::isfinite(seconds)) return ms_of_seconds(seconds);
    }
  }
  return std::nullopt;
}

bool is_jira_scope_mismatch(const core::Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("message");
  return it != body.end() && it->is_string() &&
         lower(it->get<std::string>()).find("scope does not match") != std::string::npos;
}

std::string jira_error_message(const std::optional<std::string>& login_reason) {
  // Unlike the scope check above, this search is case-sensitive. Without a login reason the
  // general sentence about the token is used.
  if (login_reason && login_reason->find("AUTHENTICATION_DENIED") != std::string::npos)
    return "Jira wants you to sign in in your browser once (after several failed tries it asks for "
           "a CAPTCHA), then paste the token again.";
  return "Jira no longer accepts this email and API token (the token expired, was revoked, or the "
         "email doesn't match). Make a new token and paste it.";
}

}  // namespace talvick::pipelines::auth
