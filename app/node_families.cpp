/*
 * Joins the separate node families into the one catalog, the one set of watchers and the option
 * loaders that the pipelines code works with. register_node_families hands over functions, and the
 * registry calls for the types when it is built, so registration has to come before that. Watchers
 * are installed by the same call but in a list of their own, and are later found by type id.
 * add_family_option_sources works on one Pipelines object instead of shared state, and part of
 * what it adds depends on that object having a host.
 */
#include "app/node_families.h"

#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/ai/ai.h"
#include "pipelines/nodes/asana/asana.h"
#include "pipelines/nodes/asana/mine.h"
#include "pipelines/nodes/asana/status.h"
#include "pipelines/nodes/aws/catalog.h"
#include "pipelines/nodes/aws/options.h"
#include "pipelines/nodes/azure/catalog.h"
#include "pipelines/nodes/azure/options.h"
#include "pipelines/nodes/containers/catalog.h"
#include "pipelines/nodes/gcloud/catalog.h"
#include "pipelines/nodes/gcloud/cloudrun_source.h"
#include "pipelines/nodes/gcloud/options.h"
#include "pipelines/nodes/custom/custom.h"
#include "pipelines/nodes/discord/actions.h"
#include "pipelines/nodes/discord/trigger.h"
#include "pipelines/nodes/fastmail/catalog.h"
#include "pipelines/nodes/github/catalog.h"
#include "pipelines/nodes/google/catalog.h"
#include "pipelines/nodes/jira/catalog.h"
#include "pipelines/nodes/linear/catalog.h"
#include "pipelines/nodes/local/local.h"
#include "pipelines/nodes/logic/logic.h"
#include "pipelines/nodes/mail/mail.h"
#include "pipelines/nodes/mcp/mcp.h"
#include "pipelines/nodes/microsoft/catalog.h"
#include "pipelines/nodes/notion/catalog.h"
#include "pipelines/nodes/slack/actions.h"
#include "pipelines/nodes/slack/trigger.h"
#include "pipelines/nodes/telegram/actions.h"
#include "pipelines/nodes/telegram/trigger.h"
#include "pipelines/nodes/instagram/instagram.h"
#include "pipelines/nodes/whatsapp/whatsapp.h"
#include "pipelines/nodes/x/x.h"
#include "pipelines/nodes/todoist/actions.h"
#include "pipelines/nodes/todoist/status.h"
#include "pipelines/nodes/todoist/trigger.h"
#include "pipelines/nodes/trello/cards.h"
#include "pipelines/nodes/trello/catalog.h"
#include "pipelines/nodes/web/web.h"
#include "pipelines/registry/registry.h"

namespace talvick::app {

// A family with polled triggers needs an entry in both lists below. With only the first, its
// triggers appear in the palette and can be switched on, but nothing checks them. Moving an entry
// in the first list moves its types in the palette, and the order tests fail.
void register_node_families() {
  namespace nodes = pipelines::nodes;
  // The palette's order: the computer, logic, Google, the clouds with their container registries
  // and deployments, Microsoft, mail, then the task and chat services, the web, MCP, the models
  // and custom steps.
  pipelines::registry::set_node_families({
      nodes::local::local_catalog,
      nodes::local::machine_catalog,
      nodes::logic::logic_catalog,
      nodes::google::google_catalog,
      nodes::gcloud::gcloud_catalog,
      nodes::azure::azure_catalog,
      nodes::aws::aws_catalog,
      nodes::containers::containers_catalog,
      [] {
        // Each of these functions returns a single type, while the list takes functions that
        // return a vector, hence the wrapper. The three are registered here and not in their own
        // clouds' catalogs, so that they stand together right after the container registries and
        // before Microsoft.
        return std::vector<pipelines::registry::NodeType>{nodes::gcloud::cloudrun_deploy_trigger(),
                                                          nodes::aws::ecs_deploy_trigger(),
                                                          nodes::azure::aca_deploy_trigger()};
      },
      nodes::microsoft::microsoft_catalog,
      nodes::mail::mail_catalog,
      nodes::fastmail::fastmail_catalog,
      nodes::microsoft::todo_catalog,
      nodes::asana::asana_catalog,
      nodes::asana::asana_tracker_catalog,
      nodes::slack::slack_catalog,
      nodes::telegram::telegram_catalog,
      nodes::discord::discord_catalog,
      nodes::github::github_catalog,
      nodes::notion::notion_catalog,
      nodes::todoist::todoist_catalog,
      nodes::todoist::todoist_tracker_catalog,
      nodes::trello::trello_catalog,
      nodes::trello::trello_tracker_catalog,
      nodes::jira::jira_catalog,
      nodes::linear::linear_catalog,
      nodes::instagram::instagram_catalog,
      nodes::whatsapp::whatsapp_catalog,
      nodes::x::x_catalog,
      nodes::web::web_catalog,
      nodes::mcp::mcp_catalog,
      nodes::ai::ai_catalog,
      [] { return std::vector<pipelines::registry::NodeType>{nodes::ai::translate_catalog()}; },
      nodes::ai::cloud_catalog,
      nodes::custom::custom_catalog,
  });
  // The order here needn't follow the palette, since a watcher is looked up by type id. Families
  // without an entry, such as logic, MCP, AI, custom and WhatsApp, must not list a type that has a
  // check_schedule; one that gains such a trigger needs its watchers added here.
  pipelines::engine::set_family_watchers(
      {nodes::local::add_local_watchers, nodes::web::add_web_watchers,
       nodes::mail::add_mail_watchers, nodes::fastmail::add_fastmail_watchers,
       nodes::trello::add_trello_watchers, nodes::asana::add_asana_watchers,
       nodes::todoist::add_todoist_watchers, nodes::google::add_google_watchers,
       nodes::aws::add_aws_watchers, nodes::azure::add_azure_watchers,
       nodes::gcloud::add_gcloud_watchers,
       nodes::notion::add_notion_watchers,
       nodes::jira::add_jira_watchers, nodes::linear::add_linear_watchers,
       nodes::slack::add_slack_watchers,
       nodes::github::add_github_watchers, nodes::containers::add_container_watchers,
       nodes::microsoft::add_microsoft_watchers,
       nodes::telegram::add_telegram_watchers, nodes::x::add_x_watchers,
       nodes::discord::add_discord_watchers,
       nodes::instagram::add_instagram_watchers});
}

// Set the host before calling this: the loaders that need one are left out without an error when
// it is null, and nothing here adds them later. Call it once for each Pipelines, because a second
// call would append the same loaders again.
void add_family_option_sources(pipelines::engine::Pipelines& pipelines) {
  // These families take the whole Pipelines object and add to it themselves, so they are called
  // with or without a host.
  pipelines::nodes::trello::add_trello_option_sources(pipelines);
  pipelines::nodes::jira::add_jira_option_sources(pipelines);
  pipelines::nodes::linear::add_linear_option_sources(pipelines);
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::asana::asana_option_source(pipelines.host));
  if (pipelines.host)
    pipelines.option_sources.push_back(pipelines::nodes::todoist::todoist_option_source(pipelines.host));
  // Each cloud brings three loaders, one of its own and two for its registry and its deployments:
  // AWS with ecr and ecs, Azure with acr and aca, Google Cloud with gar and cloudrun. A new cloud
  // service with choices to list needs its own line here.
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::aws::aws_option_source(pipelines.host));
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::azure::azure_option_source(pipelines.host));
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::azure::aca_option_source(pipelines.host));
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::aws::ecr_option_source(pipelines.host));
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::aws::ecs_option_source(pipelines.host));
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::gcloud::gcloud_option_source(pipelines.host));
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::gcloud::cloudrun_option_source(pipelines.host));
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::azure::acr_option_source(pipelines.host));
  if (pipelines.host) pipelines.option_sources.push_back(pipelines::nodes::gcloud::gar_option_source(pipelines.host));
  // Not tied to the host, like the first three calls.
  pipelines::nodes::notion::add_notion_option_sources(pipelines);
}

}  // namespace talvick::app
