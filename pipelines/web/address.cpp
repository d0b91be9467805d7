#include "pipelines/web/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <span>
#include <cstdint>
#include <cstring>

#include "core/endpoints.h"
#include "core/text.h"
#include "pipelines/web/ascii.h"

namespace talvick::pipelines::web {
namespace {

using engine::WebError;
using engine::WebErrorKind;

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

bool public_v4(std::uint32_t a) {
  static constexpr std::pair<std::uint32_t, int> kRanges[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},    {v4(100, 64, 0, 0), 10},
      {v4(127, 0, 0, 0), 8},    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},  {v4(192, 168, 0, 0), 16},
      {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4}};
  for (auto [net, bits] : kRanges) {
    if (in_v4(a, net, bits)) return false;
  }
  return true;
}

bool prefix_v6(const std::uint8_t* a, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::array<std::uint8_t, 16> p{};
  std::size_t i = 0;
  for (auto b : prefix) p[i++] = b;
  for (int bit = 0; bit < bits; ++bit) {
    const int byte = bit / 8, shift = 7 - bit % 8;
    if (((a[byte] >> shift) & 1) != ((p[byte] >> shift) & 1)) return false;
  }
  return true;
}

bool public_v6(const std::uint8_t* a) {
  // ::ffff:a.b.c.d is judged as IPv4.
  if (prefix_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) {
    return public_v4(v4(a[12], a[13], a[14], a[15]));
  }
  if (prefix_v6(a, {}, 96)) return false;  // ::, ::1 and the old IPv4-compatible form
  if (prefix_v6(a, {0xfe, 0x80}, 10)) return false;
  if (prefix_v6(a, {0xfe, 0xc0}, 10)) return false;  // site-local
  if (prefix_v6(a, {0xfc}, 7)) return false;
  if (prefix_v6(a, {0xff}, 8)) return false;
  if (prefix_v6(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;
  if (prefix_v6(a, {0x00, 0x64, 0xff, 0x9b}, 96)) return false;  // NAT64 reaches IPv4 anywhere
  if (prefix_v6(a, {0x20, 0x02}, 16)) return false;              // 6to4 embeds IPv4
  return true;
}

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return host;
}

bool is_localhost_name(std::string_view host) {
  const std::string lower = ascii_lower(host);
  return lower == "localhost" || lower.ends_with(".localhost");
}

}  // namespace

std::optional<core::Url> resolve_url(const core::Url& base, std::string_view reference) {
  return core::parse_url(reference, base);
}

core::Result<core::Url> validate_web_url(std::string_view text) {
  const std::string trimmed(core::trim(text));
  if (trimmed.empty()) return core::fail(core::ErrorKind::InvalidInput, "Enter a website address.");
  const std::string candidate =
      trimmed.find("://") != std::string::npos ? trimmed : "https://" + trimmed;
  auto url = core::parse_url(candidate);
  if (!url) {
    return core::fail(core::ErrorKind::InvalidInput, "\"" + trimmed + "\" isn't a web address.");
  }
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) {
    return core::fail(core::ErrorKind::InvalidInput,
                      "\"" + trimmed + "\" isn't an http or https address.");
  }
  if (!url->username.empty() || !url->password.empty()) {
    return core::fail(core::ErrorKind::InvalidInput,
                      "Leave names and passwords out of the address; add a web credential instead.");
  }
  return *url;
}

bool is_ip_literal(std::string_view host) {
  const std::string h(unbracketed(host));
  std::array<std::uint8_t, 16> buffer{};
  return inet_pton(AF_INET, h.c_str(), buffer.data()) == 1 ||
         inet_pton(AF_INET6, h.c_str(), buffer.data()) == 1;
}

bool is_public_address(std::string_view ip_literal) {
  const std::string h(unbracketed(ip_literal));
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return public_v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return public_v6(a6.s6_addr);
  return false;
}

bool is_public_address_here(std::string_view ip_literal) {
  if (is_public_address(ip_literal)) return true;
  const auto table = core::endpoints();
  if (!table) return false;
  const std::string_view h = unbracketed(ip_literal);
  const auto& extra = table->test.public_addresses;
  return extra.find(h) != extra.end() && h.starts_with("127.") && h != "127.0.0.1";
}

bool is_public_address(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a{};
    std::memcpy(&a, address, sizeof a);
    return public_v4(ntohl(a.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a{};
    std::memcpy(&a, address, sizeof a);
    return public_v6(a.sin6_addr.s6_addr);
  }
  return false;  // Unix sockets and other families are never the public web
}

std::optional<std::string> origin_text(const core::Url& url) {
  if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->empty()) {
    return std::nullopt;
  }
  std::string out = url.scheme + "://" + *url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

std::string origin_or_url(const core::Url& url) {
  auto origin = origin_text(url);
  return origin ? *origin : url.text();
}

extern const std::string_view kPublicSuffixRules[];
extern const std::size_t kPublicSuffixRuleCount;

namespace {
bool has_suffix_rule(std::string_view rule) {
  const std::span<const std::string_view> rules(kPublicSuffixRules, kPublicSuffixRuleCount);
  return std::binary_search(rules.begin(), rules.end(), rule);
}
}  // namespace

bool is_public_suffix(std::string_view host) {
  const std::string name = ascii_lower(host);
  if (name.empty()) return false;
  if (name.find('.') == std::string::npos) return true;  // the list's implicit "*" rule
  if (has_suffix_rule("!" + name)) return false;
  if (has_suffix_rule(name)) return true;
  const auto dot = name.find('.');
  return has_suffix_rule("*" + name.substr(dot));
}

bool is_related_host(std::string_view origin, const core::Url& url) {
  auto parsed = core::parse_url(origin);
  if (!parsed || !parsed->host || !url.host) return false;
  if (parsed->scheme != "https" || url.scheme != "https") return false;
  if (parsed->port != url.port) return false;
  const std::string host = ascii_lower(url.host_name());
  if (host.empty() || is_ip_literal(host)) return false;
  const std::string credential_host = ascii_lower(parsed->host_name());
  if (credential_host == host) return true;
  const bool two_labels = host.find('.') != std::string::npos;
  return two_labels && !is_public_suffix(host) && credential_host.ends_with("." + host);
}

std::string local_refusal_text(std::string_view host, AddressPolicy policy) {
  if (policy == AddressPolicy::DataHost) {
    return std::string(host) +
           " is on this computer or the local network, and this address came from earlier "
           "steps, so Talvick doesn't send to it.";
  }
  return std::string(host) + " is on this computer or the local network, which discovery doesn't reach.";
}

std::optional<WebError> refuse_local_address(const core::Url& url, AddressPolicy policy,
                                             PublicTest is_public) {
  if (url.scheme != "http" && url.scheme != "https") {
    return WebError{WebErrorKind::Refused,
                    "Only http and https addresses can be fetched, not " + url.text() + "."};
  }
  if (policy == AddressPolicy::Any) return std::nullopt;
  const std::string host = url.host.value_or("");
  if (is_ip_literal(host) && !is_public(unbracketed(host))) {
    return WebError{WebErrorKind::Refused, local_refusal_text(host, policy)};
  }
  if (is_localhost_name(host)) {
    if (policy == AddressPolicy::DataHost) {
      return WebError{WebErrorKind::Refused, local_refusal_text(host, policy)};
    }
    return WebError{WebErrorKind::Refused,
                    "localhost is this computer, which discovery doesn't reach."};
  }
  return std::nullopt;
}

}  // namespace talvick::pipelines::web
