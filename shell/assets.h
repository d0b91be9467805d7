// The built web UI inside the program: a read-only table of brotli-compressed files, made at build
// time (cmake/embed_assets.cmake) and sorted by path, so a lookup needs no start-up work. Pages are
// answered from it with the entry page as the fallback for any path that names no file.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvick::shell {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // decompressed
};

// The hash sources ("'sha256-…'") of one page's own inline scripts.
struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;            // sorted by path, byte order
  std::span<const std::string_view> script_hashes;  // of the scripts the shell puts in every page
  std::span<const PageScriptHashes> page_script_hashes;  // sorted by path
};

// The stored entry for exactly this path, or none.
[[nodiscard]] const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The decompressed bytes; fails only for a damaged table.
[[nodiscard]] core::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The decompressed bytes of the asset at `path`, or none.
[[nodiscard]] std::optional<std::string> lookup_asset(const AssetTable& table,
                                                      std::string_view path);

// "text/html" for ".html", "text/javascript" for ".js", "text/css" for ".css", and the usual
// types of the other files a web build holds.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

// The policy sent with the HTML page at `path`: `policy` with the shell's script hashes and then
// the page's own added to script-src.
[[nodiscard]] std::string page_policy(const AssetTable& table, std::string_view policy,
                                      std::string_view path);

struct AssetResponse {
  std::string path;  // of the asset that answers
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // for HTML pages
};

// Answers a request for `request_path` (query and fragment are ignored, %XX escapes decoded):
// the asset itself, else the path with ".html", else with "/index.html", else the entry page
// "/index.html". Fails with "asset not found: …" only when even the entry page is missing.
[[nodiscard]] core::Result<AssetResponse> serve_asset(const AssetTable& table,
                                                      std::string_view policy,
                                                      std::string_view request_path);

}  // namespace talvick::shell
