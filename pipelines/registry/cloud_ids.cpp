/*
 * Checks cloud resource names and turns them into pieces of addresses. parse_acr_resource_id runs
 * the Azure id check first and then makes a login host from the last piece of the id; the other
 * checks stand alone and share no state. Bad input gives false or an empty optional, while
 * encode_path_segments refuses nothing itself.
 */
#include "pipelines/registry/cloud_ids.h"

#include <algorithm>

#include "core/endpoints.h"
#include "core/shared_text.h"
#include "core/text.h"

namespace talvick::pipelines::registry {

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_azure_resource_id(std::string_view text) {
  if (text.size() < 15 || text.size() > 1000 || !text.starts_with("/subscriptions/")) return false;
  if (text.find("..") != std::string_view::npos || text.find("//") != std::string_view::npos) return false;
  // Steps by decoded character, not by byte: "À" is the bytes C3 80, and the 80 taken alone would
  // look like a control character (127 to 159).
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = core::decode_utf8(text, i);
    if (c <= 31 || (c >= 127 && c <= 159)) return false;
    if (c == ' ' || c == '#' || c == '%' || c == '?' || c == '\\') return false;
    i += n;
  }
  return true;
}

std::vector<std::string> encode_path_segments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A piece is pushed before the end is tested, so "a//b" gives "a", "", "b" and empty text gives
  // one empty piece.
  while (true) {
    const auto end = text.find('/', start);
    out.push_back(core::encode_path_segment(text.substr(start, end == std::string_view::npos ? text.npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::string> parse_acr_resource_id(std::string_view text) {
  if (!is_azure_resource_id(text)) return std::nullopt;
  if (ascii_lower(text).find("/providers/microsoft.containerregistry/registries/") == std::string::npos)
    return std::nullopt;
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Lower-cased before the test below, which knows only a-z and digits: a last piece "MyReg01"
  // passes as "myreg01".
  const std::string name = ascii_lower(trimmed.substr(trimmed.rfind('/') + 1));
  if (name.size() < 5 || name.size() > 50 || !std::all_of(name.begin(), name.end(), is_lower_or_digit))
    return std::nullopt;
  return name + core::endpoints()->azure_container_registry_suffix;
}

bool is_repository_name(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  std::size_t start = 0;
  // After a trailing "/" start equals the text's size, where substr gives an empty part, so
  // "team/" is refused.
  for (;;) {
    const auto slash = text.find('/', start);
    const auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || !is_lower_or_digit(part.front())) return false;
    if (!std::all_of(part.begin(), part.end(),
                     [](char c) { return is_lower_or_digit(c) || c == '-' || c == '.' || c == '_'; }))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_artifact_registry_id(std::string_view text) {
  // all_of is true of an empty range, so empty text needs its own test.
  return !text.empty() && text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
    return is_lower_or_digit(c) || c == '-' || c == '_' || c == '.' || c == ':';
  });
}

}  // namespace talvick::pipelines::registry
