#include "app/ask_commands.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "ai/ai.h"
#include "ai/machine_snapshot.h"
#include "ai/ollama_client.h"
#include "core/time.h"
#include "monitor/history.h"
#include "monitor/sampler.h"
#include "pipelines/ask/ask.h"
#include "pipelines/engine/pipelines_state.h"
#include "shell/app.h"

namespace talvick::app {
namespace {

namespace asio = core::asio;
using core::Json;
using namespace std::chrono_literals;

constexpr std::string_view kAskLabel = "Ask";

// Before the sampler's first snapshot there is no machine data.
constexpr std::string_view kNoSample = "no sample yet";

Json chat_event(const std::string& id) {
  return Json{{"id", id}, {"delta", nullptr}, {"done", false}, {"error", nullptr},
              {"errorKind", nullptr}, {"stats", nullptr}};
}

struct ChatEnd {
  std::optional<ai::LocalAiError> error;
  ai::TokenCounts counts;
  std::optional<ai::AiTicket> kept_turn;  // the turn to keep for the follow-up request
};

void emit_done(shell::App& app, const std::string& id, const ChatEnd& end) {
  Json e = chat_event(id);
  e["done"] = true;
  if (!end.error) {
    e["stats"] = Json{{"promptTokens", end.counts.prompt ? Json(*end.counts.prompt) : Json(nullptr)},
                      {"outputTokens", end.counts.answer ? Json(*end.counts.answer) : Json(nullptr)},
                      {"costUsd", nullptr}};
  } else {
    using Kind = ai::LocalAiError::Kind;
    switch (end.error->kind) {
      case Kind::Unreachable: e["errorKind"] = "unreachable"; break;
      case Kind::ModelNotFound: e["errorKind"] = "modelMissing"; break;
      case Kind::Stopped: e["errorKind"] = "cancelled"; break;
      default: e["errorKind"] = "failed"; break;
    }
    if (end.error->kind != Kind::Stopped) e["error"] = ai::fmt_local_ai_error(*end.error);
  }
  app.emit("ai_chat", e);
}

// Completes once the flag is set, looking every 100 ms.
asio::awaitable<void> watch_cancel(std::shared_ptr<std::atomic<bool>> flag) {
  while (!flag->load()) co_await core::async_sleep(100ms);
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(std::max<core::Millis>(0, core::now_ms())); }

// Where the machine data comes from; either may be missing.
struct MachineSources {
  std::shared_ptr<monitor::LatestSnapshot> latest;
  std::shared_ptr<monitor::History> history;
};

// The system text about the computer, or none before the first snapshot.
std::optional<std::string> machine_text(const MachineSources& sources) {
  monitor::LatestSnapshot::Ref snapshot = sources.latest ? sources.latest->copy() : nullptr;
  if (!snapshot) return std::nullopt;
  monitor::HistoryDigest digest;
  if (sources.history) digest = monitor::history_digest(*sources.history, snapshot->timestamp_ms);
  return ai::machine_system_text(core::to_json_text(ai::machine_snapshot_for_ai(*snapshot, digest)));
}

struct ChatArgs {
  std::string id;
  std::vector<ai::ChatMessage> messages;
  std::optional<std::string> topic;
  std::optional<std::string> pipeline_id;
  bool focus = false;
};

// Everything after the cancel flag is registered; whatever fails ends in `end.error`.
asio::awaitable<ChatEnd> run_chat(shell::App& app, ai::Ai& ai,
                                  std::shared_ptr<pipelines::engine::Pipelines> p,
                                  const MachineSources& machine, const ChatArgs& args,
                                  std::shared_ptr<std::atomic<bool>> cancel) {
  using Kind = ai::LocalAiError::Kind;
  ChatEnd end;
  const ai::OllamaEndpoint endpoint = ai::ollama_endpoint(ai);
  auto model = co_await ai::choose_local_model(ai);
  if (!model) {
    end.error = model.error();
    co_return end;
  }
  std::string system;
  const bool pipelines_topic = args.topic && *args.topic == "pipelines";
  if (pipelines_topic && !p) {
    end.error = ai::LocalAiError{Kind::Other, "Pipelines are unavailable."};
    co_return end;
  }
  if (pipelines_topic && args.focus && args.pipeline_id) {
    auto context = pipelines::ask::ask_pipeline_context(*p, *args.pipeline_id, now_ms());
    if (!context) {
      end.error = ai::LocalAiError{Kind::Other, context.error().message};
      co_return end;
    }
    system = pipelines::ask::append_pipeline_json(*context);
  } else if (pipelines_topic) {
    auto overview = pipelines::ask::ask_pipelines_overview(*p, args.pipeline_id, now_ms());
    if (!overview) {
      end.error = ai::LocalAiError{Kind::Other, overview.error().message};
      co_return end;
    }
    system = pipelines::ask::pipelines_overview_text(*overview);
  } else {
    auto text = machine_text(machine);
    if (!text) {
      end.error = ai::LocalAiError{Kind::Other, std::string(kNoSample)};
      co_return end;
    }
    system = std::move(*text);
  }
  std::vector<ai::ChatMessage> messages;
  messages.push_back({"system", std::move(system)});
  for (const auto& m : args.messages)
    if (m.role == "user" || m.role == "assistant") messages.push_back(m);

  // A turn kept after an earlier answer is this chat's at once, without queue events.
  ai::AiTicket ticket;
  if (auto kept = ai::take_kept_queue_turn(ai.kept_turn)) {
    ticket = std::move(*kept);
  } else {
    // Whether the chat waits is the queue's answer as it joins, and the chat says so before it
    // waits: its queued event comes before anything of its answer.
    ai::AiQueue::DirectPlace place = ai.queue->join_for_turn(std::string(kAskLabel));
    if (!place.granted) {
      Json queued = chat_event(args.id);
      queued["queued"] = true;
      app.emit("ai_chat", queued);
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (ai.queue->wait_until_granted(place.ticket) || watch_cancel(cancel));
      if (raced.index() == 1) {
        // The place in the queue goes with the ticket.
        end.error = ai::LocalAiError{Kind::Stopped, {}};
        co_return end;
      }
      app.emit("ai_chat", chat_event(args.id));
    }
    ticket = std::move(place.ticket);
  }
  const std::string id = args.id;
  ai::ChatSink sink = [&app, id](std::optional<std::string_view> piece) {
    Json e = chat_event(id);
    if (piece)
      e["delta"] = std::string(*piece);
    else
      e["waiting"] = true;
    app.emit("ai_chat", e);
  };
  auto streamed = co_await ai::ollama_chat_stream(std::move(messages), *model, endpoint, cancel, sink);
  if (!streamed) {
    ai::finish_ai_turn(std::move(ticket));
    end.error = streamed.error();
  } else {
    end.counts = *streamed;
    // An answer about the computer is followed by the request that proposes actions for it.
    if (pipelines_topic) ai::finish_ai_turn(std::move(ticket));
    else end.kept_turn = std::move(ticket);
  }
  co_return end;
}

// Gives the turn kept for this chat back once its time is up, unless someone took it.
asio::awaitable<void> release_kept_turn_later(std::shared_ptr<ai::Ai> ai, std::string chat_id) {
  co_await core::async_sleep(ai->kept_turn_time);
  if (auto kept = ai::take_kept_queue_turn(ai->kept_turn, chat_id)) ai::finish_ai_turn(std::move(*kept));
}

}  // namespace

asio::awaitable<Answer> ai_chat(Invocation& in) {
  ChatArgs args;
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  args.id = std::move(*id);
  auto messages = in.arg_as("messages", ai::read_chat_messages);
  if (!messages) co_return std::unexpected(messages.error());
  args.messages = std::move(*messages);
  auto topic = in.optional_arg<std::string>("topic");
  if (!topic) co_return std::unexpected(topic.error());
  args.topic = std::move(*topic);
  auto pipeline_id = in.optional_arg<std::string>("pipelineId");
  if (!pipeline_id) co_return std::unexpected(pipeline_id.error());
  args.pipeline_id = std::move(*pipeline_id);
  auto focus = in.optional_arg<bool>("focus");
  if (!focus) co_return std::unexpected(focus.error());
  args.focus = focus->value_or(false);
  auto ai_state = in.state<ai::Ai>("ai");
  if (!ai_state) co_return std::unexpected(ai_state.error());
  ai::Ai& ai = **ai_state;
  auto p = in.states().get<pipelines::engine::Pipelines>();

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (auto flags = ai.chat_cancel_flags.lock()) (**flags)[args.id] = cancel;
  shell::App& app = in.app();
  const MachineSources machine{in.states().get<monitor::LatestSnapshot>(),
                               in.states().get<monitor::History>()};
  ChatEnd end = co_await run_chat(app, ai, p, machine, args, cancel);
  if (end.kept_turn) {
    ai::keep_ai_turn(ai.kept_turn, args.id, std::move(*end.kept_turn));
    end.kept_turn.reset();
    asio::co_spawn(co_await asio::this_coro::executor, release_kept_turn_later(*ai_state, args.id),
                   asio::detached);
  }
  // A second chat under the same id replaced the registration; the first to end removes it.
  if (auto flags = ai.chat_cancel_flags.lock()) (*flags)->erase(args.id);
  emit_done(app, args.id, end);
  co_return nullptr;
}

}  // namespace talvick::app
