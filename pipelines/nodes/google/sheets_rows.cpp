// The Sheets steps that look a row up, change it, or read rows.
#include <fmt/format.h>

#include "core/shared_text.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/sheets.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;
using registry::StepError;
using registry::StepOutcome;

constexpr std::string_view kNoSheetsAccount = "Choose an account in this step's settings, or put it after a Google trigger.";

// A missing, non-string or non-object setting gives empty text, so callers handle a wrongly typed
// setting just like a blank one.
std::string text_of(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string() ? object[name].get<std::string>()
                                                                                 : std::string();
}
std::string trimmed(std::string_view t) { return std::string(store::trim_unicode_space(t)); }
// Null becomes empty text, a string loses its JSON quotes, and other values are dumped, so 5 gives
// "5" and true gives "true". The approved cells need this because they come back as JSON.
std::string as_text(const Json& v) { return v.is_null() ? std::string() : v.is_string() ? v.get<std::string>() : v.dump(); }
StepOutcome plain(std::string m) { return registry::StepFailed{registry::not_retryable(std::move(m))}; }

// The link is captured by value, so the maker does not depend on the sheet outliving it. Without a
// usable link the maker is null.
registry::LinkMaker sheet_link(const ChosenFile& sheet) {
  if (auto link = same_file_link(sheet.url, sheet.id))
    return std::make_shared<const std::function<std::string(const Json&)>>([l = *link](const Json&) { return l; });
  return nullptr;
}

}  // namespace

// Reads the tab from A1, takes its first row as the header and scans downwards, so the topmost
// match wins. Finding no row is not an error: the result then has found = false but still carries
// the header, which update_row_run needs to add a row.
std::expected<FoundRow, StepError> find_row(engine::PipelineHost& host, const std::string& account, const Json& settings,
                                            const ChosenFile& sheet, const Json& input) {
  auto read = read_sheet_values(host, account, sheet, sheet_range(text_of(settings, "sheet"), "A1:ZZ"));
  if (!read) return std::unexpected(sheets_step_error(sheet.name, std::move(read.error())));
  FoundRow out;
  out.grid = std::move(*read);
  // Rows past the cap are not searched, so a match in sheet row 5001 counts as no match.
  if (out.grid.size() > kMostSheetRows) out.grid.resize(kMostSheetRows);
  if (!out.grid.empty()) out.header = out.grid.front();
  const std::string column_name = trimmed(text_of(settings, "findColumn"));
  std::optional<std::size_t> column;
  // Both sides are trimmed and compared without ASCII case, so " email " finds "Email". The loop
  // stops at the first hit, so the leftmost of two equal names is used.
  for (std::size_t i = 0; i < out.header.size() && !column; ++i)
    if (core::iequals_ascii(trimmed(out.header[i]), column_name)) column = i;
  // An empty tab has no header and ends here too.
  if (!column)
    return std::unexpected(registry::not_retryable(fmt::format("There's no column \u201c{}\u201d in the first row.", column_name)));
  out.column = *column;
  // Trimming comes after rendering, so spaces that arrive with the input are dropped as well.
  const std::string wanted = trimmed(store::render_template(text_of(settings, "findValue"), input));
  // Starts below the header, which could otherwise match when the wanted value equals the column's
  // own name.
  for (std::size_t i = 1; i < out.grid.size(); ++i) {
    const auto& row = out.grid[i];
    // A row can be shorter than the header, so the length is tested before the cell is read. A row
    // that ends before this column does not match, even when the wanted text is empty.
    if (*column < row.size() && core::iequals_ascii(trimmed(row[*column]), wanted)) {
      out.found = true;
      out.index = i;
      break;
    }
  }
  return out;
}

std::vector<std::string> check_find_column(const Json& settings) {
  std::vector<std::string> problems = check_files_chosen(settings);
  if (trimmed(text_of(settings, "findColumn")).empty()) problems.emplace_back("Name the column to look in");
  return problems;
}

// Tests characters, not the order they stand in. Without "!" and quotes the setting cannot name a
// tab of its own; that comes from "sheet". Blank cells pass, because read_rows_run then falls back
// to A1:ZZ.
std::vector<std::string> check_cells_range(const Json& settings) {
  std::vector<std::string> problems = check_files_chosen(settings);
  for (char c : trimmed(text_of(settings, "cells"))) {
    // The cast is needed because isalnum is undefined for negative values, which bytes of
    // non-ASCII text can be where char is signed.
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == ':';
    if (!ok) {
      problems.emplace_back("Cells must look like A1:D50");
      break;
    }
  }
  return problems;
}

// Passes the input on with a "row" field added, replacing one already there. A missing row is a
// normal outcome on port "none" with a null row, not a failure.
StepOutcome find_row_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return plain(std::string(kNoSheetsAccount));
  auto sheet = spreadsheet_from_settings(settings);
  if (!sheet) return registry::StepFailed{sheet.error()};
  auto found = find_row(engine::pipeline_host(context), *context.account, settings, *sheet, input);
  if (!found) return registry::StepFailed{found.error()};
  Json out = input.is_object() ? input : Json::object();
  if (!found->found) {
    out["row"] = nullptr;
    return registry::StepOutput{std::move(out), "none"};
  }
  const auto& row = found->grid[found->index];
  // Naming the wider of row and header covers cells beyond the header as well as header columns
  // the row leaves out. Grid index 2 is sheet row 3, as the range began at A1.
  out["row"] = row_object(column_names(&found->header, std::max(row.size(), found->header.size())), row, found->index + 1);
  return registry::StepOutput{std::move(out), "found"};
}

// Finds the row, places the new values in a copy, works out the differences and asks before the
// first write. The approved values are then put into the copy and either appended as a new row or
// written cell by cell.
StepOutcome update_row_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return plain(std::string(kNoSheetsAccount));
  auto sheet = spreadsheet_from_settings(settings);
  if (!sheet) return registry::StepFailed{sheet.error()};
  const std::string tab = text_of(settings, "sheet");
  const auto lines = read_value_lines(settings, input, true);
  if (lines.empty()) return plain("Name the cells to change in Set.");
  engine::PipelineHost& host = engine::pipeline_host(context);
  auto found = find_row(host, *context.account, settings, *sheet, input);
  if (!found) return registry::StepFailed{found.error()};
  const std::string if_none = text_of(settings, "ifNone");
  if (!found->found) {
    if (if_none == "fail") return plain("No row matches.");
    // Any other value, blank included, ends the step successfully without a write.
    if (if_none != "add") return registry::StepOutput{Json{{"updated", false}, {"found", false}}, std::nullopt};
  }
  const bool add = !found->found;
  // A new row has no number until the service places it, so 0 stands in and also appears as
  // rowNumber in the result.
  const std::size_t number = add ? 0 : found->index + 1;
  std::vector<std::string> row = add ? std::vector<std::string>{} : found->grid[found->index];
  // Kept because place_values_by_name writes into row, and the comparison below needs the cells as
  // they were.
  const std::vector<std::string> old = row;
  if (auto placed = place_values_by_name(lines, row, found->header); !placed) return registry::StepFailed{placed.error()};
  const auto names = column_names(&found->header, std::max(row.size(), found->header.size()));
  Json changes = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string now = i < row.size() ? row[i] : std::string();
    const std::string before = i < old.size() ? old[i] : std::string();
    // A new row lists its blank columns too. For an existing row, setting Amount to 11 and Name to
    // the same "Ann" lists just Amount.
    if (add || now != before) changes[names[i]] = now;
  }
  registry::GateAsk ask;
  ask.title = add ? std::string("Add this row?") : fmt::format("Change row {}?", number);
  ask.message = fmt::format("In \u201c{}\u201d", sheet->name);
  ask.data = changes;
  ask.link = sheet_link(*sheet);
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // The gate may end the step itself; its outcome is returned as it is, with nothing written by
  // this step.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  const Json approved = std::get<registry::Proceed>(decided).data();
  std::vector<std::size_t> written;
  // Values are taken from the gate's answer, not from changes. On an update, a column absent from
  // the answer is not written.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!approved.is_object() || !approved.contains(names[i])) continue;
    // The row may be shorter than names, so it grows with empty cells up to this column.
    if (row.size() < i + 1) row.resize(i + 1);
    row[i] = as_text(approved[names[i]]);
    written.push_back(i);
  }
  Json range = nullptr;
  if (add) {
    const std::string anchor = sheet_range(tab, "A1");
    engine::ApiRequest request;
    request.method = "POST";
    request.path = sheets_address("/" + sheet->id + "/values/" + core::encode_path_segment(anchor) + ":append");
    // RAW stores the text as typed, so "=1+1" does not become a formula. INSERT_ROWS makes room
    // for the row instead of writing over cells below the table.
    request = engine::with_query(std::move(request), "valueInputOption", "RAW");
    request = engine::with_query(std::move(request), "insertDataOption", "INSERT_ROWS");
    request.body = engine::JsonBody{Json{{"range", anchor}, {"majorDimension", "ROWS"}, {"values", Json::array({row})}}};
    auto answer = engine::call_service_json(host, *context.account, std::move(request));
    if (!answer) return registry::StepFailed{sheets_step_error(sheet->name, std::move(answer.error()))};
    if (answer->is_object() && answer->contains("updates") && (*answer)["updates"].is_object() &&
        (*answer)["updates"].contains("updatedRange"))
      range = (*answer)["updates"]["updatedRange"];
  } else {
    // The row is read again: the user may have taken a while, and someone may have moved it.
    const std::string whole = sheet_range(tab, fmt::format("A{0}:ZZ{0}", number));
    auto again = read_sheet_values(host, *context.account, *sheet, whole);
    if (!again) return registry::StepFailed{sheets_step_error(sheet->name, std::move(again.error()))};
    // A row that has since been emptied comes back as no rows. That differs from the found row,
    // which has at least the matched cell.
    const std::vector<std::string> now = again->empty() ? std::vector<std::string>{} : again->front();
    if (now != found->grid[found->index])
      return plain("The row changed while you were asked; nothing was changed.");
    // Only the changed cells are written, so the row's other cells (formulas among them) stay.
    Json data = Json::array();
    // Column index 1 in row 2 becomes B2, with a range of its own.
    for (std::size_t i : written) {
      const std::string cell = column_letters(i) + std::to_string(number);
      data.push_back(Json{{"range", sheet_range(tab, cell)}, {"majorDimension", "ROWS"}, {"values", Json::array({Json::array({row[i]})})}});
    }
    if (!data.empty()) {
      engine::ApiRequest request;
      request.method = "POST";
      request.path = sheets_address("/" + sheet->id + "/values:batchUpdate");
      request.body = engine::JsonBody{Json{{"valueInputOption", "RAW"}, {"data", std::move(data)}}};
      auto answer = engine::call_service_json(host, *context.account, std::move(request));
      if (!answer) return registry::StepFailed{sheets_step_error(sheet->name, std::move(answer.error()))};
    }
    // Names the whole row, not just the written cells: four cells in row 2 give A2:D2. The empty
    // test keeps size() - 1 from wrapping round.
    range = sheet_range(tab, fmt::format("A{0}:{1}{0}", number, column_letters(row.empty() ? 0 : row.size() - 1)));
  }
  return registry::StepOutput{Json{{"updated", true}, {"found", !add}, {"range", range}, {"row", row_object(names, row, number)}},
                              std::nullopt};
}

StepOutcome read_rows_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return plain(std::string(kNoSheetsAccount));
  auto sheet = spreadsheet_from_settings(settings);
  if (!sheet) return registry::StepFailed{sheet.error()};
  // The header is on by default and just the JSON value false turns it off; the text "false" does
  // not.
  const bool header = !(settings.is_object() && settings.contains("hasHeader") && settings["hasHeader"] == Json(false));
  std::string cells = trimmed(text_of(settings, "cells"));
  if (cells.empty()) cells = "A1:ZZ";
  auto read = read_sheet_values(engine::pipeline_host(context), *context.account, *sheet, sheet_range(text_of(settings, "sheet"), cells));
  if (!read) return registry::StepFailed{sheets_step_error(sheet->name, std::move(read.error()))};
  const CellGrid& grid = *read;
  std::size_t width = 0;
  // Rows differ in length, so the widest one decides how many names are needed.
  for (const auto& r : grid) width = std::max(width, r.size());
  const auto names = column_names(header && !grid.empty() ? &grid.front() : nullptr, width);
  Json rows = Json::array();
  std::string text;
  const std::size_t first = header ? 1 : 0;
  // At most 1000 data rows are read out, the header not counted. Testing i < first beforehand
  // matters because i - first is unsigned: 0 - 1 would wrap to a huge number and end the loop at
  // the header.
  for (std::size_t i = 0; i < grid.size() && (i < first || i - first < 1000); ++i) {
    if (i >= first) rows.push_back(row_object(names, grid[i], i + 1));
    std::string line;
    for (std::size_t c = 0; c < grid[i].size(); ++c) line += (c ? "\t" : "") + grid[i][c];
    // The header goes into the text as its first line, although rows and count leave it out.
    text += (i ? "\n" : "") + line;
  }
  Json out = input.is_object() ? input : Json::object();
  out["count"] = rows.size();
  out["rows"] = std::move(rows);
  out["text"] = text;
  out["spreadsheet"] = sheet->name;
  return registry::StepOutput{std::move(out), std::nullopt};
}

}  // namespace talvick::pipelines::nodes::google
