// Small helpers for talking to child processes over pipes.
#pragma once

#include <string_view>

namespace talvick::platform::linux_impl {

// Writes all of `bytes` to a pipe whose reader may go away: SIGPIPE is held back on this thread
// for the write and a pending one is taken off again, so a child that ends early costs nothing
// but the rest of the write.
void write_to_child(int fd, std::string_view bytes);

}  // namespace talvick::platform::linux_impl
