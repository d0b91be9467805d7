// What the mail sign-in form gives, turned into the settings to try.
#include "pipelines/mailbox/mail_sign_in.h"

#include <gtest/gtest.h>

namespace talvick::pipelines::mailbox {
namespace {

// Builds a form with typed servers. Passing nullopt for a server leaves that side of the form
// unfilled, which the cases for a missing SMTP server rely on.
SignIn custom(std::string address, std::optional<Server> imap, std::optional<Server> smtp,
              std::optional<std::string> login = std::nullopt) {
  SignIn s;
  s.preset = "custom";
  s.address = std::move(address);
  s.typed = {std::move(imap), std::move(smtp), std::move(login)};
  return s;
}
SignIn preset(std::string id, std::string address) {
  SignIn s;
  s.preset = std::move(id);
  s.address = std::move(address);
  return s;
}
// The default port serves for SMTP servers too, in cases where the port plays no part in the
// result.
Server tls(std::string host, std::uint16_t port = 993) { return Server{std::move(host), port, "tls"}; }

TEST(MailSignInTest, AddressesThatLookLikeEmail) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a@b.example", true},       {"a@.b@c.example", true},   {"a@b", false},
      {"@b.example", false},       {"a@.b.example", false},    {"a@b.example.", false},
      {"a b@c.example", false},    {"a@b.ex\u00A0ample", false}, {"<a@b.example>", false},
      {"a,b@c.example", false},    {std::string(64, 'x') + "@b.example", true},
      {std::string(65, 'x') + "@b.example", false}, {"a\x01@b.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_email_address(c.text), c.ok) << c.text;
}

TEST(MailSignInTest, TypedServersAreCheckedAndNormalised) {
  // The spaces have to go before the dots: in " Mail.Example.COM.. " the dots are at the end only
  // once the last space is cut.
  auto ok = check_typed_server(tls(" Mail.Example.COM.. "), "IMAP");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "mail.example.com");
  // DNS allows 253 characters for a name and 63 for a label, and the two long hosts are one over.
  // The 254-letter host is also a single label, so either length rule refuses it. Port 0 is wrong
  // as well, which is what lets the message show the order of the checks.
  for (const auto& host : {std::string(254, 'a'), std::string(64, 'a') + ".example", std::string("-a.example"),
                           std::string("a_b.example"), std::string("")}) {
    auto bad = check_typed_server(tls(host, 0), "SMTP");
    ASSERT_FALSE(bad) << host;
    EXPECT_EQ(bad.error().message, "That SMTP server name can't be used.") << "the host comes before the port";
  }
  // Plain IP addresses count as hosts, also an IPv6 one, which has colons and no dots.
  EXPECT_TRUE(check_typed_server(tls("127.0.0.1"), "IMAP"));
  EXPECT_TRUE(check_typed_server(tls("::1"), "IMAP"));
  EXPECT_EQ(check_typed_server(tls("mail.example", 0), "IMAP").error().message, "Enter the IMAP port.");
}

TEST(MailSignInTest, PresetsGiveTheCandidatesOrTheFormsMessage) {
  struct Case {
    const char* name;
    SignIn sign_in;
    std::string message;  // empty: candidates
  };
  // Region keys are matched by exact case: "EU" is refused here, while a lower-case key such as
  // "ca" is taken in the next test.
  SignIn zoho_caps = preset("zoho", "a@b.example");
  zoho_caps.region = "EU";
  // No SMTP server is set, yet the expected message is the one about the port.
  SignIn proton_zero = preset("proton", "a@b.example");
  proton_zero.typed.imap = Server{"127.0.0.1", 0, "tls"};
  // Preset ids are matched by exact case, so "Gmail" is unknown. The last two cases show that
  // Outlook is recognised in two ways, by the address's domain in whatever case and by a typed
  // server's host, and that it wins over the chosen preset.
  const std::vector<Case> cases = {
      {"no address", preset("gmail", "a@b"), "That doesn't look like an email address."},
      {"unknown preset", preset("Gmail", "a@b.example"), "Choose your email provider."},
      {"missing SMTP", custom("a@b.example", tls("imap.b.example"), std::nullopt),
       "Enter the IMAP and SMTP servers your provider gives."},
      {"long login", custom("a@b.example", tls("i.b.example"), tls("s.b.example"), std::string(321, 'l')),
       "That login name can't be used."},
      {"Zoho region in capitals", zoho_caps, "Choose the region your Zoho account is in."},
      {"Bridge port 0", proton_zero, "Enter the port Bridge shows."},
      {"Outlook address", preset("gmail", "a@Outlook.com"),
       "Use Talvick's Outlook service for this address (Pipelines → Accounts → Microsoft). It "
       "doesn't need a password."},
      {"Office 365 server", custom("a@b.example", tls("outlook.office365.com"), tls("s.b.example")),
       "Use Talvick's Outlook service for this address (Pipelines → Accounts → Microsoft). It "
       "doesn't need a password."},
  };
  for (const auto& c : cases) {
    auto got = mail_account_presets(c.sign_in);
    // ASSERT ends the test at the first case that gives candidates, so the error is read only from
    // a failed result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
  }
}

TEST(MailSignInTest, CandidatesOfThePresets) {
  // iCloud tries the part before the first at sign first.
  auto icloud = mail_account_presets(preset("icloud", " a@.b@c.example "));
  // The spaces around the address are trimmed. Only the IMAP login differs between the candidates:
  // the first already uses the whole address for SMTP, and the second uses it for IMAP too.
  ASSERT_TRUE(icloud);
  ASSERT_EQ(icloud->size(), 2u);
  EXPECT_EQ((*icloud)[0].imap_login, "a");
  EXPECT_EQ((*icloud)[0].smtp_login, "a@.b@c.example");
  EXPECT_EQ((*icloud)[1].imap_login, "a@.b@c.example");

  // Typed Gmail servers or a Gmail address become the Gmail preset.
  for (const auto& s : {custom("a@GMail.com", tls("x.example"), tls("y.example")),
                        custom("a@b.example", tls("  IMAP.GMAIL.COM "), std::nullopt)}) {
    // The second form has no SMTP server and still succeeds, so the Gmail host must be recognised
    // before both servers are demanded. It is compared trimmed and in lower case.
    auto gmail = mail_account_presets(s);
    ASSERT_TRUE(gmail);
    ASSERT_EQ(gmail->size(), 1u);
    EXPECT_EQ((*gmail)[0].preset, "gmail");
    EXPECT_EQ((*gmail)[0].imap.host, "imap.gmail.com");
  }

  // The two members act on different parts of the host: the region gives the domain
  // "zohocloud.ca", and the organization turns "imap" and "smtp" into "imappro" and "smtppro".
  SignIn zoho = preset("zoho", "a@b.example");
  zoho.region = "ca";
  zoho.organization = true;
  auto z = mail_account_presets(zoho);
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[0].imap.host, "imappro.zohocloud.ca");
  EXPECT_EQ((*z)[0].smtp.host, "smtppro.zohocloud.ca");
  SignIn fast = preset("fastmail", "a@b.example");
  fast.organization = true;
  fast.region = "nowhere";
  EXPECT_EQ((*mail_account_presets(fast))[0].imap.host, "imap.fastmail.com") << "Zoho's members are Zoho's";

  // For GMX the address's domain chooses the server: gmx.com has its own, and gmx.at goes to
  // gmx.net.
  EXPECT_EQ((*mail_account_presets(preset("gmx", "a@gmx.at")))[0].imap.host, "imap.gmx.net");
  EXPECT_EQ((*mail_account_presets(preset("gmx", "a@gmx.com")))[0].imap.host, "imap.gmx.com");

  SignIn proton = preset("proton", "a@b.example");
  proton.typed.imap = Server{"ignored", 1144, "tls"};
  proton.typed.smtp = Server{"ignored", 1026, "tls"};
  auto p = mail_account_presets(proton);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].imap, (Server{"127.0.0.1", 1144, "tls"}));
  EXPECT_EQ((*p)[0].smtp, (Server{"127.0.0.1", 1026, "tls"}));

  // Without a preset the name shown comes from the host after normalising, not as typed. With a
  // preset given, its name wins even over candidates made from typed servers.
  auto typed = mail_account_presets(custom("a@b.example", tls("Mail.B.example."), tls("smtp.b.example", 465), "   "));
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)[0].imap.host, "mail.b.example");
  EXPECT_EQ((*typed)[0].imap_login, "a@b.example") << "a blank login is the address";
  EXPECT_EQ(mail_provider_name(nullptr, *typed), "mail.b.example");
  EXPECT_EQ(mail_provider_name(auth::mail_preset("gmx"), *typed), "GMX");
}

TEST(MailSignInTest, TheArgumentsReaderNamesWhatIsWrong) {
  EXPECT_EQ(read_add_mail_account({{"password", "x"}}).error().message, "missing field `signIn`");
  // "typed" may be left out, as the accepted arguments below do, but a null there is a wrong type.
  EXPECT_EQ(read_add_mail_account({{"signIn", {{"preset", "gmail"}, {"address", "a@b.example"}, {"typed", nullptr}}},
                                   {"password", "x"}})
                .error()
                .message,
            "invalid type for `typed`, expected an object");
  // A null "certificatePath" counts as absent, unlike a null "typed", and the unknown member
  // "other" does no harm.
  auto ok = read_add_mail_account({{"signIn", {{"preset", "gmail"}, {"address", "a@b.example"}, {"other", 1}}},
                                   {"password", "x"},
                                   {"certificatePath", nullptr}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(ok->certificate_path);
}

}  // namespace
}  // namespace talvick::pipelines::mailbox
