/*
 * Explains a connection with the local model in two steps. connections_explain_prepare builds the
 * messages from the latest snapshot, keeps them in the previews and answers them with an id;
 * connections_explain_send takes them back by that id, so the model gets the messages that were
 * shown, not ones built from a newer sample. connections_explain_discard is for a preview that
 * won't be sent.
 */
#include "app/connections_explain_commands.h"

#include "ai/ai.h"
#include "ai/ollama_client.h"
#include "connections/connections.h"
#include "monitor/sampler.h"

namespace talvick::app {

namespace {

Answer failed(std::string text) { return core::fail(core::ErrorKind::Other, std::move(text)); }

}  // namespace

Answer connections_explain_prepare(Invocation& in) {
  auto app_id = TRY(in.arg<std::string>("appId"));
  auto ip = TRY(in.arg<std::string>("ip"));
  auto latest = TRY(in.state<monitor::LatestSnapshot>("latest"));
  auto connections = TRY(in.state<connections::Connections>("connections"));
  const monitor::LatestSnapshot::Ref snapshot = latest->copy();
  if (!snapshot) return failed("no sample yet");
  auto messages = connections::explain_connection_messages(*snapshot, app_id, ip);
  if (!messages) return failed(std::move(messages).error());
  core::OrderedJson list = core::OrderedJson::array();
  // The answer's list is copied out first, because the messages themselves are moved into the
  // previews below.
  for (const auto& m : *messages) {
    core::OrderedJson o = core::OrderedJson::object();
    o["role"] = m.role;
    o["content"] = m.content;
    list.push_back(std::move(o));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = connections->previews.store(std::move(*messages));
  out["messages"] = std::move(list);
  return core::Json::parse(core::to_json_text(out));
}

core::asio::awaitable<Answer> connections_explain_send(Invocation& in) {
  // A coroutine can't use a plain return, so each failure here is checked by hand and passed on
  // with co_return.
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto ai_state = in.state<ai::Ai>("ai");
  if (!ai_state) co_return std::unexpected(ai_state.error());
  auto connections = in.state<connections::Connections>("connections");
  if (!connections) co_return std::unexpected(connections.error());
  ai::Ai& ai = **ai_state;

  // Looked up before any wait: an expired id is answered without choosing a model or joining the
  // queue.
  auto preview = (*connections)->previews.take(*id);
  if (!preview) co_return failed(std::string(connections::kPreviewExpired));
  const ai::OllamaEndpoint endpoint = ai::ollama_endpoint(ai);
  auto model = co_await ai::choose_local_model(ai);
  if (!model) co_return failed(ai::fmt_local_ai_error(model.error()));

  std::vector<ai::ChatMessage> messages;
  for (auto& m : *preview) messages.push_back({m.role, m.content});
  // The turn is asked for after the model is chosen, so a failed choice holds no ticket.
  ai::AiTicket ticket =
      co_await ai.queue->wait_for_turn(std::string(connections::kExplainTurnLabel));
  ai::ChatRequest request;
  // The request only points to endpoint and messages; both live in the coroutine's frame, which
  // lasts through the chat.
  request.endpoint = &endpoint;
  request.model = *model;
  request.messages = &messages;
  request.format = connections::explanation_schema();
  request.temperature = 0.2;
  auto answer = co_await ai::ollama_chat(std::move(request));
  // Ends the turn before the answer is checked, so a failed chat doesn't hold up the queue.
  ai::finish_ai_turn(std::move(ticket));
  if (!answer) co_return failed(ai::fmt_local_ai_error(answer.error()));
  auto explanation = connections::read_explanation(*answer, *model);
  if (!explanation) co_return failed(std::move(explanation).error());
  co_return core::Json::parse(core::to_json_text(connections::explanation_json(*explanation)));
}

Answer connections_explain_discard(Invocation& in) {
  auto id = TRY(in.arg<std::string>("id"));
  auto connections = TRY(in.state<connections::Connections>("connections"));
  connections->previews.discard(id);
  return core::Json(nullptr);
}

}  // namespace talvick::app
