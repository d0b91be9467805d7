/*
 * Answers the commands that list, save and remove web credentials, discover a site and find the
 * fields of an HTTP answer. The credential commands run straight through: they take the "web"
 * state, read their arguments and get the store, and TRY returns the first failure. The other two
 * are coroutines that pass failures on with co_return, because they wait for network work. A
 * successful discovery is also left in a slot that the web services share.
 */
#include "app/pipelines_web_commands.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "pipelines/engine/pipelines_state.h"
#include "pipelines/nodes/web/fields.h"
#include "pipelines/web/credentials.h"
#include "pipelines/web/services.h"

namespace talvick::app {

namespace web = pipelines::web;

namespace {

// The services can exist without a store. That case becomes a refusal here, so the callers can
// dereference the pointer.
core::Result<std::shared_ptr<pipelines::store::SharedStore>> web_store(const web::WebServices& s) {
  if (!s.store) return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable.");
  return s.store;
}

}  // namespace

Answer pipelines_web_credentials(Invocation& in) {
  auto services = TRY(in.state<web::WebServices>("web"));
  auto store = TRY(web_store(*services));
  auto list = TRY(pipelines::store::list_web_credentials(*store));
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& c : list) out.push_back(web::web_credential_json(c));
  return core::Json(out);
}

// The id may be absent and is handed on that way. Arguments are read before the store is asked
// for, so a bad credential is reported as such even when there is no store.
Answer pipelines_save_web_credential(Invocation& in) {
  auto services = TRY(in.state<web::WebServices>("web"));
  auto id = TRY(in.optional_arg<std::string>("id"));
  auto input = TRY(in.arg_as("credential", [](const core::JsonIn& json) {
    return web::read_new_credential(json.value());
  }));
  auto store = TRY(web_store(*services));
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  auto saved = TRY(web::save_web_credential(*store, services->keychain.get(), id, input, now));
  return core::Json(web::web_credential_json(saved));
}

Answer pipelines_remove_web_credential(Invocation& in) {
  auto services = TRY(in.state<web::WebServices>("web"));
  auto id = TRY(in.arg<std::string>("id"));
  auto store = TRY(web_store(*services));
  TRY(web::remove_web_credential(*store, services->keychain.get(), id));
  return nullptr;
}

// The url and the services stay in this coroutine's frame, so the references given to
// discover_site hold while it is awaited.
core::asio::awaitable<Answer> pipelines_discover_site(Invocation& in) {
  auto services = in.state<web::WebServices>("web");
  if (!services) co_return std::unexpected(services.error());
  auto url = in.arg<std::string>("url");
  if (!url) co_return std::unexpected(url.error());
  auto found = co_await web::discover_site(*url, *(*services)->fetch);
  if (!found) co_return std::unexpected(found.error());
  // Only a successful discovery replaces the last one. If the lock can't be had, the slot keeps
  // its old value and the answer still goes out.
  if (auto slot = (*services)->last_discovery.lock()) **slot = *found;
  co_return core::Json(web::discovery_to_json(*found));
}

core::asio::awaitable<Answer> pipelines_http_find_fields(Invocation& in) {
  auto config = in.arg<core::Json>("config");
  if (!config) co_return std::unexpected(config.error());
  auto pipelines = in.state<pipelines::engine::Pipelines>("pipelines");
  if (!pipelines) co_return std::unexpected(pipelines.error());
  // The host's fetch blocks its caller: the work runs on a blocking thread and is awaited here.
  using Done = core::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The signal comes from another thread, hence the concurrent channel. Room for one message lets
  // the worker send before the receive below has started, without losing the signal.
  auto done = std::make_shared<Done>(co_await core::asio::this_coro::executor, 1);
  // Starts as the failure that stands when there is no host. Shared ownership keeps the channel
  // and the answer alive for the worker even if this coroutine is destroyed while it waits.
  auto answer = std::make_shared<core::Result<core::OrderedJson>>(
      core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable."));
  in.runtime().spawn_blocking([done, answer, host = (*pipelines)->host, config = std::move(*config)] {
    // An exception becomes the answer's failure, so the send after the block is still reached;
    // without that signal the coroutine would go on waiting.
    try {
      if (host) *answer = pipelines::nodes::web::find_http_fields(*host, config);
    } catch (const std::exception& e) {
      *answer = core::fail(std::string("Finding the fields stopped unexpectedly: ") + e.what());
    }
    (void)done->try_send(boost::system::error_code{});
  });
  // The worker writes the answer before it sends, so the answer may be read only after this line.
  co_await done->async_receive(core::asio::use_awaitable);
  if (!*answer) co_return std::unexpected(answer->error());
  co_return core::Json(**answer);
}

}  // namespace talvick::app
