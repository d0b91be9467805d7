/*
 * Checks the address rule, the line parser, the column parser and the file import against tables
 * of input and expected result. Most parsing cases go through show, which flattens the addresses,
 * names, rejects and repeats into one string, so a single comparison covers them all and their
 * order. Limits are tried on both sides: local part and address length, the number of listed
 * rejects, the length of a name and the size of a file.
 */
#include "pipelines/mailbox/addresses.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace talvick::pipelines::mailbox {
namespace {

// Prints each member as [email|name], or [email] when the name is empty. The bad count comes from
// bad_count and the braces from the list, so the two can differ once the list is full.
std::string show(const ParsedAddresses& p) {
  std::string out;
  for (const auto& a : p.addresses) out += "[" + a.email + (a.name.empty() ? "" : "|" + a.name) + "]";
  out += " bad=" + std::to_string(p.bad_count);
  for (const auto& b : p.bad) out += " {" + b + "}";
  for (const auto& d : p.duplicates) out += " dup=" + d;
  return out;
}

TEST(AddressRuleTest, AcceptedAndRefused) {
  const std::string long_local(65, 'a');
  // The fixed parts come to 197 characters: 64 for the local part, the at sign, two labels of 63
  // with a dot after each, and ".com". A last label of 57 thus gives 254, the longest accepted,
  // and 58 gives 255.
  auto address_of = [](std::size_t last_label) {
    return std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(last_label, 'd') + ".com";
  };
  const std::string long_address = address_of(58);
  struct Row {
    std::string address;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"ann@example.com", true},
      {"ann+tag@mail.example.co", true},
      {"o'brien.x_y@example.org", true},
      {".ann@example.com", false},
      {"ann.@example.com", false},
      {"a..b@example.com", false},
      {long_local + "@example.com", false},
      {std::string(64, 'a') + "@example.com", true},
      {long_address, false},
      {address_of(57), true},
      {"ann@localhost", false},
      {"ann@example.c", false},
      {"ann@example.c0m", false},
      {"ann@-example.com", false},
      {"ann@example.com.", false},
      {"an n@example.com", false},
      {"j\xC3\xBCrgen@example.com", false},
      {"\"ann\"@example.com", false},
      {"ann@[127.0.0.1]", false},
      {"ann", false},
  };
  for (const auto& row : rows) EXPECT_EQ(valid_address(row.address), row.valid) << row.address;
  // Confirms the sum above, so that the row is refused for a length just one over the limit.
  EXPECT_EQ(long_address.size(), 255u);
}

TEST(AddressParsingTest, TextAsTheEditorReadsIt) {
  struct Row {
    std::string text;
    std::string parsed;
  };
  std::string twenty_five;
  for (int i = 0; i < 25; ++i) twenty_five += "bad" + std::to_string(i) + "\n";
  // In the last row the quoted name has brackets of its own. They don't disturb the split, the
  // last pair still gives the address, and cleaning drops the control character and the brackets,
  // leaving "Ab". The mailto rows show that the prefix is removed only in lower case and outside
  // brackets.
  const std::vector<Row> rows = {
      {"ann@example.com", "[ann@example.com] bad=0"},
      {"Ann Lee <ann@example.com>", "[ann@example.com|Ann Lee] bad=0"},
      {"\"Lee, Ann\" <ann@example.com>", "[ann@example.com|Lee, Ann] bad=0"},
      {"mailto:ann@example.com", "[ann@example.com] bad=0"},
      {"MAILTO:ann@example.com", " bad=1 {MAILTO:ann@example.com}"},
      {"<mailto:ann@example.com>", " bad=1 {<mailto:ann@example.com>}"},
      {"Ann <ann@example.com> and more", " bad=1 {Ann <ann@example.com> and more}"},
      {"a@example.com, b@example.com; c@example.com\td@example.com",
       "[a@example.com][b@example.com][c@example.com][d@example.com] bad=0"},
      {"Lee, Ann, ann@example.com", "[ann@example.com|Lee Ann] bad=0"},
      {"Ann, a@example.com, b@example.com", "[a@example.com][b@example.com] bad=1 {Ann}"},
      {"ann@example.com\nANN@example.com\nAnn@Example.com",
       "[ann@example.com] bad=0 dup=ANN@example.com"},
      {"", " bad=0"},
      {"\n  \n\n", " bad=0"},
      {"a@example.com\r\nb@example.com\r\n", "[a@example.com][b@example.com] bad=0"},
      {"\"A\x01<b>\" <a@example.com>", "[a@example.com|Ab] bad=0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(show(parse_email_addresses(row.text)), row.parsed) << row.text;
  }
  auto many = parse_email_addresses(twenty_five);
  EXPECT_EQ(many.bad_count, 25u);
  EXPECT_EQ(many.bad.size(), 20u);
  // 150 characters go in and the first 100 are kept; at() throws if no address was read.
  auto long_name = parse_email_addresses(std::string(150, 'n') + " <a@example.com>");
  EXPECT_EQ(long_name.addresses.at(0).name, std::string(100, 'n'));
}

TEST(AddressParsingTest, TheEditorsTextReadsBackToTheSameMembers) {
  std::vector<ListAddress> members = {{"a@example.com", ""}, {"b@example.com", "Bee Smith"},
                                      {"c@example.com", "Lee, Ann"}};
  std::string text;
  for (const auto& m : members) {
    // A name with a comma or semicolon has to be quoted, or the parser would split it into
    // separate entries. The comparison at the end covers order, addresses and names.
    if (m.name.empty()) text += m.email + "\n";
    else if (m.name.find_first_of(",;") != std::string::npos) text += "\"" + m.name + "\" <" + m.email + ">\n";
    else text += m.name + " <" + m.email + ">\n";
  }
  EXPECT_EQ(parse_email_addresses(text).addresses, members);
}

TEST(AddressParsingTest, ColumnsOfCsvAndTsv) {
  struct Row {
    std::string text;
    std::string parsed;
  };
  // The quoted cell holds a line feed and doubled quotes, so the reader sees Lee, then a new line,
  // then Ann "A". Cleaning drops the line feed and the quotes, hence "Lee,Ann A" with no space
  // after the comma. The row holding a lone semicolon is two blank cells and vanishes without
  // counting as bad.
  const std::vector<Row> rows = {
      {"First Name,Last Name,E-mail Address\nAnn,Lee,ann@example.com\n", "[ann@example.com|Ann Lee] bad=0"},
      {"Name;Email\nAnn Lee;ann@example.com\nBob;not-an-address\n;\n",
       "[ann@example.com|Ann Lee] bad=1 {not-an-address}"},
      {"Email\tName\nann@example.com\tAnn\n", "[ann@example.com|Ann] bad=0"},
      {"ann@example.com,Ann\nbob@example.com,Bob\n", "[ann@example.com|Ann][bob@example.com|Bob] bad=0"},
      {"Who,Where\nAnn,ann@example.com\n", "[ann@example.com|Ann] bad=0"},
      {"Name,Email\n\"Lee,\nAnn \"\"A\"\"\",ann@example.com\n", "[ann@example.com|Lee,Ann A] bad=0"},
      {"Name,Email\nAnn,\n", " bad=0"},
      {"", " bad=0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(show(read_address_columns(row.text)), row.parsed) << row.text;
  }
}

TEST(AddressImportTest, FilesByTheirExtension) {
  test::TempDir dir;
  auto write = [&](std::string name, std::string text) {
    auto p = dir.path() / name;
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  // The literal is split after \xBF because a hex escape takes in every hex digit that follows,
  // and the E of Email is one. The capital extension must still choose the column reader.
  auto csv = read_address_file(write("people.CSV", "\xEF\xBB\xBF" "Email,Name\nann@example.com,Ann\n"));
  ASSERT_TRUE(csv);
  EXPECT_EQ(show(*csv), "[ann@example.com|Ann] bad=0");
  // As plain text the first line is no heading: it has no address, so both words are bad. The
  // second line has one address, and its other entry becomes the name.
  auto txt = read_address_file(write("people.txt", "Email,Name\nann@example.com,Ann\n"));
  ASSERT_TRUE(txt);
  EXPECT_EQ(show(*txt), "[ann@example.com|Ann] bad=2 {Email} {Name}");
  // The limit itself is accepted, and one byte more is refused.
  auto exact = read_address_file(write("big.txt", std::string(kListTextMax, ' ')));
  EXPECT_TRUE(exact);
  auto big = read_address_file(write("bigger.txt", std::string(kListTextMax + 1, ' ')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "That file is too big for a list (over 1 MB).");
  auto missing = read_address_file(dir.path() / "gone.csv");
  ASSERT_FALSE(missing);
  // The rest of the message is the system's own wording, so only the start is compared.
  EXPECT_TRUE(missing.error().message.starts_with("Can't read that file: "));
}

}  // namespace
}  // namespace talvick::pipelines::mailbox
