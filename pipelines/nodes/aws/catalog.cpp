#include "pipelines/nodes/aws/catalog.h"

#include "pipelines/nodes/aws/logs.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::aws {

namespace {

using core::Json;
using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::OutputField;

void as_monitoring_step(NodeType& t) {
  t.scopes = {"aws:read"};
  t.restricted = {registry::Restriction{registry::RestrictedMark::ServerLogs, std::nullopt, std::nullopt}};
  t.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  t.private_by_default = true;
  t.cost = registry::Cost{
      {{"CloudWatch API requests, per 1,000 (the first million a month free)", "$0.01"}},
      "AWS, on the bill of the AWS account you choose",
      "AWS's price list bills CloudWatch API requests after a million a month; it doesn't say whether alarm "
      "history and log reads count (checking every 5 minutes makes about 9,000 a month per step). Talvick never "
      "reads metrics (GetMetricData is always billed) or runs Logs Insights queries. See Billing and Cost "
      "Management → Bills in the AWS console."};
}

NodeType base(std::string_view id, std::string_view name, NodeKind kind, std::string_view icon) {
  NodeType t = registry::new_node_type(id, name, kind);
  t.category = "monitoring";
  t.provider = "aws";
  t.icon = icon;
  return t;
}

}  // namespace

Json aws_choice_property(std::string_view title, std::string_view what, const std::vector<std::string_view>& after) {
  Json keys = Json::array();
  for (auto k : after) keys.push_back(k);
  return Json{{"type", "string"},
              {"title", title},
              {"maxLength", 512},
              {"needed", true},
              {"x-choices", {{"source", "aws"}, {"what", what}, {"after", keys}}}};
}

Json severity_property(const std::vector<std::string_view>& values, const std::vector<std::string_view>& labels) {
  return Json{{"type", "string"},
              {"title", "At least"},
              {"description", "The lowest level that counts, read from each line's text (ERROR, WARN…)."},
              {"enum", values},
              {"enumLabels", labels}};
}

Json contains_property() {
  return Json{{"type", "string"},
              {"title", "Text contains"},
              {"maxLength", 200},
              {"description", "Only lines with this text (upper or lower case)."}};
}

Json every_property() {
  Json labels = Json::array();
  for (auto l : registry::poll_interval_labels()) labels.push_back(l);
  return Json{{"type", "string"},
              {"title", "Check every"},
              {"enum", {"1", "2", "5", "10", "15", "30", "60"}},
              {"enumLabels", labels}};
}

std::vector<OutputField> read_logs_output_fields(const std::vector<OutputField>& extra) {
  std::vector<OutputField> fields = {
      {"cloud", "The cloud: google, azure or aws", "aws", FieldKind::Text},
      {"resource", "What it's about", "/aws/lambda/checkout", FieldKind::Text},
      {"count", "How many lines were read", "40", FieldKind::Number},
      {"truncated", "There were more lines than were read", "false", FieldKind::YesNo},
      {"entries", "The lines: time, severity, text", "11:29:12 ERROR TypeError: …", FieldKind::List, false,
       std::nullopt, std::nullopt,
       std::string_view(R"([{"time": "2026-10-27T11:29:12Z", "severity": "ERROR", "text": "TypeError: Cannot read properties of undefined"}])")},
      {"text", "The lines as one text, oldest first", "11:29:12 ERROR TypeError: …\n…", FieldKind::LongText},
      {"link", "Opens these logs in the cloud's console", "https://console.aws.amazon.com/cloudwatch/…", FieldKind::Link},
  };
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

std::vector<NodeType> aws_catalog() {
  std::vector<NodeType> types;

  NodeType provider = base("aws.provider", "AWS", NodeKind::Provider, "cloud");
  provider.description = "Groups your AWS accounts. Add an account after it.";
  provider.outputs = {{"accounts", "Accounts", DataKind::Account}};
  provider.suggest_next = {"aws.account"};
  provider.keywords = {"aws", "amazon", "amazon web services", "cloudwatch", "monitoring"};
  types.push_back(std::move(provider));

  NodeType account = base("aws.account", "AWS account", NodeKind::Account, "account");
  account.description =
      "One AWS account and role, signed in with IAM Identity Center (or an access key you paste). Talvick only "
      "reads: alarms, the health of instances, services, functions and databases, and CloudWatch logs. Add a "
      "trigger after it.";
  account.inputs = {{"provider", "Provider", DataKind::Account}};
  account.outputs = {{"account", "AWS", DataKind::Account}};
  account.keywords = {"login", "sso", "identity center", "access key", "aws"};
  // The triggers this account offers aren't in the catalog yet; reading logs is.
  account.suggest_next = {"aws.action.read_logs"};
  types.push_back(std::move(account));

  NodeType read = base("aws.action.read_logs", "Read recent logs (AWS)", NodeKind::Action, "doc");
  read.summary = "{logGroupName}";
  read.description =
      "Reads the last lines of a CloudWatch log group, oldest first, and passes them on as one text (and as a "
      "list). Use it after any trigger, for example to give the local AI the minutes before an alarm.";
  as_monitoring_step(read);
  read.inputs = {{"in", "After", DataKind::Any}};
  read.outputs = {{"out", "Log lines", DataKind::LogEntry}};
  read.suggest_next = {"ai.summarize", "logic.if"};
  read.keywords = {"logs", "read", "recent", "tail", "aws", "cloudwatch logs", "lambda"};
  Json region = aws_choice_property("Region", "regions", {});
  region["description"] = "The AWS region to watch, such as eu-central-1. One step watches one region.";
  Json group = aws_choice_property("Log group", "logGroups", {"region"});
  group["description"] = "Where the logs are kept. Lambda functions write to /aws/lambda/<name> unless set otherwise.";
  Json minutes{{"type", "string"},
               {"title", "From the last"},
               {"description", "How far back to read, from when the step runs."},
               {"enum", {"15", "30", "60", "360", "1440"}},
               {"enumLabels", {"15 minutes", "30 minutes", "Hour", "6 hours", "Day"}}};
  Json max{{"type", "integer"},
           {"title", "At most (lines)"},
           {"description", "The newest lines are kept when there are more (1 to 200)."},
           {"minimum", 1},
           {"maximum", 200}};
  read.config_schema = Json{
      {"type", "object"},
      {"properties",
       {{"region", region},
        {"logGroup", group},
        {"minutes", minutes},
        {"severity", severity_property({"DEBUG", "INFO", "WARNING", "ERROR"},
                                       {"Every line", "Info and worse", "Warnings and worse", "Errors and worse"})},
        {"contains", contains_property()},
        {"max", max}}},
      {"order", {"region", "logGroup", "minutes", "severity", "contains", "max"}}};
  read.default_config = Json{{"region", ""}, {"logGroup", ""}, {"minutes", "60"},
                             {"severity", "DEBUG"}, {"contains", ""}, {"max", 50}};
  read.output_fields = read_logs_output_fields({
      {"region", "The AWS region", "eu-central-1", FieldKind::Text},
      {"logGroup", "The CloudWatch log group", "/aws/lambda/checkout", FieldKind::Text},
      {"filterPattern", "The filter pattern used", "?ERROR ?Exception", FieldKind::Text, true},
  });
  read.run_fn = read_logs_run;
  read.check_fn = log_settings_check;
  types.push_back(std::move(read));
  return types;
}

}  // namespace talvick::pipelines::nodes::aws
