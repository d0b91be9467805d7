// Small readers the request roads share: header names compared without regard to ASCII case,
// answer headers kept only as visible text, whole numbers of headers and JSON members, and the
// plain failure of a step's request.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "pipelines/engine/account_port.h"

namespace talvick::pipelines::auth {

[[nodiscard]] inline bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Visible ASCII and tabs only.
[[nodiscard]] inline bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

// The header's first value when it is visible text.
[[nodiscard]] inline std::optional<std::string> visible_header(const core::HttpResponse& answer,
                                                               std::string_view name) {
  auto value = answer.header(name);
  if (!value || !is_visible_text(*value)) return std::nullopt;
  return std::string(*value);
}

// An optional "+" and decimal digits, fitting in 64 bits.
[[nodiscard]] inline std::optional<std::uint64_t> whole_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A non-negative whole-number member of an object.
[[nodiscard]] inline std::optional<std::uint64_t> whole_member(const core::Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

[[nodiscard]] inline std::unexpected<engine::ApiError> request_failed(std::string message,
                                                                     std::uint16_t status = 0) {
  return std::unexpected(engine::ApiError::plain(std::move(message), status));
}

}  // namespace talvick::pipelines::auth
