/*
 * Builds the table of mail providers once and answers lookups from it, next to a few tests on
 * domains and hosts. mail_presets owns the table, mail_preset hands out pointers into it, and
 * mail_preset_list_json turns the visible rows into JSON and adds a "custom" row that the table
 * does not have. The JSON builder compares row ids ("zoho", "proton", "gmail") to set extra
 * members, so an id changed in build_presets must be changed there too.
 */
#include "pipelines/auth/mail_presets.h"

#include <array>

#include <fmt/format.h>

namespace talvick::pipelines::auth {

namespace {

// "tls" and "startTls" are the exact spellings read_security accepts; a mail credential saved with
// another one would not read back.
MailServer tls(std::string_view host, std::uint16_t port) {
  return MailServer{std::string(host), port, "tls"};
}
MailServer starttls(std::string_view host, std::uint16_t port) {
  return MailServer{std::string(host), port, "startTls"};
}

// The lists are filled by position: sent, drafts, archive, trash, junk, all. The empty last one
// means there is no name to try for an all-mail folder.
MailFolderNames plain_folders() {
  return {{"Sent"}, {"Drafts"}, {"Archive"}, {"Trash"}, {"Spam", "Junk"}, {}};
}
// Shared by the Yahoo and AOL rows, so a name changed for one changes for both. The singular
// "Draft" is tried before "Drafts".
MailFolderNames yahoo_folders() {
  return {{"Sent"}, {"Draft", "Drafts"}, {"Archive"}, {"Trash"}, {"Bulk", "Bulk Mail", "Spam"}, {}};
}
// German names come first and English ones serve as the fallback; russian_folders does it the
// other way round.
MailFolderNames german_folders() {
  return {{"Gesendet", "Sent"},       {"Entwürfe", "Drafts"},        {"Archiv", "Archive"},
          {"Gelöscht", "Papierkorb", "Trash"}, {"Spamverdacht", "Spam"}, {}};
}
MailFolderNames russian_folders() {
  return {{"Sent", "Отправленные"}, {"Drafts", "Черновики"}, {"Archive", "Архив"},
          {"Trash", "Корзина"},     {"Spam", "Спам"},        {}};
}

constexpr std::string_view kAppleAccountHost = "account.apple.com";
constexpr std::string_view kGoogleAppPasswords = "myaccount.google.com/apppasswords";
constexpr std::string_view kZohoBase = "zoho";
constexpr std::string_view kZohoCanada = "zohocloud.ca";

// The rows are filled by position, in the order of MailPreset's fields. The two booleans at the
// end are local_part_login_first and then hidden; swapping them still compiles, so check both when
// adding a row. The order of the push_back calls is the order in which the rows are listed.
std::vector<MailPreset> build_presets() {
  std::vector<MailPreset> t;
  // The one row that sets local_part_login_first. Its two servers differ in security: IMAP is
  // encrypted from the start on 993, SMTP upgrades with STARTTLS on 587.
  t.push_back({"https://account.apple.com/account/manage", "icloud", "iCloud Mail",
               "App-specific password",
               fmt::format("Your Apple Account needs two-factor authentication. At {}, open Sign-In "
                           "and Security → App-Specific Passwords, make one named Talvick and "
                           "paste it here. Changing your Apple Account password cancels it.",
                           kAppleAccountHost),
               {{"Sent Messages"}, {"Drafts"}, {"Archive"}, {"Deleted Messages"}, {"Junk"}, {}},
               tls("imap.mail.me.com", 993), starttls("smtp.mail.me.com", 587), true, false});
  // Gmail names its system folders under "[Gmail]" or "[Google Mail]" depending on the account, so
  // both are tried, and the trash also as "Bin". Archived mail has no folder of its own there and
  // stays in All Mail; hence the empty archive list and the only filled `all` list.
  t.push_back({"https://myaccount.google.com/apppasswords", "gmail", "Gmail", "App password",
               fmt::format(
                   "Your Google account needs 2-Step Verification. Then open App passwords ({}), "
                   "make one named Talvick and paste the 16 letters here. Gmail labels show up as "
                   "folders. If Google says app passwords aren't available, your organisation "
                   "turned them off: use your own Google client instead. Changing your Google "
                   "password cancels the app password.",
                   kGoogleAppPasswords),
               {{"[Gmail]/Sent Mail", "[Google Mail]/Sent Mail"},
                {"[Gmail]/Drafts", "[Google Mail]/Drafts"},
                {},
                {"[Gmail]/Trash", "[Google Mail]/Trash", "[Gmail]/Bin", "[Google Mail]/Bin"},
                {"[Gmail]/Spam", "[Google Mail]/Spam"},
                {"[Gmail]/All Mail", "[Google Mail]/All Mail"}},
               tls(kGmailImapHost, 993), tls("smtp.gmail.com", 465), false, false});
  // Hidden rows stay out of the offered list, but mail_preset still finds them by id. This one and
  // AOL's are the two hidden rows.
  t.push_back({"https://login.yahoo.com/account/security", "yahoo", "Yahoo Mail", "App password",
               "In Yahoo, open Account Security → External connections → Create app password, "
               "name it Talvick and paste it here. It keeps working after you change your Yahoo "
               "password, so delete it there when you stop using Talvick.",
               yahoo_folders(), tls("imap.mail.yahoo.com", 993), tls("smtp.mail.yahoo.com", 465),
               false, true});
  t.push_back({"https://login.aol.com/account/security", "aol", "AOL Mail", "App password",
               "In AOL, open Account Security → Generate app password, name it Talvick and paste "
               "it here.",
               yahoo_folders(), tls("imap.aol.com", 993), tls("smtp.aol.com", 465), false, true});
  // Bridge runs on the user's own computer, so both servers are on the loopback address with
  // Bridge's own ports. The password comes from the Bridge application, so there is no page to
  // link to. This is the row whose "certificate" member is true in the JSON.
  t.push_back({std::nullopt, "proton", "Proton Mail (Bridge)", "Bridge password",
               "Proton Mail Bridge must be installed and running on this computer (paid Proton "
               "plans). In Bridge, open your account and copy the IMAP/SMTP password Bridge shows "
               "(not your Proton password). Then open Settings → Advanced settings → Export TLS "
               "certificates and choose the cert.pem it saved, so Talvick only talks to your "
               "Bridge.",
               plain_folders(), starttls("127.0.0.1", 1143), starttls("127.0.0.1", 1025), false,
               false});
  // The hosts are those of the "com" region. The other regions are offered through the "regions"
  // member, and zoho_mail_domain gives their domains.
  t.push_back({"https://accounts.zoho.com/home#security/app_password", "zoho", "Zoho Mail",
               "Password or application-specific password",
               "First turn IMAP on: Zoho Mail → Settings → Mail Accounts → your address → IMAP "
               "Access. With two-factor authentication (or a Google, SAML or other sign-in), make "
               "an application-specific password in Zoho Accounts → Security and paste it here. "
               "Pick the region your account is in (Zoho Mail shows it under Settings → Mail "
               "Accounts → Server Configuration Details).",
               plain_folders(), tls("imap.zoho.com", 993), tls("smtp.zoho.com", 465), false, false});
  t.push_back({"https://app.fastmail.com/settings/security/apps", "fastmail", "Fastmail",
               "App password",
               "Easier: Accounts → Fastmail signs in through the browser with no password to make. "
               "To use an app password instead: in Fastmail, open Settings → Privacy & Security → "
               "Manage app passwords, make one named Talvick with access to Mail (IMAP/POP/SMTP) "
               "and paste it here. Your normal Fastmail password won't work. Fastmail's Basic plan "
               "has no IMAP.",
               plain_folders(), tls("imap.fastmail.com", 993), tls("smtp.fastmail.com", 465), false,
               false});
  // These are the gmx.com hosts. The domains that is_gmx_domestic_domain accepts have separate
  // host constants in the header, so a change of servers may concern both places.
  t.push_back({std::nullopt, "gmx", "GMX", "Password",
               "First allow it in GMX: Email → Settings → POP3 & IMAP → “Enable access to this "
               "account via POP3 and IMAP”. GMX turns this off again after a long time unused. "
               "Then paste your GMX password (or an application password if you use two-factor "
               "authentication).",
               german_folders(), tls("imap.gmx.com", 993), starttls("mail.gmx.com", 587), false,
               false});
  t.push_back({std::nullopt, "webde", "WEB.DE", "Password",
               "First allow it in WEB.DE: E-Mail → Einstellungen → POP3/IMAP Abruf → “POP3 und "
               "IMAP Zugriff erlauben”. Then paste your WEB.DE password (or an application "
               "password if you use two-factor authentication).",
               german_folders(), tls("imap.web.de", 993), starttls("smtp.web.de", 587), false,
               false});
  t.push_back({"https://id.yandex.com/security/app-passwords", "yandex", "Yandex Mail",
               "App password",
               "In Yandex Mail, open Settings → Email clients and allow IMAP with app passwords. "
               "Then in Yandex ID → Security → App passwords, make a Mail password named Talvick "
               "and paste it here (it's shown once).",
               russian_folders(), tls("imap.yandex.com", 993), tls("smtp.yandex.com", 465), false,
               false});
  t.push_back({"https://account.mail.ru/user/2-step-auth/passwords", "mailru", "Mail.ru",
               "Password for external applications",
               "In Mail.ru, open Security → Passwords for external applications, make one for "
               "Talvick with access to mail (IMAP and SMTP) and paste it here. Mail.ru may ask for "
               "a Mail Space subscription for this.",
               russian_folders(), tls("imap.mail.ru", 993), tls("smtp.mail.ru", 465), false, false});
  return t;
}

// A key doubles as the ending of the region's mail domain: "com.au" gives "zoho.com.au". "ca" is
// the exception that zoho_mail_domain handles. The size is written out, so a ninth region needs it
// raised.
constexpr std::array<ZohoRegion, 8> kZohoRegions = {{{"com", "United States"},
                                                     {"eu", "Europe"},
                                                     {"in", "India"},
                                                     {"com.au", "Australia"},
                                                     {"jp", "Japan"},
                                                     {"ca", "Canada"},
                                                     {"sa", "Saudi Arabia"},
                                                     {"com.cn", "China"}}};

constexpr std::string_view kCustomHelp =
    "Your provider's help pages list its IMAP and SMTP servers (for example under “set up email "
    "in another app”). Use the encrypted ports (IMAP 993, SMTP 465 or 587 with STARTTLS); Talvick "
    "never connects without encryption, and a server needs a proper certificate. If your provider "
    "offers app passwords, make one for Talvick.";

}  // namespace

std::span<const MailPreset> mail_presets() {
  // Built on the first call, since the help texts are formatted at run time; C++ makes that
  // initialisation safe across threads. The vector is const and lives until the program ends, so
  // spans and row pointers stay valid.
  static const std::vector<MailPreset> kPresets = build_presets();
  return kPresets;
}

// The comparison is case-sensitive: "gmail" finds its row, "Gmail" gives null. The pointer belongs
// to the table, and callers must handle null, which is also the answer for "custom".
const MailPreset* mail_preset(std::string_view id) {
  for (const auto& p : mail_presets()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::span<const ZohoRegion> zoho_regions() { return kZohoRegions; }

// The key is not looked up in the region table: a key other than "ca" is simply appended, as in
// "zoho.jp". Callers should pass keys taken from zoho_regions.
std::string zoho_mail_domain(std::string_view key) {
  if (key == "ca") return std::string(kZohoCanada);
  return fmt::format("{}.{}", kZohoBase, key);
}

// Exact comparison, as in the other domain and host tests here, so the text must already be in
// lower case.
bool is_gmail_domain(std::string_view domain) {
  return domain == "gmail.com" || domain == "googlemail.com";
}

// gmx.com is left out on purpose of the test: its servers are the ones in the "gmx" row.
bool is_gmx_domestic_domain(std::string_view domain) {
  return domain == "gmx.de" || domain == "gmx.at" || domain == "gmx.ch" || domain == "gmx.net";
}

// A prefix test covers the country variants, such as "hotmail.co.uk" and "outlook.de", without
// listing them. The dot in each brand keeps a domain like "outlooks.com" from matching.
bool is_microsoft_consumer_domain(std::string_view domain) {
  for (std::string_view brand : {"outlook.", "hotmail.", "live.", "msn."}) {
    if (domain.starts_with(brand)) return true;
  }
  return false;
}

bool is_microsoft_imap_host(std::string_view host) {
  return host == "outlook.office365.com" || host == "imap-mail.outlook.com";
}

core::OrderedJson mail_preset_list_json() {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& p : mail_presets()) {
    if (p.hidden) continue;
    core::OrderedJson e = core::OrderedJson::object();
    e["id"] = p.id;
    e["name"] = p.name;
    e["passwordLabel"] = p.password_label;
    // Without a page the member is still written, as null, so each entry has the same set of
    // members.
    e["passwordUrl"] = p.password_url ? core::OrderedJson(*p.password_url) : core::OrderedJson();
    e["help"] = p.help;
    core::OrderedJson regions = core::OrderedJson::array();
    // Each region is a pair of key and label, such as ["eu", "Europe (zoho.eu)"] or ["ca", "Canada
    // (zohocloud.ca)"]. Other providers get an empty array, not a missing member.
    if (p.id == "zoho") {
      for (const auto& r : kZohoRegions)
        regions.push_back(
            core::OrderedJson::array({r.key, fmt::format("{} ({})", r.place, zoho_mail_domain(r.key))}));
    }
    e["regions"] = std::move(regions);
    e["typedServers"] = false;
    e["certificate"] = p.id == "proton";
    e["imapPort"] = p.imap.port;
    e["smtpPort"] = p.smtp.port;
    e["ownClientHint"] = p.id == "gmail";
    list.push_back(std::move(e));
  }
  // Written by hand with the same members as the rows above; a member added there must be added
  // here too. typedServers is true only in this entry, and the two ports are those for connections
  // encrypted from the start.
  core::OrderedJson custom = core::OrderedJson::object();
  custom["id"] = "custom";
  custom["name"] = "Another provider (type the servers)";
  custom["passwordLabel"] = "Password";
  custom["passwordUrl"] = nullptr;
  custom["help"] = kCustomHelp;
  custom["regions"] = core::OrderedJson::array();
  custom["typedServers"] = true;
  custom["certificate"] = false;
  custom["imapPort"] = 993;
  custom["smtpPort"] = 465;
  custom["ownClientHint"] = false;
  list.push_back(std::move(custom));
  return list;
}

}  // namespace talvick::pipelines::auth
