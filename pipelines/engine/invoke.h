// One step of a pipeline, from its settings check to its final result: the settings check, the
// own-Google-client rule, the settings transform, the node type's run function and the retries of
// failures the failure marks as retryable (the service's requested wait, or 1 s doubling up to
// 30 s; a requested wait over 300 s fails the step). Pauses go through the host's `sleep`, so the
// application and the tests share one path. Also the records and helpers of service calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"
#include "pipelines/store/run_store.h"

namespace talvick::pipelines::engine {

// The engine host behind a step context (every StepHost is a PipelineHost).
[[nodiscard]] PipelineHost& pipeline_host(const registry::StepContext& context);

// A service wait above this fails the step at once.
inline constexpr std::uint64_t kLongestServiceWaitMs = 300'000;
inline constexpr std::uint32_t kMostRetries = 5;

// What one step hands every attempt's context besides its settings and input.
struct StepInputs {
  const registry::RunInfo& run;
  std::vector<std::string>& hidden;
  std::optional<std::string> account;
  registry::DryRun testing = registry::DryRun::No;
  std::uint8_t marks = 0;
};

// The result of a step and how many attempts it took (at least 1).
struct StepRun {
  registry::StepOutcome outcome;
  std::uint32_t attempts = 1;
};

// Called for every failed attempt that will be tried again, before the pause: the attempt's
// number (1 for the first), its message, whether the service asked to wait, and the wait.
using OnRetry = std::function<void(std::uint32_t attempt, const std::string& message,
                                   bool service_wait, std::uint64_t wait_ms)>;

// The settings' problems: the schema's first, and the type's own check only when the schema
// found none.
[[nodiscard]] std::vector<std::string> check_node_settings(const registry::NodeType& type,
                                                           const core::Json& settings);

// How many more tries the settings allow: "retries" as a whole non-negative number, at most 5;
// anything else, and every run of "Test this node", 0.
[[nodiscard]] std::uint32_t retry_allowance(const core::Json& settings, registry::DryRun testing);
// The pause after a plain failed attempt: 1 s doubling, at most 30 s.
[[nodiscard]] std::uint64_t retry_pause_ms(std::uint32_t attempt);

[[nodiscard]] StepRun run_single_node(PipelineHost& host, core::Clock& clock,
                                      const store::Workflow& workflow,
                                      const registry::NodeType& type, const store::Node& node,
                                      const core::Json& input, const StepInputs& inputs,
                                      const OnRetry& on_retry);

// Where the retry note of a run's step writes: the run being recorded, the step's place in it,
// and the store that shows it.
struct RetryNote {
  store::RunRecord& run;
  std::size_t step_index = 0;
  store::RunStore& store;
  core::Clock& clock;
  // The run's redaction of the attempt's message before it is stored or shown.
  std::function<std::string(std::string_view)> redact;
};

// The retry note's texts.
[[nodiscard]] std::string retry_failed_text(std::uint32_t attempt, std::string_view message);
[[nodiscard]] std::string retry_wait_text(std::uint32_t attempt, std::uint64_t wait_ms,
                                          std::string_view message);

// The executor's call of a step: the run's trigger output current for "trigger." placeholders
// for exactly the call, and a retry note that keeps the step's log entry current between tries.
[[nodiscard]] StepRun run_node_with_trigger(const std::optional<core::Json>& trigger_out,
                                            PipelineHost& host, core::Clock& clock,
                                            const store::Workflow& workflow,
                                            const registry::NodeType& type,
                                            const store::Node& node, const core::Json& input,
                                            const StepInputs& inputs, RetryNote note);

// ---------------------------------------------------------------------------------------------
// Service calls from steps

[[nodiscard]] ApiRequest with_query(ApiRequest request, std::string name, std::string value);
[[nodiscard]] ApiRequest with_header(ApiRequest request, std::string name, std::string value);
// A POST with a form body of the pairs whose value is not empty, in their order.
[[nodiscard]] ApiRequest form_post_request(std::string path, const Pairs& pairs);
// The answer's JSON body, or the failure unchanged.
[[nodiscard]] std::expected<core::Json, ApiError> call_service_json(PipelineHost& host,
                                                                    const std::string& account_id,
                                                                    ApiRequest request);
// A Google list read page by page: the first request as given, then the same request with
// "pageToken" (the last answer's non-empty "nextPageToken") after its query pairs, at most
// `most_pages` requests; the elements of every answer's `array_key` list, or the first failure.
[[nodiscard]] std::expected<std::vector<core::Json>, ApiError> google_list_pages(PipelineHost& host,
                                                                               const std::string& account_id,
                                                                               ApiRequest first,
                                                                               std::string_view array_key,
                                                                               std::size_t most_pages);
// One call of an AWS JSON-protocol API through the account: the compact JSON body POSTed to
// "https://{prefix}.{region}.amazonaws.com/" with "x-amz-target" set to `target` and the content
// type of protocol `version` ("1.0" or "1.1"); the answer's JSON body, or the failure unchanged.
[[nodiscard]] std::expected<core::Json, ApiError> aws_json_request(PipelineHost& host, const std::string& account_id,
                                                                   std::string_view prefix, std::string_view region,
                                                                   std::string_view target, std::string_view version,
                                                                   core::Json body);
// Status 0, 408, 429 and 500-599 are worth another try.
[[nodiscard]] bool retryable_status(std::uint16_t status);
[[nodiscard]] registry::StepError step_error_from_api(ApiError error);
// The failure of a request that sends something (an email): as step_error_from_api, and when no
// answer came (status 0) the request may have gone out, so the error carries the may-have-arrived
// mark and the step is never tried again.
[[nodiscard]] registry::StepError send_error_from_api(ApiError error);

// A polled trigger's pause after the service said to slow down (status 429): the wait it asked
// for, held to 1 s – 24 h, else 60 s. Checks before its end fail at once with the same text and
// ask the service nothing.
class SlowDownPause {
 public:
  // The text to fail with while the pause lasts at `at_ms`; none once it is over (or never began).
  [[nodiscard]] std::optional<std::string> holding(std::uint64_t at_ms);
  // Starts the pause and gives its text, "{service} asked Talvick to slow down: {message}".
  [[nodiscard]] std::string start(std::uint64_t at_ms, std::string_view service, const ApiError& error);
  // When the pause ends, while there is one (the trigger's retry time).
  [[nodiscard]] std::optional<std::uint64_t> end() const;

 private:
  bool paused_ = false;
  std::uint64_t end_ = 0;
  std::string message_;
};

}  // namespace talvick::pipelines::engine
