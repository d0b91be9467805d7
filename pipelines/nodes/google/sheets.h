// Google Sheets over the values API: A1 ranges of a tab, cells read as the sheet shows them,
// rows as objects by column name, the row trigger (row fingerprints of the picked file's tab,
// compared with the previous check) and the add-a-row step (values written as typed text).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/google/google_files.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

inline constexpr std::size_t kMostSheetRows = 5000;
inline constexpr std::size_t kMostNewRows = 25;

using CellGrid = std::vector<std::vector<std::string>>;

[[nodiscard]] std::string sheets_address(std::string_view path);
[[nodiscard]] std::expected<ChosenFile, registry::StepError> spreadsheet_from_settings(const core::Json& settings);
// "'Tab''s name'!A1:ZZ"; the range alone for a blank tab name.
[[nodiscard]] std::string sheet_range(std::string_view tab, std::string_view cells);
[[nodiscard]] std::string column_letters(std::size_t index);
[[nodiscard]] std::vector<std::string> column_names(const std::vector<std::string>* header, std::size_t count);
[[nodiscard]] std::vector<std::string> row_cell_texts(const core::Json& row);
[[nodiscard]] core::Json row_object(const std::vector<std::string>& names, const std::vector<std::string>& cells,
                                    std::uint64_t row_number);
// A values answer's rows as texts, at most kMostSheetRows of them.
[[nodiscard]] CellGrid sheet_grid(const core::Json& answer);
[[nodiscard]] std::expected<CellGrid, engine::ApiError> read_sheet_values(engine::PipelineHost& host,
                                                                          const std::string& account,
                                                                          const ChosenFile& sheet,
                                                                          const std::string& range);

struct ValueLine {
  std::optional<std::string> name;
  std::string value;
};
[[nodiscard]] std::vector<ValueLine> read_value_lines(const core::Json& settings, const core::Json& input, bool by_name);
[[nodiscard]] std::expected<void, registry::StepError> place_values_by_name(const std::vector<ValueLine>& lines,
                                                                          std::vector<std::string>& row,
                                                                          const std::vector<std::string>& header);
[[nodiscard]] registry::StepError sheets_step_error(const std::string& name, engine::ApiError error);
[[nodiscard]] std::string row_fingerprint(const std::vector<std::string>& cells);

struct FoundRow {
  CellGrid grid;  // at most 5000 rows, the header first
  std::vector<std::string> header;
  bool found = false;
  std::size_t index = 0;  // in the grid; the sheet row is index + 1
  std::size_t column = 0;
};
// The first row below the header whose "findColumn" cell is the rendered "findValue".
[[nodiscard]] std::expected<FoundRow, registry::StepError> find_row(engine::PipelineHost& host, const std::string& account,
                                                                    const core::Json& settings, const ChosenFile& sheet,
                                                                    const core::Json& input);
[[nodiscard]] std::vector<std::string> check_find_column(const core::Json& settings);
[[nodiscard]] std::vector<std::string> check_cells_range(const core::Json& settings);
[[nodiscard]] registry::StepOutcome find_row_run(const registry::StepContext& context, const core::Json& settings,
                                                 const core::Json& input);
// Only the changed cells are written, after the row is read again.
[[nodiscard]] registry::StepOutcome update_row_run(const registry::StepContext& context, const core::Json& settings,
                                                   const core::Json& input);
[[nodiscard]] registry::StepOutcome read_rows_run(const registry::StepContext& context, const core::Json& settings,
                                                  const core::Json& input);

class SheetRowsChecker final : public engine::TriggerState {
 public:
  SheetRowsChecker(const core::Json& settings, std::string_view trigger_key, std::optional<std::string> account,
                   std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check();

 private:
  std::string key_;
  std::optional<std::string> account_;
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_sheet_rows_checker(const engine::TriggerStart& start);
[[nodiscard]] registry::StepOutcome sheet_rows_trigger_run(const registry::StepContext& context,
                                                           const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome append_row_run(const registry::StepContext& context, const core::Json& settings,
                                                   const core::Json& input);

// The row trigger and the row steps, in catalog order.
[[nodiscard]] std::vector<registry::NodeType> sheets_types();

}  // namespace talvick::pipelines::nodes::google
