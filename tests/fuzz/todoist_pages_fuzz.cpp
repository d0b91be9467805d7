// Todoist's one-pass readers of a page of tasks and a page of comments against the pages read
// from core's strict reader's tree: both take the same texts and note the same facts of each
// element and the same next cursor.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/todoist_pages_check.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"todoist_pages", [](std::string_view input) { return talvick::test::todoist_pages_difference(input); },
       {R"({"results":[)", R"("next_cursor":)", R"({"id":"T1",)", R"("content":"Fix")", R"("section_id":"s1")",
        R"("responsible_uid":"u2")", R"("due":{"date":"2026-10-25"})", R"("added_at":"2026-10-01T00:00:00Z")",
        R"("completed_at":)", R"("checked":true)", R"("posted_at":"2026-10-02T10:00:00Z")", R"("posted_uid":"u2")",
        R"("is_deleted":true)", R"(\u0031)", R"(\")", "true", "false", "null", "3.0", "-0", "[]", "{}", "}", "]",
        ","},
       {},
       16384});
}
