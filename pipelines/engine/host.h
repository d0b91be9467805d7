// The engine host: the one interface (`PipelineHost`) through which the scheduler, the trigger
// checks, the run driver and every node type's run, check and sample functions reach the rest of
// the application, and its implementations:
//
//   AppHost      the application's host. It is made once at pipelines start-up; the services
//                that come with other subsystems (accounts, mail, web fetches, the local and
//                cloud AI, MCP servers, the sandbox, live connections, feeds, the snapshot …)
//                are filled in later, each once, and until then its operations answer with that
//                service's "not ready yet" text at once. After `shut_down` every operation that
//                needs one of them answers "Talvick is shutting down." instead.
//   ExampleHost  wraps another host for "Test this node": refuses feed windows, reading aloud and
//                the placeholder account "(account not chosen)", and gives none or empty lists
//                for the account look-ups; everything else passes through unchanged.
//   TestHost     for tests of other modules: in-memory cursors, a hook per service, a record of
//                sleeps.
//
// Node code never touches the database, the network, the keychain or the window system itself;
// it holds a reference to a host and calls it on its own thread. Every operation may be called
// from any thread at any time after the host exists.
//
// The request and answer records of services that other subsystems own (mail jobs, web fetches,
// local-AI requests, cloud sends, MCP tools, sandbox runs, feed entries, live subscriptions) are
// defined here in their smallest useful form; those subsystems extend them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/asio.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "pipelines/engine/approvals.h"
#include "pipelines/engine/bridges.h"
#include "pipelines/engine/cursors.h"
#include "pipelines/engine/notifications.h"
#include "pipelines/engine/sounds.h"
#include "pipelines/engine/speech.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/step.h"
#include "pipelines/store/records.h"
#include "pipelines/store/store.h"

namespace talvick::ai {
struct CloudRequest;
struct CloudSelection;
}  // namespace talvick::ai

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::engine {

using core::Json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// Calls to connected services

struct NoBody {
  friend bool operator==(const NoBody&, const NoBody&) = default;
};
struct JsonBody {
  Json value;
  friend bool operator==(const JsonBody&, const JsonBody&) = default;
};
struct BytesBody {
  std::string bytes;
  friend bool operator==(const BytesBody&, const BytesBody&) = default;
};
struct FormBody {
  Pairs pairs;
  friend bool operator==(const FormBody&, const FormBody&) = default;
};
struct MultipartPart {
  std::string name;
  std::string bytes;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  friend bool operator==(const MultipartPart&, const MultipartPart&) = default;
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
  friend bool operator==(const MultipartBody&, const MultipartBody&) = default;
};
using RequestBody = std::variant<NoBody, JsonBody, BytesBody, FormBody, MultipartBody>;

// One call to a connected service, built by a step. The accounts service adds the sign-in and
// checks the address against the provider's API addresses; steps never reach the network.
struct ApiRequest {
  std::string path;  // relative to the provider's API base, or a full https address under it
  Pairs query;
  Pairs headers;
  RequestBody body;
  std::string method = "GET";
  bool as_user = false;  // Slack only: send with the user's token
  // The longest answer this request takes (never more than the accounts service's own cap): the
  // transfer stops past it and the request fails with status 413. Such a download's answer keeps
  // its bytes as text even when they read as JSON.
  std::optional<std::uint64_t> size_cap;
  friend bool operator==(const ApiRequest&, const ApiRequest&) = default;
};

struct ApiResponse {
  Pairs headers;
  std::optional<std::string> text;  // the raw body, when it is not empty and not JSON
  Json body;
  std::uint16_t status = 0;         // the HTTP status of the answer
  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

enum class ApiErrorKind : std::uint8_t {
  Plain = 0,
  Wait = 1,  // the service asked to wait `wait_ms` before the next try
};

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Plain;
  std::uint64_t wait_ms = 0;
  std::string message;
  Json body;                 // the service's error body, null when there was none
  std::uint16_t status = 0;  // 0 when no answer came
  // The request went out before the failure (no answer came in time): it may have arrived.
  bool may_have_arrived = false;

  [[nodiscard]] static ApiError plain(std::string message, std::uint16_t status = 0) {
    ApiError e;
    e.message = std::move(message);
    e.status = status;
    return e;
  }
  friend bool operator==(const ApiError&, const ApiError&) = default;
};
using ApiResult = std::expected<ApiResponse, ApiError>;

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

// A request of a step to an ordinary web site, carried out on the computer by the host-side web
// fetch: robots.txt, pacing per host, redirects, the size cap and the saved credential are the
// fetch's work.
struct WebBody {
  std::string content_type;
  std::string bytes;
  friend bool operator==(const WebBody&, const WebBody&) = default;
};
struct WebRequest {
  std::string method = "GET";
  std::string url;
  Pairs headers;  // sent in this order on every hop
  std::optional<WebBody> body;
  std::optional<std::string> credential_id;
  std::uint64_t max_bytes = 5'242'880;
  std::uint64_t time_limit_ms = 30'000;  // of each hop; 1000 or less means 1000
  bool related_host_credential = false;
  bool respect_robots = false;
  bool public_only = false;  // refuse addresses on this computer or the local network
  // The address came from earlier steps' data: refused on every hop when it is on this computer
  // or the local network.
  bool host_from_data = false;
  bool follow_redirects = true;
  friend bool operator==(const WebRequest&, const WebRequest&) = default;
};
struct WebAnswer {
  std::string final_url;
  Pairs headers;  // names in lower case, one pair per value
  std::string body;
  std::uint16_t status = 0;
  bool truncated = false;
  friend bool operator==(const WebAnswer&, const WebAnswer&) = default;
};
enum class WebErrorKind : std::uint8_t {
  Robots = 0,
  Refused = 1,
  Network = 2,
  TooManyRedirects = 3,
  Credential = 4,
};
struct WebError {
  WebErrorKind kind = WebErrorKind::Network;
  std::string message;
  bool may_have_arrived = false;  // the request went out before the failure
  // Only a network failure is worth another attempt.
  [[nodiscard]] bool retryable() const { return kind == WebErrorKind::Network; }
  friend bool operator==(const WebError&, const WebError&) = default;
};
// The longest a whole fetch may take: six hops, each with its own limit, the pacing waits before
// them and, when robots.txt is honoured, a robots.txt read for each hop's site.
[[nodiscard]] std::chrono::milliseconds web_fetch_deadline(const WebRequest& request);
using WebResult = std::expected<WebAnswer, WebError>;

// A local-AI request of a step; the local-AI queue labels and orders it by the step the calling
// thread runs.
struct LocalAiRequest {
  std::optional<std::uint64_t> max_tokens;  // the answer's token limit
  std::string system;
  std::string user;
  Json format;  // the answer's format; null for none
  friend bool operator==(const LocalAiRequest&, const LocalAiRequest&) = default;
};
// The answer as a JSON value, or the failure text.
using LocalAiResult = core::Result<Json>;

// One tool of a configured MCP server, as its saved tool list has it.
struct ToolInfo {
  std::string name;
  std::string description;
  Json input_schema;
  friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};
// A configured MCP server with its saved tools.
struct McpServerTools {
  std::string id;
  std::vector<ToolInfo> tools;
};
// A failed tool call: the message, and whether another try may help.
struct McpFailure {
  std::string message;
  bool retryable = false;
  bool may_have_arrived = false;  // the call went out before the failure
};
using McpResult = std::expected<Json, McpFailure>;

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

// A custom code step's run in the sandbox.
struct SandboxRun {
  registry::RunInfo run;
  std::string node_id;
  std::string code;
  Json input;
  Json settings;
};
struct SandboxResult {
  Json output;
  std::vector<std::string> logs;
};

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

// One connected account as the engine's look-ups give it.
struct AccountSummary {
  std::string id;
  std::string email;
  std::vector<std::string> scopes;
  std::string sign_in_key;  // accounts with the same non-empty key share one sign-in
  bool own_client = false;  // signed in with the user's own OAuth client
  bool earlier_client = false;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// The newest sample of the computer, in its JSON form (the "stats_tick" payload).
using Snapshot = Json;
using SnapshotRef = std::shared_ptr<const Snapshot>;

// ---------------------------------------------------------------------------------------------
// Feeds, live events, sounds, approvals, the local-AI queue

// Which run a feed entry comes from.
struct FeedRunIdentity {
  std::string run_id;
  std::string workflow_id;
  std::string trigger_node_id;  // the node of the trigger that started the run; empty by hand
};
// The feed settings of a "Show in a feed window" step.
struct FeedStepSettings {
  std::string feed;   // the named feed chosen, or empty: the step's own feed
  std::string title;  // the title setting
  std::vector<std::string> tag_ids;
};
struct FeedLabels {
  std::vector<store::NamedFeed> feeds;
  std::vector<store::FeedTag> tags;
  friend bool operator==(const FeedLabels&, const FeedLabels&) = default;
};
// Where an entry goes: a named feed by id, or the step's own feed.
struct FeedTarget {
  std::optional<std::string> named_feed_id;
  std::string workflow_id;
  std::string step_id;
  friend bool operator==(const FeedTarget&, const FeedTarget&) = default;
};

// A subscription of a trigger to a chat service's live events; the hub queues the events for
// the subscriber until the trigger's next check takes them.
class LiveSubscription {
 public:
  virtual ~LiveSubscription() = default;
  [[nodiscard]] virtual std::vector<Json> take_events() = 0;
};
using LiveRegistration = std::shared_ptr<LiveSubscription>;

// Whether a run may go on, as the local-AI queue knows it.
enum class RunAnswer { GoOn, Cancelled, Expired };
enum class RunOver { No, Yes };

// ---------------------------------------------------------------------------------------------
// The interface

// The placeholder account of a step whose account is not chosen yet.
inline constexpr std::string_view kAccountNotChosen = "(account not chosen)";
inline constexpr std::string_view kNoAccountChosen = "No account is chosen for this step yet";

class PipelineHost : public registry::ApprovalHost, public registry::StepHost {
 public:
  ~PipelineHost() override = default;

  // Operations in their fixed order.
  [[nodiscard]] virtual core::Status notify_desktop(const std::string& title,
                                                    const std::string& body) = 0;
  [[nodiscard]] virtual core::Status show_in_feed_window(const FeedRunIdentity& run,
                                                         const std::string& step_id,
                                                         const FeedStepSettings& settings,
                                                         const Json& item, Json entry) = 0;
  [[nodiscard]] virtual FeedLabels feed_labels() = 0;
  [[nodiscard]] virtual core::Status speak(const std::string& text, const std::string& voice,
                                           const std::string& speed) = 0;
  [[nodiscard]] virtual core::Result<SoundPlayed> play_sound(const std::string& sound,
                                                             const std::string& volume) = 0;
  // Blocks the calling thread for the duration (the engine's only way to wait between tries).
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> clipboard_sequence() = 0;
  // The clipboard's sequence number right after the application's own last write.
  [[nodiscard]] virtual std::optional<std::uint32_t> own_clipboard_sequence() = 0;
  [[nodiscard]] virtual core::Result<std::optional<std::string>> read_clipboard_text() = 0;
  [[nodiscard]] virtual core::Status write_clipboard_text_step(const std::string& text) = 0;
  // Blocks until the card is decided or expires (the confirm-or-practice gate's operation).
  [[nodiscard]] registry::ApprovalDecision notify_approval(
      registry::ApprovalRequest request) override = 0;
  virtual void close_step_approval(const std::string& run_id, const std::string& node_id,
                                   StepApprovalEnd end) = 0;
  // Blocks until the accounts service answers (or the call's time limit passes).
  [[nodiscard]] virtual ApiResult account_call(const std::string& account_id,
                                               ApiRequest request) = 0;
  [[nodiscard]] virtual std::optional<std::string> read_cursor(const std::string& key) = 0;
  // No value deletes the position.
  virtual void save_trigger_position(const std::string& key, std::optional<std::string> value) = 0;
  [[nodiscard]] virtual SnapshotRef current_snapshot() = 0;
  // The program's own wait for a fresh sample (it asks the sampler for one); none when the host
  // has no sampler, and the caller then polls current_snapshot itself.
  [[nodiscard]] virtual std::optional<SnapshotRef> fresh_snapshot() { return std::nullopt; }
  virtual void remember_step_write(const std::string& run_id, const std::string& step_id,
                                   StepUndo undo) = 0;
  [[nodiscard]] virtual LocalAiResult wait_local_ai(const LocalAiRequest& request) = 0;
  [[nodiscard]] virtual core::Result<LiveRegistration> live_events(
      const std::string& account_id, const std::string& subscriber_key) = 0;
  virtual void stop_live_events(const std::string& subscriber_key) = 0;
  [[nodiscard]] virtual WebResult run_async_request(WebRequest request) = 0;
  [[nodiscard]] virtual std::optional<ToolInfo> mcp_tool_info(const std::string& server_id,
                                                              const std::string& tool) = 0;
  [[nodiscard]] virtual std::expected<Json, registry::StepError> call_mcp_tool(
      const std::string& server_id, const std::string& tool, Json arguments) = 0;
  [[nodiscard]] virtual core::Result<std::string> cloud_step_send_with_approval(
      CloudStepRequest request) = 0;
  // The cloud send with every reply a step tells apart: the answer, a test's preview, or the
  // user's refusal; other failures as the step's error (never retried on its own). The
  // application's host gives these replies itself; this default takes the text of
  // `cloud_step_send_with_approval` as the answer and its failure as the step's error.
  [[nodiscard]] virtual CloudStepResult cloud_step_send(CloudStepRequest request);
  virtual void watch_connections(const std::string& key, const std::string& app_name) = 0;
  virtual void unwatch_connections(const std::string& key) = 0;
  [[nodiscard]] virtual core::Result<std::vector<Json>> connections(
      const std::string& app_name) = 0;
  [[nodiscard]] virtual core::Result<SandboxResult> sandbox_run(SandboxRun run) = 0;
  [[nodiscard]] virtual std::optional<std::string> read_private_cursor(const std::string& key) = 0;
  virtual void save_private_cursor(const std::string& key, std::optional<std::string> value) = 0;
  [[nodiscard]] virtual std::optional<EmailList> email_list(const std::string& list_id) = 0;
  [[nodiscard]] virtual std::optional<AccountSummary> account_info(
      const std::string& account_id) = 0;
  [[nodiscard]] virtual std::vector<AccountSummary> account_sign_ins(
      const std::string& account_id) = 0;
  // Copies a trigger's saved positions to a new sign-in; `trigger_key` is "{pipeline}/{node}".
  virtual void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                             const std::string& new_account) = 0;
  [[nodiscard]] virtual MailResult account_call_typed(const std::string& account_id,
                                                      MailJob job) = 0;
  [[nodiscard]] virtual RunAnswer run_wanted(const std::string& run_id) = 0;
  virtual void withdraw_from_ai_queue(const std::string& run_id, RunOver over) = 0;
};

// ---------------------------------------------------------------------------------------------
// The services AppHost is given

// The accounts service: sends a step's request with the account's sign-in, and marks accounts
// with their client state (own client, earlier client, sign-in key).
class AccountsService {
 public:
  virtual ~AccountsService() = default;
  [[nodiscard]] virtual core::asio::awaitable<ApiResult> send_request(std::string account_id,
                                                                      ApiRequest request) = 0;
  [[nodiscard]] virtual core::Result<std::vector<AccountSummary>> annotate(
      core::Database& db, std::vector<store::AccountRow> accounts) = 0;
};

class MailService {
 public:
  virtual ~MailService() = default;
  [[nodiscard]] virtual core::asio::awaitable<MailResult> run_job(std::string account_id,
                                                                  MailJob job) = 0;
};

class WebFetchService {
 public:
  virtual ~WebFetchService() = default;
  [[nodiscard]] virtual core::asio::awaitable<WebResult> fetch(WebRequest request) = 0;
};

class McpService {
 public:
  virtual ~McpService() = default;
  // The configured servers with their saved tool lists, read on the store's connection.
  [[nodiscard]] virtual core::Result<std::vector<McpServerTools>> read_servers(
      core::Database& db) = 0;
  [[nodiscard]] virtual core::asio::awaitable<McpResult> call_tool(std::string server_id,
                                                                   std::string tool,
                                                                   Json arguments) = 0;
};

// The local-AI queue's step function. It runs on the step's own thread (it reads what that
// thread's step is) and waits there for the queue and the model.
using LocalAiStepFunction = std::function<LocalAiResult(const LocalAiRequest&)>;

// One chat service's live connection hub.
class LiveHub {
 public:
  virtual ~LiveHub() = default;
  [[nodiscard]] virtual core::Result<LiveRegistration> subscribe(
      const std::string& account_id, const std::string& subscriber_key) = 0;
  // Removes the subscriber from every account connection and drops its queued events.
  virtual void unsubscribe(const std::string& subscriber_key) = 0;
};

struct LiveEventsServices {
  // The account's provider ("slack", "discord", …), or the failure text ("That account was
  // removed.").
  std::function<core::Result<std::string>(const std::string& account_id)> account_provider;
  // The account's name for titles, when the account exists.
  std::function<std::optional<std::string>(const std::string& account_id)> account_name;
  std::shared_ptr<LiveHub> slack;
  std::shared_ptr<LiveHub> telegram;
  std::shared_ptr<LiveHub> discord;
};

using SnapshotSource = std::function<SnapshotRef()>;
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
using ConnectionsSource = std::function<core::Result<std::vector<Json>>(const std::string& app)>;
using SandboxService = std::function<core::Result<SandboxResult>(SandboxRun)>;

// What the feed windows offer the host.
class FeedsService {
 public:
  virtual ~FeedsService() = default;
  // Reads the named feeds and feed tags from the database the first time (the store lock is
  // held by the caller).
  virtual void ensure_loaded(core::Database& db) = 0;
  [[nodiscard]] virtual FeedLabels labels() = 0;
  // Completes the entry (its title, the pipeline's id and name, the listed fields) and appends
  // it to the target feed, then tells open feed windows.
  struct Entry {
    FeedRunIdentity run;
    const store::Workflow& workflow;
    std::string step_id;
    const FeedStepSettings& settings;
    const Json& item;
    Json entry;
    FeedTarget target;
    // The name of an account for a title; none when unknown or while live events aren't set.
    std::function<std::optional<std::string>(const std::string& account_id)> account_name;
  };
  virtual void add_entry(Entry entry) = 0;
};

class AiQueueService {
 public:
  virtual ~AiQueueService() = default;
  [[nodiscard]] virtual RunAnswer run_wanted(const std::string& run_id) = 0;
  virtual void withdraw(const std::string& run_id, RunOver over) = 0;
};

// The saved recipient lists, read on the store's connection (the mail subsystem's reader).
using EmailListReader = std::function<core::Result<std::vector<EmailList>>(core::Database& db)>;

// Which apps the connection triggers watch: a key chosen by the trigger ("conn/…") to an app
// name, trimmed and lower-cased. Shared with the pipelines service.
class ConnectionWatch {
 public:
  // Replaces an earlier name under the key.
  void watch(std::string_view key, std::string_view app_name);
  void unwatch(std::string_view key);
  [[nodiscard]] std::optional<std::string> app_for(std::string_view key) const;
  [[nodiscard]] std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> apps_;
};

// ---------------------------------------------------------------------------------------------
// Write-once cells

// Empty at first, set at most once (a second set keeps the first value and drops the offered
// one). Reading never blocks and never waits for the set.
template <class T>
class LateCell {
 public:
  // True when this call set the value.
  bool set(T value) {
    std::lock_guard guard(set_mutex_);
    if (ready_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or null while the cell is empty.
  [[nodiscard]] const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  std::mutex set_mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------------------------
// The application's host

// The not-ready answers of the services that come later, and the answer once the program stops.
inline constexpr std::string_view kAccountsNotReady = "accounts aren't ready yet";
inline constexpr std::string_view kLocalAiNotReady = "the local AI isn't ready yet";
inline constexpr std::string_view kLiveEventsNotReady = "Live events aren't ready yet";
inline constexpr std::string_view kMcpNotReady = "MCP servers aren't ready yet";
inline constexpr std::string_view kCloudNotReady = "Cloud models aren't ready yet";
inline constexpr std::string_view kConnectionsNotReady = "Connections aren't ready yet";
inline constexpr std::string_view kFeedsNotReady = "feed windows aren't ready yet";
inline constexpr std::string_view kWebNotReady = "web fetches aren't ready yet";
inline constexpr std::string_view kSandboxNotReady = "custom code steps aren't ready yet";
inline constexpr std::string_view kShuttingDown = "Talvick is shutting down.";

struct HostSettings {
  BridgeLimits limits;
};

// What AppHost is made with; everything else is set later through its set_… operations.
struct AppHostParts {
  std::string identity;  // the application's id for desktop notifications
  std::shared_ptr<store::SharedStore> store;
  shell::App* app = nullptr;  // the clipboard; none: the clipboard reads as empty
  std::shared_ptr<StepWriteMemory> step_writes;
  std::shared_ptr<ConnectionWatch> connection_watch;
  std::shared_ptr<BridgeRuntime> bridges;  // none: bridged calls answer "Talvick is shutting down"
  // The engine's own services: the approval cards, desktop notifications, sounds and speech
  // (the process's services when left empty; no approvals list: cards expire at once).
  std::shared_ptr<Approvals> approvals;
  const NotificationSettings* notifications = nullptr;
  SoundService* sounds = nullptr;
  SpeechService* speech = nullptr;
  EmailListReader email_lists;
  core::Clock* clock = &core::system_clock();
  HostSettings settings;
};

class AppHost final : public PipelineHost {
 public:
  explicit AppHost(AppHostParts parts);
  ~AppHost() override;

  // The late services; each set at most once (true when this call set it).
  bool set_accounts(std::shared_ptr<AccountsService> service);
  bool set_mail(std::shared_ptr<MailService> service);
  bool set_web_fetch(std::shared_ptr<WebFetchService> service);
  bool set_local_ai(LocalAiStepFunction step);
  bool set_live_events(LiveEventsServices services);
  bool set_mcp(std::shared_ptr<McpService> service);
  bool set_snapshot(SnapshotSource source);
  bool set_fresh_snapshot(SnapshotSource source);
  bool set_cloud(CloudStepService service);
  bool set_connections(ConnectionsSource source);
  bool set_feeds(std::shared_ptr<FeedsService> service);
  bool set_ai_queue(std::shared_ptr<AiQueueService> queue);
  bool set_sandbox(SandboxService service);

  // The program is stopping: waiting bridged calls return their shutting-down answers, sleeps
  // end, and every later call that needs a service answers "Talvick is shutting down.".
  void shut_down();
  [[nodiscard]] bool shutting_down() const { return shutting_down_.load(); }

  [[nodiscard]] const std::string& identity() const { return parts_.identity; }
  // The bridge that blocking callers outside the engine (the planner) wait through; none in
  // hosts made without one.
  [[nodiscard]] const std::shared_ptr<BridgeRuntime>& bridges() const { return parts_.bridges; }
  [[nodiscard]] const std::shared_ptr<StepWriteMemory>& step_writes() const {
    return parts_.step_writes;
  }
  [[nodiscard]] const std::shared_ptr<ConnectionWatch>& connection_watch() const {
    return parts_.connection_watch;
  }

  core::Status notify_desktop(const std::string& title, const std::string& body) override;
  core::Status show_in_feed_window(const FeedRunIdentity& run, const std::string& step_id,
                                   const FeedStepSettings& settings, const Json& item,
                                   Json entry) override;
  FeedLabels feed_labels() override;
  core::Status speak(const std::string& text, const std::string& voice,
                     const std::string& speed) override;
  core::Result<SoundPlayed> play_sound(const std::string& sound,
                                       const std::string& volume) override;
  void sleep(std::chrono::nanoseconds duration) override;
  std::optional<std::uint32_t> clipboard_sequence() override;
  std::optional<std::uint32_t> own_clipboard_sequence() override;
  core::Result<std::optional<std::string>> read_clipboard_text() override;
  core::Status write_clipboard_text_step(const std::string& text) override;
  registry::ApprovalDecision notify_approval(registry::ApprovalRequest request) override;
  void close_step_approval(const std::string& run_id, const std::string& node_id,
                           StepApprovalEnd end) override;
  ApiResult account_call(const std::string& account_id, ApiRequest request) override;
  std::optional<std::string> read_cursor(const std::string& key) override;
  void save_trigger_position(const std::string& key, std::optional<std::string> value) override;
  SnapshotRef current_snapshot() override;
  std::optional<SnapshotRef> fresh_snapshot() override;
  void remember_step_write(const std::string& run_id, const std::string& step_id,
                           StepUndo undo) override;
  LocalAiResult wait_local_ai(const LocalAiRequest& request) override;
  core::Result<LiveRegistration> live_events(const std::string& account_id,
                                             const std::string& subscriber_key) override;
  void stop_live_events(const std::string& subscriber_key) override;
  WebResult run_async_request(WebRequest request) override;
  std::optional<ToolInfo> mcp_tool_info(const std::string& server_id,
                                        const std::string& tool) override;
  std::expected<Json, registry::StepError> call_mcp_tool(const std::string& server_id,
                                                         const std::string& tool,
                                                         Json arguments) override;
  core::Result<std::string> cloud_step_send_with_approval(CloudStepRequest request) override;
  CloudStepResult cloud_step_send(CloudStepRequest request) override;
  void watch_connections(const std::string& key, const std::string& app_name) override;
  void unwatch_connections(const std::string& key) override;
  core::Result<std::vector<Json>> connections(const std::string& app_name) override;
  core::Result<SandboxResult> sandbox_run(SandboxRun run) override;
  std::optional<std::string> read_private_cursor(const std::string& key) override;
  void save_private_cursor(const std::string& key, std::optional<std::string> value) override;
  std::optional<EmailList> email_list(const std::string& list_id) override;
  std::optional<AccountSummary> account_info(const std::string& account_id) override;
  std::vector<AccountSummary> account_sign_ins(const std::string& account_id) override;
  void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                     const std::string& new_account) override;
  MailResult account_call_typed(const std::string& account_id, MailJob job) override;
  RunAnswer run_wanted(const std::string& run_id) override;
  void withdraw_from_ai_queue(const std::string& run_id, RunOver over) override;

 private:
  AppHostParts parts_;
  std::atomic<bool> shutting_down_{false};
  core::Guarded<std::optional<std::uint32_t>> own_clipboard_{"own clipboard record"};
  ApprovalNotices approval_notices_;

  LateCell<std::shared_ptr<AccountsService>> accounts_;
  LateCell<std::shared_ptr<MailService>> mail_;
  LateCell<std::shared_ptr<WebFetchService>> web_;
  LateCell<LocalAiStepFunction> local_ai_;
  LateCell<LiveEventsServices> live_;
  LateCell<std::shared_ptr<McpService>> mcp_;
  LateCell<SnapshotSource> snapshot_;
  LateCell<SnapshotSource> fresh_snapshot_;
  LateCell<CloudStepService> cloud_;
  LateCell<ConnectionsSource> connections_;
  LateCell<std::shared_ptr<FeedsService>> feeds_;
  LateCell<std::shared_ptr<AiQueueService>> ai_queue_;
  LateCell<SandboxService> sandbox_;
};

// ---------------------------------------------------------------------------------------------
// "Test this node"

inline constexpr std::string_view kFeedWindowsNotHere = "feed windows aren't available here";
inline constexpr std::string_view kReadingAloudNotHere = "reading aloud isn't available here";

class ExampleHost final : public PipelineHost {
 public:
  explicit ExampleHost(std::shared_ptr<PipelineHost> inner) : inner_(std::move(inner)) {}

  core::Status notify_desktop(const std::string& title, const std::string& body) override;
  core::Status show_in_feed_window(const FeedRunIdentity& run, const std::string& step_id,
                                   const FeedStepSettings& settings, const Json& item,
                                   Json entry) override;
  FeedLabels feed_labels() override;
  core::Status speak(const std::string& text, const std::string& voice,
                     const std::string& speed) override;
  core::Result<SoundPlayed> play_sound(const std::string& sound,
                                       const std::string& volume) override;
  void sleep(std::chrono::nanoseconds duration) override;
  std::optional<std::uint32_t> clipboard_sequence() override;
  std::optional<std::uint32_t> own_clipboard_sequence() override;
  core::Result<std::optional<std::string>> read_clipboard_text() override;
  core::Status write_clipboard_text_step(const std::string& text) override;
  registry::ApprovalDecision notify_approval(registry::ApprovalRequest request) override;
  void close_step_approval(const std::string& run_id, const std::string& node_id,
                           StepApprovalEnd end) override;
  ApiResult account_call(const std::string& account_id, ApiRequest request) override;
  std::optional<std::string> read_cursor(const std::string& key) override;
  void save_trigger_position(const std::string& key, std::optional<std::string> value) override;
  SnapshotRef current_snapshot() override;
  std::optional<SnapshotRef> fresh_snapshot() override;
  void remember_step_write(const std::string& run_id, const std::string& step_id,
                           StepUndo undo) override;
  LocalAiResult wait_local_ai(const LocalAiRequest& request) override;
  core::Result<LiveRegistration> live_events(const std::string& account_id,
                                             const std::string& subscriber_key) override;
  void stop_live_events(const std::string& subscriber_key) override;
  WebResult run_async_request(WebRequest request) override;
  std::optional<ToolInfo> mcp_tool_info(const std::string& server_id,
                                        const std::string& tool) override;
  std::expected<Json, registry::StepError> call_mcp_tool(const std::string& server_id,
                                                         const std::string& tool,
                                                         Json arguments) override;
  core::Result<std::string> cloud_step_send_with_approval(CloudStepRequest request) override;
  CloudStepResult cloud_step_send(CloudStepRequest request) override;
  void watch_connections(const std::string& key, const std::string& app_name) override;
  void unwatch_connections(const std::string& key) override;
  core::Result<std::vector<Json>> connections(const std::string& app_name) override;
  core::Result<SandboxResult> sandbox_run(SandboxRun run) override;
  std::optional<std::string> read_private_cursor(const std::string& key) override;
  void save_private_cursor(const std::string& key, std::optional<std::string> value) override;
  std::optional<EmailList> email_list(const std::string& list_id) override;
  std::optional<AccountSummary> account_info(const std::string& account_id) override;
  std::vector<AccountSummary> account_sign_ins(const std::string& account_id) override;
  void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                     const std::string& new_account) override;
  MailResult account_call_typed(const std::string& account_id, MailJob job) override;
  RunAnswer run_wanted(const std::string& run_id) override;
  void withdraw_from_ai_queue(const std::string& run_id, RunOver over) override;

 private:
  std::shared_ptr<PipelineHost> inner_;
};

// ---------------------------------------------------------------------------------------------
// For tests of other modules

// A host without an application: cursors and private cursors in memory, the step-write memory
// and connection watch real, the clipboard an in-memory text with a sequence number, sleeps
// recorded (and, with a manual clock, passed on it at once). Each service answers through its
// hook; a hook left empty answers like AppHost's empty service. Calls are counted by operation
// name. Safe from any thread; hooks are set before the host is shared.
class TestHost final : public PipelineHost {
 public:
  explicit TestHost(core::ManualClock* clock = nullptr);

  std::function<core::Status(const std::string&, const std::string&)> on_notify_desktop;
  std::function<core::Status(const FeedRunIdentity&, const std::string&, const FeedStepSettings&,
                             const Json&, const Json&)>
      on_show_in_feed_window;
  FeedLabels labels;
  std::function<core::Status(const std::string&, const std::string&, const std::string&)> on_speak;
  std::function<core::Result<SoundPlayed>(const std::string&, const std::string&)> on_play_sound;
  // Without a hook, cards are approved with their own data at once.
  std::function<registry::ApprovalDecision(registry::ApprovalRequest)> on_notify_approval;
  std::function<void(const std::string&, const std::string&, StepApprovalEnd)>
      on_close_step_approval;
  std::function<ApiResult(const std::string&, ApiRequest)> on_account_call;
  SnapshotRef snapshot;
  std::function<LocalAiResult(const LocalAiRequest&)> on_wait_local_ai;
  std::function<core::Result<LiveRegistration>(const std::string&, const std::string&)>
      on_live_events;
  std::function<WebResult(WebRequest)> on_web_request;
  std::map<std::pair<std::string, std::string>, ToolInfo> mcp_tools;
  std::function<McpResult(const std::string&, const std::string&, Json)> on_call_mcp_tool;
  std::function<core::Result<std::string>(CloudStepRequest)> on_cloud_send;
  // Answers cloud_step_send when set; without it the send goes through on_cloud_send.
  std::function<CloudStepResult(CloudStepRequest)> on_cloud_step_send;
  std::function<core::Result<std::vector<Json>>(const std::string&)> on_connections;
  std::function<core::Result<SandboxResult>(SandboxRun)> on_sandbox_run;
  std::map<std::string, EmailList> email_lists;
  std::map<std::string, AccountSummary> accounts;  // by id, in id order for sign-in look-ups
  std::function<MailResult(const std::string&, MailJob)> on_mail_job;
  std::function<RunAnswer(const std::string&)> on_run_wanted;

  // What the host holds.
  [[nodiscard]] std::map<std::string, std::string> cursors() const;
  [[nodiscard]] std::map<std::string, std::string> private_cursors() const;
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const;
  [[nodiscard]] std::vector<std::pair<std::string, RunOver>> withdrawals() const;
  [[nodiscard]] std::vector<std::string> stopped_subscribers() const;
  [[nodiscard]] std::vector<std::tuple<std::string, std::string, std::string>> carried() const;
  [[nodiscard]] int calls(std::string_view operation) const;
  // Another program takes the clipboard.
  void other_program_copies(std::string text);
  StepWriteMemory step_writes;
  ConnectionWatch connection_watch;

  core::Status notify_desktop(const std::string& title, const std::string& body) override;
  core::Status show_in_feed_window(const FeedRunIdentity& run, const std::string& step_id,
                                   const FeedStepSettings& settings, const Json& item,
                                   Json entry) override;
  FeedLabels feed_labels() override;
  core::Status speak(const std::string& text, const std::string& voice,
                     const std::string& speed) override;
  core::Result<SoundPlayed> play_sound(const std::string& sound,
                                       const std::string& volume) override;
  void sleep(std::chrono::nanoseconds duration) override;
  std::optional<std::uint32_t> clipboard_sequence() override;
  std::optional<std::uint32_t> own_clipboard_sequence() override;
  core::Result<std::optional<std::string>> read_clipboard_text() override;
  core::Status write_clipboard_text_step(const std::string& text) override;
  registry::ApprovalDecision notify_approval(registry::ApprovalRequest request) override;
  void close_step_approval(const std::string& run_id, const std::string& node_id,
                           StepApprovalEnd end) override;
  ApiResult account_call(const std::string& account_id, ApiRequest request) override;
  std::optional<std::string> read_cursor(const std::string& key) override;
  void save_trigger_position(const std::string& key, std::optional<std::string> value) override;
  SnapshotRef current_snapshot() override;
  void remember_step_write(const std::string& run_id, const std::string& step_id,
                           StepUndo undo) override;
  LocalAiResult wait_local_ai(const LocalAiRequest& request) override;
  core::Result<LiveRegistration> live_events(const std::string& account_id,
                                             const std::string& subscriber_key) override;
  void stop_live_events(const std::string& subscriber_key) override;
  WebResult run_async_request(WebRequest request) override;
  std::optional<ToolInfo> mcp_tool_info(const std::string& server_id,
                                        const std::string& tool) override;
  std::expected<Json, registry::StepError> call_mcp_tool(const std::string& server_id,
                                                         const std::string& tool,
                                                         Json arguments) override;
  core::Result<std::string> cloud_step_send_with_approval(CloudStepRequest request) override;
  CloudStepResult cloud_step_send(CloudStepRequest request) override;
  void watch_connections(const std::string& key, const std::string& app_name) override;
  void unwatch_connections(const std::string& key) override;
  core::Result<std::vector<Json>> connections(const std::string& app_name) override;
  core::Result<SandboxResult> sandbox_run(SandboxRun run) override;
  std::optional<std::string> read_private_cursor(const std::string& key) override;
  void save_private_cursor(const std::string& key, std::optional<std::string> value) override;
  std::optional<EmailList> email_list(const std::string& list_id) override;
  std::optional<AccountSummary> account_info(const std::string& account_id) override;
  std::vector<AccountSummary> account_sign_ins(const std::string& account_id) override;
  void carry_cursors(const std::string& trigger_key, const std::string& old_account,
                     const std::string& new_account) override;
  MailResult account_call_typed(const std::string& account_id, MailJob job) override;
  RunAnswer run_wanted(const std::string& run_id) override;
  void withdraw_from_ai_queue(const std::string& run_id, RunOver over) override;

 private:
  void count(std::string_view operation);

  core::ManualClock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> cursors_;
  std::map<std::string, std::string> private_cursors_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::pair<std::string, RunOver>> withdrawals_;
  std::vector<std::string> stopped_;
  std::vector<std::tuple<std::string, std::string, std::string>> carried_;
  std::map<std::string, int, std::less<>> calls_;
  std::optional<std::string> clipboard_;
  std::uint32_t clipboard_sequence_ = 0;
  std::optional<std::uint32_t> own_clipboard_;
};

// Tells the user interface that the set of pipelines changed: "pipelines_changed" with the cause
// ("loop", "accounts", …) as a JSON string, to every window.
void emit_pipelines_changed(shell::App& app, std::string_view cause);

}  // namespace talvick::pipelines::engine
