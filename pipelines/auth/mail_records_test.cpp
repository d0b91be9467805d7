// The mail account's keychain record and the mail presets.
#include "pipelines/auth/mail_certificate.h"
#include "pipelines/auth/mail_presets.h"
#include "pipelines/auth/mail_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.h"

#include "platform/fake/memory_secret_store.h"

namespace talvick::pipelines::auth {
namespace {

constexpr std::string_view kOAuth =
    R"("clientId":"mail-password","accessToken":"pw","refreshToken":null,)"
    R"("expiresAtMs":18446744073709551615,"scope":"mail:gmail","account":"a@b.example",)"
    R"("refreshExpiresAtMs":null)";
constexpr std::string_view kSettings =
    R"({"preset":"gmail","address":"a@b.example",)"
    R"("imap":{"host":"imap.gmail.com","port":993,"security":"tls"},)"
    R"("smtp":{"host":"smtp.gmail.com","port":465,"security":"startTls"},)"
    R"("imapLogin":"a","smtpLogin":"a@b.example"})";

std::string record(std::string_view settings, std::string_view oauth = kOAuth) {
  return "{" + std::string(oauth) + ",\"mail\":" + std::string(settings) + "}";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(MailRecordsTest, WritesTheOAuthMembersThenTheSettingsAndReadsThemBack) {
  MailCredential c;
  c.oauth.client_id = "mail-password";
  c.oauth.access_token = "pw";
  c.oauth.expires_at_ms = 18446744073709551615ull;
  c.oauth.scope = "mail:gmail";
  c.oauth.account = "a@b.example";
  c.mail = {"gmail", "a@b.example", {"imap.gmail.com", 993, "tls"},
            {"smtp.gmail.com", 465, "startTls"}, "a", "a@b.example", std::nullopt};
  const std::string text = write_mail_credential(c);
  EXPECT_EQ(text, record(kSettings));
  auto back = parse_mail_credential_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
  c.mail.pinned_cert = "AAEC";
  EXPECT_NE(write_mail_credential(c).find(R"("smtpLogin":"a@b.example","pinnedCert":"AAEC"})"),
            std::string::npos);
}

TEST(MailRecordsTest, ReadsOnlyWholeMailRecordsOfTheMailKind) {
  platform::fake::MemorySecretStore keychain;
  struct Case {
    std::string name;
    std::optional<std::string> entry;  // none: no entry
    bool reads;
  };
  const std::vector<Case> cases = {
      {"whole", record(kSettings), true},
      {"no entry", std::nullopt, false},
      {"empty object", "{}", false},
      {"another kind", record(kSettings, replaced(std::string(kOAuth), "mail-password",
                                                   "personal-access-token")),
       false},
      {"clientId twice", "{\"clientId\":\"x\"," + record(kSettings).substr(1), false},
      {"trailing text", record(kSettings) + " x", false},
      {"trailing space", record(kSettings) + " \n", true},
      {"port 65536", record(replaced(std::string(kSettings), "993", "65536")), false},
      {"security in capitals", record(replaced(std::string(kSettings), "\"tls\"", "\"TLS\"")), false},
      {"no imapLogin", record(replaced(std::string(kSettings), R"("imapLogin":"a",)", "")), false},
      {"pinnedCert null",
       record(replaced(std::string(kSettings), "\"smtpLogin\"", R"("pinnedCert":null,"smtpLogin")")),
       true},
      {"unknown members", record(replaced(std::string(kSettings), "\"preset\"", R"("x":[1],"preset")")),
       true},
      {"typed wrong", record(replaced(std::string(kSettings), R"("a@b.example",)", "7,")), false},
  };
  for (const auto& c : cases) {
    if (c.entry)
      ASSERT_TRUE(keychain.set("pipelines-account-m1", *c.entry));
    else
      ASSERT_TRUE(keychain.remove("pipelines-account-m1"));
    auto got = load_mail_account_secret(keychain, "m1");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->has_value(), c.reads) << c.name;
    if (*got) {
      EXPECT_EQ((*got)->oauth.access_token, "pw") << c.name;
      EXPECT_FALSE((*got)->mail.pinned_cert) << c.name;
    }
  }
  keychain.set_state(platform::fake::Keychain::Failing);
  EXPECT_FALSE(load_mail_account_secret(keychain, "m1")) << "a locked keyring is an error";
}

TEST(MailPresetsTest, LooksUpExactIdsHiddenOnesIncluded) {
  ASSERT_NE(mail_preset("gmail"), nullptr);
  EXPECT_EQ(mail_preset("gmail")->name, "Gmail");
  for (std::string_view none : {"Gmail", "custom", ""}) EXPECT_EQ(mail_preset(none), nullptr) << none;
  for (std::string_view hidden : {"yahoo", "aol"}) {
    ASSERT_NE(mail_preset(hidden), nullptr);
    EXPECT_TRUE(mail_preset(hidden)->hidden);
  }
  EXPECT_EQ(mail_presets().size(), 11u);
  EXPECT_TRUE(mail_preset("icloud")->local_part_login_first);
  EXPECT_EQ(mail_preset("proton")->imap, (MailServer{"127.0.0.1", 1143, "startTls"}));
  EXPECT_EQ(mail_preset("gmx")->folders.trash,
            (std::vector<std::string_view>{"Gelöscht", "Papierkorb", "Trash"}));
  EXPECT_EQ(zoho_mail_domain("eu"), "zoho.eu");
  EXPECT_EQ(zoho_mail_domain("ca"), "zohocloud.ca");
}

TEST(MailPresetsTest, TheListOffersNineRowsInOrderThenTheTypedServers) {
  auto list = mail_preset_list_json();
  ASSERT_EQ(list.size(), 10u);
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"icloud", "gmail", "proton", "zoho", "fastmail", "gmx",
                                           "webde", "yandex", "mailru", "custom"}));
  std::vector<std::string> members;
  for (const auto& [k, v] : list[0].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "passwordLabel", "passwordUrl", "help",
                                               "regions", "typedServers", "certificate", "imapPort",
                                               "smtpPort", "ownClientHint"}));
  EXPECT_EQ(list[0]["smtpPort"], 587);
  EXPECT_EQ(list[1]["ownClientHint"], true);
  EXPECT_EQ(list[2]["certificate"], true);
  EXPECT_TRUE(list[2]["passwordUrl"].is_null());
  EXPECT_EQ(list[2]["imapPort"], 1143);
  ASSERT_EQ(list[3]["regions"].size(), 8u);
  EXPECT_EQ(list[3]["regions"][1], core::OrderedJson::array({"eu", "Europe (zoho.eu)"}));
  EXPECT_EQ(list[3]["regions"][5], core::OrderedJson::array({"ca", "Canada (zohocloud.ca)"}));
  EXPECT_TRUE(list[0]["regions"].empty());
  EXPECT_EQ(list[9]["name"], "Another provider (type the servers)");
  EXPECT_EQ(list[9]["typedServers"], true);
  EXPECT_EQ(list[9]["imapPort"], 993);
  EXPECT_EQ(list[9]["smtpPort"], 465);
  EXPECT_NE(list[1]["help"].get<std::string>().find("(myaccount.google.com/apppasswords)"),
            std::string::npos);
}

TEST(MailCertificateTest, FindsTheFirstCertificateBlock) {
  const std::string der = "\x30\x03\x02\x01\x07";
  const std::string body = core::base64_encode(der);
  const std::string cert = "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
  const std::string other = "-----BEGIN CERTIFICATE-----\nMAMCAQg=\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto crlf = [](std::string t) {
    std::string out;
    for (char c : t) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;  // the DER bytes, or the message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a key, then the certificate", key + cert, der, true},
      {"a chain: the first", cert + other, der, true},
      {"CR LF lines", crlf(key + cert), der, true},
      {"CR lines", "-----BEGIN CERTIFICATE-----\r" + body + "\r-----END CERTIFICATE-----", der, true},
      {"empty", "", "That file has no certificate in it. Choose the cert.pem that Bridge exported.", false},
      {"DER without armour", der, "That file has no certificate in it. Choose the cert.pem that Bridge exported.", false},
      {"no END", "-----BEGIN CERTIFICATE-----\n" + body + "\n",
       "That certificate file can't be read. Export it from Bridge again.", false},
      {"not base64", "-----BEGIN CERTIFICATE-----\n*&^\n-----END CERTIFICATE-----\n",
       "That certificate file can't be read. Export it from Bridge again.", false},
  };
  for (const auto& c : cases) {
    auto got = first_pem_certificate(c.bytes);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.result) << c.name;
  }
  EXPECT_EQ(certificate_fingerprint(der).size(), 95u);
  EXPECT_EQ(certificate_fingerprint(der).find_first_of("abcdef"), std::string::npos);
}

TEST(MailCertificateTest, FilesUpTo64KiBAreRead) {
  auto dir = std::filesystem::temp_directory_path() / ("talvick-cert-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMAMCAQc=\n-----END CERTIFICATE-----\n";
  auto write = [&](const char* name, std::size_t size) {
    std::string text = cert;
    text.resize(size, '\n');
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  auto exact = read_bridge_certificate(write("exact.pem", 65'536));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(*exact, "MAMCAQc=");
  EXPECT_EQ(read_bridge_certificate(write("big.pem", 65'537)).error().message,
            "That file is too big to be Bridge's certificate.");
  EXPECT_EQ(check_picked_certificate(write("big2.pem", 65'537)).error().message,
            "That file is too big to be Bridge's certificate.");
  EXPECT_EQ(read_bridge_certificate(dir / "missing.pem").error().message,
            "That certificate file can't be opened.");
  EXPECT_EQ(check_picked_certificate(dir / "missing.pem").error().message, "That file can't be opened.");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvick::pipelines::auth
