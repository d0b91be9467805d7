// core's JSON scanner against core's strict reader, at the callers' two nesting limits: both take
// the same texts, and the names, value texts, integers and plain strings the scanner notes
// rebuild the tree the reader reads.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/json_scan_check.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"json_scan",
       [](std::string_view input) -> std::optional<std::string> {
         for (std::size_t depth : {std::size_t{128}, std::size_t{64}})
           if (auto failed = talvick::test::json_scan_difference(input, depth))
             return *failed + " (limit " + std::to_string(depth) + ")";
         return std::nullopt;
       },
       {R"("a":)", R"({"a":1,"a":2})", R"(\u0000)", R"(\ud83d\ude00)", R"(\udc00)", R"(\")", "\xc3\xa9", "\xff",
        "\xed\xa0\x80", "1e400", "1e-400", "1.5e-3", "-0", "01", "9223372036854775808", "18446744073709551616",
        "[[[[[[[[", "]]]]]]]]", "{\"a\":{\"a\":", "null", "true", "false", ",}", ",]", " \t\r\n"},
       {},
       16384});
}
