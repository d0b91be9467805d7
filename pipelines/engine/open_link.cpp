// The links a feed entry or an approval card may open. The address is read as a browser reads it
// (the WHATWG URL parser, for the schemes that are ever let through: "https" and "tg", and for a
// feed entry's own link "http" and "https") and
// handed on in the parser's normal form, so what the user opens is what was checked.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/url.h"
#include "pipelines/engine/open_link.h"

namespace talvick::pipelines::engine {
namespace {

constexpr std::size_t kMostLinkChars = 2000;

// Unicode white space and the C0 and C1 controls (U+0085 and U+00A0 among them).
bool is_space_or_control(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters of valid UTF-8, or none when a white-space or control character is among them.
std::optional<std::size_t> plain_chars(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (is_space_or_control(c)) return std::nullopt;
    i += len;
    ++chars;
  }
  return chars;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A web address with a host and without user name or password.
std::optional<std::string> web_link(const core::Url& url) {
  if (!url.host || !url.username.empty() || !url.password.empty()) return std::nullopt;
  return url.text();
}

// A Telegram user name: 5 to 32 ASCII letters, digits and underscores.
bool is_telegram_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; });
}

// tg://resolve?domain=<user name> and nothing else.
std::optional<std::string> telegram_link(const core::Url& url) {
  if (url.host != "resolve" || url.port || !url.username.empty() || !url.password.empty())
    return std::nullopt;
  // No path, no fragment, and a query.
  if (!url.path.empty() || url.fragment || !url.query) return std::nullopt;
  const std::string& query = *url.query;
  core::FormPairs pairs = core::form_urldecode(query);
  if (pairs.size() != 1) return std::nullopt;
  if (pairs[0].first != "domain" || !is_telegram_name(pairs[0].second)) return std::nullopt;
  std::string_view bare = query;
  while (bare.starts_with("domain=")) bare.remove_prefix(7);
  if (!is_telegram_name(bare)) return std::nullopt;
  return "tg://resolve?" + query;
}

std::optional<core::Url> plain_url(std::string_view text) {
  if (text.empty() || !core::is_valid_utf8(text)) return std::nullopt;
  auto chars = plain_chars(text);
  if (!chars || *chars > kMostLinkChars) return std::nullopt;
  auto url = core::parse_url(text);
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace

std::optional<std::string> safe_open_link(std::string_view text) {
  auto url = plain_url(text);
  if (!url) return std::nullopt;
  std::optional<std::string> link;
  if (url->scheme == "https") {
    link = web_link(*url);
  } else if (url->scheme == "tg") {
    link = telegram_link(*url);
  }
  // The normal form is ASCII: its bytes are its characters.
  if (!link || link->size() > kMostLinkChars) return std::nullopt;
  return link;
}

std::optional<std::string> safe_web_link(std::string_view text) {
  auto url = plain_url(text);
  if (!url || (url->scheme != "https" && url->scheme != "http")) return std::nullopt;
  auto link = web_link(*url);
  if (!link || link->size() > kMostLinkChars) return std::nullopt;
  return link;
}

}  // namespace talvick::pipelines::engine
