/*
 * Checks that addresses are parsed, resolved against a base, split into request parts and written
 * back in one normal form, and that form pairs survive encoding and decoding. The tests share no
 * state and can run in any order. The first and the last read the same case file under the source
 * directory: one holds parse_url to the expected texts, the other holds the quick reading to the
 * general parser. Where a result is dereferenced, an ASSERT comes first, so a refused address ends
 * that test instead of reading an empty optional.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/url_cases.h"
#include "tests/support/url_plain_check.h"

namespace talvick::core {
namespace {

// A case line is an address, a tab, and either the normal form expected or FAIL for an address
// that must be refused. Empty lines and those starting with "#" are skipped and not counted.
TEST(UrlTest, ParsesTheCasesOfTheDataFile) {
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/core/testdata/url/parse.txt");
  ASSERT_TRUE(in) << "missing case file";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last tab lets the address itself contain tabs; the expected text can't.
    auto tab = line.rfind('\t');
    // Without a tab the position is npos, and npos + 1 wraps to 0, so the whole line would be
    // taken as both the address and the expected text.
    ASSERT_NE(tab, std::string::npos) << line;
    std::string input = line.substr(0, tab), expected = line.substr(tab + 1);
    auto url = parse_url(input);
    if (expected == "FAIL") {
      // The message is built only when the expectation fails, which is when url holds a value, so
      // the dereference is never reached on an empty result.
      EXPECT_FALSE(url) << input << " gave " << url->text();
    } else {
      ASSERT_TRUE(url) << input;
      EXPECT_EQ(url->text(), expected) << input;
      // The normal form reads back as itself.
      auto again = parse_url(url->text());
      ASSERT_TRUE(again) << expected;
      // Compares the Url values rather than their texts, so a part that changes on the second
      // reading is noticed.
      EXPECT_EQ(*again, *url) << expected;
    }
    ++cases;
  }
  // Keeps an emptied or cut-off case file from passing: at least 31 cases must have run.
  EXPECT_GT(cases, 30);
}

TEST(UrlTest, ResolvesReferencesAgainstABase) {
  // The base's directory is /b/c/, and its last segment "d;p" is what a relative path replaces, so
  // "g" gives /b/c/g. "../../../g" removes c, then b, and the third ".." finds nothing left,
  // giving /g.
  auto base = parse_url("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // A null expectation marks a reference that must be refused. "http:g" has the base's scheme and
  // is read as a relative path, while "https:g" has another one, so there g becomes the host.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"\\\\h\\x", "http://h/x"},
      {"http:g", "http://a/b/c/g"},
      {"https:g", "https://g/"},
      {"//@/", nullptr},
      {"file:///etc/passwd", nullptr},
  };
  for (const auto& [reference, expected] : cases) {
    auto url = parse_url(reference, *base);
    if (expected == nullptr) {
      EXPECT_FALSE(url) << reference << " gave " << url->text();
    } else {
      ASSERT_TRUE(url) << reference;
      EXPECT_EQ(url->text(), expected) << reference;
    }
  }
  // A base with an opaque path takes only a fragment.
  auto mail = parse_url("mailto:a@example.com");
  ASSERT_TRUE(mail);
  // value_or turns a refusal into a failed comparison instead of a dereference of an empty
  // optional.
  EXPECT_EQ(parse_url("#x", *mail).value_or(Url{}).text(), "mailto:a@example.com#x");
  EXPECT_FALSE(parse_url("g?x", *mail));
  // A non-special address keeps "/" when ".." empties its path.
  EXPECT_EQ(parse_url("foo://h/..").value_or(Url{}).text(), "foo://h/");
}

TEST(UrlTest, GivesThePartsARequestNeeds) {
  auto url = parse_url("https://[::1]:8443/a/b?x=1#frag");
  ASSERT_TRUE(url);
  // The brackets belong to the address's text only; the host name comes without them.
  EXPECT_EQ(url->host_name(), "::1");
  EXPECT_EQ(url->port_or_default(), 8443);
  // The target is the path and query; the fragment stays out of it.
  EXPECT_EQ(url->target(), "/a/b?x=1");
  auto plain = parse_url("http://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port_or_default(), 80);
  // The default port comes from the scheme and isn't stored, so an address without a port can
  // still be told apart.
  EXPECT_FALSE(plain->port);
  EXPECT_EQ(plain->target(), "/");
}

TEST(UrlTest, TellsLoopbackHosts) {
  // The whole 127 block counts, its first and last addresses included, and "::1" is given without
  // brackets, as host_name returns it.
  for (const char* host : {"127.0.0.1", "127.4.5.6", "127.255.255.255", "127.0.0.0", "::1", "localhost"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // Only the normal form a parsed address's host has.
  for (const char* host : {"128.0.0.1", "localhost.example.com", "127.0.0.1.nip.io", "::2", "", "127.0.0.01",
                           "127.1", "127.0.0.1.", "127.0.0.256", "127..0.1", "127.0.0.1.2", "0x7f.0.0.1",
                           "127.0.0.x", "127.0.0.-1", "127.", "[::1]", "LOCALHOST"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(UrlTest, FormEncodingKeepsOnlyTheSafeSetAndReadsBack) {
  FormPairs pairs{{"grant_type", "refresh_token"}, {"refresh_token", "1//a b+c/d~é"}, {"k", "*-._"}};
  const std::string text = form_urlencode(pairs);
  // A space becomes "+", so a real "+" has to become %2B to be told from it. "~" is escaped too,
  // and "é" goes out as its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(text, "grant_type=refresh_token&refresh_token=1%2F%2Fa+b%2Bc%2Fd%7E%C3%A9&k=*-._");
  EXPECT_EQ(form_urldecode(text), pairs);
  EXPECT_EQ(form_urlencode({}), "");
  // Empty pieces between "&" give no pair, a piece without "=" gets an empty value, and only the
  // first "=" splits, so "d=1=2" is d with the value "1=2".
  EXPECT_EQ(form_urldecode("&a&b=&=c&&d=1=2"),
            (FormPairs{{"a", ""}, {"b", ""}, {"", "c"}, {"d", "1=2"}}));
  // An escape without two hex digits stays as written: %41 becomes A, while "%4g" and the final
  // "%" are kept.
  EXPECT_EQ(percent_decode("%41%4g%"), "A%4g%");
}

// An address read once, with form pairs joined to its query, is the address its text reads as:
// a caller may hand the HTTP client the joined address without its text being read again.
TEST(UrlTest, FormPairsJoinedToAQueryReadBackAsTheSameAddress) {
  // The values hold characters that would end or split a query if left raw ("&", "=", "#"), and an
  // empty name and an empty value are covered as well.
  const FormPairs pairs{{"task_id", "12 34"}, {"q", "a&b=c/d?é#"}, {"", "*-._~"}, {"empty", ""}};
  for (const char* address :
       {"https://api.example.com/rest/v2/comments", "https://api.example.com/a?", "https://api.example.com/a?x=1",
        "https://API.Example.com:443/a/../b/%7e?x=%20y#frag", "http://127.0.0.1:8080/?a=b&c", "https://h/p?q='\"<>`"}) {
    auto url = parse_url(address);
    ASSERT_TRUE(url) << address;
    const std::string joined = form_urlencode(pairs);
    // A missing query and an empty one are treated alike, so "a?" gets no stray leading "&". With
    // "x=1" the result begins "x=1&task_id=12+34". The existing query is already in escaped form
    // and must not be encoded again.
    url->query = url->query && !url->query->empty() ? *url->query + "&" + joined : joined;
    auto again = parse_url(url->text());
    ASSERT_TRUE(again) << address;
    EXPECT_EQ(*again, *url) << address << " as " << url->text();
  }
}

// The quick reading of plain addresses gives exactly the parser's address, and leaves every other
// address to the parser: a table of tricky addresses, each read both ways (with whether the quick
// reading takes it), and the parser's data file.
TEST(UrlTest, PlainAddressesReadQuicklyAsTheParserReadsThem) {
  struct Case {
    const char* text;
    bool quick;  // read by the quick reading (else left to the parser)
  };
  // Several rows sit on either side of a limit: port 65535 and 65536, 1.2.3.com and example.123,
  // dot segments in a query and in a path. The literal with \xbc is split in two because the "c"
  // after it would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      // Plain addresses: hosts, ports, paths, queries and fragments as services give them.
      {"https://api.github.com/repos/acme/web/compare/aaa...bbb", true},
      {"https://api.todoist.com/rest/v2/tasks?project_id=123&cursor=a%20b", true},
      {"https://127.0.0.1:8443/1/boards/b0?fields=name,url&cards=open#top", true},
      {"http://localhost:8080", true},
      {"https://example.com", true},
      {"https://example.com?", true},
      {"https://example.com#", true},
      {"https://example.com/?#", true},
      {"https://example.com:443/x", true},
      {"http://example.com:80/x", true},
      {"https://example.com:80/x", true},
      {"http://example.com:443/x", true},
      {"https://example.com:/x", true},
      {"https://example.com:00443/x", true},
      {"https://example.com:65535", true},
      {"https://EXAMPLE.Com/A/B", true},
      {"https://my_host-1.example.com/a//b/", true},
      {"https://1.2.3.com/x", true},
      {"https://0.0.0.0/", true},
      {"https://255.255.255.255/", true},
      {"https://h/a/.b/..c/.../%2f/%41%zz", true},
      {"https://h/a?x=/../.&y=%2e%2E#/../f?#", true},
      {"https://h/!$&()*+,;=@~|^[]", true},
      {"https://h?q=!$&()*+,;=@~|^[]{}`\\", true},
      {"https://h#!$&()*+,;=@~|^[]{}#'\\", true},
      {"https://xnx--a.example.com/", true},
      {"https://a.xn-b.com/", true},
      // Left to the parser: what the parser changes, reads otherwise or refuses.
      {"HTTPS://example.com/", false},
      {"https:example.com/", false},
      {"https:/example.com/", false},
      {"https:///example.com/", false},
      {"https:\\\\example.com/", false},
      {"https://example.com\\a", false},
      {"https://example.com/a\\b", false},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://@example.com/", false},
      {"https://example.com:65536/", false},
      {"https://example.com:8x/", false},
      {"https://example.com:80@h/", false},
      {"https://[::1]:8443/", false},
      {"https://[::ffff:127.0.0.1]/", false},
      {"https://127.1/", false},
      {"https://127.0.0.01/", false},
      {"https://0x7f.0.0.1/", false},
      {"https://1.2.3.4.5/", false},
      {"https://1.2.3.256/", false},
      {"https://4294967295/", false},
      {"https://example.123/", false},
      {"https://example.com./", false},
      {"https://a..b/", false},
      {"https://.a/", false},
      {"https:///", false},
      {"https://", false},
      {"https://xn--bcher-kva.de/", false},
      {"https://a.XN--bcher-kva.de/", false},
      {"https://xn--/", false},
      {"https://ex%41mple.com/", false},
      {"https://b\xc3\xbc" "cher.de/", false},
      {"https://exa mple.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/a?b c", false},
      {"https://example.com/a#b c", false},
      {" https://example.com/", false},
      {"https://example.com/\t", false},
      {"https://exam\tple.com/", false},
      {"https://example.com/a\nb", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xc3\xa9", false},
      {"https://example.com/a/./b", false},
      {"https://example.com/a/../b", false},
      {"https://example.com/.", false},
      {"https://example.com/..?x", false},
      {"https://example.com/%2e/b", false},
      {"https://example.com/%2E%2e#f", false},
      {"https://example.com/.%2E/b", false},
      {"https://example.com/a\"b", false},
      {"https://example.com/a<b>", false},
      {"https://example.com/a`b", false},
      {"https://example.com/{a}", false},
      {"https://example.com/?a'b", false},
      {"https://example.com/?a\"b", false},
      {"https://example.com/#a`b", false},
      {"https://example.com/#a<b", false},
      {"https://exa!mple.com/", false},
      {"https://exa~mple.com/", false},
      {"wss://example.com/", false},
      {"ftp://example.com/", false},
      {"httpx://example.com/", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Checked in both directions: a quick reading that takes too little fails here just as one
    // that takes too much, even where the parsed addresses agree.
    EXPECT_EQ(plain_url(c.text).has_value(), c.quick) << c.text;
    EXPECT_EQ(test::plain_url_difference(c.text), std::nullopt) << c.text;
    // parse_url gives the parser's answer, quick or not.
    EXPECT_EQ(parse_url(c.text), parse_url_general(c.text)) << c.text;
  }
  std::ifstream in(std::string(TALVICK_SOURCE_DIR) + "/core/testdata/url/parse.txt");
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration. These iterators keep tabs and newlines, which the case format depends on.
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int quick = 0;
  for (const std::string& input : test::url_case_inputs(file)) {
    EXPECT_EQ(test::plain_url_difference(input), std::nullopt) << input;
    quick += plain_url(input) ? 1 : 0;
  }
  // Without one quickly read input, the comparison over the data file would have tested nothing of
  // the quick reading.
  EXPECT_GT(quick, 0);
}

}  // namespace
}  // namespace talvick::core
