/*
 * Asks the system resolver for the host name of an IP address, blocking until it answers or fails.
 */
#include "platform/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace talvick::platform {

std::optional<std::string> reverse_lookup(const IpAddress& address) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
  char host[NI_MAXHOST + 1] = {};
  // NI_NAMEREQD makes an address without a name fail, where its digits would otherwise come back
  // as the name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, NI_MAXHOST, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return std::nullopt;
  return std::string(host, ::strnlen(host, NI_MAXHOST));
}

}  // namespace talvick::platform
