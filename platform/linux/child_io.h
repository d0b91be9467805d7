// Small helpers for talking to child processes over pipes.
#pragma once

#include <spawn.h>

#include <string_view>

namespace talvick::platform::linux_impl {

// Writes all of `bytes` to a pipe whose reader may go away: SIGPIPE is held back on this thread
// for the write and a pending one is taken off again, so a child that ends early costs nothing
// but the rest of the write.
void write_to_child(int fd, std::string_view bytes);

// Initialises `attr` so that the child starts with no signal held back and SIGPIPE at its
// default, whatever the calling thread has. The caller destroys it after the spawn.
void init_child_signals(posix_spawnattr_t& attr);

}  // namespace talvick::platform::linux_impl
