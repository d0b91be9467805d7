/*
 * Checks how profiles are read out of the services' answers, that a refused token stays out of the
 * error text, and that a picture is fetched from a public address but not from this computer or
 * the local network. The first two tests are tables of JSON and the profile expected from it, and
 * need no server. The other two start loopback servers and run the real requests to their end with
 * block_on. There the servers' connection counts matter as much as the results, since they tell a
 * refused address from a request that merely failed.
 */
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "pipelines/auth/check.h"
#include "pipelines/auth/providers.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::auth {
namespace {

// The profile a row expects, in the order subject, email, name, picture. An absent field is
// nullopt, which differs from an empty string: Asana's empty email below must come back as "".
struct Read {
  std::string subject;
  std::optional<std::string> email, name, picture;
};

// The rows fix how read_profile treats odd values. X's empty name becomes none, and a numeric
// Asana gid gives an empty subject but keeps the photo. OpenID Connect claims are stricter: a
// picture that is an object, or a null sub, empties the whole profile, the valid email included.
TEST(ReadProfile, EachShapeOfTheServicesAnswers) {
  const std::pair<const char*, Read> cases[] = {
      // X's users/me
      {R"({"data":{"id":"42","username":"ann","name":"Ann","profile_image_url":"https://p/x.png"}})",
       {"42", "@ann", "Ann", "https://p/x.png"}},
      {R"({"data":{"username":"ann","name":""}})", {"", "@ann", std::nullopt, std::nullopt}},
      {R"({"data":{"username":null,"gid":"7","id":"1"}})", {"1", std::nullopt, std::nullopt, std::nullopt}},
      // JMAP sessions
      {R"({"username":"ann@fm.example","primaryAccounts":{"urn:ietf:params:jmap:mail":"u1","urn:ietf:params:jmap:core":"u0"}})",
       {"u1", "ann@fm.example", "ann@fm.example", std::nullopt}},
      {R"({"username":"ann@fm.example","primaryAccounts":{"urn:ietf:params:jmap:core":"u0"}})",
       {"u0", "ann@fm.example", "ann@fm.example", std::nullopt}},
      {R"({"username":5,"primaryAccounts":{},"sub":"s"})", {"s", std::nullopt, std::nullopt, std::nullopt}},
      // Asana's users/me
      {R"({"data":{"gid":"9","email":"","name":"Ann","photo":{"image_60x60":"https://p/60.png"}}})",
       {"9", "", "Ann", "https://p/60.png"}},
      {R"({"data":{"gid":9,"photo":{"image_128x128":"https://p/128.png","image_60x60":"x"}}})",
       {"", std::nullopt, std::nullopt, "https://p/128.png"}},
      // OpenID Connect claims
      {R"({"sub":"g1","email":"ann@example.com","name":"Ann","picture":"https://p/g.png","other":1})",
       {"g1", "ann@example.com", "Ann", "https://p/g.png"}},
      {R"({"sub":"g1","name":null,"preferred_username":"ann@corp.example"})", {"g1", "ann@corp.example", std::nullopt, std::nullopt}},
      {R"({"sub":"g1","preferred_username":"ann"})", {"g1", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"sub":"g1","email":"a@b","picture":{"url":"x"}})", {"", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"sub":null,"email":"a@b"})", {"", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"id":7,"login":"ann"})", {"", std::nullopt, std::nullopt, std::nullopt}},
      {R"("text")", {"", std::nullopt, std::nullopt, std::nullopt}},
      {R"(null)", {"", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& [json, want] : cases) {
    // EXPECT_EQ carries on after a failure, so the trace is what tells which row's JSON was
    // misread.
    SCOPED_TRACE(json);
    const Profile p = read_profile(core::Json::parse(json));
    EXPECT_EQ(p.subject, want.subject);
    EXPECT_EQ(p.email, want.email);
    EXPECT_EQ(p.name, want.name);
    EXPECT_EQ(p.picture, want.picture);
  }
}

// Rows worth keeping in mind: GitHub's numeric id 7 becomes the text "7"; Linear's organization is
// added to a name, "Ann (Acme)", but gives no name by itself; a Notion bot without a name is
// called "Talvick (Home)"; Trello's avatar address gets /170.png appended.
TEST(PastedTokenOwners, EachProvidersOwnAnswer) {
  struct Case {
    const char* provider;
    const char* answer;
    Read want;
  };
  const Case cases[] = {
      {"github", R"({"id":7,"login":"ann","avatar_url":"https://a/7"})", {"7", "ann", "ann", "https://a/7"}},
      {"ghcr", R"({"id":7,"login":"ann","email":"ann@x","name":""})", {"7", "ann@x", "ann", std::nullopt}},
      {"linear", R"({"data":{"viewer":{"id":"v1","name":"Ann","email":"a@l","organization":{"name":"Acme"}}}})",
       {"v1", "a@l", "Ann (Acme)", std::nullopt}},
      {"linear", R"({"data":{"viewer":{"id":"v1","organization":{"name":"Acme"}}}})",
       {"v1", std::nullopt, std::nullopt, std::nullopt}},
      {"notion", R"({"id":"n1","name":"Bot","bot":{"workspace_name":"Home","owner":{"user":{"avatar_url":"https://n/a"}}}})",
       {"n1", "Home", "Bot (Home)", "https://n/a"}},
      {"notion", R"({"id":"n1","bot":{"workspace_name":"Home","owner":{"user":{"person":{"email":"a@n"}}}}})",
       {"n1", "a@n", "Talvick (Home)", std::nullopt}},
      {"trello", R"({"id":"t1","username":"ann","avatarUrl":"https://t/a"})", {"t1", "ann", "ann", "https://t/a/170.png"}},
      {"todoist", R"({"id":"9","email":"a@t","full_name":"Ann","avatar_big":"https://t/b"})", {"9", "a@t", "Ann", "https://t/b"}},
      {"whatsapp", R"({"id":"555","display_phone_number":"+1 555"})", {"555", "+1 555", "+1 555", std::nullopt}},
      {"instagram", R"({"data":[{"user_id":"17","username":"ann","profile_picture_url":"https://i/p"}]})",
       {"17", "@ann", "@ann", "https://i/p"}},
      {"asana", R"({"data":{"gid":"g1","email":"a@s","name":"Ann"}})", {"g1", "a@s", "Ann", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.answer);
    const Profile p = pasted_token_providers(c.provider, core::Json::parse(c.answer));
    EXPECT_EQ(p.subject, c.want.subject);
    EXPECT_EQ(p.email, c.want.email);
    EXPECT_EQ(p.name, c.want.name);
    EXPECT_EQ(p.picture, c.want.picture);
  }
}

TEST(PastedTokenCheck, AServerThatRepeatsTheTokenNeverHasItShown) {
  // Every answer repeats the request's Authorization header and body in its error text.
  test::LoopbackHttpServer echo{[](const test::HttpExchange& exchange) {
    const std::string said = "refused " + exchange.header("authorization") + " " + exchange.body;
    // The same text is offered under "error" and under "errors", so it is there whichever of the
    // two the reader looks at.
    const core::Json body{{"error", {{"message", said}}}, {"errors", {{{"message", said}}}}};
    // The failure status makes the fetch return an error, whose message is what this test reads.
    return test::HttpReply{401, body.dump()};
  }};
  core::Runtime runtime{1, 1};
  core::HttpClient http{runtime};
  struct Case {
    const char* provider;
    const char* stored;
    std::vector<const char*> hidden;  // what the text must not hold
  };
  // The hidden strings are fragments from inside each token, so a token that was cut short or only
  // partly masked would still be found. Trello's stored value is the key and the token joined by a
  // colon.
  const Case cases[] = {
      {"github", "ghp_CANARYsecret123", {"CANARY"}},
      {"trello", "trellokey:TOKENcanary42", {"canary"}},
      {"linear", "lin_api_CANARYkey", {"CANARY"}},
  };
  for (const auto& c : cases) {
    // find_provider returns a copy, so pointing check_url at the echo server leaves the shared
    // provider table as it was.
    auto provider = find_provider(c.provider);
    ASSERT_TRUE(provider && provider->token_sign_in) << c.provider;
    provider->token_sign_in->check_url = echo.url("/check");
    // Drops the provider's own query, such as Trello's list of fields, so the request goes to
    // plain /check.
    provider->token_sign_in->check_query.clear();
    auto checked = runtime.block_on(fetch_pasted_token_profile(http, c.stored, *provider));
    ASSERT_FALSE(checked) << c.provider;
    for (const char* secret : c.hidden)
      EXPECT_EQ(checked.error().message.find(secret), std::string::npos)
          << c.provider << ": " << checked.error().message;
  }
  // The server's own words around the token still show.
  auto github = find_provider("github");
  github->token_sign_in->check_url = echo.url("/check");
  auto checked = runtime.block_on(fetch_pasted_token_profile(http, "ghp_CANARYsecret123", *github));
  ASSERT_FALSE(checked);
  // The closing space is the one the server puts before the request's body, which adds nothing
  // here.
  EXPECT_EQ(checked.error().message, "the profile request failed (HTTP 401): refused ‹hidden› ");
}

// A picture address is the service's word: no form of this computer's or the local network's
// address is dialled for it, while a public site's picture comes back. (The tests' public site is
// 127.0.0.2, which the test's endpoints table counts as public.)
TEST(FetchAvatar, NoAddressOnThisComputerOrTheLocalNetworkIsDialled) {
  test::TestCa ca;
  const auto picture = [](const test::HttpExchange&) { return test::HttpReply{200, "PNG!", "image/png"}; };
  test::LoopbackTlsServer here(ca, picture);
  // Optional because the constructor throws where ::1 can't be bound; the rest of the test then
  // runs without this server.
  std::optional<test::LoopbackTlsServer> here_v6;
  try {
    here_v6.emplace(ca, picture, std::vector<std::string>{}, "::1");
  } catch (const std::exception&) {
    // No IPv6 loopback on this machine: the [::1] form is not dialled either way.
  }
  test::LoopbackTlsServer site(ca, picture, {}, "127.0.0.2");
  test::ScopedEndpoints scoped([&](core::Endpoints& e) {
    e.test.extra_ca_pem = ca.ca_pem();
    e.test.public_addresses = {"127.0.0.2"};
  });
  core::Runtime runtime{1, 1};
  core::HttpClient http{runtime};

  // The public site answers, so the refusals below are the address check's.
  EXPECT_EQ(runtime.block_on(fetch_avatar(http, site.url("/pic.png"))), "data:image/png;base64,UE5HIQ==");
  // Shows that the picture really came over the network, and gives the count of zero further down
  // something to be compared with.
  ASSERT_EQ(site.connections(), 1);

  const std::string port = std::to_string(here.port());
  const std::string port_v6 = here_v6 ? std::to_string(here_v6->port()) : port;
  const std::pair<std::string, std::string> forms[] = {
      {"127.0.0.1", port},          {"[::1]", port_v6},     {"0x7f000001", port},
      {"2130706433", port},         {"localhost", port},    {"[::ffff:127.0.0.1]", port},
      {"169.254.169.254", port},    {"127.1", port},        {"[::ffff:7f00:1]", port},
  };
  for (const auto& [host, at] : forms) {
    SCOPED_TRACE(host);
    EXPECT_EQ(runtime.block_on(fetch_avatar(http, "https://" + host + ":" + at + "/pic.png")), std::nullopt);
  }
  // No picture could also mean a failed handshake after connecting; zero connections proves that
  // the address was turned down before it was dialled.
  EXPECT_EQ(here.connections(), 0);
  if (here_v6) EXPECT_EQ(here_v6->connections(), 0);

  // A public site's redirect to this computer is not followed.
  test::LoopbackTlsServer moving(ca, [&](const test::HttpExchange&) {
    test::HttpReply r{302, ""};
    r.headers = {{"Location", here.url("/pic.png")}};
    return r;
  }, {}, "127.0.0.2");
  EXPECT_EQ(runtime.block_on(fetch_avatar(http, moving.url("/pic.png"))), std::nullopt);
  // The one connection shows that the redirect was received, so the zero below means it was not
  // followed, not that it never arrived.
  EXPECT_EQ(moving.connections(), 1);
  EXPECT_EQ(here.connections(), 0);
}

}  // namespace
}  // namespace talvick::pipelines::auth
