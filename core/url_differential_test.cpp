// The URL parser against Node 20's URL and URLSearchParams on a generated corpus of thousands of
// addresses (tests/support/url_corpus.h): the serialization, every component and every refusal
// must agree, except for the differences listed with their reasons in
// core/testdata/url/node_differences.json. A listed difference that no longer shows is reported
// too, so the list stays true.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "core/text.h"
#include "core/url.h"
#include "tests/support/temp_dir.h"
#include "tests/support/url_corpus.h"

namespace talvick::core {
namespace {

using nlohmann::json;

constexpr std::uint64_t kSeed = test::kUrlCorpusSeed;
constexpr std::size_t kCases = test::kUrlCorpusSize;

// TALVICK_URL_SEED and TALVICK_URL_CASES try another corpus (the list of differences is checked
// against the usual one only).
std::uint64_t from_env(const char* name, std::uint64_t fallback) {
  const char* set = std::getenv(name);
  return set && *set ? std::strtoull(set, nullptr, 10) : fallback;
}

std::string node_program() {
  const char* set = std::getenv("TALVICK_NODE");
  return set && *set ? set : "node";
}

// "v20.…" of the node program, or empty when there is none.
std::string node_version() {
  std::string out;
  if (FILE* pipe = ::popen((node_program() + " --version 2>/dev/null").c_str(), "r")) {
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// What Node reports of an address, from our parse.
json components(const Url& url) {
  const auto marked = [](char mark, const std::optional<std::string>& part) {
    return part && !part->empty() ? mark + *part : std::string();
  };
  json params = json::array();
  for (const auto& [name, value] : form_urldecode(url.query.value_or("")))
    params.push_back(json::array({name, value}));
  return {{"ok", true},
          {"href", url.text()},
          {"protocol", url.scheme + ":"},
          {"username", url.username},
          {"password", url.password},
          {"hostname", url.host.value_or("")},
          {"port", url.port ? std::to_string(*url.port) : std::string()},
          {"pathname", url.path},
          {"search", marked('?', url.query)},
          {"hash", marked('#', url.fragment)},
          {"params", params}};
}

json ours(const test::UrlCase& c) {
  std::optional<Url> url;
  if (c.base.empty()) {
    url = parse_url(c.input);
  } else if (auto base = parse_url(c.base)) {
    url = parse_url(c.input, *base);
  }
  return url ? components(*url) : json{{"ok", false}};
}

// Where two answers differ: "href: a ≠ b" for each component.
std::string difference(const json& mine, const json& node) {
  if (mine["ok"] != node["ok"])
    return mine["ok"].get<bool>() ? "we read " + mine["href"].get<std::string>() + ", Node refuses"
                                  : "we refuse, Node reads " + node["href"].get<std::string>();
  std::string out;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (mine[it.key()] != it.value())
      out += it.key() + ": " + mine[it.key()].dump() + " vs Node " + it.value().dump() + "; ";
  }
  return out;
}

// The listed rules: differences of a kind, each a fault of the oracle that the reason names.
bool rule_applies(std::string_view rule, const test::UrlCase& c, const json& mine,
                  const json& node) {
  if (rule == "opaque-base-reference") {
    auto base = parse_url(c.base);
    const bool opaque = base && !base->host && !base->path.starts_with('/');
    const std::string_view input = trim(c.input);
    return opaque && !mine["ok"].get<bool>() && node["ok"].get<bool>() && !input.starts_with('#');
  }
  if (rule == "dot-dot-empty-path") {
    auto url = mine["ok"].get<bool>() ? parse_url(mine["href"].get<std::string>()) : std::nullopt;
    if (!url || url->special() || url->path != "/" || !node["ok"].get<bool>()) return false;
    url->path.clear();
    return components(*url) == node;
  }
  if (rule == "unresolved-dot-segment") {
    if (!mine["ok"].get<bool>() || !node["ok"].get<bool>()) return false;
    const std::string pathname = node["pathname"].get<std::string>() + "/";
    if (pathname.find("/./") == std::string::npos && pathname.find("/../") == std::string::npos)
      return false;
    // Our reading of Node's own answer resolves the segments it left, and gives ours.
    auto again = parse_url(node["href"].get<std::string>());
    return again && components(*again) == mine;
  }
  return false;
}

// Form pairs for URLSearchParams' serializer: the decoded pairs of the corpus's queries, and
// names and values with every kind of character.
std::vector<FormPairs> form_cases(const std::vector<test::UrlCase>& corpus) {
  std::vector<FormPairs> out;
  out.push_back({{"a b", "c+d"},
                 {"*-._~", "!'()"},
                 {"\xC3\xA9\xE2\x80\xA6", "\xF0\x9F\x98\x80"},
                 {"", ""},
                 {"=&?#%", "/:;@[]"},
                 {"\t\n", "\x01\x7F"}});
  for (const auto& c : corpus) {
    auto url = parse_url(c.input);
    if (url && url->query && !url->query->empty()) out.push_back(form_urldecode(*url->query));
  }
  return out;
}

TEST(UrlDifferentialTest, AgreesWithNodeOnTheGeneratedCorpus) {
  const std::string version = node_version();
  if (version.empty()) GTEST_SKIP() << "no node program (set TALVICK_NODE)";
  if (!version.starts_with("v20.")) GTEST_SKIP() << "the oracle is Node 20, this is " << version;

  const std::uint64_t seed = from_env("TALVICK_URL_SEED", kSeed);
  const auto corpus = test::url_corpus(seed, from_env("TALVICK_URL_CASES", kCases));
  const bool usual = seed == kSeed && corpus.size() == kCases;
  const auto forms = form_cases(corpus);
  test::TempDir dir("talvick-url-");
  {
    json doc = test::url_corpus_json(corpus);
    json form_list = json::array();
    for (const auto& pairs : forms) {
      json list = json::array();
      for (const auto& [name, value] : pairs) list.push_back(json::array({name, value}));
      form_list.push_back(std::move(list));
    }
    doc["forms"] = std::move(form_list);
    std::ofstream(dir.path() / "corpus.json", std::ios::binary) << doc.dump();
  }
  const std::string command = node_program() + " '" TALVICK_SOURCE_DIR "/tests/url_oracle.mjs' '" +
                              (dir.path() / "corpus.json").string() + "' '" +
                              (dir.path() / "answers.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const json answers = read_json(dir.path() / "answers.json");
  ASSERT_EQ(answers["cases"].size(), corpus.size());

  const json known = read_json(TALVICK_SOURCE_DIR "/core/testdata/url/node_differences.json");
  std::set<std::string> by_protocol;
  for (const auto& rule : known["protocols"])
    by_protocol.insert(rule["protocol"].get<std::string>());
  std::map<std::string, std::size_t> rules;  // rule → differences it explained
  for (const auto& entry : known["rules"]) rules[entry["rule"].get<std::string>()] = 0;
  std::map<std::pair<std::string, std::string>, bool> listed;  // (input, base) → seen differing
  for (const auto& entry : known["cases"])
    listed[{entry["input"].get<std::string>(), entry.value("base", "")}] = false;

  std::size_t refused = 0, compared = 0, failures = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& c = corpus[i];
    const json& node = answers["cases"][i];
    const json mine = ours(c);
    refused += node["ok"].get<bool>() ? 0 : 1;
    ++compared;
    const std::string diff = difference(mine, node);
    if (diff.empty()) continue;
    if (node["ok"].get<bool>() && by_protocol.contains(node["protocol"].get<std::string>()))
      continue;
    if (auto it = listed.find({c.input, c.base}); it != listed.end()) {
      it->second = true;
      continue;
    }
    bool explained = false;
    for (auto& [rule, uses] : rules) {
      if (!explained && rule_applies(rule, c, mine, node)) {
        ++uses;
        explained = true;
      }
    }
    if (explained) continue;
    if (++failures <= 100)
      ADD_FAILURE() << json(c.input).dump() << (c.base.empty() ? "" : " against " + c.base) << ": "
                    << diff;
  }
  EXPECT_EQ(failures, 0u) << "differences in all";
  for (const auto& [key, seen] : listed)
    if (usual)
      EXPECT_TRUE(seen) << "listed, but no longer differs: " << json(key.first).dump() << " "
                        << key.second;
  for (const auto& [rule, uses] : rules)
    if (usual) EXPECT_GT(uses, 0u) << "rule never used: " << rule;
  // The corpus exercises both outcomes.
  EXPECT_GT(refused, compared / 10);
  EXPECT_LT(refused, compared * 3 / 4);

  ASSERT_EQ(answers["forms"].size(), forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i)
    EXPECT_EQ(form_urlencode(forms[i]), answers["forms"][i].get<std::string>()) << i;
}

}  // namespace
}  // namespace talvick::core
