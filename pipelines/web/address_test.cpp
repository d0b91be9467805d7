/*
 * Checks the address rules with tables of literal inputs and expected results. The tests follow an
 * address through its uses: the text a user typed, references resolved against a base, the origin
 * and related-host match for credentials, and the refusal of local addresses. Each table row is
 * judged on its own and names its input on failure. The public-range table is read from a data
 * file, while the others stand in the code.
 */
#include "pipelines/web/address.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pipelines/web/cases.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::web {
namespace {

// Each data line is an IP address, one space and a verdict; any verdict other than "yes" expects
// the address not to be public.
TEST(Address, PublicRangesFromTheDataFile) {
  std::istringstream in(read_test_file("addresses.txt"));
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    const std::string ip = line.substr(0, space);
    EXPECT_EQ(is_public_address(ip), line.substr(space + 1) == "yes") << ip;
    ++checked;
  }
  // A data file that can't be opened reads as empty text, so without this count the test would
  // pass having checked nothing.
  EXPECT_GT(checked, 30);
}

// A whole-program test run counts some loopback addresses as public; 127.0.0.1, this computer's
// own services, never is, and nothing else changes.
TEST(Address, LoopbackAddressesATestRunCountsAsPublic) {
  EXPECT_FALSE(is_public_address_here("127.0.0.2"));
  EXPECT_TRUE(is_public_address_here("8.8.8.8"));
  test::ScopedEndpoints routing([](core::Endpoints& e) {
    e.test.public_addresses = {"127.0.0.2", "127.0.0.1", "10.0.0.1"};
  });
  EXPECT_TRUE(is_public_address_here("127.0.0.2"));
  EXPECT_FALSE(is_public_address_here("127.0.0.3"));
  EXPECT_FALSE(is_public_address_here("127.0.0.1"));
  EXPECT_FALSE(is_public_address_here("10.0.0.1"));
  EXPECT_TRUE(is_public_address_here("8.8.8.8"));
}

TEST(Address, WhatTheUserTyped) {
  // Outer spaces go, and a missing scheme becomes https.
  EXPECT_EQ(validate_web_url(" example.com/a ")->text(), "https://example.com/a");
  // Scheme and host come out in lower case, the default port 80 is dropped and an empty path
  // becomes "/".
  EXPECT_EQ(validate_web_url("HTTP://Example.COM:80")->text(), "http://example.com/");
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"  ", "Enter a website address."},
      {"https://exa mple.com", "\"https://exa mple.com\" isn't a web address."},
      {"ftp://example.com/", "\"ftp://example.com/\" isn't an http or https address."},
      {"mailto://x", "\"mailto://x\" isn't an http or https address."},
      {"https://me:pw@example.com", "Leave names and passwords out of the address; add a web credential instead."},
      {"https://me@example.com", "Leave names and passwords out of the address; add a web credential instead."},
  };
  for (const auto& c : cases) {
    auto url = validate_web_url(c.in);
    // Stops before error() is read, which is only valid on a failed result.
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error().message, c.message) << c.in;
  }
  EXPECT_TRUE(validate_web_url("https://:@example.com"));  // an empty password isn't kept
}

// Dereferences the parse result unchecked, so pass it only literals that are known to parse.
core::Url url(const char* text) { return *core::parse_url(text); }

TEST(Address, OriginsAndRelatedHosts) {
  EXPECT_EQ(origin_or_url(url("https://Example.com:443/a?b")), "https://example.com");
  EXPECT_EQ(origin_or_url(url("http://example.com:8080/")), "http://example.com:8080");
  // A mailto address has no origin, so its whole text comes back.
  EXPECT_EQ(origin_or_url(url("mailto:a@b")), "mailto:a@b");
  // The relation runs one way: a credential for auth.example.com serves its parent example.com,
  // but not the reverse. Ports must agree, so 8443 doesn't match the default 443, and an IP
  // literal isn't related even to itself.
  struct Case {
    const char* origin;
    const char* address;
    bool related;
  } cases[] = {
      {"https://auth.example.com", "https://example.com/x", true},
      {"https://Example.com", "https://example.com/x", true},
      {"https://auth.example.com", "https://com/x", false},  // one label
      {"https://example.com", "https://auth.example.com/x", false},
      {"http://auth.example.com", "https://example.com/x", false},
      {"https://auth.example.com:8443", "https://example.com:8443/", true},
      {"https://auth.example.com:8443", "https://example.com/", false},
      {"https://1.2.3.4", "https://1.2.3.4/", false},
      {"not an origin", "https://example.com/", false},
      // A public suffix is never a related parent, from the ICANN or the private part of the list.
      {"https://r.example.co.uk", "https://example.co.uk/t", true},
      {"https://r.example.co.uk", "https://co.uk/t", false},
      {"https://a.b.github.io", "https://b.github.io/", true},
      {"https://b.github.io", "https://github.io/", false},
      // Wildcard and exception rules: every name under ck is a suffix, but www.ck is not.
      {"https://a.b.ck", "https://b.ck/", false},
      {"https://a.www.ck", "https://www.ck/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_related_host(c.origin, url(c.address)), c.related) << c.origin << " " << c.address;
  }
}

TEST(Address, PublicSuffixes) {
  // Upper-case CO.UK is expected to match too, and the empty host is no suffix.
  struct Case {
    const char* host;
    bool suffix;
  } cases[] = {
      {"com", true},         {"co.uk", true},       {"example.co.uk", false}, {"github.io", true},
      {"user.github.io", false}, {"anything.ck", true}, {"www.ck", false},     {"CO.UK", true},
      {"xn--55qx5d.cn", true},  // 公司.cn, in its IDNA form
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_suffix(c.host), c.suffix) << c.host;
}

TEST(Address, ReferencesResolve) {
  // The base has a path, a query and a fragment, so each row shows which parts survive: "?z" keeps
  // the path, "#g" keeps path and query, and an empty reference drops just the fragment.
  const core::Url base = url("https://example.com/a/b/c?q=1#f");
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {
      {"d", "https://example.com/a/b/d"},      {"../d", "https://example.com/a/d"},
      {"/d?x", "https://example.com/d?x"},     {"//other.org/p", "https://other.org/p"},
      {"?z", "https://example.com/a/b/c?z"},   {"#g", "https://example.com/a/b/c?q=1#g"},
      {"", "https://example.com/a/b/c?q=1"},   {"http://x.org", "http://x.org/"},
      {" \tnext ", "https://example.com/a/b/next"}, {"\\\\h.org\\p", "https://h.org/p"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_url(base, c.ref);
    ASSERT_TRUE(resolved) << c.ref;
    EXPECT_EQ(resolved->text(), c.out) << c.ref;
  }
  // A space inside the host makes the result no address, even for an absolute reference.
  EXPECT_FALSE(resolve_url(base, "http://exa mple.com/"));
}

TEST(Address, LocalAddressRefusals) {
  using P = AddressPolicy;
  // The scheme is judged even under Any, the policy that lets local addresses through.
  EXPECT_EQ(refuse_local_address(url("ftp://x/"), P::Any)->message,
            "Only http and https addresses can be fetched, not ftp://x/.");
  EXPECT_FALSE(refuse_local_address(url("http://localhost:8080/"), P::Any));
  // Besides plain loopback and private addresses, the list covers a name under .localhost and an
  // IPv4 address mapped into IPv6.
  const char* local[] = {"http://127.0.0.1/", "http://10.1.2.3/", "http://[::1]:8/", "http://localhost:99/",
                         "http://a.b.localhost/", "http://[::ffff:192.168.0.1]/"};
  for (const char* a : local) {
    auto refused = refuse_local_address(url(a), P::PublicOnly);
    ASSERT_TRUE(refused) << a;
    EXPECT_EQ(refused->kind, engine::WebErrorKind::Refused);
  }
  // The text keeps the brackets of an IPv6 host but leaves out the port.
  EXPECT_EQ(refuse_local_address(url("http://[::1]:8/"), P::PublicOnly)->message,
            "[::1] is on this computer or the local network, which discovery doesn't reach.");
  // A localhost name gets its own sentence, with the host in lower case.
  EXPECT_EQ(refuse_local_address(url("http://LOCALHOST/"), P::PublicOnly)->message,
            "localhost is this computer, which discovery doesn't reach.");
  EXPECT_EQ(refuse_local_address(url("http://127.0.0.1/"), P::DataHost)->message,
            "127.0.0.1 is on this computer or the local network, and this address came from "
            "earlier steps, so Talvick doesn't send to it.");
  EXPECT_FALSE(refuse_local_address(url("http://8.8.8.8/"), P::PublicOnly));
  EXPECT_FALSE(refuse_local_address(url("http://example.com/"), P::PublicOnly));
}

}  // namespace
}  // namespace talvick::pipelines::web
