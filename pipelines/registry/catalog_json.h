// The catalog as the user interface reads it: one compact JSON object {"categories": […],
// "types": […]} written straight from the registry as text, in one pass, members in their fixed
// order; and the member writers of ports and output fields that other writers (the fields-in
// answer) share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "pipelines/registry/catalog.h"

namespace talvick::pipelines::registry {

// A compact JSON writer into a growing text: commas between members and elements come by
// themselves. Texts are escaped as the rest of the program writes them (quotation mark, backslash
// and control characters; bytes that are not UTF-8 become U+FFFD); values are written by
// core::to_json_text. Writing into memory cannot fail.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The member's name; its value follows.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void number(std::uint64_t value);
  // Any JSON value, objects with their members in key order.
  void value(const core::Json& value);

  // Shorthands for one member.
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, const char* text) { member(name, std::string_view(text)); }
  void member(std::string_view name, bool value) {
    key(name);
    boolean(value);
  }

 private:
  void before_value();
  std::string& out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// The member `key` as an array of {"id", "label", "dataType"}.
void port_json(JsonTextWriter& writer, std::string_view key, std::span<const Port> ports);

// The member `key` as an array of {"name", "about", "example", "kind", "mayBeEmpty"} and "mark"
// only for a field that has one.
void output_field_json(JsonTextWriter& writer, std::string_view key,
                       std::span<const OutputField> fields);

// The whole catalog: "categories" (each {"id", "label", "coming", "note"}) and "types" (each type's
// 34 members in the order of `NodeType`), compact. The same registry always gives the same bytes.
[[nodiscard]] std::string registry_json_text(const Registry& registry);

}  // namespace talvick::pipelines::registry
