/*
 * Turns a pasted site address and an "e-mail:token" secret into a profile and the facts for
 * reaching the site. jira_sign_in reduces the address to one host under the Jira Cloud domain,
 * asks that host for its cloud id, then reads the token's owner, first through the gateway and,
 * after certain refusals, on the site. The order matters: no request goes out before
 * check_jira_site has passed the host, and the secret is not used before a cloud id is known.
 */
#include "pipelines/auth/jira_sign_in.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/endpoints.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/url.h"
#include "pipelines/auth/refusals.h"

namespace talvick::pipelines::auth {

namespace {

core::Error refusal(std::string text) { return core::Error(core::ErrorKind::InvalidInput, std::move(text)); }

// One DNS label: 1 to 63 characters, no dash at either end. Capitals fail, so the host must be
// lower-cased first; a dot fails too, so "a.b" in front of the domain is refused.
bool is_site_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The id comes from a server's reply and goes into the profile's subject and the site facts, so
// characters such as "/" and "@" are kept out.
bool is_cloud_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

core::Result<std::string> check_jira_site(std::string_view text) {
  const std::string domain = core::endpoints()->jira_cloud_domain;
  const std::string trimmed(core::trim(text));
  if (trimmed.empty())
    return core::fail(refusal(fmt::format("Paste your Jira site's address (like https://your-team.{}).", domain)));
  std::string address = trimmed;
  // "team" has no dot or slash and gets the scheme and the cloud domain; "team.example/x" gets
  // only the scheme.
  if (address.find("://") == std::string::npos)
    address = address.find_first_of("./") != std::string::npos ? fmt::format("https://{}", address)
                                                                : fmt::format("https://{}.{}", address, domain);
  auto url = core::parse_url(address);
  // A user name, password or port is refused rather than dropped. Plain http passes because only
  // the host is kept; the path is ignored.
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->username.empty() ||
      !url->password.empty() || url->port || !url->host)
    return core::fail(refusal("That doesn't look like a Jira site's address."));
  const std::string host = core::to_lower(*url->host);
  const std::string suffix = "." + domain;
  // The suffix starts with a dot, so a host that merely ends in the same letters doesn't match.
  // The size test leaves at least one character for the label.
  if (host.size() <= suffix.size() || !host.ends_with(suffix) ||
      !is_site_label(std::string_view(host).substr(0, host.size() - suffix.size())))
    return core::fail(refusal(fmt::format(
        "Talvick works with Jira Cloud sites (…{}). {} isn't one: Jira Server and Data Center aren't supported.",
        suffix, host)));
  return host;
}

std::optional<std::string> jira_site_from_display_name(const Account& account) {
  const std::string& name = account.display_name;
  if (!name.ends_with(')')) return std::nullopt;
  const auto open = name.rfind('(');
  if (open == std::string::npos) return std::nullopt;
  // For "Ana (b.c)" the size is 9 and the bracket is at 4, so 3 characters from 5 give "b.c". "()"
  // gives an empty text, which the check refuses.
  auto host = check_jira_site(std::string_view(name).substr(open + 1, name.size() - open - 2));
  if (!host) return std::nullopt;
  return std::move(*host);
}

Profile jira_profile(const JiraMyself& myself, std::string_view typed_email, std::string_view host,
                     std::string_view cloud_id) {
  Profile p;
  p.subject = fmt::format("{}@{}", myself.account_id, cloud_id);
  if (myself.email) p.email = myself.email;
  else if (!typed_email.empty()) p.email = std::string(typed_email);
  const std::string name = myself.display_name ? *myself.display_name : p.email.value_or("");
  // jira_site_from_display_name reads the host back out of this form on a reconnect, so the two
  // must change together.
  p.name = fmt::format("{} ({})", name, host);
  p.picture = myself.avatar;
  return p;
}

core::asio::awaitable<core::Result<JiraSignIn>> jira_sign_in(core::HttpClient& http, std::string secret,
                                                             std::optional<std::string> site,
                                                             std::optional<Account> reconnected) {
  // A pasted site wins over the reconnected account's. With neither, the empty text below brings
  // back the sentence asking for an address.
  if (!site && reconnected) site = jira_site_from_display_name(*reconnected);
  auto checked = check_jira_site(site.value_or(""));
  if (!checked) co_return core::fail(checked.error());
  const std::string host = std::move(*checked);

  // The site's cloud id, asked without the token.
  auto tenant = co_await jira_get(http, fmt::format("https://{}/_edge/tenant_info", host), std::nullopt);
  if (!tenant) co_return core::fail(tenant.error());
  std::string cloud_id;
  if (tenant->status == 200) {
    auto body = core::parse_json(tenant->body);
    if (body && body->is_object() && body->contains("cloudId") && (*body)["cloudId"].is_string() &&
        is_cloud_id((*body)["cloudId"].get<std::string>()))
      cloud_id = (*body)["cloudId"].get<std::string>();
  }
  if (cloud_id.empty()) {
    if (tenant->status == 404) co_return core::fail(refusal(fmt::format("There's no Jira Cloud site at {}.", host)));
    co_return core::fail(
        refusal(fmt::format("{} didn't say which Jira Cloud site it is (HTTP {}).", host, tenant->status)));
  }

  // Scoped tokens work through the gateway; classic ones only on the site.
  JiraSite facts{host, cloud_id, true};
  auto me = co_await read_jira_myself(http, jira_api_base(facts), secret);
  if (!me) {
    const JiraFailure& first = me.error();
    // Only these refusals can mean a classic token. A scope mismatch ends the sign-in with its own
    // message, and status 0 is passed on without being marked as invalid input.
    const bool try_site = first.status == 401 || first.status == 404 ||
                          (first.status == 403 && first.message != kJiraScopeMismatch);
    if (first.status == 0) co_return core::fail(first.message);
    if (!try_site) co_return core::fail(refusal(first.message));
    facts.gateway = false;
    // The assignment replaces the error that `first` refers to, so `first` must not be read after
    // it.
    me = co_await read_jira_myself(http, jira_api_base(facts), secret);
    if (!me) {
      const JiraFailure& second = me.error();
      if (second.status == 0) co_return core::fail(second.message);
      if (second.status != 401) co_return core::fail(refusal(second.message));
      if (second.login_reason && second.login_reason->find("AUTHENTICATION_DENIED") != std::string::npos)
        co_return core::fail(refusal(jira_error_message(second.login_reason)));
      co_return core::fail(refusal(
          "Jira didn't accept that email and API token. Check the email is the one you sign in to Atlassian "
          "with, and copy the token again."));
    }
  }
  const std::string typed_email = secret.substr(0, secret.find(':'));
  co_return JiraSignIn{jira_profile(*me, typed_email, host, cloud_id), std::move(facts)};
}

}  // namespace talvick::pipelines::auth
