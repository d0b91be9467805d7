/*
 * Signs HTTP requests to AWS regional services with Signature Version 4, sends them, and turns the
 * answers into JSON or an AwsError. aws_endpoint_host turns an address into the AwsEndpoint whose
 * host, region and signing name sigv4_sign needs. sigv4_sign_and_send checks the method, signs,
 * sends, and reads the body through aws_answer_body; a status outside 200-299 goes on to
 * aws_error_from_body, and the is_aws_ predicates sort the resulting errors. aws_json_send shares
 * the error handling but adds no signature and reads only JSON. The one state kept between calls
 * is the signing key that sigv4_sign caches per thread.
 */
#include "pipelines/auth/aws_sign.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>

#include "core/crypto.h"
#include "core/text.h"
#include "pipelines/auth/answer_reading.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

// The public domain of AWS's regional service endpoints, with its leading dot.
constexpr std::string_view kServiceDomain = ".amazonaws.com";
static_assert(kServiceDomain.size() == 14);

// prefix is matched against the start of the host name, signing_name goes into the credential
// scope and the signing key, and label is only handed back in the AwsEndpoint.
struct ServiceRow {
  std::string_view prefix, signing_name, label;
};
// The three columns can differ: "api.ecr" hosts sign as "ecr", and "monitoring" is labelled
// "cloudwatch". A host that fits no row gets no endpoint.
constexpr std::array<ServiceRow, 8> kServices{{
    {"monitoring", "monitoring", "cloudwatch"},
    {"logs", "logs", "logs"},
    {"ec2", "ec2", "ec2"},
    {"ecs", "ecs", "ecs"},
    {"lambda", "lambda", "lambda"},
    {"rds", "rds", "rds"},
    {"sts", "sts", "sts"},
    {"api.ecr", "ecr", "ecr"},
}};

// Both limits replace whatever total_limit the request had: this one in sigv4_sign_and_send, the
// next in aws_json_send.
constexpr std::chrono::milliseconds kSignedCallLimit{60'000};
constexpr std::chrono::milliseconds kJsonCallLimit{30'000};

// These compare plain ASCII ranges, so the result doesn't depend on the locale and bytes above 127
// match none of them.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}


// Returns -1 for anything that isn't a hex digit; callers must test for that before doing
// arithmetic with the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XX" becomes its byte; everything else ("+" included) is copied.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid: "%41" gives 4 * 16 + 1 = 65, "A", while a trailing
    // "%4" or a "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Trims the value and shrinks each inner run of whitespace to one space, as the canonical headers
// require: "  a \t b " becomes "a b".
std::string collapsed_value(std::string_view value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (is_space(c)) {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing whitespace never reaches the output.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// XML

std::string local_name(std::string_view name) {
  // Drops a namespace prefix, so "ns:Error" and "Error" become the same member name.
  const auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// A name seen once holds its value directly; the second occurrence turns it into a list, and later
// ones are appended. Testing is_array is enough because element_value never returns an array
// itself. Readers must therefore accept both shapes, as aws_error_from_body does.
void insert_xml_member(core::Json& object, const std::string& name, core::Json value) {
  auto it = object.find(name);
  if (it == object.end()) {
    object[name] = std::move(value);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    core::Json list = core::Json::array();
    list.push_back(std::move(*it));
    list.push_back(std::move(value));
    *it = std::move(list);
  }
}

// Writes one code point as one to four bytes: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC. It
// does no checking and relies on numeric_reference having refused surrogates and values beyond
// U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of a numeric reference's digits ("65", "x41"), or none when it names no
// character (0, a surrogate, beyond U+10FFFF, not digits).
std::optional<std::uint32_t> numeric_reference(std::string_view digits) {
  const bool hex = !digits.empty() && digits.front() == 'x';
  if (hex) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t cp = 0;
  for (char c : digits) {
    const int v = hex ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (v < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    // Checking after every digit also prevents overflow: cp is at most 0x10FFFF before the next
    // multiplication, which fits easily in 32 bits.
    if (cp > 0x10FFFF) return std::nullopt;
  }
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// Text as pugixml keeps it with escapes off: the five predefined entities and numeric references
// become their characters; any other reference is dropped. Replacing them here rather than in
// pugixml keeps "&#0;" from cutting the text and unknown entities from staying in it.
std::string with_references_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const auto semicolon = text.find(';', i + 1);
    // An "&" with no ";" after it can't be a reference, so the rest of the text is kept verbatim
    // and the scan ends.
    if (semicolon == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view name = text.substr(i + 1, semicolon - i - 1);
    if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name.starts_with('#')) {
      if (auto cp = numeric_reference(name.substr(1))) append_utf8(out, *cp);
    }
    // Continues after the semicolon, so replaced text isn't scanned again: "&amp;lt;" yields the
    // four characters "&lt;", not "<".
    i = semicolon;
  }
  return out;
}

// AWS's documents nest a few levels; anything this deep is no AWS answer, and the reader below
// recurses once per level.
constexpr int kMaxXmlDepth = 64;

// Converts one element: an object if it has child elements, otherwise its trimmed text as a
// string, so numbers stay strings and an empty element becomes "". Attributes are not read, and
// text that stands beside child elements is dropped. The top element has depth 1, so 64 levels
// pass and the 65th sets too_deep.
core::Json element_value(const pugi::xml_node& element, int depth, bool& too_deep) {
  if (depth > kMaxXmlDepth) {
    too_deep = true;
    return nullptr;
  }
  core::Json members = core::Json::object();
  std::string text;
  bool has_members = false;
  for (const auto& child : element.children()) {
    switch (child.type()) {
      case pugi::node_element:
        has_members = true;
        insert_xml_member(members, local_name(child.name()), element_value(child, depth + 1, too_deep));
        // The null returned at the depth limit looks like any other value, so the flag is what
        // stops each caller up the recursion and discards the partial result.
        if (too_deep) return nullptr;
        break;
      case pugi::node_pcdata:
        text += with_references_replaced(child.value());
        break;
      case pugi::node_cdata:
        // CDATA is literal by definition, so "&amp;" inside it must stay as written.
        text += child.value();
        break;
      default:
        break;
    }
  }
  if (has_members) return members;
  return core::Json(std::string(core::trim(text)));
}

}  // namespace

// An empty code and status 0 mark a failure that came without an AWS answer; is_aws_access_denied
// and is_aws_throttling are both false for it.
AwsError plain_aws_error(std::string message) { return AwsError{"", std::move(message), 0}; }

// Accepts two lowercase letters, one or more lowercase words, then one or two digits, all joined
// by dashes: "us-east-1" and "us-gov-west-1" pass, while "us-1", "us--1" and "us-east-1a" don't.
bool is_aws_region(std::string_view text) {
  if (text.size() > 25) return false;
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const auto dash = text.find('-', at);
    parts.push_back(text.substr(at, dash == std::string_view::npos ? text.npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (parts.size() < 3) return false;
  if (parts.front().size() != 2 || !std::all_of(parts.front().begin(), parts.front().end(), is_lower))
    return false;
  // Checks only the middle parts; the first and last have their own rules.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i)
    if (parts[i].empty() || !std::all_of(parts[i].begin(), parts[i].end(), is_lower)) return false;
  const auto last = parts.back();
  return !last.empty() && last.size() <= 2 && std::all_of(last.begin(), last.end(), is_digit);
}

std::optional<AwsEndpoint> aws_endpoint_host(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = address.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (host.size() < kServiceDomain.size() || !host.ends_with(kServiceDomain)) return std::nullopt;
  const std::string_view h = host.substr(0, host.size() - kServiceDomain.size());
  for (const auto& row : kServices) {
    // The dot after the prefix must be there, so a longer name that merely begins with "ecs" or
    // "logs" doesn't match that row.
    if (!h.starts_with(row.prefix) || h.size() <= row.prefix.size() || h[row.prefix.size()] != '.')
      continue;
    const std::string_view region = h.substr(row.prefix.size() + 1);
    if (region.find('.') != std::string_view::npos) continue;
    if (!is_aws_region(region)) return std::nullopt;
    // aws_canonical_path resolves ".." for the signature while the URL is sent with the path as
    // given, and "#" would begin a fragment; either could make the signed and requested paths
    // differ.
    if (path.find('#') != std::string_view::npos || path.find("..") != std::string_view::npos)
      return std::nullopt;
    return AwsEndpoint{std::string(host), std::string(row.signing_name), std::string(row.label),
                       std::string(region), std::string(path)};
  }
  return std::nullopt;
}

// Lowercases names and drops those that signing supplies itself. If a second host or x-amz-date
// were left in, sigv4_sign would join both values with a comma and sign that.
AwsPairs aws_signable_headers(const AwsPairs& headers) {
  AwsPairs out;
  for (const auto& [name, value] : headers) {
    std::string lower = ascii_lower(name);
    if (lower == "host" || lower == "authorization" || lower == "x-amz-security-token" ||
        lower.starts_with("x-amz-date"))
      continue;
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

// Escapes everything but letters, digits and "-._~", byte by byte with uppercase hex, so a
// two-byte UTF-8 character becomes two escapes. keep_slash is for whole paths; in names and values
// "/" becomes "%2F".
std::string aws_uri_encode(std::string_view bytes, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // The unsigned copy keeps bytes above 127 from turning negative, which would break the table
    // index below.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~' || (keep_slash && b == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Keeps the pairs in the given order, unlike aws_canonical_query, and writes a space as "%20"
// rather than "+".
std::string aws_form_text(const AwsPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += aws_uri_encode(name, false) + "=" + aws_uri_encode(value, false);
  }
  return out;
}

// Formats UTC time to the second, dropping milliseconds: 1700000000000 gives "20231114T221320Z".
// sigv4_sign takes the first eight characters as the date, so the year must stay at four digits
// and come first.
std::string aws_time_text(std::uint64_t now_ms) {
  using namespace std::chrono;
  const sys_seconds at{seconds(static_cast<std::int64_t>(now_ms / 1000))};
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// Resolves dots and repeated slashes, then escapes: "/a//b/../c/" becomes "/a/c/". An already
// escaped path is escaped once more, "%20" turning into "%2520", as Signature Version 4 asks of
// services other than S3.
std::string aws_canonical_path(std::string_view path) {
  if (path.empty()) path = "/";
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const std::string_view segment = path.substr(at, slash == std::string_view::npos ? path.npos : slash - at);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored.
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string joined = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '/';
    joined += kept[i];
  }
  if (!kept.empty() && path.ends_with('/')) joined += '/';
  return aws_uri_encode(joined, true);
}

// Decodes each name and value before encoding them again, so different spellings of the same byte
// sign alike: "b=2&a=x%2fy" becomes "a=x%2Fy&b=2". A name without "=" gets an empty value, and
// empty pieces between "&" are skipped.
std::string aws_canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto amp = query.find('&', at);
    const std::string_view piece = query.substr(at, amp == std::string_view::npos ? query.npos : amp - at);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(aws_uri_encode(core::valid_utf8(percent_decoded(name)), false),
                         aws_uri_encode(core::valid_utf8(percent_decoded(value)), false));
    }
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  // Sorting must follow the encoding, because the signature is defined over the order of encoded
  // names, with ties decided by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Each HMAC result is the key of the next step, so the order of date, region and service is fixed.
// The steps pass on raw digests; hex is used only for the final signature.
std::string aws_signing_key(std::string_view secret_access_key, std::string_view date,
                            std::string_view region, std::string_view signing_name) {
  std::string key = core::hmac_sha256("AWS4" + std::string(secret_access_key), date);
  key = core::hmac_sha256(key, region);
  key = core::hmac_sha256(key, signing_name);
  return core::hmac_sha256(key, "aws4_request");
}

// Builds the canonical request, the string to sign and the authorization value, and returns them
// with the headers to add. The request's headers, query and body must be sent just as they were
// signed here, or AWS computes another signature.
AwsSignature sigv4_sign(const AwsSigningRequest& request) {
  const std::string_view full_path = request.endpoint.path;
  std::string_view path = full_path.substr(0, full_path.find('?'));
  const std::string time = aws_time_text(request.now_ms);
  const std::string date = time.substr(0, 8);
  const std::string payload_hash = core::to_hex(core::sha256(request.body));

  AwsSignature signature;
  // The time and session token are added before the headers are merged, so that both are covered
  // by the signature.
  signature.added_headers.emplace_back("x-amz-date", time);
  if (request.keys.session_token && !request.keys.session_token->empty())
    signature.added_headers.emplace_back("x-amz-security-token", *request.keys.session_token);

  // Canonical headers: merged by name (values joined by ","), sorted by name.
  std::map<std::string, std::string> merged;
  // Names that differ only in case share an entry: "X-A: 1" and "x-a: 2" are signed as "x-a:1,2".
  // The map also provides the sorted order that both the header block and the signed header list
  // need.
  const auto add = [&](std::string_view name, std::string_view value) {
    std::string key = ascii_lower(core::trim(name));
    if (key == "authorization") return;
    std::string v = collapsed_value(value);
    auto [it, fresh] = merged.try_emplace(key, v);
    if (!fresh) it->second += "," + v;
  };
  add("host", request.endpoint.host);
  for (const auto& [name, value] : request.headers) add(name, value);
  for (const auto& [name, value] : signature.added_headers) add(name, value);
  std::string header_block;
  std::string signed_headers;
  for (const auto& [name, value] : merged) {
    header_block += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  std::string method = request.method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // Each header line already ends in a newline, so the one after header_block produces the blank
  // line the format calls for.
  signature.canonical_request = method + "\n" + aws_canonical_path(path) + "\n" +
                                aws_canonical_query(request.query) + "\n" + header_block + "\n" +
                                signed_headers + "\n" + payload_hash;
  const std::string scope = date + "/" + request.endpoint.region + "/" + request.endpoint.signing_name + "/aws4_request";
  signature.string_to_sign = "AWS4-HMAC-SHA256\n" + time + "\n" + scope + "\n" +
                             core::to_hex(core::sha256(signature.canonical_request));
  // The key serves the whole day; a thread keeps the last one, as AWS suggests, found by a
  // digest of what it was made from (so the secret itself isn't kept).
  thread_local std::string cached_for, cached_key;
  // The digest covers every input of aws_signing_key, so a new secret, day, region or service
  // misses the cache. The access key id is left out because it plays no part in the key.
  std::string key_of = core::sha256(request.keys.secret_access_key + "\n" + date + "\n" +
                                    request.endpoint.region + "\n" + request.endpoint.signing_name);
  // Nothing in this function suspends, so the cached key can't change between this check and its
  // use below.
  if (key_of != cached_for) {
    cached_key = aws_signing_key(request.keys.secret_access_key, date, request.endpoint.region,
                                 request.endpoint.signing_name);
    cached_for = std::move(key_of);
  }
  const std::string sig = core::to_hex(core::hmac_sha256(cached_key, signature.string_to_sign));
  signature.authorization = "AWS4-HMAC-SHA256 Credential=" + request.keys.access_key_id + "/" + scope +
                            ", SignedHeaders=" + signed_headers + ", Signature=" + sig;
  // Appended only now because the signature can't cover itself.
  signature.added_headers.emplace_back("authorization", signature.authorization);
  return signature;
}

// Keeps the root element's name as the outer member, so an error document reads as
// {"ErrorResponse": {"Error": {...}}}, the shape aws_error_from_body looks up. Returns null when
// the text doesn't parse, has no element or nests too deeply.
core::Json aws_xml_to_json(std::string_view text) {
  pugi::xml_document document;
  const auto parsed = document.load_buffer(text.data(), text.size(),
                                           pugi::parse_default & ~pugi::parse_wconv_attribute & ~pugi::parse_escapes);
  if (!parsed) return nullptr;
  core::Json root = core::Json::object();
  bool any = false;
  for (const auto& child : document.children()) {
    if (child.type() != pugi::node_element) continue;
    any = true;
    bool too_deep = false;
    insert_xml_member(root, local_name(child.name()), element_value(child, 1, too_deep));
    if (too_deep) return nullptr;
  }
  if (!any) return nullptr;
  return root;
}

// Picks the format by the first character that isn't whitespace, not by a content type: "<" means
// XML, anything else is tried as JSON. A body that can't be read becomes null.
core::Json aws_answer_body(std::string_view bytes) {
  const std::string text = core::valid_utf8(bytes);
  std::string_view rest = text;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (rest.starts_with('<')) return aws_xml_to_json(text);
  auto json = core::parse_json(bytes);
  return json ? std::move(*json) : core::Json();
}

// Looks first for an XML-style error node, then for flat JSON members, with the error type header
// as the last source of a code. A null body is fine: every lookup finds nothing, leaving the
// header's code and a message such as "AWS answered HTTP 503".
AwsError aws_error_from_body(std::uint16_t status, std::optional<std::string_view> error_type,
                             const core::Json& body) {
  const auto text_member = [](const core::Json& object, std::string_view name) -> std::optional<std::string> {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    // An empty string counts as missing, so the next name or the fallback message gets its turn.
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  std::string code;
  std::optional<std::string> message;
  const core::Json* node = nullptr;
  core::Json empty_node = core::Json::object();
  if (body.is_object()) {
    for (const char* pointer : {"/Response/Errors/Error", "/ErrorResponse/Error", "/Error"}) {
      const core::Json::json_pointer p(pointer);
      if (body.contains(p)) {
        node = &body.at(p);
        break;
      }
    }
  }
  if (node) {
    // Several Error elements arrive as a list, from which the first is reported; the empty object
    // keeps node valid if the list has no entries.
    if (node->is_array()) node = node->empty() ? &empty_node : &node->front();
    code = text_member(*node, "Code").value_or("");
    message = text_member(*node, "Message");
  } else {
    std::optional<std::string> found;
    for (const char* name : {"__type", "code", "Code", "error"})
      if ((found = text_member(body, name))) break;
    code = found ? *found : std::string(error_type.value_or(""));
    for (const char* name : {"message", "Message", "error_description", "errorMessage"})
      if ((message = text_member(body, name))) break;
  }
  // Strips a namespace before "#" and a suffix after ":", so "a.b#ThrottlingException:detail"
  // becomes "ThrottlingException" and can match the exact code lists below.
  if (const auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (const auto colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  return AwsError{std::move(code), message ? std::move(*message) : fmt::format("AWS answered HTTP {}", status),
                  status};
}

// The two explicit codes count at any status. The vaguer ones, and a missing code, count only with
// a 403, so a 403 for "ExpiredToken" isn't taken for missing permission.
bool is_aws_access_denied(const AwsError& error) {
  if (error.code == "AccessDenied" || error.code == "AccessDeniedException") return true;
  return error.status == 403 &&
         (error.code.empty() || error.code == "Forbidden" || error.code == "UnauthorizedAccess" ||
          error.code == "UnauthorizedOperation");
}

// Compares whole codes with exact case, so it expects one already shortened by
// aws_error_from_body.
bool is_aws_auth_failure(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "AuthFailure",           "ExpiredToken",          "InvalidAccessKeyId",
      "InvalidClientTokenId",  "SignatureDoesNotMatch", "ExpiredTokenException",
      "UnauthorizedException", "InvalidSignatureException", "UnrecognizedClientException"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// The code list matters because throttling doesn't always come as a 429; a 400 with
// "ThrottlingException" counts as well.
bool is_aws_throttling(const AwsError& error) {
  static constexpr std::string_view kCodes[] = {
      "Throttling",          "RequestThrottled",     "SlowDownException",      "ThrottledException",
      "ThrottlingException", "RequestLimitExceeded", "LimitExceededException", "TooManyRequestsException"};
  return error.status == 429 ||
         std::find(std::begin(kCodes), std::end(kCodes), error.code) != std::end(kCodes);
}

// The request is taken by value so it lives in the coroutine across the wait; http is only a
// reference and must outlive the call.
asio::awaitable<AwsResult<AwsAnswer>> sigv4_sign_and_send(core::HttpClient& http,
                                                          AwsSigningRequest request) {
  const std::string& method = request.method;
  // Only HTTP token characters pass, which keeps spaces and line breaks out of both the request
  // line and the canonical request.
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      }))
    co_return std::unexpected(plain_aws_error("invalid HTTP method"));

  // Signing has to come before the body is moved into http_request, since the signature contains
  // the body's hash.
  const AwsSignature signature = sigv4_sign(request);
  const std::string_view full_path = request.endpoint.path;
  const std::string path(full_path.substr(0, full_path.find('?')));
  core::HttpRequest http_request;
  http_request.method = method;
  // address_prefix changes only where the request is sent; the signed host is still the
  // endpoint's.
  http_request.url = request.address_prefix.value_or("https://") + request.endpoint.host + path;
  if (!request.query.empty()) http_request.url += "?" + request.query;
  for (const auto& pair : request.headers) http_request.headers.push_back(pair);
  for (const auto& pair : signature.added_headers) http_request.headers.push_back(pair);
  http_request.body = std::move(request.body);
  // The signature is bound to this host and path, so it wouldn't hold at a redirect's target. A
  // 3xx answer therefore ends up as an error.
  http_request.max_redirects = 0;
  http_request.total_limit = kSignedCallLimit;
  auto answer = co_await http.send(std::move(http_request));
  if (!answer)
    co_return std::unexpected(plain_aws_error("Couldn't reach AWS: " + answer.error().message));

  const auto status = static_cast<std::uint16_t>(answer->status);
  core::Json body = aws_answer_body(answer->body);
  // A success whose body can't be read still counts as success, with a null body.
  if (status >= 200 && status < 300) co_return AwsAnswer{status, std::move(body)};
  const auto error_type = visible_header(*answer, "x-amzn-errortype");
  AwsError error = aws_error_from_body(
      status, error_type ? std::optional<std::string_view>(*error_type) : std::nullopt, body);
  if (is_aws_throttling(error)) {
    // Gives every throttled answer the same status, so a 400 with a throttling code leaves here as
    // 429. aws_json_send doesn't do this; its callers need is_aws_throttling to tell.
    error.status = 429;
    if (auto hint = answer->header("retry-after"))
      if (auto seconds = whole_decimal(core::trim(*hint))) error.message += fmt::format(" (retry after {} s)", *seconds);
  }
  co_return std::unexpected(std::move(error));
}

// Sends a request as the caller built it, apart from the time limit and redirects. An unreadable
// body becomes null: returned as such on success, otherwise leaving the error to the header and
// status.
asio::awaitable<AwsResult<core::Json>> aws_json_send(core::HttpClient& http, core::HttpRequest request) {
  request.total_limit = kJsonCallLimit;
  request.max_redirects = 0;
  auto answer = co_await http.send(std::move(request));
  if (!answer)
    co_return std::unexpected(plain_aws_error("Couldn't reach AWS: " + answer.error().message));
  const auto status = static_cast<std::uint16_t>(answer->status);
  const auto error_type = visible_header(*answer, "x-amzn-errortype");
  auto json = core::parse_json(answer->body);
  core::Json body = json ? std::move(*json) : core::Json();
  if (status >= 200 && status < 300) co_return body;
  co_return std::unexpected(aws_error_from_body(
      status, error_type ? std::optional<std::string_view>(*error_type) : std::nullopt, body));
}

}  // namespace talvick::pipelines::auth
