#include "pipelines/mcp/services.h"

#include "core/random.h"
#include "core/text.h"
#include "pipelines/mcp/review.h"

namespace talvick::pipelines::mcp {

namespace {

core::Error fail_text(std::string message) { return core::Error(core::ErrorKind::InvalidInput, std::move(message)); }

core::OrderedJson entry_json(McpManager& manager, const StoredServer& stored,
                             const std::map<std::string, McpLastError>& errors,
                             const std::map<std::string, std::optional<std::string>>& live) {
  const Server& s = stored.server;
  core::OrderedJson e = server_to_json(s);
  const std::string hash = mcp_run_hash(s.transport);
  e["commandLine"] = mcp_command_line(s.transport);
  e["warnings"] = review_mcp_command(s.transport);
  e["runHash"] = hash;
  e["trusted"] = s.approved && *s.approved == hash;
  auto connection = live.find(s.id);
  e["connected"] = connection != live.end();
  auto error = errors.find(s.id);
  e["error"] = error != errors.end() ? core::OrderedJson(error->second.message) : core::OrderedJson();
  e["needsSignIn"] = error != errors.end() && error->second.needs_sign_in;
  core::OrderedJson tools = core::OrderedJson::array();
  for (const auto& t : stored.tools) tools.push_back(tool_to_json(t));
  e["tools"] = std::move(tools);
  e["toolsAt"] = stored.tools_at;
  // A keychain that can't be read lists the secret as not saved.
  auto saved = [&](const std::string& entry) {
    auto v = manager.secrets().get(entry);
    return v && v->has_value();
  };
  core::OrderedJson secrets = core::OrderedJson::array();
  if (std::holds_alternative<RemoteTransport>(s.transport)) {
    if (saved(token_entry(s.id))) secrets.push_back("token");
  } else {
    for (const auto& var : std::get<LocalTransport>(s.transport).env)
      if (var.secret && saved(env_entry(s.id, var.name))) secrets.push_back(var.name);
  }
  e["secretsSaved"] = std::move(secrets);
  e["serverInfo"] = connection != live.end() && connection->second ? core::OrderedJson(*connection->second)
                                                                   : core::OrderedJson();
  return e;
}

}  // namespace

std::shared_ptr<McpClient> start_mcp_client(core::Runtime& runtime, engine::Pipelines& pipelines,
                                            std::shared_ptr<platform::SecretStore> keychain,
                                            std::function<void()> changed) {
  if (!pipelines.store) return nullptr;
  auto client = std::make_shared<McpClient>();
  client->manager = std::make_shared<McpManager>(runtime.executor(), pipelines.store, std::move(keychain));
  client->manager->set_change_signal(std::move(changed));
  client->manager->set_blocking_runner(
      [&runtime](std::function<void()> work) { runtime.spawn_blocking(std::move(work)); });
  client->manager->start_idle_task();
  if (pipelines.host) (void)pipelines.host->set_mcp(client->manager);
  return client;
}

// A row whose settings don't read, as the list shows it: its reason, never trusted, no tools,
// so that the user sees it and can remove it.
core::OrderedJson damaged_json(const DamagedServer& d) {
  core::OrderedJson e = core::OrderedJson::object();
  e["id"] = d.id;
  e["name"] = d.name.empty() ? "An MCP server" : d.name;
  e["damaged"] = d.problem;
  e["trusted"] = false;
  e["connected"] = false;
  e["tools"] = core::OrderedJson::array();
  e["toolsAt"] = 0;
  return e;
}

asio::awaitable<core::Result<core::OrderedJson>> load_mcp_servers(McpManager& manager) {
  auto live = co_await manager.connection_infos();
  auto errors = manager.last_errors();
  auto servers = read_listed_mcp_servers(manager.store());
  if (!servers) co_return std::unexpected(servers.error());
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& listed : *servers) {
    if (const auto* s = std::get_if<StoredServer>(&listed))
      out.push_back(entry_json(manager, *s, errors, live));
    else
      out.push_back(damaged_json(std::get<DamagedServer>(listed)));
  }
  co_return out;
}

asio::awaitable<core::Result<core::OrderedJson>> add_mcp_server(McpManager& manager, std::string name,
                                                                ServerTransport transport,
                                                                std::optional<std::string> token,
                                                                std::uint64_t now_ms) {
  Server server;
  server.name = clean_server_name(name);
  if (server.name.empty()) co_return std::unexpected(fail_text("Give the server a name."));
  if (auto* r = std::get_if<RemoteTransport>(&transport)) {
    auto checked = check_remote_mcp_url(r->url);
    if (!checked) co_return std::unexpected(checked.error());
    r->url = *checked;
  } else if (auto ok = check_mcp_command(transport); !ok) {
    co_return std::unexpected(ok.error());
  }
  server.id = core::random_hex(16);
  if (auto* l = std::get_if<LocalTransport>(&transport)) {
    for (auto& var : l->env) {
      if (!var.secret || var.value.empty()) continue;
      if (auto set = manager.secrets().set(env_entry(server.id, var.name), var.value); !set)
        co_return std::unexpected(set.error());
      var.value.clear();  // the value lives in the keychain only
    }
  }
  if (token) {
    std::string t(core::trim(*token));
    if (!t.empty()) {
      if (t.find('\n') != std::string::npos || t.find('\r') != std::string::npos || t.size() > 4000)
        co_return std::unexpected(fail_text("That token has line breaks or is too long."));
      if (auto set = manager.secrets().set(token_entry(server.id), t); !set)
        co_return std::unexpected(set.error());
    }
  }
  server.transport = std::move(transport);
  server.created_at = server.updated_at = now_ms;
  if (auto saved = save_mcp_server(manager.store(), server, now_ms); !saved)
    co_return std::unexpected(saved.error());
  manager.fire_change();
  auto all = co_await load_mcp_servers(manager);
  if (!all) co_return std::unexpected(all.error());
  for (auto& e : *all)
    if (e["id"] == server.id) co_return e;
  co_return std::unexpected(fail_text("The server vanished."));
}

asio::awaitable<core::Status> approve_mcp_server(McpManager& manager, std::string id,
                                                 std::string run_hash, std::uint64_t now_ms) {
  auto server = find_mcp_server(manager.store(), id);
  if (!server) co_return std::unexpected(server.error());
  if (mcp_run_hash(server->transport) != run_hash)
    co_return std::unexpected(fail_text("The server's settings changed since you looked. Check them again."));
  server->approved = run_hash;
  server->updated_at = now_ms;
  if (auto saved = save_mcp_server(manager.store(), *server, now_ms); !saved)
    co_return std::unexpected(saved.error());
  manager.fire_change();
  co_return core::Status{};
}

namespace {

// The secret variables of the server stored under `id`, readable or not; the store's failure,
// or "That MCP server was removed." when no row has the id.
core::Result<std::vector<std::string>> stored_secret_env(store::SharedStore& store, const std::string& id) {
  auto listed = read_listed_mcp_servers(store);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& entry : *listed) {
    if (const auto* s = std::get_if<StoredServer>(&entry)) {
      if (s->server.id != id) continue;
      std::vector<std::string> names;
      if (const auto* l = std::get_if<LocalTransport>(&s->server.transport))
        for (const auto& var : l->env)
          if (var.secret) names.push_back(var.name);
      return names;
    }
    if (const auto& d = std::get<DamagedServer>(entry); d.id == id) return d.secret_env;
  }
  return core::fail(core::ErrorKind::NotFound, "That MCP server was removed.");
}

}  // namespace

asio::awaitable<core::Status> remove_mcp_server(McpManager& manager, std::string id) {
  // A row whose settings don't read is removed the same way: it is listed, so it must go too.
  auto secret_env = stored_secret_env(manager.store(), id);
  if (!secret_env) co_return std::unexpected(secret_env.error());
  co_await manager.disconnect(id);
  for (const auto& name : *secret_env) (void)manager.secrets().remove(env_entry(id, name));
  (void)manager.secrets().remove(token_entry(id));
  (void)manager.secrets().remove(oauth_entry(id));
  if (auto removed = delete_mcp_server_row(manager.store(), id); !removed)
    co_return std::unexpected(removed.error());
  // A call that started the server again before the row went has its connection closed too:
  // calls on an open connection don't read the row.
  co_await manager.disconnect(id);
  manager.set_last_error(id, std::nullopt);
  manager.drop_log(id);
  manager.fire_change();
  co_return core::Status{};
}

core::Status set_mcp_secret(McpManager& manager, const std::string& id, const std::string& name,
                            const std::string& value) {
  auto server = find_mcp_server(manager.store(), id);
  if (!server) return std::unexpected(server.error());
  std::string entry;
  if (std::holds_alternative<RemoteTransport>(server->transport)) {
    entry = token_entry(id);
  } else {
    for (const auto& var : std::get<LocalTransport>(server->transport).env)
      if (var.secret && var.name == name) {
        entry = env_entry(id, name);
        break;
      }
    if (entry.empty()) return std::unexpected(fail_text(name + " isn't a secret of this server."));
  }
  std::string v(core::trim(value));
  if (v.find('\0') != std::string::npos || v.find('\n') != std::string::npos ||
      v.find('\r') != std::string::npos || v.size() > 8000)
    return std::unexpected(fail_text("That value has line breaks or is too long."));
  auto done = v.empty() ? manager.secrets().remove(entry) : manager.secrets().set(entry, v);
  if (!done) return done;
  manager.fire_change();
  return {};
}

std::vector<std::string> mcp_step_problems(store::SharedStore& store, const std::vector<store::Node>& nodes) {
  for (const auto& node : nodes) {
    if (node.type_id != "mcp.tool") continue;
    const Json& settings = node.config;
    auto text = [&](const char* key) {
      auto it = settings.is_object() ? settings.find(key) : settings.end();
      return settings.is_object() && it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string tool = text("tool");
    if (tool.empty()) continue;
    auto saved = find_saved_mcp_tool(store, text("server"), tool);
    const std::string server_name = text("serverName");
    if (!saved)
      return {server_name + ": the tool " + tool + " isn't there any more (list its tools again in Accounts)."};
    if (text("toolHash") != saved->hash)
      return {server_name + ": the tool " + tool + " changed. Open the step and check its settings."};
  }
  return {};
}

std::vector<OfferedTool> approved_server_tools(store::SharedStore& store) {
  std::vector<OfferedTool> out;
  auto servers = read_mcp_servers(store);
  if (!servers) return out;
  for (auto& s : *servers) {
    if (!s.server.approved || *s.server.approved != mcp_run_hash(s.server.transport)) continue;
    for (auto& t : s.tools) out.push_back({s.server.id, s.server.name, std::move(t)});
  }
  return out;
}

std::map<std::string, std::string> approved_servers(store::SharedStore& store) {
  std::map<std::string, std::string> out;
  auto servers = read_mcp_servers(store);
  if (!servers) return out;
  for (const auto& s : *servers)
    if (s.server.approved && *s.server.approved == mcp_run_hash(s.server.transport))
      out.emplace(s.server.id, s.server.name);
  return out;
}

}  // namespace talvick::pipelines::mcp
