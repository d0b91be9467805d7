// The accounts port: a step's call to a connected service through its account (the request,
// the answer and the failure), the account as the engine's look-ups give it, and the accounts
// service that the accounts subsystem implements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/engine/port_basics.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::engine {

struct NoBody {
  friend bool operator==(const NoBody&, const NoBody&) = default;
};
struct JsonBody {
  Json value;
  friend bool operator==(const JsonBody&, const JsonBody&) = default;
};
struct BytesBody {
  std::string bytes;
  friend bool operator==(const BytesBody&, const BytesBody&) = default;
};
struct FormBody {
  Pairs pairs;
  friend bool operator==(const FormBody&, const FormBody&) = default;
};
struct MultipartPart {
  std::string name;
  std::string bytes;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  friend bool operator==(const MultipartPart&, const MultipartPart&) = default;
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
  friend bool operator==(const MultipartBody&, const MultipartBody&) = default;
};
using RequestBody = std::variant<NoBody, JsonBody, BytesBody, FormBody, MultipartBody>;

// One call to a connected service, built by a step. The accounts service adds the sign-in and
// checks the address against the provider's API addresses; steps never reach the network.
struct ApiRequest {
  std::string path;  // relative to the provider's API base, or a full https address under it
  Pairs query;
  Pairs headers;
  RequestBody body;
  std::string method = "GET";
  bool as_user = false;  // Slack only: send with the user's token
  // The longest answer this request takes (never more than the accounts service's own cap): the
  // transfer stops past it and the request fails with status 413. Such a download's answer keeps
  // its bytes as text even when they read as JSON.
  std::optional<std::uint64_t> size_cap;
  // A download's open file (the caller's descriptor, kept open): a successful answer's body is
  // written there as it arrives, under `size_cap`, and the answer's body stays empty; an error's
  // body is kept in the answer as usual. -1: the body is kept in the answer.
  int sink = -1;
  // A successful answer's body is handed over as its text, unread (the caller reads it in its
  // own way); refusals are read and judged as usual.
  bool answer_as_text = false;
  // A POST that only reads (a GraphQL query): it goes out as any request with a body does,
  // headers and body in one write, and may be sent again on libcurl's retry, unlike a POST that
  // changes something, which reaches the service once.
  bool reads_only = false;
  friend bool operator==(const ApiRequest&, const ApiRequest&) = default;
};

struct ApiResponse {
  Pairs headers;
  std::optional<std::string> text;  // the raw body, when it is not empty and not JSON
  Json body;
  std::uint16_t status = 0;         // the HTTP status of the answer
  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

enum class ApiErrorKind : std::uint8_t {
  Plain = 0,
  Wait = 1,  // the service asked to wait `wait_ms` before the next try
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Plain;
  std::uint64_t wait_ms = 0;
  std::string message;
  Json body;                 // the service's error body, null when there was none
  std::uint16_t status = 0;  // 0 when no answer came
  // The request went out before the failure (no answer came in time): it may have arrived.
  bool may_have_arrived = false;

  [[nodiscard]] static ApiError plain(std::string message, std::uint16_t status = 0) {
    ApiError e;
    e.message = std::move(message);
    e.status = status;
    return e;
  }
  friend bool operator==(const ApiError&, const ApiError&) = default;
};
using ApiResult = std::expected<ApiResponse, ApiError>;

// One connected account as the engine's look-ups give it.
struct AccountSummary {
  std::string id;
  std::string email;
  std::vector<std::string> scopes;
  std::string sign_in_key;  // accounts with the same non-empty key share one sign-in
  bool own_client = false;  // signed in with the user's own OAuth client
  bool earlier_client = false;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// The accounts service: sends a step's request with the account's sign-in, and marks accounts
// with their client state (own client, earlier client, sign-in key).
class AccountsService {
 public:
  virtual ~AccountsService() = default;
  [[nodiscard]] virtual core::asio::awaitable<ApiResult> send_request(std::string account_id,
                                                                      ApiRequest request) = 0;
  [[nodiscard]] virtual core::Result<std::vector<AccountSummary>> annotate(
      core::Database& db, std::vector<store::AccountRow> accounts) = 0;
};

}  // namespace talvick::pipelines::engine
