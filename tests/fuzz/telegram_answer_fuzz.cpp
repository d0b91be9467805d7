// The Telegram hub's getUpdates answer scan, beside core's strict reader: besides no crash, the
// scan refuses what the reader refuses and yields the updates, ids, offset and records the
// whole-answer tree gives.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/telegram_answer_check.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"telegram_answer",
       [](std::string_view input) { return talvick::test::telegram_answer_mismatch(input); },
       {R"({"ok":true,"result":[)", R"("update_id":)", R"("ok":false)", R"("result":)", R"("message":)",
        "9223372036854775807", "9223372036854775808", "-0", "1e400", "1.5", R"("\ud83d\ude00")", R"("\u005f")",
        "\xF0\x9F\x94\x94", "\xED\xA0\x80", "[[[[", "}}", "]]", ",", "null"},
       {},
       65536});
}
