/*
 * Tests the catalog of the "local" nodes and the schedule triggers behind part of it. The catalog
 * tests check the entries' order, schemas and defaults, and address entries by index, so they
 * depend on the order that the first test fixes. The schedule tests check how settings become
 * check periods, and drive DailyPoller with timestamps passed in, so they don't depend on the
 * current time. The last test joins both halves: it looks up a watcher for the scheduled triggers
 * and polls the two schedule states.
 */
#include "pipelines/nodes/local/local.h"

#include <gtest/gtest.h>

#include <set>

#include "core/local_time.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::local {
namespace {

TEST(LocalCatalog, ThirteenEntriesInOrder) {
  auto types = local_catalog();
  const char* ids[] = {"local.schedule.every", "local.schedule.daily", "local.folder.watch",
                       "local.clipboard.changed", "local.file.move", "local.file.read",
                       "local.file.write", "local.clipboard.set", "local.notify.desktop",
                       "local.notify.feed", "local.notify.speak", "local.notify.sound",
                       "local.cpu.high"};
  // Fatal, because the loop below indexes thirteen entries and would run past the end of a shorter
  // list.
  ASSERT_EQ(types.size(), 13u);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(types[i].type_id, ids[i]);
    EXPECT_EQ(types[i].category, "local");
    const Json& schema = types[i].config_schema;
    // Both lists are optional, but a key named in either has to exist under "properties"; a
    // misspelt one would refer to no setting.
    for (const char* list : {"order", "required"})
      if (schema.contains(list)) {
        for (const Json& key : schema[list])
          EXPECT_TRUE(schema["properties"].contains(key.get<std::string>())) << ids[i] << key;
      }
    // A node with untouched defaults has to pass its own schema.
    EXPECT_TRUE(registry::validate_settings(schema, types[i].default_config).empty()) << ids[i];
  }
  // By the order above, 7 is local.clipboard.set, 4 is local.file.move and 3 is
  // local.clipboard.changed.
  EXPECT_FALSE(types[7].config_schema.contains("order"));
  EXPECT_EQ(types[4].config_schema["order"],
            Json::parse(R"(["folder","name","prefix","suffix","ifExists","createFolder","retries"])"));
  EXPECT_EQ(types[4].default_config["retries"], 1);
  EXPECT_EQ(types[3].restricted.size(), 1u);
}

TEST(LocalCatalog, TheSoundNoteNamesWhatThisDesktopHas) {
  // Counts the matches, so the test can't pass by finding no sound entry at all.
  int seen = 0;
  for (const auto& t : local_catalog()) {
    if (t.type_id != "local.notify.sound") continue;
    ++seen;
    const std::string note = t.config_schema["properties"]["sound"]["description"].get<std::string>();
    EXPECT_NE(note.find("the desktop's notifications are paused (Do not disturb)"), std::string::npos) << note;
    // Only the description is searched; sound ids such as "system:Windows Ding" may still contain
    // the word.
    for (const char* other : {"Windows", "macOS", "Focus"}) EXPECT_EQ(note.find(other), std::string::npos) << note;
  }
  EXPECT_EQ(seen, 1);
}

TEST(LocalCatalog, ValidatorLimits) {
  auto types = local_catalog();
  // Takes the entry's index and returns the validator's complaints; an empty result means the
  // settings are accepted.
  auto problems = [&](std::size_t i, Json settings) {
    return registry::validate_settings(types[i].config_schema, settings);
  };
  Json move = types[4].default_config;
  move["retries"] = 6;
  EXPECT_FALSE(problems(4, move).empty());
  // An empty object is refused while ifExists alone passes, so a move needs that key but may leave
  // out the folder and the name.
  EXPECT_FALSE(problems(4, Json::object()).empty());
  EXPECT_TRUE(problems(4, Json{{"ifExists", "fail"}}).empty());
  EXPECT_TRUE(problems(5, Json::object()).empty());
  std::string ten_thousand;
  // Each é takes two bytes in UTF-8, so this text is 10,000 characters but 20,000 bytes. That it
  // passes, and one more character doesn't, shows that the limit counts characters.
  for (int i = 0; i < 10000; ++i) ten_thousand += "\u00e9";
  EXPECT_TRUE(problems(7, Json{{"text", ten_thousand}}).empty());
  EXPECT_FALSE(problems(7, Json{{"text", ten_thousand + "x"}}).empty());
  Json sound = types[11].default_config;
  sound["sound"] = "system:Windows Ding";
  EXPECT_TRUE(problems(11, sound).empty());
  // The sound has to be one of the listed ids; the right prefix isn't enough.
  sound["sound"] = "system:Windows Dong";
  EXPECT_FALSE(problems(11, sound).empty());
  // Six tags are too many, while leaving the tags out is accepted.
  EXPECT_FALSE(problems(9, Json{{"tags", Json::array({"a", "b", "c", "d", "e", "f"})}}).empty());
  EXPECT_TRUE(problems(9, Json::object()).empty());
}

TEST(LocalCatalog, SoundChoices) {
  auto ids = sound_choices();
  ASSERT_EQ(ids.size(), 40u);
  // A set drops duplicates, so a size of 40 proves that the ids are distinct.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 40u);
  // "ping" and "system:Ping" are separate sounds, and the suffix in the label keeps them apart for
  // the user.
  EXPECT_EQ(sound_label("ping"), "Ping");
  EXPECT_EQ(sound_label("system:Ping"), "Ping (this computer)");
  EXPECT_EQ(ids.back(), "system:Windows Proximity Notification");
}

TEST(LocalSchedules, Periods) {
  // 15 × 60,000 ms = 900,000, and 2 × 3,600,000 ms = 7,200,000.
  EXPECT_EQ(every_schedule({{"every", 15}, {"unit", "minutes"}}), 900000u);
  EXPECT_EQ(every_schedule({{"every", 2}, {"unit", "hours"}}), 7200000u);
  // Zero, a fraction, a negative number and an unknown unit each give no period, which leaves the
  // trigger unscheduled.
  for (Json bad : {Json{{"every", 0}, {"unit", "minutes"}}, Json{{"every", 1.5}, {"unit", "hours"}},
                   Json{{"every", -1}, {"unit", "hours"}}, Json{{"every", 1}, {"unit", "seconds"}}})
    EXPECT_EQ(every_schedule(bad), std::nullopt) << bad;
  EXPECT_EQ(daily_schedule({{"at", "24:00"}}), std::nullopt);
  // An hour of one digit is accepted. The 30,000 ms is how often the clock is looked at; whether
  // the time has come is for DailyPoller to decide.
  EXPECT_EQ(daily_schedule({{"at", "9:05"}}), 30000u);
  EXPECT_EQ(schedule_daily_check({{"at", "12:60"}}),
            std::vector<std::string>{"At must be a time such as 09:00"});
  EXPECT_TRUE(schedule_daily_check({{"at", "09:00"}}).empty());
  EXPECT_EQ(seconds_schedule({{"every", 3600}}), 3600000u);
  EXPECT_EQ(seconds_schedule(Json::object()), std::nullopt);
  // The 240 minutes are not the check period: the load is sampled every 15 seconds.
  EXPECT_EQ(cpu_high_schedule({{"minutes", 240}}), 15000u);
  // Its poller reads only a stored whole number, so 2.0 minutes is not scheduled either.
  EXPECT_EQ(cpu_high_schedule({{"minutes", 2.0}}), std::nullopt);
  EXPECT_EQ(cpu_high_schedule({{"minutes", 0}}), std::nullopt);
}

// The result is dereferenced directly, so the text has to be a timestamp that parses. Its offset
// counts: 09:00+02:00 is the same instant as 07:00Z.
std::int64_t at(const char* text) { return *core::parse_timestamp_ms(text); }

TEST(LocalSchedules, DailyFiresOncePerLocalDay) {
  DailyPoller p({{"at", "09:00"}, {"days", "every"}}, "Europe/Berlin");
  EXPECT_TRUE(p.check(at("2026-10-20T08:00:00+02:00")).empty());  // first check: yesterday done
  // Twenty seconds late still fires, since a check seldom falls on the exact minute; the item
  // carries the local date.
  auto fired = p.check(at("2026-10-20T09:00:20+02:00"));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0]["date"], "2026-10-20");
  EXPECT_TRUE(p.check(at("2026-10-20T12:00:00+02:00")).empty());
  EXPECT_EQ(p.check(at("2026-10-21T09:00:10+02:00")).size(), 1u);

  // Started after 09:00, the poller treats that day as done and doesn't catch up. It fires the
  // next day, at exactly 09:00:00.
  DailyPoller late({{"at", "09:00"}}, "Europe/Berlin");
  EXPECT_TRUE(late.check(at("2026-10-20T10:00:00+02:00")).empty());
  EXPECT_TRUE(late.check(at("2026-10-20T11:00:00+02:00")).empty());
  EXPECT_EQ(late.check(at("2026-10-21T09:00:00+02:00")).size(), 1u);
}

// Across the autumn change (25 October 2026 in Berlin) 09:00 stays 09:00 on the wall clock.
TEST(LocalSchedules, DailyKeepsWallClockAcrossDaylightSaving) {
  DailyPoller p({{"at", "09:00"}}, "Europe/Berlin");
  EXPECT_TRUE(p.check(at("2026-10-24T06:00:00Z")).empty());
  EXPECT_EQ(p.check(at("2026-10-24T07:00:00Z")).size(), 1u);  // 09:00 summer time
  // At 07:00Z, 24 hours after the last firing, the wall clock shows only 08:00. A fixed step of
  // one day would fire an hour early; here the two firings are 25 hours apart.
  EXPECT_TRUE(p.check(at("2026-10-25T07:30:00Z")).empty());   // 08:30 winter time
  EXPECT_EQ(p.check(at("2026-10-25T08:00:00Z")).size(), 1u);  // 09:00 winter time

  // The first check falls before the spring change, the other two after it. With the first check's
  // offset, 08:30 would be 13:30Z; the offset of the day's later checks makes it 12:30Z.
  DailyPoller ny({{"at", "08:30"}, {"days", "sun"}}, "America/New_York");
  EXPECT_TRUE(ny.check(at("2026-03-08T06:00:00Z")).empty());  // 01:00 EST, Sunday
  EXPECT_TRUE(ny.check(at("2026-03-08T12:00:00Z")).empty());  // 08:00 daylight time
  EXPECT_EQ(ny.check(at("2026-03-08T12:30:00Z")).size(), 1u);  // 08:30 daylight time
}

TEST(LocalSchedules, DayRules) {
  // 2026-10-24 is a Saturday.
  DailyPoller weekdays({{"at", "09:00"}, {"days", "weekdays"}}, "UTC");
  // The first check comes before 09:00, so the silence at 09:00 on Saturday is due to the day rule
  // and not to a late start. Monday the 26th is the first day that fires.
  EXPECT_TRUE(weekdays.check(at("2026-10-24T08:00Z")).empty());
  EXPECT_TRUE(weekdays.check(at("2026-10-24T09:00Z")).empty());
  EXPECT_TRUE(weekdays.check(at("2026-10-25T09:00Z")).empty());
  EXPECT_EQ(weekdays.check(at("2026-10-26T09:00Z")).size(), 1u);
  // The day name is compared with its case, so "Wed" isn't Wednesday, and the poller fires on a
  // Saturday.
  DailyPoller capital({{"at", "09:00"}, {"days", "Wed"}}, "UTC");
  EXPECT_TRUE(capital.check(at("2026-10-24T08:00Z")).empty());
  EXPECT_EQ(capital.check(at("2026-10-24T09:00Z")).size(), 1u);  // unknown text: every day
}

TEST(LocalSchedules, RunHandsOnOrStamps) {
  // Only the context's clock is read; the host is not.
  struct NoHost : registry::StepHost {} host;
  registry::RunInfo run;
  std::vector<std::string> hidden;
  registry::StepContext context{std::nullopt, host, "n", 1234, run, hidden, 0, registry::DryRun::No};
  // Null input gets the context's time, 1234, as firedAt; any other input, as in the next check,
  // is handed on without a stamp.
  EXPECT_EQ(std::get<registry::StepOutput>(schedule_run(context, {}, nullptr)).value,
            (Json{{"firedAt", 1234}}));
  EXPECT_EQ(std::get<registry::StepOutput>(schedule_run(context, {}, Json{{"a", 1}})).value,
            (Json{{"a", 1}}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::local

namespace talvick::pipelines::nodes::local {
namespace {

// Every scheduled trigger of the catalog has a watcher, so none is left unchecked; the schedule
// triggers' states give what their pollers give.
TEST(LocalWatchers, EveryScheduledTriggerHasOne) {
  engine::TriggerWatchers watchers;
  // Fills one registry for both catalogs, which is why the machine triggers are added to the list
  // below.
  add_local_watchers(watchers);
  std::vector<registry::NodeType> types = local_catalog();
  for (auto& t : machine_catalog()) types.push_back(std::move(t));
  for (const auto& t : types) {
    // Only entries with a check schedule are polled; the actions have none and need no watcher.
    if (t.check_schedule) {
      EXPECT_NE(watchers.find(t.type_id), nullptr) << t.type_id;
    }
  }

  store::Workflow workflow;
  store::Node node;
  const Json every = {{"every", 1}, {"unit", "minutes"}};
  auto start = watchers.find("local.schedule.every");
  ASSERT_NE(start, nullptr);
  auto state = (*start)(engine::TriggerStart{workflow, node, every, "w/t", std::nullopt, nullptr});
  ASSERT_NE(state, nullptr);
  auto items = state->poll(1793100600000);
  ASSERT_TRUE(items);
  // This state fires on its very first poll and stamps the item with the poll's time.
  EXPECT_EQ(*items, std::vector<Json>{(Json{{"firedAt", 1793100600000}})});
  EXPECT_EQ(state->retry_at(), std::nullopt);

  // The daily state's first check only learns the day.
  const Json daily = {{"at", "00:00"}, {"days", "every"}};
  auto daily_state = (*watchers.find("local.schedule.daily"))(
      engine::TriggerStart{workflow, node, daily, "w/d", std::nullopt, nullptr});
  auto first = daily_state->poll(1793100600000);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto next_day = daily_state->poll(1793100600000 + 86'400'000);
  ASSERT_TRUE(next_day);
  EXPECT_EQ(next_day->size(), 1u);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::local
