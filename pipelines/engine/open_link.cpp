// The links a feed entry or an approval card may open. The address is read as a browser reads it
// (the WHATWG URL parser, for the two schemes that are ever let through: "https" and "tg") and
// handed on in the parser's normal form, so what the user opens is what was checked.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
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
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The scheme's length, when the text starts with a scheme and a colon.
std::optional<std::size_t> scheme_length(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Percent-encoding

// The ASCII characters each part encodes besides controls, space and everything past ASCII.
constexpr std::string_view kPathSet = "\"#<>?`{}";
constexpr std::string_view kQuerySet = "\"#<>";
constexpr std::string_view kSpecialQuerySet = "\"#<>'";
constexpr std::string_view kFragmentSet = "\"<>`";

std::string percent_encode(std::string_view text, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7F || set.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<std::uint32_t> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (p < in.size() && is_ascii_digit(at(p))) {
          auto digit = static_cast<std::uint32_t>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// One dotted part of an IPv4 address: decimal, octal with a leading 0, hexadecimal with 0x.
// Values past 2^32 are kept at 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kTooBig = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : in) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kTooBig);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Unicode's IDNA mapping as browsers apply it: no hyphen, length or STD3 rules.
const UIDNA* idna() {
  static const UIDNA* converter = [] {
    UErrorCode error = U_ZERO_ERROR;
    const UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &error);
    return U_FAILURE(error) ? nullptr : made;
  }();
  return converter;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    bool punycode = false;
    for (std::string_view label : split_dots(domain))
      punycode = punycode || (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--");
    if (!punycode) return ascii_lower(domain);
  }
  const UIDNA* converter = idna();
  if (!converter) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode error = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::int32_t length =
        uidna_nameToASCII_UTF8(converter, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(error) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool is_forbidden_domain_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// The host of an https address in its normal form.
std::optional<std::string> https_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  std::string decoded = percent_decode(text);
  if (!core::is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// The two schemes

struct Authority {
  std::string_view host;
  std::optional<std::string_view> port;  // the digits after a colon, possibly none
};

// The host and port of an authority without user name or password ("" and ":" before an "@"
// name nobody); none when it names someone or the port is not made of digits.
std::optional<Authority> split_authority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    if (!credentials.empty() && credentials != ":") return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    char c = authority[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      std::string_view port = authority.substr(i + 1);
      if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
      return Authority{authority.substr(0, i), port};
    }
  }
  return Authority{authority, std::nullopt};
}

// The port as written in the normal form: none when absent, empty or the scheme's default.
std::optional<std::optional<std::uint32_t>> port_number(std::optional<std::string_view> digits,
                                                        std::optional<std::uint32_t> default_port) {
  if (!digits || digits->empty()) return std::optional<std::uint32_t>();
  std::uint32_t value = 0;
  for (char c : *digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == default_port) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(value);
}

bool is_dot_segment(std::string_view segment, bool twice) {
  std::string s = ascii_lower(segment);
  if (!twice) return s == "." || s == "%2e";
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// An https path as the parser keeps it: "\" counts as "/", "." and ".." segments are resolved.
std::string https_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t p = 0;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) p = 1;
  while (true) {
    auto next = path.find_first_of("/\\", p);
    bool last = next == std::string_view::npos;
    std::string segment = percent_encode(path.substr(p, last ? path.npos : next - p), kPathSet);
    if (is_dot_segment(segment, true)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot_segment(segment, false)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (last) break;
    p = next + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::optional<std::string> https_link(std::string_view rest) {
  // Any run of slashes and backslashes may stand between the scheme and the host.
  std::size_t start = rest.find_first_not_of("/\\");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  std::size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
  auto authority = split_authority(rest.substr(0, end));
  if (!authority) return std::nullopt;
  auto host = https_host(authority->host);
  if (!host) return std::nullopt;
  auto port = port_number(authority->port, 443);
  if (!port) return std::nullopt;
  rest.remove_prefix(end);

  std::size_t query_at = std::min(rest.find_first_of("?#"), rest.size());
  std::string out = "https://" + *host;
  if (*port) out += ":" + std::to_string(**port);
  out += https_path(rest.substr(0, query_at));
  rest.remove_prefix(query_at);
  if (!rest.empty() && rest[0] == '?') {
    std::size_t fragment_at = std::min(rest.find('#'), rest.size());
    out += "?" + percent_encode(rest.substr(1, fragment_at - 1), kSpecialQuerySet);
    rest.remove_prefix(fragment_at);
  }
  if (!rest.empty()) out += "#" + percent_encode(rest.substr(1), kFragmentSet);
  return out;
}

// A Telegram user name: 5 to 32 ASCII letters, digits and underscores.
bool is_telegram_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; });
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}

// tg://resolve?domain=<user name> and nothing else.
std::optional<std::string> telegram_link(std::string_view rest) {
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  auto authority = split_authority(rest.substr(0, end));
  if (!authority || authority->host != "resolve") return std::nullopt;
  auto port = port_number(authority->port, std::nullopt);
  if (!port || *port) return std::nullopt;
  rest.remove_prefix(end);
  // No path, no fragment, and a query.
  if (rest.empty() || rest[0] != '?' || rest.find('#') != std::string_view::npos)
    return std::nullopt;
  std::string query = percent_encode(rest.substr(1), kQuerySet);

  std::vector<std::string_view> pairs;
  std::string_view walk = query;
  while (true) {
    auto amp = walk.find('&');
    std::string_view pair = walk.substr(0, amp);
    if (!pair.empty()) pairs.push_back(pair);
    if (amp == std::string_view::npos) break;
    walk.remove_prefix(amp + 1);
  }
  if (pairs.size() != 1) return std::nullopt;
  auto eq = pairs[0].find('=');
  std::string name = form_decode(pairs[0].substr(0, eq));
  std::string value =
      eq == std::string_view::npos ? std::string() : form_decode(pairs[0].substr(eq + 1));
  if (name != "domain" || !is_telegram_name(value)) return std::nullopt;
  std::string_view bare = query;
  while (bare.starts_with("domain=")) bare.remove_prefix(7);
  if (!is_telegram_name(bare)) return std::nullopt;
  return "tg://resolve?" + query;
}

}  // namespace

std::optional<std::string> safe_open_link(std::string_view text) {
  if (text.empty() || !core::is_valid_utf8(text)) return std::nullopt;
  auto chars = plain_chars(text);
  if (!chars || *chars > kMostLinkChars) return std::nullopt;
  auto scheme_len = scheme_length(text);
  if (!scheme_len) return std::nullopt;
  std::string scheme = ascii_lower(text.substr(0, *scheme_len));
  std::string_view rest = text.substr(*scheme_len + 1);
  std::optional<std::string> link;
  if (scheme == "https") {
    link = https_link(rest);
  } else if (scheme == "tg") {
    link = telegram_link(rest);
  }
  // The normal form is ASCII: its bytes are its characters.
  if (!link || link->size() > kMostLinkChars) return std::nullopt;
  return link;
}

}  // namespace talvick::pipelines::engine
