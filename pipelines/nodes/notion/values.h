// What Notion's pages and the user's property text turn into: the one item shape every Notion
// step passes on, the "Name: value" lines of the actions, the property values Notion takes by
// type, and text as rich-text chunks and paragraph blocks. All pure; nothing here calls Notion.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/trackers/followup.h"

namespace talvick::pipelines::nodes::notion {

using core::Json;

// Notion keeps at most this many characters in one rich-text element, and takes at most this
// many blocks in one append.
inline constexpr std::size_t kRichTextChars = 2000;
inline constexpr std::size_t kMostBlocks = 100;

// The item of a page: id, title, name, url, link, properties (each flattened to a plain value),
// created, edited, change ("new" or "edited"), service "notion".
[[nodiscard]] Json notion_page_item(const Json& page, std::string_view change);
// The plain value of one property object of a page.
[[nodiscard]] Json plain_property_value(const Json& property);
// Whether a People property of the page lists the user (ids compared byte for byte).
[[nodiscard]] bool page_has_person(const Json& page, std::string_view user_id);

struct PropertyPair {
  std::string name;
  std::string value;
  friend bool operator==(const PropertyPair&, const PropertyPair&) = default;
};
struct SchemaProperty {
  std::string name;
  std::string type;
  friend bool operator==(const SchemaProperty&, const SchemaProperty&) = default;
};

// Lines split at "\n" (a "\r" before it dropped; no empty line after a final "\n").
[[nodiscard]] std::vector<std::string> text_lines(std::string_view text);
// "Name: value" lines; a line whose colon is followed by "//" (a web address), has an empty
// name or no colon continues the previous pair's value.
[[nodiscard]] std::vector<PropertyPair> parse_property_lines(std::string_view text);
[[nodiscard]] std::vector<SchemaProperty> schema_properties(const Json& properties);
// The "properties" object of a create or update, or the sentence saying which line can't be
// written.
[[nodiscard]] std::expected<Json, std::string> build_property_values(
    const std::vector<PropertyPair>& pairs, const std::vector<SchemaProperty>& schema);
[[nodiscard]] Json rich_text_chunks(std::string_view text);
[[nodiscard]] Json paragraph_blocks(std::string_view text);
[[nodiscard]] Json pairs_preview(const std::vector<PropertyPair>& pairs);

// A number as the actions read it: sign, digits, point and exponent, or inf, infinity and nan;
// none for anything else (hexadecimal, thousands separators, a decimal comma).
[[nodiscard]] std::optional<double> read_number(std::string_view text);

// A page's date start as a due: a date alone as written, a zoned time as its moment, and a time
// without a zone at this computer's zone on that date.
[[nodiscard]] trackers::ItemDue notion_due(const Json& start);

}  // namespace talvick::pipelines::nodes::notion
