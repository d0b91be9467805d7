/*
 * These commands turn an Invocation into calls on the MCP services and put the outcome into an
 * Answer. Those that need the manager fetch it through manager_of before they read an argument, so
 * an unavailable manager is reported ahead of a bad argument. Parsing a paste and previewing
 * settings work without the manager. The commands that wait are coroutines and hand errors on with
 * co_return, while the others lean on TRY. A command with nothing to tell answers a default
 * core::Json.
 */
#include "app/pipelines_mcp_commands.h"

#include "pipelines/mcp/services.h"
#include "pipelines/mcp/signin.h"

namespace talvick::app {

namespace mcp = pipelines::mcp;

namespace {

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 gives a negative count. It becomes 0 here, because casting -1
  // to unsigned would give 18446744073709551615, a time far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The converter that preview and add both give to arg_as, so the two refuse the same settings with
// the same sentence.
core::Result<mcp::ServerTransport> read_transport(const core::JsonIn& in) {
  auto t = mcp::transport_from_json(in.value());
  if (!t) return core::fail(core::ErrorKind::InvalidInput, "not an MCP server's settings");
  return std::move(*t);
}

// A failed state lookup keeps its own error, while a null client or a client without a manager
// becomes Unavailable. On success the pointer is not null, so callers dereference it unchecked.
// Returning a shared_ptr also keeps the manager alive while a coroutine is suspended.
core::Result<std::shared_ptr<mcp::McpManager>> manager_of(Invocation& in) {
  auto client = in.state<mcp::McpClient>("mcp");
  if (!client) return std::unexpected(client.error());
  if (!*client || !(*client)->manager) return core::fail(core::ErrorKind::Unavailable, "Pipelines are unavailable.");
  return (*client)->manager;
}

}  // namespace

core::asio::awaitable<Answer> pipelines_mcp_servers(Invocation& in) {
  auto manager = manager_of(in);
  if (!manager) co_return std::unexpected(manager.error());
  auto list = co_await mcp::load_mcp_servers(**manager);
  if (!list) co_return std::unexpected(list.error());
  co_return core::Json::parse(list->dump());
}

Answer pipelines_mcp_parse(Invocation& in) {
  auto text = TRY(in.arg<std::string>("text"));
  auto servers = TRY(mcp::parse_pasted_servers(text));
  // Starting from an array makes a paste that yields no servers answer [] and not null.
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& s : servers) out.push_back(mcp::pasted_server_json(s));
  return core::Json::parse(out.dump());
}

Answer pipelines_mcp_preview(Invocation& in) {
  auto transport = TRY(in.arg_as("transport", read_transport));
  auto preview = TRY(mcp::preview_mcp_server(transport));
  return core::Json::parse(preview.dump());
}

core::asio::awaitable<Answer> pipelines_mcp_add(Invocation& in) {
  auto manager = manager_of(in);
  if (!manager) co_return std::unexpected(manager.error());
  auto name = in.arg<std::string>("name");
  if (!name) co_return std::unexpected(name.error());
  auto transport = in.arg_as("transport", read_transport);
  if (!transport) co_return std::unexpected(transport.error());
  // The check below tests whether reading the argument failed, not whether a token was given. An
  // absent token is no error and goes on as an empty optional.
  auto token = in.optional_arg<std::string>("token");
  if (!token) co_return std::unexpected(token.error());
  auto added = co_await mcp::add_mcp_server(**manager, std::move(*name), std::move(*transport),
                                            std::move(*token), now_ms());
  if (!added) co_return std::unexpected(added.error());
  co_return core::Json::parse(added->dump());
}

core::asio::awaitable<Answer> pipelines_mcp_approve(Invocation& in) {
  auto manager = manager_of(in);
  if (!manager) co_return std::unexpected(manager.error());
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  // The hash is required, so an approval that names only the id is refused before the service is
  // called.
  auto hash = in.arg<std::string>("runHash");
  if (!hash) co_return std::unexpected(hash.error());
  auto done = co_await mcp::approve_mcp_server(**manager, std::move(*id), std::move(*hash), now_ms());
  if (!done) co_return std::unexpected(done.error());
  co_return core::Json();
}

Answer pipelines_mcp_set_secret(Invocation& in) {
  // TRY already unwraps the Result, so one dereference reaches the manager here; the coroutines
  // still hold the Result and need two.
  auto manager = TRY(manager_of(in));
  auto id = TRY(in.arg<std::string>("id"));
  auto name = TRY(in.arg<std::string>("name"));
  auto value = TRY(in.arg<std::string>("value"));
  TRY(mcp::set_mcp_secret(*manager, id, name, value));
  return core::Json();
}

core::asio::awaitable<Answer> pipelines_mcp_remove(Invocation& in) {
  auto manager = manager_of(in);
  if (!manager) co_return std::unexpected(manager.error());
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto done = co_await mcp::remove_mcp_server(**manager, std::move(*id));
  if (!done) co_return std::unexpected(done.error());
  co_return core::Json();
}

core::asio::awaitable<Answer> pipelines_mcp_tools(Invocation& in) {
  auto manager = manager_of(in);
  if (!manager) co_return std::unexpected(manager.error());
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto tools = co_await (*manager)->list_tools(std::move(*id), now_ms());
  // The manager's error is rebuilt as a core::Error of kind Other; its message and its retryable
  // flag are carried over.
  if (!tools) co_return core::fail(core::Error(core::ErrorKind::Other, tools.error().message).with_retryable(tools.error().retryable));
  co_return core::Json::parse(mcp::tools_to_text(*tools));
}

core::asio::awaitable<Answer> pipelines_mcp_disconnect(Invocation& in) {
  auto manager = manager_of(in);
  if (!manager) co_return std::unexpected(manager.error());
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  // No outcome is read from this call, so the command answers success once the manager and the id
  // were found.
  co_await (*manager)->disconnect(std::move(*id));
  co_return core::Json();
}

Answer pipelines_mcp_log(Invocation& in) {
  auto manager = TRY(manager_of(in));
  auto id = TRY(in.arg<std::string>("id"));
  return core::Json(manager->log_lines(id));
}

core::asio::awaitable<Answer> pipelines_mcp_sign_in(Invocation& in) {
  auto manager = manager_of(in);
  if (!manager) co_return std::unexpected(manager.error());
  auto id = in.arg<std::string>("id");
  if (!id) co_return std::unexpected(id.error());
  auto client_id = in.optional_arg<std::string>("clientId");
  if (!client_id) co_return std::unexpected(client_id.error());
  // Read before the wait, so the sign-in gets the time it began, however long the user takes.
  const std::uint64_t start = now_ms();
  auto done = co_await mcp::mcp_oauth_sign_in(**manager, std::move(*id), std::move(*client_id), start);
  if (!done) co_return core::fail(core::ErrorKind::Other, std::move(done.error()));
  co_return core::Json();
}

// Takes no id: the cancel goes to the manager as a whole, not to a named server.
Answer pipelines_mcp_cancel_sign_in(Invocation& in) {
  auto manager = TRY(manager_of(in));
  manager->cancel_sign_in();
  return core::Json();
}

}  // namespace talvick::app
