// The actions commands: suggested actions approved, dismissed and undone, the action log, force
// quit, and the kill dialog's prepare, check, run, dismiss and fix.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer actions_log(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> actions_propose(Invocation& in);
[[nodiscard]] Answer actions_dismiss(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> actions_approve(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> actions_undo(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> actions_force_quit(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> kill_prepare(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> kill_check(Invocation& in);
[[nodiscard]] core::asio::awaitable<Answer> kill_run(Invocation& in);
[[nodiscard]] Answer kill_dismiss(Invocation& in);
// A fix of a kill plan by the plan's id and the fix's; plans here carry no fixes, so every fix
// named is out of date.
[[nodiscard]] core::asio::awaitable<Answer> kill_fix(Invocation& in);

}  // namespace talvick::app
