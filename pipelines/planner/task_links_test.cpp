/*
 * Checks the hint text word for word and then the table lookups behind it. The first test runs
 * rows of type id, settings and task-links text through task_link_hint, where nullopt means that
 * no hint is due. The second asks follow_up_actions and is_follow_up_comment directly.
 */
#include "pipelines/planner/task_links.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::planner {
namespace {

using core::Json;

TEST(TaskLinksTest, HintsWhenTheFollowUpKnowsNoTask) {
  struct Case {
    std::string_view type_id;
    Json settings;
    std::string_view target;
    std::optional<std::string> hint;
  };
  // The rows cover the ways a setting can fail to name a task: blank text, the placeholder with or
  // without spaces around it, a number, and a null Json that has no members to search. The last
  // two rows use ids outside the table; Asana's comment action is listed as "add_comment", so
  // "asana.action.comment" gets no hint.
  const Case cases[] = {
      {"jira.action.comment", Json{{"issue", ""}}, "",
       "paste the link of the issue to update in Issue, or turn on “Route by task links” for "
       "Jira on New push (GitHub)"},
      {"asana.action.set_status", Json{{"task", "{{gid}}"}}, "",
       "paste the link of the task to move in Task, or turn on “Route by task links” for Asana "
       "on New push (GitHub)"},
      {"asana.action.set_status", Json{{"task", "{{gid}}"}}, "asana", std::nullopt},
      {"asana.action.set_status", Json{{"task", "{{gid}}"}}, "trello",
       "paste the link of the task to move in Task, or turn on “Route by task links” for Asana "
       "on New push (GitHub)"},
      {"trello.action.comment", Json{{"card", "https://trello.com/c/abc"}}, "", std::nullopt},
      // The set-status actions keep their item in "task", whatever the tracker calls it.
      {"trello.action.set_status", Json{{"card", "x"}}, "",
       "paste the link of the card to move in Task, or turn on “Route by task links” for Trello "
       "on New push (GitHub)"},
      {"notion.action.append_text", Json{{"page", "  \t "}}, "",
       "paste the link of the page to update in Page, or turn on “Route by task links” for "
       "Notion on New push (GitHub)"},
      {"linear.action.comment", Json{{"issue", 42}}, "",
       "paste the link of the issue to update in Issue, or turn on “Route by task links” for "
       "Linear on New push (GitHub)"},
      {"todoist.action.comment", Json(), "",
       "paste the link of the task to update in Task, or turn on “Route by task links” for "
       "Todoist on New push (GitHub)"},
      {"todoist.action.comment", Json{{"task", " {{gid}} "}}, "Todoist",
       "paste the link of the task to update in Task, or turn on “Route by task links” for "
       "Todoist on New push (GitHub)"},
      {"jira.action.set_status", Json{{"task", "KAN-1"}}, "", std::nullopt},
      {"gmail.action.send", Json::object(), "", std::nullopt},
      {"asana.action.comment", Json::object(), "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(task_link_hint(c.type_id, c.settings, c.target), c.hint) << c.type_id;
}

// The same tracker keeps its item under different keys, "card" for comments and "task" for status
// changes. An unknown id gives nullopt from one function and false from the other.
TEST(TaskLinksTest, FollowUpTable) {
  EXPECT_EQ(follow_up_actions("trello.action.comment"), (FollowUpAction{"trello", "card"}));
  EXPECT_EQ(follow_up_actions("trello.action.set_status"), (FollowUpAction{"trello", "task"}));
  EXPECT_EQ(follow_up_actions("trello.action.move"), std::nullopt);
  EXPECT_TRUE(is_follow_up_comment("notion.action.append_text"));
  EXPECT_FALSE(is_follow_up_comment("notion.action.set_status"));
  EXPECT_FALSE(is_follow_up_comment("local.notify.desktop"));
}

}  // namespace
}  // namespace talvick::pipelines::planner
