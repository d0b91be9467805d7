/*
 * Explores a website within a request budget and records its feeds, API descriptions,
 * documentation, MCP servers and llms.txt overview. discover_site sets the order, from robots.txt
 * and the given page through the well-known addresses to guessed paths. After robots.txt its
 * requests go through discovery_get, which also logs failures, and analyze_page picks the feed,
 * description or HTML reader for a page. The steps share one DiscoveryRun: some fill its record,
 * others its candidate lists, which later steps fetch from. discovery_proposals has to run last,
 * because it turns the recorded feeds and specs into suggestions.
 */
#include "pipelines/web/discovery.h"

#include <algorithm>

#include "core/text.h"
#include "pipelines/web/address.h"
#include "pipelines/web/ascii.h"
#include "pipelines/web/css.h"
#include "pipelines/web/feed.h"
#include "pipelines/web/html.h"
#include "pipelines/web/page.h"

namespace talvick::pipelines::web {
namespace {

// The message in discovery_get spells this number out, so the two change together.
constexpr std::uint64_t kBudget = 20;
// Body limits in bytes: 10 MiB for the given page, feeds and descriptions, 2 MiB for HTML pages,
// 512 KiB for catalogs and llms.txt.
constexpr std::uint64_t kBig = 10'485'760;
constexpr std::uint64_t kPages = 2'097'152;
constexpr std::uint64_t kSmall = 524'288;
constexpr const char* kHtmlAccept = "text/html, application/xhtml+xml;q=0.9, */*;q=0.5";
constexpr const char* kOpenApiAccept = "application/openapi+json, application/json, application/yaml";
constexpr const char* kFeedAccept = "application/rss+xml, application/atom+xml, application/feed+json, */*;q=0.5";

// The first Content-Type in lower case without its parameters: "Application/JSON; charset=utf-8"
// gives "application/json". Without the header the result is "", which analyze_page takes as a
// reason to try the body as a description.
std::string media_type(const engine::Pairs& headers) {
  for (const auto& [n, v] : headers) {
    if (core::iequals_ascii(n, "content-type")) {
      std::string t(core::trim(v.substr(0, v.find(';'))));
      return ascii_lower(t);
    }
  }
  return {};
}

// Works on code points, because the no-break space 0xA0 takes two bytes in UTF-8. A run of spaces
// becomes one, and those at the start and end are lost: "  A   B " gives "A B".
std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = core::decode_utf8(text, i);
    const bool space = cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == 0xA0;
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string strip_www(std::string host) {
  while (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

// Does nothing when the body isn't a feed. page.url is the address after redirects, so two links
// that lead to the same feed are recorded once.
void feed_step(DiscoveryRun& run, const DiscoveredPage& page) {
  auto feed = parse_feed(page.body, page.url);
  if (!feed) return;
  for (const auto& f : run.record.feeds) {
    if (f.url == page.url) return;
  }
  add_found_check(run, page.url, "A feed with " + std::to_string(feed->items.size()) + " items.");
  run.record.feeds.push_back({page.url, truncate_chars(feed->title, 120), feed->items.size(),
                              feed->items.empty() ? std::string() : truncate_chars(feed->items.front().title, 120)});
}

void description_step(DiscoveryRun& run, const DiscoveredPage& page, const core::Json& document) {
  auto address = core::parse_url(page.url);
  if (!address) return;
  auto spec = read_openapi(document, *address);
  if (!spec) return;
  const std::size_t operations = (*spec)["operations"].size();
  // The same API is often served as both JSON and YAML; an equal title and operation count is
  // taken to mean a description already recorded.
  for (const auto& s : run.record.specs) {
    if (s.spec["title"] == (*spec)["title"] && s.spec["operations"].size() == operations) return;
  }
  bool other_host = false;
  const auto& servers = (*spec)["servers"];
  if (!servers.empty()) {
    if (auto first = core::parse_url(servers[0].get<std::string>())) {
      const std::string a = strip_www(ascii_lower(run.given.host_name()));
      const std::string b = strip_www(ascii_lower(first->host_name()));
      other_host = !(b == a || b.ends_with("." + a));
    }
  }
  const std::string version = (*spec)["version"].get<std::string>();
  add_found_check(run, page.url,
                  "An API description (" + std::string(version == "2.0" ? "Swagger" : "OpenAPI") + " " + version +
                      ") with " + std::to_string(operations) + " operations.");
  // spec is moved from here, so whatever is needed from it has to be read above.
  run.record.specs.push_back({page.url, std::move(*spec), other_host});
}

// Gathers text in document order with its own stack instead of recursion, so deep nesting can't
// exhaust the call stack. Children are pushed last to first, so that the first is popped next.
std::string node_text(const GumboNode* n) {
  std::string out;
  std::vector<const GumboNode*> stack{n};
  while (!stack.empty()) {
    const GumboNode* at = stack.back();
    stack.pop_back();
    if (at->type == GUMBO_NODE_TEXT || at->type == GUMBO_NODE_WHITESPACE || at->type == GUMBO_NODE_CDATA) {
      out += at->v.text.text;
    } else if (at->type == GUMBO_NODE_ELEMENT) {
      const GumboVector& kids = at->v.element.children;
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
  }
  return out;
}

std::string attribute(const GumboNode* e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e->v.element.attributes, name);
  return a ? a->value : "";
}

// Collects links for later steps and fetches nothing itself. site_page is true for the given page
// and the front page, which may supply the site's title; other pages with a title are recorded as
// documentation.
void html_step(DiscoveryRun& run, const DiscoveredPage& page, bool site_page) {
  auto address = core::parse_url(page.url);
  if (!address) return;
  auto output = parse_html(page.body);
  if (!output) return;
  static const auto kTitle = CssSelector::parse("title");
  static const auto kBase = CssSelector::parse("base[href]");
  static const auto kLink = CssSelector::parse("link[href]");
  std::string title;
  if (auto titles = kTitle->select(output->document()); !titles.empty()) title = collapse_spaces(node_text(titles[0]));
  if (site_page && run.record.title.empty()) run.record.title = truncate_chars(title, 120);
  core::Url base = *address;
  // A relative base is resolved against the page, and links then against the base: with base
  // "/v2/" on a page at "/docs/", "feed.xml" becomes "/v2/feed.xml".
  if (auto bases = kBase->select(output->document()); !bases.empty()) {
    if (auto b = resolve_url(*address, attribute(bases[0], "href"))) base = *b;
  }
  static constexpr std::string_view kFeedTypes[] = {"application/rss+xml", "application/atom+xml", "application/feed+json"};
  int collected = 0;
  for (const GumboNode* link : kLink->select(output->document())) {
    if (collected >= 50) break;
    auto url = resolve_url(base, core::trim(attribute(link, "href")));
    if (!url || (url->scheme != "http" && url->scheme != "https")) continue;
    // Counts web links of whatever kind, stylesheets included, so at most 50 per page are
    // examined.
    ++collected;
    const std::string rel = ascii_lower(core::trim(attribute(link, "rel")));
    const std::string type = ascii_lower(core::trim(attribute(link, "type")));
    const std::string address_text = url->text();
    std::vector<std::string> words;
    // rel is a list of words, so "alternate nofollow" has to match "alternate"; j == i skips the
    // empty piece between two spaces.
    for (std::size_t i = 0; i < rel.size();) {
      const auto j = rel.find_first_of(" \t\n\r\f", i);
      if (j != i) words.push_back(rel.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    auto has = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
    if (has("alternate") && std::find(std::begin(kFeedTypes), std::end(kFeedTypes), type) != std::end(kFeedTypes)) {
      if (std::none_of(run.feed_candidates.begin(), run.feed_candidates.end(),
                       [&](const FoundLink& f) { return f.url == address_text; }))
        run.feed_candidates.push_back({address_text, std::string(core::trim(attribute(link, "title")))});
    } else if (has("service-desc") || (has("describedby") && type.find("openapi") != std::string::npos)) {
      if (std::find(run.description_candidates.begin(), run.description_candidates.end(), address_text) ==
          run.description_candidates.end())
        run.description_candidates.push_back(address_text);
    }
  }
  if (!site_page && !title.empty()) {
    run.record.docs.push_back({page.url, truncate_chars(title, 120)});
    add_found_check(run, page.url, "A page, possibly the developer documentation.");
  }
}

struct Probe {
  const char* accept;
  std::uint64_t max_bytes;
};

// Fetches an address at most once per run and gives the page just for a 2xx answer. Other outcomes
// leave a check in the record, except a repeated address, which returns without one. The reference
// arguments must live until the coroutine ends; callers await it at once, which keeps even a
// temporary address alive.
core::asio::awaitable<std::optional<DiscoveredPage>> discovery_get(DiscoveryRun& run, WebFetchState& state,
                                                                   const std::string& address, Probe probe) {
  if (!run.requested.insert(address).second) co_return std::nullopt;
  // The limit can be reached: 5 fixed addresses, 4 linked descriptions, 4 guessed ones, 4 feeds, 4
  // documentation paths and 2 late descriptions make 23. Addresses past it are logged as not
  // checked rather than dropped silently.
  if (run.record.requests >= kBudget) {
    run.record.stopped_early = true;
    run.record.checks.push_back({address, "notChecked", "Stopped after 20 requests."});
    co_return std::nullopt;
  }
  ++run.record.requests;
  WebRequest request;
  request.url = address;
  request.headers = {{"Accept", probe.accept}};
  request.max_bytes = probe.max_bytes;
  request.time_limit_ms = 20'000;
  request.follow_redirects = true;
  request.respect_robots = true;
  request.public_only = true;
  auto answer = co_await web_fetch(std::move(request), state);
  if (!answer) {
    std::string outcome = "failed";
    if (answer.error().kind == WebErrorKind::Robots) {
      outcome = "robots";
      // A refusal by robots.txt gives the request back to the budget.
      --run.record.requests;
    } else if (answer.error().kind == WebErrorKind::Refused) {
      outcome = "blocked";
    }
    run.record.checks.push_back({address, outcome, answer.error().message});
    co_return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) {
    run.record.checks.push_back({address, "missing", "The site answered " + std::to_string(answer->status) + "."});
    co_return std::nullopt;
  }
  // The final address is kept, so that relative links in the body resolve from where it was really
  // found.
  co_return DiscoveredPage{answer->final_url, std::move(answer->headers), std::move(answer->body)};
}

// The paths passed in start with a slash, so they replace the path and query of the given address:
// "/llms.txt" from "/a/b?q=1" is the file at the root.
std::string discovery_url(const DiscoveryRun& run, std::string_view path) {
  auto resolved = resolve_url(run.given, path);
  return resolved ? resolved->text() : std::string();
}

void read_api_catalog(DiscoveryRun& run, const core::Json& doc, const core::Url& base) {
  // The conditional makes a temporary copy, or null, and binding it to a const reference keeps it
  // alive for the function.
  const core::Json& linkset = doc.is_object() && doc.contains("linkset") ? doc["linkset"] : core::Json();
  if (!linkset.is_array()) return;
  for (std::size_t i = 0; i < linkset.size() && i < 50; ++i) {
    const auto& element = linkset[i];
    if (!element.is_object()) continue;
    // service-desc links are queued for fetching; service-doc links go into the record as
    // documentation without being fetched.
    for (const char* relation : {"service-desc", "service-doc"}) {
      auto it = element.find(relation);
      if (it == element.end() || !it->is_array()) continue;
      for (std::size_t j = 0; j < it->size() && j < 10; ++j) {
        const auto& entry = (*it)[j];
        if (!entry.is_object() || !entry.contains("href") || !entry["href"].is_string()) continue;
        auto address = resolve_url(base, entry["href"].get<std::string>());
        if (!address) continue;
        const std::string text = address->text();
        if (std::string_view(relation) == "service-desc") {
          if (std::find(run.description_candidates.begin(), run.description_candidates.end(), text) ==
              run.description_candidates.end())
            run.description_candidates.push_back(text);
        } else if (std::none_of(run.record.docs.begin(), run.record.docs.end(),
                                [&](const FoundLink& d) { return d.url == text; })) {
          run.record.docs.push_back({text, "API documentation (from the catalog)"});
        }
      }
    }
  }
}

void read_ai_catalog(DiscoveryRun& run, const core::Json& doc, const core::Url& base, const std::string& final_url) {
  const core::Json& entries = doc.is_object() && doc.contains("entries") ? doc["entries"] : core::Json();
  if (!entries.is_array()) return;
  std::size_t servers = 0;
  for (std::size_t i = 0; i < entries.size() && i < 20; ++i) {
    const auto& e = entries[i];
    if (!e.is_object() || !e.contains("type") || e["type"] != "application/mcp-server-card+json") continue;
    ++servers;
    const core::Json* title_value = nullptr;
    // The first of these that exists decides, even if it isn't a string; the title is then the
    // fixed text below. An entry without an address of its own is listed under the catalog's.
    for (const char* pointer : {"/data/title", "/data/name", "/identifier"}) {
      const core::Json::json_pointer p(pointer);
      if (e.contains(p)) {
        title_value = &e.at(p);
        break;
      }
    }
    std::string title = title_value && title_value->is_string() ? title_value->get<std::string>() : "MCP server";
    std::string address = final_url;
    if (e.contains("url") && e["url"].is_string()) {
      if (auto r = resolve_url(base, e["url"].get<std::string>())) address = r->text();
    }
    run.record.mcp.push_back({address, truncate_chars(title, 120)});
  }
  if (servers > 0) {
    add_found_check(run, final_url, "An AI catalog listing " + std::to_string(servers) + " MCP server(s).");
  }
}

}  // namespace

// Rebuilds the whole list of proposals from the recorded feeds and specs, and returns its length.
// The list never ends up empty: with nothing else to offer, it suggests watching the given page.
std::size_t discovery_proposals(DiscoveryRun& run) {
  core::OrderedJson list = core::OrderedJson::array();
  // Fills in the defaults, so that proposals have the same keys in the same order; operations
  // change some of them afterwards.
  auto proposal = [](std::string id, const char* type, std::string label, std::string detail, core::OrderedJson config,
                     bool read) {
    core::OrderedJson p = core::OrderedJson::object();
    p["id"] = std::move(id);
    p["typeId"] = type;
    p["label"] = std::move(label);
    p["detail"] = std::move(detail);
    p["config"] = std::move(config);
    p["read"] = read;
    p["credential"] = nullptr;
    p["unsupportedAuth"] = false;
    p["deprecated"] = false;
    p["spec"] = nullptr;
    return p;
  };
  for (std::size_t n = 0; n < run.record.feeds.size(); ++n) {
    const auto& f = run.record.feeds[n];
    list.push_back(proposal("feed-" + std::to_string(n), "web.feed.new_item",
                            "New item in " + (f.title.empty() ? std::string("the feed") : f.title), f.url,
                            {{"url", f.url}}, true));
  }
  for (std::size_t s = 0; s < run.record.specs.size(); ++s) {
    const auto& spec = run.record.specs[s].spec;
    if (spec["servers"].empty()) continue;
    std::string base = spec["servers"][0].get<std::string>();
    while (base.ends_with('/')) base.pop_back();
    auto base_url = core::parse_url(base);
    // No request is proposed to this computer or the local network, whatever the description says.
    if (!base_url || refuse_local_address(*base_url, AddressPolicy::PublicOnly)) continue;
    const auto origin = origin_text(*base_url);
    std::size_t n = 0;
    for (const auto& op : spec["operations"]) {
      if (n >= 200) break;
      const std::string method = op["method"], path = op["path"];
      std::string url = base + path, query, headers;
      for (const auto& p : op["params"]) {
        const std::string name = p["name"], location = p["location"];
        if (location == "path") {
          const std::string from = "{" + name + "}", to = "{{" + name + "}}";
          // "/users/{id}" becomes "/users/{{id}}". The search starts behind the base, which leaves
          // braces in the server's address alone, and resumes after the inserted text, because
          // "{{id}}" contains "{id}" and would match forever.
          for (auto at = url.find(from, base.size()); at != std::string::npos; at = url.find(from, at + to.size()))
            url.replace(at, from.size(), to);
        } else if (location == "query" && p["required"].get<bool>()) {
          // Required parameters get an empty line to fill in, "page=" here and "X-Key: " for
          // headers; optional ones are left out.
          query += (query.empty() ? "" : "\n") + name + "=";
        } else if (location == "header" && p["required"].get<bool>()) {
          headers += (headers.empty() ? "" : "\n") + name + ": ";
        }
      }
      std::string body_kind = "none";
      if (!op["bodyType"].is_null()) {
        const std::string type = op["bodyType"];
        // "json" anywhere in the type is enough, so "application/problem+json" counts; types other
        // than JSON and URL-encoded forms become text.
        body_kind = type.find("json") != std::string::npos            ? "json"
                    : type == "application/x-www-form-urlencoded" ? "form"
                                                                  : "text";
      }
      std::string label = op["summary"];
      if (label.empty()) label = op["operationId"];
      if (label.empty()) label = method + " " + path;
      core::OrderedJson config = {{"method", method}, {"url", url}, {"query", query}, {"headers", headers},
                                  {"bodyKind", body_kind}, {"body", body_kind == "json" ? "{}" : ""}};
      // n makes the id unique within the description and also counts towards its 200 operations.
      // The last argument marks GET and HEAD, which by HTTP's rules just read.
      auto p = proposal("op-" + std::to_string(s) + "-" + std::to_string(n), "web.http.request", label,
                        method + " " + path, std::move(config), method == "GET" || method == "HEAD");
      p["deprecated"] = op["deprecated"];
      p["spec"] = s;
      const auto& requirements = op["security"];
      // An operation is open when it names no requirement, or when one of the alternatives is
      // empty.
      const bool open = requirements.empty() ||
                        std::any_of(requirements.begin(), requirements.end(), [](const auto& r) { return r.empty(); });
      if (!open) {
        // Assumed unsupported until an alternative turns up that takes a single scheme with a
        // known fit. With [["a", "b"], ["key"]] the first is passed over for needing two, and
        // "key" is used if its fits isn't null.
        p["unsupportedAuth"] = true;
        for (const auto& r : requirements) {
          if (r.size() != 1) continue;
          const auto scheme = std::find_if(spec["schemes"].begin(), spec["schemes"].end(),
                                           [&](const auto& sc) { return sc["name"] == r[0]; });
          if (scheme == spec["schemes"].end() || (*scheme)["fits"].is_null()) continue;
          p["unsupportedAuth"] = false;
          p["credential"] = {{"kind", (*scheme)["fits"]}, {"name", (*scheme)["param"]},
                             {"origin", origin ? core::OrderedJson(*origin) : core::OrderedJson()}};
          break;
        }
      }
      list.push_back(std::move(p));
      ++n;
    }
  }
  if (list.empty()) {
    const std::string address = run.given.text();
    list.push_back(proposal("watch", "web.page.changed", "Watch this page for changes", address, {{"url", address}}, true));
  }
  run.record.proposals = std::move(list);
  return run.record.proposals.size();
}

void add_found_check(DiscoveryRun& run, std::string url, std::string note) {
  run.record.checks.push_back({std::move(url), "found", std::move(note)});
}

// Tries feed, description and HTML in this order and stops at the first that applies. Content
// types are often too general, so the start of the body is consulted as well: a feed may arrive as
// "text/xml", for example.
void analyze_page(DiscoveryRun& run, const DiscoveredPage& page, bool site_page) {
  const std::string media = media_type(page.headers);
  const std::string head = ascii_lower(core::valid_utf8(std::string_view(page.body).substr(0, 1024)));
  if (media == "application/rss+xml" || media == "application/atom+xml" || media == "application/feed+json" ||
      head.find("<rss") != std::string::npos || head.find("<feed") != std::string::npos ||
      head.find("jsonfeed.org/version") != std::string::npos) {
    feed_step(run, page);
    return;
  }
  if (media.find("json") != std::string::npos || media.find("yaml") != std::string::npos || media == "text/plain" ||
      media.empty()) {
    if (auto doc = read_description(page.body)) {
      // Nearly any text reads as YAML, so a parsed body isn't enough; it must carry a version that
      // read_openapi accepts.
      const bool openapi = doc->is_object() && doc->contains("openapi") && (*doc)["openapi"].is_string() &&
                           (*doc)["openapi"].get<std::string>().starts_with("3");
      const bool swagger = doc->is_object() && doc->contains("swagger") && (*doc)["swagger"] == "2.0";
      if (openapi || swagger) {
        description_step(run, page, *doc);
        return;
      }
    }
  }
  if (media.find("html") != std::string::npos) html_step(run, page, site_page);
}

core::OrderedJson discovery_to_json(const SiteDiscovery& d) {
  core::OrderedJson out = core::OrderedJson::object();
  out["site"] = d.site;
  out["title"] = d.title;
  out["robots"] = d.robots;
  core::OrderedJson checks = core::OrderedJson::array();
  for (const auto& c : d.checks) checks.push_back({{"url", c.url}, {"outcome", c.outcome}, {"note", c.note}});
  out["checks"] = std::move(checks);
  core::OrderedJson feeds = core::OrderedJson::array();
  for (const auto& f : d.feeds) {
    core::OrderedJson j = core::OrderedJson::object();
    j["url"] = f.url;
    j["title"] = f.title;
    j["items"] = f.items;
    j["latest"] = f.latest;
    feeds.push_back(std::move(j));
  }
  out["feeds"] = std::move(feeds);
  core::OrderedJson specs = core::OrderedJson::array();
  for (const auto& s : d.specs) {
    core::OrderedJson j = core::OrderedJson::object();
    j["url"] = s.url;
    j["spec"] = s.spec;
    j["otherHost"] = s.other_host;
    specs.push_back(std::move(j));
  }
  out["specs"] = std::move(specs);
  auto links = [](const std::vector<FoundLink>& list) {
    core::OrderedJson a = core::OrderedJson::array();
    for (const auto& l : list) {
      core::OrderedJson j = core::OrderedJson::object();
      j["url"] = l.url;
      j["title"] = l.title;
      a.push_back(std::move(j));
    }
    return a;
  };
  out["docs"] = links(d.docs);
  out["apiCatalog"] = d.api_catalog;
  out["mcp"] = links(d.mcp);
  // An absent overview or summary is written as null, not left out.
  out["llmsTxt"] = d.llms_txt ? llms_overview_json(*d.llms_txt) : core::OrderedJson();
  out["proposals"] = d.proposals;
  out["stoppedEarly"] = d.stopped_early;
  out["requests"] = d.requests;
  out["summary"] = d.summary ? core::OrderedJson(*d.summary) : core::OrderedJson();
  out["recommended"] = d.recommended;
  return out;
}

// Fails just for an address that validate_web_url rejects; later trouble ends up in the record's
// checks. text is taken by value, so the coroutine holds its own copy while it is suspended.
core::asio::awaitable<core::Result<SiteDiscovery>> discover_site(std::string text, WebFetchState& state) {
  auto given = validate_web_url(text);
  if (!given) co_return std::unexpected(given.error());
  DiscoveryRun run{{}, *given, {}, {}, {}};
  run.record.site = origin_text(*given).value_or("");
  // 126 seconds, given to the robots.txt step alone; the requests of discovery_get carry their own
  // limit of 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6 * 20 + 6);
  const auto read = co_await robots_allows(state, *given, AddressPolicy::PublicOnly, deadline);
  if (!read) {
    // An address discovery doesn't reach: the refusal is the answer, and nothing is fetched.
    run.record.robots = "robots.txt couldn't be read, so nothing is fetched";
    run.record.checks.push_back(
        {discovery_url(run, "/robots.txt"), "blocked", read.error().message});
    // No feeds or specs are recorded yet, so this adds the single proposal to watch the given
    // page.
    discovery_proposals(run);
    co_return run.record;
  }
  const RobotsRules& rules = *read;
  if (std::holds_alternative<AllowAll>(rules)) {
    run.record.robots = "no robots.txt";
  } else if (std::holds_alternative<DisallowAll>(rules)) {
    run.record.robots = "robots.txt couldn't be read, so nothing is fetched";
    run.record.checks.push_back({discovery_url(run, "/robots.txt"), "failed",
                                 "robots.txt couldn't be read (the site didn't answer, or answered with an error), "
                                 "so Talvick reads nothing else, as the robots.txt standard asks."});
    discovery_proposals(run);
    co_return run.record;
  } else {
    // The rules themselves aren't applied here; discovery_get asks for that with respect_robots on
    // its requests.
    run.record.robots = std::get<std::vector<RobotsRule>>(rules).empty() ? "no rules for Talvick" : "rules found";
  }
  // A given page other than the front page is fetched first and with any type accepted, since it
  // may itself be a feed or a description. The front page is left to the next step.
  const bool root = given->path == "/" && !given->query;
  if (!root) {
    if (auto page = co_await discovery_get(run, state, given->text(), {"*/*", kBig})) analyze_page(run, *page, true);
  }
  if (auto page = co_await discovery_get(run, state, discovery_url(run, "/"), {kHtmlAccept, kPages}))
    analyze_page(run, *page, true);
  if (auto page = co_await discovery_get(run, state, discovery_url(run, "/.well-known/api-catalog"),
                                         {"application/linkset+json, application/json", kSmall})) {
    auto doc = core::Json::parse(page->body, nullptr, false);
    auto base = core::parse_url(page->url);
    if (!doc.is_discarded() && base) {
      run.record.api_catalog = true;
      add_found_check(run, page->url, "An API catalog (RFC 9727).");
      read_api_catalog(run, doc, *base);
    }
  }
  if (auto page = co_await discovery_get(run, state, discovery_url(run, "/.well-known/ai-catalog.json"),
                                         {"application/ai-catalog+json, application/json", kSmall})) {
    auto doc = core::Json::parse(page->body, nullptr, false);
    auto base = core::parse_url(page->url);
    if (!doc.is_discarded() && base) read_ai_catalog(run, doc, *base, page->url);
  }
  if (auto page = co_await discovery_get(run, state, discovery_url(run, "/llms.txt"), {"text/markdown, text/plain", kSmall})) {
    if (auto overview = api_description_links(page->url, page->body, run.description_candidates)) {
      add_found_check(run, page->url, "An llms.txt overview for AI tools.");
      run.record.llms_txt = std::move(*overview);
    }
  }
  // Hands out the first n and empties the list, dropping the rest. analyze_page may add to the
  // same list during the loop, so iterating over a copy keeps the iterators valid, and what it
  // adds waits for the second call further down.
  auto take = [](std::vector<std::string>& list, std::size_t n) {
    std::vector<std::string> out(list.begin(), list.begin() + static_cast<long>(std::min(n, list.size())));
    list.clear();
    return out;
  };
  for (const auto& address : take(run.description_candidates, 4)) {
    if (auto page = co_await discovery_get(run, state, address, {kOpenApiAccept, kBig})) analyze_page(run, *page, false);
  }
  // Guessed paths are tried when no description has turned up yet, and stop with the first that
  // gives one. Addresses requested before cost nothing, as discovery_get passes over them.
  if (run.record.specs.empty()) {
    for (const char* path : {"/openapi.json", "/openapi.yaml", "/swagger.json", "/v3/api-docs"}) {
      if (auto page = co_await discovery_get(run, state, discovery_url(run, path), {kOpenApiAccept, kBig}))
        analyze_page(run, *page, false);
      if (!run.record.specs.empty()) break;
    }
  }
  std::vector<FoundLink> feeds = std::move(run.feed_candidates);
  // A moved-from vector is in an unspecified state, so it is cleared explicitly. analyze_page may
  // still add to it, but those feeds aren't fetched.
  run.feed_candidates.clear();
  if (feeds.size() > 4) feeds.resize(4);
  for (const auto& candidate : feeds) {
    if (auto page = co_await discovery_get(run, state, candidate.url, {kFeedAccept, kBig})) {
      analyze_page(run, *page, false);
    } else if (!candidate.title.empty() && !run.record.checks.empty() && run.record.checks.back().url == candidate.url) {
      // The last check belongs to this candidate just when its address matches, because a repeated
      // address returns without adding one.
      run.record.checks.back().note += " (feed \"" + candidate.title + "\")";
    }
  }
  if (run.record.specs.empty()) {
    for (const char* path : {"/api", "/docs", "/developers", "/api-docs"}) {
      const std::string address = discovery_url(run, path);
      auto page = co_await discovery_get(run, state, address, {kHtmlAccept, kPages});
      if (!page) continue;
      auto final_url = core::parse_url(page->url);
      // A site without such a page often redirects to its front page or a login. "/docs" leading
      // to "/docs/intro" is accepted, while "/" isn't.
      if (final_url && final_url->path.starts_with(path)) {
        analyze_page(run, *page, false);
      } else {
        run.record.checks.push_back({address, "missing", "It redirected to " + truncate_chars(page->url, 120) + "."});
      }
    }
    // These candidates were added since the list was last emptied, for example by links on the
    // documentation pages just read.
    for (const auto& address : take(run.description_candidates, 2)) {
      if (auto page = co_await discovery_get(run, state, address, {"application/json, application/yaml", kBig}))
        analyze_page(run, *page, false);
    }
  }
  discovery_proposals(run);
  co_return run.record;
}

}  // namespace talvick::pipelines::web
