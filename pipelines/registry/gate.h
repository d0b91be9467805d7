// The confirm-or-practice gate: every step that changes something outside the computer (sends a
// message, posts a comment, creates or moves an item, uploads a file, calls a tool that may change
// things) passes it just before it acts, and it is the only way to the data a send may use.
//
// From the run's mode and the step's settings it decides one of three things:
//  - a run of "Test this node" (the dry-run mark) or a step in practice mode only describes what it
//    would do: {"dryRun": true, "wouldDo": data} or {"practice": true, "wouldDo": data}, and no
//    approval is raised and nothing is sent;
//  - a step that confirms raises an approval card with the exact data and waits (at most the
//    approval limit, 24 hours); the user may edit the data; what comes back is checked again
//    before the step may act on it; a refusal ends the step "rejected", no answer "expired";
//  - any other step acts at once on its data.
//
// The gate needs two things of the engine that runs the step, given as `GateContext`: the host's
// approval operation (`ApprovalHost`), and the run's identity and mode.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::registry {

// Makes, from the card's data, the web address where the item can be opened in its service. Shared
// because the host keeps it with the waiting card.
using LinkMaker = std::shared_ptr<const std::function<std::string(const core::Json& data)>>;

enum class DesktopNotice { Show, Skip };

// What the host turns into a waiting approval card (`store::ApprovalInfo`): the title and message
// become the card's, the data its editable data, the link maker's text its link; the card expires
// `wait_limit` after it was raised.
struct ApprovalRequest {
  std::optional<store::CloudPreview> cloud;  // absent for step approvals
  std::string run_id;
  std::string workflow_id;
  std::string workflow_name;
  std::string node_id;
  std::string title;
  std::string message;
  std::chrono::milliseconds wait_limit{0};
  core::Json data;
  LinkMaker link;
  DesktopNotice notify = DesktopNotice::Show;
};

// The user's decision on a card.
struct ApprovalDecision {
  enum class Kind { Approved, Refused, Expired };
  Kind kind = Kind::Expired;
  core::Json data;  // Approved: the card's data as the user left it, edited or not

  [[nodiscard]] static ApprovalDecision approved(core::Json data) {
    return {Kind::Approved, std::move(data)};
  }
  [[nodiscard]] static ApprovalDecision refused() { return {Kind::Refused, nullptr}; }
  [[nodiscard]] static ApprovalDecision expired() { return {Kind::Expired, nullptr}; }
};

// The host operation the gate uses; the engine's host implements it.
class ApprovalHost {
 public:
  virtual ~ApprovalHost() = default;
  // Raises the card (with a desktop notice when the request asks for one and the host's own rules
  // allow it) and blocks the calling thread until the user decides or the request's wait limit
  // passes. Never fails otherwise: whatever goes wrong showing the card ends as Expired.
  virtual ApprovalDecision notify_approval(ApprovalRequest request) = 0;
};

// The time limits of approvals, read from the engine's settings so that tests can let a 24-hour
// wait run out in milliseconds.
struct ApprovalLimits {
  std::chrono::milliseconds wait = std::chrono::hours(24);
};

// What the gate needs of the step's run.
struct GateContext {
  ApprovalHost& host;
  RunInfo run;
  std::string node_id;
  DryRun dry_run = DryRun::No;
  ApprovalLimits limits;
};

// Whether a step that has no yes/no "confirm" setting asks first. Nearly every sending step asks;
// a few light ones (posting a Todoist comment, adding text to a Notion page) do not.
enum class ConfirmDefault { Ask, DontAsk };

// The problems of the data the action would use, in the validator's voice; empty when it may act.
using DataCheck = std::function<std::vector<std::string>(const core::Json& data)>;

// A DataCheck that holds the data against a settings-style schema (pipelines/registry/validate.h).
[[nodiscard]] DataCheck schema_check(core::Json schema);

// What the step asks of the gate.
struct GateAsk {
  ConfirmDefault confirm_default = ConfirmDefault::Ask;
  // The question on the card, in the node's words ("Post this comment in Todoist?").
  std::string title;
  // What will happen, composed by the step ("WhatsApp message to {to}: “{text}”").
  std::string message;
  // The JSON object the action will use, in the form the step reads it back from `Proceed`.
  core::Json data;
  LinkMaker link;
  // Run on the data an approval card gives back before the step may act on it. Without one, the
  // data only has to be of the same JSON type as the data shown.
  DataCheck check;
};

class Proceed;
// The step must return this outcome at once and act on nothing.
struct Finished {
  StepOutcome outcome;
};
using GateResult = std::variant<Proceed, Finished>;

[[nodiscard]] GateResult confirm_or_practice(const GateContext& context, const core::Json& settings,
                                             GateAsk ask);

// Act now, on exactly this data: the approved card's data when the user was asked. Only the gate
// makes one, so an operation that sends can take a `Proceed` to show it went through the gate;
// steps build their request from `data()`, never from their own earlier copy.
class Proceed {
 public:
  [[nodiscard]] const core::Json& data() const& { return data_; }
  [[nodiscard]] core::Json take_data() && { return std::move(data_); }
  // True when a card was shown and approved.
  [[nodiscard]] bool approved() const { return approved_; }

 private:
  friend GateResult confirm_or_practice(const GateContext&, const core::Json&, GateAsk);
  Proceed(core::Json data, bool approved) : data_(std::move(data)), approved_(approved) {}
  core::Json data_;
  bool approved_ = false;
};

// The texts a refused or an expired card ends the step with. Approved data that fails its check
// ends the step failed: "The edited data can't be used ({problems}); nothing was done".
inline constexpr std::string_view kRefusedText = "You said no; nothing was done";
inline constexpr std::string_view kExpiredText = "No answer within 24 hours; nothing was done";

}  // namespace talvick::pipelines::registry
