// The cloud port: a step's request to a cloud model, the replies a step tells apart, and what
// the application lends the host for those sends.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "pipelines/engine/port_basics.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"

namespace talvick::ai {
struct CloudRequest;
struct CloudSelection;
}  // namespace talvick::ai

namespace talvick::pipelines::engine {

// A step's request to a cloud model; the cloud service prepares, redacts, shows it for approval
// and sends it.
struct CloudStepRequest {
  registry::RunInfo run;
  std::string node_id;
  std::string step_name;
  Json settings;
  std::string system;
  std::string text;
  // The model asked: "provider:model id", or empty for the one chosen in the AI settings.
  std::string model;
  // Shown with the text on the approval card (and in a test's preview).
  std::vector<std::string> warnings;
  // A test: nothing is asked or sent; the host answers with a preview of the send.
  registry::DryRun test = registry::DryRun::No;
};

// The model's answer to a cloud send, with the provider's and the model's labels.
struct CloudAnswer {
  std::string text;
  std::string provider_label;
  std::string model_label;
  friend bool operator==(const CloudAnswer&, const CloudAnswer&) = default;
};
// What a cloud send will transmit, shown on its approval card (and as a test's preview).
using CloudPreview = store::CloudPreview;
// The send did not happen: the user cancelled it, or nobody answered in time.
struct CloudRefused {
  std::string message;
  friend bool operator==(const CloudRefused&, const CloudRefused&) = default;
};
using CloudReply = std::variant<CloudAnswer, CloudPreview, CloudRefused>;
using CloudStepResult = std::expected<CloudReply, registry::StepError>;

// What the application lends the host for cloud sends of steps.
struct CloudStepService {
  // The step's "model" setting as one catalogue model with its credential, or the sentence
  // that says what is wrong with it.
  std::function<std::expected<ai::CloudSelection, std::string>(const std::string& model_choice)>
      resolve;
  // Sends the request (plus its one authentication header) and blocks until the whole answer
  // text or the failure sentence is there.
  std::function<std::expected<std::string, std::string>(const ai::CloudRequest& request)>
      transmit;
  // A desktop notification; a failure is the service's own to report.
  std::function<void(const std::string& title, const std::string& body)> notify;
};

}  // namespace talvick::pipelines::engine
