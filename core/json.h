// JSON for the whole system: nlohmann values under one strict reader and writer of ours, with the
// error texts of the readers our stored records were first defined with (serde_json's): syntax
// errors with their line and column, and the "invalid type: …, expected …" family for records.
//
//   Json          objects keep their members in ascending byte order of the names: the generic
//                 value ("config", descriptions, anything read without a record type).
//   OrderedJson   objects keep the order members were set in: typed records being written.
//
// Records are read with JsonIn, JsonRead<T> and read_record; a record read straight from a text
// (read_json_text) reports where it failed as well: "missing field `kind` at line 3 column 1".
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace talvick::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class J>
concept JsonValue = std::same_as<J, Json> || std::same_as<J, OrderedJson>;

// ---------------------------------------------------------------------------------------------
// Reading text

// What the reader does with a member name met twice in one object.
enum class DuplicateMembers {
  LastWins,  // the later value replaces the earlier one, in the earlier one's place
  Refused,   // "duplicate field `name` at line L column C"
};

struct JsonReadOptions {
  DuplicateMembers duplicates = DuplicateMembers::LastWins;
  // Arrays and objects nested this many levels deep are refused ("recursion limit exceeded at
  // …"); with the default, 127 levels read and 128 do not.
  std::size_t depth_limit = 128;
};

// Exactly one JSON value, with only space, tab, line feed and carriage return around it. Numbers
// keep their kind: a whole number that is not negative is unsigned, a negative one signed (when
// it fits in 64 bits), every other number (and -0) a double. Failures are InvalidInput with
// texts such as "expected value at line 1 column 5", "trailing characters at line 2 column 1" or
// "EOF while parsing an object at line 1 column 9"; lines and columns count from 1, columns in
// bytes, and at the end of the text the column is that of the last byte.
template <JsonValue J = Json>
[[nodiscard]] Result<J> parse_json(std::string_view text, const JsonReadOptions& options = {});

extern template Result<Json> parse_json<Json>(std::string_view, const JsonReadOptions&);
extern template Result<OrderedJson> parse_json<OrderedJson>(std::string_view,
                                                            const JsonReadOptions&);

// ---------------------------------------------------------------------------------------------
// Writing text

// Compact: no blank or line break between tokens.
// Appends `text` as a JSON string: quoted and escaped, ill-formed UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);
[[nodiscard]] std::string to_json_text(const Json& value);
[[nodiscard]] std::string to_json_text(const OrderedJson& value);

// Two blanks of indentation per level, one member or element per line, ": " after names, empty
// arrays and objects as [] and {}, no line break at the end.
[[nodiscard]] std::string to_pretty_json_text(const Json& value);
[[nodiscard]] std::string to_pretty_json_text(const OrderedJson& value);

// Both writers: texts escape only the quotation mark, the backslash and the characters below
// U+0020 (\b \t \n \f \r, the others as \u00xx); doubles take float_text, and a double that is
// not finite is written null. Bytes that are not UTF-8 are written as U+FFFD.

// A double in the shortest form that reads back as the same value, always with a fraction or an
// exponent: 120.0, 0.5, 1e16, 1.2345678901234568e20, 1e-7, -0.0 ("NaN", "inf", "-inf" when not
// finite).
[[nodiscard]] std::string float_text(double value);

// ---------------------------------------------------------------------------------------------
// Texts of values that do not fit

// The value met, as the mismatch texts name it: "null", "boolean `true`", "integer `5`",
// "integer `-3`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const Json& value);
[[nodiscard]] std::string describe_unexpected(const OrderedJson& value);

// A text in double quotes with Rust's debug escapes: \" \\ \n \r \t \0, and \u{…} for other
// control, format, separator and private-use characters and for combining marks.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(std::span<const std::string_view> names);

// Errors of kind InvalidInput with these texts:
[[nodiscard]] Error invalid_type(std::string_view met, std::string_view expected);
// "invalid type: {met}, expected {expected}"
[[nodiscard]] Error invalid_value(std::string_view met, std::string_view expected);
// "invalid value: {met}, expected {expected}"
[[nodiscard]] Error invalid_length(std::size_t length, std::string_view expected);
// "invalid length {length}, expected {expected}"
[[nodiscard]] Error missing_field(std::string_view name);    // "missing field `{name}`"
[[nodiscard]] Error duplicate_field(std::string_view name);  // "duplicate field `{name}`"
// "unknown variant `{text}`, expected {one_of}", or "…, there are no variants"
[[nodiscard]] Error unknown_variant(std::string_view text, std::span<const std::string_view> names);
[[nodiscard]] Error unknown_variant(std::string_view text,
                                    std::initializer_list<std::string_view> names);
// "unknown field `{text}`, expected {one_of}", or "…, there are no fields"
[[nodiscard]] Error unknown_field(std::string_view text, std::span<const std::string_view> names);
[[nodiscard]] Error unknown_field(std::string_view text,
                                  std::initializer_list<std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Reading typed values

namespace detail {
struct JsonSourceNode;
struct JsonSourceMember;
struct JsonSourceDoc;
}  // namespace detail

struct JsonMember;

// A JSON value being read into a typed value. A JsonIn made from a plain value gives errors
// without a place; one from a JsonDocument (a parsed text) gives the place in the text as
// serde_json's readers do: after the value for most failures, at the opening bracket when an
// array or object was met where it does not belong, after a member's name for a name given twice.
class JsonIn {
 public:
  explicit JsonIn(const Json& value) : value_(&value) {}

  [[nodiscard]] const Json& value() const { return *value_; }
  const Json* operator->() const { return value_; }
  const Json& operator*() const { return *value_; }
  [[nodiscard]] bool from_text() const { return doc_ != nullptr; }

  // Elements of an array (size() is 0 for anything else).
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] JsonIn element(std::size_t index) const;

  // Members of an object in the order a reader meets them: the value's own order (ascending
  // names), or, for a value from a text, the text's order, a name given twice coming twice.
  [[nodiscard]] std::vector<JsonMember> members() const;

  // Errors at this value. invalid_type and the one-argument invalid_value name the value met.
  [[nodiscard]] Error invalid_type(std::string_view expected) const;
  [[nodiscard]] Error invalid_value(std::string_view expected) const;
  [[nodiscard]] Error invalid_value(std::string_view met, std::string_view expected) const;
  // Any other text (missing field, invalid length, unknown variant), placed after the value.
  [[nodiscard]] Error error(Error plain) const;

 private:
  friend struct JsonMember;
  friend class JsonDocument;
  friend struct JsonInAccess;
  JsonIn(const Json* value, const detail::JsonSourceNode* source, const detail::JsonSourceDoc* doc)
      : value_(value), source_(source), doc_(doc) {}

  const Json* value_;
  const detail::JsonSourceNode* source_ = nullptr;
  const detail::JsonSourceDoc* doc_ = nullptr;
};

struct JsonMember {
  std::string_view name;
  JsonIn value;
  // An error about the member's name (duplicate or unknown field), placed after the name.
  [[nodiscard]] Error error(Error plain) const;

  const detail::JsonSourceMember* source = nullptr;
};

// A parsed text that remembers where each value stood, for readers that report places.
class JsonDocument {
 public:
  [[nodiscard]] const Json& value() const;
  [[nodiscard]] JsonIn root() const;

 private:
  friend Result<JsonDocument> parse_json_document(std::string_view, const JsonReadOptions&);
  std::shared_ptr<const detail::JsonSourceDoc> doc_;
};

[[nodiscard]] Result<JsonDocument> parse_json_document(std::string_view text,
                                                       const JsonReadOptions& options = {});

// How a type is read: JsonRead<T>::read(const JsonIn&) -> Result<T>. Given here for std::string
// ("a string"), bool ("a boolean"), the integer types ("u8" … "u64", "i8" … "i64": out of range
// is an invalid value, a fraction an invalid type), double ("f64") and float ("f32") which take
// whole numbers too, Json (any value), std::optional<T> (null is none), std::vector<T> ("a
// sequence") and std::map<std::string, T> ("a map"). Any other type is read by a function found
// by argument-dependent lookup beside the type:
//   Result<Position> read_json(const core::JsonIn& in, std::type_identity<Position>);
template <class T>
struct JsonRead {
  static Result<T> read(const JsonIn& in) requires requires {
    { read_json(in, std::type_identity<T>{}) } -> std::same_as<Result<T>>;
  }
  { return read_json(in, std::type_identity<T>{}); }
};

template <class T>
concept JsonReadable = requires(const JsonIn& in) {
  { JsonRead<T>::read(in) } -> std::same_as<Result<T>>;
};

namespace detail {
[[nodiscard]] Result<std::uint64_t> read_json_unsigned(const JsonIn& in, std::uint64_t max,
                                                       std::string_view name);
[[nodiscard]] Result<std::int64_t> read_json_signed(const JsonIn& in, std::int64_t min,
                                                    std::int64_t max, std::string_view name);
[[nodiscard]] Result<double> read_json_double(const JsonIn& in, std::string_view name);
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <>
struct JsonRead<std::string> {
  static Result<std::string> read(const JsonIn& in);
};
template <>
struct JsonRead<bool> {
  static Result<bool> read(const JsonIn& in);
};
template <>
struct JsonRead<Json> {
  static Result<Json> read(const JsonIn& in) { return in.value(); }
};
template <>
struct JsonRead<double> {
  static Result<double> read(const JsonIn& in) { return detail::read_json_double(in, "f64"); }
};
template <>
struct JsonRead<float> {
  static Result<float> read(const JsonIn& in) {
    return float(TRY(detail::read_json_double(in, "f32")));
  }
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) struct JsonRead<T> {
  static Result<T> read(const JsonIn& in) {
    if constexpr (std::is_signed_v<T>) {
      return T(
          TRY(detail::read_json_signed(in, std::numeric_limits<T>::min(),
                                       std::numeric_limits<T>::max(), detail::integer_name<T>())));
    } else {
      return T(TRY(detail::read_json_unsigned(in, std::numeric_limits<T>::max(),
                                              detail::integer_name<T>())));
    }
  }
};

template <class T>
struct JsonRead<std::optional<T>> {
  static Result<std::optional<T>> read(const JsonIn& in) {
    if (in->is_null()) return std::optional<T>();
    return std::optional<T>(TRY(JsonRead<T>::read(in)));
  }
};

template <class T>
struct JsonRead<std::vector<T>> {
  static Result<std::vector<T>> read(const JsonIn& in) {
    if (!in->is_array()) return std::unexpected(in.invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
      out.push_back(TRY(JsonRead<T>::read(in.element(i))));
    return out;
  }
};

template <class T>
struct JsonRead<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const JsonIn& in) {
    if (!in->is_object()) return std::unexpected(in.invalid_type("a map"));
    std::map<std::string, T> out;
    for (const JsonMember& m : in.members())
      out.insert_or_assign(std::string(m.name), TRY(JsonRead<T>::read(m.value)));
    return out;
  }
};

// A unit-only enumeration, read as serde reads one: its name as a string, or an object whose only
// member has the name and the value null. The answer is the index of the name in `names`.
[[nodiscard]] Result<std::size_t> read_variant(const JsonIn& in,
                                               std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Records

// What an absent member does.
enum class Absent {
  Fails,         // "missing field `name`" (a std::optional target becomes none instead)
  KeepsDefault,  // the target keeps the value it had
};
enum class ArrayForm { Accepted, Refused };
enum class UnknownMembers { Skipped, Refused };

// One member of a record: its name and where its value goes. Made with field().
struct JsonField {
  enum class WhenAbsent { Fails, Empties, Keeps };
  std::string_view name;
  std::string_view alias;  // a second name read as the same member
  WhenAbsent absent = WhenAbsent::Fails;
  std::function<Status(const JsonIn&)> read;
  std::function<void()> empty;  // for WhenAbsent::Empties

  // Also read the member under an older name; both names at once is "duplicate field `name`".
  JsonField&& also(std::string_view old_name) && {
    alias = old_name;
    return std::move(*this);
  }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A member read with `reader` (callable with const JsonIn&, answering Result<U> for a U that can
// be assigned to the target). For a std::optional target, a reader of the inner type is given
// null as none.
template <class T, class R>
requires std::invocable<const R&, const JsonIn&>
[[nodiscard]] JsonField field(std::string_view name, T& target, R reader,
                              Absent absent = Absent::Fails) {
  JsonField f;
  f.name = name;
  if constexpr (detail::IsOptional<T>::value) {
    f.absent =
        absent == Absent::Fails ? JsonField::WhenAbsent::Empties : JsonField::WhenAbsent::Keeps;
    f.empty = [&target] { target.reset(); };
    using Answer = std::invoke_result_t<const R&, const JsonIn&>;
    if constexpr (std::same_as<Answer, Result<T>>) {
      f.read = [&target, reader = std::move(reader)](const JsonIn& in) -> Status {
        target = TRY(reader(in));
        return {};
      };
    } else {
      f.read = [&target, reader = std::move(reader)](const JsonIn& in) -> Status {
        if (in->is_null()) {
          target.reset();
        } else {
          target = TRY(reader(in));
        }
        return {};
      };
    }
  } else {
    f.absent =
        absent == Absent::Fails ? JsonField::WhenAbsent::Fails : JsonField::WhenAbsent::Keeps;
    f.read = [&target, reader = std::move(reader)](const JsonIn& in) -> Status {
      target = TRY(reader(in));
      return {};
    };
  }
  return f;
}

// A member read by JsonRead<T>.
template <JsonReadable T>
[[nodiscard]] JsonField field(std::string_view name, T& target, Absent absent = Absent::Fails) {
  return field(
      name, target, [](const JsonIn& in) { return JsonRead<T>::read(in); }, absent);
}

struct RecordOptions {
  // Whether the record may also come as an array of its members' values in declared order.
  ArrayForm array_form = ArrayForm::Accepted;
  UnknownMembers unknown = UnknownMembers::Skipped;
  // Given each member that no field names (instead of skipping it), in reading order.
  std::function<Status(const JsonMember&)> other;
};

// Reads the record `name` ("struct {name}" in texts) as serde reads a struct. From an object:
// the members in reading order, each named one read into its field, the first failure ending the
// read; then the first absent required field, in declared order, is "missing field `…`". From an
// array: the fields in declared order; too few elements is "invalid length N, expected struct
// Name with M elements" (unless the rest keep defaults), too many is "invalid length N, expected
// fewer elements in array" (from a text: "trailing characters at …"). Any other value is an
// invalid type.
[[nodiscard]] Status read_record(const JsonIn& in, std::string_view name,
                                 std::span<const JsonField> fields,
                                 const RecordOptions& options = {});
[[nodiscard]] inline Status read_record(const JsonIn& in, std::string_view name,
                                        std::initializer_list<JsonField> fields,
                                        const RecordOptions& options = {}) {
  return read_record(in, name, std::span<const JsonField>(fields.begin(), fields.size()), options);
}

// A value of type T read from a plain value, or from a text (parse errors first, then the
// reader's, with their places).
template <JsonReadable T>
[[nodiscard]] Result<T> read_json_value(const Json& value) {
  return JsonRead<T>::read(JsonIn(value));
}
template <JsonReadable T>
[[nodiscard]] Result<T> read_json_text(std::string_view text, const JsonReadOptions& options = {}) {
  JsonDocument doc = TRY(parse_json_document(text, options));
  return JsonRead<T>::read(doc.root());
}
// The same with an explicit reader: callable with const JsonIn&, answering a Result.
template <class R>
requires std::invocable<R&, const JsonIn&>
[[nodiscard]] auto read_json_text_with(std::string_view text, R&& reader,
                                       const JsonReadOptions& options = {})
    -> std::invoke_result_t<R&, const JsonIn&> {
  auto doc = parse_json_document(text, options);
  if (!doc) return std::unexpected(std::move(doc).error());
  return reader(doc->root());
}

}  // namespace talvick::core
