// The two readings parse_url (core/url.h) chooses from, for the tests that hold them to the same
// answers. parse_url tries the quick one first and leaves every address it doesn't take to the
// standard's parser.
#pragma once

#include <optional>
#include <string_view>

#include "core/url.h"

namespace talvick::core {

// The quick reading of a plain http or https address: the scheme in lower case and "://", a host
// name of letters, digits, "-" and "_" (no "xn--" label, the last label not a number) or a dotted
// IPv4 address in its normal form, an optional port, and a path, query and fragment of printable
// ASCII their sets leave as it is, without a backslash or a "." or ".." segment. None for any
// other text.
[[nodiscard]] std::optional<Url> plain_url(std::string_view text);
// The standard's parser alone, which reads every address.
[[nodiscard]] std::optional<Url> parse_url_general(std::string_view text);

}  // namespace talvick::core
