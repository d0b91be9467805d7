/*
 * Turns pasted JSON settings into server entries and checks local commands and remote addresses,
 * without saving or starting anything. parse_pasted_servers finds the object that maps names to
 * servers and passes each member to parse_mcp_server_entry, which builds a remote or local
 * transport and runs the matching check. The first bad entry fails the whole paste. The preview
 * runs the same checks on a transport from any source, then gathers what the user reviews. Nothing
 * is shared between calls, and the failures made here are InvalidInput errors whose message is a
 * sentence for the user.
 */
#include "pipelines/mcp/paste.h"

#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/mcp/program.h"
#include "pipelines/mcp/review.h"

namespace talvick::pipelines::mcp {

namespace {

constexpr std::size_t kMaxPaste = 65'536;
constexpr std::size_t kMaxServers = 20;
constexpr std::string_view kNoServer = "Talvick didn't find a server in it (no mcpServers, command or url).";

core::Error invalid(std::string message) { return core::Error(core::ErrorKind::InvalidInput, std::move(message)); }

bool is_server_like(const Json& v) { return v.is_object() && (v.contains("command") || v.contains("url")); }

}  // namespace

core::Result<std::string> check_remote_mcp_url(std::string_view text) {
  const std::string trimmed(core::trim_white_space(text));
  auto url = core::parse_url(trimmed);
  if (!url) return std::unexpected(invalid("“" + trimmed + "” isn't an address."));
  if (url->scheme == "http") {
    const std::string host = url->host.value_or("");
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
      return std::unexpected(invalid("A remote MCP server needs https (http only on this computer)."));
  } else if (url->scheme != "https") {
    return std::unexpected(invalid("“" + trimmed + "” isn't a web address."));
  }
  if (!url->username.empty() || !url->password.empty())
    return std::unexpected(invalid("Don't put a name or password in the address; add a token instead."));
  // Callers get the parsed address written out again, not the text as typed, so they should keep
  // this result.
  return url->text();
}

core::Status check_mcp_command(const ServerTransport& transport) {
  auto* l = std::get_if<LocalTransport>(&transport);
  // A remote transport passes unchecked; its address has to go through check_remote_mcp_url.
  if (!l) return {};
  // A NUL byte would cut the text short once it is handed to the system as a C string. The sizes
  // here and below count bytes.
  if (core::trim(l->command).empty() || l->command.find('\0') != std::string::npos ||
      l->command.size() > 1000)
    return std::unexpected(invalid("The command is empty or too long."));
  if (l->args.size() > 100) return std::unexpected(invalid("Too many arguments, or one is too long."));
  for (const auto& a : l->args)
    if (a.find('\0') != std::string::npos || a.size() > 4000)
      return std::unexpected(invalid("Too many arguments, or one is too long."));
  for (const auto& e : l->env) {
    // API_KEY2 passes, while 2KEY and MY-KEY don't. The empty test comes first so that e.name[0]
    // is read only when there is a first character.
    bool ok = !e.name.empty() && e.name.size() <= 100 && !(e.name[0] >= '0' && e.name[0] <= '9');
    for (char c : e.name)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok) return std::unexpected(invalid("“" + e.name + "” isn't an environment variable name."));
    if (e.value.find('\0') != std::string::npos || e.value.size() > 8000)
      return std::unexpected(invalid(e.name + "'s value is too long."));
  }
  return {};
}

// Matches anywhere in the name and in either case: api_key_2 becomes API_KEY_2 and hits KEY. Only
// ASCII letters are raised; other bytes stay as they are.
bool looks_secret_name(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view w : {"TOKEN", "KEY", "SECRET", "PASSWORD", "PASS", "AUTH", "CREDENTIAL", "PAT"})
    if (upper.find(w) != std::string::npos) return true;
  return false;
}

std::string clean_server_name(std::string_view name) {
  std::string_view t = core::trim_white_space(name);
  std::string kept;
  for (std::size_t i = 0; i < t.size();) {
    auto [c, len] = core::decode_utf8(t, i);
    // A decoded length of zero would keep the loop on the same byte for ever, so it moves on by at
    // least one.
    if (len == 0) len = 1;
    // Drops the two control ranges, 0x00–0x1F and 0x7F–0x9F, and copies the original bytes of
    // everything else: "a", tab, "b" gives "ab".
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) kept.append(t.substr(i, len));
    i += len;
  }
  return core::truncate_chars(kept, 60);
}

core::Result<PastedServer> parse_mcp_server_entry(const std::string& key, const Json& value) {
  std::string name = clean_server_name(key);
  if (name.empty()) name = "MCP server";
  const std::string no_command = name + ": there's no command or url.";
  if (!value.is_object()) return std::unexpected(invalid(no_command));
  auto url = value.find("url");
  // serverUrl is looked at only when there is no url member at all. If an entry has both an
  // address and a command, the address wins; an address that isn't text is passed over and the
  // command is tried.
  if (url == value.end()) url = value.find("serverUrl");
  if (url != value.end() && url->is_string()) {
    auto checked = check_remote_mcp_url(url->get<std::string>());
    if (!checked) return std::unexpected(checked.error());
    PastedServer out{name, RemoteTransport{*checked, AuthNone{}}, std::nullopt};
    if (auto headers = value.find("headers"); headers != value.end() && headers->is_object()) {
      for (auto it = headers->begin(); it != headers->end(); ++it) {
        // 13 is the length of "authorization", compared without regard to case. Other headers are
        // ignored.
        if (it.key().size() != 13 || !core::iequals_ascii(it.key(), "authorization")) continue;
        if (it->is_string()) {
          // Only the bare token is kept: "Bearer Bearer abc " ends up as "abc", as the prefix is
          // removed as often as it repeats.
          std::string_view v = core::trim_white_space(it->get_ref<const std::string&>());
          while (v.starts_with("Bearer ")) v.remove_prefix(7);
          v = core::trim_white_space(v);
          // "${" marks a placeholder that another app would fill in, not a real token. The server
          // then stays without authentication and without a token.
          if (!v.empty() && v.find("${") == std::string_view::npos) {
            out.token = std::string(v);
            // The transport records just the header's name; the token travels beside it in the
            // token field.
            std::get<RemoteTransport>(out.transport).auth = AuthToken{"Authorization"};
          }
        }
        break;
      }
    }
    return out;
  }
  auto command = value.find("command");
  // The order of these tests matters: get_ref throws on a value that isn't a string, so is_string
  // has to come first.
  if (command == value.end() || !command->is_string() ||
      core::trim_white_space(command->get_ref<const std::string&>()).empty())
    return std::unexpected(invalid(no_command));
  LocalTransport l;
  l.command = std::string(core::trim_white_space(command->get_ref<const std::string&>()));
  if (auto args = value.find("args"); args != value.end()) {
    if (!args->is_array()) return std::unexpected(invalid(name + ": args should be a list."));
    for (const auto& a : *args) {
      // Numbers are taken as their JSON text, so 8080 becomes "8080". Booleans, null and nested
      // values are refused.
      if (a.is_string())
        l.args.push_back(a.get<std::string>());
      else if (a.is_number())
        l.args.push_back(a.dump());
      else
        return std::unexpected(invalid(name + ": args should be text."));
    }
  }
  if (auto env = value.find("env"); env != value.end() && env->is_object()) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      // A value that isn't text is kept as its JSON, so true becomes "true".
      EnvVar var{it.key(), it->is_string() ? it->get<std::string>() : compact_json(*it), false};
      // A value that looks like a credential goes to the keychain, whatever its name says.
      var.secret = looks_secret_name(var.name) || secret_looking_value(var.value);
      l.env.push_back(std::move(var));
    }
  }
  if (auto cwd = value.find("cwd"); cwd != value.end() && cwd->is_string()) l.cwd = cwd->get<std::string>();
  ServerTransport t = std::move(l);
  // The check runs on the finished transport, so the limits cover the arguments and variables
  // gathered above. From here on l has been moved from and mustn't be read.
  if (auto ok = check_mcp_command(t); !ok) return std::unexpected(ok.error());
  return PastedServer{name, std::move(t), std::nullopt};
}

core::Result<std::vector<PastedServer>> parse_pasted_servers(std::string_view text) {
  if (text.size() > kMaxPaste) return std::unexpected(invalid("That's too long to be a server's settings."));
  // Json keeps members in ascending byte order of their keys, a repeated key its last value.
  auto value = core::parse_json(core::trim_white_space(text));
  if (!value)
    return std::unexpected(invalid("That isn't JSON Talvick can read. Paste the whole block, starting with {."));
  if (!value->is_object()) return std::unexpected(invalid(std::string(kNoServer)));
  const Json* list = nullptr;
  // Declared out here because list may point into it until the loop at the end.
  Json single;
  bool container = false;
  if (auto it = value->find("mcpServers"); it != value->end()) {
    list = &*it;
    container = true;
  } else if (auto s = value->find("servers"); s != value->end()) {
    list = &*s;
    container = true;
  } else if (auto m = value->find("mcp"); m != value->end() && m->is_object() && m->contains("servers")) {
    list = &(*m)["servers"];
    container = true;
  } else if (value->contains("command") || value->contains("url")) {
    // The pasted object is itself one server. It is wrapped under its own name, or a default one,
    // so the loop below handles it like the other shapes.
    auto n = value->find("name");
    single = Json::object();
    single[n != value->end() && n->is_string() ? n->get<std::string>() : std::string("MCP server")] = *value;
    list = &single;
  } else if (!value->empty() && std::all_of(value->begin(), value->end(), is_server_like)) {
    list = &*value;
  } else {
    return std::unexpected(invalid(std::string(kNoServer)));
  }
  // An empty container is accepted and gives an empty result, while a bare {} has already failed
  // above.
  if (container && !list->is_object()) return std::unexpected(invalid("mcpServers should be an object of servers."));
  if (list->size() > kMaxServers) return std::unexpected(invalid("That's more than 20 servers at once."));
  std::vector<PastedServer> out;
  for (auto it = list->begin(); it != list->end(); ++it) {
    auto entry = parse_mcp_server_entry(it.key(), *it);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

core::OrderedJson pasted_server_json(const PastedServer& server) {
  core::OrderedJson out = core::OrderedJson::object();
  out["name"] = server.name;
  out["transport"] = transport_to_json(server.transport);
  // A server without a token gets an explicit null, so the member is present either way.
  out["token"] = server.token ? core::OrderedJson(*server.token) : core::OrderedJson();
  return out;
}

core::Result<core::OrderedJson> preview_mcp_server(const ServerTransport& transport) {
  if (auto* r = std::get_if<RemoteTransport>(&transport)) {
    // Only the failure matters here: the command line, warnings and hash below are made from the
    // transport as it was passed in.
    auto checked = check_remote_mcp_url(r->url);
    if (!checked) return std::unexpected(checked.error());
  } else if (auto ok = check_mcp_command(transport); !ok) {
    return std::unexpected(ok.error());
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["commandLine"] = mcp_command_line(transport);
  out["warnings"] = review_mcp_command(transport);
  // The manager's tests approve a server by storing this same hash in its approved field.
  out["runHash"] = mcp_run_hash(transport);
  return out;
}

}  // namespace talvick::pipelines::mcp
