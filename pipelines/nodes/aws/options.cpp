/*
 * Fills the AWS choice lists of the settings form by asking the account's own AWS services. Each
 * load function first requires an account, then picks a list by request.what, and takes earlier
 * choices such as the region from request.parent. Listings go out through the host's account call,
 * and their JSON is checked member by member before names become options. A failed listing is
 * reported as a message, except for regions, which fall back to a built-in list. The source
 * functions wrap the loaders in callbacks that share ownership of the host.
 */
#include "pipelines/nodes/aws/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "pipelines/nodes/aws/listings.h"

namespace talvick::pipelines::nodes::aws {

namespace {

using core::Json;

// Stands in for the account's own list when that yields no usable name. The order here doesn't
// matter, since aws_region_options sorts whichever list it ends up with.
constexpr std::string_view kKnownRegions[] = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "af-south-1",     "ap-east-1",
    "ap-east-2",      "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
    "ap-southeast-4", "ap-southeast-5", "ap-southeast-7", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
    "ca-central-1",   "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-west-1",      "eu-west-2",
    "eu-west-3",      "eu-south-1",     "eu-south-2",     "eu-north-1",     "il-central-1",   "me-south-1",
    "me-central-1",   "mx-central-1",   "sa-east-1",
};
static_assert(std::size(kKnownRegions) == 33);

// With 50 names a page this caps the list at 500 log groups and the form's wait at ten requests.
constexpr int kLogGroupPages = 10;

}  // namespace

// An answer of an unexpected shape isn't an error here: it comes back as a null value, so callers
// have to test for an object before they look inside.
std::expected<Json, engine::ApiError> aws_query_request(const AwsCallPath& path, std::string_view service,
                                                        std::string_view region, std::string_view action,
                                                        std::string_view version, const engine::Pairs& pairs) {
  engine::ApiRequest request;
  request.path = fmt::format("https://{}.{}.amazonaws.com/", service, region);
  request.method = "POST";
  engine::Pairs form = {{"Action", std::string(action)}, {"Version", std::string(version)}};
  // The caller's pairs follow Action and Version in their given order; a pair with one of those
  // two names would be sent as a second field, not replace the first.
  form.insert(form.end(), pairs.begin(), pairs.end());
  request.body = engine::FormBody{std::move(form)};
  auto answer = path.host.account_call(path.account_id, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // For DescribeRegions this looks for "DescribeRegionsResponse".
  const std::string member = std::string(action) + "Response";
  if (answer->body.is_object() && answer->body.contains(member)) return answer->body[member];
  return Json();
}

// Can't fail from the caller's point of view: a refused call, an odd answer and an empty list all
// lead to the built-in regions, so the form has something to offer.
std::vector<registry::CloudOption> aws_region_options(const AwsCallPath& path) {
  std::vector<std::string> names;
  // No region has been chosen at this point, so a fixed one is asked. The error is dropped on
  // purpose, as the fallback below covers it.
  if (auto answer = aws_query_request(path, "ec2", "us-east-1", "DescribeRegions", "2016-11-15")) {
    // Points into answer, which lives only as long as this if statement; take copies the names out
    // before it ends.
    const Json* items = nullptr;
    if (answer->is_object() && answer->contains("regionInfo") && (*answer)["regionInfo"].is_object() &&
        (*answer)["regionInfo"].contains("item"))
      items = &(*answer)["regionInfo"]["item"];
    // Names that is_aws_region rejects are left out, because the loaders below run the same test
    // on the chosen region and would refuse them.
    const auto take = [&](const Json& item) {
      if (item.is_object() && item.contains("regionName") && item["regionName"].is_string() &&
          is_aws_region(item["regionName"].get<std::string>()))
        names.push_back(item["regionName"].get<std::string>());
    };
    if (items && items->is_array())
      for (const auto& item : *items) take(item);
    else if (items)
      take(*items);  // the XML of a one-item list reads as the item itself
  }
  // Tests the collected names and not the call's result, so an answer with nothing but unusable
  // items falls back too.
  if (names.empty()) names.assign(std::begin(kKnownRegions), std::end(kKnownRegions));
  std::sort(names.begin(), names.end());
  std::vector<registry::CloudOption> out;
  for (auto& n : names) out.push_back({n, n, std::nullopt});
  return out;
}

// Names keep the order in which the service returns them. An error on a later page discards the
// pages already read, so a caller gets either a list or an error, not a part of one.
std::expected<std::vector<registry::CloudOption>, engine::ApiError> aws_log_group_options(const AwsCallPath& path,
                                                                                         std::string_view region) {
  std::vector<registry::CloudOption> out;
  std::optional<std::string> token;
  for (int page = 0; page < kLogGroupPages; ++page) {
    Json body{{"limit", 50}};
    if (token) body["nextToken"] = *token;
    auto answer = aws_json_request(path, "logs", region, "Logs_20140328.DescribeLogGroups", "1.1", std::move(body));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Entries without a text name are skipped; a page without the array adds nothing but can still
    // carry a token.
    if (answer->is_object() && answer->contains("logGroups") && (*answer)["logGroups"].is_array())
      for (const auto& g : (*answer)["logGroups"])
        if (g.is_object() && g.contains("logGroupName") && g["logGroupName"].is_string()) {
          const std::string name = g["logGroupName"].get<std::string>();
          out.push_back({name, name, std::nullopt});
        }
    std::optional<std::string> next;
    if (answer->is_object() && answer->contains("nextToken") && (*answer)["nextToken"].is_string() &&
        !(*answer)["nextToken"].get<std::string>().empty())
      next = (*answer)["nextToken"].get<std::string>();
    // Besides a missing or empty token, a repeated one ends the loop: it would fetch the same page
    // again and list its groups twice. On the first page token is still empty, so a real next
    // token can't equal it.
    if (!next || next == token) break;
    token = std::move(next);
  }
  return out;
}

// "regions" and "services" need nothing beyond the account, "logGroups" needs a region, and
// "resources" needs a region and a service.
core::Result<std::vector<registry::CloudOption>> load_aws_options(engine::PipelineHost& host,
                                                                  const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to an AWS account first.");
  AwsCallPath path{host, *request.account_id};
  if (request.what == "regions") return aws_region_options(path);
  if (request.what == "logGroups") {
    // The region becomes part of the endpoint's host name, so it has to be well formed before a
    // request is built. Missing and malformed values get the same prompt.
    auto region = request.parent.find("region");
    if (region == request.parent.end() || !is_aws_region(region->second))
      return core::fail(core::ErrorKind::Other, "Choose a region first.");
    auto groups = aws_log_group_options(path, region->second);
    if (!groups) return core::fail(core::ErrorKind::Other, groups.error().message);
    // The dereferenced list is a named object's content, so without the move it would be copied
    // into the result.
    return std::move(*groups);
  }
  // A fixed list that needs no request. Its short codes are the values compared under "resources"
  // below, so a new service needs an entry here and a branch there.
  if (request.what == "services")
    return std::vector<registry::CloudOption>{{"ec2", "EC2 instances", std::nullopt},
                                              {"ecs", "ECS services", std::nullopt},
                                              {"lambda", "Lambda functions", std::nullopt},
                                              {"rds", "RDS databases", std::nullopt}};
  if (request.what == "resources") {
    auto region = request.parent.find("region");
    if (region == request.parent.end() || !is_aws_region(region->second))
      return core::fail(core::ErrorKind::Other, "Choose a region first.");
    auto service = request.parent.find("service");
    // A missing service turns into empty text, matches no branch and ends at the same prompt as an
    // unknown code. The region was tested first, so with both missing the user is asked for the
    // region.
    const std::string chosen = service == request.parent.end() ? std::string() : service->second;
    // Serves the listings that already return options. The lambda and rds branches can't use it,
    // as their results go through a separate conversion first.
    const auto listed = [](auto result) -> core::Result<std::vector<registry::CloudOption>> {
      if (!result) return core::fail(core::ErrorKind::Other, result.error().message);
      return std::move(*result);
    };
    if (chosen == "ec2") return listed(ec2_instance_options(path, region->second));
    if (chosen == "ecs") return listed(list_ecs_services(path, region->second));
    if (chosen == "lambda") {
      auto functions = lambda_list_functions(path, region->second);
      if (!functions) return core::fail(core::ErrorKind::Other, functions.error().message);
      return lambda_function_options(*functions);
    }
    if (chosen == "rds") {
      auto databases = rds_describe_db_instances(path, region->second);
      if (!databases) return core::fail(core::ErrorKind::Other, databases.error().message);
      return rds_instance_options(*databases);
    }
    return core::fail(core::ErrorKind::Other, "Choose a service first.");
  }
  return core::fail(core::ErrorKind::Other, fmt::format("AWS has no {} to choose.", request.what));
}

// The callback holds its own shared_ptr, so the host lives at least as long as the source. The
// pointer is dereferenced without a test and must not be null.
registry::OptionSource aws_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"aws", [host](const registry::OptionListRequest& request) { return load_aws_options(*host, request); }};
}

// Here "resources" means ECS services straight away, so a region is enough and no service choice
// is read.
core::Result<std::vector<registry::CloudOption>> load_ecs_options(engine::PipelineHost& host,
                                                                  const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to an AWS account first.");
  AwsCallPath path{host, *request.account_id};
  if (request.what == "regions") return aws_region_options(path);
  // Tested ahead of the region, so an unknown list name is reported as such even when no region is
  // chosen.
  if (request.what != "resources")
    return core::fail(core::ErrorKind::Other, fmt::format("ECS has no {} to choose.", request.what));
  auto region = request.parent.find("region");
  if (region == request.parent.end() || !is_aws_region(region->second))
    return core::fail(core::ErrorKind::Other, "Choose a region first.");
  auto services = list_ecs_services(path, region->second);
  if (!services) return core::fail(core::ErrorKind::Other, services.error().message);
  return std::move(*services);
}

// Shares the host in the same way as aws_option_source, but under its own key, which keeps the two
// meanings of "resources" apart.
registry::OptionSource ecs_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"ecs", [host](const registry::OptionListRequest& request) { return load_ecs_options(*host, request); }};
}

namespace {

// At 1000 entries a page, up to 3000 repositories are read.
constexpr int kRepositoryPages = 3;

// 1 to 256 bytes of "/"-separated parts of a-z, 0-9, ".", "_" and "-", none empty.
bool is_ecr_repository_name(std::string_view name) {
  // The empty test has to come first, because front and back are undefined on an empty view.
  // "team/app" passes, while "/app", "app/" and "team//app" fail here.
  if (name.empty() || name.size() > 256 || name.front() == '/' || name.back() == '/' ||
      name.find("//") != std::string_view::npos)
    return false;
  // The slash can be allowed at this point since its placement has already been checked.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/';
  });
}

}  // namespace

// Collects the pages into one list and sorts it at the end; a failure on a later page returns its
// message and drops what was read.
core::Result<std::vector<registry::CloudOption>> load_ecr_options(engine::PipelineHost& host,
                                                                  const registry::OptionListRequest& request) {
  if (!request.account_id) return core::fail(core::ErrorKind::Other, "Connect this step to an AWS account first.");
  AwsCallPath path{host, *request.account_id};
  if (request.what == "regions") return aws_region_options(path);
  if (request.what != "repositories")
    return core::fail(core::ErrorKind::Other, fmt::format("ECR has no {} to choose.", request.what));
  auto region = request.parent.find("region");
  if (region == request.parent.end() || !is_aws_region(region->second))
    return core::fail(core::ErrorKind::Other, "Choose the region first.");
  std::vector<registry::CloudOption> out;
  std::optional<std::string> token;
  for (int page = 0; page < kRepositoryPages; ++page) {
    Json body{{"maxResults", 1000}};
    if (token) body["nextToken"] = *token;
    auto answer = aws_json_request(path, "api.ecr", region->second,
                                   "AmazonEC2ContainerRegistry_V20150921.DescribeRepositories", "1.1", std::move(body));
    if (!answer) return core::fail(core::ErrorKind::Other, answer.error().message);
    // Repositories whose name doesn't pass is_ecr_repository_name are left out without a message.
    if (answer->is_object() && answer->contains("repositories") && (*answer)["repositories"].is_array())
      for (const auto& r : (*answer)["repositories"])
        if (r.is_object() && r.contains("repositoryName") && r["repositoryName"].is_string() &&
            is_ecr_repository_name(r["repositoryName"].get<std::string>())) {
          const std::string name = r["repositoryName"].get<std::string>();
          out.push_back({name, name, std::nullopt});
        }
    // Cleared before the answer is read: otherwise a last page without a token would leave the old
    // one in place and the same page would be requested again.
    token.reset();
    if (answer->is_object() && answer->contains("nextToken") && (*answer)["nextToken"].is_string())
      token = (*answer)["nextToken"].get<std::string>();
    if (!token) break;
  }
  // Sorted after the last page, so the order holds across pages. The comparison is by byte, which
  // puts "app-2" before "app/x" and digits before letters.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

registry::OptionSource ecr_option_source(std::shared_ptr<engine::PipelineHost> host) {
  return {"ecr", [host](const registry::OptionListRequest& request) { return load_ecr_options(*host, request); }};
}

}  // namespace talvick::pipelines::nodes::aws
