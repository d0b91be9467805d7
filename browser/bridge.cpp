#include "browser/bridge.h"

#include <unistd.h>

#include <exception>

#include "browser/messages.h"
#include "core/diag.h"
#include "platform/processes.h"

namespace talvick::browser::bridge {

namespace asio = core::asio;
using namespace asio::experimental::awaitable_operators;

void Bridge::set(BridgeStatus status) {
  if (auto locked = status_.lock()) **locked = std::move(status);
}

BridgeStatus Bridge::get() {
  auto locked = status_.lock();
  if (!locked) return {};
  return **locked;
}

bool is_process_of_this_user(std::uint32_t pid) {
  if (pid == 0) return false;
  platform::ProcReader reader;
  auto uid = reader.identity(pid).uid;
  return uid && *uid == ::getuid();
}

namespace {

constexpr std::string_view kDiag = "browser tabs: ";

std::atomic<std::uint64_t> next_connection_id{1};

void emit(const BridgeContext& context) {
  if (!context.emit_tabs_changed) return;
  try {
    context.emit_tabs_changed();
  } catch (const std::exception& e) {
    core::diag(kDiag, e.what());
  }
}

// A reader of lines up to the limit; what follows a line stays for the next.
class LineReader {
 public:
  explicit LineReader(platform::ChannelStream& pipe) : pipe_(pipe) {}

  // The next line without its "\n"; none at a read failure, the end of the stream, or a line
  // longer than the limit or cut off at the end.
  asio::awaitable<std::optional<std::string>> next() {
    auto [ec, n] = co_await asio::async_read_until(
        pipe_, asio::dynamic_buffer(buf_, kMaxLineBytes + 1), '\n',
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    std::string line = buf_.substr(0, n - 1);
    buf_.erase(0, n);
    co_return line;
  }

 private:
  platform::ChannelStream& pipe_;
  std::string buf_;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits for the stop signal, or for ever without one.
asio::awaitable<void> stopped(const std::optional<platform::StopSubscription>& stop) {
  if (stop) {
    co_await platform::wait_watch_changed(*stop);
  } else {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::duration::max());
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool stop_set(const std::optional<platform::StopSubscription>& stop) {
  return stop && (stop->is_set() || stop->owner_gone());
}

// One connection counted among the live ones until it ends.
asio::awaitable<void> serve_counted(std::shared_ptr<BridgeContext> context,
                                    platform::ChannelStream pipe,
                                    std::shared_ptr<std::atomic<std::size_t>> live) {
  struct Place {
    std::shared_ptr<std::atomic<std::size_t>> live;
    ~Place() { --*live; }
  } place{live};
  co_await bridge_connection(std::move(context), std::move(pipe));
}

void spawn_logged(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      core::diag(kDiag, ex.what());
    }
  });
}

}  // namespace

asio::awaitable<void> bridge_connection(std::shared_ptr<BridgeContext> context,
                                        platform::ChannelStream pipe) {
  const std::uint64_t id = next_connection_id.fetch_add(1);
  LineReader reader(pipe);

  // The hello, within its time; anything else ends the connection without a trace.
  asio::steady_timer limit(co_await asio::this_coro::executor, context->times.hello_within);
  auto first = co_await (reader.next() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() != 0 || !std::get<0>(first)) co_return;
  auto hello = parse_hello_line(*std::get<0>(first));
  if (!hello || !is_allowed_extension_origin(hello->origin)) co_return;
  const auto& own = context->is_own_process ? context->is_own_process
                                            : std::function<bool(std::uint32_t)>(is_process_of_this_user);
  if (!own(hello->browser_pid)) co_return;

  context->tabs->put(id, hello->version, hello->browser_pid);
  emit(*context);
  co_await asio::async_write(pipe, asio::buffer(kRefreshLine.data(), kRefreshLine.size()),
                             asio::as_tuple(asio::use_awaitable));

  for (;;) {
    auto line = co_await reader.next();
    if (!line) break;
    auto message = parse_extension_line(*line);
    if (!message) continue;
    context->tabs->store(id, message->browser, std::move(message->tabs));
  }

  context->tabs->remove(id);
  emit(*context);
}

asio::awaitable<void> bridge_listener(std::shared_ptr<BridgeContext> context) {
  auto ex = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  std::optional<platform::ChannelListener> listener;
  std::string failure;
  for (;;) {
    auto claimed = platform::claim_channel_pipe(platform::ChannelKind::Tabs);
    if (claimed) {
      listener.emplace(std::move(*claimed));
      break;
    }
    if (claimed.error().kind == platform::ChannelError::Kind::AlreadyListening &&
        std::chrono::steady_clock::now() - started < context->times.claim_for) {
      auto waited = co_await (pause(context->times.claim_every) || stopped(context->stop));
      if (waited.index() == 1 || stop_set(context->stop)) co_return;
      continue;
    }
    failure = claimed.error().kind == platform::ChannelError::Kind::AlreadyListening
                  ? "another copy of Talvick is already receiving browser tabs"
                  : claimed.error().message();
    break;
  }
  if (!listener) {
    core::diag(kDiag, failure);
    context->bridge->set({true, false, failure});
    co_return;
  }
  context->bridge->set({true, true, std::nullopt});

  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  while (!stop_set(context->stop)) {
    auto next = co_await (platform::check_pipe_client_user(*listener) || stopped(context->stop));
    if (next.index() == 1) break;
    auto& accepted = std::get<0>(next);
    if (!accepted) {
      core::diag(kDiag, accepted.error().message);
      co_await pause(context->times.accept_pause);
      continue;
    }
    if (live->load() >= kMaxConnections) continue;  // dropped: closed at once
    ++*live;
    spawn_logged(ex, serve_counted(context, std::move(*accepted), live));
  }
  // Leaving drops the listener: the socket closes; connections already running go on.
}

void spawn_browser_bridge(core::Runtime& runtime, BridgeContext context) {
  auto shared = std::make_shared<BridgeContext>(std::move(context));
  shared->bridge->set({true, false, std::nullopt});
  spawn_logged(runtime.executor(), bridge_listener(std::move(shared)));
}

}  // namespace talvick::browser::bridge
