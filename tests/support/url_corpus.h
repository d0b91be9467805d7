// A generated corpus of web addresses, the same on every run for a seed: absolute addresses built
// from pools of schemes, user info, hosts (names, IDNA, IPv4 in every notation, IPv6 with IPv4
// inside), ports, paths, queries and fragments, with spaces, tabs, line breaks and backslashes
// mixed in, and references read against base addresses. The URL differential test hands it to
// Node's URL as the oracle; bench/url times both parsers on it.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvick::test {

// The corpus of the differential test and of bench/url.
constexpr std::uint64_t kUrlCorpusSeed = 20251219;
// The total includes the cases chosen by hand, which take the first places.
constexpr std::size_t kUrlCorpusSize = 20000;

// Input and base are raw text on purpose, often not valid addresses; a parser's refusal is as much
// a result to compare as its success.
struct UrlCase {
  std::string input;
  std::string base;  // empty: the input is read as an absolute address
};

// splitmix64: small, and the same numbers on every machine and library.
class CorpusRandom {
 public:
  explicit CorpusRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state moves by a fixed odd step and wraps at 64 bits, which is defined for unsigned
    // numbers; the shifts and multiplications only mix a copy of it.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // With n = 0 it returns 0 without drawing, so the sequence does not advance.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // Draws one number on each call, whatever the outcome. Adding, removing or moving a call
  // therefore shifts every generated case after it for the same seed.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    // The array must not be empty, since below(0) still gives index 0.
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

namespace url_corpus_detail {

using Pool = std::vector<std::string_view>;

// Special schemes in several cases, others without special rules, and broken ones such as "1http",
// which starts with a digit. Entries are chosen by index, so adding or reordering them in this or
// another pool changes the corpus for a given seed.
inline const Pool& schemes() {
  static const Pool p{"http", "https", "HTTPS", "hTtP", "ws", "wss", "ftp", "foo", "web+demo",
                      "a1.b-c+d", "mailto", "tg", "data", "javascript", "urn", "file", "1http",
                      "ht tp", "ht\ttp", "git+ssh"};
  return p;
}

// Repeated entries act as weights: "://" fills 4 of the 13 places, and the rest try missing, extra
// and backward slashes.
inline const Pool& separators() {
  static const Pool p{"://", "://", "://", "://", ":", ":/", ":///", ":\\\\", ":/\\", ":\\/",
                      "://\t", ":////", ": //"};
  return p;
}

// The five empty entries of 20 leave a quarter of the addresses without user info. In "a@b@" the
// last "@" is the one that ends it.
inline const Pool& userinfos() {
  static const Pool p{"",           "",          "",         "",          "",
                      "user@",      "user:pass@", ":pass@",   "@",         ":@",
                      "a@b@",       "us er:p%41ss@", "\xC3\xBC:\xC3\xA9@", "a:b:c@", "%zz@",
                      "u;s=r:p/w@", "a\\b@",     "[u]:^|@",  "user:@",    "u%40x@"};
  return p;
}

// Some literals are split in two because a hex escape takes in all hex digits that follow: without
// the break, the "c" of "cher.de" would join \xBC. The empty entry stands for an address with no
// host.
inline const Pool& names() {
  static const Pool p{
      "example.com", "EXAMPLE.COM", "ex%41mple.com", "a..b", "xn--bcher-kva.example",
      "b\xC3\xBC" "cher.de", "\xEF\xBC\xA5\xEF\xBC\xB8.com", "fa\xC3\x9F.de", "m\xC3\xBCnchen.de",
      "xn--", "xn--a.com", "a\xE2\x80\x8D" "b.com", "a_b.com", "a*b.com", "a<b", "exa mple.com",
      "%00x", "ex%2ample.com", "", "localhost", "LOCALHOST.", "sub.domain.example.org.",
      "\xE2\x98\x83.net", "\xD8\xA7\xD9\x84.com", "a.b-.com", "-a.com", "xn--ls8h.la",
      "%E2%98%83.com", "%zz.com", "\xE3\x80\x82" "example", "ex\xC2\xAD" "ample.com", "a%2Eb",
      "\xF0\x9F\x92\xA9.la", "\xC3\x9F", "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8C.in", "foo.0x",
      "foo.09", "1.2.3.4.example", "x.1e", "\xEF\xBC\x90\xEF\xBD\x98\xEF\xBC\x91.0.0.1",
      "a^b", "a|b", "a>b", "a%25b", "[", "a]b", "\x7F" "a"};
  return p;
}

inline std::string ipv4_part(CorpusRandom& r, std::uint64_t value) {
  char buffer[40];
  // Two of the five draws fall to the default, so decimal is the most frequent form. The value 127
  // may come out as 0x7f, 0X7F, 0177 or 127.
  switch (r.below(5)) {
    case 0:
      std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
      break;
    case 1:
      std::snprintf(buffer, sizeof buffer, "0X%llX", static_cast<unsigned long long>(value));
      break;
    case 2:
      std::snprintf(buffer, sizeof buffer, "0%llo", static_cast<unsigned long long>(value));
      break;
    default:
      std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
  }
  return buffer;
}

inline std::string ipv4(CorpusRandom& r) {
  // Mostly one to four parts; one time in ten the range widens to six, which gives addresses with
  // too many parts.
  const std::size_t parts = 1 + r.below(r.chance(10) ? 6 : 4);
  std::string out;
  for (std::size_t i = 0; i < parts; ++i) {
    if (i) out += '.';
    const bool last = i + 1 == parts;
    std::uint64_t value;
    if (r.chance(8)) {
      value = 256 + r.below(5000);  // too big for a part
    } else if (last && r.chance(50)) {
      // The last part of an IPv4 address fills all bytes the others leave: 32 bits for one part,
      // 24 for two, 16 for three and 8 for four. Counts above four are clamped to 8 bits.
      const unsigned bits = 8 * static_cast<unsigned>(5 - std::min<std::size_t>(parts, 4));
      value = r.next() & ((std::uint64_t{1} << bits) - 1);
      // With two parts this gives 16777216 to 16777218, where 16777215 is the largest that fits.
      if (r.chance(10)) value = (std::uint64_t{1} << bits) + r.below(3);  // just over
      if (r.chance(3)) value = 99999999999ull;
    } else {
      value = r.below(256);
    }
    out += ipv4_part(r, value);
    if (r.chance(2)) out += "9";  // a bad octal or an odd digit
    // Clears the whole text so far, not only this part, so the next round starts the host with a
    // dot; after the last part the host may be left empty.
    if (r.chance(2)) out.clear();  // an empty part
  }
  if (r.chance(8)) out += '.';
  if (r.chance(3)) out += "..";
  // Replaces everything built above with a bare hex prefix that has no digits.
  if (r.chance(2)) out = "0x";
  return out;
}

inline std::string hex_piece(CorpusRandom& r) {
  static constexpr char kHex[] = "0123456789abcdefABCDEF";
  std::string out;
  // An IPv6 piece has at most four digits, so the 5 is one too many on purpose.
  const std::size_t length = r.chance(5) ? 5 : 1 + r.below(4);
  // 22 is the number of digits in kHex, which leaves out the string's closing null.
  for (std::size_t i = 0; i < length; ++i) out += kHex[r.below(22)];
  // Frequent zeros create the runs that a serializer has to find and compress.
  if (r.chance(30)) out = "0";
  return out;
}

inline std::string ipv6(CorpusRandom& r) {
  // Eight pieces make a full address; the other tenth draws zero to nine, so too few and too many
  // both occur.
  std::size_t pieces = r.chance(10) ? r.below(10) : 8;
  const bool with_v4 = r.chance(25);
  // The dotted IPv4 tail stands for two pieces, which leaves room for six.
  if (with_v4 && pieces > 6) pieces = 6;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < pieces; ++i) parts.push_back(hex_piece(r));
  std::string out;
  // The place of "::", from before the first piece to after the last. 99 means none, as there are
  // never more than nine pieces.
  std::size_t compress = r.chance(60) ? r.below(pieces + 1) : 99;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == compress) {
      out += "::";
      // the pieces the compression stands for
      i += r.below(3);
      if (i >= parts.size()) break;
    } else if (i) {
      out += ':';
    }
    out += parts[i];
  }
  // The loop ends before this index, so a compression after the last piece is added here. With no
  // pieces at all the result is just "::".
  if (compress == parts.size()) out += "::";
  if (with_v4) {
    if (!out.empty() && !out.ends_with(':')) out += ':';
    if (r.chance(20)) out += "::";
    // The first number runs to 299, so some tails go over the limit of 255.
    out += std::to_string(r.below(300)) + "." + std::to_string(r.below(256)) + "." +
           std::to_string(r.below(256));
    // One time in ten the tail keeps only three numbers, and the next line sometimes adds one at
    // the end.
    if (!r.chance(10)) out += "." + std::to_string(r.below(256));
    if (r.chance(5)) out += ".7";
  }
  if (r.chance(3)) out += ":";
  if (r.chance(3)) out = ":" + out;
  static const std::array<std::string_view, 12> kFixed{
      "::",       "::1",       ":::",         "1::2::3",     "::ffff:1.2.3.4", "0:0:0:0:0:0:0:1",
      "::1.2.3.4", "1:2:3:4:5:6:7:8:9", "::ffff:192.168.1.01", "fe80::1%25eth0", "1:2::3:4:5:6:7",
      "::0.0.0.0"};
  // Takes the place of everything built above, brackets excepted, so the exact edge cases turn up
  // regularly.
  if (r.chance(15)) out = std::string(r.pick(kFixed));
  std::string bracketed = "[" + out + "]";
  // Leaves the bracket open; the next line adds text behind it.
  if (r.chance(3)) bracketed.pop_back();
  if (r.chance(2)) bracketed += "x";
  return bracketed;
}

inline std::string host(CorpusRandom& r) {
  // Three in ten are IPv4, two in ten IPv6, and the other half come from the names pool.
  switch (r.below(10)) {
    case 0:
    case 1:
    case 2:
      return ipv4(r);
    case 3:
    case 4:
      return ipv6(r);
    default:
      return std::string(names()[r.below(names().size())]);
  }
}

// Holds both sides of the limit, 65535 and 65536, and the default ports 80, 443 and 21, which the
// URL Standard drops when they belong to the scheme.
inline const Pool& ports() {
  static const Pool p{"",    "",       "",       "",    "",     ":",      ":80",     ":443",
                      ":0",  ":65535", ":65536", ":8080", ":00080", ":-1", ":8a", ":99999999999",
                      ":21", ": 80"};
  return p;
}

// Includes encoded dots, as the URL Standard reads "%2e" like "." and ".%2e" like "..", and the
// drive letters "C:" and "c|", which have rules of their own under file.
inline const Pool& segments() {
  static const Pool p{"a",     "b c",  "..",    ".",      "%2e",    "%2E%2e", ".%2e",   "%2e.",
                      "\xC3\xA9", "%41", "{}",   "^",      "`",      "|",      "\"",     "<>",
                      "'",     "~",    "%",     "%zz",    "a%2fb",  "",       "\xE6\x97\xA5",
                      "x;y=1", "@",    ":",     "[x]",    "a\\b",   "..\\..", "%00",    "\x01",
                      "\x7F",  "\xF0\x9F\x98\x80", "C:", "c|",  "...",    ".a",     "a."};
  return p;
}

inline std::string path(CorpusRandom& r) {
  std::string out;
  const std::size_t count = r.below(5);
  for (std::size_t i = 0; i < count; ++i) {
    // Backslashes count as slashes only in special schemes, so the same path can split differently
    // from one scheme to another.
    out += r.chance(85) ? '/' : '\\';
    out += segments()[r.below(segments().size())];
  }
  if (r.chance(15)) out += '/';
  return out;
}

// Bytes such as %FF and the cut-off sequence %E2%82 are written as escapes, so the input itself
// stays valid UTF-8.
inline const Pool& queries() {
  static const Pool p{"",       "",         "",        "?a=1&b=2", "?",          "?a b",
                      "?'",     "?%zz",     "?a=%20+b", "?\xC3\xA9=\xE2\x80\xA6", "?a=b=c&&d",
                      "?a%2Bb=c+d", "?%FF",  "?%C3",    "?x=%E2%82", "?`{}^|",     "?\"<>",
                      "?&&",    "?=",       "?a\\b",   "?a/b?c",   "?%00=%01",  "?\x7F"};
  return p;
}

inline const Pool& fragments() {
  static const Pool p{"",   "",     "",     "",      "#",      "#a b",  "#`",  "#<>",
                      "#\xC3\xA9", "#%", "##", "#?x", "#\"'", "#{}|^", "#\x7F", "#%zz"};
  return p;
}

// Tabs, line breaks, spaces and controls where a user's paste puts them: at the ends, and
// inside (never in the middle of a UTF-8 sequence).
inline std::string noisy(CorpusRandom& r, std::string text) {
  static const std::array<std::string_view, 6> kInside{"\t", "\n", "\r", "\r\n", " ", "\t\t"};
  static const std::array<std::string_view, 5> kEnds{" ", "  ", "\x01", "\t", "\x1F "};
  if (r.chance(12) && !text.empty()) {
    // The index is always inside the text, and the loop below walks back over continuation bytes:
    // in C3 A9 an index of 1 becomes 0. A split sequence would be invalid UTF-8, which nlohmann's
    // dump() refuses by default.
    std::size_t at = r.below(text.size());
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.insert(at, r.pick(kInside));
  }
  if (r.chance(6)) text = std::string(r.pick(kEnds)) + text;
  if (r.chance(6)) text += r.pick(kEnds);
  return text;
}

inline std::string absolute(CorpusRandom& r) {
  std::string scheme(schemes()[r.below(schemes().size())]);
  // The scheme from the pool is replaced 60 times in 100, so that many cases get past the scheme
  // and exercise the host parser.
  if (r.chance(60)) scheme = r.chance(50) ? "https" : "http";
  std::string out = scheme;
  out += separators()[r.below(separators().size())];
  out += userinfos()[r.below(userinfos().size())];
  out += host(r);
  out += ports()[r.below(ports().size())];
  out += path(r);
  out += queries()[r.below(queries().size())];
  out += fragments()[r.below(fragments().size())];
  return noisy(r, std::move(out));
}

inline const Pool& bases() {
  static const Pool p{"http://example.org/foo/bar?q=1#f", "https://a.b/c/d/e", "https://a.b",
                      "http://user:pw@h.example:8080/dir/file.html?x",
                      "http://[::1]:8080/dir/", "foo://host/a/b?c", "foo://host", "foo:opaque?q",
                      "web+x:/a/b/c", "mailto:someone@example.com", "ws://chat.example/room/",
                      "https://xn--bcher-kva.example/%C3%A9/x", "foo:///a/b", "ftp://f.example/a/"};
  return p;
}

// "http:foo" and its like depend on the base: with the same special scheme they are read as
// relative, otherwise as absolute.
inline const Pool& references() {
  static const Pool p{"",        "?x",       "#y",          "/abs",         "//other/x",
                      "rel",     "../up",    "./.",         "..",           "\\\\server\\x",
                      "http:foo", "https:bar", "foo:baz",   "g;x=1",        "g?y/./x",
                      "../../../g", "%2e%2e/g", "/./g",     "g/..",         "..//g",
                      "\\g",     "//",       "///x",        "?",            "#",
                      "//[::1]/", "http:",   "https:",      "http:/x",      "ws:",
                      "g:h",     ";x",       "g#s/../x",    ".",            "/..",
                      " \t/x ",  "//@/",     "//h:99999/",  "https://h:/",  "foo:/",
                      "\xC3\xA9/",  "a?b#c",   "//user@h2/",  "/\\x",         "../a/./b/../c"};
  return p;
}

inline std::string relative(CorpusRandom& r) {
  // Taken from the pool unchanged, with no query, fragment or noise added, so these short forms
  // are also tested exactly as written.
  if (r.chance(45)) return std::string(references()[r.below(references().size())]);
  std::string out;
  switch (r.below(4)) {
    case 0:
      out = path(r);
      // Drops the leading slash or backslash: "/a/b" turns into "a/b". An empty path has nothing
      // to drop.
      if (!out.empty()) out.erase(0, 1);  // a path relative to the base's folder
      break;
    case 1:
      out = path(r);
      break;
    case 2:
      out = std::string(r.chance(50) ? "//" : "\\\\") + host(r);
      out += ports()[r.below(ports().size())];
      out += path(r);
      break;
    default:
      // absolute() has already added a query, fragment and noise, so the lines below can put a
      // second "?" or "#" behind them.
      out = absolute(r);
  }
  out += queries()[r.below(queries().size())];
  out += fragments()[r.below(fragments().size())];
  return noisy(r, std::move(out));
}

}  // namespace url_corpus_detail

// Cases chosen by hand, at the head of every corpus: where parsers are known to go wrong.
inline const std::vector<UrlCase>& url_corpus_fixed() {
  // Several come in pairs around a limit: 4294967295 is the last number that fits an IPv4 address,
  // 4294967296 the first that does not.
  static const std::vector<UrlCase> cases{
      {"http://h/x/.a/..", ""},
      {"http://h/x/.a/./y", ""},
      {"foo://h/..", ""},
      {"/..", "web+x:/a/b"},
      {"g?x", "mailto:a@example.com"},
      {"#x", "mailto:a@example.com"},
      {"http://[::127.0.0.1]/", ""},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]/", ""},
      {"http://0x7f.0.0.0x1/", ""},
      {"http://4294967295/", ""},
      {"http://4294967296/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://1.2.3.08/", ""},
      {"http://foo.09/", ""},
      {"http://\xE2\x80\x8B.com/", ""},
      {"https://xn--ls8h.la/", ""},
      {"https://faß.de/", ""},
      {"http://a:b@c:d@e/", ""},
      {"http:/\\/\\h/", ""},
      {"  \thttp://h/a\nb\r/  ", ""},
      {"nonspecial:/.//p", ""},
      {"nonspecial:/..//p", ""},
      {"sc://\xC3\xB1/", ""},
      {"sc://%/", ""},
      {"http://h:/x", ""},
      {"http://h:0080/x", ""},
      {"//x/y", "sc://h/a"},
      {"\\\\x\\y", "http://h/a"},
  };
  return cases;
}

// `count` cases: the fixed ones, then generated ones, about three in five absolute, the rest
// references against a base.
inline std::vector<UrlCase> url_corpus(std::uint64_t seed, std::size_t count) {
  namespace d = url_corpus_detail;
  // The draws do not depend on count, so for one seed a shorter corpus is the beginning of a
  // longer one.
  CorpusRandom r(seed);
  std::vector<UrlCase> out;
  out.reserve(count);
  // A count below the number of fixed cases cuts that list short, so the result never exceeds what
  // was asked for.
  for (const auto& c : url_corpus_fixed())
    if (out.size() < count) out.push_back(c);
  while (out.size() < count) {
    if (r.chance(60)) {
      out.push_back({d::absolute(r), {}});
    } else {
      out.push_back({d::relative(r), std::string(d::bases()[r.below(d::bases().size())])});
    }
  }
  return out;
}

// The corpus as the oracle and the bench scripts read it: {"cases": [{"input", "base"}...]}.
inline nlohmann::json url_corpus_json(const std::vector<UrlCase>& cases) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json one = {{"input", c.input}};
    // An absent "base" is how a reader of the JSON learns that the input stands alone; an empty
    // string is not written.
    if (!c.base.empty()) one["base"] = c.base;
    list.push_back(std::move(one));
  }
  return {{"cases", std::move(list)}};
}

}  // namespace talvick::test
