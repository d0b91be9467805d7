/*
 * Runs the credential functions against a real pipelines store in a temporary directory and an
 * in-memory keychain. The tests go through save, load and remove as the program would, then look
 * straight into the keychain to see what was kept. One test makes the database refuse inserts, to
 * see that the key and the row stay in step. The form's JSON is checked separately, without the
 * store.
 */
#include "pipelines/web/credentials.h"

#include <gtest/gtest.h>

#include "platform/fake/memory_secret_store.h"
#include "tests/support/temp_dir.h"

namespace talvick::pipelines::web {
namespace {

using store::WebCredentialKind;

// Gives each test its own directory, store and keychain, so nothing saved in one test is seen by
// another.
class WebCredentials : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with a null store_.
  void SetUp() override {
    auto opened = store::open_pipelines_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
  }
  core::Result<store::WebCredential> save(NewCredential c, std::optional<std::string> id = {},
                                          std::uint64_t now = 1000) {
    return save_web_credential(*store_, &keychain_, id, c, now);
  }
  // The defaults make a complete bearer credential with the key "k", so a case spells out just the
  // fields it is about.
  static NewCredential input(WebCredentialKind kind, std::string url = "api.example.com",
                             std::string name = {}, std::string username = {}, std::string key = "k") {
    return {"Label", std::move(url), kind, std::move(name), std::move(username), std::move(key)};
  }

  // Members are destroyed in reverse order, so store_ lets go of its store before the directory
  // object is destroyed.
  test::TempDir dir_;
  std::shared_ptr<store::SharedStore> store_;
  platform::fake::MemorySecretStore keychain_;
};

TEST_F(WebCredentials, ChecksInOrder) {
  // Each row is valid up to the check it is meant to fail. The 101-character name and the
  // 8193-byte key are each one past their limit.
  struct Case {
    NewCredential in;
    const char* message;
  } cases[] = {
      {input(WebCredentialKind::Bearer, " "), "Enter a website address."},
      {input(WebCredentialKind::Bearer, "http://api.example.com"),
       "Keys are only sent over https (or to this computer), so nobody on the way can read them."},
      {input(WebCredentialKind::Header, "x.example", ""), "Enter the header's name, such as X-API-Key."},
      {input(WebCredentialKind::Header, "x.example", "X Key"), "\"X Key\" can't be a header name."},
      {input(WebCredentialKind::Header, "x.example", "Content-Type"),
       "A credential can't set the Content-Type header."},
      {input(WebCredentialKind::Query, "x.example", "a=b"), "Enter the query parameter's name, such as api_key."},
      {input(WebCredentialKind::Query, "x.example", "a b"), "Enter the query parameter's name, such as api_key."},
      {input(WebCredentialKind::Query, "x.example", std::string(101, 'q')),
       "Enter the query parameter's name, such as api_key."},
      {input(WebCredentialKind::Basic, "x.example", "", "a:b"), "Enter the username (without a colon)."},
      {input(WebCredentialKind::Bearer, "x.example", "", "", "k\n"), "The key can't contain line breaks."},
      {input(WebCredentialKind::Bearer, "x.example", "", "", std::string(8193, 'k')), "That key is too long."},
      {input(WebCredentialKind::Bearer, "x.example", "", "", ""), "Paste the key or token."},
      {input(WebCredentialKind::Bearer, "x.example", "", "", "   "), "Paste the key or token."},
  };
  for (const auto& c : cases) {
    auto saved = save(c.in);
    ASSERT_FALSE(saved) << c.message;
    EXPECT_EQ(saved.error().message, c.message);
  }
  // All the checks run before the first write, so the refused inputs left no key behind.
  EXPECT_TRUE(keychain_.entries().empty());
  // The input itself is valid here, so the unknown id is what stops it.
  EXPECT_EQ(save(input(WebCredentialKind::Bearer), std::string("nope")).error().message,
            "That web credential was removed. Choose another.");
}

TEST_F(WebCredentials, SavedRecordsKeysAndTheirJson) {
  for (const char* local : {"http://localhost:8080", "http://127.9.9.9/", "http://[::1]:5/"}) {
    EXPECT_TRUE(save(input(WebCredentialKind::Bearer, local))) << local;
  }
  EXPECT_TRUE(save(input(WebCredentialKind::Header, "x.example", "Authorization")));
  // Exactly at the limit, the counterpart of the 8193-byte key refused above.
  auto key8192 = input(WebCredentialKind::Bearer, "x.example", "", "", std::string(8192, 'k'));
  EXPECT_TRUE(save(key8192));

  // A bearer credential given a name and a username, both of which must be dropped, a key with
  // spaces around it, and a path that the origin leaves out. The empty label is filled from the
  // host.
  auto basic = input(WebCredentialKind::Bearer, "api.example.com/v1", "ignored", "ann", "  s3cret  ");
  basic.label = "";
  auto saved = save(basic, {}, 5000);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->origin, "https://api.example.com");
  EXPECT_EQ(saved->label, "api.example.com");
  EXPECT_EQ(saved->name, "");
  EXPECT_EQ(saved->username, "");
  EXPECT_EQ(saved->id.size(), 32u);
  EXPECT_EQ(keychain_.entries().at("web-credential-" + saved->id), "s3cret");
  // The key must not show in what the user interface receives. The comparison with the exact text
  // also fixes the order of the fields.
  const std::string json = web_credential_json(*saved).dump();
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
  EXPECT_EQ(json, "{\"id\":\"" + saved->id +
                      "\",\"label\":\"api.example.com\",\"origin\":\"https://api.example.com\","
                      "\"kind\":\"bearer\",\"name\":\"\",\"username\":\"\",\"createdAt\":5000,"
                      "\"updatedAt\":5000}");

  // Editing with an empty key keeps the old one and the creation time.
  auto edit = input(WebCredentialKind::Basic, "api.example.com", "", "bob", "");
  // The edit also changes the kind from bearer to basic, which leaves the keychain entry alone
  // because its name depends only on the id.
  auto edited = save(edit, saved->id, 9000);
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->created_at, 5000u);
  EXPECT_EQ(edited->updated_at, 9000u);
  EXPECT_EQ(keychain_.entries().at("web-credential-" + saved->id), "s3cret");
  // So does a key of only spaces: the keychain now keeps empty secrets, and it must not get one.
  auto spaces = edit;
  spaces.secret = "   ";
  ASSERT_TRUE(save(spaces, saved->id, 9500));
  EXPECT_EQ(keychain_.entries().at("web-credential-" + saved->id), "s3cret");
  auto looked = load_web_credential_key(*store_, &keychain_, saved->id);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->key, "s3cret");
  EXPECT_EQ(looked->credential.username, "bob");

  // Takes the key away behind the store's back, leaving a row without one. An edit with an empty
  // key and a lookup must both notice.
  ASSERT_TRUE(keychain_.remove("web-credential-" + saved->id));
  EXPECT_EQ(save(edit, saved->id).error().message,
            "The stored key is missing from the keyring. Paste it again.");
  // The label is now "Label" because the edits sent input()'s label in place of the empty one.
  EXPECT_EQ(load_web_credential_key(*store_, &keychain_, saved->id).error(),
            "The key for Label is missing from the keyring. Paste it again (Pipelines "
            "→ Accounts → Web credentials).");

  // The key is already gone by now, so this also shows that an absent keychain entry doesn't stop
  // the row's removal.
  ASSERT_TRUE(remove_web_credential(*store_, &keychain_, saved->id));
  EXPECT_TRUE(remove_web_credential(*store_, &keychain_, "never-saved"));
  EXPECT_EQ(load_web_credential_key(*store_, &keychain_, saved->id).error(),
            "That web credential was removed. Choose another.");
}

TEST_F(WebCredentials, AFailedRowWritePutsTheOldKeyBack) {
  auto saved = save(input(WebCredentialKind::Bearer, "x.example", "", "", "old"));
  ASSERT_TRUE(saved);
  {
    // The inner block releases the lock before save() needs to take it.
    auto lock = store::lock_open_store(*store_);
    ASSERT_TRUE(lock);
    // The trigger makes the INSERT fail when it runs, after the key has been written, which is the
    // one point where the key has to be undone.
    ASSERT_TRUE((*lock)->db->exec(
        "CREATE TRIGGER no_writes BEFORE INSERT ON web_credentials BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  // The edit puts "new" over "old" in the keychain, fails on the row and must restore "old".
  auto failed = save(input(WebCredentialKind::Bearer, "x.example", "", "", "new"), saved->id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(keychain_.entries().at("web-credential-" + saved->id), "old");
  // A new credential has no earlier key to restore, so its entry is removed and just the first
  // credential's remains.
  auto fresh = save(input(WebCredentialKind::Bearer, "y.example", "", "", "brand-new"));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(keychain_.entries().size(), 1u);
}

TEST_F(WebCredentials, TheFormsJson) {
  // Username and name are left out, which is allowed; the name then reads as empty text.
  auto read = read_new_credential({{"label", "L"}, {"url", "u"}, {"kind", "query"}, {"secret", "s"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, WebCredentialKind::Query);
  EXPECT_EQ(read->secret, "s");
  EXPECT_EQ(read->name, "");
  // The kind is matched exactly, and the message repeats the unknown word.
  EXPECT_EQ(read_new_credential({{"label", "L"}, {"url", "u"}, {"kind", "cookie"}}).error().message,
            "unknown variant `cookie`, expected one of `bearer`, `header`, `query`, `basic`");
  // Fails because the required label is missing.
  EXPECT_FALSE(read_new_credential({{"url", "u"}, {"kind", "bearer"}}));
}

}  // namespace
}  // namespace talvick::pipelines::web
