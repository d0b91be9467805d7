// AWS access-key accounts through the Accounts page's commands: the paste's shape, STS's word on
// whose key it is (a loopback AWS under its real host names), root keys, the same user again, a
// reconnect with another user's key, and the read-only policy. Every request the fake saw is then
// checked by the independent signature verifier.
#include <gtest/gtest.h>

#include "core/text.h"
#include "pipelines/auth/aws_accounts.h"
#include "pipelines/auth/aws_keys.h"
#include "pipelines/auth/records.h"
#include "pipelines/service/upkeep.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/aws_peer.h"
#include "tests/support/pipelines_commands.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

namespace auth = pipelines::auth;

constexpr const char* kAnnKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kAnnSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kAnnNewKey = "AKIAI44QH8DHBEXAMPLE";
constexpr const char* kAnnNewSecret = "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY";
constexpr const char* kBobKey = "AKIABOBBOBBOBEXAMPLE";
constexpr const char* kRootKey = "AKIAROOTROOTEXAMPLE1";
constexpr const char* kShortKey = "AKIA0123456789AB";  // 16: the check allows it
constexpr const char* kGoneKey = "AKIAGONEGONEEXAMPLE1";
constexpr const char* kBrokenKey = "AKIABROKENBROKENEXAM";

class AwsKeysTest : public ::testing::Test {
 protected:
  AwsKeysTest() : peer(ca), scoped([this](core::Endpoints& e) { peer.point(e, ca); }) {
    peer.add_user(kAnnKey, {kAnnSecret, "123456789012", "arn:aws:iam::123456789012:user/ops/ann", ""});
    peer.add_user(kAnnNewKey, {kAnnNewSecret, "123456789012", "arn:aws:iam::123456789012:user/ops/ann", ""});
    peer.add_user(kBobKey, {kAnnSecret, "123456789012", "arn:aws:iam::123456789012:user/bob", ""});
    peer.add_user(kRootKey, {kAnnSecret, "123456789012", "arn:aws:iam::123456789012:root", ""});
    peer.add_user(kShortKey, {kAnnSecret, "210987654321", "arn:aws:iam::210987654321:user/short", ""});
    peer.add_user(kGoneKey, {kAnnSecret, "123456789012", "arn:aws:iam::123456789012:user/gone", "InvalidClientTokenId"});
    peer.add_user("AKIANOBODYNOBODYEXAM", {kAnnSecret, "", "", "InvalidAccessKeyId"});
    peer.add_user(kBrokenKey, {kAnnSecret, "123456789012", "arn:aws:iam::123456789012:user/x", "InternalFailure"});
    accounts = pipelines::service::make_accounts_context(
        {&c.runtime, c.p_shared(), c.keychain, &c.app(), &core::system_clock()});
    c.states.manage(accounts);
  }

  auth::AwsCredential stored(const std::string& id) {
    auto text = static_cast<platform::fake::MemorySecretStore&>(*c.keychain).entries().at(auth::account_secret_entry(id));
    auto parsed = auth::parse_aws_credential(text);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : auth::AwsCredential{};
  }

  test::PipelinesCommands c;
  test::TestCa ca;
  test::AwsPeer peer;
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts;
};

const std::string kRootText =
    "AWS_ROOT_KEYS: These are your AWS account's root user keys. They can do anything in the account, including "
    "closing it, and AWS advises against making them at all. Create an IAM user with only Talvick's read-only "
    "policy instead, then delete these keys.";

TEST_F(AwsKeysTest, PastedKeysAreCheckedThenStored) {
  struct Case {
    const char* what;
    std::string key, secret;
    bool allow_root = false;
    std::string refused;  // empty: stored
    std::string name = "", email = "";
    std::vector<std::string> scopes = {};
  };
  const std::string shape_id =
      "That doesn't look like an access key ID (20 capital letters and digits, starting with AKIA).";
  const std::string shape_secret =
      "That doesn't look like a secret access key (40 letters, digits, + and /). Copy it again.";
  const std::string temporary =
      "Those are temporary keys (they start with ASIA and need a session token). Paste a long-lived access key "
      "(AKIA…), or sign in with IAM Identity Center instead.";
  const Case cases[] = {
      {"temporary keys", "ASIAIOSFODNN7EXAMPLE", kAnnSecret, false, temporary},
      {"temporary even when short", "ASIA", kAnnSecret, false, temporary},
      {"three characters", "AKI", kAnnSecret, false, shape_id},
      {"a lower-case letter", "AKIAIOSFODNn7EXAMPLE", kAnnSecret, false, shape_id},
      {"not AK", "XKIAIOSFODNN7EXAMPLE", kAnnSecret, false, shape_id},
      {"fifteen", "AKIA01234567890", kAnnSecret, false, shape_id},
      {"a dash in the secret", kAnnKey, "wJalrXUtnFEMI-K7MDENG+bPxRfiCYEXAMPLEKEY", false, shape_secret},
      {"a short secret", kAnnKey, "abc", false, shape_secret},
      {"refused", kGoneKey, kAnnSecret, false,
       "AWS didn't accept that key (check the key ID and secret, and that the key is active)."},
      {"a key id AWS doesn't know", "AKIANOBODYNOBODYEXAM", kAnnSecret, false,
       "AWS didn't accept that key (check the key ID and secret, and that the key is active)."},
      {"STS fails otherwise", kBrokenKey, kAnnSecret, false, "Refused by the test."},
      {"root without allowRoot", kRootKey, kAnnSecret, false, kRootText},
      {"root with allowRoot", kRootKey, kAnnSecret, true, "", "Root user", "123456789012 · root user's access key",
       {"aws:read", "aws:keys", "aws:root"}},
      {"trimmed user with a path", std::string("  ") + kAnnKey + "\t", std::string("\n ") + kAnnSecret + "  ", false,
       "", "ann", "123456789012 · access key", {"aws:read", "aws:keys"}},
      {"sixteen characters", kShortKey, kAnnSecret, false, "", "short", "210987654321 · access key",
       {"aws:read", "aws:keys"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const core::Json args{{"keyId", k.key}, {"secret", k.secret}, {"allowRoot", k.allow_root}};
    const auto before = c.ok("pipelines_accounts").size();
    if (!k.refused.empty()) {
      EXPECT_EQ(c.refused("pipelines_aws_add_keys", args), k.refused);
      EXPECT_EQ(c.ok("pipelines_accounts").size(), before);
      continue;
    }
    auto account = c.ok("pipelines_aws_add_keys", args);
    EXPECT_EQ(account["provider"], "aws");
    EXPECT_EQ(account["displayName"], k.name);
    EXPECT_EQ(account["email"], k.email);
    EXPECT_EQ(account["scopes"], core::Json(k.scopes));
    EXPECT_EQ(account["status"], "connected");
    const auto record = stored(account["id"].get<std::string>());
    EXPECT_EQ(record.oauth.client_id, "aws-keys");
    EXPECT_EQ(record.access_key_id, std::string(core::trim(k.key)));
    EXPECT_EQ(record.secret_access_key, std::string(core::trim(k.secret)));
    EXPECT_EQ(record.account_id, k.email.substr(0, 12));
    EXPECT_EQ(record.oauth.expires_at_ms, UINT64_MAX);
  }
  // Nothing asked STS before the shapes passed: one call for each of the seven that got that far.
  EXPECT_EQ(peer.count("sts.us-east-1.amazonaws.com/"), 7);
  std::string bad;
  EXPECT_TRUE(peer.all_signatures_good(&bad)) << bad;
}

TEST_F(AwsKeysTest, TheSameUserStaysOneAccountAndAReconnectTakesOnlyItsOwnUser) {
  auto ann = c.ok("pipelines_aws_add_keys", {{"keyId", kAnnKey}, {"secret", kAnnSecret}, {"allowRoot", false}});
  const std::string id = ann["id"].get<std::string>();
  // A new key of the same user replaces the old one in the same account.
  auto again = c.ok("pipelines_aws_add_keys", {{"keyId", kAnnNewKey}, {"secret", kAnnNewSecret}, {"allowRoot", false}});
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["createdAt"], ann["createdAt"]);
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 1u);
  EXPECT_EQ(stored(id).access_key_id, kAnnNewKey);

  // Bob's key can't reconnect Ann's account; nothing changes.
  EXPECT_EQ(c.refused("pipelines_aws_add_keys",
                      {{"keyId", kBobKey}, {"secret", kAnnSecret}, {"allowRoot", false}, {"reconnect", id}}),
            "That key belongs to bob, not ann. Paste a key of the same user, or add it as a new account.");
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 1u);
  EXPECT_EQ(stored(id).access_key_id, kAnnNewKey);
  // Her own key does.
  auto reconnected = c.ok("pipelines_aws_add_keys",
                          {{"keyId", kAnnKey}, {"secret", kAnnSecret}, {"allowRoot", false}, {"reconnect", id}});
  EXPECT_EQ(reconnected["id"], id);
  EXPECT_EQ(stored(id).access_key_id, kAnnKey);
  EXPECT_EQ(c.refused("pipelines_aws_add_keys",
                      {{"keyId", kAnnKey}, {"secret", kAnnSecret}, {"allowRoot", false}, {"reconnect", "gone"}}),
            "That account was removed.");
  // Bob without reconnect is an account of his own.
  EXPECT_NE(c.ok("pipelines_aws_add_keys", {{"keyId", kBobKey}, {"secret", kAnnSecret}, {"allowRoot", false}})["id"], id);
  EXPECT_EQ(c.ok("pipelines_accounts").size(), 2u);
  std::string bad;
  EXPECT_TRUE(peer.all_signatures_good(&bad)) << bad;
}

// The IAM Identity Center commands as the page calls them, with nothing pending and a refused
// address (the sign-in itself is tested in pipelines/auth/aws_sso_test.cpp).
TEST_F(AwsKeysTest, TheSignInCommandsWithoutASignIn) {
  EXPECT_TRUE(c.ok("pipelines_aws_sso_cancel").is_null());
  EXPECT_EQ(c.refused("pipelines_aws_sso_wait"), "Start the AWS sign-in again.");
  EXPECT_EQ(c.refused("pipelines_aws_sso_finish", {{"accountId", "111111111111"}, {"roleName", "ReadOnly"}}),
            "Start the AWS sign-in again.");
  EXPECT_EQ(c.refused("pipelines_aws_sso_start", {{"startUrl", "https://d-1234567890.awsapps.com/start"}, {"region", "EU"}}),
            "Choose the region of your IAM Identity Center.");
  // No stored sign-in: no portals to offer, and reuse answers null so the page signs in afresh.
  EXPECT_EQ(c.ok("pipelines_aws_sso_sessions"), core::Json::array());
  EXPECT_TRUE(c.ok("pipelines_aws_sso_reuse", {{"startUrl", "https://d-1234567890.awsapps.com/start/"}, {"region", "eu-west-1"}})
                  .is_null());
  EXPECT_EQ(c.refused("pipelines_aws_sso_reuse", {{"startUrl", "http://portal"}, {"region", "eu-west-1"}}).substr(0, 40),
            "That isn't an AWS access portal address.");
}

TEST(AwsKeys, ShortNamesAndThePolicy) {
  const std::pair<const char*, const char*> names[] = {
      {"arn:aws:iam::123456789012:root", "Root user"},
      {"arn:aws-cn:iam::123456789012:root", "Root user"},
      {"arn:aws:iam::123456789012:user/ann", "ann"},
      {"arn:aws:iam::123456789012:user/dev/ops/ann", "ann"},
      {"arn:aws:iam::123456789012:user/", ""},
      {"arn:aws:sts::123456789012:assumed-role/ReadOnly/ann-session", "ReadOnly"},
      {"arn:aws:sts::123456789012:assumed-role/ReadOnly", "ReadOnly"},
      {"arn:aws:sts::123456789012:federated-user", "federated-user"},
      {"not:an:arn", "not:an:arn"},
  };
  for (const auto& [arn, name] : names) EXPECT_EQ(auth::aws_arn_short_name(arn), name) << arn;

  test::PipelinesCommands c;
  const std::string policy = c.ok("pipelines_aws_policy").get<std::string>();
  EXPECT_FALSE(policy.ends_with("\n"));
  auto parsed = core::parse_json<core::OrderedJson>(policy);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["Version"], "2012-10-17");
  const auto& statement = (*parsed)["Statement"][0];
  EXPECT_EQ(statement["Sid"], "TalvickReadOnlyMonitoring");
  EXPECT_EQ(statement["Resource"], "*");
  ASSERT_EQ(statement["Action"].size(), 19u);
  EXPECT_EQ(statement["Action"][0], "cloudwatch:DescribeAlarms");
  EXPECT_EQ(statement["Action"][18], "ecr:DescribeImages");
  EXPECT_NE(policy.find("      \"Action\": [\n        \"cloudwatch:DescribeAlarms\",\n"), std::string::npos);
  EXPECT_NE(policy.find("        \"ecr:DescribeImages\"\n      ],\n"), std::string::npos);
  // The text is the pretty form of the document (two spaces a level).
  EXPECT_EQ(parsed->dump(2), policy);
}

}  // namespace
}  // namespace talvick::app
