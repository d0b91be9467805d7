/*
 * Builds the records that describe the Google Cloud steps and registers the factories that make
 * their trigger states. gcloud_catalog starts a type from base, adds what the log-reading steps
 * share through as_log_step, then fills in schema, defaults, output fields and run function before
 * moving it into the list. The Cloud Run deployment trigger takes another route: it hands a
 * definition to the deploys module. add_gcloud_watchers ties trigger ids to state factories by
 * text, so an id must be spelled the same in both places. The setting builders return a new Json
 * per call, which lets callers add to the result without touching another step.
 */
#include "pipelines/nodes/gcloud/catalog.h"

#include "pipelines/deploys/trigger_type.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/nodes/gcloud/alerts.h"
#include "pipelines/nodes/gcloud/health.h"
#include "pipelines/nodes/gcloud/cloudrun_source.h"
#include "pipelines/nodes/gcloud/steps.h"
#include "pipelines/registry/choice_setting.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::gcloud {

namespace {

using core::Json;
using registry::DataKind;
using registry::Derivation;
using registry::DerivedText;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::OutputField;

// Sample value for the link output in both field lists. It shows the shape of a link and isn't one
// to open.
constexpr std::string_view kConsoleLink = "https://console.cloud.google.com/logs/…";

// Starting point for the types built in gcloud_catalog. It sets neither scopes nor a check
// function, so a type that needs them gets them from as_log_step or sets them itself, as the alert
// trigger does.
NodeType base(std::string_view id, std::string_view name, NodeKind kind, std::string_view icon) {
  NodeType t = registry::new_node_type(id, name, kind);
  t.category = "monitoring";
  t.provider = "google";
  t.icon = icon;
  t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  return t;
}

// Assigns whole members rather than adding to them, so call it right after base and before any
// override. The health trigger depends on that order when it swaps in its own scopes_fn.
void as_log_step(NodeType& t) {
  t.scopes = {"https://www.googleapis.com/auth/cloud-platform.read-only",
              "https://www.googleapis.com/auth/logging.read"};
  // One read-only scope for each of the three products the Service setting names: Cloud Run,
  // Compute Engine and Kubernetes Engine. They are held apart from the scopes above so that a step
  // isn't declared as needing all three.
  t.maybe_scopes = {"https://www.googleapis.com/auth/run.readonly",
                    "https://www.googleapis.com/auth/compute.readonly",
                    "https://www.googleapis.com/auth/container.read-only"};
  t.scopes_fn = gcloud_service_scopes;
  t.check_fn = gcloud_settings_check;
  t.restricted = {registry::Restriction{registry::RestrictedMark::ServerLogs, std::nullopt, std::nullopt}};
  t.private_by_default = true;
  t.summary = "{resourceName}";
}

// Marks a field as a readable form of another one. from must be the name of a field in the same
// list, as "when" is made from "time" and "firstSeenWhen" from "firstSeen". The field is taken by
// value so that it can be written in place inside a list.
OutputField readable(OutputField f, std::string_view from) {
  f.derived = Derivation{from, DerivedText::Readable};
  return f;
}

// Describes one event, which can stand for several like lines: text and time belong to the line
// itself, while count and firstSeen describe the group. Both log triggers use this list, and the
// new-kind trigger appends one field to its copy, so a change here shows up in both.
std::vector<OutputField> log_trigger_fields() {
  return {
      {"cloud", "The cloud: google, azure or aws", "google", FieldKind::Text},
      {"project", "The Google Cloud project", "acme-prod", FieldKind::Text},
      {"resource", "What it's about", "checkout (Cloud Run)", FieldKind::Text},
      {"resourceType", "The kind of resource", "cloud_run_revision", FieldKind::Text, true},
      {"time", "When the line was logged (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time},
      readable({"when", "When it was logged, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true}, "time"),
      {"severity", "How bad: error, warning…", "ERROR", FieldKind::Text},
      {"text", "The log line", "TypeError: cannot read 'id' of undefined", FieldKind::LongText},
      {"labels", "Labels on it", "env: prod", FieldKind::Object, true},
      {"log", "The log's name", "run.googleapis.com/stderr", FieldKind::Text, true},
      {"errorGroup", "Its error group, if the cloud has one", "CLyx9pD5…", FieldKind::Text, true},
      {"insertId", "The line's ID in the log", "6612a9f0000b1c2d3e4f5a6b", FieldKind::Text},
      {"link", "Opens it in the cloud's console", kConsoleLink, FieldKind::Link, true},
      {"count", "How many like it in this check", "3", FieldKind::Number},
      {"firstSeen", "When the first of them was logged", "2026-10-27T11:29:12Z", FieldKind::Time},
      readable({"firstSeenWhen", "When the first was logged, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true},
               "firstSeen"),
      {"moreKinds", "Kinds of error left for the next check", "2", FieldKind::Number, true},
  };
}

// The project is the first choice in the chain, so its list of settings to wait for is empty. The
// service and resource choices name "project" in theirs, which makes this key part of their
// contract.
Json project_setting() {
  Json p = gcloud_choice_setting("Project", "projects", {});
  p["description"] = "A Google Cloud project the connected account can see.";
  return p;
}

// Depends on the project, because the choices are looked up inside it. gcloud_resource_setting
// goes one step further and depends on both project and service.
Json service_setting() {
  Json s = gcloud_choice_setting("Service", "services", {"project"});
  s["description"] = "Cloud Run, Compute Engine or Kubernetes Engine, or everything in the project.";
  return s;
}


// The fields the alert and health triggers share, in the alert trigger's order.
std::vector<OutputField> alert_fields() {
  // health_fields picks entries out of this list by name. Renaming or removing one here breaks
  // that lookup, except for closedAt and labels, which it doesn't take.
  return {
      {"cloud", "The cloud: google, azure or aws", "google", FieldKind::Text},
      {"where", "The project, subscription or region", "acme-prod", FieldKind::Text},
      {"resource", "What it's about", "checkout (Cloud Run)", FieldKind::Text},
      {"name", "The alert's or problem's name", "High error rate", FieldKind::Text},
      {"state", "firing or resolved", "firing", FieldKind::Text},
      {"severity", "How bad: critical, error, warning…", "error", FieldKind::Text, true},
      {"startedAt", "When it started (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time, true},
      readable({"when", "When it started, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true}, "startedAt"),
      {"closedAt", "When it was resolved", "2026-10-27T12:05:00Z", FieldKind::Time, true},
      {"summary", "What happened, in a line or two", "High error rate: 12% on checkout", FieldKind::LongText},
      {"labels", "Labels on it", "env: prod", FieldKind::Object, true},
      {"link", "Opens it in the cloud's console", kConsoleLink, FieldKind::Link, true},
  };
}

// Reuses the alert fields so that both triggers describe them in the same words, but sets its own
// order and adds location, kind, status and count. The alert's closedAt and labels are left out.
std::vector<OutputField> health_fields() {
  const auto shared = alert_fields();
  // Returns a copy of the alert field with this name. The search result is dereferenced directly,
  // so the name has to exist in alert_fields.
  const auto field = [&](std::string_view name) {
    return *std::find_if(shared.begin(), shared.end(), [&](const OutputField& f) { return f.name == name; });
  };
  return {field("cloud"),
          field("where"),
          field("resource"),
          {"location", "The region or zone", "europe-west1", FieldKind::Text, true},
          field("name"),
          field("state"),
          field("severity"),
          {"kind", "status (a state change) or crash", "crash", FieldKind::Text},
          {"status", "The state it's in now", "Unavailable", FieldKind::Text, true},
          field("startedAt"),
          field("when"),
          field("summary"),
          field("link"),
          {"count", "How many crashes in this check", "2", FieldKind::Number, true}};
}

// Holds a function rather than a fixed interval, so the minutes come from the settings of the step
// being checked. Two steps of the same type can therefore run at different intervals.
registry::CheckSchedule every_schedule() {
  return registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("gcloud", settings); }, true, false, {}};
}

// Carries no default of its own. The starting value comes from the type's default_config, where
// the health trigger sets both of its flags to true.
Json flag_setting(std::string_view title) { return Json{{"type", "boolean"}, {"title", title}}; }

}  // namespace

// Builds a setting whose choices are loaded from the "gcloud" option source. what names the list
// to load, and after names the settings that must be chosen first because the list depends on
// them. cloudrun_setting_schema also starts from this and then replaces the source.
Json gcloud_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string_view>& after) {
  return registry::choice_setting("gcloud", title, what, after, 300);
}

Json gcloud_resource_setting() {
  Json r = gcloud_choice_setting("Resource", "resources", {"project", "service"});
  // Adds one entry to the x-choices object the choice builder made. Assigning a whole new object
  // here would drop the source and dependencies it holds.
  r["x-choices"]["all"] = "All of them";
  r["description"] = "One service, VM or cluster, or All of them (ones added later count too).";
  return r;
}

// values and labels are paired by position, so they need the same length and order: "ERROR" in
// second place goes with "Errors and worse" in second place. The lists come from the caller
// because the steps differ: the log triggers start at WARNING, while the read step goes down to
// DEFAULT, shown as "Every line".
Json gcloud_severity_setting(const std::vector<std::string_view>& values, const std::vector<std::string_view>& labels) {
  return Json{{"type", "string"},
              {"title", "At least"},
              {"description", "The lowest log level that counts, as Google ranks them."},
              {"enum", values},
              {"enumLabels", labels}};
}

Json gcloud_contains_setting() {
  return Json{{"type", "string"},
              {"title", "Text contains"},
              {"description", "Only lines with this text, as Google's log search matches it."},
              {"maxLength", 200}};
}

// Passes on the interval setting from cloud_logs, so its choices are kept there. The value offered
// has to be one that the reader in every_schedule understands.
Json gcloud_every_setting() { return cloud_logs::every_property(); }

// Uses the "cloudrun" option source through cloudrun_setting_schema, not the "gcloud" one behind
// the other steps' settings. It is kept out of gcloud_catalog, so a caller that wants the whole
// family adds it separately, as the catalog test does.
NodeType cloudrun_deploy_trigger() {
  Json project = cloudrun_setting_schema("Project", "projects", std::nullopt);
  project["description"] = "A Google Cloud project the connected account can see.";
  // Titled "Service" but stored under "resource". The value holds region and name together, such
  // as europe-west1/checkout, which target_of later splits.
  Json service = cloudrun_setting_schema("Service", "resources", "project");
  service["description"] = "A Cloud Run service in that project, in any region.";
  // The definition is filled by position, so its entries must stay in the order the struct
  // declares them. It keeps the address of the deploy source, which works because
  // cloudrun_deploy_source returns a static object that outlives the catalog.
  return deploys::deploy_trigger_type(deploys::DeployTriggerDefinition{
      {"https://www.googleapis.com/auth/cloud-platform.read-only", "https://www.googleapis.com/auth/run.readonly"},
      {{"project", project, ""}, {"resource", service, ""}},
      {"cloud run", "gcp", "google cloud", "knative", "serverless"},
      std::nullopt,
      {"account", "Google Cloud", DataKind::Account},
      "cloudrun.trigger.deployed",
      "New version deployed (Cloud Run)",
      "Starts the pipeline when a new revision of a Cloud Run service becomes the one getting the most traffic: the "
      "image and digest it runs, the one before, and whether it went back to an earlier version. Cloud Run is checked "
      "on a timer (its API is free). The first check only notes what's running.",
      "google",
      cloudrun_check_settings,
      &cloudrun_deploy_source(),
      "{resourceName}",
      true});
}

// Returns the types in the order they are pushed: service, the two log triggers, alert, health,
// then the read action. A golden-file test pins the resulting JSON, so a change to a text, key or
// default here also needs the golden file updated.
std::vector<NodeType> gcloud_catalog() {
  std::vector<NodeType> types;

  // The service node takes an account in and gives the same kind out, for the steps that hang from
  // it. It has no settings, run function or schedule.
  NodeType service = base("google.cloud", "Google Cloud", NodeKind::Service, "cloud");
  service.description =
      "Google Cloud for the account it's connected to: alerts, the health of Cloud Run services, VMs and GKE "
      "clusters, and logs, read-only. Each step asks Google only for the read access it needs.";
  service.inputs = {{"account", "Account", DataKind::Account}};
  service.outputs = {{"gcloud", "Google Cloud", DataKind::Account}};
  // These ids are plain text that the compiler can't check, and they include steps built outside
  // this function, such as cloudrun.trigger.deployed. Renaming a type means changing its id here
  // too.
  service.suggest_next = {"gcloud.trigger.log_errors", "gcloud.trigger.alert",  "gcloud.trigger.health",
                          "gcloud.trigger.new_error_kind", "gar.trigger.new_image", "gar.trigger.tag_moved",
                          "cloudrun.trigger.deployed"};
  service.keywords = {"gcp",  "google cloud", "cloud run", "gke",        "kubernetes",
                      "compute", "vm",        "logs",      "monitoring", "alert"};
  // Json::object() is needed for an empty object. A default-made Json would be null, which is not
  // the same to code that expects properties to be an object.
  service.config_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  service.default_config = Json::object();
  types.push_back(std::move(service));

  // This type is finished completely before it goes into the list, because the new-kind trigger
  // below is made as a copy of it.
  NodeType log_errors = base("gcloud.trigger.log_errors", "New errors in logs (Google Cloud)", NodeKind::Trigger, "bell");
  log_errors.description =
      "Starts the pipeline when a line at or above the chosen severity appears in the logs of what you choose. Lines "
      "that say the same thing (apart from numbers and ids) come as one, with how many. The first check only notes "
      "where the logs are.";
  as_log_step(log_errors);
  log_errors.inputs = {{"account", "Google Cloud", DataKind::Account}};
  log_errors.outputs = {{"out", "The log line", DataKind::LogEntry}};
  log_errors.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if"};
  log_errors.keywords = {"error", "logs", "logging", "exception", "crash", "gcp", "cloud run", "server"};
  log_errors.poll_cost = registry::PollCost{"Cloud Logging", "requests", 1, 0, "", false, 86400, false, true};
  log_errors.check_schedule = every_schedule();
  // A setting is named in three places that must agree: properties describes it, order places it
  // among the others, and default_config gives its first value. The schema requires just the
  // interval. Checks on the other settings belong to gcloud_settings_check, which as_log_step
  // installed.
  log_errors.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"project", project_setting()},
        {"service", service_setting()},
        {"resource", gcloud_resource_setting()},
        {"severity", gcloud_severity_setting({"WARNING", "ERROR", "CRITICAL"},
                                             {"Warnings and worse", "Errors and worse", "Critical and worse"})},
        {"contains", gcloud_contains_setting()},
        {"every", gcloud_every_setting()}}},
      {"order", {"project", "service", "resource", "severity", "contains", "every"}},
      {"required", {"every"}}};
  // The interval is text, "5" and not 5, while its meaning is minutes. The catalog test validates
  // these defaults against the schema, so a new default has to be a value the schema allows.
  log_errors.default_config = Json{{"project", ""},       {"service", ""},  {"resource", ""},
                                   {"severity", "ERROR"}, {"contains", ""}, {"every", "5"}};
  log_errors.output_fields = log_trigger_fields();
  log_errors.run_fn = gcloud_log_trigger_run;

  // Copies schema, defaults, schedule, poll cost, scopes and run function from the log trigger, so
  // a later change to those above applies here as well. What differs while watching is the LogMode
  // given in add_gcloud_watchers: Kinds here, Lines there.
  NodeType kinds = log_errors;
  kinds.type_id = "gcloud.trigger.new_error_kind";
  kinds.name = "New kind of error (Google Cloud)";
  kinds.description =
      "Starts the pipeline when an error unlike any in the last 30 days shows up: Google's Error Reporting group when "
      "it has one, otherwise the line with numbers and ids taken out. The first check learns the last day's errors, "
      "so they don't count as new.";
  kinds.outputs = {{"out", "The first line of it", DataKind::LogEntry}};
  kinds.keywords = {"error", "new", "kind", "group", "exception", "logs", "gcp", "error reporting"};
  // Goes after the shared fields, on the copy alone. The samples show how the two relate: the text
  // "cannot read 'id' of undefined" has the kind "cannot read <…> of undefined", so lines that
  // differ in that name share a kind.
  kinds.output_fields.push_back(
      {"kind", "The kind of error, without numbers and ids", "TypeError: cannot read <…> of undefined", FieldKind::Text});
  // The move leaves log_errors without usable contents, so it has to come after the copy into
  // kinds.
  types.push_back(std::move(log_errors));
  types.push_back(std::move(kinds));

  // Doesn't go through as_log_step, because alerts need the monitoring scope and not the logging
  // one. The restriction and the private default are therefore repeated by hand. The summary shows
  // the project, since this trigger has no resource setting to name.
  NodeType alert = base("gcloud.trigger.alert", "Alert fired or resolved (Google Cloud)", NodeKind::Trigger, "bell");
  alert.description =
      "Starts the pipeline when a Cloud Monitoring alert in the project opens, and (if chosen) when it's resolved. "
      "Alert policies are set up in the Google Cloud console. The first check only notes the alerts already open.";
  alert.scopes = {"https://www.googleapis.com/auth/cloud-platform.read-only",
                  "https://www.googleapis.com/auth/monitoring.read"};
  alert.check_fn = gcloud_alert_check;
  alert.restricted = {registry::Restriction{registry::RestrictedMark::ServerLogs, std::nullopt, std::nullopt}};
  alert.private_by_default = true;
  alert.summary = "{projectName}";
  alert.inputs = {{"account", "Google Cloud", DataKind::Account}};
  alert.outputs = {{"out", "The alert", DataKind::Alert}};
  alert.suggest_next = {"local.notify.desktop", "logic.if", "gcloud.action.read_logs"};
  alert.keywords = {"alert", "alerting", "incident", "monitoring", "policy", "fired", "resolved", "gcp", "pager"};
  alert.check_schedule = every_schedule();
  // enum and enumLabels are matched by position here too: "both" is shown as "It fires, and when
  // it's resolved", and "firing" as "It fires". Reordering one list without the other would change
  // what a choice means to the user.
  alert.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"project", project_setting()},
        {"when",
         {{"type", "string"},
          {"title", "When"},
          {"description", "Only when an incident opens, or also when it's resolved."},
          {"enum", {"both", "firing"}},
          {"enumLabels", {"It fires, and when it's resolved", "It fires"}}}},
        {"minSeverity",
         {{"type", "string"},
          {"title", "Severity"},
          {"description", "The alert policy's own severity. Any includes policies without one."},
          {"enum", {"", "WARNING", "ERROR", "CRITICAL"}},
          {"enumLabels", {"Any", "Warning and worse", "Error and worse", "Critical only"}}}},
        {"policyContains",
         {{"type", "string"},
          {"title", "Alert policy name contains"},
          {"description", "Only alerts whose policy name has this text, in any case. Empty for every policy."},
          {"maxLength", 200}}},
        {"every", gcloud_every_setting()}}},
      {"order", {"project", "when", "minSeverity", "policyContains", "every"}},
      {"required", {"every"}}};
  alert.default_config =
      Json{{"project", ""}, {"when", "both"}, {"minSeverity", ""}, {"policyContains", ""}, {"every", "2"}};
  alert.output_fields = alert_fields();
  alert.run_fn = gcloud_alert_run;
  types.push_back(std::move(alert));

  // Watches the same project, service and resource choices as the log triggers, but gives out an
  // Alert, like the alert trigger, so the steps after it can treat the two alike.
  NodeType health = base("gcloud.trigger.health", "Crashed or unhealthy (Google Cloud)", NodeKind::Trigger, "bell");
  health.description =
      "Starts the pipeline when what you choose stops being healthy: a Cloud Run service that isn't ready, a container "
      "that crashed or ran out of memory, a VM that stopped or is being repaired, a GKE cluster in error, or a GKE "
      "container restarting over and over. Optionally also when it's healthy again. The first check only notes how "
      "things are.";
  as_log_step(health);
  // Has to come after as_log_step, which sets scopes_fn to the log steps' function. In the other
  // order the health trigger would be left with that one.
  health.scopes_fn = gcloud_health_scopes;
  health.inputs = {{"account", "Google Cloud", DataKind::Account}};
  health.outputs = {{"out", "What happened", DataKind::Alert}};
  health.suggest_next = {"gcloud.action.read_logs", "local.notify.desktop", "logic.if"};
  health.keywords = {"crash",  "down",     "unhealthy", "health", "stopped", "oom", "memory",
                     "restart", "crashloop", "vm",      "cloud run", "gke",  "gcp"};
  // The same cost record as the log trigger's, since this trigger can also look for crashes in the
  // logs.
  health.poll_cost = registry::PollCost{"Cloud Logging", "requests", 1, 0, "", false, 86400, false, true};
  health.check_schedule = every_schedule();
  health.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"project", project_setting()},
        {"service", service_setting()},
        {"resource", gcloud_resource_setting()},
        {"crashes", flag_setting("Also crashes in the logs (Cloud Run, GKE)")},
        {"recovered", flag_setting("Also when it's healthy again")},
        {"every", gcloud_every_setting()}}},
      {"order", {"project", "service", "resource", "crashes", "recovered", "every"}},
      {"required", {"every"}}};
  // The two flags are real booleans, unlike the interval, which is text. Both start on, so a new
  // step reports crashes found in logs and recoveries unless the user turns them off.
  health.default_config = Json{{"project", ""},     {"service", ""},      {"resource", ""},
                               {"crashes", true},   {"recovered", true},  {"every", "2"}};
  health.output_fields = health_fields();
  health.run_fn = gcloud_health_run;
  types.push_back(std::move(health));

  // The one action in this list. It accepts any kind of input, so it can follow any trigger, and
  // it has no check schedule, which is why no watcher is registered for it.
  NodeType read = base("gcloud.action.read_logs", "Read recent logs (Google Cloud)", NodeKind::Action, "doc");
  read.description =
      "Reads the last lines from the logs of what you choose, oldest first, and passes them on as one text (and as a "
      "list). Use it after any trigger, for example to give the local AI the minutes before an alert.";
  as_log_step(read);
  read.inputs = {{"in", "After", DataKind::Any}};
  read.outputs = {{"out", "Log lines", DataKind::LogEntry}};
  read.suggest_next = {"ai.summarize", "logic.if"};
  read.keywords = {"logs", "read", "recent", "tail", "gcp", "logging", "lines"};
  // No setting is marked as required, and there is no interval, because this step runs when the
  // pipeline reaches it. How far back it looks and how many lines it takes are the minutes and max
  // settings from cloud_logs.
  read.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"project", project_setting()},
        {"service", service_setting()},
        {"resource", gcloud_resource_setting()},
        {"minutes", cloud_logs::minutes_property()},
        {"severity", gcloud_severity_setting({"DEFAULT", "INFO", "WARNING", "ERROR"},
                                             {"Every line", "Info and worse", "Warnings and worse", "Errors and worse"})},
        {"contains", gcloud_contains_setting()},
        {"max", cloud_logs::max_lines_property()}}},
      {"order", {"project", "service", "resource", "minutes", "severity", "contains", "max"}}};
  // minutes is text and max is a number, so the two can't be swapped for each other's form.
  // Together they ask for at most 50 lines from the last 60 minutes, at any level.
  read.default_config = Json{{"project", ""},  {"service", ""},        {"resource", ""}, {"minutes", "60"},
                             {"severity", "DEFAULT"}, {"contains", ""}, {"max", 50}};
  // The shared list of outputs comes from cloud_logs. The project field is passed in because it is
  // particular to Google Cloud.
  read.output_fields = cloud_logs::read_logs_output_fields({{"project", "The Google Cloud project", "acme-prod", FieldKind::Text}});
  read.run_fn = gcloud_read_logs_run;
  types.push_back(std::move(read));
  return types;
}

// Registers one factory per trigger id. A trigger type with a check schedule but no factory here
// fails the catalog test, so add both together. The factories build a new state object for each
// start, from its settings, key, account and host.
void add_gcloud_watchers(engine::TriggerWatchers& watchers) {
  // Makes a factory for one mode, so both log triggers share the GcloudLogWatch class. The inner
  // function captures mode by value, because the outer parameter is gone by the time the factory
  // is called.
  const auto logs = [](LogMode mode) {
    return [mode](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<GcloudLogWatch>(mode, s.settings, s.key, s.account, s.host);
    };
  };
  watchers.add("gcloud.trigger.log_errors", logs(LogMode::Lines));
  watchers.add("gcloud.trigger.new_error_kind", logs(LogMode::Kinds));
  watchers.add("gcloud.trigger.alert", [](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<GcloudAlertWatch>(s.settings, s.key, s.account, s.host);
  });
  watchers.add("gcloud.trigger.health", [](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<GcloudHealthWatch>(s.settings, s.key, s.account, s.host);
  });
  // Passes the same source object that the trigger type points to, so the settings shown and the
  // state watched rest on one definition.
  deploys::add_deploy_watcher(watchers, "cloudrun.trigger.deployed", cloudrun_deploy_source());
}

}  // namespace talvick::pipelines::nodes::gcloud
