// A step's request on behalf of an account: the account's credential put where its service wants
// it, the request kept on the provider's own addresses, sent with the accounts service's HTTP
// client, and the answer judged: a success, a refused credential (renewed and tried once more),
// or a failure with a plain sentence, the status and, where the service asks, a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/http.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/account_port.h"

namespace talvick::pipelines::auth {

// Every account request may take this long as a whole.
inline constexpr std::chrono::milliseconds kAccountRequestLimit{120'000};
// Answers longer than this fail.
inline constexpr std::uint64_t kAccountAnswerCap = 64ull << 20;

// The request with `now_ms` the moment the caller handed it over (the "now" of rate-limit
// waits). `request.path` is a full https address under one of the provider's API bases, or a
// path relative to its first base.
[[nodiscard]] core::asio::awaitable<engine::ApiResult> send_account_request(
    std::shared_ptr<AccountsContext> accounts, std::string account_id, engine::ApiRequest request,
    std::uint64_t now_ms);

// A Google Cloud region name such as "us-central1": 2 to 4 "-"-separated parts of a-z and 0-9
// (the first letters only), at most 40 characters, ending in a digit.
[[nodiscard]] bool is_gcp_region(std::string_view text);
// Whether a path segment holds a byte other than a-z, 0-9, "-", ".", "%" and "A" (the "A" lets a
// percent-escaped colon, "%3A", through); an empty segment holds none.
[[nodiscard]] bool segment_has_foreign_chars(std::string_view segment);
// The regional Cloud Run API address of one revision, which a Google account's GET may reach
// although it is on none of the provider's bases.
[[nodiscard]] bool is_cloud_run_revision_path(std::string_view address);

// Docker Hub's short-lived sign-in token for a pasted "user:token" (its pasted-token check
// address, 30 s); a refused pair fails with status 401.
[[nodiscard]] core::asio::awaitable<core::Result<std::string>> dockerhub_sign_in(core::HttpClient& http,
                                                                               const Provider& provider,
                                                                               const std::string& secret);

// The answer headers a step may see (visible text only), in their fixed order.
[[nodiscard]] engine::Pairs kept_answer_headers(const core::HttpResponse& answer);

// Drops the account's stored sign-in and marks the account as needing a new one (unless it
// already does, when its earlier message stays).
void drop_account_sign_in(AccountsContext& accounts, const Account& account, std::string message,
                          std::uint64_t now_ms);

// The multipart body text and its boundary ("talvick-" and 32 hex digits, never inside a part).
struct MultipartText {
  std::string boundary;
  std::string body;
};
[[nodiscard]] MultipartText multipart_text(const std::vector<engine::MultipartPart>& parts);

}  // namespace talvick::pipelines::auth
