/*
 * Gives idle memory back to the system: first the allocator's free heap pages, then the program
 * file's own non-writable pages, found in /proc/self/maps. Pages dropped this way are read again
 * from the file when next used.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace talvick::platform {

TrimmedMemory trim_idle_memory() {
  TrimmedMemory out;
  out.allocator = malloc_trim(0) != 0;

  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return out;
  exe[n] = '\0';
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return out;
  char line[4096 + 256];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    // The skipped fields and %n don't add to sscanf's count, so 3 means start, end and permissions
    // were read.
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) < 3 || path_at <= 0)
      continue;
    std::string path(line + path_at);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    // Only the program file's read-only pages: its code and constants, which the file holds.
    if (path != exe || perms[1] == 'w') continue;
    // Adds up the ranges the kernel accepted, not the memory it actually freed.
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0) out.code_bytes += end - start;
  }
  std::fclose(maps);
  return out;
}

}  // namespace talvick::platform
