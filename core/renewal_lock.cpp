#include "core/renewal_lock.h"

namespace talvick::core {

asio::awaitable<Result<RenewalLock::Held>> RenewalLock::acquire() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard guard(mutex_);
    if (!held_) {
      held_ = true;
      co_return Held(this);
    }
    turn = std::make_shared<Turn>(executor, 1);
    waiting_.push_back(turn);
  }
  auto [ec] = co_await turn->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    bool handed_over = true;
    {
      std::lock_guard guard(mutex_);
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (*it == turn) {
          waiting_.erase(it);
          handed_over = false;
          break;
        }
      }
    }
    if (handed_over) release();
    co_return fail(ErrorKind::Cancelled, "The renewal was cancelled.");
  }
  co_return Held(this);
}

void RenewalLock::release() {
  std::shared_ptr<Turn> next;
  {
    std::lock_guard guard(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // The lock passes straight to the next waiter; the turn is buffered, so it arrives whether or
  // not that waiter is already waiting on it.
  (void)next->try_send(boost::system::error_code{});
}

}  // namespace talvick::core
