// A stream layer that gathers writes: while held, the writes made through it complete at once
// and what they wrote leaves in one write of the layer below when released.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvick::core {

namespace detail {
// The socket's type, for a layer right above a TCP stream and below TLS (Asio's TLS stream asks
// for the lowest layer).
template <class Next, class = void>
struct LowestLayerOf {};
template <class Next>
struct LowestLayerOf<Next, std::void_t<typename Next::socket_type>> {
  using lowest_layer_type = typename Next::socket_type;
};
}  // namespace detail

// Between a stream and the layer below it: the WebSocket client holds it between the WebSocket
// stream and TLS. Every write the stream above makes (messages, its pongs, the closing frame)
// passes here, and nothing else writes to the layer below, so two writes are never in flight on
// it. While held, writes are gathered and complete at once; release sends what gathered in one
// write (a run of acknowledgements: one TLS record, not one each). Writes that come while one is
// on its way join the next. After a failed write every later one fails, and release reports it,
// so gathered bytes are never lost silently. Reads pass straight on.
//
// Completions run on the stream's executor; the owner of this layer is kept alive by the
// stream's own operations and by whoever waits on release.
template <class Next>
class GatheredWrites : public detail::LowestLayerOf<Next> {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit GatheredWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  template <class N = Next>
  auto& lowest_layer() {
    return next_.socket();
  }
  template <class N = Next>
  const auto& lowest_layer() const {
    return next_.socket();
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { write(b, std::move(handler)); }, token, buffers);
  }

  // The synchronous forms, for an owner that writes a queue of messages at once: while held (or
  // while a write is on its way) a write is gathered and returns at once, as the asynchronous
  // one completes; otherwise it writes straight through. Reads pass straight on.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = failed_;
    if (failed_) return 0;
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (held_ || busy_) {
      add_pending(buffers, n);
      return n;
    }
    ++writes_;
    boost::asio::write(next_, buffers, ec);
    if (ec) failed_ = ec;
    return ec ? 0 : n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  // The throwing forms, which a synchronous stream also has.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }

  void hold() { held_ = true; }
  [[nodiscard]] bool held() const { return held_; }
  // Nothing gathered and nothing on its way.
  [[nodiscard]] bool idle() const { return !busy_ && pending_.empty(); }
  [[nodiscard]] boost::system::error_code failed() const { return failed_; }
  [[nodiscard]] std::uint64_t writes() const { return writes_; }
  // Bytes gathered and not yet on their way.
  [[nodiscard]] std::size_t gathered() const { return pending_.size(); }

  // Stops holding; completes once everything gathered so far was written, with the first
  // failure if there was one.
  template <class Token>
  auto async_release(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          held_ = false;
          if (busy_) {
            // The write on its way goes on with what gathered since.
            auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            waiters_.push_back([h, ex](boost::system::error_code ec) {
              boost::asio::post(ex, boost::asio::append(std::move(*h), ec));
            });
          } else if (!pending_.empty() && !failed_) {
            busy_ = true;
            drain([h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
              std::move(h)(ec);
            });
          } else {
            boost::asio::post(next_.get_executor(), boost::asio::append(std::move(handler), failed_));
          }
        },
        token);
  }

 private:
  template <class Buffers>
  void add_pending(const Buffers& buffers, std::size_t n) {
    const std::size_t at = pending_.size();
    pending_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, n), buffers);
  }
  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler handler) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (failed_) {
      boost::asio::post(next_.get_executor(), boost::asio::append(std::move(handler), failed_, std::size_t{0}));
      return;
    }
    add_pending(buffers, n);
    if (held_ || busy_) {
      boost::asio::post(next_.get_executor(), boost::asio::append(std::move(handler), boost::system::error_code{}, n));
      return;
    }
    busy_ = true;
    drain([h = std::move(handler), n](boost::system::error_code ec, std::size_t) mutable {
      std::move(h)(ec, ec ? 0 : n);
    });
  }

  // Writes what gathered, and what gathers meanwhile unless held again, then completes.
  template <class Handler>
  void drain(Handler handler) {
    out_.swap(pending_);
    boost::asio::async_write(next_, boost::asio::buffer(out_),
                      [this, h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
                        out_.clear();
                        ++writes_;
                        if (ec) {
                          failed_ = ec;
                          pending_.clear();
                        } else if (!pending_.empty() && !held_) {
                          drain(std::move(h));
                          return;
                        }
                        busy_ = false;
                        auto waiting = std::move(waiters_);
                        waiters_.clear();
                        for (auto& w : waiting) w(failed_);
                        std::move(h)(ec, std::size_t{0});
                      });
  }

  Next next_;
  std::string pending_, out_;
  bool held_ = false;
  bool busy_ = false;
  boost::system::error_code failed_;
  std::uint64_t writes_ = 0;
  std::vector<std::function<void(boost::system::error_code)>> waiters_;
};

// How a WebSocket stream closes the layer: what gathered goes first, then the layer below closes.
template <class Next>
void teardown(boost::beast::role_type role, GatheredWrites<Next>& layer, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, layer.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatheredWrites<Next>& layer, Handler&& handler) {
  layer.async_release([&layer, role, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::move(h));
  });
}

}  // namespace talvick::core
