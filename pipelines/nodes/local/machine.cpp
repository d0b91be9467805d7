#include "pipelines/nodes/local/machine.h"

namespace talvick::pipelines::nodes::local {

void attach_machine_steps(std::vector<registry::NodeType>&) {}
void add_machine_watchers(engine::TriggerWatchers&) {}

}  // namespace talvick::pipelines::nodes::local
