// The log and alarm triggers on a TestHost with a manual clock, through the real signer and the
// loopback AWS's services.
#include "pipelines/nodes/aws/triggers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/local_time.h"
#include "pipelines/nodes/aws/aws_fixture.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"

namespace talvick::pipelines::nodes::aws {
namespace {

using core::Json;
using testing::AwsFixture;
using Event = test::AwsServices::LogEvent;

constexpr const char* kGroup = "/aws/lambda/checkout";
// The empty "contains" puts no text filter on the lines, so with these settings the level alone
// decides what matches.
const Json kLogSettings{{"region", "eu-west-1"}, {"logGroup", kGroup}, {"severity", "ERROR"}, {"contains", ""}, {"every", "5"}};

class LogTriggerTest : public AwsFixture {
 protected:
  // Puts one line into the loopback's log group, with its time in epoch milliseconds. Leaving out
  // the id makes an event without one, which the trigger then has to tell apart by other means.
  void add(std::int64_t at, std::string message, std::optional<std::string> id = std::nullopt) {
    std::lock_guard guard(services.mutex);
    services.logs["eu-west-1"][kGroup].push_back(Event{at, std::move(message), "2026/12/27/[$LATEST]a1", std::move(id)});
  }
  // Builds a new poll with the same node and account each time, so two polls of one mode share a
  // memory key. A later object therefore goes on from the position an earlier one saved in the
  // host.
  std::unique_ptr<LogTriggerPoll> poll(LogMode mode, Json settings = kLogSettings) {
    return std::make_unique<LogTriggerPoll>(mode, std::move(settings), "w1/n1", std::string("acct"), host);
  }
  // Reads the position back from the host, not from the poll object, so it shows what would
  // survive a restart. Missing or unreadable text gives an empty LogPos, which lets the caller's
  // own comparison fail instead of reading an empty optional.
  cloud_logs::LogPos memory(const LogTriggerPoll& p) {
    auto text = host->read_cursor(p.memory_key());
    EXPECT_TRUE(text);
    return cloud_logs::read_log_pos(text.value_or("")).value_or(cloud_logs::LogPos{});
  }
};

TEST_F(LogTriggerTest, ErrorLinesFoldKindsAndCountOnce) {
  {
    std::lock_guard guard(services.mutex);
    services.logs["eu-west-1"][kGroup];  // the group exists, empty
  }
  // The first check asks nothing, even with a region that doesn't read.
  auto first = std::make_unique<LogTriggerPoll>(LogMode::ErrorLines, Json{{"region", "nowhere"}}, "w1/n1",
                                                std::string("acct"), host);
  ASSERT_EQ(first->poll(at()).value(), std::vector<Json>{});
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(first->memory_key(), "aws-logs/w1/n1/acct");
  // Though nothing was asked, the check's own time is saved as the mark, with no ids and no kinds.
  // Later checks count lines from there.
  EXPECT_EQ(memory(*first), (cloud_logs::LogPos{now(), {}, now(), {}, false}));

  // A different object with readable settings, but the same memory key: it starts from the mark
  // saved above, so its first poll already reports lines.
  auto p = poll(LogMode::ErrorLines);
  const std::int64_t since = now();
  // This line is one minute before the mark and so inside the five-minute look-back. The saved
  // position holds no ids yet, so only its time can keep it out of the items.
  add(since - 60'000, "ERROR before the trigger was on", "old");
  // Twelve texts that differ only in a number are one kind, so they must come out as one item with
  // count 12 and the text of the first, user 0.
  for (int i = 0; i < 12; ++i) add(since + 1000 + i, fmt::format("ERROR user {} not found", i), fmt::format("e{}", i));
  add(since + 2000, "WARN disk at 80%", "w1");  // below the level
  add(since + 3000, "ERROR no id here");        // recognised by time and text
  advance(120'000);
  auto items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["count"], 12);
  EXPECT_EQ(items[0]["text"], "ERROR user 0 not found");
  EXPECT_EQ(items[0]["firstSeen"], items[0]["time"]);
  // The item carries the time of the earliest line in the fold, since + 1000, not that of the
  // last, since + 1011.
  EXPECT_EQ(items[0]["time"], core::format_utc_ms(since + 1000));
  EXPECT_EQ(items[0]["cloud"], "aws");
  EXPECT_EQ(items[0]["resource"], "checkout");
  EXPECT_EQ(items[1]["text"], "ERROR no id here");
  // The field appears only when kinds had to be left out; two kinds are under the limit of ten.
  EXPECT_FALSE(items[1].contains("moreKinds"));
  // The read asked from five minutes before the mark, with the level's pattern and no end.
  const Json body = Json::parse(sent("FilterLogEvents").back().body);
  EXPECT_EQ(body["startTime"], since - 300'000);
  EXPECT_FALSE(body.contains("endTime"));
  EXPECT_FALSE(body.contains("startFromHead"));
  EXPECT_EQ(body["filterPattern"], level_filter_pattern("ERROR").value());

  // The same lines again in the overlap: nothing new.
  advance(60'000);
  // This read starts at since + 120,000 - 300,000 = since - 180,000, so it brings back the lines
  // already reported. The remembered ones have to be dropped, including the one without an id.
  EXPECT_EQ(p->poll(at()).value(), std::vector<Json>{});
  // The mark moves to the time of the check even when no new line came.
  EXPECT_EQ(memory(*p).hw, now());

  // Fifteen kinds: ten items, the tenth says how many are left; those never come later.
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                          "india", "juliet", "kilo", "lima", "mike", "november", "oscar"};
  // The lines differ by a word because numbers would fold into one kind, as the twelve users did.
  // They are 1 ms apart, so the first ten kinds run from alpha to juliet.
  for (std::size_t i = 0; i < words.size(); ++i) add(now() + 10 + static_cast<int>(i), "ERROR in " + words[i], words[i]);
  advance(60'000);
  items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 10u);
  // 15 kinds less the 10 reported leaves 5, noted on the last item only.
  EXPECT_EQ(items[9]["moreKinds"], 5);
  EXPECT_EQ(items[9]["text"], "ERROR in juliet");
  advance(60'000);
  EXPECT_EQ(p->poll(at()).value(), std::vector<Json>{});
}

TEST_F(LogTriggerTest, NewKindsLearnTheLastDayFirst) {
  // An hour old: inside the day that is learned, but too old for its id to be kept for the
  // five-minute overlap.
  add(now() - 3'600'000, "ERROR Timeout after 30s talking to db-7", "t1");
  auto p = poll(LogMode::NewKinds);
  // The prefix differs from the "aws-logs" of the error-line mode, so the two modes keep separate
  // positions for the same node and account.
  EXPECT_EQ(p->memory_key(), "aws-kinds/w1/n1/acct");
  // Unlike the error-line mode, this first check does read, going back 24 hours, but it reports
  // nothing: what it finds becomes the set of known kinds.
  ASSERT_EQ(p->poll(at()).value(), std::vector<Json>{});
  EXPECT_EQ(Json::parse(sent("FilterLogEvents").back().body)["startTime"], now() - 86'400'000);
  const auto learned = memory(*p);
  ASSERT_EQ(learned.kinds.size(), 1u);
  EXPECT_TRUE(learned.seen.empty()) << "only the last five minutes' ids are noted";

  advance(60'000);
  // 30s against 45s and db-7 against db-9 differ only in digits, so this is the kind learned
  // above.
  add(now() - 1000, "ERROR Timeout after 45s talking to db-9", "t2");   // known kind
  add(now() - 900, "ERROR TypeError: cannot read 'id' of undefined", "n1");  // new
  // The quoted word differs, 'id' against 'name', yet both lines fold into one item: its text
  // comes from the first line and its count is 2.
  add(now() - 800, "ERROR TypeError: cannot read 'name' of undefined", "n2");  // the same new kind
  auto items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["text"], "ERROR TypeError: cannot read 'id' of undefined");
  EXPECT_EQ(items[0]["count"], 2);
  EXPECT_EQ(items[0]["kind"], cloud_logs::error_kind_id(kGroup, "ERROR TypeError: cannot read 'id' of undefined"));

  // A kind last seen 31 days ago is new again; one of 29 days ago is not.
  auto pos = memory(*p);
  // The ids are made from texts ending in 1, while the lines added below end in 2. They still
  // meet, because the number isn't part of the kind.
  const std::string old_kind = cloud_logs::error_kind_id(kGroup, "ERROR old thing 1");
  const std::string recent_kind = cloud_logs::error_kind_id(kGroup, "ERROR recent thing 1");
  // 31 days are 2,678,400,000 ms, more than a 32-bit int holds, so the product has to be computed
  // as long long. The same goes for the 29 days below.
  pos.kinds[old_kind] = now() - 31LL * 86'400'000;
  pos.kinds[recent_kind] = now() - 29LL * 86'400'000;
  // The changed position is saved under the poll's own key, and the next check has to read it from
  // the host. A copy kept inside the poll would hide the change.
  host->save_trigger_position(p->memory_key(), cloud_logs::write_log_pos(pos));
  advance(60'000);
  add(now() - 500, "ERROR old thing 2", "o2");
  add(now() - 400, "ERROR recent thing 2", "r2");
  items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], old_kind);
}

TEST_F(LogTriggerTest, AReadCutShortGoesOnFromTheNewestLine) {
  auto p = poll(LogMode::ErrorLines);
  // The error-line mode's first check only sets the mark and sends no request, so the five
  // requests counted below belong to the second check.
  ASSERT_TRUE(p->poll(at()));
  // The lines are 1 ms apart, so each time tells which line it was: line i is at the mark + 1 + i.
  for (int i = 0; i < 6000; ++i) add(now() + 1 + i, fmt::format("ERROR number {}", i), fmt::format("x{}", i));
  advance(60'000);
  ASSERT_TRUE(p->poll(at()));
  EXPECT_EQ(count("FilterLogEvents"), 5);
  const auto pos = memory(*p);
  EXPECT_TRUE(pos.partial);
  EXPECT_EQ(pos.hw, now() - 60'000 + 5000);  // the 5000th line's time
  advance(60'000);
  ASSERT_TRUE(p->poll(at()));
  // The sixth request opens the third check. It starts exactly at the saved time, without the
  // five-minute look-back, which would fetch the same 5000 lines again and stop at the same place.
  EXPECT_EQ(Json::parse(sent("FilterLogEvents")[5].body)["startTime"], pos.hw);
  EXPECT_FALSE(memory(*p).partial);
}

TEST_F(LogTriggerTest, ThrottledChecksHoldWithoutAsking) {
  auto p = poll(LogMode::ErrorLines);
  ASSERT_TRUE(p->poll(at()));
  // The queued error answers the next request to the logs host in place of the loopback's normal
  // service.
  peer.queue("logs.eu-west-1.amazonaws.com/",
             test::AwsServices::json_error(400, "ThrottlingException", "Rate exceeded"));
  advance(60'000);
  auto failed = p->poll(at());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "CloudWatch Logs asked Talvick to slow down: Rate exceeded");
  // Taken after the failed check, so any request sent during the hold would raise the count.
  const int asked = count("FilterLogEvents");
  // One second later the hold still stands: the poll repeats the stored message and sends no
  // request. After 60 seconds more it asks again, exactly once.
  advance(1000);
  EXPECT_EQ(p->poll(at()).error().message, failed.error().message);
  EXPECT_EQ(count("FilterLogEvents"), asked);
  advance(60'000);
  {
    std::lock_guard guard(services.mutex);
    // No line was added in this test, so indexing the map is what creates the group, and the read
    // after the hold finds it.
    services.logs["eu-west-1"][kGroup];
  }
  EXPECT_TRUE(p->poll(at()));
  EXPECT_EQ(count("FilterLogEvents"), asked + 1);
  // Without an account nothing is asked.
  LogTriggerPoll none(LogMode::ErrorLines, kLogSettings, "w1/n1", std::nullopt, host);
  EXPECT_EQ(none.poll(at()).error().message, "No AWS account is connected to this trigger.");
}

TEST_F(LogTriggerTest, RunPassesItsItemOnOrShowsTheNewestMatch) {
  const Json item{{"text", "from the trigger"}};
  // An item handed over by the trigger comes out unchanged, and the logs aren't searched. A null
  // item, as in the calls below, makes the step look for a sample itself.
  EXPECT_EQ(std::get<registry::StepOutput>(log_trigger_run(step()->context, kLogSettings, item)).value, item);
  EXPECT_EQ(std::get<registry::StepFailed>(log_trigger_run(step(std::nullopt)->context, kLogSettings, nullptr)).error.message,
            "Connect this step to an AWS account.");
  add(now() - 7'200'000, "ERROR older", "a");
  add(now() - 3'600'000, "ERROR Newer one", "b");
  // The newest line of the three fails the level, so the sample has to be the one from an hour
  // ago, the newest that matches.
  add(now() - 60'000, "INFO newest, all fine", "c");
  auto out = log_trigger_run(step()->context, kLogSettings, nullptr);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(out));
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["text"], "ERROR Newer one");
  EXPECT_EQ(std::get<registry::StepOutput>(out).value["count"], 1);
  // A setting that doesn't read won't read on a second try either.
  const auto bad_region = std::get<registry::StepFailed>(log_trigger_run(step()->context, Json{{"region", "x"}}, nullptr));
  EXPECT_EQ(bad_region.error.message, "Choose a region in this step's settings.");
  EXPECT_FALSE(bad_region.error.retryable);
  Json contains = kLogSettings;
  contains["contains"] = "  NOWHERE ";
  // The text is in none of the three lines, so the search fails although two of them pass the
  // level.
  EXPECT_EQ(std::get<registry::StepFailed>(log_trigger_run(step()->context, contains, nullptr)).error.message,
            "No log line in the last 24 hours matches these settings.");
}

// The table fixes how the two filters combine: both have to pass. "  Disk " finds "disk", so
// blanks around the text and letter case don't count, and a "contains" that isn't text, such as 5,
// filters nothing. For the level, "Exception" counts as an error and "warn:" as a warning, while
// an ERROR line doesn't meet CRITICAL.
TEST(LineMatches, LevelAndContains) {
  struct Case {
    Json settings;
    std::string_view level, message;
    bool want;
  };
  const std::vector<Case> cases = {
      {Json{{"contains", "  Disk "}}, "ERROR", "ERROR disk full", true},
      {Json{{"contains", "disk"}}, "ERROR", "disk full", false},  // no error word
      {Json::object(), "WARNING", "warn: slow", true},
      {Json::object(), "CRITICAL", "ERROR x", false},
      {Json{{"contains", 5}}, "ERROR", "Exception in thread", true},
  };
  for (const auto& c : cases) EXPECT_EQ(line_matches(c.settings, c.level, c.message), c.want) << c.message;
}

// ---------------------------------------------------------------------------------------------

class AlarmTriggerTest : public AwsFixture {
 protected:
  void change(std::string name, std::int64_t at, std::string from, std::string to, std::string reason = "") {
    std::lock_guard guard(services.mutex);
    services.alarm_history["eu-west-1"].push_back({std::move(name), at, std::move(from), std::move(to), std::move(reason)});
  }
  // The memory key is made of node and account and leaves out the settings, so polls with
  // different settings built here go on from the same saved position.
  std::unique_ptr<AlarmPoll> poll(Json settings) {
    return std::make_unique<AlarmPoll>(std::move(settings), "w1/n2", std::string("acct"), host);
  }
};

TEST_F(AlarmTriggerTest, ChangesIntoAlarmAndBack) {
  change("cpu-high", now() - 120'000, "OK", "ALARM", "before the trigger");
  auto p = poll(Json{{"region", "eu-west-1"}, {"when", "both"}, {"nameContains", " Disk "}});
  // The change from two minutes before isn't reported, since it came before the trigger's first
  // check. This check does send a request, which the lines below look into.
  ASSERT_EQ(p->poll(at()).value(), std::vector<Json>{});
  EXPECT_EQ(host->cursors().count("aws-alarms/w1/n2/acct"), 1u);
  const Json first = Json::parse(sent("DescribeAlarmHistory").back().body);
  // Oldest first, so items come out in the order the changes happened.
  EXPECT_EQ(first["ScanBy"], "TimestampAscending");
  EXPECT_EQ(first["HistoryItemType"], "StateUpdate");

  advance(120'000);
  change("prod-DISK-full", now() - 5000, "OK", "ALARM", "Threshold Crossed: 1 datapoint [95.0]");
  change("prod-disk-slow", now() - 4000, "ALARM", "OK");
  // A return to OK counts as resolved only when it comes from ALARM. This one comes from
  // INSUFFICIENT_DATA and gives no item, and "other" fails the name filter, which leaves two of
  // the four.
  change("prod-disk-flaky", now() - 3000, "INSUFFICIENT_DATA", "OK");
  change("other", now() - 2000, "OK", "ALARM");
  auto items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "prod-DISK-full");
  EXPECT_EQ(items[0]["state"], "firing");
  EXPECT_EQ(items[0]["severity"], "error");
  EXPECT_EQ(items[0]["summary"], "Threshold Crossed: 1 datapoint [95.0]");
  EXPECT_EQ(items[0]["resource"], "");
  EXPECT_EQ(items[0]["link"],
            "https://eu-west-1.console.aws.amazon.com/cloudwatch/home?region=eu-west-1#alarmsV2:alarm/prod-DISK-full");
  EXPECT_EQ(items[1]["state"], "resolved");
  EXPECT_EQ(items[1]["severity"], "info");
  // The change had no reason, so the summary falls back to the alarm's name.
  EXPECT_EQ(items[1]["summary"], "prod-disk-slow");

  // Overlapping windows don't report a record twice; firing-only drops the way back.
  advance(60'000);
  EXPECT_EQ(p->poll(at()).value(), std::vector<Json>{});
  auto firing = poll(Json{{"region", "eu-west-1"}, {"when", "firing"}});
  ASSERT_TRUE(firing->poll(at()));
  advance(60'000);
  // With "firing" the way back to OK is dropped, which leaves only the record below; its empty
  // name is shown as "Alarm".
  change("a b/c", now() - 100, "ALARM", "OK");
  change("", now() - 50, "OK", "ALARM");
  items = firing->poll(at()).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "Alarm");
}

TEST_F(AlarmTriggerTest, AtMostTwentyAndSlowDown) {
  auto p = poll(Json{{"region", "eu-west-1"}});
  ASSERT_TRUE(p->poll(at()));
  advance(60'000);
  // 25 changes, 1 ms apart from a00 to a24. The limit of 20 keeps the oldest, so the list starts
  // at a00 and the last five are lost.
  for (int i = 0; i < 25; ++i) change(fmt::format("a{:02}", i), now() - 1000 + i, "OK", "ALARM");
  auto items = p->poll(at()).value();
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items[0]["name"], "a00");
  advance(60'000);
  EXPECT_EQ(p->poll(at()).value(), std::vector<Json>{}) << "the five left over never come";

  peer.queue("monitoring.eu-west-1.amazonaws.com/",
             test::AwsServices::json_error(400, "Throttling", "Rate exceeded", "application/x-amz-json-1.0"));
  advance(60'000);
  EXPECT_EQ(p->poll(at()).error().message, "CloudWatch asked Talvick to slow down: Rate exceeded");
  const int asked = count("DescribeAlarmHistory");
  advance(5000);
  // Five seconds later the poll still fails from memory, and the request count stays the same.
  EXPECT_FALSE(p->poll(at()));
  EXPECT_EQ(count("DescribeAlarmHistory"), asked);
}

TEST_F(AlarmTriggerTest, RunShowsAnAlarmNowOrTheLastChange) {
  const Json settings{{"region", "eu-west-1"}, {"nameContains", "disk"}};
  EXPECT_EQ(std::get<registry::StepFailed>(run_alarm_trigger(step()->context, settings, nullptr)).error.message,
            "No alarm changed state in the last 7 days.");
  // One day old and so inside the seven days searched. No alarm is firing yet, which makes this
  // last change the sample.
  change("disk-full", now() - 86'400'000, "ALARM", "OK", "Back to normal");
  auto out = std::get<registry::StepOutput>(run_alarm_trigger(step()->context, settings, nullptr)).value;
  EXPECT_EQ(out["state"], "resolved");
  EXPECT_EQ(out["summary"], "Back to normal");
  EXPECT_EQ(out["startedAt"], core::format_utc_ms(now() - 86'400'000));
  {
    std::lock_guard guard(services.mutex);
    // An alarm firing now comes before any past change. "cpu" is newer but fails the name filter,
    // and the other's reason of 3000 characters has to be cut to 2000.
    services.alarms["eu-west-1"] = {{"cpu", "ALARM", "high", now()}, {"Disk-Full", "ALARM", std::string(3000, 'x'), now() - 1000}};
  }
  out = std::get<registry::StepOutput>(run_alarm_trigger(step()->context, settings, nullptr)).value;
  EXPECT_EQ(out["name"], "Disk-Full");
  EXPECT_EQ(out["state"], "firing");
  EXPECT_EQ(out["summary"], std::string(2000, 'x'));
  EXPECT_EQ(Json::parse(sent("DescribeAlarms").back().body)["StateValue"], "ALARM");
}

TEST(AlarmSettings, Problems) {
  EXPECT_EQ(check_alarm_settings(Json::object()), std::vector<std::string>{"Choose a region"});
  // The region isn't trimmed before the check: one leading blank makes it wrong, and the message
  // quotes it as typed.
  EXPECT_EQ(check_alarm_settings(Json{{"region", " eu-west-1"}}), std::vector<std::string>{"“ eu-west-1” isn't an AWS region"});
  EXPECT_TRUE(check_alarm_settings(Json{{"region", "eu-west-1"}}).empty());
  // The name stays as written in the item but is escaped in the link, the blank as %20 and the
  // slash as %2F. A change without a time gives an empty "startedAt".
  const Json item = alarm_change_item("eu-west-1", "a b/c", "OK", std::nullopt, "");
  EXPECT_EQ(item["link"], "https://eu-west-1.console.aws.amazon.com/cloudwatch/home?region=eu-west-1#alarmsV2:alarm/a%20b%2Fc");
  EXPECT_EQ(item["startedAt"], "");
  EXPECT_EQ(item["name"], "a b/c");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::aws
