#include "pipelines/nodes/local/folder_watch.h"

namespace talvick::pipelines::nodes::local {

void attach_folder_watch(std::vector<registry::NodeType>&) {}
void add_folder_watchers(engine::TriggerWatchers&) {}

}  // namespace talvick::pipelines::nodes::local
