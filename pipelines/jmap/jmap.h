// A small JMAP client (RFC 8620 core, RFC 8621 mail): the account's session, method calls and
// the picking of their answers, JMAP method and set errors as plain sentences with an HTTP-like
// status, and the Email methods and blob download the Fastmail steps need.
//
// The client never reaches the network itself: every request goes through the engine host's
// account call, which adds the account's sign-in and keeps it on Fastmail's API addresses. Nothing
// is cached; each operation fetches the session it needs. All operations block the calling step
// thread until the answer comes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::jmap {

using core::Json;
using engine::ApiError;
using engine::PipelineHost;
using registry::StepError;

inline constexpr std::string_view kCoreCapability = "urn:ietf:params:jmap:core";
inline constexpr std::string_view kMailCapability = "urn:ietf:params:jmap:mail";
inline constexpr std::string_view kSubmissionCapability = "urn:ietf:params:jmap:submission";

// Fastmail's answer when an answer doesn't hold what was asked.
inline constexpr std::string_view kForeignAnswer = "Fastmail answered something Talvick didn't ask for.";

// Core and mail, in that order.
[[nodiscard]] std::vector<std::string> mail_capabilities();
// Core, mail and submission.
[[nodiscard]] std::vector<std::string> sending_capabilities();

// What an operation keeps of the account's JMAP session.
struct JmapSession {
  std::string api_url;       // never empty
  std::string download_url;  // a template; may be empty
  std::string upload_url;    // a template; may be empty
  std::string account_id;    // the primary mail account; never empty
  std::string username;      // may be empty
  friend bool operator==(const JmapSession&, const JmapSession&) = default;
};

struct JmapQueryResult {
  std::vector<std::string> ids;  // in the server's order
  std::string query_state;       // empty when the server gave none
};

template <class T>
using ApiOr = std::expected<T, ApiError>;

// The session resource of the provider ("/jmap/session" on Fastmail's API host).
[[nodiscard]] std::string session_address();

[[nodiscard]] ApiOr<JmapSession> jmap_session(PipelineHost& host, const std::string& account_id);

// One POST of {"using", "methodCalls"} to the session's API address: the "methodResponses".
[[nodiscard]] ApiOr<std::vector<Json>> jmap_call(PipelineHost& host, const std::string& account_id,
                                                 const std::string& api_url,
                                                 const std::vector<std::string>& capabilities,
                                                 std::vector<Json> method_calls);

// The arguments of the response with this call id and method name (an "error" response with the
// call id becomes its method error).
[[nodiscard]] ApiOr<const Json*> jmap_method_response(const std::vector<Json>& responses,
                                                      std::string_view method,
                                                      std::string_view call_id);

[[nodiscard]] ApiError jmap_method_error(const Json& arguments);

// Why a "/set" (or "/import") answer refused the record under `key` ("notUpdated",
// "notCreated"), or nothing when it didn't.
[[nodiscard]] std::optional<std::string> jmap_set_error(const Json& arguments, std::string_view key,
                                                        std::string_view id);

[[nodiscard]] ApiOr<std::vector<Json>> jmap_email_get(PipelineHost& host,
                                                      const std::string& account_id,
                                                      const JmapSession& session,
                                                      const std::vector<std::string>& ids,
                                                      const std::vector<std::string>& properties);

// Newest first by "receivedAt".
[[nodiscard]] ApiOr<JmapQueryResult> jmap_email_query(PipelineHost& host,
                                                      const std::string& account_id,
                                                      const JmapSession& session, const Json& filter,
                                                      std::uint64_t limit);

// Fetches the session and updates one email with the patch.
[[nodiscard]] std::expected<void, StepError> jmap_email_set(PipelineHost& host,
                                                            const std::string& account_id,
                                                            const std::string& email_id,
                                                            const Json& patch);

// The status of a download that passed its cap.
inline constexpr std::uint16_t kOverCapStatus = 413;

// The blob's bytes. The transfer stops once more than `cap` bytes have come, and the download
// then fails with status 413 (kOverCapStatus).
[[nodiscard]] ApiOr<std::string> jmap_download_blob(PipelineHost& host,
                                                    const std::string& account_id,
                                                    const JmapSession& session,
                                                    const std::string& blob_id, std::uint64_t cap);

// The download address for a blob: the session's template filled in.
[[nodiscard]] std::string blob_download_address(const JmapSession& session,
                                                const std::string& blob_id);

}  // namespace talvick::pipelines::jmap
