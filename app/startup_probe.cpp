/*
 * Appends one timed line per start-up step to the file the environment names.
 */
#include "app/startup_probe.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace talvick::app {

void startup_mark(std::string_view step) {
  static const char* const file = std::getenv("TALVICK_STARTUP_PROBE");
  if (file == nullptr || *file == '\0') return;
  // Read before the lock is taken, so waiting for another thread's mark doesn't delay this stamp.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  static std::mutex lock;
  const std::lock_guard hold(lock);
  if (FILE* out = std::fopen(file, "ae")) {
    std::fprintf(out, "%.*s %lld\n", static_cast<int>(step.size()), step.data(),
                 static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    std::fclose(out);
  }
}

}  // namespace talvick::app
