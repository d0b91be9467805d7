/*
 * Writes the finished catalog as one JSON text in a single forward pass, without building a tree
 * for it first. The writer appends to the caller's string and places commas from two pieces of
 * state: a stack with one flag per open container, and a flag that a key was just written. The
 * helpers write a whole member, key first, so they must be called inside an open object, and begin
 * and end calls must pair up.
 */
#include "pipelines/registry/catalog_json.h"

#include "pipelines/store/records.h"

namespace talvick::pipelines::registry {

using core::Json;

// ---------------------------------------------------------------------------------------------
// Writer

void JsonTextWriter::before_value() {
  // The comma before a member is placed when its key is written, so the value after the key needs
  // none. Without this early return, {"a":1} would come out as {"a":,1}.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // An empty stack means the outermost value, which has no siblings. In [1,2] the first item finds
  // the flag false and sets it; the second finds it true and writes the comma.
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void JsonTextWriter::begin_object() {
  // This must come before the push, because the comma belongs to the enclosing container, not to
  // the one being opened.
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}
void JsonTextWriter::end_object() {
  // Removing the flag brings back the parent's, which was set when this container began, so the
  // next sibling gets its comma. The stack must not be empty here.
  has_items_.pop_back();
  out_ += '}';
}
void JsonTextWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}
void JsonTextWriter::end_array() {
  has_items_.pop_back();
  out_ += ']';
}

// A key takes the comma for its whole member and must be followed by exactly one value, which
// clears after_key_.
void JsonTextWriter::key(std::string_view name) {
  before_value();
  core::append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonTextWriter::string(std::string_view text) {
  before_value();
  core::append_json_string(out_, text);
}
void JsonTextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}
void JsonTextWriter::null() {
  before_value();
  out_ += "null";
}
void JsonTextWriter::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}
// The ready value is spliced in as one item; its inner commas come from its own serialization, and
// the stack stays as it was.
void JsonTextWriter::value(const Json& value) {
  before_value();
  out_ += core::to_json_text(value);
}

// ---------------------------------------------------------------------------------------------
// Members

void port_json(JsonTextWriter& w, std::string_view key, std::span<const Port> ports) {
  // The key is written even for an empty list, which gives [] and not a missing member.
  w.key(key);
  w.begin_array();
  for (const Port& p : ports) {
    w.begin_object();
    w.member("id", p.id);
    w.member("label", p.label);
    w.member("dataType", data_kind_name(p.data_type));
    w.end_object();
  }
  w.end_array();
}

void output_field_json(JsonTextWriter& w, std::string_view key,
                       std::span<const OutputField> fields) {
  w.key(key);
  w.begin_array();
  for (const OutputField& f : fields) {
    w.begin_object();
    w.member("name", f.name);
    w.member("about", f.about);
    w.member("example", f.example);
    w.member("kind", field_kind_name(f.kind));
    w.member("mayBeEmpty", f.may_be_empty);
    // An unmarked field has no "mark" member at all, unlike the optional texts of a type, which
    // become null.
    if (f.mark) w.member("mark", restricted_mark_name(*f.mark));
    w.end_object();
  }
  w.end_array();
}

namespace {

// Keeps absent and empty apart: no text gives null, while a present but empty text gives "".
void text_or_null(JsonTextWriter& w, std::string_view name,
                  const std::optional<std::string_view>& text) {
  w.key(name);
  if (text)
    w.string(*text);
  else
    w.null();
}

void text_array(JsonTextWriter& w, std::string_view name,
                const std::vector<std::string_view>& texts) {
  w.key(name);
  w.begin_array();
  for (std::string_view t : texts) w.string(t);
  w.end_array();
}

// Each pair becomes a two-element array, as in [["a","b"],["a","c"]], which keeps the order and
// allows a repeated first part, as an object's keys would not.
void text_pairs(JsonTextWriter& w, std::string_view name,
                const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  w.key(name);
  w.begin_array();
  for (const auto& [a, b] : pairs) {
    w.begin_array();
    w.string(a);
    w.string(b);
    w.end_array();
  }
  w.end_array();
}

void poll_cost_json(JsonTextWriter& w, const std::optional<PollCost>& cost) {
  w.key("pollCost");
  // The key is already out, so a value has to follow even when there is no cost; returning here
  // also keeps the empty optional from being read below.
  if (!cost) {
    w.null();
    return;
  }
  w.begin_object();
  w.member("service", cost->service);
  w.member("unit", cost->unit);
  w.key("perCheck");
  w.number(cost->per_check);
  w.key("perItem");
  w.number(cost->per_item);
  w.member("item", cost->item);
  w.member("perFile", cost->per_file);
  w.key("freePerDay");
  w.number(cost->free_per_day);
  w.member("estimate", cost->estimate);
  w.member("perMinute", cost->per_minute);
  w.end_object();
}

void restrictions_json(JsonTextWriter& w, const std::vector<Restriction>& restricted) {
  w.key("restricted");
  w.begin_array();
  for (const Restriction& r : restricted) {
    w.begin_object();
    w.member("mark", restricted_mark_name(r.mark));
    // The setting and its value go out as a two-element array. Both "unless" members are left out
    // when absent, so a restriction without conditions carries only its mark.
    if (r.unless_setting) {
      w.key("unlessSetting");
      w.begin_array();
      w.string(r.unless_setting->first);
      w.string(r.unless_setting->second);
      w.end_array();
    }
    if (r.unless_output) w.member("unlessOutput", *r.unless_output);
    w.end_object();
  }
  w.end_array();
}

void cost_json(JsonTextWriter& w, const std::optional<Cost>& cost) {
  w.key("cost");
  if (!cost) {
    w.null();
    return;
  }
  w.begin_object();
  w.member("billedBy", cost->billed_by);
  text_pairs(w, "prices", cost->prices);
  w.member("note", cost->note);
  w.end_object();
}

void testable_json(JsonTextWriter& w, const Testable& testable) {
  w.key("testable");
  // Three kinds are plain strings and No is an object holding the reason, so a reader has to tell
  // them apart by JSON type. Each case must write a value, since the key is already written; a new
  // kind needs its own case.
  switch (testable.kind) {
    case Testable::Kind::Live:
      w.string("live");
      return;
    case Testable::Kind::Describes:
      w.string("describes");
      return;
    case Testable::Kind::Example:
      w.string("example");
      return;
    case Testable::Kind::No:
      w.begin_object();
      w.member("no", testable.reason);
      w.end_object();
      return;
  }
}

// The order of these calls is the member order in the text. The functions, check_schedule and
// link_field are not written.
void type_json(JsonTextWriter& w, const NodeType& t) {
  w.begin_object();
  w.member("typeId", t.type_id);
  w.member("name", t.name);
  w.member("description", t.description);
  w.member("kind", store::node_kind_name(t.kind));
  w.member("category", t.category);
  w.member("icon", t.icon);
  port_json(w, "inputs", t.inputs);
  port_json(w, "outputs", t.outputs);
  w.key("configSchema");
  w.value(t.config_schema);
  w.key("defaultConfig");
  w.value(t.default_config);
  text_array(w, "suggestNext", t.suggest_next);
  w.member("summary", t.summary);
  text_array(w, "keywords", t.keywords);
  text_or_null(w, "provider", t.provider);
  w.member("hidden", t.hidden);
  w.member("mergesInputs", t.merges_inputs);
  text_array(w, "scopes", t.scopes);
  text_array(w, "maybeScopes", t.maybe_scopes);
  text_pairs(w, "portLabelKeys", t.port_label_keys);
  poll_cost_json(w, t.poll_cost);
  restrictions_json(w, t.restricted);
  w.member("sendsOut", t.sends_out);
  text_or_null(w, "linksFrom", t.links_from);
  cost_json(w, t.cost);
  testable_json(w, t.testable);
  w.member("privateByDefault", t.private_by_default);
  w.member("runsAgain", t.runs_again);
  w.member("standsAlone", t.stands_alone);
  output_field_json(w, "outputFields", t.output_fields);
  output_field_json(w, "ownFields", t.own_fields);
  w.member("passesOn", t.passes_on);
  w.member("needsOwnClient", t.needs_own_client);
  text_or_null(w, "emailVersion", t.email_version);
  text_or_null(w, "moreFields", t.more_fields);
  w.end_object();
}

}  // namespace

std::string registry_json_text(const Registry& registry) {
  std::string out;
  // Only an estimate to spare regrowth: 100 types reserve 4096 + 204800 = 208896 bytes, and a
  // longer text still grows as needed.
  out.reserve(4096 + registry.types.size() * 2048);
  // The writer appends straight to out, so the text is complete only after the last end_object.
  JsonTextWriter w(out);
  w.begin_object();
  w.key("categories");
  w.begin_array();
  for (const NodeCategory& c : registry.categories) {
    w.begin_object();
    w.member("id", c.id);
    w.member("label", c.label);
    text_or_null(w, "coming", c.coming);
    text_or_null(w, "note", c.note);
    w.end_object();
  }
  w.end_array();
  w.key("types");
  w.begin_array();
  for (const NodeType& t : registry.types) type_json(w, t);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace talvick::pipelines::registry
