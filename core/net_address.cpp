/*
 * Decides whether an IP address, given as text or as a socket address, belongs to the public
 * internet. Both forms are reduced to raw address bytes and checked against lists of reserved
 * ranges; what no list names counts as public, while input that is no IPv4 or IPv6 address does
 * not. The variants ending in "_here" also accept loopback addresses that the endpoints table
 * lists for tests.
 */
#include "core/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/endpoints.h"

namespace talvick::core {
namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

// Each part is made unsigned before the shift; 224 << 24 does not fit a signed int.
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

// Compares bit by bit, highest first. Bytes left out of prefix are zero and still count, so {}
// with 96 asks for 96 zero bits. {0xfe, 0x80} with 10 stops inside the second byte and covers fe80
// to febf. prefix may hold at most 16 bytes and bits may be at most 128, as neither is checked.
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

// The numeric text of a dialled address; empty for other families.
std::string numeric_text(const sockaddr* address, socklen_t length) {
  // Zero-filled, so a family or length that matches neither branch returns an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a{};
    std::memcpy(&a, address, sizeof a);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a{};
    std::memcpy(&a, address, sizeof a);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  }
  return text;
}

bool counted_public_in_tests(std::string_view ip) {
  const auto table = endpoints();
  if (!table) return false;
  const auto& extra = table->test.public_addresses;
  return ip.starts_with("127.") && ip != "127.0.0.1" && extra.find(ip) != extra.end();
}

}  // namespace

// Removes one pair of brackets, "[::1]" to "::1", without checking what is inside. The result
// points into the caller's text and must not outlive it.
std::string_view unbracketed_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return host;
}

bool is_localhost_name(std::string_view host) {
  std::string lower(host);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // The dot matters: "a.localhost" matches, "mylocalhost" does not.
  return lower == "localhost" || lower.ends_with(".localhost");
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(unbracketed_host(host));
  std::array<std::uint8_t, 16> buffer{};
  return inet_pton(AF_INET, h.c_str(), buffer.data()) == 1 ||
         inet_pton(AF_INET6, h.c_str(), buffer.data()) == 1;
}

bool is_public_address(std::string_view ip_literal) {
  const std::string h(unbracketed_host(ip_literal));
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return public_v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return public_v6(a6.s6_addr);
  return false;
}

bool is_public_address(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a{};
    // Copied only after the length check, so the read stays within the caller's buffer, and into a
    // local of the right type and alignment.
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

bool is_public_address_here(std::string_view ip_literal) {
  return is_public_address(ip_literal) || counted_public_in_tests(unbracketed_host(ip_literal));
}

bool is_test_public_address(const sockaddr* address, socklen_t length) {
  // The null check must come first, since numeric_text reads the family through the pointer.
  return address && counted_public_in_tests(numeric_text(address, length));
}

bool is_public_address_here(const sockaddr* address, socklen_t length) {
  return is_public_address(address, length) || is_test_public_address(address, length);
}

}  // namespace talvick::core
