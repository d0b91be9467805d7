/*
 * Carries out the service-backed work behind host operations: clipboard access, feed entries, live
 * events, look-ups in the store, and calls that wait through a BridgeRuntime. The functions keep
 * no state; the store, services and limits come in as arguments. Look-ups hold the store lock
 * while they use its database and give an empty answer when it can't be had. The bridged calls
 * share one shape: wrap the service call in a closure, give it to the bridge with a time limit,
 * then turn each way it can end into the caller's own result or error type.
 */
#include "pipelines/engine/host_services.h"

#include <thread>

#include "core/text.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

// ---------------------------------------------------------------------------------------------
// Clipboard

core::Result<std::optional<std::string>> read_clipboard_with_retries(shell::App& app,
                                                                     const ClipboardRetry& retry) {
  // Blocks the calling thread for roughly attempts times pause while the clipboard stays busy.
  // With zero attempts the app isn't asked at all and the answer is Busy.
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    auto text = app.read_clipboard_text();
    // Success may still hold no text, so the optional is handed on as it came.
    if (text) return std::move(*text);
    // Only a busy clipboard is worth another try; anything else reads as no text.
    if (text.error().kind != core::ErrorKind::Busy) return std::optional<std::string>();
    std::this_thread::sleep_for(retry.pause);
  }
  return core::fail(core::ErrorKind::Busy, std::string(kClipboardBusy));
}

// Follows the same retry loop as the read, but a refusal that isn't Busy is reported as an error:
// a step must not take a write that didn't happen for a done one. The number returned is the one
// the app gave for this write.
core::Result<std::uint32_t> write_clipboard_with_retries(shell::App& app, std::string_view text,
                                                         const ClipboardRetry& retry) {
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    auto written = app.write_clipboard_text(text);
    if (written) return *written;
    if (written.error().kind != core::ErrorKind::Busy)
      return core::fail(core::ErrorKind::Unavailable, std::string(kClipboardRefused));
    std::this_thread::sleep_for(retry.pause);
  }
  return core::fail(core::ErrorKind::Busy, std::string(kClipboardBusy));
}

// ---------------------------------------------------------------------------------------------
// Feed windows

core::Status add_to_feed_window(store::SharedStore& shared, FeedsService& feeds,
                                const LiveEventsServices* live, const FeedRunIdentity& run,
                                const std::string& step_id, const FeedStepSettings& settings,
                                const Json& item, Json entry) {
  // Declared outside the block so that the loaded workflow outlives the store lock. The label
  // look-up and add_entry below run after that lock is released.
  std::optional<store::Workflow> workflow;
  {
    auto lock = shared.lock();
    // Two failures are kept apart: no lock at all, and a lock on a store whose database isn't
    // open. The lock has to be tested first, as the second test reads through it.
    if (!lock) return core::fail(core::ErrorKind::Poisoned, "pipelines store poisoned");
    if (!(*lock)->db) return core::fail(core::ErrorKind::Unavailable, "pipelines are unavailable");
    // The feeds state's lock is taken inside the store lock, never the other way round.
    feeds.ensure_loaded(*(*lock)->db);
    // A failed read gives an error here; a workflow that doesn't exist gives an empty optional,
    // which is answered as NotFound after the block.
    auto loaded = store::load_workflow(*(*lock)->db, run.workflow_id);
    if (!loaded) return core::fail(loaded.error());
    workflow = std::move(*loaded);
  }
  if (!workflow) return core::fail(core::ErrorKind::NotFound, std::string(kPipelineGone));
  // The run may have begun before the pipeline was edited, so the step is looked up again in the
  // stored workflow. A node with the right id but another type counts as gone too.
  bool step_found = false;
  for (const auto& node : workflow->nodes) {
    if (node.id == step_id) {
      step_found = node.type_id == kFeedStepType;
      break;
    }
  }
  if (!step_found) return core::fail(core::ErrorKind::NotFound, std::string(kFeedStepGone));

  // The target starts with no named feed, only the workflow and step ids. A named feed is filled
  // in just when the setting matches a feed in the current labels; a setting that is empty or
  // names an unknown feed leaves the target on the step itself, without an error.
  FeedTarget target{std::nullopt, run.workflow_id, step_id};
  for (const auto& feed : feeds.labels().feeds) {
    if (!settings.feed.empty() && feed.id == settings.feed) {
      target.named_feed_id = feed.id;
      break;
    }
  }
  // Stays an empty function when live services or their name look-up are absent, so whoever
  // receives the entry has to test it before calling.
  std::function<std::optional<std::string>(const std::string&)> account_name;
  if (live && live->account_name) account_name = live->account_name;
  feeds.add_entry(FeedsService::Entry{run, *workflow, step_id, settings, item, std::move(entry),
                                      std::move(target), std::move(account_name)});
  return {};
}

// ---------------------------------------------------------------------------------------------
// Live events

core::Result<LiveTake> subscribe_live_events(const LiveEventsServices& live,
                                                     const std::string& account_id,
                                                     const std::string& subscriber_key) {
  // Calling an empty std::function throws, so a missing look-up is answered as an error first.
  if (!live.account_provider) return core::fail(std::string(kNoLiveEvents));
  auto provider = live.account_provider(account_id);
  if (!provider) return core::fail(provider.error());
  // Provider names are compared exactly. An unknown provider and a known one whose hub isn't set
  // both leave this null and get the same Unsupported answer.
  std::shared_ptr<LiveHub> hub;
  if (*provider == "discord") {
    hub = live.discord;
  } else if (*provider == "slack") {
    hub = live.slack;
  } else if (*provider == "telegram") {
    hub = live.telegram;
  }
  if (!hub) return core::fail(core::ErrorKind::Unsupported, std::string(kNoLiveEvents));
  return hub->take_events(account_id, subscriber_key);
}

// A subscriber key doesn't tell which provider it belongs to, so each hub that is set is asked to
// drop it. The braced list copies the shared pointers, which keeps the hubs alive during the loop.
void unsubscribe_live_events(const LiveEventsServices& live, const std::string& subscriber_key) {
  for (const auto& hub : {live.slack, live.telegram, live.discord}) {
    if (hub) hub->unsubscribe(subscriber_key);
  }
}

// ---------------------------------------------------------------------------------------------
// Look-ups

std::optional<ToolInfo> find_tool_info(store::SharedStore& shared, McpService& mcp,
                                       const std::string& server_id, const std::string& tool) {
  // Filled under the store lock and searched after its release, so the lock is held only for the
  // read. The null answer covers a store that can't be locked, a failed read, an unknown server
  // and an unknown tool alike.
  std::vector<McpServerTools> servers;
  {
    auto lock = store::try_lock_open_store(shared);
    if (!lock) return std::nullopt;
    auto read = mcp.read_servers(*(*lock)->db);
    if (!read) return std::nullopt;
    servers = std::move(*read);
  }
  // Only the first server with this id is searched; if it lacks the tool, the look-up ends there.
  for (const auto& server : servers) {
    if (server.id != server_id) continue;
    for (const auto& info : server.tools) {
      if (info.name == tool) return info;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<EmailList> find_email_list(store::SharedStore& shared, const EmailListReader& reader,
                                         const std::string& list_id) {
  // Tested before locking, so a host without a reader doesn't touch the store.
  if (!reader) return std::nullopt;
  auto lock = store::try_lock_open_store(shared);
  if (!lock) return std::nullopt;
  auto lists = reader(*(*lock)->db);
  if (!lists) return std::nullopt;
  for (auto& list : *lists) {
    // The lists are a local copy, so the match can be moved out instead of copied.
    if (list.id == list_id) return std::move(list);
  }
  return std::nullopt;
}

std::optional<AccountSummary> find_account_info(store::SharedStore& shared,
                                                AccountsService& accounts,
                                                const std::string& account_id) {
  auto lock = store::try_lock_open_store(shared);
  if (!lock) return std::nullopt;
  core::Database& db = *(*lock)->db;
  // The columns come from the shared constant because read_account_row reads the row back; the two
  // have to agree on their order.
  auto st = db.prepare(std::string("SELECT ") + std::string(store::kAccountColumns) +
                       " FROM accounts WHERE id = ?1");
  if (!st || !st->bind(1, account_id)) return std::nullopt;
  auto row = st->step();
  // The first test catches a failed read, the second an id with no row.
  if (!row || !*row) return std::nullopt;
  auto account = store::read_account_row(*st);
  if (!account) return std::nullopt;
  // annotate works on a list, so the single row is wrapped in one and the marked account taken
  // back from the front. It sees only this account, not its neighbours.
  std::vector<store::AccountRow> one;
  one.push_back(std::move(*account));
  auto marked = accounts.annotate(db, std::move(one));
  if (!marked || marked->empty()) return std::nullopt;
  return std::move(marked->front());
}

// Gives the accounts that share a sign-in key with the given one, itself included, in the order
// annotate returned them. With keys A=k1, B=k2, C=k1, asking for A gives A and C. An unknown id or
// a failed read gives an empty list.
std::vector<AccountSummary> find_account_sign_ins(store::SharedStore& shared,
                                                  AccountsService& accounts,
                                                  const std::string& account_id) {
  std::vector<AccountSummary> marked;
  {
    auto lock = store::try_lock_open_store(shared);
    if (!lock) return {};
    core::Database& db = *(*lock)->db;
    auto rows = store::query_accounts(db);
    if (!rows) return {};
    auto annotated = accounts.annotate(db, std::move(*rows));
    if (!annotated) return {};
    marked = std::move(*annotated);
  }
  const AccountSummary* self = nullptr;
  for (const auto& a : marked) {
    if (a.id == account_id) {
      self = &a;
      break;
    }
  }
  if (!self) return {};
  // Accounts of providers without sign-in keys all have the empty key, and so match each other.
  std::string key = self->sign_in_key;
  // The key was copied because self points into the list that this loop moves from: once the
  // account itself is moved out, its own key could no longer be relied on for comparing the rest.
  std::vector<AccountSummary> out;
  for (auto& a : marked) {
    if (a.sign_in_key == key) out.push_back(std::move(a));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Bridged calls

namespace {

// A negative limit is shown as zero; cast straight to unsigned, -1 would become an enormous
// duration.
std::string limit_text(std::chrono::milliseconds limit) {
  return core::duration_text(static_cast<std::uint64_t>(limit.count() < 0 ? 0 : limit.count()));
}

}  // namespace

std::string account_call_timeout_text(std::chrono::milliseconds limit) {
  return "The service didn't answer within " + limit_text(limit);
}
std::string mail_job_timeout_text(std::chrono::milliseconds limit) {
  return "The mail server didn't answer within " + limit_text(limit);
}
std::string web_fetch_timeout_text(std::chrono::milliseconds limit) {
  return "The site didn't answer within " + limit_text(limit) + ".";
}
std::string mcp_tool_timeout_text(std::chrono::milliseconds limit) {
  return "The MCP server didn't answer within " + limit_text(limit);
}
std::string local_chat_timeout_text(std::chrono::milliseconds limit) {
  return "The local AI didn't answer within " + limit_text(limit) + ".";
}

// Makes an error with status 0, for failures that arise on this side and have no service status to
// report.
ApiError api_error(std::string_view message) { return ApiError::plain(std::string(message), 0); }

ApiError mail_api_error(const MailError& error) {
  // Indexed by the numeric value of MailErrorKind, so the entries must stay in that enum's order,
  // and a new kind needs an entry at its own position or the read runs past the end.
  static constexpr std::uint16_t kStatus[] = {401, 429, 0, 495, 426, 404, 501, 400};
  ApiError out = ApiError::plain(error.message, kStatus[static_cast<std::size_t>(error.kind)]);
  // Busy becomes a wait of 60,000 ms, one minute, instead of a plain error.
  if (error.kind == MailErrorKind::Busy) {
    out.kind = ApiErrorKind::Wait;
    out.wait_ms = 60'000;
  }
  return out;
}

// The closure owns the service pointer, id and request, so it refers to nothing in the caller's
// frame. It moves the request onward when it runs and so is good for one run.
ApiResult bridged_account_call(BridgeRuntime* bridges, std::shared_ptr<AccountsService> accounts,
                               std::string account_id, ApiRequest request,
                               std::chrono::milliseconds limit) {
  if (!bridges) return std::unexpected(api_error(kShuttingDownShort));
  // An account call is one exchange with a service: it runs on the calling engine thread.
  auto outcome = bridges->run_here<ApiResult>(
      [accounts = std::move(accounts), id = std::move(account_id),
       req = std::move(request)]() mutable { return accounts->send_request(id, std::move(req)); },
      limit);
  using Kind = BridgeOutcome<ApiResult>::Kind;
  switch (outcome.kind) {
    case Kind::Answered:
      // Answered means only that the service returned: the value may itself be the service's
      // error, passed on unchanged.
      return std::move(*outcome.value);
    case Kind::TimedOut: {
      ApiError error = api_error(account_call_timeout_text(limit));
      // A request that timed out before it started can't have reached the service; one that had
      // started might have, and the caller must know before repeating it.
      error.may_have_arrived = outcome.started;
      return std::unexpected(std::move(error));
    }
    case Kind::Failed:
      return std::unexpected(api_error("The request failed inside Talvick: " + outcome.failure));
    case Kind::Closed:
      break;
  }
  return std::unexpected(api_error(kShuttingDownShort));
}

MailResult bridged_mail_job(BridgeRuntime* bridges, std::shared_ptr<MailService> mail,
                            std::string account_id, MailJob job, std::chrono::milliseconds limit) {
  if (!bridges) return std::unexpected(api_error(kShuttingDownShort));
  // Unlike account calls this goes through run, not run_here. The job and the service pointer are
  // moved into the closure, so the work holds what it needs by itself.
  auto outcome = bridges->run<MailResult>(
      [mail = std::move(mail), id = std::move(account_id), job = std::move(job)]() mutable {
        return mail->run_job(id, std::move(job));
      },
      limit);
  using Kind = BridgeOutcome<MailResult>::Kind;
  switch (outcome.kind) {
    case Kind::Answered:
      return std::move(*outcome.value);
    case Kind::TimedOut:
      return std::unexpected(api_error(mail_job_timeout_text(limit)));
    case Kind::Failed:
      return std::unexpected(mail_api_error(
          MailError{MailErrorKind::Other, "The mail job failed inside Talvick: " + outcome.failure}));
    case Kind::Closed:
      break;
  }
  return std::unexpected(api_error(kShuttingDownShort));
}

// Failures of the bridge itself are all reported as Network errors and differ only in text and,
// for a timeout, in the flag taken from outcome.started. The fetch's own errors keep the kind they
// came with.
WebResult bridged_web_fetch(BridgeRuntime* bridges, std::shared_ptr<WebFetchService> web,
                            WebRequest request, std::chrono::milliseconds limit) {
  if (!bridges) return std::unexpected(WebError{WebErrorKind::Network, std::string(kShuttingDown)});
  auto outcome = bridges->run<WebResult>(
      [web = std::move(web), req = std::move(request)]() mutable {
        return web->fetch(std::move(req));
      },
      limit);
  using Kind = BridgeOutcome<WebResult>::Kind;
  switch (outcome.kind) {
    case Kind::Answered:
      return std::move(*outcome.value);
    case Kind::TimedOut:
      // Once the fetch began its request may have reached the site: it is not sent again.
      return std::unexpected(
          WebError{WebErrorKind::Network, web_fetch_timeout_text(limit), outcome.started});
    case Kind::Failed:
      return std::unexpected(WebError{WebErrorKind::Network,
                                      "The fetch failed inside Talvick: " + outcome.failure});
    case Kind::Closed:
      break;
  }
  return std::unexpected(WebError{WebErrorKind::Network, std::string(kShuttingDown)});
}

std::chrono::milliseconds web_fetch_deadline(const WebRequest& request) {
  // A limit under one second, zero included, counts as one second, so the deadline can't be zero.
  const std::uint64_t hop = std::max<std::uint64_t>(request.time_limit_ms, 1000);
  const std::uint64_t hops = request.follow_redirects ? 6 : 1;
  // With a 10,000 ms limit, redirects and robots.txt honoured, this is 6 × 10,000 = 60,000 plus 6
  // × 121,000 = 726,000, so 786,000 ms in all. Without either it is just 10,000 ms.
  std::uint64_t total = hops * hop;
  // Each hop may wait for its host's pacing second and, honouring robots.txt, for a read of the
  // site's robots.txt (up to six hops of 20 seconds).
  if (request.respect_robots) total += hops * (1000 + 6 * 20'000);
  return std::chrono::milliseconds(total);
}

std::expected<Json, registry::StepError> bridged_mcp_call(BridgeRuntime* bridges,
                                                          std::shared_ptr<McpService> mcp,
                                                          std::string server_id, std::string tool,
                                                          Json arguments,
                                                          std::chrono::milliseconds limit) {
  // Sets may_have_arrived apart from retryable, since a failure can be worth retrying in general
  // and yet unfit to repeat because the call may already have acted.
  auto step_error = [](std::string message, bool retryable, bool may_have_arrived = false) {
    registry::StepError error{core::ErrorKind::Other, std::move(message), retryable};
    error.may_have_arrived = may_have_arrived;
    return std::unexpected(std::move(error));
  };
  if (!bridges) return step_error(std::string(kShuttingDownShort), false);
  auto outcome = bridges->run<McpResult>(
      [mcp = std::move(mcp), server = std::move(server_id), tool = std::move(tool),
       args = std::move(arguments)]() mutable {
        return mcp->call_tool(server, tool, std::move(args));
      },
      limit);
  using Kind = BridgeOutcome<McpResult>::Kind;
  switch (outcome.kind) {
    case Kind::Answered:
      // The outer dereference reaches the stored result, the inner one its JSON. On error the
      // server call's own message and both flags are carried over into the step's error type.
      if (*outcome.value) return std::move(**outcome.value);
      return step_error(outcome.value->error().message, outcome.value->error().retryable,
                        outcome.value->error().may_have_arrived);
    case Kind::TimedOut:
      // A call that began may have reached the server and acted: it is not made again.
      return step_error(mcp_tool_timeout_text(limit), true, outcome.started);
    case Kind::Failed:
      return step_error("The tool call failed inside Talvick: " + outcome.failure, false);
    case Kind::Closed:
      break;
  }
  return step_error(std::string(kShuttingDownShort), false);
}

// The caller supplies the whole work as a closure. The error kind tells the endings apart:
// Cancelled for shutting down, Timeout for the limit, and the default kind for a failure inside
// the work.
core::Result<Json> bridged_local_chat(BridgeRuntime* bridges, LocalChatWork work,
                                      std::chrono::milliseconds limit) {
  if (!bridges) return core::fail(core::ErrorKind::Cancelled, std::string(kShuttingDown));
  auto outcome = bridges->run<core::Result<Json>>(std::move(work), limit);
  using Kind = BridgeOutcome<core::Result<Json>>::Kind;
  switch (outcome.kind) {
    case Kind::Answered:
      return std::move(*outcome.value);
    case Kind::TimedOut:
      return core::fail(core::ErrorKind::Timeout, local_chat_timeout_text(limit));
    case Kind::Failed:
      return core::fail("The local AI request failed inside Talvick: " + outcome.failure);
    case Kind::Closed:
      break;
  }
  return core::fail(core::ErrorKind::Cancelled, std::string(kShuttingDown));
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

// Decodes one UTF-8 scalar at `i`; gives its length (1 for a byte that is not UTF-8).
std::size_t scalar_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4. Zero marks a byte that can't begin a sequence.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text is taken as one replacement character, which isn't
  // white space. This keeps reads inside the view, and the length of 1 makes callers' loops
  // advance.
  if (n == 0 || i + n > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  // The mask keeps the lead byte's payload bits. For E2 80 83, n is 3 and the mask 0x0F, giving 2;
  // adding six bits from each following byte gives 0x80, then 0x2003, an em space that trimming
  // removes.
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return n;
}

bool is_white_space(char32_t c) {
  // Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Returns a view into the caller's text, valid only as long as that text is. Text of nothing but
// white space gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t n = scalar_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += n;
  }
  // Scans forward, as characters vary in length, and moves the end past each character that isn't
  // white space. Inner spaces are thus kept and trailing ones left out: for two spaces, "a b" and
  // one space, begin is 2, end goes to 3 and then 5, and "a b" remains.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    char32_t c;
    std::size_t n = scalar_at(text, i, c);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace talvick::pipelines::engine
