/*
 * Sends one request for an AWS account and turns a refusal into an ApiError. Address, headers,
 * body and query are settled once; the loop then fetches keys, signs and sends, and runs a second
 * time only when an IAM Identity Center account's role keys have expired. What is left after the
 * loop is a failure, and it is sorted from the most specific cause to AWS's own message. One of
 * these branches has a lasting effect: an access key that STS refuses too is dropped from its
 * account.
 */
#include "pipelines/auth/aws_requests.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "core/text.h"
#include "pipelines/auth/answer_reading.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;
using engine::ApiError;
using engine::ApiErrorKind;
using engine::ApiResponse;
using engine::ApiResult;

namespace {

// Every throttled answer gets this fixed wait, also when it carries a Retry-After of its own.
constexpr std::uint64_t kThrottledWaitMs = 30'000;


// Matches the lower-case name only; it is given the list that aws_signable_headers returned.
bool has_content_type(const AwsPairs& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& h) { return h.first == "content-type"; });
}

// Any of the three codes is enough on its own; the message text catches an expiry reported under
// another code.
bool is_expired_role_keys(const AwsError& error) {
  return error.code == "ExpiredToken" || error.code == "ExpiredTokenException" ||
         error.code == "RequestExpired" ||
         error.message.find("security token included in the request is expired") != std::string::npos;
}

// "{service}:{operation}" of a refused call, or the service alone.
std::string operation_label(const AwsEndpoint& endpoint, const AwsPairs& headers, std::string_view body) {
  // Three places are tried in turn: the x-amz-target header, an Action field in a form body, and
  // the Lambda path. The target "Logs_20140328.FilterLogEvents" gives "FilterLogEvents", and with
  // the service "logs:FilterLogEvents", the form a policy uses.
  std::string operation;
  for (const auto& [name, value] : headers) {
    if (!ascii_iequal(name, "x-amz-target")) continue;
    const auto dot = value.rfind('.');
    operation = dot == std::string::npos ? value : value.substr(dot + 1);
    break;
  }
  if (operation.empty()) {
    std::size_t at = 0;
    // Walks the pieces between '&'. In "Version=2011-06-15&Action=GetCallerIdentity" the second
    // piece matches, and the 7 characters of "Action=" are cut off. `at` may equal the size (an
    // empty body or a closing '&'), where substr still gives an empty piece.
    while (at <= body.size()) {
      const auto amp = body.find('&', at);
      const std::string_view piece = body.substr(at, amp == std::string_view::npos ? body.npos : amp - at);
      if (piece.starts_with("Action=")) {
        operation = std::string(piece.substr(7));
        break;
      }
      if (amp == std::string_view::npos) break;
      at = amp + 1;
    }
  }
  if (operation.empty() && endpoint.path.find("/functions") != std::string::npos) operation = "ListFunctions";
  return operation.empty() ? endpoint.service_label : endpoint.service_label + ":" + operation;
}

}  // namespace

asio::awaitable<ApiResult> send_aws_request(std::shared_ptr<AccountsContext> accounts, Account account,
                                            engine::ApiRequest request, std::uint64_t now_ms) {
  // 1. and 2. The provider and the address.
  auto provider = accounts->providers ? accounts->providers("aws") : nullptr;
  if (!provider) co_return request_failed("Unknown provider aws.");
  // Checked before the keys are fetched, so nothing is signed for an address that isn't on the
  // list.
  auto endpoint = aws_endpoint_host(request.path);
  if (!endpoint) co_return request_failed(request.path + " isn't an AWS address Talvick reads.");
  if (!accounts->http) co_return request_failed("Couldn't reach AWS: no HTTP client");

  // 3. and 4. Headers and body.
  AwsPairs headers = aws_signable_headers(request.headers);
  // The signature covers the body, so its text is made once and both rounds sign and send the same
  // bytes. A request without a body keeps it empty.
  std::string body;
  if (auto* json = std::get_if<engine::JsonBody>(&request.body)) {
    body = core::to_json_text(json->value);
    // Only a default: a type the step set itself, such as application/x-amz-json-1.1, has to
    // survive.
    if (!has_content_type(headers)) headers.emplace_back("content-type", "application/json");
  } else if (auto* bytes = std::get_if<engine::BytesBody>(&request.body)) {
    body = bytes->bytes;
  } else if (auto* form = std::get_if<engine::FormBody>(&request.body)) {
    body = aws_form_text(form->pairs);
    if (!has_content_type(headers))
      headers.emplace_back("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  } else if (std::holds_alternative<engine::MultipartBody>(request.body)) {
    co_return request_failed("AWS calls don't send files.");
  }
  // 5. The query.
  const std::string query = aws_form_text(request.query);

  AwsError error;
  std::optional<AwsKeys> sent_keys;
  // Two rounds at most. `repeated` is also the fresh_role_keys argument, so the second round skips
  // the cache.
  for (bool repeated = false;; repeated = true) {
    // 6. The keys.
    auto keys = co_await aws_account_credentials(accounts, account, now_ms, repeated, false);
    if (!keys) co_return request_failed(keys.error().message, keys.error().status);
    // 7. Sign and send.
    AwsSigningRequest signing;
    signing.address_prefix = provider->base_override;
    signing.method = request.method;
    signing.query = query;
    signing.headers = headers;
    signing.body = body;
    signing.now_ms = now_ms;
    // Copied before the keys are moved into the signing request; the STS check below needs the
    // same pair.
    sent_keys = *keys;
    signing.keys = std::move(*keys);
    signing.endpoint = *endpoint;
    auto answer = co_await sigv4_sign_and_send(*accounts->http, std::move(signing));
    // 8. Success.
    if (answer) {
      ApiResponse response;
      response.body = std::move(answer->body);
      response.status = answer->status;
      co_return response;
    }
    error = std::move(answer.error());
    // 9. Expired role keys of an IAM Identity Center account: fresh ones, once.
    if (!repeated && account.client_id == "aws-sso" && is_expired_role_keys(error)) {
      forget_role_keys(*accounts, account.id);
      continue;
    }
    break;
  }

  // 10. The refusal in words.
  std::uint16_t status = error.status;
  std::string message;
  if (is_aws_access_denied(error)) {
    const std::string who = account.client_id == "aws-sso"
                                ? std::string("the role Talvick signed in with")
                                : "the IAM user " + account.display_name;
    message = fmt::format(
        "AWS didn't allow {} for {}. Add it to its policy (Pipelines → Accounts → AWS shows the "
        "read-only policy Talvick needs).",
        operation_label(*endpoint, headers, body), who);
    // AWS may send this refusal as a 400; callers get 403 either way.
    status = 403;
  } else if (account.client_id == "aws-keys" && is_aws_auth_failure(error.code) &&
             !is_aws_signature_refusal(error.code)) {
    // A signature mismatch may be our signing or the clock, not the key: the key stays. A region
    // that isn't enabled for the account refuses good keys too (InvalidClientTokenId), so the key
    // is dropped only when STS in us-east-1 refuses it as well.
    bool refused_everywhere = endpoint->host == "sts.us-east-1.amazonaws.com";
    std::optional<std::string> checked_failure;
    // Asking again is pointless when the refusal already came from that STS host.
    if (!refused_everywhere && sent_keys) {
      auto identity = co_await sts_caller_identity(accounts, *provider, *sent_keys, now_ms);
      // Only a clear refusal of the key counts. A signature refusal or an outage at STS lands in
      // checked_failure, and the key is kept.
      if (!identity && is_aws_auth_failure(identity.error().code) && !is_aws_signature_refusal(identity.error().code))
        refused_everywhere = true;
      else if (!identity)
        checked_failure = identity.error().message;
    }
    if (refused_everywhere) {
      drop_account_sign_in(*accounts, account, std::string(kAwsKeyRefused), now_ms);
      message = std::string(kAwsKeyRefused);
    } else if (checked_failure) {
      // STS gave no verdict, so the service's refusal is passed on as it came.
      message = error.message;
    } else {
      message = fmt::format("AWS accepts this key, but {} refused it. Is the region enabled for this account?",
                            endpoint->region);
    }
  } else if (error.code == "SignatureDoesNotMatch" ||
             error.message.find("Signature expired") != std::string::npos ||
             (account.client_id == "aws-keys" && is_aws_signature_refusal(error.code))) {
    message = error.message + " (is this computer's clock right?)";
  } else {
    message = error.message;
  }
  ApiError e = ApiError::plain(std::move(message), status);
  // Keeps AWS's code readable for the caller, whatever wording the message got.
  e.body = core::Json{{"code", error.code}};
  // Changes only the kind and the wait; message and status stay as chosen above.
  if (is_aws_throttling(error)) {
    e.kind = ApiErrorKind::Wait;
    e.wait_ms = kThrottledWaitMs;
  }
  co_return std::unexpected(std::move(e));
}

}  // namespace talvick::pipelines::auth
