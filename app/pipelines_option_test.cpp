#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch.h"
#include "pipelines/registry/choices.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

namespace registry = pipelines::registry;
using core::Json;

// A loader that answers the lists it is given and counts what it was asked.
struct CountingLoader {
  std::vector<registry::OptionListRequest> asked;
  bool failing = false;
  registry::OptionSource row(std::string source) {
    return {std::move(source), [this](const registry::OptionListRequest& r)
                                   -> core::Result<std::vector<registry::CloudOption>> {
              asked.push_back(r);
              if (failing) return core::fail(core::ErrorKind::Unavailable, "Trello didn't answer.");
              return std::vector<registry::CloudOption>{
                  {"b1", "Team board", std::nullopt},
                  {"b2", "Home " + std::to_string(asked.size()), std::string("Personal")}};
            }};
  }
};

Json ask(std::string source, std::string what, Json parent = Json::object()) {
  return Json{{"source", std::move(source)}, {"accountId", nullptr}, {"what", std::move(what)},
              {"parent", std::move(parent)}};
}

TEST(PipelinesCloudOptions, ChecksAskTheLoaderOnceAndKeepTheListFiveMinutes) {
  PipelinesCommands c;
  CountingLoader trello;
  c.p().option_sources.push_back(trello.row("trello"));

  const Json first = c.ok("pipelines_cloud_options", ask("trello", "boards"));
  EXPECT_EQ(first, Json::parse(R"([{"id":"b1","name":"Team board"},)"
                               R"({"id":"b2","name":"Home 1","detail":"Personal"}])"));
  // Kept: the service is not asked again, unless the user reloads the list.
  EXPECT_EQ(c.ok("pipelines_cloud_options", ask("trello", "boards")), first);
  ASSERT_EQ(trello.asked.size(), 1u);
  Json again = ask("trello", "boards");
  again["refresh"] = true;
  EXPECT_EQ(c.ok("pipelines_cloud_options", again)[1]["name"], "Home 2");
  // Another parent is another list; the loader gets the parent and no account.
  c.ok("pipelines_cloud_options", ask("trello", "lists", {{"board", "b1"}}));
  ASSERT_EQ(trello.asked.size(), 3u);
  EXPECT_EQ(trello.asked[2].parent, (std::map<std::string, std::string>{{"board", "b1"}}));
  EXPECT_FALSE(trello.asked[2].account_id);

  // A failure is shown unchanged and not kept; the older list stays.
  trello.failing = true;
  again["refresh"] = true;
  EXPECT_EQ(c.refused("pipelines_cloud_options", again), "Trello didn't answer.");
  EXPECT_EQ(c.ok("pipelines_cloud_options", ask("trello", "boards"))[1]["name"], "Home 2");
}

TEST(PipelinesCloudOptions, RefusalsInTheirOrder) {
  PipelinesCommands c;
  CountingLoader trello;
  c.p().option_sources.push_back(trello.row("trello"));
  const std::string long_text(513, 'x');
  struct Case {
    Json args;
    std::string sentence;
  };
  const Case cases[] = {
      // The list name is checked before the source.
      {ask("nowhere", "cards"), "Talvick can't list “cards”."},
      {ask("trello", "boards", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"},
                                {"f", "6"}, {"g", "7"}, {"h", "8"}, {"i", "9"}}),
       "Those earlier choices are too long."},
      {ask("trello", "boards", {{"board", long_text}}), "Those earlier choices are too long."},
      {ask("trello", "lists", {{"workspace", "w"}, {"board", " \u00a0"}}), "Choose the board first."},
      // A service whose loader this build lacks.
      {ask("asana", "projects"), "Talvick can't list choices from “asana” yet."},
      {ask("Trello", "boards"), "Talvick can't list choices from “Trello” yet."},
  };
  for (const Case& k : cases) EXPECT_EQ(c.refused("pipelines_cloud_options", k.args), k.sentence) << k.args.dump();
  EXPECT_TRUE(trello.asked.empty());

  // An account that is gone ends the call before the list is looked at.
  Json gone = ask("trello", "boards");
  gone["accountId"] = "acc-gone";
  EXPECT_EQ(c.refused("pipelines_cloud_options", gone), "That account was removed.");
  // Wrong arguments are the dispatcher's.
  EXPECT_EQ(c.refused("pipelines_cloud_options", ask("trello", "boards", {{"board", 3}})),
            app::invalid_args_text("pipelines_cloud_options", "parent",
                                   "invalid type: integer `3`, expected a string"));
  EXPECT_EQ(c.refused("pipelines_cloud_options", Json{{"source", "trello"}, {"what", "boards"}}),
            app::invalid_args_text("pipelines_cloud_options", "parent",
                                   app::missing_key_reason("pipelines_cloud_options", "parent")));
  EXPECT_TRUE(trello.asked.empty());
}

}  // namespace
}  // namespace talvick::test
