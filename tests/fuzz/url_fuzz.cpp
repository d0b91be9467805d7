// The address reader (the WHATWG URL parser) and what the web steps build on it: absolute
// addresses, references against a base, the website address a user types, and the form-encoded
// pairs. Checks besides no crash: an address's serialization is ASCII without control bytes and
// reads back as the same address (for references against every base too); a typed website
// address is an http or https one; form pairs written and read again are the same pairs; and a
// text without "%" comes back from its percent-encoding in every set.
#include "core/url.h"
#include "pipelines/web/address.h"
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/url_cases.h"

namespace {

namespace core = talvick::core;
namespace web = talvick::pipelines::web;

std::optional<std::string> round_trip(const core::Url& url, const char* what) {
  const std::string text = url.text();
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return std::string(what) + ": a serialization with a byte outside printable ASCII";
  auto back = core::parse_url(text);
  if (!back) return std::string(what) + ": a serialization that doesn't read: " + text;
  if (!(*back == url)) return std::string(what) + ": a serialization that reads as another address: " + text;
  (void)url.target();
  (void)url.port_or_default();
  (void)core::is_loopback_host(url.host_name());
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  if (auto url = core::parse_url(input))
    if (auto failed = round_trip(*url, "absolute")) return failed;
  static const core::Url bases[] = {*core::parse_url("https://user:pw@example.com:8443/a/b/c?q#f"),
                                    *core::parse_url("mailto:someone@example.com"),
                                    *core::parse_url("http://[::1]/dir/"),
                                    *core::parse_url("web+x://host/p/q")};
  for (const auto& base : bases) {
    if (auto url = core::parse_url(input, base))
      if (auto failed = round_trip(*url, "reference")) return failed;
    if (auto url = web::resolve_url(base, input))
      if (auto failed = round_trip(*url, "resolved")) return failed;
  }
  if (auto typed = web::validate_web_url(input)) {
    if (typed->scheme != "http" && typed->scheme != "https") return "a website address that isn't http or https";
    if (auto failed = round_trip(*typed, "typed")) return failed;
    (void)web::origin_text(*typed);
    (void)web::is_related_host("https://example.com", *typed);
  } else if (typed.error().message.empty()) {
    return "a typed address refused without a sentence";
  }
  (void)web::is_public_address(input);
  (void)web::is_ip_literal(input);

  const core::FormPairs pairs = core::form_urldecode(input);
  if (core::form_urldecode(core::form_urlencode(pairs)) != pairs)
    return "form pairs written and read again differ";
  if (input.find('%') == std::string_view::npos) {
    using core::PercentSet;
    for (auto set : {PercentSet::C0Control, PercentSet::Fragment, PercentSet::Query,
                     PercentSet::SpecialQuery, PercentSet::Path, PercentSet::Userinfo})
      if (core::percent_decode(core::percent_encode(input, set)) != input)
        return "a text doesn't come back from its percent-encoding";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"url", check,
       {"https://", "http://", "ws://", "ftp://", "web+x:", "mailto:", "javascript:", "//", "/",
        "\\", "..", "./", "%2e", "%2E%2e", "?", "#", "@", ":", "[", "]", "[::ffff:127.0.0.1]",
        "[v1.x]", "0x7f.1", "4294967296", "xn--", "xn--bcher-kva", "\xc3\xbc", "\xef\xbc\x8e",
        "\xe3\x80\x82", "%00", "%zz", "\t", "\n", " ", ":65535", ":65536", "&", "=", "+"},
       talvick::test::url_case_inputs,
       4096});
}
