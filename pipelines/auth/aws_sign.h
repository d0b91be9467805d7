// Requests to AWS: the service addresses Talvick reads, Signature Version 4 (the HMAC-SHA256
// key chain over the canonical request), sending over the accounts HTTP client, and reading
// AWS's answers, XML or JSON, into one JSON value and failed ones into an `AwsError`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "core/http.h"
#include "core/json.h"

namespace talvick::pipelines::auth {

using AwsPairs = std::vector<std::pair<std::string, std::string>>;

// A failed AWS call: the error code (namespace and suffix removed, may be empty), the sentence
// for people, and the answer's status (0 when no answer came or the program made the error).
struct AwsError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
  friend bool operator==(const AwsError&, const AwsError&) = default;
};
[[nodiscard]] AwsError plain_aws_error(std::string message);
template <typename T>
using AwsResult = std::expected<T, AwsError>;

// The keys a request is signed with; role keys carry AWS's session token.
struct AwsKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// Role keys of an IAM Identity Center account with their expiry (0: AWS gave none).
struct CachedRoleKeys {
  AwsKeys keys;
  std::uint64_t expires_at_ms = 0;
};

// A service address Talvick signs for: slices of the address.
struct AwsEndpoint {
  std::string host;           // prefix "." region ".amazonaws.com"
  std::string signing_name;   // the service of the credential scope
  std::string service_label;  // the prefix of the service's IAM permission names
  std::string region;
  std::string path;  // from the first "/" after the host, query included; "/" when none
  friend bool operator==(const AwsEndpoint&, const AwsEndpoint&) = default;
};

// "eu-central-1", "us-gov-west-1": two letters, letter parts, one or two digits; at most 25 bytes.
[[nodiscard]] bool is_aws_region(std::string_view text);
// Only https addresses of the eight services, in a valid region, without "#" or "..".
[[nodiscard]] std::optional<AwsEndpoint> aws_endpoint_host(std::string_view address);

// The caller's headers that may be signed: names lower-cased; "host", "authorization",
// "x-amz-security-token" and names beginning with "x-amz-date" left out (the signer sets them).
[[nodiscard]] AwsPairs aws_signable_headers(const AwsPairs& headers);
// RFC 3986 encoding of everything outside the unreserved set; "/" kept when asked.
[[nodiscard]] std::string aws_uri_encode(std::string_view bytes, bool keep_slash);
// "name=value" pairs, each side encoded, joined by "&" in the given order.
[[nodiscard]] std::string aws_form_text(const AwsPairs& pairs);

// What is signed and sent.
struct AwsSigningRequest {
  std::optional<std::string> address_prefix;  // replaces "https://" in front of the host
  std::string method = "GET";
  std::string query;  // already encoded (aws_form_text), in the request's own order
  AwsPairs headers;   // lower-case names
  std::string body;
  std::uint64_t now_ms = 0;
  AwsKeys keys;
  AwsEndpoint endpoint;
};

// The signature's pieces and the headers that go out after the caller's.
struct AwsSignature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
  AwsPairs added_headers;  // x-amz-date, x-amz-security-token (with a session token), authorization
};
[[nodiscard]] AwsSignature sigv4_sign(const AwsSigningRequest& request);
// The HMAC-SHA256 chain "AWS4"+secret → date (YYYYMMDD) → region → service → "aws4_request":
// the 32 raw bytes that key the signature.
[[nodiscard]] std::string aws_signing_key(std::string_view secret_access_key, std::string_view date,
                                          std::string_view region, std::string_view signing_name);
// The pieces of the canonical request, for tests.
[[nodiscard]] std::string aws_time_text(std::uint64_t now_ms);
[[nodiscard]] std::string aws_canonical_path(std::string_view path);
[[nodiscard]] std::string aws_canonical_query(std::string_view query);

// A 2xx answer: its status and body (null when empty or unreadable).
struct AwsAnswer {
  std::uint16_t status = 0;
  core::Json body;
};
// Signs once, sends over https within 60 s and reads the answer. A throttled answer comes back
// with status 429 and the wait AWS named in its message.
[[nodiscard]] core::asio::awaitable<AwsResult<AwsAnswer>> sigv4_sign_and_send(
    core::HttpClient& http, AwsSigningRequest request);

// An XML document as JSON: elements with children become objects, the others their trimmed
// text; repeated elements become lists. Null for anything that doesn't read, or that nests
// deeper than 64 elements.
[[nodiscard]] core::Json aws_xml_to_json(std::string_view text);
// The answer body: XML when it begins with "<" after white space, else JSON; null otherwise.
[[nodiscard]] core::Json aws_answer_body(std::string_view bytes);

// The error of a failed answer, from the XML error documents, the JSON forms or the
// "x-amzn-errortype" header; "AWS answered HTTP {}" when nothing says more.
[[nodiscard]] AwsError aws_error_from_body(std::uint16_t status,
                                           std::optional<std::string_view> error_type,
                                           const core::Json& body);
[[nodiscard]] bool is_aws_access_denied(const AwsError& error);
[[nodiscard]] bool is_aws_auth_failure(std::string_view code);
[[nodiscard]] bool is_aws_throttling(const AwsError& error);

// An unsigned JSON call to IAM Identity Center (30 s): the JSON answer, or the AWS error.
[[nodiscard]] core::asio::awaitable<AwsResult<core::Json>> aws_json_send(core::HttpClient& http,
                                                                         core::HttpRequest request);

}  // namespace talvick::pipelines::auth
