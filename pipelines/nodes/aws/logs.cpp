/*
 * Reads CloudWatch log events through FilterLogEvents and turns them into lines with a severity, a
 * UTC time and a console link. For the step, read_logs_run validates the settings, builds a
 * LogQuery and hands it to read_newest_events, which supplies single pages to
 * cloud_logs::read_newest. The filter pattern sent to AWS only narrows the search; the severity
 * and text are tested again here on each event. read_log_events is the simpler path, following
 * tokens from a start time for a few pages. Errors travel as ApiError until read_logs_run turns
 * them into a failed step.
 */
#include "pipelines/nodes/aws/logs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/local_time.h"
#include "core/shared_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/cloud_logs/cloud_logs.h"

namespace talvick::pipelines::nodes::aws {

namespace {

using engine::ApiError;
using core::Json;

// The AWS console's domain; a region's console is "{region}." in front of it.
constexpr std::string_view kConsoleDomain = "console.aws.amazon.com";

// Missing, non-string and empty values all come back as an empty string, so callers need only one
// test for "not set".
std::string text_of(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed_unicode(std::string_view text) { return std::string(core::trim_white_space(text)); }

// Leaves bytes outside A to Z alone, so UTF-8 text in a message survives and byte positions don't
// shift.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Casting a double outside the int64 range is undefined, so values near the limits (about 9.22e18)
// are pinned first. NaN would pass both comparisons and reach the cast, hence its own test.
std::int64_t clamp_ms(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::expected<Json, ApiError> aws_json_request(const AwsCallPath& path, std::string_view service,
                                               std::string_view region, std::string target,
                                               std::string_view version, Json body) {
  return engine::aws_json_request(path.host, path.account_id, service, region, target, version, std::move(body));
}

// Checks the shape, not whether the region exists: two lowercase letters, one or more lowercase
// words, then one or two digits. "us-east-1" and "us-gov-west-1" pass; "eu-west" has too few parts
// and "us-east-1a" a bad last one.
bool is_aws_region(std::string_view text) {
  if (text.size() > 25) return false;
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto dash = text.find('-', at);
    // The piece after the last dash is added too, even when empty, so "us-east-" yields an empty
    // last part and fails the final test.
    parts.push_back(text.substr(at, dash == std::string_view::npos ? text.npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  const auto all = [](std::string_view p, auto pred) { return std::all_of(p.begin(), p.end(), pred); };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (parts.size() < 3 || parts.front().size() != 2 || !all(parts.front(), lower)) return false;
  // Covers the middle parts only; the first and last have their own rules.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i)
    if (parts[i].empty() || !all(parts[i], lower)) return false;
  return !parts.back().empty() && parts.back().size() <= 2 && all(parts.back(), digit);
}

bool is_aws_name(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-.:/").find(c) != std::string_view::npos;
  });
}

// Surrounding white space is dropped before the check. A missing region and a malformed one lead
// to the same message.
std::expected<std::string, ApiError> read_region_setting(const Json& settings) {
  std::string region = trimmed_unicode(text_of(settings, "region"));
  if (!is_aws_region(region)) return std::unexpected(ApiError::plain("Choose a region in this step's settings."));
  return region;
}

std::expected<std::string, ApiError> read_log_group_setting(const Json& settings) {
  std::string group = trimmed_unicode(text_of(settings, "logGroup"));
  // The same rule as is_log_group_name in the listings: 1 to 512 bytes of ASCII letters, digits
  // and "_-/.#".
  const bool ok = !group.empty() && group.size() <= 512 && std::all_of(group.begin(), group.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c))) ||
           std::string_view("_-/.#").find(c) != std::string_view::npos;
  });
  if (!ok) return std::unexpected(ApiError::plain("Choose a log group in this step's settings."));
  return group;
}

// The match is exact and case-sensitive, so "error" or an unknown level gives the fallback.
std::string min_severity_setting(const Json& settings, std::string_view fallback) {
  const std::string level = text_of(settings, "severity");
  for (std::string_view known : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
    if (level == known) return level;
  return std::string(fallback);
}

// Ranks levels so they can be compared: DEBUG 0, INFO 1, WARNING 2, ERROR 3, CRITICAL 4. Unknown
// text ranks as INFO.
int level_number(std::string_view level) {
  if (level == "DEBUG") return 0;
  if (level == "WARNING") return 2;
  if (level == "ERROR") return 3;
  if (level == "CRITICAL") return 4;
  return 1;
}

// Guesses the severity from words anywhere in the text, testing the most severe first. The order
// matters: "traceback" contains "trace", so testing DEBUG earlier would hide Python errors. A line
// such as "0 errors" still counts as ERROR, and one without a known word is INFO.
std::string line_severity(std::string_view text) {
  const std::string lower = ascii_lower(text);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("critical") || has("fatal") || has("panic")) return "CRITICAL";
  for (std::string_view word : {"error", "exception", "traceback", "task timed out", "runtime exited", "status: timeout"})
    if (has(word)) return "ERROR";
  if (has("warn")) return "WARNING";
  if (has("debug") || has("trace")) return "DEBUG";
  return "INFO";
}

// Builds a CloudWatch pattern in which "?" before each term means "or". Terms are case-sensitive
// there, hence the several spellings, and phrases with spaces are quoted. CRITICAL sends 7 terms,
// ERROR 15 and WARNING 21, since each level includes the more severe ones.
std::optional<std::string> level_filter_pattern(std::string_view level) {
  const int n = level_number(level);
  // INFO is what line_severity gives when no word matches, so no list of words can select it;
  // DEBUG wants everything.
  if (n < 2) return std::nullopt;
  std::vector<std::string_view> terms = {"CRITICAL", "Critical", "critical", "FATAL", "Fatal", "fatal", "panic"};
  if (n <= 3)
    for (std::string_view t : {"ERROR", "Error", "error", "Exception", "exception", "Traceback",
                               "\"Task timed out\"", "\"Runtime exited\""})
      terms.push_back(t);
  if (n == 2)
    for (std::string_view t : {"WARN", "Warn", "warn", "WARNING", "Warning", "warning"}) terms.push_back(t);
  std::string out;
  for (auto t : terms) {
    if (!out.empty()) out += ' ';
    out += '?';
    out += t;
  }
  return out;
}

// "/aws/lambda/resize" becomes "resize"; other groups keep their full name.
std::string log_group_resource(std::string_view log_group) {
  constexpr std::string_view kLambda = "/aws/lambda/";
  return std::string(log_group.starts_with(kLambda) ? log_group.substr(kLambda.size()) : log_group);
}

// The CloudWatch console expects names in the URL fragment encoded twice, with "$" in place of
// "%": "/" becomes "%2F", then "%252F", then "$252F".
std::string console_escape(std::string_view text) {
  std::string twice = core::encode_path_segment(core::encode_path_segment(text));
  std::replace(twice.begin(), twice.end(), '%', '$');
  return twice;
}

// Accepts timestamp text, seconds or milliseconds. A number up to 1e11 is taken as seconds, so
// 1700000000 becomes 1700000000000, while 1700000000000 stays as it is. Milliseconds before March
// 1973 would therefore be read as seconds.
std::optional<std::int64_t> json_time_ms(const Json& value) {
  if (value.is_string()) return core::parse_timestamp_ms(value.get_ref<const std::string&>());
  if (!value.is_number()) return std::nullopt;
  double v = value.get<double>();
  if (!(v > 1e11)) v *= 1000;
  return clamp_ms(v);
}

std::string region_console_link(std::string_view region, std::string_view path) {
  return fmt::format("https://{}.{}/{}", region, kConsoleDomain, path);
}

// The region is needed both in the host name and in the query. The group comes last so that
// log_line_from_event can append the stream to the link.
std::string log_group_console_link(std::string_view region, std::string_view log_group) {
  return fmt::format("https://{}.{}/cloudwatch/home?region={}#logsV2:log-groups/log-group/{}", region,
                     kConsoleDomain, region, console_escape(log_group));
}

// Fetches one page. Optional fields are sent only when set, and times before 1970 are raised to 0.
// A page may hold no events and still carry a token, so only a missing next_token means the end.
std::expected<LogPage, ApiError> filter_log_events_page(const AwsCallPath& path, const LogQuery& query,
                                                        const std::optional<std::string>& token) {
  core::OrderedJson body;
  body["logGroupName"] = query.log_group;
  body["startTime"] = std::max<std::int64_t>(query.start_ms, 0);
  if (query.end_ms) body["endTime"] = std::max<std::int64_t>(*query.end_ms, 0);
  body["limit"] = query.limit;
  if (query.pattern) body["filterPattern"] = *query.pattern;
  if (token) body["nextToken"] = *token;
  auto answer = aws_json_request(path, "logs", query.region, "Logs_20140328.FilterLogEvents", "1.1",
                                 Json::parse(body.dump()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  LogPage page;
  if (answer->is_object()) {
    if (auto it = answer->find("events"); it != answer->end() && it->is_array())
      for (auto& e : *it) page.events.push_back(std::move(e));
    // An empty token is treated as none, otherwise callers would ask for another page with it.
    if (auto it = answer->find("nextToken"); it != answer->end() && it->is_string() && !it->get<std::string>().empty())
      page.next_token = it->get<std::string>();
  }
  return page;
}

// Reads up to 5 pages of 1000 events from start_ms on, with no end time. An error on a later page
// discards the events gathered so far.
std::expected<LogEvents, ApiError> read_log_events(const AwsCallPath& path, std::string_view region,
                                                   std::string_view log_group, const std::optional<std::string>& pattern,
                                                   std::int64_t start_ms) {
  LogQuery query{std::string(region), std::string(log_group), pattern, start_ms, std::nullopt, 1000};
  LogEvents out;
  std::optional<std::string> token;
  for (int budget = 5;;) {
    auto page = filter_log_events_page(path, query, token);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& e : page->events) out.events.push_back(std::move(e));
    // A token equal to the one just sent would fetch the same page again, so it also counts as the
    // end.
    if (!page->next_token || (token && page->next_token == token)) return out;
    // Reached only when more pages remain: after the fifth one the budget is 0 and the result is
    // marked incomplete.
    if (--budget == 0) {
      out.complete = false;
      return out;
    }
    token = std::move(page->next_token);
  }
}

// Takes numbers as milliseconds as they stand, without the seconds guess of json_time_ms. An event
// without a readable time counts as 0.
std::int64_t event_time_ms(const Json& event) {
  if (!event.is_object()) return 0;
  auto it = event.find("timestamp");
  if (it == event.end()) return 0;
  if (it->is_string()) return core::parse_timestamp_ms(it->get<std::string>()).value_or(0);
  if (it->is_number()) return clamp_ms(it->get<double>());
  return 0;
}

// Never rejects an event: one that isn't an object, or lacks fields, gives a line with empty
// values. The severity is taken from the whole message before it is cut, so a word beyond the
// 2000-character limit still counts.
Json log_line_from_event(std::string_view region, std::string_view log_group, const Json& event) {
  const Json empty = Json::object();
  const Json& e = event.is_object() ? event : empty;
  std::string message = text_of(e, "message");
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  std::string time;
  if (auto it = e.find("timestamp"); it != e.end())
    if (auto ms = json_time_ms(*it)) time = core::format_utc_ms(*ms);
  const std::string stream = text_of(e, "logStreamName");
  Json line = Json::object();
  line["cloud"] = "aws";
  line["region"] = region;
  line["logGroup"] = log_group;
  line["resource"] = log_group_resource(log_group);
  line["stream"] = stream;
  line["time"] = time;
  line["severity"] = line_severity(message);
  // The ellipsis is added only when something was really cut, which the shorter byte size shows.
  std::string cut = core::truncate_chars(message, 2000);
  if (cut.size() < message.size()) cut += "…";
  line["text"] = std::move(cut);
  // Indexing a const object with a key it lacks is undefined in the JSON library, so contains is
  // asked first and null stands in.
  line["eventId"] = e.contains("eventId") ? e["eventId"] : Json();
  line["link"] = log_group_console_link(region, log_group) + "/log-events/" + console_escape(stream);
  return line;
}

// Takes query by value because each page request overwrites its time range.
// cloud_logs::read_newest chooses the ranges and tokens; the lambda only translates them into a
// FilterLogEvents call.
std::expected<NewestEvents, ApiError> read_newest_events(const AwsCallPath& path, LogQuery query,
                                                         std::int64_t now_ms, std::size_t max,
                                                         const std::function<bool(const Json&)>& keep,
                                                         int max_requests) {
  // Kept apart because page changes query.start_ms.
  const std::int64_t start = query.start_ms;
  const auto page = [&](std::int64_t from, std::int64_t to, const std::optional<std::string>& token)
      -> std::expected<cloud_logs::Page, ApiError> {
    query.start_ms = from;
    query.end_ms = to;
    auto read = filter_log_events_page(path, query, token);
    if (!read) return std::unexpected(std::move(read.error()));
    return cloud_logs::Page{std::move(read->events), std::move(read->next_token)};
  };
  auto read = cloud_logs::read_newest(page, start, now_ms, max, keep, event_time_ms, max_requests);
  if (!read) return std::unexpected(std::move(read.error()));
  return NewestEvents{std::move(read->events), read->truncated, read->requests};
}

namespace {

// Reads "15", "+15" and "-5"; a JSON number, "1.5", "15m" or a lone sign gives nullopt, and the
// caller then uses its default.
std::optional<std::int64_t> whole_minutes(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("minutes");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  std::string_view text = it->get_ref<const std::string&>();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    // Tests before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a next digit 7 just fits and 8 is refused. The value never exceeds the int64
    // maximum, so negating it can't overflow.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Gives 1 to 200, or 50 when the setting is missing, negative or fractional: 0 becomes 1, 500
// becomes 200, -3 and 2.5 become 50, and 20.0 is 20.
std::size_t max_lines(const Json& settings) {
  if (!settings.is_object()) return 50;
  auto it = settings.find("max");
  if (it == settings.end() || !it->is_number()) return 50;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // a huge one read as int64 could turn negative.
  if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, 200);
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 50 : std::clamp<std::int64_t>(v, 1, 200);
  }
  const double d = it->get<double>();
  if (d < 0 || d != std::floor(d)) return 50;
  return static_cast<std::size_t>(std::clamp(d, 1.0, 200.0));
}

registry::StepOutcome failed(registry::StepError e) { return registry::StepFailed{std::move(e)}; }

}  // namespace

// Missing accounts and bad settings fail as not retryable, before any request is made; errors from
// AWS go through step_error_from_api instead.
registry::StepOutcome read_logs_run(const registry::StepContext& context, const Json& settings, const Json&) {
  if (!context.account) return failed(registry::not_retryable("Connect this step to an AWS account."));
  // A setting that doesn't read won't read on a second try either.
  auto region = read_region_setting(settings);
  if (!region) return failed(registry::not_retryable(std::move(region.error().message)));
  auto group = read_log_group_setting(settings);
  if (!group) return failed(registry::not_retryable(std::move(group.error().message)));
  const std::int64_t minutes = whole_minutes(settings).value_or(60);
  const std::size_t max = max_lines(settings);
  const std::string level = min_severity_setting(settings, "DEBUG");
  // The lowercase copy is for the comparison in keep, the raw one for the pattern sent to AWS.
  const std::string contains = core::to_lower(trimmed_unicode(text_of(settings, "contains")));
  const std::string contains_raw = trimmed_unicode(text_of(settings, "contains"));

  LogQuery query;
  query.region = *region;
  query.log_group = *group;
  query.pattern = level_filter_pattern(level);
  // The severity pattern takes precedence, so the text goes to AWS only for DEBUG and INFO. A
  // quote inside it would end the quoted term early, so such text is matched only in keep.
  if (!query.pattern && !contains_raw.empty() && contains_raw.find('"') == std::string::npos)
    query.pattern = "\"" + contains_raw + "\"";
  // 60 minutes back is 3,600,000 ms before now.
  query.start_ms = context.now_ms - minutes * 60'000;
  query.limit = 1000;
  const int wanted = level_number(level);
  // The pattern alone doesn't decide: INFO sends no severity terms, so DEBUG lines are dropped
  // here, and with a severity pattern this is the only place where the text is tested.
  const auto keep = [&](const Json& event) {
    const std::string message = event.is_object() ? text_of(event, "message") : std::string();
    if (level_number(line_severity(message)) < wanted) return false;
    return contains.empty() || core::to_lower(message).find(contains) != std::string::npos;
  };
  AwsCallPath path{engine::pipeline_host(context), *context.account};
  auto read = read_newest_events(path, query, context.now_ms, max, keep);
  if (!read) return failed(engine::step_error_from_api(std::move(read.error())));

  Json entries = Json::array();
  std::string text;
  for (const auto& event : read->events) {
    Json line = log_line_from_event(*region, *group, event);
    // Puts a line break before each line except the first.
    if (!text.empty() || !entries.empty()) text += '\n';
    text += fmt::format("{} {} {}: {}", line["time"].get<std::string>(), line["severity"].get<std::string>(),
                        line["stream"].get<std::string>(), line["text"].get<std::string>());
    entries.push_back(std::move(line));
  }
  Json out = Json::object();
  out["cloud"] = "aws";
  out["region"] = *region;
  out["logGroup"] = *group;
  out["resource"] = log_group_resource(*group);
  // Must be read before entries is moved into the output below.
  out["count"] = entries.size();
  out["truncated"] = read->truncated;
  out["entries"] = std::move(entries);
  out["text"] = std::move(text);
  // Empty when no pattern was sent and the filtering happened only here.
  out["filterPattern"] = query.pattern.value_or("");
  out["link"] = log_group_console_link(*region, *group);
  return registry::StepOutput{std::move(out), std::nullopt};
}

// Lists the problems without calling AWS. The log group is only checked for presence here; its
// characters are checked when the step runs.
std::vector<std::string> log_settings_check(const Json& settings) {
  std::vector<std::string> problems;
  for (auto [key, label] : {std::pair{"region", "a region"}, std::pair{"logGroup", "a log group"}})
    if (trimmed_unicode(text_of(settings, key)).empty()) problems.push_back(std::string("Choose ") + label);
  const std::string region = text_of(settings, "region");
  // The empty test keeps an unset region from being reported a second time.
  if (!region.empty() && !is_aws_region(region)) problems.push_back("“" + region + "” isn't an AWS region");
  return problems;
}

}  // namespace talvick::pipelines::nodes::aws
