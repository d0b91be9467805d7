/*
 * Checks address parsing, signing, answer reading and error classification with fixed inputs;
 * nothing here sends a request to AWS. Signatures are verified in two ways: against values written
 * into the tests, and by a Python script that receives the same requests as a JSON array and
 * prints one verdict line per entry. The script reads its input from a temporary file, so that
 * file has to be complete before the script starts and may go only after it has ended. Table rows
 * attach their input or name to the failure message, which is how a failing row is found.
 */
#include "pipelines/auth/aws_sign.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"

namespace talvick::pipelines::auth {
namespace {

// Accepted addresses must match in presence and in all four slices. The refused rows depart from
// the accepted shape in one respect at a time, such as scheme, letter case, port, user part,
// domain, region shape, fragment or dot segments, so a failing row points at the rule that
// changed.
TEST(AwsEndpoint, AcceptsOnlyTheEightServicesInValidRegions) {
  // The slices default to empty so that a refused row can end after `accepted`; they are not
  // compared for such rows.
  struct Case {
    const char* address;
    bool accepted;
    const char* signing = "";
    const char* label = "";
    const char* region = "";
    const char* path = "";
  };
  // The monitoring row shows why signing name and label are separate fields: requests are signed
  // for "monitoring" while the label is "cloudwatch". The api.ecr row has a two-part host prefix
  // yet signs as plain "ecr".
  const Case cases[] = {
      {"https://logs.eu-west-1.amazonaws.com/", true, "logs", "logs", "eu-west-1", "/"},
      {"https://monitoring.us-gov-west-1.amazonaws.com", true, "monitoring", "cloudwatch", "us-gov-west-1", "/"},
      {"https://api.ecr.ap-south-2.amazonaws.com/x?y=1", true, "ecr", "ecr", "ap-south-2", "/x?y=1"},
      {"https://sts.us-east-1.amazonaws.com/a/b", true, "sts", "sts", "us-east-1", "/a/b"},
      {"https://s3.us-east-1.amazonaws.com/", false},
      {"http://sts.us-east-1.amazonaws.com/", false},
      {"HTTPS://sts.us-east-1.amazonaws.com/", false},
      {"https://STS.us-east-1.amazonaws.com/", false},
      {"https://sts.us-east-1.amazonaws.com:443/", false},
      {"https://user@sts.us-east-1.amazonaws.com/", false},
      {"https://sts.us-east-1.example.com/", false},
      {"https://sts.useast1.amazonaws.com/", false},
      {"https://sts.us-east-123.amazonaws.com/", false},
      {"https://sts.us--1.amazonaws.com/", false},
      {"https://sts.us-east-1.amazonaws.com/a#b", false},
      {"https://sts.us-east-1.amazonaws.com/a/../b", false},
      {"https://sts.amazonaws.com/", false},
      {"https://sts..amazonaws.com/", false},
      {".amazonaws.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto e = aws_endpoint_host(c.address);
    // ASSERT leaves the whole test at the first mismatch, so the rows after it aren't run. A
    // rightly refused address has no slices to read and goes on to the next row.
    ASSERT_EQ(e.has_value(), c.accepted);
    if (!e) continue;
    EXPECT_EQ(e->signing_name, c.signing);
    EXPECT_EQ(e->service_label, c.label);
    EXPECT_EQ(e->region, c.region);
    EXPECT_EQ(e->path, c.path);
  }
}

TEST(AwsSigning, HeadersPathsQueriesAndTime) {
  // Header names are matched without regard to case, so "Host" and "AUTHORIZATION" are dropped
  // too. "x-amz-date-extra" falls under the prefix rule, while other x-amz names such as the
  // content hash and the target stay signable.
  const AwsPairs signable = aws_signable_headers({{"X-Amz-Date", "1"},
                                                  {"x-amz-date-extra", "2"},
                                                  {"Host", "h"},
                                                  {"AUTHORIZATION", "a"},
                                                  {"X-Amz-Security-Token", "t"},
                                                  {"X-Amz-Content-Sha256", "c"},
                                                  {"X-Amz-Target", "Logs.Filter"}});
  EXPECT_EQ(signable, (AwsPairs{{"x-amz-content-sha256", "c"}, {"x-amz-target", "Logs.Filter"}}));

  // Empty and "." segments vanish, and ".." removes the segment before it but can't climb above
  // the root: "/a/../../b" gives "/b". A trailing slash survives. The path is encoded as it
  // stands, so an existing "%20" becomes "%2520".
  for (const auto& [path, canonical] : std::vector<std::pair<std::string, std::string>>{
           {"/a/./b//c/", "/a/b/c/"}, {"/a b", "/a%20b"}, {"/a%20b", "/a%2520b"}, {"", "/"},
           {"/", "/"}, {"/a/../../b", "/b"}, {"//", "/"}, {"/~x-y_z.", "/~x-y_z."}})
    EXPECT_EQ(aws_canonical_path(path), canonical) << path;

  // Unlike the path, the query is decoded before it is encoded again, so "%2F" stays "%2F" and
  // lower-case escapes come out in upper case. Empty pieces go, a bare "c" becomes "c=", and pairs
  // sort by name, then value. A "+" is a literal plus, and "%zz" is no escape, so its percent sign
  // is encoded.
  for (const auto& [query, canonical] : std::vector<std::pair<std::string, std::string>>{
           {"b=2&a=1&a=0&&c", "a=0&a=1&b=2&c="}, {"x=%2F", "x=%2F"}, {"q=a+b", "q=a%2Bb"},
           {"", ""}, {"k=%e2%82%ac", "k=%E2%82%AC"}, {"k=%zz", "k=%25zz"}})
    EXPECT_EQ(aws_canonical_query(query), canonical) << query;

  EXPECT_EQ(aws_time_text(0), "19700101T000000Z");
  // Milliseconds are cut off, not rounded: 999 ms past 12:36:00 still reads 12:36:00.
  EXPECT_EQ(aws_time_text(1'440'938'160'999), "20150830T123600Z");
  // Pairs keep the order they were given in. "é" is two bytes in UTF-8, and each byte gets its own
  // escape.
  EXPECT_EQ(aws_form_text({{"a b", "c/d"}, {"é", "~"}}), "a%20b=c%2Fd&%C3%A9=~");
  EXPECT_EQ(aws_uri_encode("a/b c", true), "a/b%20c");
}

// The example of AWS's own Signature Version 4 documentation (IAM ListUsers, 2015-08-30).
TEST(AwsSigning, SignsLikeThePublishedExample) {
  AwsSigningRequest r;
  r.method = "GET";
  r.query = "Action=ListUsers&Version=2010-05-08";
  r.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
  r.now_ms = 1'440'938'160'000;
  r.keys = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  // The endpoint is filled in by hand because this host has no region in it; the credential scope
  // still needs one, here us-east-1.
  r.endpoint = {"iam.amazonaws.com", "iam", "iam", "us-east-1", "/"};
  const AwsSignature s = sigv4_sign(r);
  // The parts in order: method, path, query, one line per header, a blank line, the signed header
  // names, and the hash of the body. The body is empty, so the last line is the SHA-256 of zero
  // bytes.
  EXPECT_EQ(s.canonical_request,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
            "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  // Without a session token only x-amz-date and authorization are added.
  ASSERT_EQ(s.added_headers.size(), 2u);

  // Repeated names merge, inner white space collapses, a session token is signed and sent.
  r.headers = {{"x-b", " one   two "}, {"x-a", "1"}, {"x-b", "three\t\tfour"}};
  r.keys.session_token = "tok";
  const AwsSignature t = sigv4_sign(r);
  // Values of a repeated name are joined with a comma in the order they came: " one   two " and
  // "three\t\tfour" become "one two,three four". The signer's own headers are sorted in among the
  // caller's, which puts x-amz-security-token between x-a and x-b.
  EXPECT_NE(t.canonical_request.find("\nhost:iam.amazonaws.com\nx-a:1\nx-amz-date:20150830T123600Z\n"
                                     "x-amz-security-token:tok\nx-b:one two,three four\n\n"),
            std::string::npos);
  EXPECT_NE(t.authorization.find("SignedHeaders=host;x-a;x-amz-date;x-amz-security-token;x-b,"),
            std::string::npos);
  // The token sits between x-amz-date and authorization, so its index is 1.
  EXPECT_EQ(t.added_headers[1], (std::pair<std::string, std::string>{"x-amz-security-token", "tok"}));
  // An empty token counts as no token, so the number of added headers falls back to two.
  r.keys.session_token = "";
  EXPECT_EQ(sigv4_sign(r).added_headers.size(), 2u);
}

// The signing key of AWS's "derive a signing key" example.
TEST(AwsSigning, SigningKeyOfThePublishedExample) {
  // The function returns 32 raw bytes, so they are turned into hex to compare with the written
  // key.
  EXPECT_EQ(core::to_hex(aws_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The verdicts of tests/support/aws_sigv4_verify.py (hmac/hashlib of its own, and botocore's
// SigV4Auth where installed) on the entries.
std::vector<std::string> python_verdicts(const core::Json& entries) {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("aws-sign-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary that dies at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(file) << entries.dump();
  const std::string command = "/usr/bin/python3 " + std::string(TALVICK_SOURCE_DIR) +
                              "/tests/support/aws_sigv4_verify.py " + file.string();
  std::vector<std::string> verdicts;
  // If the script can't be started, the list stays empty and the caller's check of its size fails,
  // so a missing verifier doesn't pass unnoticed.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[16384];
    while (fgets(line, sizeof line, pipe)) {
      std::string text(line);
      // The newline is cut off because the caller compares whole verdicts exactly.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      verdicts.push_back(text);
    }
    // pclose waits for the script to end, so the file can be removed afterwards.
    pclose(pipe);
  }
  std::filesystem::remove(file);
  return verdicts;
}

// Uses the same interpreter path as python_verdicts, so both see the same installed packages. The
// import's exit status decides which verdict the table test expects.
bool botocore_installed() { return std::system("/usr/bin/python3 -c 'import botocore' 2>/dev/null") == 0; }

// One table of requests, each signed here and checked by the independent verifier. Rows marked
// `own_only` are where botocore differs by design (it reads the query as sent, where AWS's rules
// decode and re-encode it).
TEST(AwsSigning, TableAgreesWithAnIndependentVerifier) {
  // The defaults describe a plain GET to the logs service, so a row names only what it varies.
  // Designated initialisers must follow the order of the members, which matters when a member is
  // added. An unset `token` means no token at all; an empty one checks that it is left out.
  struct Row {
    const char* what;
    std::string method = "GET";
    std::string path = "/";
    std::string query;
    AwsPairs headers;
    std::string body;
    std::optional<std::string> token;
    std::uint64_t now_ms = 1'440'938'160'000;
    std::string host = "logs.eu-west-1.amazonaws.com", region = "eu-west-1", service = "logs";
    bool own_only = false;
    std::string signature;  // when known from AWS's own documentation
  };
  const AwsPairs form = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
  std::vector<Row> rows = {
      {.what = "IAM ListUsers", .query = "Action=ListUsers&Version=2010-05-08", .headers = form,
       .host = "iam.amazonaws.com", .region = "us-east-1", .service = "iam",
       .signature = "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {.what = "double slash", .path = "//"},
      {.what = "dot segment", .path = "/./"},
      {.what = "dot-dot", .path = "/a/.."},
      {.what = "dot-dot past the root", .path = "/a/../../b/"},
      {.what = "space in the path", .path = "/example space/"},
      {.what = "percent in the path signs twice encoded", .path = "/a%20b"},
      {.what = "UTF-8 path", .path = "/données/ü"},
      {.what = "UTF-8 query", .query = aws_form_text({{"prefix", "données/ü"}, {"k", "a b"}})},
      {.what = "unsorted query", .query = "b=2&a=1&a=0"},
      {.what = "empty pieces and a bare name", .query = "b=2&&c", .own_only = true},
      {.what = "plus sign", .query = "q=a+b", .own_only = true},
      {.what = "lower-case escapes", .query = "k=%e2%82%ac", .own_only = true},
      {.what = "repeated header", .headers = {{"x-b", "one"}, {"x-a", "1"}, {"x-b", "two"}}},
      {.what = "padded header", .headers = {{"x-pad", "  a   b\t\tc  "}}},
      // botocore takes this header's value as the payload hash; the signer hashes the body.
      {.what = "content sha header is signed like any other", .headers = {{"x-amz-content-sha256", "abc"}},
       .own_only = true},
      {.what = "session token", .token = std::string("FQoGZXIvYXdzE//token+/=")},
      {.what = "empty session token", .token = std::string()},
      {.what = "JSON POST", .method = "POST",
       .headers = {{"content-type", "application/x-amz-json-1.1"}, {"x-amz-target", "Logs_20140328.FilterLogEvents"}},
       .body = R"({"logGroupName":"/aws/lambda/ü","limit":50})"},
      {.what = "form POST to STS", .method = "POST", .headers = form,
       .body = "Action=GetCallerIdentity&Version=2011-06-15", .host = "sts.us-east-1.amazonaws.com",
       .region = "us-east-1", .service = "sts"},
      {.what = "lower-case method", .method = "get"},
      {.what = "time zero", .now_ms = 0},
  };
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  core::Json entries = core::Json::array();
  for (const auto& row : rows) {
    AwsSigningRequest r;
    r.method = row.method;
    r.query = row.query;
    r.headers = row.headers;
    r.body = row.body;
    r.now_ms = row.now_ms;
    r.keys = {"AKIDEXAMPLE", secret, row.token};
    r.endpoint = {row.host, row.service, row.service, row.region, row.path};
    const AwsSignature s = sigv4_sign(r);
    // The signature is the last part of the authorization header, so comparing the end is enough.
    if (!row.signature.empty()) EXPECT_TRUE(s.authorization.ends_with("Signature=" + row.signature)) << row.what;
    if (row.token) EXPECT_EQ(s.added_headers.size(), row.token->empty() ? 2u : 3u) << row.what;
    // The caller's headers come first and the signer's after them, the order in which they go out.
    core::Json headers = core::Json::array();
    for (const auto& [n, v] : row.headers) headers.push_back({n, v});
    for (const auto& [n, v] : s.added_headers) headers.push_back({n, v});
    // `target` is path and query as sent, not their canonical form, so the script has to derive
    // the canonical form itself. The "?" appears only when there is a query.
    entries.push_back({{"method", row.method}, {"host", row.host},
                       {"target", row.path + (row.query.empty() ? "" : "?" + row.query)},
                       {"headers", headers}, {"body", row.body}, {"accessKeyId", "AKIDEXAMPLE"},
                       {"secretAccessKey", secret}, {"botocore", !row.own_only}});
  }
  // An entry of another shape asks for a signing key instead of a verdict; its answer is the last
  // line, hence the one extra line expected below.
  entries.push_back({{"signingKey", {{"secret", secret}, {"date", "20120215"}, {"region", "us-east-1"}, {"service", "iam"}}}});
  const auto verdicts = python_verdicts(entries);
  // This has to be an ASSERT, since the loop below indexes `verdicts` by row.
  ASSERT_EQ(verdicts.size(), rows.size() + 1);
  const bool boto = botocore_installed();
  // Where botocore is installed and the row allows it, the verdict must say that botocore agreed
  // too, so a script that skipped that check fails the row.
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(verdicts[i], boto && !rows[i].own_only ? "ok botocore" : "ok") << rows[i].what;
  EXPECT_EQ(verdicts.back(), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(AwsAnswers, XmlBecomesJson) {
  // Namespace prefixes, attributes, the prolog and comments leave no trace. The repeated B becomes
  // a list and the empty C an empty string. D has a child, so the text beside that child is
  // dropped. In F, entities, character references and CDATA run together into one text.
  EXPECT_EQ(aws_xml_to_json(R"(<?xml version="1.0"?><r:A xmlns:r="x"><B>1</B><B>2</B><C/>)"
                            R"(<D>text<E> e </E></D><F>a &amp; &#65;<![CDATA[<z>]]></F><!-- c --></r:A>)"),
            core::Json::parse(R"({"A":{"B":["1","2"],"C":"","D":{"E":"e"},"F":"a & A<z>"}})"));
  // Unknown entities and references that name no character are dropped, the text goes on.
  for (const auto& [xml, text] : std::vector<std::pair<std::string, std::string>>{
           {"<A>a&foo;b</A>", "ab"},
           {"<A>a&#0;b</A>", "ab"},
           {"<A>a&#x0;b&#xD800;c&#1114112;d</A>", "abcd"},
           {"<A>&quot;&apos;&lt;&gt;&amp;amp;</A>", "\"'<>&amp;"},
           {"<A>&#x20AC;&#8364;</A>", "\u20AC\u20AC"},
           {"<A>&#xzz;x</A>", "x"},
           {"<A>a &amp b</A>", "a &amp b"},
           {"<A><![CDATA[&foo;]]></A>", "&foo;"}})
    EXPECT_EQ(aws_xml_to_json(xml), core::Json({{"A", text}})) << xml;
  // A wrong closing tag makes the whole document null rather than giving back the part read so
  // far.
  EXPECT_TRUE(aws_xml_to_json("<a><b></a>").is_null());
  // Nesting beyond any AWS answer reads as nothing instead of exhausting the stack.
  const auto nested = [](int n) {
    std::string open, close;
    for (int i = 0; i < n; ++i) open += "<a>", close += "</a>";
    return open + "x" + close;
  };
  // 64 levels are the deepest that still read; 65 are the first refused.
  EXPECT_FALSE(aws_xml_to_json(nested(64)).is_null());
  EXPECT_TRUE(aws_xml_to_json(nested(65)).is_null());
  EXPECT_TRUE(aws_xml_to_json(nested(200'000)).is_null());
  EXPECT_TRUE(aws_xml_to_json("<?xml version=\"1.0\"?>").is_null());
  EXPECT_TRUE(aws_answer_body("").is_null());
  // White space before "<" is skipped when choosing between XML and JSON.
  EXPECT_EQ(aws_answer_body("  \n<A>x</A>"), core::Json::parse(R"({"A":"x"})"));
  EXPECT_EQ(aws_answer_body(R"({"a":1})"), core::Json::parse(R"({"a":1})"));
}

TEST(AwsAnswers, ErrorsInEveryForm) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> header;
    std::string body;
    std::string code, message;
  };
  // The rows fix what wins. A namespace up to "#" and a suffix from ":" are cut from the code, and
  // the first of several errors counts. A code in the body beats the header, as in the
  // invalid_grant row. An empty `__type` gives way to `code`, a non-text one is ignored, and
  // without a message the status makes the sentence.
  const Case cases[] = {
      {403, std::nullopt,
       "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code><Message>The token "
       "is bad.</Message></Error></ErrorResponse>",
       "InvalidClientTokenId", "The token is bad."},
      {400, std::nullopt,
       "<Response><Errors><Error><Code>AuthFailure</Code><Message>first</Message></Error><Error>"
       "<Code>Other</Code><Message>second</Message></Error></Errors></Response>",
       "AuthFailure", "first"},
      {400, std::nullopt, R"({"__type":"com.amazon#ClusterNotFoundException","message":"no"})",
       "ClusterNotFoundException", "no"},
      {404, "ResourceNotFoundException:http://internal.example/", R"({"Message":"gone"})",
       "ResourceNotFoundException", "gone"},
      {400, "InvalidGrantException", R"({"error":"invalid_grant","error_description":"ended"})",
       "invalid_grant", "ended"},
      {503, std::nullopt, "", "", "AWS answered HTTP 503"},
      {400, std::nullopt, R"({"__type":"","code":"X"})", "X", "AWS answered HTTP 400"},
      {400, std::nullopt, R"({"__type":"ns#"})", "", "AWS answered HTTP 400"},
      {400, std::nullopt, R"({"__type":7,"errorMessage":"m"})", "", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The view points into the row's own string, which lives until the end of the loop.
    const AwsError e = aws_error_from_body(
        c.status, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, aws_answer_body(c.body));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.status, c.status);
  }

  // Status 403 is enough whatever the code; with another status the code has to be a known one,
  // which "Forbidden" isn't. Throttling works likewise with 429, while an authentication failure
  // is judged by the code alone.
  EXPECT_TRUE(is_aws_access_denied({"", "m", 403}));
  EXPECT_TRUE(is_aws_access_denied({"AccessDenied", "m", 400}));
  EXPECT_FALSE(is_aws_access_denied({"Forbidden", "m", 400}));
  EXPECT_TRUE(is_aws_access_denied({"UnauthorizedOperation", "m", 403}));
  EXPECT_TRUE(is_aws_auth_failure("ExpiredToken"));
  EXPECT_FALSE(is_aws_auth_failure("RequestExpired"));
  EXPECT_TRUE(is_aws_throttling({"Anything", "m", 429}));
  EXPECT_TRUE(is_aws_throttling({"ThrottlingException", "m", 400}));
  EXPECT_FALSE(is_aws_throttling({"ValidationException", "m", 400}));
}

// The refused names lack the number, use capitals, start with a single letter, hold an empty part,
// end in three digits, mix a digit into a letter part, run past the length limit, or are empty.
TEST(AwsRegion, Shapes) {
  for (const char* yes : {"eu-central-1", "us-gov-west-1", "ap-southeast-7", "us-east-12"})
    EXPECT_TRUE(is_aws_region(yes)) << yes;
  for (const char* no : {"eu-central", "EU-central-1", "e-central-1", "eu--1", "eu-central-123",
                         "eu-central1-1", "eu-centralxxxxxxxxxxxxxxx-1", ""})
    EXPECT_FALSE(is_aws_region(no)) << no;
}

}  // namespace
}  // namespace talvick::pipelines::auth
