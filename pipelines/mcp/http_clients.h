// The HTTP clients of remote MCP servers. All of them share the program's one libcurl client and
// differ in the rules each request gets: a 10-second connect limit and no redirects followed for
// all; the user agent for the public clients; and for the public-only client an address filter
// that refuses this computer and the local network on every address dialled (no proxy then).
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/http.h"
#include "core/oauth.h"
#include "core/result.h"

namespace talvick::pipelines::mcp {

namespace asio = core::asio;

inline constexpr std::string_view kUserAgent = "Talvick/0.1.1";
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};

// False for the ranges a public-only request never dials (IPv4-mapped IPv6 judged as IPv4).
[[nodiscard]] bool is_public_mcp_address(const sockaddr* address, socklen_t length);
// The same, counting the loopback addresses a test run's endpoints table marks as public.
[[nodiscard]] bool is_public_mcp_address_here(const sockaddr* address, socklen_t length);

enum class McpHttpKind {
  Plain,       // the manager's shared client and a sign-in on this computer
  Public,      // the user agent, any address
  PublicOnly,  // the user agent, public addresses only
};

class McpHttp {
 public:
  McpHttp() = default;
  McpHttp(std::shared_ptr<core::HttpClient> client, McpHttpKind kind)
      : client_(std::move(client)), kind_(kind) {}

  [[nodiscard]] McpHttpKind kind() const { return kind_; }
  [[nodiscard]] core::HttpClient& client() { return *client_; }
  [[nodiscard]] const std::shared_ptr<core::HttpClient>& shared() const { return client_; }

  // Puts this client's rules on a request.
  void prepare(core::HttpRequest& request) const;
  // Sends with the rules; a refused address reads "{host} is on this computer or the local
  // network, which discovery doesn't reach".
  asio::awaitable<core::Result<core::HttpResponse>> send(core::HttpRequest request);
  // The token request with the rules, carrying `headers` too (a client's Basic proof).
  asio::awaitable<core::TokenResult> token_request(std::string token_url, core::FormPairs form,
                                                   core::HttpHeaders headers = {});

 private:
  std::shared_ptr<core::HttpClient> client_;
  McpHttpKind kind_ = McpHttpKind::Plain;
};

[[nodiscard]] McpHttp plain_http_client(std::shared_ptr<core::HttpClient> client);
[[nodiscard]] McpHttp public_http_client(std::shared_ptr<core::HttpClient> client, bool public_only);

// What a request reads when the server closed the connection before its answer was whole.
inline constexpr std::string_view kServerClosedEarly =
    "the server closed the connection before its answer was complete";

// The sentence of a public-only request refused for its host: the host, then this.
inline constexpr std::string_view kLocalNetworkRefusal =
    " is on this computer or the local network, which discovery doesn't reach";
[[nodiscard]] std::string local_network_text(std::string_view host);

}  // namespace talvick::pipelines::mcp
