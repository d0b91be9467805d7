/*
 * Lets a coroutine put a question to the user and sleep until another thread answers it or time
 * runs out. The asker and the entry in the locked map share one answer slot; answering takes the
 * entry out under the lock and then sends through the slot. Whoever removes an entry sends the
 * change event for it, so a question that ends is announced once. Events and answers go out after
 * the lock is released. The object must outlive its running asks, which keep a plain pointer to
 * it.
 */
#include "mcp_server/gate/pending.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <optional>

namespace talvick::mcp_server::gate {

using namespace boost::asio::experimental::awaitable_operators;

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// One answer, sent from any thread: the channel holds it until the asker takes it.
struct AnswerSlot {
  // Room for one value lets an answer arrive before the asker has begun to receive; with no room,
  // try_send would lose it.
  explicit AnswerSlot(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  Channel channel;
  void send(bool allow) { (void)channel.try_send(boost::system::error_code{}, allow); }
};

PendingRequests::PendingRequests(std::function<void()> emit_changed, core::Clock& clock)
    : emit_changed_(std::move(emit_changed)), clock_(clock) {}

namespace {
std::uint64_t wall_ms(core::Clock& clock) {
  auto ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace

bool PendingRequests::remove(const std::string& id) {
  auto locked = requests_.lock();
  if (!locked) return false;
  // True only for the caller that really erased the entry, which tells Withdraw whether the change
  // event is still owed.
  return (*locked)->erase(id) > 0;
}

asio::awaitable<AskAnswer> PendingRequests::ask(Question question, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t number = next_.fetch_add(1);
  std::string id = "q" + std::to_string(wall_ms(clock_)) + "-" + std::to_string(number);
  auto slot = std::make_shared<AnswerSlot>(ex);
  PendingRequest entry;
  entry.id = id;
  entry.created_ms = wall_ms(clock_);
  // The expiry shown to the user comes from the wall clock, while the wait itself runs on a steady
  // timer and doesn't follow clock changes.
  entry.expires_ms = entry.created_ms + static_cast<std::uint64_t>(limit.count());
  entry.kind = std::move(question);
  entry.answer = slot;
  if (auto locked = requests_.lock()) (**locked)[id] = std::move(entry);
  if (emit_changed_) emit_changed_();

  // Whatever ends the wait (answer, deadline, or the task being dropped), the question leaves.
  struct Withdraw {
    PendingRequests* self;
    std::string id;
    // Runs on return and also when the coroutine frame is destroyed. After an answer the entry is
    // already gone, so remove gives false and no second event follows.
    ~Withdraw() {
      if (self->remove(id) && self->emit_changed_) self->emit_changed_();
    }
  } withdraw{this, id};

  asio::steady_timer deadline(ex);
  // A limit too far to represent waits about thirty years.
  constexpr auto kFar = std::chrono::hours(24 * 365 * 30);
  deadline.expires_after(limit > kFar ? std::chrono::duration_cast<std::chrono::milliseconds>(kFar)
                                      : limit);
  auto receive = slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  auto wait = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first to finish cancels the other; index 0 is the channel, index 1 the deadline.
  auto got = co_await (std::move(receive) || std::move(wait));
  if (got.index() == 0) {
    auto [ec, allow] = std::get<0>(got);
    if (ec) co_return AskAnswer::Unanswered;
    co_return allow ? AskAnswer::Allowed : AskAnswer::Declined;
  }
  co_return AskAnswer::Unanswered;
}

bool PendingRequests::has_waiting_call(std::string_view client) {
  auto locked = requests_.lock();
  if (!locked) return false;
  return std::ranges::any_of(**locked, [&](const auto& kv) {
    const auto* call = std::get_if<CallQuestion>(&kv.second.kind);
    return call && call->client == client;
  });
}

core::Status PendingRequests::answer(std::string_view id, bool allow) {
  std::shared_ptr<AnswerSlot> slot;
  {
    auto locked = requests_.lock();
    if (!locked) return core::fail(locked.error());
    auto it = (*locked)->find(std::string(id));
    if (it == (*locked)->end()) return core::fail(core::ErrorKind::NotFound, std::string(kNotWaiting));
    // Taking the slot and erasing the entry under one lock means a second answer to the same id
    // finds nothing.
    slot = std::move(it->second.answer);
    (*locked)->erase(it);
  }
  if (slot) slot->send(allow);
  if (emit_changed_) emit_changed_();
  return {};
}

void PendingRequests::decline_all() {
  std::map<std::string, PendingRequest> taken;
  // Swapping the whole map out keeps the lock short, and the asks that wake find nothing left to
  // withdraw, so one event covers them all.
  if (auto locked = requests_.lock()) taken.swap(**locked);
  for (auto& [id, entry] : taken)
    if (entry.answer) entry.answer->send(false);
  if (!taken.empty() && emit_changed_) emit_changed_();
}

std::vector<PendingRequest> PendingRequests::waiting() {
  std::vector<PendingRequest> out;
  auto locked = requests_.lock();
  if (!locked) return out;
  for (const auto& [id, entry] : **locked) {
    PendingRequest copy = entry;
    // Callers get a description only; without the slot a copy can't answer the question.
    copy.answer.reset();
    out.push_back(std::move(copy));
  }
  std::ranges::sort(out, [](const auto& a, const auto& b) {
    return a.created_ms != b.created_ms ? a.created_ms < b.created_ms : a.id < b.id;
  });
  return out;
}

}  // namespace talvick::mcp_server::gate
