// Which addresses are on this computer or the local network: the one judgement every road to
// outside services makes before it dials (the web fetch, the live connections).
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace talvick::core {

// False for addresses on this computer, the local network and the ranges reserved for
// documentation, translation and tunnelling; an IPv4-mapped IPv6 address is judged as IPv4.
[[nodiscard]] bool is_public_address(std::string_view ip_literal);
[[nodiscard]] bool is_public_address(const sockaddr* address, socklen_t length);
// The same, and the loopback addresses other than 127.0.0.1 that a test run's endpoints table
// counts as public (none outside tests), so that a test's stand-ins for outside sites are reached.
[[nodiscard]] bool is_public_address_here(std::string_view ip_literal);
[[nodiscard]] bool is_public_address_here(const sockaddr* address, socklen_t length);
// Only the test run's part of that: a dialled loopback address other than 127.0.0.1 that the
// endpoints table lists as public. For a road that judges the rest by rules of its own.
[[nodiscard]] bool is_test_public_address(const sockaddr* address, socklen_t length);
// Whether the text (brackets allowed) is an IP address literal.
[[nodiscard]] bool is_ip_literal(std::string_view host);
// "localhost" and the names under it, in any letter case.
[[nodiscard]] bool is_localhost_name(std::string_view host);
// The host without the brackets of an IPv6 literal.
[[nodiscard]] std::string_view unbracketed_host(std::string_view host);

}  // namespace talvick::core
