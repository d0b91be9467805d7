/*
 * Draws random bytes straight from the kernel, with the hexadecimal strings and ids built on top
 * of the same loop.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/diag.h"
#include "core/text.h"

namespace talvick::core {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    // getrandom may deliver fewer bytes than asked, so each pass continues where the last one
    // stopped.
    auto n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      diag("talvick: ", "the system's random generator failed");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::string random_hex(std::size_t count) { return to_hex(random_bytes(count)); }

std::string new_id() { return random_hex(16); }

}  // namespace talvick::core
