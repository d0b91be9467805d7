/*
 * Turns raw message bytes into a JSON record or a list of attached files. A GMime tree is built
 * first, then its header fields are copied out and a walk sorts its parts into text, HTML and
 * attachment lists, from which the body text and the attachment entries are made. Those lists hold
 * borrowed pointers, so the parsed message has to stay alive until the last of them is read. The
 * JMAP entry point translates its input into the same caller info, runs the same reader and then
 * replaces the identity members. The record and the extracted files come from the same walk, which
 * keeps their attachment order alike.
 */
#include "pipelines/email/reader.h"

#include <gmime/gmime.h>

#include <mutex>

#include "core/local_time.h"
#include "core/text.h"
#include "pipelines/email/addresses.h"
#include "pipelines/email/automated.h"
#include "pipelines/email/html_text.h"
#include "pipelines/email/text_util.h"

namespace talvick::pipelines::email {
namespace {

// GMime has to be initialised before its parser is used. The once flag makes concurrent first
// calls wait for a single initialisation.
void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Gives back the one reference the pointer owns. Wrap just the objects GMime hands over with a
// reference of their own; what its getters lend, such as a header list or a child part, stays a
// raw pointer, or it would be released twice.
template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// GMime's strings come from GLib's allocator, so they go back through g_free, not delete.
struct GFree {
  void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// Takes ownership of a string GMime allocated, copies it and frees the original; null becomes an
// empty string. Never pass it a borrowed pointer.
std::string take(char* text) {
  GText owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// Null stands for an unreadable message, and empty input gives it without running the parser. The
// caller owns the result and everything reached through it.
GPtr<GMimeMessage> parse_message(std::string_view raw) {
  init_gmime();
  if (raw.empty()) return nullptr;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// A raw field body as one line: read as UTF-8, cut at CR and LF, lines trimmed, empty ones
// dropped, joined with single spaces.
std::string unfold(std::string_view raw) {
  const std::string text = core::valid_utf8(raw);
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that start may equal the size after a final line break; the
  // substring is then empty and dropped. After the last line start becomes size + 1, which ends
  // the loop. CRLF yields an empty line between its two characters, dropped the same way:
  // "Hello\r\n   world " becomes "Hello world".
  while (start <= text.size()) {
    auto end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const auto line = trim_unicode(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

struct RawHeader {
  std::string name;
  std::string raw;  // the field body as in the message
};

// Copies names and bodies in message order, repeated fields included, so the vector does not
// depend on the message afterwards.
std::vector<RawHeader> raw_headers(GMimeObject* object) {
  std::vector<RawHeader> out;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int count = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* value = g_mime_header_get_raw_value(h);
    out.push_back({name ? name : "", value ? value : ""});
  }
  return out;
}

// When a field is repeated the last one wins, unlike first_value. The pointer goes into the vector
// and is valid while that stays unchanged; null means the field is absent.
const RawHeader* last_header(const std::vector<RawHeader>& headers, std::string_view name) {
  const RawHeader* found = nullptr;
  for (const auto& h : headers)
    if (core::iequals_ascii(h.name, name)) found = &h;
  return found;
}

// A folded raw field body without its line breaks (the white space after each stays).
std::string unfold_keeping_space(std::string_view raw) {
  std::string out;
  for (char c : raw)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// A header text with its encoded words undone. GMime joins the payloads of adjacent encoded words
// before decoding them (which mends characters split between words) and then loses everything
// after a word that ends in base64 padding; such runs are decoded one word at a time.
std::string decode_header_text(const std::string& text) {
  auto whole = [](const std::string& t) {
    return core::valid_utf8(take(g_mime_utils_header_decode_text(nullptr, t.c_str())));
  };
  // "=?=" is a padding sign followed by the "?=" that closes a word. It matters just when another
  // "=?" comes later: in "=?utf-8?B?YQ==?= =?utf-8?B?Yg==?=" the first word sets the flag, while
  // padding in the last word alone would not.
  bool padded_inside = false;
  for (std::size_t at = 0; (at = text.find("=?=", at)) != std::string::npos; at += 3) {
    if (text.find("=?", at + 3) != std::string::npos) padded_inside = true;
  }
  if (!padded_inside) return whole(text);
  std::string out;
  bool last_encoded = false;
  std::string space;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ws_end = text.find_first_not_of(" \t", i);
    // Nothing but white space is left; it is kept as it stands.
    if (ws_end == std::string::npos) {
      out += text.substr(i);
      break;
    }
    space = text.substr(i, ws_end - i);
    std::size_t end = text.find_first_of(" \t", ws_end);
    if (end == std::string::npos) end = text.size();
    const std::string token = text.substr(ws_end, end - ws_end);
    const bool encoded = token.starts_with("=?") && token.ends_with("?=") && token.size() > 4;
    // White space between two adjacent encoded words is not part of the text (RFC 2047), so the
    // two words in the example above give "ab". Next to an ordinary word it is kept.
    if (!(encoded && last_encoded)) out += space;
    out += encoded ? whole(token) : token;
    last_encoded = encoded;
    // A token has at least one character, so the index always moves on and the loop ends.
    i = end;
  }
  // The words between the encoded ones are the header's own bytes, which need not be UTF-8.
  return core::valid_utf8(out);
}

// Appends (name, address) pairs in list order. A group is replaced by its members, found by
// recursion, and its own name is dropped. A null list adds nothing, which lets callers pass on a
// failed parse.
void flatten(InternetAddressList* list, std::vector<std::pair<std::string, std::string>>& out) {
  const int count = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < count; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      const char* name = internet_address_get_name(a);
      out.emplace_back(name ? name : "", addr ? addr : "");
    }
  }
}

std::string format_addresses(const std::vector<std::pair<std::string, std::string>>& list) {
  std::string out;
  for (const auto& [raw_name, raw_addr] : list) {
    const auto addr = trim_unicode(raw_addr);
    // An entry without an address is left out, even if it has a name.
    if (addr.empty()) continue;
    const auto name = trim_unicode(raw_name);
    std::string entry;
    if (name.empty()) {
      entry = std::string(addr);
    } else if (name.find_first_of(",<>\";@") != std::string_view::npos) {
      std::string quoted(name);
      for (char& c : quoted)
        if (c == '"') c = '\'';
      entry = "\"" + quoted + "\" <" + std::string(addr) + ">";
    } else {
      entry = std::string(name) + " <" + std::string(addr) + ">";
    }
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out;
}

// Line breaks are removed before parsing but the white space of the folds stays, so words on two
// lines do not run together. An absent field gives an empty string.
std::string address_member(const std::vector<RawHeader>& headers, std::string_view name) {
  const RawHeader* h = last_header(headers, name);
  if (!h) return {};
  GPtr<InternetAddressList> list(
      internet_address_list_parse(nullptr, unfold_keeping_space(h->raw).c_str()));
  std::vector<std::pair<std::string, std::string>> flat;
  flatten(list.get(), flat);
  return format_addresses(flat);
}

// The lower-case "type/subtype" that the comparisons in this reader rely on. A part without a type
// counts as "text/plain", the MIME default; without a subtype just the first half is returned.
std::string lower_type(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "text/plain";
  const char* t = g_mime_content_type_get_media_type(type);
  const char* s = g_mime_content_type_get_media_subtype(type);
  std::string out = ascii_lower(t ? t : "");
  if (s && *s) out += "/" + ascii_lower(s);
  return out;
}

// The part's decoded body (transfer encoding undone, no character-set conversion).
std::string decoded_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  // The byte array belongs to the memory stream, so its bytes are copied before the stream is
  // released on return.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len)
               : std::string();
}

// A text part's text in UTF-8.
std::string decoded_text(GMimeObject* object) {
  // A part that GMime does not class as text has no character set to convert from, so its bytes
  // are read as UTF-8 directly.
  if (!GMIME_IS_TEXT_PART(object)) return core::valid_utf8(decoded_bytes(GMIME_PART(object)));
  return core::valid_utf8(take(g_mime_text_part_get_text(GMIME_TEXT_PART(object))));
}

// Serialises the object, headers included, into memory; transfer encodings inside it are not
// undone.
std::string written(GMimeObject* object) {
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(object, nullptr, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len)
               : std::string();
}

// The attached message whole, and the body section of its top-level part.
std::string attached_message(GMimeMessagePart* part) {
  GMimeMessage* message = g_mime_message_part_get_message(part);
  return message ? written(GMIME_OBJECT(message)) : std::string();
}
std::string body_section(std::string_view message) {
  const auto crlf = message.find("\r\n\r\n");
  const auto lf = message.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return {};
  // The header block ends at whichever blank line comes first. In "A: b\r\n\r\nx\n\ny" the CRLF
  // pair is at 4 and the LF pair at 9, so the body is "x\n\ny". Without a blank line the body is
  // empty.
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf))
    return std::string(message.substr(crlf + 4));
  return std::string(message.substr(lf + 2));
}

// Looks for a parameter in Content-Disposition first, then in Content-Type. `found` tells a
// parameter that is present but empty from one that is absent, which callers treat differently.
// The returned text is borrowed from the part.
const char* part_param(GMimeObject* object, const char* disposition_param, const char* type_param,
                       bool* found) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  if (d) {
    if (const char* v = g_mime_content_disposition_get_parameter(d, disposition_param)) {
      *found = true;
      return v;
    }
  }
  GMimeContentType* t = g_mime_object_get_content_type(object);
  if (t && g_mime_object_get_header(object, "Content-Type")) {
    if (const char* v = g_mime_content_type_get_parameter(t, type_param)) {
      *found = true;
      return v;
    }
  }
  *found = false;
  return nullptr;
}

// An empty name counts as no name here, although attachment_objects keeps it as the name.
bool has_file_name(GMimeObject* object) {
  bool found = false;
  const char* v = part_param(object, "filename", "name", &found);
  return found && v && *v;
}

// Any other disposition, or none, leaves the part open to being shown inline.
bool is_attachment_disposition(GMimeObject* object) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
  if (!d || !g_mime_object_get_header(object, "Content-Disposition")) return false;
  const char* v = g_mime_content_disposition_get_disposition(d);
  return v && ascii_lower(v) == "attachment";
}

// The three lists of our walk over the tree.
struct Structure {
  // Borrowed pointers, valid as long as the message. A part may be in more than one list: outside
  // an alternative, inline parts go into both text and html.
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<GMimeObject*> attachments;
  // Counts the parts looked at in the whole tree, containers included; it is not reset for a
  // nested level.
  std::size_t parts = 0;
};

// Passed by value, so a level that sets one of these to null stops additions for itself and what
// it opens later, not for its parent. The vectors themselves are shared by all levels.
struct BodyLists {
  std::vector<GMimeObject*>* text;
  std::vector<GMimeObject*>* html;
};

// Sorts one level of siblings, going into multiparts in place so that the lists keep message
// order. `multipart_type` is the subtype of the direct parent; `in_alternative` says that the
// parent or some container further up is an alternative.
void walk(Structure& s, const std::vector<GMimeObject*>& parts, const std::string& multipart_type,
          bool in_alternative, BodyLists body, std::size_t depth) {
  // The sizes on entry mark where this level's own additions begin, for the fallback at the end.
  const std::size_t text_before = body.text ? body.text->size() : 0;
  const std::size_t html_before = body.html ? body.html->size() : 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (s.parts >= kMostParts) return;
    ++s.parts;
    GMimeObject* part = parts[i];
    const std::string type = lower_type(part);
    if (GMIME_IS_MULTIPART(part)) {
      // A multipart on the last permitted level is counted but not opened, so the recursion has at
      // most 20 levels, 0 to 19.
      if (depth + 1 >= kDeepestPart) continue;
      GMimeMultipart* mp = GMIME_MULTIPART(part);
      std::vector<GMimeObject*> children;
      const int n = g_mime_multipart_get_count(mp);
      for (int k = 0; k < n; ++k) children.push_back(g_mime_multipart_get_part(mp, k));
      // The prefix "multipart/" is ten characters long. A container with some other type is
      // treated as mixed.
      const std::string sub = type.starts_with("multipart/") ? type.substr(10) : "mixed";
      walk(s, children, sub, in_alternative || sub == "alternative", body, depth + 1);
      continue;
    }
    const bool is_image = type.starts_with("image/");
    // In a mixed container the first text part is inline even with a file name, while a later
    // named one is an attachment; a later image is inline with or without a name. In a related
    // container just the first child can be inline, so the pictures an HTML page refers to become
    // attachments. An attachment disposition overrides all of this.
    const bool is_inline =
        !is_attachment_disposition(part) && !GMIME_IS_MESSAGE_PART(part) &&
        (type == "text/plain" || type == "text/html" || is_image) &&
        (i == 0 || (multipart_type != "related" && (is_image || !has_file_name(part))));
    if (!is_inline) {
      s.attachments.push_back(part);
      continue;
    }
    // Direct children of an alternative are versions of the same content, so each goes into its
    // own list instead of both.
    if (multipart_type == "alternative") {
      if (type == "text/plain") {
        if (body.text) body.text->push_back(part);
      } else if (type == "text/html") {
        if (body.html) body.html->push_back(part);
      } else {
        s.attachments.push_back(part);
      }
      continue;
    }
    // Deeper inside an alternative, the first text part shows which version this branch is and
    // closes the other list for the rest of the level. In alternative > related > (html, image),
    // the HTML page therefore stays out of the text list.
    if (in_alternative) {
      if (type == "text/plain") body.html = nullptr;
      if (type == "text/html") body.text = nullptr;
    }
    if (body.text) body.text->push_back(part);
    if (body.html) body.html->push_back(part);
    // With one list closed, an image would be missing from that version of the body, so it is
    // listed as an attachment too.
    if ((!body.text || !body.html) && is_image) s.attachments.push_back(part);
  }
  // An alternative with one version lends it to the other list, copying just what was added since
  // entry. Both flags are taken before either insert, so a copied part is not copied back. With
  // HTML alone, the text list receives the HTML part, which part_text later turns down.
  if (multipart_type == "alternative" && body.text && body.html) {
    const bool text_added = body.text->size() != text_before;
    const bool html_added = body.html->size() != html_before;
    if (!text_added && html_added)
      body.text->insert(body.text->end(), body.html->begin() + html_before, body.html->end());
    if (!html_added && text_added)
      body.html->insert(body.html->end(), body.text->begin() + text_before, body.text->end());
  }
}

// The top part is handled as the single child of a mixed container, so a message without
// multiparts follows the same rules: plain text becomes the body, a lone PDF an attachment.
Structure structure_of(GMimeMessage* message) {
  Structure s;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (!top) return s;
  walk(s, {top}, "mixed", false, {&s.text, &s.html}, 0);
  return s;
}

// No value means "not plain text", which is different from an empty text: chosen_text goes on
// after the first and stops at the second. HTML has to be ruled out before the text test, since it
// is a text part as well.
std::optional<std::string> part_text(GMimeObject* part) {
  const std::string type = lower_type(part);
  if (type == "text/html" || GMIME_IS_MULTIPART(part)) return std::nullopt;
  if (GMIME_IS_MESSAGE_PART(part)) {
    std::string body = body_section(attached_message(GMIME_MESSAGE_PART(part)));
    if (!core::is_valid_utf8(body)) return std::nullopt;
    return body;
  }
  if (GMIME_IS_TEXT_PART(part)) return decoded_text(part);
  if (!GMIME_IS_PART(part)) return std::nullopt;
  std::string bytes = decoded_bytes(GMIME_PART(part));
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// Lets html_to_text handle plain text: line feeds become breaks, and "<" is escaped so that "a <
// b" is not read as a tag. Carriage returns are dropped, so CRLF gives one break.
std::string plain_as_html(std::string_view text) {
  std::string out = "<html><body>";
  for (char c : text) {
    if (c == '\n') out += "<br/>";
    else if (c == '\r') continue;
    else if (c == '<') out += "&lt;";
    else out.push_back(c);
  }
  return out + "</body></html>";
}

// Uses the first part in the text list that can be read as text. If that one is blank the search
// stops there, later text parts are not tried, and the first HTML entry is used instead.
std::string chosen_text(const Structure& s) {
  for (GMimeObject* part : s.text) {
    auto text = part_text(part);
    if (!text) continue;
    if (!trim_unicode(*text).empty()) return *text;
    break;
  }
  if (s.html.empty()) return {};
  GMimeObject* first = s.html.front();
  if (!GMIME_IS_TEXT_PART(first)) return {};
  const std::string decoded = decoded_text(first);
  // The html list may begin with a plain part, because parts outside an alternative go into both
  // lists; that one is wrapped as HTML first.
  if (lower_type(first) == "text/html") return html_to_text(decoded);
  return html_to_text(plain_as_html(decoded));
}

core::Json attachment_objects(const Structure& s) {
  core::Json list = core::Json::array();
  for (GMimeObject* part : s.attachments) {
    core::Json a = core::Json::object();
    // lower_type would say "text/plain" for a part without the header; an attachment that does not
    // declare a type is reported as unknown bytes instead.
    a["mimeType"] = g_mime_object_get_header(part, "Content-Type") ? lower_type(part)
                                                                    : "application/octet-stream";
    bool found = false;
    const char* name = part_param(part, "filename", "name", &found);
    // A name that is present but empty stays empty; the default names are for parts without the
    // parameter.
    a["name"] = found ? core::valid_utf8(name ? name : "")
                      : (GMIME_IS_MESSAGE_PART(part) ? "message.eml" : "attachment");
    // For a file this is the decoded length. For an attached message it is the length of the body
    // section alone, whereas extract_attachments returns the message with its headers.
    std::uint64_t size = 0;
    if (GMIME_IS_MESSAGE_PART(part))
      size = body_section(attached_message(GMIME_MESSAGE_PART(part))).size();
    else if (GMIME_IS_PART(part))
      size = decoded_bytes(GMIME_PART(part)).size();
    // The entry's index from 0, taken before it is added. extract_attachments goes through its
    // list in the same order.
    a["part"] = list.size();
    a["size"] = size;
    list.push_back(std::move(a));
  }
  return list;
}

core::Json header_list_of(const std::vector<RawHeader>& headers) {
  core::Json list = core::Json::array();
  for (const auto& h : headers)
    list.push_back(core::Json{{"name", core::valid_utf8(h.name)}, {"value", unfold(h.raw)}});
  return list;
}

// The first of repeated fields, or an empty string if there is none.
std::string first_value(const core::Json& headers, std::string_view name) {
  auto values = header_values(headers, name);
  return values.empty() ? std::string() : values.front();
}


bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  for (const auto& f : flags)
    if (core::iequals_ascii(f, flag)) return true;
  return false;
}

}  // namespace

std::string record_text(std::string_view text) {
  // The limit counts characters, not bytes, and a text of exactly that length is left whole. A cut
  // text ends up longer than the limit, by the line break and the note.
  if (char_count(text) <= kLongestText) return std::string(text);
  std::string out(first_chars(text, kLongestText));
  out += "\n";
  out += kCutNote;
  return out;
}

std::string record_snippet(std::string_view text) {
  std::string words;
  for (auto w : unicode_words(text)) {
    if (!words.empty()) words.push_back(' ');
    words.append(w);
    // A UTF-8 character has at most 4 bytes, so more than 800 bytes hold more than 200 characters
    // and further words could not show in the result.
    if (words.size() > 4 * 200) break;  // enough for 200 characters
  }
  return std::string(first_chars(words, 200));
}

core::Json header_list(std::string_view raw) {
  auto message = parse_message(raw);
  if (!message) return core::Json::array();
  return header_list_of(raw_headers(GMIME_OBJECT(message.get())));
}

std::vector<std::string> header_values(const core::Json& headers, std::string_view name) {
  std::vector<std::string> out;
  if (!headers.is_array()) return out;
  for (const auto& h : headers) {
    if (!h.is_object()) continue;
    auto n = h.find("name");
    auto v = h.find("value");
    // Elements that lack a string name or a string value are passed over, so a list of another
    // shape gives fewer values, not an exception.
    if (n == h.end() || !n->is_string() || v == h.end() || !v->is_string()) continue;
    if (core::iequals_ascii(n->get_ref<const std::string&>(), name)) out.push_back(v->get<std::string>());
  }
  return out;
}

core::Json parse_raw_email(std::string_view raw, const RawMessageInfo& info) {
  core::Json r = core::Json::object();
  // Members that come from the message start out empty, so an unreadable message still gives a
  // record with the same set of members.
  for (const char* key : {"automated", "cc", "date", "deliveredTo", "from", "fromAddress",
                          "fromName", "inReplyTo", "messageId", "references", "replyTo", "snippet",
                          "subject", "text", "to"})
    r[key] = "";
  r["attachments"] = core::Json::array();
  r["hasAttachments"] = false;

  if (auto message = parse_message(raw)) {
    GMimeObject* object = GMIME_OBJECT(message.get());
    // Two forms of the headers are kept: raw bodies for addresses, Subject and Message-ID, which
    // are decoded first, and unfolded text for the remaining fields.
    const auto raw_list = raw_headers(object);
    const core::Json headers = header_list_of(raw_list);
    r["from"] = address_member(raw_list, "From");
    r["replyTo"] = address_member(raw_list, "Reply-To");
    r["to"] = address_member(raw_list, "To");
    r["cc"] = address_member(raw_list, "Cc");
    const Mailbox sender = parse_mailbox(r["from"].get_ref<const std::string&>());
    r["fromName"] = sender.name;
    r["fromAddress"] = sender.address;
    if (const RawHeader* s = last_header(raw_list, "Subject")) {
      const std::string decoded = decode_header_text(unfold_keeping_space(s->raw));
      r["subject"] = std::string(trim_unicode(decoded));
    }
    if (const RawHeader* m = last_header(raw_list, "Message-ID")) {
      const std::string id =
          core::valid_utf8(take(g_mime_utils_decode_message_id(unfold_keeping_space(m->raw).c_str())));
      // GMime returns the id without its angle brackets. They are put back, and an empty id leaves
      // the member empty instead of "<>".
      if (!id.empty()) r["messageId"] = "<" + id + ">";
    }
    const Structure s = structure_of(message.get());
    const std::string text = chosen_text(s);
    // Both members are made from the uncut text, so the cut note cannot get into the snippet.
    r["text"] = record_text(text);
    r["snippet"] = record_snippet(text);
    r["attachments"] = attachment_objects(s);
    r["hasAttachments"] = !r["attachments"].empty();
    r["date"] = first_value(headers, "Date");
    r["references"] = first_value(headers, "References");
    r["inReplyTo"] = first_value(headers, "In-Reply-To");
    // Delivered-To values come before those of X-Original-To, each group in message order.
    auto delivered = header_values(headers, "Delivered-To");
    for (auto& v : header_values(headers, "X-Original-To")) delivered.push_back(std::move(v));
    r["deliveredTo"] = comma_joined(delivered);
    r["automated"] = automated_mail_reason(headers);
  }

  // From here on the members come from the caller, outside the branch above, so they are set for
  // an unreadable message too.
  r["unread"] = !has_flag(info.flags, "\\Seen");
  r["starred"] = has_flag(info.flags, "\\Flagged");
  // UID validity comes before the UID: validity 3, UID 9 in Work gives "3:9:Work". With the folder
  // last, a colon in its name cannot be confused with the separators of the numbers.
  r["id"] = std::to_string(info.uid_validity) + ":" + std::to_string(info.uid) + ":" + info.folder;
  r["threadId"] = "";
  r["link"] = "";
  r["account"] = info.account;
  r["folder"] = info.folder;
  r["uid"] = info.uid;
  r["uidValidity"] = info.uid_validity;
  r["size"] = info.size;
  r["labels"] = core::Json::array({info.folder});
  // An unknown time and one at or before 1970 both become 0.
  r["receivedAt"] = info.received_at && *info.received_at > 0 ? *info.received_at : 0;
  return r;
}

core::Json email_record_from_raw(const core::Json& email, std::string_view raw,
                                 std::string_view folder, std::string_view account) {
  RawMessageInfo info;
  info.account = std::string(account);
  info.folder = std::string(folder);
  // A pointer into `email`, or null when the key is absent or `email` is not an object, so each
  // use below needs one null check.
  auto member = [&](std::string_view key) -> const core::Json* {
    if (!email.is_object()) return nullptr;
    auto it = email.find(key);
    return it == email.end() ? nullptr : &*it;
  };
  if (const auto* k = member("keywords"); k && k->is_object()) {
    for (const auto& [key, value] : k->items()) {
      // A keyword counts when its value is true; false or another type is the same as absent. The
      // four known names are matched without regard to case and become IMAP flags, so "$Seen"
      // makes the record read; others keep their spelling.
      if (!value.is_boolean() || !value.get<bool>()) continue;
      const std::string lower = ascii_lower(key);
      if (lower == "$seen") info.flags.push_back("\\Seen");
      else if (lower == "$draft") info.flags.push_back("\\Draft");
      else if (lower == "$flagged") info.flags.push_back("\\Flagged");
      else if (lower == "$answered") info.flags.push_back("\\Answered");
      else info.flags.push_back(key);
    }
  }
  if (const auto* t = member("receivedAt"); t && t->is_string())
    info.received_at = core::parse_timestamp_ms(t->get_ref<const std::string&>());
  const auto* size = member("size");
  // An integer in the JSON may be stored as unsigned or signed, so both are accepted. A missing,
  // negative or non-integer size falls back to the number of raw bytes given.
  if (size && size->is_number_unsigned())
    info.size = static_cast<std::uint32_t>(size->get<std::uint64_t>());
  else if (size && size->is_number_integer() && size->get<std::int64_t>() >= 0)
    info.size = static_cast<std::uint32_t>(size->get<std::int64_t>());
  else
    info.size = static_cast<std::uint32_t>(raw.size());
  core::Json r = parse_raw_email(raw, info);
  const auto* id = member("id");
  const auto* thread = member("threadId");
  // Replaces the id that parse_raw_email built from the unset UID numbers. A missing id gives an
  // empty string, never "0:0:folder".
  r["id"] = id && id->is_string() ? id->get<std::string>() : std::string();
  r["jmapId"] = r["id"];
  r["threadId"] = thread && thread->is_string() ? thread->get<std::string>() : std::string();
  r.erase("uid");
  r.erase("uidValidity");
  return r;
}

// Names and bytes are copied out of the tree, so the result outlives the message.
std::vector<Attachment> extract_attachments(std::string_view raw) {
  std::vector<Attachment> out;
  auto message = parse_message(raw);
  if (!message) return out;
  const Structure s = structure_of(message.get());
  for (GMimeObject* part : s.attachments) {
    Attachment a;
    a.mime_type = g_mime_object_get_header(part, "Content-Type") ? lower_type(part)
                                                                  : "application/octet-stream";
    if (GMIME_IS_MESSAGE_PART(part)) {
      // The name is fixed here, even where the part has a file name of its own, which
      // attachment_objects would use.
      a.name = "message.eml";
      a.bytes = attached_message(GMIME_MESSAGE_PART(part));
    } else if (GMIME_IS_PART(part)) {
      bool found = false;
      const char* name = part_param(part, "filename", "name", &found);
      a.name = found ? core::valid_utf8(name ? name : "") : "attachment";
      a.bytes = decoded_bytes(GMIME_PART(part));
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace talvick::pipelines::email
