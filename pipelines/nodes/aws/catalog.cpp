/*
 * Declares the AWS steps for the catalog and ties each AWS trigger to the code that polls for it.
 * aws_catalog fills in a NodeType per step from small shared builders: identity first, then the
 * marks common to steps that read the account, then settings, defaults, output fields and
 * functions. ecs_deploy_trigger stands apart because the deploys module assembles its type from a
 * definition. add_aws_watchers maps trigger type ids to poll states. Nothing but the id text links
 * a catalog entry to its watcher, so an id changed in one place must change in the other.
 */
#include "pipelines/nodes/aws/catalog.h"

#include "pipelines/deploys/trigger_type.h"
#include "pipelines/nodes/aws/ecs_deploys.h"
#include "pipelines/nodes/aws/health.h"
#include "pipelines/nodes/aws/logs.h"
#include "pipelines/nodes/aws/triggers.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/choice_setting.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::aws {

namespace {

using core::Json;
using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::OutputField;

// Sets the marks that the four polled triggers and the read action share: the read scope, the
// server-logs restriction, a live test, private by default and the cost note. The provider and
// account steps don't get them. It assigns whole fields, so a step that needs different marks must
// set them after this call.
void as_monitoring_step(NodeType& t) {
  t.scopes = {"aws:read"};
  t.restricted = {registry::Restriction{registry::RestrictedMark::ServerLogs, std::nullopt, std::nullopt}};
  t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  t.private_by_default = true;
  // The 9,000 in the text is rounded from one request per check: every 5 minutes is 12 an hour,
  // 288 a day and 8,640 in 30 days. Work it out again if the default interval of the log triggers
  // changes.
  t.cost = registry::Cost{
      {{"CloudWatch API requests, per 1,000 (the first million a month free)", "$0.01"}},
      "AWS, on the bill of the AWS account you choose",
      "AWS's price list bills CloudWatch API requests after a million a month; it doesn't say whether alarm "
      "history and log reads count (checking every 5 minutes makes about 9,000 a month per step). Talvick never "
      "reads metrics (GetMetricData is always billed) or runs Logs Insights queries. See Billing and Cost "
      "Management → Bills in the AWS console."};
}

// Gives a step its identity and the category and provider common to the steps of aws_catalog.
// Everything else stays as new_node_type leaves it until the caller sets it. For a trigger, the id
// must be the same text add_aws_watchers registers.
NodeType base(std::string_view id, std::string_view name, NodeKind kind, std::string_view icon) {
  NodeType t = registry::new_node_type(id, name, kind);
  t.category = "monitoring";
  t.provider = "aws";
  t.icon = icon;
  return t;
}

using registry::Derivation;
using registry::DerivedText;

constexpr std::string_view kLink = "https://console.aws.amazon.com/cloudwatch/…";

// Includes as_monitoring_step, so a trigger calls this one alone. It replaces the inputs with a
// single account input, whose key and kind match the output of the AWS account step.
void as_polled_trigger(NodeType& t) {
  as_monitoring_step(t);
  t.inputs = {{"account", "AWS", DataKind::Account}};
  // The interval is worked out from the step's own settings each time the function is called, so
  // it isn't fixed when the catalog is built.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("aws", settings); }, true, false, {}};
}

// Marks a field as readable text made from another field. The second argument is that field's key
// and must name a field in the same list: "when" is made from "time" in the log fields but from
// "startedAt" in the alert fields.
OutputField readable(OutputField f, std::string_view from) {
  f.derived = Derivation{from, DerivedText::Readable};
  return f;
}

// The 15 fields both log triggers give. The new-kind trigger gets them by copying the finished
// log_errors type, so a field added here appears in both.
std::vector<OutputField> log_trigger_fields() {
  return {
      {"cloud", "The cloud: google, azure or aws", "aws", FieldKind::Text},
      {"region", "The AWS region", "eu-central-1", FieldKind::Text},
      {"logGroup", "The CloudWatch log group", "/aws/lambda/checkout", FieldKind::Text},
      {"resource", "What it's about", "/aws/lambda/checkout", FieldKind::Text},
      {"stream", "The log stream", "2026/10/27/[$LATEST]a1b2c3", FieldKind::Text, true},
      {"time", "When the line was logged (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time},
      readable({"when", "When it was logged, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true}, "time"),
      {"severity", "How bad: error, warning…", "ERROR", FieldKind::Text},
      {"text", "The log line", "TypeError: cannot read 'id' of undefined", FieldKind::LongText},
      {"eventId", "The line's ID", "37845123456789012345678901234567890", FieldKind::Text, true},
      {"link", "Opens it in the cloud's console", kLink, FieldKind::Link, true},
      {"count", "How many like it in this check", "3", FieldKind::Number},
      {"firstSeen", "When the first of them was logged", "2026-10-27T11:29:12Z", FieldKind::Time},
      readable({"firstSeenWhen", "When the first was logged, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true},
               "firstSeen"),
      {"moreKinds", "Kinds of error left for the next check", "2", FieldKind::Number, true},
  };
}

// Builds the fields of the alarm and health triggers from one list, so a later step can use the
// shared ones after either trigger. An alarm has 10 fields; health adds resourceId, kind, status
// and count, which makes 14.
std::vector<OutputField> alert_fields(bool health) {
  std::vector<OutputField> f = {
      {"cloud", "The cloud: google, azure or aws", "aws", FieldKind::Text},
      {"where", "The project, subscription or region", "eu-central-1", FieldKind::Text},
      {"resource", "What it's about", "/aws/lambda/checkout", FieldKind::Text},
  };
  // The health fields are pushed where they belong rather than at the end, because the order of
  // the calls is the order of the list: the ID comes straight after the resource it identifies.
  if (health) f.push_back({"resourceId", "The resource's ID", "i-0abc123def456", FieldKind::Text, true});
  f.push_back({"name", "The alert's or problem's name", "High error rate", FieldKind::Text});
  f.push_back({"state", "firing or resolved", "firing", FieldKind::Text});
  f.push_back({"severity", "How bad: critical, error, warning…", "error", FieldKind::Text, true});
  // The state field says just firing or resolved, so health needs two more: kind tells a crash
  // from a change of state, and status carries the service's own word for how it is now.
  if (health) {
    f.push_back({"kind", "status (a state change) or crash", "crash", FieldKind::Text});
    f.push_back({"status", "The state it's in now", "Unavailable", FieldKind::Text, true});
  }
  f.push_back({"startedAt", "When it started (ISO)", "2026-10-27T11:30:00Z", FieldKind::Time, true});
  f.push_back(readable({"when", "When it started, easy to read", "Tue 27 Oct, 14:30", FieldKind::Text, true}, "startedAt"));
  f.push_back({"summary", "What happened, in a line or two", "High error rate: 12% on checkout", FieldKind::LongText});
  f.push_back({"link", "Opens it in the cloud's console", kLink, FieldKind::Link, true});
  if (health) f.push_back({"count", "How many crashes in this check", "2", FieldKind::Number, true});
  return f;
}

// The first choice in each chain, so it waits for no other setting. It returns a new object on
// each call, which lets a step change its copy without touching the others.
Json region_property() {
  Json region = aws_choice_property("Region", "regions", {});
  region["description"] = "The AWS region to watch, such as eu-central-1. One step watches one region.";
  return region;
}

// The list of log groups depends on the region, so the region is named as the setting to choose
// first. The key given here must be the one the step's schema uses for its region.
Json log_group_property() {
  Json group = aws_choice_property("Log group", "logGroups", {"region"});
  group["description"] = "Where the logs are kept. Lambda functions write to /aws/lambda/<name> unless set otherwise.";
  return group;
}

}  // namespace

// Builds a setting whose values are picked from a list loaded for the account. The second argument
// names the list, and the last one names the settings that must be chosen before it can load.
// ecs_choice_setting starts from this result and swaps the source, so it relies on the x-choices
// object being there.
Json aws_choice_property(std::string_view title, std::string_view what, const std::vector<std::string_view>& after) {
  return registry::choice_setting("aws", title, what, after, 512);
}

// Values and labels are paired by position, so both lists need the same length and order: in the
// triggers "ERROR" is second and shows as "Errors and worse". The lists are passed in because the
// triggers start at WARNING while the read action goes down to DEBUG.
Json severity_property(const std::vector<std::string_view>& values, const std::vector<std::string_view>& labels) {
  return Json{{"type", "string"},
              {"title", "At least"},
              {"description", "The lowest level that counts, read from each line's text (ERROR, WARN…)."},
              {"enum", values},
              {"enumLabels", labels}};
}

// Comes from the shared cloud_logs code, as do the interval and the read-logs fields below, so a
// change there reaches each AWS step that uses them.
Json contains_property() { return cloud_logs::contains_property(); }

Json every_property() { return cloud_logs::every_property(); }

std::vector<OutputField> read_logs_output_fields(const std::vector<OutputField>& extra) {
  return cloud_logs::read_logs_output_fields(extra);
}

// Builds the ECS deployment trigger, which aws_catalog doesn't return, so whoever assembles the
// full catalog must add it separately. Its checks go through the ECS deploy source, which is
// passed by address; that works because the source is a static object that outlives the type.
NodeType ecs_deploy_trigger() {
  Json region = ecs_choice_setting("Region", "regions", {});
  region["description"] = "The AWS region the service runs in, such as eu-central-1.";
  // The service list waits for the region. The setting is stored under the key "resource", which
  // target_of, ecs_watch_key and ecs_deployed_settings_check read by that name, so renaming it
  // means changing them too.
  Json service = ecs_choice_setting("Service", "resources", {"region"});
  service["description"] = "An ECS service in that region (cluster / service).";
  return deploys::deploy_trigger_type(deploys::DeployTriggerDefinition{
      {"aws:read"},
      {{"region", region, ""}, {"resource", service, ""}},
      {"ecs", "aws", "amazon", "fargate", "elastic container service"},
      std::nullopt,
      {"account", "AWS", DataKind::Account},
      "ecs.trigger.deployed",
      "New version deployed (Amazon ECS)",
      "Starts the pipeline when a deployment of an ECS service finishes successfully: the images and digests it runs "
      "now and the ones before. ECS is checked on a timer (its describe calls are free); the account's policy needs "
      "ecs:ListServiceDeployments and ecs:DescribeServiceRevisions. The first check only notes what's running.",
      "aws",
      ecs_deployed_settings_check,
      &ecs_deploy_source(),
      "{resource}",
      false});
}

// Returns seven types in a fixed order: provider, account, the two log triggers, alarm, health and
// the read action. Each one is moved into the list when it's complete, so a change to the local
// variable after its push_back is lost.
std::vector<NodeType> aws_catalog() {
  std::vector<NodeType> types;

  NodeType provider = base("aws.provider", "AWS", NodeKind::Provider, "cloud");
  provider.description = "Groups your AWS accounts. Add an account after it.";
  provider.outputs = {{"accounts", "Accounts", DataKind::Account}};
  provider.suggest_next = {"aws.account"};
  provider.keywords = {"aws", "amazon", "amazon web services", "cloudwatch", "monitoring"};
  types.push_back(std::move(provider));

  // Links the chain together: it takes the provider's Account output, and its own "account" output
  // is what as_polled_trigger asks for. Like the provider, it gets no run or check function here.
  NodeType account = base("aws.account", "AWS account", NodeKind::Account, "account");
  account.description =
      "One AWS account and role, signed in with IAM Identity Center (or an access key you paste). Talvick only "
      "reads: alarms, the health of instances, services, functions and databases, and CloudWatch logs. Add a "
      "trigger after it.";
  account.inputs = {{"provider", "Provider", DataKind::Account}};
  account.outputs = {{"account", "AWS", DataKind::Account}};
  account.keywords = {"login", "sso", "identity center", "access key", "aws"};
  account.suggest_next = {"aws.trigger.log_errors", "aws.trigger.alarm", "aws.trigger.health",
                          "aws.trigger.new_error_kind"};
  types.push_back(std::move(account));

  NodeType log_errors = base("aws.trigger.log_errors", "New errors in logs (AWS)", NodeKind::Trigger, "bell");
  log_errors.summary = "{logGroupName}";
  log_errors.description =
      "Starts the pipeline when a line at or above the chosen level appears in a CloudWatch log group. Lines that say "
      "the same thing (apart from numbers and ids) come as one, with how many. The first check only notes where the "
      "logs are.";
  as_polled_trigger(log_errors);
  log_errors.outputs = {{"out", "The log line", DataKind::LogEntry}};
  log_errors.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if"};
  log_errors.keywords = {"error", "logs", "cloudwatch logs", "log group", "exception", "aws", "lambda", "ecs", "server"};
  log_errors.poll_cost = registry::PollCost{"CloudWatch Logs", "requests", 1, 0, "", false, 432000, false, true};
  // A new step starts with an empty region and log group. Listing them as required would not catch
  // that, since required asks for a key and not for a value, so just the interval is listed and
  // the settings go to the check function.
  log_errors.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"region", region_property()},
        {"logGroup", log_group_property()},
        {"severity", severity_property({"WARNING", "ERROR", "CRITICAL"},
                                       {"Warnings and worse", "Errors and worse", "Critical only"})},
        {"contains", contains_property()},
        {"every", every_property()}}},
      {"order", {"region", "logGroup", "severity", "contains", "every"}},
      {"required", {"every"}}};
  log_errors.default_config =
      Json{{"region", ""}, {"logGroup", ""}, {"severity", "ERROR"}, {"contains", ""}, {"every", "5"}};
  log_errors.output_fields = log_trigger_fields();
  log_errors.run_fn = log_trigger_run;
  log_errors.check_fn = log_settings_check;

  // Copies the finished type, with its schema, defaults, marks, cost and functions, and then
  // changes what differs. The copy must come after log_errors is complete and before it is moved
  // into the list below; a setting added to log_errors later than this line would be absent here.
  NodeType kinds = log_errors;
  kinds.type_id = "aws.trigger.new_error_kind";
  kinds.name = "New kind of error (AWS)";
  kinds.description =
      "Starts the pipeline when an error unlike any in the last 30 days shows up in a CloudWatch log group (the line "
      "with numbers and ids taken out). The first check learns the last day's errors, so they don't count as new.";
  kinds.outputs = {{"out", "The first line of it", DataKind::LogEntry}};
  for (std::string_view k : {"new", "kind", "group"}) kinds.keywords.push_back(k);
  // Added to the copied fields rather than replacing them, so this trigger gives 16 where
  // log_errors gives 15. The keywords above are extended in the same way.
  kinds.output_fields.push_back(
      {"kind", "The kind of error, without numbers and ids", "TypeError: cannot read <…> of undefined", FieldKind::Text});
  types.push_back(std::move(log_errors));
  types.push_back(std::move(kinds));

  NodeType alarm = base("aws.trigger.alarm", "Alarm changed state (AWS)", NodeKind::Trigger, "bell");
  alarm.summary = "{regionName}";
  alarm.description =
      "Starts the pipeline when a CloudWatch alarm in the region goes into ALARM, and (if chosen) when it's OK again. "
      "Alarms are set up in the CloudWatch console. The first check only notes where the alarm history is.";
  as_polled_trigger(alarm);
  alarm.outputs = {{"out", "The alarm", DataKind::Alert}};
  alarm.suggest_next = {"local.notify.desktop", "logic.if", "aws.action.read_logs"};
  alarm.keywords = {"alarm", "alert", "cloudwatch", "incident", "fired", "resolved", "aws", "pager"};
  // Values and labels are matched by position. The default is "both", so a new step also starts on
  // recovery unless the user narrows it.
  Json when{{"type", "string"},
            {"title", "When"},
            {"description", "Only when an alarm goes into ALARM, or also when it's OK again."},
            {"enum", {"both", "firing"}},
            {"enumLabels", {"It goes into ALARM, and when it's OK again", "It goes into ALARM"}}};
  Json name_contains{{"type", "string"},
                     {"title", "Alarm name contains"},
                     {"description", "Only alarms whose name has this text, in any case. Empty for every alarm."},
                     {"maxLength", 200}};
  alarm.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"region", region_property()}, {"when", when}, {"nameContains", name_contains}, {"every", every_property()}}},
      {"order", {"region", "when", "nameContains", "every"}},
      {"required", {"every"}}};
  // Alarms are checked more often than logs by default: every 2 minutes is 720 checks a day
  // against 288 for the log triggers' 5 minutes. The interval is text here, not a number.
  alarm.default_config = Json{{"region", ""}, {"when", "both"}, {"nameContains", ""}, {"every", "2"}};
  alarm.output_fields = alert_fields(false);
  alarm.run_fn = run_alarm_trigger;
  alarm.check_fn = check_alarm_settings;
  types.push_back(std::move(alarm));

  NodeType health = base("aws.trigger.health", "Crashed or unhealthy (AWS)", NodeKind::Trigger, "bell");
  health.summary = "{resourceName}";
  health.description =
      "Starts the pipeline when what you choose crashes or stops being healthy: an EC2 instance stops or fails a "
      "status check, an ECS task crashes (with its stoppedReason), a Lambda function times out or its runtime exits, "
      "or an RDS database fails or stops. Optionally also when it's healthy again. The first check only notes how "
      "things are.";
  as_polled_trigger(health);
  health.outputs = {{"out", "What happened", DataKind::Alert}};
  health.suggest_next = {"aws.action.read_logs", "local.notify.desktop", "logic.if"};
  health.keywords = {"crash", "down", "unhealthy", "health", "stopped", "failed", "ec2", "ecs",
                     "lambda", "rds", "task", "timeout", "aws"};
  Json service = aws_choice_property("Service", "services", {"region"});
  service["description"] = "EC2 instances, ECS services, Lambda functions or RDS databases.";
  // The last link in a chain of three: the region decides the services, and region and service
  // together decide the resources.
  Json resource = aws_choice_property("Resource", "resources", {"region", "service"});
  // Adds a fixed entry beside the resources listed from the account, so one step can watch them
  // all without naming each.
  resource["x-choices"]["all"] = "All of them";
  resource["description"] = "One of them, or All of them in the region (ones added later count too).";
  // The keys of a setting appear in three places: properties, order and default_config. A new
  // setting has to be added to each of them, and its default should have the type declared here,
  // such as true or false for the two switches.
  health.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"region", region_property()},
        {"service", service},
        {"resource", resource},
        {"skipOwn", {{"type", "boolean"}, {"title", "Not when you stopped it yourself"}}},
        {"recovered", {{"type", "boolean"}, {"title", "Also when it's healthy again"}}},
        {"every", every_property()}}},
      {"order", {"region", "service", "resource", "skipOwn", "recovered", "every"}},
      {"required", {"every"}}};
  health.default_config = Json{{"region", ""},     {"service", ""},     {"resource", ""},
                               {"skipOwn", false}, {"recovered", true}, {"every", "2"}};
  health.output_fields = alert_fields(true);
  health.run_fn = aws_health_run;
  health.check_fn = aws_health_settings_check;
  types.push_back(std::move(health));

  NodeType read = base("aws.action.read_logs", "Read recent logs (AWS)", NodeKind::Action, "doc");
  read.summary = "{logGroupName}";
  read.description =
      "Reads the last lines of a CloudWatch log group, oldest first, and passes them on as one text (and as a "
      "list). Use it after any trigger, for example to give the local AI the minutes before an alarm.";
  // Takes the monitoring marks without the polling part, because this action runs after another
  // step and not on a timer. That is why it has no check schedule and accepts input of any kind.
  as_monitoring_step(read);
  read.inputs = {{"in", "After", DataKind::Any}};
  read.outputs = {{"out", "Log lines", DataKind::LogEntry}};
  read.suggest_next = {"ai.summarize", "logic.if"};
  read.keywords = {"logs", "read", "recent", "tail", "aws", "cloudwatch logs", "lambda"};
  read.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"region", region_property()},
        {"logGroup", log_group_property()},
        {"minutes", cloud_logs::minutes_property()},
        {"severity", severity_property({"DEBUG", "INFO", "WARNING", "ERROR"},
                                       {"Every line", "Info and worse", "Warnings and worse", "Errors and worse"})},
        {"contains", contains_property()},
        {"max", cloud_logs::max_lines_property()}}},
      {"order", {"region", "logGroup", "minutes", "severity", "contains", "max"}}};
  // The defaults differ in type: "minutes" is text and "max" is a number. DEBUG is the lowest
  // level offered and is labelled "Every line", so a new step leaves no line out by level.
  read.default_config = Json{{"region", ""}, {"logGroup", ""}, {"minutes", "60"},
                             {"severity", "DEBUG"}, {"contains", ""}, {"max", 50}};
  read.output_fields = read_logs_output_fields({
      {"region", "The AWS region", "eu-central-1", FieldKind::Text},
      {"logGroup", "The CloudWatch log group", "/aws/lambda/checkout", FieldKind::Text},
      {"filterPattern", "The filter pattern used", "?ERROR ?Exception", FieldKind::Text, true},
  });
  read.run_fn = read_logs_run;
  // The log triggers use this same check, though their settings include "every" and this action's
  // don't, so a change to it must suit both shapes.
  read.check_fn = log_settings_check;
  types.push_back(std::move(read));
  return types;
}

// Registers a factory for each trigger id. A factory makes a new poll state from the settings,
// key, account and host it is handed at the start.
void add_aws_watchers(engine::TriggerWatchers& watchers) {
  // Returns a factory for the given mode. The inner function copies the mode, since it is called
  // long after this outer call has returned.
  const auto logs = [](LogMode mode) {
    return [mode](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
      return std::make_unique<LogTriggerPoll>(mode, s.settings, s.key, s.account, s.host);
    };
  };
  // Both log triggers use the same poll class, and the mode is what separates reporting error
  // lines from reporting new kinds.
  watchers.add("aws.trigger.log_errors", logs(LogMode::ErrorLines));
  watchers.add("aws.trigger.new_error_kind", logs(LogMode::NewKinds));
  watchers.add("aws.trigger.alarm", [](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<AlarmPoll>(s.settings, s.key, s.account, s.host);
  });
  watchers.add("aws.trigger.health", [](const engine::TriggerStart& s) -> std::unique_ptr<engine::TriggerState> {
    return std::make_unique<HealthPoll>(s.settings, s.key, s.account, s.host);
  });
  deploys::add_deploy_watcher(watchers, "ecs.trigger.deployed", ecs_deploy_source());
}

}  // namespace talvick::pipelines::nodes::aws
