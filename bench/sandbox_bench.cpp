// talvick-sandbox from the desktop's side: cold start to Ready, one warm run of a trivial script,
// and a 1,000,000-iteration loop, beside the same QuickJS-ng wasm file run by Node 20's
// WebAssembly through the same npm package (bench/sandbox_node.mjs), in the same sitting.
// Goals: cold start under 50 ms, a warm run under 2 ms, the loop within 2x of Node.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/child_process.h"
#include "runner/protocol/frames.h"

namespace {

namespace protocol = talvick::runner::protocol;
using Clock = std::chrono::steady_clock;

// Only the variable's presence counts, so an empty value also turns short mode on.
bool short_mode() { return std::getenv("TALVICK_BENCH_SHORT") != nullptr; }

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Sandbox {
  std::unique_ptr<talvick::platform::ChildProcess> child;
  // `in` is the end that writes to the child's stdin and `out` the end that reads its stdout.
  talvick::platform::OwnedFd in, out;
  std::uint64_t id = 0;

  // Returns only after the child has sent a first frame that decodes, so timing this call covers
  // the launch and the child's own startup. It must succeed before run() is called.
  bool start() {
    talvick::platform::ChildLaunch launch;
    launch.program = TALVICK_SANDBOX_PROGRAM;
    auto c = talvick::platform::start_child(launch);
    if (!c) return false;
    child = std::move(*c);
    in = child->take_stdin();
    out = child->take_stdout();
    auto frame = protocol::read_frame(out.get());
    return frame && *frame && protocol::decode_from_runner(**frame).has_value();
  }
  // Sends one request and blocks for one reply, so a sandbox has at most one run in progress. A
  // broken pipe, a reply other than Done and a script that failed all give false.
  bool run(const std::string& source) {
    // The id is raised before use, so the first run of a sandbox is number 1.
    protocol::Run r{++id, source, talvick::core::Json{{"text", "hello"}}, false, {60'000, 32, 1'000'000'000'000ULL}};
    if (!protocol::write_frame(in.get(), protocol::encode(protocol::ToRunner(r)))) return false;
    auto frame = protocol::read_frame(out.get());
    if (!frame || !*frame) return false;
    auto m = protocol::decode_from_runner(**frame);
    const auto* done = m ? std::get_if<protocol::Done>(&*m) : nullptr;
    return done && !done->result.failure;
  }
};

const std::string kTrivial = "export function run(input) { return { text: input.text.toUpperCase() }; }";
// The sum is 499,999,500,000, well below 2^53, so the script's number stays exact.
const std::string kLoop = "export function run() { let n = 0; for (let i = 0; i < 1000000; i++) n += i; return { n }; }";

void figures() {
  const int runs = short_mode() ? 2 : 20;
  // Each starts far above any real time in milliseconds, so the first measurement replaces it and
  // the minimum is kept.
  double cold = 1e9, warm = 1e9, loop = 1e9;
  for (int i = 0; i < (short_mode() ? 1 : 5); ++i) {
    // A new process for each round, or the second start would no longer be a cold one.
    Sandbox s;
    const auto t = Clock::now();
    if (!s.start()) {
      std::printf("talvick-sandbox: didn't start\n");
      return;
    }
    cold = std::min(cold, ms_since(t));
  }
  Sandbox s;
  // This first run isn't timed. It makes the sandbox warm, so the rounds below leave out what only
  // a first run costs.
  if (!s.start() || !s.run(kTrivial)) {
    std::printf("talvick-sandbox: a run failed\n");
    return;
  }
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    s.run(kTrivial);
    warm = std::min(warm, ms_since(t));
  }
  for (int i = 0; i < (short_mode() ? 1 : 5); ++i) {
    const auto t = Clock::now();
    s.run(kLoop);
    loop = std::min(loop, ms_since(t));
  }
  std::printf("talvick-sandbox, cold start to Ready: %.1f ms (best of %d)\n", cold, short_mode() ? 1 : 5);
  std::printf("talvick-sandbox, one warm run of a trivial script: %.3f ms (best of %d)\n", warm, runs);
  std::printf("talvick-sandbox, a 1,000,000-iteration loop: %.3f s\n", loop / 1000);
  // Node writes to the same stdout through its own process. Without the flush, these lines could
  // appear after Node's when the output goes to a file or a pipe.
  std::fflush(stdout);
  // Node gets the same number of runs, and the single quotes keep a path with spaces together in
  // the shell.
  const std::string command = "node '" TALVICK_SOURCE_DIR "/bench/sandbox_node.mjs' " + std::to_string(runs);
  if (std::system(command.c_str()) != 0) std::printf("Node 20 WebAssembly: node didn't run\n");
}

void BM_WarmTrivialRun(benchmark::State& state) {
  Sandbox s;
  if (!s.start()) {
    state.SkipWithError("talvick-sandbox didn't start");
    return;
  }
  for (auto _ : state)
    if (!s.run(kTrivial)) state.SkipWithError("the run failed");
}
BENCHMARK(BM_WarmTrivialRun)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The figures come before the library reads its flags, so they are printed whatever benchmark
  // filter is given.
  figures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
