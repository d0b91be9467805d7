// The pipelines' tasks on the async runtime besides the scheduler and console threads:
//
//   account_upkeep_task   keeps the connected accounts usable. Once an hour it renews sign-ins
//                         that were not refreshed for a day, closes sign-ins whose time is up,
//                         and reminds the user, at most once a day per account, when a sign-in
//                         ends within three days.
//   account_request_task  carries out one service request of a running step. The engine host
//                         starts one per request on the runtime and blocks the step's thread on
//                         its one answer (engine::AppHost::account_call and its bridge).
//
// The upkeep reads its time from the context's clock and waits through the context's sleep, so
// a test runs one pass directly, at any moment it likes, without waiting an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/asio.h"
#include "core/runtime.h"
#include "core/time.h"
#include "pipelines/auth/renew.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/pipelines_state.h"
#include "platform/secret_store.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::service {

// ---------------------------------------------------------------------------------------------
// Account upkeep

inline constexpr std::chrono::milliseconds kUpkeepFirstWait{60'000};
inline constexpr std::chrono::milliseconds kUpkeepPassWait{3'600'000};
// A sign-in not refreshed for more than a day is renewed.
inline constexpr std::uint64_t kRenewAfterMs = 86'399'999;
// A sign-in that ends within three days is reminded of…
inline constexpr std::uint64_t kRemindWithinMs = 259'200'000;
// …once a day at most.
inline constexpr std::uint64_t kRemindAgainAfterMs = 86'399'999;

// One wait of the upkeep: true when the time ran out, false when the task is to end (the runtime
// stops, or a test is done).
using UpkeepSleep = std::function<core::asio::awaitable<bool>(std::chrono::milliseconds)>;
// A timer of the runtime.
[[nodiscard]] core::asio::awaitable<bool> sleep_on_runtime(std::chrono::milliseconds wait);

// What the upkeep works with, built once at start-up and kept until the process ends. The
// accounts service carries the store, the keychain, the notifier (the engine host's desktop
// notification on a short thread) and the provider table.
struct UpkeepContext {
  std::shared_ptr<auth::AccountsContext> accounts;
  core::Clock* clock = &core::system_clock();
  UpkeepSleep sleep = sleep_on_runtime;
};

// When a sign-in that ends `left_ms` from now stops: "within the hour", "in 1 hour",
// "in {hours} hours" under two days, else "in {days} days" (whole numbers, fractions dropped).
[[nodiscard]] std::string sign_in_ends_when(std::uint64_t left_ms);

// One pass over every account at the clock's current time. A list that cannot be read skips
// the pass; nothing of a pass is reported.
[[nodiscard]] core::asio::awaitable<void> account_upkeep_pass(
    std::shared_ptr<UpkeepContext> upkeep);

// Waits a minute, then runs a pass every hour until its sleep says to end.
[[nodiscard]] core::asio::awaitable<void> account_upkeep_task(
    std::shared_ptr<UpkeepContext> upkeep);

// ---------------------------------------------------------------------------------------------
// Account requests

// The accounts core's authenticated request: the account id, the step's request and the time the
// request was handed over (ms since the Unix epoch).
using AccountRequestSender = std::function<core::asio::awaitable<engine::ApiResult>(
    std::string account_id, engine::ApiRequest request, std::uint64_t now_ms)>;

// Takes the current time and runs the sender with it; its outcome is the task's. The engine
// host's bridge delivers it to the waiting step, or drops it when the step no longer waits.
[[nodiscard]] core::asio::awaitable<engine::ApiResult> account_request_task(
    AccountRequestSender send, core::Clock& clock, std::string account_id,
    engine::ApiRequest request);

// ---------------------------------------------------------------------------------------------
// Start-up

struct BackgroundParts {
  core::Runtime* runtime = nullptr;
  std::shared_ptr<engine::Pipelines> pipelines;
  std::shared_ptr<platform::SecretStore> keychain;  // none: renewals fail without a keychain
  shell::App* app = nullptr;                        // none: account changes emit no event
  core::Clock* clock = &core::system_clock();
};

// The accounts service of the running program: the pipelines store, the keychain, the change
// notice (the event "pipelines_accounts" with the account list to every window, and the
// scheduler told to choose its triggers' accounts again) and the engine host's desktop
// notification on a short thread.
[[nodiscard]] std::shared_ptr<auth::AccountsContext> make_accounts_context(
    const BackgroundParts& parts);

// Started by the pipelines start-up after its scheduler thread: the account upkeep task on the
// runtime. Gives the accounts service it made.
std::shared_ptr<auth::AccountsContext> start_pipelines_background_tasks(
    const BackgroundParts& parts);

}  // namespace talvick::pipelines::service
