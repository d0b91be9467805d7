// Trello's one-pass reader of a list of cards against the cards read from core's strict reader's
// tree: both take the same texts and note the same facts of each card.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/trello_cards_check.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"trello_cards", [](std::string_view input) { return talvick::test::trello_cards_difference(input); },
       {R"([{"id":"5f000000aaaaaaaaaaaaaaaa",)", R"("name":"Fix")", R"("idList":"l1")", R"("idMembers":["m1",)",
        R"("due":"2026-10-27T11:30:00.000Z")", R"("dueComplete":true)", R"("closed":false)",
        R"("shortUrl":"https://trello.com/c/AbCd1234")", R"("shortLink":"AbCd1234")", R"(\u0031)", R"(\")", "true",
        "false", "null", "3.0", "-0", "[]", "{}", "}", "]", ","},
       {},
       16384});
}
