#include "core/net_address.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>

#include <string>
#include <vector>

#include "core/endpoints.h"

namespace talvick::core {
namespace {

// Every address the resolver gives for a host text, as a dial would meet them.
std::vector<sockaddr_storage> resolved(const std::string& host) {
  std::vector<sockaddr_storage> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  freeaddrinfo(found);
  return out;
}

socklen_t length_of(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Each way of writing this computer, the local network or a cloud machine's metadata service is
// refused as the address it resolves to; public addresses pass.
TEST(NetAddress, EveryFormOfALocalHostAsItIsDialled) {
  const char* local[] = {"127.0.0.1", "::1",         "0x7f000001",    "2130706433",
                         "localhost", "::ffff:127.0.0.1", "169.254.169.254", "127.1",
                         "10.1.2.3",  "192.168.0.1", "fe80::1",       "0.0.0.0"};
  for (const char* host : local) {
    const auto addresses = resolved(host);
    ASSERT_FALSE(addresses.empty()) << host;
    for (const auto& a : addresses) {
      EXPECT_FALSE(is_public_address(reinterpret_cast<const sockaddr*>(&a), length_of(a))) << host;
      EXPECT_FALSE(is_public_address_here(reinterpret_cast<const sockaddr*>(&a), length_of(a))) << host;
    }
  }
  for (const char* host : {"8.8.8.8", "2001:4860:4860::8888", "::ffff:8.8.8.8"}) {
    const auto addresses = resolved(host);
    ASSERT_FALSE(addresses.empty()) << host;
    for (const auto& a : addresses)
      EXPECT_TRUE(is_public_address_here(reinterpret_cast<const sockaddr*>(&a), length_of(a))) << host;
  }
  EXPECT_FALSE(is_public_address(nullptr, 0));
}

// A test run's endpoints table counts loopback addresses other than 127.0.0.1 as public for the
// address as dialled too; 127.0.0.1 and other local addresses it lists stay refused.
TEST(NetAddress, ATestRunsPublicLoopbackAddressAsDialled) {
  const auto two = resolved("127.0.0.2");
  ASSERT_EQ(two.size(), 1u);
  const auto* address = reinterpret_cast<const sockaddr*>(&two[0]);
  EXPECT_FALSE(is_public_address_here(address, length_of(two[0])));
  Endpoints table;
  table.test.public_addresses = {"127.0.0.2", "127.0.0.1", "10.0.0.1"};
  set_endpoints(std::move(table));
  EXPECT_TRUE(is_public_address_here(address, length_of(two[0])));
  for (const char* host : {"127.0.0.1", "10.0.0.1"})
    for (const auto& a : resolved(host))
      EXPECT_FALSE(is_public_address_here(reinterpret_cast<const sockaddr*>(&a), length_of(a))) << host;
  EXPECT_FALSE(is_public_address(address, length_of(two[0])));
  reset_endpoints();
}

}  // namespace
}  // namespace talvick::core
