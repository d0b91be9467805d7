/*
 * Runs load_cloud_options against a scripted loader and a clock set by hand, so no service is
 * asked and no test waits. The loader's call counter is the main evidence: an unchanged count
 * means that the answer came from the cache or that a check refused the request. Each test that
 * loads builds its own Fixture and so starts with an empty cache.
 */
#include "pipelines/registry/choices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvick::pipelines::registry {
namespace {

using ::testing::ElementsAre;

// A service's loader as the tests script it: it counts its calls, and fails while `failing` is set.
struct ScriptedLoader {
  int calls = 0;
  bool failing = false;
  // Sorted neither by id nor by name, so any reordering on the way through would show.
  std::vector<CloudOption> list = {{"2", "Roadmap", std::nullopt}, {"1", "Archive", "closed"}};

  // The loader captures `this`, so the ScriptedLoader must outlive the row and stay where it is.
  // Tests can change `failing` after the row is made.
  OptionSource row(std::string source) {
    return {std::move(source),
            [this](const OptionListRequest&) -> core::Result<std::vector<CloudOption>> {
              ++calls;
              if (failing) return core::fail("Connect this step to a Trello account first.");
              return list;
            }};
  }
};

OptionListRequest request(std::string source, std::string what,
                          std::map<std::string, std::string> parent = {}) {
  return {std::move(source), std::move(what), "acc-1", std::move(parent), Refresh::No};
}

// `trello` has to be declared before `loaders`, whose initializer uses it. A copied Fixture would
// still call the loader of the one it was copied from.
struct Fixture {
  core::ManualClock clock{1'700'000'000'000};
  OptionListCache cache;
  ScriptedLoader trello;
  std::vector<OptionSource> loaders = {trello.row("trello")};

  core::Result<std::vector<CloudOption>> load(const OptionListRequest& r) {
    return load_cloud_options(r, loaders, cache, clock);
  }
};

// A load that should have failed shows up as "(loaded)" in the test's message.
std::string failure(const core::Result<std::vector<CloudOption>>& r) {
  return r ? "(loaded)" : r.error().message;
}

TEST(OptionLists, RequestChecksInTheirOrder) {
  Fixture f;
  // List names are compared exactly, so the capital B makes this one unknown. In the next request
  // source and list are both unknown, and the list is reported.
  EXPECT_EQ(failure(f.load(request("trello", "Boards"))), "Talvick can't list “Boards”.");
  EXPECT_EQ(failure(f.load(request("nowhere", "nothing"))), "Talvick can't list “nothing”.");
  EXPECT_EQ(failure(f.load(request("Trello", "boards"))),
            "Talvick can't list choices from “Trello” yet.");

  std::map<std::string, std::string> nine;
  for (int i = 0; i < 9; ++i) nine["k" + std::to_string(i)] = "v";
  EXPECT_EQ(failure(f.load(request("trello", "lists", nine))),
            "Those earlier choices are too long.");
  EXPECT_EQ(failure(f.load(request("trello", "lists", {{"board", std::string(513, 'b')}}))),
            "Those earlier choices are too long.");
  EXPECT_EQ(failure(f.load(request("trello", "lists", {{std::string(513, 'k'), "v"}}))),
            "Those earlier choices are too long.");
  EXPECT_EQ(failure(f.load(request("trello", "lists", {{"board", "   "}}))),
            "Choose the board first.");
  // Entries are checked in key order, so "a" is named although "b" is written first; a tab is as
  // blank as a space.
  EXPECT_EQ(failure(f.load(request("trello", "lists", {{"b", " "}, {"a", "\t"}}))),
            "Choose the a first.");
  // Every request so far was refused before the loader was asked.
  EXPECT_EQ(f.trello.calls, 0);

  std::map<std::string, std::string> eight;
  // Exactly at each limit: eight entries, keys of 511 + 1 = 512 bytes that differ only in their
  // last character, and values of 512 bytes.
  for (int i = 0; i < 8; ++i) eight[std::string(511, 'k') + char('0' + i)] = std::string(512, 'v');
  EXPECT_TRUE(f.load(request("trello", "lists", eight)));
  // A list name any loader may offer passes the command's check; the loader itself decides.
  EXPECT_TRUE(f.load(request("trello", "images")));
  EXPECT_EQ(f.trello.calls, 2);
}

TEST(OptionLists, KeptForFiveMinutesInTheLoadersOrder) {
  Fixture f;
  auto first = f.load(request("trello", "boards"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, f.trello.list);
  // The last millisecond at which the list is still used; one more, at 300,000, asks the loader
  // again.
  f.clock.set_wall(1'700'000'000'000 + 299'999);
  auto again = f.load(request("trello", "boards"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, f.trello.list);
  EXPECT_EQ(f.trello.calls, 1);
  f.clock.set_wall(1'700'000'000'000 + 300'000);
  EXPECT_TRUE(f.load(request("trello", "boards")));
  EXPECT_EQ(f.trello.calls, 2);
}

TEST(OptionLists, TheKeyHoldsAccountAndEveryEarlierChoice) {
  Fixture f;
  ASSERT_TRUE(f.load(request("trello", "lists", {{"board", "1"}})));
  // From here each request differs from the first in one respect: the board, then the account,
  // then the list name. That makes four keys and four calls.
  ASSERT_TRUE(f.load(request("trello", "lists", {{"board", "2"}})));
  OptionListRequest no_account = request("trello", "lists", {{"board", "1"}});
  no_account.account_id.reset();
  ASSERT_TRUE(f.load(no_account));
  ASSERT_TRUE(f.load(request("trello", "statuses", {{"board", "1"}})));
  EXPECT_EQ(f.trello.calls, 4);
  // Repeating two of them adds no call, so the lists are kept side by side and do not replace one
  // another.
  ASSERT_TRUE(f.load(request("trello", "lists", {{"board", "1"}})));
  ASSERT_TRUE(f.load(no_account));
  EXPECT_EQ(f.trello.calls, 4);
}

TEST(OptionLists, RefreshAsksAgainAndAFailureKeepsTheOldList) {
  Fixture f;
  ASSERT_TRUE(f.load(request("trello", "boards")));
  OptionListRequest refresh = request("trello", "boards");
  refresh.refresh = Refresh::Yes;
  // The refresh passes over the cache and reaches the failing loader. The failure is returned
  // before anything is inserted, so the next ordinary request still finds the first list and the
  // count stays at 2.
  f.trello.failing = true;
  EXPECT_EQ(failure(f.load(refresh)), "Connect this step to a Trello account first.");
  EXPECT_EQ(f.trello.calls, 2);
  auto kept = f.load(request("trello", "boards"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, f.trello.list);
  EXPECT_EQ(f.trello.calls, 2);
}

TEST(OptionLists, AFailureIsNeverKept) {
  Fixture f;
  f.trello.failing = true;
  EXPECT_FALSE(f.load(request("trello", "boards")));
  // Nothing is stored for a failure, not even an empty list, so the next request asks the loader
  // again.
  EXPECT_EQ(f.cache.size(), 0u);
  f.trello.failing = false;
  EXPECT_TRUE(f.load(request("trello", "boards")));
  EXPECT_EQ(f.trello.calls, 2);
}

TEST(OptionLists, ALoadSweepsStaleEntries) {
  Fixture f;
  ASSERT_TRUE(f.load(request("trello", "boards")));
  f.clock.set_wall(1'700'000'000'000 + 300'000);
  // Uses a different key, so it can't replace the first entry; a size of 1 means that the old
  // entry was swept.
  ASSERT_TRUE(f.load(request("trello", "lists", {{"board", "1"}})));
  EXPECT_EQ(f.cache.size(), 1u);
}

TEST(OptionLists, AFetchTimeAfterNowCountsAsFresh) {
  Fixture f;
  ASSERT_TRUE(f.load(request("trello", "boards")));
  // Far before the fetch time, as after a correction of the computer's clock; the age counts as 0
  // and the list is used again.
  f.clock.set_wall(1'600'000'000'000);
  ASSERT_TRUE(f.load(request("trello", "boards")));
  EXPECT_EQ(f.trello.calls, 1);
}

TEST(OptionLists, JsonHasDetailOnlyWhenPresent) {
  std::vector<CloudOption> list = {{"2", "Roadmap", std::nullopt}, {"1", "Archive", "closed"}};
  EXPECT_EQ(core::to_json_text(cloud_options_json(list)),
            R"([{"id":"2","name":"Roadmap"},{"id":"1","name":"Archive","detail":"closed"}])");
}

}  // namespace
}  // namespace talvick::pipelines::registry
