// The exact request of one cloud question, per provider: address, headers (all but the
// authentication header, which is added only when it is sent) and JSON body, together with what
// the preview shows before anything is sent: labels, the data note, the body's size and the
// estimated input tokens and cost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/cloud_models.h"
#include "ai/redaction.h"
#include "core/json.h"

namespace talvick::ai {

struct CloudMessage {
  std::string role;  // only "user" and "assistant" are sent
  std::string content;
  friend bool operator==(const CloudMessage&, const CloudMessage&) = default;
};

struct CloudRequestOptions {
  KeyKind auth = KeyKind::ApiKey;
  std::string auth_label;
  std::optional<IdentifyingStrings> identifying;  // present: message contents are redacted
  std::optional<std::string> google_project;
  std::uint64_t now_ms = 0;  // for the prices in effect
};

// Never holds the secret.
struct CloudRequest {
  std::string id;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> redactions;
  std::string auth_label;
  core::Json body = core::Json::object();  // members in byte order of their names
  std::string provider_label;
  std::string company;
  std::string model;
  std::string model_label;
  std::string key_header;
  std::string data_note;
  std::uint64_t body_bytes = 0;
  std::uint64_t estimated_input_tokens = 0;
  double estimated_input_cost_usd = 0;
  double output_per_m = 0;
  bool plan_billed = false;
  KeyKind auth = KeyKind::ApiKey;
  CloudProvider provider = CloudProvider::Anthropic;

  // Whether the credential is the provider's browser sign-in rather than a pasted key.
  [[nodiscard]] bool uses_signin() const { return auth != KeyKind::ApiKey; }
  // The body exactly as it is sent: compact JSON.
  [[nodiscard]] std::string body_text() const;
};

// The data notes, per provider.
[[nodiscard]] std::string_view cloud_data_note(CloudProvider provider);

// The request for `model`; messages of other roles than "user" and "assistant" are dropped, the
// kept ones redacted when the options carry identifiers (their labels extend `redactions`).
[[nodiscard]] CloudRequest build_cloud_request(std::string id, const CloudModel& model,
                                               std::string system,
                                               std::vector<CloudMessage> messages,
                                               std::vector<std::string> redactions,
                                               CloudRequestOptions options);

// The request's preview as a JSON record, members named as the request's fields.
[[nodiscard]] core::OrderedJson cloud_request_preview_json(const CloudRequest& request);

}  // namespace talvick::ai
