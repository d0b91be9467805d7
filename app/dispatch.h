// The command dispatcher: every call a page makes to the back end arrives here by name, is matched
// exactly against a table fixed at build time, and goes to its handler, which reads its
// parameters, does its work and answers the page exactly once.
//
// A handler is a plain function of an `Invocation`:
//
//   Answer cloud_set_preview_skipped(Invocation& in) {
//     auto skipped = TRY(in.arg<bool>("skipped"));
//     auto ai = TRY(in.state<ai::Ai>("ai"));
//     ai->preview_skipped.store(skipped);
//     return nullptr;
//   }
//
// Parameters are read in the handler's declared order and the first failure (already the exact
// text the page shows) leaves through TRY; the dispatcher sends the returned value or failure as
// the one answer. Rows of the table are in app/command_table.h.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/states.h"
#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/call.h"

namespace talvick::app {

// What the dispatcher needs besides the call: the shared states and the async runtime on which
// task-mode handlers run. Both live for the whole process.
struct CommandContext {
  States& states;
  core::Runtime& runtime;
};

// A handler's result: the success value (null when there is nothing to return) or the failure,
// whose message goes to the page unchanged.
using Answer = core::Result<core::Json>;

// The texts of a parameter that cannot be read, exactly as the page shows them.
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key,
                                            std::string_view reason);
[[nodiscard]] std::string missing_key_reason(std::string_view command, std::string_view key);
[[nodiscard]] std::string bytes_payload_reason(std::string_view command, std::string_view key);

// One accepted call on its way through its handler. Move-only: it owns the call, and with it the
// one answer.
class Invocation {
 public:
  Invocation(shell::Call&& call, const CommandContext& ctx)
      : call_(std::move(call)), states_(&ctx.states), runtime_(&ctx.runtime) {}
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  [[nodiscard]] std::string_view command() const { return call_.name; }
  // The calling window's label, as the native webview reported it.
  [[nodiscard]] const std::string& window() const { return call_.window; }
  // The application the call arrived in; never null for calls from the shell.
  [[nodiscard]] shell::App& app() const {
    assert(call_.app != nullptr);
    return *call_.app;
  }
  [[nodiscard]] States& states() const { return *states_; }
  [[nodiscard]] core::Runtime& runtime() const { return *runtime_; }

  // A required argument, read as the JSON layer reads a T (core::JsonRead<T>): texts, yes/no,
  // whole and floating numbers, lists, maps, any JSON value, and records that have a read_json
  // beside their type. The reader's failure becomes the reason of the "invalid args" text.
  template <core::JsonReadable T>
  [[nodiscard]] core::Result<T> arg(std::string_view key) const {
    return arg_as(key, [](const core::JsonIn& in) { return core::JsonRead<T>::read(in); });
  }

  // An optional argument: empty when the key is absent or null.
  template <core::JsonReadable T>
  [[nodiscard]] core::Result<std::optional<T>> optional_arg(std::string_view key) const {
    return optional_arg_as(key, [](const core::JsonIn& in) { return core::JsonRead<T>::read(in); });
  }

  // A required argument read by `read`, callable with const core::JsonIn& and answering a
  // core::Result: for values read another way than their type's own reader.
  template <class Read>
  requires std::invocable<Read&, const core::JsonIn&>
  [[nodiscard]] auto arg_as(std::string_view key, Read&& read) const
      -> std::invoke_result_t<Read&, const core::JsonIn&> {
    auto value = find_arg(key);
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value)
      return core::fail(core::ErrorKind::InvalidInput,
                        invalid_args_text(command(), key, missing_key_reason(command(), key)));
    return reason_to_args(key, read(core::JsonIn(**value)));
  }

  template <class Read>
  requires std::invocable<Read&, const core::JsonIn&>
  [[nodiscard]] auto optional_arg_as(std::string_view key, Read&& read) const -> core::Result<
      std::optional<typename std::invoke_result_t<Read&, const core::JsonIn&>::value_type>> {
    using T = typename std::invoke_result_t<Read&, const core::JsonIn&>::value_type;
    auto value = find_arg(key);
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value || (*value)->is_null()) return std::optional<T>();
    auto read_value = reason_to_args(key, read(core::JsonIn(**value)));
    if (!read_value) return std::unexpected(std::move(read_value).error());
    return std::optional<T>(std::move(*read_value));
  }

  // A shared state by type; `param` names it in the missing-state text.
  template <class T>
  [[nodiscard]] core::Result<std::shared_ptr<T>> state(std::string_view param) const {
    return states_->require<T>(param, command());
  }

 private:
  // What the handler answered goes back through the dispatcher alone, so that every call gets
  // exactly one answer.
  friend struct DispatchRunner;
  void answer(Answer answer);

  // The argument's value; null when the key is absent; the bytes-payload failure for a raw body.
  [[nodiscard]] core::Result<const core::Json*> find_arg(std::string_view key) const;

  template <class T>
  [[nodiscard]] core::Result<T> reason_to_args(std::string_view key, core::Result<T> r) const {
    if (!r)
      return core::fail(core::ErrorKind::InvalidInput,
                        invalid_args_text(command(), key, r.error().message));
    return r;
  }

  shell::Call call_;
  States* states_;
  core::Runtime* runtime_;
};

// ---------------------------------------------------------------------------------------------
// Rows and tables.

enum class Mode {
  AtOnce,  // runs inside the dispatcher call, on the thread that delivers calls
  Task,    // moved, arguments unread, into a task on the runtime; answers when it ends
};

// A plain handler. In a task it runs on the runtime's blocking pool, so it may wait.
using Handler = Answer (*)(Invocation&);
// A coroutine handler, for task-mode commands whose waits are asynchronous; it runs on the
// runtime's workers and must not block them.
using AsyncHandler = core::asio::awaitable<Answer> (*)(Invocation&);

struct Command {
  std::string_view name;
  Mode mode = Mode::AtOnce;
  Handler handler = nullptr;
  AsyncHandler async_handler = nullptr;
};

[[nodiscard]] constexpr Command at_once(std::string_view name, Handler handler) {
  return {name, Mode::AtOnce, handler, nullptr};
}
[[nodiscard]] constexpr Command task(std::string_view name, Handler handler) {
  return {name, Mode::Task, handler, nullptr};
}
[[nodiscard]] constexpr Command task(std::string_view name, AsyncHandler handler) {
  return {name, Mode::Task, nullptr, handler};
}

// Command names are ASCII snake_case, 7 to 33 bytes; a name of any other length matches nothing
// without a comparison.
inline constexpr std::size_t kMinCommandName = 7;
inline constexpr std::size_t kMaxCommandName = 33;

// A view of a table: its rows ordered by name length, and for each length where its rows start.
// Lookup is one length test and an exact byte comparison with each name of that length; it never
// allocates.
class CommandIndex {
 public:
  constexpr CommandIndex(std::span<const Command> rows,
                         std::span<const std::uint16_t, kMaxCommandName + 2> start)
      : rows_(rows), start_(start) {}

  [[nodiscard]] const Command* find(std::string_view name) const noexcept {
    const std::size_t n = name.size();
    if (n < kMinCommandName || n > kMaxCommandName) return nullptr;
    for (std::size_t i = start_[n], end = start_[n + 1]; i < end; ++i)
      if (std::memcmp(rows_[i].name.data(), name.data(), n) == 0) return &rows_[i];
    return nullptr;
  }

  [[nodiscard]] constexpr std::span<const Command> commands() const { return rows_; }

 private:
  std::span<const Command> rows_;
  std::span<const std::uint16_t, kMaxCommandName + 2> start_;
};

// A table of N rows, checked and ordered at compile time: a name that is not snake_case of 7 to
// 33 bytes, a name given twice, or a row without a handler does not compile.
template <std::size_t N>
class CommandTable {
 public:
  consteval explicit CommandTable(const Command (&rows)[N]) {
    static_assert(N <= std::numeric_limits<std::uint16_t>::max());
    for (std::size_t i = 0; i < N; ++i) {
      check_row(rows[i]);
      rows_[i] = rows[i];
    }
    std::sort(rows_.begin(), rows_.end(), [](const Command& a, const Command& b) {
      return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    for (std::size_t i = 1; i < N; ++i)
      if (rows_[i - 1].name == rows_[i].name) throw "a command name is in the table twice";
    std::size_t row = 0;
    for (std::size_t len = 0; len <= kMaxCommandName + 1; ++len) {
      while (row < N && rows_[row].name.size() < len) ++row;
      start_[len] = static_cast<std::uint16_t>(row);
    }
  }

  [[nodiscard]] constexpr CommandIndex index() const { return CommandIndex(rows_, start_); }
  [[nodiscard]] constexpr std::size_t size() const { return N; }

 private:
  static consteval void check_row(const Command& c) {
    if (c.name.size() < kMinCommandName || c.name.size() > kMaxCommandName)
      throw "a command name must be 7 to 33 bytes long";
    for (char ch : c.name)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'))
        throw "a command name is ASCII snake_case";
    // GCC's -fsanitize=undefined leaves null tests of function addresses to run time, so a
    // sanitizer build can't make these two checks; every other build does.
    if (!__builtin_constant_p(c.handler == nullptr) || !__builtin_constant_p(c.async_handler == nullptr)) return;
    if ((c.handler == nullptr) == (c.async_handler == nullptr))
      throw "a command needs exactly one handler";
    if (c.async_handler != nullptr && c.mode != Mode::Task)
      throw "a coroutine handler runs as a task";
  }

  std::array<Command, N> rows_{};
  std::array<std::uint16_t, kMaxCommandName + 2> start_{};
};

// Hands the call to its command's handler and answers: true when the name is in `table` (for a
// task-mode command, as soon as the task exists; it answers later). False for any other name: the
// call is left untouched and unanswered, and the shell answers "Command {name} not found".
[[nodiscard]] bool dispatch_command(const CommandIndex& table, shell::Call&& call,
                                    const CommandContext& ctx);

// The same over the application's command table; the shell's command handler.
[[nodiscard]] bool dispatch_command(shell::Call&& call, const CommandContext& ctx);

}  // namespace talvick::app
