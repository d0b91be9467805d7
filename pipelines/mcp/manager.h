// The connection manager: the one object through which the application reaches the user's MCP
// servers. Per server id it holds the live connection, the last error and a short log; it makes
// connections (approval check, program lookup, child start, handshake), hands them out, calls
// and lists tools, and closes connections nobody used for ten minutes.
//
// The table of live connections sits behind an async lock that is held across a connect (bounded
// by the handshake limit) but never across a tool call: calls to one server share its one
// connection, each matched to its own answer.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/guarded.h"
#include "core/http.h"
#include "core/oauth_loopback.h"
#include "core/result.h"
#include "pipelines/engine/mcp_port.h"
#include "pipelines/mcp/client.h"
#include "pipelines/mcp/connection.h"
#include "pipelines/mcp/program.h"
#include "pipelines/mcp/records.h"
#include "platform/secret_store.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace talvick::pipelines::mcp {

// Every wait of the manager; tests shorten them.
struct McpLimits {
  std::chrono::milliseconds handshake{45'000};
  std::chrono::milliseconds discover{10'000};
  std::chrono::milliseconds call{60'000};
  std::chrono::milliseconds idle{600'000};
  std::chrono::milliseconds idle_check{60'000};
  std::chrono::milliseconds grace = platform::kChildGrace;
  std::chrono::milliseconds sign_in_wait{300'000};  // for the browser
};

inline constexpr std::size_t kLogLines = 200;
inline constexpr std::size_t kLogLineChars = 500;
inline constexpr std::size_t kSavedTools = 200;
inline constexpr std::string_view kAppVersion = "0.1.1";

struct McpLastError {
  std::string message;
  bool needs_sign_in = false;
  friend bool operator==(const McpLastError&, const McpLastError&) = default;
};

// A failure of a manager operation: a sentence for the user and whether a later try may help.
using McpFailure = engine::McpFailure;
template <class T>
using McpResult = std::expected<T, McpFailure>;

struct McpConnection {
  std::optional<std::string> server_info;  // "<name> (MCP <version>)"
  std::chrono::steady_clock::time_point last_used;
  std::shared_ptr<Connection> client;
  [[nodiscard]] bool alive() const { return client && !client->closed(); }
};

// The first 300 characters, trimmed of white space at both ends.
[[nodiscard]] std::string short_error_text(std::string_view text);

class McpManager : public engine::McpService,
                   public std::enable_shared_from_this<McpManager> {
 public:
  McpManager(asio::any_io_executor executor, std::shared_ptr<store::SharedStore> store,
             std::shared_ptr<platform::SecretStore> secrets, McpLimits limits = {});
  ~McpManager() override;

  // Tells the windows that servers or connections changed ("pipelines_mcp").
  void set_change_signal(std::function<void()> signal);
  // Fires the change signal (after a command changed a server).
  void fire_change();
  // What a local server's search and environment start from (tests give their own).
  void set_search_env(SearchEnv env);

  [[nodiscard]] store::SharedStore& store() { return *store_; }
  [[nodiscard]] platform::SecretStore& secrets() { return *secrets_; }
  [[nodiscard]] const McpLimits& limits() const { return limits_; }

  // The shared HTTP client of remote connections and sign-ins.
  [[nodiscard]] const std::shared_ptr<core::HttpClient>& http() const { return http_; }
  // Milliseconds since the Unix epoch (0 before 1970); tests give their own clock.
  [[nodiscard]] std::uint64_t now_ms() const;
  void set_clock(std::function<std::uint64_t()> clock);
  // How a sign-in shows its page in the user's browser (the shell's opener).
  void set_browser(std::function<core::Status(std::string_view url)> open);
  [[nodiscard]] core::Status open_browser(std::string_view url);
  // Where a sign-in waits for the browser (the runtime's blocking pool).
  void set_blocking_runner(core::BlockingRunner run);
  [[nodiscard]] const core::BlockingRunner& blocking_runner() const { return blocking_; }
  // The latest sign-in's cancel flag: a new one cancels the earlier one.
  void take_sign_in_slot(core::CancelFlag flag);
  void cancel_sign_in();

  void set_last_error(const std::string& id, std::optional<McpLastError> error);
  [[nodiscard]] std::map<std::string, McpLastError> last_errors();
  void mcp_log(const std::string& id, std::string_view line);
  [[nodiscard]] std::vector<std::string> log_lines(const std::string& id);
  void drop_log(const std::string& id);

  // Connects (not touching the table): approval, program, child, handshake within the limit.
  asio::awaitable<McpResult<McpConnection>> connect(const Server& server);
  // The live connection of a server, made on first use and again after it ended.
  asio::awaitable<McpResult<std::shared_ptr<Connection>>> live_connection(std::string id);
  // One "tools/call"; the call result JSON on success.
  asio::awaitable<McpResult<Json>> call_tool_json(std::string id, std::string tool, Json arguments);
  // Lists every tool (all pages), saves the first 200 acceptable ones with `at_ms`, answers them.
  asio::awaitable<McpResult<std::vector<ToolInfo>>> list_tools(std::string id, std::uint64_t at_ms);
  asio::awaitable<void> forget_ended(std::string id, std::shared_ptr<Connection> handle);
  asio::awaitable<void> disconnect(std::string id);
  // One pass of the idle check (the background task runs it every `idle_check`).
  asio::awaitable<void> close_idle_once();
  // Runs close_idle_once() every `idle_check` until stop().
  void start_idle_task();
  // Closes every connection (their children ended and reaped) and stops the idle task.
  asio::awaitable<void> close_all();

  // Whether the table holds a connection for the id, and its server info.
  asio::awaitable<std::map<std::string, std::optional<std::string>>> connection_infos();

  // engine::McpService
  core::Result<std::vector<engine::McpServerTools>> read_servers(core::Database& db) override;
  asio::awaitable<engine::McpResult> call_tool(std::string server_id, std::string tool,
                                               Json arguments) override;

 private:
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::awaitable<void> lock_table();
  void unlock_table();
  // The open connection to `id` when the gate is free at once; none otherwise.
  std::shared_ptr<Connection> open_connection_now(const std::string& id);
  asio::awaitable<McpResult<McpConnection>> connect_local(const Server& server,
                                                          const LocalTransport& local);
  asio::awaitable<McpResult<McpConnection>> connect_remote(const Server& server,
                                                           const RemoteTransport& remote);
  asio::awaitable<McpResult<McpConnection>> finish_handshake(const Server& server,
                                                             std::shared_ptr<Connection> client,
                                                             bool remote = false);
  // The failure of a remote server that wants a sign-in, also its last error (`name` read from
  // the store when not given).
  McpFailure sign_in_wanted(const std::string& id, std::optional<std::string> name = std::nullopt);

  asio::any_io_executor executor_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<platform::SecretStore> secrets_;
  McpLimits limits_;
  SearchEnv search_env_ = SearchEnv::from_process();
  std::function<void()> change_;
  std::shared_ptr<core::HttpClient> http_;
  std::function<std::uint64_t()> clock_;
  std::function<core::Status(std::string_view)> browser_;
  core::BlockingRunner blocking_;
  core::Guarded<core::CancelFlag> sign_in_slot_{"mcp sign-in slot"};
  core::Guarded<std::map<std::string, std::deque<std::string>>> logs_{"mcp logs"};
  core::Guarded<std::map<std::string, McpLastError>> errors_{"mcp last errors"};
  Gate table_gate_;
  std::map<std::string, McpConnection> table_;  // only while holding the gate
  std::shared_ptr<asio::steady_timer> idle_timer_;
  std::atomic<bool> stopping_{false};
};

}  // namespace talvick::pipelines::mcp
