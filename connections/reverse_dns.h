// Server names for the internet addresses the connection list shows, by reverse DNS. The lookups
// never run on the sampler thread: the list asks a cache, which answers at once with a known
// name or nothing, and queues the address for one background worker ("reverse-dns") that asks
// the system resolver and writes the checked name back. Off until the user turns it on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>

#include "platform/sockets.h"

namespace talvick::connections {

inline constexpr std::size_t kReverseDnsQueue = 256;
inline constexpr std::size_t kReverseDnsCacheSize = 4096;
inline constexpr std::uint64_t kReverseDnsPendingSeconds = 30;
inline constexpr std::uint64_t kReverseDnsNameSeconds = 3600;
inline constexpr std::uint64_t kReverseDnsNoNameSeconds = 600;
inline constexpr std::size_t kLongestHostName = 253;

// The name the resolver gave, cleaned (white space and trailing dots gone, ASCII lower case) and
// checked: at most 253 bytes, at least one dot, only ASCII letters, digits, "-", "." and "_",
// and not an address (nor `address_text` itself). Nothing when it fails a check.
[[nodiscard]] std::optional<std::string> clean_host_name(std::string_view raw,
                                                         std::string_view address_text);

class ReverseDns {
 public:
  using Resolver = std::function<std::optional<std::string>(const platform::IpAddress&)>;
  // Monotonic seconds.
  using Clock = std::function<double()>;

  // The system resolver and the steady clock unless told otherwise.
  explicit ReverseDns(Resolver resolve = {}, Clock clock = {});
  ~ReverseDns();
  ReverseDns(const ReverseDns&) = delete;
  ReverseDns& operator=(const ReverseDns&) = delete;

  // The known name of an internet address, at once; queues a lookup when none is known (or
  // the known one is old) and none is out.
  [[nodiscard]] std::optional<std::string> name(const platform::IpAddress& address);
  // The same for a caller that holds the address's text already (as `address_text` gives it).
  [[nodiscard]] std::optional<std::string> name(const platform::IpAddress& address,
                                                const std::string& text);

  // Turning it off forgets every name, so that turning it on again looks them up afresh.
  void set_enabled(bool on);
  [[nodiscard]] bool enabled() const { return enabled_.load(); }

  // For tests: the entries the cache holds, and how many addresses wait for the worker.
  [[nodiscard]] std::size_t cached() const;
  [[nodiscard]] std::size_t queued() const;
  // For tests: holds the worker before it takes the next address, or lets it go.
  void hold_worker(bool held);

 private:
  struct Entry {
    bool pending = true;
    double at = 0;  // queued or resolved
    std::optional<std::string> name;
  };
  void work();
  [[nodiscard]] std::uint64_t age(double then) const;

  Resolver resolve_;
  Clock clock_;
  std::atomic<bool> enabled_{false};

  mutable std::mutex cache_lock_;
  std::map<std::string, Entry> cache_;  // by address text

  mutable std::mutex queue_lock_;
  std::condition_variable queue_ready_;
  std::deque<platform::IpAddress> queue_;
  bool stopping_ = false;
  bool held_ = false;
  std::thread worker_;
};

}  // namespace talvick::connections
