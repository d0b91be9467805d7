// Web pages as readable text, and the shared readings of a web answer: a site's browser check,
// its Retry-After pause and the sentence for a status that isn't 2xx.
#pragma once

#include <gumbo.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "pipelines/engine/web_port.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::web {

using engine::WebAnswer;
using engine::WebError;
using engine::WebRequest;
using engine::WebResult;
using FetchFunction = std::function<WebResult(WebRequest)>;

// The cache validators a trigger kept from its last answer.
struct Validators {
  std::string etag;
  std::string last_modified;
  friend bool operator==(const Validators&, const Validators&) = default;
};

struct NotModified {};
struct PageFetched {
  std::string text;
  WebAnswer answer;
};
using PageFetch = std::variant<NotModified, registry::StepError, PageFetched>;

// At most `max_chars` characters, followed by "…" when the text was longer.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t max_chars);
// The first 8 bytes of the SHA-256 of the trimmed text as 16 hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view text);

// Appends the readable text of the element's children (blocks on lines of their own; script,
// style and the like left out).
void readable_text(const GumboNode* element, std::string& out);
[[nodiscard]] std::string normalize_text_lines(std::string_view text);
// The readable text of a fragment of HTML (of its first 512 KiB).
[[nodiscard]] std::string html_fragment_text(std::string_view text);

[[nodiscard]] bool is_bot_challenge(const WebAnswer& answer);
[[nodiscard]] std::optional<std::uint64_t> retry_after_ms(const WebAnswer& answer,
                                                          std::uint64_t now_ms);
struct StatusError {
  std::string message;
  std::optional<std::uint64_t> pause_ms;
};
[[nodiscard]] StatusError web_status_error(const WebAnswer& answer, std::uint64_t now_ms);

// The text of the page's elements that the selector picks (the body when the selector is
// empty), or the plain failure.
[[nodiscard]] std::expected<std::string, registry::StepError> page_text(std::string_view html,
                                                                        std::string_view selector);

[[nodiscard]] PageFetch fetch_page_text(const core::Json& settings, const Validators& validators,
                                        std::uint64_t now_ms, const FetchFunction& fetch);

[[nodiscard]] core::Json page_change_item(const core::Json& settings, std::string_view previous,
                                          std::string_view current, std::uint64_t checked_at_ms);

// Shared by the page and feed fetches.
[[nodiscard]] registry::StepError plain_step_error(std::string message, bool retryable = false);
[[nodiscard]] registry::StepError web_error_step(const WebError& error);
[[nodiscard]] std::string json_text_setting(const core::Json& settings, std::string_view name);
void add_validator_headers(engine::Pairs& headers, const Validators& validators);

// The conditional GET of the page and feed triggers: the address setting checked, robots.txt
// honoured, 5 MiB at most. An answer outside 2xx (but 304) becomes the step's failure.
[[nodiscard]] std::variant<NotModified, registry::StepError, WebAnswer> trigger_get(
    const core::Json& settings, const Validators& validators, std::uint64_t now_ms,
    const FetchFunction& fetch, std::string_view accept);

}  // namespace talvick::pipelines::web
