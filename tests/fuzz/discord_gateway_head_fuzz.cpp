// The Discord gateway's head reader (op, s and t read without a tree, "d" kept as its text)
// against the strict JSON reader reading the whole frame: both take the same texts and read the
// same members from them.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/gateway_frame_reference.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"discord_gateway_head",
       [](std::string_view input) { return talvick::test::gateway_head_difference(input); },
       {R"("op":0)", R"("op":10)", R"("s":)", R"("t":"MESSAGE_CREATE")", R"("d":{)", R"("d":[)", R"(\u0000)",
        R"(\ud83d\ude00)", R"(\udc00)", R"(\")", "\xc3\xa9", "\xff", "1e400", "1.5e-3", "-0", "01",
        "18446744073709551616", "[[[[[[[[", "]]]]]]]]", "null", "true", ",}", ",]", " \t\r\n"},
       {},
       16384});
}
