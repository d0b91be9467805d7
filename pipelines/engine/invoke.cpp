/*
 * Takes one node from its stored settings to a final outcome, and turns failed service calls into
 * the errors that decide whether it runs again. run_node_with_trigger makes the trigger output
 * current and passes run_single_node a callback; run_single_node refuses what can't run, then
 * loops over attempts. The request helpers build an ApiRequest, send it through the host's
 * account_call and give back JSON or an ApiError. step_error_from_api maps that error to the
 * retryable, wait_ms and may_have_arrived fields the loop reads. SlowDownPause is separate: it
 * keeps its own state between calls and is told the time.
 */
#include "pipelines/engine/invoke.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

#include "core/diag.h"
#include "pipelines/engine/derived_fields.h"
#include "pipelines/registry/validate.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::engine {

using core::Json;
using registry::DryRun;
using registry::StepError;
using registry::StepFailed;
using registry::StepOutcome;

PipelineHost& pipeline_host(const registry::StepContext& context) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so a wrong host
  // reaches the abort.
  auto* host = dynamic_cast<PipelineHost*>(&context.host);
  if (!host) {
    // Only the engine makes step contexts, always over its own host.
    core::diag("pipelines: ", "a step context without an engine host");
    std::abort();
  }
  return *host;
}

std::vector<std::string> check_node_settings(const registry::NodeType& type,
                                             const Json& settings) {
  auto problems = registry::validate_settings(type.config_schema, settings);
  if (problems.empty() && type.check_fn) problems = type.check_fn(settings);
  return problems;
}

std::uint32_t retry_allowance(const Json& settings, DryRun testing) {
  if (testing == DryRun::Yes || !settings.is_object()) return 0;
  auto it = settings.find("retries");
  if (it == settings.end()) return 0;
  // Unsigned is asked first because is_number_integer is true for unsigned values too. The cap
  // comes before the narrowing: 4294967297 cast first would become 1 instead of 5.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(it->get<std::uint64_t>(), kMostRetries));
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(n, kMostRetries));
  }
  if (it->is_number_float()) {
    // A whole number written with a fraction part (3.0) counts; 2.5 does not.
    double d = it->get<double>();
    // Limiting d to 1e15 keeps the cast within int64, outside which it is undefined. NaN fails d
    // >= 0 and infinity differs from 1e15, so both end at 0; 7.0 passes and is cut to 5.
    if (d >= 0 && d == static_cast<double>(static_cast<std::int64_t>(std::min(d, 1e15))))
      return static_cast<std::uint32_t>(std::min(d, static_cast<double>(kMostRetries)));
  }
  return 0;
}

std::uint64_t retry_pause_ms(std::uint32_t attempt) {
  // Attempt 0 counts as 1, so the subtraction can't wrap. The shift stops at 16 because shifting
  // by 64 or more is undefined, and 1000 << 16 is already far above the limit. Attempt 5 gives
  // 16000; attempt 6 gives 32000, cut to 30000.
  const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
  return std::min<std::uint64_t>(1000ull << shift, 30'000);
}

namespace {

// A final, non-retryable failure for a node whose run function was not called; the count is still
// 1, as StepRun promises.
StepRun fail_before(std::string message) {
  return {StepFailed{StepError{core::ErrorKind::Other, std::move(message), false, std::nullopt}},
          1};
}

}  // namespace

StepRun run_single_node(PipelineHost& host, core::Clock& clock, const store::Workflow& workflow,
                        const registry::NodeType& type, const store::Node& node,
                        const Json& input, const StepInputs& inputs, const OnRetry& on_retry) {
  const Json& stored = node.config;
  if (auto problems = check_node_settings(type, stored); !problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return fail_before(std::move(joined));
  }
  // Only an account known to lack its own client is refused. With no account, or no summary from
  // the host, the node goes on.
  if (type.needs_own_client && inputs.account) {
    if (auto summary = host.account_info(*inputs.account); summary && !summary->own_client) {
      return fail_before(fmt::format(
          "{}: needs an account signed in with your own Google client ({} used Talvick's). Sign "
          "in with your client in Accounts → Google and choose that account in its settings, or "
          "use the email-account version.",
          type.name, summary->email));
    }
  }
  if (!type.run_fn) return fail_before(fmt::format("{} can't run yet", type.name));

  std::optional<Json> replaced;
  if (type.transform_fn) replaced = type.transform_fn(workflow, node.id);
  // The transform runs once, so all attempts share its result, and replaced must outlive this
  // reference. Retries are read from the stored settings, so a transform can't change them.
  const Json& settings = replaced ? *replaced : stored;
  const std::uint32_t allowance = retry_allowance(stored, inputs.testing);

  // The exits are the returns inside. With an allowance of at most 5, attempt 6 is the last
  // possible one.
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Built anew for each attempt, so the time in it is that attempt's start and not one from
    // before the pauses.
    registry::StepContext context{inputs.account, host,         node.id,      clock.now_ms(),
                                  inputs.run,     inputs.hidden, inputs.marks, inputs.testing};
    StepOutcome outcome = type.run_fn(context, settings, input);
    if (auto* output = std::get_if<registry::StepOutput>(&outcome)) {
      // output points into outcome, so the fields are filled in before outcome is moved into the
      // result.
      fill_derived_fields(type.output_fields, output->value);
      return {std::move(outcome), attempt};
    }
    auto* failed = std::get_if<StepFailed>(&outcome);
    // A failure that may have arrived is never tried again: the request would go out twice.
    if (!failed || !failed->error.retryable || failed->error.may_have_arrived)
      return {std::move(outcome), attempt};
    const StepError& error = failed->error;
    const bool service_wait = error.wait_ms.has_value();
    if (service_wait && *error.wait_ms > kLongestServiceWaitMs) return {std::move(outcome), attempt};
    // Asked before the callback and the pause, so a run no longer wanted neither notes a retry nor
    // sleeps.
    if (host.run_wanted(inputs.run.run_id) != RunAnswer::GoOn) return {std::move(outcome), attempt};
    // With an allowance of 2, attempts 1 and 2 are followed by another and attempt 3 is final. A
    // service wait earns one extra try after the first attempt even with an allowance of 0, but
    // not in a test.
    const bool again = attempt <= allowance ||
                       (inputs.testing == DryRun::No && attempt == 1 && service_wait);
    if (!again) return {std::move(outcome), attempt};
    const std::uint64_t pause = service_wait ? *error.wait_ms : retry_pause_ms(attempt);
    // error still points into outcome here. A plain failure reports a wait of 0, although the
    // pause below is not 0.
    if (on_retry) on_retry(attempt, error.message, service_wait, service_wait ? pause : 0);
    host.sleep(std::chrono::milliseconds(pause));
  }
}

std::string retry_failed_text(std::uint32_t attempt, std::string_view message) {
  return fmt::format("Attempt {} failed: {}. Retrying…", attempt, message);
}

std::string retry_wait_text(std::uint32_t attempt, std::uint64_t wait_ms,
                            std::string_view message) {
  // Rounds up, so the text doesn't show less than the wait asked for: 1500 ms reads as 2 s.
  const std::uint64_t seconds = (wait_ms + 999) / 1000;
  return fmt::format(
      "Attempt {}: the service asked Talvick to wait {} s before trying again ({}).", attempt,
      seconds, message);
}

StepRun run_node_with_trigger(const std::optional<Json>& trigger_out, PipelineHost& host,
                              core::Clock& clock, const store::Workflow& workflow,
                              const registry::NodeType& type, const store::Node& node,
                              const Json& input, const StepInputs& inputs, RetryNote note) {
  // Needs a name: an unnamed object would be destroyed at the end of this statement, before the
  // node runs.
  store::ScopedTriggerContext trigger(trigger_out);
  OnRetry on_retry = [&](std::uint32_t attempt, const std::string& message, bool service_wait,
                         std::uint64_t wait_ms) {
    if (note.step_index >= note.run.steps.size()) return;
    auto& step = note.run.steps[note.step_index];
    step.attempts = attempt;
    // Redaction comes before either text is built, so both branches store the redacted message
    // when a redact function is given.
    const std::string shown = note.redact ? note.redact(message) : message;
    if (service_wait) {
      // A negative clock reading is raised to 0 first, since the cast would turn it into a huge
      // time.
      step.retry_at = static_cast<std::uint64_t>(std::max<core::Millis>(note.clock.now_ms(), 0)) +
                      wait_ms;
      step.error = retry_wait_text(attempt, wait_ms, shown);
    } else {
      // An earlier attempt may have ended in a service wait; its retry time must not stay beside
      // this message.
      step.retry_at.reset();
      step.error = retry_failed_text(attempt, shown);
    }
    note.store.record_run(note.run);
  };
  return run_single_node(host, clock, workflow, type, node, input, inputs, on_retry);
}

// ---------------------------------------------------------------------------------------------

ApiRequest with_query(ApiRequest request, std::string name, std::string value) {
  // Appends without looking for the name, so adding "a" twice sends both pairs.
  request.query.emplace_back(std::move(name), std::move(value));
  return request;
}

ApiRequest with_header(ApiRequest request, std::string name, std::string value) {
  request.headers.emplace_back(std::move(name), std::move(value));
  return request;
}

// Callers can pass optional fields without testing them first, but can't send a deliberately empty
// value this way.
ApiRequest form_post_request(std::string path, const Pairs& pairs) {
  ApiRequest request;
  request.path = std::move(path);
  request.method = "POST";
  FormBody form;
  for (const auto& [name, value] : pairs)
    if (!value.empty()) form.pairs.emplace_back(name, value);
  request.body = std::move(form);
  return request;
}

std::expected<Json, ApiError> call_service_json(PipelineHost& host, const std::string& account_id,
                                                ApiRequest request) {
  auto answer = host.account_call(account_id, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->body);
}

std::expected<std::vector<Json>, ApiError> google_list_pages(PipelineHost& host, const std::string& account_id,
                                                             ApiRequest first, std::string_view array_key,
                                                             std::size_t most_pages) {
  std::vector<Json> out;
  // Kept so that each later page starts from the original pairs; otherwise the page tokens would
  // pile up in the query.
  const Pairs query = first.query;
  for (std::size_t page = 0; page < most_pages; ++page) {
    auto answer = call_service_json(host, account_id, first);
    // A failure on a later page also discards the elements already gathered.
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->is_object()) {
      if (auto list = answer->find(array_key); list != answer->end() && list->is_array())
        for (auto& item : *list) out.push_back(std::move(item));
    }
    auto next = answer->is_object() ? answer->find("nextPageToken") : answer->end();
    // The order matters: next may be dereferenced only after the end test, and get_ref throws if
    // the value is not a string.
    if (!answer->is_object() || next == answer->end() || !next->is_string() || next->get_ref<const std::string&>().empty())
      break;
    first.query = query;
    first.query.emplace_back("pageToken", next->get<std::string>());
  }
  return out;
}

std::expected<Json, ApiError> aws_json_request(PipelineHost& host, const std::string& account_id,
                                               std::string_view prefix, std::string_view region,
                                               std::string_view target, std::string_view version, Json body) {
  ApiRequest request;
  request.method = "POST";
  // The path carries the whole address, host included. Any version other than "1.0" is sent as
  // 1.1.
  request.path = "https://" + std::string(prefix) + "." + std::string(region) + ".amazonaws.com/";
  request.headers = {{"x-amz-target", std::string(target)},
                     {"content-type", version == "1.0" ? "application/x-amz-json-1.0" : "application/x-amz-json-1.1"}};
  request.body = BytesBody{body.dump()};
  return call_service_json(host, account_id, std::move(request));
}

bool retryable_status(std::uint16_t status) {
  return status == 0 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

StepError step_error_from_api(ApiError error) {
  StepError out{core::ErrorKind::Other, std::move(error.message), retryable_status(error.status),
                std::nullopt};
  // Only a Wait error passes its wait on. A 503 of another kind leaves wait_ms empty, so the retry
  // loop uses its doubling pause.
  if (error.kind == ApiErrorKind::Wait) out.wait_ms = error.wait_ms;
  out.may_have_arrived = error.may_have_arrived;
  return out;
}

StepError send_error_from_api(ApiError error) {
  // Read before error is moved away. The mark is only ever added, so one already set on the error
  // stays.
  const bool unanswered = error.status == 0;
  StepError out = step_error_from_api(std::move(error));
  if (unanswered) out.may_have_arrived = true;
  return out;
}

// The end itself is outside the pause: at_ms equal to end_ clears it. end() knows no time, so it
// reports a past end until this is called.
std::optional<std::string> SlowDownPause::holding(std::uint64_t at_ms) {
  if (paused_ && at_ms < end_) return message_;
  paused_ = false;
  return std::nullopt;
}

std::string SlowDownPause::start(std::uint64_t at_ms, std::string_view service, const ApiError& error) {
  constexpr std::uint64_t kShortest = 1'000, kLongest = 86'400'000, kPlain = 60'000;
  // A requested wait of 0 becomes 1 s. A new start replaces a running pause, even with a shorter
  // one.
  const std::uint64_t pause =
      std::clamp(error.kind == ApiErrorKind::Wait ? error.wait_ms : kPlain, kShortest, kLongest);
  paused_ = true;
  // Compares before adding, so a sum past the largest value stays there instead of wrapping to an
  // early end.
  end_ = at_ms > UINT64_MAX - pause ? UINT64_MAX : at_ms + pause;
  message_ = fmt::format("{} asked Talvick to slow down: {}", service, error.message);
  return message_;
}

std::optional<std::uint64_t> SlowDownPause::end() const {
  if (!paused_) return std::nullopt;
  return end_;
}

}  // namespace talvick::pipelines::engine
