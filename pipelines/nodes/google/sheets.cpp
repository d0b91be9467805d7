/*
 * Defines the five Google Sheets node types, along with the polling checker behind the row trigger
 * and the step that appends a row. Both turn settings into a spreadsheet and an A1 range, fetch
 * the cells as a grid of texts, and name the columns from the first row or by letter. The checker
 * keeps one fingerprint per row in the host's cursor store, and compares the next read with them
 * to tell new rows from changed ones. The append step builds its row from a template, passes it
 * through the confirmation gate, and writes only what comes back approved. The type builders at
 * the end tie these functions to their settings forms and output fields.
 */
#include "pipelines/nodes/google/sheets.h"

#include <fmt/format.h>

#include "core/diag.h"
#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/gmail.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;
using registry::StepError;
using registry::StepOutcome;

// Absent, non-text and non-object input all read as empty, so callers treat "not set" and "set to
// nothing" alike.
std::string text_of(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string() ? object[name].get<std::string>()
                                                                                 : std::string();
}
std::string trimmed(std::string_view text) { return std::string(store::trim_unicode_space(text)); }

std::string gone(const std::string& name) {
  return fmt::format("Can't open \u201c{}\u201d any more: it was deleted, or its access was removed. Choose it again.",
                     name);
}

// Only an explicit false turns the header off. A missing setting, or a value of another type such
// as the text "false", still counts as having one.
bool has_header(const Json& settings) {
  return !(settings.is_object() && settings.contains("hasHeader") && settings["hasHeader"] == Json(false));
}

// Cells that hold nothing but spaces count as empty, so a row of blanks is not treated as data.
bool any_filled(const std::vector<std::string>& row) {
  for (const auto& c : row)
    if (!store::trim_unicode_space(c).empty()) return true;
  return false;
}

// The number is the sheet's own 1-based row number, not an index into the grid. The three keys set
// here come after the column cells, so they win over columns with the same names.
Json row_item(const std::vector<std::string>& names, const std::vector<std::string>& cells, std::size_t number,
              std::string_view change, const ChosenFile& sheet) {
  Json item = row_object(names, cells, number);
  item["change"] = change;
  item["spreadsheet"] = sheet.name;
  item["spreadsheetUrl"] = sheet.url;
  return item;
}

// Rows can differ in length, since Sheets leaves out trailing empty cells. Sizing the names by the
// longest row gives cells beyond the header a name too.
std::size_t widest(const CellGrid& grid) {
  std::size_t w = 0;
  for (const auto& r : grid) w = std::max(w, r.size());
  return w;
}

}  // namespace

// The path is joined on as it is, so it has to begin with "/" and have its parts encoded already.
std::string sheets_address(std::string_view path) {
  return core::endpoints()->google_sheets + "/v4/spreadsheets" + std::string(path);
}

// Takes the first usable file, in line with the picker setting below that allows just one. The
// error is marked as not retryable because running again can't change the settings.
std::expected<ChosenFile, StepError> spreadsheet_from_settings(const Json& settings) {
  auto files = chosen_files(settings);
  if (files.empty()) return std::unexpected(registry::not_retryable("Choose the spreadsheet in this step's settings."));
  return files.front();
}

// Builds an A1 range with the tab name quoted. Quotes inside the name are doubled, as A1 notation
// requires: tab "Bob's" with cells "A1:ZZ" gives 'Bob''s'!A1:ZZ. A blank tab name leaves the cells
// bare, which Sheets reads as the first visible tab.
std::string sheet_range(std::string_view tab, std::string_view cells) {
  const std::string name = trimmed(tab);
  if (name.empty()) return std::string(cells);
  std::string escaped;
  for (char c : name) escaped += c == '\'' ? std::string("''") : std::string(1, c);
  return fmt::format("'{}'!{}", escaped, cells);
}

// Turns a 0-based column index into its letters, last letter first. There is no zero digit in this
// numbering, hence the "- 1" when moving to the next place: 25 gives "Z"; 26 gives "A", then 26 /
// 26 - 1 = 0 gives another "A", so "AA"; 701 gives "ZZ".
std::string column_letters(std::size_t index) {
  std::string out;
  while (true) {
    out.insert(out.begin(), static_cast<char>('A' + index % 26));
    if (index < 26) break;
    index = index / 26 - 1;
  }
  return out;
}

// Gives exactly count names. A null header, a header that is too short and a blank header cell all
// fall back to the column's letters, so header "Name", "" with count 3 becomes "Name", "B", "C".
std::vector<std::string> column_names(const std::vector<std::string>* header, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = header && i < header->size() ? trimmed((*header)[i]) : std::string();
    out.push_back(name.empty() ? column_letters(i) : name);
  }
  return out;
}

// Brings cells to text: null becomes empty, strings stay as they are, and other values take their
// JSON form, such as 120 or true. A row that isn't an array becomes an empty row.
std::vector<std::string> row_cell_texts(const Json& row) {
  std::vector<std::string> out;
  if (!row.is_array()) return out;
  for (const Json& cell : row)
    out.push_back(cell.is_null() ? std::string() : cell.is_string() ? cell.get<std::string>() : cell.dump());
  return out;
}

// Maps names to cells, with empty text where the row is shorter than the names. Cells past the
// last name appear only in "values", which holds the full row. When two columns share a name the
// later one is kept, and "rowNumber" and "values" replace columns named like that.
Json row_object(const std::vector<std::string>& names, const std::vector<std::string>& cells, std::uint64_t row_number) {
  Json out = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) out[names[i]] = i < cells.size() ? cells[i] : std::string();
  out["rowNumber"] = row_number;
  out["values"] = cells;
  return out;
}

// One request for the whole range, read row by row. The range is encoded as a single path segment
// because tab names may hold spaces, slashes or quotes. API errors are handed back untouched, so
// the caller can look at the status and choose its own wording.
std::expected<CellGrid, engine::ApiError> read_sheet_values(engine::PipelineHost& host, const std::string& account,
                                                            const ChosenFile& sheet, const std::string& range) {
  engine::ApiRequest request;
  request.path = sheets_address("/" + sheet.id + "/values/" + core::encode_path_segment(range));
  request = engine::with_query(std::move(request), "majorDimension", "ROWS");
  auto answer = engine::call_service_json(host, account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return sheet_grid(*answer);
}

CellGrid sheet_grid(const Json& answer) {
  CellGrid grid;
  // A range without data comes back without "values", so an empty sheet is an empty grid and not
  // an error.
  if (!answer.is_object() || !answer.contains("values") || !answer["values"].is_array()) return grid;
  for (const Json& row : answer["values"]) {
    // Rows past the limit are dropped here, so callers see at most kMostSheetRows rows. A
    // malformed row is still pushed as an empty one, which keeps grid index + 1 equal to the row's
    // place in the range.
    if (grid.size() == kMostSheetRows) break;
    grid.push_back(row_cell_texts(row));
  }
  return grid;
}

// Splits the "values" text into lines and fills in the templates line by line. Splitting comes
// first on purpose: a line break or colon inside filled-in data then stays in its own cell and
// can't start another line or name another column.
std::vector<ValueLine> read_value_lines(const Json& settings, const Json& input, bool by_name) {
  std::vector<ValueLine> out;
  const std::string text = text_of(settings, "values");
  std::size_t begin = 0;
  // The <= lets the loop handle the text after the last line break. It also runs once for an empty
  // text, where the blank line is skipped, so the result is empty.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    begin = end + 1;
    // Blank lines take up no column. In column order, "a", a blank line and "b" put b in column B,
    // not C.
    if (store::trim_unicode_space(line).empty()) continue;
    // Only the first colon separates name from value, so "Time: 10:30" gives the name "Time" and
    // the value "10:30". In column order no colon is looked for and the line is kept whole.
    const std::size_t colon = by_name ? line.find(':') : std::string::npos;
    if (colon == std::string::npos) {
      out.push_back({std::nullopt, store::render_template(trimmed(line), input)});
    } else {
      out.push_back({trimmed(line.substr(0, colon)), store::render_template(trimmed(line.substr(colon + 1)), input)});
    }
  }
  return out;
}

// Writes the values into row at the places the header gives them. Names match in any ASCII case
// with outer spaces ignored; the first matching column is used, and a later line for the same
// column overwrites an earlier one. On an error the row may already hold the values placed before
// it, so callers should drop it.
std::expected<void, StepError> place_values_by_name(const std::vector<ValueLine>& lines, std::vector<std::string>& row,
                                                    const std::vector<std::string>& header) {
  for (const ValueLine& line : lines) {
    if (!line.name)
      return std::unexpected(registry::not_retryable(
          "Write each value as \u201cColumn: value\u201d when matching columns by name."));
    std::optional<std::size_t> column;
    for (std::size_t i = 0; i < header.size() && !column; ++i)
      if (core::iequals_ascii(trimmed(header[i]), *line.name)) column = i;
    if (!column)
      return std::unexpected(registry::not_retryable(
          fmt::format("There's no column \u201c{}\u201d in the first row.", *line.name)));
    // Grows the row just far enough, with empty cells in the gaps: a first value for column C
    // (index 2) makes three cells, the first two empty.
    if (row.size() < *column + 1) row.resize(*column + 1);
    row[*column] = line.value;
  }
  return {};
}

// A 404 means the file can't be reached any more, so trying again is pointless and the user is
// told to choose it again. Other errors get the shared treatment for API errors.
StepError sheets_step_error(const std::string& name, engine::ApiError error) {
  if (error.status == 404) return registry::not_retryable(gone(name));
  return engine::step_error_from_api(std::move(error));
}

// A 64-bit FNV-1a hash of the cells as 16 hex digits. These texts are stored between checks, so
// altering the hash makes the stored rows look different: with a header the next check passes
// nothing on, and without one the old rows count as changed.
std::string row_fingerprint(const std::vector<std::string>& cells) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto add = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const auto& cell : cells) {
    for (unsigned char c : cell) add(c);
    // Ends each cell with a separator byte, so that "ab", "c" and "a", "bc" don't hash alike.
    add(0x1F);
  }
  return fmt::format("{:016x}", hash);
}

// The key takes in the account, so the same trigger on another account has its own stored rows. It
// reads account before account_ moves it away, which needs key_ to be declared ahead of account_:
// members are initialised in the order of declaration, not in the order of this list. Settings
// that aren't an object become an empty one.
SheetRowsChecker::SheetRowsChecker(const Json& settings, std::string_view trigger_key,
                                   std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : key_(fmt::format("sheets-rows/{}/{}", trigger_key, account.value_or(""))),
      account_(std::move(account)),
      settings_(settings.is_object() ? settings : Json::object()),
      host_(std::move(host)) {}

// The argument isn't needed, since the check works from the stored rows and not from a time. The
// plain message from check is wrapped in the error type the engine expects.
engine::TriggerItems SheetRowsChecker::poll(std::uint64_t) {
  auto items = check();
  if (!items) return std::unexpected(core::Error(core::ErrorKind::Other, std::move(items.error())));
  return std::move(*items);
}

// Reads the sheet, compares it with the rows stored by the previous check, stores the new state
// and returns the rows to pass on. An empty list is a normal result. A failed read returns before
// anything is stored, so rows added in the meantime are still found by the next check that
// succeeds.
std::expected<std::vector<Json>, std::string> SheetRowsChecker::check() {
  if (!account_) return std::unexpected(std::string(kNoGoogleAccount));
  auto fail = [](std::string message) -> std::expected<std::vector<Json>, std::string> {
    core::diag("pipelines: ", "Sheets check failed: " + message);
    return std::unexpected(std::move(message));
  };
  auto sheet = spreadsheet_from_settings(settings_);
  if (!sheet) return fail(sheet.error().message);
  const std::string tab = text_of(settings_, "sheet");
  const bool header = has_header(settings_);
  const bool include_changed = text_of(settings_, "include") == "changed";
  auto read = read_sheet_values(*host_, *account_, *sheet, sheet_range(tab, "A1:ZZ"));
  if (!read) return fail(read.error().status == 404 ? gone(sheet->name) : read.error().message);
  CellGrid grid = std::move(*read);
  if (grid.size() > kMostSheetRows) grid.resize(kMostSheetRows);
  Json fingerprints = Json::array();
  // One fingerprint per row, at the same index as in the grid; the comparison below relies on
  // that.
  for (const auto& row : grid) fingerprints.push_back(row_fingerprint(row));

  // The stored rows belong to one file and tab: another file or tab starts with a first check.
  const std::string tab_name = trimmed(tab);
  std::optional<std::vector<std::string>> old;
  if (const auto stored = host_->read_cursor(key_)) {
    // Parsing without exceptions gives a discarded value for broken text, which is not an object.
    // Unreadable memory therefore ends up as a first check.
    const Json memory = Json::parse(*stored, nullptr, false);
    if (memory.is_object() && memory.value("file", Json()) == Json(sheet->id) &&
        memory.value("tab", Json()) == Json(tab_name) && memory.contains("rows") && memory["rows"].is_array()) {
      std::vector<std::string> rows;
      bool ok = true;
      for (const Json& r : memory["rows"]) {
        if (!r.is_string()) {
          ok = false;
          break;
        }
        rows.push_back(r.get<std::string>());
      }
      // One entry of the wrong type discards the whole list, because leaving it out would shift
      // the rows after it and make them look changed.
      if (ok) old = std::move(rows);
    }
  }
  // Stored before the early returns below, so that a first check or a changed header also becomes
  // the state to compare with next time. The old rows were read above, before this replaces them.
  host_->save_trigger_position(key_, Json{{"file", sheet->id}, {"rows", fingerprints}, {"tab", tab_name}}.dump());
  if (!old) return std::vector<Json>{};
  // With a header, rows are compared only if the first row is the same as before. If it differs,
  // or the sheet has just been filled or emptied, nothing is passed on and the stored state starts
  // the next comparison. Without this, renaming a column or inserting a row at the top could
  // report much of the sheet at once.
  if (header) {
    const bool was_empty = old->empty();
    const bool now_empty = fingerprints.empty();
    if (!was_empty && now_empty) return std::vector<Json>{};
    if (!was_empty && !now_empty && old->front() != fingerprints[0].get<std::string>()) return std::vector<Json>{};
    if (was_empty && !now_empty) return std::vector<Json>{};
  }
  const auto names = column_names(header && !grid.empty() ? &grid.front() : nullptr, widest(grid));
  std::vector<Json> items;
  // Rows are matched by position. With a header and 3 stored rows, a grid of 5 gives indexes 3 and
  // 4 as new, numbered 4 and 5. A row inserted at index 1 instead makes indexes 1 and 2 differ and
  // index 3 new, so the last row is the one reported as new.
  for (std::size_t i = header ? 1 : 0; i < grid.size(); ++i) {
    std::string_view change;
    if (i < old->size()) {
      if (!include_changed || (*old)[i] == fingerprints[i].get<std::string>()) continue;
      change = "changed";
    } else {
      change = "new";
    }
    // Skips rows that were cleared, as well as blank rows between filled ones.
    if (!any_filled(grid[i])) continue;
    items.push_back(row_item(names, grid[i], i + 1, change, *sheet));
  }
  // Keeps the rows lowest in the sheet. The ones cut off don't come back at the next check, as
  // their fingerprints are already stored.
  if (items.size() > kMostNewRows) {
    core::diag("pipelines: ", fmt::format("{} new or changed rows at once; passing on the last {}", items.size(), kMostNewRows));
    items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kMostNewRows));
  }
  return items;
}

// Hands over the start's key, account and host; the checker does no reading until it is polled.
std::unique_ptr<engine::TriggerState> new_sheet_rows_checker(const engine::TriggerStart& start) {
  return std::make_unique<SheetRowsChecker>(start.settings, start.key, start.account, start.host);
}

// Input that isn't null is a row the checker already found, and goes out unchanged. With null
// input the step reads the sheet itself and offers the last filled row, labelled "new" without any
// comparison. It leaves the stored fingerprints alone, so it doesn't affect what the next check
// reports.
StepOutcome sheet_rows_trigger_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  if (!context.account)
    return registry::StepFailed{registry::not_retryable("Connect this trigger to a Google account's Drive, Docs and Sheets.")};
  auto sheet = spreadsheet_from_settings(settings);
  if (!sheet) return registry::StepFailed{sheet.error()};
  const bool header = has_header(settings);
  auto read = read_sheet_values(engine::pipeline_host(context), *context.account, *sheet,
                                sheet_range(text_of(settings, "sheet"), "A1:ZZ"));
  if (!read) return registry::StepFailed{sheets_step_error(sheet->name, std::move(read.error()))};
  const CellGrid& grid = *read;
  const auto names = column_names(header && !grid.empty() ? &grid.front() : nullptr, widest(grid));
  // Here i is the 1-based row number and i - 1 the grid index. Counting this way keeps the
  // unsigned value from going below zero, and with a header the loop ends after row 2, so the
  // names are not taken for data.
  for (std::size_t i = grid.size(); i > (header ? 1u : 0u); --i)
    if (any_filled(grid[i - 1]))
      return registry::StepOutput{row_item(names, grid[i - 1], i, "new", *sheet), std::nullopt};
  return registry::StepFailed{registry::not_retryable("The sheet has no rows yet.")};
}

// Works in a fixed order: check the settings, fill in the values, place them, ask, then write.
// Problems with the settings or column names thus come up before the user is asked, and the sheet
// isn't touched until the gate says to proceed.
StepOutcome append_row_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account)
    return registry::StepFailed{registry::not_retryable("Choose an account in this step's settings, or put it after a Google trigger.")};
  auto sheet = spreadsheet_from_settings(settings);
  if (!sheet) return registry::StepFailed{sheet.error()};
  const std::string tab = text_of(settings, "sheet");
  // Anything but "order", a missing setting included, means matching by column name.
  const bool by_order = text_of(settings, "match") == "order";
  const auto lines = read_value_lines(settings, input, !by_order);
  if (lines.empty()) return registry::StepFailed{registry::not_retryable("Write the row's values in Row.")};
  engine::PipelineHost& host = engine::pipeline_host(context);
  std::vector<std::string> row;
  std::vector<std::string> names;
  if (!by_order) {
    // Reads the first row alone, as only the names are needed. On an empty sheet the header is
    // empty, so the first named value ends in the "no column" error.
    auto head = read_sheet_values(host, *context.account, *sheet, sheet_range(tab, "1:1"));
    if (!head) return registry::StepFailed{sheets_step_error(sheet->name, std::move(head.error()))};
    const std::vector<std::string> header = head->empty() ? std::vector<std::string>{} : head->front();
    if (auto placed = place_values_by_name(lines, row, header); !placed) return registry::StepFailed{placed.error()};
    // Names reach only as far as the last column that got a value. Columns before it that were not
    // mentioned are listed too, with empty cells.
    names = column_names(&header, row.size());
  } else {
    for (const auto& l : lines) row.push_back(l.value);
    names = column_names(nullptr, row.size());
  }
  // The row isn't in the sheet yet, so 0 merely fills the row number's place. That key and the
  // list of cells are then removed, which leaves the columns by name for the approval.
  Json shown = row_object(names, row, 0);
  shown.erase("rowNumber");
  shown.erase("values");

  registry::GateAsk ask;
  ask.title = "Add this row?";
  ask.message = fmt::format("To \u201c{}\u201d", sheet->name);
  ask.data = shown;
  // The link is added only when it opens this very spreadsheet; otherwise the question goes
  // without one. The function holds its own copy, since it can be called after this scope has
  // ended.
  if (auto link = same_file_link(sheet->url, sheet->id))
    ask.link = std::make_shared<const std::function<std::string(const Json&)>>([l = *link](const Json&) { return l; });
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // Finished means the gate has already settled the step's outcome, so it is returned without
  // writing. Otherwise the decision holds Proceed, which makes the std::get below valid.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // From here on the approved data counts, as it may differ from what was proposed. Cells are
  // looked up by name to restore the column order, values that aren't text are brought to text,
  // and a name missing from the data falls back to the proposed cell.
  const Json approved = std::get<registry::Proceed>(decided).data();
  std::vector<std::string> final_row;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (approved.is_object() && approved.contains(names[i])) {
      const Json& v = approved[names[i]];
      final_row.push_back(v.is_null() ? std::string() : v.is_string() ? v.get<std::string>() : v.dump());
    } else {
      final_row.push_back(i < row.size() ? row[i] : std::string());
    }
  }

  // A1 marks where Sheets looks for the existing table; the new row goes after that table, not
  // into A1.
  const std::string range = sheet_range(tab, "A1");
  engine::ApiRequest request;
  request.method = "POST";
  // ":append" is added after encoding because it is part of the method's address and not of the
  // range.
  request.path = sheets_address("/" + sheet->id + "/values/" + core::encode_path_segment(range) + ":append");
  // RAW stores the text as given, so a value such as "=SUM(A1:A3)" stays text and isn't
  // calculated. INSERT_ROWS adds a row for the data instead of writing over cells below the table.
  request = engine::with_query(std::move(request), "valueInputOption", "RAW");
  request = engine::with_query(std::move(request), "insertDataOption", "INSERT_ROWS");
  // Json::array is needed around the row. With plain braces, a row of two texts such as "Vuv",
  // "120" would be taken for a key and its value and become an object.
  request.body = engine::JsonBody{Json{{"range", range}, {"majorDimension", "ROWS"}, {"values", Json::array({final_row})}}};
  auto answer = engine::call_service_json(host, *context.account, std::move(request));
  // A row that got no answer may have been added: it is never added twice.
  if (!answer) {
    engine::ApiError error = std::move(answer.error());
    // Status 0 stands for no answer. It has to be read before the error is moved into
    // sheets_step_error.
    const bool unanswered = error.status == 0;
    StepError e = sheets_step_error(sheet->name, std::move(error));
    if (unanswered) e.may_have_arrived = true;
    return registry::StepFailed{std::move(e)};
  }
  // The range stays null when the answer doesn't name it; the row still counts as added.
  Json updated = nullptr;
  if (answer->is_object() && answer->contains("updates") && (*answer)["updates"].is_object() &&
      (*answer)["updates"].contains("updatedRange"))
    updated = (*answer)["updates"]["updatedRange"];
  return registry::StepOutput{
      Json{{"added", true}, {"range", updated}, {"spreadsheet", sheet->name}, {"row", row_object(names, final_row, 0)}},
      std::nullopt};
}

namespace {

using registry::DataKind;
using registry::FieldKind;

// Adds the spreadsheet, tab and header settings into an existing schema. Call it after
// config_schema has been assigned, since that assignment replaces the whole object. The limit of
// one file matches spreadsheet_from_settings, which uses only the first.
void add_spreadsheet_settings(Json& schema) {
  add_picked_files_setting(schema, "application/vnd.google-apps.spreadsheet", "Spreadsheet",
                           "Choose it with Google's picker; Talvick can open only the files picked here.", 1);
  schema["properties"]["sheet"] = Json{{"type", "string"},
                                       {"title", "Sheet"},
                                       {"description", "The tab's name, as shown at the bottom of the spreadsheet. Empty for the first tab."},
                                       {"maxLength", 200}};
  schema["properties"]["hasHeader"] = Json{{"type", "boolean"}, {"title", "The first row holds column names"}};
}

// Sets what the Sheets types have in common. The scope covers only files opened with or created by
// the app, which is why the steps rely on the picker.
registry::NodeType sheets_base(std::string_view id, std::string_view name, registry::NodeKind kind) {
  registry::NodeType t = registry::new_node_type(id, name, kind);
  t.category = "google";
  t.icon = "table";
  t.scopes = {kDriveFileScope};
  return t;
}

// Describes the trigger whose polling is done by SheetRowsChecker. The "include" and "hasHeader"
// settings defined here are read there by name, so a renamed key or value has to change in both
// places.
registry::NodeType row_trigger_type() {
  registry::NodeType t = sheets_base("sheets.trigger.row", "New or changed row (Google Sheets)", registry::NodeKind::Trigger);
  t.description =
      "Starts the pipeline when a row is added to the spreadsheet you choose (or changed, if you ask). Rows are compared "
      "with the previous check, so a row inserted in the middle makes the rows below it count as changed. The first check "
      "only notes what's there. Up to 5,000 rows.";
  t.summary = "{files}";
  t.inputs = {{"account", "Drive", DataKind::Account}};
  t.outputs = {{"out", "The row", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop", "logic.if", "ai.summarize"};
  t.keywords = {"sheets", "spreadsheet", "row", "new row", "table", "form", "trigger"};
  t.more_fields = "one per column, named as in the header row (such as {{Amount}})";
  t.poll_cost = registry::PollCost{"Sheets", "read requests", 1, 0, "", false, 432'000, false, true};
  // Values and labels are paired by position in the form, so both lists must keep the same order
  // and length.
  Json values = Json::array();
  Json labels = Json::array();
  for (std::string_view v : registry::poll_interval_values()) values.push_back(v);
  for (std::string_view l : registry::poll_interval_labels()) labels.push_back(l);
  t.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"include",
         {{"type", "string"},
          {"title", "Start on"},
          {"description", "New rows: filled rows below the ones there at the last check. Changed too: rows whose cells are different from then. The first check only notes what's there."},
          {"enum", {"new", "changed"}},
          {"enumLabels", {"New rows", "New or changed rows"}}}},
        {"every", {{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}}}}},
      {"required", {"include", "every"}},
      {"order", {"files", "sheet", "hasHeader", "include", "every"}}};
  add_spreadsheet_settings(t.config_schema);
  t.default_config = Json{{"files", Json::array()}, {"sheet", ""}, {"hasHeader", true}, {"include", "new"}, {"every", "5"}};
  t.output_fields = {
      {"rowNumber", "The row's number in the sheet", "14", FieldKind::Number, false},
      {"values", "The row's cells, left to right", "Vuv, vuv@example.com, 120", FieldKind::List, false},
      {"change", "new or changed", "new", FieldKind::Text, false},
      {"spreadsheet", "The spreadsheet's name", "Orders", FieldKind::Text, false},
      {"spreadsheetUrl", "Opens the spreadsheet", "https://docs.google.com/spreadsheets/d/1AbC\u2026/edit", FieldKind::Link, false},
  };
  t.check_fn = check_files_chosen;
  t.run_fn = sheet_rows_trigger_run;
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("google", settings); }, true, false, {}};
  return t;
}

// The "match" value decides how append_row_run reads "values": "header" splits lines at the colon,
// while "order" fills columns from A. The default text uses the colon form, so it fits the default
// "header" and would land in the cells with its labels under "order".
registry::NodeType append_type() {
  registry::NodeType t = sheets_base("sheets.action.append", "Add a row (Google Sheets)", registry::NodeKind::Action);
  t.description =
      "Adds a row at the bottom of the spreadsheet you choose. Use {{field}} for data from earlier steps. Values are "
      "stored as plain text, never run as formulas.";
  t.summary = "{files}";
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Added", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"sheets", "spreadsheet", "row", "append", "add", "log", "table"};
  t.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"match",
         {{"type", "string"},
          {"title", "Values"},
          {"description", "By column name: each line goes in the column named in the first row. In column order: the first line in column A, the next in B, and so on."},
          {"enum", {"header", "order"}},
          {"enumLabels", {"Column: value, one per line (by column name)", "One value per line, in column order"}}}}}},
      {"required", {"match"}},
      {"order", {"files", "sheet", "match", "values"}}};
  add_spreadsheet_settings(t.config_schema);
  t.config_schema["properties"]["values"] =
      Json{{"type", "string"},
           {"title", "Row"},
           {"description", "What goes in the new row, as chosen under Values. Fields are filled in, e.g. Subject: {{subject}}."},
           {"maxLength", 20000},
           {"format", "textarea"}};
  t.default_config = Json{{"files", Json::array()}, {"sheet", ""}, {"hasHeader", true}, {"match", "header"},
                          {"values", "Date: {{date}}\nFrom: {{from}}\nSubject: {{subject}}"}};
  registry::add_confirm_practice_settings(t.config_schema, t.default_config, "Ask me before adding it",
                                          "Practice mode: log the row, add nothing");
  // Set after the helper, so that this value is the one that stays: adding a row doesn't ask first
  // unless the user turns that on.
  t.default_config["confirm"] = false;
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.output_fields = {{"added", "The row was added", "true", FieldKind::YesNo, false},
                     {"range", "Where it went, A1 style", "Orders!A15:D15", FieldKind::Text, false},
                     {"spreadsheet", "The spreadsheet's name", "Orders", FieldKind::Text, false},
                     {"row", "The row, by column name", "Name: Vuv, Amount: 120", FieldKind::Object, false}};
  t.check_fn = check_files_chosen;
  t.run_fn = append_row_run;
  return t;
}

// Adds the two lookup settings shared by the update and find steps. The schema is taken by value
// and returned, so callers move theirs in and assign the result back.
Json find_properties(Json schema) {
  schema["properties"]["findColumn"] = Json{{"type", "string"}, {"title", "Find the row whose column"},
                                            {"description", "A column's name in the first row, in any case."}, {"maxLength", 200}};
  schema["properties"]["findValue"] = Json{
      {"type", "string"}, {"title", "is"},
      {"description", "The value to look for, such as {{fromAddress}}. The first row from the top whose cell is the same (in any case, spaces around it ignored) is the one."},
      {"maxLength", 1000}};
  return schema;
}

// Changes existing cells, so the confirmation default is left as the helper sets it, unlike in
// append_type. By default "ifNone" is "skip", which leaves the sheet unchanged when no row
// matches.
registry::NodeType update_type() {
  registry::NodeType t = sheets_base("sheets.action.update", "Update a row (Google Sheets)", registry::NodeKind::Action);
  t.description =
      "Finds the first row whose column matches and changes the cells you name; other cells stay. Needs column names in "
      "the first row. Asks you first unless you turn that off.";
  t.summary = "{findColumn}";
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Updated", DataKind::Json}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = {"sheets", "spreadsheet", "row", "update", "change", "edit", "table"};
  t.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"ifNone",
         {{"type", "string"},
          {"title", "If no row matches"},
          {"description", "Do nothing hands on found: false and changes nothing. A new row goes at the bottom. An error stops the run there."},
          {"enum", {"skip", "add", "fail"}},
          {"enumLabels", {"Do nothing", "Add it as a new row", "Stop with an error"}}}}}},
      {"required", {"ifNone"}},
      {"order", {"files", "sheet", "findColumn", "findValue", "values", "ifNone"}}};
  add_spreadsheet_settings(t.config_schema);
  // The step finds its columns by the names in the first row, so a choice of having no header
  // would make no sense. The shared helper adds that setting, hence its removal afterwards.
  t.config_schema["properties"].erase("hasHeader");
  t.config_schema = find_properties(std::move(t.config_schema));
  t.config_schema["properties"]["values"] =
      Json{{"type", "string"}, {"title", "Set"},
           {"description", "Column: value, one per line, by the names in the first row. Columns not named keep what they have. Fields are filled in."},
           {"maxLength", 20000}, {"format", "textarea"}};
  t.default_config = Json{{"files", Json::array()}, {"sheet", ""}, {"findColumn", ""}, {"findValue", ""}, {"values", ""}, {"ifNone", "skip"}};
  registry::add_confirm_practice_settings(t.config_schema, t.default_config, "Ask me before changing it (recommended)",
                                          "Practice mode: log the change, change nothing");
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.output_fields = {{"updated", "The row was changed", "true", FieldKind::YesNo, false},
                     {"found", "The row was found (else a new one was added)", "true", FieldKind::YesNo, false},
                     {"range", "Where it is, A1 style", "Orders!A15:D15", FieldKind::Text, true},
                     {"row", "The row, by column name", "Name: Vuv, Amount: 140", FieldKind::Object, true}};
  t.check_fn = check_find_column;
  t.run_fn = update_row_run;
  return t;
}

// Has two outputs, so a pipeline can go different ways for a row that was found and one that
// wasn't.
registry::NodeType find_type() {
  registry::NodeType t = sheets_base("sheets.action.find", "Find a row (Google Sheets)", registry::NodeKind::Action);
  t.description =
      "Looks up the first row whose column matches (such as the sender's address in a contacts sheet). Found rows go out "
      "of Found, with the row's cells as {{row.Column}}; otherwise Not found. Needs column names in the first row. Only reads.";
  t.summary = "{findColumn}";
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"found", "Found", DataKind::Any}, {"none", "Not found", DataKind::Any}};
  t.suggest_next = {"sheets.action.update", "local.notify.desktop"};
  t.keywords = {"sheets", "spreadsheet", "find", "lookup", "search", "row", "vlookup"};
  t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  t.passes_on = true;
  t.config_schema = Json{{"type", "object"}, {"properties", Json::object()}, {"order", {"files", "sheet", "findColumn", "findValue"}}};
  add_spreadsheet_settings(t.config_schema);
  // Removed for the same reason as in update_type: the lookup depends on names in the first row.
  t.config_schema["properties"].erase("hasHeader");
  t.config_schema = find_properties(std::move(t.config_schema));
  t.default_config = Json{{"files", Json::array()}, {"sheet", ""}, {"findColumn", ""}, {"findValue", ""}};
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.output_fields = {{"row", "The row found, by column name (rowNumber too)", "Name: Vuv, Email: vuv@example.com", FieldKind::Object, true}};
  t.check_fn = check_find_column;
  t.run_fn = find_row_run;
  return t;
}

// Keeps "hasHeader", unlike the update and find types, because rows can also be read without
// names; columns are then called by their letters.
registry::NodeType read_type() {
  registry::NodeType t = sheets_base("sheets.action.read", "Read rows (Google Sheets)", registry::NodeKind::Action);
  t.description =
      "Reads rows from the spreadsheet (up to 1,000) and adds {{rows}}, {{count}} and {{text}} (the rows as lines, for an "
      "AI step or a notification). Only reads.";
  t.summary = "{files}";
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.outputs = {{"out", "Rows", DataKind::Json}};
  t.suggest_next = {"ai.summarize", "ai.ask", "local.notify.desktop"};
  t.keywords = {"sheets", "spreadsheet", "read", "rows", "range", "table", "get"};
  t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  t.passes_on = true;
  t.config_schema = Json{{"type", "object"}, {"properties", Json::object()}, {"order", {"files", "sheet", "hasHeader", "cells"}}};
  add_spreadsheet_settings(t.config_schema);
  t.config_schema["properties"]["cells"] = Json{{"type", "string"}, {"title", "Cells"},
                                                {"description", "A range such as A1:D50, or empty for the whole sheet."}, {"maxLength", 50}};
  t.default_config = Json{{"files", Json::array()}, {"sheet", ""}, {"hasHeader", true}, {"cells", ""}};
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  t.output_fields = {{"rows", "The rows, each by column name", "Name: Vuv, Amount: 120; \u2026", FieldKind::List, false},
                     {"count", "How many rows", "24", FieldKind::Number, false},
                     {"text", "The rows as text", "Name: Vuv \u00b7 Amount: 120\n\u2026", FieldKind::LongText, false},
                     {"spreadsheet", "The spreadsheet's name", "Orders", FieldKind::Text, false}};
  // Gives "rows" a sample in JSON, as the short text above can't show the nested fields. The index
  // 0 depends on "rows" staying first in the list.
  t.output_fields[0].sample = R"([{"Name":"Vuv","Amount":"120","rowNumber":2,"values":["Vuv","120"]}])";
  t.check_fn = check_cells_range;
  t.run_fn = read_rows_run;
  return t;
}

}  // namespace

std::vector<registry::NodeType> sheets_types() {
  return {row_trigger_type(), append_type(), update_type(), find_type(), read_type()};
}

}  // namespace talvick::pipelines::nodes::google
