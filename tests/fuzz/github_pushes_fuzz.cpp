// GitHub's activity-page and compare-answer scanners against the facts read from core's strict
// reader's tree: both take the same texts and note the same members of each entry, commit and
// file.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/github_push_check.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"github_pushes",
       [](std::string_view input) -> std::optional<std::string> {
         if (auto d = talvick::test::activity_page_difference(input)) return "activity page: " + *d;
         if (auto d = talvick::test::compare_answer_difference(input)) return "compare answer: " + *d;
         return std::nullopt;
       },
       {R"({"id":1,)", R"("activity_type":"push")", R"("ref":"refs/heads/main")", R"("actor":{"login":"a[bot]"})",
        R"("timestamp":"2026-12-20T10:00:00Z")", R"("before":)", R"("after":)", R"("commits":[)",
        R"({"sha":"a","commit":{"message":"m","author":{"name":"n","date":"d"}},)", R"("author":{"login":"l"})",
        R"("parents":[{},{}])", R"("html_url":"u")", R"("files":[{"filename":"a","status":"added","patch":"p"}])",
        R"("status":"diverged")", R"("behind_by":)", R"(\u0061)", R"(\")", "18446744073709551616",
        "9223372036854775808", "3.0", "-0", "1e0", "null", "[]", "{}", "}", "]", ","},
       {},
       16384});
}
