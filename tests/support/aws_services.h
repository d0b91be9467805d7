// The services behind the loopback AWS (tests/support/aws_peer.h) as a state model, each in its
// own protocol: CloudWatch Logs, ECS and ECR in JSON 1.1, CloudWatch in JSON 1.0, EC2 and RDS in the
// query protocol with XML answers (a one-item list is one element, as the real services write
// it), and Lambda's REST API. A test fills the model and reads the peer's request log.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/aws_peer.h"
#include "tests/support/loopback_http.h"

namespace talvick::test {

class AwsServices {
 public:
  struct LogEvent {
    std::int64_t timestamp = 0;
    std::string message;
    std::string stream = "2026/12/27/[$LATEST]a1";
    std::optional<std::string> event_id;  // none: the answer has no eventId
  };
  struct AlarmChange {
    std::string name;  // empty: the record has no AlarmName
    std::int64_t at_ms = 0;
    std::string old_state, new_state, reason;
  };
  struct Alarm {
    std::string name, state, reason;
    std::int64_t updated_ms = 0;
  };
  struct Instance {
    std::string id;
    std::string state = "running";
    std::string name;  // the Name tag; empty: no tags
    std::string reason_code, reason_message;
    std::string system_status = "ok", instance_status = "ok";
    bool has_status = true;
  };
  struct Database {
    std::string id, engine = "postgres", status = "available";
  };
  struct Function {
    std::string name, runtime = "nodejs20.x", log_group;
  };
  struct Task {
    std::string arn;
    std::string stop_code;  // empty: no stopCode
    std::string reason;
    double stopped_at_s = 0;
    core::Json containers = core::Json::array();
  };
  // One service deployment, answered in ListServiceDeployments' short form and
  // DescribeServiceDeployments' long one.
  struct EcsDeployment {
    std::string arn, status, reason;
    double created_s = 0, started_s = 0;
    std::optional<double> finished_s;
    std::string target;  // the service revision ARN it brings in
    std::string source;  // the one it started from; empty: none
  };
  struct EcsService {
    std::string cluster, name;
    std::vector<Task> stopped;
    std::string current_deployment;  // the service's currentServiceDeployment; empty: none
    std::vector<EcsDeployment> deployments;
  };
  struct EcrImage {
    std::string digest;
    std::vector<std::string> tags;  // empty: an untagged image
    double pushed_at_s = 0;
    std::uint64_t size = 48'211'000;
  };

  // In region → log group.
  std::map<std::string, std::map<std::string, std::vector<LogEvent>>> logs;
  std::map<std::string, std::vector<AlarmChange>> alarm_history;
  std::map<std::string, std::vector<Alarm>> alarms;
  std::map<std::string, std::vector<Instance>> instances;
  std::map<std::string, std::vector<Database>> databases;
  std::map<std::string, std::vector<Function>> functions;
  std::map<std::string, std::vector<EcsService>> ecs;
  // ECS service revisions by ARN, as DescribeServiceRevisions answers them.
  std::map<std::string, core::Json> ecs_revisions;
  std::size_t ecs_deployments_page = 100;
  // In region → repository name → images, oldest first.
  std::map<std::string, std::map<std::string, std::vector<EcrImage>>> ecr;
  std::size_t ecr_page = 1000;
  std::size_t logs_page = 1000, ec2_page = 1000, rds_page = 100, lambda_page = 50, history_page = 100;

  std::mutex mutex;

  void attach(AwsPeer& peer) {
    peer.set_service([this](const HttpExchange& x, const std::string& host) { return serve(x, host); });
  }

  std::optional<HttpReply> serve(const HttpExchange& x, const std::string& host) {
    std::lock_guard guard(mutex);
    // ECR's API host is "api.ecr.{region}.amazonaws.com".
    const std::string name = host.starts_with("api.ecr.") ? host.substr(4) : host;
    const auto dot = name.find('.');
    const std::string service = name.substr(0, dot);
    const std::string region = name.substr(dot + 1, name.find('.', dot + 1) - dot - 1);
    const std::string target = x.header("x-amz-target");
    if (service == "logs") return serve_logs(region, target, x);
    if (service == "monitoring") return serve_monitoring(region, target, x);
    if (service == "ecs") return serve_ecs(region, target, x);
    if (service == "ecr") return serve_ecr(region, target, x);
    if (service == "ec2") return serve_ec2(region, form_fields(x.body));
    if (service == "rds") return serve_rds(region, form_fields(x.body));
    if (service == "lambda") return serve_lambda(region, x);
    return std::nullopt;
  }

  static HttpReply json_error(unsigned status, const std::string& type, const std::string& message,
                              const std::string& content_type = "application/x-amz-json-1.1") {
    return HttpReply{status, core::Json{{"__type", type}, {"message", message}}.dump(), content_type};
  }

 private:
  using Json = core::Json;

  static std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '&') out += "&amp;";
      else out += c;
    }
    return out;
  }

  // CloudWatch Logs filter patterns as the steps send them: "?a ?\"b c\"" is any of the terms,
  // "\"b c\"" the phrase, empty everything; terms are case-sensitive.
  static bool pattern_matches(const std::string& pattern, const std::string& message) {
    if (pattern.empty()) return true;
    std::vector<std::string> terms;
    for (std::size_t i = 0; i < pattern.size();) {
      if (pattern[i] == ' ' || pattern[i] == '?') {
        ++i;
        continue;
      }
      if (pattern[i] == '"') {
        const auto end = pattern.find('"', i + 1);
        terms.push_back(pattern.substr(i + 1, end - i - 1));
        i = end == std::string::npos ? pattern.size() : end + 1;
      } else {
        const auto end = pattern.find(' ', i);
        terms.push_back(pattern.substr(i, end - i));
        i = end == std::string::npos ? pattern.size() : end;
      }
    }
    return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return message.find(t) != std::string::npos; });
  }

  std::optional<HttpReply> serve_logs(const std::string& region, const std::string& target, const HttpExchange& x) {
    const Json body = Json::parse(x.body);
    if (target == "Logs_20140328.FilterLogEvents") {
      if (body.contains("startFromHead"))
        return json_error(400, "InvalidParameterException", "startFromHead is not a member of FilterLogEvents");
      auto& groups = logs[region];
      auto it = groups.find(body.value("logGroupName", ""));
      if (it == groups.end())
        return json_error(400, "ResourceNotFoundException", "The specified log group does not exist.");
      const std::int64_t start = body.value("startTime", std::int64_t{0});
      const std::int64_t end = body.value("endTime", std::numeric_limits<std::int64_t>::max());
      const std::size_t limit = std::min<std::size_t>(body.value("limit", 10000u), logs_page);
      const std::string pattern = body.value("filterPattern", "");
      std::vector<const LogEvent*> found;
      for (const auto& e : it->second)
        if (e.timestamp >= start && e.timestamp <= end && pattern_matches(pattern, e.message)) found.push_back(&e);
      std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->timestamp < b->timestamp; });
      const std::size_t skip = body.contains("nextToken") ? std::stoul(body["nextToken"].get<std::string>()) : 0;
      Json events = Json::array();
      for (std::size_t i = skip; i < found.size() && i < skip + limit; ++i) {
        Json e{{"logStreamName", found[i]->stream}, {"timestamp", found[i]->timestamp}, {"message", found[i]->message},
               {"ingestionTime", found[i]->timestamp + 40}};
        if (found[i]->event_id) e["eventId"] = *found[i]->event_id;
        events.push_back(std::move(e));
      }
      Json answer{{"events", events}, {"searchedLogStreams", Json::array()}};
      if (skip + limit < found.size()) answer["nextToken"] = std::to_string(skip + limit);
      return HttpReply{200, answer.dump(), "application/x-amz-json-1.1"};
    }
    if (target == "Logs_20140328.DescribeLogGroups") {
      Json list = Json::array();
      for (const auto& [name, _] : logs[region]) list.push_back({{"logGroupName", name}, {"storedBytes", 0}});
      return HttpReply{200, Json{{"logGroups", list}}.dump(), "application/x-amz-json-1.1"};
    }
    return std::nullopt;
  }

  std::optional<HttpReply> serve_monitoring(const std::string& region, const std::string& target, const HttpExchange& x) {
    if (x.header("content-type") != "application/x-amz-json-1.0")
      return json_error(400, "UnknownOperationException", "wrong protocol", "application/x-amz-json-1.0");
    const Json body = Json::parse(x.body);
    if (target == "GraniteServiceVersion20100801.DescribeAlarmHistory") {
      const double start = body.value("StartDate", 0.0), end = body.value("EndDate", 1e18);
      std::vector<const AlarmChange*> found;
      for (const auto& c : alarm_history[region])
        if (c.at_ms / 1000.0 >= start && c.at_ms / 1000.0 <= end) found.push_back(&c);
      std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->at_ms < b->at_ms; });
      if (body.value("ScanBy", "") == "TimestampDescending") std::reverse(found.begin(), found.end());
      const std::size_t page = std::min<std::size_t>(body.value("MaxRecords", 100u), history_page);
      const std::size_t skip = body.contains("NextToken") ? std::stoul(body["NextToken"].get<std::string>()) : 0;
      Json items = Json::array();
      for (std::size_t i = skip; i < found.size() && i < skip + page; ++i) {
        const auto& c = *found[i];
        Json data{{"version", "1.0"},
                  {"oldState", {{"stateValue", c.old_state}, {"stateReason", "before"}}},
                  {"newState", {{"stateValue", c.new_state}, {"stateReason", c.reason}}}};
        Json item{{"AlarmType", "MetricAlarm"}, {"Timestamp", c.at_ms / 1000.0}, {"HistoryItemType", "StateUpdate"},
                  {"HistorySummary", "Alarm updated from " + c.old_state + " to " + c.new_state},
                  {"HistoryData", data.dump()}};
        if (!c.name.empty()) item["AlarmName"] = c.name;
        items.push_back(std::move(item));
      }
      Json answer{{"AlarmHistoryItems", items}};
      if (skip + page < found.size()) answer["NextToken"] = std::to_string(skip + page);
      return HttpReply{200, answer.dump(), "application/x-amz-json-1.0"};
    }
    if (target == "GraniteServiceVersion20100801.DescribeAlarms") {
      Json metric = Json::array();
      for (const auto& a : alarms[region])
        if (a.state == body.value("StateValue", a.state))
          metric.push_back({{"AlarmName", a.name}, {"StateValue", a.state}, {"StateReason", a.reason},
                            {"StateUpdatedTimestamp", a.updated_ms / 1000.0}});
      return HttpReply{200, Json{{"MetricAlarms", metric}, {"CompositeAlarms", Json::array()}}.dump(),
                       "application/x-amz-json-1.0"};
    }
    return std::nullopt;
  }

  std::optional<HttpReply> serve_ec2(const std::string& region, const std::map<std::string, std::string>& form) {
    const auto field = [&](const std::string& k) { auto it = form.find(k); return it == form.end() ? std::string() : it->second; };
    if (field("Version") != "2016-11-15") return AwsPeer::xml_error(400, "InvalidAction", "wrong version");
    const std::string action = field("Action");
    const std::string only = field("InstanceId.1");
    std::vector<const Instance*> list;
    for (const auto& i : instances[region])
      if (only.empty() || i.id == only) list.push_back(&i);
    const std::string head = "<" + action + "Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>"
                             "59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>";
    if (action == "DescribeInstances") {
      const std::size_t skip = field("NextToken").empty() ? 0 : std::stoul(field("NextToken"));
      std::string xml = head + "<reservationSet>";
      for (std::size_t n = skip; n < list.size() && n < skip + ec2_page; ++n) {
        const Instance& i = *list[n];
        xml += "<item><reservationId>r-" + i.id + "</reservationId><ownerId>123456789012</ownerId><instancesSet><item>"
               "<instanceId>" + i.id + "</instanceId><instanceState><code>16</code><name>" + i.state +
               "</name></instanceState>";
        if (!i.reason_code.empty() || !i.reason_message.empty())
          xml += "<stateReason><code>" + xml_escape(i.reason_code) + "</code><message>" + xml_escape(i.reason_message) +
                 "</message></stateReason>";
        if (!i.name.empty())
          xml += "<tagSet><item><key>Name</key><value>" + xml_escape(i.name) + "</value></item></tagSet>";
        xml += "</item></instancesSet></item>";
      }
      xml += "</reservationSet>";
      if (skip + ec2_page < list.size()) xml += "<nextToken>" + std::to_string(skip + ec2_page) + "</nextToken>";
      return HttpReply{200, xml + "</DescribeInstancesResponse>", "text/xml;charset=UTF-8"};
    }
    if (action == "DescribeInstanceStatus") {
      std::string xml = head + "<instanceStatusSet>";
      for (const Instance* i : list) {
        if (!i->has_status) continue;
        xml += "<item><instanceId>" + i->id + "</instanceId><availabilityZone>" + region + "a</availabilityZone>"
               "<instanceState><code>16</code><name>" + i->state + "</name></instanceState><systemStatus><status>" +
               i->system_status + "</status><details><item><name>reachability</name><status>passed</status></item>"
               "</details></systemStatus><instanceStatus><status>" + i->instance_status +
               "</status></instanceStatus></item>";
      }
      return HttpReply{200, xml + "</instanceStatusSet></DescribeInstanceStatusResponse>", "text/xml;charset=UTF-8"};
    }
    return std::nullopt;
  }

  std::optional<HttpReply> serve_rds(const std::string& region, const std::map<std::string, std::string>& form) {
    const auto field = [&](const std::string& k) { auto it = form.find(k); return it == form.end() ? std::string() : it->second; };
    if (field("Action") != "DescribeDBInstances" || field("Version") != "2014-10-31") return std::nullopt;
    const auto& list = databases[region];
    const std::size_t skip = field("Marker").empty() ? 0 : std::stoul(field("Marker"));
    std::string xml = "<DescribeDBInstancesResponse xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\">"
                      "<DescribeDBInstancesResult><DBInstances>";
    for (std::size_t n = skip; n < list.size() && n < skip + rds_page; ++n)
      xml += "<DBInstance><DBInstanceIdentifier>" + xml_escape(list[n].id) + "</DBInstanceIdentifier><Engine>" +
             list[n].engine + "</Engine><DBInstanceStatus>" + list[n].status + "</DBInstanceStatus></DBInstance>";
    xml += "</DBInstances>";
    if (skip + rds_page < list.size()) xml += "<Marker>" + std::to_string(skip + rds_page) + "</Marker>";
    xml += "</DescribeDBInstancesResult><ResponseMetadata><RequestId>9f1e</RequestId></ResponseMetadata>"
           "</DescribeDBInstancesResponse>";
    return HttpReply{200, xml, "text/xml"};
  }

  std::optional<HttpReply> serve_lambda(const std::string& region, const HttpExchange& x) {
    const std::string path = x.target.substr(0, x.target.find('?'));
    // The SDKs write the path with and without its last "/" (botocore's model has it).
    if (x.method != "GET" || (path != "/2015-03-31/functions/" && path != "/2015-03-31/functions")) return std::nullopt;
    const auto query = x.target.find('?') == std::string::npos ? std::map<std::string, std::string>{}
                                                               : form_fields(x.target.substr(x.target.find('?') + 1));
    const std::size_t skip = query.contains("Marker") ? std::stoul(query.at("Marker")) : 0;
    const auto& list = functions[region];
    Json out = Json::array();
    for (std::size_t n = skip; n < list.size() && n < skip + lambda_page; ++n) {
      Json f{{"FunctionName", list[n].name},
             {"FunctionArn", "arn:aws:lambda:" + region + ":123456789012:function:" + list[n].name},
             {"Runtime", list[n].runtime}};
      if (!list[n].log_group.empty()) f["LoggingConfig"] = {{"LogFormat", "Text"}, {"LogGroup", list[n].log_group}};
      out.push_back(std::move(f));
    }
    Json answer{{"Functions", out}};
    answer["NextMarker"] = skip + lambda_page < list.size() ? Json(std::to_string(skip + lambda_page)) : Json();
    return HttpReply{200, answer.dump(), "application/json"};
  }

  std::optional<HttpReply> serve_ecr(const std::string& region, const std::string& target, const HttpExchange& x) {
    const Json body = Json::parse(x.body);
    const std::string prefix = "AmazonEC2ContainerRegistry_V20150921.";
    const auto reply = [](const Json& answer) { return HttpReply{200, answer.dump(), "application/x-amz-json-1.1"}; };
    auto& repositories = ecr[region];
    if (target == prefix + "DescribeRepositories") {
      Json list = Json::array();
      for (const auto& [name, _] : repositories)
        list.push_back({{"repositoryName", name},
                        {"registryId", "123456789012"},
                        {"repositoryArn", "arn:aws:ecr:" + region + ":123456789012:repository/" + name},
                        {"repositoryUri", "123456789012.dkr.ecr." + region + ".amazonaws.com/" + name}});
      return reply({{"repositories", list}});
    }
    if (target != prefix + "DescribeImages") return std::nullopt;
    const std::string name = body.value("repositoryName", "");
    auto repo = repositories.find(name);
    if (repo == repositories.end())
      return json_error(400, "RepositoryNotFoundException",
                        "The repository with name '" + name + "' does not exist in the registry with id '123456789012'");
    const auto detail = [&](const EcrImage& i) {
      Json d{{"registryId", "123456789012"},   {"repositoryName", name}, {"imageDigest", i.digest},
             {"imageSizeInBytes", i.size},     {"imagePushedAt", i.pushed_at_s},
             {"imageManifestMediaType", "application/vnd.oci.image.manifest.v1+json"}};
      if (!i.tags.empty()) d["imageTags"] = i.tags;
      return d;
    };
    Json details = Json::array();
    if (body.contains("imageIds")) {
      for (const auto& id : body["imageIds"]) {
        const std::string tag = id.value("imageTag", "");
        bool found = false;
        for (const auto& i : repo->second)
          if (std::find(i.tags.begin(), i.tags.end(), tag) != i.tags.end()) {
            details.push_back(detail(i));
            found = true;
          }
        if (!found)
          return json_error(400, "ImageNotFoundException",
                            "The image with imageId {imageTag:'" + tag + "'} does not exist within the repository");
      }
      return reply({{"imageDetails", details}});
    }
    const bool tagged_only = body.contains("filter") && body["filter"].value("tagStatus", "") == "TAGGED";
    const std::size_t skip = body.contains("nextToken") ? std::stoul(body["nextToken"].get<std::string>()) : 0;
    const std::size_t most = std::min<std::size_t>(ecr_page, body.value("maxResults", 100));
    std::vector<const EcrImage*> kept;
    for (const auto& i : repo->second)
      if (!tagged_only || !i.tags.empty()) kept.push_back(&i);
    for (std::size_t n = skip; n < kept.size() && n < skip + most; ++n) details.push_back(detail(*kept[n]));
    Json answer{{"imageDetails", details}};
    if (skip + most < kept.size()) answer["nextToken"] = std::to_string(skip + most);
    return reply(answer);
  }

  std::optional<HttpReply> serve_ecs(const std::string& region, const std::string& target, const HttpExchange& x) {
    const Json body = Json::parse(x.body);
    const std::string prefix = "AmazonEC2ContainerServiceV20141113.";
    const std::string arn = "arn:aws:ecs:" + region + ":123456789012:";
    auto& services = ecs[region];
    if (target == prefix + "ListClusters") {
      std::vector<std::string> clusters;
      for (const auto& s : services)
        if (std::find(clusters.begin(), clusters.end(), s.cluster) == clusters.end()) clusters.push_back(s.cluster);
      Json list = Json::array();
      for (const auto& c : clusters) list.push_back(arn + "cluster/" + c);
      return HttpReply{200, Json{{"clusterArns", list}}.dump(), "application/x-amz-json-1.1"};
    }
    if (target == prefix + "ListServices") {
      Json list = Json::array();
      for (const auto& s : services)
        if (s.cluster == body.value("cluster", "")) list.push_back(arn + "service/" + s.cluster + "/" + s.name);
      return HttpReply{200, Json{{"serviceArns", list}}.dump(), "application/x-amz-json-1.1"};
    }
    if (target == prefix + "ListTasks") {
      Json list = Json::array();
      for (const auto& s : services)
        if (s.cluster == body.value("cluster", "") && s.name == body.value("serviceName", ""))
          for (const auto& t : s.stopped) list.push_back(t.arn);
      return HttpReply{200, Json{{"taskArns", list}}.dump(), "application/x-amz-json-1.1"};
    }
    if (target == prefix + "DescribeTasks") {
      Json tasks = Json::array();
      for (const auto& wanted : body.value("tasks", Json::array()))
        for (const auto& s : services)
          for (const auto& t : s.stopped)
            if (t.arn == wanted) {
              Json task{{"taskArn", t.arn}, {"lastStatus", "STOPPED"}, {"desiredStatus", "STOPPED"},
                        {"stoppedAt", t.stopped_at_s}, {"stoppedReason", t.reason}, {"containers", t.containers}};
              if (!t.stop_code.empty()) task["stopCode"] = t.stop_code;
              tasks.push_back(std::move(task));
            }
      return HttpReply{200, Json{{"tasks", tasks}, {"failures", Json::array()}}.dump(), "application/x-amz-json-1.1"};
    }
    if (auto answer = serve_ecs_deployments(prefix, target, body, services)) return answer;
    return std::nullopt;
  }

  static Json deployment_brief(const EcsDeployment& d) {
    Json o{{"serviceDeploymentArn", d.arn}, {"status", d.status},        {"createdAt", d.created_s},
           {"startedAt", d.started_s},      {"targetServiceRevisionArn", d.target}};
    if (!d.reason.empty()) o["statusReason"] = d.reason;
    if (d.finished_s) o["finishedAt"] = *d.finished_s;
    return o;
  }

  std::optional<HttpReply> serve_ecs_deployments(const std::string& prefix, const std::string& target, const Json& body,
                                                 std::vector<EcsService>& services) {
    const auto reply = [](Json answer) { return HttpReply{200, answer.dump(), "application/x-amz-json-1.1"}; };
    if (target == prefix + "DescribeServices") {
      Json list = Json::array();
      for (const auto& wanted : body.value("services", Json::array()))
        for (const auto& s : services)
          if (s.cluster == body.value("cluster", "") && s.name == wanted) {
            Json o{{"serviceName", s.name}};
            if (!s.current_deployment.empty()) o["currentServiceDeployment"] = s.current_deployment;
            list.push_back(std::move(o));
          }
      return reply(Json{{"services", list}, {"failures", Json::array()}});
    }
    if (target == prefix + "DescribeServiceDeployments") {
      Json list = Json::array();
      for (const auto& wanted : body.value("serviceDeploymentArns", Json::array()))
        for (const auto& s : services)
          for (const auto& d : s.deployments)
            if (d.arn == wanted) {
              Json o = deployment_brief(d);
              o.erase("targetServiceRevisionArn");
              o["targetServiceRevision"] = {{"arn", d.target}};
              o["sourceServiceRevisions"] = d.source.empty() ? Json::array() : Json::array({{{"arn", d.source}}});
              list.push_back(std::move(o));
            }
      return reply(Json{{"serviceDeployments", list}, {"failures", Json::array()}});
    }
    if (target == prefix + "ListServiceDeployments") {
      const Json& after = body["createdAt"]["after"];
      std::vector<const EcsDeployment*> found;
      for (const auto& s : services)
        if (s.cluster == body.value("cluster", "") && s.name == body.value("service", ""))
          for (const auto& d : s.deployments)
            if (!after.is_number() || d.created_s > after.get<double>()) found.push_back(&d);
      // Newest first, as ECS lists them.
      std::stable_sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->created_s > b->created_s; });
      const std::size_t skip = body.contains("nextToken") ? std::stoul(body["nextToken"].get<std::string>()) : 0;
      Json list = Json::array();
      for (std::size_t i = skip; i < found.size() && i < skip + ecs_deployments_page; ++i)
        list.push_back(deployment_brief(*found[i]));
      Json answer{{"serviceDeployments", list}};
      if (skip + ecs_deployments_page < found.size()) answer["nextToken"] = std::to_string(skip + ecs_deployments_page);
      return reply(answer);
    }
    if (target == prefix + "DescribeServiceRevisions") {
      Json list = Json::array(), failures = Json::array();
      const Json& wanted = body.value("serviceRevisionArns", Json::array());
      if (wanted.size() > 20) return json_error(400, "InvalidParameterException", "At most 20 service revisions.");
      for (const auto& arn : wanted) {
        if (auto it = ecs_revisions.find(arn.get<std::string>()); it != ecs_revisions.end()) list.push_back(it->second);
        else failures.push_back({{"arn", arn}, {"reason", "MISSING"}});
      }
      return reply(Json{{"serviceRevisions", list}, {"failures", failures}});
    }
    return std::nullopt;
  }

};

}  // namespace talvick::test
