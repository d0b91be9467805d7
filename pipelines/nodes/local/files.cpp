#include "pipelines/nodes/local/files.h"

namespace talvick::pipelines::nodes::local {

void attach_file_steps(std::vector<registry::NodeType>&) {}

}  // namespace talvick::pipelines::nodes::local
