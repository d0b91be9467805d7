// Notion's page, database and data-source ids as the Notion steps (and the GitHub push steps,
// which name Notion pages in commit messages) read them from pasted text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvick::pipelines::trackers {

// The id in Notion's 8-4-4-4-12 form: the last 32 of the hexadecimal digits that end the text
// (trimmed, cut at the first "?" or "#", every "-" removed), letter case kept. None when fewer
// than 32 digits end it. The result holds only hex digits and "-", so it is safe in a path.
[[nodiscard]] std::optional<std::string> notion_id_from_text(std::string_view text);

}  // namespace talvick::pipelines::trackers
