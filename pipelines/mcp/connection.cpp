#include "pipelines/mcp/connection.h"

#include <fmt/format.h>

#include <boost/asio/experimental/parallel_group.hpp>

namespace talvick::pipelines::mcp {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Messages waiting for the writer; a caller that finds it full waits its turn.
constexpr std::size_t kOutboxCapacity = 256;

core::Error transport_closed() {
  return core::Error(core::ErrorKind::Network, "Transport closed").with_retryable(true);
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

std::shared_ptr<Connection> Connection::start(asio::any_io_executor executor,
                                              std::unique_ptr<Transport> transport,
                                              ConnectionHandlers handlers) {
  auto c = std::make_shared<Connection>(executor, std::move(transport), std::move(handlers));
  std::weak_ptr<Connection> weak = c;
  c->transport_->set_request_failure([weak](std::int64_t id, core::Error error) {
    if (auto self = weak.lock()) self->fail_request(id, std::move(error));
  });
  asio::co_spawn(c->strand_, [c]() { return c->read_loop(); }, asio::detached);
  asio::co_spawn(c->strand_, [c]() { return c->write_loop(); }, asio::detached);
  return c;
}

Connection::Connection(asio::any_io_executor executor, std::unique_ptr<Transport> transport,
                       ConnectionHandlers handlers)
    : strand_(asio::make_strand(executor)),
      transport_(std::move(transport)),
      handlers_(std::move(handlers)),
      outbox_(strand_, kOutboxCapacity),
      reader_done_(strand_, 1) {}

Connection::~Connection() = default;

asio::awaitable<core::Result<Json>> Connection::call(std::string method, std::optional<Json> params,
                                                     std::chrono::milliseconds limit) {
  if (closed_) co_return std::unexpected(end_error());
  const std::int64_t id = next_id_++;
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(pending_mutex_);
    pending_.emplace(id, answer);
  }
  // Checked again under the lock's shadow: a close that ran before the entry went in has
  // already failed the others and won't see this one.
  if (closed_) {
    {
      std::lock_guard lock(pending_mutex_);
      pending_.erase(id);
    }
    co_return std::unexpected(end_error());
  }
  std::string text = message_text(Request{Json(id), method, std::move(params)});
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  bool timed_out = false;
  bool refused = false;
  // Room in the outbox takes the message at once; a full one is waited for, within the time limit.
  if (!outbox_.try_send(boost::system::error_code{}, std::move(text))) {
    if (!outbox_.is_open()) {
      refused = true;
    } else {
      auto sent = co_await (outbox_.async_send(boost::system::error_code{}, text,
                                               asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      timed_out = sent.index() == 1;
      refused = !timed_out && std::get<0>(std::get<0>(sent));
    }
  }
  if (refused) {
    {
      std::lock_guard lock(pending_mutex_);
      pending_.erase(id);
    }
    co_return std::unexpected(end_error());
  }
  if (!timed_out) {
    // The two operations race as they are, without a coroutine each: the first to end wins.
    // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto race = asio::experimental::make_parallel_group(answer->async_receive(asio::deferred),
                                                        timer.async_wait(asio::deferred));
    auto [order, answer_ec, result, timer_ec] =
        co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0) {
      if (answer_ec) co_return std::unexpected(end_error());
      core::Result<Json> out = std::move(result);
      co_return out;
    }
    timed_out = true;
  }
  {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
  }
  // Tell the peer to stop working on it; a late answer is then dropped as unknown.
  if (!closed_) {
    Json cancelled{{"requestId", id}, {"reason", "The request timed out."}};
    post_message(Notification{"notifications/cancelled", std::move(cancelled)});
  }
  co_return std::unexpected(
      core::Error(core::ErrorKind::Timeout,
                  fmt::format("No answer to {} within {}.", method, duration_text(limit)))
          .with_retryable(true));
}

asio::awaitable<core::Status> Connection::notify(std::string method, std::optional<Json> params) {
  if (closed_) co_return std::unexpected(transport_closed());
  // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
  std::string text = message_text(Notification{std::move(method), std::move(params)});
  auto sent = co_await outbox_.async_send(boost::system::error_code{}, std::move(text),
                                          asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent)) co_return std::unexpected(transport_closed());
  co_return core::Status{};
}

void Connection::post_message(const Message& message) {
  // Answers and cancellations never wait: when the writer is that far behind they are dropped,
  // which the peer survives (a request without an answer times out on its side).
  (void)outbox_.try_send(boost::system::error_code{}, message_text(message));
}

asio::awaitable<void> Connection::read_loop() {
  for (;;) {
    auto text = co_await transport_->receive();
    if (!text) {
      // A plain end stays "Transport closed"; a transport that says more (a line over its cap)
      // is heard by every waiting caller.
      if (text.error().message != "Transport closed") {
        std::lock_guard lock(pending_mutex_);
        ended_by_ = core::Error(core::ErrorKind::Network, text.error().message).with_retryable(true);
      }
      break;
    }
    auto message = parse_message(*text);
    // A line we can't read is skipped: the framing still holds, so the next one may be fine. The
    // one who waits for it, when it names whom it answers, hears why at once.
    if (!message) {
      if (auto id = unreadable_message_id(*text))
        fail_request(*id, core::Error(core::ErrorKind::InvalidInput, unreadable_answer_text(message.error())));
      continue;
    }
    handle(std::move(*message));
  }
  closed_ = true;
  outbox_.close();
  fail_all();
  co_await transport_->close();
  (void)reader_done_.try_send(boost::system::error_code{});
}

asio::awaitable<void> Connection::write_loop() {
  for (;;) {
    auto next = co_await outbox_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(next)) break;
    std::string text = std::move(std::get<1>(next));
    auto sent = co_await transport_->send(std::move(text));
    if (!sent) {
      // A broken pipe ends the link for the reader too.
      closed_ = true;
      co_await transport_->close();
      break;
    }
  }
}

void Connection::handle(Message message) {
  if (auto* response = std::get_if<Response>(&message)) {
    if (!response->id.is_number_integer()) return;  // none of ours
    std::shared_ptr<Answer> answer;
    {
      std::lock_guard lock(pending_mutex_);
      auto it = pending_.find(response->id.get<std::int64_t>());
      if (it == pending_.end()) return;  // late, after its time ran out
      answer = std::move(it->second);
      pending_.erase(it);
    }
    core::Result<Json> result;
    if (auto* value = std::get_if<Json>(&response->outcome)) {
      result = std::move(*value);
    } else {
      result = std::unexpected(core::Error(describe(std::get<RpcError>(response->outcome))));
    }
    (void)answer->try_send(boost::system::error_code{}, std::move(result));
    return;
  }
  if (auto* request = std::get_if<Request>(&message)) {
    std::variant<Json, RpcError> outcome;
    if (handlers_.on_request) {
      outcome = handlers_.on_request(*request);
    } else if (request->method == "ping") {
      outcome = Json::object();
    } else {
      outcome = RpcError{kMethodNotFound, "Method not found", std::nullopt};
    }
    post_message(Response{request->id, std::move(outcome)});
    return;
  }
  if (handlers_.on_notification) handlers_.on_notification(std::get<Notification>(message));
}

void Connection::fail_all() {
  std::map<std::int64_t, std::shared_ptr<Answer>> waiting;
  {
    std::lock_guard lock(pending_mutex_);
    waiting.swap(pending_);
  }
  const core::Error error = end_error();
  for (auto& [id, answer] : waiting)
    (void)answer->try_send(boost::system::error_code{}, std::unexpected(error));
}

void Connection::fail_request(std::int64_t id, core::Error error) {
  std::shared_ptr<Answer> answer;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    answer = std::move(it->second);
    pending_.erase(it);
  }
  (void)answer->try_send(boost::system::error_code{}, std::unexpected(std::move(error)));
}

core::Error Connection::end_error() {
  std::lock_guard lock(pending_mutex_);
  return ended_by_ ? *ended_by_ : transport_closed();
}

asio::awaitable<void> Connection::close_on_strand() {
  fail_all();
  co_await transport_->close();
}

asio::awaitable<void> Connection::close() {
  auto self = shared_from_this();
  closed_ = true;
  if (close_started_.exchange(true)) {
    // Another close runs: wait until it has finished.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!close_finished_) {
      wait.expires_after(std::chrono::milliseconds(10));
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return;
  }
  // The transport is only touched from the strand. Named first: g++ 12 destroys some
  // temporaries of a co_await expression twice.
  auto on_strand = close_on_strand();
  co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
  (void)co_await reader_done_.async_receive(asio::as_tuple(asio::use_awaitable));
  close_finished_ = true;
}

}  // namespace talvick::pipelines::mcp
