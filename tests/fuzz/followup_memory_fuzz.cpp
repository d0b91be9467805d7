// The follow-up memory's one-pass reader and straight writer against the tree way: both take the
// same texts, give the same memory with numbers of the same kind, and write the same text.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/followup_memory_check.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"followup_memory", [](std::string_view input) { return talvick::test::followup_memory_difference(input); },
       {R"("fired":{)", R"("seen":{)", R"("doneSince":)", R"("memory":)", R"("5f00000000000000000000a1":)",
        "1790000000000", "-1", "-0", "1.0", "1e3", "9223372036854775808", "18446744073709551616", "null", "true",
        R"("2026-01-02")", R"(\u00e9)", R"(\ud83d\ude00)", R"(\")", R"(\\)", "[]", "{}", "}", "]", ",", ":"},
       {},
       16384});
}
