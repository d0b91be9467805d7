#include "app/cloud_commands.h"

#include "ai/cloud_send.h"
#include "shell/app.h"

namespace talvick::app {

core::asio::awaitable<Answer> cloud_send(Invocation& in) {
  ai::CloudSendArgs args;
  auto request_id = in.arg<std::string>("requestId");
  if (!request_id) co_return std::unexpected(request_id.error());
  auto chat_id = in.arg<std::string>("chatId");
  if (!chat_id) co_return std::unexpected(chat_id.error());
  auto skip = in.arg<bool>("skipPreviewFromNow");
  if (!skip) co_return std::unexpected(skip.error());
  args.request_id = std::move(*request_id);
  args.chat_id = std::move(*chat_id);
  args.skip_preview_from_now = *skip;
  auto state = in.state<ai::Ai>("ai");
  if (!state) co_return std::unexpected(state.error());
  std::shared_ptr<ai::Ai> ai = *state;
  shell::App& app = in.app();
  // An event that can't be emitted is dropped; the send goes on.
  auto sent = co_await ai::cloud_send(*ai, std::move(args),
                                      [&app](const core::Json& payload) { app.emit("ai_chat", payload); });
  if (!sent) co_return std::unexpected(sent.error());
  co_return nullptr;
}

}  // namespace talvick::app
