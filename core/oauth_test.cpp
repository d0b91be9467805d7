/*
 * Checks the token side of sign-in: how credentials are written and read back, how JWT claims and
 * error texts are formed, and how a form is posted to a token endpoint and its answer read. The
 * text and claim tests call plain functions. The request tests set `reply`, post to a loopback
 * server that returns it, and compare the parsed token answer or OAuthError.
 * credential_from_token_response then joins a token answer with the previous credential and the
 * current time, which is passed in so that expiry times can be compared exactly.
 */
#include "core/oauth.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "core/runtime.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::core {
namespace {

using test::HttpExchange;
using test::HttpReply;
using test::LoopbackHttpServer;

// Milliseconds, like the expiry times in a credential. The lifetimes in a token answer are in
// seconds, so the expected sums below multiply them by 1000.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Turns standard base64 into the URL-safe form used in JWT parts: + becomes -, / becomes _ and the
// trailing = padding goes.
std::string base64url(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Builds the three dot-separated parts of a JWT. The signature is fixed text, since the functions
// tested here take their values from the middle part.
std::string id_token_with(std::string_view claims) {
  return base64url(R"({"alg":"none"})") + "." + base64url(claims) + ".sig";
}

TEST(OAuthCredentialTest, WritesAllSevenMembersInOrderAndReadsThemBack) {
  const OAuthCredential full{"c", "at", "rt", 5, "s", "a@b", 9};
  EXPECT_EQ(write_oauth_credential(full),
            R"({"clientId":"c","accessToken":"at","refreshToken":"rt","expiresAtMs":5,)"
            R"("scope":"s","account":"a@b","refreshExpiresAtMs":9})");
  // Absent optional values are written as null, so the seven members are there even for an empty
  // credential.
  EXPECT_EQ(write_oauth_credential(OAuthCredential{}),
            R"({"clientId":"","accessToken":"","refreshToken":null,"expiresAtMs":0,)"
            R"("scope":"","account":null,"refreshExpiresAtMs":null})");
  auto back = parse_oauth_credential_json(write_oauth_credential(full) + "\n  ");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // A negative, fractional or null expiry, a repeated member, text after the object and a top
  // level that isn't an object are each refused. Trailing white space, missing members and unknown
  // members are accepted, as the checks on either side show.
  for (const char* bad : {R"({"expiresAtMs":-1})", R"({"expiresAtMs":1.5})", R"({"expiresAtMs":null})",
                          R"({"scope":"a","scope":"b"})", R"({} x)", "[]"})
    EXPECT_FALSE(parse_oauth_credential_json(bad)) << bad;
  EXPECT_TRUE(parse_oauth_credential_json(R"({"refreshExpiresAtMs":null,"other":1})"));
}

TEST(TokenTextTest, FormatsTokenErrorsMessageThenCode) {
  struct Case {
    OAuthError error;
    std::string_view text;
  };
  // Status 0 stands for no HTTP answer and adds nothing to the text. A code equal to the message
  // isn't repeated, so invalid_client appears once, followed by the status alone.
  const Case cases[] = {
      {{"couldn't reach the sign-in server: refused", std::nullopt, 0},
       "couldn't reach the sign-in server: refused"},
      {{"invalid_client", std::nullopt, 401}, "invalid_client (HTTP 401)"},
      {{"invalid_client", "invalid_client", 401}, "invalid_client (HTTP 401)"},
      {{"Token has been expired or revoked.", "invalid_grant", 400},
       "Token has been expired or revoked. (invalid_grant, HTTP 400)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_oauth_error(c.error), c.text);
}

TEST(TokenTextTest, ReadsJwtClaims) {
  EXPECT_EQ(id_token_email(id_token_with(R"({"email":"ann@example.com","sub":"1"})")),
            "ann@example.com");
  // Padding left on, no signature part.
  EXPECT_EQ(id_token_email("x." + base64url(R"({"email":"b@c"})") + "=="), "b@c");
  // An email that isn't a string, a token without dots, a payload that can't be decoded and a
  // payload that isn't an object all give no email instead of an error.
  EXPECT_EQ(id_token_email(id_token_with(R"({"email":5})")), std::nullopt);
  EXPECT_EQ(id_token_email("no-dots"), std::nullopt);
  EXPECT_EQ(id_token_email("a.!!!.c"), std::nullopt);
  EXPECT_EQ(id_token_email("a." + base64url("[1]") + ".c"), std::nullopt);
  // Standard base64 characters are not base64url.
  EXPECT_EQ(decode_jwt_payload("a.+/+/.c"), std::nullopt);
  EXPECT_EQ(decode_jwt_payload("a.A.c"), std::nullopt) << "a length base64 cannot have";
  // M is 12 and R is 17, or 001100 010001 in bits. The first eight make one byte and the last
  // four, 0001, are left over; they must be zero, as they would be in MQ.
  EXPECT_EQ(decode_jwt_payload("a.MR.c"), std::nullopt) << "leftover bits that are not zero";

  EXPECT_EQ(jwt_expiry_ms(id_token_with(R"({"exp":1700000000})")), 1'700'000'000'000u);
  // The claim is in seconds and the result in milliseconds, so the largest 64-bit value would
  // overflow when multiplied by 1000. It is held at UINT64_MAX instead of wrapping to a time in
  // the past.
  EXPECT_EQ(jwt_expiry_ms(id_token_with(R"({"exp":18446744073709551615})")), UINT64_MAX);
  for (const char* claims : {R"({"exp":-1})", R"({"exp":1.5})", R"({"exp":"1"})", R"({})", "[1]"})
    EXPECT_EQ(jwt_expiry_ms(id_token_with(claims)), std::nullopt) << claims;
}

TEST(TokenTextTest, TheNewCredentialKeepsWhatTheAnswerLeavesOut) {
  const OAuthCredential previous{"old", "old-at", "old-rt", 1, "old scope", "old@x", 777};

  // With just an access token in the answer, the refresh token, its end, the scope and the account
  // come from the previous credential. The client id comes from the argument, and a missing
  // lifetime counts as 3600 s, giving kNow + 3,600,000.
  TokenResponse bare;
  bare.access_token = "at";
  const OAuthCredential kept = credential_from_token_response(bare, "client", previous, kNow);
  EXPECT_EQ(kept, (OAuthCredential{"client", "at", "old-rt", kNow + 3'600'000, "old scope", "old@x",
                                   777}));

  TokenResponse full;
  full.access_token = "at2";
  full.refresh_token = "rt2";
  full.expires_in = 60;
  full.scope = "new scope";
  // The account is taken from the email claim in the ID token, so new@x replaces old@x.
  full.id_token = id_token_with(R"({"email":"new@x"})");
  const OAuthCredential fresh = credential_from_token_response(full, "client", previous, kNow);
  // A new refresh token without its own end has none.
  EXPECT_EQ(fresh, (OAuthCredential{"client", "at2", "rt2", kNow + 60'000, "new scope", "new@x",
                                    std::nullopt}));

  full.refresh_token_expires_in = 604'800;
  EXPECT_EQ(credential_from_token_response(full, "client", std::nullopt, kNow).refresh_expires_at_ms,
            kNow + 604'800'000);
  // Without a previous credential there is nothing to fall back on: the scope is empty and the
  // other missing values stay unset.
  EXPECT_EQ(credential_from_token_response(bare, "c", std::nullopt, kNow),
            (OAuthCredential{"c", "at", std::nullopt, kNow + 3'600'000, "", std::nullopt, std::nullopt}));
}

// A test sets `reply` before it calls request(), because the server's handler copies it when the
// request arrives. The member order matters: `reply` outlives the server that reads it, and the
// runtime outlives the client built on it.
class TokenRequestTest : public ::testing::Test {
 protected:
  TokenResult request(std::string url, FormPairs form = {{"grant_type", "refresh_token"}}) {
    return runtime.block_on(oauth_token_request(http, std::move(url), std::move(form)));
  }
  HttpReply reply;
  LoopbackHttpServer server{[this](const HttpExchange&) { return reply; }};
  Runtime runtime{1, 1};
  HttpClient http{runtime};
};

TEST_F(TokenRequestTest, PostsTheFormAndReadsTheTokenAnswer) {
  reply.body =
      R"({"access_token":"at","refresh_token":"rt","expires_in":3599,)"
      R"("refresh_token_expires_in":86400,"id_token":"i","scope":"s1 s2","token_type":"Bearer"})";
  // The address has its own query to show that it is sent unchanged while the form goes into the
  // body. The space in "r t" is there to check form encoding, which writes it as +.
  auto answer = request(server.url("/token?x=1"), {{"refresh_token", "r t"}, {"client_id", "c"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (TokenResponse{"at", "rt", 3599, "i", 86400, "s1 s2"}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/token?x=1");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].body, "refresh_token=r+t&client_id=c");
}

TEST_F(TokenRequestTest, ReadsRefusalsAndUnreadableAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    OAuthError error;
  };
  // With "temporary": true the code becomes temporarily_unavailable whatever the server called it,
  // and without a description the message does too. When "error" is an object its message is used,
  // and the numeric code 3 is not taken as a code. A body with no usable error gives the general
  // text and keeps the HTTP status.
  const Case cases[] = {
      {400,
       R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       {"Token has been expired or revoked.", "invalid_grant", 400}},
      {400, R"({"error":"invalid_grant","temporary":true})",
       {"temporarily_unavailable", "temporarily_unavailable", 400}},
      {401, R"({"error":"invalid_client"})", {"invalid_client", "invalid_client", 401}},
      {403, R"({"error":{"message":"Nope","code":3}})", {"Nope", std::nullopt, 403}},
      {500, "<html>Bad gateway</html>", {"sign-in failed", std::nullopt, 500}},
      {400, R"({"other":1})", {"sign-in failed", std::nullopt, 400}},
  };
  for (const auto& c : cases) {
    reply = HttpReply{c.status, c.body};
    auto answer = request(server.url("/token"));
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error(), c.error) << c.body;
  }
  // A 2xx answer that is not a token answer.
  for (const char* body : {R"({"token_type":"Bearer"})", R"({"access_token":"a","expires_in":"3600"})",
                           R"({"error":"bad_verification_code"})", "not json"}) {
    reply = HttpReply{200, body};
    auto answer = request(server.url("/token"));
    ASSERT_FALSE(answer) << body;
    EXPECT_TRUE(answer.error().message.starts_with(kUnexpectedSignInResponse)) << answer.error().message;
    // The status stays 200 although the call failed, so a caller can't judge success by the
    // status. The code stays unset even for the body that has an "error" member.
    EXPECT_EQ(answer.error().status, 200);
    EXPECT_EQ(answer.error().code, std::nullopt);
  }
}

TEST_F(TokenRequestTest, AServerThatIsNotThereIsStatusZero) {
  unsigned short closed_port = 0;
  {
    // The server is created just to obtain a port number and is destroyed at the end of the block,
    // so the request below should find nobody listening there.
    LoopbackHttpServer gone{[](const HttpExchange&) { return HttpReply{}; }};
    closed_port = gone.port();
  }
  auto answer = request("http://127.0.0.1:" + std::to_string(closed_port) + "/token");
  ASSERT_FALSE(answer);
  // Zero marks a request that got no HTTP answer, which sets it apart from a refusal by the
  // server.
  EXPECT_EQ(answer.error().status, 0);
  EXPECT_TRUE(answer.error().message.starts_with(kCouldNotReachSignIn)) << answer.error().message;
}

TEST_F(TokenRequestTest, SendsRefreshTokensInTheClearOnlyToThisComputer) {
  // The address is refused for its scheme and host: plain http is accepted for the loopback
  // servers used elsewhere in this fixture, but not for another host.
  auto answer = request("http://oauth2.example.com/token");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            (OAuthError{"couldn't reach the sign-in server: the address isn't https", std::nullopt, 0}));
  auto bad = request("not an address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "couldn't reach the sign-in server: bad address");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TokenRequestTest, WorksOverTlsWithTheRunsCa) {
  test::TestCa ca;
  test::LoopbackTlsServer tls(ca, [](const HttpExchange&) {
    return HttpReply{200, R"({"access_token":"tls-at"})"};
  });
  // The test CA is added for as long as `scoped` lives, so it has to be declared before the
  // request. The client was built earlier, with the fixture, so the request succeeds only if the
  // CA is picked up after construction.
  test::ScopedEndpoints scoped([&](Endpoints& e) { e.test.extra_ca_pem = ca.ca_pem(); });
  auto answer = request(tls.url("/token"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->access_token, "tls-at");
}

TEST_F(TokenRequestTest, TheTextFormNamesMessageCodeAndStatus) {
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
  };
  // In the second row the server's description is kept as the message while the code is replaced
  // because of "temporary", so the text pairs Busy with temporarily_unavailable.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token revoked"})",
       "Token revoked (invalid_grant, HTTP 400)"},
      {400, R"({"error":"invalid_grant","error_description":"Busy","temporary":true})",
       "Busy (temporarily_unavailable, HTTP 400)"},
      {401, R"({"error":"invalid_client"})", "invalid_client (HTTP 401)"},
      {500, "<html>oops</html>", "sign-in failed (HTTP 500)"},
  };
  for (const auto& k : cases) {
    reply = HttpReply{k.status, k.body};
    auto answer = runtime.block_on(token_request_text(http, server.url("/token"), {{"a", "b"}}));
    ASSERT_FALSE(answer) << k.body;
    EXPECT_EQ(answer.error(), k.text);
  }
  // The lifetime is a string here. It isn't converted to a number; the whole answer counts as
  // unreadable even though an access token is present.
  reply = HttpReply{200, R"({"access_token":"at","expires_in":"60"})"};
  auto unreadable = runtime.block_on(token_request_text(http, server.url("/token"), {}));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("unexpected sign-in response: ")) << unreadable.error();
  EXPECT_TRUE(unreadable.error().ends_with("(HTTP 200)")) << unreadable.error();

  // A null id_token reads the same as a missing one and doesn't spoil the answer.
  reply = HttpReply{200, R"({"access_token":"at","id_token":null})"};
  auto fine = runtime.block_on(token_request_text(http, server.url("/token"), {}));
  ASSERT_TRUE(fine) << fine.error();
  const OAuthCredential made = credential_from_token_response(*fine, "client", std::nullopt, 1'000);
  EXPECT_EQ(made.access_token, "at");
  // No lifetime was given, so the default of 3600 s applies: 1,000 + 3,600,000 = 3,601,000 ms.
  EXPECT_EQ(made.expires_at_ms, 1'000 + 3'600'000);
}

TEST(TokenRequestEchoTest, ASecretTheServerRepeatsIsHiddenInEveryError) {
  // A token endpoint that repeats the request, raw and decoded, in every answer.
  LoopbackHttpServer echo{[](const HttpExchange& exchange) {
    std::string decoded;
    for (const auto& [key, value] : form_urldecode(exchange.body)) decoded += key + "=" + value + " ";
    // The echo goes into both members because they travel separately: "error" becomes the code and
    // "error_description" the message, and the formatted text shows the two together.
    Json body{{"error", decoded}, {"error_description", "bad request: " + exchange.body + " / " + decoded}};
    return HttpReply{400, body.dump()};
  }};
  Runtime runtime{1, 1};
  HttpClient http{runtime};
  // The secret values contain "canary" so that one search finds a leak of any of them. Some also
  // hold characters that form encoding changes: RT/canary+1 x is sent as RT%2Fcanary%2B1+x, so
  // hiding the plain spelling alone would miss the encoded one.
  const FormPairs form = {{"grant_type", "refresh_token"},   {"client_id", "the-client"},
                          {"refresh_token", "RT/canary+1 x"}, {"client_secret", "CS-canary&2"},
                          {"code", "CODE-canary"},           {"code_verifier", "VERIFIER-canary"},
                          {"access_token", "AT-canary"}};
  auto answer = runtime.block_on(oauth_token_request(http, echo.url("/token"), form));
  ASSERT_FALSE(answer);
  const std::string text = format_oauth_error(answer.error());
  for (const char* secret : {"canary", "RT%2Fcanary", "CS-canary%262"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // What is not secret stays readable.
  EXPECT_NE(text.find("client_id=the-client"), std::string::npos) << text;
  EXPECT_NE(text.find("grant_type=refresh_token"), std::string::npos) << text;
  // Just the value is replaced, so the text still shows which field was sent.
  EXPECT_NE(text.find("refresh_token=‹hidden›"), std::string::npos) << text;

  // The text form is checked separately, since its callers receive a finished string and not an
  // OAuthError.
  auto as_text = runtime.block_on(token_request_text(http, echo.url("/token"), form));
  ASSERT_FALSE(as_text);
  EXPECT_EQ(as_text.error().find("canary"), std::string::npos) << as_text.error();
}

}  // namespace
}  // namespace talvick::core
