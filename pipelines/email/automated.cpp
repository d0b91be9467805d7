#include "pipelines/email/automated.h"

#include <optional>
#include <string_view>

#include "core/text.h"
#include "pipelines/email/text_util.h"

namespace talvick::pipelines::email {
namespace {

// The trimmed value of the first header of the name; none when there is no such header.
std::optional<std::string> first_header(const core::Json& headers, std::string_view name) {
  if (!headers.is_array()) return std::nullopt;
  for (const auto& h : headers) {
    if (!h.is_object()) continue;
    auto n = h.find("name");
    if (n == h.end() || !n->is_string() || !core::iequals_ascii(n->get_ref<const std::string&>(), name))
      continue;
    auto v = h.find("value");
    if (v == h.end() || !v->is_string()) return std::string();
    return std::string(trim_unicode(v->get_ref<const std::string&>()));
  }
  return std::nullopt;
}

std::string lower_value(const core::Json& headers, std::string_view name) {
  return ascii_lower(first_header(headers, name).value_or(""));
}

bool has_value(const core::Json& headers, std::string_view name) {
  return !first_header(headers, name).value_or("").empty();
}

}  // namespace

std::string automated_mail_reason(const core::Json& headers) {
  if (const auto v = lower_value(headers, "Auto-Submitted"); !v.empty() && v != "no")
    return "sent automatically";
  if (const auto v = lower_value(headers, "Precedence");
      v == "bulk" || v == "junk" || v == "list" || v == "auto_reply")
    return "bulk mail";
  if (has_value(headers, "List-Id") || has_value(headers, "List-Unsubscribe"))
    return "a mailing list";
  // Any other List- header marks list mail too (RFC 2369: List-Post, List-Help, …).
  if (headers.is_array()) {
    for (const auto& h : headers) {
      if (!h.is_object()) continue;
      auto n = h.find("name");
      if (n == h.end() || !n->is_string()) continue;
      const auto& name = n->get_ref<const std::string&>();
      if (name.size() > 5 && core::iequals_ascii(std::string_view(name).substr(0, 5), "list-") &&
          has_value(headers, name))
        return "a mailing list";
    }
  }
  {
    const auto v = lower_value(headers, "X-Auto-Response-Suppress");
    std::size_t start = 0;
    while (start <= v.size()) {
      auto end = v.find_first_of(", ", start);
      if (end == std::string::npos) end = v.size();
      const auto piece = trim_unicode(std::string_view(v).substr(start, end - start));
      if (piece == "all" || piece == "autoreply" || piece == "oof")
        return "asks for no automatic replies";
      start = end + 1;
    }
  }
  if (lower_value(headers, "Return-Path") == "<>") return "a delivery report";
  if (has_value(headers, "X-Autoreply") || has_value(headers, "X-Autorespond"))
    return "an automatic reply";
  return {};
}

}  // namespace talvick::pipelines::email
