/*
 * Carries a blocked caller's request to the local model and back. spawn_ai_step_request starts
 * ai_step_request_task on the services' executor and waits on a future; the task takes a queue
 * turn where the kind of request needs one, then asks through run_local_ai_request. A run's
 * request gets there by way of ask_holding, which races the chat against a decision on the run and
 * repeats a failed chat when Ollama was restarted meanwhile. The run keeps its ticket during those
 * waits and gives it back through finish_ai_turn.
 */
#include "ai/step_requests.h"

#include <future>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/diag.h"

namespace talvick::ai {

namespace asio = core::asio;
using namespace boost::asio::experimental::awaitable_operators;
using core::Json;
using core::Result;

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

core::Error failure(std::string_view text) { return core::Error(std::string(text)); }

// Only Expired has its own text; any other value reads as cancelled.
std::string_view decision_text(std::uint8_t decision) {
  return decision == static_cast<std::uint8_t>(RunDecision::Expired) ? kStepExpired
                                                                     : kStepCancelled;
}

// A chat started on its own, so that a decision about the run can abandon it at once whether or
// not the chat notices its cancel flag straight away.
struct DetachedChat {
  // Room for one signal, so a chat that finishes before the receiver waits still leaves its
  // wake-up in the channel.
  explicit DetachedChat(const asio::any_io_executor& ex) : done(ex, 1) {}
  Done done;
  // Guards answer, which the chat's side writes and ask_holding reads, possibly on different
  // runtime threads.
  std::mutex mutex;
  std::optional<Result<Json>> answer;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The coroutine and its completion handler share ownership of the chat, and the coroutine has its
// own copy of the prompt, so an abandoned chat can run on after ask_holding has returned.
std::shared_ptr<DetachedChat> start_chat(const std::shared_ptr<AiStepServices>& services,
                                         const asio::any_io_executor& ex,
                                         const LocalAiPrompt& prompt) {
  auto chat = std::make_shared<DetachedChat>(ex);
  asio::co_spawn(
      ex,
      [services, chat, prompt]() -> asio::awaitable<void> {
        auto answer = co_await run_local_ai_request(*services, prompt, chat->cancel);
        {
          std::lock_guard lock(chat->mutex);
          chat->answer = std::move(answer);
        }
        (void)chat->done.try_send(boost::system::error_code{});
      },
      [chat](std::exception_ptr e) {
        // An exception can skip the send above, so the handler fills in a missing answer and
        // signals itself; otherwise ask_holding would wait on until a decision about the run.
        if (!e) return;
        {
          std::lock_guard lock(chat->mutex);
          if (!chat->answer) chat->answer = std::unexpected(failure(kStepShuttingDown));
        }
        (void)chat->done.try_send(boost::system::error_code{});
      });
  return chat;
}

// Ends once no restart of Ollama runs; true when one ran since `noted`.
asio::awaitable<bool> restart_watch(const AiStepServices& services, std::uint64_t noted) {
  if (!services.restart_count) co_return false;
  for (;;) {
    const std::uint64_t now = services.restart_count();
    // An odd count means a restart is still running, so the loop polls until it is even. With
    // noted 2 and a count still at 2 the result is false; with noted 1 and a later 2 it is true.
    if (now % 2 == 0) co_return now != noted;
    asio::steady_timer timer(co_await asio::this_coro::executor, services.restart_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The run's request with its turn held: the chat, asked again after each restart of Ollama,
// raced against a decision about the run.
asio::awaitable<Result<Json>> ask_holding(std::shared_ptr<AiStepServices> services,
                                          const AiTicket& ticket, const LocalAiPrompt& prompt) {
  AiQueue& queue = *services->queue;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Read before the chat starts, so a restart that begins and ends during the chat still shows
    // as a changed count.
    const std::uint64_t noted = services->restart_count ? services->restart_count() : 0;
    auto chat = start_chat(services, ex, prompt);
    auto first = co_await (chat->done.async_receive(asio::use_awaitable) ||
                           queue.wait_for_run_decision(ticket));
    if (first.index() == 1) {
      chat->cancel->store(true);
      co_return std::unexpected(failure(decision_text(queue.run_decision(*ticket.run()))));
    }
    Result<Json> answer = std::unexpected(failure(kStepShuttingDown));
    {
      std::lock_guard lock(chat->mutex);
      if (chat->answer) answer = std::move(*chat->answer);
    }
    if (answer) co_return answer;
    // A failed chat doesn't end the request yet: a running restart is waited out, still open to a
    // decision about the run. The operands are swapped against the race above, so index 0 is the
    // decision here.
    auto after = co_await (queue.wait_for_run_decision(ticket) || restart_watch(*services, noted));
    if (after.index() == 0) {
      co_return std::unexpected(failure(decision_text(queue.run_decision(*ticket.run()))));
    }
    if (!std::get<1>(after)) co_return answer;
  }
}

}  // namespace

asio::awaitable<Result<Json>> run_local_ai_request(const AiStepServices& services,
                                                   LocalAiPrompt prompt,
                                                   std::shared_ptr<std::atomic<bool>> cancel) {
  if (!services.chat) co_return std::unexpected(failure(kNoLocalChat));
  // Noted before the prompt is moved away, because the error text below depends on it.
  const bool limited = prompt.max_tokens.has_value();
  auto reply = co_await services.chat(std::move(prompt), std::move(cancel));
  if (!reply) co_return std::unexpected(reply.error());
  auto parsed = core::parse_json<Json>(reply->text);
  if (parsed) co_return std::move(*parsed);
  co_return std::unexpected(failure(
      limited ? reply->model + "'s answer ran too long or wasn't in the expected shape"
              : reply->model + " didn't answer in the expected shape"));
}

asio::awaitable<Result<Json>> ai_step_request_task(std::shared_ptr<AiStepServices> services,
                                                   StepRequestKind kind, LocalAiPrompt prompt) {
  // The caller already holds the turn, so queueing here would leave it waiting on itself.
  if (!kind.step && kind.current_turn) {
    auto answer = co_await run_local_ai_request(*services, std::move(prompt),
                                                std::make_shared<std::atomic<bool>>(false));
    co_return answer;
  }
  if (!kind.step) {
    AiTicket ticket = co_await services->queue->wait_for_turn(std::string(kTurnLabelTest));
    auto answer = co_await run_local_ai_request(*services, std::move(prompt),
                                                std::make_shared<std::atomic<bool>>(false));
    finish_ai_turn(std::move(ticket));
    co_return answer;
  }
  auto turn = co_await services->queue->wait_for_run_turn(std::move(*kind.step));
  if (!turn) {
    co_return std::unexpected(failure(decision_text(static_cast<std::uint8_t>(turn.error()))));
  }
  AiTicket ticket = std::move(*turn);
  auto answer = co_await ask_holding(services, ticket, prompt);
  finish_ai_turn(std::move(ticket));
  co_return answer;
}

Result<Json> spawn_ai_step_request(const std::shared_ptr<AiStepServices>& services,
                                   StepRequestKind kind, LocalAiPrompt prompt) {
  if (!kind.step && !kind.current_turn) core::diag("work queue: ", kOutsideStepLine);
  std::future<Result<Json>> reply;
  try {
    reply = asio::co_spawn(services->executor,
                           ai_step_request_task(services, std::move(kind), std::move(prompt)),
                           asio::use_future);
  } catch (...) {
    return std::unexpected(failure(kStepShuttingDown));
  }
  try {
    return reply.get();
  } catch (...) {
    // The task was dropped or failed without answering.
    return std::unexpected(failure(kStepShuttingDown));
  }
}

}  // namespace talvick::ai
