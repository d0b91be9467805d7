// Readable plain text from an email's HTML body: a small fixed transformation, not an HTML
// parser. It drops script, style and head elements, turns eight tag beginnings into line ends,
// decodes seven character references and tidies the lines.
#pragma once

#include <string>
#include <string_view>

namespace talvick::pipelines::email {

[[nodiscard]] std::string html_to_text(std::string_view html);

}  // namespace talvick::pipelines::email
