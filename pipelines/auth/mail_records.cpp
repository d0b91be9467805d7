/*
 * Converts a mail account's credential to and from the JSON text of its keychain entry. The OAuth
 * fields sit at the top level with a "mail" object beside them, so parse_mail_credential_json can
 * give the same text to the OAuth reader. The readers mirror the writers member by member and stop
 * at the first error; load_mail_account_secret then turns any parse error into "no mail record".
 */
#include "pipelines/auth/mail_records.h"

#include "pipelines/auth/credentials.h"

namespace talvick::pipelines::auth {

namespace {

core::Error bad(std::string text) { return core::Error{core::ErrorKind::InvalidInput, std::move(text)}; }

// A member that is null counts as present with the wrong type, not as missing. An empty string is
// accepted.
core::Result<std::string> required_text(const core::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(bad(std::string("missing field `") + name + "`"));
  if (!it->is_string())
    return std::unexpected(bad(std::string("invalid type for `") + name + "`, expected a string"));
  return it->get<std::string>();
}

}  // namespace

// read_server looks for exactly these member names; renaming one makes stored credentials
// unreadable.
core::OrderedJson write_server(const MailServer& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["host"] = s.host;
  j["port"] = s.port;
  j["security"] = s.security;
  return j;
}

core::OrderedJson write_mail_settings(const MailSettings& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["preset"] = m.preset;
  j["address"] = m.address;
  j["imap"] = write_server(m.imap);
  j["smtp"] = write_server(m.smtp);
  j["imapLogin"] = m.imap_login;
  j["smtpLogin"] = m.smtp_login;
  // Left out when there is no pin. The reader takes a missing member and a null one alike as no
  // pin.
  if (m.pinned_cert) j["pinnedCert"] = *m.pinned_cert;
  return j;
}

std::string write_mail_credential(const MailCredential& c) {
  core::OrderedJson j = core::OrderedJson::object();
  core::write_oauth_credential_fields(c.oauth, j);
  j["mail"] = write_mail_settings(c.mail);
  return core::to_json_text(j);
}

// Case matters: "starttls" is refused.
core::Result<std::string> read_security(const core::Json& value) {
  if (!value.is_string()) return std::unexpected(bad("invalid type for `security`, expected a string"));
  auto text = value.get<std::string>();
  if (text != "tls" && text != "startTls")
    return std::unexpected(bad("unknown variant `" + text + "`, expected `tls` or `startTls`"));
  return text;
}

core::Result<MailServer> read_server(const core::Json& value) {
  if (!value.is_object()) return std::unexpected(bad("invalid type: expected a server object"));
  MailServer s;
  s.host = TRY(required_text(value, "host"));
  auto port = value.find("port");
  if (port == value.end()) return std::unexpected(bad("missing field `port`"));
  // The range is tested on the 64-bit value, before the narrowing below, where 65536 would turn
  // into 0. Negative numbers, fractions and quoted numbers fail the type test; 0 passes.
  if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
    return std::unexpected(bad("invalid value for `port`, expected an integer 0..65535"));
  s.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  auto security = value.find("security");
  if (security == value.end()) return std::unexpected(bad("missing field `security`"));
  s.security = TRY(read_security(*security));
  return s;
}

// The members are checked in a fixed order, which decides the error reported when several are
// wrong. The preset is taken as any string and not looked up in the preset table.
core::Result<MailSettings> read_mail_settings(const core::Json& value) {
  if (!value.is_object()) return std::unexpected(bad("invalid type: expected the mail settings"));
  MailSettings m;
  m.preset = TRY(required_text(value, "preset"));
  m.address = TRY(required_text(value, "address"));
  auto imap = value.find("imap");
  if (imap == value.end()) return std::unexpected(bad("missing field `imap`"));
  m.imap = TRY(read_server(*imap));
  auto smtp = value.find("smtp");
  if (smtp == value.end()) return std::unexpected(bad("missing field `smtp`"));
  m.smtp = TRY(read_server(*smtp));
  m.imap_login = TRY(required_text(value, "imapLogin"));
  m.smtp_login = TRY(required_text(value, "smtpLogin"));
  if (auto pin = value.find("pinnedCert"); pin != value.end() && !pin->is_null()) {
    if (!pin->is_string())
      return std::unexpected(bad("invalid type for `pinnedCert`, expected a string"));
    m.pinned_cert = pin->get<std::string>();
  }
  return m;
}

core::Result<MailCredential> parse_mail_credential_json(std::string_view text) {
  // With duplicates refused, a text with two "mail" or two "host" members is an error instead of a
  // silent choice between them.
  auto json = TRY(core::parse_json(
      text, core::JsonReadOptions{.duplicates = core::DuplicateMembers::Refused}));
  if (!json.is_object()) return std::unexpected(bad("invalid type: expected a mail credential"));
  auto mail = json.find("mail");
  if (mail == json.end()) return std::unexpected(bad("missing field `mail`"));
  MailCredential c;
  c.mail = TRY(read_mail_settings(*mail));
  // Every other member is the OAuth record's (which skips the "mail" member it does not know).
  c.oauth = TRY(core::parse_oauth_credential_json(text));
  return c;
}

core::Result<std::optional<MailCredential>> load_mail_account_secret(platform::SecretStore& secrets,
                                                                     std::string_view account_id) {
  // A keychain error is returned as an error, so callers can tell it from a missing entry, which
  // gives an empty optional.
  auto stored = TRY(secrets.get(account_secret_entry(account_id)));
  if (!stored) return std::optional<MailCredential>();
  auto parsed = parse_mail_credential_json(*stored);
  // The reader's errors never reach the user: an unreadable or foreign record is no mail record.
  if (!parsed || parsed->oauth.client_id != kMailPasswordKind) return std::optional<MailCredential>();
  return std::optional<MailCredential>(std::move(*parsed));
}

}  // namespace talvick::pipelines::auth
