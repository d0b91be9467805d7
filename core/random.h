// Random bytes and ids from the operating system's generator.
#pragma once

#include <cstddef>
#include <string>

namespace talvick::core {

// `count` bytes from getrandom(2). Never fails short: it retries interrupted reads and aborts
// the process if the kernel's generator is unavailable (there is no safe fallback).
[[nodiscard]] std::string random_bytes(std::size_t count);

// `count` random bytes as 2*count lower-case hexadecimal characters.
[[nodiscard]] std::string random_hex(std::size_t count);

// A 32-character lower-case hexadecimal id from 16 random bytes.
[[nodiscard]] std::string new_id();

}  // namespace talvick::core
