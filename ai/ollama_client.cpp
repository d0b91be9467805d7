/*
 * Talks to an Ollama server over HTTP: it works out the address, builds JSON requests, and turns
 * replies and failures into one local error type. Short requests pass through a shared sender, a
 * status check and a decoder that converts exceptions into errors. Chat streams and downloads
 * instead run through a line reader racing against a watcher of the cancel flag. Two mutex-guarded
 * globals keep the latest answer time and a model per address. Endpoints are mostly passed by
 * reference, so a caller must keep them alive until the awaited call ends.
 */
#include "ai/ollama_client.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "ai/ai.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"

namespace talvick::ai {

namespace asio = core::asio;
using core::Json;
using Kind = LocalAiError::Kind;
using namespace std::chrono_literals;

namespace {

// The texts in query_failure and ollama_chat spell out 4 seconds and 3 minutes as plain numbers,
// so a change to this limit or to kChatLimit has to be repeated there.
constexpr auto kQueryLimit = 4s;
constexpr auto kChatLimit = 180s;
constexpr auto kUnloadLimit = 10s;
// Must stay more than half a second below the total limits: send() recognises a connection
// time-out by its coming at least that much before the total limit.
constexpr auto kConnectLimit = 3s;
// Sets how soon a stream notices its cancel flag, and also how often the waiting callback runs.
constexpr auto kCancelCheck = 200ms;
constexpr auto kWaitingNotice = 10s;
// No limit at all for streams: they stop on their cancel flag.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

// How large each kind of answer may grow. Polls are small records; a model list or a model's
// details carry a few texts per model; a chat answer is text for a person (a one-shot answer is
// kept whole, a stream is read line by line and each line held only until it ends); a download
// sends short progress lines for as long as it runs.
constexpr std::uint64_t kPollCap = 1ull << 20;
constexpr std::uint64_t kListCap = 4ull << 20;
constexpr std::uint64_t kChatCap = 32ull << 20;
constexpr std::uint64_t kChatStreamCap = 64ull << 20;
// Bounds one line, while kChatStreamCap bounds the whole stream. Without it, a body with no line
// feeds could pile up in the buffer until the larger cap was reached.
constexpr std::size_t kChatLineCap = 4u << 20;
constexpr std::uint64_t kPullStreamCap = 256ull << 20;
constexpr std::size_t kPullLineCap = 64u << 10;

// Compares with the character range directly, so the locale has no say and negative char values
// need no cast. An empty text passes, since the loop finds nothing to reject.
bool is_ascii_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Gives the fallback message when a failed reply carries no error text of its own. Status 404
// becomes "HTTP 404 Not Found"; a code Beast doesn't know, such as 555, gets the "unknown status
// code" form.
std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return fmt::format("HTTP {} <unknown status code>", status);
  const auto reason = http::obsolete_reason(known);
  return fmt::format("HTTP {} {}", status, std::string_view(reason.data(), reason.size()));
}

// The client's failure texts for "no connection was made".
bool is_connect_failure_text(std::string_view text) {
  // The match is by prefix and case-sensitive, hence both spellings. If the HTTP client's wording
  // changes, these failures would turn from Unreachable into Other.
  return text.starts_with("couldn't connect") || text.starts_with("couldn't resolve") ||
         text.starts_with("Couldn't connect") || text.starts_with("Couldn't resolve");
}

// The error kind alone can't tell a connection that was never made from an answer that was slow,
// so the verdict reached in send() travels along with the result.
struct Sent {
  core::Result<core::HttpResponse> result;
  // A time-out that came before the request's own limit ran out: the 3 s connection limit.
  bool connect_timeout = false;
};

core::HttpRequest base_request(const OllamaEndpoint& endpoint, std::string method,
                               std::string_view path, std::chrono::milliseconds limit,
                               std::uint64_t size_cap) {
  core::HttpRequest request;
  request.method = std::move(method);
  request.url = endpoint.base + std::string(path);
  request.connect_limit = kConnectLimit;
  request.total_limit = limit;
  request.size_cap = size_cap;
  request.plain_http_anywhere = true;  // the user may run Ollama on another computer
  return request;
}

core::HttpRequest json_post(const OllamaEndpoint& endpoint, std::string_view path,
                            const Json& body, std::chrono::milliseconds limit,
                            std::uint64_t size_cap) {
  auto request = base_request(endpoint, "POST", path, limit, size_cap);
  request.headers.emplace_back("Content-Type", "application/json");
  // The body is turned into text here, so the caller's Json may change or go away once the request
  // is built.
  request.body = core::to_json_text(body);
  return request;
}

asio::awaitable<Sent> send(const OllamaEndpoint& endpoint, core::HttpRequest request) {
  if (!endpoint.client) {
    co_return Sent{core::fail(core::ErrorKind::Other, "the Ollama client isn't ready"), false};
  }
  // Read before the request is moved into the client, because the request can't be relied on after
  // that.
  const auto limit = request.total_limit;
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await endpoint.client->send(std::move(request));
  const auto spent = std::chrono::steady_clock::now() - started;
  // With a 4 s limit, a time-out after 3.0 s gives 3.5 < 4 and counts as a connection time-out;
  // one after 4.0 s gives 4.5 and doesn't. The half second leaves room for timers that fire a
  // little late.
  const bool connect_timeout = !result && result.error().kind == core::ErrorKind::Timeout &&
                               spent + 500ms < limit;
  co_return Sent{std::move(result), connect_timeout};
}

// A 4-second query: a time-out after the connection is Busy.
LocalAiError query_failure(const Sent& sent) {
  // Call this only for a failed result. The time-out case has to come first, because
  // local_ai_error_from_http reports every time-out as Unreachable, while a server that accepted
  // the connection is merely Busy.
  const auto& error = sent.result.error();
  if (error.kind == core::ErrorKind::Timeout && !sent.connect_timeout)
    return {Kind::Busy, fmt::format("no answer within {} seconds", 4)};
  if (sent.connect_timeout) return {Kind::Unreachable, error.message};
  return local_ai_error_from_http(error);
}

LocalAiError unexpected_response(std::string_view why) {
  return {Kind::Other, fmt::format("unexpected response: {}", why)};
}

// Reads a member of an object that may be absent or null.
std::string text_member(const Json& object, std::string_view key) {
  // Absent and null both read as empty, so a caller can't tell them from an empty text. A wrong
  // type throws, and the throw is turned into an error by whichever decoder called, such as
  // decode_body or read_chunk.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(fmt::format("`{}` isn't a string", key));
  return it->get<std::string>();
}
// An empty result keeps "not sent" apart from a real 0. Negative and fractional numbers are
// refused, not converted.
std::optional<std::uint64_t> count_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) throw std::runtime_error(fmt::format("`{}` isn't a count", key));
  return it->get<std::uint64_t>();
}
// The pointer leads into the given object, so it is valid only while that object lives unchanged.
// Null stands for absent or null; another type throws.
const Json* object_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw std::runtime_error(fmt::format("`{}` isn't an object", key));
  return &*it;
}
const Json* array_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw std::runtime_error(fmt::format("`{}` isn't a list", key));
  return &*it;
}
// Unlike text_member, this refuses a null as well: the member is found but isn't a string.
std::string required_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
  if (!it->is_string()) throw std::runtime_error(fmt::format("`{}` isn't a string", key));
  return it->get<std::string>();
}

// Works on a list entry and on a whole model description alike, since both hold a "details"
// member. Without one, the three texts stay empty.
ModelDetails read_details(const Json& object) {
  ModelDetails details;
  if (const Json* d = object_member(object, "details")) {
    details.parameter_size = text_member(*d, "parameter_size");
    details.family = text_member(*d, "family");
    details.quantization_level = text_member(*d, "quantization_level");
  }
  return details;
}

// Decodes a whole body with `read`; anything that doesn't fit is "unexpected response: …".
template <class T, class Read>
LocalAiResult<T> decode_body(const core::HttpResponse& response, Read read) {
  auto parsed = core::parse_json(response.body);
  if (!parsed) return std::unexpected(unexpected_response(parsed.error().message));
  if (!parsed->is_object()) return std::unexpected(unexpected_response("the answer isn't an object"));
  // The member readers throw on a wrong type. Catching here lets a `read` callback be written
  // without error checks, and keeps those exceptions from leaving the coroutine that awaits the
  // answer.
  try {
    return read(*parsed);
  } catch (const std::exception& e) {
    return std::unexpected(unexpected_response(e.what()));
  }
}

// A GET or POST with the 4-second limit, checked and decoded.
template <class T, class Read>
asio::awaitable<LocalAiResult<T>> query(const OllamaEndpoint& endpoint, core::HttpRequest request,
                                        Read read) {
  // The order matters: a transport failure has no response to check, and a refused request carries
  // an error object that `read` would misreport as a missing field.
  Sent sent = co_await send(endpoint, std::move(request));
  if (!sent.result) co_return std::unexpected(query_failure(sent));
  auto checked = check_ollama_response(std::move(*sent.result));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return decode_body<T>(*checked, read);
}

// Request bodies are built outside the coroutines: g++ 12 mishandles braced JSON inside them.
Json model_body(const std::string& model) {
  Json body = Json::object();
  body["model"] = model;
  return body;
}

Json messages_json(const std::vector<ChatMessage>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  return list;
}

// Holds one pair for the whole process, not one per address: an answer from a second server
// replaces the time kept for the first.
std::mutex g_latest_mutex;
std::optional<std::pair<std::string, std::uint64_t>> g_latest;

// Keyed by the exact base text, so two spellings of one server would be two entries. It has its
// own mutex because it is used independently of g_latest.
std::mutex g_remembered_mutex;
std::map<std::string, std::string> g_remembered;

// ---------------------------------------------------------------------------------------------
// Streams: the body handed line by line to `on_line` as it arrives.

struct LineStream {
  // Each complete line; true ends the stream (the answer is complete), a failure ends it too.
  std::function<LocalAiResult<bool>(const std::string& line)> on_line;
  // Every 200 ms until the answer's status arrived, with the time since sending.
  std::function<void(std::chrono::steady_clock::duration waited)> on_wait;
  // The body's last line without a line feed counts.
  bool read_last_line = true;
  // The longest line; a longer one ends the stream.
  std::size_t line_cap = kChatLineCap;
};

// Links the client's callbacks with the watcher and the end of stream_lines. The mutex guards each
// of the fields, as head, body and timer may be handled on different threads.
struct StreamShared {
  std::mutex mutex;
  unsigned status = 0;  // 0 until the head came
  std::string error_body;
  std::string buffer;
  std::optional<LocalAiResult<bool>> ended;  // set by a line that finished or failed
};

// Ok(true): a line completed the answer; Ok(false): the body ended without that.
asio::awaitable<LocalAiResult<bool>> stream_lines(const OllamaEndpoint& endpoint,
                                                  core::HttpRequest request,
                                                  std::shared_ptr<const std::atomic<bool>> cancel,
                                                  LineStream handlers) {
  auto shared = std::make_shared<StreamShared>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  request.cancel = stop;
  request.on_head = [shared](const core::HttpResponse& head) {
    std::lock_guard guard(shared->mutex);
    // Storing the status does two things: on_body learns whether to read lines or collect an
    // error, and the watcher stops calling on_wait.
    shared->status = head.status;
    return true;
  };
  request.on_body = [shared, &handlers](std::string_view piece) {
    std::lock_guard guard(shared->mutex);
    // The body of a refused request is an error text, not answer lines, so it is kept for
    // check_ollama_response. The size is tested before appending, so the text can pass 1 MiB by
    // one piece; later pieces are dropped while the transfer goes on.
    if (shared->status < 200 || shared->status > 299) {
      if (shared->error_body.size() < (1u << 20)) shared->error_body.append(piece);
      return true;
    }
    // Returning false makes the client end the transfer, and `ended` carries the reason. The shift
    // turns the cap into KiB for the message: 4 MiB reads as 4096, the download cap as 64.
    const auto too_long = [&] {
      shared->ended = local_ai_fail(
          Kind::Other, fmt::format("a line of Ollama's answer is longer than {} KiB", handlers.line_cap >> 10));
      return false;
    };
    for (const std::string& line : split_json_lines(shared->buffer, piece)) {
      if (line.size() > handlers.line_cap) return too_long();
      // The handler runs with the shared mutex held, so a slow one delays the watcher's next look
      // at the status.
      auto r = handlers.on_line(line);
      // Both a failure and a finished answer stop the transfer. The result is stored first, since
      // returning false tells the client only to stop, not why.
      if (!r || *r) {
        shared->ended = std::move(r);
        return false;
      }
    }
    // What is left is the start of a line still coming.
    if (shared->buffer.size() > handlers.line_cap) return too_long();
    return true;
  };
  const auto sent_at = std::chrono::steady_clock::now();
  // Returns only once the cancel flag is set and otherwise loops until the race below cancels it.
  // That is why the watcher finishing first can be read as Stopped.
  auto watch = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(kCancelCheck);
      co_await timer.async_wait(asio::use_awaitable);
      if (cancel && cancel->load()) co_return;
      bool waiting = false;
      {
        // The lock covers just the look at the status. on_wait runs after it is released, so a
        // slow notice doesn't hold up the body callback through this mutex.
        std::lock_guard guard(shared->mutex);
        waiting = shared->status == 0;
      }
      if (waiting && handlers.on_wait) handlers.on_wait(std::chrono::steady_clock::now() - sent_at);
    }
  };
  using namespace boost::asio::experimental::awaitable_operators;
  // The first side to finish cancels the other, and execution resumes here only when both are
  // over. The watcher can therefore capture locals by reference. Index 0 is the request, index 1
  // the watcher.
  auto outcome = co_await (send(endpoint, std::move(request)) || watch());
  if (outcome.index() == 1) co_return local_ai_fail(Kind::Stopped);
  Sent sent = std::move(std::get<0>(outcome));
  std::lock_guard guard(shared->mutex);
  // Looked at before the transfer result, because a body callback that returned false may leave
  // the client reporting a failure. It also lets a finished answer win over a cancel that arrives
  // afterwards.
  if (shared->ended) co_return std::move(*shared->ended);
  // The flag may have been set since the watcher's last look, up to 200 ms ago. In that case the
  // outcome is a stop, whatever the transfer reports.
  if (cancel && cancel->load()) co_return local_ai_fail(Kind::Stopped);
  if (!sent.result) {
    // Without a status no answer had begun, so the failure may mean that the server can't be
    // reached. Once the head has arrived, the server was clearly there, and even a time-out
    // becomes Other.
    if (shared->status == 0) {
      if (sent.connect_timeout) co_return local_ai_fail(Kind::Unreachable, sent.result.error().message);
      co_return std::unexpected(local_ai_error_from_http(sent.result.error()));
    }
    co_return local_ai_fail(Kind::Other, sent.result.error().message);
  }
  core::HttpResponse& response = *sent.result;
  if (response.status < 200 || response.status > 299) {
    // The pieces went to on_body, so the collected text is put back where check_ollama_response
    // looks for an "error" member. The status lies outside 200 to 299, so that check always fails
    // and has an error to pass on.
    response.body = std::move(shared->error_body);
    auto checked = check_ollama_response(std::move(response));
    co_return std::unexpected(std::move(checked).error());
  }
  if (handlers.read_last_line) {
    // The final object may arrive without a line feed and would then still sit in the buffer. Here
    // it gets the same handler as the others, and its verdict becomes the result.
    if (auto last = take_last_line(shared->buffer)) {
      auto r = handlers.on_line(*last);
      if (!r) co_return std::unexpected(std::move(r).error());
      co_return *r;
    }
  }
  // The body ended without a line reporting completion. The chat treats this as a failure, while
  // the download decides by its own success flag.
  co_return false;
}

}  // namespace

std::string_view address_source_name(AddressSource source) {
  switch (source) {
    case AddressSource::Settings: return "settings";
    case AddressSource::Env: return "env";
    case AddressSource::Default: return "default";
  }
  return "default";
}

// The kind supplies the prefix, so `text` should hold only the detail. Stopped has no detail to
// show, and Other is passed through unchanged.
std::string fmt_local_ai_error(const LocalAiError& error) {
  switch (error.kind) {
    case Kind::Unreachable: return fmt::format("Ollama isn't reachable: {}", error.text);
    case Kind::Busy: return fmt::format("Ollama is busy: {}", error.text);
    case Kind::ModelNotFound: return fmt::format("model not found: {}", error.text);
    case Kind::Stopped: return "stopped";
    case Kind::Other: return error.text;
  }
  return error.text;
}

std::string normalize_ollama_address(std::string_view address) {
  std::string text(core::trim(address));
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::string scheme = "http";
  std::string rest = text;
  if (auto at = text.find("://"); at != std::string::npos) {
    scheme = text.substr(0, at);
    rest = text.substr(at + 3);
  }
  while (rest.ends_with("/api")) rest.resize(rest.size() - 4);
  std::string host = rest;
  std::optional<std::string> port;
  if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    std::string after = rest.substr(colon + 1);
    // A bracketed IPv6 address has colons of its own. In "[::1]" the text after the last colon is
    // "1]", so no port is taken; in "[::1]:8080" it is "8080", which is.
    if (after.find(']') == std::string::npos && is_ascii_digits(after)) {
      host = rest.substr(0, colon);
      port = after;
    }
  }
  // These hosts mean "listen on every interface" in a server's setting and aren't dependable
  // targets for a connection, so the loopback address of the same family replaces them.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  else if (host == "[::]") host = "[::1]";
  if (!port) port = scheme == "https" ? "443" : "11434";
  return scheme + "://" + host + ":" + *port;
}

std::string keep_alive_text(std::optional<std::uint32_t> minutes) {
  // Only 2 and 10 are taken over; a missing value or another number, say 30, gives "5m".
  const std::uint32_t m = minutes && (*minutes == 2 || *minutes == 10) ? *minutes : 5;
  return fmt::format("{}m", m);
}

OllamaEndpoint endpoint_from(const AiSettings& settings, std::optional<std::string> ollama_host,
                             std::shared_ptr<core::HttpClient> client) {
  OllamaEndpoint endpoint;
  endpoint.client = std::move(client);
  endpoint.keep_alive = keep_alive_text(settings.ollama_keep_alive_minutes);
  // A blank setting counts as unset and lets the environment value through. That value must also
  // be valid UTF-8; otherwise the default base is used, with no error raised.
  if (settings.ollama_url && !core::trim(*settings.ollama_url).empty()) {
    endpoint.base = normalize_ollama_address(*settings.ollama_url);
    endpoint.source = AddressSource::Settings;
  } else if (ollama_host && core::is_valid_utf8(*ollama_host) && !core::trim(*ollama_host).empty()) {
    endpoint.base = normalize_ollama_address(*ollama_host);
    endpoint.source = AddressSource::Env;
  } else {
    endpoint.base = std::string(kDefaultOllamaBase);
    endpoint.source = AddressSource::Default;
  }
  return endpoint;
}

OllamaEndpoint ollama_endpoint(const Ai& ai) {
  std::optional<std::string> host;
  // getenv returns null for an unset variable, and a string must not be built from null. The text
  // is copied at once, as a later change to the environment may invalidate the pointer.
  if (const char* value = std::getenv("OLLAMA_HOST")) host = value;
  return endpoint_from(ai_settings_snapshot(ai), std::move(host), ai.ollama_client);
}

// Passes a 2xx response through untouched. Otherwise Ollama's own "error" text is preferred, and
// the status text stays when the body isn't a JSON object or has no such string.
LocalAiResult<core::HttpResponse> check_ollama_response(core::HttpResponse response) {
  if (response.status >= 200 && response.status <= 299) return response;
  std::string message = status_text(response.status);
  if (auto parsed = core::parse_json(response.body); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) message = it->get<std::string>();
  }
  // The status alone decides here, so a 404 for any path is reported as a missing model.
  if (response.status == 404) return local_ai_fail(Kind::ModelNotFound, std::move(message));
  return local_ai_fail(Kind::Other, std::move(message));
}

// Can't tell a slow answer from a failed connection: both time-outs become Unreachable. Callers
// that care, such as query_failure and ollama_chat, test for the slow answer first.
LocalAiError local_ai_error_from_http(const core::Error& error) {
  if (error.kind == core::ErrorKind::Timeout ||
      (error.kind == core::ErrorKind::Network && is_connect_failure_text(error.message)))
    return {Kind::Unreachable, error.message};
  return {Kind::Other, error.message};
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<LocalAiResult<std::vector<InstalledModel>>> ollama_list_models(
    const OllamaEndpoint& endpoint) {
  co_return co_await query<std::vector<InstalledModel>>(
      endpoint, base_request(endpoint, "GET", "/api/tags", kQueryLimit, kListCap), [](const Json& body) {
        std::vector<InstalledModel> models;
        // An absent or null list means no models, which is a success. One entry without a name,
        // however, throws and fails the whole list.
        if (const Json* list = array_member(body, "models")) {
          for (const Json& entry : *list) {
            if (!entry.is_object()) throw std::runtime_error("a model isn't an object");
            InstalledModel m;
            m.name = required_text(entry, "name");
            m.size = count_member(entry, "size").value_or(0);
            m.modified_at = text_member(entry, "modified_at");
            m.details = read_details(entry);
            models.push_back(std::move(m));
          }
        }
        return models;
      });
}

asio::awaitable<LocalAiResult<ModelShow>> ollama_show_model(const OllamaEndpoint& endpoint,
                                                            std::string model) {
  co_return co_await query<ModelShow>(
      endpoint, json_post(endpoint, "/api/show", model_body(model), kQueryLimit, kListCap),
      [](const Json& body) {
        ModelShow show;
        show.details = read_details(body);
        if (const Json* caps = array_member(body, "capabilities"))
          for (const Json& c : *caps) {
            if (!c.is_string()) throw std::runtime_error("a capability isn't a string");
            show.capabilities.push_back(c.get<std::string>());
          }
        // Copied, because the parsed body is gone once decode_body returns.
        if (const Json* info = object_member(body, "model_info")) show.model_info = *info;
        show.template_text = text_member(body, "template");
        return show;
      });
}

asio::awaitable<LocalAiResult<ThinkingSupport>> model_supports_thinking(
    const OllamaEndpoint& endpoint, std::string model) {
  auto show = co_await ollama_show_model(endpoint, std::move(model));
  if (!show) co_return std::unexpected(std::move(show).error());
  const bool thinks = std::ranges::find(show->capabilities, "thinking") != show->capabilities.end();
  if (!thinks) co_return ThinkingSupport::NoThinking;
  // Reached only when the model lists "thinking". An empty template counts as switchable too; a
  // non-empty one without "$.Think" means that the model thinks but can't be switched.
  if (show->template_text.empty() || show->template_text.find("$.Think") != std::string::npos)
    co_return ThinkingSupport::Switchable;
  co_return ThinkingSupport::NotSwitchable;
}

asio::awaitable<LocalAiResult<std::vector<LoadedModel>>> ollama_loaded_models(
    const OllamaEndpoint& endpoint) {
  co_return co_await query<std::vector<LoadedModel>>(
      endpoint, base_request(endpoint, "GET", "/api/ps", kQueryLimit, kPollCap), [](const Json& body) {
        std::vector<LoadedModel> models;
        if (const Json* list = array_member(body, "models")) {
          for (const Json& entry : *list) {
            if (!entry.is_object()) throw std::runtime_error("a model isn't an object");
            LoadedModel m;
            m.name = required_text(entry, "name");
            // A missing number becomes 0 here, so a reader of LoadedModel can't tell "none" from
            // "not reported".
            m.size = count_member(entry, "size").value_or(0);
            m.size_vram = count_member(entry, "size_vram").value_or(0);
            m.expires_at = text_member(entry, "expires_at");
            m.context_length = count_member(entry, "context_length").value_or(0);
            models.push_back(std::move(m));
          }
        }
        return models;
      });
}

asio::awaitable<LocalAiResult<std::string>> ollama_version(const OllamaEndpoint& endpoint) {
  co_return co_await query<std::string>(
      endpoint, base_request(endpoint, "GET", "/api/version", kQueryLimit, kPollCap),
      [](const Json& body) { return required_text(body, "version"); });
}

void remember_model(const std::string& base, const std::string& model) {
  std::lock_guard guard(g_remembered_mutex);
  g_remembered[base] = model;
}

// Returns a copy, which stays valid after the lock is released even if remember_model replaces the
// entry.
std::optional<std::string> remembered_model(const std::string& base) {
  std::lock_guard guard(g_remembered_mutex);
  auto it = g_remembered.find(base);
  if (it == g_remembered.end()) return std::nullopt;
  return it->second;
}

// The offline switch comes first, so it wins even over a model named in the settings. Neither case
// sends a request; only without a chosen model is the server asked, and the first entry of its
// list is taken.
asio::awaitable<LocalAiResult<std::string>> choose_local_model(const Ai& ai) {
  const AiSettings settings = ai_settings_snapshot(ai);
  if (settings.ollama_offline) co_return local_ai_fail(Kind::Unreachable, std::string(kOllamaOfflineText));
  if (settings.model) co_return *settings.model;
  const OllamaEndpoint endpoint = ollama_endpoint(ai);
  auto models = co_await ollama_list_models(endpoint);
  if (models) {
    if (models->empty()) co_return local_ai_fail(Kind::ModelNotFound, "no model installed");
    co_return models->front().name;
  }
  // Busy means that the server is there but slow, so the model remembered for this address is a
  // usable answer. Other failures are passed on, as is Busy when nothing was remembered.
  if (models.error().kind == Kind::Busy) {
    if (auto kept = remembered_model(endpoint.base)) co_return *kept;
  }
  co_return std::unexpected(std::move(models).error());
}

// ---------------------------------------------------------------------------------------------

core::Result<ChatMessage> read_chat_message(const core::JsonIn& in) {
  ChatMessage m;
  TRY(core::read_record(in, "struct ChatMessage",
                        {core::field("role", m.role), core::field("content", m.content)}));
  return m;
}

// The first message that can't be read fails the whole list, so no shortened conversation is
// returned.
core::Result<std::vector<ChatMessage>> read_chat_messages(const core::JsonIn& in) {
  if (!in.value().is_array()) return core::fail(core::ErrorKind::InvalidInput, "invalid type: expected a sequence");
  std::vector<ChatMessage> out;
  for (const auto& el : in.value()) out.push_back(TRY(read_chat_message(core::JsonIn(el))));
  return out;
}

namespace {

// Adds "think" by the model's thinking switch; a failed details request adds nothing.
asio::awaitable<void> add_think(Json& body, const OllamaEndpoint& endpoint, const std::string& model,
                                bool has_format) {
  // Sends a request of its own before the chat, which can add up to the 4 seconds of a query. The
  // body must stay alive and unshared until this has been awaited.
  auto thinking = co_await model_supports_thinking(endpoint, model);
  if (!thinking) co_return;
  // Thinking is turned off where the model allows it. A model that can't be switched gets true for
  // free text and false when an answer format was requested.
  if (*thinking == ThinkingSupport::Switchable) body["think"] = false;
  else if (*thinking == ThinkingSupport::NotSwitchable) body["think"] = !has_format;
}

// The messages and endpoint pointers are dereferenced without a test, so both must be set.
Json chat_body(const ChatRequest& request) {
  Json options = Json::object();
  // JSON has no way to write NaN or infinity, so such a temperature is sent as null.
  options["temperature"] = std::isfinite(request.temperature) ? Json(request.temperature) : Json(nullptr);
  options["num_ctx"] = 8192;
  if (request.answer_limit) options["num_predict"] = *request.answer_limit;
  Json body = model_body(request.model);
  body["messages"] = messages_json(*request.messages);
  body["stream"] = false;
  body["keep_alive"] = request.endpoint->keep_alive;
  body["options"] = std::move(options);
  if (!request.format.is_null()) body["format"] = request.format;
  return body;
}

Json stream_body(const std::vector<ChatMessage>& messages, const std::string& model,
                 const OllamaEndpoint& endpoint) {
  Json body = model_body(model);
  body["messages"] = messages_json(messages);
  body["stream"] = true;
  body["keep_alive"] = endpoint.keep_alive;
  Json options = Json::object();
  options["num_ctx"] = 8192;
  body["options"] = std::move(options);
  return body;
}

Json pull_body(const std::string& model) {
  Json body = model_body(model);
  body["stream"] = true;
  return body;
}

// Serves a streamed line and a whole one-shot answer alike. `error` is a failure that Ollama
// reports inside readable JSON; JSON that can't be read makes read_chunk itself fail.
struct ChunkRead {
  std::string content;
  bool done = false;
  std::optional<std::string> error;
  TokenCounts counts;
};

core::Result<ChunkRead> read_chunk(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return core::fail(parsed.error().message);
  if (!parsed->is_object()) return core::fail(fmt::format("invalid type: {}, expected struct ChatChunk",
                                                          core::describe_unexpected(*parsed)));
  try {
    ChunkRead chunk;
    // A line without a message is valid and gives empty content, and a missing "done" means that
    // more is to come.
    if (const Json* message = object_member(*parsed, "message"))
      chunk.content = text_member(*message, "content");
    if (auto it = parsed->find("done"); it != parsed->end() && !it->is_null()) {
      if (!it->is_boolean()) throw std::runtime_error("`done` isn't true or false");
      chunk.done = it->get<bool>();
    }
    if (auto it = parsed->find("error"); it != parsed->end() && !it->is_null()) {
      if (!it->is_string()) throw std::runtime_error("`error` isn't a string");
      chunk.error = it->get<std::string>();
    }
    chunk.counts.prompt = count_member(*parsed, "prompt_eval_count");
    chunk.counts.answer = count_member(*parsed, "eval_count");
    return chunk;
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

}  // namespace

asio::awaitable<LocalAiResult<std::string>> ollama_chat(ChatRequest request) {
  // The request is held by value in the coroutine, but the endpoint behind its pointer isn't, so
  // the caller must keep that alive for the whole call.
  const OllamaEndpoint& endpoint = *request.endpoint;
  Json body = chat_body(request);
  const bool has_format = !request.format.is_null();
  co_await add_think(body, endpoint, request.model, has_format);

  Sent sent = co_await send(endpoint, json_post(endpoint, "/api/chat", body, kChatLimit, kChatCap));
  if (!sent.result) {
    // A time-out after the connection means that the model is slow. It has to be caught before the
    // general mapping below, which would call the server unreachable.
    if (sent.result.error().kind == core::ErrorKind::Timeout && !sent.connect_timeout)
      co_return local_ai_fail(
          Kind::Other,
          fmt::format("Ollama didn't answer within {} minutes. It may be busy with other questions, "
                      "or the model may be too slow for this computer.",
                      3));
    if (sent.connect_timeout) co_return local_ai_fail(Kind::Unreachable, sent.result.error().message);
    co_return std::unexpected(local_ai_error_from_http(sent.result.error()));
  }
  auto checked = check_ollama_response(std::move(*sent.result));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  auto chunk = read_chunk(checked->body);
  if (!chunk) co_return std::unexpected(unexpected_response(chunk.error().message));
  // An error can come with a successful status, so it is looked for before the content is used.
  if (chunk->error) co_return local_ai_fail(Kind::Other, *chunk->error);
  co_return chunk->content;
}

// Keeps the unfinished tail in the buffer between calls. With `{"a"` held and `:1}`, a line feed
// and `{"b` arriving, it returns `{"a":1}` and leaves `{"b`. Blank lines are dropped.
std::vector<std::string> split_json_lines(std::string& buffer, std::string_view chunk) {
  buffer.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The UTF-8 step works on a whole line, not on a chunk, so a character split between two
    // chunks has been joined again by then.
    std::string line(core::trim(core::valid_utf8(std::string_view(buffer).substr(start, nl - start))));
    if (!line.empty()) lines.push_back(std::move(line));
  }
  // Finished lines are removed in one go after the loop; erasing inside it would shift the text
  // under `start` and move the tail once per line.
  buffer.erase(0, start);
  return lines;
}

// Empties the buffer in any case, so the remainder can't be read twice. A blank remainder counts
// as no line.
std::optional<std::string> take_last_line(std::string& buffer) {
  std::string line(core::trim(core::valid_utf8(buffer)));
  buffer.clear();
  if (line.empty()) return std::nullopt;
  return line;
}

asio::awaitable<LocalAiResult<TokenCounts>> ollama_chat_stream(
    std::vector<ChatMessage> messages, std::string model, const OllamaEndpoint& endpoint,
    std::shared_ptr<const std::atomic<bool>> cancel, ChatSink sink) {
  Json body = stream_body(messages, model, endpoint);
  // No format is involved here, so a model whose thinking can't be switched is sent true.
  co_await add_think(body, endpoint, model, false);

  std::mutex sink_mutex;  // the waiting notice and the pieces never overlap
  bool told_waiting = false;
  TokenCounts counts;
  const std::string base = endpoint.base;
  LineStream handlers;
  handlers.on_line = [&](const std::string& line) -> LocalAiResult<bool> {
    // Recorded before the line is decoded, so an error line or an unreadable one also counts as a
    // sign that the server answered.
    record_last_answer(base);
    auto chunk = read_chunk(line);
    if (!chunk) return local_ai_fail(Kind::Other, fmt::format("bad chat line: {}", chunk.error().message));
    if (chunk->error) return local_ai_fail(Kind::Other, *chunk->error);
    if (!chunk->content.empty()) {
      std::lock_guard guard(sink_mutex);
      sink(std::string_view(chunk->content));
    }
    if (chunk->done) {
      // Counts are taken only from the line that ends the answer. Numbers on earlier lines are
      // ignored.
      counts = chunk->counts;
      return true;
    }
    return false;
  };
  // Called about every 200 ms until the status arrives, but silent for the first 10 seconds. After
  // that the sink gets a single empty value, which stands for "still waiting" and not for a piece
  // of text.
  handlers.on_wait = [&](std::chrono::steady_clock::duration waited) {
    if (waited < kWaitingNotice) return;
    std::lock_guard guard(sink_mutex);
    if (told_waiting) return;
    told_waiting = true;
    sink(std::nullopt);
  };
  auto request = json_post(endpoint, "/api/chat", body, kNoLimit, kChatStreamCap);
  // The handlers refer to locals of this coroutine. That holds because the stream is awaited right
  // here and not started in the background.
  auto ended = co_await stream_lines(endpoint, std::move(request), cancel, std::move(handlers));
  if (!ended) co_return std::unexpected(std::move(ended).error());
  if (!*ended) co_return local_ai_fail(Kind::Other, "the answer stopped before it finished");
  co_return counts;
}

core::Result<PullProgress> read_pull_progress(std::string_view line) {
  // Strict about repeated keys, as a record reader is.
  core::JsonReadOptions options;
  options.duplicates = core::DuplicateMembers::Refused;
  auto parsed = core::parse_json(line, options);
  if (!parsed) return core::fail(parsed.error().message);
  if (!parsed->is_object())
    return core::fail(fmt::format("invalid type: {}, expected struct PullProgress",
                                  core::describe_unexpected(*parsed)));
  try {
    PullProgress p;
    p.status = text_member(*parsed, "status");
    // Both numbers stay optional, so a status line without sizes isn't mistaken for a download of
    // 0 bytes.
    p.total = count_member(*parsed, "total");
    p.completed = count_member(*parsed, "completed");
    if (auto it = parsed->find("error"); it != parsed->end() && !it->is_null()) {
      if (!it->is_string()) throw std::runtime_error("`error` isn't a string");
      p.error = it->get<std::string>();
    }
    return p;
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
}

asio::awaitable<LocalAiResult<void>> ollama_pull(const OllamaEndpoint& endpoint, std::string model,
                                                 std::shared_ptr<const std::atomic<bool>> cancel,
                                                 std::function<void(const PullProgress&)> on_progress) {
  bool succeeded = false;
  LineStream handlers;
  // A tail without a line feed is left undecoded, so a line cut off in mid-transfer can't turn
  // into a "bad progress line" error. The success line therefore counts only with its line feed.
  handlers.read_last_line = false;
  handlers.line_cap = kPullLineCap;
  handlers.on_line = [&](const std::string& line) -> LocalAiResult<bool> {
    auto progress = read_pull_progress(line);
    if (!progress)
      return local_ai_fail(Kind::Other, fmt::format("bad progress line: {}", progress.error().message));
    if (progress->error) return local_ai_fail(Kind::Other, *progress->error);
    // Success is only noted, and the handler still returns false, so reading goes on to the end of
    // the body. An error line after it would still fail the download.
    if (progress->status == "success") succeeded = true;
    on_progress(*progress);
    return false;
  };
  auto request = json_post(endpoint, "/api/pull", pull_body(model), kNoLimit, kPullStreamCap);
  auto ended = co_await stream_lines(endpoint, std::move(request), cancel, std::move(handlers));
  if (!ended) co_return std::unexpected(std::move(ended).error());
  // A body can end cleanly without the success line, for example when the server stops early, so a
  // clean end isn't taken as proof.
  if (!succeeded) co_return local_ai_fail(Kind::Other, "download ended before it finished");
  co_return LocalAiResult<void>{};
}

asio::awaitable<LocalAiResult<void>> ollama_unload_model(Json keep_alive,
                                                         const OllamaEndpoint& endpoint,
                                                         std::string model) {
  Json body = model_body(model);
  // Taken as Json and not as text, so the caller can send a number such as 0 as well as a duration
  // text. No prompt is included, so nothing is generated.
  body["keep_alive"] = std::move(keep_alive);
  Sent sent = co_await send(endpoint, json_post(endpoint, "/api/generate", body, kUnloadLimit, kPollCap));
  if (!sent.result) {
    if (sent.result.error().kind == core::ErrorKind::Timeout)
      co_return local_ai_fail(Kind::Unreachable, sent.result.error().message);
    co_return std::unexpected(local_ai_error_from_http(sent.result.error()));
  }
  auto checked = check_ollama_response(std::move(*sent.result));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  // The reply only has to be readable JSON; its members aren't looked at.
  if (auto parsed = core::parse_json(checked->body); !parsed)
    co_return local_ai_fail(Kind::Other, parsed.error().message);
  co_return LocalAiResult<void>{};
}

void record_last_answer(const std::string& base) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Wall-clock time, so the value can be compared with other timestamps. The clamp comes before
  // the unsigned cast, because a clock set before 1970 would otherwise turn into a huge number.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::lock_guard guard(g_latest_mutex);
  g_latest = std::pair{base, static_cast<std::uint64_t>(ms)};
}

std::optional<std::uint64_t> last_answer_for(const std::string& base) {
  std::lock_guard guard(g_latest_mutex);
  // Only the latest answer is kept, so an earlier answer from this address is forgotten once
  // another address has answered.
  if (!g_latest || g_latest->first != base) return std::nullopt;
  return g_latest->second;
}

}  // namespace talvick::ai
