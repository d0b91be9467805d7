// The "HTTP request" step: the request built from its templated settings (method, address,
// query, headers, body, credential), the approval card of a changing method and the request as
// the user approved it, and the step's answer item. The request builder and the answer item are
// also what "Find fields" uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::web {

using core::Json;
using registry::StepContext;
using registry::StepOutcome;

inline constexpr std::uint64_t kHttpAnswerLimit = 10'485'760;
inline constexpr std::uint64_t kHttpTimeLimitMs = 30'000;
inline constexpr std::size_t kCardBodyChars = 4000;
inline constexpr std::string_view kSecretShown = "\u2022\u2022\u2022";
inline constexpr std::string_view kMayHaveArrivedText =
    " It may have reached the site, so it wasn't sent again.";

// The member as a text when it is one; the empty text otherwise.
[[nodiscard]] std::string json_str_member(const Json& value, std::string_view key);
// name=value (or Name: value) lines: trimmed, empty lines and lines that begin with "#" or lack
// the separator skipped, pairs with an empty name skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_pair_lines(
    std::string_view text, char separator);
// Placeholders filled as JSON: a text as its JSON string form without the quotes, null as
// "null", any other value as compact JSON, an unresolved one as nothing.
[[nodiscard]] std::string fill_json_template(std::string_view text, const Json& item);
[[nodiscard]] std::optional<engine::WebBody> body_for_method(std::optional<engine::WebBody> body,
                                                             std::string_view method);
// Authorization, Proxy-Authorization, Cookie, and any name holding "key", "token" or "secret".
[[nodiscard]] bool is_secret_header(std::string_view name);
[[nodiscard]] std::string answer_media_type(const engine::Pairs& headers);

// The step's request, or the failure's sentence (no wait, not retryable).
[[nodiscard]] std::expected<engine::WebRequest, registry::StepError> build_http_request(
    const Json& settings, const Json& input);
// The step's item: status, ok, url, five headers, the body (JSON, text or a size note), truncated.
[[nodiscard]] Json http_answer_item(const engine::WebAnswer& answer);

// What the approval card shows of a changing request: secret header, query and form values as
// "•••", the body cut to 4,000 characters.
[[nodiscard]] Json http_approval_data(const engine::WebRequest& request);
// The address with the values of secret-named query pairs shown as "•••".
[[nodiscard]] std::string masked_address(std::string_view url);
// The request as the user approved the card's data, checked again as the builder checks it; the
// problems (phrases) when it can't be sent.
[[nodiscard]] std::expected<engine::WebRequest, std::vector<std::string>> approved_http_request(
    const engine::WebRequest& built, const Json& edited);
// Every secret value the request carries: secret headers and secret-named query and form pairs,
// in each form the run history may hold it.
[[nodiscard]] std::vector<std::string> secret_request_texts(const engine::WebRequest& request);
// Adds every secret the request sends to the run's hidden texts: those of
// `secret_request_texts` and the saved credential's key in each form it goes out in.
void hide_sent_secrets(const StepContext& context, const engine::WebRequest& request);

[[nodiscard]] std::vector<std::string> http_request_check(const Json& settings);
[[nodiscard]] StepOutcome http_request_run(const StepContext& context, const Json& settings,
                                           const Json& input);

}  // namespace talvick::pipelines::nodes::web
