/*
 * Checks that four overlapping calls and one later call of the hardware_info command give equal
 * answers, and that the answer matches the JSON built from the monitor's cached record.
 */
#include "app/hardware_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "monitor/hardware.h"
#include "tests/support/app_commands.h"

namespace talvick::app {
namespace {

TEST(HardwareInfoCommand, AnswersTheKeptRecordToMainEveryTime) {
  test::AppCommands commands;
  // The four calls are started before the first result is awaited, so they can overlap.
  std::vector<std::future<shell::headless::Answer>> first;
  for (int i = 0; i < 4; ++i) first.push_back(commands.call_async("hardware_info"));
  std::vector<core::Json> answers;
  for (auto& f : first) {
    auto a = f.get();
    ASSERT_TRUE(a.ok) << a.error;
    answers.push_back(a.value);
  }
  answers.push_back(commands.ok("hardware_info"));
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);

  const core::Json& hw = answers[0];
  EXPECT_EQ(hw.at("os"), "linux");
  EXPECT_EQ(hw.at("logicalCores"), ::sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_EQ(hw.at("gpuLimitCustom"), false);
  EXPECT_TRUE(hw.at("gpus").is_array());
  // The exact size makes a key added or dropped fail here, even one not checked above.
  EXPECT_EQ(hw.size(), 11u);
  EXPECT_EQ(hw, core::Json(monitor::hardware_to_json(monitor::hardware_info_cached())));
}

}  // namespace
}  // namespace talvick::app
