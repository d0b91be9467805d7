// What a remote MCP server and its sign-in server hand the sign-in: a "www-authenticate" value,
// the addresses in their metadata, and (read back from the keychain) the stored sign-in. The
// checks besides no crash: every challenge name is lower case and trimmed, every value trimmed;
// an address the checks accept is https, or http to a loopback host when that is allowed, and
// carries no user name or password; a comparable address has no fragment or trailing "/".
#include <string>

#include "pipelines/mcp/signin.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace mcp = talvick::pipelines::mcp;

bool trimmed(std::string_view t) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return t.empty() || (!space(t.front()) && !space(t.back()));
}

std::optional<std::string> check(std::string_view input) {
  for (const auto& [name, value] : mcp::parse_bearer_challenge(input)) {
    if (name.empty() || !trimmed(name)) return "a challenge name that is empty or not trimmed";
    for (char c : name)
      if (c >= 'A' && c <= 'Z') return "a challenge name with a capital letter";
    if (!trimmed(value)) return "a challenge value that isn't trimmed";
  }
  for (bool local : {false, true}) {
    auto url = mcp::check_mcp_signin_url(input, local);
    if (!url) continue;
    const bool loopback = url->host && mcp::is_signin_loopback_host(*url->host);
    if (!url->username.empty() || !url->password.empty()) return "an accepted address with a user name";
    if (url->scheme == "http" && !(local && loopback)) return "plain http accepted off loopback";
    if (url->scheme != "http" && url->scheme != "https") return "an accepted address of another scheme";
    if (!local && loopback) return "a loopback address accepted without local mode";
    for (const auto& w : mcp::well_known_urls(*url, "oauth-protected-resource"))
      if (w.find("/.well-known/") == std::string::npos) return "a metadata address without /.well-known/";
  }
  const std::string comparable = mcp::comparable_url(input);
  if (comparable.find('#') != std::string::npos || (!comparable.empty() && comparable.back() == '/'))
    return "a comparable address with a fragment or a trailing slash";
  if (auto stored = mcp::parse_stored_sign_in(input)) {
    auto again = mcp::parse_stored_sign_in(mcp::stored_sign_in_text(*stored));
    if (!again || again->credential != stored->credential || again->resource != stored->resource ||
        again->client_secret != stored->client_secret || again->auth_method != stored->auth_method)
      return "a stored sign-in that doesn't read back as itself";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(argc, argv,
                            {"mcp_signin",
                             check,
                             {"Bearer ", "resource_metadata=\"", "scope=", "realm=", "\\\"", ",", "=",
                              "https://", "http://localhost:", "http://127.0.0.1", "[::1]", "user:pw@", "#", "/",
                              "{\"issuer\":", "\"tokenEndpoint\":", "\"clientId\":", "\"resource\":",
                              "\"credential\":{\"accessToken\":", "\"expiresAtMs\":", "\"clientSecret\":",
                              "\"tokenEndpointAuthMethod\":", "\"client_secret_post\"", "\"client_secret_basic\""},
                             {},
                             8192});
}
