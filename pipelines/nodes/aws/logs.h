// CloudWatch Logs for the AWS steps: the region and log group settings, the severity of a line
// and the filter pattern that asks for a level, FilterLogEvents pages, and log events as the
// steps hand them on (`LogLine` objects with a link into the CloudWatch console). Every request
// goes through the step's account (the engine host's account call), which signs it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::aws {

// The host's account call and the step's AWS account.
struct AwsCallPath {
  engine::PipelineHost& host;
  std::string account_id;
};

// A POST of AWS's JSON protocol to service.region's endpoint, "x-amz-target" = target; the
// answer's JSON body.
[[nodiscard]] std::expected<core::Json, engine::ApiError> aws_json_request(
    const AwsCallPath& path, std::string_view service, std::string_view region, std::string target,
    std::string_view version, core::Json body);

// "eu-central-1", "us-gov-west-1": two letters, letter parts, one or two digits; at most 25 bytes.
[[nodiscard]] bool is_aws_region(std::string_view text);
// 1 to 256 ASCII letters, digits and "_-.:/": a name or an ARN.
[[nodiscard]] bool is_aws_name(std::string_view text);

[[nodiscard]] std::expected<std::string, engine::ApiError> read_region_setting(const core::Json& settings);
[[nodiscard]] std::expected<std::string, engine::ApiError> read_log_group_setting(const core::Json& settings);
[[nodiscard]] std::string min_severity_setting(const core::Json& settings, std::string_view fallback);
[[nodiscard]] int level_number(std::string_view level);
[[nodiscard]] std::string line_severity(std::string_view text);
[[nodiscard]] std::optional<std::string> level_filter_pattern(std::string_view level);

[[nodiscard]] std::string log_group_resource(std::string_view log_group);
[[nodiscard]] std::string console_escape(std::string_view text);
// A time in an AWS answer: RFC 3339 text with a zone, or a number of seconds (milliseconds when
// above 1e11), in milliseconds.
[[nodiscard]] std::optional<std::int64_t> json_time_ms(const core::Json& value);
// "https://{region}.{console domain}/{path}".
[[nodiscard]] std::string region_console_link(std::string_view region, std::string_view path);
[[nodiscard]] std::string log_group_console_link(std::string_view region, std::string_view log_group);

struct LogPage {
  std::vector<core::Json> events;
  std::optional<std::string> next_token;
};
// One FilterLogEvents request between start and end (milliseconds, both included). No
// startFromHead is sent: the service doesn't have it and always answers oldest first.
struct LogQuery {
  std::string region;
  std::string log_group;
  std::optional<std::string> pattern;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::uint32_t limit = 1000;
};
[[nodiscard]] std::expected<LogPage, engine::ApiError> filter_log_events_page(
    const AwsCallPath& path, const LogQuery& query, const std::optional<std::string>& token);

// Every page of FilterLogEvents from start on, at most 5 requests of 1000 events; `complete` when
// the service ended the paging itself.
struct LogEvents {
  std::vector<core::Json> events;
  bool complete = true;
};
[[nodiscard]] std::expected<LogEvents, engine::ApiError> read_log_events(
    const AwsCallPath& path, std::string_view region, std::string_view log_group,
    const std::optional<std::string>& pattern, std::int64_t start_ms);

// The event's time in milliseconds for ordering (0 when it has none).
[[nodiscard]] std::int64_t event_time_ms(const core::Json& event);
[[nodiscard]] core::Json log_line_from_event(std::string_view region, std::string_view log_group,
                                             const core::Json& event);

// The newest `max` events of the window that the keep test accepts, oldest first; `truncated`
// when more were accepted. The window is read backward in slices (its last sixteenth, then each
// earlier slice twice as long), at most `max_requests` requests in all.
struct NewestEvents {
  std::vector<core::Json> events;
  bool truncated = false;
  int requests = 0;
};
[[nodiscard]] std::expected<NewestEvents, engine::ApiError> read_newest_events(
    const AwsCallPath& path, LogQuery query, std::int64_t now_ms, std::size_t max,
    const std::function<bool(const core::Json& event)>& keep, int max_requests = 10);

// The run function of "Read recent logs (AWS)" and the check of the log steps' settings.
[[nodiscard]] registry::StepOutcome read_logs_run(const registry::StepContext& context,
                                                  const core::Json& settings, const core::Json& input);
[[nodiscard]] std::vector<std::string> log_settings_check(const core::Json& settings);

}  // namespace talvick::pipelines::nodes::aws
