/*
 * Turns a step's text into a cloud request, has the user approve it and then transmits it. The
 * request and the card's preview come from one build, so the text on the card is the text in the
 * request. An edited text is built and filtered again, and goes back on a card if filtering
 * altered it. A refusal, an expiry or a stopped run comes back as a reply, while a setup, transmit
 * or shutdown problem comes back as an error.
 */
#include "pipelines/engine/cloud_send.h"

#include <fmt/format.h>

#include "pipelines/engine/invoke.h"

namespace talvick::pipelines::engine {
namespace {

CloudStepResult failed(std::string message) {
  return std::unexpected(registry::StepError{core::ErrorKind::Other, std::move(message), false});
}

// A clock before zero reads as 0: cast directly, -1 would become the largest 64-bit value and put
// every deadline in the past.
std::uint64_t wall_ms(core::Clock& clock) {
  const core::Millis now = clock.now_ms();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// The cloud cards of `pipeline_id` now waiting, this step's own card (kept from before a
// restart) left out: it is this send coming back, not another one.
std::size_t waiting_cloud_sends(Approvals& approvals, const CloudStepRequest& request) {
  std::size_t count = 0;
  for (const ApprovalCard& card : pending_approvals(approvals)) {
    const store::ApprovalInfo& info = card.info;
    if (!info.cloud || info.workflow_id != request.run.workflow_id) continue;
    // Both ids must match: a card of the same run raised by another node still counts.
    if (info.run_id == request.run.run_id && info.node_id == request.node_id) continue;
    ++count;
  }
  return count;
}

// The approved text: the string "text" of the approved object, else the text shown.
std::string approved_text(const Json& data, const std::string& shown) {
  if (data.is_object()) {
    auto it = data.find("text");
    // An empty string is a valid edit; only a missing or non-string "text" falls back to what was
    // shown.
    if (it != data.end() && it->is_string()) return it->get<std::string>();
  }
  return shown;
}

}  // namespace

// Only `user_text` is filtered; `system` goes into the request and the preview as given. Without
// `identifying` the text passes unchanged and the redaction list stays empty.
StepCloudBuild build_step_cloud_request(const ai::CloudSelection& selection,
                                        const std::optional<ai::IdentifyingStrings>& identifying,
                                        const std::string& system, const std::string& user_text,
                                        const std::vector<std::string>& warnings,
                                        std::uint64_t now_ms) {
  std::vector<std::string> redactions;
  std::string text = identifying ? ai::redact_identifiers(user_text, *identifying, redactions)
                                 : user_text;
  ai::CloudRequestOptions options;
  options.auth = selection.key_status.kind;
  options.auth_label = selection.key_status.label;
  options.google_project = selection.google_project;
  options.now_ms = now_ms;
  StepCloudBuild out;
  out.request = ai::build_cloud_request(fmt::format("pl-cloud-{}", now_ms), selection.model,
                                        system, {ai::CloudMessage{"user", text}},
                                        std::move(redactions), std::move(options));
  const ai::CloudRequest& r = out.request;
  CloudPreview& p = out.preview;
  p.provider_label = r.provider_label;
  p.company = r.company;
  p.model_label = r.model_label;
  p.auth_label = r.auth_label;
  p.system = system;
  p.text = std::move(text);
  p.redactions = r.redactions;
  p.data_note = r.data_note;
  p.estimated_input_tokens = r.estimated_input_tokens;
  // For a plan-billed request the cost stays unset in the preview, while the token estimate is
  // still given.
  if (!r.plan_billed) p.estimated_input_cost_usd = r.estimated_input_cost_usd;
  p.url = r.url;
  p.warnings = warnings;
  return out;
}

// Blocks the calling thread through the approval and the transmission. `transmit` is reached only
// by leaving the loop with a text the user approved and filtering left alone.
CloudStepResult send_step_with_approval(const CloudStepParts& parts, CloudStepRequest request) {
  const CloudStepService& service = parts.service;
  if (!service.resolve || !service.transmit) return failed(std::string(kCloudNotReady));
  auto selection = service.resolve(request.model);
  if (!selection) return failed(std::move(selection.error()));
  std::optional<ai::IdentifyingStrings> identifying;
  // Read once and reused for every rebuild below, so all rounds of one send filter against the
  // same strings.
  if (!selection->keep_identifiers) identifying = parts.identifying();

  StepCloudBuild current = build_step_cloud_request(*selection, identifying, request.system,
                                                    request.text, request.warnings,
                                                    wall_ms(parts.clock));
  // A test ends after the model is resolved and the text filtered, so it still reports a bad model
  // choice but raises no card and sends no notification.
  if (request.test == registry::DryRun::Yes) return CloudReply{std::move(current.preview)};

  if (!parts.approvals) return CloudReply{CloudRefused{std::string(kCloudSendExpired)}};
  Approvals& approvals = *parts.approvals;
  if (waiting_cloud_sends(approvals, request) >= kWaitingCloudSends) {
    return failed(fmt::format("{} sends of this pipeline are already waiting for you in Approvals.",
                              kWaitingCloudSends));
  }

  // Fixed once for all rounds: if the first card took four minutes, a second one gets only what is
  // left, so repeated edits can't extend the wait.
  const std::uint64_t deadline = wall_ms(parts.clock) + kCloudApprovalMs;
  // A card restored for this run and node brings no second notification, nor does a card raised
  // again after an edit.
  if (!has_restored_approval(approvals, request.run.run_id, request.node_id) && service.notify) {
    service.notify("Send to a cloud model?",
                   fmt::format("{} wants to send text to {}. Open Talvick → Pipelines → Approvals.",
                               request.run.workflow_name, current.preview.company));
  }
  for (;;) {
    const std::uint64_t now = wall_ms(parts.clock);
    // Must come before the timeout is computed: `deadline - now` is unsigned and would wrap to a
    // huge wait once the deadline has passed.
    if (now >= deadline) return CloudReply{CloudRefused{std::string(kCloudSendExpired)}};
    ApprovalRequest card;
    card.cloud = current.preview;
    card.runId = request.run.run_id;
    card.workflowId = request.run.workflow_id;
    card.workflowName = request.run.workflow_name;
    card.nodeId = request.node_id;
    card.title = fmt::format("Send to {} ({})?", current.preview.company,
                             current.preview.model_label);
    if (current.preview.refiltered) card.message = std::string(kCloudEditFiltered);
    card.data = Json{{"text", current.preview.text}};
    card.timeout = std::chrono::duration<std::uint64_t, std::milli>(deadline - now);
    std::optional<RunStop> stopped;
    if (parts.run_stop) {
      // Keeps the stop reason in `stopped`, which is read after the card is withdrawn to tell a
      // shutdown from a stopped run. It captures this round's locals by reference, so it must not
      // be called after the round ends.
      card.withdraw_when = [&] {
        stopped = parts.run_stop();
        return stopped.has_value();
      };
    }
    ApprovalDecision decision = raise_approval(approvals, std::move(card), now);
    if (decision.withdrawn) {
      if (stopped == RunStop::ShuttingDown) return failed(std::string(kShuttingDown));
      return CloudReply{CloudRefused{std::string(kRunStoppedNothingSent)}};
    }
    if (decision.kind == ApprovalDecision::Kind::Rejected)
      return CloudReply{CloudRefused{std::string(kCloudSendCancelled)}};
    if (decision.kind == ApprovalDecision::Kind::Expired)
      return CloudReply{CloudRefused{std::string(kCloudSendExpired)}};

    std::string edited = approved_text(decision.data, current.preview.text);
    // Approved as shown: the request already built is sent, without another build.
    if (edited == current.preview.text) break;
    StepCloudBuild rebuilt = build_step_cloud_request(*selection, identifying, request.system,
                                                      edited, request.warnings,
                                                      wall_ms(parts.clock));
    // Say A was shown and the user approved it edited to B. If filtering leaves B alone, B is sent
    // without a second card; if it yields C, C goes on a new card, and approving C unchanged ends
    // the loop.
    if (rebuilt.preview.text == edited) {
      current = std::move(rebuilt);
      break;
    }
    // Filtering changed the edit: the filtered text goes back to the user before anything is sent.
    rebuilt.preview.refiltered = true;
    current = std::move(rebuilt);
  }

  auto answer = service.transmit(current.request);
  if (!answer) return failed(std::move(answer.error()));
  return CloudReply{CloudAnswer{std::move(*answer), current.preview.provider_label,
                                current.preview.model_label}};
}

std::expected<std::string, registry::StepError> send_cloud_step(
    const registry::StepContext& context, CloudStepRequest request) {
  auto reply = pipeline_host(context).cloud_step_send_with_approval(std::move(request));
  if (reply) return std::move(*reply);
  // Only the kind and message are taken from the host's error; the flag is false and the last
  // field empty whatever it held.
  return std::unexpected(registry::StepError{reply.error().kind, std::move(reply.error().message),
                                             false, std::nullopt});
}

}  // namespace talvick::pipelines::engine
