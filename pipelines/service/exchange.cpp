/*
 * Turns a stored pipeline into a JSON document that can be shared, and such a document back into a
 * draft. Export copies the workflow, swaps account references and personal settings for slots,
 * labels or defaults, and fails on text that looks like a secret. Import checks the text, gives
 * the nodes new ids, keeps the settings the registry's step types accept and carries slots and
 * labels over to the new ids. Both end in collect_draft_needs, which adds slots for boxes that
 * have none and counts steps, so the nodes must be final by then.
 */
#include "pipelines/service/exchange.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/diag.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unicode.h"
#include "pipelines/engine/links.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/engine/sounds.h"
#include "pipelines/registry/validate.h"
#include "pipelines/store/document.h"

namespace talvick::pipelines::service {

using core::Json;
using core::JsonIn;
using core::JsonMember;
using core::OrderedJson;
using registry::NodeType;
using store::Node;
using store::NodeKind;
using store::Workflow;

namespace {

// need_kind_word indexes this list by NeedKind and read_need_members casts a found position back,
// so the order must match the enum: "mcpServer" at index 2 has to be NeedKind::McpServer. Changing
// a word changes which files can be read.
constexpr std::array<std::string_view, 5> kNeedKindWords = {"account", "webCredential", "mcpServer",
                                                            "emailList", "setting"};

// Null both for a value that isn't an object and for a missing key, so callers have one case to
// check. The pointer goes into the object and is good only as long as that member stays.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// get_ptr gives null for another type, so a number under the key counts the same as no member.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? v->get_ptr<const std::string*>() : nullptr;
}

// White space in Unicode's sense, cut at both ends.
std::string_view trim_white(std::string_view text) {
  // Walks whole code points inward from each end. An ill-formed sequence gives a negative c and
  // stops the walk, so broken text is kept. " Daily  " has 8 bytes; begin stops at 1 and end at 6,
  // leaving "Daily". The result is a view into text and must not outlive it.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // With begin as its lower bound, U8_PREV can't step back into the part already cut. Text that
    // is all white space doesn't get here, since begin has reached n.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string first_chars(std::string_view text, std::size_t count) {
  return core::truncate_chars(text, count);
}

const NodeType* type_of(const registry::Registry& registry, std::string_view type_id) {
  return registry::find_type(registry, type_id);
}

const Json* schema_properties(const NodeType& type) {
  const Json* p = member(type.config_schema, "properties");
  return p && p->is_object() ? p : nullptr;
}

const Json* property_of(const NodeType& type, std::string_view key) {
  const Json* props = schema_properties(type);
  if (!props) return nullptr;
  const Json* p = member(*props, key);
  return p && p->is_object() ? p : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Needs

std::string_view need_kind_word(NeedKind kind) {
  return kNeedKindWords[static_cast<std::size_t>(kind)];
}

// Sets only the fields of its kind, as the makers below do, and leaves the others at Need's
// defaults. add_new_account_slots compares whole needs with ==, so a stray value in an unused
// field would keep equal needs apart.
Need account_need(std::string provider) {
  Need n;
  n.kind = NeedKind::Account;
  n.provider = std::move(provider);
  return n;
}

Need web_credential_need(std::string origin) {
  Need n;
  n.kind = NeedKind::WebCredential;
  n.origin = std::move(origin);
  return n;
}

Need mcp_server_need(std::string server_name, std::vector<std::string> tools) {
  Need n;
  n.kind = NeedKind::McpServer;
  n.server_name = std::move(server_name);
  n.tools = std::move(tools);
  return n;
}

Need email_list_need(std::string list_name) {
  Need n;
  n.kind = NeedKind::EmailList;
  n.list_name = std::move(list_name);
  return n;
}

Need setting_need(std::string key, std::string title, std::string hint, std::string placeholder,
                  bool optional) {
  Need n;
  n.kind = NeedKind::Setting;
  n.key = std::move(key);
  n.title = std::move(title);
  n.hint = std::move(hint);
  n.placeholder = std::move(placeholder);
  n.optional = optional;
  return n;
}

// Writes into the caller's object, not a nested one, so slot_json can put the need's members among
// the slot's own. read_need_members requires these same members for each kind: a field added here
// must be added there too.
void write_need_members(OrderedJson& object, const Need& need) {
  object["kind"] = need_kind_word(need.kind);
  switch (need.kind) {
    case NeedKind::Account:
      object["provider"] = need.provider;
      break;
    case NeedKind::WebCredential:
      object["origin"] = need.origin;
      break;
    case NeedKind::McpServer:
      object["serverName"] = need.server_name;
      object["tools"] = need.tools;
      break;
    case NeedKind::EmailList:
      object["listName"] = need.list_name;
      break;
    case NeedKind::Setting:
      object["key"] = need.key;
      object["title"] = need.title;
      object["hint"] = need.hint;
      object["placeholder"] = need.placeholder;
      object["optional"] = need.optional;
      break;
  }
}

// The "kind" word decides which other members must be present. It takes a list of members and not
// an object, so that read_file_slot can pass on what is left of a slot after its own fields.
// Members the kind doesn't use are ignored.
core::Result<Need> read_need_members(const std::vector<JsonMember>& members) {
  const JsonMember* kind = nullptr;
  for (const JsonMember& m : members) {
    if (m.name != "kind") continue;
    if (kind) return std::unexpected(m.error(core::duplicate_field("kind")));
    kind = &m;
  }
  if (!kind) return core::fail(core::missing_field("kind"));
  const auto* word = kind->value->get_ptr<const std::string*>();
  if (!word) return std::unexpected(kind->value.invalid_type("variant identifier"));
  auto found = std::find(kNeedKindWords.begin(), kNeedKindWords.end(), *word);
  if (found == kNeedKindWords.end())
    return std::unexpected(kind->value.error(core::unknown_variant(*word, kNeedKindWords)));
  Need need;
  need.kind = static_cast<NeedKind>(found - kNeedKindWords.begin());

  // Every field of the kind is required and given once; then each is read strictly.
  enum class Type { Text, Flag, Texts };
  // One expected field. Only the pointer that fits its type is set, and it points into need, so
  // need must not be moved before the last loop has filled it.
  struct FieldSpec {
    std::string_view name;
    Type type;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::vector<std::string>* texts = nullptr;
  };
  std::vector<FieldSpec> fields;
  switch (need.kind) {
    case NeedKind::Account:
      fields = {{"provider", Type::Text, &need.provider}};
      break;
    case NeedKind::WebCredential:
      fields = {{"origin", Type::Text, &need.origin}};
      break;
    case NeedKind::McpServer:
      // The two nullptr fill the places of text and flag so that &need.tools lands in texts; the
      // switch further down uses the pointer its type calls for without checking it.
      fields = {{"serverName", Type::Text, &need.server_name},
                {"tools", Type::Texts, nullptr, nullptr, &need.tools}};
      break;
    case NeedKind::EmailList:
      fields = {{"listName", Type::Text, &need.list_name}};
      break;
    case NeedKind::Setting:
      fields = {{"key", Type::Text, &need.key},
                {"title", Type::Text, &need.title},
                {"hint", Type::Text, &need.hint},
                {"placeholder", Type::Text, &need.placeholder},
                {"optional", Type::Flag, nullptr, &need.optional}};
      break;
  }
  // given[f] is the member found for fields[f]. Presence and repeats are settled for the whole
  // list before a value is read, so {"kind":"setting","key":5} fails for its missing "title", not
  // for the number in "key".
  std::vector<const JsonMember*> given(fields.size(), nullptr);
  for (std::size_t f = 0; f < fields.size(); ++f) {
    for (const JsonMember& m : members) {
      if (m.name != fields[f].name) continue;
      if (given[f]) return std::unexpected(m.error(core::duplicate_field(fields[f].name)));
      given[f] = &m;
    }
    if (!given[f]) return core::fail(core::missing_field(fields[f].name));
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const JsonIn& value = given[f]->value;
    switch (fields[f].type) {
      case Type::Text:
        *fields[f].text = TRY(core::JsonRead<std::string>::read(value));
        break;
      case Type::Flag:
        *fields[f].flag = TRY(core::JsonRead<bool>::read(value));
        break;
      case Type::Texts:
        *fields[f].texts = TRY(core::JsonRead<std::vector<std::string>>::read(value));
        break;
    }
  }
  return need;
}

core::Result<Need> read_json(const JsonIn& in, std::type_identity<Need>) {
  if (!in->is_object()) return std::unexpected(in.invalid_type("internally tagged enum Need"));
  return read_need_members(in.members());
}

// ---------------------------------------------------------------------------------------------
// Slots and feed labels

OrderedJson slot_json(const Slot& slot) {
  OrderedJson o = OrderedJson::object();
  o["id"] = slot.id;
  write_need_members(o, slot.need);
  o["nodes"] = slot.nodes;
  o["steps"] = slot.steps;
  return o;
}

void write_file_slots(OrderedJson& object, const std::vector<Slot>& slots) {
  OrderedJson a = OrderedJson::array();
  for (const Slot& s : slots) a.push_back(slot_json(s));
  object["slots"] = std::move(a);
}

// "feed" is left out when a node has none, while "tags" is written even when empty.
// read_node_labels accepts either being absent.
void feed_labels_to_json(OrderedJson& object, const FeedLabels& labels) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [node, label] : labels) {
    OrderedJson one = OrderedJson::object();
    if (label.feed) one["feed"] = *label.feed;
    OrderedJson tags = OrderedJson::array();
    for (const TagLabel& t : label.tags) {
      OrderedJson tag = OrderedJson::object();
      tag["name"] = t.name;
      tag["colour"] = t.colour;
      tags.push_back(std::move(tag));
    }
    one["tags"] = std::move(tags);
    o[node] = std::move(one);
  }
  object["feedLabels"] = std::move(o);
}

// ---------------------------------------------------------------------------------------------
// The pipeline file: writing

OrderedJson pipeline_file_json(const PipelineFile& file) {
  // The order of these lines is the order of the members in the file. "slots" is written even when
  // empty, "feedLabels" only when it holds something.
  OrderedJson o = OrderedJson::object();
  o["format"] = file.format;
  o["version"] = file.version;
  o["talvick"] = file.talvick;
  o["name"] = file.name;
  store::write_graph_nodes(o, file.nodes);
  store::write_graph_edges(o, file.edges);
  write_file_slots(o, file.slots);
  if (!file.feed_labels.empty()) feed_labels_to_json(o, file.feed_labels);
  return o;
}

std::string write_pipeline_file(const PipelineFile& file) {
  return core::to_pretty_json_text(pipeline_file_json(file));
}

// ---------------------------------------------------------------------------------------------
// The pipeline file: reading. The records of a file may also come as arrays of their members'
// values (the slot excepted); members no record has are skipped.

namespace {

core::Result<store::Position> read_file_position(const JsonIn& in) {
  store::Position p;
  TRY(core::read_record(in, "Position", {core::field("x", p.x), core::field("y", p.y)}));
  return p;
}

// Without "config" the node keeps a new Node's default. The kind read here isn't final:
// import_pipeline_file takes the kind from the registry.
core::Result<Node> read_file_node(const JsonIn& in) {
  Node n;
  TRY(core::read_record(
      in, "Node",
      {core::field("id", n.id), core::field("kind", n.kind), core::field("typeId", n.type_id),
       core::field("position", n.position, read_file_position),
       core::field("config", n.config, core::Absent::KeepsDefault),
       core::field("accountRef", n.account_ref), core::field("parent", n.parent)}));
  return n;
}

core::Result<store::Edge> read_file_edge(const JsonIn& in) {
  store::Edge e;
  TRY(core::read_record(in, "Edge",
                        {core::field("id", e.id), core::field("fromNode", e.from_node),
                         core::field("fromPort", e.from_port), core::field("toNode", e.to_node),
                         core::field("toPort", e.to_port)}));
  return e;
}

core::Result<TagLabel> read_tag_label(const JsonIn& in) {
  TagLabel t;
  TRY(core::read_record(in, "TagLabel",
                        {core::field("name", t.name), core::field("colour", t.colour)}));
  return t;
}

// Stops at the first element that fails and returns that element's error, with no partial list.
template <class T, class R>
core::Result<std::vector<T>> read_list(const JsonIn& in, R read) {
  if (!in->is_array()) return std::unexpected(in.invalid_type("a sequence"));
  std::vector<T> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out.push_back(TRY(read(in.element(i))));
  return out;
}

core::Result<NodeLabels> read_node_labels(const JsonIn& in) {
  NodeLabels l;
  TRY(core::read_record(
      in, "NodeLabels",
      {core::field("feed", l.feed, core::Absent::KeepsDefault),
       core::field(
           "tags", l.tags, [](const JsonIn& v) { return read_list<TagLabel>(v, read_tag_label); },
           core::Absent::KeepsDefault)}));
  return l;
}

// A slot's object mixes its own members with those of its need. The callback collects what isn't
// id, nodes or steps, and read_need_members makes the need of it: from
// {"id":"account-1","kind":"account","provider":"p","nodes":[]} it gets kind and provider. An
// array has no names to sort by, so that form is refused.
core::Result<Slot> read_file_slot(const JsonIn& in) {
  Slot s;
  std::vector<JsonMember> rest;
  core::RecordOptions options;
  options.array_form = core::ArrayForm::Refused;
  options.other = [&rest](const JsonMember& m) -> core::Status {
    rest.push_back(m);
    return {};
  };
  TRY(core::read_record(in, "Slot",
                        {core::field("id", s.id), core::field("nodes", s.nodes),
                         core::field("steps", s.steps, core::Absent::KeepsDefault)},
                        options));
  s.need = TRY(read_need_members(rest));
  return s;
}

core::Result<FeedLabels> read_feed_labels(const JsonIn& in) {
  if (!in->is_object()) return std::unexpected(in.invalid_type("a map"));
  FeedLabels out;
  // A repeated node id would let the last one win here, but read_pipeline_file_text has refused
  // repeats before it comes to this.
  for (const JsonMember& m : in.members())
    out.insert_or_assign(std::string(m.name), TRY(read_node_labels(m.value)));
  return out;
}

}  // namespace

// Checks which members are there and their types, nothing more. The format word and the version's
// range are judged by read_pipeline_file_text, so code that calls this directly has to check them
// itself.
core::Result<PipelineFile> read_pipeline_file(const Json& value) {
  PipelineFile f;
  f.format.clear();
  f.version = 0;
  JsonIn in(value);
  core::RecordOptions options;
  options.array_form = core::ArrayForm::Refused;
  TRY(core::read_record(
      in, "PipelineFile",
      {core::field("format", f.format), core::field("version", f.version),
       core::field("talvick", f.talvick, core::Absent::KeepsDefault).also("orvane"),
       core::field("name", f.name),
       core::field("nodes", f.nodes,
                   [](const JsonIn& v) { return read_list<Node>(v, read_file_node); }),
       core::field("edges", f.edges,
                   [](const JsonIn& v) { return read_list<store::Edge>(v, read_file_edge); }),
       core::field(
           "slots", f.slots, [](const JsonIn& v) { return read_list<Slot>(v, read_file_slot); },
           core::Absent::KeepsDefault),
       core::field("feedLabels", f.feed_labels, read_feed_labels, core::Absent::KeepsDefault)},
      options));
  return f;
}

// Size, JSON, format word, version and then the full record are checked in that order, each with
// its own message. The version must come before the record: a newer file may have another shape,
// and its user should read "update" and not "damaged".
core::Result<PipelineFile> read_pipeline_file_text(std::string_view text) {
  if (text.size() > kMaxPipelineFileBytes) return core::fail(std::string(kFileTooBig));
  // A member given twice (at any depth) makes no pipeline: which of the two was meant can't be
  // told, and every other stored record refuses repeats too.
  auto value =
      core::parse_json(text, core::JsonReadOptions{.duplicates = core::DuplicateMembers::Refused});
  if (!value) {
    // Text that is no JSON at all says so, wherever its first repeat stands.
    if (value.error().message.starts_with("duplicate field") && core::parse_json(text))
      return core::fail(std::string(kFileNotPipeline));
    return core::fail(std::string(kFileNotJson));
  }
  const auto* format = text_member(*value, "format");
  // text_member gives null when the document isn't an object or its format isn't text, so those
  // cases end here together with an unknown format word.
  if (!value->is_object() || !format ||
      (*format != kPipelineFormat && *format != kEarlierPipelineFormat))
    return core::fail(std::string(kFileNotPipeline));
  // Only a whole number that is neither negative nor written with a fraction or an exponent
  // counts as a version.
  const Json* version = member(*value, "version");
  if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() == 0)
    return core::fail(std::string(kFileNoVersion));
  if (const auto v = version->get<std::uint64_t>(); v > kPipelineFileVersion)
    return core::fail(fmt::format(
        "This pipeline was made by a newer Talvick (file version {}). Update Talvick to open it.",
        v));
  auto file = read_pipeline_file(*value);
  if (!file)
    return core::fail(fmt::format("That pipeline file is damaged ({}).", file.error().message));
  return file;
}

// Letters, numbers and spaces stay and every other character becomes "-", so "Q1: Sales/EU" gives
// "Q1- Sales-EU" before the suffix is added. Dots and path separators in the name therefore don't
// reach the file name.
std::string pipeline_file_name(std::string_view pipeline_name) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(pipeline_name.data());
  const auto n = static_cast<std::int32_t>(pipeline_name.size());
  for (std::int32_t i = 0; i < n;) {
    // U8_NEXT moves i past the whole character, so the bytes from start to i are copied in one
    // piece and a multi-byte letter stays intact. An ill-formed sequence gives a negative c and
    // becomes "-".
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const int type = c >= 0 ? u_charType(c) : static_cast<int>(U_UNASSIGNED);
    const bool keep = c >= 0 && (c == U' ' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                 type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                                 type == U_OTHER_NUMBER);
    if (keep)
      out.append(pipeline_name.substr(static_cast<std::size_t>(start),
                                      static_cast<std::size_t>(i - start)));
    else
      out.push_back('-');
  }
  std::string stem(trim_white(out));
  // Reached for a name that is empty or all white space. One made of symbols doesn't come here:
  // "***" has already become "---".
  if (stem.empty()) stem = "pipeline";
  return stem + std::string(kPipelineFileSuffix);
}

// ---------------------------------------------------------------------------------------------
// Kinds of settings

// setting_format, setting_title, is_picker_setting and is_resource_setting are
// pipelines/proposal/kinds.h's.

// ---------------------------------------------------------------------------------------------
// Values

std::optional<std::string> setting_value_text(const Json& value) {
  // Callers use the result both as the text to show and as the test for whether a setting has a
  // value. Blank text and empty arrays or objects count as no value, and null, numbers and
  // booleans fall through to the end and do so too. Text is returned untrimmed.
  if (const auto* s = value.get_ptr<const std::string*>()) {
    if (trim_white(*s).empty()) return std::nullopt;
    return *s;
  }
  if (value.is_array()) {
    if (value.empty()) return std::nullopt;
    // Text items go in without quotes and others as JSON, so ["a", 2] gives "a, 2".
    std::string out;
    for (const Json& item : value) {
      if (!out.empty()) out += ", ";
      if (const auto* s = item.get_ptr<const std::string*>())
        out += *s;
      else
        out += core::to_json_text(item);
    }
    return out;
  }
  if (value.is_object()) {
    if (value.empty()) return std::nullopt;
    return core::to_json_text(value);
  }
  return std::nullopt;
}

namespace {

}  // namespace


// With the home folder "/home/kit/", base is "/home/kit": "/home/kit/in.csv" becomes "~/in.csv"
// and "/home/kit" becomes "~", but "/home/kitty" stays, because no separator follows the base.
// Array items are handled one by one; values of other kinds are left alone.
void replace_home_folder(Json& value, std::optional<std::string_view> home) {
  // A home of one character, such as "/", would match nearly any absolute path. The second check,
  // after the separators are cut off, does the same for "//".
  if (!home || home->size() < 2) return;
  std::string_view base = *home;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  if (base.empty()) return;
  if (auto* s = value.get_ptr<std::string*>()) {
    if (!s->starts_with(base)) return;
    if (s->size() == base.size()) {
      *s = "~";
    } else if ((*s)[base.size()] == '/' || (*s)[base.size()] == '\\') {
      *s = "~" + s->substr(base.size());
    }
    return;
  }
  if (value.is_array())
    for (Json& item : value) replace_home_folder(item, home);
}

// ---------------------------------------------------------------------------------------------
// Export

namespace {

// The distinct tag ids of a feed-window step, at most five.
std::vector<std::string> read_tags_setting(const Json& settings) {
  // Items that aren't text are skipped without using up a place: ["a", "a", 3, "b"] gives a and b.
  std::vector<std::string> tags;
  const Json* list = member(settings, "tags");
  if (!list || !list->is_array()) return tags;
  for (const Json& item : *list) {
    if (tags.size() == 5) break;
    const auto* s = item.get_ptr<const std::string*>();
    if (s && std::find(tags.begin(), tags.end(), *s) == tags.end()) tags.push_back(*s);
  }
  return tags;
}

bool non_empty_text(const Json* v) {
  const auto* s = v ? v->get_ptr<const std::string*>() : nullptr;
  return s && !s->empty();
}

std::string_view slot_word(NeedKind kind) {
  switch (kind) {
    case NeedKind::Account:
      return "account";
    case NeedKind::WebCredential:
      return "web";
    case NeedKind::McpServer:
      return "mcp";
    case NeedKind::EmailList:
      return "list";
    case NeedKind::Setting:
      return "setting";
  }
  return "slot";
}

// The slots an export makes, grouped by what they stand for ("account:{id}", "web:{id}", …).
class SlotMaker {
 public:
  // Keeps a reference, so the list must outlive the maker. Slots may be added at the end but not
  // removed or reordered in between, because index_ finds them by position.
  explicit SlotMaker(std::vector<Slot>& slots) : slots_(slots) {}

  // Finds the group's slot or makes it, then adds the node to it once. With steps a and b on one
  // account and c on another, the slots are account-1 with a and b, and account-2 with c.
  void add(const std::string& group, Need need, const std::string& node_id) {
    auto it = index_.find(group);
    std::size_t at;
    if (it != index_.end()) {
      at = it->second;
    } else {
      // Numbers run separately for each kind: the first server slot is mcp-1 even after two
      // account slots.
      const auto same_kind = std::count_if(slots_.begin(), slots_.end(),
                                           [&](const Slot& s) { return s.need.kind == need.kind; });
      Slot slot;
      slot.id = fmt::format("{}-{}", slot_word(need.kind), same_kind + 1);
      // Copied and not moved, since the tool merge at the end still reads need.
      slot.need = need;
      slots_.push_back(std::move(slot));
      at = slots_.size() - 1;
      index_.emplace(group, at);
    }
    // Taken after the push_back, which may move the slots to new storage. index_ holds positions
    // for the same reason.
    Slot& slot = slots_[at];
    if (std::find(slot.nodes.begin(), slot.nodes.end(), node_id) == slot.nodes.end())
      slot.nodes.push_back(node_id);
    // A server's slot gathers the tools of all its steps; every other slot keeps what its
    // first step gave.
    if (slot.need.kind == NeedKind::McpServer && need.kind == NeedKind::McpServer) {
      for (const std::string& tool : need.tools)
        if (std::find(slot.need.tools.begin(), slot.need.tools.end(), tool) ==
            slot.need.tools.end())
          slot.need.tools.push_back(tool);
    }
  }

 private:
  std::vector<Slot>& slots_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A setting is a choice when its schema has "enum" or "x-choices". A companion ending in "Name"
// counts as well: "modelName" is a choice when "model" has choices.
bool is_choice(const NodeType& type, std::string_view key) {
  auto has_choices = [&](std::string_view k) {
    const Json* p = property_of(type, k);
    return p && (member(*p, "enum") || member(*p, "x-choices"));
  };
  if (has_choices(key)) return true;
  return key.size() >= 4 && key.ends_with("Name") && has_choices(key.substr(0, key.size() - 4));
}

// Empty when the schema gives no order; the export's sort then leaves the keys as they were.
std::vector<std::string> schema_order(const NodeType& type) {
  std::vector<std::string> order;
  const Json* o = member(type.config_schema, "order");
  if (!o || !o->is_array()) return order;
  for (const Json& item : *o)
    if (const auto* s = item.get_ptr<const std::string*>()) order.push_back(*s);
  return order;
}

}  // namespace

// Works on a copy, so the stored workflow isn't touched. For each node it takes out the account
// reference, replaces settings by their format, shortens home paths, looks for secrets and lists
// what stays. The order matters: the secret check and the list must see the values that go into
// the file, not those already taken out. An unknown type or a suspected secret ends the export
// without a document.
core::Result<PipelineExport> export_pipeline_document(const store::Workflow& workflow,
                                                      const registry::Registry& registry,
                                                      const ExportInputs& inputs) {
  PipelineExport out;
  PipelineFile& file = out.file;
  file.format = std::string(kPipelineFormat);
  file.version = kPipelineFileVersion;
  file.talvick = inputs.version;
  file.name = workflow.name;
  file.nodes = workflow.nodes;
  file.edges = workflow.edges;
  SlotMaker slots(file.slots);

  for (Node& node : file.nodes) {
    const NodeType* type = type_of(registry, node.type_id);
    if (!type) return core::fail(fmt::format("“{}” isn't a known step.", node.type_id));

    // The exchange clears the reference even when the type has no provider and no slot is made, so
    // the account's id isn't carried into the file.
    if (auto account = std::exchange(node.account_ref, std::nullopt)) {
      if (auto provider = step_account_provider(*type))
        slots.add("account:" + *account, account_need(*provider), node.id);
    }
    if (!node.config.is_object()) continue;
    Json& settings = node.config;

    // Both are read before the loop, which puts these settings back to their defaults as it
    // reaches them.
    const std::string* feed_id = text_member(settings, "feed");
    const std::optional<std::string> feed = feed_id ? std::optional(*feed_id) : std::nullopt;
    const std::vector<std::string> tag_ids = read_tags_setting(settings);

    // The keys are copied because the loop writes to settings and can add a "…Name" member while
    // it runs. The later rounds use the same list; a member added that way holds empty text, so
    // they miss nothing.
    std::vector<std::string> keys;
    for (const auto& [key, value] : settings.items()) keys.push_back(key);

    for (const std::string& key : keys) {
      const Json* def = member(type->default_config, key);
      // A setting without a default becomes null when it is taken out.
      const Json default_value = def ? *def : Json();
      Json& value = settings[key];
      const std::string format = setting_format(*type, key);
      // A picked value gets no slot: it goes back to the default, and the user is told to pick
      // again, but only if there was a value to lose.
      if (is_picker_setting(*type, key)) {
        if (setting_value_text(value))
          out.cleared.push_back(fmt::format("{} on “{}”: pick again after opening",
                                            setting_title(*type, key), type->name));
        value = default_value;
      } else if (format == "webCredential") {
        // The credential's id serves just to group steps and isn't put in the slot. The slot
        // carries the origin, which stays empty when there is no lookup or the lookup finds
        // nothing.
        if (non_empty_text(&value)) {
          const std::string id = value.get<std::string>();
          std::string origin;
          if (inputs.credential_origin)
            if (auto o = inputs.credential_origin(id)) origin = std::move(*o);
          slots.add("web:" + id, web_credential_need(std::move(origin)), node.id);
        }
        value = default_value;
      } else if (format == "mcpServer") {
        if (non_empty_text(&value)) {
          const std::string id = value.get<std::string>();
          // The slot names the server and the step's tool, not the server's id. If one step calls
          // "read" and another "send" on the same server, they share one slot that lists both
          // tools.
          const std::string* server_name = text_member(settings, "serverName");
          std::vector<std::string> tools;
          if (const Json* tool = member(settings, "tool"); non_empty_text(tool))
            tools.push_back(tool->get<std::string>());
          slots.add("mcp:" + id,
                    mcp_server_need(server_name ? *server_name : std::string(), std::move(tools)),
                    node.id);
        }
        settings[key] = default_value;
      } else if (format == "emailList") {
        // The list's name sits next to its id, as "listName" beside "list". It moves into the
        // slot, and the setting is emptied along with the id.
        const std::string name_key = key + "Name";
        if (non_empty_text(&value)) {
          const std::string id = value.get<std::string>();
          const std::string* list_name = text_member(settings, name_key);
          slots.add("list:" + id, email_list_need(list_name ? *list_name : std::string()), node.id);
        }
        settings[key] = default_value;
        settings[name_key] = "";
      } else if (format == "feedName") {
        // operator[] makes the entry if the node has none, and the tag branch shares it. An entry
        // that ends up with neither feed nor tags is erased after the loop.
        NodeLabels& labels = file.feed_labels[node.id];
        labels.feed.reset();
        for (const store::NamedFeed& f : inputs.feeds.feeds)
          if (feed && f.id == *feed) {
            labels.feed = f.name;
            break;
          }
        settings[key] = default_value;
      } else if (format == "feedTags") {
        NodeLabels& labels = file.feed_labels[node.id];
        labels.tags.clear();
        // The outer loop goes over the step's ids, so the labels keep the step's order and not
        // that of the feed store. An id without a stored tag is left out.
        for (const std::string& id : tag_ids)
          for (const store::FeedTag& t : inputs.feeds.tags)
            if (t.id == id) {
              labels.tags.push_back({t.name, t.colour});
              break;
            }
        settings[key] = default_value;
      }
    }
    if (auto it = file.feed_labels.find(node.id);
        it != file.feed_labels.end() && !it->second.feed && it->second.tags.empty())
      file.feed_labels.erase(it);

    const std::optional<std::string_view> home =
        inputs.home ? std::optional<std::string_view>(*inputs.home) : std::nullopt;
    for (const std::string& key : keys) replace_home_folder(settings[key], home);
    // The whole value is checked as JSON text, so a key inside an array or a nested object is seen
    // too.
    for (const std::string& key : keys) {
      if (looks_like_secret(core::to_json_text(settings[key])))
        return core::fail(fmt::format(
            "“{}” on the step “{}” looks like it holds a key or token. Remove it before "
            "exporting; keys belong in Pipelines → Accounts or web credentials.",
            setting_title(*type, key), type->name));
    }

    // What stays in the file, in the form's order.
    const std::vector<std::string> order = schema_order(*type);
    std::vector<std::string> listed = keys;
    // Keys the form doesn't list share the last rank, and the stable sort leaves them in the order
    // they had. With the order "to", "subject", the keys body, subject, to become to, subject,
    // body.
    auto rank = [&](const std::string& k) {
      auto it = std::find(order.begin(), order.end(), k);
      return it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
    };
    std::stable_sort(listed.begin(), listed.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    const NodeLabels* labels = nullptr;
    if (auto it = file.feed_labels.find(node.id); it != file.feed_labels.end())
      labels = &it->second;
    // Being named here changes only what is listed for the user; the value still goes into the
    // file.
    static constexpr std::array<std::string_view, 5> kNotShown = {"privateText", "practice",
                                                                  "confirm", "retries", "logText"};
    for (const std::string& key : listed) {
      const std::string format = setting_format(*type, key);
      auto keep = [&](std::string value) {
        out.kept.push_back(
            {node.id, std::string(type->name), key, setting_title(*type, key), std::move(value)});
      };
      // The setting itself is back at its default by now, so the label saved from it is listed
      // instead.
      if (format == "feedName") {
        if (labels && labels->feed) keep(*labels->feed);
        continue;
      }
      if (format == "feedTags") {
        if (labels && !labels->tags.empty()) {
          std::string text;
          for (const TagLabel& t : labels->tags) {
            if (!text.empty()) text += ", ";
            text += fmt::format("{} ({})", t.name, t.colour);
          }
          keep(std::move(text));
        }
        continue;
      }
      if (is_choice(*type, key)) continue;
      if (std::find(kNotShown.begin(), kNotShown.end(), key) != kNotShown.end() ||
          format == "hidden" || is_picker_setting(*type, key) || format == "mcpServer" ||
          format == "emailList" || format == "webCredential")
        continue;
      // Numbers and booleans give no text, so they stay in the file without being listed.
      if (auto text = setting_value_text(settings[key])) keep(std::move(*text));
    }
  }
  if (looks_like_secret(workflow.name))
    return core::fail("The pipeline's name looks like a key or token.");
  // Runs after all nodes are done, because it reads their exported settings: a step whose list was
  // taken out counts as one without a list unless a slot already names it.
  collect_draft_needs(file.nodes, registry, file.slots);
  return out;
}

OrderedJson kept_settings_json(const std::vector<KeptSetting>& kept) {
  OrderedJson a = OrderedJson::array();
  for (const KeptSetting& k : kept) {
    OrderedJson o = OrderedJson::object();
    o["node"] = k.node;
    o["step"] = k.step;
    o["key"] = k.key;
    o["title"] = k.title;
    o["value"] = k.value;
    a.push_back(std::move(o));
  }
  return a;
}

// Each pair is a node id and a setting key, as in a KeptSetting. The setting goes back to its
// type's default, or to empty text when the type or the default is unknown. Pairs whose node isn't
// in the file or has no settings object are skipped.
void clear_exported_settings(PipelineFile& file, const registry::Registry& registry,
                             const std::vector<std::pair<std::string, std::string>>& clear) {
  for (const auto& [node_id, key] : clear) {
    auto node = std::find_if(file.nodes.begin(), file.nodes.end(),
                             [&](const Node& n) { return n.id == node_id; });
    if (node == file.nodes.end()) continue;
    Json replacement = "";
    if (const NodeType* type = type_of(registry, node->type_id))
      if (const Json* def = member(type->default_config, key)) replacement = *def;
    if (!node->config.is_object()) continue;
    node->config[key] = std::move(replacement);
  }
}

// ---------------------------------------------------------------------------------------------
// Completing the slots

std::optional<std::string> step_account_provider(const NodeType& type) {
  // A named provider wins. A type that only asks for scopes goes under its category: with scopes,
  // no provider and the category "mail", it needs a "mail" account. With neither, it needs none.
  if (type.provider) return std::string(*type.provider);
  if (!type.scopes.empty()) return std::string(type.category);
  return std::nullopt;
}

namespace {

std::unordered_set<std::string> slotted_nodes(const std::vector<Slot>& slots) {
  std::unordered_set<std::string> ids;
  for (const Slot& s : slots) ids.insert(s.nodes.begin(), s.nodes.end());
  return ids;
}

}  // namespace

// Puts each account box that no slot names into a "new-" slot, one for each provider: two boxes of
// provider p share new-p. Asking for the "new-" prefix keeps them out of a slot like account-1,
// which stands for one particular account.
void add_new_account_slots(const std::vector<Node>& nodes, const registry::Registry& registry,
                           std::vector<Slot>& slots) {
  const auto slotted = slotted_nodes(slots);
  for (const Node& node : nodes) {
    if (node.kind != NodeKind::Account || slotted.contains(node.id)) continue;
    const NodeType* type = type_of(registry, node.type_id);
    if (!type || !type->provider) continue;
    Need need = account_need(std::string(*type->provider));
    auto shared = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
      return s.need == need && s.id.starts_with("new-");
    });
    if (shared != slots.end()) {
      shared->nodes.push_back(node.id);
    } else {
      Slot slot;
      slot.id = "new-" + need.provider;
      slot.need = std::move(need);
      slot.nodes = {node.id};
      slots.push_back(std::move(slot));
    }
  }
}

// A step counts when its type has a setting of the format emailList, its "sendTo" is "list" and no
// list is chosen. Such steps share the slot "new-list", as there is no name to tell their lists
// apart. Steps a slot already names are passed over.
void add_new_list_slots(const std::vector<Node>& nodes, const registry::Registry& registry,
                        std::vector<Slot>& slots) {
  const auto slotted = slotted_nodes(slots);
  for (const Node& node : nodes) {
    const NodeType* type = type_of(registry, node.type_id);
    if (!type) continue;
    const Json* props = schema_properties(*type);
    if (!props) continue;
    bool sends_to_lists = false;
    for (const auto& [key, prop] : props->items()) {
      const std::string* format = text_member(prop, "format");
      if (prop.is_object() && format && *format == "emailList") {
        sends_to_lists = true;
        break;
      }
    }
    if (!sends_to_lists || slotted.contains(node.id)) continue;
    const std::string* send_to = text_member(node.config, "sendTo");
    if (!send_to || *send_to != "list" || non_empty_text(member(node.config, "list"))) continue;
    auto shared =
        std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.id == "new-list"; });
    if (shared != slots.end()) {
      shared->nodes.push_back(node.id);
    } else {
      Slot slot;
      slot.id = "new-list";
      slot.need = email_list_need("");
      slot.nodes = {node.id};
      slots.push_back(std::move(slot));
    }
  }
}

// Outside accounts, the count is the number of nodes in the slot. An account slot may name account
// boxes and not steps, so its steps are counted by provider: a lone new-p slot with one box gives
// 3 when three steps use provider p.
void count_slot_steps(const std::vector<Node>& nodes, const registry::Registry& registry,
                      std::vector<Slot>& slots) {
  for (Slot& slot : slots) {
    if (slot.need.kind != NeedKind::Account) {
      slot.steps = slot.nodes.size();
      continue;
    }
    // When several slots have the same need, the provider can't tell whose step it is, so only
    // steps the slot names count. With a and b in account-1 and c in account-2, the counts are 2
    // and 1.
    const bool shared_need = std::count_if(slots.begin(), slots.end(),
                                           [&](const Slot& s) { return s.need == slot.need; }) > 1;
    std::uint64_t steps = 0;
    for (const Node& node : nodes) {
      // Only these five kinds count as steps. The continue under default goes on to the next node,
      // past the rest of the loop body.
      switch (node.kind) {
        case NodeKind::Trigger:
        case NodeKind::Action:
        case NodeKind::Ai:
        case NodeKind::Logic:
        case NodeKind::Approval:
          break;
        default:
          continue;
      }
      const NodeType* type = type_of(registry, node.type_id);
      if (!type || step_account_provider(*type) != slot.need.provider) continue;
      if (shared_need &&
          std::find(slot.nodes.begin(), slot.nodes.end(), node.id) == slot.nodes.end())
        continue;
      ++steps;
    }
    slot.steps = steps;
  }
}

// Counting comes last, because the two calls before it can add slots or put more nodes into them.
void collect_draft_needs(const std::vector<Node>& nodes, const registry::Registry& registry,
                         std::vector<Slot>& slots) {
  add_new_account_slots(nodes, registry, slots);
  add_new_list_slots(nodes, registry, slots);
  count_slot_steps(nodes, registry, slots);
}

// ---------------------------------------------------------------------------------------------
// Feed and tag names

namespace {

constexpr std::array<std::string_view, 10> kTagColours = {
    "red", "sky", "blue", "lime", "pink", "grey", "green", "yellow", "orange", "purple"};

// The length is judged after trimming, and the trimmed text is what comes back, so callers must
// store the result and not the text they passed in.
core::Result<std::string> check_label_name(std::string_view name, std::string_view what,
                                           std::size_t max_chars) {
  const std::string trimmed(trim_white(name));
  if (trimmed.empty()) return core::fail(fmt::format("A {} needs a name.", what));
  if (engine::char_count(trimmed) > max_chars)
    return core::fail(fmt::format("A {}'s name can be at most {} characters.", what, max_chars));
  return trimmed;
}

}  // namespace

core::Result<std::string> check_feed_name(std::string_view name) {
  return check_label_name(name, "feed", 60);
}

// The name is checked before the colour, so its error comes first. The colour must match a listed
// word exactly: "Red" is refused.
core::Result<std::string> check_tag(std::string_view name, std::string_view colour) {
  auto trimmed = TRY(check_label_name(name, "tag", 30));
  if (std::find(kTagColours.begin(), kTagColours.end(), colour) == kTagColours.end())
    return core::fail("That isn't one of the tag colours.");
  return trimmed;
}

// ---------------------------------------------------------------------------------------------
// Import

namespace {

constexpr std::string_view kFeedWindowType = "local.notify.feed";
constexpr std::string_view kSoundType = "local.notify.sound";
constexpr double kMaxCoordinate = 1'000'000;

// Settings formats that name things of the sender's accounts or computer.
// A hidden value is the user's too: it is set on this computer, never taken from a document. The
// tool an MCP step calls and its arguments travel with the step: the server is chosen again, the
// step asks before it calls, and the reviewed tool version is cleared below.
constexpr std::array<std::string_view, 12> kForeignFormats = {
    "feedName",      "feedTags",       "mcpServer",      "emailList",    "driveFiles",
    "asanaProject",  "asanaSection",   "slackChannel",   "webCredential", "asanaWorkspace",
    "discordChannel", "hidden"};

// The finite check has to come first, since std::clamp would pass NaN through. 2,500,000 becomes
// 1,000,000.
double place(double v) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -kMaxCoordinate, kMaxCoordinate);
}

// Compares the finished text, so two steps of one type with the same trouble give a single note.
void add_note_once(std::vector<std::string>& notes, std::string note) {
  if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
}

// The step type's defaults with the node's acceptable settings over them.
Json imported_settings(const NodeType& type, const Json& given) {
  // Starting from the defaults means a refused setting keeps its default instead of going missing.
  // When the schema has no properties or the settings aren't an object, the defaults are the whole
  // result.
  Json settings = type.default_config;
  const Json* props = schema_properties(type);
  if (!given.is_object() || !settings.is_object() || !props) return settings;
  for (const auto& [key, value] : given.items()) {
    const Json* prop = member(*props, key);
    if (!prop) continue;
    if (const std::string* format = text_member(*prop, "format");
        format &&
        std::find(kForeignFormats.begin(), kForeignFormats.end(), *format) != kForeignFormats.end())
      continue;
    // A list's name is refused along with the list: "listName" is skipped when "list" has the
    // format emailList, though its own format doesn't say so.
    if (key.size() >= 4 && std::string_view(key).ends_with("Name")) {
      const Json* base = member(*props, std::string_view(key).substr(0, key.size() - 4));
      const std::string* base_format = base ? text_member(*base, "format") : nullptr;
      if (base_format && *base_format == "emailList") continue;
    }
    // An object is taken whole when its JSON text has at most 100,000 bytes; otherwise the default
    // stays.
    if (const std::string* t = text_member(*prop, "type"); t && *t == "object") {
      if (!value.is_object() || core::to_json_text(value).size() > 100'000) continue;
      settings[key] = value;
      continue;
    }
    // Each value is checked alone, against a schema that holds just its own property. One bad
    // value therefore costs only that setting: if "retries" fails and "subject" passes, "subject"
    // is still imported.
    Json schema = {{"properties", Json::object()}};
    schema["properties"][key] = *prop;
    Json alone = Json::object();
    alone[key] = value;
    if (!registry::validate_settings(schema, alone).empty()) continue;
    settings[key] = value;
  }
  // A step that asks before sending keeps asking after an import, and so does any step that
  // sends out and can ask: a document never switches the question off.
  const Json* confirm = member(type.default_config, "confirm");
  if ((confirm && *confirm == Json(true)) || (type.sends_out && member(*props, "confirm")))
    settings["confirm"] = true;
  // A tool version reviewed elsewhere isn't reviewed here: the user checks the step again.
  if (type.type_id == "mcp.tool") settings["toolHash"] = "";
  return settings;
}

std::string_view chime_label() {
  for (const auto& s : engine::kBuiltInSounds)
    if (s.id == "chime") return s.label;
  return "Chime";
}

}  // namespace

// Groups the tool steps that no slot names by their server name. Steps with the same name share a
// slot and gather their tools there; steps without a name share one with an empty name. The step
// count stays 0 here, so this must run before collect_draft_needs fills it in.
void add_mcp_tool_slots(const std::vector<Node>& nodes, std::vector<Slot>& slots) {
  std::unordered_set<std::string> listed;
  for (const Slot& slot : slots) listed.insert(slot.nodes.begin(), slot.nodes.end());
  auto text_setting = [](const Json& config, std::string_view key) {
    const Json* v = config.is_object() ? member(config, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  for (const Node& n : nodes) {
    if (n.type_id != "mcp.tool" || listed.contains(n.id)) continue;
    const std::string server = text_setting(n.config, "serverName");
    const std::string tool = text_setting(n.config, "tool");
    auto slot = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
      return s.need.kind == NeedKind::McpServer && s.need.server_name == server;
    });
    if (slot != slots.end()) {
      slot->nodes.push_back(n.id);
      auto& tools = slot->need.tools;
      if (!tool.empty() && std::find(tools.begin(), tools.end(), tool) == tools.end()) tools.push_back(tool);
      continue;
    }
    const auto count = std::count_if(slots.begin(), slots.end(),
                                     [](const Slot& s) { return s.need.kind == NeedKind::McpServer; });
    slots.push_back(Slot{fmt::format("mcp-{}", count + 1),
                         mcp_server_need(server, tool.empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{tool}),
                         {n.id},
                         0});
  }
}

namespace {

// Returns a copy, because a later push_back may move workflow.nodes and leave references into it
// invalid.
Node add_box_node(Workflow& workflow, const NodeType& type, double x, double y) {
  Node n;
  n.id = core::new_id();
  n.type_id = std::string(type.type_id);
  n.kind = type.kind;
  n.config = type.default_config;
  n.position = {x, y};
  workflow.nodes.push_back(n);
  return n;
}

// Without an id this is the first account port; with one, it is that port, provided it carries an
// account. The pointer goes into the registry's own list.
const registry::Port* first_account_port(const std::vector<registry::Port>& ports,
                                         std::optional<std::string_view> id = std::nullopt) {
  for (const auto& p : ports)
    if (p.data_type == registry::DataKind::Account && (!id || p.id == *id)) return &p;
  return nullptr;
}

// Adds one edge from the first account output of from to the named input of to, or to its first
// account input when none is named. If a type or port is missing, nothing is added and the caller
// isn't told.
void link_account_ports(const registry::Registry& registry, Workflow& workflow, const Node& from,
                        const Node& to, std::optional<std::string_view> input) {
  const NodeType* ft = type_of(registry, from.type_id);
  const NodeType* tt = type_of(registry, to.type_id);
  if (!ft || !tt) return;
  const registry::Port* out = first_account_port(ft->outputs);
  const registry::Port* in = first_account_port(tt->inputs, input);
  if (!out || !in) return;
  workflow.edges.push_back(
      {core::new_id(), from.id, std::string(out->id), to.id, std::string(in->id)});
}

// The pointer holds only until the next node is added, so add_account_boxes copies the node it
// gets.
const Node* first_node(const Workflow& workflow, auto&& pred) {
  for (const Node& n : workflow.nodes)
    if (pred(n)) return &n;
  return nullptr;
}

const NodeType* first_type(const registry::Registry& registry, auto&& pred) {
  for (const NodeType& t : registry.types)
    if (pred(t)) return &t;
  return nullptr;
}

}  // namespace

// Completes the chain of provider, account, service and step for steps that need an account. Boxes
// already there are used first. New ones stand in a column above the step: for a step at y 1000,
// the provider goes to 580, the account to 720 and the service to 860. Later steps find the boxes
// made for earlier ones, so a provider's steps share one account box.
void add_account_boxes(const registry::Registry& registry, Workflow& workflow) {
  // Copies, since add_box_node grows workflow.nodes while the steps are being walked.
  std::vector<Node> steps;
  for (const Node& n : workflow.nodes)
    if (n.kind == NodeKind::Trigger || n.kind == NodeKind::Action || n.kind == NodeKind::Ai ||
        n.kind == NodeKind::Logic || n.kind == NodeKind::Approval)
      steps.push_back(n);
  for (const Node& step : steps) {
    const NodeType* type = type_of(registry, step.type_id);
    if (!type) continue;
    const auto key = step_account_provider(*type);
    if (!key) continue;
    const double x = step.position.x;
    const double y = step.position.y;
    auto belongs = [&](const Node& n) {
      if (n.kind != NodeKind::Account) return false;
      const NodeType* t = type_of(registry, n.type_id);
      return t && t->provider && *t->provider == *key;
    };
    std::optional<Node> account;
    if (const Node* found = first_node(workflow, belongs)) account = *found;
    if (!account) {
      const NodeType* provider_type = first_type(registry, [&](const NodeType& t) {
        return t.kind == NodeKind::Provider && t.provider && *t.provider == *key;
      });
      const NodeType* account_type = first_type(registry, [&](const NodeType& t) {
        return t.kind == NodeKind::Account && t.provider && *t.provider == *key;
      });
      // Without both types in the registry there is no chain to build, and the step stays as it
      // was.
      if (!provider_type || !account_type) continue;
      std::optional<Node> provider;
      if (const Node* found = first_node(
              workflow, [&](const Node& n) { return n.type_id == provider_type->type_id; }))
        provider = *found;
      else
        provider = add_box_node(workflow, *provider_type, x, y - 420);
      account = add_box_node(workflow, *account_type, x, y - 280);
      link_account_ports(registry, workflow, *provider, *account, std::nullopt);
    }
    const registry::Port* input = nullptr;
    for (const auto& p : type->inputs)
      if (p.data_type == registry::DataKind::Account && p.id != engine::kViaPort) {
        input = &p;
        break;
      }
    if (!input) continue;
    // An input that already has an edge keeps it, so the document's own wiring wins and no second
    // account is linked in.
    const bool linked = std::any_of(workflow.edges.begin(), workflow.edges.end(), [&](const auto& e) {
      return e.to_node == step.id && e.to_port == input->id;
    });
    if (linked) continue;
    // The service for a step is the first service type that lists the step's type in suggest_next.
    const NodeType* service = first_type(registry, [&](const NodeType& t) {
      return t.kind == NodeKind::Service &&
             std::find(t.suggest_next.begin(), t.suggest_next.end(), type->type_id) !=
                 t.suggest_next.end();
    });
    if (service) {
      std::optional<Node> box;
      for (const Node& n : workflow.nodes) {
        if (n.type_id != service->type_id) continue;
        // Only a service box fed by this very account will do; one fed by another account would
        // tie the step to that one.
        const bool fed = std::any_of(workflow.edges.begin(), workflow.edges.end(), [&](const auto& e) {
          return e.from_node == account->id && e.to_node == n.id;
        });
        if (fed) {
          box = n;
          break;
        }
      }
      if (!box) {
        box = add_box_node(workflow, *service, x, y - 140);
        link_account_ports(registry, workflow, *account, *box, std::nullopt);
      }
      link_account_ports(registry, workflow, *box, step, input->id);
      continue;
    }
    // A step that sends as another box gets its "via" link from link_sends_as_steps instead.
    if (!type->links_from) link_account_ports(registry, workflow, *account, step, input->id);
  }
}

// Nodes come first, then edges, slots, added boxes, labels, step counts and notes, each part
// relying on those before it. Node ids are translated through one map, so the draft refers only to
// its own nodes; a reference the map doesn't know is dropped.
core::Result<PipelineDraft> import_pipeline_file(std::string_view text,
                                                 const registry::Registry& registry,
                                                 std::size_t step_limit, ImportMode mode) {
  PipelineFile doc = TRY(read_pipeline_file_text(text));
  if (doc.nodes.size() > step_limit)
    return core::fail(fmt::format("A pipeline can have at most {} nodes.", step_limit));

  PipelineDraft draft;
  std::unordered_map<std::string, std::string> ids;
  // The ids are given out before any node is built, so that a parent can name a node further down
  // the list.
  for (const Node& n : doc.nodes) ids[n.id] = core::new_id();
  std::unordered_set<std::string> unknown;
  std::unordered_set<std::string> made;
  std::vector<Node> nodes;

  for (const Node& given : doc.nodes) {
    // A copy is upgraded before its type is looked up, so the type and settings below are the
    // upgraded ones, while given.id remains the key into ids.
    Node n = given;
    store::upgrade_stored_node(n);
    const std::string& new_id = ids.at(given.id);
    // Nodes with the same document id share one new id. The first is kept and the others are
    // dropped, which keeps ids unique in the draft.
    if (!made.insert(new_id).second) continue;
    Node out;
    out.id = new_id;
    out.position = {place(n.position.x), place(n.position.y)};
    if (n.parent) {
      if (auto it = ids.find(*n.parent); it != ids.end()) out.parent = it->second;
    }
    const NodeType* type = type_of(registry, n.type_id);
    // A step with no usable type becomes a note, so the user can see what is missing. Its document
    // id goes into unknown, and edges and slots leave it out: when A leads to X and X to B, an
    // unknown X leaves A and B without those edges.
    if (!type || type->kind == NodeKind::Empty) {
      unknown.insert(given.id);
      const std::string shown = first_chars(n.type_id, 80);
      draft.notes.push_back(fmt::format(
          "A step of type “{}” isn't in this Talvick (made by a newer version?); it's a note on "
          "the canvas now.",
          shown));
      out.type_id = "core.note";
      out.kind = NodeKind::Note;
      out.config = Json{{"text", "Missing step: " + shown}};
      nodes.push_back(std::move(out));
      continue;
    }
    // The kind comes from the registry and not the document, so a file can't pass an action off as
    // a note.
    out.type_id = std::string(type->type_id);
    out.kind = type->kind;
    out.config = imported_settings(*type, n.config);
    if (type->type_id == kSoundType) {
      const std::string* wanted = text_member(n.config, "sound");
      const std::string* kept = text_member(out.config, "sound");
      // imported_settings keeps the default when it refuses a sound, so a difference between the
      // two means the wanted one was replaced. The note shows "system:Ping" as "Ping".
      if (wanted && (!kept || *kept != *wanted)) {
        std::string_view name = *wanted;
        if (name.size() >= 7 && name.starts_with("system:")) name.remove_prefix(7);
        add_note_once(draft.notes,
                      fmt::format("The sound “{}” isn't in this Talvick; “{}” plays {} instead.",
                                  first_chars(name, 40), type->name, chime_label()));
      }
    }
    nodes.push_back(std::move(out));
  }

  std::vector<store::Edge> edges;
  for (const store::Edge& e : doc.edges) {
    if (unknown.contains(e.from_node) || unknown.contains(e.to_node)) continue;
    auto from = ids.find(e.from_node);
    auto to = ids.find(e.to_node);
    if (from == ids.end() || to == ids.end()) continue;
    edges.push_back({core::new_id(), from->second, first_chars(e.from_port, 64), to->second,
                     first_chars(e.to_port, 64)});
  }

  std::set<std::string> taken_ids;
  for (const Slot& given : doc.slots) {
    // The document's step count isn't carried over; collect_draft_needs counts again from the
    // nodes that came in.
    Slot slot;
    for (const std::string& id : given.nodes) {
      if (unknown.contains(id)) continue;
      if (auto it = ids.find(id); it != ids.end()) slot.nodes.push_back(it->second);
    }
    Need need = given.need;
    switch (need.kind) {
      case NeedKind::Account: {
        // An account can be asked for only if the registry has an account type of that provider.
        // The continue drops the slot and goes on to the next one.
        const bool known =
            std::any_of(registry.types.begin(), registry.types.end(), [&](const NodeType& t) {
              return t.kind == NodeKind::Account && t.provider && *t.provider == need.provider;
            });
        if (!known) continue;
        break;
      }
      case NeedKind::WebCredential:
        need.origin = first_chars(need.origin, 200);
        break;
      case NeedKind::McpServer:
        need.server_name = first_chars(need.server_name, 100);
        if (need.tools.size() > 50) need.tools.resize(50);
        for (std::string& tool : need.tools) tool = first_chars(tool, 128);
        break;
      case NeedKind::EmailList:
        need.list_name = first_chars(need.list_name, 80);
        break;
      case NeedKind::Setting:
        // Setting questions come only from the program's own templates.
        continue;
    }
    // The id is claimed only when the slot still has nodes, as || stops at the first true. A slot
    // left empty by unknown steps therefore doesn't block a later one with the same id.
    if (slot.nodes.empty() || !taken_ids.insert(given.id).second) continue;
    slot.id = first_chars(given.id, 40);
    slot.need = std::move(need);
    draft.slots.push_back(std::move(slot));
  }

  // Trimmed before it is cut, so leading white space uses up none of the allowed length.
  std::string name = first_chars(trim_white(doc.name), engine::kMaxPipelineNameChars);
  if (name.empty()) name = "Imported pipeline";
  draft.pipeline.id = core::new_id();
  draft.pipeline.name = std::move(name);
  draft.pipeline.nodes = std::move(nodes);
  draft.pipeline.edges = std::move(edges);

  // Only a proposal gets boxes and server slots added; a pipeline file keeps those it came with.
  // Both steps must be done before collect_draft_needs looks at the nodes and slots.
  if (mode == ImportMode::Proposal) {
    add_account_boxes(registry, draft.pipeline);
    // The MCP servers a proposal's tool steps name are asked for, as the user's own choice.
    add_mcp_tool_slots(draft.pipeline.nodes, draft.slots);
  }
  (void)engine::link_sends_as_steps(registry, draft.pipeline);

  for (const auto& [doc_id, labels] : doc.feed_labels) {
    if (mode == ImportMode::Proposal) break;  // a proposal makes no feeds or tags
    auto mapped = ids.find(doc_id);
    if (mapped == ids.end() ||
        !store::has_node(draft.pipeline.nodes, mapped->second, kFeedWindowType))
      continue;
    // Names are checked one by one, so a bad feed name or tag is dropped without failing the
    // import.
    NodeLabels kept;
    if (labels.feed)
      if (auto feed = check_feed_name(*labels.feed)) kept.feed = std::move(*feed);
    for (const TagLabel& tag : labels.tags) {
      auto tag_name = check_tag(tag.name, tag.colour);
      if (!tag_name || kept.tags.size() == 5) continue;
      // Tags that differ only in case are one tag: of "News" and "news", the first is kept with
      // its colour.
      const std::string lower = core::to_lower(*tag_name);
      if (std::any_of(kept.tags.begin(), kept.tags.end(),
                      [&](const TagLabel& t) { return core::to_lower(t.name) == lower; }))
        continue;
      kept.tags.push_back({std::move(*tag_name), tag.colour});
    }
    if (!kept.feed && kept.tags.empty()) continue;
    draft.labels.emplace(mapped->second, std::move(kept));
  }

  // Needs the boxes added above, because an account box that no slot names gets its slot here.
  collect_draft_needs(draft.pipeline.nodes, registry, draft.slots);

  for (const Node& node : draft.pipeline.nodes) {
    const NodeType* type = type_of(registry, node.type_id);
    const Json* props = type ? schema_properties(*type) : nullptr;
    if (!props) continue;
    // Asks the user for a pick when neither the node nor the type's default has a value.
    // imported_settings has refused the formats in kForeignFormats, so a picker of such a format
    // is asked for again even if the document held a value, unless the default supplies one.
    for (const auto& [key, prop] : props->items()) {
      if (!is_picker_setting(*type, key)) continue;
      const Json* value = member(node.config, key);
      const Json* def = member(type->default_config, key);
      if ((value && setting_value_text(*value)) || (def && setting_value_text(*def))) continue;
      add_note_once(draft.notes,
                    fmt::format("Choose {} on “{}”.", setting_title(*type, key), type->name));
    }
  }
  draft.id = core::new_id();
  return draft;
}

}  // namespace talvick::pipelines::service
