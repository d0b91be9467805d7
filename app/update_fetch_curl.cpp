// The update flow's HTTP over libcurl, kept to this one file.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/update_fetch.h"
#include "core/files.h"
#include "core/tls.h"

namespace talvick::app {

namespace {

// The state of one request, shared by perform() and on_data through curl's user pointer. A null
// sink means the body is collected here. The two flags keep the reason for an abort, since curl
// itself reports just a write error.
struct Transfer {
  std::size_t limit = 0;
  std::string body;                 // the manifest
  const UpdateFetcher::Sink* sink = nullptr;  // the download
  CURL* curl = nullptr;
  bool too_large = false;
  bool stopped = false;
};

// Called by curl for each received piece. Returning n accepts it; returning 0 for a piece that
// isn't empty makes curl abort the transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // an error page is not the download; the status says it
  if (t->sink) {
    // Stays -1 when the server announced no length, and the sink then gets no total.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (!(*t->sink)(std::string_view(data, n), total)) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  // Tested before the append, so the body never grows past the limit: with 1,048,576 allowed and
  // 1,048,000 held, a piece of 1,000 is refused whole. This also covers answers that announce no
  // length.
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

class CurlUpdateFetcher final : public UpdateFetcher {
 public:
  explicit CurlUpdateFetcher(UpdateFetchOptions options) : options_(std::move(options)) {
    // A function-local static, so curl's global set-up runs once per process however many fetchers
    // are made.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ready;
    if (options_.extra_ca_file) ca_file_ = options_.extra_ca_file->string();
  }

  core::Result<std::string> get_manifest(const std::string& url,
                                         const std::string& user_agent) override {
    Transfer t;
    t.limit = options_.limits.manifest_bytes;
    TRY(perform(url, user_agent, t, [&](CURL* curl) {
      // A redirect therefore ends as its own 3xx status, which perform() reports as a failure.
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(options_.limits.manifest_time.count()));
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(options_.limits.manifest_bytes));
    }));
    return std::move(t.body);
  }

  core::Status download(const std::string& url, const std::string& user_agent,
                        const Sink& sink) override {
    Transfer t;
    t.sink = &sink;
    // Sets no limit on the total time; apart from the connect limit, only the low-speed rule below
    // ends a slow transfer.
    return perform(url, user_agent, t, [&](CURL* curl) {
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options_.limits.download_redirects));
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.limits.stall_bytes_per_second);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options_.limits.stall_time.count()));
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(options_.limits.download_bytes));
    });
  }

 private:
  // Runs one request on a fresh handle: common options, then the caller's through configure, then
  // the transfer. It ends by turning curl's result, the flags in t and the status into one Status.
  // The body in t is meant for use only on success.
  template <class Configure>
  core::Status perform(const std::string& url, const std::string& user_agent, Transfer& t,
                       Configure&& configure) {
    CURL* curl = curl_easy_init();
    if (!curl) return core::fail(core::ErrorKind::Unavailable, "couldn't start a download");
    t.curl = curl;
    // Zeroed so that an empty buffer can be told from a message below; curl writes to it during
    // the transfer, so it has to outlive the handle.
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    // Keeps curl from using signals for its timeouts, which matters when requests run on threads
    // other than the main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // This is the lowest version allowed, not the only one, which is why cipher lists for both TLS
    // 1.2 and 1.3 follow.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, core::kTls12CipherList);
    curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS, core::kTls13CipherSuites);
    curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, core::kTlsGroups);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
    if (options_.extra_ca_file) {
      // The system's bundle stays trusted; the extra one is added through the context.
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
      // curl keeps the bare pointer, so the path lives in a member that stays in place for the
      // whole transfer.
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ca_file_);
    }
    configure(curl);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // Must come before the cleanup, after which the handle can't be asked any more.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    // The flags are looked at before the general rc check: an abort from on_data would otherwise
    // be reported as an unreachable server.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return core::fail(core::ErrorKind::InvalidInput, "the server's answer is too large");
    if (t.stopped) return core::fail(core::ErrorKind::Cancelled, "the download was stopped");
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return core::fail(core::ErrorKind::Timeout,
                        t.sink ? "the download stalled" : "the update server didn't answer in time");
    if (rc != CURLE_OK) {
      std::string text = error[0] ? error : curl_easy_strerror(rc);
      return core::fail(core::ErrorKind::Network, fmt::format("couldn't reach the update server: {}", text));
    }
    // curl counts a completed 404 or 500 as CURLE_OK here, so the status needs a check of its own.
    if (status != 200)
      return core::fail(core::ErrorKind::Network,
                        fmt::format("the update server answered with status {}", status));
    return {};
  }

  // curl calls this while it sets up TLS. The store belongs to ctx and isn't freed here; any
  // result but CURLE_OK fails the transfer, so an unreadable bundle isn't passed over.
  static CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    auto* file = static_cast<std::string*>(user);
    SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  }

  UpdateFetchOptions options_;
  std::string ca_file_;
};

}  // namespace

std::shared_ptr<UpdateFetcher> make_update_fetcher(UpdateFetchOptions options) {
  return std::make_shared<CurlUpdateFetcher>(std::move(options));
}

}  // namespace talvick::app
