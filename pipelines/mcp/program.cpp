#include "pipelines/mcp/program.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/diag.h"
#include "core/text.h"
#include "pipelines/registry/secret_text.h"

namespace talvick::pipelines::mcp {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    auto colon = value.find(':');
    out.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

// "v20.11.1" → {20, 11, 1}; none for a name that isn't a version.
std::optional<std::vector<unsigned long>> version_of(std::string name) {
  if (name.empty() || name[0] != 'v') return std::nullopt;
  std::vector<unsigned long> parts;
  std::string_view rest = std::string_view(name).substr(1);
  while (!rest.empty()) {
    auto dot = rest.find('.');
    auto piece = rest.substr(0, dot);
    if (piece.empty() || piece.size() > 9 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    parts.push_back(std::stoul(std::string(piece)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::string folder_key(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool same_folder(const std::string& a, const std::string& b) { return folder_key(a) == folder_key(b); }

bool executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string not_found(std::string_view command) {
  return "Talvick can't find “" + std::string(command) + "”. Install it, or give its full path.";
}

}  // namespace

fs::path expand_home_in(std::string_view text, const SearchEnv& env) {
  std::string_view t = core::trim(text);
  if (!env.home) return fs::path(std::string(t));
  if (t == "~") return *env.home;
  if (t.starts_with("~/") || t.starts_with("~\\")) {
    std::string_view rest = t.substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return fs::path(*env.home) / std::string(rest);
  }
  return fs::path(std::string(t));
}

SearchEnv SearchEnv::from_process() {
  SearchEnv env;
  if (const char* p = std::getenv("PATH")) env.path = p;
  if (const char* h = std::getenv("HOME")) env.home = h;
  return env;
}

std::string mcp_search_path(const SearchEnv& env) {
  std::vector<std::string> entries;
  if (env.path) entries = split_path(*env.path);
  const std::string home = env.home ? *env.home : ".";
  std::vector<std::string> extra;
  // The newest nvm Node first: its npx is the one the user set up last.
  {
    std::error_code ec;
    std::optional<std::pair<std::vector<unsigned long>, fs::path>> best;
    for (fs::directory_iterator it(fs::path(home) / ".nvm/versions/node", ec), end;
         !ec && it != end; it.increment(ec)) {
      auto v = version_of(it->path().filename().string());
      if (!v) continue;
      if (!best || *v > best->first) best = {*v, it->path() / "bin"};
    }
    if (best) extra.push_back(best->second.string());
  }
  extra.push_back((fs::path(home) / ".local/bin").string());
  extra.push_back((fs::path(home) / ".cargo/bin").string());
  for (const auto& f : env.system_folders) extra.push_back(f);
  for (auto& folder : extra) {
    if (folder.find(':') != std::string::npos) continue;
    bool present = std::any_of(entries.begin(), entries.end(),
                               [&](const std::string& e) { return same_folder(e, folder); });
    if (!present) entries.push_back(folder);
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ':';
    out += entries[i];
  }
  return out;
}

core::Result<fs::path> find_mcp_program(std::string_view command, const SearchEnv& env) {
  const fs::path expanded = expand_home_in(command, env);
  const std::string text = expanded.string();
  if (text.find('/') != std::string::npos) {
    if (executable_file(expanded)) return expanded;
    return core::fail(core::ErrorKind::NotFound, not_found(command));
  }
  if (!text.empty()) {
    for (const auto& folder : split_path(mcp_search_path(env))) {
      // An empty PATH entry means the current folder, as for a shell; we skip it: a server's
      // program must not depend on where Talvick happened to start.
      if (folder.empty()) continue;
      fs::path candidate = fs::path(folder) / std::string(command);
      if (executable_file(candidate)) return candidate;
    }
  }
  return core::fail(core::ErrorKind::NotFound, not_found(command));
}

bool secret_looking_name(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::string_view kWords[] = {"TOKEN",   "SECRET",     "PASSWORD",  "PASSWD",
                                                "API_KEY", "APIKEY",     "PRIVATE_KEY", "CREDENTIAL",
                                                "ACCESS_KEY", "AUTH_KEY", "SESSION_KEY"};
  for (auto w : kWords)
    if (upper.find(w) != std::string::npos) return true;
  return false;
}

bool secret_looking_value(std::string_view value) {
  return registry::looks_like_secret(value);
}

std::vector<std::string> child_environment(
    const std::vector<std::string>& ours, const std::string& search_path,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& v : vars)
      if (v.first == name) {
        v.second = value;
        return;
      }
    vars.emplace_back(name, value);
  };
  for (const auto& entry : ours) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (secret_looking_name(name) || secret_looking_value(value)) continue;
    set(name, value);
  }
  set("PATH", search_path);
  for (const auto& [name, value] : extra) set(name, value);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [n, v] : vars) out.push_back(n + "=" + v);
  return out;
}

}  // namespace talvick::pipelines::mcp
