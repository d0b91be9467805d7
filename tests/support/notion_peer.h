// A Notion API (version 2025-09-03) peer for tests: databases with their data sources, typed
// properties with status groups, pages with property values, the data source query with
// timestamp and status filters, sorts and cursors, page updates and block appends, comments
// behind a capability switch, an edit clock that stamps every change, a request log, a queue of
// faults to answer next and a check of the token and version headers the accounts service sends.
// Serve it from a LoopbackTlsServer: `server(ca, [&](auto& x) { return peer.handle(x); })`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_time.h"
#include "core/url.h"
#include "tests/support/loopback_http.h"

namespace talvick::test {

// Answers requests from state held in memory: `handle` splits the target, logs the request, checks
// the headers, gives out a queued fault if there is one, and otherwise routes by method and path
// segments. The public methods that touch this state lock one mutex, so a test can arrange or
// inspect it while a server thread answers. The private helpers take no lock and count on the
// caller holding it; since the mutex isn't recursive, they must not call the locking methods. Time
// stands still until the test moves the clock, which makes edit stamps predictable.
class NotionPeer {
 public:
  using json = nlohmann::json;

  struct Page {
    std::string id;
    std::string data_source;
    json properties = json::object();  // name → Notion property value object
    // Milliseconds since the epoch. Zero in either time means "not given" and is filled in by
    // `add_page`.
    std::int64_t created = 0;
    std::int64_t edited = 0;
    bool in_trash = false;
    // Gathers the children given at creation and those appended later. Page answers leave them
    // out, so a test reads them from the copy that `page` returns.
    json blocks = json::array();
  };

  explicit NotionPeer(std::string token = "ntn_secret_1", std::int64_t clock_ms = 1'800'000'000'000)
      : token_(std::move(token)), clock_(clock_ms) {}

  // The edit clock: every later change is stamped with it.
  void set_clock(std::int64_t ms) {
    std::lock_guard guard(mutex_);
    clock_ = ms;
  }
  [[nodiscard]] std::int64_t clock() {
    std::lock_guard guard(mutex_);
    return clock_;
  }
  // Ties one database to one data source. The map keys are normalised, while the ids inside the
  // stored objects keep the form given here. `properties` maps each property name to its schema,
  // which page answers, updates and page creation look up later.
  void add_database(const std::string& database, const std::string& data_source, json properties,
                    const std::string& title = "Launch tasks") {
    std::lock_guard guard(mutex_);
    databases_[normal(database)] = data_source;
    sources_[normal(data_source)] = {{"object", "data_source"},
                             {"id", data_source},
                             {"title", json::array({{{"plain_text", title}}})},
                             {"parent", {{"type", "database_id"}, {"database_id", database}}},
                             {"properties", std::move(properties)}};
  }
  void add_page(Page page) {
    std::lock_guard guard(mutex_);
    // The creation time has to be settled first, because the edit time falls back to it: a page
    // given created = 5 and no edit time gets edited = 5, not the clock.
    if (page.created == 0) page.created = clock_;
    if (page.edited == 0) page.edited = page.created;
    pages_.push_back(std::move(page));
  }
  // Somebody changes a page in Notion: a property's value, stamped with the edit clock.
  void set_property(const std::string& page_id, const std::string& name, json value) {
    std::lock_guard guard(mutex_);
    if (Page* p = find_page(page_id)) {
      // Stored as given, with no look at the schema, so `value` has to be a whole value object
      // such as `status_value` builds. An unknown page id changes nothing.
      p->properties[name] = std::move(value);
      p->edited = clock_;
    }
  }
  void trash(const std::string& page_id) {
    std::lock_guard guard(mutex_);
    if (Page* p = find_page(page_id)) {
      // The page stays in the store: it can still be fetched by id, now flagged as trashed, but
      // queries skip it.
      p->in_trash = true;
      p->edited = clock_;
    }
  }
  [[nodiscard]] std::optional<Page> page(const std::string& id) {
    std::lock_guard guard(mutex_);
    Page* p = find_page(id);
    // Hands out a copy, since a pointer into the list could go stale once the lock is released.
    return p ? std::optional<Page>(*p) : std::nullopt;
  }
  // The option name a page holds in a status or select property ("" for none).
  [[nodiscard]] std::string option_of(const std::string& page_id, const std::string& name) {
    std::lock_guard guard(mutex_);
    Page* p = find_page(page_id);
    if (!p || !p->properties.contains(name)) return {};
    const json& v = p->properties[name];
    // A value sits under a key named by its own type: {"type": "status", "status": {"name":
    // "Done"}} gives "Done". A null or a list under that key gives "".
    const std::string type = v.value("type", "");
    if (!v.contains(type) || !v[type].is_object()) return {};
    return v[type].value("name", "");
  }
  void set_me(json me) {
    std::lock_guard guard(mutex_);
    me_ = std::move(me);
  }
  // Off: comment requests get Notion's 403 for a missing capability.
  void set_comment_capability(bool on) {
    std::lock_guard guard(mutex_);
    comments_on_ = on;
  }
  [[nodiscard]] std::vector<json> comments() {
    std::lock_guard guard(mutex_);
    return comments_;
  }
  // Replies go out in the order queued, one per request, and only to requests that pass the token
  // and version checks. A request with a wrong token gets its 401 and leaves the queue as it was.
  void fail_next(HttpReply reply) {
    std::lock_guard guard(mutex_);
    faults_.push_back(std::move(reply));
  }
  // "METHOD /path" of every request, in order.
  [[nodiscard]] std::vector<std::string> log() {
    std::lock_guard guard(mutex_);
    return log_;
  }
  // The bodies of the requests that had one, in order.
  [[nodiscard]] std::vector<json> bodies() {
    std::lock_guard guard(mutex_);
    return bodies_;
  }
  void clear_log() {
    std::lock_guard guard(mutex_);
    log_.clear();
    bodies_.clear();
  }
  // Compares against the start of the log entries, which include the query string, so "GET
  // /v1/users" also counts "GET /v1/users/me".
  [[nodiscard]] std::size_t count(const std::string& prefix) {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  // Builds the schema of one property, to be put under its name in the `properties` of
  // `add_database`. Each option needs both an "id" and a "name", because `patch_page` reads both.
  static json status_schema(const std::string& id, json options, json groups) {
    return {{"id", id}, {"type", "status"}, {"status", {{"options", std::move(options)}, {"groups", std::move(groups)}}}};
  }
  static json title_value(const std::string& text) {
    return {{"id", "title"}, {"type", "title"}, {"title", json::array({{{"type", "text"}, {"plain_text", text}, {"text", {{"content", text}}}}})}};
  }
  static json status_value(const std::string& property_id, const std::string& option_id, const std::string& name) {
    return {{"id", property_id}, {"type", "status"}, {"status", {{"id", option_id}, {"name", name}}}};
  }

  HttpReply handle(const HttpExchange& x) {
    std::lock_guard guard(mutex_);
    const std::string path = x.target.substr(0, x.target.find('?'));
    std::map<std::string, std::string> query;
    if (auto q = x.target.find('?'); q != std::string::npos) {
      std::string rest = x.target.substr(q + 1);
      // Pairs are split before they are decoded, so an encoded `&` or `=` inside a value doesn't
      // cut it. For "a=1&b=2" the first pair ends at 3 and the next starts at 4; that one ends at
      // 7, and 8 is past the size, which stops the loop.
      for (std::size_t at = 0; at <= rest.size();) {
        std::size_t end = rest.find('&', at);
        if (end == std::string::npos) end = rest.size();
        std::string pair = rest.substr(at, end - at);
        if (auto eq = pair.find('='); eq != std::string::npos)
          query[core::percent_decode(pair.substr(0, eq))] = core::percent_decode(pair.substr(eq + 1));
        at = end + 1;
      }
    }
    // Logged ahead of the checks, so refused requests and those answered with a fault show up too.
    log_.push_back(x.method + " " + x.target);
    // Parsing is told not to throw: a malformed body becomes a discarded value, which is still
    // recorded and which the `is_object()` tests further on turn down.
    json body = x.body.empty() ? json() : json::parse(x.body, nullptr, false);
    if (!x.body.empty()) bodies_.push_back(body);
    if (x.header("authorization") != "Bearer " + token_)
      return error(401, "unauthorized", "API token is invalid.");
    if (x.header("notion-version") != "2025-09-03")
      return error(400, "missing_version", "Notion-Version header failed validation.");
    if (!faults_.empty()) {
      HttpReply r = faults_.front();
      faults_.erase(faults_.begin());
      return r;
    }
    std::vector<std::string> seg;
    // Starts at 1 to skip the leading slash. "/v1/pages/" gives "v1", "pages" and an empty last
    // segment, because the loop also runs when `at` equals the size.
    for (std::size_t at = 1; at <= path.size();) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      seg.push_back(core::percent_decode(path.substr(at, end - at)));
      at = end + 1;
    }
    if (seg.empty() || seg[0] != "v1") return error(404, "invalid_request_url", "Invalid request URL.");
    seg.erase(seg.begin());
    // Looks at decoded segments, so "%2e%2e" is refused like "..", and a trailing slash gets a 400
    // as well.
    for (const auto& s : seg)
      if (s == "." || s == ".." || s.empty()) return error(400, "invalid_request_url", "Invalid request URL.");
    const std::string& m = x.method;
    // Has to come before the lookup by id, which would compare "me" with the user's real id and
    // answer 404.
    if (m == "GET" && seg == std::vector<std::string>{"users", "me"}) return ok(me_);
    if (m == "GET" && seg.size() == 2 && seg[0] == "users") {
      if (seg[1] == me_.value("id", "")) return ok(me_);
      return error(404, "object_not_found", "Could not find user.");
    }
    if (m == "GET" && seg.size() == 2 && seg[0] == "databases") {
      auto it = databases_.find(normal(seg[1]));
      if (it == databases_.end()) return not_found(seg[1]);
      return ok({{"object", "database"}, {"id", seg[1]}, {"data_sources", json::array({{{"id", it->second}, {"name", "Tasks"}}})}});
    }
    if (m == "GET" && seg.size() == 2 && seg[0] == "data_sources") {
      auto it = sources_.find(normal(seg[1]));
      if (it == sources_.end()) return not_found(seg[1]);
      return ok(it->second);
    }
    if (m == "POST" && seg.size() == 3 && seg[0] == "data_sources" && seg[2] == "query") {
      auto it = sources_.find(normal(seg[1]));
      if (it == sources_.end()) return not_found(seg[1]);
      return query_pages(it->first, body);
    }
    // An unknown id is answered before the method is looked at. For a known page, a method other
    // than GET or PATCH runs on to the 404 at the end.
    if (seg.size() == 2 && seg[0] == "pages") {
      Page* p = find_page(seg[1]);
      if (!p) return not_found(seg[1]);
      if (m == "GET") return ok(page_json(*p));
      if (m == "PATCH") return patch_page(*p, body);
    }
    if (m == "POST" && seg == std::vector<std::string>{"pages"}) return create_page(body);
    if (m == "PATCH" && seg.size() == 3 && seg[0] == "blocks" && seg[2] == "children") {
      // The id is looked up among the pages, so children can be appended to a page but not to a
      // block inside one.
      Page* p = find_page(seg[1]);
      if (!p) return not_found(seg[1]);
      if (!body.is_object() || !body.contains("children") || !body["children"].is_array() ||
          body["children"].size() > 100)
        return error(400, "validation_error", "body.children should be an array of at most 100 blocks.");
      for (const auto& b : body["children"]) p->blocks.push_back(b);
      p->edited = clock_;
      return ok({{"object", "list"}, {"results", body["children"]}});
    }
    if (seg == std::vector<std::string>{"comments"}) {
      // The switch covers listing as well as posting.
      if (!comments_on_)
        return error(403, "restricted_resource", "Insufficient permissions for this endpoint.");
      if (m == "POST") {
        // Comments are never removed, so numbering by the count gives c1, c2 and so on without
        // repeats.
        json c = {{"object", "comment"}, {"id", "c" + std::to_string(comments_.size() + 1)},
                  {"parent", body.value("parent", json::object())}, {"rich_text", body.value("rich_text", json::array())},
                  {"created_time", core::format_utc_ms(clock_)}, {"created_by", {{"id", me_.value("id", "")}}}};
        comments_.push_back(c);
        return ok(c);
      }
      // Lists in posting order and in a single answer, so there is never a cursor to follow.
      json list = json::array();
      for (const auto& c : comments_)
        if (c["parent"].value("page_id", "") == query["block_id"]) list.push_back(c);
      return ok({{"object", "list"}, {"results", list}, {"has_more", false}, {"next_cursor", nullptr}});
    }
    return error(404, "invalid_request_url", "Invalid request URL.");
  }

 private:
  static HttpReply ok(const json& value) { return {200, value.dump()}; }
  static HttpReply error(unsigned status, const std::string& code, const std::string& message) {
    return {status, json{{"object", "error"}, {"status", status}, {"code", code}, {"message", message}}.dump()};
  }
  static HttpReply not_found(const std::string& id) {
    return error(404, "object_not_found",
                 "Could not find object with ID: " + id + ". Make sure the relevant pages and databases are shared with your integration.");
  }
  // Ids are compared without their dashes, as Notion does.
  static std::string normal(std::string id) {
    std::erase(id, '-');
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 may be. "AB-12" ends up as "ab12".
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
  }
  // Rich text as Notion answers it: each element also carries its "plain_text".
  static json answered_rich_text(json parts) {
    // Anything but an array goes back untouched, and so do elements without a "text" object.
    if (!parts.is_array()) return parts;
    for (auto& e : parts)
      if (e.is_object() && e.contains("text") && e["text"].is_object())
        e["plain_text"] = e["text"].value("content", "");
    return parts;
  }
  // The pointer leads into `pages_`, so it holds only under the lock and until the next page is
  // added. If two pages share an id, the one added first is found.
  Page* find_page(const std::string& id) {
    for (auto& p : pages_)
      if (normal(p.id) == normal(id)) return &p;
    return nullptr;
  }
  // A page answers with every property of its data source, unset ones empty, as Notion's do.
  json page_json(const Page& p) const {
    // Works on a copy, so the empty values filled in for the answer never reach the stored page,
    // and filters go on seeing only what was really set.
    json props = p.properties;
    if (auto src = sources_.find(normal(p.data_source)); src != sources_.end())
      for (const auto& [name, schema] : src->second["properties"].items())
        if (!props.contains(name)) {
          const std::string type = schema.value("type", "");
          // These types hold lists, so unset they answer with []; the others answer with null, as
          // in {"type": "status", "status": null}.
          const bool list = type == "title" || type == "rich_text" || type == "people" || type == "multi_select";
          props[name] = {{"id", schema.value("id", name)}, {"type", type}, {type, list ? json::array() : json()}};
        }
    return {{"object", "page"},
            {"id", p.id},
            {"created_time", core::format_utc_ms(p.created)},
            {"last_edited_time", core::format_utc_ms(p.edited)},
            {"in_trash", p.in_trash},
            {"archived", p.in_trash},
            {"parent", {{"type", "data_source_id"}, {"data_source_id", p.data_source}}},
            {"url", "https://www.notion.so/" + normal(p.id)},
            {"properties", props}};
  }
  // One condition of a query filter: a timestamp bound, or a status/select comparison.
  bool matches(const Page& p, const json& f) const {
    if (!f.is_object()) return true;
    // Conditions nest through recursion, and an empty "and" list lets the page through.
    if (f.contains("and")) {
      for (const auto& c : f["and"])
        if (!matches(p, c)) return false;
      return true;
    }
    if (f.contains("timestamp")) {
      const std::string t = f["timestamp"].get<std::string>();
      const std::int64_t at = t == "created_time" ? p.created : p.edited;
      // The bound sits under a key named by the timestamp itself: {"timestamp": "created_time",
      // "created_time": {"on_or_after": ...}}. It is inclusive, so a page stamped at exactly that
      // moment is found. A text that can't be parsed counts as 0, the epoch.
      const json& cond = f[t];
      if (cond.contains("on_or_after"))
        return at >= core::parse_timestamp_ms(cond["on_or_after"].get<std::string>()).value_or(0);
      return true;
    }
    if (f.contains("property")) {
      const std::string wanted = f["property"].get<std::string>();
      for (const auto& [name, v] : p.properties.items()) {
        // A filter may give the property's name or its id.
        if (name != wanted && v.value("id", "") != wanted) continue;
        for (const char* type : {"status", "select"}) {
          if (!f.contains(type)) continue;
          // A null value is held as an empty name, so "does_not_equal" Done lets the page through
          // while "equals" Done doesn't.
          const std::string held = v.contains(type) && v[type].is_object() ? v[type].value("name", "") : "";
          if (f[type].contains("does_not_equal")) return held != f[type]["does_not_equal"].get<std::string>();
          if (f[type].contains("equals")) return held == f[type]["equals"].get<std::string>();
        }
      }
      return true;
    }
    return true;
  }
  // `source` has to be normalised already; `handle` passes the map's own key, which is.
  HttpReply query_pages(const std::string& source, const json& body) {
    std::vector<const Page*> found;
    const json filter = body.is_object() ? body.value("filter", json()) : json();
    for (const auto& p : pages_)
      if (normal(p.data_source) == source && !p.in_trash && matches(p, filter)) found.push_back(&p);
    if (body.is_object() && body.contains("sorts") && !body["sorts"].empty()) {
      // Only the first sort counts. A timestamp other than "created_time" means the edit time, and
      // a direction other than "ascending" means newest first.
      const json s = body["sorts"][0];
      const bool created = s.value("timestamp", "") == "created_time";
      const bool up = s.value("direction", "") == "ascending";
      // Pages changed at one clock reading tie, and the stable sort keeps them in the order added,
      // so successive cursor requests see the same sequence.
      std::stable_sort(found.begin(), found.end(), [&](const Page* a, const Page* b) {
        const auto ka = created ? a->created : a->edited, kb = created ? b->created : b->edited;
        return up ? ka < kb : ka > kb;
      });
    }
    std::size_t size = body.is_object() ? body.value("page_size", 100) : 100;
    // A size of 0 becomes 1, so each request makes progress, and 500 becomes 100.
    size = std::clamp<std::size_t>(size, 1, 100);
    std::size_t start = 0;
    // The cursor is "cur-" and an offset into the list, which is built anew for each request. Five
    // pages at size 2 give cur-2, then cur-4, then one last page and a null cursor.
    if (body.is_object() && body.contains("start_cursor")) start = std::stoul(body["start_cursor"].get<std::string>().substr(4));
    json results = json::array();
    for (std::size_t i = start; i < found.size() && i < start + size; ++i) results.push_back(page_json(*found[i]));
    const bool more = start + size < found.size();
    return ok({{"object", "list"}, {"results", results}, {"has_more", more},
               {"next_cursor", more ? json("cur-" + std::to_string(start + size)) : json()}});
  }
  HttpReply patch_page(Page& p, const json& body) {
    if (!body.is_object() || !body.contains("properties") || !body["properties"].is_object())
      return error(400, "validation_error", "body.properties should be an object.");
    const json& schema = sources_[normal(p.data_source)]["properties"];
    for (const auto& [name, value] : body["properties"].items()) {
      if (!schema.contains(name)) return error(400, "validation_error", name + " is not a property that exists.");
      const json& s = schema[name];
      const std::string type = s.value("type", "");
      // The value needs the key named by the schema's type; a "type" entry beside it is not
      // required.
      if (!value.contains(type)) return error(400, "validation_error", name + " is expected to be " + type + ".");
      json v = value[type];
      if (type == "title" || type == "rich_text") v = answered_rich_text(v);
      if (type == "status" || type == "select") {
        const json& options = s[type]["options"];
        // Either the id or the name is enough to pick an option. A null value matches none and
        // gets the 400.
        auto it = std::find_if(options.begin(), options.end(), [&](const json& o) {
          return (v.contains("id") && o["id"] == v["id"]) || (v.contains("name") && o["name"] == v["name"]);
        });
        if (it == options.end()) return error(400, "validation_error", "Invalid status option.");
        // Stores the schema's own pair, so a request that sent only {"name": "Done"} still leaves
        // a value with its id.
        v = {{"id", (*it)["id"]}, {"name", (*it)["name"]}};
      }
      p.properties[name] = {{"id", s.value("id", name)}, {"type", type}, {type, v}};
    }
    // Moves the edit time even when the new values equal the old ones.
    p.edited = clock_;
    return ok(page_json(p));
  }
  HttpReply create_page(const json& body) {
    if (!body.is_object() || !body.contains("parent")) return error(400, "validation_error", "body.parent should be defined.");
    Page p;
    p.data_source = body["parent"].value("data_source_id", "");
    if (!sources_.contains(normal(p.data_source))) return not_found(p.data_source);
    // Pads the page count plus one to twelve digits: the first page in an empty store ends in
    // 000000000001, and after two seeded pages the next ends in 000000000003. Trashed pages stay
    // in the list, so the number keeps growing.
    p.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(pages_.size() + 1).size(), '0') +
           std::to_string(pages_.size() + 1);
    p.created = p.edited = clock_;
    if (body.contains("properties"))
      for (const auto& [name, value] : body["properties"].items()) {
        json v = value;
        // A property the schema doesn't know is accepted here, with its name standing in as its
        // id.
        v["id"] = sources_[normal(p.data_source)]["properties"].value(name, json::object()).value("id", name);
        // Read from `value` rather than `v`: object keys are kept sorted, and the "id" just added
        // to `v` would come before "status" or "title" and be taken for the type.
        const std::string type = value.begin().key();
        v["type"] = type;
        if (type == "title" || type == "rich_text") v[type] = answered_rich_text(v[type]);
        p.properties[name] = v;
      }
    if (body.contains("children")) p.blocks = body["children"];
    pages_.push_back(p);
    return ok(page_json(p));
  }

  std::mutex mutex_;
  std::string token_;
  // Milliseconds. Nothing here advances it, so all changes between two `set_clock` calls share one
  // stamp.
  std::int64_t clock_;
  std::map<std::string, std::string> databases_;  // normalised database id → data source id
  std::map<std::string, json> sources_;            // data source id (as given, normalised) → object
  std::vector<Page> pages_;
  // Its "id" answers lookups under users/ and is also named as the creator of posted comments.
  json me_ = {{"object", "user"}, {"id", "u-me"}, {"type", "person"}, {"name", "Ann"}};
  bool comments_on_ = true;
  std::vector<json> comments_;
  std::vector<HttpReply> faults_;
  std::vector<std::string> log_;
  std::vector<json> bodies_;
};

}  // namespace talvick::test
