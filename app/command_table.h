// The application's command table: every command a page can call, with how it runs and its
// handler. It is fixed when the program is built; nothing is added or removed at run time.
//
// Adding a command (one row plus its handler):
//  1. Write the handler as a function of the dispatcher's `Invocation` (app/dispatch.h), in the
//     app/ file of its topic (the handler reads its arguments and states there and calls its
//     module's own function, which knows nothing of invocations):
//
//       Answer pipelines_run_now(Invocation& in) {
//         auto id = TRY(in.arg<std::string>("id"));
//         auto pipelines = TRY(in.state<pipelines::Pipelines>("state"));
//         TRY(pipelines::run_now(*pipelines, id));
//         return nullptr;
//       }
//
//     Read parameters in the order the command declares them: the first failure is the answer.
//     Arguments use their camelCase keys; optional ones use optional_arg; records use arg_as with
//     the record's reader.
//  2. Add its row to the list in app/command_table.cpp, in its topic's group:
//
//       at_once("pipelines_run_now", pipelines_run_now),
//
//     `at_once` for work that never waits (it runs on the window thread and delays every other
//     call while it runs); `task` for anything that waits on the network, the local AI, a child
//     process, a dialog or a long file operation: a plain handler then runs on the runtime's
//     blocking pool, a coroutine handler (asio::awaitable<Answer>) on its workers.
//
// A name that is not snake_case of 7 to 33 bytes, a name given twice or a row without a handler
// fails the build. Only commands whose handler exists have a row: an unknown name is answered by
// the shell as "Command {name} not found".
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

// The application's table, for dispatch_command and for tools that list the commands.
[[nodiscard]] CommandIndex command_table() noexcept;

}  // namespace talvick::app
