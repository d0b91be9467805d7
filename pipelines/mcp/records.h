// MCP server records as the pipelines database keeps them (`mcp_servers`), their JSON forms,
// the saved tool lists, and the keychain entry names of a server's secrets.
//
// Secrets never go into a record: a remote server's token, its OAuth sign-in and the values of a
// local server's secret variables live in the keychain under the entry names below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/store/store.h"

namespace talvick::pipelines::mcp {

using Json = core::Json;

struct EnvVar {
  std::string name;
  std::string value;  // empty in a stored record when `secret`
  bool secret = false;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

struct LocalTransport {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<EnvVar> env;
  friend bool operator==(const LocalTransport&, const LocalTransport&) = default;
};

struct AuthNone {
  friend bool operator==(const AuthNone&, const AuthNone&) = default;
};
struct AuthToken {
  std::string header;
  friend bool operator==(const AuthToken&, const AuthToken&) = default;
};
struct AuthOAuth {
  std::string client_id;
  friend bool operator==(const AuthOAuth&, const AuthOAuth&) = default;
};
using RemoteAuth = std::variant<AuthNone, AuthToken, AuthOAuth>;

struct RemoteTransport {
  std::string url;
  RemoteAuth auth = AuthNone{};
  friend bool operator==(const RemoteTransport&, const RemoteTransport&) = default;
};

using ServerTransport = std::variant<LocalTransport, RemoteTransport>;

struct Server {
  std::string id;
  std::string name;
  ServerTransport transport;
  std::optional<std::string> approved;  // the run hash the user approved last
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  friend bool operator==(const Server&, const Server&) = default;
};

// One saved tool of a server.
struct ToolInfo {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  Json input_schema = Json::object();
  std::optional<Json> output_schema;
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::string hash;
  friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};

struct StoredServer {
  Server server;
  std::vector<ToolInfo> tools;
  std::uint64_t tools_at = 0;
};

// Compact JSON text (no white space), broken UTF-8 in a text replaced rather than refused.
[[nodiscard]] std::string compact_json(const Json& value);
[[nodiscard]] std::string compact_json(const core::OrderedJson& value);

// JSON forms: written compactly, every member in its declared order; read in any order, other
// members ignored, none when a required member is missing or of the wrong type.
[[nodiscard]] core::OrderedJson transport_to_json(const ServerTransport& transport);
[[nodiscard]] std::optional<ServerTransport> transport_from_json(const Json& value);
[[nodiscard]] core::OrderedJson server_to_json(const Server& server);
[[nodiscard]] std::string server_to_text(const Server& server);
[[nodiscard]] std::optional<Server> server_from_json(const Json& value);
[[nodiscard]] std::optional<Server> server_from_text(std::string_view text);
[[nodiscard]] core::OrderedJson tool_to_json(const ToolInfo& tool);
[[nodiscard]] std::optional<ToolInfo> tool_from_json(const Json& value);
[[nodiscard]] std::string tools_to_text(const std::vector<ToolInfo>& tools);

// Keychain entry names of a server's secrets.
[[nodiscard]] std::string token_entry(std::string_view id);
[[nodiscard]] std::string oauth_entry(std::string_view id);
[[nodiscard]] std::string env_entry(std::string_view id, std::string_view name);

// A row whose record doesn't read: listed with the reason so that the user can see and remove
// it. `id` is the row's key; `name` and `secret_env` are what can still be made out of it.
struct DamagedServer {
  std::string id;
  std::string name;
  std::string problem;  // the sentence the list shows
  std::vector<std::string> secret_env;
};
using ListedServer = std::variant<StoredServer, DamagedServer>;

// What the list says of a record that doesn't read for `reason`.
[[nodiscard]] std::string damaged_server_message(std::string_view reason);
// Why a stored record doesn't read ("its settings aren't JSON (…)", "its “transport” setting is
// missing or can't be read"), none when it reads.
[[nodiscard]] std::optional<std::string> server_problem(std::string_view text);

// Every row in the order first added, damaged ones included; the store's failure sentence
// otherwise.
[[nodiscard]] core::Result<std::vector<ListedServer>> read_listed_mcp_servers(store::SharedStore& store);

// Every readable server in the order first added; the store's failure sentence otherwise. A row
// whose record doesn't read is left out; a tool list that doesn't read is empty.
[[nodiscard]] core::Result<std::vector<StoredServer>> read_mcp_servers(store::SharedStore& store);
// The same on a connection the caller holds under the store lock.
[[nodiscard]] core::Result<std::vector<StoredServer>> read_mcp_servers_on(core::Database& db);
// Writes the record into its row (a new row at the end, an existing one in place, its tools
// kept); `updated_ms` is `now_ms`, capped at the largest signed 64-bit integer.
[[nodiscard]] core::Status save_mcp_server(store::SharedStore& store, const Server& server,
                                           std::uint64_t now_ms);
[[nodiscard]] std::optional<ToolInfo> find_saved_mcp_tool(store::SharedStore& store,
                                                          std::string_view server_id,
                                                          std::string_view tool);
// The stored record of `id` (byte for byte), "That MCP server was removed." when there is none.
[[nodiscard]] core::Result<Server> find_mcp_server(store::SharedStore& store, std::string_view id);
// Replaces a server's saved tool list; a row that is gone changes nothing.
[[nodiscard]] core::Status save_mcp_tools(core::Database& db, std::string_view id,
                                          std::string_view tools_text, std::uint64_t at_ms);
[[nodiscard]] core::Status delete_mcp_server_row(store::SharedStore& store, std::string_view id);

// The saved form of one tool as a server lists it, none when its name isn't 1 to 128 bytes.
[[nodiscard]] std::optional<ToolInfo> tool_info_from_json(const Json& tool);
// 16 hex digits over the name, the description as given, and both schemas.
[[nodiscard]] std::string tool_hash(const Json& name, const Json& description,
                                    const Json& input_schema, const Json& output_schema);

}  // namespace talvick::pipelines::mcp
