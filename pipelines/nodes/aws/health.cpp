/*
 * Checks EC2, RDS, Lambda or ECS for trouble and turns it into alert items, for a polling trigger
 * and for a single step run. The EC2 and RDS checks return the present state of resources, which
 * the trigger compares with the health it stored last time; the Lambda and ECS checks return new
 * events and use a LogPos to pass over those already seen. HealthPoll::poll calls check, which
 * loads the memory from the host, runs one check and saves the memory only if that succeeded, so a
 * failed poll leaves the old position in place. aws_health_run stores nothing and starts from a
 * one-hour window.
 */
#include "pipelines/nodes/aws/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/diag.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/aws/listings.h"
#include "pipelines/nodes/aws/options.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::aws {

namespace {

using core::Json;
using engine::ApiError;
using registry::StepFailed;
using registry::StepOutput;

// The ECS JSON protocol names the operation in a target header; the callers append the action,
// such as "ListTasks", to this prefix.
constexpr std::string_view kEcsTarget = "AmazonEC2ContainerServiceV20141113.";
// Limits how many instances, databases, functions or listed ECS services one check handles, and
// with it the number of requests for Lambda and ECS, which ask per function or service.
constexpr std::size_t kMostFindings = 50;
constexpr std::size_t kMostHealthItems = 20;

// Gives nullopt when the value at the path isn't a string. An empty string does come back as a
// value, so callers that care test for it separately.
std::optional<std::string> text_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json& m = json_at(v, path);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

// Only a real JSON boolean counts; a text such as "true" gives the fallback.
bool flag(const Json& settings, std::string_view key, bool fallback) {
  const Json& v = json_at(settings, {key});
  return v.is_boolean() ? v.get<bool>() : fallback;
}

// An absent code stays distinct from 0: a container that never started has no exit code, and that
// must not read as a clean exit.
std::optional<std::int64_t> exit_code(const Json& container) {
  const Json& v = json_at(container, {"exitCode"});
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// A non-empty reason is enough, even with exit code 0 or no code, because a container that
// couldn't start may have nothing but a reason.
bool exited_badly(const Json& container) {
  auto code = exit_code(container);
  if (code && *code != 0) return true;
  auto reason = text_at(container, {"reason"});
  return reason && !reason->empty();
}

registry::StepOutcome failed(registry::StepError e) { return StepFailed{std::move(e)}; }

std::string console(std::string_view region, std::string_view path) {
  return region_console_link(region, path);
}

}  // namespace

// Nullopt means "no filter": a missing, empty or "*" resource makes the checks cover whatever the
// region lists.
std::optional<std::string> resource_setting(const Json& settings) {
  auto r = text_at(settings, {"resource"});
  if (!r || r->empty() || *r == "*") return std::nullopt;
  return r;
}

// ---------------------------------------------------------------------------------------------
// EC2 and RDS

std::expected<std::vector<HealthFinding>, ApiError> ec2_health_check(const AwsCallPath& path, std::string_view region,
                                                                     const Json& settings) {
  // With skipOwn set, a stop that the account's own user asked for counts as healthy. It is off by
  // default, so such a stop is reported.
  const bool skip_own = flag(settings, "skipOwn", false);
  auto resource = resource_setting(settings);
  if (resource && !is_aws_identifier(*resource)) resource.reset();
  auto instances = ec2_describe_instances(path, region, resource);
  if (!instances) return std::unexpected(std::move(instances.error()));
  // Without this flag DescribeInstanceStatus returns running instances only, and the others would
  // have no row in the table below.
  engine::Pairs pairs = {{"IncludeAllInstances", "true"}};
  if (resource) pairs.emplace_back("InstanceId.1", *resource);
  auto status = aws_query_request(path, "ec2", region, "DescribeInstanceStatus", "2016-11-15", pairs);
  if (!status) return std::unexpected(std::move(status.error()));
  // The table holds pointers into the status reply, so that reply must stay alive and unchanged
  // until the loop over the instances is done.
  std::map<std::string, const Json*> table;
  for (const Json* s : one_or_many(json_at(*status, {"instanceStatusSet", "item"})))
    if (auto id = text_at(*s, {"instanceId"})) table[*id] = s;

  std::vector<HealthFinding> out;
  for (std::size_t i = 0; i < instances->size() && i < kMostFindings; ++i) {
    const Json& inst = (*instances)[i];
    auto id = text_at(inst, {"instanceId"});
    if (!id) continue;
    const std::string state = text_at(inst, {"instanceState", "name"}).value_or("unknown");
    // EC2 goes on listing a terminated instance for a while. That matters when the instance was
    // chosen by id, but in a region-wide check it would report routine clean-up.
    if (!resource && state == "terminated") continue;
    const std::string reason = text_at(inst, {"stateReason", "message"}).value_or("");
    // Either sign is enough: the wording of the message or the state reason's code.
    const bool own = reason.find("User initiated") != std::string::npos ||
                     text_at(inst, {"stateReason", "code"}) == "Client.UserInitiatedShutdown";
    HealthFinding f;
    f.resource_id = *id;
    f.resource_name = ec2_instance_name(inst).value_or(*id);
    // The state is judged before the status checks, since those say nothing useful about an
    // instance that is stopping or gone. A user's stop gives status "stopped" with healthy false,
    // or true when skipOwn is set.
    if (state == "shutting-down" || state == "stopping" || state == "stopped" || state == "terminated") {
      f.status = state;
      f.detail = reason;
      f.healthy = own && skip_own;
    } else {
      // An instance without a status row isn't taken as impaired; it falls through to the last
      // branch and counts as healthy under its state name.
      auto entry = table.find(*id);
      const Json* s = entry == table.end() ? nullptr : entry->second;
      // The system check comes first, so when both checks are impaired the finding names AWS's
      // side as the cause.
      if (s && text_at(*s, {"systemStatus", "status"}) == "impaired") {
        // The new finding is built in full before it replaces f, which is why f.resource_name can
        // still be read inside it.
        f = {*id, f.resource_name, "impaired", "AWS's system status check failed", false};
      } else if (s && text_at(*s, {"instanceStatus", "status"}) == "impaired") {
        f = {*id, f.resource_name, "impaired", "the instance status check failed", false};
      } else {
        f.status = state;
        f.healthy = true;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Judges a database by its status text alone. A status outside the set below, such as "available",
// is healthy, and a chosen database that isn't in the listing gives an empty result, not an error.
std::expected<std::vector<HealthFinding>, ApiError> rds_health_check(const AwsCallPath& path, std::string_view region,
                                                                     const Json& settings) {
  // Statuses that are unhealthy whatever the settings say. "stopped" and "stopping" are left out
  // because they depend on skipOwn.
  static const std::set<std::string_view> kAlways = {
      "failed", "storage-full", "restore-error", "incompatible-network", "incompatible-restore",
      "incompatible-parameters", "incompatible-option-group", "insufficient-capacity",
      "inaccessible-encryption-credentials", "inaccessible-encryption-credentials-recoverable"};
  const bool skip_own = flag(settings, "skipOwn", false);
  const auto resource = resource_setting(settings);
  auto databases = rds_describe_db_instances(path, region);
  if (!databases) return std::unexpected(std::move(databases.error()));
  std::vector<HealthFinding> out;
  for (const auto& db : *databases) {
    // The filter runs before the limit, so a chosen database is found even if it comes after the
    // fiftieth in the listing.
    if (resource && db.identifier != *resource) continue;
    if (out.size() == kMostFindings) break;
    const bool unhealthy = kAlways.contains(db.status) || (!skip_own && (db.status == "stopped" || db.status == "stopping"));
    out.push_back({db.identifier, db.identifier, db.status, "", !unhealthy});
  }
  return out;
}

// Builds the item shared by the trigger and the step run. A healthy finding is worded as a
// recovery ("instance web is running again", state "resolved"); an unhealthy one adds the detail
// if there is one ("instance web is stopped: ..."). A service other than "ec2" is treated as RDS,
// so callers pass just those two.
Json health_finding_item(std::string_view region, std::string_view service, const HealthFinding& f,
                         std::int64_t time_ms) {
  const std::string title = fmt::format("{} {}", service == "ec2" ? "instance" : "database", f.resource_name);
  std::string summary = f.healthy            ? fmt::format("{} is {} again", title, f.status)
                        : !f.detail.empty() ? fmt::format("{} is {}: {}", title, f.status, f.detail)
                                            : fmt::format("{} is {}", title, f.status);
  const std::string link =
      service == "ec2" ? console(region, fmt::format("ec2/home?region={}#InstanceDetails:instanceId={}", region, f.resource_id))
                       : console(region, fmt::format("rds/home?region={}#database:id={}", region, f.resource_id));
  return Json{{"cloud", "aws"},
              {"where", region},
              {"resource", f.resource_name},
              {"resourceId", f.resource_id},
              {"name", fmt::format("{} {}", title, f.healthy ? "recovered" : "is unhealthy")},
              {"state", f.healthy ? "resolved" : "firing"},
              {"severity", f.healthy ? "info" : "error"},
              {"kind", "status"},
              {"status", f.status},
              {"startedAt", core::format_utc_ms(time_ms)},
              {"summary", summary},
              {"link", link}};
}

// ---------------------------------------------------------------------------------------------
// Lambda

std::string lambda_failure_pattern() {
  // In a CloudWatch Logs filter pattern a leading ? makes terms alternatives, and quotes keep a
  // phrase together. The result, ?"Task timed out" ?"Runtime exited" and so on, matches an event
  // with at least one phrase; without the ? an event would need them all.
  std::string out;
  for (std::string_view phrase : {"Task timed out", "Runtime exited", "Runtime.ExitError", "Process exited before completing",
                                  "Status: timeout", "Status: error", "Runtime.ImportModuleError", "Runtime.OutOfMemory"}) {
    if (!out.empty()) out += ' ';
    out += fmt::format("?\"{}\"", phrase);
  }
  return out;
}

// Reads each function's log group for failure phrases and makes at most one item per function: the
// first new event supplies the text and link, and count says how many new ones there were. It
// updates memory as it goes, so after an error the caller must drop that memory and not save it.
std::expected<std::vector<Json>, ApiError> lambda_health_check(const AwsCallPath& path, std::string_view region,
                                                               const Json& settings, cloud_logs::LogPos& memory,
                                                               std::int64_t now) {
  const auto resource = resource_setting(settings);
  auto functions = lambda_list_functions(path, region);
  if (!functions) return std::unexpected(std::move(functions.error()));
  std::vector<LambdaFunction> kept;
  for (auto& f : *functions)
    if ((!resource || f.name == *resource) && kept.size() < kMostFindings) kept.push_back(std::move(f));
  // Starts five minutes before the last check's time, because log events can arrive late. The
  // overlap brings back events already handled, which memory.seen filters out.
  const std::int64_t start = memory.hw - 300'000;
  const std::string pattern = lambda_failure_pattern();
  std::vector<Json> items;
  for (const auto& f : kept) {
    auto scan = read_log_events(path, region, f.log_group, pattern, start);
    if (!scan) {
      // One log group that can't be read, for instance because the function has never run and has
      // no group yet, must not stop the check of the others. Other errors end the whole check.
      if (scan.error().status == 400 || scan.error().status == 404) continue;
      return std::unexpected(std::move(scan.error()));
    }
    std::size_t count = 0;
    // Points into scan->events, so it is valid only within this pass of the loop.
    const Json* first = nullptr;
    for (const auto& e : scan->events) {
      const auto known_time = cloud_logs::member_time_ms(e, "timestamp");
      const std::int64_t time = known_time.value_or(now);
      const Json& event_id = json_at(e, {"eventId"});
      // An event without an id is known by function name and time, so two such events of one
      // function in the same millisecond count as one.
      const std::string key = event_id.is_string() ? event_id.get<std::string>() : fmt::format("{}:{}", f.name, time);
      // The event is remembered before its age is tested, so one from before memory.since is noted
      // without being reported. For a key already present, insert_or_assign refreshes the time and
      // returns false.
      if (!memory.seen.insert_or_assign(key, time).second) continue;
      if (time < memory.since) continue;
      if (count++ == 0) first = &e;
    }
    if (!first) continue;
    const std::string message(core::trim_white_space(text_at(*first, {"message"}).value_or("")));
    // The time is read again without the fallback to now, so an event that has none gets an empty
    // startedAt and not an invented one.
    const auto first_time = cloud_logs::member_time_ms(*first, "timestamp");
    items.push_back(Json{
        {"cloud", "aws"},
        {"where", region},
        {"resource", f.name},
        {"resourceId", f.name},
        {"name", fmt::format("function {} failed", f.name)},
        {"state", "firing"},
        {"severity", "error"},
        {"kind", "invocation"},
        {"status", core::to_lower(line_severity(message))},
        {"count", count},
        {"startedAt", first_time ? core::format_utc_ms(*first_time) : std::string()},
        {"summary", core::truncate_chars(message, 2000)},
        {"link", log_group_console_link(region, f.log_group) + "/log-events/" +
                     console_escape(text_at(*first, {"logStreamName"}).value_or(""))}});
  }
  // Moves forward only after the last function was read; the early return above leaves it
  // unchanged.
  memory.hw = now;
  // Forgets events older than 11'100'000 ms, which is 3 hours and 5 minutes. The next read starts
  // 5 minutes before this now, so a forgotten event lies 3 hours outside it and can't be reported
  // again.
  std::erase_if(memory.seen, [&](const auto& e) { return e.second < now - 11'100'000; });
  return items;
}

// ---------------------------------------------------------------------------------------------
// ECS

std::optional<std::string> container_exit_text(const Json& container) {
  // A container that ended cleanly gives no text, so the caller can collect the results without
  // testing the exit again.
  if (!exited_badly(container)) return std::nullopt;
  const std::string name = text_at(container, {"name"}).value_or("container");
  const auto code = exit_code(container);
  const std::string reason = text_at(container, {"reason"}).value_or("");
  if (code && !reason.empty()) return fmt::format("{} exited with {}: {}", name, *code, reason);
  if (code) return fmt::format("{} exited with {}", name, *code);
  // Reached only without an exit code, and then exited_badly has made sure that the reason isn't
  // empty.
  return fmt::format("{}: {}", name, reason);
}

// Lists the stopped tasks of each service, describes the ones not seen before and decides from the
// stop code, the reason and the containers whether a stop was a failure. Task ARNs are remembered
// in memory.seen, and memory.since hides stops from before the watch began.
std::expected<std::vector<Json>, ApiError> ecs_health_check(const AwsCallPath& path, std::string_view region,
                                                            const Json& settings, cloud_logs::LogPos& memory,
                                                            std::int64_t now) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (auto chosen = resource_setting(settings)) {
    // A choice is stored as "cluster/service" and split at the first slash. Without a slash both
    // parts stay empty, and the name check below gets to refuse them.
    const auto slash = chosen->find('/');
    const std::string cluster = slash == std::string::npos ? "" : chosen->substr(0, slash);
    const std::string service = slash == std::string::npos ? "" : chosen->substr(slash + 1);
    if (!is_aws_name(cluster) || !is_aws_name(service))
      return std::unexpected(ApiError::plain("Choose the ECS service again."));
    pairs.emplace_back(cluster, service);
  } else {
    auto services = list_ecs_services(path, region);
    if (!services) return std::unexpected(std::move(services.error()));
    for (const auto& o : *services) {
      const auto slash = o.id.find('/');
      if (slash == std::string::npos) continue;
      pairs.emplace_back(o.id.substr(0, slash), o.id.substr(slash + 1));
      if (pairs.size() == kMostFindings) break;
    }
  }
  std::vector<Json> items;
  for (const auto& [cluster, service] : pairs) {
    auto listed = aws_json_request(path, "ecs", region, std::string(kEcsTarget) + "ListTasks", "1.1",
                                   Json{{"cluster", cluster}, {"serviceName", service}, {"desiredStatus", "STOPPED"},
                                        {"maxResults", 100}});
    if (!listed) return std::unexpected(std::move(listed.error()));
    // These views point into the reply in listed, which therefore has to outlive the DescribeTasks
    // request built from them. One DescribeTasks call takes up to 100 tasks, which matches the
    // maxResults of the listing.
    std::vector<std::string_view> fresh;
    const Json& arns = json_at(*listed, {"taskArns"});
    if (arns.is_array())
      for (const auto& a : arns)
        if (a.is_string() && !memory.seen.contains(a.get_ref<const std::string&>()))
          fresh.push_back(a.get_ref<const std::string&>());
    if (fresh.empty()) continue;
    auto described = aws_json_request(path, "ecs", region, std::string(kEcsTarget) + "DescribeTasks", "1.1",
                                      Json{{"cluster", cluster}, {"tasks", registry::text_list_value(fresh)}});
    if (!described) return std::unexpected(std::move(described.error()));
    const Json& tasks = json_at(*described, {"tasks"});
    if (!tasks.is_array()) continue;
    for (const auto& task : tasks) {
      auto arn = text_at(task, {"taskArn"});
      if (!arn) continue;
      // Remembered whether or not it is reported, so a harmless stop is judged once and not
      // described again on later polls. The stored time is that of this check, not of the stop.
      if (!memory.seen.insert_or_assign(*arn, now).second) continue;
      // The stop time may come as text or as a number. If it is missing or can't be parsed, now is
      // used, which keeps the task from being dropped as too old.
      std::int64_t stopped = now;
      const Json& at = json_at(task, {"stoppedAt"});
      if (at.is_string())
        stopped = core::parse_timestamp_ms(at.get<std::string>()).value_or(now);
      else if (at.is_number())
        stopped = cloud_logs::number_time_ms(at.get<double>());
      if (stopped < memory.since) continue;
      const std::string code = text_at(task, {"stopCode"}).value_or("");
      const auto reason_text = text_at(task, {"stoppedReason"});
      const std::string reason = core::to_lower(reason_text.value_or(""));
      const Json& containers = json_at(task, {"containers"});
      bool container_flag = false;
      std::vector<std::string> exits;
      if (containers.is_array())
        for (const auto& c : containers) {
          container_flag = container_flag || exited_badly(c);
          if (auto t = container_exit_text(c)) exits.push_back(std::move(*t));
        }
      const bool health = reason.find("health check") != std::string::npos;
      bool reported = false;
      // A user's stop is not a failure, while a failed start or the exit of an essential container
      // is one. The scheduler also stops tasks when it scales in or deploys, so those need a bad
      // container exit or a failed health check. For other codes, or none, "oom" in the reason
      // counts too.
      if (code == "UserInitiated")
        reported = false;
      else if (code == "TaskFailedToStart" || code == "EssentialContainerExited")
        reported = true;
      else if (code == "ServiceSchedulerInitiated")
        reported = container_flag || health;
      else
        reported = container_flag || health || reason.find("oom") != std::string::npos;
      if (!reported) continue;
      // Container exits follow in brackets, for example "Essential container in task exited (web
      // exited with 1; proxy exited with 137)".
      std::string summary = reason_text.value_or("Stopped");
      if (!exits.empty()) {
        std::string joined;
        for (const auto& e : exits) joined += (joined.empty() ? "" : "; ") + e;
        summary = fmt::format("{} ({})", summary, joined);
      }
      // The console link wants the bare task id, the part after the last slash:
      // "...:task/prod/abc" gives "abc".
      const auto slash = arn->rfind('/');
      const std::string task_id = slash == std::string::npos ? *arn : arn->substr(slash + 1);
      const Json& stop_code = json_at(task, {"stopCode"});
      items.push_back(Json{
          {"cloud", "aws"},
          {"where", region},
          {"resource", service},
          {"resourceId", cluster + "/" + service},
          {"name", fmt::format("ECS service {}: a task stopped", service)},
          {"state", "firing"},
          {"severity", "error"},
          {"kind", "task"},
          {"status", stop_code.is_string() ? stop_code.get<std::string>() : std::string("STOPPED")},
          {"startedAt", core::format_utc_ms(stopped)},
          {"summary", core::truncate_chars(summary, 2000)},
          {"link", console(region, fmt::format("ecs/v2/clusters/{}/services/{}/tasks/{}?region={}", cluster, service,
                                               task_id, region))}});
    }
  }
  return items;
}

// The hour in the text has to match the window that aws_health_run sets up for Lambda and ECS.
registry::StepError nothing_failed_error() {
  return registry::not_retryable("Nothing crashed or failed here in the last hour.");
}

// ---------------------------------------------------------------------------------------------
// The trigger

HealthPoll::HealthPoll(Json settings, const std::string& trigger_key, std::optional<std::string> account,
                       std::shared_ptr<engine::PipelineHost> host)
    : settings_(std::move(settings)),
      memory_key_(fmt::format("aws-health/{}/{}", trigger_key, account.value_or(""))),
      account_(std::move(account)),
      host_(std::move(host)) {}

engine::TriggerItems HealthPoll::poll(std::uint64_t at_ms) {
  if (!account_) return core::fail(core::ErrorKind::Other, "No AWS account is connected to this trigger.");
  // Capped before the cast, since a value above the signed maximum would turn negative and upset
  // the time comparisons.
  const std::int64_t now = static_cast<std::int64_t>(
      std::min<std::uint64_t>(at_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto items = check(now);
  if (!items) core::diag("pipelines: ", fmt::format("AWS health check failed: {}", items.error().message));
  return items;
}

// One poll: ask the hold, read the settings, load the memory, run the check for the service, then
// save. The returns before the save leave the stored memory as it was, including the events a
// failed check had already marked as seen.
core::Result<std::vector<Json>> HealthPoll::check(std::int64_t now) {
  if (auto held = hold_.holds(now)) return core::fail(core::ErrorKind::Other, *held);
  // Region and request errors go through hold_, which records the failure and supplies the
  // message; the test above then answers later polls without a request while it holds.
  const auto give_up = [&](const ApiError& e) { return core::fail(core::ErrorKind::Other, hold_.fail(now, e, "AWS")); };
  auto region = read_region_setting(settings_);
  if (!region) return give_up(region.error());
  const bool recovered = flag(settings_, "recovered", true);
  const std::string service = text_at(settings_, {"service"}).value_or("");
  std::optional<cloud_logs::HealthPos> memory;
  if (auto stored = host_->read_cursor(memory_key_)) memory = cloud_logs::read_health_pos(*stored);
  // Without a stored memory this poll sets the starting point: since and hw become now, earlier
  // events are noted but not reported, and the result is empty.
  const bool first = !memory;
  cloud_logs::HealthPos pos;
  if (memory)
    pos = std::move(*memory);
  else
    pos.logs.hw = pos.logs.since = now;
  AwsCallPath path{*host_, *account_};
  std::vector<Json> items;
  if (service == "lambda" || service == "ecs") {
    auto found = service == "lambda" ? lambda_health_check(path, *region, settings_, pos.logs, now)
                                     : ecs_health_check(path, *region, settings_, pos.logs, now);
    if (!found) return give_up(found.error());
    items = std::move(*found);
  } else if (service == "ec2" || service == "rds") {
    auto found = service == "ec2" ? ec2_health_check(path, *region, settings_) : rds_health_check(path, *region, settings_);
    if (!found) return give_up(found.error());
    if (!first)
      for (const auto& f : *found) {
        auto was = pos.healthy.find(f.resource_id);
        // A resource not known before is reported if unhealthy, a healthy one when it turns
        // unhealthy, and an unhealthy one when it recovers and "recovered" is on. One that stays
        // unhealthy gives nothing new, so going from "stopping" to "stopped" makes one item, not
        // two.
        const bool report = was == pos.healthy.end() ? !f.healthy
                            : was->second            ? !f.healthy
                                                     : f.healthy && recovered;
        if (report) items.push_back(health_finding_item(*region, service, f, now));
      }
    // Rebuilt from this check, so a resource that has disappeared is forgotten. If it returns
    // unhealthy, it is reported as if new.
    pos.healthy.clear();
    for (const auto& f : *found) pos.healthy[f.resource_id] = f.healthy;
  } else {
    return core::fail(core::ErrorKind::Other, fmt::format("Talvick doesn't know the service “{}”.", service));
  }
  // Saved on the first poll as well; otherwise each later poll would count as the first and report
  // nothing.
  host_->save_trigger_position(memory_key_, cloud_logs::write_health_pos(pos));
  if (first) return std::vector<Json>{};
  if (items.size() > kMostHealthItems) items.resize(kMostHealthItems);
  return items;
}

registry::StepOutcome aws_health_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  // An input that isn't null is already the item to work with, so it is passed on unchanged,
  // before the account or the settings are looked at.
  if (!input.is_null()) return StepOutput{input, std::nullopt};
  if (!context.account) return failed(registry::not_retryable("Connect this step to an AWS account."));
  auto region = read_region_setting(settings);
  if (!region) return failed(registry::not_retryable(std::move(region.error().message)));
  const Json& service_value = json_at(settings, {"service"});
  const std::string service = service_value.is_string() ? service_value.get<std::string>() : std::string();
  AwsCallPath path{engine::pipeline_host(context), *context.account};
  if (service == "lambda" || service == "ecs") {
    cloud_logs::LogPos fresh;
    // The Lambda check goes back 300'000 ms from hw, so 55 minutes here makes it read from 60
    // minutes ago, the same moment as since. ECS uses since alone. The empty seen list makes
    // events inside that hour count as new.
    fresh.hw = context.now_ms - 3'300'000;
    fresh.since = context.now_ms - 3'600'000;
    auto found = service == "lambda" ? lambda_health_check(path, *region, settings, fresh, context.now_ms)
                                     : ecs_health_check(path, *region, settings, fresh, context.now_ms);
    if (!found) return failed(engine::step_error_from_api(std::move(found.error())));
    if (found->empty()) return failed(nothing_failed_error());
    return StepOutput{std::move(found->front()), std::nullopt};
  }
  if (service == "ec2" || service == "rds") {
    auto found = service == "ec2" ? ec2_health_check(path, *region, settings) : rds_health_check(path, *region, settings);
    if (!found) return failed(engine::step_error_from_api(std::move(found.error())));
    if (found->empty()) return failed(registry::not_retryable("Nothing to watch here: is the resource still there?"));
    // Prefers the first unhealthy resource, and falls back to the first one listed, so the step
    // gives an item even when nothing is wrong. The list isn't empty at this point.
    auto bad = std::find_if(found->begin(), found->end(), [](const HealthFinding& f) { return !f.healthy; });
    return StepOutput{health_finding_item(*region, service, bad == found->end() ? found->front() : *bad, context.now_ms),
                      std::nullopt};
  }
  return failed(registry::not_retryable("Choose a service in this step's settings."));
}

// Collects the problems as texts to show and makes no request, so a resource that no longer exists
// isn't noticed here.
std::vector<std::string> aws_health_settings_check(const Json& settings) {
  auto problems = cloud_logs::empty_setting_problems_cloud(
      settings, {{"region", "a region"}, {"service", "a service"}, {"resource", "a resource"}});
  const std::string region = text_at(settings, {"region"}).value_or("");
  if (!region.empty() && !is_aws_region(region)) problems.push_back("“" + region + "” isn't an AWS region");
  const std::string service = text_at(settings, {"service"}).value_or("");
  // A blank service has been reported as missing above, so it is left out here to avoid a second
  // message about the same field.
  if (!core::trim_white_space(service).empty() && service != "ec2" && service != "rds" && service != "lambda" &&
      service != "ecs")
    problems.push_back(fmt::format("Talvick doesn't know the service “{}”", service));
  return problems;
}

}  // namespace talvick::pipelines::nodes::aws
