// App descriptions: what the local model says a running app, group of processes or process is.
//
// The records that travel between the window, the model and the history database (`Subject`,
// `Description`, `WebSource`), the key of a subject, the descriptions cache in history.sqlite3,
// the facts the model is shown, the question and the reading of its answer, and the optional web
// search on Ollama's hosted service with the user's own key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ai/ollama_client.h"
#include "core/asio.h"
#include "core/json.h"
#include "core/result.h"
#include "monitor/history.h"
#include "monitor/snapshot.h"

namespace talvick::ai {

inline constexpr std::uint64_t kDescriptionCacheAgeMs = 2'592'000'000;  // 30 days
inline constexpr std::string_view kDescribeQueueLabel = "App description";
inline constexpr std::string_view kWebSearchKeyEntry = "ollama-web-search";
inline constexpr std::string_view kNoWebSearchKey = "add an Ollama API key in the Ask panel's Settings";

struct Subject {
  std::string kind;  // "app", "group" or "process"
  std::string app_id;
  std::string label;
  std::vector<std::uint32_t> pids;  // empty: every process of the app
};
[[nodiscard]] core::Result<Subject> read_subject(const core::JsonIn& in);

struct WebSource {
  std::string title;
  std::string url;
  friend bool operator==(const WebSource&, const WebSource&) = default;
};
[[nodiscard]] core::Result<WebSource> read_json(const core::JsonIn& in, std::type_identity<WebSource>);

struct Description {
  std::string key;
  std::string summary;
  std::string activity;
  bool known = false;
  std::optional<std::string> publisher;
  std::optional<std::string> web_query;
  std::vector<WebSource> sources;
  std::string model;
  std::uint64_t created_ms = 0;
  friend bool operator==(const Description&, const Description&) = default;
};

// The record in its field order.
[[nodiscard]] core::OrderedJson description_json(const Description& d);
// A stored text read back; none when there is none or it isn't a description.
[[nodiscard]] std::optional<Description> parse_description(const std::optional<std::string>& text);
// The short form the cloud question shows: "recognised", "summary", "publisher".
[[nodiscard]] core::Json description_to_json(Description d);

// "group:{appId}/{label}", "app:{appId}", else "exe:{path}" of the first selected process with a
// program path, else "proc:{appId}/{label}".
[[nodiscard]] std::string description_key(const Subject& subject,
                                          const std::vector<monitor::ProcessInfo>& selected);

// The cache. None of these fail their caller: a poisoned lock, a closed database, an SQL error or
// an unreadable row all read as no entry, and a failed write keeps nothing.
[[nodiscard]] std::optional<std::string> cached_description(monitor::History& history,
                                                            std::string_view key,
                                                            std::uint64_t now_ms);
void store_description(monitor::History& history, const Description& d, std::uint64_t now_ms);
// Keys of the descriptions of the last 30 days whose program the model didn't recognise.
[[nodiscard]] std::vector<std::string> unknown_description_keys(monitor::History& history,
                                                                std::uint64_t now_ms);

// The subject's app and its processes in the snapshot; none: it isn't running any more.
struct SubjectProcesses {
  const monitor::AppUsage* app = nullptr;
  std::vector<monitor::ProcessInfo> processes;
};
[[nodiscard]] std::optional<SubjectProcesses> find_app_in_snapshot(const monitor::Snapshot& snapshot,
                                                                   const Subject& subject);

// What the model is told about the subject (keys in alphabetical order). `home` is left out of the
// program path as "~".
[[nodiscard]] core::Json describe_facts(const std::vector<monitor::AppUsage>& apps,
                                        const Subject& subject, std::string_view app_name,
                                        const std::vector<monitor::ProcessInfo>& selected,
                                        const std::optional<std::string>& home);
[[nodiscard]] bool home_prefix_match(std::string_view path, std::string_view home,
                                     std::string_view sub_folder);

// ---------------------------------------------------------------------------------------------
// Web search

struct WebResult {
  std::string title;
  std::string url;
  std::string content;
};
struct WebSearch {
  std::string query;
  std::vector<WebResult> results;
};

// Letters, digits, space and . _ - ( ) kept; white space runs made single spaces.
[[nodiscard]] std::string query_words(std::string_view text);
// "\"{label}\" [{app} ]Linux process", at most 120 bytes.
[[nodiscard]] std::string describe_web_query(const Subject& subject, std::string_view app_name);
// POST {origin}/api/web_search with the key as a bearer token. `key` none: the no-key failure,
// nothing sent.
[[nodiscard]] core::asio::awaitable<std::expected<WebSearch, std::string>> ollama_web_search(
    std::string query, std::shared_ptr<core::HttpClient> client, std::optional<std::string> key);

// ---------------------------------------------------------------------------------------------
// Identification

inline constexpr std::string_view kDescribeSystemMessage =
    "You identify programs running on a user's computer and explain them to a non-technical person.\n"
    "- Use the facts given; they come from the operating system. code_signature is checked by the OS.\n"
    "- Set known=true only if you recognise this specific program. If you don't, say so plainly and set known=false. Never invent what an unfamiliar program is.\n"
    "- summary: one or two sentences: what it is and who makes it.\n"
    "- activity: one sentence on what it's doing right now, judging by usage_now.\n"
    "- publisher: the developer or company, or null if unsure.";

[[nodiscard]] core::Json describe_answer_schema();
[[nodiscard]] std::string describe_user_message(const core::Json& facts,
                                                const std::optional<WebSearch>& search);

struct DescribeJob {
  OllamaEndpoint endpoint;
  std::string model;
  std::string key;
  core::Json facts;
  core::Json schema;
  std::optional<WebSearch> search;
};
// The model's answer turned into a description; a failure text otherwise.
[[nodiscard]] std::expected<Description, std::string> read_model_answer(const DescribeJob& job,
                                                                        std::string_view answer,
                                                                        std::uint64_t now_ms);
[[nodiscard]] core::asio::awaitable<std::expected<Description, std::string>> describe_prompt(
    const DescribeJob& job);

}  // namespace talvick::ai
