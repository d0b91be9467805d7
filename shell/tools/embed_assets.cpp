// Build-time tool: turns a built web UI folder into a C++ source holding the asset table (every
// file brotli-compressed, sorted by path) and the hash sources of each HTML page's inline scripts.
//
//   talvick_embed_assets --dist DIR --symbol talvick::shell::ui_assets --out FILE.cpp
//                        [--depfile FILE.d] [--script-hash "'sha256-…'"]…
#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/files.h"

namespace fs = std::filesystem;
using talvick::core::base64_encode;
using talvick::core::sha256;

namespace {

struct Entry {
  std::string path;  // "/assets/x.js"
  fs::path file;
  std::string bytes;
  std::string compressed;
  std::vector<std::string> hashes;  // HTML pages only
  bool html = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The texts of the page's inline script elements (those without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t after = pos + 7;
    if (after < low.size() && !(std::isspace(static_cast<unsigned char>(low[after])) ||
                                low[after] == '>' || low[after] == '/')) {
      pos = after;
      continue;
    }
    std::size_t close = low.find('>', after);
    if (close == std::string::npos) break;
    std::string attributes = low.substr(after, close - after);
    bool has_src = false;
    for (std::size_t a = attributes.find("src"); a != std::string::npos;
         a = attributes.find("src", a + 3)) {
      bool starts = a == 0 || std::isspace(static_cast<unsigned char>(attributes[a - 1]));
      std::size_t e = a + 3;
      while (e < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[e]))) ++e;
      if (starts && e < attributes.size() && attributes[e] == '=') has_src = true;
    }
    std::size_t end = low.find("</script", close + 1);
    if (end == std::string::npos) break;
    if (!has_src) out.push_back(html.substr(close + 1, end - close - 1));
    pos = end + 8;
  }
  return out;
}

std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      out += fmt::format("\\{:03o}", c);  // octal: never swallows a following digit
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

int fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out, depfile;
  std::string symbol;
  std::vector<std::string> script_hashes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--dist")
      dist = next();
    else if (a == "--out")
      out = next();
    else if (a == "--depfile")
      depfile = next();
    else if (a == "--symbol")
      symbol = next();
    else if (a == "--script-hash")
      script_hashes.push_back(next());
    else
      return fail("unknown argument " + a);
  }
  if (dist.empty() || out.empty() || symbol.empty()) {
    return fail("usage: --dist DIR --symbol NS::NAME --out FILE [--depfile FILE]");
  }
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    return fail(
        fmt::format("the web UI folder {} does not exist: build the UI first", dist.string()));
  }
  if (!fs::exists(dist / "index.html", ec)) {
    return fail(fmt::format("the web UI folder {} has no index.html", dist.string()));
  }

  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(dist, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    if (!it->is_regular_file()) continue;
    Entry e;
    e.file = it->path();
    e.path = "/" + fs::relative(it->path(), dist).generic_string();
    auto bytes = talvick::core::read_file(e.file);
    if (!bytes)
      return fail(fmt::format("can't read {}: {}", e.file.string(), bytes.error().message));
    e.bytes = std::move(*bytes);
    e.compressed = compress(e.bytes);
    if (e.compressed.empty() && !e.bytes.empty()) return fail("brotli failed for " + e.path);
    e.html = lower(e.file.extension().string()) == ".html";
    if (e.html) {
      for (const std::string& script : inline_scripts(e.bytes)) {
        e.hashes.push_back("'sha256-" + base64_encode(sha256(script)) + "'");
      }
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::size_t split = symbol.rfind("::");
  std::string ns = split == std::string::npos ? "" : symbol.substr(0, split);
  std::string name = split == std::string::npos ? symbol : symbol.substr(split + 2);

  std::ostringstream src;
  src << "// Generated by talvick_embed_assets from " << dist.generic_string()
      << "; do not edit.\n#include \"shell/assets.h\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    src << "// " << e.path << ": " << e.bytes.size() << " bytes, " << e.compressed.size()
        << " stored\nalignas(16) constexpr unsigned char kAsset" << i << "[] = {";
    for (std::size_t b = 0; b < e.compressed.size(); ++b) {
      if (b % 20 == 0) src << "\n   ";
      src << " " << unsigned(static_cast<unsigned char>(e.compressed[b])) << ",";
    }
    if (e.compressed.empty()) src << "0";
    src << "\n};\n";
  }
  src << "\nconstexpr ::talvick::shell::EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    src << "    {" << literal(e.path) << ", {kAsset" << i << ", " << e.compressed.size() << "}, "
        << e.bytes.size() << "},\n";
  }
  src << "};\n\n";
  std::size_t pages = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!e.html) continue;
    ++pages;
    if (e.hashes.empty()) continue;
    src << "constexpr std::string_view kPageHashes" << i << "[] = {";
    for (const std::string& h : e.hashes) src << literal(h) << ", ";
    src << "};\n";
  }
  if (pages) {
    src << "constexpr ::talvick::shell::PageScriptHashes kPages[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (!e.html) continue;
      src << "    {" << literal(e.path) << ", ";
      if (e.hashes.empty())
        src << "{}";
      else
        src << "kPageHashes" << i;
      src << "},\n";
    }
    src << "};\n";
  }
  if (!script_hashes.empty()) {
    src << "constexpr std::string_view kScriptHashes[] = {";
    for (const std::string& h : script_hashes) src << literal(h) << ", ";
    src << "};\n";
  }
  src << "\nconstexpr ::talvick::shell::AssetTable kTable{\n    "
      << (entries.empty() ? "{}" : "kAssets") << ",\n    "
      << (script_hashes.empty() ? "{}" : "kScriptHashes") << ",\n    " << (pages ? "kPages" : "{}")
      << ",\n};\n\n}  // namespace\n\n";
  if (!ns.empty()) src << "namespace " << ns << " {\n\n";
  src << "const ::talvick::shell::AssetTable& " << name << "() { return kTable; }\n";
  if (!ns.empty()) src << "\n}  // namespace " << ns << "\n";

  std::string text = src.str();
  auto old = talvick::core::read_file(out);
  if (!old || *old != text) {
    if (auto s =
            talvick::core::write_file_atomic(out, text,
                                             fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
        !s) {
      return fail(s.error().message);
    }
  }
  if (!depfile.empty()) {
    std::string deps = depfile_escape(out.string()) + ":";
    for (const Entry& e : entries)
      deps += " \\\n  " + depfile_escape(fs::absolute(e.file).string());
    deps += "\n";
    std::ofstream(depfile, std::ios::binary) << deps;
  }
  return 0;
}
