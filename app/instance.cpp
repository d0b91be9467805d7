#include "app/instance.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>

#include "core/diag.h"
#include "core/text.h"

namespace talvick::app {

namespace fs = std::filesystem;
using platform::ChannelError;
using platform::ChannelKind;
using platform::ChannelStream;

namespace {

// Both sides read through a buffer of this size; a longer line is not a word of the exchange.
constexpr std::size_t kReadBuffer = 8192;

// One line (up to a line feed or the end of the stream), trimmed; none on a read error, an
// over-long line or text that is not UTF-8.
asio::awaitable<std::optional<std::string>> read_line(ChannelStream& pipe) {
  std::string buf;
  auto [ec, n] = co_await asio::async_read_until(pipe, asio::dynamic_buffer(buf, kReadBuffer), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec && ec != asio::error::eof) co_return std::nullopt;
  if (!ec) buf.resize(n);
  if (!core::is_valid_utf8(buf)) co_return std::nullopt;
  co_return std::string(core::trim(buf));
}

asio::awaitable<core::Result<bool>> exchange_show(fs::path path) {
  auto pipe = co_await platform::connect_channel_pipe(std::move(path));
  if (!pipe) co_return std::unexpected(pipe.error());
  static constexpr std::string_view kRequest = "show\n";
  auto [wec, written] = co_await asio::async_write(
      *pipe, asio::buffer(kRequest.data(), kRequest.size()), asio::as_tuple(asio::use_awaitable));
  if (wec || written != kRequest.size()) co_return false;
  auto line = co_await read_line(*pipe);
  co_return line.has_value() && *line == "ok";
}

// Runs the exchange on a small runtime of its own, which is dropped after it.
bool hand_over(const fs::path& path, std::chrono::milliseconds limit) {
  try {
    asio::io_context io(1);
    bool answered = false;
    asio::co_spawn(io, send_show_to_running_copy(path, limit), [&](std::exception_ptr e, bool ok) {
      if (!e) answered = ok;
    });
    io.run();
    return answered;
  } catch (const std::exception&) {
    return false;
  }
}

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    core::diag("background: ", ex.what());
  } catch (...) {
    core::diag("background: ", "the instance listener failed");
  }
}

asio::awaitable<void> serve_connection(ChannelStream& pipe, ShowMainWindow show,
                                       platform::StopSubscription stop,
                                       std::chrono::milliseconds read_limit);
asio::awaitable<void> serve_counted(ChannelStream pipe, ShowMainWindow show,
                                    platform::StopSubscription stop,
                                    std::chrono::milliseconds read_limit,
                                    std::shared_ptr<std::atomic<std::size_t>> open);

template <class Task>
void spawn_logged(const asio::any_io_executor& ex, Task task) {
  asio::co_spawn(ex, std::move(task), log_failure);
}

}  // namespace

std::optional<platform::ChannelListener> Instance::take_listener() {
  auto locked = listener.lock();
  if (!locked) return std::nullopt;
  return std::exchange(**locked, std::nullopt);
}

Launch claim_single_instance(const InstanceTiming& timing, core::Clock& clock) {
  const core::Millis deadline = clock.monotonic_ms() + timing.claim_window.count();
  for (;;) {
    auto claim = platform::claim_channel_pipe(ChannelKind::App);
    if (claim) return Launch{LaunchOutcome::RunningCopy, std::move(*claim)};
    if (claim.error().kind != ChannelError::Kind::AlreadyListening) {
      core::diag("background: ",
                 fmt::format("second launches won't be handled: {}", claim.error().message()));
      return Launch{LaunchOutcome::WithoutSingleInstance, std::nullopt};
    }
    // The running copy raises its own window; nothing has to be granted to it here.
    if (auto token = platform::read_channel_token(ChannelKind::App)) {
      if (auto path = platform::channel_socket_path(ChannelKind::App, *token);
          path && hand_over(*path, timing.exchange_limit))
        return Launch{LaunchOutcome::HandedOver, std::nullopt};
    }
    if (clock.monotonic_ms() >= deadline) {
      core::diag("talvick: ", "another copy of Talvick holds the app channel but isn't answering");
      return Launch{LaunchOutcome::NoAnswer, std::nullopt};
    }
    clock.sleep_for(timing.claim_pause.count());
  }
}

asio::awaitable<bool> send_show_to_running_copy(fs::path path, std::chrono::milliseconds limit) {
  auto r = co_await core::with_timeout(exchange_show(std::move(path)), limit,
                                       "the running copy didn't answer");
  co_return r.has_value() && *r;
}

void spawn_instance_listener(core::Runtime& runtime, platform::ChannelListener listener,
                             platform::StopSubscription stop, ShowMainWindow show,
                             std::chrono::milliseconds accept_pause, InstanceServing serving) {
  spawn_logged(runtime.executor(), run_instance_listener(std::move(listener), std::move(stop),
                                                         std::move(show), accept_pause, serving));
}

asio::awaitable<void> run_instance_listener(platform::ChannelListener listener,
                                            platform::StopSubscription stop, ShowMainWindow show,
                                            std::chrono::milliseconds accept_pause,
                                            InstanceServing serving) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Connections being served; each handler gives its place back when it ends.
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  while (!stop.is_set() && !stop.owner_gone()) {
    auto next =
        co_await (platform::check_pipe_client_user(listener) || platform::wait_watch_changed(stop));
    if (next.index() == 1) break;
    auto& accepted = std::get<0>(next);
    if (!accepted) {
      core::diag("background: ", accepted.error().message);
      asio::steady_timer pause(ex, accept_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (open->load() >= serving.most_connections) continue;  // dropped: closed at once
    ++*open;
    spawn_logged(ex, serve_counted(std::move(*accepted), show, stop, serving.read_limit, open));
  }
  // Leaving drops the listener: the socket closes and the name is free for the next claim.
}

asio::awaitable<void> handle_instance_connection(ChannelStream pipe, ShowMainWindow show,
                                                 platform::StopSubscription stop,
                                                 std::chrono::milliseconds read_limit) {
  co_await serve_connection(pipe, std::move(show), std::move(stop), read_limit);
}

namespace {

asio::awaitable<void> serve_connection(ChannelStream& pipe, ShowMainWindow show,
                                       platform::StopSubscription stop,
                                       std::chrono::milliseconds read_limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, read_limit);
  // A peer that sends nothing is closed when the time is up (the read is cancelled).
  auto read =
      co_await (read_line(pipe) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() != 0) co_return;
  auto& line = std::get<0>(read);
  if (!line || *line != "show") co_return;
  if (stop.is_set()) co_return;
  if (show) {
    try {
      show();
    } catch (const std::exception& e) {
      core::diag("background: ", e.what());
    }
  }
  // A copy that began to quit while showing does not answer, so the new launch takes over.
  if (stop.is_set()) co_return;
  static constexpr std::string_view kAnswer = "ok\n";
  co_await asio::async_write(pipe, asio::buffer(kAnswer.data(), kAnswer.size()),
                             asio::as_tuple(asio::use_awaitable));
}

// One connection counted among those open: its place is given back before it closes, so a peer
// that saw it close finds the place free.
asio::awaitable<void> serve_counted(ChannelStream pipe, ShowMainWindow show,
                                    platform::StopSubscription stop,
                                    std::chrono::milliseconds read_limit,
                                    std::shared_ptr<std::atomic<std::size_t>> open) {
  struct Place {
    std::shared_ptr<std::atomic<std::size_t>> open;
    ~Place() { --*open; }
  };
  {
    Place place{open};
    co_await serve_connection(pipe, std::move(show), std::move(stop), read_limit);
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

}  // namespace

void release_instance(const States& states) {
  auto instance = states.get<Instance>();
  if (!instance) return;
  instance->stop.set();
  auto dropped = instance->take_listener();
}

}  // namespace talvick::app
