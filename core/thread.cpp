/*
 * Starts named threads, joinable or detached, with an optional stack size. Name and function
 * travel in a heap-allocated Start that belongs to the new thread once pthread_create succeeds and
 * to the caller if it fails.
 */
#include "core/thread.h"

#include <pthread.h>

#include <memory>

#include "core/diag.h"

namespace talvick::core {

std::string short_thread_name(std::string_view name) {
  std::string s(name);
  // Shortens the prefix to save room: "pipelines-worker-12" becomes "pl-worker-12". Linux takes at
  // most 15 bytes plus the terminator and rejects longer names outright.
  if (s.starts_with("pipelines-")) s = "pl-" + s.substr(10);
  if (s.size() > 15) s.resize(15);
  return s;
}

namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* thread_main(void* arg) {
  // Takes ownership first, so Start is freed when the function returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), short_thread_name(start->name).c_str());
  start->fn();
  return nullptr;
}

}  // namespace

std::thread spawn_thread(std::string name, std::function<void()> fn, std::size_t stack_bytes) {
  if (stack_bytes == 0) {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), short_thread_name(name).c_str());
      fn();
    });
  }
  // std::thread cannot set a stack size: start a pthread with one and join it from a std::thread
  // that owns it, so callers still get a joinable std::thread.
  auto* start = new Start{std::move(name), std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // thread_main never ran, so Start is still ours. The function runs anyway, on a thread with
    // the default stack size.
    std::unique_ptr<Start> owned(start);
    diag("talvick: ", "can't start thread " + owned->name);
    return std::thread(std::move(owned->fn));
  }
  return std::thread([tid] { pthread_join(tid, nullptr); });
}

bool spawn_detached_thread(std::string name, std::function<void()> fn, std::size_t stack_bytes,
                           std::string* failure) {
  auto* start = new Start{std::move(name), std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Zero keeps the default size.
  if (stack_bytes != 0) pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    // failure may be null when the caller doesn't want the reason.
    if (failure) *failure = "can't start a thread (error " + std::to_string(rc) + ")";
    return false;
  }
  return true;
}

}  // namespace talvick::core
