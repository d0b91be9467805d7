#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace talvick::core {

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  auto s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string case_fold(std::string_view text) {
  auto s = from_utf8(text);
  s.foldCase();
  return to_utf8(s);
}

}  // namespace talvick::core
