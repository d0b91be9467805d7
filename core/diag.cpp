/*
 * Builds the whole line in memory, then writes it straight to the descriptor. The loop continues
 * after a partial write; a failed one drops the rest without reporting it.
 */
#include "core/diag.h"

#include <unistd.h>

#include <string>

namespace talvick::core {

void diag(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line += prefix;
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    auto n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace talvick::core
