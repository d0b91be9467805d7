// Named threads. Linux thread names hold 15 characters: the system's name stays in diagnostics and
// the operating system gets a short form ("pipelines-scheduler" → "pl-scheduler").
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace talvick::core {

[[nodiscard]] std::string short_thread_name(std::string_view name);

// Starts `fn` on a new thread named `name`. `stack_bytes` 0 keeps the default stack size.
[[nodiscard]] std::thread spawn_thread(std::string name, std::function<void()> fn,
                                       std::size_t stack_bytes = 0);

// Starts `fn` on a new detached thread named `name` (no thread waits to join it); `stack_bytes`
// 0 keeps the default stack size. The failure's text when the thread can't be made.
[[nodiscard]] bool spawn_detached_thread(std::string name, std::function<void()> fn,
                                         std::size_t stack_bytes, std::string* failure = nullptr);

}  // namespace talvick::core
