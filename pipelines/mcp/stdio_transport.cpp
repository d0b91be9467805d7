/*
 * Carries newline-ended messages over a child's pipes. A send writes to the child's input, a
 * receive feeds chunks of its output to a line framer until one line is whole, and a detached
 * coroutine drains its standard error. Closing shuts the two message pipes, asks the child to
 * stop, polls for its end and reaps it; closed_ marks the start of that and ended_ its finish. The
 * standard-error descriptor belongs to its reader, so it can outlast the transport for a moment.
 */
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "pipelines/mcp/transport.h"

namespace talvick::pipelines::mcp {

namespace {

using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kStderrChunk = 8192;

core::Error transport_closed() {
  return core::Error(core::ErrorKind::Network, "Transport closed").with_retryable(true);
}

class StdioTransport final : public Transport {
 public:
  // The descriptors are built from child_, not from the moved-from parameter, so child_ must stay
  // declared ahead of in_ and out_: members are initialized in declaration order.
  StdioTransport(asio::any_io_executor ex, std::unique_ptr<platform::ChildProcess> child,
                 StderrLines on_stderr, std::chrono::milliseconds grace)
      : ex_(ex),
        child_(std::move(child)),
        in_(ex, child_->take_stdin().release()),
        out_(ex, child_->take_stdout().release()),
        grace_(grace) {
    // Standard error has its own reader, which outlives nothing but the pipe. The pipe has a
    // strand of its own: the reader closes it at its end, and a transport let go on any thread
    // closes it there too, never at once with the reader.
    auto err = std::make_shared<Descriptor>(asio::make_strand(ex), child_->take_stderr().release());
    // Only a weak reference is kept. Once the reader has finished, lock() gives nothing and the
    // destructor has no pipe left to close.
    err_ = err;
    asio::co_spawn(err->get_executor(), read_stderr(err, std::move(on_stderr)), asio::detached);
  }

  ~StdioTransport() override {
    // The handler's copy of the pointer keeps the descriptor alive until the strand runs it. The
    // close ends a pending read with an error, which takes read_stderr out of its loop.
    if (auto err = err_.lock())
      asio::post(err->get_executor(), [err] {
        boost::system::error_code ec;
        err->close(ec);
      });
    if (child_) child_->close(grace_);
  }

  asio::awaitable<core::Status> send(std::string text) override {
    if (closed_ || !in_.is_open()) co_return std::unexpected(transport_closed());
    // The line break is the whole framing, so the text must hold no raw line break of its own, or
    // the peer would see two messages.
    text.push_back('\n');
    // The text is a by-value parameter and lives in the coroutine frame, so the buffer stays valid
    // while the write is suspended.
    auto [ec, n] = co_await asio::async_write(in_, asio::buffer(text),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(transport_closed());
    co_return core::Status{};
  }

  asio::awaitable<core::Result<std::string>> receive() override {
    std::vector<char> chunk(kReadChunk);
    for (;;) {
      // The framer is asked before the pipe, because one read can bring several messages: after a
      // chunk with two lines, the next receive returns the second without reading. An error means
      // the line is too long, an empty optional that more bytes are needed.
      auto line = framer_.next();
      if (!line)
        co_return std::unexpected(core::Error(
            core::ErrorKind::InvalidInput,
            fmt::format("the server sent a message longer than {} MiB, more than Talvick reads, so "
                        "Talvick closed the connection",
                        kMaxLineBytes >> 20)));
      if (*line) {
        // Blank lines between messages carry nothing.
        if ((*line)->empty()) continue;
        co_return std::move(**line);
      }
      if (closed_ || !out_.is_open()) co_return std::unexpected(transport_closed());
      auto [ec, n] = co_await out_.async_read_some(asio::buffer(chunk),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return std::unexpected(transport_closed());
      framer_.feed(std::string_view(chunk.data(), n));
    }
  }

  asio::awaitable<void> close() override {
    if (closed_) {
      // A second caller waits for the first to have reaped the child.
      asio::steady_timer wait(ex_);
      while (!ended_) {
        wait.expires_after(std::chrono::milliseconds(10));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return;
    }
    // Set before the first suspension, so that a second close on the strand takes the waiting
    // branch above.
    closed_ = true;
    boost::system::error_code ec;
    in_.close(ec);
    out_.close(ec);
    if (!child_) {
      ended_ = true;
      co_return;
    }
    // Waiting for the end without holding a thread: SIGTERM, then SIGKILL after the grace.
    child_->terminate();
    asio::steady_timer timer(ex_);
    const auto until = std::chrono::steady_clock::now() + grace_;
    // Looks every 10 ms until the child has ended or the grace is over; a grace of 2000 ms allows
    // about 200 looks.
    while (!child_->try_wait() && std::chrono::steady_clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The grace is already spent, so none is given here.
    child_->close(std::chrono::milliseconds(0));
    ended_ = true;
  }

 private:
  static asio::awaitable<void> read_stderr(std::shared_ptr<Descriptor> err, StderrLines sink) {
    std::string pending;
    std::vector<char> chunk(kStderrChunk);
    for (;;) {
      auto [ec, n] = co_await err->async_read_some(asio::buffer(chunk),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      if (!sink) continue;
      pending.append(chunk.data(), n);
      std::size_t start = 0;
      // From "a\r\nb\nc" this hands on "a" and "b", and "c" stays pending for the next chunk.
      for (auto nl = pending.find('\n'); nl != std::string::npos;
           nl = pending.find('\n', start)) {
        std::size_t end = nl;
        if (end > start && pending[end - 1] == '\r') --end;
        sink(pending.substr(start, end - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      // A line that never ends is handed on in pieces rather than held without bound.
      if (pending.size() >= kStderrChunk) {
        sink(std::move(pending));
        // A moved-from string has no promised content, so it is emptied before more is appended.
        pending.clear();
      }
    }
    if (sink && !pending.empty()) sink(std::move(pending));
    boost::system::error_code ec;
    err->close(ec);
  }

  asio::any_io_executor ex_;
  std::unique_ptr<platform::ChildProcess> child_;
  Descriptor in_, out_;
  std::weak_ptr<Descriptor> err_;
  LineFramer framer_;
  std::chrono::milliseconds grace_;
  bool closed_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Transport> stdio_transport(asio::any_io_executor executor,
                                           std::unique_ptr<platform::ChildProcess> child,
                                           StderrLines on_stderr,
                                           std::chrono::milliseconds grace) {
  return std::make_unique<StdioTransport>(executor, std::move(child), std::move(on_stderr), grace);
}

}  // namespace talvick::pipelines::mcp
