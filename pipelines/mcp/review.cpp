#include "pipelines/mcp/review.h"

#include <algorithm>
#include <array>

#include "core/crypto.h"
#include "core/text.h"
#include "pipelines/auth/shell_quote.h"

namespace talvick::pipelines::mcp {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string lower_hex(std::string_view digest) { return core::to_hex(digest); }

std::string mcp_command_line(const ServerTransport& transport) {
  if (auto* r = std::get_if<RemoteTransport>(&transport)) return r->url;
  const auto& l = std::get<LocalTransport>(transport);
  std::vector<std::string> words;
  for (const auto& e : l.env)
    words.push_back(e.name + "=" + (e.secret ? std::string("•••") : auth::shell_quote(e.value)));
  words.push_back(auth::shell_quote(l.command));
  for (const auto& a : l.args) words.push_back(auth::shell_quote(a));
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  if (!core::trim(l.cwd).empty()) line = "cd " + auth::shell_quote(l.cwd) + " && " + line;
  return line;
}

std::vector<std::string> review_mcp_command(const ServerTransport& transport) {
  std::vector<std::string> out;
  auto* lp = std::get_if<LocalTransport>(&transport);
  if (!lp) return out;
  const auto& l = *lp;
  std::string_view cmd = l.command;
  auto cut = cmd.find_last_of("/\\");
  const std::string program = ascii_lower(cut == std::string_view::npos ? cmd : cmd.substr(cut + 1));
  std::string line = l.command;
  for (const auto& a : l.args) line += " " + a;
  const std::string lowered = ascii_lower(line);
  auto has_arg = [&](std::string_view v) {
    return std::find(l.args.begin(), l.args.end(), v) != l.args.end();
  };

  static constexpr std::array<std::string_view, 9> kShells = {
      "sh", "zsh", "cmd", "bash", "fish", "pwsh", "cmd.exe", "powershell", "powershell.exe"};
  if (one_of(program, kShells)) out.emplace_back("It starts a shell, which can run anything the arguments say.");
  if (program == "sudo" || program == "doas" || contains(lowered, " sudo ") || has_arg("sudo"))
    out.emplace_back("It asks for administrator rights (sudo).");
  if (contains(lowered, "rm -rf") || contains(lowered, "rm -fr") || (program == "rm" && has_arg("-rf")))
    out.emplace_back("It deletes files (rm -rf).");
  if (contains(line, "|") || contains(line, "&&") || contains(line, ";") || contains(line, "`") ||
      contains(line, "$("))
    out.emplace_back("It chains several commands (|, &&, ; or $(…)).");
  static constexpr std::array<std::string_view, 7> kNet = {"curl", "wget", "nc",  "ncat",
                                                           "netcat", "scp", "ssh"};
  bool net = one_of(program, kNet);
  for (const auto& a : l.args) net = net || one_of(std::string_view(a), kNet);
  if (net) out.emplace_back("It uses a network tool directly (curl, wget, nc, ssh…).");
  static constexpr std::array<std::string_view, 11> kSensitive = {
      ".ssh", ".aws", ".gnupg", ".config/gcloud", ".kube", "keychain", "/etc/", ".netrc",
      "id_rsa", "id_ed25519", "library/cookies"};
  for (auto s : kSensitive)
    if (contains(lowered, s)) {
      out.push_back("It names a sensitive place (" + std::string(s) + ").");
      break;
    }
  if (program == "npx" || program == "uvx" || program == "bunx") {
    for (const auto& a : l.args) {
      if (!a.empty() && a.front() == '-') continue;
      if (a.empty() || !contains(a, "@"))
        out.push_back("It downloads and runs the newest “" + a + "” each time (no version pinned).");
      break;
    }
  }
  static constexpr std::array<std::string_view, 5> kLoaders = {
      "PATH", "LD_PRELOAD", "DYLD_INSERT_LIBRARIES", "NODE_OPTIONS", "PYTHONPATH"};
  for (const auto& e : l.env)
    if (one_of(std::string_view(ascii_upper(e.name)), kLoaders)) {
      out.emplace_back("It changes how programs are found or loaded (PATH, NODE_OPTIONS…).");
      break;
    }
  return out;
}

std::string mcp_run_hash(const ServerTransport& transport) {
  Json j = Json::object();
  if (auto* r = std::get_if<RemoteTransport>(&transport)) {
    j["url"] = r->url;
  } else {
    const auto& l = std::get<LocalTransport>(transport);
    j["args"] = l.args;
    j["command"] = l.command;
    j["cwd"] = l.cwd;
    Json env = Json::array();
    for (const auto& e : l.env)
      env.push_back(Json::array({e.name, e.secret ? std::string() : e.value, e.secret}));
    j["env"] = std::move(env);
  }
  return lower_hex(core::sha256(compact_json(j))).substr(0, 16);
}

}  // namespace talvick::pipelines::mcp
