// The cloud send of a step. The step hands the host one request; the host resolves the model,
// takes the user's identifiers out of the text, builds the exact provider request and shows it on
// an approval card for at most 30 minutes. Only an approved card is transmitted: the text as it
// was shown, or the user's edit, filtered again (an edit that filtering changes comes back as a
// new card). A test only builds the preview.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cloud_model_choice.h"
#include "ai/cloud_request.h"
#include "ai/redaction.h"
#include "core/time.h"
#include "pipelines/engine/approvals.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/run_stop.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::engine {

inline constexpr std::uint64_t kCloudApprovalMs = 30 * 60'000;
// Cloud sends of one pipeline that may wait for the user at a time.
inline constexpr std::size_t kWaitingCloudSends = 3;
inline constexpr std::string_view kCloudSendCancelled = "You cancelled the send; nothing was sent.";
inline constexpr std::string_view kCloudSendExpired = "No answer in 30 minutes, so nothing was sent.";
inline constexpr std::string_view kCloudEditFiltered =
    "Talvick filtered your edit. This is what will be sent.";

// The preview of a step's send and the request it describes.
struct StepCloudBuild {
  CloudPreview preview;
  ai::CloudRequest request;
};

// Redacts `user_text` when identifiers are given and builds the request "pl-cloud-{now_ms}".
[[nodiscard]] StepCloudBuild build_step_cloud_request(
    const ai::CloudSelection& selection, const std::optional<ai::IdentifyingStrings>& identifying,
    const std::string& system, const std::string& user_text,
    const std::vector<std::string>& warnings, std::uint64_t now_ms);

// What a cloud send of a step uses besides the service; tests give their own identifiers.
struct CloudStepParts {
  const CloudStepService& service;
  Approvals* approvals = nullptr;  // none: a card expires at once
  core::Clock& clock;
  std::function<ai::IdentifyingStrings()> identifying = ai::identifying_strings;
  RunStopCheck run_stop;  // none: only a decision or the deadline ends the card
};

// The whole send on the step's thread: the preview of a test, the answer, the user's "no" (or
// an expired card, or a card withdrawn because the run was stopped), or the failure sentence
// ("Talvick is shutting down." when the program stops while the card waits).
[[nodiscard]] CloudStepResult send_step_with_approval(const CloudStepParts& parts,
                                                      CloudStepRequest request);

// The model's reply, or the host's failure as a step failure (never retried: a send that may
// have reached the provider is not repeated on its own).
[[nodiscard]] std::expected<std::string, registry::StepError> send_cloud_step(
    const registry::StepContext& context, CloudStepRequest request);

}  // namespace talvick::pipelines::engine
