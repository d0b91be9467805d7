// Google's answers as the Drive, Sheets and Docs steps read them: a comments page, a changes
// page, a values range and a document, all read from the same input. Checks besides no crash:
// a doc's text stays within its cut and is valid UTF-8, its placeholders within theirs; a grid
// holds at most its rows; a comment's link opens the picked file and names only a plain
// comment id; every item keeps the picked file's id and its own members.
#include "core/json.h"
#include "core/text.h"
#include "pipelines/nodes/google/docs.h"
#include "pipelines/nodes/google/drive_changes.h"
#include "pipelines/nodes/google/drive_comments.h"
#include "pipelines/nodes/google/sheets.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace google = talvick::pipelines::nodes::google;
using talvick::core::Json;

// The address carries a query of its own, so check_comment can tell a link that kept it whole from
// one rebuilt on the part before the "?".
const google::ChosenFile kFile{"doc_1", "Q4 plan", "https://docs.google.com/document/d/doc_1/edit?usp=sharing",
                               "application/vnd.google-apps.document"};

// Gives a null value for a missing member or a parent that isn't an object, so lookups can be
// nested: with no "body", asking that null for "content" gives null again. The null is static
// because a reference is returned; any other result points into j and lives only as long as j
// does.
const Json& member(const Json& j, const char* name) {
  static const Json none;
  return j.is_object() && j.contains(name) ? j[name] : none;
}

// Walks the tree depth first and stops at the first bad text. Iterating an object visits its
// values, so member names aren't checked.
std::optional<std::string> all_utf8(const Json& j) {
  if (j.is_string() && !talvick::core::is_valid_utf8(j.get_ref<const std::string&>())) return "a text that isn't UTF-8";
  if (j.is_object() || j.is_array())
    for (const auto& value : j)
      if (auto failed = all_utf8(value)) return failed;
  return std::nullopt;
}

std::optional<std::string> check_comment(const Json& item) {
  if (item.size() != 15 && item.size() != 16) return "a comment item without its members";
  if (item["fileId"] != kFile.id) return "a comment item about another file";
  const std::string& link = item["link"].get_ref<const std::string&>();
  const std::string base = "https://docs.google.com/document/d/doc_1/edit";
  // The link may be the file's own address unchanged, or base, "?disco=" and an id. rfind with
  // position 0 tests the prefix only, and the 7 skips "?disco=", so for ".../edit?disco=AB" just
  // "AB" goes to is_drive_id.
  if (link != kFile.url && (link.rfind(base + "?disco=", 0) != 0 || !google::is_drive_id(link.substr(base.size() + 7))))
    return "a comment link that opens something else";
  return all_utf8(item);
}

std::optional<std::string> check(std::string_view input) {
  auto answer = talvick::core::parse_json(input);
  // Input that isn't JSON counts as passed, since the readers below take a parsed tree.
  if (!answer) return std::nullopt;

  std::string text;
  google::doc_content_text(member(member(*answer, "body"), "content"), text);
  if (text.size() > google::kLongestDocText) return "a doc text beyond the cut";
  if (!talvick::core::is_valid_utf8(text)) return "a doc text that isn't UTF-8";
  const auto placeholders = google::find_doc_placeholders(text);
  if (placeholders.size() > google::kMostPlaceholders) return "more placeholders than the most";
  // raw has to be the exact text between the braces, spaces included, or putting the braces back
  // wouldn't find it.
  for (const auto& p : placeholders)
    if (text.find("{{" + p.raw + "}}") == std::string::npos) return "a placeholder that isn't in the text";

  const Json& comments = member(*answer, "comments");
  if (comments.is_array())
    for (const Json& c : comments) {
      if (auto failed = check_comment(google::comment_item(kFile, c))) return failed;
      const Json& replies = member(c, "replies");
      // A reply's item is made from both its comment and the reply, and has to keep the same rules
      // as a comment's item.
      if (replies.is_array())
        for (const Json& r : replies)
          if (auto failed = check_comment(google::comment_item(kFile, c, &r))) return failed;
    }

  const Json& changes = member(*answer, "changes");
  if (changes.is_array())
    for (const Json& change : changes) {
      const Json item = google::file_change_item(kFile, change);
      if (item.size() != 10 || item["fileId"] != kFile.id) return "a change item without its members";
      if (!item["name"].is_string() || !item["url"].is_string() || !item["byMe"].is_boolean())
        return "a change item with a member of the wrong kind";
    }

  const google::CellGrid grid = google::sheet_grid(*answer);
  if (grid.size() > google::kMostSheetRows) return "more rows than the most";
  std::size_t width = 0;
  // Rows can differ in length, so the names are made for the longest: rows of 2 and 5 cells give
  // width 5.
  for (const auto& row : grid) width = std::max(width, row.size());
  // An empty grid has no front row, so a null pointer stands for the missing header.
  const auto names = google::column_names(grid.empty() ? nullptr : &grid.front(), width);
  // Row 0 served as the header, so items start at index 1; the number passed counts from 1, making
  // grid[1] row 2.
  for (std::size_t i = 1; i < grid.size(); ++i) {
    const Json row = google::row_object(names, grid[i], i + 1);
    // At most two members may come on top of the named columns, while "values" must hold exactly
    // as many cells as the row, however short it is.
    if (row.size() > names.size() + 2 || row["values"].size() != grid[i].size()) return "a row object that lost cells";
  }
  return std::nullopt;
}

}  // namespace

// The empty function leaves just the generic seeds, and the limit of 65536 replaces the default
// 4096.
int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"google_answers", check,
       {"{\"body\":{\"content\":[", "{\"paragraph\":{\"elements\":[{\"textRun\":{\"content\":\"",
        "{\"table\":{\"tableRows\":[{\"tableCells\":[{\"content\":[", "{\"tableOfContents\":{\"content\":[",
        "\"comments\":[{\"id\":\"", "\"replies\":[", "\"author\":{\"displayName\":\"", "\"me\":true",
        "\"changes\":[{\"fileId\":\"", "\"removed\":true", "\"file\":{\"name\":", "\"lastModifyingUser\":",
        "\"values\":[[", "null", "{{", "}}", "\\u00e9", "?disco=", "&", "#", "]", "}", ","},
       {},
       65536});
}
