#include "browser/host.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "browser/messages.h"
#include "core/asio.h"
#include "core/text.h"
#include "platform/channel.h"
#include "platform/processes.h"

namespace talvick::browser {

namespace asio = core::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Standard output is shared by the relay's two tasks: one frame at a time.
std::mutex& stdout_lock() {
  static auto* m = new std::mutex;
  return *m;
}

void write_native_frame(std::string_view body) {
  const std::string frame = native_frame(body);
  std::lock_guard lock(stdout_lock());
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::write(STDOUT_FILENO, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Chrome has gone; nothing to tell
    done += static_cast<std::size_t>(n);
  }
}

// The bounded queue from the standard-input reader (another thread) to the relay.
class HostQueue {
 public:
  explicit HostQueue(asio::io_context& io) : io_(io), wake_(io) {}

  // Without waiting: false when the queue is full or closed (the message is dropped).
  bool offer(std::string message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= kHostQueueSize) return false;
      items_.push_back(std::move(message));
    }
    ring();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ring();
  }

  void discard() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

  bool closed_and_empty() {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  // The next message; none once the queue is closed and empty. Runs on the relay's thread.
  asio::awaitable<std::optional<std::string>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::string m = std::move(items_.front());
          items_.pop_front();
          co_return m;
        }
        if (closed_) co_return std::nullopt;
      }
      // A wake-up posted after the check above runs only once this wait has begun: the relay's
      // runtime has one thread.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  void ring() {
    asio::post(io_, [this] { wake_.cancel(); });
  }

  asio::io_context& io_;
  asio::steady_timer wake_;
  std::mutex mutex_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<core::Result<platform::ChannelStream>> connect_to_application(
    const std::string& hello_line) {
  auto token = platform::read_channel_token(platform::ChannelKind::Tabs);
  if (!token) co_return core::fail("the application isn't listening");
  auto path = platform::channel_socket_path(platform::ChannelKind::Tabs, *token);
  if (!path) co_return core::fail("no socket folder");
  auto pipe = co_await platform::connect_channel_pipe(*path);
  if (!pipe) co_return std::unexpected(pipe.error());
  auto [ec, n] = co_await asio::async_write(*pipe, asio::buffer(hello_line),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::fail("the hello couldn't be written");
  co_return std::move(*pipe);
}

// The application's lines to Chrome, each JSON object as one frame; ends with the connection.
asio::awaitable<void> host_pipe_reader(platform::ChannelStream& pipe) {
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(
        pipe, asio::dynamic_buffer(buf, kMaxLineBytes + 1), '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (!core::is_valid_utf8(line)) co_return;
    if (auto object = reserialize_object(trim_trailing_white_space(line)))
      write_native_frame(*object);
  }
}

enum class Relay { Lost, QueueDone };

// Chrome's queued messages to the application until a write fails or the queue is done.
asio::awaitable<Relay> host_pipe_writer(platform::ChannelStream& pipe, HostQueue& queue) {
  for (;;) {
    auto message = co_await queue.next();
    if (!message) co_return Relay::QueueDone;
    message->push_back('\n');
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(*message),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Relay::Lost;
  }
}

asio::awaitable<void> browser_host_loop(HostQueue& queue, std::string hello_line, HostTimes times) {
  bool reported = false;  // a lost or missing connection was told to the extension
  for (;;) {
    auto pipe = co_await connect_to_application(hello_line);
    if (!pipe) {
      if (!reported) {
        reported = true;
        write_native_frame(status_text(false));
      }
      queue.discard();
      if (queue.closed_and_empty()) co_return;
      co_await pause(times.reconnect_every);
      continue;
    }
    write_native_frame(status_text(true));
    auto ended = co_await (host_pipe_writer(*pipe, queue) || host_pipe_reader(*pipe));
    if (ended.index() == 0 && std::get<0>(ended) == Relay::QueueDone) co_return;
    reported = true;
    write_native_frame(status_text(false));
    co_await pause(times.reconnect_every);
  }
}

bool is_shell(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "sh" || lower == "dash" || lower == "bash";
}

}  // namespace

std::uint32_t find_browser_pid() {
  platform::ProcReader reader;
  auto current = static_cast<std::uint32_t>(::getpid());
  for (int step = 0; step < 3; ++step) {
    auto stat = reader.stat(current);
    if (!stat || stat->ppid == 0) break;
    auto parent = reader.stat(stat->ppid);
    if (!parent) break;
    current = stat->ppid;
    if (!is_shell(parent->comm)) break;
  }
  return current;
}

int browser_host_main(std::string_view origin, std::string_view version, HostTimes times) {
  if (!is_allowed_extension_origin(origin)) {
    fmt::print(stderr, "talvick: native messaging from an unknown extension ({}) was refused\n",
               origin);
    return 1;
  }
  // Chrome may close its end of a pipe at any time; a write then fails instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);

  Hello hello;
  hello.browser_pid = find_browser_pid();
  hello.origin = std::string(origin);
  hello.version = std::string(version);
  std::string hello_line = hello_text(hello) + "\n";

  // The relay's runtime and queue outlive this function: the process ends without joining it.
  asio::io_context* io = nullptr;
  HostQueue* queue = nullptr;
  try {
    io = new asio::io_context(1);
    queue = new HostQueue(*io);
    std::thread([io, queue, hello_line = std::move(hello_line), times]() mutable {
      asio::co_spawn(*io, browser_host_loop(*queue, std::move(hello_line), times), asio::detached);
      try {
        io->run();
      } catch (const std::exception&) {
      }
    }).detach();
  } catch (const std::exception&) {
    return 1;
  }

  int code = 0;
  for (;;) {
    auto frame = read_native_frame(STDIN_FILENO);
    if (!frame) {
      fmt::print(stderr, "talvick: native messaging: {}\n", frame.error().message);
      code = 1;
      break;
    }
    if (std::holds_alternative<FrameEnd>(*frame)) break;
    if (auto object = reserialize_object(std::get<std::string>(*frame)))
      (void)queue->offer(std::move(*object));
  }
  queue->close();
  return code;
}

}  // namespace talvick::browser
