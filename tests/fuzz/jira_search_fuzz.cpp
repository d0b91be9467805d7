// Jira's search-page scanner against the page read from core's strict reader's tree: both take
// the same texts and note the same facts of each issue, the next page's token and isLast.
#include "tests/fuzz/fuzz_loop.h"
#include "tests/support/jira_search_check.h"

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"jira_search", [](std::string_view input) { return talvick::test::jira_search_difference(input); },
       {R"("issues":[)", R"({"id":"1","key":"A-1","fields":{)", R"("fields":)", R"("status":{"name":"Done",)",
        R"("statusCategory":{"key":"done","id":3})", R"("id":"3")", R"("assignee":{"accountId":"a","displayName":"b"})",
        R"("project":{"name":"P"})", R"("summary":"x")", R"("duedate":"2026-01-02")",
        R"("created":"2026-01-01T00:00:00.000+0000")", R"("statuscategorychangedate":)", R"("resolutiondate":)",
        R"("nextPageToken":"p1")", R"("isLast":true)", R"(\u0033)", R"(\")", "3.0", "-0", "1e0", "null", "[]",
        "{}", "}", "]", ","},
       {},
       16384});
}
