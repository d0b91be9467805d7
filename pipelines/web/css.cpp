/*
 * Parses CSS selector text and finds the elements of a gumbo tree that it matches. A recursive
 * parser reads the text once, left to right, into a list of alternatives, each a chain of
 * compounds joined by combinators, which the selector then holds through a shared pointer.
 * Matching starts at the last compound of a chain and works leftwards through parents and earlier
 * siblings, storing answers and sibling positions in a matcher. Those are keyed by the addresses
 * of chains and nodes, so the selector and the tree must stay in place and unchanged while one
 * matcher is in use.
 */
#include "pipelines/web/css.h"

#include <cstdint>
#include <unordered_map>
#include <variant>

#include "core/text.h"
#include "pipelines/web/ascii.h"

namespace talvick::pipelines::web {

namespace {

enum class AttrOp { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Contains };

struct Compound;

// One test inside a compound. The kind decides which other fields carry meaning: a and b are read
// for NthChild alone, not_list for Not alone.
struct Simple {
  enum class Kind { Id, Class, Attr, FirstChild, LastChild, NthChild, Not } kind;
  std::string name;   // id, class or attribute name (lower case for attributes)
  std::string value;  // attribute value
  AttrOp op = AttrOp::Exists;
  bool ignore_case = false;
  std::int64_t a = 0, b = 0;  // :nth-child(an+b)
  std::vector<std::vector<Compound>> not_list;  // :not(): each a one-compound selector
};

struct Compound {
  std::string type;  // empty or "*" for any element
  std::vector<Simple> simples;
  // How this compound relates to the one before it in a complex selector.
  char combinator = 0;  // 0 for the first; ' ', '>', '+', '~'
};

using Complex = std::vector<Compound>;

}  // namespace

// Declared outside the unnamed namespace because the header forward-declares it for CssSelector's
// pointer. An element matches the list when at least one item matches.
struct SelectorList {
  std::vector<Complex> items;
};

namespace {

// Depth-limited so a hostile :not(:not(…)) nesting can't exhaust the stack.
constexpr int kMaxNotDepth = 16;

// Recursive descent over one cursor. A nullopt from any level is passed straight up without
// rewinding, so a parser that has failed can't be used again.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Reads complex selectors until one isn't followed by a comma, and leaves the cursor there. The
  // caller judges that spot: parse() wants the end of the text, :not() a closing bracket. A comma
  // must be followed by another selector, so "a," fails.
  std::optional<std::vector<Complex>> list(int depth) {
    std::vector<Complex> out;
    while (true) {
      skip_space();
      auto complex = complex_selector(depth);
      if (!complex) return std::nullopt;
      out.push_back(std::move(*complex));
      skip_space();
      if (peek(',')) {
        ++i_;
        continue;
      }
      return out;
    }
  }
  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  std::size_t pos() const { return i_; }

 private:
  std::optional<Complex> complex_selector(int depth) {
    Complex out;
    auto first = compound(depth);
    if (!first) return std::nullopt;
    out.push_back(std::move(*first));
    while (true) {
      const std::size_t before = i_;
      // Whitespace may be a combinator or mere padding, which shows only after looking past it. "a
      // b" gives ' ', "a > b" gives '>', and in "a , b" or ":not(a )" the space before the comma
      // or bracket means nothing.
      const bool had_space = skip_space();
      char comb = 0;
      if (peek('>') || peek('+') || peek('~')) {
        comb = s_[i_++];
        skip_space();
      } else if (had_space && i_ < s_.size() && s_[i_] != ',' && s_[i_] != ')') {
        comb = ' ';
      }
      if (!comb) {
        i_ = before;
        skip_space();
        return out;
      }
      auto next = compound(depth);
      if (!next) return std::nullopt;
      // Stored on the right-hand compound, because matching goes right to left and needs it there.
      next->combinator = comb;
      out.push_back(std::move(*next));
    }
  }

  // A type or * may come first, then a run of #, ., [ and : tests without spaces between them. A
  // name after a test ends the loop, so the leftover "div" in "[x]div" makes parse() fail. An
  // empty compound is an error, which rejects "a > > b" and a blank :not().
  std::optional<Compound> compound(int depth) {
    Compound c;
    bool any = false;
    if (peek('*')) {
      ++i_;
      c.type = "*";
      any = true;
    } else if (auto name = ident()) {
      c.type = ascii_lower(*name);
      any = true;
    }
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == '#' || ch == '.') {
        ++i_;
        auto name = ident();
        if (!name) return std::nullopt;
        Simple simple{ch == '#' ? Simple::Kind::Id : Simple::Kind::Class};
        simple.name = *name;
        c.simples.push_back(std::move(simple));
      } else if (ch == '[') {
        ++i_;
        auto attr = attribute();
        if (!attr) return std::nullopt;
        c.simples.push_back(std::move(*attr));
      } else if (ch == ':') {
        ++i_;
        auto pseudo = pseudo_class(depth);
        if (!pseudo) return std::nullopt;
        c.simples.push_back(std::move(*pseudo));
      } else {
        break;
      }
      any = true;
    }
    if (!any) return std::nullopt;
    return c;
  }

  std::optional<Simple> attribute() {
    skip_space();
    auto name = ident();
    if (!name) return std::nullopt;
    Simple simple{Simple::Kind::Attr};
    simple.name = ascii_lower(*name);
    skip_space();
    if (peek(']')) {
      ++i_;
      return simple;
    }
    static constexpr std::pair<std::string_view, AttrOp> kOps[] = {
        {"~=", AttrOp::Includes}, {"|=", AttrOp::DashMatch}, {"^=", AttrOp::Prefix},
        {"$=", AttrOp::Suffix},   {"*=", AttrOp::Contains},  {"=", AttrOp::Equals}};
    bool found = false;
    for (auto [text, op] : kOps) {
      if (s_.substr(i_).starts_with(text)) {
        simple.op = op;
        i_ += text.size();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    skip_space();
    if (peek('"') || peek('\'')) {
      const char quote = s_[i_++];
      const auto end = s_.find(quote, i_);
      if (end == std::string_view::npos) return std::nullopt;
      simple.value = std::string(s_.substr(i_, end - i_));
      i_ = end + 1;
    } else {
      auto value = ident();
      if (!value) return std::nullopt;
      simple.value = *value;
    }
    skip_space();
    if (peek('i') || peek('I')) {
      simple.ignore_case = true;
      ++i_;
      skip_space();
    } else if (peek('s') || peek('S')) {
      ++i_;
      skip_space();
    }
    if (!peek(']')) return std::nullopt;
    ++i_;
    return simple;
  }

  std::optional<Simple> pseudo_class(int depth) {
    auto name = ident();
    if (!name) return std::nullopt;
    const std::string lower = ascii_lower(*name);
    if (lower == "first-child") return Simple{Simple::Kind::FirstChild};
    if (lower == "last-child") return Simple{Simple::Kind::LastChild};
    if (!peek('(')) return std::nullopt;
    ++i_;
    if (lower == "nth-child") {
      const auto close = s_.find(')', i_);
      if (close == std::string_view::npos) return std::nullopt;
      Simple simple{Simple::Kind::NthChild};
      if (!parse_nth(s_.substr(i_, close - i_), simple.a, simple.b)) return std::nullopt;
      i_ = close + 1;
      return simple;
    }
    if (lower == "not") {
      // The outermost selector has depth 0 and each :not() adds one, so sixteen nested levels are
      // read and a seventeenth is refused.
      if (depth >= kMaxNotDepth) return std::nullopt;
      // The argument goes through list() again, so commas and combinators are accepted inside, as
      // in :not(.a, ul > li).
      auto inner = list(depth + 1);
      if (!inner) return std::nullopt;
      skip_space();
      if (!peek(')')) return std::nullopt;
      ++i_;
      Simple simple{Simple::Kind::Not};
      simple.not_list = std::move(*inner);
      return simple;
    }
    return std::nullopt;
  }

  // Reduces the argument to the a and b of an+b, ignoring whitespace and case. "2n + 1" gives a =
  // 2, b = 1; "-n+3" gives a = -1, b = 3; a bare "5" gives a = 0, b = 5. On false, a and b may be
  // partly written, and the caller discards them.
  static bool parse_nth(std::string_view text, std::int64_t& a, std::int64_t& b) {
    std::string t;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') t += ascii_lower_char(c);
    }
    if (t == "odd") {
      a = 2, b = 1;
      return true;
    }
    // Has to be tested before the search for 'n' below, since "even" contains one.
    if (t == "even") {
      a = 2, b = 0;
      return true;
    }
    // Nine digits at most keep the value, and the later subtraction in compound(), far inside
    // std::int64_t. Empty digits fail, so a lone sign is refused.
    auto read_int = [](std::string_view digits, std::int64_t& out) {
      if (digits.empty() || digits.size() > 9) return false;
      out = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
      }
      return true;
    };
    const auto n = t.find('n');
    if (n == std::string::npos) {
      std::string_view v = t;
      bool neg = false;
      if (!v.empty() && (v[0] == '+' || v[0] == '-')) neg = v[0] == '-', v.remove_prefix(1);
      if (!read_int(v, b)) return false;
      if (neg) b = -b;
      a = 0;
      return true;
    }
    std::string_view av = std::string_view(t).substr(0, n);
    if (av.empty() || av == "+") {
      a = 1;
    } else if (av == "-") {
      a = -1;
    } else {
      bool neg = av[0] == '-';
      if (av[0] == '+' || av[0] == '-') av.remove_prefix(1);
      if (!read_int(av, a)) return false;
      if (neg) a = -a;
    }
    std::string_view bv = std::string_view(t).substr(n + 1);
    if (bv.empty()) {
      b = 0;
      return true;
    }
    if (bv[0] != '+' && bv[0] != '-') return false;
    const bool neg = bv[0] == '-';
    bv.remove_prefix(1);
    if (!read_int(bv, b)) return false;
    if (neg) b = -b;
    return true;
  }

  // Letters, underscores and bytes from 0x80 up may stand anywhere, so UTF-8 names pass through
  // byte by byte; an unescaped digit can't come first. A backslash takes the next byte literally,
  // so ".a\:b" names the class a:b. A lone hyphen isn't a name.
  std::optional<std::string> ident() {
    std::string out;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\\' && i_ + 1 < s_.size()) {
        out += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 ||
                      (!out.empty() && ((c >= '0' && c <= '9') || c == '-')) ||
                      (out.empty() && c == '-');
      if (!ok) break;
      out += static_cast<char>(c);
      ++i_;
    }
    if (out.empty() || out == "-") return std::nullopt;
    return out;
  }

  bool skip_space() {
    bool any = false;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' ||
                              s_[i_] == '\r' || s_[i_] == '\f')) {
      ++i_;
      any = true;
    }
    return any;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The name must arrive in lower case. Stored names are lowered for the comparison, since SVG
// attributes such as viewBox keep capitals in the tree.
const GumboAttribute* find_attribute(const GumboNode* e, std::string_view name) {
  const GumboVector& attrs = e->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (ascii_lower(a->name) == name) return a;
  }
  return nullptr;
}

// Compares whole words: "big" is found in "big red" but not in "bigger". Empty pieces are skipped,
// so an empty word is never found.
bool has_word(std::string_view list, std::string_view word, bool ignore_case) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n' ||
                               list[i] == '\r' || list[i] == '\f'))
      ++i;
    std::size_t j = i;
    while (j < list.size() && !(list[j] == ' ' || list[j] == '\t' || list[j] == '\n' ||
                                list[j] == '\r' || list[j] == '\f'))
      ++j;
    if (j > i) {
      auto piece = list.substr(i, j - i);
      if (ignore_case ? ascii_lower(piece) == ascii_lower(word) : piece == word)
        return true;
    }
    i = j;
  }
  return false;
}

const GumboNode* element_parent(const GumboNode* e) {
  const GumboNode* p = e->parent;
  return p && p->type == GUMBO_NODE_ELEMENT ? p : nullptr;
}

// Gumbo keeps the children in a different union member for each kind of node, so the type has to
// be checked before reading. Null in gives null out, which covers a node without a parent.
const GumboVector* children_of(const GumboNode* n) {
  if (!n) return nullptr;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// Where e stands among its parent's children.
std::size_t child_index(const GumboVector& kids, const GumboNode* e) {
  // The stored index is used when that slot really holds e; otherwise the list is scanned. A
  // result of kids.length means e isn't in it.
  if (e->index_within_parent < kids.length && kids.data[e->index_within_parent] == e) return e->index_within_parent;
  for (unsigned i = 0; i < kids.length; ++i)
    if (kids.data[i] == e) return i;
  return kids.length;
}

// Steps over text and comments, so "h1 + p" matches across the whitespace between two tags.
const GumboNode* previous_element(const GumboNode* e) {
  const GumboVector* kids = children_of(e->parent);
  if (!kids) return nullptr;
  for (std::size_t i = child_index(*kids, e); i-- > 0;) {
    auto* k = static_cast<const GumboNode*>(kids->data[i]);
    if (is_element(k)) return k;
  }
  return nullptr;
}

}  // namespace

// One matching of a selector list over one tree. Every answer is kept, so each (compound,
// element) pair is worked out once: chains of descendant or sibling combinators cost the size of
// the tree times the selector's length, never a search per path. The work goes on an explicit
// stack, so neither the tree's depth nor the selector's length reaches the thread's stack.
class Matcher {
 public:
  // Starts at the last compound, the one e itself must satisfy. An empty c would make size() - 1
  // wrap; complex_selector() adds a first compound before it can return a chain.
  bool complex(const Complex& c, const GumboNode* e) { return value(Goal{&c, c.size() - 1, Kind::Here, e}); }

 private:
  // Here: compound j matches e, and the compounds before it e's relatives. Above: Here for j
  // at some ancestor of e. Before: Here for j at some earlier sibling of e.
  enum class Kind : std::uint8_t { Here, Above, Before };
  // One question, and also its key in memo_. For "ul li a" at element x it starts as j = 2, Here,
  // x; once x passes as "a" it becomes j = 1, Above, x, which asks j = 1, Here of x's ancestors,
  // nearest first.
  struct Goal {
    const Complex* c;
    std::size_t j;
    Kind kind;
    const GumboNode* e;
    bool operator==(const Goal&) const = default;
  };
  struct GoalHash {
    std::size_t operator()(const Goal& g) const {
      std::size_t h = std::hash<const void*>()(g.c);
      h = h * 1000003u ^ std::hash<const void*>()(g.e);
      return h * 1000003u ^ (g.j << 2 | static_cast<std::size_t>(g.kind));
    }
  };

  std::optional<bool> known(const Goal& g) const {
    auto it = memo_.find(g);
    if (it == memo_.end()) return std::nullopt;
    return it->second;
  }

  // The answer of g from the goals it rests on: an answer, or the goal still to be worked out.
  std::variant<bool, Goal> step(const Goal& g) {
    const Complex& c = *g.c;
    if (g.kind == Kind::Here) {
      if (!compound(c[g.j], g.e)) return false;
      if (g.j == 0) return true;
      switch (c[g.j].combinator) {
        case '>': {
          auto* p = element_parent(g.e);
          return p ? std::variant<bool, Goal>(Goal{&c, g.j - 1, Kind::Here, p}) : false;
        }
        case '+': {
          auto* prev = previous_element(g.e);
          return prev ? std::variant<bool, Goal>(Goal{&c, g.j - 1, Kind::Here, prev}) : false;
        }
        case ' ': return Goal{&c, g.j - 1, Kind::Above, g.e};
        case '~': return Goal{&c, g.j - 1, Kind::Before, g.e};
        default: return false;
      }
    }
    // Above and Before move one node at a time: they ask Here at the nearest candidate and, if
    // that is false, rest on the same kind of goal from that candidate. Each link is stored, so
    // elements sharing ancestors or earlier siblings reuse the walk.
    const GumboNode* next = g.kind == Kind::Above ? element_parent(g.e) : previous_element(g.e);
    if (!next) return false;
    const Goal here{&c, g.j, Kind::Here, next};
    auto h = known(here);
    if (!h) return here;
    if (*h) return true;
    return Goal{&c, g.j, g.kind, next};
  }

  // A goal stays on the stack until the goal it needs is in memo_, and is then stepped again. The
  // loop ends because a goal rests on one with a smaller j, or on a node nearer the root or
  // earlier among its siblings.
  bool value(const Goal& top) {
    std::vector<Goal> stack{top};
    while (!stack.empty()) {
      const Goal g = stack.back();
      if (known(g)) {
        stack.pop_back();
        continue;
      }
      auto r = step(g);
      if (auto* answer = std::get_if<bool>(&r)) {
        memo_[g] = *answer;
        stack.pop_back();
        continue;
      }
      const Goal& needed = std::get<Goal>(r);
      if (auto answer = known(needed)) {
        // A Here goal takes the answer of what it rests on; Above and Before reach this only
        // for the rest of their chain.
        memo_[g] = *answer;
        stack.pop_back();
      } else {
        stack.push_back(needed);
      }
    }
    return *known(top);
  }

  // Gives the zero-based place among the parent's element children and how many there are; text
  // and comments don't count. An element with no parent gets {0, 1}, as an only child would.
  std::pair<std::size_t, std::size_t> element_index(const GumboNode* e) {
    if (auto it = positions_.find(e); it != positions_.end()) return it->second;
    const GumboNode* p = e->parent;
    const GumboVector* kids = p && (p->type == GUMBO_NODE_ELEMENT || p->type == GUMBO_NODE_DOCUMENT) ? children_of(p) : nullptr;
    if (!kids) return {0, 1};
    // Every element child of the parent at once, so a long run of siblings costs its length.
    std::size_t count = 0;
    for (unsigned i = 0; i < kids->length; ++i)
      if (is_element(static_cast<const GumboNode*>(kids->data[i]))) ++count;
    std::size_t index = 0;
    for (unsigned i = 0; i < kids->length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids->data[i]);
      if (is_element(k)) positions_[k] = {index++, count};
    }
    auto it = positions_.find(e);
    return it == positions_.end() ? std::pair<std::size_t, std::size_t>{0, 1} : it->second;
  }

  bool compound(const Compound& c, const GumboNode* e) {
    if (!c.type.empty() && c.type != "*" && element_name(e) != c.type) return false;
    for (const auto& s : c.simples) {
      switch (s.kind) {
        case Simple::Kind::Id: {
          auto* a = find_attribute(e, "id");
          if (!a || s.name != a->value) return false;
          break;
        }
        case Simple::Kind::Class: {
          auto* a = find_attribute(e, "class");
          if (!a || !has_word(a->value, s.name, false)) return false;
          break;
        }
        case Simple::Kind::Attr: {
          auto* a = find_attribute(e, s.name);
          if (!a) return false;
          std::string value = a->value;
          std::string want = s.value;
          // Lowering both sides here covers all the operators below. The view v is taken
          // afterwards, because assigning to value could leave an earlier view dangling.
          if (s.ignore_case) value = ascii_lower(value), want = ascii_lower(want);
          std::string_view v = value;
          switch (s.op) {
            case AttrOp::Exists: break;
            case AttrOp::Equals: if (v != want) return false; break;
            case AttrOp::Includes: if (!has_word(v, want, false)) return false; break;
            // [lang|=en] accepts "en" and "en-US" but not "english".
            case AttrOp::DashMatch:
              if (v != want && !v.starts_with(want + "-")) return false;
              break;
            // Every string starts with, ends with and contains the empty string, so these three
            // operators refuse an empty value instead of matching everything.
            case AttrOp::Prefix: if (want.empty() || !v.starts_with(want)) return false; break;
            case AttrOp::Suffix: if (want.empty() || !v.ends_with(want)) return false; break;
            case AttrOp::Contains:
              if (want.empty() || v.find(want) == std::string_view::npos) return false;
              break;
          }
          break;
        }
        case Simple::Kind::FirstChild:
          if (element_index(e).first != 0) return false;
          break;
        case Simple::Kind::LastChild: {
          auto [index, count] = element_index(e);
          if (index + 1 != count) return false;
          break;
        }
        case Simple::Kind::NthChild: {
          const auto position = static_cast<std::int64_t>(element_index(e).first) + 1;
          // Solves position = a*n + b for a whole n of zero or more. With 2n+1, position 3 gives d
          // = 2 and n = 1, a match. With -n+3, position 5 gives d = 2 and n = -2, so it fails. The
          // case a = 0 is split off to avoid dividing by zero.
          const std::int64_t d = position - s.b;
          if (s.a == 0) {
            if (d != 0) return false;
          } else if (d % s.a != 0 || d / s.a < 0) {
            return false;
          }
          break;
        }
        case Simple::Kind::Not:
          // Nested at most kMaxNotDepth deep by the parser.
          for (const auto& inner : s.not_list) {
            if (complex(inner, e)) return false;
          }
          break;
      }
    }
    return true;
  }

  std::unordered_map<Goal, bool, GoalHash> memo_;
  std::unordered_map<const GumboNode*, std::pair<std::size_t, std::size_t>> positions_;
};

namespace {

}  // namespace

std::string element_name(const GumboNode* element) {
  if (element->v.element.tag != GUMBO_TAG_UNKNOWN) {
    return gumbo_normalized_tagname(element->v.element.tag);
  }
  // Gumbo cuts the piece down to the bare tag name in place, so this works on a copy. The bytes
  // lie in the parsed source text, which must still be alive.
  GumboStringPiece piece = element->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ascii_lower(std::string_view(piece.data, piece.length));
}

// list() stops quietly at text it can't continue with, so at_end() is what rejects the stray
// bracket in "a)".
std::optional<CssSelector> CssSelector::parse(std::string_view text) {
  Parser parser(text);
  auto items = parser.list(0);
  if (!items || !parser.at_end()) return std::nullopt;
  CssSelector selector;
  selector.list_ = std::make_shared<SelectorList>(SelectorList{std::move(*items)});
  return selector;
}

// Each call starts with an empty matcher; select() shares one across its whole walk, which saves
// repeated work on large trees.
bool CssSelector::matches(const GumboNode* element) const {
  Matcher matcher;
  return matches_with(matcher, element);
}

bool CssSelector::matches_with(Matcher& matcher, const GumboNode* element) const {
  if (!element || (element->type != GUMBO_NODE_ELEMENT && element->type != GUMBO_NODE_TEMPLATE))
    return false;
  for (const auto& c : list_->items) {
    if (matcher.complex(c, element)) return true;
  }
  return false;
}

// The root must not be null, since its type is read at once. Only its children are pushed, which
// is what leaves the root out.
std::vector<const GumboNode*> CssSelector::select(const GumboNode* root) const {
  std::vector<const GumboNode*> out;
  // An explicit stack: deep documents must not exhaust the thread's stack.
  std::vector<const GumboNode*> stack;
  auto push_children = [&](const GumboNode* n) {
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      kids = &n->v.element.children;
    } else if (n->type == GUMBO_NODE_DOCUMENT) {
      kids = &n->v.document.children;
    }
    if (!kids) return;
    // Pushed last to first, so the first child is popped first and its own children go above its
    // siblings. That gives document order.
    for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
  };
  push_children(root);
  Matcher matcher;
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    if (matches_with(matcher, n)) out.push_back(n);
    push_children(n);
  }
  return out;
}

// Blank input gets its own message; text that fails to parse is quoted back in trimmed form.
core::Result<CssSelector> check_css_selector(std::string_view text) {
  const std::string trimmed(core::trim(text));
  if (trimmed.empty()) {
    return std::unexpected(core::Error(core::ErrorKind::InvalidInput, "Enter a CSS selector, such as #price or .headline."));
  }
  auto selector = CssSelector::parse(trimmed);
  if (!selector) {
    return std::unexpected(
        core::Error(core::ErrorKind::InvalidInput, "\"" + trimmed + "\" isn't a CSS selector Talvick can read."));
  }
  return *selector;
}

}  // namespace talvick::pipelines::web
