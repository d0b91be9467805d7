// Web addresses read the way a browser reads them (the WHATWG URL standard's parser, for absolute
// addresses and for references against a base), and the application/x-www-form-urlencoded form
// of name and value pairs.
//
// Every check of an address (is it https, which host, which path) runs on the parsed form, and
// the address that is then used is the parser's serialization of it, so what is checked is what
// is sent or opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvick::core {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// An absolute address in its normal form.
struct Url {
  std::string scheme;    // lower case, without the colon
  std::string username;  // percent-encoded, as serialized
  std::string password;  // percent-encoded, as serialized
  // The host: a lower-case ASCII domain, a dotted IPv4 address, an IPv6 address in brackets, or
  // for other schemes than the special ones the host as written (percent-encoded). None for an
  // address without an authority ("mailto:…").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  // "/a/b" for addresses with a host or a path that starts with "/"; the opaque path otherwise.
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // http, https, ws, wss or ftp.
  [[nodiscard]] bool special() const;
  // The serialization ("href").
  [[nodiscard]] std::string text() const;
  // The port, else the scheme's default, else 0.
  [[nodiscard]] std::uint16_t port_or_default() const;
  // The host without the brackets of an IPv6 address; empty without a host.
  [[nodiscard]] std::string host_name() const;
  // The path with "?" and the query, as an HTTP request line carries it ("/" when empty).
  [[nodiscard]] std::string target() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Reads an absolute address; none when it is not one. "file:" addresses are not read.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);
// Reads a reference (relative like "../a?b", "//host/x", "#f", or absolute) against a base
// address, as a browser resolves a link on the base's page; none when it gives no address.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text, const Url& base);

// True for "localhost" and the loopback addresses 127.0.0.0/8 and ::1 (as a host name of a
// parsed address: lower case, IPv6 without brackets).
[[nodiscard]] bool is_loopback_host(std::string_view host_name);

// The application/x-www-form-urlencoded text: ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX" (upper-case hex); name and value joined by "=", pairs by
// "&", in order.
[[nodiscard]] std::string form_urlencode(const FormPairs& pairs);
[[nodiscard]] std::string form_urlencode_component(std::string_view text);
// The pairs of such a text: split at "&" (empty parts skipped), then at the first "="; "+" is a
// space and percent escapes are decoded; bytes that are no UTF-8 become U+FFFD, as a browser
// decodes them.
[[nodiscard]] FormPairs form_urldecode(std::string_view text);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Which characters an address part percent-encodes (besides controls and non-ASCII bytes).
enum class PercentSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };
[[nodiscard]] std::string percent_encode(std::string_view text, PercentSet set);

}  // namespace talvick::core
