/*
 * Checks that secrets are hidden in plain text and in JSON, whether they come back raw or encoded.
 * One test walks a table of ways to add a secret, each with an answer before and after hiding; the
 * other hides a nested body.
 */
#include "pipelines/auth/secret_texts.h"

#include <gtest/gtest.h>

#include <functional>

namespace talvick::pipelines::auth {
namespace {

// Each form a service can repeat a secret in: as sent in a header, a path or a query, and the
// secret half of a "key:token" text; ordinary words around them stay.
TEST(SecretTexts, EveryFormASecretCanComeBackInIsHidden) {
  // `add` fills the object as a caller would, `said` is the service's answer and `shown` the same
  // text after hiding; `what` only labels a failure.
  struct Case {
    const char* what;
    std::function<void(SecretTexts&)> add;
    const char* said;
    const char* shown;
  };
  const Case cases[] = {
      {"a bot token in a path", [](SecretTexts& s) { s.add("123456:AAbb/cc+dd"); },
       "GET /bot123456:AAbb/cc+dd/getMe", "GET /bot‹hidden›/getMe"},
      {"the same, percent-encoded", [](SecretTexts& s) { s.add("123456:AAbb/cc+dd"); },
       "GET /bot123456%3AAAbb%2Fcc+dd/getMe", "GET /bot‹hidden›/getMe"},
      {"the same, form-encoded", [](SecretTexts& s) { s.add("123456:AAbb/cc+dd"); },
       "token=123456%3AAAbb%2Fcc%2Bdd&x=1", "token=‹hidden›&x=1"},
      {"only the secret half", [](SecretTexts& s) { s.add("123456:AAbb/cc+dd"); },
       "bot 123456 sent AAbb/cc+dd", "bot 123456 sent ‹hidden›"},
      {"Trello's key and token", [](SecretTexts& s) { s.add_paste("trello", "key0123456:tok987654"); },
       "key=key0123456&token=tok987654", "key=‹hidden›&token=‹hidden›"},
      {"another service's key part is no secret", [](SecretTexts& s) { s.add_paste("jira", "ann@ex.com:tok987654"); },
       "ann@ex.com was refused with tok987654", "ann@ex.com was refused with ‹hidden›"},
      {"a Basic value and its encoding", [](SecretTexts& s) { s.add_authorization("Basic YW5uOnRvaw=="); },
       "authorization: Basic YW5uOnRvaw==, again YW5uOnRvaw==", "authorization: ‹hidden›, again ‹hidden›"},
      {"nothing added hides nothing", [](SecretTexts&) {}, "a plain refusal", "a plain refusal"},
  };
  for (const auto& c : cases) {
    // A new object for each row keeps the secrets of one row from hiding words in the next; the
    // last row depends on starting with none.
    SecretTexts secrets;
    c.add(secrets);
    EXPECT_EQ(secrets.hide(c.said), c.shown) << c.what;
  }
}

TEST(SecretTexts, ABodyHasEveryTextHiddenItsMemberNamesToo) {
  SecretTexts secrets;
  secrets.add("tok987654");
  // The secret sits in a string member, in an object inside an array and in a member name, so each
  // branch of the recursion is met; 7 and true are no strings and must pass unchanged.
  const core::Json body = {{"message", "refused tok987654"},
                           {"errors", {{{"detail", "tok987654"}}, 7}},
                           {"tok987654", true}};
  EXPECT_EQ(secrets.hide_json(body), (core::Json{{"message", "refused ‹hidden›"},
                                                  {"errors", {{{"detail", "‹hidden›"}}, 7}},
                                                  {"‹hidden›", true}}));
}

}  // namespace
}  // namespace talvick::pipelines::auth
