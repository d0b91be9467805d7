// Pending saves let go while their rounds still wait, on a headless app. Answered rounds and
// rounds past their limit are tested through the program's windows and Quit (setup_test.cpp).
#include "app/pending_saves.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/context.h"
#include "shell/headless.h"

namespace talvick::app {
namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessApp;

// A headless app with the program's own grants: its pages may listen.
shell::Builder with_grants() {
  shell::Builder b;
  b.context.permissions = resolve_permissions();
  return b;
}

struct Saves : ::testing::Test {
  HeadlessApp app{with_grants()};
  std::atomic<int> ran{0};

  void SetUp() override { ASSERT_TRUE(app.listen("main", kSavePendingEvent).ok); }

  std::uint64_t last_round() {
    std::uint64_t round = 0;
    for (const auto& d : app.deliveries())
      if (d.event == kSavePendingEvent) round = d.payload.at("round").get<std::uint64_t>();
    return round;
  }
};

// A round's limit thread outlives the saves: once they are gone it neither ends the round nor
// says that a window went without its edits, whatever has taken their place meanwhile.
TEST_F(Saves, ARoundStillWaitingWhenTheSavesGoDoesNothingMore) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) {
    auto saves = std::make_unique<PendingSaves>(30ms);
    ASSERT_TRUE(saves->save_then(app, {"main"}, [&] { ++ran; }));
    if (i % 2) saves->answered(app, "main", last_round());
    saves.reset();
    auto next = std::make_unique<PendingSaves>(30ms);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace talvick::app
