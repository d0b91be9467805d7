/*
 * Turns a platform's definition into a complete trigger node type and connects it to the code that
 * looks for deployments. The platform's settings come first and the shared ones follow, gathered
 * into a schema, its defaults and the form's order. A run of the step goes through
 * `deploy_check_now`, while the scheduler gets a `DeployWatch` from the factory that
 * `add_deploy_watcher` registers. Both paths reach the platform through the same kind of
 * `DeploySource`, which is not copied here and so has to outlive the node type and the watchers.
 */
#include "pipelines/deploys/trigger_type.h"

#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::deploys {

namespace {

using registry::DataKind;
using registry::Derivation;
using registry::DerivedText;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;

// Values and labels pair up by position, so the registry's two lists must have the same length and
// order.
Json every_member() {
  Json values = Json::array();
  Json labels = Json::array();
  for (auto v : registry::poll_interval_values()) values.push_back(v);
  for (auto l : registry::poll_interval_labels()) labels.push_back(l);
  return Json{{"type", "string"}, {"title", "Check every"}, {"enum", values}, {"enumLabels", labels}};
}

}  // namespace

// `when` is built on its own because its derivation is set after construction: its text comes from
// `startedAt`, which stands just before it in the list. The tests fix the number of fields and the
// position of `when`, so adding or moving one means changing them too.
std::vector<OutputField> deploy_output_fields() {
  OutputField when{"when", "When it was deployed, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true};
  when.derived = Derivation{"startedAt", DerivedText::Readable};
  return {
      {"cloud", "The cloud", "Google Cloud", FieldKind::Text},
      {"platform", "Where it runs", "Cloud Run", FieldKind::Text},
      {"service", "The service that was deployed", "checkout", FieldKind::Text},
      {"where", "The project, region or group", "acme-prod / europe-west1", FieldKind::Text},
      {"outcome", "deployed, partly, failed or rolled back", "deployed", FieldKind::Text},
      {"image", "The new image", "europe-docker.pkg.dev/acme/web/checkout:v2.0.1", FieldKind::Text, true},
      {"repository", "The image's repository", "europe-docker.pkg.dev/acme/web/checkout", FieldKind::Text, true},
      {"tag", "The image's tag", "v2.0.1", FieldKind::Text, true},
      {"digest", "The image's digest", "sha256:9f86d081884c7d65…", FieldKind::Text, true},
      {"shortDigest", "The digest, shortened", "9f86d0818", FieldKind::Text, true},
      {"images", "Every container in the new version", "checkout, sidecar", FieldKind::List},
      {"revision", "The new version's name", "checkout-00042-xyz", FieldKind::Text},
      {"startedAt", "When the new version was made (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time, true},
      when,
      {"traffic", "Its share of the traffic, in percent", "100", FieldKind::Number, true},
      {"previousImage", "The image before", "europe-docker.pkg.dev/acme/web/checkout:v2.0.0", FieldKind::Text, true},
      {"previousDigest", "The digest before", "sha256:2c26b46b68ffc68f…", FieldKind::Text, true},
      {"previousShort", "The digest before, shortened", "2c26b46b6", FieldKind::Text, true},
      {"previousRevision", "The version before", "checkout-00041-abc", FieldKind::Text, true},
      {"earlierVersion", "It went back to an earlier version", "false", FieldKind::YesNo},
      {"reason", "Why it failed or rolled back", "Container failed to start", FieldKind::Text, true},
      {"link", "Opens it in the cloud's console", "https://console.cloud.google.com/run/detail/…", FieldKind::Link,
       true},
      {"text", "One line saying what happened", "checkout on Cloud Run: now checkout:v2.0.1", FieldKind::Text},
  };
}

NodeType deploy_trigger_type(const DeployTriggerDefinition& definition) {
  Json properties = Json::object();
  Json defaults = Json::object();
  Json order = Json::array();
  // Writing the three values in one place keeps them in step: a key in `order` has both a schema
  // member and a default. Keys must differ, also between the platform's settings and the shared
  // ones, since a repeated key would replace the earlier member and default but be listed twice in
  // `order`. The arguments are taken by value, so the definition keeps its own copies.
  const auto add = [&](std::string_view key, Json member, Json fallback) {
    properties[std::string(key)] = std::move(member);
    defaults[std::string(key)] = std::move(fallback);
    order.push_back(key);
  };
  for (const auto& [key, member, fallback] : definition.platform_settings) add(key, member, fallback);
  add("repository",
      Json{{"type", "string"},
           {"title", "Only images from"},
           {"maxLength", 300},
           {"description",
            "Empty: any image. A repository such as acme/api or europe-docker.pkg.dev/acme/apps/api; * matches "
            "anything, separate several with commas."}},
      "");
  add("tags",
      Json{{"type", "string"},
           {"title", "Only tags like"},
           {"maxLength", 200},
           {"description",
            "Empty: any tag. prod, v*, release-*… An image deployed by digest alone has no tag, so it only counts when "
            "this is empty."}},
      "");
  // Without the switch, the key is left out of the schema, the defaults and the order alike, so
  // the form has no trace of it.
  if (definition.partial) {
    add("partial",
        Json{{"type", "boolean"},
             {"title", "Also when a revision gets some traffic"},
             {"description",
              "Off: only when a new revision gets most of the traffic. On: also canary steps, with its share of the "
              "traffic."}},
        false);
  }
  add("failures", Json{{"type", "boolean"}, {"title", "Also when a deployment fails or is rolled back"}}, false);
  // The default is the text "2", not a number, because the member is a string limited to the
  // listed values.
  add("every", every_member(), "2");

  NodeType t = registry::new_node_type(definition.type_id, definition.title, registry::NodeKind::Trigger);
  t.description = definition.description;
  t.category = "containers";
  t.icon = "rocket";
  t.summary = definition.summary;
  t.provider = definition.provider;
  t.scopes = definition.scopes;
  t.cost = definition.cost;
  t.inputs = {definition.account_port};
  t.outputs = {{"out", "The deployment", DataKind::Deployment}};
  t.suggest_next = {"local.notify.desktop", "logic.if"};
  t.keywords = {"deploy",   "deployed", "deployment", "release", "production", "prod",
                "rollout",  "revision", "version",    "running", "container",  "image"};
  for (auto k : definition.extra_keywords) t.keywords.push_back(k);
  // `properties` is moved from here, and `defaults` just below, so settings have to be added
  // before this point. "every" is the one required setting.
  t.config_schema =
      Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"every"}}, {"order", order}};
  t.default_config = std::move(defaults);
  t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  t.output_fields = deploy_output_fields();
  t.check_fn = definition.settings_check;
  // The interval is worked out from the settings at each call, in milliseconds: "5" gives 300000.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("deploy", settings); }, true, false, {}};
  // The pointer is copied out so that the run function does not refer to `definition`, which may
  // be gone by the time a step runs. It starts as null in the definition and is dereferenced at
  // every run, so the platform has to set it.
  const DeploySource* source = definition.source;
  t.run_fn = [source](const registry::StepContext& context, const Json& settings, const Json& input) {
    return deploy_check_now(context, settings, input, *source);
  };
  return t;
}

// The factory keeps a reference to `source`, so a temporary must not be passed. It makes a new
// `DeployWatch` at each call, with that trigger's own settings, key, account and host, so no watch
// state is shared between triggers through the factory.
void add_deploy_watcher(engine::TriggerWatchers& watchers, std::string_view type_id, const DeploySource& source) {
  watchers.add(std::string(type_id),
               [&source](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
                 return std::make_unique<DeployWatch>(source, s.settings, s.key, s.account, s.host);
               });
}

}  // namespace talvick::pipelines::deploys
