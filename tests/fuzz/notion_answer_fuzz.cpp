// The readers of what Notion sends and users paste for the Notion steps: ids from links, the
// "Name: value" lines, page items, status options in group order, property values and dates.
// Checks besides no crash: an id is always 8-4-4-4-12 hex digits; blocks are at most 100 and
// every rich-text chunk holds at most 2000 characters; page items keep their service and change
// words; a written number is finite or null.
#include <cmath>

#include "core/json.h"
#include "core/text.h"
#include "pipelines/nodes/notion/notion.h"
#include "pipelines/nodes/notion/values.h"
#include "pipelines/trackers/notion_ids.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace core = talvick::core;
namespace notion = talvick::pipelines::nodes::notion;
namespace trackers = talvick::pipelines::trackers;

// Length is tested first: 32 hex digits and four dashes make 36 bytes. Capital and small hex
// digits both pass.
bool is_notion_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Each position allows one kind only, so a dash at index 9 fails just as a digit at index 8
    // does.
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// Counts the bytes that don't continue a UTF-8 sequence (10xxxxxx), so "\xc3\xa4" is two bytes but
// one character. The chunk limit is in characters, and size() would report long non-ASCII text too
// early.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> check_blocks(const core::Json& blocks) {
  if (!blocks.is_array() || blocks.size() > notion::kMostBlocks) return "more than 100 blocks";
  for (const auto& b : blocks)
    for (const auto& chunk : b["paragraph"]["rich_text"])
      if (code_points(chunk["text"]["content"].get<std::string>()) > notion::kRichTextChars)
        return "a rich-text chunk over 2000 characters";
  return std::nullopt;
}

// Returns a sentence for a broken rule and nullopt for a pass. Calls cast to void are run only to
// see that they don't crash. The same bytes go to the text readers first, then to the JSON
// readers.
std::optional<std::string> check(std::string_view input) {
  if (auto id = trackers::notion_id_from_text(input); id && !is_notion_id(*id)) return "an id that isn't one";
  if (auto problem = check_blocks(notion::paragraph_blocks(input))) return problem;
  const auto pairs = notion::parse_property_lines(input);
  for (const auto& p : pairs)
    if (p.name.empty()) return "a property pair without a name";
  (void)notion::pairs_preview(pairs);
  // The bound is 4 rather than 3 so that a signed "-nan" passes along with "nan". Infinity isn't
  // judged here.
  if (auto n = notion::read_number(input); n && std::isnan(*n) && core::trim(input).size() > 4)
    return "a not-a-number read from more than the word nan";

  core::JsonReadOptions options;
  auto json = core::parse_json<core::Json>(input, options);
  // Text that isn't JSON passes here, with the plain-text readers already run.
  if (!json) return std::nullopt;
  // Any JSON value gets this far, so an array or a bare number must also give a full item.
  const core::Json item = notion::notion_page_item(*json, "edited");
  if (item["service"] != "notion" || item["change"] != "edited" || !item["title"].is_string() ||
      !item["properties"].is_object())
    return "a page item without its words";
  (void)notion::page_has_person(*json, "u1");
  (void)notion::notion_due(*json);
  if (json->is_object()) {
    // Takes a whole page or a bare property map. "properties" may hold any type, hence the
    // is_object test before the loop over props below.
    const core::Json& props = json->contains("properties") ? (*json)["properties"] : *json;
    const auto schema = notion::schema_properties(props);
    // The pairs come from the raw text of this same JSON, so one input supplies both names and
    // schema. A refusal is fine; in built values a number may be null but not infinite.
    if (auto values = notion::build_property_values(pairs, schema)) {
      for (const auto& [name, value] : values->items())
        if (value.contains("number") && !value["number"].is_null() && !std::isfinite(value["number"].get<double>()))
          return "a number property that isn't finite";
    }
    // A missing key becomes null, so status_choices meets null as well as wrong types.
    const core::Json options_json = json->contains("options") ? (*json)["options"] : core::Json();
    const core::Json groups = json->contains("groups") ? (*json)["groups"] : core::Json();
    for (const auto& s : notion::status_choices(options_json, "status", groups))
      if (s.id.empty() && s.name.empty()) continue;
    (void)notion::page_property_value({"title", "Name", "title"}, *json);
    (void)notion::find_property(props, "Status");
    if (props.is_object())
      for (const auto& [name, value] : props.items()) (void)notion::plain_property_value(value);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // The pieces mix JSON fragments with "Name: value" lines because check feeds each input to both
  // kinds of reader.
  return talvick::fuzz::run(
      argc, argv,
      {"notion_answer", check,
       {"https://www.notion.so/", "1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d", "-", "?", "#", ":", "://", "\n", "\r\n",
        "\"type\":\"status\"", "\"status\":{\"name\":\"Done\"}", "\"properties\":{", "\"plain_text\":\"",
        "\"option_ids\":[", "\"groups\":[", "\"options\":[", "\"number\"", "\"date\":{\"start\":\"2026-10-20\"}",
        "Status: Done", "Due: 2026-10-20 09:30", "Points: 1e308", "nan", "inf", "\xc3\xa4", " "},
       nullptr,
       8192});
}
