// The update flow's HTTP on the program's HTTP client. Each call runs its request to the end on
// the calling thread (a blocking-pool task or the update loop), on an event loop of its own.
#include "app/update_fetch.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>

#include "core/asio.h"
#include "core/http.h"

namespace talvick::app {

namespace {

// Turns the client's coroutine into a blocking call: the loop runs on this thread until the
// completion handler has stored the answer. The inner block ends the client's life before that of
// the io_context it refers to.
core::Result<core::HttpResponse> run(core::HttpRequest request) {
  core::asio::io_context io;
  std::optional<core::Result<core::HttpResponse>> outcome;
  {
    core::HttpClient client(io);
    core::asio::co_spawn(io, client.send(std::move(request)),
                         [&](std::exception_ptr error, core::Result<core::HttpResponse> answer) {
                           // An exception from the coroutine leaves outcome empty, which becomes
                           // the general failure below.
                           if (!error) outcome = std::move(answer);
                           // Ends io.run() even if the client still has work queued on the loop.
                           io.stop();
                         });
    io.run();
  }
  if (!outcome) return core::fail(core::ErrorKind::Other, "the update request failed");
  return std::move(*outcome);
}

// The flow's words for the client's failures.
core::Error reworded(const core::Error& error, bool download) {
  using core::ErrorKind;
  // The order matters: the kinds with fixed wording come first, then the size limit, which is
  // known by its text, and what is left counts as a network failure.
  if (error.kind == ErrorKind::Timeout)
    return {ErrorKind::Timeout,
            download ? "the download stalled" : "the update server didn't answer in time"};
  if (error.kind == ErrorKind::Cancelled) return {ErrorKind::Cancelled, "the download was stopped"};
  constexpr std::string_view kTooLarge = "the answer is larger than";
  // Swaps the subject and keeps the rest: "the answer is larger than 5 bytes" becomes "the
  // download is larger than 5 bytes". This depends on the client's exact opening words; with
  // others the error falls through to the lines below.
  if (error.message.starts_with(kTooLarge))
    return {error.kind, (download ? "the download" : "the update server's answer") +
                            error.message.substr(std::string_view("the answer").size())};
  if (error.kind == ErrorKind::InvalidInput) return error;  // the address isn't https
  return {ErrorKind::Network, "couldn't reach the update server: " + error.message};
}

// Nothing but 200 passes: a redirect that wasn't followed, a 204 or a 206 fails as well.
core::Status status_ok(unsigned status) {
  if (status == 200) return {};
  return core::fail(core::ErrorKind::Network,
                    fmt::format("the update server answered with status {}", status));
}

class HttpUpdateFetcher final : public UpdateFetcher {
 public:
  explicit HttpUpdateFetcher(UpdateFetchOptions options) : limits_(options.limits) {}

  core::Result<std::string> get_manifest(const std::string& url,
                                         const std::string& user_agent) override {
    core::HttpRequest request = base(url, user_agent);
    request.total_limit = limits_.manifest_time;
    request.size_cap = limits_.manifest_bytes;
    auto answer = run(std::move(request));
    if (!answer) return std::unexpected(reworded(answer.error(), false));
    // Checked before the body is used, so an error page is never returned as a manifest.
    TRY(status_ok(answer->status));
    return std::move(answer->body);
  }

  core::Status download(const std::string& url, const std::string& user_agent,
                        const Sink& sink) override {
    core::HttpRequest request = base(url, user_agent);
    request.max_redirects = static_cast<unsigned>(limits_.download_redirects);
    // No limit on the whole transfer: a slow but steady download goes on.
    request.total_limit = std::chrono::hours(24);
    // With the default limits, under 1024 bytes per second for 60 seconds counts as stalled.
    request.low_speed = core::HttpRequest::LowSpeed{
        static_cast<std::uint64_t>(limits_.stall_bytes_per_second), limits_.stall_time};
    request.size_cap = limits_.download_bytes;
    // Set by on_head and read by on_body. Both callbacks hold references to locals of this call,
    // which works because run() returns only after the loop has ended.
    std::optional<std::uint64_t> total;
    request.on_head = [&total](const core::HttpResponse& head) {
      if (head.status != 200) return false;  // an error page is not the download
      if (auto length = head.header("content-length")) {
        std::uint64_t n = 0;
        // The whole value must be a number: "1048576" sets total, while "12a", an empty value or
        // one beyond 64 bits leaves it unset. The download then goes on without a known length.
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        if (ec == std::errc() && end == length->data() + length->size()) total = n;
      }
      return true;
    };
    request.on_body = [&](std::string_view piece) { return sink(piece, total); };
    auto answer = run(std::move(request));
    if (!answer) return std::unexpected(reworded(answer.error(), true));
    // Covers a non-200 answer that comes back without a client error.
    return status_ok(answer->status);
  }

 private:
  // What both requests share; the callers add their own time, size and redirect limits.
  static core::HttpRequest base(const std::string& url, const std::string& user_agent) {
    core::HttpRequest request;
    request.url = url;
    request.https_only = true;
    request.headers = {{"User-Agent", user_agent}};
    request.connect_limit = std::chrono::seconds(30);
    return request;
  }

  UpdateFetchLimits limits_;
};

}  // namespace

std::shared_ptr<UpdateFetcher> make_update_fetcher(UpdateFetchOptions options) {
  return std::make_shared<HttpUpdateFetcher>(std::move(options));
}

}  // namespace talvick::app
