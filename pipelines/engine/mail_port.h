// The mail port: the jobs a step gives one IMAP/SMTP account, their replies and failures, the
// saved recipient lists, and the mail service and list reader that the mail subsystem implements.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/asio.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/port_basics.h"

namespace talvick::pipelines::engine {

// Mail operations on one IMAP/SMTP account: its address, its folder list, an IMAP operation on
// one folder, or an SMTP send. A folder is a name as the server lists it (decoded), "INBOX" in
// any case, or a role written with a leading backslash ("\\Sent"). UIDs are IMAP UIDs.
namespace mail {
struct Address {
  friend bool operator==(const Address&, const Address&) = default;
};
struct ListFolders {
  friend bool operator==(const ListFolders&, const ListFolders&) = default;
};
// The folder's status and the UIDs above `since_uid`, at most `limit` of them (0: none searched).
struct Examine {
  std::string folder;
  std::uint64_t limit = 0;
  std::uint32_t since_uid = 0;
  friend bool operator==(const Examine&, const Examine&) = default;
};
// Header blocks (`whole` false) or whole messages of the UIDs.
struct Fetch {
  std::string folder;
  std::vector<std::uint32_t> uids;
  bool whole = false;
  friend bool operator==(const Fetch&, const Fetch&) = default;
};
// The messages whose Message-ID header holds the text; without one, the flagged messages.
struct Search {
  std::string folder;
  std::optional<std::string> message_id;
  friend bool operator==(const Search&, const Search&) = default;
};
struct StoreFlags {
  std::string folder;
  std::vector<std::uint32_t> uids;
  std::vector<std::string> flags;
  bool add = true;
  friend bool operator==(const StoreFlags&, const StoreFlags&) = default;
};
struct Move {
  std::string folder;
  std::vector<std::uint32_t> uids;
  std::string to_folder;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Append {
  std::string folder;
  std::vector<std::string> flags;
  std::string message;  // the raw RFC 5322 bytes
  friend bool operator==(const Append&, const Append&) = default;
};
struct Send {
  std::string from;
  std::vector<std::string> to;  // every envelope recipient
  std::string message;          // the raw RFC 5322 bytes
  friend bool operator==(const Send&, const Send&) = default;
};

enum class FolderRole : std::uint8_t { Inbox, Sent, Drafts, Archive, Trash, Junk, All, Flagged };
// One folder as the folder list shows it.
struct FolderEntry {
  std::string name;  // decoded from modified UTF-7
  bool selectable = true;
  std::optional<FolderRole> role;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};
// One message of a UID FETCH answer.
struct FetchedMessage {
  std::uint32_t uid = 0;
  std::uint32_t size = 0;  // RFC822.SIZE, else the length of `raw`
  std::vector<std::string> flags;
  std::optional<std::int64_t> received;  // INTERNALDATE, ms since the Unix epoch
  std::string raw;                       // BODY[HEADER] or BODY[]; empty without a body item
  friend bool operator==(const FetchedMessage&, const FetchedMessage&) = default;
};

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Folders {
  std::vector<FolderEntry> folders;
  friend bool operator==(const Folders&, const Folders&) = default;
};
struct Status {
  std::optional<std::uint64_t> highest_modseq;
  std::vector<std::uint32_t> uids;  // ascending
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;  // 0 when the server gave none
  std::uint32_t exists = 0;
  bool more = false;  // more new UIDs wait than the limit let through
  friend bool operator==(const Status&, const Status&) = default;
};
struct Messages {
  std::vector<FetchedMessage> messages;  // ascending by uid
  friend bool operator==(const Messages&, const Messages&) = default;
};
struct Uids {
  std::vector<std::uint32_t> uids;  // ascending
  friend bool operator==(const Uids&, const Uids&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
}  // namespace mail

using MailJob = std::variant<mail::Address, mail::ListFolders, mail::Examine, mail::Fetch,
                             mail::Search, mail::StoreFlags, mail::Move, mail::Append, mail::Send>;
using MailReply =
    std::variant<mail::Text, mail::Folders, mail::Status, mail::Messages, mail::Uids, mail::Done>;

// Every failure of the mail transport is one of these, with one sentence for the user.
enum class MailErrorKind : std::uint8_t {
  Auth,
  Busy,
  Connection,
  Certificate,
  Encryption,
  NotFound,
  Unsupported,
  Other,
};
struct MailError {
  MailErrorKind kind = MailErrorKind::Other;
  std::string message;
  friend bool operator==(const MailError&, const MailError&) = default;
};
// How a mail failure reaches a step: Busy as a wait of 60 s with status 429, the others plain
// with their kind's status (401, 0, 495, 426, 404, 501, 400).
[[nodiscard]] ApiError mail_api_error(const MailError& error);
// A job's answer: the reply, or the failure as the step sees it.
using MailResult = std::expected<MailReply, ApiError>;

// A saved recipient list.
struct ListAddress {
  std::string email;
  std::string name;
  friend bool operator==(const ListAddress&, const ListAddress&) = default;
};
struct EmailList {
  std::string id;
  std::string name;
  std::vector<ListAddress> addresses;
  std::string note;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  friend bool operator==(const EmailList&, const EmailList&) = default;
};

class MailService {
 public:
  virtual ~MailService() = default;
  [[nodiscard]] virtual core::asio::awaitable<MailResult> run_job(std::string account_id,
                                                                  MailJob job) = 0;
};

// The saved recipient lists, read on the store's connection (the mail subsystem's reader).
using EmailListReader = std::function<core::Result<std::vector<EmailList>>(core::Database& db)>;

}  // namespace talvick::pipelines::engine
