// A logged-in IMAP session of one mail account and the commands run on it: login, folder
// listing and resolution, SELECT/EXAMINE, UID FETCH, UID STORE, LOGOUT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mailbox/imap_connection.h"
#include "pipelines/mailbox/mail_settings.h"

namespace talvick::pipelines::mailbox {

using engine::mail::FetchedMessage;
using engine::mail::FolderEntry;
using engine::mail::FolderRole;

// One listed folder.
struct MailFolder {
  std::string raw_name;  // as the server lists it (modified UTF-7); every command uses it
  std::string name;      // decoded, or a copy of raw_name when it doesn't decode
  bool selectable = true;
  std::optional<FolderRole> role;
  friend bool operator==(const MailFolder&, const MailFolder&) = default;
};

// The answer to SELECT or EXAMINE.
struct FolderStatus {
  std::vector<std::string> flags;
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> unseen;
  std::vector<std::string> permanent_flags;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint64_t> highest_modseq;
};

struct ImapSession {
  ImapConnection connection;
  std::string preset;
  std::optional<std::vector<MailFolder>> folders;  // filled by the first list_folders
  std::set<std::string> capabilities;              // upper-cased
  MailLimits limits;
};

[[nodiscard]] asio::awaitable<MailOutcome<std::unique_ptr<ImapSession>>> connect_imap(
    MailSettings settings, std::string password, std::optional<std::string> pinned_der,
    MailLimits limits, TrustSettings trust);

// Sends LOGOUT (at most the goodbye limit), whatever comes of it, then closes the connection.
[[nodiscard]] asio::awaitable<void> logout_imap_session(std::unique_ptr<ImapSession> session);

[[nodiscard]] bool has_capability(const ImapSession& session, std::string_view name);

[[nodiscard]] asio::awaitable<MailOutcome<const std::vector<MailFolder>*>> list_folders(
    ImapSession& session);
[[nodiscard]] asio::awaitable<MailOutcome<std::vector<FolderEntry>>> list_account_folders(
    ImapSession& session);
// The wanted folder (a name, "INBOX" in any case, or a role such as "\Sent") as the server
// spells it.
[[nodiscard]] asio::awaitable<MailOutcome<std::string>> resolve_folder(ImapSession& session,
                                                                      std::string wanted);
// SELECT (writable) or EXAMINE, every time it is called.
[[nodiscard]] asio::awaitable<MailOutcome<FolderStatus>> select_folder(ImapSession& session,
                                                                      std::string folder,
                                                                      bool writable);

[[nodiscard]] asio::awaitable<MailOutcome<std::vector<FetchedMessage>>> fetch_messages(
    ImapSession& session, std::string uid_set, std::string items);
[[nodiscard]] asio::awaitable<MailOutcome<void>> store_flags(ImapSession& session,
                                                            std::string uid_set,
                                                            std::string query);

// Runs one command of a job under a time limit: a refusal or failure through `imap_error` with
// `context`, the limit as "The mail server stopped answering.".
[[nodiscard]] asio::awaitable<MailOutcome<std::vector<ImapResponse>>> run_step(
    ImapSession& session, const ImapCommand& command, milliseconds limit, std::string_view context,
    std::size_t max_literal = kOtherLiteralMax);
// The same, with `unsent_context` for a command that never went out.
[[nodiscard]] asio::awaitable<MailOutcome<std::vector<ImapResponse>>> run_step(
    ImapSession& session, const ImapCommand& command, milliseconds limit,
    std::string_view unsent_context, std::string_view context, std::size_t max_literal);

// Folder names and roles.
[[nodiscard]] std::optional<std::string> decode_mailbox_name(std::string_view raw);
[[nodiscard]] std::optional<FolderRole> special_use_role(std::string_view text);
[[nodiscard]] std::string strip_leading_backslashes(std::string_view text);
// A LIST answer's attributes and name as a folder.
[[nodiscard]] MailFolder folder_from_list(const std::vector<std::string>& attributes,
                                          std::string raw_name);
// INTERNALDATE ("%d-%b-%Y %H:%M:%S %z") as ms since the Unix epoch.
[[nodiscard]] std::optional<std::int64_t> parse_internal_date(std::string_view text);
// The messages of FETCH answers (those without a UID are dropped).
[[nodiscard]] std::vector<FetchedMessage> fetched_messages(std::vector<ImapResponse> answers);

}  // namespace talvick::pipelines::mailbox
