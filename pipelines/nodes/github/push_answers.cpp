/*
 * Reads GitHub's activity pages and compare answers into plain structs in two ways: from a parsed
 * tree, through the member lookups at the end, or straight from the text, through AnswerScan. Both
 * ways must give equal structs, so a change to how a member is read in one has to be made in the
 * other. In the scanner each callback consumes exactly one value and returns true, even when the
 * value has the wrong type; false means the text itself is refused and ends the scan.
 */
#include "pipelines/nodes/github/push_answers.h"

#include <utility>

#include "core/json_scan.h"
#include "pipelines/nodes/github/github.h"

namespace talvick::pipelines::nodes::github {
namespace {

// The unsigned kind is tested first because 18446744073709551615 read as signed would be -1 and
// come out as none.
std::optional<std::uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> text_if(const Json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// An answer read by core's scanner on its one pass, with parse_json's nesting limit (127 levels
// read, 128 do not). Of two members with one name the later is the one read, as in parse_json's
// tree: what a member gives is reset before its value is read.
class AnswerScan {
 public:
  explicit AnswerScan(std::string_view text) : scan_(text, 128) {}

  // An entry is added before its element is looked at, so an element that is no object still gives
  // an empty entry, as it does in activity_entries. A page that is valid but no list succeeds with
  // none.
  bool activity(std::vector<ActivityEntry>& entries) {
    return scan_.document([&] {
      if (scan_.peek() != '[') return scan_.skip();
      return scan_.array([&] { return entry(entries.emplace_back()); });
    });
  }

  // The half-filled answer is dropped when the text is refused, even if the error comes after the
  // last member of interest.
  std::optional<CompareAnswer> compare() {
    CompareAnswer answer;
    if (!scan_.document(
            [&] { return scan_.object_or_skip([&](std::string_view name) { return top(answer, name); }); }))
      return std::nullopt;
    return answer;
  }

 private:
  bool text(std::optional<std::string>& out) { return scan_.text(out); }
  // A value that isn't text still overwrites what an earlier member of the same name left, with an
  // empty string.
  bool text(std::string& out) {
    std::optional<std::string> read;
    if (!text(read)) return false;
    out = std::move(read).value_or(std::string());
    return true;
  }

  // Any value as the reader's tree holds it: a string's text and null made here, the rest
  // (numbers, which keep the reader's kinds, and whole lists or objects) read by the reader from
  // their text.
  bool value(Json& out) {
    const char c = scan_.peek();
    const std::size_t begin = scan_.pos();
    // The skip must come before the parse, as it counts this value's nesting together with the
    // levels around it. A list 126 deep inside an entry makes 128 and is refused here, though
    // parse_json would take those 126 levels alone.
    if (!scan_.skip()) return false;
    // After a successful skip, a value starting with n can only be null.
    if (c == 'n') {
      out = Json();
      return true;
    }
    auto read = core::parse_json(scan_.since(begin));
    if (!read) return false;
    out = std::move(*read);
    return true;
  }
  // One side is cleared whenever the other is filled. For "before":"a" followed by "before":{} a
  // text left behind would win in json() and break equality with the tree's reading.
  bool value(GivenValue& out) {
    if (scan_.peek() == '"') {
      out.other = Json();
      return text(out.text);
    }
    out.text.reset();
    return value(out.other);
  }

  // A whole number not below 0 that fits in 64 bits; none for any other value.
  bool id(std::optional<std::uint64_t>& out) {
    out.reset();
    const char c = scan_.peek();
    // Anything that can't start a number is skipped and leaves none, so "id":"1" is no id but
    // doesn't refuse the page.
    if (c != '-' && (c < '0' || c > '9')) return scan_.skip();
    const std::size_t begin = scan_.pos();
    std::optional<std::int64_t> n;
    if (!scan_.number(&n)) return false;
    // Most ids end here without a parse. A negative one such as -1 is valid text, so it returns
    // true and leaves none.
    if (n) {
      if (*n >= 0) out = static_cast<std::uint64_t>(*n);
      return true;
    }
    // Past the signed range, a fraction or an exponent: the reader says what the number is.
    auto read = core::parse_json(scan_.since(begin));
    if (!read) return false;
    // 9223372036854775808 is one past the signed range but still fits unsigned, so it is kept; 1.5
    // is no whole number and gives none.
    out = whole(*read);
    return true;
  }

  bool entry(ActivityEntry& e) {
    return scan_.object_or_skip([&](std::string_view name) {
      if (name == "id") return id(e.id);
      if (name == "activity_type") return text(e.kind);
      if (name == "ref") return text(e.ref);
      if (name == "timestamp") return value(e.timestamp);
      if (name == "before") return value(e.before);
      if (name == "after") return value(e.after);
      if (name != "actor") return scan_.skip();
      // A later actor replaces the earlier one whole: {"login":"a"} followed by {"id":3} must
      // leave no login. The members above need no such reset, since their readers overwrite the
      // target themselves.
      e.login = GivenValue{};
      return scan_.object_or_skip([&](std::string_view n) { return n == "login" ? value(e.login) : scan_.skip(); });
    });
  }

  bool top(CompareAnswer& a, std::string_view name) {
    if (name == "commits") {
      // Cleared before the type is looked at, so a later "commits" that is no list leaves none.
      // The reference given to commit() stays valid because the vector doesn't grow while one
      // element is read.
      a.commits.clear();
      if (scan_.peek() != '[') return scan_.skip();
      return scan_.array([&] { return commit(a.commits.emplace_back()); });
    }
    if (name == "files") {
      a.files.clear();
      if (scan_.peek() != '[') return scan_.skip();
      return scan_.array([&] { return file(a.files.emplace_back()); });
    }
    if (name == "status") {
      std::optional<std::string> status;
      if (!text(status)) return false;
      // Assigned either way, so a later "ahead" or a number takes back an earlier "diverged".
      a.diverged = status == "diverged";
      return true;
    }
    if (name == "behind_by") return value(a.behind_by);
    return scan_.skip();
  }

  bool commit(CompareCommit& c) {
    return scan_.object_or_skip([&](std::string_view name) {
      if (name == "sha") return text(c.sha);
      if (name == "html_url") return text(c.url);
      if (name == "parents") {
        // Reset before the type test, so a later "parents" that is no list can't keep an earlier
        // true.
        c.merge = false;
        if (scan_.peek() != '[') return scan_.skip();
        // Parents are counted, not read: one gives an ordinary commit, two or more a merge.
        std::size_t parents = 0;
        if (!scan_.array([&] {
              ++parents;
              return scan_.skip();
            }))
          return false;
        c.merge = parents > 1;
        return true;
      }
      if (name == "author") {
        c.login.reset();
        return scan_.object_or_skip([&](std::string_view n) { return n == "login" ? text(c.login) : scan_.skip(); });
      }
      if (name != "commit") return scan_.skip();
      // The message, name and date come from this one object, so a second "commit" must wipe the
      // three together.
      c.message.clear();
      c.name.clear();
      c.date = GivenValue{};
      return scan_.object_or_skip([&](std::string_view inner) {
        if (inner == "message") return text(c.message);
        if (inner != "author") return scan_.skip();
        // A second inner author replaces the name and date but not the message:
        // {"name":"n","date":"d"} followed by {"date":5} leaves an empty name and the date 5.
        c.name.clear();
        c.date = GivenValue{};
        return scan_.object_or_skip([&](std::string_view n) {
          if (n == "name") return text(c.name);
          if (n == "date") return value(c.date);
          return scan_.skip();
        });
      });
    });
  }

  bool file(CompareFile& f) {
    return scan_.object_or_skip([&](std::string_view name) {
      if (name == "filename") return text(f.filename);
      if (name == "status") return text(f.status);
      if (name == "patch") return text(f.patch);
      return scan_.skip();
    });
  }

  core::JsonScanner scan_;
};

}  // namespace

// Just one side is filled, as in the scanner's value(), so that the defaulted comparison holds
// between the two ways.
GivenValue given_value(const Json& value) {
  GivenValue v;
  if (value.is_string()) v.text = value.get<std::string>();
  else v.other = value;
  return v;
}

ActivityEntry activity_entry(const Json& entry) {
  ActivityEntry e;
  e.id = whole(member_of(entry, "id"));
  e.kind = text_if(member_of(entry, "activity_type"));
  e.ref = text_if(member_of(entry, "ref"));
  e.login = given_value(member_of(member_of(entry, "actor"), "login"));
  e.timestamp = given_value(member_of(entry, "timestamp"));
  e.before = given_value(member_of(entry, "before"));
  e.after = given_value(member_of(entry, "after"));
  return e;
}

// One entry per element, odd ones included, so positions match the page.
std::vector<ActivityEntry> activity_entries(const Json& page) {
  std::vector<ActivityEntry> entries;
  if (!page.is_array()) return entries;
  entries.reserve(page.size());
  for (const Json& e : page) entries.push_back(activity_entry(e));
  return entries;
}

// Entries read before an error are dropped here, unlike in the overload that appends to the
// caller's vector.
std::optional<std::vector<ActivityEntry>> scan_activity_page(std::string_view text) {
  std::vector<ActivityEntry> entries;
  if (!scan_activity_page(text, entries)) return std::nullopt;
  return entries;
}

bool scan_activity_page(std::string_view text, std::vector<ActivityEntry>& out) {
  return AnswerScan(text).activity(out);
}

// The tree's counterpart of AnswerScan::commit. The top-level author gives the login, while the
// author inside "commit" gives the name and date.
CompareCommit compare_commit(const Json& commit) {
  CompareCommit c;
  c.sha = text_of(commit, "sha");
  const Json& parents = member_of(commit, "parents");
  c.merge = parents.is_array() && parents.size() > 1;
  c.login = text_if(member_of(member_of(commit, "author"), "login"));
  const Json& inner = member_of(commit, "commit");
  c.message = text_of(inner, "message");
  const Json& author = member_of(inner, "author");
  c.name = text_of(author, "name");
  c.date = given_value(member_of(author, "date"));
  c.url = text_if(member_of(commit, "html_url"));
  return c;
}

CompareAnswer compare_answer(const Json& answer) {
  CompareAnswer a;
  if (const Json& commits = member_of(answer, "commits"); commits.is_array()) {
    a.commits.reserve(commits.size());
    for (const Json& c : commits) a.commits.push_back(compare_commit(c));
  }
  if (const Json& files = member_of(answer, "files"); files.is_array()) {
    a.files.reserve(files.size());
    for (const Json& f : files)
      a.files.push_back({text_if(member_of(f, "filename")), text_if(member_of(f, "status")),
                         text_if(member_of(f, "patch"))});
  }
  // Compared as a Json value, so a status that isn't text is simply unequal and needs no type
  // test.
  a.diverged = member_of(answer, "status") == Json("diverged");
  a.behind_by = member_of(answer, "behind_by");
  return a;
}

std::optional<CompareAnswer> scan_compare_answer(std::string_view text) { return AnswerScan(text).compare(); }

}  // namespace talvick::pipelines::nodes::github
