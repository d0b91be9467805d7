// The one cleaner of text that comes from a mail server or a protocol layer.
#pragma once

#include <string>
#include <string_view>

namespace talvick::pipelines::mailbox {

// The first line (up to the first LF, a CR right before it dropped), trimmed of Unicode white
// space, without control characters (U+0000–U+001F, U+007F–U+009F), at most 200 characters.
// Bytes that aren't UTF-8 become U+FFFD.
[[nodiscard]] std::string server_text(std::string_view text);

}  // namespace talvick::pipelines::mailbox
