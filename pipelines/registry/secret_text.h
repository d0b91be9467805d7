// Whether a text has the shape of an access token, an API key, an app password, a bearer
// credential or a private key: the shapes the services publish for theirs. Exports, pasted MCP
// server settings and the environment handed to a server are checked with it.
#pragma once

#include <string_view>

namespace talvick::pipelines::registry {

[[nodiscard]] bool looks_like_secret(std::string_view text);

}  // namespace talvick::pipelines::registry
