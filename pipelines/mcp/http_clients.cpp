/*
 * Decides which socket addresses count as public and puts each client kind's rules on its
 * requests. Both ways out, the plain send and the token request, pass through prepare() before the
 * shared client takes over, and for a public-only client that step hangs the address check on the
 * request. A refused address comes back as a marker inside the error text, which is then swapped
 * for a sentence naming the URL's host. Answers cut off midway are reworded for every kind of
 * client.
 */
#include "pipelines/mcp/http_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "core/net_address.h"
#include "core/text.h"
#include "core/url.h"

namespace talvick::pipelines::mcp {

namespace {

bool public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr std::array<Range, 13> kRefused = {{
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},
  }};
  for (const auto& r : kRefused) {
    // A length of 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base) return false;
  }
  return a < 0xF0000000;  // 240.0.0.0 and up, the broadcast address included
}

// Compares the first `bits` bits a byte at a time, the last byte only in part. For fe80::/10 the
// second byte is masked with 0xC0, so 0x80 to 0xBF match and 0xC0 doesn't.
bool prefix_v6(const std::uint8_t* a, std::initializer_list<std::uint8_t> prefix, int bits) {
  auto it = prefix.begin();
  for (int bit = 0; bit < bits; bit += 8, ++it) {
    const std::uint8_t want = it == prefix.end() ? 0 : *it;
    const int n = std::min(8, bits - bit);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - n));
    if ((a[bit / 8] & mask) != (want & mask)) return false;
  }
  return true;
}

bool public_v6(const std::uint8_t* a) {
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, 12) == 0) {
    std::uint32_t v4 = (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) |
                       (std::uint32_t{a[14]} << 8) | a[15];
    return public_v4(v4);
  }
  static const std::uint8_t kZero[16] = {};
  if (std::memcmp(a, kZero, 16) == 0) return false;                      // ::
  if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return false;        // ::1
  if (prefix_v6(a, {0xfe, 0x80}, 10)) return false;
  // Seven bits cover both fc and fd, the unique local addresses.
  if (prefix_v6(a, {0xfc}, 7)) return false;
  if (prefix_v6(a, {0xff}, 8)) return false;
  if (prefix_v6(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;
  return true;
}

}  // namespace

// Refuses by default: a null pointer, a length too short for its family and any family other than
// IPv4 or IPv6 all give false.
bool is_public_mcp_address(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a{};
    std::memcpy(&a, address, sizeof a);
    // The socket structure holds network byte order, while the range table is written in host
    // order.
    return public_v4(ntohl(a.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a{};
    std::memcpy(&a, address, sizeof a);
    return public_v6(a.sin6_addr.s6_addr);
  }
  return false;
}

bool is_public_mcp_address_here(const sockaddr* address, socklen_t length) {
  return is_public_mcp_address(address, length) || core::is_test_public_address(address, length);
}

std::string local_network_text(std::string_view host) {
  return std::string(host) + std::string(kLocalNetworkRefusal);
}

void McpHttp::prepare(core::HttpRequest& request) const {
  request.connect_limit = kConnectLimit;
  request.max_redirects = 0;
  if (kind_ != McpHttpKind::Plain) {
    bool has_agent = false;
    // A caller's own User-Agent is kept, however its name is capitalised, so headers must be on
    // the request before prepare() runs.
    for (const auto& [name, value] : request.headers)
      if (core::iequals_ascii(name, "User-Agent")) has_agent = true;
    if (!has_agent) request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  }
  if (kind_ == McpHttpKind::PublicOnly) request.allow_peer = &is_public_mcp_address_here;
}

namespace {

std::string host_of(std::string_view url) {
  auto parsed = core::parse_url(url);
  return parsed ? parsed->host_name() : std::string();
}

// Replaces only the marker and keeps the words around it; a message without the marker comes back
// unchanged.
std::string with_host_sentence(std::string message, std::string_view url) {
  const auto at = message.find(core::kHttpPeerRefused);
  if (at == std::string::npos) return message;
  message.replace(at, core::kHttpPeerRefused.size(), local_network_text(host_of(url)));
  return message;
}

// curl's words for an answer the server cut off, in words a user can act on.
std::string plain_failure_text(std::string message) {
  for (std::string_view cut : {"transferred a partial file", "failure when receiving data from the peer",
                               "server returned nothing (no headers, no data)"})
    if (auto at = message.find(cut); at != std::string::npos)
      return message.replace(at, cut.size(), kServerClosedEarly);
  return message;
}

}  // namespace

asio::awaitable<core::Result<core::HttpResponse>> McpHttp::send(core::HttpRequest request) {
  prepare(request);
  // Copied now because the request is moved into the client, and a refusal needs the URL's host
  // afterwards.
  const std::string url = request.url;
  auto answer = co_await client_->send(std::move(request));
  if (!answer) {
    // Only the message is rewritten, so callers still see the client's own error kind and retry
    // mark.
    core::Error error = answer.error();
    error.message = plain_failure_text(std::move(error.message));
    if (kind_ == McpHttpKind::PublicOnly) error.message = with_host_sentence(std::move(error.message), url);
    co_return std::unexpected(std::move(error));
  }
  co_return answer;
}

asio::awaitable<core::TokenResult> McpHttp::token_request(std::string token_url, core::FormPairs form,
                                                         core::HttpHeaders headers) {
  const std::string url = token_url;
  // A bare pointer: this McpHttp must stay alive until the token request has finished.
  const McpHttp* self = this;
  // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
  std::function<void(core::HttpRequest&)> rules = [self, headers = std::move(headers)](core::HttpRequest& request) {
    // Added ahead of prepare(), so that a User-Agent among them counts as the caller's own.
    for (const auto& h : headers) request.headers.push_back(h);
    self->prepare(request);
  };
  auto answer = co_await core::oauth_token_request(*client_, std::move(token_url), std::move(form),
                                                   core::kTokenRequestLimit, std::move(rules));
  if (!answer) {
    answer.error().message = plain_failure_text(std::move(answer.error().message));
    if (kind_ == McpHttpKind::PublicOnly)
      answer.error().message = with_host_sentence(std::move(answer.error().message), url);
  }
  co_return answer;
}

McpHttp plain_http_client(std::shared_ptr<core::HttpClient> client) {
  return McpHttp(std::move(client), McpHttpKind::Plain);
}

// With `public_only` false the requests still carry the user agent, but no address check is set.
McpHttp public_http_client(std::shared_ptr<core::HttpClient> client, bool public_only) {
  return McpHttp(std::move(client), public_only ? McpHttpKind::PublicOnly : McpHttpKind::Public);
}

}  // namespace talvick::pipelines::mcp
