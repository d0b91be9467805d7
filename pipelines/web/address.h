// Web addresses as the web fetch judges them: what the user typed, the origin a credential is
// for, and which addresses are on this computer or the local network.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/net_address.h"
#include "core/result.h"
#include "core/url.h"
#include "pipelines/engine/web_port.h"

namespace talvick::pipelines::web {

// What the user typed as a website address ("example.com/x" reads as https), or the sentence
// that says what is wrong with it.
[[nodiscard]] core::Result<core::Url> validate_web_url(std::string_view text);

// A reference (a redirect's Location, a link in a page or feed) resolved against the address it
// came from; none when the result isn't an address.
[[nodiscard]] std::optional<core::Url> resolve_url(const core::Url& base, std::string_view reference);

// Public addresses and IP literals, as every road to outside services judges them.
using core::is_ip_literal;
using core::is_localhost_name;
using core::is_public_address;

// "scheme://host[:port]" for http(s) addresses with a host; none otherwise.
[[nodiscard]] std::optional<std::string> origin_text(const core::Url& url);
// The origin, or the whole address when it has none.
[[nodiscard]] std::string origin_or_url(const core::Url& url);

// Whether the host (lower-case ASCII, IDNA form) is a public suffix: a name under which anyone
// may register their own (com, co.uk, github.io), after Debian's public suffix list.
[[nodiscard]] bool is_public_suffix(std::string_view host);

// Whether a credential saved for `origin` may serve `url` under the related-host rule: the same
// https host and port, or a parent domain of the credential's host that is no public suffix.
[[nodiscard]] bool is_related_host(std::string_view origin, const core::Url& url);

// Why the fetch refuses to dial this hop, if it does.
enum class AddressPolicy { Any, PublicOnly, DataHost };
// Which IP addresses count as public; tests of the public-only road on loopback count one
// loopback address as public.
using PublicTest = bool (*)(std::string_view ip_literal);
// The program's test: public addresses, and the loopback addresses a test run counts as public
// (none outside tests).
[[nodiscard]] bool is_public_address_here(std::string_view ip_literal);
[[nodiscard]] std::optional<engine::WebError> refuse_local_address(
    const core::Url& url, AddressPolicy policy,
    PublicTest is_public = static_cast<PublicTest>(&is_public_address));

// The texts of a refused local address.
[[nodiscard]] std::string local_refusal_text(std::string_view host, AddressPolicy policy);

}  // namespace talvick::pipelines::web
