// Which services, registries and extra powers one planning request may use.
#include <algorithm>
#include <array>
#include <utility>

#include "pipelines/planner/keywords.h"
#include "pipelines/planner/plan.h"
#include "pipelines/planner/text.h"
#include "pipelines/trackers/readers.h"

namespace talvick::pipelines::planner {
namespace {

struct RegistryRow {
  std::string_view key;
  std::vector<std::string_view> words;
};

// Built once on first use and kept for the life of the program. A row's key enters the scope's
// registries when one of its words is mentioned, and one request can match several rows.
const std::vector<RegistryRow>& registry_words() {
  static const std::vector<RegistryRow> rows = {
      {"aws", {"aws", "amazon", "ec2", "lambda", "ecs", "ecr", "cloudwatch", "rds", "fargate"}},
      {"google",
       {"google cloud", "gcp", "cloud run", "gke", "compute engine", "artifact registry",
        "cloud logging"}},
      {"microsoft",
       {"azure", "container apps", "container app", "log analytics", "app service", "acr"}},
      {"dockerhub", {"docker hub", "dockerhub", "docker"}},
      {"ghcr", {"ghcr", "github container", "github packages"}},
      {"oci", {"quay", "harbor", "gitlab registry", "oci", "container registry"}},
  };
  return rows;
}

// Words that hint at deployment without naming a registry. They matter only when no registry row
// matched, and then the connected accounts decide.
const std::vector<std::string_view> kDeployWords = {
    "server",  "servers",   "production", "prod",   "deploy",    "deployed",
    "deploys", "deployment", "crash",     "crashes", "crashed",  "unhealthy",
    "outage",  "logs",      "alarm",      "container", "containers", "registry"};

// Plain substring search, so "mail" is also found inside "email". The text must already be in
// lower case, as the words are.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Splits on every byte that is not an ASCII letter, digit, hyphen or underscore. Keeping the
// hyphen leaves a key such as "ABC-12" in one piece. The views point into text, which must outlive
// them.
std::vector<std::string_view> ascii_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !(ascii_letter(text[i]) || ascii_digit(text[i]) || text[i] == '-' ||
                                text[i] == '_'))
      ++i;
    const std::size_t start = i;
    while (i < text.size() &&
           (ascii_letter(text[i]) || ascii_digit(text[i]) || text[i] == '-' || text[i] == '_'))
      ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Looks for a word like "issue" or "ticket" directly followed by a key. It needs the request in
// its original case: "issue ABC-12" goes on to the parser, while "issue abc-12" and "issue Abc-12"
// are passed over for their small letters.
bool names_issue_key(std::string_view request) {
  const auto words = ascii_words(request);
  // Writing the bound as i + 1 avoids the unsigned wrap that size() - 1 would give for an empty
  // list.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string first = lower_ascii(words[i]);
    if (first != "issue" && first != "issues" && first != "ticket" && first != "tickets") continue;
    const std::string_view second = words[i + 1];
    if (second.empty() || !(second[0] >= 'A' && second[0] <= 'Z')) continue;
    if (std::any_of(second.begin(), second.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      continue;
    if (parse_issue_key(second)) return true;
  }
  return false;
}

}  // namespace

bool parse_issue_key(std::string_view text) {
  // The trackers:: qualifier is needed, since without it the function would call itself.
  return trackers::parse_issue_key(text).has_value();
}

// Starts from connected accounts and keywords, then adds services by rule. The steps depend on
// order, because later ones test what earlier ones put into the sets. The inputs come by value so
// that tools and email lists can be moved into the scope.
PlannerScope build_planner_scope(std::string_view request, ScopeInputs in) {
  PlannerScope scope;
  scope.google_sign_in = in.google_sign_in;
  const std::string lower = lower_text(request);
  const auto has_account = [&](std::string_view provider) {
    return std::find(in.account_providers.begin(), in.account_providers.end(), provider) !=
           in.account_providers.end();
  };
  auto& services = scope.services;
  for (const auto& row : service_keywords()) {
    const bool named = std::any_of(row.words.begin(), row.words.end(), [&](std::string_view w) {
      return lower.find(w) != std::string::npos;
    });
    // A service counts when its account is connected, even if the request never names it, or when
    // the request names it without an account.
    if (has_account(row.provider) || named) services.emplace(row.provider);
  }
  if (names_issue_key(request)) {
    scope.trackers = true;
    // A key alone does not tell which tracker it belongs to, so both are offered unless one is
    // already in the set.
    if (!services.contains("jira") && !services.contains("linear")) {
      services.emplace("jira");
      services.emplace("linear");
    }
  } else {
    scope.trackers =
        contains_any(lower, {"no update", "overdue", "past due", "done tasks", "in progress",
                             "status", "jira", "asana", "trello", "notion", "linear", "todoist"});
  }
  // Must run before the fixed services are added further down, or the set would never be empty and
  // this default would never apply.
  if (services.empty()) {
    services.emplace("google");
    services.emplace("telegram");
  }
  const auto gmail_rule = [&] {
    if (mentions_whole_word(lower, {"gmail"})) services.emplace("mail");
  };
  // Google counts as a mail source only with the Google sign-in. A connected Google account
  // without it falls through to the keyword rules below.
  const bool mail_present = services.contains("microsoft") || services.contains("mail") ||
                            services.contains("fastmail") ||
                            (services.contains("google") && in.google_sign_in);
  if (mail_present) {
    if (!in.google_sign_in) gmail_rule();
  } else if (contains_any(lower, {"email", "e-mail", "mail", "inbox", "calendar", "meeting"})) {
    if (in.google_sign_in) {
      services.emplace("google");
    } else {
      // Without the sign-in the two needs are split: "inbox" adds mail, "meeting" adds google, and
      // a request with both words gets both.
      if (contains_any(lower, {"email", "e-mail", "mail", "inbox"})) services.emplace("mail");
      if (contains_any(lower, {"calendar", "meeting"})) services.emplace("google");
      gmail_rule();
    }
  } else if (!in.google_sign_in) {
    gmail_rule();
  }
  for (std::string_view key : {"local", "logic", "ai", "websites"}) services.emplace(key);

  auto& registries = scope.registries;
  for (const auto& row : registry_words())
    if (mentions_whole_word(lower, row.words)) registries.emplace(row.key);
  // The word "docker" alone selects dockerhub, so "docker image on ghcr" matches both rows. The
  // Docker Hub entry is dropped unless the request spells that name out.
  if (registries.contains("ghcr") && !contains_any(lower, {"docker hub", "dockerhub"}))
    registries.erase("dockerhub");
  // Reached only when no registry was named. With an aws account, "why did production crash" then
  // selects aws, and providers outside this list add nothing.
  if (registries.empty() && !in.account_providers.empty() &&
      mentions_whole_word(lower, kDeployWords)) {
    for (const auto& provider : in.account_providers)
      if (provider == "aws" || provider == "oci" || provider == "ghcr" || provider == "google" ||
          provider == "microsoft" || provider == "dockerhub")
        registries.emplace(provider);
  }
  if (!registries.empty()) {
    services.emplace("monitoring");
    services.emplace("containers");
  }
  // Needs both a stored credential and a hint in the text, so naming a cloud model without a
  // credential leaves this false.
  scope.wants_cloud =
      in.cloud_credential &&
      contains_any(lower, {"cloud", "smarter model", "claude", "chatgpt", "gpt", "openai", "gemini",
                           "openrouter", "anthropic"});
  std::size_t n = 0;
  for (auto& tool : in.tools) {
    // Keeps the first 40 tools and drops the rest. Ids are overwritten by position, from "mcp:1"
    // to "mcp:40", so they hold only within this scope and change if the input order changes.
    if (n == 40) break;
    tool.id = "mcp:" + std::to_string(++n);
    scope.tools.push_back(std::move(tool));
  }
  if (!scope.tools.empty()) services.emplace("mcp");
  scope.email_lists = std::move(in.email_lists);
  return scope;
}

}  // namespace talvick::pipelines::planner
