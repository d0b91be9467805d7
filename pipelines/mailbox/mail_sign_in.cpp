#include "pipelines/mailbox/mail_sign_in.h"

#include <fmt/format.h>

#include "core/text.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/mail_certificate.h"
#include "pipelines/auth/sign_in.h"
#include "pipelines/engine/host_services.h"
#include "pipelines/engine/run_queue.h"
#include "pipelines/mailbox/ascii.h"
#include "pipelines/mailbox/imap_session.h"
#include "pipelines/mailbox/pool.h"
#include "pipelines/mailbox/smtp.h"

namespace talvick::pipelines::mailbox {

namespace {

using core::Json;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Whether any character of the text passes the test.
template <class Test>
bool any_char(std::string_view text, Test test) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = core::decode_utf8(text, i);
    if (test(c)) return true;
    i += n;
  }
  return false;
}

std::string trimmed(std::string_view text) { return std::string(engine::trim_unicode_space(text)); }

std::string domain_of(std::string_view address) {
  auto at = address.rfind('@');
  return lower_ascii(trimmed(at == std::string_view::npos ? std::string_view() : address.substr(at + 1)));
}

core::Error json_error(std::string text) { return core::Error{core::ErrorKind::InvalidInput, std::move(text)}; }

core::Result<std::string> text_member(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return std::unexpected(json_error(fmt::format("missing field `{}`", name)));
  if (!it->is_string())
    return std::unexpected(json_error(fmt::format("invalid type for `{}`, expected a string", name)));
  return it->get<std::string>();
}

// A member that may be absent or null.
core::Result<std::optional<std::string>> optional_text(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return std::unexpected(json_error(fmt::format("invalid type for `{}`, expected a string", name)));
  return std::optional<std::string>(it->get<std::string>());
}

core::Result<std::optional<Server>> optional_server(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::optional<Server>();
  return std::optional<Server>(TRY(auth::read_server(*it)));
}

core::Result<SignIn> read_sign_in(const Json& j) {
  if (!j.is_object()) return std::unexpected(json_error("invalid type for `signIn`, expected an object"));
  SignIn s;
  s.preset = TRY(text_member(j, "preset"));
  if (auto it = j.find("organization"); it != j.end()) {
    if (!it->is_boolean())
      return std::unexpected(json_error("invalid type for `organization`, expected a boolean"));
    s.organization = it->get<bool>();
  }
  if (auto it = j.find("typed"); it != j.end()) {
    if (!it->is_object()) return std::unexpected(json_error("invalid type for `typed`, expected an object"));
    s.typed.imap = TRY(optional_server(*it, "imap"));
    s.typed.smtp = TRY(optional_server(*it, "smtp"));
    s.typed.login = TRY(optional_text(*it, "login"));
  }
  s.address = TRY(text_member(j, "address"));
  s.region = TRY(optional_text(j, "region"));
  return s;
}

std::string refused_sentence(std::string_view name) {
  return fmt::format(
      "{} didn't accept that address and password. Check the address, and paste the password "
      "again (an app password, if your provider uses them).",
      name);
}

constexpr std::string_view kMissingServers =
    "This account's servers are missing from the keyring. Remove it and add it again.";

// The row to renew: the same credential kind first, then the account being reconnected, then
// the oldest of the mailbox's accounts; none makes a new account.
const auth::Account* row_to_renew(const std::vector<auth::Account>& same_mailbox,
                                  const std::optional<std::string>& reconnect) {
  for (const auto& a : same_mailbox) {
    if (a.client_id == auth::kMailPasswordKind) return &a;
  }
  if (reconnect) {
    for (const auto& a : same_mailbox) {
      if (a.id == *reconnect) return &a;
    }
  }
  return same_mailbox.empty() ? nullptr : &same_mailbox.front();
}

// Writes the whole mail record, then the row; a new account whose row can't be written leaves
// no entry behind.
core::Result<auth::Account> store_mail_sign_in(auth::AccountsContext& accounts,
                                               const auth::MailCredential& record,
                                               const std::string& subject, const std::string& name,
                                               const std::optional<std::string>& reconnect,
                                               std::uint64_t now_ms) {
  if (!accounts.store) return core::fail("Pipelines are unavailable.");
  if (!accounts.secrets) return core::fail("The keyring isn't available.");
  auto all = TRY(auth::list_account_records(*accounts.store, accounts.builtin_ids()));
  std::vector<auth::Account> same;
  for (auto& a : all) {
    if (a.provider == "mail" && a.subject == subject) same.push_back(std::move(a));
  }
  const auth::Account* renewed = row_to_renew(same, reconnect);
  auth::Account a;
  a.id = renewed ? renewed->id : engine::new_random_id();
  a.provider = "mail";
  a.subject = subject;
  a.display_name = any_char(name, [](char32_t c) { return !is_white_space(c); }) ? name : record.mail.address;
  a.email = record.mail.address;
  if (renewed) a.avatar = renewed->avatar;
  a.scopes = auth::split_scopes(record.oauth.scope);
  a.client_id = record.oauth.client_id;
  a.created_ms = renewed ? renewed->created_ms : now_ms;
  a.updated_ms = a.signed_in_ms = a.last_refreshed_ms = now_ms;
  TRY(auth::store_account_with_secret(accounts, a, auth::write_mail_credential(record), !renewed));
  return a;
}

}  // namespace

core::Result<AddMailAccount> read_add_mail_account(const Json& args) {
  if (!args.is_object()) return std::unexpected(json_error("invalid type: expected the arguments"));
  AddMailAccount out;
  auto sign_in = args.find("signIn");
  if (sign_in == args.end()) return std::unexpected(json_error("missing field `signIn`"));
  out.sign_in = TRY(read_sign_in(*sign_in));
  out.password = TRY(text_member(args, "password"));
  out.certificate_path = TRY(optional_text(args, "certificatePath"));
  out.reconnect = TRY(optional_text(args, "reconnect"));
  return out;
}

bool looks_like_email_address(std::string_view text) {
  auto at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  auto local = text.substr(0, at);
  auto domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  if (domain.find('.') == std::string_view::npos || domain.size() > 253 || domain.front() == '.' ||
      domain.back() == '.')
    return false;
  if (text.find_first_of("<>\",") != std::string_view::npos) return false;
  return !any_char(text, [](char32_t c) { return is_white_space(c) || is_control(c); });
}

core::Result<Server> check_typed_server(Server server, std::string_view label) {
  std::string host = trimmed(server.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = lower_ascii(host);
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  bool ok = !host.empty() && host.size() <= 253;
  if (ok && ec) {
    std::size_t start = 0;
    while (ok) {
      auto dot = host.find('.', start);
      std::string_view part = std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      ok = !part.empty() && part.size() <= 63 && part.front() != '-' && part.back() != '-' &&
           std::all_of(part.begin(), part.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
           });
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  if (!ok) return core::fail(fmt::format("That {} server name can't be used.", label));
  if (server.port == 0) return core::fail(fmt::format("Enter the {} port.", label));
  server.host = std::move(host);
  return server;
}

core::Result<std::vector<MailSettings>> mail_account_presets(const SignIn& sign_in) {
  const std::string address = trimmed(sign_in.address);
  if (!looks_like_email_address(address)) return core::fail("That doesn't look like an email address.");
  const std::string domain = domain_of(address);
  std::vector<MailSettings> candidates;
  if (sign_in.preset == "custom") {
    if (auth::is_gmail_domain(domain) ||
        (sign_in.typed.imap && core::iequals_ascii(trimmed(sign_in.typed.imap->host), auth::kGmailImapHost))) {
      SignIn gmail = sign_in;
      gmail.preset = "gmail";
      return mail_account_presets(gmail);
    }
    if (!sign_in.typed.imap || !sign_in.typed.smtp)
      return core::fail("Enter the IMAP and SMTP servers your provider gives.");
    auto imap = TRY(check_typed_server(*sign_in.typed.imap, "IMAP"));
    auto smtp = TRY(check_typed_server(*sign_in.typed.smtp, "SMTP"));
    std::string login = sign_in.typed.login ? trimmed(*sign_in.typed.login) : std::string();
    if (login.empty()) login = address;
    if (login.size() > 320 || any_char(login, is_control)) return core::fail("That login name can't be used.");
    candidates.push_back(MailSettings{"custom", address, imap, smtp, login, login, std::nullopt});
  } else {
    const auth::MailPreset* row = auth::mail_preset(sign_in.preset);
    if (!row) return core::fail("Choose your email provider.");
    Server imap = row->imap;
    Server smtp = row->smtp;
    if (row->id == "gmx" && auth::is_gmx_domestic_domain(domain)) {
      imap.host = auth::kGmxDomesticImap;
      smtp.host = auth::kGmxDomesticSmtp;
    } else if (row->id == "zoho") {
      const std::string region = sign_in.region.value_or("");
      const auto regions = auth::zoho_regions();
      if (std::none_of(regions.begin(), regions.end(), [&](const auto& r) { return r.key == region; }))
        return core::fail("Choose the region your Zoho account is in.");
      const std::string zone = auth::zoho_mail_domain(region);
      const char* pro = sign_in.organization ? "pro" : "";
      imap.host = fmt::format("imap{}.{}", pro, zone);
      smtp.host = fmt::format("smtp{}.{}", pro, zone);
    } else if (row->id == "proton") {
      for (auto [typed, server] : {std::pair{&sign_in.typed.imap, &imap}, std::pair{&sign_in.typed.smtp, &smtp}}) {
        if (!*typed) continue;
        if ((*typed)->port == 0) return core::fail("Enter the port Bridge shows.");
        server->port = (*typed)->port;
        server->security = (*typed)->security;
      }
    }
    if (row->local_part_login_first)
      candidates.push_back(MailSettings{std::string(row->id), address, imap, smtp,
                                        address.substr(0, address.find('@')), address, std::nullopt});
    candidates.push_back(MailSettings{std::string(row->id), address, imap, smtp, address, address, std::nullopt});
  }
  const std::string first_imap = lower_ascii(candidates.front().imap.host);
  if (auth::is_microsoft_consumer_domain(domain) || auth::is_microsoft_imap_host(first_imap))
    return core::fail(
        "Use Talvick's Outlook service for this address (Pipelines → Accounts → Microsoft). It "
        "doesn't need a password.");
  return candidates;
}

std::string mail_provider_name(const auth::MailPreset* preset, const std::vector<MailSettings>& candidates) {
  if (preset) return std::string(preset->name);
  return candidates.empty() ? std::string() : candidates.front().imap.host;
}

asio::awaitable<core::Result<auth::Account>> add_mail_account(
    std::shared_ptr<auth::AccountsContext> accounts, AddMailAccount args, MailLimits limits,
    std::uint64_t now_ms) {
  auto provider = accounts->providers("mail");
  if (!provider) co_return core::fail("Unknown provider mail.");
  const std::string password = trimmed(args.password);
  if (password.empty() || password.size() > 512 || any_char(password, is_control))
    co_return core::fail("Paste the password.");

  std::vector<MailSettings> candidates;
  std::optional<auth::Account> reconnected;
  if (args.reconnect) {
    auto stored = auth::load_account(*accounts, *args.reconnect);
    if (!stored) co_return core::fail(stored.error());
    reconnected = std::move(*stored);
    if (!accounts->secrets) co_return core::fail(std::string(kMissingServers));
    auto record = auth::load_mail_account_secret(*accounts->secrets, *args.reconnect);
    if (!record) co_return core::fail(record.error());
    if (!*record) co_return core::fail(std::string(kMissingServers));
    candidates.push_back((*record)->mail);
  } else {
    auto made = mail_account_presets(args.sign_in);
    if (!made) co_return core::fail(made.error());
    candidates = std::move(*made);
  }

  const bool proton = candidates.front().preset == "proton";
  const std::string certificate_path = args.certificate_path ? trimmed(*args.certificate_path) : std::string();
  if (!certificate_path.empty()) {
    if (!proton) co_return core::fail("A certificate file is only used for Proton Mail Bridge.");
    auto pin = auth::read_bridge_certificate(certificate_path);
    if (!pin) co_return core::fail(pin.error());
    for (auto& c : candidates) c.pinned_cert = *pin;
  }
  if (proton && !candidates.front().pinned_cert)
    co_return core::fail(
        "Choose the certificate Bridge exported (Settings → Advanced settings → Export TLS "
        "certificates → cert.pem).");
  const std::string name = mail_provider_name(auth::mail_preset(candidates.front().preset), candidates);

  // The IMAP login, candidate by candidate.
  std::optional<MailSettings> chosen;
  std::optional<std::string> pinned;
  const TrustSettings trust;
  for (const auto& candidate : candidates) {
    auto pin = check_pinned_certificate(candidate);
    if (!pin) co_return core::fail(pin.error().message);
    auto imap_call = connect_imap(candidate, password, *pin, limits, trust);
    auto session = co_await std::move(imap_call);
    if (!session) {
      if (session.error().kind == MailErrorKind::Auth) continue;
      co_return core::fail(session.error().message);
    }
    auto listed = co_await list_folders(**session);
    std::optional<MailError> listing_error;
    if (!listed) listing_error = listed.error();
    co_await logout_imap_session(std::move(*session));
    if (listing_error) {
      if (listing_error->kind == MailErrorKind::Auth) co_return core::fail(refused_sentence(name));
      co_return core::fail(listing_error->message);
    }
    chosen = candidate;
    pinned = std::move(*pin);
    break;
  }
  if (!chosen) co_return core::fail(refused_sentence(name));

  // The SMTP login; no mail is sent.
  auto smtp_call = send_smtp(*chosen, password, pinned, limits, trust);
  auto smtp = co_await std::move(smtp_call);
  if (!smtp) {
    if (smtp.error().kind == MailErrorKind::Auth)
      co_return core::fail(refused_sentence(name + "'s sending server"));
    co_return core::fail(smtp.error().message);
  }
  co_await quit_smtp_session(std::move(*smtp));

  const std::string subject = lower_ascii(chosen->address) + "|" + chosen->imap.host;
  if (reconnected && reconnected->subject != subject)
    co_return core::fail(fmt::format("That's a different mailbox from {}.", reconnected->email));

  auth::MailCredential record;
  record.oauth.client_id = std::string(auth::kMailPasswordKind);
  record.oauth.access_token = password;
  record.oauth.expires_at_ms = UINT64_MAX;
  record.oauth.scope = "mail:" + chosen->preset;
  record.oauth.account = chosen->address;
  record.mail = *chosen;
  auto stored = store_mail_sign_in(*accounts, record, subject, name, args.reconnect, now_ms);
  if (!stored) co_return core::fail(stored.error());
  auth::notify_accounts_changed(*accounts);
  co_return std::move(*stored);
}

asio::awaitable<core::Result<auth::Account>> check_mail_account(std::shared_ptr<auth::AccountsContext> accounts,
                                                              std::string account_id, MailLimits limits,
                                                              std::uint64_t now_ms) {
  auto mail_accounts = accounts_core_mail_accounts(accounts);
  auto account = load_mail_account(*mail_accounts, account_id);
  if (!account) co_return core::fail(account.error());
  auto pinned = check_pinned_certificate(account->settings);
  if (!pinned) co_return core::fail(pinned.error().message);
  const TrustSettings trust;
  auto login = connect_imap(account->settings, account->password, *pinned, limits, trust);
  auto session = co_await std::move(login);
  if (!session) {
    if (session.error().kind == MailErrorKind::Auth)
      mark_mail_account_needs_password(*mail_accounts, account_id, account->password, now_ms);
    co_return core::fail(session.error().message);
  }
  co_await logout_imap_session(std::move(*session));
  auto fresh = auth::load_account(*accounts, account_id);
  if (!fresh) co_return core::fail(fresh.error());
  fresh->last_refreshed_ms = now_ms;
  fresh->updated_ms = now_ms;
  if (auto saved = auth::save_account(*accounts->store, *fresh); !saved) co_return core::fail(saved.error());
  auth::notify_accounts_changed(*accounts);
  co_return std::move(*fresh);
}

}  // namespace talvick::pipelines::mailbox
