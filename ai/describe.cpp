/*
 * Turns a process, group or app into a short description written by a language model, and keeps
 * the results in the history database. A Subject is matched against a snapshot, the chosen
 * processes are condensed into JSON facts, and these are sent to Ollama together with optional web
 * search results. The answer must follow a fixed schema; it is read back into a Description that
 * also records the job's key, model, sources and time. Descriptions are stored as JSON under a key
 * derived from the subject and are ignored once they pass the age limit. Database errors look like
 * a missing entry to callers, while search and model errors come back as text.
 */
#include "ai/describe.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unicode.h"

namespace talvick::ai {

namespace asio = core::asio;
using core::Json;
using core::OrderedJson;

namespace {

// Rows past the age limit are filtered out here, not deleted; they stay until the same key is
// stored again.
constexpr std::string_view kCachedSql =
    "SELECT result FROM descriptions WHERE key = ?1 AND created_ms >= ?2";
// The values are placed by position, so the table's columns must stay in the order
// store_description binds them: key, time, known flag, JSON.
constexpr std::string_view kStoreSql = "INSERT OR REPLACE INTO descriptions VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUnknownSql =
    "SELECT key FROM descriptions WHERE known = 0 AND created_ms >= ?1";
// Counted in bytes of UTF-8, whereas kSnippetChars below counts characters.
constexpr std::size_t kLongestQuery = 120;
constexpr std::size_t kSnippetChars = 600;
constexpr std::size_t kSourcesKept = 3;
// Takes the place of the usage numbers in the facts, so that the model doesn't read missing
// figures as an idle process.
constexpr std::string_view kNoUsage =
    "not readable without administrator rights (a system process); don't call it idle";

// The earliest creation time still accepted. Both values are unsigned, so a clock reading below
// the age limit would wrap to a huge number if subtracted; it gives 0 instead, which accepts every
// row with a time from 0 upwards.
std::int64_t oldest_accepted(std::uint64_t now_ms) {
  return static_cast<std::int64_t>(now_ms > kDescriptionCacheAgeMs ? now_ms - kDescriptionCacheAgeMs : 0);
}

// Reads back what description_json wrote, so the field names must match there. `publisher` and
// `webQuery` must be present even when they have no value, which is why the writer puts null
// instead of leaving them out.
core::Result<Description> read_description(const core::JsonIn& in) {
  Description d;
  TRY(core::read_record(
      in, "struct Description",
      {core::field("key", d.key), core::field("summary", d.summary), core::field("activity", d.activity),
       core::field("known", d.known), core::field("publisher", d.publisher, core::Absent::Fails),
       core::field("webQuery", d.web_query, core::Absent::Fails),
       core::field("sources", d.sources),
       core::field("model", d.model), core::field("createdMs", d.created_ms)}));
  return d;
}

// The names of the processes, sorted by bytes, each once, at most 8.
Json process_names(const std::vector<monitor::ProcessInfo>& selected) {
  std::vector<std::string> names;
  for (const auto& p : selected) names.push_back(p.name);
  // std::unique removes only equal neighbours, so the sort has to come first. Cutting to 8 comes
  // last, so repeated names don't use up places.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() > 8) names.resize(8);
  Json list = Json::array();
  for (auto& n : names) list.push_back(std::move(n));
  return list;
}

// The process that stands for the whole selection: the first one named like the subject or the
// app, otherwise the one using the most memory. Null for an empty selection. The pointer leads
// into `selected` and is valid only while that vector stays unchanged.
const monitor::ProcessInfo* main_process(const Subject& subject, std::string_view app_name,
                                         const std::vector<monitor::ProcessInfo>& selected) {
  if (selected.empty()) return nullptr;
  for (const auto& p : selected)
    if (p.name == subject.label || p.name == app_name) return &p;
  const monitor::ProcessInfo* best = &selected.front();
  // With >= the later of two equals wins: for 50, 80 and 80 bytes the third process is chosen.
  for (const auto& p : selected)
    if (p.memory_bytes >= best->memory_bytes) best = &p;
  return best;
}

// x rounded half away from zero to `decimals` places.
double rounded(double x, int decimals) {
  // For example, 12.25 with one decimal becomes 122.5, rounds to 123 and gives 12.3.
  const double scale = decimals == 0 ? 1.0 : std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

std::string signature_text(const std::optional<monitor::Signature>& sig) {
  using S = monitor::Signature::Status;
  // No signature at all and the status Unknown read the same to the model. The wording goes into
  // the facts as it stands, so it says what was checked instead of giving a bare status name.
  if (!sig) return "not checked";
  switch (sig->status) {
    case S::Verified: return fmt::format("verified by the OS: signed by {}", sig->text);
    case S::Adhoc: return "ad-hoc signed: no developer identity";
    case S::Unsigned: return "not signed";
    case S::Invalid: return fmt::format("signature invalid: {}", sig->text);
    case S::Unknown: return "not checked";
    case S::Unsupported: return "not checkable here (no dpkg package list)";
  }
  return "not checked";
}

// Decides which characters may enter a web query: the space, a few marks common in program names,
// letters and numbers of any script. Double quotes are not among them, so a label can't close the
// quoted phrase describe_web_query puts it in.
bool keeps_in_query(char32_t c) {
  if (c == U' ' || c == U'.' || c == U'_' || c == U'-' || c == U'(' || c == U')') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The longest beginning of at most `bytes` bytes that ends between two characters.
std::string cut_at_char(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    auto [_, len] = core::decode_utf8(text, end);
    // Stops before a character that would cross the limit: "aé" cut to 2 bytes gives "a", since é
    // needs bytes 2 and 3.
    if (end + len > bytes) break;
    end += len;
  }
  text.resize(end);
  return text;
}

// True for an empty text as well, as there is no character that could make it false.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = core::decode_utf8(text, i);
    if (!is_space(c)) return false;
    i += len;
  }
  return true;
}

// The part of a description the model supplies. The fields correspond to describe_answer_schema,
// and read_model_answer adds the rest from the job.
struct ModelAnswer {
  bool known = false;
  std::string summary;
  std::string activity;
  std::optional<std::string> publisher;
};

core::Result<ModelAnswer> read_answer(const core::JsonIn& in) {
  ModelAnswer a;
  TRY(core::read_record(in, "struct ModelAnswer",
                        {core::field("summary", a.summary), core::field("activity", a.activity),
                         core::field("known", a.known), core::field("publisher", a.publisher)}));
  return a;
}

Json web_search_body(const std::string& query) {
  Json body = Json::object();
  // All returned results go into the prompt, but at most kSourcesKept of them are recorded as
  // sources.
  body["max_results"] = 5;
  body["query"] = query;
  return body;
}

// Strict about types, lenient about absence: missing or null `results` give a search without
// results, while one entry of the wrong type fails the whole answer.
core::Result<WebSearch> read_search(const std::string& query, const Json& body) {
  if (!body.is_object()) return core::fail(core::ErrorKind::Other, "the answer isn't an object");
  WebSearch search{query, {}};
  auto it = body.find("results");
  if (it == body.end() || it->is_null()) return search;
  if (!it->is_array()) return core::fail(core::ErrorKind::Other, "`results` isn't a list");
  for (const Json& r : *it) {
    if (!r.is_object()) return core::fail(core::ErrorKind::Other, "a result isn't an object");
    WebResult out;
    // Pairs each JSON name with the member it fills. A missing or null value leaves that member an
    // empty string.
    for (auto [name, target] : {std::pair{"title", &out.title}, {"url", &out.url}, {"content", &out.content}}) {
      auto m = r.find(name);
      if (m == r.end() || m->is_null()) continue;
      if (!m->is_string()) return core::fail(core::ErrorKind::Other, fmt::format("`{}` isn't a string", name));
      *target = m->get<std::string>();
    }
    search.results.push_back(std::move(out));
  }
  return search;
}

}  // namespace

// The std::type_identity parameter carries no data; it only selects this overload by type.
core::Result<WebSource> read_json(const core::JsonIn& in, std::type_identity<WebSource>) {
  WebSource s;
  TRY(core::read_record(in, "struct WebSource", {core::field("title", s.title), core::field("url", s.url)}));
  return s;
}

// `pids` may be left out. The list is then empty, which find_app_in_snapshot takes as all
// processes of the app.
core::Result<Subject> read_subject(const core::JsonIn& in) {
  Subject s;
  TRY(core::read_record(in, "struct Subject",
                        {core::field("kind", s.kind), core::field("appId", s.app_id),
                         core::field("label", s.label),
                         core::field("pids", s.pids, core::Absent::KeepsDefault)}));
  return s;
}

// The stored form of a description, which read_description must be able to read again. Renaming a
// field makes rows already in the database unreadable.
OrderedJson description_json(const Description& d) {
  OrderedJson o = OrderedJson::object();
  o["key"] = d.key;
  o["summary"] = d.summary;
  o["activity"] = d.activity;
  o["known"] = d.known;
  o["publisher"] = d.publisher ? OrderedJson(*d.publisher) : OrderedJson(nullptr);
  o["webQuery"] = d.web_query ? OrderedJson(*d.web_query) : OrderedJson(nullptr);
  OrderedJson sources = OrderedJson::array();
  for (const auto& s : d.sources) {
    OrderedJson item = OrderedJson::object();
    item["title"] = s.title;
    item["url"] = s.url;
    sources.push_back(std::move(item));
  }
  o["sources"] = std::move(sources);
  o["model"] = d.model;
  o["createdMs"] = d.created_ms;
  return o;
}

// Text that can't be read gives the same result as no text, so a damaged or outdated cache entry
// counts as not cached.
std::optional<Description> parse_description(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto d = core::read_json_text_with(*text, read_description);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// A shorter form than the stored one: key, activity, web query, sources, model and time are left
// out. The description is taken by value so its strings can be moved out.
Json description_to_json(Description d) {
  Json o = Json::object();
  o["recognised"] = d.known;
  o["summary"] = std::move(d.summary);
  o["publisher"] = d.publisher ? Json(std::move(*d.publisher)) : Json(nullptr);
  return o;
}

// The cache key, tried from group to app to executable, with app and label as the last resort. An
// executable key holds no app id, so the same program running under two apps shares one
// description. The path comes from the first selected process, not from main_process, so the order
// of `selected` matters. Stored rows are found only by the exact text, so changing a format here
// abandons the existing ones.
std::string description_key(const Subject& subject, const std::vector<monitor::ProcessInfo>& selected) {
  if (subject.kind == "group") return fmt::format("group:{}/{}", subject.app_id, subject.label);
  if (subject.kind == "app") return fmt::format("app:{}", subject.app_id);
  if (!selected.empty() && selected.front().exe && !selected.front().exe->empty())
    return fmt::format("exe:{}", *selected.front().exe);
  return fmt::format("proc:{}/{}", subject.app_id, subject.label);
}

std::optional<std::string> cached_description(monitor::History& history, std::string_view key,
                                              std::uint64_t now_ms) {
  auto locked = history.db.lock();
  // The lock can fail, or succeed while holding no database; both count as not cached.
  if (!locked || !**locked) return std::nullopt;
  auto query = (**locked)->cached(kCachedSql);
  if (!query || !(*query)->bind_all(key, oldest_accepted(now_ms))) return std::nullopt;
  // A failed step and a finished query without a row are treated alike. The lock is declared first
  // and so released last, after the query and its text are done with.
  auto row = (*query)->step();
  if (!row || !*row) return std::nullopt;
  auto text = (*query)->text(0);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void store_description(monitor::History& history, const Description& d, std::uint64_t now_ms) {
  // The JSON is built before locking, so the database is held only for the write itself.
  const std::string json = core::to_json_text(description_json(d));
  auto locked = history.db.lock();
  // Storing is best effort: without a database, or when the write fails, the description is merely
  // not cached. The row's age counts from the `now_ms` argument, not from the description's own
  // creation time.
  if (!locked || !**locked) return;
  (void)(**locked)->execute(kStoreSql, d.key, static_cast<std::int64_t>(now_ms),
                            static_cast<std::int64_t>(d.known ? 1 : 0), json);
}

std::vector<std::string> unknown_description_keys(monitor::History& history, std::uint64_t now_ms) {
  auto locked = history.db.lock();
  if (!locked || !**locked) return {};
  auto query = (**locked)->cached(kUnknownSql);
  if (!query || !(*query)->bind_all(oldest_accepted(now_ms))) return {};
  std::vector<std::string> keys;
  for (;;) {
    auto row = (*query)->step();
    // An error midway discards the keys already collected, so the caller gets a complete list or
    // an empty one.
    if (!row) return {};
    if (!*row) break;
    auto key = (*query)->text(0);
    if (!key) return {};
    keys.push_back(std::move(*key));
  }
  return keys;
}

// Finds the app by id and copies the processes the subject means. The result also points at the
// app inside `snapshot`, so the snapshot must outlive it. Nothing is returned when the app is gone
// or none of the wanted processes is left in it.
std::optional<SubjectProcesses> find_app_in_snapshot(const monitor::Snapshot& snapshot,
                                                     const Subject& subject) {
  for (const auto& app : snapshot.apps) {
    if (app.id != subject.app_id) continue;
    SubjectProcesses out{&app, {}};
    // For a whole app the pids are ignored, so processes started since the subject was made are
    // included too.
    const bool all = subject.kind == "app" || subject.pids.empty();
    for (const auto& p : app.processes)
      if (all || std::find(subject.pids.begin(), subject.pids.end(), p.pid) != subject.pids.end())
        out.processes.push_back(p);
    if (out.processes.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool home_prefix_match(std::string_view path, std::string_view home, std::string_view sub_folder) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  // The slash after the home folder makes this a match on whole folders: /home/al matches
  // /home/al/bin but not /home/alice.
  return path.starts_with(fmt::format("{}/{}", home, sub_folder));
}

Json describe_facts(const std::vector<monitor::AppUsage>& apps, const Subject& subject,
                    std::string_view app_name, const std::vector<monitor::ProcessInfo>& selected,
                    const std::optional<std::string>& home) {
  // Executable, parent and signature come from this one process, while usage, names and the
  // critical flag cover the whole selection. It is null when nothing is selected, and those facts
  // then say null or "not checked".
  const monitor::ProcessInfo* main = main_process(subject, app_name, selected);
  Json parent = nullptr;
  if (main && main->parent_pid) {
    // The parent may belong to another app, so all apps are searched, not just the subject's. If
    // no listed process has that pid, the parent stays null.
    for (const auto& app : apps) {
      auto it = std::find_if(app.processes.begin(), app.processes.end(),
                             [&](const monitor::ProcessInfo& p) { return p.pid == *main->parent_pid; });
      if (it != app.processes.end()) {
        parent = it->name;
        break;
      }
    }
  }
  double memory = 0, cpu = 0, disk = 0, net = 0;
  bool critical = false;
  for (const auto& p : selected) {
    memory += static_cast<double>(p.memory_bytes);
    cpu += static_cast<double>(p.cpu_percent);
    disk += static_cast<double>(p.disk_read_bps) + static_cast<double>(p.disk_write_bps);
    net += static_cast<double>(p.net_rx_bps) + static_cast<double>(p.net_tx_bps);
    critical = critical || p.critical;
  }
  Json usage;
  // A memory total of zero is taken to mean the figures couldn't be read, and the explanation
  // replaces all four numbers.
  if (memory > 0) {
    usage = Json::object();
    usage["cpu_pct_of_machine"] = rounded(cpu, 1);
    usage["disk_kb_s"] = rounded(disk / 1024.0, 0);
    // Bytes become mebibytes: 157286400 / 1048576 gives 150.
    usage["memory_mb"] = rounded(memory / 1048576.0, 0);
    usage["network_kb_s"] = rounded(net / 1024.0, 0);
  } else {
    usage = std::string(kNoUsage);
  }
  Json executable = nullptr;
  if (main && main->exe) {
    const std::string& path = *main->exe;
    // The home folder only as a whole folder: HOME=/home/al leaves /home/alice/... as it is.
    const std::string_view home_folder =
        home ? std::string_view(*home).substr(0, home->find_last_not_of('/') + 1) : std::string_view();
    // Only the length of the home folder without its trailing slashes is cut, so the path keeps
    // its own slash: with /home/al, the path /home/al/bin/x becomes ~/bin/x. The home folder's
    // name thus stays out of the facts.
    if (home && !home->empty() && home_prefix_match(path, home_folder, ""))
      executable = "~" + path.substr(home_folder.size());
    else
      executable = path;
  }
  Json facts = Json::object();
  facts["os"] = "linux";
  facts["kind"] = subject.kind;
  facts["name"] = subject.label;
  facts["app"] = std::string(app_name);
  facts["process_count"] = static_cast<std::uint64_t>(selected.size());
  facts["process_names"] = process_names(selected);
  facts["executable"] = std::move(executable);
  facts["parent_process"] = std::move(parent);
  facts["code_signature"] = signature_text(main ? main->signature : std::nullopt);
  // One critical process is enough to mark the whole selection.
  facts["system_critical"] = critical;
  facts["usage_now"] = std::move(usage);
  return facts;
}

// ---------------------------------------------------------------------------------------------
// Web search

std::string query_words(std::string_view text) {
  std::string out;
  // A space is held back until another kept character follows. That collapses runs and drops
  // spaces at both ends: "  a   b " becomes "a b".
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = core::decode_utf8(text, i);
    const std::string_view piece = text.substr(i, len);
    i += len;
    // A dropped character leaves no gap, so "a/b" becomes "ab".
    if (!keeps_in_query(c)) continue;
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(piece);
  }
  return out;
}

std::string describe_web_query(const Subject& subject, std::string_view app_name) {
  const std::string label = query_words(subject.label);
  const std::string app = query_words(app_name);
  // The app's name is added only when it tells the search something new. For the label "foo
  // helper" and the app "foo" the query is just "foo helper" in quotes plus the fixed words. The
  // comparison is case-sensitive and uses the cleaned texts.
  const bool without_app = subject.kind == "app" || app.empty() || label.find(app) != std::string::npos;
  std::string query = without_app ? fmt::format("\"{}\" Linux process", label)
                                  : fmt::format("\"{}\" {} Linux process", label, app);
  // The cut is made at the end, so an overlong label costs the fixed words first.
  return cut_at_char(std::move(query), kLongestQuery);
}

// Runs one search and reports each failure as text for display. The parameters are taken by value
// so that they live in the coroutine's own frame while it waits for the answer.
asio::awaitable<std::expected<WebSearch, std::string>> ollama_web_search(
    std::string query, std::shared_ptr<core::HttpClient> client, std::optional<std::string> key) {
  if (!key) co_return std::unexpected(std::string(kNoWebSearchKey));
  if (!client) co_return std::unexpected(std::string("web search failed: the HTTP client isn't ready"));
  core::HttpRequest request;
  request.method = "POST";
  request.url = core::endpoints()->ollama_web_search + "/api/web_search";
  request.total_limit = std::chrono::seconds(20);
  request.headers.emplace_back("Authorization", "Bearer " + *key);
  request.headers.emplace_back("Content-Type", "application/json");
  // `query` is passed without being moved, because read_search needs it again after the request.
  request.body = core::to_json_text(web_search_body(query));
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::unexpected(fmt::format("web search failed: {}", answer.error().message));
  // Tested before the general check so that a rejected key gets a message of its own.
  if (answer->status == 401) co_return std::unexpected(std::string("web search: the Ollama API key was rejected"));
  auto checked = check_ollama_response(std::move(*answer));
  if (!checked) co_return std::unexpected(fmt_local_ai_error(checked.error()));
  auto body = core::parse_json(checked->body);
  if (!body) co_return std::unexpected(fmt::format("unexpected response: {}", body.error().message));
  auto search = read_search(query, *body);
  if (!search) co_return std::unexpected(fmt::format("unexpected response: {}", search.error().message));
  co_return std::move(*search);
}

// ---------------------------------------------------------------------------------------------
// Identification

Json describe_answer_schema() {
  // The names and types must agree with read_answer, which reads what the model produces under
  // this schema. All four fields are required; a model that doesn't know the publisher can say
  // null.
  Json properties = Json::object();
  properties["summary"] = Json{{"type", "string"}};
  properties["activity"] = Json{{"type", "string"}};
  properties["known"] = Json{{"type", "boolean"}};
  properties["publisher"] = Json{{"type", Json::array({"string", "null"})}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array({"summary", "activity", "known", "publisher"});
  schema["properties"] = std::move(properties);
  return schema;
}

std::string describe_user_message(const Json& facts, const std::optional<WebSearch>& search) {
  std::string text = "Facts (JSON):\n" + core::to_json_text(facts);
  // Without a search the message ends after the facts. A search that found nothing still adds its
  // heading and the closing instruction.
  if (!search) return text;
  text += fmt::format("\n\nWeb search results for {}:\n", search->query);
  // Each snippet is cut to kSnippetChars characters before trimming, which also removes white
  // space left at the cut.
  for (const auto& r : search->results)
    text += fmt::format("- {} ({}): {}\n", r.title, r.url,
                        core::trim_white_space(core::truncate_chars(r.content, kSnippetChars)));
  text += "Use the results only if they are clearly about this program.";
  return text;
}

// Combines the model's words with what the job already knows. The model supplies summary,
// activity, known flag and publisher; key, query, sources and model name come from the job, so the
// answer can't alter them.
std::expected<Description, std::string> read_model_answer(const DescribeJob& job, std::string_view answer,
                                                          std::uint64_t now_ms) {
  auto read = core::read_json_text_with(answer, read_answer);
  if (!read) return std::unexpected(fmt::format("the model's answer wasn't usable: {}", read.error().message));
  Description d;
  d.key = job.key;
  d.summary = std::move(read->summary);
  d.activity = std::move(read->activity);
  d.known = read->known;
  // A publisher of only white space counts as none, the same as null.
  if (read->publisher && !blank(*read->publisher)) d.publisher = std::move(read->publisher);
  if (job.search) {
    // The query is recorded even if it brought no results, so a description shows that a search
    // was made.
    d.web_query = job.search->query;
    for (std::size_t i = 0; i < job.search->results.size() && i < kSourcesKept; ++i)
      d.sources.push_back({job.search->results[i].title, job.search->results[i].url});
  }
  d.model = job.model;
  d.created_ms = now_ms;
  return d;
}

// `job` is held by reference and the request points into it, so the caller must keep it alive
// until the coroutine has finished.
asio::awaitable<std::expected<Description, std::string>> describe_prompt(const DescribeJob& job) {
  const std::vector<ChatMessage> messages{{"system", std::string(kDescribeSystemMessage)},
                                          {"user", describe_user_message(job.facts, job.search)}};
  ChatRequest request;
  request.endpoint = &job.endpoint;
  request.model = job.model;
  // The request stores only the address of `messages`. The vector lives in the coroutine frame and
  // so remains valid across the wait below.
  request.messages = &messages;
  request.format = job.schema;
  // A low temperature makes the wording vary less between runs on the same facts.
  request.temperature = 0.2;
  auto answer = co_await ollama_chat(std::move(request));
  if (!answer) co_return std::unexpected(fmt_local_ai_error(answer.error()));
  // The time is read after the answer arrives, so waiting for the model doesn't count towards the
  // description's age. A negative clock value is raised to 0 before the cast, which would
  // otherwise turn it into a huge number.
  const core::Millis now = core::now_ms();
  co_return read_model_answer(job, *answer, static_cast<std::uint64_t>(std::max<core::Millis>(0, now)));
}

}  // namespace talvick::ai
