#include "pipelines/mcp/records.h"

#include <fmt/format.h>

#include <limits>

#include "core/crypto.h"
#include "core/text.h"

namespace talvick::pipelines::mcp {

namespace {

using core::OrderedJson;

const std::string* text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A member that may be missing (then `fallback`) but, when present, must have the right type.
template <class T>
bool optional_member(const Json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  }
  out = it->get<T>();
  return true;
}

std::optional<std::uint64_t> u64_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

OrderedJson auth_to_json(const RemoteAuth& auth) {
  if (std::holds_alternative<AuthNone>(auth)) return "none";
  if (auto* t = std::get_if<AuthToken>(&auth)) return {{"token", {{"header", t->header}}}};
  return {{"oAuth", {{"clientId", std::get<AuthOAuth>(auth).client_id}}}};
}

std::optional<RemoteAuth> auth_from_json(const Json& v) {
  if (v.is_string()) {
    if (v.get<std::string>() == "none") return AuthNone{};
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  if (auto t = v.find("token"); t != v.end()) {
    if (!t->is_object()) return std::nullopt;
    auto* header = text_member(*t, "header");
    if (!header) return std::nullopt;
    return AuthToken{*header};
  }
  if (auto o = v.find("oAuth"); o != v.end()) {
    if (!o->is_object()) return std::nullopt;
    AuthOAuth a;
    if (!optional_member(*o, "clientId", a.client_id)) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

Json opt_json(const std::optional<Json>& v) { return v ? *v : Json(); }

}  // namespace

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string compact_json(const core::OrderedJson& value) {
  return value.dump(-1, ' ', false, core::OrderedJson::error_handler_t::replace);
}

namespace {

}  // namespace

OrderedJson transport_to_json(const ServerTransport& transport) {
  OrderedJson out = OrderedJson::object();
  if (auto* l = std::get_if<LocalTransport>(&transport)) {
    out["kind"] = "local";
    out["command"] = l->command;
    out["args"] = l->args;
    out["cwd"] = l->cwd;
    OrderedJson env = OrderedJson::array();
    for (const auto& e : l->env)
      env.push_back(OrderedJson{{"name", e.name}, {"value", e.value}, {"secret", e.secret}});
    out["env"] = std::move(env);
  } else {
    const auto& r = std::get<RemoteTransport>(transport);
    out["kind"] = "remote";
    out["url"] = r.url;
    out["auth"] = auth_to_json(r.auth);
  }
  return out;
}

std::optional<ServerTransport> transport_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto* kind = text_member(v, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "local") {
    LocalTransport l;
    auto* command = text_member(v, "command");
    if (!command) return std::nullopt;
    l.command = *command;
    if (auto a = v.find("args"); a != v.end()) {
      if (!a->is_array()) return std::nullopt;
      for (const auto& arg : *a) {
        if (!arg.is_string()) return std::nullopt;
        l.args.push_back(arg.get<std::string>());
      }
    }
    if (!optional_member(v, "cwd", l.cwd)) return std::nullopt;
    if (auto e = v.find("env"); e != v.end()) {
      if (!e->is_array()) return std::nullopt;
      for (const auto& item : *e) {
        if (!item.is_object()) return std::nullopt;
        EnvVar var;
        auto* name = text_member(item, "name");
        if (!name) return std::nullopt;
        var.name = *name;
        if (!optional_member(item, "value", var.value) ||
            !optional_member(item, "secret", var.secret))
          return std::nullopt;
        l.env.push_back(std::move(var));
      }
    }
    return l;
  }
  if (*kind == "remote") {
    RemoteTransport r;
    auto* url = text_member(v, "url");
    if (!url) return std::nullopt;
    r.url = *url;
    if (auto a = v.find("auth"); a != v.end()) {
      auto auth = auth_from_json(*a);
      if (!auth) return std::nullopt;
      r.auth = *auth;
    }
    return r;
  }
  return std::nullopt;
}

OrderedJson server_to_json(const Server& s) {
  OrderedJson out = OrderedJson::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["transport"] = transport_to_json(s.transport);
  out["approved"] = s.approved ? OrderedJson(*s.approved) : OrderedJson();
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  return out;
}

std::string server_to_text(const Server& s) { return compact_json(server_to_json(s)); }

std::optional<Server> server_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Server s;
  auto* id = text_member(v, "id");
  auto* name = text_member(v, "name");
  if (!id || !name) return std::nullopt;
  s.id = *id;
  s.name = *name;
  auto t = v.find("transport");
  if (t == v.end()) return std::nullopt;
  auto transport = transport_from_json(*t);
  if (!transport) return std::nullopt;
  s.transport = std::move(*transport);
  if (auto a = v.find("approved"); a != v.end() && !a->is_null()) {
    if (!a->is_string()) return std::nullopt;
    s.approved = a->get<std::string>();
  }
  auto created = u64_member(v, "createdAt");
  auto updated = u64_member(v, "updatedAt");
  if (!created || !updated) return std::nullopt;
  s.created_at = *created;
  s.updated_at = *updated;
  return s;
}

std::optional<Server> server_from_text(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  return server_from_json(*parsed);
}

OrderedJson tool_to_json(const ToolInfo& t) {
  OrderedJson out = OrderedJson::object();
  out["name"] = t.name;
  out["title"] = t.title ? OrderedJson(*t.title) : OrderedJson();
  out["description"] = t.description;
  // Schemas keep their members in ascending byte order of the keys (Json sorts them).
  out["inputSchema"] = OrderedJson::parse(compact_json(t.input_schema));
  out["outputSchema"] = t.output_schema ? OrderedJson::parse(compact_json(*t.output_schema)) : OrderedJson();
  out["readOnly"] = t.read_only ? OrderedJson(*t.read_only) : OrderedJson();
  out["destructive"] = t.destructive ? OrderedJson(*t.destructive) : OrderedJson();
  out["hash"] = t.hash;
  return out;
}

std::optional<ToolInfo> tool_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ToolInfo t;
  auto* name = text_member(v, "name");
  auto* description = text_member(v, "description");
  auto* hash = text_member(v, "hash");
  auto input = v.find("inputSchema");
  if (!name || !description || !hash || input == v.end() || !input->is_object())
    return std::nullopt;
  t.name = *name;
  t.description = *description;
  t.hash = *hash;
  t.input_schema = *input;
  if (auto* title = text_member(v, "title")) t.title = *title;
  if (auto o = v.find("outputSchema"); o != v.end() && o->is_object()) t.output_schema = *o;
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  t.read_only = flag("readOnly");
  t.destructive = flag("destructive");
  return t;
}

std::string tools_to_text(const std::vector<ToolInfo>& tools) {
  OrderedJson list = OrderedJson::array();
  for (const auto& t : tools) list.push_back(tool_to_json(t));
  return compact_json(list);
}

std::string token_entry(std::string_view id) {
  return "pipelines-mcp-" + std::string(id) + "-token";
}
std::string oauth_entry(std::string_view id) {
  return "pipelines-mcp-" + std::string(id) + "-oauth";
}
std::string env_entry(std::string_view id, std::string_view name) {
  return "pipelines-mcp-" + std::string(id) + "-env-" + std::string(name);
}

namespace {

struct Row {
  std::string id, config, tools;
  std::int64_t tools_ms;
};

core::Result<std::vector<Row>> read_rows(core::Database& db) {
  std::vector<Row> rows;
  auto st = db.prepare("SELECT id, config, tools, tools_ms FROM mcp_servers ORDER BY rowid");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    rows.push_back({std::string(st->column_text(0)), std::string(st->column_text(1)),
                    std::string(st->column_text(2)), st->column_int64(3)});
  }
  return rows;
}

// What can still be made out of a record that doesn't read.
DamagedServer damaged_of(const Row& row) {
  DamagedServer d{row.id, "", damaged_server_message(server_problem(row.config).value_or("")), {}};
  auto parsed = core::parse_json(row.config);
  if (parsed && parsed->is_object()) {
    if (auto* name = text_member(*parsed, "name")) d.name = *name;
    const Json* env = nullptr;
    if (auto t = parsed->find("transport"); t != parsed->end() && t->is_object())
      if (auto e = t->find("env"); e != t->end() && e->is_array()) env = &*e;
    if (env)
      for (const auto& var : *env) {
        auto secret = var.is_object() ? var.find("secret") : var.end();
        if (auto* n = text_member(var, "name"); n && secret != var.end() && secret->is_boolean() && secret->get<bool>())
          d.secret_env.push_back(*n);
      }
  }
  return d;
}

std::vector<ListedServer> listed_of(const std::vector<Row>& rows) {
  std::vector<ListedServer> out;
  for (const auto& row : rows) {
    auto server = server_from_text(row.config);
    if (!server) {
      out.emplace_back(damaged_of(row));
      continue;
    }
    StoredServer stored{std::move(*server), {},
                        row.tools_ms < 0 ? 0u : static_cast<std::uint64_t>(row.tools_ms)};
    if (auto list = core::parse_json(row.tools); list && list->is_array()) {
      std::vector<ToolInfo> tools;
      bool ok = true;
      for (const auto& item : *list) {
        auto tool = tool_from_json(item);
        if (!tool) {
          ok = false;
          break;
        }
        tools.push_back(std::move(*tool));
      }
      if (ok) stored.tools = std::move(tools);
    }
    out.emplace_back(std::move(stored));
  }
  return out;
}

std::vector<StoredServer> servers_of(const std::vector<Row>& rows) {
  std::vector<StoredServer> out;
  for (auto& listed : listed_of(rows))
    if (auto* stored = std::get_if<StoredServer>(&listed)) out.push_back(std::move(*stored));
  return out;
}

core::Result<std::vector<Row>> read_rows_locked(store::SharedStore& shared) {
  auto lock = store::lock_open_store(shared, store::Unavailable::Plain);
  if (!lock) return std::unexpected(lock.error());
  return read_rows(*(*lock)->db);
}

}  // namespace

core::Result<std::vector<StoredServer>> read_mcp_servers_on(core::Database& db) {
  auto rows = read_rows(db);
  if (!rows) return std::unexpected(rows.error());
  return servers_of(*rows);
}

core::Result<std::vector<StoredServer>> read_mcp_servers(store::SharedStore& shared) {
  auto rows = read_rows_locked(shared);
  if (!rows) return std::unexpected(rows.error());
  // The records are read after the lock is released.
  return servers_of(*rows);
}

core::Result<std::vector<ListedServer>> read_listed_mcp_servers(store::SharedStore& shared) {
  auto rows = read_rows_locked(shared);
  if (!rows) return std::unexpected(rows.error());
  return listed_of(*rows);
}

std::string damaged_server_message(std::string_view reason) {
  return fmt::format("This MCP server's settings can't be read ({}), so it can't start. Remove it and add it again.",
                     reason);
}

std::optional<std::string> server_problem(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return "they aren't JSON: " + parsed.error().message;
  if (server_from_json(*parsed)) return std::nullopt;
  const Json& v = *parsed;
  if (!v.is_object()) return std::string("they aren't a JSON object");
  const auto unreadable = [](std::string_view key) { return fmt::format("its “{}” is missing or can't be read", key); };
  if (!text_member(v, "id")) return unreadable("id");
  if (!text_member(v, "name")) return unreadable("name");
  auto t = v.find("transport");
  if (t == v.end() || !transport_from_json(*t)) return unreadable("transport");
  if (auto a = v.find("approved"); a != v.end() && !a->is_null() && !a->is_string()) return unreadable("approved");
  if (!u64_member(v, "createdAt")) return unreadable("createdAt");
  return unreadable("updatedAt");
}

core::Status save_mcp_server(store::SharedStore& shared, const Server& server, std::uint64_t now_ms) {
  const std::string text = server_to_text(server);
  auto lock = store::lock_open_store(shared, store::Unavailable::Plain);
  if (!lock) return std::unexpected(lock.error());
  auto& db = *(*lock)->db;
  auto st = db.prepare(
      "INSERT INTO mcp_servers (id, config, updated_ms) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT(id) DO UPDATE SET config = excluded.config, updated_ms = excluded.updated_ms");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(server.id, text, store::to_db_time(now_ms)); !b)
    return std::unexpected(b.error());
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  return {};
}

std::optional<ToolInfo> find_saved_mcp_tool(store::SharedStore& shared, std::string_view server_id,
                                            std::string_view tool) {
  auto servers = read_mcp_servers(shared);
  if (!servers) return std::nullopt;
  for (auto& s : *servers) {
    if (s.server.id != server_id) continue;
    for (auto& t : s.tools)
      if (t.name == tool) return t;
    return std::nullopt;
  }
  return std::nullopt;
}

core::Result<Server> find_mcp_server(store::SharedStore& shared, std::string_view id) {
  auto servers = read_mcp_servers(shared);
  if (!servers) return std::unexpected(servers.error());
  for (auto& s : *servers)
    if (s.server.id == id) return std::move(s.server);
  return core::fail(core::ErrorKind::NotFound, "That MCP server was removed.");
}

core::Status save_mcp_tools(core::Database& db, std::string_view id, std::string_view tools_text,
                            std::uint64_t at_ms) {
  auto st = db.prepare("UPDATE mcp_servers SET tools = ?2, tools_ms = ?3 WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(id, tools_text, store::to_db_time(at_ms)); !b)
    return std::unexpected(b.error());
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  return {};
}

core::Status delete_mcp_server_row(store::SharedStore& shared, std::string_view id) {
  auto lock = store::lock_open_store(shared, store::Unavailable::Plain);
  if (!lock) return std::unexpected(lock.error());
  auto st = (*lock)->db->prepare("DELETE FROM mcp_servers WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(id); !b) return std::unexpected(b.error());
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  return {};
}

std::string tool_hash(const Json& name, const Json& description, const Json& input_schema,
                      const Json& output_schema) {
  Json list = Json::array({name, description, input_schema, output_schema});
  return core::to_hex(core::sha256(compact_json(list))).substr(0, 16);
}

std::optional<ToolInfo> tool_info_from_json(const Json& tool) {
  if (!tool.is_object()) return std::nullopt;
  auto* name = text_member(tool, "name");
  if (!name || name->empty() || name->size() > 128) return std::nullopt;
  ToolInfo t;
  t.name = *name;
  if (auto* d = text_member(tool, "description")) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < d->size() && kept < 1000;) {
      auto [c, len] = core::decode_utf8(*d, i);
      if (len == 0) len = 1;
      bool keep = c == U'\n' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
      if (keep) {
        t.description.append(*d, i, len);
        ++kept;
      }
      i += len;
    }
  }
  auto input = tool.find("inputSchema");
  t.input_schema = input != tool.end() && input->is_object() ? *input : Json{{"type", "object"}};
  if (auto o = tool.find("outputSchema"); o != tool.end() && o->is_object()) t.output_schema = *o;
  const Json* annotations = nullptr;
  if (auto a = tool.find("annotations"); a != tool.end() && a->is_object()) annotations = &*a;
  if (auto* title = text_member(tool, "title"))
    t.title = core::truncate_chars(*title, 120);
  else if (annotations)
    if (auto* at = text_member(*annotations, "title")) t.title = core::truncate_chars(*at, 120);
  auto hint = [&](const char* key) -> std::optional<bool> {
    if (!annotations) return std::nullopt;
    auto it = annotations->find(key);
    if (it == annotations->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  t.read_only = hint("readOnlyHint");
  t.destructive = hint("destructiveHint");
  auto d = tool.find("description");
  t.hash = tool_hash(Json(t.name), d == tool.end() ? Json() : *d, t.input_schema,
                     opt_json(t.output_schema));
  return t;
}

}  // namespace talvick::pipelines::mcp
