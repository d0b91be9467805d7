/*
 * Exercises the glob matcher directly, then the command check and the address check built on it.
 * The matcher and address tests run through tables and print the failing input, while the command
 * test uses a small set of grants made by a helper.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace talvick::shell {
namespace {

TEST(GlobMatches, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // The rows cover exact text, a star that matches nothing, as in "pipeline-" for "pipeline-*",
  // several stars, and empty strings. "a*c" on "abcbc" needs backtracking, since the first "c" is
  // not the last character.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"pipeline-*", "pipeline-1", true},
      {"pipeline-*", "pipeline-", true},
      {"pipeline-*", "pipeline", false},
      {"feed-*", "feed", false},
      {"feed-*", "feed-abc-def", true},
      {"feed-*", "xfeed-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"a*c", "abcbc", true},
      {"https://*", "https://example.com/x", true},
      {"https://*", "http://example.com", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// Gives "open" two separate local grants, so a match on the second shows that the search goes on
// past the first. "remote_ok" has only a remote grant, for the origin checks.
ResolvedPermissions sample() {
  ResolvedPermissions p;
  p.allowed["open"].push_back({PageOrigin::Local, {"main"}, {}, std::nullopt});
  p.allowed["open"].push_back({PageOrigin::Local, {"pipeline-*"}, {}, std::nullopt});
  p.allowed["remote_ok"].push_back({PageOrigin::Remote, {"main"}, {}, std::nullopt});
  return p;
}

TEST(CheckCall, GrantsByLabelAndOrigin) {
  ResolvedPermissions p = sample();
  EXPECT_TRUE(check_call(p, "open", "main", PageOrigin::Local));
  EXPECT_TRUE(check_call(p, "open", "pipeline-7", PageOrigin::Local));
  // "open" has grants, but neither "main" nor "pipeline-*" matches this label.
  auto refused = check_call(p, "open", "feed-1", PageOrigin::Local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command open not allowed by ACL");
  EXPECT_EQ(refused.error().kind, core::ErrorKind::PermissionDenied);
  // A local grant does not hold for a page from another address, and the other way round.
  EXPECT_FALSE(check_call(p, "open", "main", PageOrigin::Remote));
  // The label matches here, so the origin alone causes the refusal.
  EXPECT_FALSE(check_call(p, "remote_ok", "main", PageOrigin::Local));
  EXPECT_TRUE(check_call(p, "remote_ok", "main", PageOrigin::Remote));
  // A name with no grant at all is refused with the same text.
  EXPECT_EQ(check_call(p, "no_such", "main", PageOrigin::Local).error().message,
            "Command no_such not allowed by ACL");
}

TEST(UrlScope, AllowAndDeny) {
  UrlScope scope;
  scope.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case {
    const char* url;
    bool allowed;
  };
  // The refused rows fail for different reasons: "file:", "javascript:" and "ftp:" match no allow
  // pattern, the blank and the newline are stopped before matching, and the empty address matches
  // nothing.
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_in_scope(scope, c.url), c.allowed) << c.url;
  scope.deny = {"https://blocked.example/*"};
  EXPECT_FALSE(url_in_scope(scope, "https://blocked.example/x"));
  EXPECT_TRUE(url_in_scope(scope, "https://other.example/x"));
}

}  // namespace
}  // namespace talvick::shell
