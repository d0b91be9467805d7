/*
 * Carries out a web request one hop at a time, following redirects itself so that every new
 * address meets the same checks. web_fetch looks up the credential, then for each hop tests the
 * address against the policy, asks robots_allows, builds the headers, waits for the host's slot
 * and hands the hop to the transport. WebFetchState is what fetches share: a slot per host for
 * pacing, the cached robots rules and the credential lookup. The robots check has to come before
 * the page's own slot is taken, because reading robots.txt takes the same host's slot. Failures
 * come back as WebError values with text for the user.
 */
#include "pipelines/web/fetch.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/crypto.h"
#include "core/text.h"
#include "pipelines/web/ascii.h"

namespace talvick::pipelines::web {
namespace {

using Clock = std::chrono::steady_clock;
namespace asio = core::asio;

constexpr std::string_view kUserAgent = "Talvick/0.1.1";
// Five redirects are followed, so at most six requests go out. A sixth redirect ends a page fetch
// with TooManyRedirects, while a robots.txt read gives up and allows everything.
constexpr unsigned kMaxRedirects = 5;
// A longer robots.txt isn't an error: the transport cuts the body here and the rules are read from
// what came before.
constexpr std::uint64_t kRobotsMaxBytes = 512'000;
constexpr std::chrono::milliseconds kRobotsTimeLimit{20'000};
// In milliseconds: DisallowAll is kept for one hour and other rules for 24, so a site whose
// robots.txt failed for a moment isn't shut out for a whole day.
constexpr std::uint64_t kRobotsDisallowTtl = 3'600'000;
constexpr std::uint64_t kRobotsTtl = 86'400'000;

// Accepts printable ASCII and tabs. A header value with any byte from 0x80 up fails, as does one
// with another control character.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7e) || b == '\t';
  });
}

std::string subject_of(const core::Url& url) {
  const std::string host = url.host.value_or("");
  return host.empty() ? "the site" : host;
}

// Turns a transport failure into the error shown to the user. The trailing true marks the cases
// where the request may already have reached the site, which matters for requests that change
// things. Refusals and failed connections leave it out, as nothing was sent.
WebError classify(const HopFailure& failure, const core::Url& url, AddressPolicy policy) {
  const std::string subject = subject_of(url);
  switch (failure.kind) {
    case HopFailure::Kind::TimedOut:
      // The request may have gone out before the wait ran out (also when the connection was
      // slow to open: the safe reading for a request that changes things).
      return {WebErrorKind::Network, subject + " took too long to answer.", true};
    case HopFailure::Kind::LocalRefused:
      return {WebErrorKind::Refused, local_refusal_text(url.host.value_or(""), policy)};
    case HopFailure::Kind::Connect:
      return {WebErrorKind::Network, subject + " couldn't be reached."};
    case HopFailure::Kind::BadMethod:
    case HopFailure::Kind::BadRequest:
      // The HTTP layer wouldn't write the request: nothing went out.
      return {WebErrorKind::Refused,
              "The request to " + subject + " couldn't be sent as written, so nothing was sent."};
    case HopFailure::Kind::Other:
      break;
  }
  // A broken answer came after the request was sent.
  return {WebErrorKind::Network, subject + " didn't answer properly.", true};
}

// For a wait that ran out before the request was sent, so unlike the TimedOut case in classify it
// doesn't set the flag for a request that may have gone out.
WebError too_slow(const core::Url& url) {
  return {WebErrorKind::Network, subject_of(url) + " took too long to answer."};
}

// Acquires the slot's lock before the deadline; false when the deadline passed first.
asio::awaitable<bool> lock_slot(HostSlot& slot, Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The slot's channel serves as a lock that a coroutine can wait for: a send takes it and a
  // receive frees it. The || runs the send against the timer and cancels the slower one. as_tuple
  // turns errors into values, so neither side throws.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (slot.lock.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the send, index 1 the timer.
  if (result.index() != 0) co_return false;
  auto [ec] = std::get<0>(result);
  co_return !ec;
}

// The time is written before the lock is freed, so the next holder already sees it in
// wait_host_interval. Pass false for stamp when no request went out, or the next fetch waits for
// nothing.
void unlock_slot(HostSlot& slot, bool stamp) {
  if (stamp) slot.last_request_at = Clock::now();
  slot.lock.try_receive([](boost::system::error_code) {});
}

// Holds a slot's lock until released or destroyed.
class SlotGuard {
 public:
  SlotGuard() = default;
  SlotGuard(std::shared_ptr<HostSlot> slot) : slot_(std::move(slot)) {}
  // The moved-from guard is left empty, so a lock is freed by one guard alone.
  SlotGuard(SlotGuard&& o) noexcept : slot_(std::move(o.slot_)) {}
  SlotGuard& operator=(SlotGuard&& o) noexcept {
    release(false);
    slot_ = std::move(o.slot_);
    return *this;
  }
  // Stamps the time, so a fetch that is dropped while its request is under way still counts
  // towards the host's interval.
  ~SlotGuard() { release(true); }
  // A second call does nothing, because the first one empties slot_. That is why callers may
  // release early and still let the destructor run.
  void release(bool stamp) {
    if (slot_) unlock_slot(*slot_, stamp);
    slot_.reset();
  }
  HostSlot* get() const { return slot_.get(); }

 private:
  std::shared_ptr<HostSlot> slot_;
};

// Sleeps out the rest of the host interval; false when that would pass the deadline.
asio::awaitable<bool> wait_host_interval(const WebFetchState& state, HostSlot& slot,
                                         Clock::time_point deadline) {
  // No request has finished on this slot yet, so there is nothing to wait for.
  if (!slot.last_request_at) co_return true;
  const auto ready = *slot.last_request_at + state.host_interval;
  const auto now = Clock::now();
  if (ready <= now) co_return true;
  // Fails at once instead of sleeping towards a deadline it can't meet. With an interval of 1,000
  // ms and a last request 300 ms ago, 700 ms remain: a deadline 500 ms away gives false without
  // any wait.
  if (ready > deadline) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, ready);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

// Takes a paced slot: the lock, then the rest of the interval.
asio::awaitable<std::optional<SlotGuard>> paced_slot(WebFetchState& state, const std::string& key,
                                                     Clock::time_point deadline) {
  // The lock is held through the wait, so fetches for one host queue up and each measures its
  // interval from the request before it.
  auto slot = state.host_slot(key);
  if (!co_await lock_slot(*slot, deadline)) co_return std::nullopt;
  SlotGuard guard(slot);
  if (!co_await wait_host_interval(state, *slot, deadline)) {
    // Nothing was sent, so the earlier request time has to stay as it is.
    guard.release(false);
    co_return std::nullopt;
  }
  co_return std::optional<SlotGuard>(std::move(guard));
}

// Takes the credential's parameter out of an address before it is reported. "q=a&key=K" without
// "key" becomes "q=a". The remaining pairs are decoded and encoded again, so their escapes may be
// spelled differently than before.
std::string strip_query_param(const core::Url& url, const std::string& name) {
  core::Url copy = url;
  if (copy.query) {
    core::FormPairs kept;
    for (auto& pair : core::form_urldecode(*copy.query)) {
      if (pair.first != name) kept.push_back(std::move(pair));
    }
    if (kept.empty()) {
      // Resets the query instead of leaving it empty, so that the address has no query at all.
      copy.query.reset();
    } else {
      copy.query = core::form_urlencode(kept);
    }
  }
  return copy.text();
}

// Removes every header of that name, whatever its ASCII case, so a credential replaces what the
// user typed and isn't sent beside it.
void remove_headers(engine::Pairs& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return core::iequals_ascii(h.first, name); });
}

// The hop's address and headers with the credential applied.
void apply_credential(const CredentialWithKey& c, core::Url& url, engine::Pairs& headers) {
  using Kind = store::WebCredentialKind;
  switch (c.credential.kind) {
    case Kind::Bearer:
      remove_headers(headers, "authorization");
      headers.emplace_back("Authorization", "Bearer " + c.key);
      break;
    case Kind::Header:
      remove_headers(headers, c.credential.name);
      headers.emplace_back(c.credential.name, c.key);
      break;
    case Kind::Basic:
      remove_headers(headers, "authorization");
      headers.emplace_back("Authorization",
                           "Basic " + core::base64_encode(c.credential.username + ":" + c.key));
      break;
    // Drops earlier parameters of the same name and puts the key last. With name "key" and key
    // "K1", "a=1&key=old" becomes "a=1&key=K1", and an address without a query gets "key=K1" with
    // no leading "&".
    case Kind::Query: {
      core::FormPairs kept;
      if (url.query) {
        for (auto& pair : core::form_urldecode(*url.query)) {
          if (pair.first != c.credential.name) kept.push_back(std::move(pair));
        }
      }
      std::string query = core::form_urlencode(kept);
      if (!query.empty()) query += "&";
      query += core::form_urlencode_component(c.credential.name) + "=" +
               core::form_urlencode_component(c.key);
      url.query = query;
      break;
    }
  }
}

// The characters HTTP allows in a token, used for both methods and header names. An empty text is
// refused.
bool is_http_token(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // have.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view value) {
  // The length is given because a view made from the literal alone would end at the NUL and leave
  // it out of the search.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Why the hop's headers can't be written, if they can't: the name is shown, never the value.
std::optional<WebError> refuse_headers(const engine::Pairs& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_http_token(name)) {
      return WebError{WebErrorKind::Refused, "\"" + without_controls(name) +
                                                 "\" isn't a header name (letters, digits and "
                                                 "!#$%&'*+-.^_`|~ only), so nothing was sent."};
    }
    if (!is_header_value(value)) {
      return WebError{WebErrorKind::Refused,
                      "The value of the header " + name +
                          " has a line break or a NUL character, so nothing was sent."};
    }
  }
  return std::nullopt;
}

AddressPolicy policy_of(const WebRequest& r) {
  // host_from_data is tested first, so it decides when both flags are set.
  if (r.host_from_data) return AddressPolicy::DataHost;
  if (r.public_only) return AddressPolicy::PublicOnly;
  return AddressPolicy::Any;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transport over the core HTTP client

HttpWebTransport::HttpWebTransport(core::Runtime& runtime, PublicTest is_public)
    : client_(runtime), public_client_(runtime), is_public_(is_public) {}

// Sends a single hop and reports failures by kind. A redirect is returned as an ordinary answer.
asio::awaitable<std::expected<HopAnswer, HopFailure>> HttpWebTransport::send(HopRequest hop) {
  core::HttpRequest request;
  request.method = hop.method;
  request.url = hop.url.text();
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  for (auto& h : hop.headers) request.headers.push_back(std::move(h));
  if (hop.body) request.body = std::move(*hop.body);
  // Redirects stay with the callers, which must check the address, the robots rules and the
  // credential's origin again before going on.
  request.max_redirects = 0;
  request.connect_limit = std::chrono::milliseconds(10'000);
  request.total_limit = hop.time_limit;
  request.size_cap = hop.max_bytes;
  // A body over the cap is shortened and flagged through truncated, not treated as a failure.
  request.over_cap = core::OverCap::Cut;
  request.plain_http_anywhere = true;
  // The check before the hop sees just the URL. This one tests the numeric address of the peer,
  // which catches a public-looking host name that resolves to a local address.
  if (hop.policy != AddressPolicy::Any) {
    // A local copy, so the callback captures the test itself and not this transport.
    PublicTest is_public = is_public_;
    request.allow_peer = [is_public](const sockaddr* address, socklen_t length) {
      char text[INET6_ADDRSTRLEN] = {};
      if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
      } else if (address->sa_family == AF_INET6 &&
                 length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
      } else {
        // An address of another family, or one too short for its family, can't be tested and is
        // refused.
        return false;
      }
      return is_public(text);
    };
  }
  // Restricted hops have a client of their own, so they never share one with hops whose peers
  // weren't tested.
  core::HttpClient& client = hop.policy == AddressPolicy::Any ? client_ : public_client_;
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    const auto& e = answer.error();
    // The exact messages come first and the loose search for "connect" or "resolve" last, so a
    // known refusal with one of those words in its text keeps its own kind. The search depends on
    // the core client's wording: a connection error phrased differently falls to Other, which
    // classify reports as possibly sent.
    if (e.message == core::kHttpPeerRefused) co_return std::unexpected(HopFailure{HopFailure::Kind::LocalRefused});
    if (e.kind == core::ErrorKind::Timeout) co_return std::unexpected(HopFailure{HopFailure::Kind::TimedOut});
    if (e.message == core::kHttpBadMethod) co_return std::unexpected(HopFailure{HopFailure::Kind::BadMethod});
    if (e.message == core::kHttpBadHeader || e.message == core::kHttpBadAddress ||
        e.message == core::kHttpNotHttps)
      co_return std::unexpected(HopFailure{HopFailure::Kind::BadRequest});
    if (e.message.find("connect") != std::string::npos || e.message.find("resolve") != std::string::npos)
      co_return std::unexpected(HopFailure{HopFailure::Kind::Connect});
    co_return std::unexpected(HopFailure{HopFailure::Kind::Other});
  }
  HopAnswer out;
  out.status = static_cast<std::uint16_t>(answer->status);
  out.headers = std::move(answer->headers);
  out.body = std::move(answer->body);
  out.truncated = answer->truncated;
  co_return out;
}

// Lists the forms in which a key can appear in a request: as it is, form-encoded when that
// differs, and for Basic the encoded pair. Key "a&b" gives "a&b" and "a%26b", key "abc" just
// "abc". User "u" with key "p" adds "dTpw". An empty key gives an empty list.
std::vector<std::string> credential_wire_texts(const CredentialWithKey& c) {
  std::vector<std::string> out;
  if (c.key.empty()) return out;
  out.push_back(c.key);
  const std::string query_form = core::form_urlencode_component(c.key);
  if (query_form != c.key) out.push_back(query_form);
  if (c.credential.kind == store::WebCredentialKind::Basic) {
    out.push_back(core::base64_encode(c.credential.username + ":" + c.key));
  }
  return out;
}

// Goes by parts of the name, so "X-Api-Key" and "X-Auth-Token" count, and so does a harmless name
// that happens to contain "key". web_fetch drops these headers when a redirect leaves the first
// origin.
bool is_secret_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower.find("key") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

namespace {
std::mutex step_state_mutex;
// Weak, so this global doesn't keep the state alive after its owner has let go of it.
std::weak_ptr<WebFetchState> step_state;
}  // namespace

void set_step_fetch_state(std::weak_ptr<WebFetchState> state) {
  std::lock_guard guard(step_state_mutex);
  step_state = std::move(state);
}

// A request without a credential gives an empty list, and so does a state that is gone or has no
// lookup yet. A failed lookup gives its error text. The lookup runs on the calling thread and may
// block.
std::expected<std::vector<std::string>, std::string> step_credential_texts(
    const WebRequest& request) {
  if (!request.credential_id) return std::vector<std::string>{};
  std::shared_ptr<WebFetchState> state;
  {
    std::lock_guard guard(step_state_mutex);
    // The shared pointer keeps the state alive during the lookup, while the mutex is freed before
    // it, so a slow lookup doesn't hold up set_step_fetch_state.
    state = step_state.lock();
  }
  const CredentialLookup* lookup = state ? state->credential_lookup() : nullptr;
  if (!lookup) return std::vector<std::string>{};
  auto found = (*lookup)(*request.credential_id);
  if (!found) return std::unexpected(found.error());
  return credential_wire_texts(*found);
}

// ---------------------------------------------------------------------------------------------
// Shared state

WebFetchState::WebFetchState(asio::any_io_executor executor, std::shared_ptr<WebTransport> transport,
                             PublicTest is_public)
    : executor_(std::move(executor)), transport_(std::move(transport)), is_public_(is_public) {
  // Wall-clock time, used for the expiry of cached robots rules. Deadlines and pacing use the
  // steady clock, which doesn't jump.
  now_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
}

void WebFetchState::set_credential_lookup(CredentialLookup lookup) {
  // The first lookup set is the one that stays; later calls are ignored. lookup_ is written before
  // the flag, and the release store pairs with the acquire load in credential_lookup, so a reader
  // that sees the flag also sees the whole lookup and can use the pointer without a lock.
  std::call_once(lookup_once_, [&] {
    lookup_ = std::move(lookup);
    lookup_set_.store(true, std::memory_order_release);
  });
}

const CredentialLookup* WebFetchState::credential_lookup() const {
  return lookup_set_.load(std::memory_order_acquire) ? &lookup_ : nullptr;
}

std::shared_ptr<HostSlot> WebFetchState::host_slot(const std::string& key) {
  std::lock_guard guard(slots_mutex_);
  if (slots_.size() > 500) {
    // Drops slots that the map alone holds. New references are handed out from the map under this
    // same mutex, so a count of 1 can't rise during the sweep, and a slot that a fetch is using or
    // waiting for stays.
    std::erase_if(slots_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<HostSlot>(executor_);
  return slot;
}

std::optional<RobotsRules> WebFetchState::robots_cache_get(const std::string& origin) {
  std::lock_guard guard(robots_mutex_);
  auto it = robots_.find(origin);
  // An expired entry counts as missing but stays in the map until robots_cache_put replaces it or
  // sweeps it out.
  if (it == robots_.end() || now_ms() >= it->second.second) return std::nullopt;
  return it->second.first;
}

void WebFetchState::robots_cache_put(const std::string& origin, RobotsRules rules) {
  const std::uint64_t now = now_ms();
  const std::uint64_t ttl = std::holds_alternative<DisallowAll>(rules) ? kRobotsDisallowTtl : kRobotsTtl;
  std::lock_guard guard(robots_mutex_);
  // Removes expired entries only, so the map can grow past 1,000 while its rules are still valid.
  if (robots_.size() > 1000) {
    std::erase_if(robots_, [&](const auto& entry) { return entry.second.second <= now; });
  }
  robots_[origin] = {std::move(rules), now + ttl};
}

// ---------------------------------------------------------------------------------------------
// robots.txt

namespace {

// Reads the rules, with an outcome for every case: a 2xx body is parsed; a 4xx, a redirect without
// a usable target or too many redirects allow everything; timeouts, transport failures and
// remaining statuses such as 500 disallow everything. The one error returned is an address the
// policy refuses, since that says nothing about the site's rules.
asio::awaitable<std::expected<RobotsRules, WebError>> fetch_robots(WebFetchState& state,
                                                                   core::Url address,
                                                                   AddressPolicy policy,
                                                                   Clock::time_point deadline) {
  for (unsigned redirects = 0;; ++redirects) {
    if (redirects > kMaxRedirects) co_return AllowAll{};
    if (auto refused = refuse_local_address(address, policy, state.is_public())) {
      // Only an address the policy doesn't reach; any other scheme is no robots.txt to read.
      if (address.scheme == "http" || address.scheme == "https")
        co_return std::unexpected(*refused);
      co_return DisallowAll{};
    }
    auto slot = co_await paced_slot(state, address.host_name(), deadline);
    if (!slot) co_return DisallowAll{};
    // The request's own headers and credential are left out of this hop.
    HopRequest hop;
    hop.method = "GET";
    hop.url = address;
    hop.max_bytes = kRobotsMaxBytes;
    hop.policy = policy;
    // The smaller of 20 seconds and the time left: with 5 seconds to the deadline the limit is 5
    // seconds. The wait for the slot may have used up the rest, hence the test below.
    hop.time_limit = std::min(kRobotsTimeLimit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - Clock::now()));
    if (hop.time_limit.count() <= 0) co_return DisallowAll{};
    auto answer = co_await state.transport().send(std::move(hop));
    slot->release(true);
    if (!answer) {
      if (answer.error().kind == HopFailure::Kind::LocalRefused)
        co_return std::unexpected(classify(answer.error(), address, policy));
      co_return DisallowAll{};
    }
    const unsigned status = answer->status;
    if (status >= 200 && status <= 299) co_return parse_robots(core::valid_utf8(answer->body));
    if (status >= 300 && status <= 399) {
      std::optional<std::string> location;
      for (const auto& [name, value] : answer->headers) {
        // An exact comparison, so the transport has to deliver header names in lower case. The
        // first such header decides, even when its value is unusable.
        if (name == "location") {
          if (visible_ascii(value)) location = value;
          break;
        }
      }
      if (!location) co_return AllowAll{};
      auto next = resolve_url(address, *location);
      if (!next) co_return AllowAll{};
      address = *next;
      continue;
    }
    if (status >= 400 && status <= 499) co_return AllowAll{};
    co_return DisallowAll{};
  }
}

}  // namespace

asio::awaitable<std::expected<RobotsRules, WebError>> robots_allows(WebFetchState& state,
                                                                    const core::Url& url,
                                                                    AddressPolicy policy,
                                                                    Clock::time_point deadline) {
  const auto origin = origin_text(url);
  if (!origin) co_return DisallowAll{};
  if (auto hit = state.robots_cache_get(*origin)) co_return *hit;
  // The prefix keeps this slot apart from the host's pacing slot. fetch_robots takes that one
  // while this one is held, and with a shared key it would wait for itself until the deadline.
  auto robots_slot = state.host_slot("robots " + *origin);
  if (!co_await lock_slot(*robots_slot, deadline)) co_return DisallowAll{};
  SlotGuard guard(robots_slot);
  // Looks again after the wait: another fetch may have stored the rules meanwhile, so several
  // fetches to one origin normally cause a single read.
  if (auto hit = state.robots_cache_get(*origin)) co_return *hit;
  auto address = core::parse_url(*origin + "/robots.txt");
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  std::expected<RobotsRules, WebError> rules = DisallowAll{};
  if (address) rules = co_await fetch_robots(state, *address, policy, deadline);
  // A robots read cut short by the fetch's own deadline says nothing about the site, and nor
  // does a refusal of this request's own policy: another fetch may reach the site.
  if (rules && Clock::now() < deadline) state.robots_cache_put(*origin, *rules);
  guard.release(false);
  co_return rules;
}

// ---------------------------------------------------------------------------------------------
// The fetch

asio::awaitable<WebResult> web_fetch(WebRequest request, WebFetchState& state) {
  // Bounds the slot waits and robots reads of all hops together. Each page request has its own
  // limit, hop_limit.
  const auto deadline = Clock::now() + engine::web_fetch_deadline(request);
  const auto policy = policy_of(request);
  auto parsed = core::parse_url(core::trim(request.url));
  if (!parsed) {
    co_return std::unexpected(
        WebError{WebErrorKind::Refused, "\"" + request.url + "\" isn't a web address."});
  }
  std::optional<CredentialWithKey> credential;
  std::string credential_origin;
  if (request.credential_id) {
    const auto* lookup = state.credential_lookup();
    if (!lookup) co_return std::unexpected(WebError{WebErrorKind::Credential, "Web credentials aren't ready yet."});
    std::expected<CredentialWithKey, std::string> found = std::unexpected(std::string());
    if (state.run_blocking) {
      // The store and the keychain may block: the lookup goes to the blocking pool and the fetch
      // waits for it without holding an async thread.
      using Found = std::expected<CredentialWithKey, std::string>;
      // Room for one value lets the job leave its result without blocking its thread, even if the
      // fetch isn't waiting yet. Being shared, the channel outlives whichever side ends first.
      auto done = std::make_shared<boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Found)>>(
          co_await asio::this_coro::executor, 1);
      // The id is copied into the job, but lookup points into state, so state has to outlive the
      // job.
      state.run_blocking([done, lookup, id = *request.credential_id] {
        done->try_send(boost::system::error_code{}, (*lookup)(id));
      });
      auto [ec, value] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(WebError{WebErrorKind::Network, "Talvick is shutting down."});
      found = std::move(value);
    } else {
      found = (*lookup)(*request.credential_id);
    }
    if (!found) co_return std::unexpected(WebError{WebErrorKind::Credential, found.error()});
    credential = std::move(*found);
    credential_origin = credential->credential.origin;
    const std::string request_origin = origin_or_url(*parsed);
    if (request.related_host_credential && is_related_host(credential_origin, *parsed)) {
      // The credential now belongs to this request's origin, so the test in the loop below applies
      // it here and withholds it once a redirect leads to another origin.
      credential_origin = request_origin;
    }
    // A mismatch stops the fetch with an explanation before anything is sent. On later hops the
    // credential is just left out.
    if (credential_origin != request_origin) {
      co_return std::unexpected(WebError{
          WebErrorKind::Credential, "The credential \"" + credential->credential.label +
                                        "\" is only for " + credential_origin +
                                        "; this request goes to " + request_origin + "."});
    }
  }
  // The method, address and body live outside the loop because a redirect changes them for all
  // hops that follow.
  std::string method = upper_ascii(request.method);
  core::Url address = *parsed;
  const std::optional<std::string> first_origin = origin_text(address);
  std::optional<std::string> body;
  if (request.body) body = request.body->bytes;
  // At least one second, so a limit of 0 or 200 ms becomes 1,000 ms.
  const auto hop_limit = std::chrono::milliseconds(std::max<std::uint64_t>(request.time_limit_ms, 1000));

  for (unsigned redirects = 0;; ++redirects) {
    // Runs for redirect targets too, so a public site can't lead the fetch to an address the
    // policy excludes.
    if (auto refused = refuse_local_address(address, policy, state.is_public())) {
      co_return std::unexpected(*refused);
    }
    if (request.respect_robots) {
      const auto rules = co_await robots_allows(state, address, policy, deadline);
      if (!rules) co_return std::unexpected(rules.error());
      // The rules are matched against path and query together, while the message below names the
      // path alone.
      std::string path = address.path;
      if (address.query) path += "?" + *address.query;
      if (!robots_path_match(*rules, path)) {
        const std::string host = address.host.value_or("");
        co_return std::unexpected(WebError{
            WebErrorKind::Robots, (host.empty() ? std::string("The site") : host) +
                                      "'s robots.txt asks automated tools like Talvick not to fetch " +
                                      address.path + "."});
      }
    }
    HopRequest hop;
    // Every hop starts from the request's full headers, so a secret header left out on another
    // origin is sent again if a redirect leads back to the first.
    hop.headers = request.headers;
    // Secrets the user typed go where they were typed for, as a saved credential does.
    if (origin_text(address) != first_origin) {
      std::erase_if(hop.headers, [](const auto& h) { return is_secret_header(h.first); });
    }
    // The credential goes into this copy and not into address, which error texts and relative
    // redirects are built from.
    hop.url = address;
    if (credential && origin_text(address) && *origin_text(address) == credential_origin) {
      apply_credential(*credential, hop.url, hop.headers);
    }
    if (!is_http_token(method)) {
      co_return std::unexpected(WebError{WebErrorKind::Refused, method + " isn't an HTTP method."});
    }
    hop.method = method;
    // Once a redirect has dropped the body, its Content-Type is left out as well.
    if (body && request.body) {
      hop.headers.emplace_back("Content-Type", request.body->content_type);
      hop.body = *body;
    }
    // Has to follow the credential and the Content-Type, so that their names and values are
    // checked too.
    if (auto refused = refuse_headers(hop.headers)) co_return std::unexpected(*refused);
    hop.max_bytes = request.max_bytes;
    hop.policy = policy;
    hop.time_limit = hop_limit;
    // Stays empty when robots rules aren't respected: such requests aren't paced, and the release
    // below does nothing.
    SlotGuard slot;
    if (request.respect_robots) {
      auto paced = co_await paced_slot(state, address.host_name(), deadline);
      if (!paced) co_return std::unexpected(too_slow(address));
      slot = std::move(*paced);
    }
    auto answer = co_await state.transport().send(std::move(hop));
    // Stamped after the answer, so the host's interval runs from the end of this request to the
    // start of the next.
    slot.release(true);
    if (!answer) co_return std::unexpected(classify(answer.error(), address, policy));

    const unsigned status = answer->status;
    // Other 3xx statuses, such as 304, are returned to the caller as answers, as is a redirect
    // without a Location header.
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string* location = nullptr;
    for (const auto& [name, value] : answer->headers) {
      if (name == "location") {
        location = &value;
        break;
      }
    }
    if (request.follow_redirects && redirect && location) {
      // redirects counts those already followed, so the value 5 here means this answer is the
      // sixth redirect.
      if (redirects >= kMaxRedirects) {
        co_return std::unexpected(WebError{WebErrorKind::TooManyRedirects,
                                           address.text() + " redirected more than 5 times."});
      }
      auto next = resolve_url(address, *location);
      if (!next) co_return std::unexpected(WebError{WebErrorKind::Network, "The site redirected to a broken address."});
      // A POST goes on as a GET without its body after 301 or 302, while a PUT keeps both. After
      // 303 everything but HEAD becomes GET and the body goes. 307 and 308 change nothing.
      if (status == 301 || status == 302) {
        if (method == "POST") {
          method = "GET";
          body.reset();
        }
      } else if (status == 303) {
        if (method != "HEAD") method = "GET";
        body.reset();
      }
      address = *next;
      continue;
    }
    WebAnswer out;
    // A site may copy the query into its redirect target, so the key's parameter is removed from
    // the address that is reported.
    out.final_url = credential && credential->credential.kind == store::WebCredentialKind::Query
                        ? strip_query_param(address, credential->credential.name)
                        : address.text();
    for (auto& [name, value] : answer->headers) {
      // Values with bytes outside visible ASCII are dropped without an error. Names are put in
      // lower case, so callers can compare them directly.
      if (visible_ascii(value)) out.headers.emplace_back(ascii_lower(name), std::move(value));
    }
    out.body = std::move(answer->body);
    out.status = static_cast<std::uint16_t>(status);
    out.truncated = answer->truncated;
    co_return out;
  }
}

}  // namespace talvick::pipelines::web
