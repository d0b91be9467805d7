#include "runner/sandbox/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "runner/sandbox/bootstrap_js.h"
#include "runner/sandbox/guest_try.h"
#include "runner/sandbox/host_functions.h"

extern "C" {
#include "qjs.h"
#include "qjs_names.h"
}

namespace talvick::runner::sandbox {
namespace {

using protocol::RunResult;
using core::Json;

constexpr std::uint32_t kPage = 65'536;
constexpr std::uint32_t kInitialPages = 256;  // the module's own declaration
constexpr std::uint32_t kMaxPages = 32'768;
constexpr std::uint32_t kEvalModule = 1;
constexpr int kTrapUnreachable = 5;  // WASM_RT_TRAP_UNREACHABLE

enum class Interrupt { None, Time, Fuel };

// The epoch: a counter that the ticker thread advances every 10 ms while a run is on. It is
// started once, before the walls go up, so that a run needs no new thread.
struct Ticker {
  std::mutex mutex;
  std::condition_variable wake;
  bool active = false;
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> running{false};

  void loop() {
    running.store(true);
    running.notify_all();
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return active; });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
      epoch.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void set_active(bool on) {
    {
      std::lock_guard lock(mutex);
      active = on;
    }
    wake.notify_one();
  }
};

Ticker& ticker() {
  static Ticker* t = new Ticker();  // never destroyed: its thread runs until the process ends
  return *t;
}

// The host side of one run's store.
struct RunState {
  LogBook logs;
  const FileRequest* request_file = nullptr;
  bool files = false;
  std::uint64_t memory_limit = 0;
  bool limit_hit = false;
  std::uint64_t fuel = 0;
  std::uint64_t callbacks = 0;
  std::uint64_t deadline = 0;
  Interrupt interrupt = Interrupt::None;
  std::string engine_fault;  // set when the engine aborted
};

}  // namespace
}  // namespace talvick::runner::sandbox

// The import side of the translated module: its whole world.
struct Z_a_instance_t {
  wasm_rt_memory_t memory;
  talvick::runner::sandbox::RunState* state = nullptr;
  Z_qjs_instance_t* guest = nullptr;
};

namespace talvick::runner::sandbox {
namespace {

bool in_bounds(const Z_a_instance_t* env, std::uint64_t offset, std::uint64_t length) {
  return offset + length <= env->memory.size;
}

[[noreturn]] void engine_failed(Z_a_instance_t* env, std::string_view what) {
  if (env->state->engine_fault.empty()) env->state->engine_fault = std::string(what);
  talvick_guest_trap(kTrapUnreachable);
  __builtin_unreachable();
}

void put_u32(Z_a_instance_t* env, std::uint32_t offset, std::uint32_t value) {
  if (!in_bounds(env, offset, 4)) talvick_guest_trap(1);
  std::memcpy(env->memory.data + offset, &value, 4);
}

// Guest memory helpers for the runner's own calls.
std::uint32_t guest_text(Z_a_instance_t* env, std::string_view text) {
  const std::uint32_t at = QJS_malloc(env->guest, static_cast<std::uint32_t>(text.size() + 1));
  if (at == 0 || !in_bounds(env, at, text.size() + 1)) return 0;
  std::memcpy(env->memory.data + at, text.data(), text.size());
  env->memory.data[at + text.size()] = 0;
  return at;
}

std::string c_text(Z_a_instance_t* env, std::uint32_t at) {
  if (at == 0 || at >= env->memory.size) return {};
  const auto* start = reinterpret_cast<const char*>(env->memory.data + at);
  const std::size_t room = env->memory.size - at;
  const std::size_t n = ::strnlen(start, room);
  return std::string(start, n);
}

// The text of a value (String(value)), read out of the guest.
std::string value_text(Z_a_instance_t* env, std::uint32_t ctx, std::uint32_t value) {
  const std::uint32_t p = QJS_QTS_GetString(env->guest, ctx, value);
  std::string text = c_text(env, p);
  if (p) QJS_QTS_FreeCString(env->guest, ctx, p);
  return text;
}

}  // namespace
}  // namespace talvick::runner::sandbox

using talvick::runner::sandbox::RunState;
namespace sb = talvick::runner::sandbox;

// ---- the module's imports ----------------------------------------------------------------------

wasm_rt_memory_t* QJS_IMPORT_memory(struct Z_a_instance_t* env) { return &env->memory; }

void QJS_IMPORT_assert_fail(struct Z_a_instance_t* env, u32, u32, u32, u32) {
  sb::engine_failed(env, "assertion failed");
}
void QJS_IMPORT_abort(struct Z_a_instance_t* env) { sb::engine_failed(env, "abort()"); }
void QJS_IMPORT_proc_exit(struct Z_a_instance_t* env, u32) { sb::engine_failed(env, "exit()"); }
void QJS_IMPORT_keepalive_clear(struct Z_a_instance_t*) {}

// No timers: a script has nothing to wait for.
u32 QJS_IMPORT_setitimer(struct Z_a_instance_t*, u32, f64) { return 0; }

// The clock moves in whole seconds, so a script can't time anything finely.
f64 QJS_IMPORT_date_now(struct Z_a_instance_t*) { return sb::host_now_us() / 1000.0; }
u32 QJS_IMPORT_clock_time_get(struct Z_a_instance_t* env, u32 clock, u64, u32 out) {
  if (clock > 3) return 28;  // EINVAL
  if (!sb::in_bounds(env, out, 8)) return 28;
  const u64 ns = static_cast<u64>(sb::host_now_us()) * 1000u;
  std::memcpy(env->memory.data + out, &ns, 8);
  return 0;
}
// Local time is UTC inside: the sandbox knows no zone.
void QJS_IMPORT_localtime(struct Z_a_instance_t* env, u64 time, u32 tm_at) {
  if (!sb::in_bounds(env, tm_at, 40)) return;
  std::time_t t = static_cast<std::time_t>(static_cast<s64>(time));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  const s32 fields[10] = {tm.tm_sec, tm.tm_min,  tm.tm_hour, tm.tm_mday, tm.tm_mon,
                          tm.tm_year, tm.tm_wday, tm.tm_yday, 0,          0};
  std::memcpy(env->memory.data + tm_at, fields, sizeof fields);
}
void QJS_IMPORT_tzset(struct Z_a_instance_t* env, u32 timezone, u32 daylight, u32 std_name, u32 dst_name) {
  sb::put_u32(env, timezone, 0);
  sb::put_u32(env, daylight, 0);
  for (u32 at : {std_name, dst_name}) {
    if (!sb::in_bounds(env, at, 4)) continue;
    std::memcpy(env->memory.data + at, "UTC", 4);
  }
}

// An empty environment and no files: writes are swallowed, everything else is refused.
u32 QJS_IMPORT_environ_sizes_get(struct Z_a_instance_t* env, u32 count, u32 size) {
  sb::put_u32(env, count, 0);
  sb::put_u32(env, size, 0);
  return 0;
}
u32 QJS_IMPORT_environ_get(struct Z_a_instance_t*, u32, u32) { return 0; }
u32 QJS_IMPORT_fd_close(struct Z_a_instance_t*, u32) { return 52; }
u32 QJS_IMPORT_fd_seek(struct Z_a_instance_t*, u32, u64, u32, u32) { return 70; }
u32 QJS_IMPORT_fd_write(struct Z_a_instance_t* env, u32, u32 iov, u32 count, u32 written) {
  u64 total = 0;
  for (u32 i = 0; i < count; ++i) {
    const u64 at = static_cast<u64>(iov) + 8ull * i;
    if (!sb::in_bounds(env, at, 8)) return 28;
    u32 len;
    std::memcpy(&len, env->memory.data + at + 4, 4);
    total += len;
  }
  sb::put_u32(env, written, static_cast<u32>(total));
  return 0;
}

// Every growth of the linear memory asks the run's limiter first.
u32 QJS_IMPORT_resize_heap(struct Z_a_instance_t* env, u32 requested) {
  RunState* s = env->state;
  const u64 current = env->memory.size;
  if (requested <= current) return 1;
  if (requested > s->memory_limit) {
    s->limit_hit = true;
    return 0;
  }
  u64 target = std::max<u64>(requested, current + current / 5);
  target = std::min<u64>(target, s->memory_limit);
  const u64 pages = (target + sb::kPage - 1) / sb::kPage;
  if (pages > sb::kMaxPages) {
    s->limit_hit = true;
    return 0;
  }
  if (wasm_rt_grow_memory(&env->memory, static_cast<u32>(pages - env->memory.pages)) == UINT32_MAX) {
    s->limit_hit = true;
    return 0;
  }
  return 1;
}

// Called by the script engine every kFuelPerCallback operations: fuel and time are counted here.
u32 QJS_IMPORT_host_interrupt(struct Z_a_instance_t* env, u32) {
  RunState* s = env->state;
  if (s->interrupt != sb::Interrupt::None) return 1;
  ++s->callbacks;
  if (s->callbacks * sb::kFuelPerCallback >= s->fuel) {
    s->interrupt = sb::Interrupt::Fuel;
    return 1;
  }
  if (sb::ticker().epoch.load(std::memory_order_relaxed) >= s->deadline) {
    s->interrupt = sb::Interrupt::Time;
    return 1;
  }
  return 0;
}

// Modules can't be loaded: a script is one module.
u32 QJS_IMPORT_host_load_module(struct Z_a_instance_t*, u32, u32, u32) { return 0; }
u32 QJS_IMPORT_host_normalize_module(struct Z_a_instance_t*, u32, u32, u32, u32) { return 0; }
void QJS_IMPORT_host_free_ref(struct Z_a_instance_t*, u32, u32) {}

namespace talvick::runner::sandbox {
namespace {
enum HostFunction : std::uint32_t { kLog = 1, kRandom = 2, kRead = 3 };
}
}  // namespace talvick::runner::sandbox

u32 QJS_IMPORT_host_call_function(struct Z_a_instance_t* env, u32 ctx, u32, u32 argc, u32 argv, u32 id) {
  RunState* s = env->state;
  Z_qjs_instance_t* g = env->guest;
  const auto arg_text = [&](u32 i) -> std::string {
    if (i >= argc) return {};
    return sb::value_text(env, ctx, QJS_QTS_ArgvGetJSValueConstPointer(g, argv, i));
  };
  switch (id) {
    case sb::kLog:
      s->logs.add(arg_text(0));
      return 0;
    case sb::kRandom:
      return QJS_QTS_NewFloat64(g, ctx, sb::host_random());
    case sb::kRead: {
      std::string answer;
      if (!s->files || !s->request_file) {
        answer = "0couldn't read the file";
      } else {
        std::string handle = arg_text(0);
        if (handle.size() > sb::kLongestRead) handle.resize(sb::kLongestRead);
        auto text = (*s->request_file)(sb::utf8_with_replacement(handle));
        if (text && text->size() > sb::kLargestFile) text = std::unexpected(std::string(sb::kFileTooLarge));
        answer = text ? "1" + *text : "0" + text.error();
      }
      const u32 at = sb::guest_text(env, answer);
      if (at == 0) return 0;
      const u32 value = QJS_QTS_NewString(g, ctx, at);
      QJS_free(g, at);
      return value;
    }
    default:
      return 0;
  }
}

// ---- one run -------------------------------------------------------------------------------------

namespace talvick::runner::sandbox {
namespace {

struct Guest {
  Z_a_instance_t env;
  Z_qjs_instance_t instance;
  bool made = false;

  ~Guest() {
    if (made) Z_qjs_free(&instance);
    if (env.memory.data) wasm_rt_free_memory(&env.memory);
  }
};

// The steps inside the guest, with only plain values on their frames: a trap jumps over them.
struct Steps {
  Z_a_instance_t* env;
  // in
  std::uint32_t heap_limit;
  const std::string* source;
  const std::string* input_text;
  bool files;
  // out
  std::uint32_t ctx = 0;
  std::uint32_t exception = 0;  // the thrown value, when a step threw
  std::uint32_t answer = 0;     // the answer's JS string
  const char* stage = "";
};

std::uint32_t new_string(Z_a_instance_t* env, std::uint32_t ctx, std::string_view text) {
  const std::uint32_t at = guest_text(env, text);
  if (at == 0) return 0;
  const std::uint32_t v = QJS_QTS_NewString(env->guest, ctx, at);
  QJS_free(env->guest, at);
  return v;
}

std::uint32_t new_function(Z_a_instance_t* env, std::uint32_t ctx, std::string_view name, std::uint32_t id) {
  const std::uint32_t at = guest_text(env, name);
  const std::uint32_t fn = QJS_QTS_NewFunction(env->guest, ctx, at, 1, 0, id);
  return fn;
}

void set_prop(Z_a_instance_t* env, std::uint32_t ctx, std::uint32_t object, std::string_view name,
              std::uint32_t value) {
  QJS_QTS_SetProp(env->guest, ctx, object, new_string(env, ctx, name), value);
}

// The value a module evaluation or an async run() left: a settled promise's result, after
// running the job queue. The queue is run for as long as it has jobs: the run's time and
// instruction limits stop a script that keeps it busy, as they stop any other.
std::uint32_t settle(Steps* s, std::uint32_t rt, std::uint32_t value, std::string_view never_settled) {
  Z_qjs_instance_t* g = s->env->guest;
  // Not a promise at all: the value itself.
  if (QJS_QTS_PromiseState(g, s->ctx, value) == UINT32_MAX) return value;
  const std::uint32_t last_ctx = QJS_malloc(g, 4);
  while (QJS_QTS_PromiseState(g, s->ctx, value) == 0 && s->env->state->interrupt == Interrupt::None) {
    if (!QJS_QTS_IsJobPending(g, rt)) break;
    const std::uint32_t done = QJS_QTS_ExecutePendingJob(g, rt, 1, last_ctx);
    if (const std::uint32_t e = QJS_QTS_ResolveException(g, s->ctx, done)) {
      s->exception = e;
      return 0;
    }
  }
  const std::uint32_t state = QJS_QTS_PromiseState(g, s->ctx, value);
  if (state == 0) {
    s->exception = new_string(s->env, s->ctx, never_settled);
    return 0;
  }
  const std::uint32_t result = QJS_QTS_PromiseResult(g, s->ctx, value);
  if (state == 2) {
    s->exception = result;
    return 0;
  }
  return result;
}

// The script engine's heap limit is kept by the linear memory, whose growth the run's limiter
// refuses and records: so a run that ran out of memory is known from that record, never from an
// error's text. (The engine's own limit can't serve: it counts allocations, not their bytes, and
// its refusals leave no trace.) The module's initial memory is larger than a small limit, so what
// lies beyond the heap limit in it is taken first and never given back during the run.
void pin_beyond_heap_limit(Steps* s) {
  Z_a_instance_t* env = s->env;
  const std::uint32_t front = QJS_malloc(env->guest, 16);
  if (front == 0) return;
  QJS_free(env->guest, front);
  const std::uint64_t ceiling = std::max<std::uint64_t>(env->state->memory_limit, env->memory.size);
  const std::uint64_t room = ceiling - std::min<std::uint64_t>(ceiling, front);
  if (room > s->heap_limit) (void)QJS_malloc(env->guest, static_cast<std::uint32_t>(room - s->heap_limit));
}

void run_steps(void* data) {
  auto* s = static_cast<Steps*>(data);
  Z_a_instance_t* env = s->env;
  Z_qjs_instance_t* g = env->guest;
  s->stage = "start";
  QJS_wasm_call_ctors(g);
  pin_beyond_heap_limit(s);
  const std::uint32_t rt = QJS_QTS_NewRuntime(g);
  if (rt == 0) return;
  QJS_QTS_RuntimeSetMaxStackSize(g, rt, kJsStackLimit);
  QJS_QTS_RuntimeEnableInterruptHandler(g, rt);
  s->ctx = QJS_QTS_NewContext(g, rt, 0);
  if (s->ctx == 0) return;
  const std::uint32_t ctx = s->ctx;

  s->stage = "setup";
  const std::uint32_t host = QJS_QTS_NewObject(g, ctx);
  set_prop(env, ctx, host, "log", new_function(env, ctx, "log", kLog));
  set_prop(env, ctx, host, "random", new_function(env, ctx, "random", kRandom));
  if (s->files) set_prop(env, ctx, host, "read", new_function(env, ctx, "read", kRead));
  const std::uint32_t code = guest_text(env, kBootstrapJs);
  const std::uint32_t file = guest_text(env, "talvick:setup");
  const std::uint32_t maker = QJS_QTS_Eval(g, ctx, code, static_cast<std::uint32_t>(kBootstrapJs.size()), file, 0, 0);
  if ((s->exception = QJS_QTS_ResolveException(g, ctx, maker))) return;
  const std::uint32_t args = QJS_malloc(g, 8);
  const std::uint32_t with_files = s->files ? QJS_QTS_GetTrue(g) : QJS_QTS_GetFalse(g);
  put_u32(env, args, host);
  put_u32(env, args + 4, with_files);
  const std::uint32_t undefined = QJS_QTS_GetUndefined(g);
  const std::uint32_t call = QJS_QTS_Call(g, ctx, maker, undefined, 2, args);
  if ((s->exception = QJS_QTS_ResolveException(g, ctx, call))) return;

  s->stage = "module";
  const std::uint32_t src = guest_text(env, *s->source);
  const std::uint32_t name = guest_text(env, "step.js");
  if (src == 0) return;
  const std::uint32_t evaluated =
      QJS_QTS_Eval(g, ctx, src, static_cast<std::uint32_t>(s->source->size()), name, 0, kEvalModule);
  if ((s->exception = QJS_QTS_ResolveException(g, ctx, evaluated))) return;
  const std::uint32_t ns = settle(s, rt, evaluated, "the module's top-level await never finished");
  if (s->exception || ns == 0) return;

  s->stage = "run";
  const std::uint32_t input = new_string(env, ctx, *s->input_text);
  put_u32(env, args, ns);
  put_u32(env, args + 4, input);
  const std::uint32_t called = QJS_QTS_Call(g, ctx, call, undefined, 2, args);
  if ((s->exception = QJS_QTS_ResolveException(g, ctx, called))) return;
  // An async run() leaves a promise of the answer.
  const std::uint32_t answer = settle(s, rt, called, "run() is async and its promise never settled");
  if (s->exception || answer == 0) return;
  s->answer = answer;
}

std::string first_line(std::string_view text) {
  const auto nl = text.find('\n');
  std::string line(text.substr(0, nl));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The script engine's stack lives in the guest's memory, below the stack pointer the runner
// finds between calls. Before a run the room below it is filled with a pattern; afterwards the
// deepest byte no longer holding it shows how far the stack went. The engine refuses a frame that
// would cross its limit and builds its error below that frame, so a stack that went past the
// limit means the run reached it.
constexpr std::uint32_t kStackWatch = kJsStackLimit + 65'536;
constexpr unsigned char kStackPattern = 0xA5;

struct StackWatch {
  std::uint32_t base = 0;

  // Only on a stack never used yet, all zeros in a fresh instance, so that nothing else is
  // painted over.
  void paint(Z_a_instance_t* env) {
    base = QJS_stack_save(env->guest);
    if (base < kStackWatch || base > env->memory.size) base = 0;
    unsigned char* low = base ? env->memory.data + base - kStackWatch : nullptr;
    if (low && std::all_of(low, low + kStackWatch, [](unsigned char c) { return c == 0; }))
      std::memset(low, kStackPattern, kStackWatch);
    else base = 0;
  }
  [[nodiscard]] bool limit_reached(const Z_a_instance_t* env) const {
    if (!base) return false;
    const unsigned char* low = env->memory.data + base - kStackWatch;
    std::uint32_t untouched = 0;
    while (untouched < kStackWatch && low[untouched] == kStackPattern) ++untouched;
    return kStackWatch - untouched > kJsStackLimit;
  }
};

struct JobOutcome {
  Json output;
  std::optional<FailureKind> failure;
  std::string text;  // handed to runner_failure_text
};

// What the run was refused or reached, read from the engine's state, never from an error's text
// (the engine's own "out of memory" and a script's words read alike).
struct Limited {
  bool memory = false;
  bool stack = false;
};

// The guest's answer. An error answered by a run that was refused memory or reached the stack
// limit is that failure, whatever it says.
JobOutcome from_answer(std::string_view answer_text, Limited limited) {
  if (answer_text.size() > kAnswerLimit) return {nullptr, FailureKind::Output, output_limit_text(answer_text.size())};
  auto answer = core::parse_json<Json>(answer_text);
  if (!answer || !answer->is_object()) {
    if (!answer) return {nullptr, FailureKind::Internal, "the answer wasn't JSON"};
    return {nullptr, FailureKind::Internal, "it failed"};
  }
  if (auto ok = answer->find("ok"); ok != answer->end()) {
    const std::size_t size = core::to_json_text(*ok).size();
    if (size > kOutputLimit) return {nullptr, FailureKind::Output, output_limit_text(size)};
    return {std::move(*ok), std::nullopt, {}};
  }
  const auto error = answer->find("error");
  std::string text = error != answer->end() && error->is_string() ? error->get<std::string>() : "it failed";
  const auto kind = answer->find("kind");
  const std::string k = kind != answer->end() && kind->is_string() ? kind->get<std::string>() : "";
  if (limited.memory) return {nullptr, FailureKind::Memory, text};
  if (limited.stack) return {nullptr, FailureKind::Stack, text};
  if (k == "stack") return {nullptr, FailureKind::Stack, text};
  if (k == "memory") return {nullptr, FailureKind::Memory, text};
  if (k == "output") return {nullptr, FailureKind::Output, text};
  if (k == "script") return {nullptr, FailureKind::Script, text};
  return {nullptr, FailureKind::Internal, text};
}

}  // namespace

std::string seconds_text(std::uint64_t ms) {
  std::string text = std::to_string(ms / 1000);
  std::uint64_t rest = ms % 1000;
  if (rest == 0) return text;
  std::string fraction = std::to_string(rest);
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

std::string output_limit_text(std::size_t bytes) {
  return "Stopped: its output is " + std::to_string(bytes / 1024) + " KB; the limit is 256 KB.";
}

std::string runner_failure_text(FailureKind kind, const Limits& limits, std::string_view text) {
  switch (kind) {
    case FailureKind::Time:
      return "Stopped: it used its time limit (" + seconds_text(limits.ms) + " s).";
    case FailureKind::Fuel:
      return "Stopped: it used its instruction budget.";
    case FailureKind::Memory:
      return "Stopped: it used its memory limit (" + std::to_string(limits.memory_mb) + " MB).";
    case FailureKind::Stack:
      return "Stopped: its recursion went too deep.";
    case FailureKind::Output:
      return std::string(text);
    case FailureKind::Script:
    case FailureKind::Internal:
      break;
  }
  return "The sandbox stopped it: " + std::string(text);
}

std::uint64_t epoch_deadline_ticks(std::uint64_t ms) { return (ms + kTickMs - 1) / kTickMs + 1; }

std::uint64_t heap_limit_bytes(std::uint32_t memory_mb) {
  const std::uint64_t mb = memory_mb > 10 ? memory_mb - 8 : 2;
  return mb * 1'048'576;
}

core::Status prepare_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    wasm_rt_init();
    Z_qjs_init_module();
    std::thread([] { ticker().loop(); }).detach();
    // Its start-up system calls must be over before the filter goes up.
    ticker().running.wait(false);
  });
  return {};
}

protocol::RunResult run_job(const protocol::Run& run, const FileRequest& request_file) {
  const auto start = std::chrono::steady_clock::now();
  RunState state;
  state.request_file = &request_file;
  state.files = run.files;
  state.memory_limit = static_cast<std::uint64_t>(run.limits.memory_mb) * 1'048'576;
  state.fuel = run.limits.fuel;
  state.deadline = ticker().epoch.load() + epoch_deadline_ticks(run.limits.ms);

  JobOutcome outcome;
  {
    auto guest = std::make_unique<Guest>();
    guest->env.state = &state;
    guest->env.guest = &guest->instance;
    wasm_rt_allocate_memory(&guest->env.memory, kInitialPages, kMaxPages);
    Z_qjs_instantiate(&guest->instance, &guest->env);
    guest->made = true;

    const std::string input_text = core::to_json_text(run.input);
    Steps steps{&guest->env, static_cast<std::uint32_t>(std::min<std::uint64_t>(heap_limit_bytes(run.limits.memory_mb), UINT32_MAX)),
                &run.source, &input_text, run.files};
    StackWatch stack;
    stack.paint(&guest->env);
    ticker().set_active(true);
    const int trap = talvick_guest_try(&run_steps, &steps);
    ticker().set_active(false);
    const Limited limited{state.limit_hit, stack.limit_reached(&guest->env)};

    if (state.interrupt == Interrupt::Time) {
      outcome = {nullptr, FailureKind::Time, {}};
    } else if (state.interrupt == Interrupt::Fuel) {
      outcome = {nullptr, FailureKind::Fuel, {}};
    } else if (trap != 0) {
      if (talvick_guest_trap_is_exhaustion(trap)) outcome = {nullptr, FailureKind::Stack, {}};
      else if (state.limit_hit) outcome = {nullptr, FailureKind::Memory, {}};
      else if (!state.engine_fault.empty())
        outcome = {nullptr, FailureKind::Internal, "the sandbox's JavaScript engine failed: " + state.engine_fault};
      else outcome = {nullptr, FailureKind::Internal, talvick_guest_trap_text(trap)};
    } else if (steps.exception) {
      // Thrown outside the script's own run() (its module or our set-up), or not catchable.
      std::string text;
      const int inner = talvick_guest_try(
          +[](void* p) {
            auto* s = static_cast<Steps*>(p);
            s->answer = QJS_QTS_GetString(s->env->guest, s->ctx, s->exception);
          },
          &steps);
      // The engine's text of a value: a lone half of a surrogate pair comes out as bytes that
      // aren't UTF-8, and a text can be as long as the heap allows.
      if (inner == 0) text = utf8_with_replacement(utf8_prefix(first_line(c_text(&guest->env, steps.answer)), kAnswerLimit));
      if (text.empty()) text = "it failed";
      const bool ours = std::string_view(steps.stage) == "setup" || std::string_view(steps.stage) == "start";
      if (limited.memory) outcome = {nullptr, FailureKind::Memory, text};
      else if (limited.stack) outcome = {nullptr, FailureKind::Stack, text};
      else outcome = {nullptr, ours ? FailureKind::Internal : FailureKind::Script, text};
    } else if (steps.answer == 0) {
      outcome = {nullptr, state.limit_hit ? FailureKind::Memory : FailureKind::Internal, "couldn't start JavaScript"};
    } else {
      std::string answer;
      const int inner = talvick_guest_try(
          +[](void* p) {
            auto* s = static_cast<Steps*>(p);
            s->answer = QJS_QTS_GetString(s->env->guest, s->ctx, s->answer);
          },
          &steps);
      if (inner != 0) outcome = {nullptr, FailureKind::Internal, "the answer is out of bounds"};
      else outcome = from_answer(c_text(&guest->env, steps.answer), limited);
    }
  }

  RunResult result;
  const std::uint64_t used = state.callbacks * kFuelPerCallback;
  result.fuel_used = state.interrupt == Interrupt::Fuel ? run.limits.fuel : std::min(used, run.limits.fuel);
  result.logs = state.logs.take();
  if (outcome.failure) {
    result.failure = outcome.failure;
    result.message = runner_failure_text(*outcome.failure, run.limits, outcome.text);
  } else {
    result.output = std::move(outcome.output);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return result;
}

}  // namespace talvick::runner::sandbox
