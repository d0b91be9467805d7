#include "app/dispatch.h"

#include <fmt/format.h>

#include <exception>

#include "app/command_table.h"
#include "core/diag.h"

namespace talvick::app {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

core::Result<const core::Json*> Invocation::find_arg(std::string_view key) const {
  const auto* args = std::get_if<core::Json>(&call_.args);
  if (!args)
    return core::fail(core::ErrorKind::InvalidInput,
                      invalid_args_text(command(), key, bytes_payload_reason(command(), key)));
  // Arguments that are not an object hold no key at all.
  if (!args->is_object()) return nullptr;
  auto it = args->find(key);
  if (it == args->end()) return nullptr;
  return &*it;
}

void Invocation::answer(Answer answer) {
  if (!call_.reply) return;
  if (answer)
    call_.reply->resolve(std::move(*answer));
  else
    call_.reply->reject(std::move(answer.error().message));
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

namespace {

// A handler that throws breaks its own contract; the page still gets its one answer, and the
// window thread or the task's pool thread survives.
Answer failed_by_exception(std::string_view command, const char* what) {
  core::diag("talvick: ", fmt::format("command {} failed: {}", command, what));
  return core::fail(fmt::format("Command {} failed.", command));
}

}  // namespace

struct DispatchRunner {
  static void run(Handler handler, Invocation& inv);
  static core::asio::awaitable<void> run_async(AsyncHandler handler, Invocation inv);
};

void DispatchRunner::run(Handler handler, Invocation& inv) {
  Answer answer;
  try {
    answer = handler(inv);
  } catch (const std::exception& e) {
    answer = failed_by_exception(inv.command(), e.what());
  } catch (...) {
    answer = failed_by_exception(inv.command(), "unknown exception");
  }
  inv.answer(std::move(answer));
}

// The invocation is a parameter, so it lives in the coroutine frame until the answer is sent.
core::asio::awaitable<void> DispatchRunner::run_async(AsyncHandler handler, Invocation inv) {
  Answer answer;
  try {
    answer = co_await handler(inv);
  } catch (const std::exception& e) {
    answer = failed_by_exception(inv.command(), e.what());
  } catch (...) {
    answer = failed_by_exception(inv.command(), "unknown exception");
  }
  inv.answer(std::move(answer));
}

bool dispatch_command(const CommandIndex& table, shell::Call&& call, const CommandContext& ctx) {
  const Command* command = table.find(call.name);
  if (!command) return false;
  if (command->mode == Mode::AtOnce) {
    Invocation inv(std::move(call), ctx);
    DispatchRunner::run(command->handler, inv);
  } else if (command->async_handler) {
    ctx.runtime.spawn(
        DispatchRunner::run_async(command->async_handler, Invocation(std::move(call), ctx)));
  } else {
    // The runtime takes copyable functions; the invocation owns the answer, so it is shared
    // rather than copied.
    auto inv = std::make_shared<Invocation>(std::move(call), ctx);
    ctx.runtime.spawn_blocking(
        [handler = command->handler, inv] { DispatchRunner::run(handler, *inv); });
  }
  return true;
}

bool dispatch_command(shell::Call&& call, const CommandContext& ctx) {
  return dispatch_command(command_table(), std::move(call), ctx);
}

}  // namespace talvick::app
