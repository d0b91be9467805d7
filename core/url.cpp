// The WHATWG URL standard's basic URL parser, for absolute addresses and for references read
// against a base address.
#include "core/url.h"
#include "core/url_plain.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace talvick::core {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a byte that is_ascii_hex accepts. Setting bit 0x20 folds the letter's case: 'F' becomes
// 'f', which gives 5 + 10 = 15.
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

// Having a default port is also the test for a special scheme: Record::set_scheme and Url::special
// ask only whether this returns a value. Adding a scheme here therefore changes how its slashes,
// backslashes, host and query are read, not just its port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Bit k of an entry: the byte is in the percent-encode set k (PercentSet's order).
constexpr std::array<std::uint8_t, 256> make_percent_sets() {
  std::array<std::uint8_t, 256> table{};
  // Bits are or-ed in, so a character named in several calls gathers the sets of each.
  const auto add = [&](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= bits;
  };
  // Bits 0 to 5 together: control bytes, 0x7F and bytes beyond ASCII belong to every set.
  // C0Control is named in no call below, so it holds nothing more.
  constexpr std::uint8_t kAll = 0x3F;
  for (int b = 0; b < 256; ++b)
    if (b < 0x20 || b > 0x7E) table[static_cast<std::size_t>(b)] = kAll;
  const auto bit = [](PercentSet set) {
    return static_cast<std::uint8_t>(1u << static_cast<int>(set));
  };
  const std::uint8_t fragment = bit(PercentSet::Fragment), query = bit(PercentSet::Query),
                     special_query = bit(PercentSet::SpecialQuery), path = bit(PercentSet::Path),
                     userinfo = bit(PercentSet::Userinfo);
  add(" \"<>`", fragment);
  // '#' is left out of the fragment set, so a second '#' inside a fragment stays as written.
  add(" \"#<>", query | special_query | path | userinfo);
  // The quote is escaped for special schemes only: the query a'b becomes a%27b under http and
  // stays a'b under another scheme.
  add("'", special_query);
  add("?`{}", path | userinfo);
  add("/:;=@[\\]^|", userinfo);
  return table;
}
constexpr auto kPercentSets = make_percent_sets();

bool in_set(unsigned char b, PercentSet set) {
  return (kPercentSets[b] >> static_cast<int>(set)) & 1;
}

// ---------------------------------------------------------------------------------------------
// Hosts

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets into eight 16-bit pieces. `piece` is the next index to fill,
// and `compress` the index just after a "::", which itself takes one zero piece until the end of
// the method spreads it out.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // Reads '\0' past the end, so the look-ahead tests below need no bounds check.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed with that piece, so a colon here is the second of a
    // "::". Only one "::" may occur, since two would leave the number of zeros between them open.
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
    // A dot shows that the digits just read as hexadecimal begin a dotted IPv4 tail. They are
    // given back and read again as decimal; the tail fills two pieces, hence the limit of 6 on
    // `piece`.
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
            // A further digit after a 0 is a leading zero, which is refused: "01" fails while "0"
            // passes.
            v4 = digit;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8. The
        // index moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something: "1:" is refused here, while "1::" goes on to
      // the "::" case.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "1::2" the 2 sits
  // at index 2, compress is 2 and piece is 3, so one swap exchanges address[7] and address[2].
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
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // lets the first of two equally long runs win.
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
      // A piece before the run has already written its colon, so one more completes "::"; at index
      // 0 both are due. 1,0,0,0,0,0,0,2 is written as "1:", ":" and "2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string piece;
    std::uint16_t v = address[i];
    // The body runs at least once, so a zero piece outside the shortened run is written as "0".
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
  // An empty part is no number, which makes parse_ipv4 refuse a host such as "1..2".
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    // A bare "0x" leaves no digits, so the loop below does not run and the value is 0.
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
    // The cap applies at each digit, so the product stays far below 64 bits however long the part
    // is.
    value = std::min(value * radix + digit, kTooBig);
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  // The last dotted part, or the one before an empty last part.
  if (host.empty()) return false;
  if (host.back() == '.') host.remove_suffix(1);
  // With no dot, rfind gives npos, and npos + 1 wraps to 0, so the whole host is the last part.
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last filling all bytes that the others leave, and writes the
// address as four decimal parts.
std::optional<std::string> parse_ipv4(std::string_view host) {
  // An empty last part (a trailing dot) is no part.
  if (host.find('.') != std::string_view::npos && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    // Checked before the store, so a fifth part is refused rather than written past the array.
    if (count == numbers.size()) return std::nullopt;
    auto n = parse_ipv4_number(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part covers 5 - count bytes: with one part the limit is 2^32, with four it is 256.
  // "127.1" has count 2, so 1 is held against 2^24, and the address is 1 + (127 << 24), or
  // 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// Four dotted decimal parts of 0 to 255 without leading zeros: the normal form parse_ipv4 writes.
bool is_normal_ipv4(std::string_view host) {
  std::size_t at = 0, parts = 0;
  while (true) {
    const std::size_t start = at;
    unsigned value = 0;
    // Stops after three digits, which also bounds `value`; a fourth digit then fails the test for
    // a dot or for the end of the host.
    while (at < host.size() && at - start < 3 && is_ascii_digit(host[at]))
      value = value * 10 + static_cast<unsigned>(host[at++] - '0');
    const std::size_t length = at - start;
    if (length == 0 || (length > 1 && host[start] == '0') || value > 255) return false;
    // The fourth part must end the host, so a trailing dot or a fifth part makes it false.
    if (++parts == 4) return at == host.size();
    if (at == host.size() || host[at] != '.') return false;
    ++at;
  }
}

// Unicode's IDNA mapping as browsers apply it: no hyphen, length or STD3 rules.
const UIDNA* idna() {
  // Opened once, on first use, and kept for the life of the process. A failed open is kept as
  // well: each later call returns null, and domain_to_ascii then refuses the names it would have
  // passed to ICU.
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

// Gives the lower-case ASCII form of a domain, or nothing where the IDNA mapping reports an error
// that is not ignored below. The input must already be valid UTF-8, which special_host checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An ASCII name without an "xn--" label needs only lower-casing, so ICU is left out. A label
  // with that prefix goes through ICU, because its Punycode has to be checked.
  if (ascii) {
    bool punycode = false;
    for (std::size_t i = 0; i + 4 <= domain.size() && !punycode; ++i) {
      // The prefix counts only at the start of a label: "a.xn--b" matches at index 2, "axn--b"
      // nowhere.
      punycode = (i == 0 || domain[i - 1] == '.') && (domain[i] | 0x20) == 'x' &&
                 (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-';
    }
    if (!punycode) return ascii_lower(domain);
  }
  const UIDNA* converter = idna();
  if (!converter) return std::nullopt;
  // A first guess at the size. When it is too small, ICU reports the length it needs and the
  // second attempt uses that.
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
    // Problems with the name come back in info.errors and not in `error`, so both are tested.
    // Empty or overlong labels and misplaced hyphens are let through, in line with the options
    // given in idna().
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(error) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// Bit 0: a forbidden host code point; bit 1: a forbidden domain code point.
constexpr std::array<std::uint8_t, 256> make_forbidden() {
  std::array<std::uint8_t, 256> table{};
  // The list begins with a NUL byte, so its length is taken from sizeof, less the terminator;
  // measured as a C string it would be empty.
  constexpr char kHostChars[] = "\0\t\n\r #/:<>?@[\\]^|";
  for (char c : std::string_view(kHostChars, sizeof kHostChars - 1))
    table[static_cast<unsigned char>(c)] = 3;
  // The characters above got both bits, so the domain set contains the whole host set and adds the
  // remaining control bytes, '%' and 0x7F.
  for (int b = 0; b <= 0x20; ++b) table[static_cast<std::size_t>(b)] |= 2;
  table['%'] |= 2;
  table[0x7F] |= 2;
  return table;
}
constexpr auto kForbidden = make_forbidden();

bool is_forbidden_domain_char(char c) {
  return (kForbidden[static_cast<unsigned char>(c)] & 2) != 0;
}
bool is_forbidden_host_char(char c) { return (kForbidden[static_cast<unsigned char>(c)] & 1) != 0; }

// The host of an address of a special scheme in its normal form.
std::optional<std::string> special_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  // Percent-decoding comes before the IDNA mapping: "ex%41mple.com" becomes "exAmple.com" and then
  // "example.com".
  std::string decoded =
      text.find('%') == std::string_view::npos ? std::string(text) : percent_decode(text);
  if (!core::is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  // Has to follow decoding and mapping, as both can bring in such characters: "a%2Fb" decodes to
  // "a/b" and is refused here. A '%' that decoding left in place, as in "a%zz", is refused too.
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) return std::nullopt;
  // The number test sees the mapped name, so a host written with escapes or in a form IDNA maps to
  // digits is still read as IPv4.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// The parser's states

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// "." or "%2e" (either case) at `s`.
std::size_t dot_at(std::string_view s, std::size_t i) {
  // Returns how many bytes the dot takes, 1 or 3, and 0 for none, so that callers can step over
  // it.
  if (i < s.size() && s[i] == '.') return 1;
  if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') return 3;
  return 0;
}
bool is_single_dot(std::string_view s) {
  const std::size_t n = dot_at(s, 0);
  return n != 0 && n == s.size();
}
bool is_double_dot(std::string_view s) {
  const std::size_t first = dot_at(s, 0);
  if (first == 0) return false;
  // The second dot is sought where the first ends, so the spellings may mix: ".%2E" is 1 + 3 = 4
  // bytes, the size of the whole segment.
  const std::size_t second = dot_at(s, first);
  return second != 0 && first + second == s.size();
}

// An address while it is read: the path as its segments unless it is opaque.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool opaque = false;
  // Used only while `opaque` is true; otherwise `path` holds the segments.
  std::string opaque_path;
  // Segments carry no slashes, and a trailing slash is an empty last segment: "/a/" is "a" and "".
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Follows from `scheme` and is kept so that the parser need not compare strings at each byte.
  // Set the scheme through set_scheme, or this goes stale.
  bool is_special = false;

  void set_scheme(std::string name) {
    scheme = std::move(name);
    is_special = default_port(scheme).has_value();
  }
  [[nodiscard]] bool special() const { return is_special; }
  void shorten() {
    // An empty path stays empty, so ".." cannot climb above the root.
    if (!path.empty()) path.pop_back();
  }
  void copy_authority(const Record& from) {
    username = from.username;
    password = from.password;
    host = from.host;
    port = from.port;
  }
};

// A parsed address has an opaque path when it has no host and its path does not start with "/".
Record record_of(const Url& url) {
  // Turns a base address back into the parser's form, the reverse of url_of. A path that is not
  // opaque must begin with "/", since its first byte is dropped before splitting: "/a/b" gives "a"
  // and "b", and "/" gives one empty segment.
  Record r;
  r.set_scheme(url.scheme);
  r.username = url.username;
  r.password = url.password;
  r.host = url.host;
  r.port = url.port;
  r.query = url.query;
  r.fragment = url.fragment;
  if (!url.host && !url.path.starts_with('/')) {
    r.opaque = true;
    r.opaque_path = url.path;
  } else if (!url.path.empty()) {
    std::string_view rest = std::string_view(url.path).substr(1);
    while (true) {
      auto slash = rest.find('/');
      r.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return r;
}

Url url_of(Record r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.port = r.port;
  if (r.opaque) {
    url.path = std::move(r.opaque_path);
  } else {
    std::size_t size = 0;
    // Each segment is written with a slash before it, hence the 1; an empty list gives an empty
    // path.
    for (const auto& s : r.path) size += s.size() + 1;
    url.path.reserve(size);
    for (const auto& s : r.path) {
      url.path += '/';
      url.path += s;
    }
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

void append_encoded(std::string& out, char ch, PercentSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(ch);
  if (in_set(b, set)) {
    out += '%';
    // The high half of the byte comes first, in upper case: a space, 0x20, becomes "%20".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  } else {
    out += ch;
  }
}

// The host of a non-special address: kept as written, percent-encoded.
std::optional<std::string> opaque_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  // '%' is not in this set, so escapes in the host are kept as written and not decoded. An empty
  // text passes and gives an empty host.
  if (std::any_of(text.begin(), text.end(), is_forbidden_host_char)) return std::nullopt;
  return percent_encode(text, PercentSet::C0Control);
}

void append_encoded_run(std::string& out, std::string_view run, PercentSet set) {
  out.reserve(out.size() + run.size());
  for (char ch : run) append_encoded(out, ch, set);
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
  return special ? special_host(text) : opaque_host(text);
}

// The usual way through is scheme, slashes, Authority, Host, Port, PathStart, Path, Query,
// Fragment. A text without a scheme enters at NoScheme and takes its missing parts from the base
// through Relative or RelativeSlash.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The standard's basic URL parser (without a state override), byte by byte: every character it
// treats on its own is ASCII, and bytes beyond ASCII are percent-encoded wherever they land.
std::optional<Url> run_parser(std::string_view raw, const Record* base) {
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  // Must live as long as `input`, which views it once tabs and newlines have been taken out.
  // Without any, the raw text is read with no copy.
  std::string cleaned;
  std::string_view input = raw;
  const auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (std::any_of(raw.begin(), raw.end(), tab_or_newline)) {
    cleaned.reserve(raw.size());
    for (char c : raw)
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    input = cleaned;
  }

  // Lies outside 0 to 255, the range of the unsigned bytes that `c` otherwise holds.
  constexpr int kEof = -1;
  Record url;
  State state = State::SchemeStart;
  // Collects the part being read (scheme, authority, host, port or path segment). Each state hands
  // it on empty, as the next one starts to fill it at once.
  std::string buffer;
  buffer.reserve(input.size());
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Where the run from `from` ends: the first of `stops`, else the end of the input.
  const auto run_end = [&](std::ptrdiff_t from, std::string_view stops) {
    auto at = static_cast<std::size_t>(from);
    while (at < input.size() && stops.find(input[at]) == std::string_view::npos) ++at;
    return static_cast<std::ptrdiff_t>(at);
  };
  const auto start_query = [&] {
    // Creates an empty query, so that a bare "?" is kept apart from no query, and replaces one
    // copied from the base.
    url.query.emplace();
    state = State::Query;
  };
  const auto start_fragment = [&] {
    url.fragment.emplace();
    state = State::Fragment;
  };
  const auto remaining_starts = [&](std::ptrdiff_t p, char want) {
    return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == want;
  };

  // A state that does --p leaves the same byte to the next state, because ++p follows. The end of
  // the input is passed through the states as kEof in the same way, so that each can finish its
  // part.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    const char ch = static_cast<char>(c);
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(ch)) {
          buffer += static_cast<char>(ch | 0x20);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof &&
            (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
          buffer += is_ascii_alpha(ch) ? static_cast<char>(ch | 0x20) : ch;
        } else if (c == ':') {
          url.set_scheme(std::move(buffer));
          // The string was moved from, so it is cleared to a known state before reuse.
          buffer.clear();
          if (url.scheme == "file") return std::nullopt;  // not read, on purpose
          // A special scheme equal to the base's may still introduce a relative reference:
          // "http:x" against an http base is read like "x".
          if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the colon, as in "mailto:a": the rest is one opaque path, not split
            // into segments.
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What was read is no scheme after all, as in "a/b", so reading restarts: ++p turns -1
          // into 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        // Without a base a relative text has no meaning, and an opaque base has no segments to
        // resolve against, so it accepts only a fragment.
        if (!base || (base->opaque && c != '#')) return std::nullopt;
        if (base->opaque) {
          url.set_scheme(base->scheme);
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          start_fragment();
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // `base` is not null here: both states that lead to this one have tested it.
        url.set_scheme(base->scheme);
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.copy_authority(*base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            // A reference with a path of its own drops the base's query and last segment: "c"
            // against "/a/b?q" gives "/a/c". "?x" and "#x" keep the whole path, and an empty
            // reference keeps the query too.
            url.query.reset();
            url.shorten();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.copy_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Steps over exactly two slashes when they are there; otherwise the byte is read again, so
        // "http:h" still finds its host.
        if (c == '/' && remaining_starts(p, '/'))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the user information: "a@b@h" adds "a", then
          // "%40b", giving the user name "a%40b". '%' is not in the userinfo set, so the inserted
          // escape is not escaped again.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon divides name from password. Later ones are data and become "%3A",
            // also after a further '@'.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           PercentSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += ch;
        }
        break;

      case State::Host:
        // A colon inside brackets belongs to an IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, url.special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += ch;
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(ch)) {
          buffer += ch;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested at each digit, so a long run of digits cannot overflow `value`.
              if (value > 65535) return std::nullopt;
            }
            // A scheme without a default port compares unequal to every number, so its port is
            // kept.
            if (default_port(url.scheme) == value)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(value);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          // The segment ends here. After "." or ".." an empty segment is added only when no slash
          // follows, to keep the trailing slash: "/a/b/.." gives "/a/", while "/a/../b" gives
          // "/b".
          if (is_double_dot(buffer)) {
            url.shorten();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          // The rest of the segment at once: none of its bytes changes the state.
          const std::ptrdiff_t end =
              run_end(p, url.special() ? std::string_view("/\\?#") : std::string_view("/?#"));
          append_encoded_run(buffer, input.substr(p, end - p), PercentSet::Path);
          // Leaves p on the last byte of the run, so ++p reaches the byte that stopped it. The run
          // holds at least the current byte, so the loop moves forward.
          p = end - 1;
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          const std::ptrdiff_t end = run_end(p, "?#");
          // Dots and slashes are kept as they are, and only bytes of the smallest set are escaped.
          append_encoded_run(url.opaque_path, input.substr(p, end - p), PercentSet::C0Control);
          p = end - 1;
        }
        break;

      case State::Query:
        if (c != kEof && c != '#') {
          const std::ptrdiff_t end = run_end(p, "#");
          append_encoded_run(*url.query, input.substr(p, end - p),
                             url.special() ? PercentSet::SpecialQuery : PercentSet::Query);
          p = end - 1;
        } else if (c == '#') {
          start_fragment();
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          // Takes everything that is left, including any further '#'.
          append_encoded_run(*url.fragment, input.substr(p), PercentSet::Fragment);
          p = n - 1;
        }
        break;
    }
    // p is still at the end only if the state did not step back, so the loop stops once a state
    // has dealt with kEof and has nothing to pass on.
    if (p >= n) break;
  }
  return url_of(std::move(url));
}

}  // namespace

// '%' is in none of the sets, so escapes already in the text survive: "a%20b" stays as it is.
// Decoding the result therefore need not give back the input.
std::string percent_encode(std::string_view text, PercentSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// A '%' without two hexadecimal digits after it is kept as it is. The text is decoded once, so
// "%2541" gives "%41". The result can hold any bytes, so callers that need UTF-8 must check it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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

// Nearly every address a request goes to is plain: its serialization is its own text but for the
// host's case and a default port. Such a text is read in one pass with no copy but the parts';
// anything the parser would change, read another way or refuse is left to it.
std::optional<Url> plain_url(std::string_view text) {
  // The scheme, written in lower case.
  Url url;
  std::string_view rest;
  if (text.starts_with("https://")) {
    url.scheme = "https";
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    url.scheme = "http";
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }

  // The host: dot-separated non-empty labels of letters, digits, "-" and "_", the last not
  // starting with a digit and none starting with "xn--" (a name IDNA leaves as it is but for its
  // case), or a dotted IPv4 address in its normal form.
  std::size_t at = 0;
  std::size_t label_start = 0;
  bool upper = false;
  const auto close_label = [&](std::size_t end) {
    const std::string_view label = rest.substr(label_start, end - label_start);
    return !label.empty() && !(label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
                               label[2] == '-' && label[3] == '-');
  };
  for (; at < rest.size(); ++at) {
    const char c = rest[at];
    if (c == '/' || c == '?' || c == '#' || c == ':') break;
    if (c == '.') {
      if (!close_label(at)) return std::nullopt;
      label_start = at + 1;
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-' || c == '_')) {
      // '%', '@', '[', spaces and bytes beyond ASCII all end the short way here.
      return std::nullopt;
    }
  }
  // Closes the last label, which no dot follows. It refuses an empty host and a trailing dot, and
  // so ensures that rest[label_start] exists for the digit test.
  if (!close_label(at)) return std::nullopt;
  const std::string_view host = rest.substr(0, at);
  // A host ending in a number is an IPv4 address: only its normal form is read here.
  if (is_ascii_digit(rest[label_start]) && !is_normal_ipv4(host)) return std::nullopt;
  url.host.emplace(host);
  if (upper) {
    for (char& c : *url.host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }

  // The port: digits up to 65535; the scheme's own is not kept.
  if (at < rest.size() && rest[at] == ':') {
    ++at;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; at < rest.size() && is_ascii_digit(rest[at]); ++at, ++digits) {
      value = value * 10 + static_cast<std::uint32_t>(rest[at] - '0');
      if (value > 65535) return std::nullopt;
    }
    if (at < rest.size() && rest[at] != '/' && rest[at] != '?' && rest[at] != '#') return std::nullopt;
    // `digits` tells an empty port, as in "h:/", from a written 0, which is kept.
    if (digits > 0 && value != (url.scheme == "https" ? 443u : 80u))
      url.port = static_cast<std::uint16_t>(value);
  }

  // The path: printable ASCII the path leaves as it is, without a backslash or a "." or ".."
  // segment (written plainly or with "%2e"). "?" and "#", which end it, are in the path's set.
  if (at < rest.size() && rest[at] == '/') {
    const std::size_t start = at;
    while (at < rest.size() && !in_set(static_cast<unsigned char>(rest[at]), PercentSet::Path) && rest[at] != '\\')
      ++at;
    // Any other stop is a byte that the general parser would escape, or a backslash that it would
    // read as a slash.
    if (at < rest.size() && rest[at] != '?' && rest[at] != '#') return std::nullopt;
    const std::string_view path = rest.substr(start, at - start);
    for (std::size_t slash = 0; slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      // Only a segment starting with '.' or '%' can be a dot segment, so the others are passed
      // over without being cut out. The first test covers a trailing slash, after which there is
      // no byte to look at.
      if (slash + 1 == path.size() || (path[slash + 1] != '.' && path[slash + 1] != '%')) continue;
      const std::size_t next = path.find('/', slash + 1);
      const std::string_view segment =
          path.substr(slash + 1, next == std::string_view::npos ? std::string_view::npos : next - slash - 1);
      if (is_single_dot(segment) || is_double_dot(segment)) return std::nullopt;
    }
    url.path.assign(path);
  } else {
    // The same path that the general parser gives a special address without one.
    url.path = "/";
  }

  // The query and the fragment, printable ASCII their sets leave as it is ("#", which ends the
  // query, is in the query's set; a backslash is kept in either).
  if (at < rest.size() && rest[at] == '?') {
    // Both schemes accepted here are special, so the stricter query set applies: a quote sends the
    // text to the general parser, which escapes it.
    const std::size_t start = ++at;
    while (at < rest.size() && !in_set(static_cast<unsigned char>(rest[at]), PercentSet::SpecialQuery)) ++at;
    if (at < rest.size() && rest[at] != '#') return std::nullopt;
    url.query.emplace(rest.substr(start, at - start));
  }
  if (at < rest.size() && rest[at] == '#') {
    const std::size_t start = ++at;
    while (at < rest.size() && !in_set(static_cast<unsigned char>(rest[at]), PercentSet::Fragment)) ++at;
    if (at < rest.size()) return std::nullopt;
    url.fragment.emplace(rest.substr(start));
  }
  return url;
}

// Leaves out plain_url. For a text that plain_url accepts, both must give equal parts, so a change
// to one reading has to be matched in the other.
std::optional<Url> parse_url_general(std::string_view text) { return run_parser(text, nullptr); }

std::optional<Url> parse_url(std::string_view text) {
  // No value here means that the text is not plain, not that it is refused; run_parser decides
  // that.
  if (auto url = plain_url(text)) return url;
  return run_parser(text, nullptr);
}

std::optional<Url> parse_url(std::string_view text, const Url& base) {
  const Record record = record_of(base);
  return run_parser(text, &record);
}

bool Url::special() const { return default_port(scheme).has_value(); }

std::uint16_t Url::port_or_default() const {
  // A port is stored only when it differs from the scheme's own, hence the fallback; 0 stands for
  // a scheme without a default.
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::host_name() const {
  if (!host) return {};
  // Takes the brackets off an IPv6 host, "[::1]" to "::1", the form that is_loopback_host compares
  // with.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    return host->substr(1, host->size() - 2);
  return *host;
}

// The path and query without the fragment, with "/" in place of an empty path.
std::string Url::target() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::text() const {
  // One allocation: the parts' lengths first.
  const bool userinfo = host && (!username.empty() || !password.empty());
  // Digits are stored last first and written from the back: 443 is held as '3', '4', '4'. The test
  // on port_length lets port 0 give one digit.
  std::array<char, 8> port_digits{};
  std::size_t port_length = 0;
  if (host && port) {
    for (std::uint16_t v = *port; port_length == 0 || v != 0; v = static_cast<std::uint16_t>(v / 10))
      port_digits[port_length++] = static_cast<char>('0' + v % 10);
  }
  // Without a host, a path starting with "//" would be read back as an authority. Writing "/."
  // before it prevents that, and the parser drops the "." segment again: "s:/.//x" has the path
  // "//x".
  const bool dot_slash = !host && path.starts_with("//");
  // The sums below mirror the appends further down; a part added to one belongs in the other too.
  std::size_t size = scheme.size() + 1 + path.size();
  if (host) size += 2 + host->size() + (port ? 1 + port_length : 0);
  if (userinfo) size += username.size() + (password.empty() ? 0 : 1 + password.size()) + 1;
  if (dot_slash) size += 2;
  if (query) size += 1 + query->size();
  if (fragment) size += 1 + fragment->size();
  std::string out;
  out.reserve(size);
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    if (userinfo) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      while (port_length > 0) out += port_digits[--port_length];
    }
  } else if (dot_slash) {
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  // Expects a lower-case host without brackets, as Url::host_name gives for a parsed address.
  if (host == "localhost" || host == "::1") return true;
  // A 127.x.y.z address in its normal form (the form of a parsed address's host).
  return host.starts_with("127.") && is_normal_ipv4(host);
}

namespace {

// Follows the form encoding and not the percent-encode sets: a space becomes '+', so a real plus
// has to be escaped. "a b+c" gives "a+b%2Bc".
void append_form_component(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto kept = [](unsigned char c) {
    return is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '*' ||
           c == '-' || c == '.' || c == '_';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that stay as they are, at once.
    std::size_t end = i;
    while (end < text.size() && kept(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.data() + i, end - i);
    if (end == text.size()) break;
    const auto c = static_cast<unsigned char>(text[end]);
    if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
    i = end + 1;
  }
}

}  // namespace

std::string form_urlencode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_form_component(out, text);
  return out;
}

std::string form_urlencode(const FormPairs& pairs) {
  // One buffer, sized for the text when nothing in it is escaped.
  std::size_t size = 0;
  // The 2 is for the '=' and the '&' of each pair.
  for (const auto& [name, value] : pairs) size += name.size() + value.size() + 2;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '&';
    append_form_component(out, pairs[i].first);
    out += '=';
    append_form_component(out, pairs[i].second);
  }
  return out;
}

FormPairs form_urldecode(std::string_view text) {
  const auto decode = [](std::string_view part) {
    std::string plus(part);
    // Must come before percent-decoding, or the plus from a "%2B" would turn into a space as well.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return valid_utf8(percent_decode(plus));
  };
  FormPairs pairs;
  while (true) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Empty pieces, as between the signs in "a&&b", give no pair.
    if (!pair.empty()) {
      // Splits at the first '=' only: "a=b=c" gives "a" and "b=c". Without one, the whole piece is
      // the name and the value is empty.
      auto eq = pair.find('=');
      pairs.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos
                                                         ? std::string()
                                                         : decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace talvick::core
