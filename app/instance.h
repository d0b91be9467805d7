// Single instance: one copy of the desktop application runs per user. The running copy serves the
// "app" channel; a later launch finds it taken, asks the running copy to show its main window
// ("show\n", answered "ok\n") and ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/states.h"
#include "core/asio.h"
#include "core/guarded.h"
#include "core/runtime.h"
#include "core/time.h"
#include "platform/channel.h"

namespace talvick::app {

namespace asio = core::asio;

// The time limits of the hand-over; tests shorten them.
struct InstanceTiming {
  // How long a launch keeps trying to become the running copy or to hand over.
  std::chrono::milliseconds claim_window{5000};
  // Between two rounds of the claim loop.
  std::chrono::milliseconds claim_pause{250};
  // The whole second-launch exchange: connect, write, read the answer.
  std::chrono::milliseconds exchange_limit{1000};
  // The listener's pause after a failed accept.
  std::chrono::milliseconds accept_pause{1000};
};

// The shared state that keeps the claimed channel until the setup sequence serves it, and the
// stop signal that ends the serving.
struct Instance {
  explicit Instance(std::optional<platform::ChannelListener> claimed = std::nullopt)
      : listener("instance listener", std::move(claimed)) {}

  // Set once, by release_instance; every listener loop and unanswered connection watches it.
  platform::StopSignal stop;
  // Present after a successful claim until the setup sequence takes it out.
  core::Guarded<std::optional<platform::ChannelListener>> listener;

  // The claimed listener, once (none when already taken or released).
  [[nodiscard]] std::optional<platform::ChannelListener> take_listener();
};

enum class LaunchOutcome {
  // This process is the running copy; the listener is in the result.
  RunningCopy,
  // The running copy showed its window; this launch ends (exit code 0).
  HandedOver,
  // A copy holds the channel but did not answer within the claim window; this launch ends
  // (exit code 0) after "talvick: another copy of Talvick holds the app channel but isn't
  // answering".
  NoAnswer,
  // The channel could not be claimed for another reason; the application runs without a
  // listener, after "background: second launches won't be handled: {}".
  WithoutSingleInstance,
};

struct Launch {
  LaunchOutcome outcome = LaunchOutcome::WithoutSingleInstance;
  std::optional<platform::ChannelListener> listener;  // with RunningCopy
};

// The claim loop at start: claims "app"; while another copy listens, asks it to show its window,
// and retries the whole claim every claim_pause until claim_window has passed, so that a copy
// that is quitting is replaced as soon as it has released the channel. Runs on the calling
// thread with blocking sleeps (before the window shell starts).
[[nodiscard]] Launch claim_single_instance(const InstanceTiming& timing = {},
                                           core::Clock& clock = core::system_clock());

// The second launch's exchange with the running copy at `path`: connect (which checks that the
// server runs under this user), write "show\n", read one line. True only when the trimmed line is
// exactly "ok" within `limit`.
[[nodiscard]] asio::awaitable<bool> send_show_to_running_copy(
    std::filesystem::path path, std::chrono::milliseconds limit = std::chrono::seconds(1));

// How the running copy serves its channel: a connection that has not sent its line within
// `read_limit` is closed, and while `most_connections` are open a new one is closed at once, so
// that no local program can keep the listener's descriptors for itself.
struct InstanceServing {
  std::chrono::milliseconds read_limit{1000};
  std::size_t most_connections = 8;
};

// Brings the main window forward. The application plugs show_main_window in here; it must be safe
// to call from any thread.
using ShowMainWindow = std::function<void()>;

// Starts run_instance_listener as a task on the runtime and returns at once.
void spawn_instance_listener(core::Runtime& runtime, platform::ChannelListener listener,
                             platform::StopSubscription stop, ShowMainWindow show,
                             std::chrono::milliseconds accept_pause = std::chrono::seconds(1),
                             InstanceServing serving = {});

// The serving loop of the "app" channel: each connection gets its own task; an accept error is
// written as "background: {}" and followed by a pause; the loop ends (and drops the listener,
// which releases the name) when the stop signal is set or its owner has gone.
[[nodiscard]] asio::awaitable<void> run_instance_listener(platform::ChannelListener listener,
                                                          platform::StopSubscription stop,
                                                          ShowMainWindow show,
                                                          std::chrono::milliseconds accept_pause,
                                                          InstanceServing serving = {});

// One connection: reads one line within `read_limit`; for "show" (trimmed, case-sensitive) and while not stopping,
// calls `show` and then, if still not stopping, answers "ok\n". Anything else closes the
// connection without an answer.
[[nodiscard]] asio::awaitable<void> handle_instance_connection(platform::ChannelStream pipe,
                                                               ShowMainWindow show,
                                                               platform::StopSubscription stop,
                                                               std::chrono::milliseconds read_limit =
                                                                   std::chrono::seconds(1));

// Sets the stop signal (every listener loop ends; no pending connection will be answered) and
// drops a listener that was never taken. Does nothing when Instance is not registered.
void release_instance(const States& states);

}  // namespace talvick::app
