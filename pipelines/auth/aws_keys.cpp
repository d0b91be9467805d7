/*
 * Turns a pasted key pair into a stored account, with small helpers for ARNs and the policy text.
 * The paste is trimmed and checked by shape first, so a malformed one is refused before AWS is
 * asked anything. STS then names the owner, and that ARN decides the rest: root or not, the same
 * user on a reconnect, an existing account or a new one. Account and keychain record go to the
 * store in one call, and a change is announced only once that succeeded. The ARN is the account's
 * subject, so a second key of the same user updates that user's account.
 */
#include "pipelines/auth/aws_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/random.h"
#include "core/text.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/clients.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/sign_in.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

// The size is written out and has to match the list: one name too many doesn't compile, and one
// too few leaves an empty entry that the policy would print as "".
constexpr std::array<std::string_view, 19> kPolicyActions{
    "cloudwatch:DescribeAlarms",       "cloudwatch:DescribeAlarmHistory",
    "logs:DescribeLogGroups",          "logs:FilterLogEvents",
    "ec2:DescribeRegions",             "ec2:DescribeInstances",
    "ec2:DescribeInstanceStatus",      "ecs:ListClusters",
    "ecs:ListServices",                "ecs:ListTasks",
    "ecs:DescribeTasks",               "ecs:DescribeServices",
    "ecs:ListServiceDeployments",      "ecs:DescribeServiceDeployments",
    "ecs:DescribeServiceRevisions",    "lambda:ListFunctions",
    "rds:DescribeDBInstances",         "ecr:DescribeRepositories",
    "ecr:DescribeImages",
};

bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// '=' passes as well as '+' and '/', which together make up the base64 alphabet with its padding.
bool is_secret_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

// The prefix has no colon after "aws", so the ARNs of other partitions (arn:aws-cn:…,
// arn:aws-us-gov:…) count too.
bool is_aws_root_arn(std::string_view arn) { return arn.starts_with("arn:aws") && arn.ends_with(":root"); }

// The resource is what follows the fifth colon. "arn:aws:iam::123456789012:user/team/kim" leaves
// "user/team/kim" and gives "kim"; "arn:aws:sts::123456789012:assumed-role/Reader/s-1" gives
// "Reader".
std::string aws_arn_short_name(std::string_view arn) {
  if (is_aws_root_arn(arn)) return "Root user";
  std::string_view resource = arn;
  std::size_t at = 0;
  // Each round moves `at` just past the next colon. Text with fewer than five leaves it at npos,
  // and the whole text then stands as the resource.
  for (int colons = 0; colons < 5; ++colons) {
    at = arn.find(':', at);
    if (at == std::string_view::npos) break;
    ++at;
  }
  if (at != std::string_view::npos) resource = arn.substr(at);
  const auto slash = resource.find('/');
  if (slash == std::string_view::npos) return std::string(resource);
  const std::string_view rest = resource.substr(slash + 1);
  // After an assumed role comes the session name, so the first part is the one to keep; a user's
  // path comes before the name, so there it is the last part.
  if (resource.substr(0, slash) == "assumed-role") return std::string(rest.substr(0, rest.find('/')));
  const auto last = rest.rfind('/');
  return std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
}

std::string aws_read_only_policy() {
  std::string lines;
  for (const auto action : kPolicyActions) {
    // The separator goes before every entry but the first, because JSON allows no comma after the
    // last one.
    if (!lines.empty()) lines += ",\n";
    lines += fmt::format("        \"{}\"", action);
  }
  // The Version value names the policy language, not this document, so it stays as it is when the
  // actions change.
  return "{\n"
         "  \"Version\": \"2012-10-17\",\n"
         "  \"Statement\": [\n"
         "    {\n"
         "      \"Sid\": \"TalvickReadOnlyMonitoring\",\n"
         "      \"Effect\": \"Allow\",\n"
         "      \"Action\": [\n" +
         lines +
         "\n"
         "      ],\n"
         "      \"Resource\": \"*\"\n"
         "    }\n"
         "  ]\n"
         "}";
}

// The context and the paste are taken by value so that they live on in the coroutine while it
// waits for STS.
asio::awaitable<core::Result<Account>> add_aws_keys(std::shared_ptr<AccountsContext> accounts,
                                                    PastedAwsKeys paste, std::uint64_t now_ms) {
  auto provider = accounts->providers ? accounts->providers("aws") : nullptr;
  if (!provider) co_return core::fail("Unknown provider aws.");
  const std::string key_id(core::trim(paste.key_id));
  const std::string secret(core::trim(paste.secret));
  // Comes before the general shape check, which would refuse these keys too but couldn't say that
  // they are temporary.
  if (key_id.size() >= 4 && key_id.starts_with("ASIA"))
    co_return core::fail(
        "Those are temporary keys (they start with ASIA and need a session token). Paste a long-lived "
        "access key (AKIA…), or sign in with IAM Identity Center instead.");
  // The bounds are wider than the usual 20 characters: 16 to 128 pass, after trimming.
  if (key_id.size() < 16 || key_id.size() > 128 || !key_id.starts_with("AK") ||
      !std::all_of(key_id.begin(), key_id.end(), is_upper_or_digit))
    co_return core::fail(
        "That doesn't look like an access key ID (20 capital letters and digits, starting with AKIA).");
  if (secret.size() < 16 || secret.size() > 128 || !std::all_of(secret.begin(), secret.end(), is_secret_char))
    co_return core::fail(
        "That doesn't look like a secret access key (40 letters, digits, + and /). Copy it again.");
  std::optional<Account> reconnected;
  // Loaded before STS is asked, so an account that can't be read ends the attempt without a
  // network call.
  if (paste.reconnect) {
    auto loaded = load_account(*accounts, *paste.reconnect);
    if (!loaded) co_return core::fail(loaded.error());
    reconnected = std::move(*loaded);
  }

  AwsKeys keys{key_id, secret, std::nullopt};
  auto identity = co_await sts_caller_identity(accounts, *provider, keys, now_ms);
  if (!identity) {
    // Only a refusal of the credentials blames the paste; other failures keep their own message.
    if (is_aws_auth_failure(identity.error().code))
      co_return core::fail("AWS didn't accept that key (check the key ID and secret, and that the key is active).");
    co_return core::fail(identity.error().message);
  }
  const bool root = is_aws_root_arn(identity->arn);
  // Nothing has been stored yet. When the form asks again and sets allow_root, the whole paste
  // runs through from the start, STS included.
  if (root && !paste.allow_root)
    co_return core::fail(std::string(kAwsRootKeysMarker) +
                         "These are your AWS account's root user keys. They can do anything in the account, "
                         "including closing it, and AWS advises against making them at all. Create an IAM "
                         "user with only Talvick's read-only policy instead, then delete these keys.");
  const std::string short_name = aws_arn_short_name(identity->arn);
  // Compares whole ARNs, since users in two AWS accounts can have the same short name.
  if (reconnected && reconnected->subject != identity->arn)
    co_return core::fail(fmt::format(
        "That key belongs to {}, not {}. Paste a key of the same user, or add it as a new account.", short_name,
        reconnected->display_name));

  AwsCredential credential;
  credential.oauth.client_id = "aws-keys";
  // A pasted pair has no expiry of its own; the largest value keeps it from looking expired.
  credential.oauth.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  credential.oauth.scope = "default";
  credential.oauth.account = identity->account;
  credential.account_id = identity->account;
  credential.access_key_id = key_id;
  credential.secret_access_key = secret;

  // Searched without a reconnect too, so pasting a known user's key again doesn't make a second
  // account.
  auto found = find_accounts_by_subject(*accounts, provider->id, identity->arn);
  if (!found) co_return core::fail(found.error());
  Account account;
  const bool is_new = found->empty();
  if (!is_new) {
    // An existing account keeps its id and created_ms; everything set below the branch is
    // overwritten for both cases.
    account = std::move(found->front());
  } else {
    account.id = core::new_id();
    account.provider = provider->id;
    account.subject = identity->arn;
    account.created_ms = now_ms;
  }
  account.display_name = short_name;
  account.email = identity->account + (root ? " · root user's access key" : " · access key");
  account.scopes = {"aws:read", "aws:keys"};
  if (root) account.scopes.push_back("aws:root");
  account.client_id = "aws-keys";
  // Clears what an earlier key left behind, above all the needs_relogin mark and its message from
  // a refused key.
  account.avatar.reset();
  account.status_message.reset();
  account.sign_in_expires_ms.reset();
  account.reminded_ms.reset();
  account.needs_relogin = false;
  account.picks = 0;
  account.updated_ms = now_ms;
  account.last_refreshed_ms = now_ms;
  account.signed_in_ms = now_ms;
  if (auto stored = store_account_with_secret(*accounts, account, write_aws_credential(credential), is_new); !stored)
    co_return core::fail(stored.error());
  notify_accounts_changed(*accounts);
  // Read back from the store, so the caller gets the account as it was saved.
  co_return load_account(*accounts, account.id);
}

}  // namespace talvick::pipelines::auth
