// Sending one email to a saved email list from a mail integration's send step (Gmail, Outlook):
// the settings the list mode adds to the step, the run that picks the list, fills the email for
// it, always asks first, keeps a per-step daily cap and hands the emails one by one to the
// integration's own send function, and the saving of drafts for a list.
//
// In the Bcc mode the one email names nobody in To ("undisclosed-recipients:;"); the sender keeps
// the list in the envelope.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "pipelines/email/composer.h"
#include "pipelines/engine/host.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::list_send {

using core::Json;
using email::OutgoingEmail;
using engine::EmailList;
using engine::ListAddress;
using registry::StepContext;
using registry::StepError;
using registry::StepOutcome;

inline constexpr std::uint64_t kCapWindowMs = 86'400'000;

// The integration's one-email send: it delivers the email through the step's account, or fails
// without having delivered it. A request that went out and got no answer fails with the
// may-have-arrived mark (engine::send_error_from_api), so it is never sent again.
struct ListSender {
  std::function<std::expected<void, StepError>(const OutgoingEmail& email)> send;
  std::chrono::nanoseconds pause{std::chrono::seconds(1)};  // before every send but the first
};

// The integration's draft save: the service's answer (an object, "id" read), or the failure.
struct ListDrafter {
  std::function<std::expected<Json, StepError>(const OutgoingEmail& email)> save;
};

// Adds "sendTo", "list", "listName", "listMode", "footer" and (unless `no_cap`) "dailyCap" to the
// step's schema and defaults, and shows the address fields and "confirm" only for addresses.
void list_send_definitions(Json& schema, Json& defaults, const std::vector<std::string>& address_keys,
                           bool no_cap);

[[nodiscard]] std::expected<EmailList, StepError> pick_email_list(const StepContext& context,
                                                                  const Json& settings);
// The subject and the body (footer included) filled from the item.
[[nodiscard]] std::pair<std::string, std::string> render_list_email(const Json& settings,
                                                                    const Json& item,
                                                                    const std::string& list_name,
                                                                    bool each);
[[nodiscard]] std::vector<OutgoingEmail> build_list_emails(bool each,
                                                           const std::vector<ListAddress>& addresses,
                                                           const std::string& subject,
                                                           const std::string& body);
[[nodiscard]] std::string fill_recipient_fields(std::string text, const ListAddress& person);
// The pairs (time, people) of the step's send record younger than a day.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> email_cap_state(
    const StepContext& context, std::uint64_t now);
[[nodiscard]] std::expected<void, StepError> list_send_daily_cap(const StepContext& context,
                                                                 const Json& settings,
                                                                 const EmailList& list);
[[nodiscard]] Json list_send_preview(const EmailList& list, bool each, const std::string& subject,
                                     const std::string& body);

[[nodiscard]] StepOutcome send_to_email_list(const StepContext& context, const Json& settings,
                                             const Json& input, const ListSender& sender);
[[nodiscard]] StepOutcome save_list_drafts(const StepContext& context, const Json& settings,
                                           const Json& input, const ListDrafter& drafter);

}  // namespace talvick::pipelines::list_send
