/*
 * Runs the accepting side of the AI-app channel, from the switch down to single connections.
 * Switching on starts one accept loop, which first claims the channel and then hands each accepted
 * stream to a coroutine on the lane executor. That coroutine checks the peer, reads the Hello line
 * and only then starts an MCP session. The stop signal held in the registry reaches the loop and
 * its connections through subscriptions, so switching off only sets it and doesn't wait.
 * Connection counts are shared atomics, as the tasks that lower them can outlive the loop.
 */
#include "mcp_server/listener/listener.h"

#include <sys/socket.h>

#include <atomic>
#include <limits>

#include "core/diag.h"
#include "core/paths.h"
#include "core/text.h"
#include "mcp_server/bridge/bridge.h"
#include "mcp_server/server/session.h"
#include "platform/processes.h"

namespace talvick::mcp_server::listener {

using namespace boost::asio::experimental::awaitable_operators;

using core::Json;

namespace {
core::Error bad_hello(std::string text) { return core::Error(core::ErrorKind::InvalidInput, std::move(text)); }

// Negative numbers and fractions are refused along with too large ones. The range is tested before
// the cast, which would otherwise turn 4294967297 into 1 and let it pass as a supported version.
core::Result<std::uint32_t> hello_version(const Json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(bad_hello("the bridge version is not a 32-bit number"));
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}
}  // namespace

// Both {"talvickMcpBridge":1,"launcher":"x"} and [1,"x"] give version 1 and launcher "x". Which
// versions are acceptable is left to the caller.
core::Result<Hello> parse_hello(std::string_view line) {
  core::JsonReadOptions options;
  // A repeated member fails the parse instead of leaving one of its two values to win.
  options.duplicates = core::DuplicateMembers::Refused;
  options.depth_limit = 8;
  auto parsed = core::parse_json<Json>(core::trim(line), options);
  if (!parsed) return std::unexpected(parsed.error());
  Hello hello;
  if (parsed->is_array()) {
    if (parsed->size() != 2 || !(*parsed)[1].is_string()) return std::unexpected(bad_hello("malformed hello"));
    hello.version = TRY(hello_version((*parsed)[0]));
    hello.launcher = (*parsed)[1].get<std::string>();
    return hello;
  }
  if (!parsed->is_object()) return std::unexpected(bad_hello("malformed hello"));
  auto v = parsed->find("talvickMcpBridge");
  auto l = parsed->find("launcher");
  if (v == parsed->end() || l == parsed->end() || !l->is_string()) return std::unexpected(bad_hello("malformed hello"));
  hello.version = TRY(hello_version(*v));
  hello.launcher = l->get<std::string>();
  return hello;
}

PeerCheck bridge_peer_check(std::filesystem::path bridge_program, bridge::ProcessLookup lookup) {
  std::error_code ec;
  // Resolved once, when the check is built: /proc shows a program's resolved path, so a path
  // through a symbolic link would never compare equal.
  auto expected = std::filesystem::weakly_canonical(bridge_program, ec);
  if (ec) expected = bridge_program;
  return [expected, lookup = std::move(lookup)](int fd) -> core::Result<std::string> {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials when the peer connected, so they don't rest on
    // anything the peer says. Without a positive pid there is no process to look up below.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
      return core::fail(core::ErrorKind::PermissionDenied, "the peer can't be identified");
    if (cred.uid != ::getuid()) return core::fail(core::ErrorKind::PermissionDenied, "the peer is another user");
    platform::ProcReader reader;
    auto identity = reader.identity(static_cast<std::uint32_t>(cred.pid));
    if (!identity.exe || std::filesystem::path(*identity.exe) != expected)
      return core::fail(core::ErrorKind::PermissionDenied, "the peer is not Talvick's bridge");
    // The first argument is the program's own name, so two entries mean exactly one real argument;
    // `talvick --mcp extra` has three and is refused.
    if (identity.args.size() != 2 || identity.args[1] != "--mcp")
      return core::fail(core::ErrorKind::PermissionDenied, "the peer is not Talvick's bridge");
    return bridge::find_launcher(lookup, static_cast<std::uint32_t>(cred.pid));
  };
}

asio::awaitable<void> serve_mcp_connection(platform::ChannelStream pipe, std::shared_ptr<McpServerContext> context,
                                           std::optional<platform::StopSubscription> stop,
                                           const ListenerOptions& options) {
  std::string launcher;
  // The check comes before the first read, so a refused peer's bytes are never parsed.
  if (options.peer_check) {
    auto who = options.peer_check(pipe.native_handle());
    if (!who) co_return;  // not our bridge: closed without a word
    launcher = std::move(*who);
  }
  // The Hello: one line of at most 4,096 bytes within its time.
  std::string buf;
  asio::steady_timer limit(co_await asio::this_coro::executor, options.hello_within);
  // The buffer can't grow past its limit: 4,096 bytes without a newline end the read with an
  // error, and the connection closes.
  auto read = asio::async_read_until(pipe, asio::dynamic_buffer(buf, kHelloBytes), '\n',
                                     asio::as_tuple(asio::use_awaitable));
  auto r = co_await (std::move(read) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return;
  // `n` counts through the newline, but the read may have brought in more. For [1,"x"] and a
  // newline it is 8; whatever follows is passed to the session below as its first input, or the
  // first request would be lost.
  std::string_view line(buf.data(), n);
  if (!core::is_valid_utf8(line)) co_return;
  auto hello = parse_hello(line);
  if (!hello || hello->version != 1) co_return;
  // The launcher is the one the kernel's process table shows; the line's word counts only
  // where no check applies (tests of the handshake alone).
  if (!options.peer_check) launcher = hello->launcher;
  server::McpServerHandler handler;
  handler.launcher = one_line_text(launcher, 400);
  handler.context = std::move(context);
  if (stop && (stop->is_set() || stop->owner_gone())) co_return;
  auto session = server::serve_mcp_session(std::move(pipe), buf.substr(n), std::move(handler), std::move(stop));
  co_await std::move(session);
}

namespace {

// The registry can't name this type, so it keeps the handle untyped and the switch-off path casts
// it back.
struct Handle {
  platform::StopSignal stop;
};

void set_status(core::Guarded<ListenerStatus>& status, ListenerStatus value) {
  if (auto locked = status.lock()) **locked = std::move(value);
}

// A signal whose owner is gone counts as stopped too, so dropping the handle can't leave a loop
// running.
bool stopped(const platform::StopSubscription& s) { return s.is_set() || s.owner_gone(); }

// The timer's result comes as a tuple, so a cancelled pause just ends early and throws nothing.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Ends only by cancellation, as its time point is never reached.
asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Stands beside the accept loop in an "or", where the first to finish cancels the other. Without a
// quit signal it must therefore not return, or the loop would be cancelled at once.
asio::awaitable<void> quit_or_forever(std::optional<platform::StopSubscription> quit) {
  if (quit) {
    auto waiting = platform::wait_watch_changed(*quit);
    co_await std::move(waiting);
  } else {
    co_await forever();
  }
}

// A bridge beyond the last place: the busy line, then what it already sent is read and let go
// until it hangs up or a moment has passed, so that its writes don't fail before it has read why.
asio::awaitable<void> tell_busy(platform::ChannelStream pipe, std::shared_ptr<const ListenerOptions> options,
                                std::shared_ptr<std::atomic<std::size_t>> turned_away) {
  // Gives back the place that accept_loop took before spawning this task, whichever way the task
  // ends.
  struct Count {
    std::shared_ptr<std::atomic<std::size_t>> n;
    ~Count() { --*n; }
  } count{std::move(turned_away)};
  // Only a genuine bridge is told why; another peer is closed without the busy line.
  if (options->peer_check && !options->peer_check(pipe.native_handle())) co_return;
  const std::string line = std::string(bridge::kBusyLine) + "\n";
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  boost::system::error_code ignored;
  // Closing just the sending side marks the end of the message for the bridge while its own writes
  // can still be read here.
  pipe.shutdown(asio::socket_base::shutdown_send, ignored);
  auto drain = [](platform::ChannelStream& p) -> asio::awaitable<void> {
    char sink[8192];
    for (;;) {
      auto [rec, got] = co_await p.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      (void)got;
      if (rec) co_return;
    }
  };
  co_await (drain(pipe) || pause(options->hello_within));
}

// Each connection is served on `lane`, a thread of its own: a call's read, answer and write then
// stay on one thread instead of waking a worker at every step.
asio::awaitable<void> accept_loop(std::shared_ptr<McpServerContext> context,
                                  std::shared_ptr<core::Guarded<ListenerStatus>> status,
                                  platform::StopSubscription stop, std::shared_ptr<const ListenerOptions> options,
                                  asio::any_io_executor lane) {
  auto ex = co_await asio::this_coro::executor;
  // Phase 1: the claim, retried while another copy holds the channel.
  const auto started = std::chrono::steady_clock::now();
  std::optional<platform::ChannelListener> listener;
  std::optional<std::string> failure;
  // Only a channel held by another copy is retried; another error ends the loop at once. With the
  // default times that is a try about every 250 ms for 10 seconds, some 40 in all.
  for (;;) {
    auto claimed = platform::claim_channel_pipe(platform::ChannelKind::Mcp);
    if (claimed) {
      listener.emplace(std::move(*claimed));
      break;
    }
    const bool held = claimed.error().kind == platform::ChannelError::Kind::AlreadyListening;
    if (held && std::chrono::steady_clock::now() - started < options->claim_for) {
      auto pausing = pause(options->claim_every);
      // Waiting for the stop signal beside the pause lets a switch-off end the claim without
      // sitting out the interval.
      auto stopping = platform::wait_watch_changed(stop);
      auto waited = co_await (std::move(pausing) || std::move(stopping));
      if (waited.index() == 1 || stopped(stop)) co_return;
      continue;
    }
    failure = held ? std::string("Another copy of Talvick is already accepting AI apps.")
                   : "Can't listen: " + claimed.error().message();
    break;
  }
  // A loop stopped during its claim leaves without touching the status, which the switch-off has
  // set itself.
  if (stopped(stop)) co_return;
  set_status(*status, {failure, true, !failure.has_value()});
  if (context->emit_changed) context->emit_changed();
  if (failure) co_return;

  // Phase 2: accept.
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  auto turned_away = std::make_shared<std::atomic<std::size_t>>(0);
  while (!stopped(stop)) {
    auto accepting = platform::check_pipe_client_user(*listener);
    auto stopping = platform::wait_watch_changed(stop);
    auto next = co_await (std::move(accepting) || std::move(stopping));
    if (next.index() == 1) break;
    auto& accepted = std::get<0>(next);
    if (!accepted) {
      // Keeps an accept that fails again and again from spinning the loop.
      co_await pause(options->accept_pause);
      continue;
    }
    // Only this loop raises `live`, so the test and the later increment can't overshoot; a
    // connection ending in between merely frees a place. With eight served and eight being told,
    // one more is dropped here.
    if (live->load() >= kMaxConnections) {
      // Told why rather than closed without a word, which the bridge would read as Talvick
      // not accepting AI apps. So many at once are let go unanswered.
      if (turned_away->load() < kMaxConnections) {
        ++*turned_away;
        asio::co_spawn(ex, tell_busy(std::move(*accepted), options, turned_away), asio::detached);
      }
      continue;
    }
    auto on_lane = server::move_stream_to(*accepted, lane);
    if (!on_lane) continue;
    // Counted before the spawn, so the next turn of the loop already sees the place as taken. A
    // stream that couldn't move to the lane was never counted.
    ++*live;
    // The lambda captures nothing: what it needs comes in as parameters, which live in the
    // coroutine's frame after this turn's variables are gone.
    auto task = [](platform::ChannelStream pipe, std::shared_ptr<McpServerContext> context,
                   platform::StopSubscription stop, std::shared_ptr<const ListenerOptions> options,
                   std::shared_ptr<std::atomic<std::size_t>> live) -> asio::awaitable<void> {
      struct Count {
        std::shared_ptr<std::atomic<std::size_t>> live;
        ~Count() { --*live; }
      } count{live};
      // serve_mcp_connection takes the options by reference; the shared pointer in this frame
      // keeps them alive until it finishes.
      auto serving = serve_mcp_connection(std::move(pipe), std::move(context), stop, *options);
      co_await std::move(serving);
    };
    // An exception that ends one connection is dropped here, so it doesn't disturb the loop or the
    // other connections.
    asio::co_spawn(lane, task(std::move(*on_lane), context, stop, options, live), [](std::exception_ptr) {});
  }
}

std::shared_ptr<const ListenerOptions> default_options() {
  auto options = std::make_shared<ListenerOptions>();
  // Without a program path no peer passes the check.
  options->peer_check = bridge_peer_check(core::program_path().value_or(std::filesystem::path()),
                                          bridge::proc_process_lookup());
  return options;
}

}  // namespace

void set_mcp_listener_running(AiAppsRegistry& registry, core::Runtime& runtime,
                              std::optional<platform::StopSubscription> quit,
                              std::shared_ptr<const ListenerOptions> options) {
  const bool on = ai_apps_enabled(*registry.store);
  std::lock_guard lock(registry.handle_mutex);
  if (on) {
    // Calling again while on changes nothing. The accept loop doesn't clear the handle when its
    // claim fails, so a new claim needs the switch to go off and on.
    if (registry.listener_handle) return;
    // Set before the spawn; written afterwards, it could cover the result that the loop reports
    // from another thread.
    set_status(*registry.listener_status, {std::nullopt, true, false});
    auto handle = std::make_shared<Handle>();
    if (!options) options = default_options();
    // Either side finishing cancels the other, so the application's exit ends the accept loop
    // without the handle being touched.
    asio::co_spawn(runtime.executor(),
                   accept_loop(registry.context, registry.listener_status, handle->stop.subscribe(), options,
                               runtime.lane()) ||
                       quit_or_forever(std::move(quit)),
                   [](std::exception_ptr, std::variant<std::monostate, std::monostate>) {});
    // The registry must hold the handle as long as the loop should run, because it owns the stop
    // signal.
    registry.listener_handle = std::move(handle);
    return;
  }
  if (registry.listener_handle) {
    // This second pointer keeps the signal alive past the reset, until it has been set.
    auto handle = std::static_pointer_cast<Handle>(registry.listener_handle);
    registry.listener_handle.reset();
    handle->stop.set();
  }
  // Done even when no listener was running, so waiting questions never outlast the switch. The
  // change event goes out with handle_mutex still held.
  registry.pending->decline_all();
  if (registry.withdraw_all) registry.withdraw_all();
  set_status(*registry.listener_status, {std::nullopt, true, false});
}

}  // namespace talvick::mcp_server::listener
