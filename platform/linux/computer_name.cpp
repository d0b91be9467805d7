/*
 * Gives the system's host name, or none when it can't be read or isn't valid UTF-8.
 */
#include "platform/computer_name.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "core/text.h"

namespace talvick::platform {

std::optional<std::string> computer_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return std::nullopt;
  // A name cut to fit may come back without its terminator.
  name[HOST_NAME_MAX] = '\0';
  std::string text(name, strnlen(name, sizeof name));
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace talvick::platform
