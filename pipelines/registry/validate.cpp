/*
 * Compares settings with a schema in two passes that add to one list of problem texts. The first
 * walks "required" and reports settings that are absent, null or blank; the second walks
 * "properties" and hands the values that are present to check_typed, which tests them by the
 * declared type. Both name a setting through setting_label, which falls back to the key. Schema
 * parts of an unexpected shape are skipped, and nothing passed in is changed.
 */
#include "pipelines/registry/validate.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "pipelines/store/template.h"

namespace talvick::pipelines::registry {

using core::Json;

namespace {

// A limit that counts only when stored as a whole number that is not negative.
std::optional<std::uint64_t> count_limit(const Json& property, const char* key) {
  auto it = property.find(key);
  if (it == property.end()) return std::nullopt;
  // Whole numbers from parsed text are unsigned when not negative, while ones built in C++ from an
  // int are signed; both forms have to count as limits.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    // Tested before the cast, which would turn -1 into 18446744073709551615.
    if (v >= 0) return std::uint64_t(v);
  }
  return std::nullopt;
}

std::optional<double> number_bound(const Json& property, const char* key) {
  auto it = property.find(key);
  if (it == property.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Unicode scalar values of a text the JSON reader accepted (always UTF-8): every byte that does
// not continue a sequence starts a character.
std::size_t char_count(std::string_view text) {
  // For "é", stored as the bytes C3 A9, the first byte is counted and the second, whose top bits
  // are 10, is not: one character.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The comparison is exact, and an empty list of choices refuses every text.
bool enum_has(const Json& choices, const std::string& value) {
  for (const Json& c : choices)
    if (c.is_string() && c.get_ref<const std::string&>() == value) return true;
  return false;
}

// The label is made only when a problem needs it: most settings pass.
void check_typed(const Json& property, const std::string& type, const Json* properties,
                 const std::string& key, const Json& value, std::vector<std::string>& problems) {
  auto label = [&] { return setting_label(properties, key); };
  if (type == "boolean") {
    if (!value.is_boolean()) problems.push_back(label() + " must be on or off");
  } else if (type == "string") {
    if (!value.is_string()) {
      problems.push_back(label() + " must be text");
      return;
    }
    const auto& text = value.get_ref<const std::string&>();
    // No return follows this problem: a text that is too long can also be reported as not among
    // the choices.
    if (auto max = count_limit(property, "maxLength"); max && char_count(text) > *max)
      problems.push_back(label() + " is longer than " + std::to_string(*max) + " characters");
    auto choices = property.find("enum");
    if (choices != property.end() && choices->is_array() && !enum_has(*choices, text))
      problems.push_back(label() + " isn't one of the choices");
  } else if (type == "array") {
    if (!value.is_array()) {
      problems.push_back(label() + " must be a list");
      return;
    }
    if (auto max = count_limit(property, "maxItems"); max && value.size() > *max)
      problems.push_back(label() + " can have at most " + std::to_string(*max));
  } else if (type == "number" || type == "integer") {
    const char* what = type == "number" ? "a number" : "a whole number";
    if (!value.is_number()) {
      problems.push_back(label() + " must be " + what);
      return;
    }
    double v = value.get<double>();
    // 3.0 passes as a whole number even when stored as a double; 3.5 is reported here and its
    // bounds are not looked at.
    if (type == "integer" && v - std::trunc(v) != 0) {
      problems.push_back(label() + " must be " + what);
      return;
    }
    if (auto min = number_bound(property, "minimum"); min && v < *min)
      problems.push_back(label() + " must be at least " + bound_text(*min));
    if (auto max = number_bound(property, "maximum"); max && v > *max)
      problems.push_back(label() + " must be at most " + bound_text(*max));
  }
  // Any other type ("object" and the rest) has no check.
}

}  // namespace

std::string bound_text(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point, the smallest
  // 324 after it.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  // to_chars writes no closing zero, so the length comes from its end pointer.
  return std::string(buf, end);
}

std::string setting_label(const Json* properties, std::string_view key) {
  if (properties != nullptr && properties->is_object()) {
    auto it = properties->find(key);
    if (it != properties->end() && it->is_object()) {
      auto title = it->find("title");
      if (title != it->end() && title->is_string()) return title->get<std::string>();
    }
  }
  return std::string(key);
}

std::vector<std::string> validate_settings(const Json& schema, const Json& settings) {
  std::vector<std::string> problems;
  if (!settings.is_object()) {
    problems.emplace_back("settings are missing");
    return problems;
  }
  if (!schema.is_object()) return problems;

  const Json* properties = nullptr;
  // Points into the schema instead of copying; it stays null when there is nothing usable, and
  // labels are then the bare keys.
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) properties = &*it;

  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const Json& key : *required) {
      if (!key.is_string()) continue;
      const auto& k = key.get_ref<const std::string&>();
      auto value = settings.find(k);
      // A text of nothing but spaces counts as missing, while false, 0 and an empty list count as
      // given.
      bool missing = value == settings.end() || value->is_null() ||
                     (value->is_string() &&
                      store::trim_unicode_space(value->get_ref<const std::string&>()).empty());
      if (missing) problems.push_back(setting_label(properties, k) + " is required");
    }
  }

  if (properties == nullptr) return problems;
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    auto value = settings.find(it.key());
    // A required null has been reported above, so skipping it here avoids a second problem such as
    // "must be text".
    if (value == settings.end() || value->is_null()) continue;
    const Json& property = it.value();
    if (!property.is_object()) continue;
    auto type = property.find("type");
    if (type == property.end() || !type->is_string()) continue;
    check_typed(property, type->get_ref<const std::string&>(), properties, it.key(), *value,
                problems);
  }
  return problems;
}

}  // namespace talvick::pipelines::registry
