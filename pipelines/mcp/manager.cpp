/*
 * Turns a server id into a ready MCP connection, opened on demand and shared, and runs tool calls
 * and tool listings over it. A request goes through live_connection(), which hands out the open
 * table entry or runs connect(); the approval check there leads to a child process or an HTTP
 * transport, and both paths end in finish_handshake(). The table is touched only while the
 * one-slot gate is held, and that gate isn't reentrant: code holding it must not call
 * disconnect(), forget_ended() or live_connection(). Logs, last errors and the sign-in slot have
 * their own guards, so they can be used with the gate held. A connection found closed after a
 * failed request is taken out, and the next request starts a new one.
 */
#include "pipelines/mcp/manager.h"

#include <fmt/format.h>

#include <cctype>
#include <set>
#include <thread>

#include "core/text.h"
#include "pipelines/mcp/review.h"
#include "pipelines/mcp/signin.h"
#include "pipelines/mcp/transport.h"

namespace talvick::pipelines::mcp {

namespace {

// The two flags are independent: a failed handshake is retryable and never carried a tool call
// (true, false), a tool call that timed out may have run (true, true), and a missing approval is
// neither.
McpFailure failure(std::string message, bool retryable = false, bool may_have_arrived = false) {
  return McpFailure{std::move(message), retryable, may_have_arrived};
}

// A request the server refused with HTTP 401. Some servers let the handshake through and ask for
// a sign-in only once the tools are listed or called.
bool unauthorized(const core::Error& error) { return error.message == kUnauthorizedAnswer; }

// Rounds down, for messages only: 45'000 ms gives 45, 1'500 ms gives 1, and anything under a
// second gives 0.
long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Each search starts again from the front, so a match formed by an earlier erase goes too. `what`
// must not be empty: an empty string is found every time and the loop would not end.
std::string replace_all(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what))
    text.erase(at, what.size());
  return text;
}

// How many pages of "tools/list" a server may send before we stop following its cursor.
constexpr int kMaxToolPages = 1000;

}  // namespace

// Cuts before trimming, so the result can be shorter than 300 characters even when the text was
// longer.
std::string short_error_text(std::string_view text) {
  return std::string(core::trim(core::truncate_chars(text, 300)));
}

// The executor must belong to an asio::io_context, because the cast to it for the HTTP client is
// unchecked. Until set_blocking_runner() is called, blocking work gets a detached thread of its
// own. The gate's capacity of 1 is what makes it a lock.
McpManager::McpManager(asio::any_io_executor executor, std::shared_ptr<store::SharedStore> store,
                       std::shared_ptr<platform::SecretStore> secrets, McpLimits limits)
    : executor_(executor),
      store_(std::move(store)),
      secrets_(std::move(secrets)),
      limits_(limits),
      http_(std::make_shared<core::HttpClient>(
          static_cast<asio::io_context&>(asio::query(executor, asio::execution::context)))),
      blocking_([](std::function<void()> work) { std::thread(std::move(work)).detach(); }),
      table_gate_(executor, 1) {}

McpManager::~McpManager() = default;

void McpManager::set_change_signal(std::function<void()> signal) { change_ = std::move(signal); }
void McpManager::set_search_env(SearchEnv env) { search_env_ = std::move(env); }

std::uint64_t McpManager::now_ms() const {
  if (clock_) return clock_();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 would give a negative count, which would wrap to a huge unsigned
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
void McpManager::set_clock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }
void McpManager::set_browser(std::function<core::Status(std::string_view)> open) {
  browser_ = std::move(open);
}
core::Status McpManager::open_browser(std::string_view url) {
  if (!browser_) return std::unexpected(core::Error("There's no browser to sign in with."));
  return browser_(url);
}
void McpManager::set_blocking_runner(core::BlockingRunner run) { blocking_ = std::move(run); }

void McpManager::take_sign_in_slot(core::CancelFlag flag) {
  // A poisoned slot is left alone: that sign-in then can't be cancelled.
  (void)sign_in_slot_.with([&](core::CancelFlag& held) {
    // The earlier sign-in shares this flag, so it must be raised before the slot lets go of it;
    // afterwards nothing here could reach that sign-in.
    if (held) held->store(true);
    held = std::move(flag);
  });
}

void McpManager::cancel_sign_in() {
  (void)sign_in_slot_.with([](core::CancelFlag& held) {
    // The raised flag stays in the slot, so cancelling twice does no harm, and an empty slot is
    // left as it is.
    if (held) held->store(true);
  });
}

void McpManager::fire_change() {
  if (change_) change_();
}

// An empty `error` clears the entry, which is how a successful handshake removes an old message.
void McpManager::set_last_error(const std::string& id, std::optional<McpLastError> error) {
  (void)errors_.with([&](auto& table) {
    if (error)
      table[id] = std::move(*error);
    else
      table.erase(id);
  });
}

std::map<std::string, McpLastError> McpManager::last_errors() {
  // Copied under the guard so that callers can walk the map without holding it. If the guard can't
  // be entered, the answer is an empty map.
  auto copy = errors_.with([](auto& table) { return table; });
  return copy ? std::move(*copy) : std::map<std::string, McpLastError>{};
}

void McpManager::mcp_log(const std::string& id, std::string_view line) {
  std::string cut = core::truncate_chars(line, kLogLineChars);
  (void)logs_.with([&](auto& logs) {
    // Creates the log on the first line for this id. Once it holds 200 lines, the next one pushes
    // out the oldest.
    auto& log = logs[id];
    log.push_back(std::move(cut));
    while (log.size() > kLogLines) log.pop_front();
  });
}

std::vector<std::string> McpManager::log_lines(const std::string& id) {
  auto lines = logs_.with([&](auto& logs) {
    auto it = logs.find(id);
    return it == logs.end() ? std::vector<std::string>{}
                            : std::vector<std::string>(it->second.begin(), it->second.end());
  });
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

void McpManager::drop_log(const std::string& id) {
  (void)logs_.with([&](auto& logs) { logs.erase(id); });
}

// The gate is a channel with room for one message: a message in it means locked, and a second
// sender is suspended, without blocking its thread, until unlock_table() takes the message out.
// Each exit path has to unlock by hand, since no scope object does it.
asio::awaitable<void> McpManager::lock_table() {
  co_await table_gate_.async_send(boost::system::error_code{}, asio::use_awaitable);
}
void McpManager::unlock_table() { table_gate_.try_receive([](boost::system::error_code) {}); }

asio::awaitable<McpResult<McpConnection>> McpManager::connect(const Server& server) {
  // Approval is tied to a hash of the transport settings, so changing them makes the stored
  // approval stop matching. This comes before either kind of connection, so nothing is started or
  // contacted without it.
  const std::string hash = mcp_run_hash(server.transport);
  if (!server.approved || *server.approved != hash)
    co_return std::unexpected(failure(
        server.name +
        " hasn't been approved yet (or its settings changed). Open Accounts → MCP servers and "
        "choose Run it."));
  if (auto* local = std::get_if<LocalTransport>(&server.transport))
    co_return co_await connect_local(server, *local);
  co_return co_await connect_remote(server, std::get<RemoteTransport>(server.transport));
}

namespace {

// Accepts the characters HTTP allows in a header name: “X-Api-Key” passes, while “X Api” fails on
// the space and “X:Api” on the colon. The loop uses unsigned char because std::isalnum is
// undefined for negative values.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                 std::string_view::npos))
      return false;
  return true;
}

// Tab is the one control character let through. CR and LF are refused because they would end the
// header line early; bytes from 0x80 up pass.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

asio::awaitable<McpResult<McpConnection>> McpManager::connect_remote(const Server& server,
                                                                     const RemoteTransport& remote) {
  core::HttpHeaders headers;
  if (const auto* token = std::get_if<AuthToken>(&remote.auth)) {
    auto value = secrets_ ? secrets_->get(token_entry(server.id))
                          : core::Result<std::optional<std::string>>(std::nullopt);
    // Three cases end here: no secret store, a failed read, and a store without this entry.
    if (!value || !*value)
      co_return std::unexpected(failure(server.name + "'s token isn't in the keyring. Paste it again."));
    // Header names ignore case, so “authorization” also gets the Bearer prefix. Under any other
    // name the token is sent exactly as stored.
    if (core::iequals_ascii(token->header, "Authorization")) {
      if (!header_value_ok(**value)) co_return std::unexpected(failure("The token can't go in a header."));
      headers.emplace_back("Authorization", "Bearer " + **value);
    } else {
      if (!header_name_ok(token->header))
        co_return std::unexpected(failure("“" + token->header + "” isn't a header name."));
      if (!header_value_ok(**value)) co_return std::unexpected(failure("The token can't go in a header."));
      headers.emplace_back(token->header, **value);
    }
  } else if (std::holds_alternative<AuthOAuth>(remote.auth)) {
    // May fail with a failure of its own, which is passed on unchanged, so its wording and retry
    // flags survive.
    auto access = co_await mcp_oauth_token(*this, server);
    if (!access) co_return std::unexpected(access.error());
    if (!header_value_ok(*access)) co_return std::unexpected(failure("The token can't go in a header."));
    headers.emplace_back("Authorization", "Bearer " + *access);
  }
  mcp_log(server.id, "Connecting to " + remote.url);
  auto client = Connection::start(
      executor_, streamable_http_transport(executor_, plain_http_client(http_), remote.url,
                                           std::move(headers)));
  // The `true` marks the server as remote, which lets a 401 during the handshake be read as a wish
  // for a sign-in.
  co_return co_await finish_handshake(server, std::move(client), true);
}

asio::awaitable<McpResult<McpConnection>> McpManager::connect_local(const Server& server,
                                                                    const LocalTransport& local) {
  auto program = find_mcp_program(local.command, search_env_);
  if (!program) co_return std::unexpected(failure(program.error().message));
  std::filesystem::path cwd;
  if (core::trim(local.cwd).empty())
    cwd = search_env_.home ? *search_env_.home : ".";
  else
    cwd = expand_home_in(local.cwd, search_env_);
  // All variables are collected before the child starts, so a missing secret ends the attempt with
  // no process to clean up.
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& var : local.env) {
    if (!var.secret) {
      extra.emplace_back(var.name, var.value);
      continue;
    }
    auto value = secrets_ ? secrets_->get(env_entry(server.id, var.name))
                          : core::Result<std::optional<std::string>>(std::nullopt);
    if (!value || !*value)
      co_return std::unexpected(failure(server.name + "'s secret " + var.name +
                                        " isn't in the keyring. Enter it again in Accounts."));
    extra.emplace_back(var.name, **value);
  }
  auto env = child_environment(platform::current_environment(), mcp_search_path(search_env_), extra);
  auto child = platform::start_child(
      {.program = program->string(), .args = local.args, .env = std::move(env), .cwd = cwd});
  if (!child)
    co_return std::unexpected(failure("Couldn't start " + server.name + ": " + child.error().message));
  mcp_log(server.id, "Started " + mcp_command_line(server.transport));
  // The reader of standard error holds only a weak reference: it may outlive the manager.
  std::weak_ptr<McpManager> weak = weak_from_this();
  // Shared, not captured by value, so that copies of the sink agree on whether logging has
  // stopped.
  auto stopped = std::make_shared<bool>(false);
  StderrLines sink = [weak, id = server.id, stopped](std::string line) {
    if (*stopped) return;
    if (!core::is_valid_utf8(line)) {
      *stopped = true;  // a server that writes something else gets no more of it logged
      // Drops this line and all later ones, even if they are valid UTF-8 again.
      return;
    }
    if (auto m = weak.lock()) m->mcp_log(id, line);
  };
  auto client = Connection::start(
      executor_, stdio_transport(executor_, std::move(*child), std::move(sink), limits_.grace));
  co_return co_await finish_handshake(server, std::move(client));
}

// Records the last error with needs_sign_in set and returns the matching failure. If the server's
// row can't be read, its id stands in for the name. It doesn't fire the change signal; that is
// left to the caller.
McpFailure McpManager::sign_in_wanted(const std::string& id, std::optional<std::string> name) {
  if (!name) {
    auto server = find_mcp_server(*store_, id);
    name = server ? server->name : id;
  }
  set_last_error(id, McpLastError{*name + " wants you to sign in.", true});
  return failure(*name + " wants you to sign in. Open Accounts → MCP servers and choose Sign in.");
}

asio::awaitable<McpResult<McpConnection>> McpManager::finish_handshake(
    const Server& server, std::shared_ptr<Connection> client, bool remote) {
  // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
  const ClientIdentity identity{"Talvick", std::string(kAppVersion)};
  auto hello = co_await handshake(*client, identity, limits_.handshake, limits_.discover);
  if (!hello) {
    // The client isn't in the table yet, so nobody else could close it; without this a local child
    // could be left behind after a failed handshake.
    co_await client->close();
    if (hello.error().kind == core::ErrorKind::Timeout)
      co_return std::unexpected(
          failure(fmt::format("{} didn't answer within {} seconds.", server.name,
                              whole_seconds(limits_.handshake)),
                  true));
    const std::string& text = hello.error().message;
    mcp_log(server.id, "Couldn't connect: " + text);
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The status is known only from the error text here, hence the search for both spellings.
    // Local servers are left out because “401” in their output says nothing about a sign-in.
    if (remote && (text.find("401") != std::string::npos || lower.find("unauthorized") != std::string::npos))
      co_return std::unexpected(sign_in_wanted(server.id, server.name));
    co_return std::unexpected(
        failure("Couldn't connect to " + server.name + ": " + short_error_text(text), true));
  }
  McpConnection made;
  const Json& info = hello->server_info;
  // The name is optional: without a string here server_info stays empty and the connection still
  // counts as made. With name “files” and an empty protocol version, “files (MCP )” is cut down to
  // “files”.
  if (info.is_object() && info.contains("name") && info["name"].is_string())
    made.server_info = replace_all(
        info["name"].get<std::string>() + " (MCP " + hello->protocol_version + ")", " (MCP )");
  mcp_log(server.id, made.server_info ? "Connected: " + *made.server_info : "Connected");
  set_last_error(server.id, std::nullopt);
  made.last_used = std::chrono::steady_clock::now();
  made.client = std::move(client);
  co_return made;
}

// Never waits. A null answer means either that the gate is busy or that no live connection exists;
// the caller can't tell which and must take the slower path through lock_table().
std::shared_ptr<Connection> McpManager::open_connection_now(const std::string& id) {
  if (!table_gate_.try_send(boost::system::error_code{})) return nullptr;
  std::shared_ptr<Connection> handle;
  if (auto it = table_.find(id); it != table_.end() && it->second.alive()) {
    it->second.last_used = std::chrono::steady_clock::now();
    handle = it->second.client;
  }
  unlock_table();
  return handle;
}

asio::awaitable<McpResult<std::shared_ptr<Connection>>> McpManager::live_connection(std::string id) {
  // A call on an open connection reads no stored settings: removing a server closes its
  // connection first (and again once its row is gone).
  if (auto open = open_connection_now(id)) co_return open;
  auto server = find_mcp_server(*store_, id);
  if (!server) co_return std::unexpected(failure(server.error().message));
  co_await lock_table();
  // Looked up again under the gate, because another caller may have finished connecting while this
  // one waited. Two first calls to the same server therefore end up sharing one connection.
  if (auto it = table_.find(id); it != table_.end()) {
    if (it->second.alive()) {
      it->second.last_used = std::chrono::steady_clock::now();
      auto handle = it->second.client;
      unlock_table();
      co_return handle;
    }
    auto ended = std::move(it->second);
    table_.erase(it);
    if (ended.client) co_await ended.client->close();
    mcp_log(id, "The connection ended; starting again.");
  }
  // The gate stays held during the connect, so a second caller can't start the same server twice.
  // Calls to other servers that are already open have to wait as well if they arrive in this time.
  auto made = co_await connect(*server);
  if (!made) {
    const auto& message = made.error().message;
    // sign_in_wanted() has already stored its error with needs_sign_in set, and its message
    // contains “sign in”. Storing it again here would reset that flag to false.
    if (message.find("sign in") == std::string::npos) set_last_error(id, McpLastError{message, false});
    unlock_table();
    fire_change();
    co_return std::unexpected(made.error());
  }
  table_[id] = std::move(*made);
  // Released before the change signal, so a listener that asks for the table isn't held up by this
  // coroutine.
  unlock_table();
  fire_change();
  co_await lock_table();
  // The gate was free for a moment, so a disconnect() may have removed the new entry. The old
  // iterator or a reference into the table can't be relied on here.
  auto it = table_.find(id);
  if (it == table_.end()) {
    unlock_table();
    co_return std::unexpected(failure("The connection closed at once."));
  }
  it->second.last_used = std::chrono::steady_clock::now();
  auto handle = it->second.client;
  unlock_table();
  co_return handle;
}

asio::awaitable<McpResult<Json>> McpManager::call_tool_json(std::string id, std::string tool,
                                                            Json arguments) {
  // Arguments that aren't an object, such as null, are sent as {}.
  Json params{{"name", tool}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
  auto handle = co_await live_connection(id);
  if (!handle) co_return std::unexpected(handle.error());
  std::string method = "tools/call";
  auto answer = co_await (*handle)->call(std::move(method), std::move(params), limits_.call);
  if (!answer) {
    // A timeout leaves the connection in the table, since a slow tool doesn't mean the server is
    // gone. The tool may still be running, hence may_have_arrived.
    if (answer.error().kind == core::ErrorKind::Timeout)
      co_return std::unexpected(failure(
          fmt::format("{} didn't finish within {} seconds.", tool, whole_seconds(limits_.call)),
          true, true));
    // Removes the entry only if the connection has closed, so an ordinary error answer keeps it
    // for the next call.
    co_await forget_ended(id, *handle);
    if (unauthorized(answer.error())) co_return std::unexpected(sign_in_wanted(id));
    // A request that never reached the server may go again; any other may have run the tool.
    const bool never_sent = answer.error().kind == core::ErrorKind::Unavailable;
    co_return std::unexpected(
        failure(tool + " failed: " + short_error_text(answer.error().message), true, !never_sent));
  }
  // Captures locals by reference, which holds only because each use is awaited at once, while this
  // coroutine's frame is alive.
  auto unexpected_type = [&]() -> asio::awaitable<McpResult<Json>> {
    co_await forget_ended(id, *handle);
    co_return std::unexpected(failure(tool + " failed: Unexpected response type", true, true));
  };
  if (!answer->is_object()) co_return co_await unexpected_type();
  Json& r = *answer;
  std::string kind;
  // An answer without resultType leaves `kind` empty and is treated as complete. An unknown kind
  // is refused further down.
  if (auto k = r.find("resultType"); k != r.end()) {
    if (!k->is_string()) co_return co_await unexpected_type();
    kind = k->get<std::string>();
  }
  if (kind == "task")
    co_return std::unexpected(
        failure(tool + " runs as a background task, which Talvick doesn't support yet."));
  // Either field alone is enough, so a request for input is noticed even when resultType is
  // absent.
  if (kind == "input_required" || r.contains("inputRequests") || r.contains("requestState"))
    co_return std::unexpected(
        failure(tool + " asked for more input during the call, which Talvick can't give yet."));
  if (!kind.empty() && kind != "complete") co_return co_await unexpected_type();
  auto content = r.find("content");
  if (content != r.end() && !content->is_array()) co_return co_await unexpected_type();
  auto is_error = r.find("isError");
  // Only the type is checked. isError set to true still counts as a successful call and is passed
  // on, so the caller has to look at it.
  if (is_error != r.end() && !is_error->is_boolean()) co_return co_await unexpected_type();
  Json out = Json::object();
  out["content"] = content == r.end() ? Json::array() : std::move(*content);
  // Copies just these fields; anything else the server added is dropped. “content” is always
  // present, as [] when the server sent none.
  for (const char* key : {"structuredContent", "isError", "_meta", "resultType"})
    if (auto it = r.find(key); it != r.end()) out[key] = std::move(*it);
  co_return out;
}

asio::awaitable<McpResult<std::vector<ToolInfo>>> McpManager::list_tools(std::string id,
                                                                        std::uint64_t at_ms) {
  auto handle = co_await live_connection(id);
  if (!handle) co_return std::unexpected(handle.error());
  std::vector<Json> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  std::optional<core::Error> failed;
  // Reaching the page limit isn't an error: the tools gathered so far are kept.
  for (int page = 0; page < kMaxToolPages; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    auto answer = co_await (*handle)->call(std::move(method), std::move(params), limits_.call);
    if (!answer) {
      failed = answer.error();
      break;
    }
    // Indexing a missing “tools” yields null, so an absent list and one of the wrong type both
    // fail here.
    if (!answer->is_object() || !(*answer)["tools"].is_array()) {
      failed = core::Error("Unexpected response type");
      break;
    }
    for (auto& t : (*answer)["tools"]) tools.push_back(std::move(t));
    auto next = answer->find("nextCursor");
    if (next == answer->end() || !next->is_string()) break;
    // A server that repeats a cursor would page for ever.
    if (!seen.insert(next->get<std::string>()).second) break;
    cursor = next->get<std::string>();
  }
  // A failure on a later page discards the earlier pages too, so the saved list is never replaced
  // by a partial one.
  if (failed) {
    co_await forget_ended(id, *handle);
    if (unauthorized(*failed)) {
      auto wanted = sign_in_wanted(id);
      fire_change();
      co_return std::unexpected(std::move(wanted));
    }
    std::string message = "The server couldn't list its tools: " + short_error_text(failed->message);
    mcp_log(id, message);
    set_last_error(id, McpLastError{message, false});
    fire_change();
    co_return std::unexpected(failure(message, true));
  }
  std::vector<ToolInfo> saved;
  for (const auto& t : tools) {
    // Counts accepted tools only: if 5 of the first 205 are rejected, the other 200 are still
    // saved.
    if (saved.size() >= kSavedTools) break;
    if (auto info = tool_info_from_json(t)) saved.push_back(std::move(*info));
  }
  const std::string text = tools_to_text(saved);
  {
    // The block releases the store lock before logging and the change signal, whose listeners may
    // want to read the store. Nothing is awaited while it is held.
    auto lock = store::lock_open_store(*store_, store::Unavailable::Plain);
    if (!lock) co_return std::unexpected(failure(lock.error().message));
    auto done = save_mcp_tools(*(*lock)->db, id, text, at_ms);
    if (!done) co_return std::unexpected(failure(done.error().message));
  }
  mcp_log(id, std::to_string(saved.size()) + " tools.");
  fire_change();
  co_return saved;
}

asio::awaitable<void> McpManager::forget_ended(std::string id, std::shared_ptr<Connection> handle) {
  if (!handle || !handle->closed()) co_return;
  co_await lock_table();
  std::optional<McpConnection> ended;
  // Comparing the handle matters: another call may already have replaced the dead connection under
  // the same id, and that new one must stay.
  if (auto it = table_.find(id); it != table_.end() && it->second.client == handle) {
    ended = std::move(it->second);
    table_.erase(it);
  }
  unlock_table();
  if (!ended) co_return;
  // Closed after the gate is released, so other servers' calls don't wait for it. Having moved the
  // entry out, this coroutine is the only one to close it from the table.
  co_await ended->client->close();
  mcp_log(id, "The connection ended.");
  fire_change();
}

asio::awaitable<void> McpManager::disconnect(std::string id) {
  co_await lock_table();
  std::optional<McpConnection> entry;
  if (auto it = table_.find(id); it != table_.end()) {
    entry = std::move(it->second);
    table_.erase(it);
  }
  unlock_table();
  // Nothing in the table means no log line and no signal, so repeated calls are harmless.
  if (!entry) co_return;
  if (entry->client) co_await entry->client->close();
  mcp_log(id, "Disconnected.");
  fire_change();
}

asio::awaitable<void> McpManager::close_idle_once() {
  co_await lock_table();
  // Ids are collected first because disconnect() takes the gate itself and erases from the table;
  // calling it inside the loop would wait for ever.
  std::vector<std::string> idle;
  const auto now = std::chrono::steady_clock::now();
  // last_used is set when a connection is handed out, not when a call ends. With the default
  // limits a call ends after 60 seconds at most, well inside the 10 idle minutes. Checked once a
  // minute, an unused connection goes after roughly 10 to 11 minutes.
  for (const auto& [id, c] : table_)
    if (c.last_used <= now && now - c.last_used >= limits_.idle) idle.push_back(id);
  unlock_table();
  for (auto& id : idle) co_await disconnect(id);
}

// The manager must already be owned by a shared_ptr, or the weak reference is empty and the task
// ends at once.
void McpManager::start_idle_task() {
  idle_timer_ = std::make_shared<asio::steady_timer>(executor_);
  std::weak_ptr<McpManager> weak = weak_from_this();
  auto timer = idle_timer_;
  asio::co_spawn(
      executor_,
      [weak, timer]() -> asio::awaitable<void> {
        for (;;) {
          {
            // The strong reference lives only in this block. Held across the wait, it would keep
            // the manager alive for as long as the task runs.
            auto m = weak.lock();
            if (!m || m->stopping_) co_return;
            timer->expires_after(m->limits_.idle_check);
          }
          auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          // A cancelled timer arrives as an error code, which is how close_all() ends the wait
          // early.
          if (ec) co_return;
          auto m = weak.lock();
          if (!m || m->stopping_) co_return;
          co_await m->close_idle_once();
        }
      },
      asio::detached);
}

asio::awaitable<void> McpManager::close_all() {
  // Set before the timer is cancelled, so a task that is in the middle of a pass also stops at its
  // next check.
  stopping_ = true;
  if (idle_timer_) idle_timer_->cancel();
  // Waits for a connect in progress. That connection is in the table before its gate is released,
  // so it gets closed here too.
  co_await lock_table();
  auto all = std::move(table_);
  // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
  table_.clear();
  unlock_table();
  for (auto& [id, c] : all)
    if (c.client) co_await c.client->close();
}

asio::awaitable<std::map<std::string, std::optional<std::string>>> McpManager::connection_infos() {
  co_await lock_table();
  std::map<std::string, std::optional<std::string>> out;
  // An id with an empty value is connected but gave no name. Entries whose connection has ended
  // but hasn't been removed yet are listed too.
  for (const auto& [id, c] : table_) out[id] = c.server_info;
  unlock_table();
  co_return out;
}

// Reads through the caller's database and takes no store lock itself. Servers without tools are
// kept with an empty list.
core::Result<std::vector<engine::McpServerTools>> McpManager::read_servers(core::Database& db) {
  auto servers = read_mcp_servers_on(db);
  if (!servers) return std::unexpected(servers.error());
  std::vector<engine::McpServerTools> out;
  for (auto& s : *servers) {
    engine::McpServerTools entry{s.server.id, {}};
    for (auto& t : s.tools)
      entry.tools.push_back({t.name, t.description, t.input_schema, t.hash, t.read_only, t.destructive});
    out.push_back(std::move(entry));
  }
  return out;
}

asio::awaitable<engine::McpResult> McpManager::call_tool(std::string server_id, std::string tool,
                                                         Json arguments) {
  // The failure keeps its retryable and may_have_arrived flags on the way to the engine, which can
  // use them to decide about repeating a call.
  auto result = co_await call_tool_json(std::move(server_id), std::move(tool), std::move(arguments));
  if (!result) co_return std::unexpected(result.error());
  co_return std::move(*result);
}

}  // namespace talvick::pipelines::mcp
