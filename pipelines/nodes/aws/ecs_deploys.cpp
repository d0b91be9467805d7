/*
 * Watches one ECS service and reports the revision it runs, plus deployments that failed or were
 * rolled back. ecs_check_deployments is the way in: with no stored revision it runs first_look,
 * which finds what runs now; otherwise regular_check lists deployments created since a stored
 * moment. Both turn revision ARNs into Rev values through describe_service_revisions, which fills
 * a cache that cached_rev reads. The current revision, the start of the window and the cache
 * travel between checks in the caller's scratch JSON. That is written back only when a check
 * succeeds, so a failed one is repeated from the same point.
 */
#include "pipelines/nodes/aws/ecs_deploys.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/local_time.h"
#include "pipelines/nodes/aws/catalog.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::aws {

namespace {

using core::Json;
using deploys::DeployOutcome;
using deploys::Rev;
using engine::ApiError;

// The operation name is appended directly, so the final dot matters: DescribeServices becomes
// AmazonEC2ContainerServiceV20141113.DescribeServices.
constexpr std::string_view kEcsTarget = "AmazonEC2ContainerServiceV20141113.";
// Caps the paging of one check. At 100 deployments a page, a check reads at most 300.
constexpr std::size_t kMostListingRequests = 3;
constexpr std::size_t kRevisionsPerRequest = 20;
constexpr double kWindowSeconds = 600;
constexpr const char* kNoHistory =
    "ECS has no deployment history for this service yet. It keeps deployments made since 25 October 2024, for 90 "
    "days; a service deployed by CodeDeploy or an outside tool may have none.";

std::string text_at(const Json& object, std::string_view key) { return registry::text_setting(object, key); }
const Json& member_at(const Json& object, std::string_view key) { return deploys::answer_member(object, key); }

// Statuses that can still change. A rollback under way counts too, because its outcome,
// ROLLBACK_SUCCESSFUL or ROLLBACK_FAILED, is still to be reported.
bool in_progress(std::string_view status) {
  return status == "PENDING" || status == "IN_PROGRESS" || status == "STOP_REQUESTED" ||
         status == "ROLLBACK_REQUESTED" || status == "ROLLBACK_IN_PROGRESS";
}

// A deployment without a readable creation time gets 0 and so sorts as the oldest.
std::int64_t creation_key(const Json& deployment) {
  return json_time_ms(member_at(deployment, "createdAt")).value_or(0);
}

// Shortens an ARN to its last part: "task-definition/checkout:42" gives "checkout:42". Text
// without a slash comes back whole.
std::string after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

EcsTarget target_of(const Json& settings) {
  EcsTarget t;
  t.region = text_at(settings, "region");
  auto [cluster, service] = deploys::split_resource(text_at(settings, "resource"));
  t.cluster = std::move(cluster);
  t.service = std::move(service);
  return t;
}

// JSON has no infinity or NaN, so such a value is stored as null. regular_check then finds no
// number and falls back to the ten-minute window.
Json since_json(double since) { return std::isfinite(since) ? Json(since) : Json(); }

std::expected<Json, ApiError> ecs_call(const AwsCallPath& path, const EcsTarget& target, std::string_view operation,
                                       Json body) {
  return aws_json_request(path, "ecs", target.region, std::string(kEcsTarget) + std::string(operation), "1.1",
                          std::move(body));
}

// Replaces the three keys this code owns and leaves others in the scratch alone. Anything that
// isn't an object is replaced first, so the keys have somewhere to go.
void write_scratch(Json& scratch, const Rev& current, double since, Json cache) {
  if (!scratch.is_object()) scratch = Json::object();
  scratch["current"] = deploys::rev_to_json(current);
  scratch["since"] = since_json(since);
  scratch["revs"] = std::move(cache);
}

struct Checked {
  Rev current;
  double since = 0;
  std::vector<deploys::FailedDeploy> failures;
};

// Finds what runs now in three steps: the service names its current deployment, the deployment
// names its revisions, and the chosen revision is described. It returns no failures, so problems
// from before the watch began don't start a run. A service without deployment history ends in the
// kNoHistory message.
std::expected<Checked, ApiError> first_look(const AwsCallPath& path, const EcsTarget& target, double now_s,
                                            Json& cache) {
  auto services = ecs_call(path, target, "DescribeServices",
                           Json{{"cluster", target.cluster}, {"services", Json::array({target.service})}});
  if (!services) return std::unexpected(std::move(services.error()));
  const Json& list = member_at(*services, "services");
  if (!list.is_array() || list.empty()) {
    return std::unexpected(ApiError::plain(
        fmt::format("ECS has no service {} in cluster {} ({}).", target.service, target.cluster, target.region), 404));
  }
  const std::string deployment_arn = text_at(list.front(), "currentServiceDeployment");
  if (deployment_arn.empty()) return std::unexpected(ApiError::plain(kNoHistory, 404));
  auto described = ecs_call(path, target, "DescribeServiceDeployments",
                            Json{{"serviceDeploymentArns", Json::array({deployment_arn})}});
  if (!described) return std::unexpected(std::move(described.error()));
  const Json& deployments = member_at(*described, "serviceDeployments");
  if (!deployments.is_array() || deployments.empty()) return std::unexpected(ApiError::plain(kNoHistory, 404));
  const Json& deployment = deployments.front();
  const Json& status = member_at(deployment, "status");
  // This answer nests the ARN in an object, while the listing in regular_check has it as a plain
  // targetServiceRevisionArn, so the two can't share a reader.
  const std::string target_arn = text_at(member_at(deployment, "targetServiceRevision"), "arn");
  std::string source_arn;
  if (const Json& sources = member_at(deployment, "sourceServiceRevisions"); sources.is_array() && !sources.empty())
    source_arn = text_at(sources.front(), "arn");
  // While a deployment hasn't succeeded, what runs is still the revision it started from.
  const bool succeeded = status.is_string() && status.get_ref<const std::string&>() == "SUCCESSFUL";
  // A service's very first deployment has no source revision, so its target is used even while it
  // is still going on.
  const std::string chosen = !source_arn.empty() && !succeeded ? source_arn : target_arn;
  if (chosen.empty()) return std::unexpected(ApiError::plain(kNoHistory, 404));
  if (auto read = describe_service_revisions(path, target, {chosen}, cache); !read)
    return std::unexpected(std::move(read.error()));
  auto current = cached_rev(cache, chosen);
  if (!current) return std::unexpected(ApiError::plain(kNoHistory, 404));
  double since = now_s - kWindowSeconds;
  // Opens the window one second before a deployment that is still going on, so the next check
  // lists it and sees how it ends. With the time at 10,000 s and a deployment created at 9,000 s,
  // the window starts at 8,999 instead of 9,400.
  if (status.is_string() && in_progress(status.get_ref<const std::string&>()))
    if (auto created = json_time_ms(member_at(deployment, "createdAt")))
      since = static_cast<double>(*created) / 1000.0 - 1;
  return Checked{std::move(*current), since, {}};
}

// Lists the deployments in the window, moves the current revision to the latest success, and
// collects the problems. The revision is unchanged when no deployment in the window has succeeded.
std::expected<Checked, ApiError> regular_check(const AwsCallPath& path, const EcsTarget& target, double now_s,
                                               const Json& scratch, Rev current, Json& cache) {
  const Json& stored_since = member_at(scratch, "since");
  const double old_since = stored_since.is_number() ? stored_since.get<double>() : now_s - kWindowSeconds;
  std::vector<Json> deployments;
  std::string token;
  for (std::size_t request = 0; request < kMostListingRequests; ++request) {
    Json body{{"cluster", target.cluster},
              {"service", target.service},
              {"createdAt", {{"after", since_json(old_since)}}},
              {"maxResults", 100}};
    if (request > 0) body["nextToken"] = token;
    auto page = ecs_call(path, target, "ListServiceDeployments", std::move(body));
    if (!page) return std::unexpected(std::move(page.error()));
    if (const Json& listed = member_at(*page, "serviceDeployments"); listed.is_array())
      for (const auto& d : listed) deployments.push_back(d);
    token = text_at(*page, "nextToken");
    if (token.empty()) break;
  }
  // Sorting must come before the next lines, which take the last entry as the newest. It also
  // decides ties: of two successes that finished at the same moment, the one created later wins.
  sort_by_creation(deployments);
  std::optional<std::int64_t> newest;
  if (!deployments.empty()) newest = creation_key(deployments.back());
  const Json* latest_success = nullptr;
  for (const auto& d : deployments)
    if (deployment_succeeded(d) && (!latest_success || deployment_finished_ms(d) >= deployment_finished_ms(*latest_success)))
      latest_success = &d;
  // The revisions of the problems and of the latest success are gathered first, so one pass of
  // describe_service_revisions fetches what the rest of the check reads from the cache.
  const auto problems = problem_deployments(deployments, newest);
  std::vector<std::string> arns;
  for (const auto& [d, outcome] : problems) arns.push_back(text_at(d, "targetServiceRevisionArn"));
  if (latest_success) arns.push_back(text_at(*latest_success, "targetServiceRevisionArn"));
  if (auto read = describe_service_revisions(path, target, arns, cache); !read)
    return std::unexpected(std::move(read.error()));
  if (latest_success) {
    const std::string arn = text_at(*latest_success, "targetServiceRevisionArn");
    if (arn != current.id)
      if (auto rev = cached_rev(cache, arn)) {
        // The cached time is when the revision was created. The deployment's start replaces it,
        // since an old revision can be deployed again much later.
        if (auto started = json_time_ms(member_at(*latest_success, "startedAt")))
          rev->started_at = core::format_utc_ms(*started);
        current = std::move(*rev);
      }
  }
  auto failures = deploy_problem_events(problems, cache);
  // The window follows the moment ten minutes ago, never moves back, and stays open before the
  // oldest deployment still going on.
  double since = now_s - kWindowSeconds;
  // The listing filters by creation time, so a deployment that fell out of the window before
  // finishing would never be seen to finish. With the time at 10,000 s, the old start at 8,900 and
  // one deployment in progress since 9,000, the start goes from 9,400 down to 8,999, and the old
  // start doesn't change it.
  for (const auto& d : deployments)
    if (in_progress(text_at(d, "status"))) since = std::min(since, static_cast<double>(creation_key(d)) / 1000.0 - 1);
  since = std::max(since, old_since);
  // Trimming comes last because the steps above still read revisions from the cache.
  trim_revision_cache(cache, current.id);
  return Checked{std::move(current), since, std::move(failures)};
}

}  // namespace

// A success without a target revision doesn't count, as there would be nothing to describe or
// report.
bool deployment_succeeded(const Json& deployment) {
  return text_at(deployment, "status") == "SUCCESSFUL" && !text_at(deployment, "targetServiceRevisionArn").empty();
}

// Falls back to the creation time, so a success without a finish time can still be compared with
// the others.
std::int64_t deployment_finished_ms(const Json& deployment) {
  if (auto finished = json_time_ms(member_at(deployment, "finishedAt"))) return *finished;
  return creation_key(deployment);
}

void sort_by_creation(std::vector<Json>& deployments) {
  std::stable_sort(deployments.begin(), deployments.end(),
                   [](const Json& a, const Json& b) { return creation_key(a) < creation_key(b); });
}

// Picks the deployments to report as problems. Rollbacks always count, but a stopped one counts
// only if none was created after it: if A was created at 100 and stopped, and B at 200, then A was
// overtaken and is left out. A caller that passes no newest time gets no stopped ones.
std::vector<std::pair<Json, DeployOutcome>> problem_deployments(const std::vector<Json>& deployments,
                                                                std::optional<std::int64_t> newest_ms) {
  std::vector<std::pair<Json, DeployOutcome>> out;
  for (const auto& d : deployments) {
    const Json& status = member_at(d, "status");
    if (!status.is_string()) continue;
    const std::string& s = status.get_ref<const std::string&>();
    std::optional<DeployOutcome> outcome;
    if (s == "ROLLBACK_SUCCESSFUL") outcome = DeployOutcome::RolledBack;
    else if (s == "ROLLBACK_FAILED") outcome = DeployOutcome::Failed;
    else if (s == "STOPPED" && newest_ms && creation_key(d) == *newest_ms) outcome = DeployOutcome::Failed;
    if (outcome && !text_at(d, "targetServiceRevisionArn").empty()) out.emplace_back(d, *outcome);
  }
  return out;
}

// An empty digest is kept as no value, so an unknown digest can't be mistaken for a known one.
std::vector<deploys::Ctr> revision_containers(const Json& revision) {
  std::vector<deploys::Ctr> out;
  const Json& images = member_at(revision, "containerImages");
  if (!images.is_array()) return out;
  for (const auto& c : images) {
    deploys::Ctr ctr{text_at(c, "containerName"), text_at(c, "image"), std::nullopt};
    if (std::string digest = text_at(c, "imageDigest"); !digest.empty()) ctr.digest = std::move(digest);
    out.push_back(std::move(ctr));
  }
  return out;
}

// Fetches the revisions that aren't cached yet and adds them to the cache. With all of them cached
// it makes no request. A failed request ends it, though revisions from earlier requests stay in
// the cache it was given.
std::expected<void, ApiError> describe_service_revisions(const AwsCallPath& path, const EcsTarget& target,
                                                         const std::vector<std::string>& arns, Json& cache) {
  if (!cache.is_object()) cache = Json::object();
  std::vector<std::string> wanted;
  for (const auto& arn : arns)
    if (!cache.contains(arn)) wanted.push_back(arn);
  const std::string link = region_console_link(
      target.region,
      fmt::format("ecs/v2/clusters/{}/services/{}/deployments?region={}", target.cluster, target.service, target.region));
  // Splits the ARNs into requests of at most 20: 45 of them go out as 20, 20 and 5.
  for (std::size_t at = 0; at < wanted.size(); at += kRevisionsPerRequest) {
    Json chunk = Json::array();
    for (std::size_t i = at; i < std::min(wanted.size(), at + kRevisionsPerRequest); ++i) chunk.push_back(wanted[i]);
    auto answer = ecs_call(path, target, "DescribeServiceRevisions", Json{{"serviceRevisionArns", std::move(chunk)}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& revisions = member_at(*answer, "serviceRevisions");
    if (!revisions.is_array()) continue;
    for (const auto& r : revisions) {
      const Json& arn = member_at(r, "serviceRevisionArn");
      if (!arn.is_string()) continue;
      Rev rev;
      rev.id = arn.get<std::string>();
      // The name is the task definition with its number, such as "checkout:42", or the last part
      // of the revision's ARN when there is none.
      rev.name = after_last_slash(text_at(r, "taskDefinition"));
      if (rev.name.empty()) rev.name = after_last_slash(rev.id);
      rev.containers = revision_containers(r);
      rev.link = link;
      if (auto created = json_time_ms(member_at(r, "createdAt"))) rev.started_at = core::format_utc_ms(*created);
      rev.traffic = 100;
      cache[rev.id] = deploys::rev_to_json(rev);
    }
  }
  return {};
}

// Gives no value when the ARN isn't cached or its entry can't be read back, so callers must handle
// a revision that is absent even after a fetch.
std::optional<Rev> cached_rev(const Json& cache, const std::string& arn) {
  if (!cache.is_object()) return std::nullopt;
  auto it = cache.find(arn);
  if (it == cache.end()) return std::nullopt;
  auto rev = deploys::rev_from_json(*it);
  if (!rev) return std::nullopt;
  return std::move(*rev);
}

// Needs the revisions in the cache already, so describe_service_revisions has to run first. A
// problem without its own ARN or a cached revision is skipped, because the event carries both.
std::vector<deploys::FailedDeploy> deploy_problem_events(const std::vector<std::pair<Json, DeployOutcome>>& problems,
                                                         const Json& cache) {
  std::vector<deploys::FailedDeploy> out;
  for (const auto& [d, outcome] : problems) {
    const Json& id = member_at(d, "serviceDeploymentArn");
    if (!id.is_string()) continue;
    auto rev = cached_rev(cache, text_at(d, "targetServiceRevisionArn"));
    if (!rev) continue;
    out.push_back({id.get<std::string>(), text_at(d, "statusReason"), std::move(*rev), outcome});
  }
  return out;
}

// Removes the entries with the earliest start until the cache is back at its limit: three over the
// limit removes three. Start times are compared as text, and entries without one go first. The
// current revision is never among the candidates.
void trim_revision_cache(Json& cache, const std::string& current_id) {
  if (!cache.is_object() || cache.size() <= kMostCachedRevisions) return;
  std::vector<std::pair<std::string, std::string>> order;  // (startedAt, ARN)
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (it.key() != current_id) order.emplace_back(text_at(it.value(), "startedAt"), it.key());
  std::stable_sort(order.begin(), order.end());
  const std::size_t extra = cache.size() - kMostCachedRevisions;
  for (std::size_t i = 0; i < std::min(extra, order.size()); ++i) cache.erase(order[i].second);
}

std::expected<deploys::SettledFetch, ApiError> ecs_check_deployments(engine::PipelineHost& host,
                                                                     const std::string& account_id,
                                                                     const Json& settings, std::uint64_t now_ms,
                                                                     Json& scratch) {
  const EcsTarget target = target_of(settings);
  // Settings that don't have the shape of a region or name are refused before a request is made.
  if (!is_aws_region(target.region) || !is_aws_name(target.cluster) || !is_aws_name(target.service))
    return std::unexpected(ApiError::plain("Choose the region and service again.", 400));
  const AwsCallPath path{host, account_id};
  // Works on a copy of the cache, so an error part of the way through leaves the stored one as it
  // was.
  Json cache = member_at(scratch, "revs").is_object() ? member_at(scratch, "revs") : Json::object();
  const double now_s = static_cast<double>(now_ms) / 1000.0;
  std::optional<Rev> current;
  if (const Json& stored = member_at(scratch, "current"); stored.is_object())
    if (auto read = deploys::rev_from_json(stored)) current = std::move(*read);
  auto checked = current ? regular_check(path, target, now_s, scratch, std::move(*current), cache)
                         : first_look(path, target, now_s, cache);
  if (!checked) return std::unexpected(std::move(checked.error()));
  write_scratch(scratch, checked->current, checked->since, std::move(cache));
  Rev serving = checked->current;
  // The current revision is reported as taking all the traffic, whatever its stored copy says.
  serving.traffic = 100;
  return deploys::RevisionFetch{{std::move(serving)}, std::move(checked->failures)};
}

// Contains both settings, so choosing another region or service gives another key.
std::string ecs_watch_key(const Json& settings) {
  return text_at(settings, "region") + "/" + text_at(settings, "resource");
}

std::string ecs_target_name(const Json& settings) { return target_of(settings).service; }

// With cluster "shop" in eu-central-1 this gives "cluster shop, eu-central-1". If either is
// missing, the other stands alone.
std::string ecs_place(const Json& settings) {
  const EcsTarget t = target_of(settings);
  if (t.cluster.empty()) return t.region;
  return t.region.empty() ? "cluster " + t.cluster : fmt::format("cluster {}, {}", t.cluster, t.region);
}

// One object for the whole run, made on first use. Callers keep its address, so it must stay
// static.
const deploys::DeploySource& ecs_deploy_source() {
  static const deploys::DeploySource source{
      "ecs", "Amazon ECS", "aws",
      [](engine::PipelineHost& host, const std::string& account, const Json& settings, std::uint64_t now_ms,
         Json& scratch) {
        return deploys::fetch_result(ecs_check_deployments(host, account, settings, now_ms, scratch));
      },
      ecs_watch_key, ecs_target_name, ecs_place};
  return source;
}

// Same setting as the other AWS steps use, but its lists come from the "ecs" source, which must be
// set after the shared builder has made x-choices.
Json ecs_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string_view>& after) {
  Json setting = aws_choice_property(title, what, after);
  setting["x-choices"]["source"] = "ecs";
  return setting;
}

std::vector<std::string> ecs_deployed_settings_check(const Json& settings) {
  return cloud_logs::empty_setting_problems_cloud(settings, {{"region", "a region"}, {"resource", "a service"}});
}

}  // namespace talvick::pipelines::nodes::aws
