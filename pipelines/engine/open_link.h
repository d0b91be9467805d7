// The rule for a link the user may open from a feed entry or an approval card.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvick::pipelines::engine {

// An https address with a host, or a tg://resolve?domain=… address naming a Telegram user,
// without white space, control characters, user name or password, at most 2000 characters. The
// address in its normal form (lower-case scheme and host, "/" for an empty path, unsafe
// characters percent-encoded), so what the user opens is what was checked; or none.
[[nodiscard]] std::optional<std::string> safe_open_link(std::string_view text);

// The link of a feed entry, which sites still publish as http as often as https: an http or
// https address under the same rules, in its normal form; or none.
[[nodiscard]] std::optional<std::string> safe_web_link(std::string_view text);

}  // namespace talvick::pipelines::engine
