/*
 * Reads the bytes of a web feed into one `ParsedFeed` and serves the feed trigger built on it.
 * `parse_feed` takes text that opens with a brace as JSON and anything else as XML, where the root
 * element decides between RSS and Atom. The format readers share the same helpers for links,
 * summaries, authors and fallback ids, so entries come out alike. `fetch_feed` downloads and
 * parses; `feed_item_matches` and `feed_items_to_json` then work on single entries of its result.
 */
#include "pipelines/web/feed.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <pugixml.hpp>
#include <sstream>

#include "core/crypto.h"
#include "core/text.h"
#include "pipelines/web/address.h"
#include "pipelines/web/ascii.h"
#include "pipelines/web/dates.h"

namespace talvick::pipelines::web {
namespace {

// The local part of an element or attribute name ("content:encoded" → "encoded").
std::string_view local_name(const char* name) {
  // pugixml keeps qualified names as written and resolves no namespaces, so prefixes are compared
  // literally. The returned view points into the given name and lives no longer than it.
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}
std::string_view prefix_of(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? std::string_view() : n.substr(0, colon);
}

// The first child element of that local name, one without a namespace prefix first.
pugi::xml_node child(pugi::xml_node parent, std::string_view local) {
  // Remembers the first prefixed match in case no plain one follows: with "media:title" before
  // "title", the plain title still wins. With no match at all the node is null, and `node_text`
  // gives an empty string for it.
  pugi::xml_node prefixed;
  for (auto c : parent.children()) {
    if (c.type() != pugi::node_element || local_name(c.name()) != local) continue;
    if (prefix_of(c.name()).empty()) return c;
    if (!prefixed) prefixed = c;
  }
  return prefixed;
}

// The element's text: its character data and CDATA, or for XHTML content its markup.
std::string node_text(pugi::xml_node n) {
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_element) {
      // Raw format adds no indentation or line breaks, so the markup reaches the HTML reader
      // without extra white space.
      std::ostringstream markup;
      c.print(markup, "", pugi::format_raw);
      out += markup.str();
    }
  }
  return out;
}

// A link of the feed as an address; only http and https links stay (a feed is outside data,
// and its links end up in buttons that open them).
std::string resolved(std::string_view base, std::string_view link) {
  const std::string trimmed(core::trim(link));
  if (trimmed.empty()) return {};
  std::optional<core::Url> url;
  // When the base can't be parsed or the link doesn't resolve against it, the link still counts if
  // it is a full address by itself.
  if (auto b = core::parse_url(base)) url = resolve_url(*b, trimmed);
  if (!url) url = core::parse_url(trimmed);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return {};
  return url->text();
}

// Dates before 1970 are dropped, because a negative number would wrap to a huge one in the
// unsigned field.
std::optional<std::uint64_t> epoch_ms(std::optional<std::int64_t> ms) {
  if (!ms || *ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

// RSS entries carry RFC 822 dates in pubDate and RFC 3339 dates in dc:date, so both forms are
// tried.
std::optional<std::int64_t> any_date(std::string_view text) {
  if (auto d = parse_rfc822_date(text)) return d;
  return parse_rfc3339_date(text);
}

// An empty `rel` marks an ordinary link. An empty `href` marks one that `resolved` turned down; it
// keeps its place in the list.
struct Link {
  std::string rel;
  std::string href;
};

// Links that weren't web addresses have an empty href and don't count.
std::string pick_link(const std::vector<Link>& links, bool fall_back_to_first) {
  // A link without a relation and an "alternate" one rank equally, and the first in document order
  // wins. With the fallback, a lone enclosure can become the entry's link; without it, a list
  // holding just a "self" link gives an empty result.
  for (const auto& l : links) {
    if (!l.href.empty() && (l.rel.empty() || l.rel == "alternate")) return l.href;
  }
  if (fall_back_to_first) {
    for (const auto& l : links) {
      if (!l.href.empty()) return l.href;
    }
  }
  return {};
}

// The markup goes before the cut, so tags don't count towards the 4000 characters and none is cut
// in half.
std::string summary_text(std::string_view raw) {
  return truncate_chars(html_fragment_text(raw), 4000);
}

// Call this once the title and links are complete, since both go into the hash. It takes the first
// link in document order, which may differ from `item.link` and may be empty. Other input here
// would give entries without an id of their own a new identity.
void finish_item(FeedItem& item, const std::vector<Link>& links) {
  if (item.id.empty()) item.id = feed_entry_id(links.empty() ? "" : links.front().href, item.title);
}

// The email stands in where an author has no name, and an author with neither is left out. Names
// Ann and Bo give "Ann, Bo".
std::string join_authors(const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>& authors) {
  std::string out;
  for (const auto& [name, email] : authors) {
    const std::optional<std::string>& shown = name ? name : email;
    if (!shown) continue;
    if (!out.empty()) out += ", ";
    out += *shown;
  }
  return out;
}

// RSS 0.9x/2.0 items under the channel, RSS 1.0 items beside it.
FeedItem rss_item(pugi::xml_node n, std::string_view base) {
  FeedItem item;
  std::vector<Link> links;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> authors;
  std::optional<std::string> summary, content;
  std::optional<std::int64_t> published, updated;
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c.name());
    const std::string_view prefix = prefix_of(c.name());
    // The prefix test keeps extension elements such as "media:title" from overwriting the entry's
    // own title. For links it matters too: "atom:link" has its address in an attribute, not in its
    // text.
    if (name == "title" && prefix.empty()) {
      item.title = html_fragment_text(node_text(c));
    } else if (name == "link" && prefix.empty()) {
      links.push_back({"", resolved(base, node_text(c))});
    } else if (name == "guid" && prefix.empty()) {
      item.id = std::string(core::trim(node_text(c)));
    } else if (name == "description" && prefix.empty()) {
      summary = node_text(c);
    } else if (name == "encoded") {
      content = node_text(c);
    } else if (name == "pubDate" || (name == "date" && prefix == "dc")) {
      // The first date that can be read stays. An unreadable pubDate leaves the value unset, so a
      // later dc:date can still fill it.
      if (!published) published = any_date(node_text(c));
    } else if (name == "updated" || name == "modified") {
      if (!updated) updated = any_date(node_text(c));
    } else if (name == "author" || name == "creator") {
      // The whole text goes in as the name, even if it holds an email address.
      authors.push_back({std::string(core::trim(node_text(c))), std::nullopt});
    } else if (name == "category" || (name == "subject" && prefix == "dc")) {
      item.categories.push_back(std::string(core::trim(node_text(c))));
    } else if (name == "enclosure") {
      // The relation ranks the enclosure behind ordinary links: `pick_link` takes it just when no
      // other kind is usable.
      links.push_back({"enclosure", resolved(base, c.attribute("url").value())});
    }
  }
  // RSS 1.0 identifies an item by this attribute; a guid in the item goes before it.
  if (n.attribute("rdf:about") && item.id.empty()) item.id = n.attribute("rdf:about").value();
  item.link = pick_link(links, true);
  // The choice depends on whether a description is present, not on its length. The full content
  // steps in when the element is missing.
  item.summary = summary ? summary_text(*summary) : content ? summary_text(*content) : "";
  item.author = join_authors(authors);
  // The fallback comes before the 1970 check, so a published date before 1970 gives no date even
  // if an update date exists.
  item.published = epoch_ms(published ? published : updated);
  finish_item(item, links);
  return item;
}

// Atom keeps the address in `href`. A missing attribute reads as an empty string in pugixml, so a
// link without `rel` counts as an ordinary one.
std::vector<Link> atom_links(pugi::xml_node n, std::string_view base) {
  std::vector<Link> links;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == "link") {
      links.push_back({c.attribute("rel").value(), resolved(base, c.attribute("href").value())});
    }
  }
  return links;
}

std::string atom_text(pugi::xml_node n) {
  // Text, HTML and XHTML constructs all go through the fragment reader.
  return node_text(n);
}

FeedItem atom_entry(pugi::xml_node n, std::string_view base) {
  FeedItem item;
  const auto links = atom_links(n, base);
  std::optional<std::string> summary, content;
  std::optional<std::int64_t> published, updated;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> authors;
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c.name());
    if (name == "id") {
      item.id = std::string(core::trim(node_text(c)));
    } else if (name == "title") {
      item.title = html_fragment_text(atom_text(c));
    } else if (name == "summary") {
      summary = atom_text(c);
    } else if (name == "content") {
      content = atom_text(c);
    } else if (name == "published" || name == "issued") {
      published = any_date(node_text(c));
    } else if (name == "updated" || name == "modified") {
      updated = any_date(node_text(c));
    } else if (name == "author") {
      std::optional<std::string> a_name, a_email;
      // An absent element leaves the value unset rather than empty, which is what lets
      // `join_authors` turn to the email.
      if (auto x = child(c, "name")) a_name = std::string(core::trim(node_text(x)));
      if (auto x = child(c, "email")) a_email = std::string(core::trim(node_text(x)));
      authors.push_back({a_name, a_email});
    } else if (name == "category") {
      // Atom puts the category in the `term` attribute, where RSS has it as the element's text.
      item.categories.push_back(c.attribute("term").value());
    }
  }
  // The fallback is on for entries, so one with just a "self" or "enclosure" link still gets a
  // link.
  item.link = pick_link(links, true);
  item.summary = summary ? summary_text(*summary) : content ? summary_text(*content) : "";
  item.author = join_authors(authors);
  item.published = epoch_ms(published ? published : updated);
  finish_item(item, links);
  return item;
}

// `fetch_feed` passes this message on as the step's error, so `why` must read well inside the
// parentheses.
core::Result<ParsedFeed> not_a_feed(std::string_view why) {
  return core::fail(core::ErrorKind::InvalidInput,
                    "That isn't a feed Talvick can read (" + std::string(why) + ").");
}

// The charset that the XML declaration names, lower case; empty when none.
std::string declared_charset(std::string_view body) {
  // Compares single bytes, so a UTF-16 or UTF-32 body doesn't match and is left to the XML
  // reader's own detection.
  if (!body.starts_with("<?xml")) return {};
  const auto end = body.find("?>");
  if (end == std::string_view::npos) return {};
  const std::string decl(body.substr(0, end));
  const auto at = decl.find("encoding");
  if (at == std::string::npos) return {};
  // Either kind of quote may open the value, and the same kind must close it:
  // encoding='ISO-8859-1' gives "iso-8859-1".
  auto quote = decl.find_first_of("\"'", at);
  if (quote == std::string::npos) return {};
  const auto close = decl.find(decl[quote], quote + 1);
  if (close == std::string::npos) return {};
  return ascii_lower(decl.substr(quote + 1, close - quote - 1));
}

// A body in a declared charset other than UTF-8 (or UTF-16/32 with their marks, which the XML
// reader knows) becomes UTF-8 through ICU.
std::optional<std::string> to_utf8(std::string_view body) {
  const std::string charset = declared_charset(body);
  // No value means that the caller parses the original bytes. ASCII needs no conversion because it
  // is a subset of UTF-8.
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" ||
      charset == "ascii")
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), charset.c_str());
  // ICU marks the string as bogus when it has no converter for the charset; the body then goes to
  // the XML reader unconverted.
  if (text.isBogus()) return std::nullopt;
  (void)status;
  std::string out;
  text.toUTF8String(out);
  // The declaration must no longer name the old charset.
  const auto end = out.find("?>");
  if (end != std::string::npos) out = "<?xml version=\"1.0\" encoding=\"UTF-8\"" + out.substr(end);
  return out;
}

core::Result<ParsedFeed> parse_json_feed(std::string_view body, std::string_view base) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests.
  auto json = core::Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return not_a_feed("not valid JSON");
  auto version = json.find("version");
  if (version == json.end() || !version->is_string() ||
      !version->get<std::string>().starts_with("https://jsonfeed.org/version/"))
    return not_a_feed("JSON without a JSON Feed version");
  // No value stands for a missing key and for a value that isn't a string, so the callers'
  // fallbacks cover both.
  auto text = [](const core::Json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ParsedFeed feed;
  feed.title = html_fragment_text(text(json, "title").value_or(""));
  if (auto home = text(json, "home_page_url")) feed.link = resolved(base, *home);
  auto items = json.find("items");
  if (items != json.end() && items->is_array()) {
    // Tested before an entry is built, so an overlong feed is refused without reading its entries.
    if (items->size() > kMaxFeedEntries) return not_a_feed("more than 10,000 entries");
    for (const auto& e : *items) {
      if (!e.is_object()) continue;
      FeedItem item;
      auto id = e.find("id");
      if (id != e.end() && id->is_string()) item.id = id->get<std::string>();
      // A numeric id is kept as its JSON text: 42 becomes "42".
      if (id != e.end() && id->is_number()) item.id = id->dump();
      item.title = html_fragment_text(text(e, "title").value_or(""));
      std::vector<Link> links;
      if (auto u = text(e, "url")) links.push_back({"", resolved(base, *u)});
      // The "related" relation makes this a second choice: it becomes the entry's link when `url`
      // is missing or isn't a web address.
      if (auto u = text(e, "external_url")) links.push_back({"related", resolved(base, *u)});
      item.link = pick_link(links, true);
      if (auto s = text(e, "summary")) {
        item.summary = summary_text(*s);
      } else if (auto h = text(e, "content_html")) {
        item.summary = summary_text(*h);
      } else if (auto t = text(e, "content_text")) {
        item.summary = summary_text(*t);
      }
      std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> authors;
      auto add_author = [&](const core::Json& a) {
        if (a.is_object()) authors.push_back({text(a, "name"), std::nullopt});
      };
      // The list goes before the single `author`, which isn't read when `authors` is an array,
      // even an empty one.
      if (auto a = e.find("authors"); a != e.end() && a->is_array()) {
        for (const auto& x : *a) add_author(x);
      } else if (auto a1 = e.find("author"); a1 != e.end()) {
        add_author(*a1);
      }
      item.author = join_authors(authors);
      std::optional<std::int64_t> published, updated;
      if (auto d = text(e, "date_published")) published = parse_rfc3339_date(*d);
      if (auto d = text(e, "date_modified")) updated = parse_rfc3339_date(*d);
      item.published = epoch_ms(published ? published : updated);
      if (auto tags = e.find("tags"); tags != e.end() && tags->is_array()) {
        for (const auto& t : *tags) {
          if (t.is_string()) item.categories.push_back(t.get<std::string>());
        }
      }
      finish_item(item, links);
      feed.items.push_back(std::move(item));
    }
  }
  return feed;
}

std::optional<std::uint32_t> read_u32(std::string_view s) {
  s = core::trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum, so the loop
  // can't overflow and the range test can wait until after it. "+60" gives 60; "-1", "1.5" and
  // "4294967296" give no value.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string feed_entry_id(std::string_view first_link, std::string_view title) {
  std::string bytes(first_link);
  // The zero byte marks where the link ends: without it, "ab" with "c" and "a" with "bc" would
  // hash alike.
  bytes += '\0';
  bytes += title;
  return "h:" + core::to_hex(core::sha256(bytes).substr(0, 12));
}

// A plain text search that works on any bytes, well-formed or not. It reads the first `outer`
// section, matches tags by exact spelling without attributes, and returns at most 24 trimmed
// texts. A missing outer tag gives an empty list.
std::vector<std::string> extract_tag_texts(std::string_view text, std::string_view outer,
                                           std::string_view inner) {
  const std::string open = "<" + std::string(outer) + ">", close = "</" + std::string(outer) + ">";
  const auto start = text.find(open);
  if (start == std::string_view::npos) return {};
  const auto end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  std::string_view section = text.substr(start + open.size(), end - start - open.size());
  const std::string inner_open = "<" + std::string(inner) + ">";
  const std::string inner_close = "</" + std::string(inner) + ">";
  std::vector<std::string> out;
  auto at = section.find(inner_open);
  while (at != std::string_view::npos && out.size() < 24) {
    const auto from = at + inner_open.size();
    const auto next = section.find(inner_open, from);
    // A piece ends at its closing tag or, if that is missing, at the next opening one: "<hour> 1
    // </hour><hour>2" gives "1" and "2".
    std::string_view piece = section.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    if (auto c = piece.find(inner_close); c != std::string_view::npos) piece = piece.substr(0, c);
    out.emplace_back(core::trim(piece));
    at = next;
  }
  return out;
}

core::Result<ParsedFeed> parse_feed(std::string_view body, std::string_view base_url) {
  std::string_view trimmed = body;
  // The byte order mark and leading white space are removed just to recognise the format and the
  // declaration; `body` keeps them.
  if (trimmed.starts_with("\xef\xbb\xbf")) trimmed.remove_prefix(3);
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n' ||
                              trimmed.front() == '\r' || trimmed.front() == '\t'))
    trimmed.remove_prefix(1);
  ParsedFeed feed;
  if (trimmed.starts_with("{")) {
    auto json = parse_json_feed(trimmed, base_url);
    if (!json) return json;
    feed = std::move(*json);
  } else {
    pugi::xml_document doc;
    const auto converted = to_utf8(trimmed);
    // `xml` is a view into `converted` or `body`, so both must outlive the load. Unconverted bytes
    // go in whole, because the automatic detection looks at the first ones, including a byte order
    // mark.
    const std::string_view xml = converted ? std::string_view(*converted) : body;
    // No DOCTYPE processing: pugixml never loads external entities, and custom entities stay
    // unexpanded.
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default,
                                        converted ? pugi::encoding_utf8 : pugi::encoding_auto);
    if (!parsed) return not_a_feed(parsed.description());
    const pugi::xml_node root = doc.document_element();
    const std::string_view root_name = local_name(root.name());
    std::size_t entries = 0;
    // Entries are counted in a pass of their own, so a feed over the limit is refused before its
    // texts are converted.
    auto count_entries = [&](pugi::xml_node parent, std::string_view entry) {
      for (auto c : parent.children()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == entry) ++entries;
      }
    };
    if (root_name == "rss" || root_name == "RDF") {
      const pugi::xml_node channel = child(root, "channel");
      if (!channel) return not_a_feed("an RSS document without a channel");
      count_entries(channel, "item");
      // RSS 1.0 items sit beside the channel under the root, so the root counts towards the same
      // limit; the reading loop below visits both parents in this order.
      count_entries(root, "item");
      if (entries > kMaxFeedEntries) return not_a_feed("more than 10,000 entries");
      feed.title = html_fragment_text(node_text(child(channel, "title")));
      std::vector<Link> links;
      for (auto c : channel.children()) {
        if (c.type() != pugi::node_element || local_name(c.name()) != "link") continue;
        // A plain link holds its address as text. A prefixed one, such as "atom:link", has it in
        // `href` and often names the feed itself through rel="self".
        if (prefix_of(c.name()).empty()) {
          links.push_back({"", resolved(base_url, node_text(c))});
        } else {
          links.push_back({c.attribute("rel").value(), resolved(base_url, c.attribute("href").value())});
        }
      }
      // No fallback for the feed's own link: with just a "self" link it stays empty rather than
      // pointing at the feed.
      feed.link = pick_link(links, false);
      for (auto parent : {channel, root}) {
        for (auto c : parent.children()) {
          if (c.type() == pugi::node_element && local_name(c.name()) == "item") {
            feed.items.push_back(rss_item(c, base_url));
          }
        }
      }
      if (auto ttl = child(channel, "ttl")) feed.ttl_minutes = read_u32(node_text(ttl));
    } else if (root_name == "feed") {
      count_entries(root, "entry");
      if (entries > kMaxFeedEntries) return not_a_feed("more than 10,000 entries");
      feed.title = html_fragment_text(node_text(child(root, "title")));
      feed.link = pick_link(atom_links(root, base_url), false);
      for (auto c : root.children()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == "entry") {
          feed.items.push_back(atom_entry(c, base_url));
        }
      }
    } else {
      return not_a_feed("the document is " + std::string(root_name) + ", not RSS or Atom");
    }
  }
  // Skip hours and days are looked for in the first 262,144 bytes only. A cut at a byte count can
  // split a character, which `valid_utf8` repairs.
  const std::string head = core::valid_utf8(body.substr(0, 262'144));
  for (const auto& hour : extract_tag_texts(head, "skipHours", "hour")) {
    // Hours run from 0 to 23; "24" or text that isn't a number is left out without failing the
    // feed.
    if (auto h = read_u32(hour); h && *h <= 23) feed.skip_hours.push_back(*h);
  }
  feed.skip_days = extract_tag_texts(head, "skipDays", "day");
  // pugixml takes a document without a declared charset as UTF-8 without checking its bytes; a
  // broken byte becomes U+FFFD here, so that every text of the feed can be written as JSON.
  const auto valid = [](std::string& text) {
    if (!core::is_valid_utf8(text)) text = core::valid_utf8(text);
  };
  valid(feed.title);
  valid(feed.link);
  for (auto& item : feed.items) {
    // A new text field in `FeedItem` must be added to this list, or its broken bytes would reach
    // the JSON. The skip days need no repair, as they come from the repaired head.
    for (std::string* text : {&item.id, &item.title, &item.link, &item.summary, &item.author}) valid(*text);
    for (auto& category : item.categories) valid(category);
  }
  return feed;
}

FeedFetch fetch_feed(const core::Json& settings, const Validators& validators,
                     std::uint64_t now_ms, const FetchFunction& fetch) {
  auto got = trigger_get(settings, validators, now_ms, fetch,
                         "application/rss+xml, application/atom+xml, application/feed+json, "
                         "application/xml;q=0.9, */*;q=0.5");
  // An unchanged feed and a failed request are passed on as they are, before there is a body to
  // parse.
  if (auto* none = std::get_if<NotModified>(&got)) return *none;
  if (auto* failed = std::get_if<registry::StepError>(&got)) return *failed;
  auto& answer = std::get<WebAnswer>(got);
  // Relative links resolve against the answer's `final_url`, not against the address in the
  // settings.
  auto feed = parse_feed(answer.body, answer.final_url);
  if (!feed) return plain_step_error(feed.error().message);
  // The answer is moved after parsing, since `parse_feed` reads its body; the parsed feed owns its
  // strings and doesn't depend on it.
  return FeedFetched{std::move(*feed), std::move(answer)};
}

bool feed_item_matches(const core::Json& settings, const FeedItem& item) {
  // ICU lowers letters beyond ASCII as well, so "ÄPFEL" finds "Äpfel". The wanted text and the
  // entry must both pass through here to compare equal.
  auto lower = [](std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
  };
  const std::string wanted = lower(core::trim(json_text_setting(settings, "contains")));
  // A blank filter lets each entry through.
  if (wanted.empty()) return true;
  // The words must stand together within the title or within the summary. The summary was cut when
  // the feed was read, so text beyond its limit can't match.
  return lower(item.title).find(wanted) != std::string::npos ||
         lower(item.summary).find(wanted) != std::string::npos;
}

core::OrderedJson feed_items_to_json(const FeedItem& item, const ParsedFeed& feed) {
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["link"] = item.link;
  out["summary"] = item.summary;
  out["author"] = item.author;
  // A missing date is written as null rather than left out, so the output has the same keys for
  // each entry.
  out["published"] = item.published ? core::OrderedJson(*item.published) : core::OrderedJson();
  out["categories"] = item.categories;
  out["feedTitle"] = feed.title;
  out["feedLink"] = feed.link;
  return out;
}

}  // namespace talvick::pipelines::web
