/*
 * Finds host names for addresses without making the caller wait: a call answers from the cache,
 * and a miss marks the address pending and queues it for one worker thread, whose cleaned answer a
 * later call picks up. Failed lookups are cached too, so an address without a name isn't looked up
 * at every call. One lock guards the cache, the other the queue, the flags and the worker's start;
 * they are never held together.
 */
#include "connections/reverse_dns.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "connections/per_app_net.h"
#include "core/text.h"
#include "core/thread.h"
#include "platform/dns.h"

namespace talvick::connections {

// Gives the name in lower case: "Host.Example." becomes "host.example". "localhost" is refused for
// having no dot.
std::optional<std::string> clean_host_name(std::string_view raw, std::string_view address_text) {
  raw = raw.substr(0, raw.find('\0'));
  raw = core::trim(raw);
  while (!raw.empty() && raw.back() == '.') raw.remove_suffix(1);
  if (raw.empty() || raw.size() > kLongestHostName || raw.find('.') == std::string_view::npos)
    return std::nullopt;
  std::string name;
  name.reserve(raw.size());
  bool only_digits_and_dots = true;
  for (char c : raw) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != '_') return std::nullopt;
    if (letter || c == '-' || c == '_') only_digits_and_dots = false;
    name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // An IPv6 text holds ":", which the check above refuses; a dotted IPv4 text is digits and dots.
  if (only_digits_and_dots || name == address_text) return std::nullopt;
  return name;
}

ReverseDns::ReverseDns(Resolver resolve, Clock clock)
    : resolve_(resolve ? std::move(resolve) : Resolver(platform::reverse_lookup)),
      clock_(clock ? std::move(clock) : Clock([] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      })) {}

ReverseDns::~ReverseDns() {
  {
    std::lock_guard lock(queue_lock_);
    stopping_ = true;
  }
  queue_ready_.notify_all();
  // A lookup in progress isn't interrupted, so this waits for it; addresses still queued are
  // dropped.
  if (worker_.joinable()) worker_.join();
}

// Whole seconds, rounded down; a clock that went backwards gives 0, since a negative double can't
// be converted to unsigned.
std::uint64_t ReverseDns::age(double then) const {
  const double d = clock_() - then;
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

std::optional<std::string> ReverseDns::name(const platform::IpAddress& address) {
  return name(address, address_text(address));
}

std::optional<std::string> ReverseDns::name(const platform::IpAddress& address,
                                            const std::string& text) {
  {
    std::lock_guard lock(cache_lock_);
    auto it = cache_.find(text);
    if (it != cache_.end()) {
      // An entry past its limit falls through and is asked again, including a pending one that
      // never got its answer.
      const Entry& e = it->second;
      const auto a = age(e.at);
      if (e.pending && a < kReverseDnsPendingSeconds) return std::nullopt;
      if (!e.pending && e.name && a < kReverseDnsNameSeconds) return e.name;
      if (!e.pending && !e.name && a < kReverseDnsNoNameSeconds) return std::nullopt;
    }
    if (cache_.size() >= kReverseDnsCacheSize) {
      // Answered entries, named ones too, go by the no-name limit here. If that frees nothing, the
      // whole cache is dropped to keep it bounded.
      std::erase_if(cache_, [this](const auto& kv) {
        const auto a = age(kv.second.at);
        return kv.second.pending ? a >= kReverseDnsPendingSeconds : a >= kReverseDnsNoNameSeconds;
      });
      if (cache_.size() >= kReverseDnsCacheSize) cache_.clear();
    }
    cache_[text] = Entry{true, clock_(), std::nullopt};
  }
  bool queued = false;
  {
    std::lock_guard lock(queue_lock_);
    // Started on the first miss; after a failed start worker_ stays unjoinable, so a later miss
    // tries again.
    if (!worker_.joinable() && !stopping_) {
      try {
        worker_ = core::spawn_thread("reverse-dns", [this] { work(); });
      } catch (const std::system_error&) {
        std::fputs("reverse-dns: could not start the worker thread\n", stderr);
      }
    }
    if (worker_.joinable() && queue_.size() < kReverseDnsQueue) {
      queue_.push_back(address);
      queued = true;
    }
  }
  if (queued) {
    queue_ready_.notify_one();
    return std::nullopt;
  }
  // Not queued: the next tick asks again.
  std::lock_guard lock(cache_lock_);
  // A pending entry left here would block new attempts until its limit passed.
  cache_.erase(text);
  return std::nullopt;
}

void ReverseDns::work() {
  for (;;) {
    platform::IpAddress address;
    {
      std::unique_lock lock(queue_lock_);
      queue_ready_.wait(lock, [this] { return stopping_ || (!held_ && !queue_.empty()); });
      if (stopping_) return;
      address = queue_.front();
      queue_.pop_front();
    }
    const std::string text = address_text(address);
    {
      std::lock_guard lock(cache_lock_);
      auto it = cache_.find(text);
      // The entry was dropped while the address waited, so the lookup is skipped.
      if (it == cache_.end() || !it->second.pending) continue;
    }
    std::optional<std::string> found;
    // No lock is held during the lookup, so a slow one doesn't block callers.
    if (auto raw = resolve_(address)) found = clean_host_name(*raw, text);
    std::lock_guard lock(cache_lock_);
    auto it = cache_.find(text);
    // Checked again because the cache may have been cleared meanwhile; a late answer must not
    // refill it.
    if (it != cache_.end() && it->second.pending) it->second = Entry{false, clock_(), std::move(found)};
  }
}

void ReverseDns::set_enabled(bool on) {
  enabled_.store(on);
  if (on) return;
  std::lock_guard lock(cache_lock_);
  cache_.clear();
}

std::size_t ReverseDns::cached() const {
  std::lock_guard lock(cache_lock_);
  return cache_.size();
}

std::size_t ReverseDns::queued() const {
  std::lock_guard lock(queue_lock_);
  return queue_.size();
}

// Holding stops the worker from taking the next address, not a lookup already running; stopping
// overrides it.
void ReverseDns::hold_worker(bool held) {
  {
    std::lock_guard lock(queue_lock_);
    held_ = held;
  }
  queue_ready_.notify_all();
}

}  // namespace talvick::connections
