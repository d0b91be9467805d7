// Giving memory back while the program idles out of sight: what the allocator holds free and the
// program's own code pages that start-up touched once. Pages given back come again from the file
// (or the allocator) when they are next used; nothing is lost.
#pragma once

#include <cstdint>

namespace talvick::platform {

struct TrimmedMemory {
  std::uint64_t code_bytes = 0;  // of the program file's mappings asked to be paged out
  bool allocator = false;        // the allocator gave pages back
};

// Called when the main window goes out of sight. Cheap: no allocation of its own beyond reading
// the mapping list.
TrimmedMemory trim_idle_memory();

}  // namespace talvick::platform
