// libcurl's multi interface on the runtime's io_context: curl tells which sockets to watch and
// when to wake it (the socket and timer callbacks); Asio waits for them and hands each event
// back to curl. Every call into the multi handle happens on one strand.
#include "core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <future>
#include <map>
#include <mutex>

#include "core/caller_loop.h"
#include "core/endpoints.h"
#include "core/http_trust.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/tls.h"
#include "core/url.h"

namespace talvick::core {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
// The pieces a transfer driven on the calling thread runs in once its run's limit has come.
constexpr auto kSlice = std::chrono::milliseconds(10);

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

bool is_header_value(std::string_view text) {
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

std::string size_text(std::uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The text of a libcurl failure: curl's own short description, which never names the address.
std::string curl_text(CURLcode code) {
  std::string text = curl_easy_strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // The names are kept in lower case.
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return v;
  return std::nullopt;
}

namespace {

// The rule every address passes, on the address as read.
Result<Url> allowed_url(std::optional<Url> url, bool https_only, bool plain_http_anywhere) {
  if (!url || !url->host || url->host->empty()) return fail(ErrorKind::InvalidInput, std::string(kHttpBadAddress));
  if (url->scheme == "https") return std::move(*url);
  if (!https_only && url->scheme == "http" && plain_http_anywhere) return std::move(*url);
  if (!https_only && url->scheme == "http" && is_loopback_host(url->host_name())) return std::move(*url);
  return fail(ErrorKind::InvalidInput, std::string(kHttpNotHttps));
}

Result<Url> checked_url(std::string_view text, bool https_only = false,
                        bool plain_http_anywhere = false) {
  return allowed_url(parse_url(text), https_only, plain_http_anywhere);
}

}  // namespace

Result<std::string> checked_http_address(std::string_view url) {
  auto checked = checked_url(url);
  if (!checked) return fail(checked.error());
  return checked->text();
}

// ---------------------------------------------------------------------------------------------
// One hop of a request

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What a kept easy handle still carries from its last transfer. The options every transfer
// leaves alike (protocols, TLS rules, encodings, the callbacks) stay set between transfers; a
// transfer sets its own options again and brings back to libcurl's defaults those the last one
// changed and it doesn't. A handle whose last transfer set an option with no cheap way back (a
// body read through on_read, a connection age, another CA source) is reset and set up anew.
struct EasyState {
  bool configured = false;  // the shared options are set (the handle is not at libcurl's defaults)
  bool needs_reset = false;  // the last transfer set an option only curl_easy_reset takes back
  int ca_source = -1;
  bool low_speed = false;
  bool post_fields = false;
  bool custom_method = false;
  bool connect_to = false;
  bool no_proxy = false;
  bool prerequest = false;
  bool progress = false;  // the progress function is called (libcurl's default: not)
};

struct SpareEasy {
  CURL* handle = nullptr;
  EasyState state;
};

// Easy handles kept for the next transfers of the thread that let them go: one kept set up
// costs less than a new one. Only a handle that no multi handle holds is kept.
constexpr std::size_t kSpareEasies = 4;
// Set once the thread's spare handles are gone (the thread is ending): a transfer let go later
// in its ending (by another thread-local's destructor) takes nothing from them any more.
thread_local bool spares_gone = false;
struct SpareEasies {
  std::vector<SpareEasy> handles;
  ~SpareEasies() {
    spares_gone = true;
    for (const SpareEasy& e : handles) curl_easy_cleanup(e.handle);
  }
};
thread_local SpareEasies spare_easies;

SpareEasy take_easy() {
  if (spares_gone) return {curl_easy_init(), {}};
  auto& spare = spare_easies.handles;
  if (spare.empty()) return {curl_easy_init(), {}};
  SpareEasy e = spare.back();
  spare.pop_back();
  return e;
}

void let_go_easy(CURL* e, const EasyState& state) {
  if (spares_gone) {
    curl_easy_cleanup(e);
    return;
  }
  auto& spare = spare_easies.handles;
  if (spare.size() >= kSpareEasies) {
    curl_easy_cleanup(e);
    return;
  }
  spare.push_back({e, state});
}

struct Transfer {
  explicit Transfer(asio::any_io_executor executor) : done(std::move(executor), 1) {}
  ~Transfer() {
    if (easy && in_multi) curl_easy_cleanup(easy);
    else if (easy) let_go_easy(easy, easy_state);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  CURL* easy = nullptr;
  EasyState easy_state;  // what `easy` carries beyond its defaults
  bool in_multi = false;  // added to a multi handle and not removed since
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string body;
  std::size_t body_read = 0;  // of a body handed over by on_read
  std::string extra_ca;
  bool own_trust = false;  // the context's store comes from http_trust_store
  std::uint64_t size_cap = 0;
  OverCap over_cap = OverCap::Fail;
  bool no_body = false;  // a HEAD: its answer's Content-Length announces no body of its own
  bool final_hop = true;  // the hop may end the request whatever it answers (no redirect left)
  std::function<bool(std::string_view)> on_body;
  std::function<bool(const HttpResponse&)> on_head;
  std::function<void()> on_head_arrived;
  bool head_arrived = false;
  std::function<void(std::uint64_t, std::uint64_t)> on_progress;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::atomic<bool> abandoned{false};
  std::function<bool(const sockaddr*, socklen_t)> allow_peer;
  bool peer_refused = false;

  HttpResponse response;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  bool cut = false;
  bool head_seen = false;
  bool head_only = false;  // on_head declined the body
  std::optional<Error> stop_reason;
  std::optional<Result<HttpResponse>> outcome;
  Done done;

  void complete(Result<HttpResponse> result) {
    outcome = std::move(result);
    done.try_send(boost::system::error_code{});
  }

  [[nodiscard]] bool cancelled() const {
    return abandoned.load() || (cancel && cancel->load());
  }

  // Whether this hop's answer is the request's last: the hop may end it, or its answer is no
  // redirect (the status is known once the body starts).
  [[nodiscard]] bool is_final_answer() const {
    if (final_hop) return true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
  }
};

// The most a body is reserved for from the length its answer announces: a header that lies
// can make no larger allocation than this (or the size cap) before the bytes themselves come.
constexpr std::uint64_t kMostReserved = 8ull << 20;

// Room for a kept body of the announced length, made at once instead of growing with every
// piece. Only an answer whose body is kept, and that has one (a success that is no 204, not
// to a HEAD), bounded by the size cap and kMostReserved; a compressed body grows past it.
void reserve_body(Transfer& t, std::string_view length) {
  if (t.on_body || t.no_body) return;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || end != length.data() + length.size()) return;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300 || status == 204) return;
  n = std::min({n, t.size_cap, kMostReserved});
  if (n > t.response.body.capacity()) t.response.body.reserve(static_cast<std::size_t>(n));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head: the final answer's once its status is known not to be interim.
    if (t->on_head_arrived && !t->head_arrived) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && t->is_final_answer()) {
        t->head_arrived = true;
        t->on_head_arrived();
      }
    }
  } else if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue, or a proxy's): its headers replace the earlier ones.
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (t->response.headers.empty()) t->response.headers.reserve(8);
    t->response.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
    if (t->response.headers.back().first == "content-length") reserve_body(*t, value);
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view piece(data, length);
  if (t->cancelled()) {
    t->stop_reason = Error(ErrorKind::Cancelled, std::string(kHttpCancelled));
    return CURL_WRITEFUNC_ERROR;
  }
  const bool final_answer = t->is_final_answer();
  if (t->on_head && final_answer && !t->head_seen) {
    t->head_seen = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<unsigned>(status);
    if (!t->on_head(t->response)) {
      t->head_only = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->received + length > t->size_cap) {
    if (t->over_cap == OverCap::Fail) {
      t->stop_reason = Error(ErrorKind::Network,
                             "the answer is larger than " + size_text(t->size_cap));
      return CURL_WRITEFUNC_ERROR;
    }
    piece = piece.substr(0, static_cast<size_t>(t->size_cap - t->received));
    t->cut = true;
  }
  t->received += piece.size();
  if (t->on_body && final_answer) {
    if (!piece.empty() && !t->on_body(piece)) {
      t->stop_reason = Error(ErrorKind::Cancelled, std::string(kHttpCancelled));
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(piece);
  }
  if (t->cut) return CURL_WRITEFUNC_ERROR;
  return length;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled()) return 1;
  if (t->on_progress && static_cast<std::uint64_t>(dlnow) != t->reported && t->is_final_answer()) {
    t->reported = static_cast<std::uint64_t>(dlnow);
    t->on_progress(t->reported, static_cast<std::uint64_t>(dltotal));
  }
  return 0;
}

// A body handed to libcurl piece by piece, once: it can't be rewound, so libcurl can't send it
// again after a pooled connection died before the answer (it fails the transfer instead).
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = std::min(size * count, t->body.size() - t->body_read);
  std::memcpy(buffer, t->body.data() + t->body_read, n);
  t->body_read += n;
  return n;
}

int refuse_rewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

// The CA bundle or folder libcurl names by default (CURLINFO_CAINFO or CURLINFO_CAPATH), when
// it can be reached with these access modes, or empty.
std::string libcurl_ca_place(CURLINFO which, int modes) {
  std::string path;
  if (CURL* e = curl_easy_init()) {
    char* named = nullptr;
    curl_easy_getinfo(e, which, &named);
    if (named && *named && ::access(named, modes) == 0) path = named;
    curl_easy_cleanup(e);
  }
  return path;
}

// libcurl's default CA bundle, or empty.
const std::string& system_ca_bundle() {
  static const std::string bundle = libcurl_ca_place(CURLINFO_CAINFO, R_OK);
  return bundle;
}

// The folder of certificates libcurl names, when it holds certificates under their subject
// hashes ("<8 hex digits>.<n>"), or empty.
const std::string& system_ca_folder() {
  static const std::string folder = [] {
    std::string path = libcurl_ca_place(CURLINFO_CAPATH, R_OK | X_OK);
    if (path.empty()) return path;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const auto dot = name.find('.');
      if (dot == 8 && dot + 1 < name.size() &&
          std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return path;
    }
    return std::string();
  }();
  return folder;
}

// A new store of the system's certificates. Debian's update-ca-certificates writes the bundle and
// the hashed folder from the same certificates; the folder is read a certificate at a time, as a
// connection's chain asks for its issuer (the store keeps what it read), where the bundle would be
// parsed whole first (tens of ms of OpenSSL 3's time). Without such a folder, the bundle.
X509_STORE* new_system_store() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (!system_ca_folder().empty()) {
    X509_STORE_load_path(store, system_ca_folder().c_str());
  } else if (!system_ca_bundle().empty()) {
    X509_STORE_load_file(store, system_ca_bundle().c_str());
  }
  return store;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!apply_tls_config(ctx)) return CURLE_SSL_CIPHER;
  if (t->own_trust) {
    X509_STORE* store = http_trust_store(t->extra_ca);
    if (!store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, store);  // the context owns this reference
  }
  return CURLE_OK;
}

// The Accept-Encoding line libcurl writes for CURLOPT_ACCEPT_ENCODING "": every encoding this
// libcurl decodes, in its own order (deflate, gzip, br, zstd), or empty when it decodes none.
const std::string& accept_encoding_line() {
  static const std::string line = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string names;
    const auto add = [&](std::string_view name) {
      if (!names.empty()) names += ", ";
      names += name;
    };
    if (info && (info->features & CURL_VERSION_LIBZ)) {
      add("deflate");
      add("gzip");
    }
    if (info && (info->features & CURL_VERSION_BROTLI)) add("br");
    if (info && (info->features & CURL_VERSION_ZSTD)) add("zstd");
    return names.empty() ? names : "Accept-Encoding: " + names;
  }();
  return line;
}

struct Hop {
  std::string method;
  Url url;
  const HttpHeaders* headers;
  bool drop_authorization = false;
  std::string body;
  bool send_body = false;
  std::chrono::milliseconds total_limit;
  bool final_hop = true;
};

Result<std::shared_ptr<Transfer>> make_transfer(const HttpRequest& request, Hop hop,
                                                asio::any_io_executor executor) {
  auto t = std::make_shared<Transfer>(std::move(executor));
  const auto routing = endpoints();
  const TestRouting& test = routing->test;
  // Where the CA certificates come from: a test CA, the system bundle alone, or libcurl's own.
  const int ca_source = !test.extra_ca_pem.empty()                                 ? 0
                        : !system_ca_folder().empty() || !system_ca_bundle().empty() ? 1
                                                                                     : 2;
  SpareEasy spare = take_easy();
  t->easy = spare.handle;
  if (!t->easy) return fail(ErrorKind::Other, "the HTTP client couldn't start a request");
  CURL* e = t->easy;
  EasyState& state = t->easy_state;
  state = spare.state;
  const bool kept = state.configured && !state.needs_reset && state.ca_source == ca_source;
  if (!kept) {
    if (state.configured) curl_easy_reset(e);
    state = EasyState{};
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Every encoding curl can decode; the size cap counts decoded bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Debian's libcurl names both the CA bundle and /etc/ssl/certs, and with a folder named it
    // never keeps the store it built: every new connection would parse the whole bundle again
    // (tens of ms of OpenSSL 3's time). With the system's certificates found (or a test CA), the
    // context gets the store http_trust_store keeps from on_ssl_context and libcurl reads nothing itself.
    if (ca_source != 2) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    state.configured = true;
    state.ca_source = ca_source;
  }
  // The transfer's own pointers first: a handle let go from here on points at this transfer.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

  std::string address = hop.url.text();
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, hop.total_limit.count())));
  if (request.low_speed) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed->bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->period.count()));
    state.low_speed = true;
  } else if (state.low_speed) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 0L);
    state.low_speed = false;
  }

  t->size_cap = request.size_cap;
  t->over_cap = request.over_cap;
  t->no_body = hop.method == "HEAD";
  t->final_hop = hop.final_hop;
  t->on_body = request.on_body;
  t->on_head = request.on_head;
  t->on_head_arrived = request.on_head_arrived;
  t->on_progress = request.on_progress;
  t->cancel = request.cancel;
  t->allow_peer = request.allow_peer;
  // libcurl calls the progress function on every turn of a transfer; it is asked for only when
  // it has something to do: report progress, or look at a cancel flag (the write function and
  // the loops that drive transfers look at that flag as well).
  const bool progress = request.on_progress || request.cancel;
  if (progress != state.progress) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, progress ? 0L : 1L);
    state.progress = progress;
  }
  const bool capped = request.over_cap == OverCap::Fail && !request.on_body;
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(capped ? request.size_cap : 0));

  // Method and body, from a GET without a body.
  if (state.post_fields) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    state.post_fields = false;
  }
  if (state.custom_method) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    state.custom_method = false;
  }
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (!is_token(hop.method)) return fail(ErrorKind::InvalidInput, std::string(kHttpBadMethod));
  t->body = std::move(hop.body);
  const bool with_body = hop.method != "HEAD" && (hop.method == "POST" || hop.send_body);
  // A send without a body is whole once its head is out, and libcurl resends a request that got
  // no answer on a pooled connection: it goes over a new one. One with a body may take a
  // connection used within the last second (one the server is unlikely to be closing), since its
  // body can't be rewound for a second sending.
  const bool once_by_rewind = request.send_once && with_body && !t->body.empty();
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT,
                   request.fresh_connection || (request.send_once && !once_by_rewind) ? 1L : 0L);
  if (once_by_rewind && !request.fresh_connection) {
    state.needs_reset = true;
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 1L);
  }
  if (hop.method == "GET" && !hop.send_body) {
    // The GET set above.
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (once_by_rewind) {
      state.needs_reset = true;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, refuse_rewind);
    } else if (with_body) {
      state.post_fields = true;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
    if (hop.method != "POST") {
      state.custom_method = true;
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }

  // Headers, checked so that no value can add a line of its own. The encodings libcurl
  // decodes are named first, in the line it would write itself at that place (before every
  // header of the caller's): written once here, where libcurl would format it per request. A
  // caller's own Accept-Encoding replaces it, as it replaces libcurl's.
  const bool own_encoding = std::any_of(hop.headers->begin(), hop.headers->end(), [](const auto& header) {
    return iequals_ascii(header.first, "accept-encoding");
  });
  if (!own_encoding && !accept_encoding_line().empty())
    t->header_list = curl_slist_append(t->header_list, accept_encoding_line().c_str());
  std::string line;  // one buffer for every line
  for (const auto& [name, value] : *hop.headers) {
    if (!is_token(name) || !is_header_value(value))
      return fail(ErrorKind::InvalidInput, std::string(kHttpBadHeader));
    if (hop.drop_authorization && (iequals_ascii(name, "authorization") || iequals_ascii(name, "cookie")))
      continue;
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // libcurl may ask for "100-continue" only before a body; a list line costs it a scan on every
  // header it writes.
  if (with_body) t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  // Test routing: loopback hosts are never sent to a proxy; mapped hosts connect to loopback.
  const std::string host = hop.url.host_name();
  bool to_loopback = is_loopback_host(host);
  if (auto it = test.loopback_ports.find(host); it != test.loopback_ports.end()) {
    const std::string rule = fmt::format("{}::127.0.0.1:{}", host, it->second);
    t->connect_to = curl_slist_append(t->connect_to, rule.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
    state.connect_to = true;
    to_loopback = true;
  } else if (state.connect_to) {
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
    state.connect_to = false;
  }
  const bool no_proxy = to_loopback || request.allow_peer;
  if (no_proxy != state.no_proxy) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy ? "*" : nullptr);
    state.no_proxy = no_proxy;
  }
  t->extra_ca = test.extra_ca_pem;
  t->own_trust = ca_source != 2;
  t->response.url = std::move(address);
  return t;
}

Result<HttpResponse> finished(Transfer& t, CURLcode code) {
  if ((t.cut || t.head_only) && (code == CURLE_WRITE_ERROR || code == CURLE_OK)) code = CURLE_OK;
  if (t.stop_reason && !t.cut) return fail(*t.stop_reason);
  if (t.peer_refused && code != CURLE_OK)
    return fail(ErrorKind::PermissionDenied, std::string(kHttpPeerRefused));
  if (code == CURLE_ABORTED_BY_CALLBACK || t.cancelled())
    return fail(ErrorKind::Cancelled, std::string(kHttpCancelled));
  if (code == CURLE_OPERATION_TIMEDOUT)
    return fail(Error(ErrorKind::Timeout, std::string(kHttpTimedOut)).with_retryable());
  if (code == CURLE_FILESIZE_EXCEEDED)
    return fail(ErrorKind::Network, "the answer is larger than " + size_text(t.size_cap));
  if (code != CURLE_OK) return fail(Error(ErrorKind::Network, curl_text(code)).with_retryable());
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<unsigned>(status);
  t.response.truncated = t.cut;
  return std::move(t.response);
}

}  // namespace

// Libcurl's own kept store is never used, so that no connection trusts a test CA once that is no
// longer named.
X509_STORE* http_trust_store(const std::string& test_pem) {
  static KeptTrustRoots kept(new_system_store);
  return kept.get(test_pem);
}

// ---------------------------------------------------------------------------------------------
// The event loop side

// A curl multi handle and the connections it keeps. Its callbacks reach the event-loop side that
// uses it now; one kept idle for a later caller-thread run (see `Pool`) reaches none.
struct CurlMulti {
  CurlMulti() : handle(curl_multi_init()) {}
  ~CurlMulti() {
    active = nullptr;
    if (handle) curl_multi_cleanup(handle);
  }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  CURLM* handle;
  HttpClient::Impl* active = nullptr;
  bool prepared = false;  // its callbacks and limits are set
};

// The multi handles that caller-thread runs used, kept with their open connections for the next
// run of any thread (one thread at a time uses each), so that a check made on a new thread still
// finds the connection of the one before.
struct Pool {
  std::mutex mutex;
  bool closed = false;  // the client is gone: a handle handed back is closed
  std::vector<std::unique_ptr<CurlMulti>> idle;
};

constexpr std::size_t kPooledMultis = 16;
constexpr long kKeptConnections = 64;

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  struct Watch {
    Watch(asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) : fd(fd), descriptor(strand, fd) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool dead = false;
  };

  // A side of a caller thread's loop (`lane`) takes a handle of the pool for each run (`adopt`);
  // the runtime's side has one of its own from the start.
  Impl(asio::io_context& context, std::shared_ptr<Pool> pool, bool lane = false)
      : io(context),
        strand(asio::make_strand(asio::any_io_executor(context.get_executor()))),
        timer(strand),
        ticker(strand),
        pool(std::move(pool)) {
    ensure_curl();
    if (!lane) adopt(nullptr);
  }

  // Starts using `handle` (a handle with its connections, taken from the pool), or a new one.
  void adopt(std::unique_ptr<CurlMulti> handle) {
    hub = handle ? std::move(handle) : std::make_unique<CurlMulti>();
    multi = hub->handle;
    hub->active = this;
    prepare(*hub);
  }

  // A handle's own limits and callbacks, set once.
  static void prepare(CurlMulti& handle) {
    if (handle.prepared) return;
    handle.prepared = true;
    // libcurl keeps four idle connections per transfer still running, so the end of a burst of
    // requests closes most of them and the next burst pays a TLS handshake each; a fixed number
    // of them stays open (until they idle out, as any).
    curl_multi_setopt(handle.handle, CURLMOPT_MAXCONNECTS, kKeptConnections);
    // The callbacks reach the handle, and through it whichever side uses it now.
    curl_multi_setopt(handle.handle, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(handle.handle, CURLMOPT_SOCKETDATA, &handle);
    curl_multi_setopt(handle.handle, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(handle.handle, CURLMOPT_TIMERDATA, &handle);
  }

  // A transfer's socket rules, set as it joins `handle`.
  static void hook(Transfer& t, CurlMulti& handle) {
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    // A pooled connection outlives the side that uses the handle: its closing goes through it.
    curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, &handle);
    if (t.allow_peer) {
      // curl asks about a socket only when it opens one; a request that reuses a pooled
      // connection (opened by a request with other rules) is judged here, on every transfer,
      // before anything is sent.
      curl_easy_setopt(t.easy, CURLOPT_PREREQFUNCTION, &Impl::on_prerequest);
      curl_easy_setopt(t.easy, CURLOPT_PREREQDATA, &t);
      t.easy_state.prerequest = true;
    } else if (t.easy_state.prerequest) {
      curl_easy_setopt(t.easy, CURLOPT_PREREQFUNCTION, nullptr);
      curl_easy_setopt(t.easy, CURLOPT_PREREQDATA, nullptr);
      t.easy_state.prerequest = false;
    }
  }

  ~Impl() { close(); }

  // Ends every transfer still running with a Cancelled answer and lets go of the sockets.
  void drop_transfers() {
    timer.cancel();
    ticker.cancel();
    ticking = false;
    ++tick_generation;
    due.reset();
    due_now = false;
    armed.reset();
    ++timer_generation;
    for (auto& [easy, t] : transfers) {
      if (curl_multi_remove_handle(multi, easy) == CURLM_OK) t->in_multi = false;
      t->complete(fail(ErrorKind::Cancelled, std::string(kHttpCancelled)));
    }
    transfers.clear();
  }

  void forget_all() {
    for (auto& [fd, w] : watches) {
      w->dead = true;
      w->descriptor.release();
    }
    watches.clear();
  }

  void close() {
    if (!multi) return;
    drop_transfers();
    forget_all();
    multi = nullptr;
    hub.reset();
  }

  // The end of a caller-thread run: the handle goes back to the pool with its idle connections
  // (curl watches no socket of a connection between transfers), for the next run of any thread.
  // One still watching a socket, or of a client that is gone, is closed. This side stays, for
  // the thread's next run.
  void hand_back() {
    if (!multi) return;
    drop_transfers();
    const bool quiet = watches.empty();
    forget_all();
    multi = nullptr;
    std::unique_ptr<CurlMulti> handle = std::move(hub);
    handle->active = nullptr;
    if (quiet && pool) {
      std::lock_guard lock(pool->mutex);
      if (!pool->closed && pool->idle.size() < kPooledMultis) {
        pool->idle.push_back(std::move(handle));
        return;
      }
    }
    handle.reset();
  }

  void start(std::shared_ptr<Transfer> t) {
    if (!multi) {
      t->complete(fail(ErrorKind::Cancelled, std::string(kHttpCancelled)));
      return;
    }
    hook(*t, *hub);
    CURL* easy = t->easy;
    Transfer* started = t.get();
    transfers.emplace(easy, std::move(t));
    started->in_multi = true;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      started->in_multi = false;
      auto it = transfers.find(easy);
      auto failed = std::move(it->second);
      transfers.erase(it);
      failed->complete(fail(ErrorKind::Other, "the HTTP client couldn't start a request"));
      run_due_now();
      return;
    }
    run_due_now();
    if (started->cancel) tick();
  }

  // A transfer whose caller stopped waiting ends now.
  void stop(const std::shared_ptr<Transfer>& t) {
    if (!multi) return;
    auto it = transfers.find(t->easy);
    if (it == transfers.end() || it->second != t) return;
    finish(t->easy, CURLE_ABORTED_BY_CALLBACK);
    run_due_now();
  }

  // Every 100 ms while transfers with a cancel flag run: one whose flag is set is stopped.
  void tick() {
    if (ticking ||
        std::none_of(transfers.begin(), transfers.end(), [](const auto& entry) { return entry.second->cancel != nullptr; }))
      return;
    ticking = true;
    const std::uint64_t generation = ++tick_generation;
    ticker.expires_after(kTick);
    ticker.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
      if (self->tick_generation != generation) return;
      self->ticking = false;
      if (ec || !self->multi) return;
      std::vector<CURL*> stopped;
      for (auto& [easy, t] : self->transfers)
        if (t->cancelled()) stopped.push_back(easy);
      for (CURL* easy : stopped) self->finish(easy, CURLE_ABORTED_BY_CALLBACK);
      self->run_due_now();
      self->tick();
    });
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = transfers.find(easy);
    if (it == transfers.end()) return;
    auto t = std::move(it->second);
    transfers.erase(it);
    if (curl_multi_remove_handle(multi, easy) == CURLM_OK) t->in_multi = false;
    t->complete(finished(*t, code));
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
  }

  void act(curl_socket_t fd, int events) {
    if (!multi) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collect();
    run_due_now();
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->reading = false;
                                 if (ec || w->dead) return;
                                 self->act(w->fd, CURL_CSELECT_IN);
                                 if (!w->dead) self->arm(w);
                               });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->writing = false;
                                 if (ec || w->dead) return;
                                 self->act(w->fd, CURL_CSELECT_OUT);
                                 if (!w->dead) self->arm(w);
                               });
    }
  }

  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    it->second->dead = true;
    it->second->descriptor.release();
    watches.erase(it);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<CurlMulti*>(user)->active;
    if (!self) return 0;
    if (what == CURL_POLL_REMOVE) {
      self->forget(fd);
      return 0;
    }
    auto& w = self->watches[fd];
    if (!w) w = std::make_shared<Watch>(self->strand, fd);
    w->what = what;
    self->arm(w);
    return 0;
  }

  // curl's timer, kept lazily: curl moves it several times per request (now, the connect and
  // total limits, none), and every cancelled wait costs the event loop a wake-up of its own.
  // "Now" is served right after the curl call that asked for it returns; a later time only
  // moves the wait when it comes earlier than the one already set, and a wait that fires early
  // sets itself again for the time curl wants.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlMulti*>(user)->active;
    if (!self) return 0;
    self->due.reset();
    self->due_now = timeout_ms == 0;
    if (timeout_ms > 0) {
      self->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      if (!self->armed || *self->armed > *self->due) self->arm_timer(*self->due);
    }
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    armed = at;
    const std::uint64_t generation = ++timer_generation;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
      if (ec) return;
      auto me = weak.lock();
      if (!me || me->timer_generation != generation) return;
      me->armed.reset();
      if (!me->due) return;
      if (std::chrono::steady_clock::now() < *me->due) {
        me->arm_timer(*me->due);
        return;
      }
      me->due.reset();
      me->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Serves a "now" that curl asked for during the call that just returned (never from inside
  // curl's own callback). A curl that keeps asking is served again on a later turn of the strand.
  void run_due_now() {
    for (int round = 0; due_now && multi; ++round) {
      if (round == 8) {
        asio::post(strand, [weak = weak_from_this()] {
          if (auto me = weak.lock()) me->run_due_now();
        });
        return;
      }
      due_now = false;
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      collect();
    }
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (t->allow_peer && !t->allow_peer(&address->addr, address->addrlen)) {
      t->peer_refused = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static int on_prerequest(void* user, char* primary_ip, char*, int primary_port, int) {
    auto* t = static_cast<Transfer*>(user);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (primary_ip) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      if (inet_pton(AF_INET, primary_ip, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(primary_port));
        length = sizeof(sockaddr_in);
      } else if (inet_pton(AF_INET6, primary_ip, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(primary_port));
        length = sizeof(sockaddr_in6);
      }
    }
    // A peer curl can't name is refused as well.
    if (length == 0 || !t->allow_peer(reinterpret_cast<const sockaddr*>(&address), length)) {
      t->peer_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // A socket curl closes is first taken off the event loop, so that a new socket that reuses
  // the number is never confused with it.
  static int on_close_socket(void* user, curl_socket_t fd) {
    if (auto* self = static_cast<CurlMulti*>(user)->active) self->forget(fd);
    return ::close(fd);
  }

  asio::io_context& io;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::steady_timer ticker;
  bool ticking = false;
  std::uint64_t tick_generation = 0;  // of the tick that counts
  std::optional<std::chrono::steady_clock::time_point> due;    // when curl wants its timeout
  bool due_now = false;                                        // curl wants it at once
  std::optional<std::chrono::steady_clock::time_point> armed;  // when the timer's wait fires
  std::uint64_t timer_generation = 0;                          // of the wait that counts
  std::shared_ptr<Pool> pool;
  std::unique_ptr<CurlMulti> hub;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
};

// A handle of the pool driven by the calling thread itself, in a solo run of its own loop (see
// core/caller_loop.h): curl_multi_perform and curl_multi_poll on the one transfer, as
// curl_easy_perform does, with no callback reaching an event loop (its side is none). Taken for
// one request, and handed back to the pool with its connections after it, so that the next run
// of any thread, either way, finds them; curl then watches none of its sockets (a transfer
// still in it is taken out first).
class PolledMulti {
 public:
  enum class Ended { Done, Interrupted, Late };

  explicit PolledMulti(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {
    {
      std::lock_guard lock(pool_->mutex);
      if (!pool_->idle.empty()) {
        hub_ = std::move(pool_->idle.back());
        pool_->idle.pop_back();
      }
    }
    if (!hub_) hub_ = std::make_unique<CurlMulti>();
    HttpClient::Impl::prepare(*hub_);
  }
  ~PolledMulti() {
    drop();
    std::lock_guard lock(pool_->mutex);
    if (!pool_->closed && pool_->idle.size() < kPooledMultis) pool_->idle.push_back(std::move(hub_));
    // else the handle closes as it goes, with its connections
  }
  PolledMulti(const PolledMulti&) = delete;
  PolledMulti& operator=(const PolledMulti&) = delete;

  // Runs the transfer (started on the first call) until it ends (its outcome is set), an
  // interrupt comes to `loop`, or `until` passes.
  Ended drive(const std::shared_ptr<Transfer>& t, CallerLoop& loop,
              std::optional<std::chrono::steady_clock::time_point> until) {
    CURLM* multi = hub_->handle;
    if (running_ != t) {
      drop();
      HttpClient::Impl::hook(*t, *hub_);
      if (!multi || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        t->outcome = fail(ErrorKind::Other, "the HTTP client couldn't start a request");
        return Ended::Done;
      }
      t->in_multi = true;
      running_ = t;
    }
    if (!loop.wake_by(&PolledMulti::wake, multi)) return Ended::Interrupted;
    Ended ended = Ended::Done;
    for (;;) {
      int left = 0;
      curl_multi_perform(multi, &left);
      if (collect()) break;
      if (t->cancelled()) {
        finish(CURLE_ABORTED_BY_CALLBACK);
        break;
      }
      if (loop.interrupted()) {
        ended = Ended::Interrupted;
        break;
      }
      // curl bounds the wait by its own next timeout; a cancel flag is looked at every tick.
      auto wait = t->cancel ? kTick : std::chrono::milliseconds(60'000);
      if (until) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= *until) {
          ended = Ended::Late;
          break;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    (void)loop.wake_by(nullptr, nullptr);
    return ended;
  }

  // Takes the running transfer out unfinished.
  void drop() {
    if (!running_) return;
    if (curl_multi_remove_handle(hub_->handle, running_->easy) == CURLM_OK) running_->in_multi = false;
    running_.reset();
  }

 private:
  static void wake(void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }

  // Whether the transfer has ended (its outcome is then set).
  bool collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(hub_->handle, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == running_->easy) {
        finish(message->data.result);
        return true;
      }
    }
    return false;
  }

  void finish(CURLcode code) {
    std::shared_ptr<Transfer> t = running_;
    drop();
    t->outcome = finished(*t, code);
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<CurlMulti> hub_;
  std::shared_ptr<Transfer> running_;
};

HttpClient::HttpClient(asio::io_context& io) : impl_(std::make_shared<Impl>(io, std::make_shared<Pool>())) {}
HttpClient::HttpClient(Runtime& runtime) : HttpClient(runtime.io()) {}

HttpClient::~HttpClient() {
  // The handles kept for caller-thread runs close now; one in use closes when its run ends.
  std::vector<std::unique_ptr<CurlMulti>> idle;
  {
    std::lock_guard lock(impl_->pool->mutex);
    impl_->pool->closed = true;
    idle = std::move(impl_->pool->idle);
  }
  idle.clear();
  // Closing runs on the strand; transfers still waiting get a Cancelled answer. When the event
  // loop no longer runs, nothing else touches the transfers and they close here.
  if (impl_->strand.running_in_this_thread() || impl_->io.stopped()) {
    impl_->close();
    return;
  }
  if (impl_->io.get_executor().running_in_this_thread()) {
    // On one of the loop's own threads: waiting could hold up the strand; the closing task keeps
    // the transfers' state alive until it runs.
    asio::post(impl_->strand, [impl = impl_] { impl->close(); });
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(impl_->strand, [impl = impl_, closed] {
    impl->close();
    closed->set_value();
  });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) impl_->close();
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.total_limit;
  auto url = request.parsed_url
                 ? allowed_url(std::move(request.parsed_url), request.https_only, request.plain_http_anywhere)
                 : checked_url(request.url, request.https_only, request.plain_http_anywhere);
  if (!url) co_return fail(url.error());
  const bool send_body = !request.body.empty() || request.method == "POST";
  Hop hop{request.method, std::move(*url), &request.headers, false, std::move(request.body), send_body,
          request.total_limit, true};
  auto executor = co_await asio::this_coro::executor;
  // On a caller thread's own loop the transfers run on that thread, with a handle of the pool:
  // in a solo run the thread drives the handle itself, else the loop does.
  CallerLoop* caller = CallerLoop::runs(executor) ? CallerLoop::running() : nullptr;
  std::optional<PolledMulti> polled;
  std::optional<Clock::time_point> solo_limit;
  if (caller && caller->solo()) {
    polled.emplace(impl_->pool);
    solo_limit = caller->solo()->limit;
  }
  std::shared_ptr<Impl> road = polled ? nullptr : caller ? lane() : impl_;
  for (unsigned redirects = 0;; ++redirects) {
    hop.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (hop.total_limit.count() <= 0)
      co_return fail(Error(ErrorKind::Timeout, std::string(kHttpTimedOut)).with_retryable());
    hop.final_hop = redirects >= request.max_redirects;
    // The hop's address, for the origin check of a redirect: only a hop a redirect may follow.
    std::optional<Url> here;
    if (!hop.final_hop) here = hop.url;
    // The last hop hands its body over; one that a redirect may follow keeps it for the next.
    auto made = hop.final_hop ? make_transfer(request, std::move(hop), executor) : make_transfer(request, hop, executor);
    if (!made) co_return fail(made.error());
    std::shared_ptr<Transfer> t = std::move(*made);
    if (polled) {
      // Driven here until it ends. Once the run's limit comes, the loop gets its turn: the
      // transfer goes on in short pieces between waits that the limit's end may cancel.
      std::optional<Clock::time_point> until = solo_limit;
      std::optional<asio::steady_timer> pause;
      for (;;) {
        const auto ended = polled->drive(t, *caller, until);
        if (ended == PolledMulti::Ended::Done) break;
        if (ended == PolledMulti::Ended::Interrupted) {
          polled->drop();
          // The loop ends its run and drops this coroutine with it, as it drops any wait.
          (void)co_await t->done.async_receive(asio::as_tuple(asio::use_awaitable));
          co_return fail(ErrorKind::Cancelled, std::string(kHttpCancelled));
        }
        if (!pause) pause.emplace(executor);
        pause->expires_after(kSlice);
        auto [ec] = co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
          polled->drop();
          co_return fail(ErrorKind::Cancelled, std::string(kHttpCancelled));
        }
        until = Clock::now() + kSlice;
      }
    } else {
      // Started at once when the strand is free and this thread runs the event loop; else queued.
      asio::dispatch(road->strand, [impl = road, t] { impl->start(t); });
      // The answer resumes this coroutine on the thread that finished the transfer, right after
      // it: handed over as a continuation, it wakes no second worker to take it.
      auto resume_here = asio::prefer(executor, asio::execution::relationship.continuation);
      auto [ec] = co_await t->done.async_receive(
          asio::bind_executor(resume_here, asio::as_tuple(asio::use_awaitable)));
      if (ec || !t->outcome) {
        // The caller stopped waiting: the transfer ends.
        t->abandoned = true;
        asio::dispatch(road->strand, [road, t] { road->stop(t); });
        co_return fail(ErrorKind::Cancelled, std::string(kHttpCancelled));
      }
    }
    Result<HttpResponse> result = std::move(*t->outcome);
    if (!result) co_return result;
    const unsigned status = result->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || redirects >= request.max_redirects) {
      if (request.on_body && !hop.final_hop) {
        // A body kept on a hop that turned out to be the last one still goes to the stream.
        if (!result->body.empty() && !request.on_body(result->body))
          co_return fail(ErrorKind::Cancelled, std::string(kHttpCancelled));
        result->body.clear();
      }
      co_return result;
    }
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) co_return result;
    auto next = checked_url(location, request.https_only, request.plain_http_anywhere);
    if (!next) co_return fail(next.error());
    hop.drop_authorization = hop.drop_authorization || !here || !same_origin(*here, *next);
    hop.url = *next;
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      hop.send_body = false;
    }
  }
}

std::shared_ptr<HttpClient::Impl> HttpClient::lane() {
  CallerLoop* loop = CallerLoop::running();
  if (auto in_use = loop->attached(impl_.get())) return std::static_pointer_cast<Impl>(in_use);
  // The thread's side of this client's loop, kept from run to run (its strand, timers and maps);
  // one kept for an earlier client at the same address is of no use.
  auto side = std::static_pointer_cast<Impl>(loop->kept(impl_.get()));
  if (!side || side->pool != impl_->pool) {
    side = std::make_shared<Impl>(loop->io(), impl_->pool, true);
    std::weak_ptr<Impl> weak = side;
    std::weak_ptr<Pool> pool = impl_->pool;
    loop->keep(
        impl_.get(), side,
        [weak] {
          if (auto me = weak.lock()) me->close();
        },
        [pool] {
          auto p = pool.lock();
          if (!p) return true;
          std::lock_guard lock(p->mutex);
          return p->closed;
        });
  }
  // For this run, a handle of the pool with its connections (the one the last run handed back).
  std::unique_ptr<CurlMulti> adopted;
  {
    std::lock_guard lock(impl_->pool->mutex);
    if (!impl_->pool->idle.empty()) {
      adopted = std::move(impl_->pool->idle.back());
      impl_->pool->idle.pop_back();
    }
  }
  side->adopt(std::move(adopted));
  std::weak_ptr<Impl> weak = side;
  loop->attach(impl_.get(), side, [weak] {
    if (auto me = weak.lock()) me->hand_back();
  });
  return side;
}

}  // namespace talvick::core
