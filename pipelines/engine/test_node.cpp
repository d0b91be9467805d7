#include "pipelines/engine/test_node.h"

#include <algorithm>

#include "pipelines/engine/run_data.h"

namespace talvick::pipelines::engine {

std::variant<std::vector<std::string>, std::string> check_test_input(
    const store::Workflow& workflow, std::string_view node_id) {
  std::vector<std::string> path{std::string(node_id)};
  const auto on_path = [&](const std::string& id) {
    return std::find(path.begin(), path.end(), id) != path.end();
  };
  while (true) {
    const store::Node* node = find_node(workflow, path.back());
    if (!node) return std::string(kTestNodeGone);
    if (node->kind == store::NodeKind::Trigger) {
      std::reverse(path.begin(), path.end());
      return path;
    }
    const auto edge = std::find_if(
        workflow.edges.begin(), workflow.edges.end(),
        [&](const auto& e) { return e.to_node == path.back() && !on_path(e.from_node); });
    if (edge == workflow.edges.end())
      return std::string(path.size() == 1 ? kTestNeedsTrigger : kTestBranchWithoutTrigger);
    path.push_back(edge->from_node);
  }
}

std::optional<std::string> note_of_item(const store::StepLog& step) {
  if (step.error) return step.error;
  const auto& out = step.output;
  if (out.is_object() && out.size() == 1 && out.contains("note") && out["note"].is_string())
    return out["note"].get<std::string>();
  return std::nullopt;
}

void merge_object_values(core::Json& target, const core::Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  const auto blank = [](const core::Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_number() && v.get<double>() == 0.0);
  };
  for (const auto& [key, value] : source.items()) {
    auto it = target.find(key);
    if (it == target.end() || blank(*it)) target[key] = value;
  }
}

}  // namespace talvick::pipelines::engine
