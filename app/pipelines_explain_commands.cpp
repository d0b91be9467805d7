/*
 * Asks the local AI to explain the last discovered site, and answers with the discovery completed
 * by that explanation. The coroutine copies the discovery, waits for its turn in the AI queue,
 * then hands the blocking request to a worker thread. The worker fills a shared result and signals
 * a channel, on which the coroutine waits without holding a thread.
 */
#include "app/pipelines_explain_commands.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ai/ai.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/service/testing.h"
#include "pipelines/web/explain.h"
#include "pipelines/web/services.h"

namespace talvick::app {

namespace web = pipelines::web;
namespace asio = core::asio;

core::asio::awaitable<Answer> pipelines_explain_discovery(Invocation& in) {
  auto services = in.state<web::WebServices>("web");
  if (!services) co_return std::unexpected(services.error());
  auto ai = in.state<ai::Ai>("ai");
  if (!ai) co_return std::unexpected(ai.error());
  auto pipelines = in.state<pipelines::engine::Pipelines>("pipelines");
  if (!pipelines) co_return std::unexpected(pipelines.error());

  std::optional<web::SiteDiscovery> copy;
  {
    // The braces free the lock before the first co_await, so it isn't held through the wait for
    // the AI.
    auto slot = (*services)->last_discovery.lock();
    if (!slot) co_return core::fail("discovery state poisoned");
    copy = **slot;
  }
  if (!copy) co_return core::fail("Look at a site first.");
  const pipelines::engine::LocalAiRequest request = web::explain_request(*copy);

  // The command's own turn; the request below runs inside it.
  ai::AiTicket ticket = co_await (*ai)->queue->wait_for_turn(std::string(web::kExplainTurnLabel));
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // With room for one message, a signal sent before the coroutine starts receiving isn't lost.
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  // This default stays in place when there is no host to ask.
  auto answer = std::make_shared<core::Result<core::Json>>(core::fail("the local AI isn't ready yet"));
  in.runtime().spawn_blocking([done, answer, host = (*pipelines)->host, request,
                               number = ticket.number()] {
    try {
      pipelines::service::HeldAiTurn held{std::optional<std::uint64_t>(number)};
      if (host) *answer = host->wait_local_ai(request);
    } catch (const std::exception& e) {
      *answer = core::fail(std::string("The explanation stopped unexpectedly: ") + e.what());
    }
    (void)done->try_send(boost::system::error_code{});
  });
  co_await done->async_receive(asio::use_awaitable);
  // The turn ends before the result is looked at, so a failed answer also gives it up.
  ai::finish_ai_turn(std::move(ticket));
  if (!*answer) co_return core::fail("The local AI couldn't answer: " + answer->error().message);

  web::read_explanation(*copy, **answer);
  if (auto slot = (*services)->last_discovery.lock()) **slot = *copy;
  co_return core::Json(web::discovery_to_json(*copy));
}

}  // namespace talvick::app
