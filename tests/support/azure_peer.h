// A loopback Azure for tests: one TLS server of the run's CA answers Microsoft identity, Azure
// Resource Manager and the Log Analytics query API under their real host names (the endpoints
// table sends them to loopback). Identity gives a token per directory and resource; Resource
// Manager keeps a model of directories, subscriptions, groups, resources, workspaces and their
// tables, availability statuses, activity-log events and alerts, paged by `page_size`; Log
// Analytics keeps rows already in the steps' columns and answers the parts of the steps' KQL
// (anything else gets 400 BadArgumentError, as the service does). Every request is recorded and
// checked for a leaked "x-talvick-tenant" and for the bearer of its own resource and directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/json.h"
#include "core/local_time.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"

namespace talvick::test {

// Signs the Microsoft account "m1" (Ann, ann@contoso.example) in to the accounts service, whose
// store and keychain are set: the built-in client and a stored sign-in valid until `expires_ms`
// whose refresh token AzurePeer's identity accepts.
inline void add_microsoft_account(pipelines::auth::AccountsContext& accounts, std::uint64_t expires_ms) {
  namespace auth = pipelines::auth;
  // Only "microsoft" has a built-in client. Its id "ms-id" appears again in the account and in the
  // credential below, so all three agree.
  accounts.builtin = [](std::string_view provider) -> std::optional<auth::OAuthClient> {
    if (provider == "microsoft") return auth::OAuthClient{"ms-id", std::nullopt};
    return std::nullopt;
  };
  auth::Account a;
  a.id = "m1";
  a.provider = "microsoft";
  a.subject = "sub";
  a.display_name = "Ann";
  a.email = "ann@contoso.example";
  a.client_id = "ms-id";
  a.created_ms = 1;
  EXPECT_TRUE(auth::save_account(*accounts.store, a));
  // The secret goes under the entry for "m1", the id of the account just saved, which ties the two
  // together. token() hands out "ms-rt" again with every access token, so a refresh leaves the
  // stored refresh token the same.
  EXPECT_TRUE(accounts.secrets->set(auth::account_secret_entry("m1"),
                                    auth::write_oauth_credential({"ms-id", "graph-at", std::string("ms-rt"), expires_ms,
                                                                  "User.Read", std::string("ann@contoso.example"),
                                                                  std::nullopt})));
}

// The server hands each request to answer(), which takes `mutex`, tries the queued replies and
// then picks the handler for the host. The handlers read the model under that lock. Violations
// don't change the reply: they collect in `problems_`, which a test reads afterwards. A token
// carries its directory and scope in its own text, so the peer checks later requests without
// remembering what it issued.
class AzurePeer {
 public:
  using Json = core::Json;
  // `directory` decides which token may see the subscription: it must equal the directory part of
  // the bearer. `id` is compared with the request path in its exact case.
  struct Subscription {
    std::string directory, id, name, state = "Enabled";
  };
  // `id` must start with "/subscriptions/<id>/", because logs() cuts the subscription out of it by
  // position. `customer_id` is the name used in query paths and the key into `rows`.
  struct Workspace {
    std::string id;  // resource id
    std::string name, location, customer_id;
    // The name is looked up as the request spells it, so unlike resource ids it is case-sensitive.
    std::map<std::string, std::string> tables;  // name → plan
  };

  // answer() compares the Host header with these names exactly, and a request for another host
  // gets 404.
  static constexpr const char* kLogin = "login.microsoftonline.com";
  static constexpr const char* kArm = "management.azure.com";
  static constexpr const char* kLogs = "api.loganalytics.azure.com";

  explicit AzurePeer(TestCa& ca)
      : server_(ca, [this](const HttpExchange& x) { return answer(x); }, {kLogin, kArm, kLogs}) {}

  // `ca` must be the authority given to the constructor, or clients won't trust the server's
  // certificate.
  void point(core::Endpoints& e, TestCa& ca) const {
    e.test.extra_ca_pem = ca.ca_pem();
    for (const char* host : {kLogin, kArm, kLogs}) e.test.loopback_ports[host] = server_.port();
  }

  // The model; tests fill it before the steps ask.
  std::mutex mutex;
  // Listed in full to a token of the directory "organizations", whatever `subscriptions` holds.
  std::vector<Json> tenants;  // {"tenantId", "displayName"}
  std::vector<Subscription> subscriptions;
  std::map<std::string, std::vector<Json>> groups;     // by subscription id
  // "id" must be a full resource id, since subscription and group lists select by its prefix.
  // original_id() also takes its spelling from here.
  std::vector<Json> resources;                         // {"id", "name", "type", "location"}
  std::vector<Workspace> workspaces;
  // A key with a capital letter is never found, because lookups lower the requested id first.
  std::map<std::string, Json> health;                  // by resource id in lower case: properties
  // Not divided by subscription: each known subscription gets these events, limited only by the
  // time window.
  std::vector<Json> activity;
  // Shared by the subscriptions too. Each alert needs "properties" with "essentials" inside, which
  // the filter and the sort read.
  std::vector<Json> alerts;
  std::map<std::string, std::vector<Json>> rows;       // by customer id, in the steps' columns
  // The reply is a 400 "invalid_request" from token(), so no access token exists for such a
  // directory.
  std::set<std::string> refused_directories;           // token requests for these fail
  std::set<std::string> failing_directories;           // subscriptions lists for these answer 500
  // Must be at least 1: with 0 a page holds no items and its link repeats the same offset for
  // ever.
  std::size_t page_size = 1000;
  // Only a list's final page is affected; earlier pages still link to the next one here.
  bool foreign_next_link = false;  // the last page points elsewhere instead of ending
  // Answers the next request whose path (without query) is this, before the model.
  std::map<std::string, std::vector<HttpReply>> queued;

  // Replies for one path are used up in the order queued. The host plays no part in the match, and
  // a queued reply skips the bearer check, though the header check has already run. Taking the
  // lock lets a test queue while the server is answering.
  void queue(const std::string& path, HttpReply r) {
    std::lock_guard g(mutex);
    queued[path].push_back(std::move(r));
  }

  [[nodiscard]] std::vector<HttpExchange> requests() const { return server_.requests(); }
  // `path_part` is searched for in the whole target, so it can also match text in the query, in
  // its encoded form. The empty default matches every request to the host.
  [[nodiscard]] std::vector<HttpExchange> to(const std::string& host, const std::string& path_part = "") const {
    std::vector<HttpExchange> out;
    for (const auto& x : server_.requests())
      if (x.header("host") == host && x.target.find(path_part) != std::string::npos) out.push_back(x);
    return out;
  }
  [[nodiscard]] std::vector<std::string> problems() const {
    std::lock_guard g(problems_mutex_);
    return problems_;
  }
  // The problems so far, forgotten (for a test that provokes one on purpose).
  std::vector<std::string> take_problems() {
    std::lock_guard g(problems_mutex_);
    // Reading and clearing happen under one lock, so a problem reported meanwhile is either
    // returned here or kept for the next call.
    return std::exchange(problems_, {});
  }
  // Bodies that aren't JSON or have no "query" are left out, so this can be shorter than
  // to(kLogs).
  [[nodiscard]] std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& x : to(kLogs))
      if (auto body = core::parse_json(x.body); body && body->contains("query")) out.push_back((*body)["query"]);
    return out;
  }

  // The query of a target, decoded.
  static std::map<std::string, std::string> query_of(const std::string& target) {
    const auto q = target.find('?');
    if (q == std::string::npos) return {};
    return form_fields(target.substr(q + 1));
  }

 private:
  static HttpReply json(unsigned status, const Json& body) { return HttpReply{status, body.dump()}; }
  // Resource Manager nests code and message under "error", while token() answers with the flat
  // "error" and "error_description" of OAuth.
  static HttpReply arm_error(unsigned status, const std::string& code, const std::string& message) {
    return json(status, {{"error", {{"code", code}, {"message", message}}}});
  }
  // Called mostly while answer() holds `mutex`, which can't be locked twice by one thread; hence
  // the separate lock. It is taken last and nothing else is locked inside it.
  void problem(std::string text) {
    std::lock_guard g(problems_mutex_);
    problems_.push_back(std::move(text));
  }

  // The caller holds `mutex`. An unknown subscription gives an empty string, which the callers
  // turn into a 404.
  std::string directory_of(const std::string& subscription) {
    for (const auto& s : subscriptions)
      if (s.id == subscription) return s.directory;
    return {};
  }

  // One page of `items` for the target, with a nextLink to the next one.
  HttpReply page(const HttpExchange& x, const std::string& path, const std::vector<Json>& items) {
    auto q = query_of(x.target);
    // The skip token is simply the offset of the first item. With 5 items and a page size of 2,
    // the pages start at 0, 2 and 4; the first two carry tokens "2" and "4", and the last has no
    // link because 4 + 2 is not below 5.
    const std::size_t skip = q.count("$skiptoken") ? std::stoul(q["$skiptoken"]) : 0;
    Json value = Json::array();
    for (std::size_t i = skip; i < items.size() && i < skip + page_size; ++i) value.push_back(items[i]);
    Json body{{"value", value}};
    if (skip + page_size < items.size()) {
      // Only the token is replaced. The other parameters go back into the link, so a $filter still
      // applies on the following pages.
      q["$skiptoken"] = std::to_string(skip + page_size);
      std::string query;
      for (const auto& [k, v] : q) query += (query.empty() ? "?" : "&") + k + "=" + url_part(v);
      // The link names the real host, so a client following it comes back through the same
      // loopback mapping.
      body["nextLink"] = "https://" + std::string(kArm) + path + query;
    } else if (foreign_next_link) {
      body["nextLink"] = "https://elsewhere.example" + path + "?$skiptoken=0";
    }
    return json(200, body);
  }
  // Everything but unreserved characters is percent-encoded: "eq 'a'" becomes "eq%20%27a%27". The
  // unsigned char matters for bytes above 127, which would otherwise reach isalnum as negative
  // values.
  static std::string url_part(const std::string& v) {
    std::string out;
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  }

  HttpReply answer(const HttpExchange& x) {
    const std::string host = x.header("host");
    const std::string path = x.target.substr(0, x.target.find('?'));
    if (!x.header("x-talvick-tenant").empty()) problem("x-talvick-tenant reached " + host + path);
    // Held until the reply is built, so the handlers below must not lock `mutex` themselves.
    std::lock_guard g(mutex);
    // Queued replies come before the host is looked at, so they can stand in for a token reply as
    // well as for data.
    if (auto it = queued.find(path); it != queued.end() && !it->second.empty()) {
      HttpReply r = it->second.front();
      it->second.erase(it->second.begin());
      return r;
    }
    // Token requests are handled before the authorization header is read, since they are what
    // obtains a bearer.
    if (host == kLogin) return token(x, path);
    const std::string bearer = x.header("authorization");
    if (host == kArm) return arm(x, path, bearer);
    if (host == kLogs) return logs(x, path, bearer);
    return HttpReply{404, "{}"};
  }

  HttpReply token(const HttpExchange& x, const std::string& path) {
    // The one path segment before "/oauth2" is the directory, as in
    // "/organizations/oauth2/v2.0/token".
    static const std::regex shape(R"(^/([^/]+)/oauth2/v2\.0/token$)");
    std::smatch m;
    if (!std::regex_match(path, m, shape)) return HttpReply{404, "{}"};
    const std::string directory = m[1];
    if (refused_directories.contains(directory))
      return json(400, {{"error", "invalid_request"},
                        {"error_description", "AADSTS90002: Tenant '" + directory + "' not found."}});
    const auto form = form_fields(x.body);
    std::string scope = form.count("scope") ? form.at("scope") : "";
    scope = scope.substr(0, scope.find(' '));
    return json(200, {{"access_token", "at|" + directory + "|" + scope},
                      {"refresh_token", "ms-rt"},
                      {"expires_in", 3600},
                      {"token_type", "Bearer"}});
  }

  // A wrong bearer is recorded, not refused: the request still gets its normal answer, and the
  // test fails only if it looks at problems().
  void expect_bearer(const std::string& bearer, const std::string& directory, const std::string& resource,
                     const std::string& what) {
    const std::string want = "Bearer at|" + directory + "|" + resource + "/.default";
    if (bearer != want) problem(what + " was sent with '" + bearer + "', not '" + want + "'");
  }

  HttpReply arm(const HttpExchange& x, const std::string& path, const std::string& bearer) {
    static const std::regex sub_path(R"(^/subscriptions/([^/]+)(/.*)?$)");
    const std::string arm_resource = "https://" + std::string(kArm);
    std::smatch m;
    if (path == "/tenants") {
      expect_bearer(bearer, "organizations", arm_resource, path);
      return page(x, path, tenants);
    }
    if (path == "/subscriptions") {
      const std::string directory = bearer.size() > 10 ? bearer.substr(10, bearer.find('|', 10) - 10) : "";
      if (failing_directories.contains(directory)) return arm_error(500, "InternalServerError", "Try again later.");
      std::vector<Json> list;
      for (const auto& s : subscriptions)
        if (s.directory == directory)
          list.push_back({{"subscriptionId", s.id}, {"displayName", s.name}, {"state", s.state}});
      return page(x, path, list);
    }
    if (!std::regex_match(path, m, sub_path)) return arm_error(404, "NotFound", "No such path.");
    const std::string subscription = m[1];
    const std::string rest = m[2];
    const std::string directory = directory_of(subscription);
    // This comes before the bearer check because without a directory there is nothing to compare
    // the bearer with.
    if (directory.empty()) return arm_error(404, "SubscriptionNotFound", "The subscription could not be found.");
    expect_bearer(bearer, directory, arm_resource, path);
    // Paths are matched without regard to case. Lowering keeps the length, so positions found in
    // `lower` also hold in `path`, from which names are cut in the caller's spelling.
    const std::string lower = lower_of(path);
    if (lower == "/subscriptions/" + lower_of(subscription) + "/resourcegroups")
      return page(x, path, groups[subscription]);
    // Serves a subscription and a resource group alike: whatever precedes "/resources" is the
    // prefix an id must have. The added slash keeps group "rg1" from matching "rg10".
    if (lower.ends_with("/resources")) {
      const auto q = query_of(x.target);
      const std::string filter = q.count("$filter") ? q.at("$filter") : "";
      std::vector<Json> list;
      for (const auto& r : resources) {
        const std::string id = r["id"];
        if (!lower_of(id).starts_with(lower.substr(0, lower.size() - std::string("/resources").size()) + "/")) continue;
        // The one filter understood is an exact type, in the resource's own spelling. Any other
        // non-empty filter matches nothing and gives an empty list, not an error.
        if (!filter.empty() && filter != "resourceType eq '" + r["type"].get<std::string>() + "'") continue;
        list.push_back(r);
      }
      return page(x, path, list);
    }
    // Registries come out of `resources` by type, and for the whole subscription even if the path
    // names a group.
    if (lower.ends_with("/providers/microsoft.containerregistry/registries")) {
      std::vector<Json> list;
      for (const auto& r : resources)
        if (lower_of(r.value("type", "")) == "microsoft.containerregistry/registries" &&
            lower_of(r["id"].get<std::string>()).starts_with("/subscriptions/" + lower_of(subscription) + "/"))
          list.push_back(r);
      return page(x, path, list);
    }
    // The entries carry no customerId. A client has to get the single workspace, answered below,
    // before it can query its logs.
    if (lower.ends_with("/providers/microsoft.operationalinsights/workspaces")) {
      std::vector<Json> list;
      for (const auto& w : workspaces)
        if (lower_of(w.id).starts_with("/subscriptions/" + lower_of(subscription) + "/"))
          list.push_back({{"id", w.id}, {"name", w.name}, {"location", w.location}});
      return page(x, path, list);
    }
    for (const auto& w : workspaces) {
      if (lower == lower_of(w.id))
        return json(200, {{"id", w.id}, {"name", w.name}, {"properties", {{"customerId", w.customer_id}}}});
      if (lower.starts_with(lower_of(w.id) + "/tables/")) {
        // 8 is the length of "/tables/". Cutting from `path` keeps the table name's case for the
        // lookup.
        const std::string table = path.substr(w.id.size() + 8);
        auto t = w.tables.find(table);
        if (t == w.tables.end()) return arm_error(404, "ResourceNotFound", "The table was not found.");
        return json(200, {{"name", table}, {"properties", {{"plan", t->second}}}});
      }
    }
    static const std::string kCurrent = "/providers/microsoft.resourcehealth/availabilitystatuses/current";
    if (lower.ends_with(kCurrent)) {
      // The reply repeats the id as the caller spelled it; only the lookup uses lower case.
      const std::string id = path.substr(0, path.size() - kCurrent.size());
      auto h = health.find(lower_of(id));
      if (h == health.end()) return arm_error(404, "ResourceNotFound", "The resource was not found.");
      return json(200, status_of(id, h->second));
    }
    if (lower.ends_with("/providers/microsoft.resourcehealth/availabilitystatuses")) {
      const std::string scope = lower.substr(0, lower.size() - std::string("/providers/microsoft.resourcehealth/availabilitystatuses").size());
      std::vector<Json> list;
      // The keys are in lower case, so original_id() restores the spelling of a resource the model
      // knows. The slash after the scope again separates "rg1" from "rg10".
      for (const auto& [key, props] : health)
        if (key.starts_with(scope + "/")) list.push_back(status_of(original_id(key), props));
      return page(x, path, list);
    }
    if (lower.ends_with("/providers/microsoft.insights/eventtypes/management/values")) {
      const auto q = query_of(x.target);
      // Both bounds are required, in this order. Whatever follows the second one is accepted and
      // has no effect.
      static const std::regex window(R"(^eventTimestamp ge '([^']+)' and eventTimestamp le '([^']+)'(.*)$)");
      std::smatch f;
      const std::string filter = q.count("$filter") ? q.at("$filter") : "";
      if (!std::regex_match(filter, f, window)) return arm_error(400, "BadRequest", "The $filter is not valid.");
      const auto from = core::parse_timestamp_ms(f[1].str()).value_or(0);
      const auto to = core::parse_timestamp_ms(f[2].str()).value_or(0);
      std::vector<Json> list;
      for (const auto& e : activity) {
        const auto t = e.contains("eventTimestamp") ? core::parse_timestamp_ms(e["eventTimestamp"].get<std::string>()) : std::nullopt;
        // Both ends of the window are inclusive. An event without a readable timestamp is kept
        // whatever the window, so tests can see how such an event is handled.
        if (t && (*t < from || *t > to)) continue;
        list.push_back(e);
      }
      return page(x, path, list);
    }
    if (lower.ends_with("/providers/microsoft.alertsmanagement/alerts")) {
      const auto q = query_of(x.target);
      std::vector<Json> list;
      for (const auto& a : alerts) {
        // Applied only if the parameter is present, and compared in exact case.
        if (q.count("targetResourceGroup") &&
            a["properties"]["essentials"].value("targetResourceGroup", "") != q.at("targetResourceGroup"))
          continue;
        list.push_back(a);
      }
      // Newest first, by comparing the timestamps as text, so they must share one format and zone.
      // Equal times keep the model's order, and an alert without a time comes last.
      std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
        return a["properties"]["essentials"].value("lastModifiedDateTime", "") >
               b["properties"]["essentials"].value("lastModifiedDateTime", "");
      });
      return page(x, path, list);
    }
    return arm_error(404, "NotFound", "No such path.");
  }

  // Falls back to the lower-case key when health is set for an id that `resources` doesn't hold.
  std::string original_id(const std::string& key) const {
    for (const auto& r : resources)
      if (lower_of(r["id"].get<std::string>()) == key) return r["id"];
    return key;
  }
  static Json status_of(const std::string& id, const Json& props) {
    Json s{{"id", id + "/providers/Microsoft.ResourceHealth/availabilityStatuses/current"},
           {"location", "westeurope"},
           {"properties", props}};
    return s;
  }
  static std::string lower_of(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // --- Log Analytics

  static std::optional<std::string> literal(const std::string& text, std::size_t& at) {
    // Reads one quoted KQL string starting at `at` and leaves `at` just past the closing quote, so
    // the caller can go on with what follows. Without an opening quote `at` stays put; an unclosed
    // string also gives nullopt.
    if (at >= text.size() || text[at] != '\'') return std::nullopt;
    std::string out;
    for (++at; at < text.size(); ++at) {
      // A backslash makes the next character literal: 'it\'s' reads as it's. No escape gets a
      // special meaning, so \n gives the letter n.
      if (text[at] == '\\' && at + 1 < text.size()) {
        out += text[++at];
      } else if (text[at] == '\'') {
        ++at;
        return out;
      } else {
        out += text[at];
      }
    }
    return std::nullopt;
  }

  // `why` names the part that wasn't understood, so a failing test can tell which line of its
  // query the peer rejected.
  HttpReply bad(const std::string& why) {
    return json(400, {{"error", {{"code", "BadArgumentError"}, {"message", "The request had some invalid properties"},
                                 {"innererror", {{"message", why}}}}}});
  }

  HttpReply logs(const HttpExchange& x, const std::string& path, const std::string& bearer) {
    static const std::regex shape(R"(^/v1/workspaces/([^/]+)/query$)");
    std::smatch m;
    if (x.method != "POST" || !std::regex_match(path, m, shape)) return HttpReply{404, "{}"};
    const std::string customer = m[1];
    std::string directory;
    for (const auto& w : workspaces)
      if (w.customer_id == customer) {
        // 15 is the length of "/subscriptions/". For "/subscriptions/s1/resourceGroups/..." the
        // next slash is at 17, which leaves the 2 characters "s1".
        const auto sub = w.id.substr(15, w.id.find('/', 15) - 15);
        directory = directory_of(sub);
      }
    if (directory.empty()) return json(404, {{"error", {{"code", "WorkspaceNotFoundError"}, {"message", "No workspace."}}}});
    // The token's resource is api.loganalytics.io although the requests go to
    // api.loganalytics.azure.com; a token made for the host name would be reported.
    expect_bearer(bearer, directory, "https://api.loganalytics.io", path);
    auto body = core::parse_json(x.body);
    if (!body || !body->contains("query") || !(*body)["query"].is_string()) return bad("no query");
    const std::string q = (*body)["query"];
    // The lines of the query: the union, then the pipes.
    std::vector<std::string> lines;
    // The `<=` lets a trailing newline produce a last, empty line, which is then rejected as
    // unknown. An empty query gives one empty line and fails the union check.
    for (std::size_t at = 0; at <= q.size();) {
      const auto nl = q.find('\n', at);
      lines.push_back(q.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // Captures the table, the earliest TimeGenerated and, if present, the earliest ingestion time.
    // The match stops at "TkName=", so the rest of each table's projection isn't checked.
    static const std::regex part(
        R"(\((\w+) \| where TimeGenerated >= datetime\(([^)]+)\)(?: and ingestion_time\(\) >= datetime\(([^)]+)\))? \| project TkTime=TimeGenerated, TkArrived=ingestion_time\(\), TkId=_ItemId, TkResource=_ResourceId, TkTable=Type, TkName=)");
    if (lines.empty() || !lines[0].starts_with("union isfuzzy=true (")) return bad("not a union");
    std::set<std::string> tables;
    std::int64_t since = 0, arrived = 0;
    // The bounds are overwritten by each part, so the last one's apply to all the tables; the
    // parts are expected to carry the same times.
    for (auto it = std::sregex_iterator(lines[0].begin(), lines[0].end(), part); it != std::sregex_iterator(); ++it) {
      tables.insert((*it)[1]);
      since = core::parse_timestamp_ms((*it)[2].str()).value_or(0);
      if ((*it)[3].matched) arrived = core::parse_timestamp_ms((*it)[3].str()).value_or(0);
    }
    if (tables.empty()) return bad("no table part");
    std::function<bool(const Json&)> keep = [](const Json&) { return true; };
    // One entry per where line; a row must pass them all. The lambdas capture by value because the
    // parsed literals go out of scope before the filters run.
    std::vector<std::function<bool(const Json&)>> filters;
    bool newest_first = true;
    std::size_t take = SIZE_MAX;
    const auto text = [](const Json& row, const char* key) { return row.value(key, std::string()); };
    // Each line must have one of the exact shapes below, and the number given to `at` is the
    // length of the text before its first literal. The project line is accepted without effect,
    // since the rows already have those columns.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      std::size_t at = 0;
      if (l.starts_with("| where (TkResource =~ ")) {
        at = 23;
        auto id = literal(l, at);
        if (!id || l.compare(at, 14, " or TkName =~ ") != 0) return bad("scope");
        at += 14;
        auto name = literal(l, at);
        if (!name || l.substr(at) != ")") return bad("scope");
        filters.push_back([=](const Json& r) {
          return lower_of(text(r, "TkResource")) == lower_of(*id) || lower_of(text(r, "TkName")) == lower_of(*name);
        });
      } else if (l.starts_with("| where TkResource startswith ")) {
        at = 30;
        auto prefix = literal(l, at);
        if (!prefix || at != l.size()) return bad("prefix");
        filters.push_back([=](const Json& r) { return lower_of(text(r, "TkResource")).starts_with(lower_of(*prefix)); });
      } else if (l.starts_with("| where TkLevel in (")) {
        at = 20;
        std::set<std::string> levels;
        // literal() stops the loop at the first character that isn't a quote, which must then be
        // the closing bracket. Levels are compared in exact case, unlike ids, names and text.
        while (auto v = literal(l, at)) {
          levels.insert(*v);
          if (l.compare(at, 2, ", ") == 0) at += 2;
        }
        if (l.substr(at) != ")") return bad("levels");
        filters.push_back([=](const Json& r) { return levels.contains(text(r, "TkLevel")); });
      } else if (l.starts_with("| where TkText contains ")) {
        at = 24;
        auto needle = literal(l, at);
        if (!needle || at != l.size()) return bad("contains");
        filters.push_back([=](const Json& r) {
          return lower_of(text(r, "TkText")).find(lower_of(*needle)) != std::string::npos;
        });
      } else if (l == "| project TkTime, TkArrived, TkId, TkResource, TkName, TkTable, TkLevel, "
                      "TkText=substring(TkText, 0, 2000), TkGroup") {
      } else if (l == "| order by TkTime desc") {
        newest_first = true;
      } else if (l == "| order by TkArrived asc, TkId asc") {
        newest_first = false;
      } else if (l.starts_with("| take ")) {
        take = std::stoul(l.substr(7));
      } else {
        return bad("unknown line: " + l);
      }
    }
    std::vector<Json> out;
    for (const auto& r : rows[customer]) {
      if (!tables.contains(text(r, "TkTable"))) continue;
      // A row whose time can't be read counts as 0 and so falls before any later bound.
      if (core::parse_timestamp_ms(text(r, "TkTime")).value_or(0) < since) continue;
      // 0 means the query set no ingestion bound.
      if (arrived && core::parse_timestamp_ms(text(r, "TkArrived")).value_or(0) < arrived) continue;
      if (!std::all_of(filters.begin(), filters.end(), [&](const auto& f) { return f(r); })) continue;
      out.push_back(r);
    }
    // Times are compared as text, so the rows need one timestamp format. Rows that arrived at the
    // same time are ordered by TkId, which gives a fixed order to a reader that resumes from the
    // last row seen.
    std::stable_sort(out.begin(), out.end(), [&](const Json& a, const Json& b) {
      if (newest_first) return text(a, "TkTime") > text(b, "TkTime");
      if (text(a, "TkArrived") != text(b, "TkArrived")) return text(a, "TkArrived") < text(b, "TkArrived");
      return text(a, "TkId") < text(b, "TkId");
    });
    // Cut after sorting, so the limit keeps the first rows in the requested order.
    if (out.size() > take) out.resize(take);
    static const char* kColumns[] = {"TkTime", "TkArrived", "TkId", "TkResource", "TkName",
                                     "TkTable", "TkLevel",  "TkText", "TkGroup"};
    Json columns = Json::array();
    for (const char* c : kColumns) columns.push_back({{"name", c}, {"type", "string"}});
    Json list = Json::array();
    for (const auto& r : out) {
      Json row = Json::array();
      // Cells follow the order of `kColumns`, as the column list does, because the reply pairs
      // them by position. A key the row lacks becomes null.
      for (const char* c : kColumns) row.push_back(r.value(c, Json()));
      list.push_back(std::move(row));
    }
    return json(200, {{"tables", Json::array({{{"name", "PrimaryResult"}, {"columns", columns}, {"rows", list}}})}});
  }

  // Mutable so that the const problems() can lock it.
  mutable std::mutex problems_mutex_;
  std::vector<std::string> problems_;
  // Declared last, so it is built after the model its callback uses and destroyed before it.
  LoopbackTlsServer server_;
};

}  // namespace talvick::test
