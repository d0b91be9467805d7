// Microsoft To Do: the list a step names, the task item every To Do step gives, the new or
// completed task trigger (a delta query of the list's tasks from its stored link), and the
// create and complete steps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/microsoft/graph_checker.h"
#include "pipelines/nodes/microsoft/json_reading.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::microsoft {

inline constexpr std::string_view kNoTodoTriggerAccount =
    "Connect this trigger to a Microsoft account's To Do.";
inline constexpr std::string_view kNoTodoStepAccount = kNoMicrosoftStepAccount;
inline constexpr std::string_view kNoTodoTask =
    "There's no To Do task here. Connect this after a To Do trigger or Create task.";
inline constexpr std::size_t kMostTodoListPages = 10;
inline constexpr std::size_t kMostTodoDeltaPages = 20;
inline constexpr std::size_t kMostNewTasks = 25;

struct TodoList {
  std::string id;
  std::string name;
  friend bool operator==(const TodoList&, const TodoList&) = default;
};

// The list whose name equals the trimmed text (ASCII case ignored), or the main list for an empty
// text; the lists' pages are followed (under the Graph base) up to `kMostTodoListPages`.
[[nodiscard]] std::expected<TodoList, engine::ApiError> find_todo_list(engine::PipelineHost& host,
                                                                       const std::string& account,
                                                                       std::string_view name);

[[nodiscard]] core::Json todo_task_item(const core::Json& task, const TodoList& list,
                                        std::string_view change);

// One To Do trigger between its checks; its SeenMemory lives under "todo/{workflow}/{node}/{account}".
class TodoTaskChecker final : public GraphChecker {
 public:
  TodoTaskChecker(const core::Json& settings, std::string_view trigger_key, std::optional<std::string> account,
                 std::shared_ptr<engine::PipelineHost> host)
      : GraphChecker("todo", "To Do", settings, trigger_key, std::move(account), std::move(host)) {}

 private:
  std::expected<std::vector<core::Json>, engine::ApiError> walk(std::int64_t at_ms) override;
  void forget() override { list_.reset(); }

  std::optional<TodoList> list_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_todo_task_checker(const engine::TriggerStart& start);

[[nodiscard]] registry::StepOutcome todo_task_trigger_run(const registry::StepContext& context,
                                                          const core::Json& settings, const core::Json& input);
[[nodiscard]] std::vector<std::string> check_create_todo_task_settings(const core::Json& settings);
[[nodiscard]] registry::StepOutcome create_todo_task_run(const registry::StepContext& context,
                                                         const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome complete_todo_task_run(const registry::StepContext& context,
                                                           const core::Json& settings, const core::Json& input);

}  // namespace talvick::pipelines::nodes::microsoft
