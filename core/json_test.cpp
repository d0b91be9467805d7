/*
 * Exercises JSON reading, JSON writing, the wording of errors and the reading of records into
 * structs, comparing exact texts and, for refusals, exact line and column numbers. The larger
 * tables live in case files: load_cases turns such a file into cases, a test runs each input
 * through the functions under test, and outcome() flattens success or failure into one string that
 * is compared with the file's expected section. Small tables stand in the tests themselves. The
 * record tests go through the types declared in the second half, whose read_json overloads bind
 * JSON names to struct members and whose written() functions turn the result back into text.
 * Reading from text and reading from an already parsed value are checked side by side, because
 * just the first can say where an error stands.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace talvick::core {
namespace {

// ---------------------------------------------------------------------------------------------
// Case files: "=== name" (with " [escaped]" for texts written with \n \t \r \\ \xHH), the lines of
// the text, then sections that each start with a line "--- label".

struct Section {
  std::string label;
  std::vector<std::string> lines;
  // Joins the lines with a newline between two and none after the last, so an expected text never
  // ends in the newline that closes its line in the file.
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  }
};

// A case needs at least one "---" line: that line is what moves the collected input lines into
// `input`. The tests pick sections by position, so their order in the file matters.
struct Case {
  std::string name;
  std::string input;
  std::vector<Section> sections;
};

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x':
        // The cast makes one raw byte of the number, so a case file can stay readable and still
        // hold broken UTF-8: \xc3\n becomes the bytes C3 0A.
        out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        // `i` stands on the x; two steps bring it to the second digit, and the loop's own ++i
        // passes that.
        i += 2;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Goes line by line through three states: before the first case (ignored), in a case's input, and
// in a section. A line starting with "=== " or "---" is taken as a marker wherever it stands, so
// an input cannot hold one as it is; an escaped case can write \--- instead, which unescapes to
// ---.
std::vector<Case> load_cases(const std::string& file) {
  // Binary mode leaves carriage returns in the lines on platforms whose text mode would drop them,
  // so the inputs are the same bytes everywhere.
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/core/testdata/json/" + file,
                   std::ios::binary);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one. A file that does not open ends in the empty-list failure
  // at the bottom too.
  EXPECT_TRUE(in) << file;
  std::vector<Case> cases;
  std::vector<std::string> input;
  bool escaped = false, in_input = false;
  // Closes the input of the latest case. `input` has to be emptied here, or the next case would
  // start with these lines.
  auto finish_input = [&] {
    Case& c = cases.back();
    for (std::size_t i = 0; i < input.size(); ++i) c.input += (i ? "\n" : "") + input[i];
    // Runs on the joined text, so a backslash at the end of a line takes the newline after it, and
    // just that newline is left.
    if (escaped) c.input = unescape(c.input);
    input.clear();
    in_input = false;
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      std::string name = line.substr(4);
      escaped = name.ends_with(" [escaped]");
      // Ten is the length of " [escaped]" with its leading space.
      if (escaped) name.resize(name.size() - 10);
      cases.push_back(Case{name, "", {}});
      in_input = true;
    } else if (cases.empty()) {
      continue;  // the file's heading
    } else if (line.starts_with("---")) {
      // Just the first "---" of a case ends its input; at later ones in_input is already false,
      // and running this again would add to the text.
      if (in_input) finish_input();
      // Skips "--- "; a bare "---" is too short for substr(4) and gets an empty label.
      std::string label = line.size() > 4 ? line.substr(4) : "";
      cases.back().sections.push_back(Section{label, {}});
    } else if (in_input) {
      input.push_back(line);
    } else {
      // sections.back() exists here: in_input goes false only in finish_input, which is called
      // right before a section is added.
      cases.back().sections.back().lines.push_back(line);
    }
  }
  // Blank lines between one case and the next land in the last section before them and are dropped
  // here. Blank lines at the end of an input are kept, since they can move the place an error
  // names.
  for (Case& c : cases)
    for (Section& s : c.sections)
      while (!s.lines.empty() && s.lines.back().empty()) s.lines.pop_back();
  // Without this an empty or unreadable file would let the looping tests pass with nothing
  // compared.
  EXPECT_FALSE(cases.empty()) << file;
  return cases;
}

// The form the case files use for an expected result: "ok " and the compact text, or "error " and
// the message.
std::string outcome(const Result<Json>& r) {
  if (!r) return "error " + r.error().message;
  return "ok " + to_json_text(*r);
}

// ---------------------------------------------------------------------------------------------
// Reading text

TEST(JsonRead, CasesFromFile) {
  for (const Case& c : load_cases("read.txt")) {
    // Must hold before sections[0] is read below; a failure here ends the whole test, not just
    // this case.
    ASSERT_EQ(c.sections.size(), 1u) << c.name;
    auto r = parse_json(c.input);
    EXPECT_EQ(outcome(r), c.sections[0].text()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.name;
    }
    // The ordered reader reads the same texts the same way.
    auto o = parse_json<OrderedJson>(c.input);
    EXPECT_EQ(bool(o), bool(r)) << c.name;
    // Messages are compared when both readers refuse; a text that one of them takes and the other
    // refuses has already failed the line above.
    if (!o && !r) {
      EXPECT_EQ(o.error().message, r.error().message) << c.name;
    }
    // So does the reader that keeps places.
    auto d = parse_json_document(c.input);
    EXPECT_EQ(bool(d), bool(r)) << c.name;
    if (d && r) {
      EXPECT_EQ(d->value(), *r) << c.name;
    }
  }
}

// Strings are scanned eight bytes at a time: a quote, an escape, a control character or a byte past
// ASCII is found at every place of a run, at every length around a run's end, as nlohmann finds it.
TEST(JsonRead, StringsReadAsNlohmannReadsThemWhereverTheirSpecialBytesFall) {
  // Valid escapes, whole and broken UTF-8 sequences, raw control characters, a raw quote and a raw
  // backslash, with a tilde and a space as plain bytes for contrast. The raw backslash changes
  // meaning with its place: before a b it forms the escape \b and is taken, while at the end it
  // escapes the closing quote and the text is refused.
  const std::vector<std::string> specials = {"\\\"", "\\n", "\\u00e9", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xc3", "\xff", "\x01", "\x1f", "\t", "\"", "\\", "~", " "};
  // Twenty bytes reach past two runs of eight and into the rest. With `at` 7 the special text
  // starts on the last byte of the first run, with 8 on the first byte of the second.
  for (std::size_t length = 0; length <= 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        const std::string text = "[\"" + std::string(at, 'a') + special + std::string(length - at, 'b') + "\"]";
        auto ours = parse_json(text);
        // The false turns exceptions off: nlohmann then returns a discarded value for a bad text,
        // which is what the next line compares with our refusal.
        nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
        ASSERT_EQ(bool(ours), !theirs.is_discarded()) << text;
        if (ours) EXPECT_EQ(*ours, theirs) << text;
      }
    }
  }
}

TEST(JsonRead, NumbersKeepTheirKind) {
  // 1e400 is past the largest double, and that one element makes the whole array refused.
  auto v = parse_json("[0,18446744073709551615,-1,-9223372036854775808,1.0,-0,1e2,1e400]");
  ASSERT_FALSE(v);
  // The same list with 2 to the 64th at its end: one past the largest unsigned 64-bit integer, yet
  // in a double's range, so it reads as a double instead of failing.
  v = parse_json(
      "[0,18446744073709551615,-1,-9223372036854775808,1.0,-0,1e2,18446744073709551616]");
  ASSERT_TRUE(v) << v.error().message;
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[4].is_number_float());
  // No integer can hold the sign of -0, so it reads as a double; signbit is needed because -0.0 ==
  // 0.0.
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(std::signbit(a[5].get<double>()));
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_EQ(a[7].get<double>(), 18446744073709551616.0);
  // Numbers are read exactly (correctly rounded).
  EXPECT_EQ(parse_json("0.1")->get<double>(), 0.1);
  // The smallest normal double, and below it the smallest one above zero: places where rounding
  // goes wrong first.
  EXPECT_EQ(parse_json("2.2250738585072014e-308")->get<double>(), 2.2250738585072014e-308);
  EXPECT_EQ(parse_json("5e-324")->get<double>(), 5e-324);
  // Too small is not an error as too large is: the value becomes zero, and the next line shows
  // that its sign is kept.
  EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(parse_json("-1e-400")->get<double>()));
}

TEST(JsonRead, DuplicateMembersRefusedOrLastWins) {
  // The place reported for a repeated name is the last byte before its colon, white space
  // included. In {"a":1,"a":2} that is the closing quote at column 10; in the second case the
  // space at column 22. The last case ends right after the name, and the repeat is still reported
  // before the missing colon.
  JsonReadOptions refuse{.duplicates = DuplicateMembers::Refused};
  struct {
    const char* text;
    const char* refused;
    const char* kept;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10", R"({"a":2})"},
      {R"({"a":1,"b":{"c":1,"c" :2}})", "duplicate field `c` at line 1 column 22",
       R"({"a":1,"b":{"c":2}})"},
      {"{\"a\":1,\n\"a\"\n  :2}", "duplicate field `a` at line 3 column 2", R"({"a":2})"},
      {R"([{"a":1},{"a":2}])", nullptr, R"([{"a":1},{"a":2}])"},
      {R"({"a":1,"a")", "duplicate field `a` at line 1 column 10",
       "EOF while parsing an object at line 1 column 10"},
  };
  for (auto& c : cases) {
    auto r = parse_json(c.text, refuse);
    // A null `refused` marks a text without a repeat: one name in two sibling objects is not a
    // duplicate.
    if (c.refused == nullptr) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.refused);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    }
    auto k = parse_json(c.text);
    // `kept` holds the written value or, for a text that is broken anyway, the error message.
    EXPECT_EQ(k ? to_json_text(*k) : k.error().message, c.kept) << c.text;
  }
}

TEST(JsonRead, OrderedValuesKeepTextOrderAndTheFirstPlaceOfARepeatedName) {
  auto v = parse_json<OrderedJson>(R"({"b":1,"a":2,"b":3,"c":{"z":1,"y":2}})");
  ASSERT_TRUE(v);
  // The second b replaces the value of the first and takes over its place, so b stays ahead of a.
  EXPECT_EQ(to_json_text(*v), R"({"b":3,"a":2,"c":{"z":1,"y":2}})");
  // Read again as Json the names come out sorted, which shows that the order belongs to
  // OrderedJson and not to the text.
  EXPECT_EQ(to_json_text(*parse_json(to_json_text(*v))), R"({"a":2,"b":3,"c":{"y":2,"z":1}})");

  // A large object (looked up through an index while read) behaves the same.
  std::string text = "{";
  // Names run downwards from k99 at i = 0 to k0 at i = 99, so text order cannot be mistaken for
  // sorted order. The two members added below repeat names that are already there.
  for (int i = 0; i < 100; ++i)
    text += "\"k" + std::to_string(99 - i) + "\":" + std::to_string(i) + ",";
  text += R"("k50":"again","k99":"first"})";
  auto big = parse_json<OrderedJson>(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 100u);
  EXPECT_EQ(big->begin().key(), "k99");
  EXPECT_EQ((*big)["k99"], "first");
  EXPECT_EQ((*big)["k50"], "again");
  // k50 was written at i = 49, since 99 - 49 = 50, and its later value has not moved it.
  EXPECT_EQ(std::next(big->begin(), 49).key(), "k50");
  auto refused = parse_json<OrderedJson>(text, {.duplicates = DuplicateMembers::Refused});
  ASSERT_FALSE(refused);
  // Both k50 and k99 are repeated at the end; k50 comes first there and so is the one named.
  EXPECT_TRUE(refused.error().message.starts_with("duplicate field `k50` at line 1 column "));
}

TEST(JsonRead, DepthLimit) {
  // Brackets alone, so the column of an error equals the level that was refused: the 128th bracket
  // stands at column 128.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse_json(nested(127)));
  EXPECT_EQ(parse_json(nested(128)).error().message,
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_json<OrderedJson>(nested(128)).error().message,
            "recursion limit exceeded at line 1 column 128");
  // A limit of 3 lets two levels through, as 128 lets 127 through. In {"a":[{}]} the third opening
  // bracket is at column 7.
  JsonReadOptions shallow{.depth_limit = 3};
  EXPECT_TRUE(parse_json("[{\"a\":1}]", shallow));
  EXPECT_EQ(parse_json(R"({"a":[{}]})", shallow).error().message,
            "recursion limit exceeded at line 1 column 7");
  // Values far deeper than the limit fail without exhausting anything.
  EXPECT_FALSE(parse_json(std::string(100000, '[')));
}

// ---------------------------------------------------------------------------------------------
// Writing text

TEST(JsonWrite, CasesFromFile) {
  for (const Case& c : load_cases("write.txt")) {
    // The first section is the compact text, the second the indented one.
    ASSERT_EQ(c.sections.size(), 2u) << c.name;
    auto v = parse_json(c.input);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message;
    EXPECT_EQ(to_json_text(*v), c.sections[0].text()) << c.name;
    EXPECT_EQ(to_pretty_json_text(*v), c.sections[1].text()) << c.name;
    // What is written reads back as the same value.
    EXPECT_EQ(*parse_json(to_pretty_json_text(*v)), *v) << c.name;
  }
}

TEST(JsonWrite, RecordsInDeclaredOrderWithNumbersAsTheyAre) {
  OrderedJson rec;
  rec["version"] = 1;
  rec["x"] = 120.0;
  rec["y"] = -5.0;
  rec["steps"] = std::uint64_t(3);
  rec["label"] = "a\u00e9\x7f/";
  rec["empty"] = OrderedJson::object();
  // A double keeps its fraction (120.0) where an integer has none. The slash, the DEL byte and the
  // accented letter are written as they are, without escapes.
  EXPECT_EQ(to_json_text(rec),
            "{\"version\":1,\"x\":120.0,\"y\":-5.0,\"steps\":3,\"label\":\"a\u00e9\x7f/\","
            "\"empty\":{}}");
  // nlohmann makes an object of a braced list whose elements are all pairs starting with a string,
  // so this is {"b":[1,2],"a":[]}. The empty array stays on one line.
  EXPECT_EQ(to_pretty_json_text(OrderedJson{{"b", {1, 2}}, {"a", OrderedJson::array()}}),
            "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": []\n}");
}

TEST(JsonWrite, NeverWritesInvalidJson) {
  Json v = {std::nan(""), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), 1.5};
  // JSON has no way to write NaN or an infinity, so null stands in for them and the text can still
  // be read.
  EXPECT_EQ(to_json_text(v), "[null,null,null,1.5]");
  // Bytes that are not UTF-8 become U+FFFD, a maximal bad sequence counting once.
  Json s = std::string(
      "a\xff"
      "b\xe2\x82"
      "c\xed\xa0\x80");
  // One U+FFFD for FF and one for E2 82, the start of a three-byte sequence that was cut off. ED
  // A0 80 gives three, because A0 cannot follow ED and so each byte is bad by itself. The literal
  // above is split because \xff directly before a b would be read as one longer escape.
  EXPECT_EQ(to_json_text(s), "\"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD\"");
  EXPECT_TRUE(parse_json(to_json_text(s)));
  // Member names go through the same repair as values.
  Json key = {{std::string("k\xc3"), 1}};
  EXPECT_EQ(to_json_text(key), "{\"k\uFFFD\":1}");
}

// Appending keeps what was already written, also when the text has to be repaired.
TEST(JsonWrite, AppendJsonStringEscapesAndRepairsAfterAPrefix) {
  struct {
    // A std::string, so that a text can hold a NUL byte; such entries pass their length, as a
    // plain literal would end at the NUL.
    std::string text;
    std::string_view written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {std::string("x\xc3\n", 3), "\"x\uFFFD\\n\""},
      {std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out = "[1,";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "[1," + std::string(c.written)) << c.text;
    // Three is the length of the "[1," prefix; what follows must equal what to_json_text writes
    // for the same string.
    EXPECT_EQ(out.substr(3), to_json_text(Json(c.text)));
  }
}

TEST(JsonText, FloatText) {
  // Whole numbers keep a ".0" to tell them from integers. Exponent form begins between 1e15, still
  // written out, and 1e16, and at the small end between 0.00001 and 1.5e-7. Digits are the fewest
  // that read back to the same double. NaN and the infinities have names here, although JSON text
  // writes null for them.
  struct {
    double v;
    const char* text;
  } cases[] = {
      {120.0, "120.0"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {2.0, "2.0"},
      {-5.0, "-5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1e300, "1e300"},
      {1.5e300, "1.5e300"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {123456789012345680000.0, "1.2345678901234568e20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (auto& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Texts of values that do not fit

TEST(JsonText, DescribeUnexpected) {
  // Scalars are named with their value, arrays and objects just by kind. 2.0 keeps its fraction so
  // that the message does not look as if an integer had been given, and quotes and control
  // characters in a string are escaped.
  struct {
    Json v;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {std::uint64_t(18446744073709551615u), "integer `18446744073709551615`"},
      {-3, "integer `-3`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {1e300, "floating point `1e300`"},
      {"abc", "string \"abc\""},
      {"say \"hi\"\\\n\t\r", "string \"say \\\"hi\\\"\\\\\\n\\t\\r\""},
      {Json::array({1}), "sequence"},
      {Json::object(), "map"},
  };
  for (auto& c : cases) EXPECT_EQ(describe_unexpected(c.v), c.text) << c.text;
  EXPECT_EQ(describe_unexpected(OrderedJson("x")), "string \"x\"");
}

TEST(JsonText, DebugQuotedEscapesAsRustDoes) {
  struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"plain 'quote'", "\"plain 'quote'\""},
      {std::string("a\x01\x7f\t\r\n", 6) + std::string(1, '\0'), "\"a\\u{1}\\u{7f}\\t\\r\\n\\0\""},
      {"\u00e9\u0301\u00a0\u200b\u2028\ue000\ufeff\u00ad \U0001F600 \u0300x \u0085",
       "\"\u00e9\\u{301}\\u{a0}\\u{200b}\\u{2028}\\u{e000}\\u{feff}\\u{ad} \U0001F600 \\u{300}x "
       "\\u{85}\""},
      {"\u2192 \u4e2d\u6587", "\"\u2192 \u4e2d\u6587\""},
      // A virama is a combining mark; Thai vowel signs and other Devanagari signs are not escaped.
      {"\u0939\u093f\u0928\u094d\u0926\u0940 \u0e44\u0e17\u0e22",
       "\"\u0939\u093f\u0928\\u{94d}\u0926\u0940 \u0e44\u0e17\u0e22\""},
  };
  for (auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

TEST(JsonText, ErrorBuilders) {
  EXPECT_EQ(invalid_type("null", "a string").message, "invalid type: null, expected a string");
  EXPECT_EQ(invalid_value("integer `-1`", "u32").message,
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_length(1, "struct Position with 2 elements").message,
            "invalid length 1, expected struct Position with 2 elements");
  EXPECT_EQ(missing_field("kind").message, "missing field `kind`");
  EXPECT_EQ(duplicate_field("nodes").message, "duplicate field `nodes`");
  EXPECT_EQ(missing_field("kind").kind, ErrorKind::InvalidInput);
  // The wording turns on how many names there are: none, one, two joined by "or", and from three
  // on "one of" with commas.
  struct {
    std::vector<std::string_view> names;
    const char* variant;
    const char* field;
  } cases[] = {
      {{}, "unknown variant `x`, there are no variants", "unknown field `x`, there are no fields"},
      {{"a"}, "unknown variant `x`, expected `a`", "unknown field `x`, expected `a`"},
      {{"a", "b"},
       "unknown variant `x`, expected `a` or `b`",
       "unknown field `x`, expected `a` or `b`"},
      {{"a", "b", "c"},
       "unknown variant `x`, expected one of `a`, `b`, `c`",
       "unknown field `x`, expected one of `a`, `b`, `c`"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(unknown_variant("x", c.names).message, c.variant);
    EXPECT_EQ(unknown_field("x", c.names).message, c.field);
  }
  EXPECT_EQ(unknown_variant("Trigger", {"trigger", "action"}).message,
            "unknown variant `Trigger`, expected `trigger` or `action`");
}

// ---------------------------------------------------------------------------------------------
// Records

struct Position {
  double x = 0;
  double y = 0;
};

// Functions cannot be overloaded by return type alone, so the empty tag argument picks the type to
// read. Its template argument also lets an unqualified call find this overload by
// argument-dependent lookup.
Result<Position> read_json(const JsonIn& in, std::type_identity<Position>) {
  Position p;
  TRY(read_record(in, "Position", {field("x", p.x), field("y", p.y)}));
  return p;
}

enum class Kind { Trigger, Action, Condition };
// The order must follow Kind's enumerators: read_variant answers with an index into this list,
// which is cast to Kind below, and written() casts back. "action" gives 1, which is Kind::Action.
// A new kind has to go at the same place in both.
constexpr std::string_view kKindNames[] = {"trigger", "action", "condition"};

Result<Kind> read_json(const JsonIn& in, std::type_identity<Kind>) {
  return Kind(TRY(read_variant(in, kKindNames)));
}

// One member for each sort of value a record can hold: text, variant, nested record, integers of
// several widths, list, optional, free JSON, boolean and map.
struct Node {
  std::string id;
  Kind kind = Kind::Trigger;
  Position position;
  std::uint64_t steps = 0;
  std::vector<std::string> tags;
  std::optional<std::string> account_ref;
  Json config;
  std::uint8_t small = 0;
  std::int32_t count = 0;
  bool on = false;
  std::map<std::string, Position> labels;
};

// A field without Absent::KeepsDefault has to be present unless its member is an optional; the
// cases for Strict below show both. The order of the fields counts as well, since a record can
// also be given as an array of its values.
Result<Node> read_json(const JsonIn& in, std::type_identity<Node>) {
  Node n;
  TRY(read_record(in, "Node",
                  {
                      field("id", n.id),
                      field("kind", n.kind),
                      field("position", n.position),
                      field("steps", n.steps, Absent::KeepsDefault),
                      field("tags", n.tags),
                      field("accountRef", n.account_ref),
                      field("config", n.config, Absent::KeepsDefault),
                      field("small", n.small, Absent::KeepsDefault),
                      field("count", n.count, Absent::KeepsDefault),
                      field("on", n.on, Absent::KeepsDefault),
                      field("labels", n.labels, Absent::KeepsDefault),
                  }));
  return n;
}

OrderedJson written(const Position& p) { return {{"x", p.x}, {"y", p.y}}; }

// OrderedJson keeps the order of these assignments, and the expected lines in records.txt are
// compared as whole texts, so moving a line here changes each "ok" result there.
OrderedJson written(const Node& n) {
  OrderedJson out;
  out["id"] = n.id;
  out["kind"] = kKindNames[int(n.kind)];
  out["position"] = written(n.position);
  out["steps"] = n.steps;
  out["tags"] = n.tags;
  // Both arms must have one type, hence the explicit OrderedJson; a default-made one is null.
  out["accountRef"] = n.account_ref ? OrderedJson(*n.account_ref) : OrderedJson();
  // Json and OrderedJson are different types, so the value crosses over as text. A config left at
  // its default is null and dumps as "null".
  out["config"] = OrderedJson::parse(n.config.dump());
  out["small"] = n.small;
  out["count"] = n.count;
  out["on"] = n.on;
  // Set first so that a node without labels writes {} rather than null.
  out["labels"] = OrderedJson::object();
  for (auto& [k, p] : n.labels) out["labels"][k] = written(p);
  return out;
}

std::string outcome(const Result<Node>& r) {
  if (!r) return "error " + r.error().message;
  return "ok " + to_json_text(written(*r));
}

TEST(JsonRecord, CasesFromFile) {
  for (const Case& c : load_cases("records.txt")) {
    ASSERT_EQ(c.sections.size(), 1u) << c.name;
    // One line for reading straight from the text and one for reading from a parsed value. They
    // are kept apart because the messages can differ, above all by the place at the end.
    ASSERT_EQ(c.sections[0].lines.size(), 2u) << c.name;
    EXPECT_EQ("text " + outcome(read_json_text<Node>(c.input)), c.sections[0].lines[0]) << c.name;
    auto value = parse_json(c.input);
    // A text that does not parse has no value to read from, so the parse error itself is the
    // expected outcome of the second way.
    std::string from_value =
        value ? outcome(read_json_value<Node>(*value)) : "error " + value.error().message;
    EXPECT_EQ("value " + from_value, c.sections[0].lines[1]) << c.name;
  }
}

struct Strict {
  std::uint32_t a = 0;
  std::optional<std::string> b;
};

Result<Strict> read_strict(const JsonIn& in) {
  Strict s;
  // also() gives the member a second name in the JSON. Both names fill one field, so a text with b
  // and old is refused as a duplicate, reported under b whichever comes first.
  TRY(read_record(in, "Strict", {field("a", s.a), field("b", s.b).also("old")},
                  {.unknown = UnknownMembers::Refused}));
  return s;
}

TEST(JsonRecord, AliasesAndUnknownMembersRefused) {
  // A null `from_value` means that both ways of reading give the same result. Otherwise the
  // messages differ just by the place: an unknown or repeated name is placed at the last byte
  // before its colon, a missing field or a short array at the closing bracket.
  struct {
    const char* text;
    const char* from_text;
    const char* from_value;
  } cases[] = {
      {R"({"a":1})", "1 -", nullptr},
      {R"({"a":1,"old":"x"})", "1 x", nullptr},
      {R"({"a":1,"b":"x","old":"y"})", "duplicate field `b` at line 1 column 20",
       "duplicate field `b`"},
      {R"({"old":"y","b":"x","a":1})", "duplicate field `b` at line 1 column 14",
       "duplicate field `b`"},
      {R"({"a" : 1, "c" :2})", "unknown field `c`, expected `a` or `b` at line 1 column 14",
       "unknown field `c`, expected `a` or `b`"},
      {"[1]", "invalid length 1, expected struct Strict with 2 elements at line 1 column 3",
       "invalid length 1, expected struct Strict with 2 elements"},
      {R"([1,"x"])", "1 x", nullptr},
      {R"({"b":null})", "missing field `a` at line 1 column 10", "missing field `a`"},
  };
  auto show = [](const Result<Strict>& r) {
    // Shows both members at once, with a dash for an absent `b`.
    return r ? std::to_string(r->a) + " " + r->b.value_or("-") : r.error().message;
  };
  for (auto& c : cases) {
    EXPECT_EQ(show(read_json_text_with(c.text, read_strict)), c.from_text) << c.text;
    EXPECT_EQ(show(read_strict(JsonIn(*parse_json(c.text)))),
              c.from_value ? c.from_value : c.from_text)
        << c.text;
  }
}

TEST(JsonRecord, VariantsAtTheTopLevel) {
  // A variant is either a string or an object whose single key names it, and the result is its
  // index in kKindNames. For the empty object the two ways word the error differently: the text
  // reader stops at the closing brace in column 6, while the value reader sees a map without a
  // key.
  struct {
    const char* text;
    const char* from_text;
    const char* from_value;
  } cases[] = {
      {R"("action")", "1", "1"},
      {R"({"action":null})", "1", "1"},
      {R"("x")",
       "unknown variant `x`, expected one of `trigger`, `action`, `condition` at line 1 column 3",
       "unknown variant `x`, expected one of `trigger`, `action`, `condition`"},
      {"  {  }  ", "expected value at line 1 column 6",
       "invalid value: map, expected map with a single key"},
  };
  auto show = [](const Result<std::size_t>& r) {
    return r ? std::to_string(*r) : r.error().message;
  };
  for (auto& c : cases) {
    EXPECT_EQ(show(read_json_text_with(
                  c.text, [](const JsonIn& in) { return read_variant(in, kKindNames); })),
              c.from_text);
    EXPECT_EQ(show(read_variant(JsonIn(*parse_json(c.text)), kKindNames)), c.from_value);
  }
  EXPECT_EQ(read_variant(JsonIn(Json("a")), {}).error().message,
            "unknown variant `a`, there are no variants");
}

struct One {
  std::string only;
};

TEST(JsonRecord, ArrayFormOptionsDefaultsAndSetAsideMembers) {
  One one;
  // Empty, so the one field has no element; with the array form refused, the same value fails for
  // its type before any length counts.
  Json single = Json::array();
  EXPECT_EQ(read_record(JsonIn(single), "One", {field("only", one.only)}).error().message,
            "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(read_record(JsonIn(single), "One", {field("only", one.only)},
                        {.array_form = ArrayForm::Refused})
                .error()
                .message,
            "invalid type: sequence, expected struct One");

  // Members kept as defaults may be left off the end of the array form.
  Node n;
  // Set to something other than the array's 7, so the check below shows that the element really
  // replaced it. `count` has no element and keeps its 0.
  n.steps = 9;
  Json arr = Json::array({"n1", 7});
  ASSERT_TRUE(read_record(JsonIn(arr), "N",
                          {field("id", n.id), field("steps", n.steps, Absent::KeepsDefault),
                           field("count", n.count, Absent::KeepsDefault)}));
  EXPECT_EQ(n.id, "n1");
  EXPECT_EQ(n.steps, 7u);
  EXPECT_EQ(n.count, 0);

  // Members no field names go to `other`, in reading order.
  std::string id;
  std::uint64_t steps = 0;
  Json need = Json::object();
  RecordOptions set_aside{.array_form = ArrayForm::Refused,
                          .other = [&](const JsonMember& m) -> Status {
                            // Returning an empty Status lets the read go on; the value is taken
                            // out of the reader as a Json, to be kept beyond the read.
                            need[std::string(m.name)] = m.value.value();
                            return {};
                          }};
  // Parsed as a document so that its root still knows its places, which the refusal at the end of
  // this test needs for its column.
  auto doc = parse_json_document(R"({"kind":"account","id":"s1","provider":"google"})");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(read_record(doc->root(), "Slot",
                          {field("id", id), field("steps", steps, Absent::KeepsDefault)},
                          set_aside));
  EXPECT_EQ(id, "s1");
  EXPECT_EQ(to_json_text(need), R"({"kind":"account","provider":"google"})");

  // A failure in `other` ends the read.
  RecordOptions refusing{.other = [](const JsonMember& m) -> Status {
    return std::unexpected(m.value.invalid_type("variant identifier"));
  }};
  // "kind" is the first member and no field names it, so `other` is called at once. Column 17 is
  // the closing quote of "account".
  EXPECT_EQ(read_record(doc->root(), "Slot", {field("id", id)}, refusing).error().message,
            "invalid type: string \"account\", expected variant identifier at line 1 column 17");
}

TEST(JsonRecord, PlainTypesAndTheirTexts) {
  // A captureless lambda converts to a plain function pointer, so one table can hold readers for
  // different types. Each turns its own failure into text, so results and messages are compared
  // alike.
  struct {
    const char* text;
    std::string (*read)(const JsonIn&);
    const char* result;
  } cases[] = {
      {"300",
       [](const JsonIn& in) {
         auto r = JsonRead<std::uint16_t>::read(in);
         return r ? std::to_string(*r) : r.error().message;
       },
       "300"},
      {"70000",
       [](const JsonIn& in) {
         // 70000 is past 65535, the largest 16-bit unsigned value: the message speaks of a value,
         // not a type, since an integer was what was wanted.
         auto r = JsonRead<std::uint16_t>::read(in);
         return r ? std::to_string(*r) : r.error().message;
       },
       "invalid value: integer `70000`, expected u16 at line 1 column 5"},
      {"-129",
       [](const JsonIn& in) {
         auto r = JsonRead<std::int8_t>::read(in);
         return r ? std::to_string(*r) : r.error().message;
       },
       "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"9223372036854775808",
       [](const JsonIn& in) {
         // 2 to the 63rd, one more than a signed 64-bit integer holds.
         auto r = JsonRead<std::int64_t>::read(in);
         return r ? std::to_string(*r) : r.error().message;
       },
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-1",
       [](const JsonIn& in) {
         auto r = JsonRead<std::uint32_t>::read(in);
         return r ? std::to_string(*r) : r.error().message;
       },
       "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"4294967295",
       [](const JsonIn& in) {
         auto r = JsonRead<std::uint32_t>::read(in);
         return r ? std::to_string(*r) : r.error().message;
       },
       "4294967295"},
      {"1.0",
       [](const JsonIn& in) {
         // A number written with a fraction is of the wrong type even when its value is whole; the
         // other way round, the next case reads an integer as a double.
         auto r = JsonRead<std::uint32_t>::read(in);
         return r ? std::to_string(*r) : r.error().message;
       },
       "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"-5",
       [](const JsonIn& in) {
         auto r = JsonRead<double>::read(in);
         return r ? float_text(*r) : r.error().message;
       },
       "-5.0"},
      {"true",
       [](const JsonIn& in) {
         auto r = JsonRead<float>::read(in);
         return r ? float_text(*r) : r.error().message;
       },
       "invalid type: boolean `true`, expected f32 at line 1 column 4"},
      {"[\"a\", null]",
       [](const JsonIn& in) {
         // null is a good element when the element type is an optional: it counts towards the size
         // and holds nothing.
         auto r = JsonRead<std::vector<std::optional<std::string>>>::read(in);
         return r ? std::to_string(r->size()) + (r->at(1) ? " some" : " none") : r.error().message;
       },
       "2 none"},
      {"{\"b\":1,\"a\":2,\"b\":3}",
       [](const JsonIn& in) {
         // The later b wins, so a is 2 and b is 3, printed together as "23".
         auto r = JsonRead<std::map<std::string, int>>::read(in);
         return r ? std::to_string(r->at("a")) + std::to_string(r->at("b")) : r.error().message;
       },
       "23"},
      {"{\"b\":\"x\",\"b\":3}",
       [](const JsonIn& in) {
         // The later b would be fine, yet the read fails: each value is checked as it is met, and
         // the first b ends at column 8.
         auto r = JsonRead<std::map<std::string, int>>::read(in);
         return r ? std::string("ok") : r.error().message;
       },
       "invalid type: string \"x\", expected i32 at line 1 column 8"},
  };
  // The wrapper answers with a success even for an error text, so value() would throw just for a
  // text that is not JSON at all.
  for (auto& c : cases)
    EXPECT_EQ(read_json_text_with(
                  c.text, [&](const JsonIn& in) -> Result<std::string> { return c.read(in); })
                  .value(),
              c.result)
        << c.text;
  // From a plain value, the same texts come without a place.
  EXPECT_EQ(read_json_value<std::uint8_t>(Json(-1)).error().message,
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read_json_value<std::vector<std::string>>(Json(5)).error().message,
            "invalid type: integer `5`, expected a sequence");
  EXPECT_EQ(read_json_value<bool>(Json("true")).error().message,
            "invalid type: string \"true\", expected a boolean");
  // Held as an unsigned 64-bit number, yet read as a signed 32-bit one: what counts is whether the
  // value fits, not how it is stored.
  EXPECT_EQ(read_json_value<std::int32_t>(Json(std::uint64_t(7))).value(), 7);
}

}  // namespace
}  // namespace talvick::core
