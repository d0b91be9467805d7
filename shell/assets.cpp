/*
 * Answers page requests from the compressed table. serve_asset cuts and decodes the request path,
 * tries a fixed list of names with find_asset, and decompresses the first hit; content_type_for
 * then types it by extension, and page_policy adds script hashes when it is HTML. Lookups are
 * binary searches, so both tables must already be sorted in byte order. Nothing is cached: each
 * request decompresses its asset again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace talvick::shell {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first entry not less than the path, which may be a different one, so
  // equality is checked before it counts as found.
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

core::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t decoded = out.size();
  // The size is stored beside the stream, so one call with one buffer decodes it all.
  BrotliDecoderResult r =
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that decodes cleanly to fewer bytes than recorded also counts as damaged; without the
  // count check the text would end in zero bytes.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return core::fail(core::ErrorKind::Other,
                      fmt::format("the embedded asset {} is damaged", asset.path));
  }
  return out;
}

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* asset = find_asset(table, path);
  if (!asset) return std::nullopt;
  auto bytes = decompress_asset(*asset);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string_view content_type_for(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/dir.v1/file" the dot is at 4 and the
  // slash at 7, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html"},        {"htm", "text/html"},     {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},      {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},  {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},      {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},    {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},
  };
  for (const Kind& k : kinds) {
    if (k.ext == ext) return k.type;
  }
  return "application/octet-stream";
}

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". An incomplete or non-hex escape, such
// as "%2" at the end or "%zz", stays as written, and "+" is not turned into a blank.
std::string percent_decoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string page_policy(const AssetTable& table, std::string_view policy, std::string_view path) {
  std::vector<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
  auto page =
      std::lower_bound(table.page_script_hashes.begin(), table.page_script_hashes.end(), path,
                       [](const PageScriptHashes& h, std::string_view p) { return h.path < p; });
  if (page != table.page_script_hashes.end() && page->path == path) {
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  }
  // With nothing to add, the policy goes out byte for byte; otherwise it is rebuilt below with ";
  // " between directives and empty ones dropped.
  if (hashes.empty()) return std::string(policy);

  std::vector<std::string> directives;
  bool found = false;
  std::string default_sources;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = trim_blanks(policy.substr(start, end - start));
    if (!d.empty()) {
      std::string text(d);
      // The blank after the name keeps longer names such as "script-src-elem" from matching.
      if (d == "script-src" || d.starts_with("script-src ")) {
        for (std::string_view h : hashes) text += fmt::format(" {}", h);
        found = true;
      } else if (d.starts_with("default-src ")) {
        // 11 is the length of "default-src"; the blank after it is trimmed away.
        default_sources = std::string(trim_blanks(d.substr(11)));
      }
      directives.push_back(std::move(text));
    }
    start = end + 1;
  }
  if (!found) {
    // Scripts fell back to default-src: they keep its sources and gain the hashes.
    std::string text = "script-src";
    if (!default_sources.empty()) text += " " + default_sources;
    for (std::string_view h : hashes) text += fmt::format(" {}", h);
    directives.push_back(std::move(text));
  }
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

core::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view policy,
                                        std::string_view request_path) {
  std::string_view raw = request_path;
  // The cut comes before decoding, so an escaped "%3F" stays part of the name instead of starting
  // a query.
  if (std::size_t cut = raw.find_first_of("?#"); cut != std::string_view::npos) {
    raw = raw.substr(0, cut);
  }
  std::string path = percent_decoded(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // These are only compared with the table's keys, so ".." has no special meaning here. The order
  // matters: an exact name wins over the guesses, and the entry page must stay last or it would
  // hide them.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const std::string& candidate : candidates) {
    const EmbeddedAsset* asset = find_asset(table, candidate);
    if (!asset) continue;
    AssetResponse response;
    response.path = candidate;
    // A damaged asset ends the request with its error; the later candidates are not tried.
    response.body = TRY(decompress_asset(*asset));
    response.content_type = std::string(content_type_for(candidate));
    if (response.content_type == "text/html") {
      // Uses the name that answered, not the one requested, so "/inline" gets the hashes stored
      // for "/inline.html".
      response.policy = page_policy(table, policy, candidate);
    }
    return response;
  }
  return core::fail(core::ErrorKind::NotFound, fmt::format("asset not found: {}", path));
}

}  // namespace talvick::shell
