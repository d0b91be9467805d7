// The bridge listener in the application: it claims the per-user "tabs" channel at start-up and
// serves every native-messaging host that connects (one per browser profile), keeping what each
// reports in `BrowserTabs` for as long as its connection lasts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/tabs.h"
#include "core/guarded.h"
#include "core/runtime.h"
#include "platform/channel.h"

namespace talvick::browser::bridge {

struct BridgeStatus {
  bool supported = false;  // the bridge works on this system
  bool listening = false;  // the listener holds the "tabs" channel
  std::optional<std::string> error;  // why claiming the channel failed
  friend bool operator==(const BridgeStatus&, const BridgeStatus&) = default;
};

class Bridge {
 public:
  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void set(BridgeStatus status);
  // {false, false, none} when the lock is poisoned.
  [[nodiscard]] BridgeStatus get();
  void poison() { status_.poison(); }

 private:
  core::Guarded<BridgeStatus> status_{"browser bridge"};
};

// At most this many hosts are served at once; another is closed at once (it reconnects).
inline constexpr std::size_t kMaxConnections = 16;

struct BridgeTimes {
  std::chrono::milliseconds claim_for{10'000};    // how long another copy's claim is waited out
  std::chrono::milliseconds claim_every{250};
  std::chrono::milliseconds hello_within{5'000};  // a host's first line must come by then
  std::chrono::milliseconds accept_pause{1'000};
};

struct BridgeContext {
  std::shared_ptr<BrowserTabs> tabs;
  std::shared_ptr<Bridge> bridge;
  // Sends the event "browser_tabs" (no payload) to every window.
  std::function<void()> emit_tabs_changed;
  // The application's stop signal; none: the listener runs for the life of the process.
  std::optional<platform::StopSubscription> stop;
  // Whether the browser process a host names runs under this user; a host naming another
  // user's process is not served. Defaults to the process list's owner check.
  std::function<bool(std::uint32_t)> is_own_process;
  BridgeTimes times;
};

// Whether the process runs under this process's own user (its real user id).
[[nodiscard]] bool is_process_of_this_user(std::uint32_t pid);

// Marks the bridge supported and starts the listener on the runtime; returns at once.
void spawn_browser_bridge(core::Runtime& runtime, BridgeContext context);

// The listener itself, for tests that run it on their own executor.
[[nodiscard]] core::asio::awaitable<void> bridge_listener(std::shared_ptr<BridgeContext> context);

// Serves one accepted host to its end.
[[nodiscard]] core::asio::awaitable<void> bridge_connection(std::shared_ptr<BridgeContext> context,
                                                            platform::ChannelStream pipe);

}  // namespace talvick::browser::bridge
