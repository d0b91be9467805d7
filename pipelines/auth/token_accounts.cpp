/*
 * Turns a pasted token into a stored account. add_token_account turns down unusable input before
 * it sends a request, then asks the provider who owns the token, and builds the credential only
 * when that owner is known and, on a reconnect, matches the account being reconnected. Jira takes
 * a branch of its own, because its sign-in also yields a site that is stored together with the
 * credential. Listeners are notified last, so an early return never announces a change.
 */
#include "pipelines/auth/token_accounts.h"

#include <fmt/format.h>

#include <limits>

#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/jira_sign_in.h"
#include "pipelines/auth/records.h"
#include "pipelines/auth/sign_in.h"

namespace talvick::pipelines::auth {

namespace {

core::Error refusal(std::string text) {
  return core::Error(core::ErrorKind::InvalidInput, std::move(text));
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool is_pasteable_text(std::string_view text) {
  if (text.empty() || text.size() > 1000 || core::has_white_space(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_control(c)) return false;
    // U+0080 to U+009F: C2 80 … C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

core::asio::awaitable<core::Result<Account>> add_token_account(std::shared_ptr<AccountsContext> accounts,
                                                               PastedToken paste,
                                                               std::uint64_t now_ms) {
  // An unset provider lookup ends in the same refusal as an unknown id.
  auto provider = accounts->providers ? accounts->providers(paste.provider) : nullptr;
  if (!provider) co_return core::fail(refusal(fmt::format("Unknown provider {}.", paste.provider)));
  if (!provider->token_sign_in)
    co_return core::fail(refusal(fmt::format("{} doesn't take personal access tokens.", provider->name)));
  const TokenSignIn& settings = *provider->token_sign_in;
  const std::string token(core::trim(paste.token));
  if (!is_pasteable_text(token))
    co_return core::fail(refusal(fmt::format("That doesn't look like a {}.", core::to_lower(settings.token_label))));
  std::string secret = token;
  if (settings.key_label) {
    const std::string key(core::trim(paste.key.value_or("")));
    // The key may hold no colon because the colon joins it to the token: "ab" and "cd" become
    // "ab:cd". The first colon then marks the end of the key even when the token has colons of its
    // own.
    if (!is_pasteable_text(key) || key.find(':') != std::string::npos)
      co_return core::fail(refusal(fmt::format("Paste the {} too.", *settings.key_label)));
    secret = key + ":" + token;
  }
  // Loaded before any request, so a reconnect to an account that can't be loaded fails without
  // sending the token out.
  std::optional<Account> existing;
  if (paste.reconnect) {
    auto loaded = load_account(*accounts, *paste.reconnect);
    if (!loaded) co_return core::fail(loaded.error());
    existing = std::move(*loaded);
  }
  if (!accounts->http) co_return core::fail(core::ErrorKind::Unavailable, "couldn't reach the service: no HTTP client");

  std::optional<JiraSite> jira;
  core::Result<Profile> profile = Profile{};
  if (provider->id == "jira") {
    std::optional<std::string> site;
    // A blank site counts as no site at all.
    if (paste.site && !core::trim(*paste.site).empty()) site = std::string(core::trim(*paste.site));
    auto signed_in = co_await jira_sign_in(*accounts->http, secret, std::move(site), existing);
    if (!signed_in) co_return core::fail(signed_in.error());
    profile = std::move(signed_in->profile);
    jira = std::move(signed_in->site);
  } else {
    profile = co_await fetch_pasted_token_profile(*accounts->http, secret, *provider);
  }
  if (!profile) {
    // A failed Jira sign-in has already returned with its own error, so this wording serves the
    // other providers.
    if (profile.error().http_status == 401)
      co_return core::fail(refusal(fmt::format("{} didn't accept that token. Copy it again.", provider->name)));
    co_return core::fail(profile.error());
  }
  if (profile->subject.empty())
    co_return core::fail(refusal(fmt::format("{} didn't say whose token that is.", provider->name)));
  // Owners are compared by subject; the e-mails only word the message. Without this check a
  // reconnect could put another person's token under the existing account.
  if (existing && profile->subject != existing->subject)
    co_return core::fail(refusal(fmt::format(
        "That token belongs to {}, not {}. Make one while signed in as {}.",
        profile->email && !profile->email->empty() ? *profile->email : "another account",
        existing->email, existing->email)));

  std::optional<std::string> picture;
  if (profile->picture && !profile->picture->empty())
    picture = co_await fetch_avatar(*accounts->http, *profile->picture);

  OAuthCredential credential;
  credential.client_id = "personal-access-token";
  credential.access_token = secret;
  credential.scope = "default";
  credential.account = profile->email;
  // The largest 64-bit time is never earlier than the clock, so the token doesn't count as
  // expired.
  credential.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  // A Jira account's entry is its site record, which carries the credential; written once.
  std::optional<std::string> record;
  if (jira) record = write_jira_credential(JiraCredential{credential, *jira});
  auto stored = store_new_sign_in(*accounts, *provider, credential, *profile, std::move(picture),
                                  paste.reconnect, now_ms, std::move(record));
  if (!stored) co_return core::fail(stored.error());
  notify_accounts_changed(*accounts);
  co_return std::move(*stored);
}

}  // namespace talvick::pipelines::auth
