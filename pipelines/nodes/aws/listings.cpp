/*
 * Turns AWS list calls into flat vectors for the health checks and option lists. Each listing
 * sends a request, digs through the answer with json_at, text_at and one_or_many, skips entries of
 * the wrong shape, and for EC2, RDS and Lambda follows the continuation token up to a fixed number
 * of pages. A failed request ends the whole listing with its ApiError, so pages already read are
 * dropped rather than returned as a partial list. The option builders at the end map these results
 * to CloudOption; only the EC2 and ECS ones make calls themselves.
 */
#include "pipelines/nodes/aws/listings.h"

#include <fmt/format.h>

#include <algorithm>

#include "pipelines/nodes/aws/options.h"

namespace talvick::pipelines::nodes::aws {

namespace {

using core::Json;
using engine::ApiError;

constexpr std::string_view kEc2Version = "2016-11-15";
// Ends in a dot because the operation name, such as ListClusters, is appended to form the request
// target.
constexpr std::string_view kEcsTarget = "AmazonEC2ContainerServiceV20141113.";

// Changes A to Z only ('A' is 65, plus 32 gives 'a', 97), so bytes of UTF-8 characters stay intact
// and the order doesn't depend on the locale.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

// A missing member and one that isn't a string both give nullopt; numbers are not converted to
// text.
std::optional<std::string> text_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json& v = json_at(value, path);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Lets the paging loops treat an empty continuation token like an absent one and stop.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

bool is_log_group_name(std::string_view g) {
  return !g.empty() && g.size() <= 512 && std::all_of(g.begin(), g.end(), [](char c) {
    // The test below 0x80 keeps isalnum from accepting high bytes under some locales; the cast is
    // needed because isalnum is undefined for negative values.
    return (static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c))) ||
           std::string_view("_-/.#").find(c) != std::string_view::npos;
  });
}

// "service/prod/web" gives "web" and text without a slash comes back whole. A trailing slash gives
// an empty string, which the callers' is_aws_name check rejects.
std::string after_last_slash(const std::string& arn) {
  const auto at = arn.rfind('/');
  return at == std::string::npos ? arn : arn.substr(at + 1);
}

}  // namespace

// The result refers into value, or to a shared static null, so value must outlive it. An
// intermediate step that isn't an object ends the walk the same way as a missing key.
const Json& json_at(const Json& value, std::initializer_list<std::string_view> path) {
  static const Json none;
  const Json* v = &value;
  for (auto key : path) {
    if (!v->is_object()) return none;
    auto it = v->find(key);
    if (it == v->end()) return none;
    v = &*it;
  }
  return *v;
}

// The pointers refer into value and are valid only while it lives unchanged. List elements are
// passed on whatever their type, which is why callers test is_object before using them.
std::vector<const Json*> one_or_many(const Json& value) {
  std::vector<const Json*> out;
  if (value.is_object()) out.push_back(&value);
  if (value.is_array())
    for (const auto& v : value) out.push_back(&v);
  return out;
}

bool is_aws_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c))) ||
           std::string_view("-./:_").find(c) != std::string_view::npos;
  });
}

std::expected<std::vector<Json>, ApiError> ec2_describe_instances(const AwsCallPath& path, std::string_view region,
                                                                  const std::optional<std::string>& instance_id) {
  std::vector<Json> out;
  std::optional<std::string> token;
  for (int request = 0; request < 3; ++request) {
    engine::Pairs pairs;
    // EC2 doesn't accept MaxResults together with instance ids, so a lookup by id goes out without
    // a page size.
    if (instance_id)
      pairs.emplace_back("InstanceId.1", *instance_id);
    else
      pairs.emplace_back("MaxResults", "1000");
    if (token) pairs.emplace_back("NextToken", *token);
    auto answer = aws_query_request(path, "ec2", region, "DescribeInstances", kEc2Version, pairs);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // EC2 groups instances by reservation; the two loops flatten that. Two reservations holding 1
    // and 3 instances add 4 entries.
    for (const Json* reservation : one_or_many(json_at(*answer, {"reservationSet", "item"})))
      if (reservation->is_object())
        for (const Json* instance : one_or_many(json_at(*reservation, {"instancesSet", "item"})))
          out.push_back(*instance);
    token = non_empty(text_at(*answer, {"nextToken"}));
    if (!token) break;
  }
  return out;
}

// The first tag with the key "Name" decides: if its value is empty the result is nullopt and later
// tags are not looked at.
std::optional<std::string> ec2_instance_name(const Json& instance) {
  for (const Json* tag : one_or_many(json_at(instance, {"tagSet", "item"}))) {
    if (!tag->is_object()) continue;
    if (text_at(*tag, {"key"}) != "Name") continue;
    return non_empty(text_at(*tag, {"value"}));
  }
  return std::nullopt;
}

// Reads at most 5 x 100 records. An entry without a valid identifier is left out, while a missing
// engine or status only becomes an empty string.
std::expected<std::vector<RdsDatabase>, ApiError> rds_describe_db_instances(const AwsCallPath& path,
                                                                           std::string_view region) {
  std::vector<RdsDatabase> out;
  std::optional<std::string> marker;
  for (int request = 0; request < 5; ++request) {
    engine::Pairs pairs = {{"MaxRecords", "100"}};
    if (marker) pairs.emplace_back("Marker", *marker);
    auto answer = aws_query_request(path, "rds", region, "DescribeDBInstances", "2014-10-31", pairs);
    if (!answer) return std::unexpected(std::move(answer.error()));
    for (const Json* db : one_or_many(json_at(*answer, {"DescribeDBInstancesResult", "DBInstances", "DBInstance"}))) {
      if (!db->is_object()) continue;
      auto id = text_at(*db, {"DBInstanceIdentifier"});
      if (!id || !is_aws_identifier(*id)) continue;
      out.push_back({*id, text_at(*db, {"Engine"}).value_or(""), text_at(*db, {"DBInstanceStatus"}).value_or("")});
    }
    marker = non_empty(text_at(*answer, {"DescribeDBInstancesResult", "Marker"}));
    if (!marker) break;
  }
  // Identifiers that differ only in case compare equal, and the stable sort keeps them in the
  // order AWS sent them.
  std::stable_sort(out.begin(), out.end(), [](const RdsDatabase& a, const RdsDatabase& b) {
    return lower_ascii(a.identifier) < lower_ascii(b.identifier);
  });
  return out;
}

// Lambda lists functions with a plain GET, so this goes through account_call directly instead of
// the query or JSON helpers. At most 10 x 50 functions are read.
std::expected<std::vector<LambdaFunction>, ApiError> lambda_list_functions(const AwsCallPath& path,
                                                                          std::string_view region) {
  std::vector<LambdaFunction> out;
  std::optional<std::string> marker;
  for (int request = 0; request < 10; ++request) {
    // Built anew for each page because the call below moves it away.
    engine::ApiRequest get;
    get.path = fmt::format("https://lambda.{}.amazonaws.com/2015-03-31/functions/", region);
    get.query = {{"MaxItems", "50"}};
    if (marker) get.query.emplace_back("Marker", *marker);
    auto answer = path.host.account_call(path.account_id, std::move(get));
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json& functions = json_at(answer->body, {"Functions"});
    if (functions.is_array())
      for (const auto& f : functions) {
        if (!f.is_object()) continue;
        auto name = text_at(f, {"FunctionName"});
        if (!name || !is_aws_name(*name)) continue;
        // A function can name its own log group; without a valid one, Lambda's default applies, so
        // "resize" gets "/aws/lambda/resize".
        auto group = text_at(f, {"LoggingConfig", "LogGroup"});
        out.push_back({*name, text_at(f, {"Runtime"}).value_or(""),
                       group && is_log_group_name(*group) ? *group : "/aws/lambda/" + *name});
      }
    marker = non_empty(text_at(answer->body, {"NextMarker"}));
    if (!marker) break;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LambdaFunction& a, const LambdaFunction& b) { return lower_ascii(a.name) < lower_ascii(b.name); });
  return out;
}

// One ListClusters call is followed by one ListServices call per cluster, at most 11 requests,
// each asking for a single page of up to 100. An error from one cluster fails the whole list.
std::expected<std::vector<registry::CloudOption>, ApiError> list_ecs_services(const AwsCallPath& path,
                                                                              std::string_view region) {
  auto clusters = aws_json_request(path, "ecs", region, std::string(kEcsTarget) + "ListClusters", "1.1",
                                   Json{{"maxResults", 100}});
  if (!clusters) return std::unexpected(std::move(clusters.error()));
  std::vector<registry::CloudOption> out;
  const Json& arns = json_at(*clusters, {"clusterArns"});
  if (arns.is_array())
    for (std::size_t i = 0; i < arns.size() && i < 10; ++i) {
      if (!arns[i].is_string()) continue;
      const std::string cluster = after_last_slash(arns[i].get<std::string>());
      if (!is_aws_name(cluster)) continue;
      auto services = aws_json_request(path, "ecs", region, std::string(kEcsTarget) + "ListServices", "1.1",
                                       Json{{"cluster", cluster}, {"maxResults", 100}});
      if (!services) return std::unexpected(std::move(services.error()));
      const Json& list = json_at(*services, {"serviceArns"});
      if (!list.is_array()) continue;
      for (const auto& s : list) {
        if (!s.is_string()) continue;
        const std::string name = after_last_slash(s.get<std::string>());
        if (!is_aws_name(name)) continue;
        // The id carries the cluster because service names are unique only within one: "web" in
        // "prod" becomes id "prod/web", name "web", "cluster prod".
        out.push_back({cluster + "/" + name, name, "cluster " + cluster});
      }
    }
  std::stable_sort(out.begin(), out.end(), [](const registry::CloudOption& a, const registry::CloudOption& b) {
    return lower_ascii(a.name) < lower_ascii(b.name);
  });
  return out;
}

std::expected<std::vector<registry::CloudOption>, ApiError> ec2_instance_options(const AwsCallPath& path,
                                                                                 std::string_view region) {
  auto instances = ec2_describe_instances(path, region, std::nullopt);
  if (!instances) return std::unexpected(std::move(instances.error()));
  std::vector<registry::CloudOption> out;
  for (const auto& i : *instances) {
    auto id = text_at(i, {"instanceId"});
    if (!id) continue;
    const std::string state = text_at(i, {"instanceState", "name"}).value_or("");
    // EC2 keeps reporting terminated instances for a while; stopped ones stay in the list.
    if (state == "terminated") continue;
    // Without a usable Name tag the id doubles as the name. "i-0abc" tagged "web" reads "web" with
    // "i-0abc · running".
    out.push_back({*id, ec2_instance_name(i).value_or(*id), *id + " · " + state});
  }
  std::stable_sort(out.begin(), out.end(), [](const registry::CloudOption& a, const registry::CloudOption& b) {
    return lower_ascii(a.name) < lower_ascii(b.name);
  });
  return out;
}

// Keeps the order of its input, which lambda_list_functions has already sorted. Functions deployed
// as container images have no runtime, so an empty one becomes nullopt rather than blank text.
std::vector<registry::CloudOption> lambda_function_options(const std::vector<LambdaFunction>& functions) {
  std::vector<registry::CloudOption> out;
  for (const auto& f : functions)
    out.push_back({f.name, f.name, f.runtime.empty() ? std::nullopt : std::optional<std::string>(f.runtime)});
  return out;
}

// Also relies on the order of its input. The third field reads like "postgres · available".
std::vector<registry::CloudOption> rds_instance_options(const std::vector<RdsDatabase>& databases) {
  std::vector<registry::CloudOption> out;
  for (const auto& d : databases) out.push_back({d.identifier, d.identifier, d.engine + " · " + d.status});
  return out;
}

}  // namespace talvick::pipelines::nodes::aws
