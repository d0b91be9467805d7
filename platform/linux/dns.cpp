#include "platform/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace talvick::platform {

std::optional<std::string> reverse_lookup(const IpAddress& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  char host[NI_MAXHOST + 1] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, NI_MAXHOST, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return std::nullopt;
  return std::string(host, ::strnlen(host, NI_MAXHOST));
}

}  // namespace talvick::platform
