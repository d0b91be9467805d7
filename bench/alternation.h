// A check of ours and plain libcurl sending the same requests, timed in turn: one of ours, then
// one of curl's, again and again, each on its own clock, and the medians of the two series
// compared. One benchmark after the other meets the host's drift (clock speed, the hypervisor's
// other guests) at different moments; taking turns puts both sides under the same conditions.
//
// The stand-ins serve each connection on a thread of its own, so ours and curl's are answered
// by two threads, which the kernel places as it likes: beside the client's thread on a busy
// processor, or alone on an idle one that is slow to wake. Unpinned, the same answers of the same
// stand-in took 0.6 ms on one side and 1.06 ms on the other in one run. PinnedThreads keeps the
// client on one processor and every other thread on a second, for both sides alike.
//
// On a virtual machine whose idle processors halt, as this project's hosts do, an idle processor
// goes back to the hypervisor, which may run other guests on it: waking it takes tens of
// microseconds, and it wakes with cold caches. Ours leaves the stand-in's processor idle while it
// reads an answer, and meets that at its next request; curl's side sends its next request at
// once. So the halts weighed on our side alone, and the more, the busier the host was: the same
// code's ratio moved with the hour. AwakeProcessors asks the kernel for idle processors that poll
// instead (PM QoS, as latency benchmarks do), for both sides alike. Only a cpuidle driver (such
// as haltpoll) honours that request: a guest without one halts its idle processors whatever is
// asked, and there the ratio still carries the wake-ups (the counter `awake` says which it was).
#pragma once

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bench/awake_processors.h"
#include "bench/curl_trust.h"
#include "bench/sent_requests.h"

namespace talvick::bench {

// While it lives, the thread that made it runs on the first processor it was allowed and every
// other thread of the process (and those they start) on the second. Each thread's own set comes
// back when it ends. With fewer than two processors it changes nothing.
class PinnedThreads {
 public:
  PinnedThreads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.size() < 2) return;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      pid_t tid = 0;
      try {
        tid = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
      } catch (...) {
        continue;
      }
      cpu_set_t before;
      CPU_ZERO(&before);
      if (sched_getaffinity(tid, sizeof before, &before) != 0) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(tid == self ? cpus[0] : cpus[1], &one);
      if (sched_setaffinity(tid, sizeof one, &one) == 0) pinned_.emplace_back(tid, before);
    }
  }
  ~PinnedThreads() {
    // A thread that ended since is gone from the kernel's list; its call fails and is let be.
    for (const auto& [tid, before] : pinned_) sched_setaffinity(tid, sizeof before, &before);
  }
  PinnedThreads(const PinnedThreads&) = delete;
  PinnedThreads& operator=(const PinnedThreads&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> pinned_;
};

// Plain libcurl sending recorded requests (GETs, as a stand-in noted them) to `origin`, each with
// its own header lines, one after another on one kept connection, the answers thrown away.
class CurlReplay {
 public:
  CurlReplay(const std::string& origin, const std::vector<SentRequests::Request>& requests, std::string pem)
      : headers_(requests), pem_(std::move(pem)) {
    for (const auto& r : requests) urls_.push_back(origin + r.target.substr(r.target.find(' ') + 1));
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlReplay::discard);
    reach_stand_in(easy_, pem_);
  }
  ~CurlReplay() { curl_easy_cleanup(easy_); }
  CurlReplay(const CurlReplay&) = delete;
  CurlReplay& operator=(const CurlReplay&) = delete;

  [[nodiscard]] std::size_t size() const { return urls_.size(); }
  // Every recorded request once; false at the first that fails (or when none were recorded).
  [[nodiscard]] bool operator()() {
    if (urls_.empty()) return false;
    for (std::size_t i = 0; i < urls_.size(); ++i) {
      curl_easy_setopt(easy_, CURLOPT_URL, urls_[i].c_str());
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_[i]);
      if (curl_easy_perform(easy_) != CURLE_OK) return false;
    }
    return true;
  }

 private:
  static std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

  std::vector<std::string> urls_;
  CurlHeaderLists headers_;
  std::string pem_;
  CURL* easy_ = nullptr;
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The calling thread's processor time so far, in ms.
inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Each iteration runs `ours` once and then `theirs` once (each true when it held), each timed on
// its own, after one untimed round of both; the iteration's time is the two together. Counters:
// ours_ms and curl_ms, the medians, and ratio, ours over curl's; ours_cpu_ms and curl_cpu_ms,
// the medians of the processor time the calling thread spent on each (the stand-in's is not in
// them: it runs on threads of its own); awake, 1 when idle processors polled (AwakeProcessors),
// 0 when they could halt.
template <typename Ours, typename Theirs>
void time_in_turn(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
  using clock = std::chrono::steady_clock;
  const PinnedThreads pinned;
  const AwakeProcessors awake;
  if (!ours() || !theirs()) {
    state.SkipWithError("the first round failed");
    return;
  }
  std::vector<double> ours_ms, curl_ms, ours_cpu, curl_cpu;
  for (auto _ : state) {
    const double cpu_a = thread_cpu_ms();
    const auto a = clock::now();
    if (!ours()) state.SkipWithError("our check failed");
    const auto b = clock::now();
    const double cpu_b = thread_cpu_ms();
    if (!theirs()) state.SkipWithError("a request of curl's failed");
    const auto c = clock::now();
    const double cpu_c = thread_cpu_ms();
    ours_ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    curl_ms.push_back(std::chrono::duration<double, std::milli>(c - b).count());
    ours_cpu.push_back(cpu_b - cpu_a);
    curl_cpu.push_back(cpu_c - cpu_b);
    state.SetIterationTime(std::chrono::duration<double>(c - a).count());
  }
  const double o = median(std::move(ours_ms)), t = median(std::move(curl_ms));
  state.counters["ours_ms"] = o;
  state.counters["curl_ms"] = t;
  state.counters["ratio"] = t > 0 ? o / t : 0;
  state.counters["ours_cpu_ms"] = median(std::move(ours_cpu));
  state.counters["curl_cpu_ms"] = median(std::move(curl_cpu));
  state.counters["awake"] = awake.held() ? 1 : 0;
}

}  // namespace talvick::bench
