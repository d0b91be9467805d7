/*
 * Describes the Microsoft account nodes and the Azure steps as data, checks their settings, and
 * ties each trigger to the object that watches for it. Small builders fill in what the steps share
 * (scopes, ports, settings, output fields), and the catalog functions combine them into NodeType
 * values that carry their run and check functions. The type id is the link between the two halves:
 * add_azure_watchers() registers watchers under the same ids the catalog gives its triggers, so an
 * id must change in both places. The container app trigger is built by a shared deploys helper and
 * returned on its own, not as part of azure_catalog().
 */
#include "pipelines/nodes/azure/catalog.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/unicode.h"
#include "pipelines/deploys/trigger_type.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/azure/aca.h"
#include "pipelines/nodes/azure/steps.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::azure {

namespace {

using registry::DataKind;
using registry::Derivation;
using registry::DerivedText;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::OutputField;

// Permissions a step asks the account for. The first covers Azure Resource Manager, the second
// reading data through the Log Analytics API. as_step() adds the second only for steps that read
// logs.
constexpr std::string_view kArmScope = "https://management.azure.com/user_impersonation";
constexpr std::string_view kLogScope = "https://api.loganalytics.io/Data.Read";
// Only a sample value for the link fields below, cut short on purpose; no request is made with it.
constexpr std::string_view kLink = "https://portal.azure.com/#resource/subscriptions/…";

// Sets what the Azure nodes share and no scopes, so a node that needs access must also go through
// as_step(). The Azure service node doesn't, in line with its promise to ask for access only when
// a step needs it.
NodeType base(std::string_view id, std::string_view name, NodeKind kind, std::string_view icon) {
  NodeType t = registry::new_node_type(id, name, kind);
  t.category = "monitoring";
  t.provider = "microsoft";
  t.icon = icon;
  t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  return t;
}

// Adds access and privacy to a node from base(). The ServerLogs mark and the private default apply
// whatever `logs` is, so alert and health steps carry them too; `logs` decides only whether the
// Log Analytics scope is asked for.
void as_step(NodeType& t, bool logs) {
  t.scopes = {kArmScope};
  if (logs) t.scopes.push_back(kLogScope);
  t.private_by_default = true;
  t.restricted = {registry::Restriction{registry::RestrictedMark::ServerLogs, std::nullopt, std::nullopt}};
}

// Makes the node start from an account: the inputs are replaced, not added to. The schedule is
// read from the settings each time the function is called, so it follows the user's "every"
// choice. A node given this needs an "every" setting in its schema, as the triggers below have.
void as_trigger(NodeType& t) {
  t.inputs = {{"account", "Azure", DataKind::Account}};
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("azure", settings); }, true, false, {}};
}

// Marks a field as worked out from another one instead of being filled in by the step. `from` is
// the key of a field in the same list, such as "time" for "when", so renaming that field means
// changing the call too.
OutputField readable(OutputField f, std::string_view from) {
  f.derived = Derivation{from, DerivedText::Readable};
  return f;
}

// The list in the last argument names the settings this choice depends on, so groups are looked up
// within the chosen subscription. The "all" entry adds a choice that covers every group.
Json resource_group_setting() {
  Json s = azure_choice_setting("Resource group", "resourceGroups", {"subscription"});
  s["x-choices"]["all"] = "All resource groups";
  s["description"] = "One resource group, or all of them in the subscription.";
  return s;
}

// Depends on three settings, since the same group can hold resources of several kinds. With "all"
// the step isn't tied to a fixed list of resources.
Json resource_setting() {
  Json s = azure_choice_setting("Resource", "resources", {"subscription", "resourceGroup", "service"});
  s["x-choices"]["all"] = "All of them";
  s["description"] = "One resource of that kind, or All of them (ones added later count too).";
  return s;
}

// values and labels are paired by position, so they need the same length and order. A value is the
// lowest level let through: "WARNING" goes with "Warnings and worse", which takes in errors as
// well.
Json level_setting(std::vector<std::string_view> values, std::vector<std::string_view> labels) {
  return Json{{"type", "string"},
              {"title", "At least"},
              {"description", "The lowest level that counts. Talvick reads each table's own levels into these."},
              {"enum", values},
              {"enumLabels", labels}};
}

// The labels come from the registry and are matched to these seven values by position, so a new
// interval has to be added in both places and at the same spot. The values are minutes held as
// text, which is why the defaults are written "5" and "2", not as numbers.
Json check_every_setting() {
  Json labels = Json::array();
  for (const auto& l : registry::poll_interval_labels()) labels.push_back(l);
  return Json{{"type", "string"},
              {"title", "Check every"},
              {"enum", {"1", "2", "5", "10", "15", "30", "60"}},
              {"enumLabels", labels}};
}

// Depends on no other setting: it's the first choice, and the ones for group, service, resource
// and workspace are all narrowed by it.
Json subscription_choice() {
  Json s = azure_choice_setting("Subscription", "subscriptions", {});
  s["description"] = "An Azure subscription the connected account can see, in any directory.";
  return s;
}
Json service_choice() {
  Json s = azure_choice_setting("Service", "services", {"subscription"});
  s["description"] = "The kind of resource to watch, such as App Service and Functions.";
  return s;
}
// Depends on the subscription alone, not on the resource group, because a workspace can sit in a
// different group from the apps that log to it.
Json workspace_choice() {
  Json s = azure_choice_setting("Log Analytics workspace", "workspaces", {"subscription"});
  s["description"] = "Where the logs are kept (the workspace your apps send logs to).";
  return s;
}

// Fields of one log line plus those of its group, used by both log triggers. Like lines come as
// one, so "time" belongs to the line shown while "count" and "firstSeen" speak for the whole
// group: three like lines in a check give one result with count 3. The "time" and "when" samples
// show one instant twice, 11:30 in UTC and 14:30 in a zone three hours ahead.
std::vector<OutputField> log_fields() {
  return {
      {"cloud", "The cloud: google, azure or aws", "azure", FieldKind::Text},
      {"subscription", "The Azure subscription's ID", "8f2c…-…-4b1d", FieldKind::Text},
      {"workspace", "The Log Analytics workspace", "prod-logs", FieldKind::Text},
      {"resource", "What it's about", "checkout (Container App)", FieldKind::Text},
      {"resourceId", "The resource's full Azure ID", "/subscriptions/8f2c…/resourceGroups/prod-rg/…", FieldKind::Text,
       true},
      {"resourceType", "The kind of resource", "microsoft.app/containerapps", FieldKind::Text, true},
      {"time", "When the line was logged (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time},
      readable({"when", "When it was logged, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true}, "time"),
      {"severity", "How bad: error, warning…", "ERROR", FieldKind::Text},
      {"text", "The log line", "TypeError: cannot read 'id' of undefined", FieldKind::LongText},
      {"table", "The table it came from", "ContainerAppConsoleLogs_CL", FieldKind::Text},
      {"errorGroup", "Its error group, if the cloud has one", "CLyx9pD5…", FieldKind::Text, true},
      {"itemId", "The line's ID", "a1b2c3d4-…", FieldKind::Text, true},
      {"link", "Opens it in the cloud's console", kLink, FieldKind::Link, true},
      {"count", "How many like it in this check", "3", FieldKind::Number},
      {"firstSeen", "When the first of them was logged", "2026-10-27T11:29:12Z", FieldKind::Time},
      readable({"firstSeenWhen", "When the first was logged, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true},
               "firstSeen"),
      {"moreKinds", "Kinds of error left for the next check", "2", FieldKind::Number, true},
  };
}

// Shares keys such as "where", "name", "state", "severity" and "startedAt" with health_fields(),
// so a later step can read an alert and a health problem the same way. "closedAt" is here only,
// for alerts that have been resolved.
std::vector<OutputField> alert_fields() {
  return {
      {"cloud", "The cloud: google, azure or aws", "azure", FieldKind::Text},
      {"where", "The project, subscription or region", "Production (subscription)", FieldKind::Text},
      {"resource", "What it's about", "checkout (Container App)", FieldKind::Text},
      {"resourceGroup", "Its resource group", "prod-rg", FieldKind::Text, true},
      {"name", "The alert's or problem's name", "High error rate", FieldKind::Text},
      {"state", "firing or resolved", "firing", FieldKind::Text},
      {"severity", "How bad: critical, error, warning…", "error", FieldKind::Text, true},
      {"startedAt", "When it started (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time, true},
      readable({"when", "When it started, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true}, "startedAt"),
      {"closedAt", "When it was resolved", "2026-10-27T12:05:00Z", FieldKind::Time, true},
      {"summary", "What happened, in a line or two", "High error rate: 12% on checkout", FieldKind::LongText},
      {"monitorService", "What raised it: Platform, Log Analytics…", "Platform", FieldKind::Text, true},
      {"link", "Opens it in the cloud's console", kLink, FieldKind::Link, true},
  };
}

// Follows alert_fields(), without "closedAt" and "monitorService" and with "location", "kind",
// "status" and "count". "state" keeps the values firing and resolved, so a condition on it works
// after either trigger; what the resource itself reports goes in "status".
std::vector<OutputField> health_fields() {
  return {
      {"cloud", "The cloud: google, azure or aws", "azure", FieldKind::Text},
      {"where", "The project, subscription or region", "Production (subscription)", FieldKind::Text},
      {"resource", "What it's about", "checkout (Container App)", FieldKind::Text},
      {"resourceGroup", "Its resource group", "prod-rg", FieldKind::Text, true},
      {"location", "The region or zone", "westeurope", FieldKind::Text, true},
      {"name", "The alert's or problem's name", "High error rate", FieldKind::Text},
      {"state", "firing or resolved", "firing", FieldKind::Text},
      {"severity", "How bad: critical, error, warning…", "error", FieldKind::Text, true},
      {"kind", "status (a state change) or crash", "crash", FieldKind::Text},
      {"status", "The state it's in now", "Unavailable", FieldKind::Text, true},
      {"startedAt", "When it started (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time, true},
      readable({"when", "When it started, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true}, "startedAt"),
      {"summary", "What happened, in a line or two", "High error rate: 12% on checkout", FieldKind::LongText},
      {"link", "Opens it in the cloud's console", kLink, FieldKind::Link, true},
      {"count", "How many crashes in this check", "2", FieldKind::Number, true},
  };
}

// Fills the array one item at a time, so the result is an array at any length. That matters for
// lists of one: json_list({"every"}) is ["every"], whereas bare braces around a single value can
// be read as the value itself.
Json json_list(std::initializer_list<std::string_view> list) {
  Json a = Json::array();
  for (auto s : list) a.push_back(s);
  return a;
}

}  // namespace

// The two nodes that come before any Microsoft service. They're made without base(), which would
// put them under monitoring. Ports of kind Account form the chain: provider to account, account to
// a service such as Azure, and from there to the triggers.
std::vector<NodeType> microsoft_catalog() {
  std::vector<NodeType> types;
  NodeType provider = registry::new_node_type("microsoft.provider", "Microsoft", NodeKind::Provider);
  provider.category = "microsoft";
  provider.icon = "microsoft";
  provider.provider = "microsoft";
  provider.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  provider.description = "Groups your Microsoft accounts (work, school or personal). Add an account after it.";
  provider.outputs = {{"accounts", "Accounts", DataKind::Account}};
  provider.keywords = {"outlook", "onedrive", "office", "365", "hotmail", "to do"};
  provider.suggest_next = {"microsoft.account"};
  types.push_back(std::move(provider));

  NodeType account = registry::new_node_type("microsoft.account", "Microsoft account", NodeKind::Account);
  account.category = "microsoft";
  account.icon = "account";
  account.provider = "microsoft";
  account.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  account.description =
      "One signed-in Microsoft account (work, school or personal). Sign in through your browser; Talvick never sees "
      "your password. Services such as Outlook connect after it.";
  account.inputs = {{"provider", "Provider", DataKind::Account}};
  account.outputs = {{"services", "Services", DataKind::Account}};
  account.keywords = {"login", "sign in", "outlook", "office 365", "oauth"};
  // These are type ids, not names. "microsoft.azure" is the service node azure_catalog() builds.
  account.suggest_next = {"microsoft.outlook", "microsoft.calendar", "microsoft.onedrive", "microsoft.todo",
                          "microsoft.azure"};
  types.push_back(std::move(account));
  return types;
}

// Built by the shared deploy helper instead of base(), as its output and run logic are those of
// deploy triggers in general. It reads through Resource Manager only, so it asks for no log scope.
NodeType aca_deploy_trigger() {
  // std::nullopt means the choice depends on no other setting; the app below names "subscription"
  // as the one it depends on.
  Json subscription = aca_choice_field("Subscription", "subscriptions", std::nullopt);
  subscription["description"] = "An Azure subscription the connected account can see, in any directory.";
  Json app = aca_choice_field("Container app", "resources", "subscription");
  app["description"] = "A container app in that subscription.";
  // The id and aca_deploy_source() appear again in add_azure_watchers(). Both must stay the same
  // in the two places, or the trigger shown and the watcher behind it would part ways. The
  // settings' keys, "subscription" and "resource", are also the ones the other Azure steps use.
  return deploys::deploy_trigger_type(deploys::DeployTriggerDefinition{
      {kArmScope},
      {{"subscription", subscription, ""}, {"resource", app, ""}},
      {"container apps", "azure", "aca", "microsoft"},
      std::nullopt,
      {"account", "Azure", DataKind::Account},
      "aca.trigger.deployed",
      "New version deployed (Container Apps)",
      "Starts the pipeline when a new revision of an Azure container app becomes the one getting the most traffic: "
      "the image it runs (as written: Container Apps doesn't report digests) and the one before. Checked on a timer "
      "through Azure Resource Manager (free); the account needs Reader on the app. The first check only notes what's "
      "running.",
      "microsoft",
      check_aca_settings,
      &aca_deploy_source(),
      "{resourceName}",
      true});
}

// Returns the service node, the two log triggers, the alert and health triggers, then the read
// action. Each node is complete before it's moved into the list, and must not be touched after
// that.
std::vector<NodeType> azure_catalog() {
  std::vector<NodeType> types;

  NodeType service = base("microsoft.azure", "Azure", NodeKind::Service, "cloud");
  service.description =
      "Azure for the Microsoft account it's connected to: alerts, the health of apps, VMs and clusters, and logs in "
      "Log Analytics, read-only. Talvick asks Microsoft to read Azure only when you add a step that needs it.";
  // Takes an account in and passes an Account port on, so triggers can be connected after it
  // exactly as they could to an account.
  service.inputs = {{"account", "Account", DataKind::Account}};
  service.outputs = {{"azure", "Azure", DataKind::Account}};
  service.suggest_next = {"azure.trigger.log_errors", "azure.trigger.alert",    "azure.trigger.health",
                          "azure.trigger.new_error_kind", "acr.trigger.new_image", "acr.trigger.tag_moved",
                          "aca.trigger.deployed"};
  service.keywords = {"azure", "microsoft azure", "app service", "functions", "container apps",
                      "aks",   "vm",              "logs",        "monitoring", "alert"};
  types.push_back(std::move(service));

  // Used by both log triggers. "order" states the form's order outright, so it doesn't depend on
  // how a JSON object keeps its keys; a new setting has to go into "properties" and "order". Only
  // "every" is required here, because empty choices are reported by azure_log_check() in words the
  // user can act on.
  const Json log_schema{
      {"type", "object"},
      {"properties",
       {{"subscription", subscription_choice()},
        {"resourceGroup", resource_group_setting()},
        {"service", service_choice()},
        {"resource", resource_setting()},
        {"workspace", workspace_choice()},
        {"severity", level_setting({"WARNING", "ERROR", "CRITICAL"},
                                   {"Warnings and worse", "Errors and worse", "Critical only"})},
        {"contains", cloud_logs::contains_property()},
        {"every", check_every_setting()}}},
      {"order", json_list({"subscription", "resourceGroup", "service", "resource", "workspace", "severity", "contains",
                           "every"})},
      {"required", json_list({"every"})}};
  // The five choices start empty, so a fresh step is reported as incomplete until the user has
  // picked them. "contains" may stay empty, as the check doesn't ask for it. "ERROR" and "5" must
  // be among the values the schema offers.
  const Json log_defaults{{"subscription", ""}, {"resourceGroup", ""}, {"service", ""},      {"resource", ""},
                          {"workspace", ""},    {"severity", "ERROR"}, {"contains", ""}, {"every", "5"}};

  NodeType log_errors = base("azure.trigger.log_errors", "New errors in logs (Azure)", NodeKind::Trigger, "bell");
  log_errors.summary = "{resourceName}";
  log_errors.description =
      "Starts the pipeline when a line at or above the chosen level appears in the Log Analytics logs of what you "
      "choose. Lines that say the same thing (apart from numbers and ids) come as one, with how many. Console output "
      "on stderr counts as an error. The first check only notes where the logs are.";
  as_step(log_errors, true);
  // Gives the step its account port and schedule. as_step() above and this set different members,
  // so either could go first, but both need the node from base().
  as_trigger(log_errors);
  log_errors.outputs = {{"out", "The log line", DataKind::LogEntry}};
  log_errors.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if"};
  log_errors.keywords = {"error", "logs", "log analytics", "kql", "exception", "azure", "app service",
                         "container apps", "server"};
  log_errors.poll_cost = registry::PollCost{"Log Analytics", "requests", 1, 0, "", false, 576000, false, true};
  log_errors.config_schema = log_schema;
  log_errors.default_config = log_defaults;
  log_errors.output_fields = log_fields();
  // Both log triggers run this same function. What sets them apart is the LogMode their watcher
  // gets in add_azure_watchers().
  log_errors.run_fn = azure_log_trigger_run;
  log_errors.check_fn = azure_log_check;

  // Copied once log_errors is complete and before it's moved away below. What isn't replaced here
  // carries over: scopes, privacy, schedule, poll cost, schema, defaults, and the run and check
  // functions. A change to log_errors above therefore changes this trigger too, and one meant for
  // log_errors alone has to come after this line.
  NodeType kinds = log_errors;
  kinds.type_id = "azure.trigger.new_error_kind";
  kinds.name = "New kind of error (Azure)";
  kinds.description =
      "Starts the pipeline when an error unlike any in the last 30 days shows up: Application Insights' problem id "
      "when it has one, otherwise the line with numbers and ids taken out. The first check learns the last day's "
      "errors, so they don't count as new.";
  kinds.outputs = {{"out", "The first line of it", DataKind::LogEntry}};
  // Added to the copied keywords, so a search for "exception" or "kql" finds this trigger as well.
  for (std::string_view k : {"new", "kind", "group", "problem"}) kinds.keywords.push_back(k);
  // Goes after the shared log fields. A line such as "cannot read 'id' of undefined" has its
  // changing part replaced by <…>, so the same error with another name in that place still gives
  // one kind.
  kinds.output_fields.push_back(
      {"kind", "The kind of error, without numbers and ids", "TypeError: cannot read <…> of undefined", FieldKind::Text});
  types.push_back(std::move(log_errors));
  types.push_back(std::move(kinds));

  NodeType alert = base("azure.trigger.alert", "Alert fired or resolved (Azure)", NodeKind::Trigger, "bell");
  alert.summary = "{subscriptionName}";
  alert.description =
      "Starts the pipeline when an Azure Monitor alert in the subscription fires, and (if chosen) when it's resolved. "
      "Alert rules are set up in the Azure portal. The first check only notes the alerts already firing.";
  // Alerts are read through Resource Manager, so no log scope is asked for. The same holds for the
  // health trigger.
  as_step(alert, false);
  as_trigger(alert);
  alert.outputs = {{"out", "The alert", DataKind::Alert}};
  alert.suggest_next = {"local.notify.desktop", "logic.if", "azure.action.read_logs"};
  alert.keywords = {"alert", "alerting", "incident", "azure monitor", "rule", "fired", "resolved", "azure", "pager"};
  // Azure's severities run backwards: Sev0 is the worst. Choosing "Sev2" thus lets through Sev0,
  // Sev1 and Sev2. There's no choice for Sev4 because "Sev4 and worse" would be the same as Any,
  // which is stored as an empty string. The setting narrows by group and rule name, not by service
  // or resource.
  alert.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"subscription", subscription_choice()},
        {"resourceGroup", resource_group_setting()},
        {"when",
         {{"type", "string"},
          {"title", "When"},
          {"description", "Only when an alert fires, or also when it's resolved."},
          {"enum", json_list({"both", "firing"})},
          {"enumLabels", json_list({"It fires, and when it's resolved", "It fires"})}}},
        {"minSeverity",
         {{"type", "string"},
          {"title", "Severity"},
          {"description", "The alert rule's severity, from Sev0 (critical) to Sev4. Any includes all."},
          {"enum", json_list({"", "Sev3", "Sev2", "Sev1", "Sev0"})},
          {"enumLabels", json_list({"Any", "Informational (3) and worse", "Warning (2) and worse",
                                    "Error (1) and worse", "Critical (0) only"})}}},
        {"ruleContains",
         {{"type", "string"},
          {"title", "Alert rule name contains"},
          {"description", "Only alerts whose rule name has this text, in any case. Empty for every rule."},
          {"maxLength", 200}}},
        {"every", check_every_setting()}}},
      {"order", json_list({"subscription", "resourceGroup", "when", "minSeverity", "ruleContains", "every"})},
      {"required", json_list({"every"})}};
  // The group starts as "*" instead of empty, so the subscription is the only choice a new alert
  // trigger leaves open. It checks every 2 minutes by default, where the log triggers use 5.
  alert.default_config = Json{{"subscription", ""},    {"resourceGroup", "*"}, {"when", "both"},
                              {"minSeverity", ""},     {"ruleContains", ""},   {"every", "2"}};
  alert.output_fields = alert_fields();
  alert.run_fn = azure_alert_run;
  alert.check_fn = azure_alert_check;
  types.push_back(std::move(alert));

  NodeType health = base("azure.trigger.health", "Crashed or unhealthy (Azure)", NodeKind::Trigger, "bell");
  health.summary = "{resourceName}";
  health.description =
      "Starts the pipeline when what you choose stops being healthy, as Azure Resource Health sees it (unavailable or "
      "degraded), or an operation on it fails (a deployment, a restart, a scale). Optionally also when it's healthy "
      "again. The first check only notes how things are.";
  as_step(health, false);
  as_trigger(health);
  health.outputs = {{"out", "What happened", DataKind::Alert}};
  // Reading the logs comes first among the suggestions, as the usual next question after a crash
  // is what was logged before it.
  health.suggest_next = {"azure.action.read_logs", "local.notify.desktop", "logic.if"};
  health.keywords = {"crash",     "down",     "unhealthy", "health", "resource health", "unavailable",
                     "degraded",  "stopped",  "failed",    "vm",     "app service",     "azure"};
  // The same four choices as the log steps but no workspace, since health comes from Azure
  // Resource Health and the Activity Log. The three switches are real booleans, unlike "every",
  // which is text.
  health.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"subscription", subscription_choice()},
        {"resourceGroup", resource_group_setting()},
        {"service", service_choice()},
        {"resource", resource_setting()},
        {"operations", {{"type", "boolean"}, {"title", "Also failed operations (Activity Log)"}}},
        {"skipOwn", {{"type", "boolean"}, {"title", "Not when you stopped it yourself"}}},
        {"recovered", {{"type", "boolean"}, {"title", "Also when it's healthy again"}}},
        {"every", check_every_setting()}}},
      {"order", json_list({"subscription", "resourceGroup", "service", "resource", "operations", "skipOwn",
                           "recovered", "every"})},
      {"required", json_list({"every"})}};
  // A new trigger reports failed operations and recoveries, and doesn't leave out stops made by
  // the user. The four empty choices are the ones azure_resource_check() asks for.
  health.default_config = Json{{"subscription", ""}, {"resourceGroup", ""}, {"service", ""},   {"resource", ""},
                               {"operations", true}, {"skipOwn", false},    {"recovered", true}, {"every", "2"}};
  health.output_fields = health_fields();
  health.run_fn = azure_health_run;
  // Not azure_log_check(): that one also asks for a workspace, which this step has no setting for,
  // so the problem could never be cleared.
  health.check_fn = azure_resource_check;
  types.push_back(std::move(health));

  NodeType read = base("azure.action.read_logs", "Read recent logs (Azure)", NodeKind::Action, "doc");
  read.summary = "{resourceName}";
  read.description =
      "Reads the last lines from the Log Analytics logs of what you choose, oldest first, and passes them on as one "
      "text (and as a list), with the query Talvick ran. Use it after any trigger, for example to give the local AI "
      "the minutes before an alert.";
  // Reads logs, so it needs both scopes. as_trigger() isn't called: the action runs when the
  // pipeline reaches it and has no schedule or "every" setting.
  as_step(read, true);
  // Takes any kind of data, so it can follow any trigger or step, Azure or not.
  read.inputs = {{"in", "After", DataKind::Any}};
  read.outputs = {{"out", "Log lines", DataKind::LogEntry}};
  read.suggest_next = {"ai.summarize", "logic.if"};
  read.keywords = {"logs", "read", "recent", "tail", "azure", "log analytics", "kql"};
  // "minutes" is text holding a number of minutes, so "360" is 6 hours and "1440" a day.
  // "severity" begins at DEBUG, labelled "Every line", a lower floor than the triggers offer.
  // "max" keeps the newest lines: with 300 matches and a limit of 50, the 50 latest are passed on,
  // oldest of them first. There's no "required" list, as azure_log_check() reports the choices
  // that are empty.
  read.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"subscription", subscription_choice()},
        {"resourceGroup", resource_group_setting()},
        {"service", service_choice()},
        {"resource", resource_setting()},
        {"workspace", workspace_choice()},
        {"minutes",
         {{"type", "string"},
          {"title", "From the last"},
          {"description", "How far back to read, from when the step runs."},
          {"enum", json_list({"15", "30", "60", "360", "1440"})},
          {"enumLabels", json_list({"15 minutes", "30 minutes", "Hour", "6 hours", "Day"})}}},
        {"severity", level_setting({"DEBUG", "INFO", "WARNING", "ERROR"},
                                   {"Every line", "Info and worse", "Warnings and worse", "Errors and worse"})},
        {"contains", cloud_logs::contains_property()},
        {"max",
         {{"type", "integer"},
          {"title", "At most (lines)"},
          {"description", "The newest lines are kept when there are more (1 to 200)."},
          {"minimum", 1},
          {"maximum", 200}}}}},
      {"order", json_list({"subscription", "resourceGroup", "service", "resource", "workspace", "minutes", "severity",
                           "contains", "max"})}};
  // "max" is a number and "minutes" is text, matching their types in the schema. The default reads
  // up to 50 lines of any level from the last hour.
  read.default_config = Json{{"subscription", ""}, {"resourceGroup", ""}, {"service", ""},   {"resource", ""},
                             {"workspace", ""},    {"minutes", "60"},     {"severity", "DEBUG"}, {"contains", ""},
                             {"max", 50}};
  // One result stands for many lines, so there's no single time or severity as in log_fields().
  // "entries" and "text" hold the same lines in two shapes, and "truncated" tells a later step
  // that "count" stopped at the limit and isn't the full number.
  read.output_fields = {
      {"cloud", "The cloud: google, azure or aws", "azure", FieldKind::Text},
      {"resource", "What it's about", "checkout (Container App)", FieldKind::Text},
      {"count", "How many lines were read", "40", FieldKind::Number},
      {"truncated", "There were more lines than were read", "false", FieldKind::YesNo},
      {"entries", "The lines: time, severity, text", "11:29:12 ERROR TypeError: …", FieldKind::List},
      {"text", "The lines as one text, oldest first", "11:29:12 ERROR TypeError: …\n…", FieldKind::LongText},
      {"link", "Opens these logs in the cloud's console", kLink, FieldKind::Link},
      {"subscription", "The Azure subscription's ID", "8f2c…-…-4b1d", FieldKind::Text},
      {"query", "The KQL query Talvick ran", "union ContainerAppConsoleLogs_CL | …", FieldKind::LongText},
      {"leftOut", "Tables left out (billed per GB read)", "AppTraces_Basic", FieldKind::List, true},
  };
  read.run_fn = azure_read_logs_run;
  read.check_fn = azure_log_check;
  types.push_back(std::move(read));
  return types;
}

// ---------------------------------------------------------------------------------------------
// Settings checks

namespace {

// Adds at most one problem to those passed in and returns the list, so checks can be chained. A
// blank service is passed over because the empty-setting check already reports it, and the user
// would otherwise see two complaints about one field. Trimming only decides whether it's blank;
// the lookup and the message use the text as it was entered.
std::vector<std::string> service_problem(const Json& settings, std::vector<std::string> problems) {
  const std::string service = text_member(settings, "service");
  if (!core::trim_white_space(service).empty() && !azure_service_kind(service))
    problems.push_back(fmt::format("Talvick doesn't know the service “{}”.", service));
  return problems;
}

}  // namespace

// Each pair is a setting's key and the words used for it in the message. Empty settings are
// gathered first and an unknown service is added after them, so both kinds of problem are shown
// together.
std::vector<std::string> azure_resource_check(const Json& settings) {
  return service_problem(settings, cloud_logs::empty_setting_problems_cloud(
                                       settings, {{"subscription", "a subscription"},
                                                  {"resourceGroup", "a resource group"},
                                                  {"service", "a service"},
                                                  {"resource", "a resource"}}));
}

// The same checks as azure_resource_check() plus the workspace, which only steps that read logs
// need.
std::vector<std::string> azure_log_check(const Json& settings) {
  std::vector<std::string> problems = cloud_logs::empty_setting_problems_cloud(
      settings, {{"subscription", "a subscription"},
                 {"resourceGroup", "a resource group"},
                 {"service", "a service"},
                 {"resource", "a resource"},
                 {"workspace", "a Log Analytics workspace"}});
  problems = service_problem(settings, std::move(problems));
  // A service can be known and still have no log tables, in which case its health can be watched
  // but its logs can't be read. An unknown service gives no row and is skipped here, as
  // service_problem() has already reported it. The message names SQL databases, so a row added
  // without tables would be described that way too.
  if (const AzureService* row = azure_service_of(member(settings, {"service"})); row && row->tables.empty())
    problems.push_back("Talvick doesn't read SQL database logs yet: choose Everything, or watch its health");
  return problems;
}

// Only these two are asked for. "minSeverity" and "ruleContains" are allowed to be empty, where
// they mean any severity and every rule.
std::vector<std::string> azure_alert_check(const Json& settings) {
  return cloud_logs::empty_setting_problems_cloud(
      settings, {{"subscription", "a subscription"}, {"resourceGroup", "a resource group"}});
}

// Registers a maker for each trigger's state, called with the settings, key, account and host of
// the trigger being started, so each start gets a watch of its own. The service node and the read
// action have no entry, as nothing polls for them. A trigger added to the catalog needs a line
// here under its exact type id.
void add_azure_watchers(engine::TriggerWatchers& watchers) {
  // Returns a maker with the mode built in, so both log triggers share one class. The inner
  // function copies `mode`, since the outer parameter is gone by the time a trigger starts.
  const auto logs = [](LogMode mode) {
    return [mode](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<AzureLogWatch>(mode, s.settings, s.key, s.account, s.host);
    };
  };
  watchers.add("azure.trigger.log_errors", logs(LogMode::Lines));
  watchers.add("azure.trigger.new_error_kind", logs(LogMode::Kinds));
  // The return type is spelled out because make_unique gives a pointer to the concrete watch,
  // while the makers return the base TriggerState. The health maker below does the same.
  watchers.add("azure.trigger.alert", [](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<AzureAlertWatch>(s.settings, s.key, s.account, s.host);
  });
  watchers.add("azure.trigger.health", [](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<AzureHealthWatch>(s.settings, s.key, s.account, s.host);
  });
  // Uses the id and the source that aca_deploy_trigger() puts in its definition. The deploys layer
  // supplies the watching, so no Azure watch class is named here.
  deploys::add_deploy_watcher(watchers, "aca.trigger.deployed", aca_deploy_source());
}

}  // namespace talvick::pipelines::nodes::azure
