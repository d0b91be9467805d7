#include "pipelines/mailbox/mail_settings.h"

#include "core/crypto.h"
#include "core/json.h"

namespace talvick::pipelines::mailbox {

namespace {

core::OrderedJson server_json(const Server& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["host"] = s.host;
  j["port"] = s.port;
  j["security"] = s.security;
  return j;
}

core::Result<Server> server_from(const core::Json& j, const char* name) {
  if (!j.contains(name) || !j[name].is_object())
    return core::fail(core::ErrorKind::InvalidInput, std::string("missing field `") + name + "`");
  const auto& s = j[name];
  Server out;
  if (!s.contains("host") || !s["host"].is_string() || !s.contains("port") ||
      !s["port"].is_number_unsigned() || s["port"].get<std::uint64_t>() > 65535 ||
      !s.contains("security") || !s["security"].is_string())
    return core::fail(core::ErrorKind::InvalidInput, std::string("invalid server `") + name + "`");
  out.host = s["host"].get<std::string>();
  out.port = static_cast<std::uint16_t>(s["port"].get<std::uint64_t>());
  out.security = s["security"].get<std::string>();
  return out;
}

}  // namespace

std::string settings_json(const MailSettings& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["preset"] = m.preset;
  j["address"] = m.address;
  j["imap"] = server_json(m.imap);
  j["smtp"] = server_json(m.smtp);
  j["imapLogin"] = m.imap_login;
  j["smtpLogin"] = m.smtp_login;
  if (m.pinned_cert) j["pinnedCert"] = *m.pinned_cert;
  return core::to_json_text(j);
}

core::Result<MailSettings> settings_from_json(std::string_view text) {
  auto j = TRY(core::parse_json<core::Json>(text));
  if (!j.is_object()) return core::fail(core::ErrorKind::InvalidInput, "mail settings aren't an object");
  MailSettings m;
  auto text_of = [&](const char* name, std::string& out) -> core::Status {
    if (!j.contains(name) || !j[name].is_string())
      return core::fail(core::ErrorKind::InvalidInput, std::string("missing field `") + name + "`");
    out = j[name].get<std::string>();
    return {};
  };
  if (j.contains("preset") && j["preset"].is_string()) m.preset = j["preset"].get<std::string>();
  TRY(text_of("address", m.address));
  m.imap = TRY(server_from(j, "imap"));
  m.smtp = TRY(server_from(j, "smtp"));
  TRY(text_of("imapLogin", m.imap_login));
  TRY(text_of("smtpLogin", m.smtp_login));
  if (j.contains("pinnedCert") && j["pinnedCert"].is_string())
    m.pinned_cert = j["pinnedCert"].get<std::string>();
  return m;
}

std::string session_key(const MailSettings& settings, std::string_view password) {
  std::string text = settings_json(settings);
  text.push_back('\0');
  text.append(password);
  return core::sha256(text);
}

}  // namespace talvick::pipelines::mailbox
