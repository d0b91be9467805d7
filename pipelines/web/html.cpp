#include "pipelines/web/html.h"

#include <malloc.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.h"

namespace talvick::pipelines::web {

// Every block gumbo holds, linked so that the whole tree goes in one linear sweep (gumbo's own
// release recurses once per nesting level) and so that an abandoned parse leaks nothing.
struct alignas(16) HtmlBlock {
  HtmlBlock* prev;
  HtmlBlock* next;
};

struct HtmlArena {
  std::jmp_buf escape;
  HtmlBlock* head = nullptr;
  std::size_t live = 0;
  std::size_t limit = kMostHtmlTreeBytes;
  std::uint64_t cpu_deadline_ns = 0;
  std::size_t allocations = 0;

  void release_all() {
    while (head) {
      HtmlBlock* next = head->next;
      std::free(head);
      head = next;
    }
    live = 0;
  }
};

namespace {

// What one block really takes: the bytes malloc holds for it (our header among them) and its
// size word.
std::size_t block_cost(HtmlBlock* block) { return malloc_usable_size(block) + sizeof(std::size_t); }

std::uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

// Called from inside gumbo, which can't report a failed allocation: past the budget the parse is
// abandoned by a jump back to guarded_parse. Only gumbo's C frames lie between, and it keeps no
// state outside the blocks it got here, so nothing is left half done.
void* arena_allocate(void* userdata, std::size_t size) {
  auto* arena = static_cast<HtmlArena*>(userdata);
  if (size > arena->limit - arena->live) std::longjmp(arena->escape, 1);
  // Gumbo allocates for every node, so a look at the clock every so many allocations bounds
  // the time too.
  if (++arena->allocations % 1024 == 0 && thread_cpu_ns() > arena->cpu_deadline_ns)
    std::longjmp(arena->escape, 1);
  auto* block = static_cast<HtmlBlock*>(std::malloc(sizeof(HtmlBlock) + size));
  if (!block) std::longjmp(arena->escape, 1);
  // Counted as malloc holds it, with our header, so the budget is what the tree really takes.
  const std::size_t cost = block_cost(block);
  if (cost > arena->limit - arena->live) {
    std::free(block);
    std::longjmp(arena->escape, 1);
  }
  block->prev = nullptr;
  block->next = arena->head;
  if (arena->head) arena->head->prev = block;
  arena->head = block;
  arena->live += cost;
  return block + 1;
}

void arena_free(void* userdata, void* ptr) {
  if (!ptr) return;
  auto* arena = static_cast<HtmlArena*>(userdata);
  HtmlBlock* block = static_cast<HtmlBlock*>(ptr) - 1;
  if (block->prev)
    block->prev->next = block->next;
  else
    arena->head = block->next;
  if (block->next) block->next->prev = block->prev;
  arena->live -= block_cost(block);
  std::free(block);
}

// No C++ object lives in this frame, so the jump back into it skips no destructor.
GumboOutput* guarded_parse(HtmlArena* arena, const GumboOptions* options, const char* data,
                           std::size_t size) {
  if (setjmp(arena->escape) != 0) return nullptr;
  return gumbo_parse_with_options(options, data, size);
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The open elements as the quick reading sees them.
class OpenElements {
 public:
  struct Open {
    std::string name;
    bool foreign;  // its children are svg or math content, where "/>" closes
  };

  std::size_t size() const { return stack_.size(); }
  // Whether the next tag is read as svg or math content.
  bool foreign() const { return !stack_.empty() && stack_.back().foreign; }

  void push(std::string name) {
    bool foreign = this->foreign();
    if (name == "svg" || name == "math") {
      foreign = true;
    } else if (foreign && one_of(name, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms",
                                        "mtext", "annotation-xml"})) {
      foreign = false;  // their children are HTML again
    }
    ++counts_[name];
    stack_.push_back({std::move(name), foreign});
  }
  // An HTML tag inside svg or math content closes that content first.
  void leave_foreign() {
    while (!stack_.empty() && stack_.back().foreign) pop_to(stack_.size() - 1);
  }
  // Closes the nearest open `names` element above the first `stops` element, with everything
  // opened inside it.
  void close_any(std::initializer_list<std::string_view> names,
                 std::initializer_list<std::string_view> stops) {
    if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return count(n) > 0; }))
      return;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (one_of(stack_[i].name, names)) return pop_to(i);
      if (one_of(stack_[i].name, stops)) return;
    }
  }
  void close(std::string_view name) { close_any({name}, {}); }

 private:
  std::size_t count(std::string_view name) const {
    auto it = counts_.find(std::string(name));
    return it == counts_.end() ? 0 : it->second;
  }
  void pop_to(std::size_t i) {
    while (stack_.size() > i) {
      // Names leave the map with their last open element: a page of ever new tag names must not
      // grow it.
      auto it = counts_.find(stack_.back().name);
      if (it != counts_.end() && --it->second == 0) counts_.erase(it);
      stack_.pop_back();
    }
  }
  std::vector<Open> stack_;
  std::unordered_map<std::string, std::size_t> counts_;
};

const std::initializer_list<std::string_view> kVoid = {
    "area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
    "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};
const std::initializer_list<std::string_view> kRawText = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
// The HTML tags that end svg or math content (and "font", which does with some attributes).
const std::initializer_list<std::string_view> kBreakOut = {
    "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
    "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
    "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
    "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
    "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var",  "font"};
const std::initializer_list<std::string_view> kTableStops = {"table", "html", "template"};
const std::initializer_list<std::string_view> kHeadings = {"h1", "h2", "h3", "h4", "h5", "h6"};

// Case-insensitive search for "</name" from `from`.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  while (true) {
    const auto at = s.find("</", from);
    if (at == std::string_view::npos) return at;
    bool same = at + 2 + name.size() <= s.size();
    for (std::size_t k = 0; same && k < name.size(); ++k) same = lower(s[at + 2 + k]) == name[k];
    if (same) return at;
    from = at + 2;
  }
}

}  // namespace

std::size_t html_depth_bounded_length(std::string_view s, std::size_t most_depth) {
  OpenElements open;
  std::size_t i = 0;
  while (true) {
    i = s.find('<', i);
    if (i == std::string_view::npos || i + 1 >= s.size()) return s.size();
    const std::size_t tag_start = i;
    if (s.substr(i, 4) == "<!--") {
      // "<!-->" and "<!--->" are whole comments; otherwise "-->" or "--!>" ends one.
      if (s.substr(i + 4, 1) == ">" || s.substr(i + 4, 2) == "->") {
        i = s.find('>', i + 4) + 1;
        continue;
      }
      const auto plain = s.find("-->", i + 4);
      const auto bang = s.find("--!>", i + 4);
      const auto end = std::min(plain, bang);
      if (end == std::string_view::npos) return s.size();
      i = end + (end == plain ? 3 : 4);
      continue;
    }
    const char next = s[i + 1];
    const bool end_tag = next == '/';
    if (next == '!' || next == '?' || (end_tag && (i + 2 >= s.size() || !ascii_alpha(s[i + 2])))) {
      const auto end = s.find('>', i + 1);
      if (end == std::string_view::npos) return s.size();
      i = end + 1;
      continue;
    }
    if (!end_tag && !ascii_alpha(next)) {
      ++i;
      continue;
    }
    // The name, then the attributes up to the closing ">" (quoted values may hold one).
    i += end_tag ? 2 : 1;
    std::string name;
    while (i < s.size() && !tag_space(s[i]) && s[i] != '/' && s[i] != '>') {
      if (name.size() < 64) name += lower(s[i]);
      ++i;
    }
    bool self_closing = false;
    while (i < s.size() && s[i] != '>') {
      if (s[i] == '=') {
        ++i;
        while (i < s.size() && tag_space(s[i])) ++i;
        if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
          const auto close = s.find(s[i], i + 1);
          if (close == std::string_view::npos) return s.size();
          i = close + 1;
        }
        self_closing = false;
        continue;
      }
      if (!tag_space(s[i])) self_closing = s[i] == '/';
      ++i;
    }
    if (i >= s.size()) return s.size();  // a tag cut off by the end is dropped by the parser
    ++i;
    if (end_tag) {
      if (!one_of(name, {"html", "head", "body", "br"})) open.close(name);
      continue;
    }
    if (open.foreign() && one_of(name, kBreakOut)) open.leave_foreign();
    // Raw text is HTML's alone: inside svg or math these tags hold tags.
    if (name == "plaintext" && !open.foreign()) return s.size();  // the rest is text
    if (one_of(name, kRawText) && !open.foreign()) {
      const auto end = find_end_tag(s, i, name);
      if (end == std::string_view::npos) return s.size();
      i = end;
      continue;
    }
    if (one_of(name, {"html", "head", "body"}) || one_of(name, kVoid)) continue;
    if (self_closing && (open.foreign() || name == "svg" || name == "math")) continue;
    // The end tags the parser implies.
    if (name == "li")
      open.close_any({"li"}, {"ul", "ol", "menu", "table", "html", "template"});
    else if (name == "dt" || name == "dd")
      open.close_any({"dt", "dd"}, {"dl", "table", "html", "template"});
    else if (name == "p")
      open.close_any({"p"}, {"button", "table", "td", "th", "caption", "html", "template", "object",
                             "marquee", "applet"});
    else if (name == "option")
      open.close_any({"option"}, {"select", "datalist", "optgroup", "html"});
    else if (name == "optgroup")
      open.close_any({"optgroup", "option"}, {"select", "html"});
    else if (name == "tr")
      open.close_any({"tr"}, kTableStops);
    else if (name == "td" || name == "th")
      open.close_any({"td", "th"}, {"tr", "table", "html", "template"});
    else if (one_of(name, {"tbody", "thead", "tfoot"}))
      open.close_any({"tbody", "thead", "tfoot"}, kTableStops);
    else if (one_of(name, {"rb", "rt", "rtc", "rp"}))
      open.close_any({"rb", "rt", "rtc", "rp"}, {"ruby", "html"});
    else if (one_of(name, kHeadings))
      open.close_any(kHeadings, {"html", "body"});
    else if (one_of(name, {"a", "nobr", "button", "form"}))
      open.close_any({name}, kTableStops);
    if (open.size() >= most_depth) return tag_start;
    open.push(std::move(name));
  }
}

HtmlDocument::HtmlDocument(HtmlDocument&& other) noexcept
    : text_(std::move(other.text_)),
      arena_(std::move(other.arena_)),
      output_(std::exchange(other.output_, nullptr)) {}

HtmlDocument& HtmlDocument::operator=(HtmlDocument&& other) noexcept {
  if (this != &other) {
    if (arena_) arena_->release_all();
    text_ = std::move(other.text_);
    arena_ = std::move(other.arena_);
    output_ = std::exchange(other.output_, nullptr);
  }
  return *this;
}

HtmlDocument::~HtmlDocument() {
  if (arena_) arena_->release_all();
}

std::optional<HtmlDocument> parse_html(std::string_view html, HtmlFragment fragment,
                                       const HtmlLimits& limits) {
  HtmlDocument doc;
  doc.text_ = std::make_unique<std::string>(core::valid_utf8(html.substr(0, kMostHtmlBytes)));
  std::string& text = *doc.text_;
  text.resize(html_depth_bounded_length(text, limits.depth));
  doc.arena_ = std::make_unique<HtmlArena>();
  doc.arena_->limit = limits.tree_bytes;
  doc.arena_->cpu_deadline_ns = thread_cpu_ns() + limits.cpu_ms * 1'000'000u;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &arena_allocate;
  options.deallocator = &arena_free;
  options.userdata = doc.arena_.get();
  // Parse errors are of no use here, and kept they cost the most.
  options.max_errors = 0;
  if (fragment == HtmlFragment::Body) {
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  doc.output_ = guarded_parse(doc.arena_.get(), &options, text.data(), text.size());
  if (!doc.output_) return std::nullopt;  // the arena's blocks go with `doc`
  return doc;
}

}  // namespace talvick::pipelines::web
