/*
 * Names the program behind a process by climbing its parents and passing over shells and wrappers.
 * The climb reads processes only through a lookup function, so it runs on the /proc reader built
 * here or on a table made by the caller. Names are lower-cased before they are compared, since the
 * skip list holds lower-case text.
 */
#include "mcp_server/bridge/launcher.h"

#include "core/text.h"
#include "core/unicode.h"
#include "platform/processes.h"

namespace talvick::mcp_server::bridge {

namespace {
constexpr std::string_view kSkipped[] = {"sh",    "zsh",     "env",      "bash",        "dash",          "fish",
                                         "login", "cmd.exe", "pwsh.exe", "conhost.exe", "powershell.exe"};
constexpr std::string_view kUnknown = "unknown program";
}  // namespace

bool is_skipped_launcher_name(std::string_view lower_name) {
  for (auto s : kSkipped)
    if (s == lower_name) return true;
  return false;
}

ProcessLookup proc_process_lookup() {
  auto reader = std::make_shared<platform::ProcReader>();
  return [reader](std::uint32_t pid) -> std::optional<ProcessEntry> {
    auto stat = reader->stat(pid);
    if (!stat) return std::nullopt;
    ProcessEntry e;
    e.parent = stat->ppid;
    e.name = stat->comm;
    e.exe = reader->identity(pid).exe;
    return e;
  };
}

std::string find_launcher(const ProcessLookup& lookup, std::uint32_t pid) {
  std::uint32_t current = pid;
  // Step 0 already looks at the parent, so the fifth ancestor is the last one considered. With
  // zsh, env and an editor above `pid`, step 2 returns the editor.
  for (int step = 0; step < 5; ++step) {
    auto entry = lookup(current);
    if (!entry || entry->parent == 0) return std::string(kUnknown);
    auto parent = lookup(entry->parent);
    if (!parent) return std::string(kUnknown);
    std::string name = core::to_lower(core::valid_utf8(parent->name));
    if (is_skipped_launcher_name(name)) {
      current = entry->parent;
      continue;
    }
    if (parent->exe) return core::valid_utf8(*parent->exe);
    return name;
  }
  return std::string(kUnknown);
}

}  // namespace talvick::mcp_server::bridge
