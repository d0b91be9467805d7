#include "pipelines/nodes/local/desktop.h"

namespace talvick::pipelines::nodes::local {

void attach_desktop_steps(std::vector<registry::NodeType>&) {}
void add_clipboard_watchers(engine::TriggerWatchers&) {}

}  // namespace talvick::pipelines::nodes::local
