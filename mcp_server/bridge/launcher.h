// Which program started the "--mcp" bridge: the first ancestor, at most five steps up, that is
// not a shell, terminal or wrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvick::mcp_server::bridge {

// What the process table says of one process.
struct ProcessEntry {
  std::uint32_t parent = 0;  // 0: none
  std::string name;
  std::optional<std::string> exe;
};

using ProcessLookup = std::function<std::optional<ProcessEntry>(std::uint32_t pid)>;

// The process table of /proc.
[[nodiscard]] ProcessLookup proc_process_lookup();

// Whether a lower-cased process name is one of the looked-through shells and wrappers.
[[nodiscard]] bool is_skipped_launcher_name(std::string_view lower_name);

// The launcher text of the process `pid`'s ancestors: an executable path, a lower-case name,
// or "unknown program".
[[nodiscard]] std::string find_launcher(const ProcessLookup& lookup, std::uint32_t pid);

}  // namespace talvick::mcp_server::bridge
