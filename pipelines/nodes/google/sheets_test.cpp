// Google Sheets: ranges, column names and row objects as tables; the row trigger and the
// add-a-row step against our Google fake's spreadsheets.
#include "pipelines/nodes/google/sheets.h"

#include <gtest/gtest.h>

#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::google {
namespace {

using core::Json;

// The picked file as it stands in a step's settings. Its id must match the spreadsheet set up in
// the fake, and its name is what the expected messages quote.
const Json kSheet{{"id", "sheet_1"}, {"name", "Orders"}, {"url", "https://docs.google.com/spreadsheets/d/sheet_1/edit"},
                  {"mimeType", "application/vnd.google-apps.spreadsheet"}};

// Returns a fixed text when the step succeeded, so a comparison with an expected message fails
// readably instead of throwing.
std::string failure(const registry::StepOutcome& o) {
  if (auto* f = std::get_if<registry::StepFailed>(&o)) return f->error.message;
  return "(no failure)";
}

TEST(SheetsValues, RangesLettersNamesRowsAndLines) {
  const std::pair<const char*, const char*> ranges[] = {
      {"", "A1:ZZ"}, {"  ", "A1:ZZ"}, {" Q1 budget ", "'Q1 budget'!A1:ZZ"}, {"Team's list", "'Team''s list'!A1:ZZ"},
      {"Sheet1", "'Sheet1'!A1:ZZ"}};
  // A blank tab name leaves the bare range, outer spaces are trimmed, and a quote inside the name
  // is doubled.
  for (const auto& [tab, range] : ranges) EXPECT_EQ(sheet_range(tab, "A1:ZZ"), range) << tab;
  // The pairs sit where the length changes. There are 26 + 676 = 702 names of one or two letters,
  // so index 701 is ZZ and 702 is the first with three.
  const std::pair<std::size_t, const char*> letters[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [i, l] : letters) EXPECT_EQ(column_letters(i), l) << i;

  const std::vector<std::string> header{" Email ", "", "Name", "Name", "values"};
  // A blank header cell takes its column letter, B, and so does the sixth column, which lies
  // beyond the header. Repeated names are kept as they are.
  EXPECT_EQ(column_names(&header, 6), (std::vector<std::string>{"Email", "B", "Name", "Name", "values", "F"}));
  EXPECT_EQ(row_cell_texts(Json::array({nullptr, "a", 5, true})), (std::vector<std::string>{"", "a", "5", "true"}));
  // Of the two Name columns the later cell wins. The key "values" holds the full list of cells
  // even though a column has that name, so the left Name can still be read there.
  EXPECT_EQ(row_object(column_names(&header, 5), {"e@x", "b", "left", "right"}, 3),
            (Json{{"Email", "e@x"}, {"B", "b"}, {"Name", "right"}, {"rowNumber", 3}, {"values", {"e@x", "b", "left", "right"}}}));

  // Covers Windows line ends, a blank line that must be dropped, spaces around a line, and values
  // with colons of their own.
  const Json settings{{"values", "Date: {{time}}\r\n\r\n  Note: a: b  \nplain"}};
  const Json input{{"time", "10:30"}};
  auto by_name = read_value_lines(settings, input, true);
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name[0].name, "Date");
  EXPECT_EQ(by_name[0].value, "10:30");
  // The line is split at its first colon, so the second one stays in the value.
  EXPECT_EQ(by_name[1].value, "a: b");
  // A line without a colon is still returned, with no name, so that place_values_by_name can
  // refuse it.
  EXPECT_EQ(by_name[2].name, std::nullopt);
  // When values go by order, the same line is one value, colons and all.
  EXPECT_EQ(read_value_lines(settings, input, false)[1].value, "Note: a: b");

  std::vector<std::string> row;
  // Date and Note match the header despite their case; the nameless third line causes the error.
  EXPECT_EQ(place_values_by_name(by_name, row, {"date", "NOTE"}).error().message,
            "Write each value as \u201cColumn: value\u201d when matching columns by name.");
  row.clear();
  // Both lines fit column E, the later one wins, and the four cells before it are filled with
  // empty text.
  ASSERT_TRUE(place_values_by_name({{"e", "1"}, {"E", "2"}}, row, {"a", "b", "c", "d", "E"}));
  EXPECT_EQ(row, (std::vector<std::string>{"", "", "", "", "2"}));
  EXPECT_EQ(place_values_by_name({{"Zip", "1"}}, row, {}).error().message, "There's no column \u201cZip\u201d in the first row.");
  Json tall = Json::array();
  for (int i = 0; i < 5001; ++i) tall.push_back(Json::array({i}));
  // An answer without a list of rows gives an empty grid. Entries that are not lists still count
  // as rows, which keeps the rows below them at their right positions.
  const std::pair<Json, std::size_t> grids[] = {{Json{{"values", tall}}, 5000}, {Json{{"values", "a"}}, 0},
                                                {Json::array({1}), 0}, {Json{{"values", {{"a"}, "b", nullptr}}}, 3}};
  for (const auto& [answer, rows] : grids) EXPECT_EQ(sheet_grid(answer).size(), rows) << answer.dump().substr(0, 40);
  // The rows hold 0 to 5000, so a last cell of 4999 shows that the cap cuts from the bottom.
  EXPECT_EQ(sheet_grid(Json{{"values", tall}}).back(), (std::vector<std::string>{"4999"}));
  // Pins the exact text, because fingerprints are stored between checks and a changed method would
  // make stored rows look different.
  EXPECT_EQ(row_fingerprint({}), "cbf29ce484222325");
  // The same letters split differently between cells must count as a different row.
  EXPECT_NE(row_fingerprint({"ab", "c"}), row_fingerprint({"a", "bc"}));
}

class SheetsFake : public ::testing::Test {
 protected:
  SheetsFake() {
    accounts.connect(*host);
    // ASSERT macros cannot be used in a constructor, so the problem is recorded without stopping
    // here.
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
  }
  void sheet(Json tabs) { (void)accounts.fake().control("/sheet", {{"id", "sheet_1"}, {"tabs", std::move(tabs)}}); }
  registry::StepContext context() {
    return registry::StepContext{std::string(test::GoogleAccounts::kAccount), *host, "N", 0, info, hidden};
  }
  // Must stay above accounts, which takes it in its initializer; members are built in the order
  // they are declared.
  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/drive.file"}};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(SheetsFake, TheRowTriggerPassesOnFilledRowsBelowTheOldOnes) {
  sheet({{"Team's list", {{"Name", "Amount", "change"}, {"Ann", "10", "x"}}}, {"Other", Json::array()}});
  SheetRowsChecker c(Json{{"files", {kSheet}}, {"sheet", "Team's list"}, {"include", "new"}}, "P/N", std::string("g1"), host);
  auto first = c.check();
  ASSERT_TRUE(first) << first.error();
  // The first check just records the rows. Passing them on would report old rows as new.
  EXPECT_TRUE(first->empty());
  // The cursor key joins the trigger key and the account, so checkers with the same pair share
  // their state.
  const Json stored = Json::parse(host->cursors().at("sheets-rows/P/N/g1"));
  EXPECT_EQ(stored["file"], "sheet_1");
  EXPECT_EQ(stored["tab"], "Team's list");
  // The header is stored along with Ann's row, which makes two.
  EXPECT_EQ(stored["rows"].size(), 2u);

  auto& tab = accounts.fake();
  (void)tab.control("/sheet", {{"id", "sheet_1"},
                               {"tabs", {{"Team's list", {{"Name", "Amount", "change"}, {"Ann", "11", "x"}, {"Bo", "20"}, {" ", ""}}},
                                         {"Other", Json::array()}}}});
  auto second = c.check();
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->size(), 1u);  // the edited row is no new one; the blank one is not filled
  // Bo's row has no cell under the sheet's "change" column, and the key carries the trigger's own
  // word.
  EXPECT_EQ((*second)[0], (Json{{"Name", "Bo"}, {"Amount", "20"}, {"change", "new"}, {"rowNumber", 3},
                                {"values", {"Bo", "20"}}, {"spreadsheet", "Orders"},
                                {"spreadsheetUrl", kSheet["url"]}}));

  // Changed rows too, on request; another tab starts with a first check.
  SheetRowsChecker changed(Json{{"files", {kSheet}}, {"sheet", "Team's list"}, {"include", "changed"}}, "P/N",
                           std::string("g1"), host);
  (void)tab.control("/sheet", {{"id", "sheet_1"},
                               {"tabs", {{"Team's list", {{"Name", "Amount", "change"}, {"Ann", "12", "x"}, {"Bo", "20"}}},
                                         {"Other", Json::array()}}}});
  auto third = changed.check();
  ASSERT_TRUE(third);
  // This checker shares its cursor with the first, so it compares with the second check: Ann went
  // from 11 to 12, while Bo stayed the same.
  ASSERT_EQ(third->size(), 1u);
  // Ann's own "change" cell holds "x", so the trigger's field must replace it.
  EXPECT_EQ((*third)[0]["change"], "changed");
  EXPECT_EQ((*third)[0]["Amount"], "12");
  SheetRowsChecker other(Json{{"files", {kSheet}}, {"sheet", "Other"}, {"hasHeader", false}}, "P/N", std::string("g1"), host);
  // The stored state belongs to another tab, so this counts as a first check and passes nothing
  // on.
  EXPECT_TRUE(other.check()->empty());

  // The runs below open the same spreadsheet and must succeed, so the fault has to be used up by
  // this one check.
  accounts.fake().fault({{"path", "/v4/spreadsheets/sheet_1"}, {"status", 404}});
  auto gone = c.check();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Can't open \u201cOrders\u201d any more: it was deleted, or its access was removed. Choose it again.");

  auto sample = sheet_rows_trigger_run(context(), Json{{"files", {kSheet}}, {"sheet", "Team's list"}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(sample)) << failure(sample);
  // The run outside polling gives the bottom row, Bo in row 3, rather than Ann in row 2.
  EXPECT_EQ(std::get<registry::StepOutput>(sample).value["rowNumber"], 3);
  EXPECT_EQ(failure(sheet_rows_trigger_run(context(), Json{{"files", {kSheet}}, {"sheet", "Other"}}, nullptr)),
            "The sheet has no rows yet.");
}

TEST_F(SheetsFake, AddingARowByNameKeepsFormulasAsText) {
  sheet({{"Log", {{"Date", "From", "Subject", "Total"}, {"1 Oct", "bo@example.org", "Hi", "=SUM(1,2)"}}}});
  // The lines stand in another order than the columns and leave out From, so the result shows both
  // the matching by name and the blank filling.
  const Json settings{{"files", {kSheet}}, {"sheet", "Log"}, {"match", "header"}, {"confirm", false},
                      {"values", "Subject: {{subject}}\nDate: {{date}}\nTotal: =1+1"}};
  auto out = append_row_run(context(), settings, Json{{"subject", "Invoice"}, {"date", "2 Oct"}});
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out)) << failure(out);
  const Json value = std::get<registry::StepOutput>(out).value;
  // The tab had a header and one row, so the new one lands in row 3.
  EXPECT_EQ(value["range"], "'Log'!A3:D3");
  EXPECT_EQ(value["row"]["Subject"], "Invoice");
  const Json rows = accounts.fake().state()["sheets"]["sheet_1"]["tabs"]["Log"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], (Json{"2 Oct", "", "Invoice", "=1+1"}));  // stored as typed, never run

  // No "match" is set here, and the line is still looked up as a column name.
  EXPECT_EQ(failure(append_row_run(context(), Json{{"files", {kSheet}}, {"sheet", "Log"}, {"values", "Zip: 1"}}, Json::object())),
            "There's no column \u201cZip\u201d in the first row.");
  // Lines of nothing but spaces count as no values at all.
  EXPECT_EQ(failure(append_row_run(context(), Json{{"files", {kSheet}}, {"values", " \n"}}, Json::object())),
            "Write the row's values in Row.");
  EXPECT_EQ(failure(append_row_run(context(), Json{{"values", "a"}}, Json::object())),
            "Choose the spreadsheet in this step's settings.");
  auto by_order = append_row_run(context(), Json{{"files", {kSheet}}, {"sheet", "Log"}, {"match", "order"},
                                                 {"confirm", false}, {"values", "3 Oct\nca@example.org"}}, Json::object());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(by_order)) << failure(by_order);
  // Placed by order, the cells are named by letter although the tab has a header, and rowNumber is
  // 0.
  EXPECT_EQ(std::get<registry::StepOutput>(by_order).value["row"], (Json{{"A", "3 Oct"}, {"B", "ca@example.org"},
                                                                        {"rowNumber", 0}, {"values", {"3 Oct", "ca@example.org"}}}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google

namespace talvick::pipelines::nodes::google {
namespace {

TEST_F(SheetsFake, UpdateWritesOnlyChangedCellsFindAndReadOnlyRead) {
  // The fake keeps a formula cell as an object, here with the shown text in v. Writing plain text
  // over it would lose the object, which the comparison of stored rows below would reveal.
  const Json formula{{"f", "=B2*2"}, {"v", "20"}};
  sheet({{"Orders", {{"Name", "Amount", "Email", "Double"}, {"Ann", "10", "ann@example.com", formula},
                     {"Bo", "5", "BO@example.org"}}}});
  // The column name and the input carry stray spaces, and the input's case differs from the
  // sheet's "BO", so the match depends on trimming and on ignoring case.
  const Json base{{"files", {kSheet}}, {"sheet", "Orders"}, {"findColumn", " email "}, {"findValue", "{{from}}"}};
  const Json input{{"from", " bo@example.org "}};

  auto found = find_row_run(context(), base, input);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(found)) << failure(found);
  EXPECT_EQ(std::get<registry::StepOutput>(found).port, "found");
  EXPECT_EQ(std::get<registry::StepOutput>(found).value["row"]["rowNumber"], 3);
  auto none = find_row_run(context(), base, Json{{"from", "zed@example.org"}});
  EXPECT_EQ(std::get<registry::StepOutput>(none).port, "none");

  Json update = base;
  update["findValue"] = "ann@example.com";
  // Name already holds "Ann", so Amount is the one cell that differs.
  update["values"] = "Amount: 11\nName: Ann";
  update["confirm"] = false;
  auto changed = update_row_run(context(), update, Json::object());
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(changed)) << failure(changed);
  // The reported range spans the whole row, though B2 alone was written.
  EXPECT_EQ(std::get<registry::StepOutput>(changed).value["range"], "'Orders'!A2:D2");
  const Json rows = accounts.fake().state()["sheets"]["sheet_1"]["tabs"]["Orders"];
  EXPECT_EQ(rows[1], (Json{"Ann", "11", "ann@example.com", formula}));  // the formula stays

  // The row moved while the card waited: nothing is written.
  update["values"] = "Amount: 12";
  update["confirm"] = true;
  // Runs while the step waits for its answer, after the row was found. It moves Ann from row 2 to
  // row 3 and then approves, so the second reading of row 2, which now holds Cy, is what stops the
  // write.
  host->on_notify_approval = [&](registry::ApprovalRequest r) {
    sheet({{"Orders", {{"Name", "Amount", "Email", "Double"}, {"Cy", "1", "cy@example.com"}, {"Ann", "11", "ann@example.com"}}}});
    return registry::ApprovalDecision::approved(r.data);
  };
  EXPECT_EQ(failure(update_row_run(context(), update, Json::object())),
            "The row changed while you were asked; nothing was changed.");
  // Ann is now in row 3, index 2, and still has the amount from the earlier update.
  EXPECT_EQ(accounts.fake().state()["sheets"]["sheet_1"]["tabs"]["Orders"][2][1], "11");
  // The runs below find no row and end before the gate, so they need no handler.
  host->on_notify_approval = nullptr;

  Json missing = update;
  missing["findValue"] = "zed@example.org";
  // With ifNone unset, a missing row is a success that changes nothing.
  EXPECT_EQ(std::get<registry::StepOutput>(update_row_run(context(), missing, Json::object())).value,
            (Json{{"found", false}, {"updated", false}}));
  missing["ifNone"] = "fail";
  EXPECT_EQ(failure(update_row_run(context(), missing, Json::object())), "No row matches.");

  auto read = read_rows_run(context(), Json{{"files", {kSheet}}, {"sheet", "Orders"}}, Json{{"keep", true}});
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(read)) << failure(read);
  const Json out = std::get<registry::StepOutput>(read).value;
  // Counts Cy and Ann; the header appears in the text but not in the count.
  EXPECT_EQ(out["count"], 2);
  EXPECT_EQ(out["keep"], true);
  EXPECT_EQ(out["text"], "Name\tAmount\tEmail\tDouble\nCy\t1\tcy@example.com\nAnn\t11\tann@example.com");
  // The "!" is refused, since the tab is chosen by its own setting.
  EXPECT_EQ(check_cells_range(Json{{"files", {kSheet}}, {"cells", "Orders!A1"}}), std::vector<std::string>{"Cells must look like A1:D50"});
  // The file is chosen, so the missing column name is the one problem left.
  EXPECT_EQ(check_find_column(Json{{"files", {kSheet}}}), std::vector<std::string>{"Name the column to look in"});
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
