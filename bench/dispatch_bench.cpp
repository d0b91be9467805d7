// Command lookup: how long finding a command by name takes, and that it allocates nothing.
//
// Two tables: the application's own, and one with every command name the program will know (225
// names bound to a no-op handler), which is the lookup's size once every module has its rows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "app/command_table.h"
#include "app/dispatch.h"

namespace {

// Every allocation of the process is counted, so a lookup that allocates shows up in the
// "allocs_per_call" counter.
std::atomic<std::uint64_t> g_allocations{0};

// Backs the unaligned forms of operator new below. Memory comes from malloc, so the replaced
// operator delete can hand it to free.
void* counted_alloc(std::size_t n) {
  // Relaxed order is enough: the counter is only a tally and no other data is published through
  // it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new has to return a non-null pointer even for zero
  // bytes.
  if (n == 0) n = 1;
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}

// The same for over-aligned types. The size is rounded up to a multiple of the alignment, which
// aligned_alloc expects: 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128. Zero bytes
// round to 0 and are raised to one full alignment unit.
void* counted_aligned_alloc(std::size_t n, std::align_val_t al) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  auto a = static_cast<std::size_t>(al);
  std::size_t size = (n + a - 1) / a * a;
  if (size == 0) size = a;
  if (void* p = std::aligned_alloc(a, size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// These replace the global operators for the whole program, so the count also takes in allocations
// by libraries and by other threads. They stand outside the anonymous namespace because
// replacements must be global functions.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// The nothrow forms must report failure as null, so the bad_alloc from counted_alloc is caught
// here; letting it leave a noexcept function would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
// Every form of delete ends in free, which accepts memory from both malloc and aligned_alloc. The
// size and alignment arguments are not needed for that. A new form that took its memory from
// elsewhere would break this pairing.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using talvick::app::Answer;
using talvick::app::Command;
using talvick::app::CommandIndex;
using talvick::app::CommandTable;
using talvick::app::Invocation;

// Test data: the names of every command the program knows, at once and as a task.
constexpr std::string_view kAllNames[] = {
    // run at once
    "app_info",
    "third_party_notices",
    "background_settings",
    "background_set",
    "background_set_on_screen",
    "background_open_login_items",
    "cloud_set_preview_skipped",
    "pipelines_approvals_set_prefs",
    "pipelines_fields_in",
    "pipelines_registry",
    "notifications_open_settings",
    "pipelines_approval_open_link",
    "pipelines_approvals_clear_decided",
    "pipelines_approvals_panel",
    "pipelines_approvals_prefs",
    "pipelines_approvals_view",
    "pipelines_set_sounds_muted",
    "pipelines_approvals",
    "pipelines_clear_runs",
    "pipelines_console",
    "pipelines_console_clear",
    "pipelines_console_copy",
    "pipelines_create",
    "pipelines_decide",
    "pipelines_delete",
    "pipelines_draft_discard",
    "pipelines_duplicate",
    "pipelines_export_preview",
    "pipelines_from_machine",
    "pipelines_ghost_hide",
    "pipelines_ghost_move",
    "pipelines_ghost_ready",
    "pipelines_latest_runs",
    "pipelines_list",
    "pipelines_machine_trigger",
    "pipelines_permissions",
    "pipelines_reorder",
    "pipelines_run",
    "pipelines_run_again",
    "pipelines_run_now",
    "pipelines_runs",
    "pipelines_save",
    "pipelines_set_enabled",
    "pipelines_set_suggestions",
    "pipelines_suggestions_on",
    "pipelines_template_draft",
    "pipelines_trigger_health",
    "pipelines_undo_list",
    "pipelines_watched_apps",
    "pipelines_accounts",
    "pipelines_open_provider_page",
    "pipelines_trello_authorize",
    "pipelines_cancel_sign_in",
    "pipelines_discord_invite",
    "pipelines_paste_sign_in_code",
    "pipelines_providers",
    "pipelines_set_oauth_client",
    "pipelines_telegram_link_cancel",
    "pipelines_telegram_link_open",
    "pipelines_telegram_link_start",
    "pipelines_delete_email_list",
    "pipelines_email_lists",
    "pipelines_parse_email_addresses",
    "pipelines_save_email_list",
    "pipelines_feed_clear",
    "pipelines_feed_get",
    "pipelines_feed_labels",
    "pipelines_feed_name_delete",
    "pipelines_feed_name_save",
    "pipelines_feed_open_link",
    "pipelines_feed_rename",
    "pipelines_feed_set_prefs",
    "pipelines_feed_tag_delete",
    "pipelines_feed_tag_save",
    "pipelines_feeds",
    "pipelines_remove_web_credential",
    "pipelines_save_web_credential",
    "pipelines_web_credentials",
    "ai_cancel_chat",
    "ai_cancel_pull",
    "ai_set_autostart",
    "ollama_offline_preview",
    "ollama_paused_pipelines",
    "cloud_cancel_sign_in",
    "cloud_check_prepare",
    "cloud_check_questions",
    "cloud_discard",
    "cloud_open_keys_page",
    "cloud_prepare",
    "cloud_set_google_project",
    "cloud_set_key",
    "cloud_set_settings",
    "cloud_sign_out",
    "cloud_status",
    "pipelines_templates",
    "pipelines_mcp_cancel_sign_in",
    "pipelines_mcp_log",
    "pipelines_mcp_parse",
    "pipelines_mcp_preview",
    "pipelines_mcp_set_secret",
    "ai_apps_accept_change",
    "ai_apps_clear_log",
    "ai_apps_close_change",
    "ai_apps_copy_config",
    "ai_apps_decide",
    "ai_apps_dismiss_proposal",
    "ai_apps_log",
    "ai_apps_open_change",
    "ai_apps_open_proposal",
    "ai_apps_revoke",
    "ai_apps_set_enabled",
    "ai_apps_status",
    "ai_apps_undo_change",
    "latest_snapshot",
    "set_detail_apps",
    "connections_explain_discard",
    "connections_explain_prepare",
    "connections_open_attribution",
    "connections_set_reverse_dns",
    "net_helper_status",
    "actions_dismiss",
    "actions_log",
    "kill_dismiss",
    "browser_connect",
    "browser_disconnect",
    "browser_show_extension",
    "browser_status",
    "pipelines_aws_policy",
    "pipelines_aws_sso_cancel",
    "pipelines_aws_sso_sessions",
    // run as a task
    "updates_status",
    "updates_set_consent",
    "updates_check_now",
    "updates_install",
    "pipelines_cloud_options",
    "notifications_permission",
    "notifications_request",
    "pipelines_approvals_open_window",
    "pipelines_play_sound",
    "pipelines_sounds",
    "pipelines_voice_preview",
    "pipelines_voices",
    "pipelines_custom_write",
    "pipelines_draft_finish",
    "pipelines_export_save",
    "pipelines_ghost_show",
    "pipelines_import_open",
    "pipelines_open_window",
    "pipelines_running_apps",
    "pipelines_sample_input",
    "pipelines_suggestions",
    "pipelines_test_node",
    "pipelines_undo",
    "pipelines_translate_languages",
    "pipelines_add_account",
    "pipelines_add_bot_account",
    "pipelines_add_discord_webhook",
    "pipelines_add_mail_account",
    "pipelines_add_slack_account",
    "pipelines_add_token_account",
    "pipelines_asana_options",
    "pipelines_check_account",
    "pipelines_discord_options",
    "pipelines_mail_pick_certificate",
    "pipelines_pick_drive_files",
    "pipelines_remove_account",
    "pipelines_slack_options",
    "pipelines_telegram_link_confirm",
    "pipelines_telegram_link_wait",
    "pipelines_import_email_addresses",
    "pipelines_discover_site",
    "pipelines_explain_discovery",
    "pipelines_feed_open",
    "pipelines_http_find_fields",
    "ai_advice",
    "ai_chat",
    "ai_describe",
    "ai_open_download",
    "ai_pull",
    "ai_queue",
    "ai_queue_cancel",
    "ai_queue_move",
    "ai_restart_ollama",
    "ai_restart_plan",
    "ai_set_keep_alive",
    "ai_set_settings",
    "ai_set_web_search",
    "ai_start_ollama",
    "ai_status",
    "ai_unknown_keys",
    "ai_unload",
    "ollama_set_offline",
    "ollama_set_online",
    "cloud_send",
    "cloud_sign_in",
    "pipelines_plan",
    "pipelines_planner_model",
    "pipelines_mcp_add",
    "pipelines_mcp_approve",
    "pipelines_mcp_disconnect",
    "pipelines_mcp_remove",
    "pipelines_mcp_servers",
    "pipelines_mcp_sign_in",
    "pipelines_mcp_tools",
    "hardware_info",
    "history_at",
    "history_info",
    "history_timeline",
    "set_history_retention",
    "connections_explain_send",
    "install_net_helper",
    "uninstall_net_helper",
    "actions_approve",
    "actions_force_quit",
    "actions_propose",
    "actions_undo",
    "kill_check",
    "kill_fix",
    "kill_prepare",
    "kill_run",
    "pipelines_aws_add_keys",
    "pipelines_aws_sso_finish",
    "pipelines_aws_sso_reuse",
    "pipelines_aws_sso_start",
    "pipelines_aws_sso_wait",
};
// Adding or removing a name above stops the build until this number is changed with it, so the
// size of the benchmarked table cannot drift unnoticed.
static_assert(std::size(kAllNames) == 225);

// Only fills the handler slot of each row; the benchmarks on the full table look names up and do
// not call it.
Answer no_op(Invocation&) { return nullptr; }

// consteval makes the compiler build the table, so neither building it nor checking it costs
// anything at run time. The rows refer to string literals, which live as long as the program.
// Every name is entered as an at-once command, even those listed as tasks, because only the lookup
// is measured.
consteval auto make_full_table() {
  Command rows[std::size(kAllNames)];
  for (std::size_t i = 0; i < std::size(kAllNames); ++i)
    rows[i] = talvick::app::at_once(kAllNames[i], no_op);
  return CommandTable<std::size(kAllNames)>(rows);
}
constexpr auto kFullTable = make_full_table();

// Names as the shell hands them over: owned strings, not the table's own characters.
std::vector<std::string> owned(std::span<const std::string_view> names) {
  // The iterator-pair constructor turns each view into a std::string with characters of its own.
  return {names.begin(), names.end()};
}

// Takes the names from the live table itself, so each one is a hit there whatever commands the
// table holds at the time.
std::vector<std::string> real_names() {
  std::vector<std::string> out;
  for (const Command& c : talvick::app::command_table().commands()) out.emplace_back(c.name);
  return out;
}

// Names of a command's length that match nothing: each costs every comparison of its length.
std::vector<std::string> near_misses() {
  std::vector<std::string> out;
  for (auto name : kAllNames) {
    std::string miss(name);
    // Changing only the last character keeps the length and the whole prefix: "app_info" becomes
    // "app_infz". A name already ending in 'z' gets 'y' instead, or it would stay a hit.
    miss.back() = miss.back() == 'z' ? 'y' : 'z';
    // A changed name could happen to equal another command, so only those the full table does not
    // find are kept.
    if (kFullTable.index().find(miss) == nullptr) out.push_back(std::move(miss));
  }
  return out;
}

// Names that the length test alone turns away.
std::vector<std::string> length_misses() {
  // The names in kAllNames run from 7 characters ("ai_pull") to 33
  // ("pipelines_approvals_clear_decided"). The lengths here are 0, 6, 34, 1 and 200, all outside
  // that range, and two of them miss it by just one. A shorter or longer command added above could
  // bring one of them into range.
  return {"", "ai_pul", "pipelines_approvals_clear_decided_", "x", std::string(200, 'a')};
}

// Shared body of the lookup benchmarks: walks the names round and round, one lookup per iteration,
// and reports the allocations per lookup. `names` must not be empty, since names[0] is read
// without a check.
void run_lookups(benchmark::State& state, const CommandIndex& table,
                 const std::vector<std::string>& names, bool expect_hit) {
  std::size_t i = 0, found = 0;
  // Read after the names are built and just before the loop, so their strings are not counted.
  const auto before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    const Command* c = table.find(names[i]);
    // Keeps the compiler from dropping a lookup whose result is otherwise only tested for null.
    benchmark::DoNotOptimize(c);
    found += c != nullptr;
    // Wraps with a comparison, not a modulo, because a division would weigh on a measurement this
    // short.
    if (++i == names.size()) i = 0;
  }
  // Read before the counters are filled in, because adding entries to state.counters can itself
  // allocate.
  const auto allocs = g_allocations.load(std::memory_order_relaxed) - before;
  // kAvgIterations divides the total by the iterations: 0 allocations over the run show as 0, and
  // 2000 over 1000 iterations as 2.
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["names"] = static_cast<double>(names.size());
  // In a hit run every lookup must succeed: with 1000 iterations and 999 found the totals differ
  // and the benchmark is marked as failed, so a fast time for names that are not there is not
  // taken for a result.
  if ((found == static_cast<std::size_t>(state.iterations())) != expect_hit &&
      state.iterations() > 0)
    state.SkipWithError(expect_hit ? "a name was not found" : "a miss was found");
}

void BM_RealTable_Hit(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. The
  // static builds the list on the first call only, outside the counted and timed loop.
  static const auto names = real_names();
  run_lookups(state, talvick::app::command_table(), names, true);
}
void BM_RealTable_Miss(benchmark::State& state) {
  // Collects the names from kAllNames that the application's table lacks. The fallback to near
  // misses also keeps the list from being empty, which run_lookups relies on.
  static const auto names = [] {
    std::vector<std::string> out;
    for (auto n : kAllNames)
      if (!talvick::app::command_table().find(n)) out.emplace_back(n);
    // Once every permitted command has a handler, names one letter off miss the real table too.
    return out.empty() ? near_misses() : out;
  }();
  run_lookups(state, talvick::app::command_table(), names, false);
}
void BM_FullTable_Hit(benchmark::State& state) {
  static const auto names = owned(kAllNames);
  run_lookups(state, kFullTable.index(), names, true);
}
void BM_FullTable_NearMiss(benchmark::State& state) {
  static const auto names = near_misses();
  run_lookups(state, kFullTable.index(), names, false);
}
void BM_FullTable_LengthMiss(benchmark::State& state) {
  static const auto names = length_misses();
  run_lookups(state, kFullTable.index(), names, false);
}

// The dispatcher as the shell calls it, for a name it does not know: the call is left untouched,
// so one call serves every iteration.
void BM_Dispatch_UnknownName(benchmark::State& state) {
  talvick::app::States states;
  talvick::core::Runtime runtime(1, 1);
  talvick::app::CommandContext ctx{states, runtime};
  talvick::shell::Call call;
  call.name = "pipelines_run_now";
  call.window = "main";
  // Taken once the states, the runtime and the call exist, so that setting them up is not charged
  // to the dispatches.
  const auto before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // std::move is only a cast, so as long as the dispatcher does not take the call, its name and
    // window are still there for the next iteration.
    bool handled = talvick::app::dispatch_command(std::move(call), ctx);
    benchmark::DoNotOptimize(handled);
  }
  const auto allocs = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

// A whole at-once command, with the call built each time as the shell builds it (its name, its
// arguments object and its reply are allocations of the call, not of the lookup).
class NullReply : public talvick::shell::Reply {
 public:
  // Both outcomes are thrown away, so no cost of delivering an answer enters the timing.
  void resolve(talvick::core::Json) override {}
  void reject(std::string) override {}
};

void BM_Dispatch_AtOnce(benchmark::State& state) {
  talvick::app::States states;
  states.manage(std::make_shared<talvick::ai::Ai>());
  talvick::core::Runtime runtime(1, 1);
  talvick::app::CommandContext ctx{states, runtime};
  const auto before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // Built inside the loop because a handled call is moved from and cannot be used again. Its
    // construction is therefore part of both the time and allocs_per_call.
    talvick::shell::Call call;
    call.name = "cloud_set_preview_skipped";
    call.args = talvick::core::Json{{"skipped", true}};
    call.window = "main";
    call.reply = std::make_shared<NullReply>();
    bool handled = talvick::app::dispatch_command(std::move(call), ctx);
    benchmark::DoNotOptimize(handled);
  }
  const auto allocs = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

// The blocking pool that every command without an at-once or async handler runs on: one task
// handed over and waited for, as the page's calls come one after another, and a burst of 64 that
// keeps every thread busy. The same with Asio's thread pool, which ran them before, for
// comparison.
template <class Post>
void one_task_at_a_time(benchmark::State& state, Post post) {
  for (auto _ : state) {
    // A promise can be fulfilled only once, so every iteration makes a new one, and its cost is
    // the same for both pools.
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference keeps the lambda copyable, as std::function requires; a promise held
    // by value would make it move-only. The wait below keeps `done` alive until the task has
    // signalled.
    post([&done] { done.set_value(); });
    finished.wait();
  }
}

template <class Post>
void bursts_of_64(benchmark::State& state, Post post) {
  constexpr int kBurst = 64;
  for (auto _ : state) {
    // Counts the tasks still to finish. fetch_sub returns the value before the subtraction, so the
    // 64 tasks see 64 down to 1 in some order, and only the one that sees 1 fulfils the promise. A
    // second set_value would throw.
    std::atomic<int> left = kBurst;
    std::promise<void> done;
    auto finished = done.get_future();
    for (int i = 0; i < kBurst; ++i)
      post([&] {
        if (left.fetch_sub(1) == 1) done.set_value();
      });
    // Must stay inside the iteration: the tasks refer to `left` and `done`, which are gone once it
    // ends.
    finished.wait();
  }
  // Counts tasks, not bursts, so the rate can be set against the one-at-a-time runs.
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_Blocking_OneAtATime(benchmark::State& state) {
  // The 8 matches the size of the Asio pool in the runs below; change them together or the
  // comparison is no longer even.
  talvick::core::Runtime runtime(1, 8);
  one_task_at_a_time(state, [&](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); });
}
void BM_Blocking_Bursts(benchmark::State& state) {
  talvick::core::Runtime runtime(1, 8);
  bursts_of_64(state, [&](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); });
}
void BM_AsioPool_OneAtATime(benchmark::State& state) {
  talvick::core::asio::thread_pool pool(8);
  one_task_at_a_time(state, [&](std::function<void()> f) { talvick::core::asio::post(pool, std::move(f)); });
  // Every task has already been waited for, so this only ends the pool's threads, and it does so
  // after the timed loop.
  pool.join();
}
void BM_AsioPool_Bursts(benchmark::State& state) {
  talvick::core::asio::thread_pool pool(8);
  bursts_of_64(state, [&](std::function<void()> f) { talvick::core::asio::post(pool, std::move(f)); });
  pool.join();
}

BENCHMARK(BM_RealTable_Hit);
BENCHMARK(BM_RealTable_Miss);
BENCHMARK(BM_FullTable_Hit);
BENCHMARK(BM_FullTable_NearMiss);
BENCHMARK(BM_FullTable_LengthMiss);
BENCHMARK(BM_Dispatch_UnknownName);
BENCHMARK(BM_Dispatch_AtOnce);
// The work happens on pool threads while the benchmark's own thread sleeps in wait(). CPU time of
// that thread would miss most of the round trip, so these four are measured in real time.
BENCHMARK(BM_Blocking_OneAtATime)->UseRealTime();
BENCHMARK(BM_Blocking_Bursts)->UseRealTime();
BENCHMARK(BM_AsioPool_OneAtATime)->UseRealTime();
BENCHMARK(BM_AsioPool_Bursts)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
