#include "pipelines/registry/secret_text.h"

#include <re2/re2.h>

#include <cstdlib>
#include <string>

#include "core/diag.h"

namespace talvick::pipelines::registry {

namespace {

// The shapes that the services publish for their tokens and keys, one alternative each; all but
// the private-key line start at a word boundary.
constexpr std::string_view kSecretPattern =
    R"(\b(?:)"
    R"(xox(?:[abprs]|e(?:\.xox[bp])?)-[A-Za-z0-9-]{10,})"  // Slack bot, user, app, refresh, legacy
    R"(|xapp-[A-Za-z0-9-]{10,})"                           // Slack app-level
    R"(|gh[pousr]_[A-Za-z0-9]{30,})"                       // GitHub classic kinds
    R"(|github_pat_[A-Za-z0-9_]{30,})"                     // GitHub fine-grained
    R"(|(?:secret|ntn)_[A-Za-z0-9]{30,})"                  // Notion
    R"(|sk-[A-Za-z0-9_-]{20,})"                            // OpenAI and Anthropic secret keys
    R"(|[0-9]{6,12}:[A-Za-z0-9_-]{30,})"                   // Telegram bots
    R"(|(?:ATATT|ATCTT)[A-Za-z0-9_=-]{40,})"               // Atlassian
    R"(|lin_(?:api|oauth)_[A-Za-z0-9]{30,})"               // Linear
    R"(|fmu[0-9]-[A-Za-z0-9-]{20,})"                       // Fastmail
    R"(|[a-z]{4}-[a-z]{4}-[a-z]{4}-[a-z]{4}\b)"            // app passwords
    R"(|(?i:bearer)\s+[A-Za-z0-9._~+/=-]{20,})"            // bearer credentials
    R"())"
    R"(|-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)";  // PEM private keys

const RE2& secret_pattern() {
  static const RE2* pattern = [] {
    auto* re = new RE2(kSecretPattern, RE2::Quiet);
    if (!re->ok()) {
      // The pattern is fixed at build time: failing to compile it is a defect of the build.
      core::diag("pipelines: ", "secret pattern: " + re->error());
      std::abort();
    }
    return re;
  }();
  return *pattern;
}

}  // namespace

bool looks_like_secret(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), secret_pattern());
}

}  // namespace talvick::pipelines::registry
