#include "pipelines/auth/shell_quote.h"

#include <algorithm>

namespace talvick::pipelines::auth {

namespace {

bool is_safe(char c) {
  // Bytes of characters outside ASCII are never letters here: they are all 0x80 or above.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_safe)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace talvick::pipelines::auth
