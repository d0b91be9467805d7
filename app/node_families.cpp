#include "app/node_families.h"

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/fastmail/backend.h"
#include "pipelines/nodes/fastmail/catalog.h"
#include "pipelines/nodes/local/local.h"
#include "pipelines/nodes/logic/logic.h"
#include "pipelines/nodes/mail/mail.h"
#include "pipelines/registry/registry.h"

namespace talvick::app {
namespace {

// The Fastmail triggers are the email-account triggers with the Fastmail changes, then the nine
// Fastmail email actions.
std::vector<pipelines::registry::NodeType> fastmail_catalog() {
  namespace nodes = pipelines::nodes;
  auto types = nodes::fastmail::fastmail_trigger_types(nodes::mail::email_trigger_definitions(),
                                                           nodes::mail::flagged_trigger_definitions());
  for (auto& t : nodes::fastmail::fastmail_action_types()) types.push_back(std::move(t));
  return types;
}

}  // namespace

void register_node_families() {
  namespace nodes = pipelines::nodes;
  pipelines::registry::set_node_families({
      nodes::local::local_catalog,
      nodes::local::machine_catalog,
      nodes::logic::logic_catalog,
      nodes::mail::mail_catalog,
      fastmail_catalog,
  });
  pipelines::engine::set_family_watchers(
      {nodes::local::add_local_watchers, nodes::mail::add_mail_watchers,
       nodes::fastmail::add_fastmail_watchers});
}

}  // namespace talvick::app
