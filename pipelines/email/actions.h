// The email action set: nine node types (send, reply, forward, create draft, mark read, flag,
// move, archive, save attachments) written once over a mail back end and built once per back end
// (email accounts here; the other mail services with their own back ends). The run code is the
// same for every back end; what differs lies behind `MailBackend`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/email/composer.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/schema.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"

namespace talvick::pipelines::email {

using registry::StepContext;
using registry::StepError;

// The email a step works on, found again in the mailbox: an IMAP folder and UID, or a service's
// own id.
struct FoundEmail {
  std::string folder;
  std::uint32_t uid = 0;
  std::string id;
};

enum class EmailMark { Read, Flagged, Answered };

// Writes the whole message for an email, except its Date and Message-ID headers.
using MessageBuilder = std::function<Composed(const OutgoingEmail&)>;

template <class T>
using StepResult = std::expected<T, StepError>;

// The largest raw message an action forwards or takes attachments from (25 MiB).
inline constexpr std::uint64_t kLargestRawMessage = 26'214'400;
inline constexpr std::string_view kRawTooBig =
    "The email is over 25 MB with its attachments; Talvick doesn't send it on.";
inline constexpr std::string_view kUnexpectedMailAnswer =
    "The mail server answered something Talvick didn't ask for.";

class MailBackend {
 public:
  virtual ~MailBackend() = default;
  // "mail": type ids are "{prefix}.action.{name}".
  [[nodiscard]] virtual std::string_view type_prefix() const = 0;
  // "email account": names end " ({suffix})".
  [[nodiscard]] virtual std::string_view name_suffix() const = 0;
  [[nodiscard]] virtual std::string_view backend_keyword() const = 0;
  [[nodiscard]] virtual std::string_view provider() const = 0;
  [[nodiscard]] virtual std::string_view no_account_text() const = 0;
  [[nodiscard]] virtual std::string_view no_email_text() const = 0;
  // Whether the step's input holds an email of this back end at all (email accounts: a "folder").
  [[nodiscard]] virtual bool holds_email(const core::Json& input) const = 0;
  [[nodiscard]] virtual std::optional<std::string> how_it_works(const store::Workflow& pipeline,
                                                                std::string_view node_id) const = 0;

  [[nodiscard]] virtual StepResult<FoundEmail> find_incoming_email(const StepContext& context,
                                                                   const core::Json& input) const = 0;
  // The whole raw message of the incoming email, at most 25 MiB.
  [[nodiscard]] virtual StepResult<std::string> fetch_raw_email(const StepContext& context,
                                                                const core::Json& input) const = 0;
  [[nodiscard]] virtual StepResult<void> move_email(const StepContext& context,
                                                    const FoundEmail& email,
                                                    const std::string& target) const = 0;
  [[nodiscard]] virtual StepResult<void> set_email_mark(const StepContext& context,
                                                        const FoundEmail& email, EmailMark mark,
                                                        bool value) const = 0;
  // Sends the email through the account, keeps a copy in Sent, and gives the step's output.
  [[nodiscard]] virtual StepResult<core::Json> send_email(const StepContext& context,
                                                          const OutgoingEmail& email,
                                                          const MessageBuilder& builder,
                                                          core::Json extra) const = 0;
  // Stores a finished message in the account's Drafts.
  [[nodiscard]] virtual StepResult<void> save_draft(const StepContext& context,
                                                    std::string message) const = 0;
  [[nodiscard]] virtual StepResult<std::string> own_address(const StepContext& context) const = 0;
};

// The nine entries, in palette order, with the back end's prefix, names, provider and keyword.
[[nodiscard]] std::vector<registry::NodeType> email_action_definitions(
    std::shared_ptr<const MailBackend> backend);

// "To is empty" for a send or forward whose "to" is missing or blank.
[[nodiscard]] std::vector<std::string> check_send_settings(const core::Json& settings);
[[nodiscard]] std::vector<std::string> check_move_settings(const core::Json& settings);

// A copy of the value with the object's fields put in (replacing fields of the same name).
[[nodiscard]] core::Json extend_json_object(core::Json value, const core::Json& fields);
// The output with "notLookedUp" set when the lookup failed.
[[nodiscard]] core::Json add_not_looked_up(core::Json output,
                                           const std::optional<std::string>& lookup_failure);

// The folder Save attachments writes to: the setting rendered against the item, each filled-in
// value without "/", "\" and NUL ("." and ".." becoming "_"), then "~" expanded. Refused unless
// it is absolute, inside the home folder, outside the program's data and out of hidden folders,
// links resolved.
[[nodiscard]] std::expected<std::string, std::string> attachment_folder(std::string_view setting,
                                                                        const core::Json& item);
// The file name an attachment is saved under: the part after the last "/" or "\", trimmed,
// without control characters and leading dots; "attachment" when nothing is left.
[[nodiscard]] std::string attachment_file_name(std::string_view name);
// Writes the bytes into a new file at the first free numbered path for the name (O_EXCL and
// O_NOFOLLOW, the next number when another file took the name first); never replaces anything.
[[nodiscard]] std::expected<std::filesystem::path, StepError> write_new_attachment_file(
    const std::filesystem::path& folder, const std::string& name, const std::string& bytes);

// The settings every mail service's draft step starts with: "mode" (its help text given), "to",
// "subject", "body", "replyAll" and "practice"; and those of every Save attachments step, "folder"
// and "pattern", with its two output fields.
[[nodiscard]] registry::SchemaParts draft_settings(std::string_view mode_help);
[[nodiscard]] registry::SchemaParts attachment_settings();
[[nodiscard]] std::vector<registry::OutputField> saved_files_output_fields();

// Saves one attachment's bytes into the folder, made first (with its parents) on the first save
// of a run (`made_folder` remembers that) and checked again once it exists: the saved-file
// record {"path", "name", "size"}, or why not.
[[nodiscard]] std::expected<core::Json, StepError> save_attachment_bytes(const std::filesystem::path& folder,
                                                                         const std::string& name,
                                                                         const std::string& bytes,
                                                                         bool& made_folder);

// Downloads one attachment into a new file at the free name for it (made O_CREAT|O_EXCL|
// O_NOFOLLOW in the folder, made as above): `fetch` writes the bytes to the open descriptor. A
// fetch that fails removes the file. The saved-file record with the size written, or why not.
[[nodiscard]] std::expected<core::Json, StepError> download_attachment_file(
    const std::filesystem::path& folder, const std::string& name, bool& made_folder,
    const std::function<std::expected<void, StepError>(int fd)>& fetch);

}  // namespace talvick::pipelines::email
