/*
 * Checks and compares web addresses for the pipeline steps: it cleans up what a user types,
 * reduces an address to its origin, decides whether two hosts belong together and refuses local
 * targets where the policy asks for it. The host comparison leans on the public suffix rules, so
 * that two sites under a shared ending such as "co.uk" don't count as related through it.
 */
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

bool is_public_address_here(std::string_view ip_literal) { return core::is_public_address_here(ip_literal); }

std::optional<std::string> origin_text(const core::Url& url) {
  if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->empty()) {
    return std::nullopt;
  }
  std::string out = url.scheme + "://" + *url.host;
  // The port appears only when the parsed address holds one.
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
// The binary search needs the rule table sorted byte by byte; a rule out of place would be missed
// without any error.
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
  // The added dot keeps "badexample.com" from matching "example.com".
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

// None means the address may be fetched. It judges the host as written and looks no name up; the
// caller supplies the test for public IP addresses.
std::optional<WebError> refuse_local_address(const core::Url& url, AddressPolicy policy,
                                             PublicTest is_public) {
  // Comes before the policy, so even `Any` is held to http and https.
  if (url.scheme != "http" && url.scheme != "https") {
    return WebError{WebErrorKind::Refused,
                    "Only http and https addresses can be fetched, not " + url.text() + "."};
  }
  if (policy == AddressPolicy::Any) return std::nullopt;
  const std::string host = url.host.value_or("");
  // An IPv6 host is written in brackets, which come off before the test: "[::1]" is passed as
  // "::1".
  if (is_ip_literal(host) && !is_public(core::unbracketed_host(host))) {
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
