/*
 * Builds and runs three Google Docs steps: copy a template and fill its placeholders, append text
 * to a doc, and read a doc's text. Each run function first requires an account, then picks its doc
 * through doc_for_step, then calls Drive or Docs through the engine and turns failures into step
 * errors. Filling a template goes from the doc's text to the placeholders found in it, pairs those
 * with values from the settings or the input, and ends as one batch of replace requests.
 * docs_types ties the run functions to their settings, outputs and checks. Nothing is kept between
 * runs.
 */
#include "pipelines/nodes/google/docs.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/endpoints.h"
#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/google/drive_comments.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::google {

namespace {

using core::Json;
using registry::StepError;
using registry::StepOutcome;

constexpr std::string_view kDocMime = "application/vnd.google-apps.document";
constexpr std::string_view kNoDocsAccount = "Choose an account in this step's settings, or put it after a Google trigger.";

StepOutcome failed(StepError e) { return registry::StepFailed{std::move(e)}; }
// For failures that a second try can't cure, such as a missing account or an empty name.
StepOutcome plain(std::string_view m) { return failed(registry::not_retryable(std::string(m))); }
std::string trimmed(std::string_view t) { return std::string(store::trim_unicode_space(t)); }
std::string gone(const std::string& name) {
  return fmt::format("Can't open \u201c{}\u201d any more: it was deleted, or its access was removed. Choose it again.",
                     name);
}
// A 404 becomes a message naming the doc and is not retried; every other status keeps the engine's
// own mapping.
StepError api_failure(const std::string& name, engine::ApiError error) {
  if (error.status == 404) return registry::not_retryable(gone(name));
  return engine::step_error_from_api(std::move(error));
}
// Follows nested keys and returns null as soon as a level is missing or isn't an object. The
// result points into v, so it must not outlive it. A key that is present with a JSON null gives a
// pointer to that null, which is why callers still test the type.
const Json* path_of(const Json& v, std::initializer_list<const char*> keys) {
  const Json* at = &v;
  for (const char* k : keys) {
    if (!at->is_object() || !at->contains(k)) return nullptr;
    at = &(*at)[k];
  }
  return at;
}

struct DocText {
  std::string title;
  std::string text;
};

// The caller must have checked context.account, which is dereferenced here. The fallback serves
// twice: as the doc's name in a 404 message, and as the title when the answer has no string title.
std::expected<DocText, StepError> fetch_doc_text(const registry::StepContext& context, const std::string& id,
                                                  const std::string& fallback) {
  engine::ApiRequest request;
  request.path = docs_address("/documents/" + id);  // a checked Drive id
  auto answer = engine::call_service_json(engine::pipeline_host(context), *context.account, std::move(request));
  if (!answer) return std::unexpected(api_failure(fallback, std::move(answer.error())));
  DocText out;
  // An answer without body content isn't an error; the text just stays empty.
  if (const Json* content = path_of(*answer, {"body", "content"})) doc_content_text(*content, out.text);
  out.title = answer->is_object() && answer->contains("title") && (*answer)["title"].is_string()
                  ? (*answer)["title"].get<std::string>() : fallback;
  return out;
}

// Allows letters and numbers of any script, plus space, dot, underscore and hyphen. Braces, colons
// and line breaks are refused, so ordinary text caught between two pairs of braces is less likely
// to pass as a placeholder.
bool placeholder_char(UChar32 c) {
  if (c == ' ' || c == '.' || c == '_' || c == '-') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The limit of 100 counts UTF-8 bytes, not characters, so a name of two-byte letters can hold 50
// of them. Malformed UTF-8 makes U8_NEXT yield a negative value, and the name is refused.
// "client.name" passes; "a:b" doesn't.
bool placeholder_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  // U8_NEXT moves i past each whole character, so the loop has no increment of its own.
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !placeholder_char(c)) return false;
  }
  return true;
}

}  // namespace

// The path must bring its own leading slash, as nothing is put between it and the version.
std::string docs_address(std::string_view path) { return core::endpoints()->google_docs + "/v1" + std::string(path); }

// A doc chosen in the settings wins over the input. Only a caller passing from_input may fall back
// to the input's file; the two steps that write pass false, so an incoming item can't decide which
// doc they touch.
std::expected<ChosenFile, StepError> doc_for_step(const Json& settings, const Json& input, bool from_input) {
  if (auto files = chosen_files(settings); !files.empty()) return files.front();
  if (!from_input) return std::unexpected(registry::not_retryable("Choose the doc in this step's settings."));
  // The input counts only when its mimeType is exactly the Docs one and its fileId is a string, so
  // a comment on a sheet, for instance, ends in the message below.
  if (input.is_object() && input.contains("mimeType") && input["mimeType"] == Json(kDocMime) &&
      input.contains("fileId") && input["fileId"].is_string()) {
    // Dresses the input's file up as a "files" setting, so that chosen_files handles it just like
    // a picked one. A missing name or link goes in as null.
    const Json picked{{"files", {{{"id", input["fileId"]},
                                  {"name", input.value("fileName", Json())},
                                  {"url", input.value("fileUrl", Json())},
                                  {"mimeType", kDocMime}}}}};
    if (auto files = chosen_files(picked); !files.empty()) return files.front();
  }
  return std::unexpected(
      registry::not_retryable("Choose the doc in this step's settings, or put it after a Google Docs trigger."));
}

namespace {

// Adds what fits below kLongestDocText, cut at a character's start; false once the text is full.
bool add_capped(std::string& text, std::string_view more) {
  // Once the text is full even an empty addition returns false, which is what ends the callers'
  // loops.
  if (text.size() >= kLongestDocText) return false;
  std::size_t n = std::min(more.size(), kLongestDocText - text.size());
  // When the cut falls inside a character, n steps back over continuation bytes to that
  // character's first byte. With 2 bytes of room for "aé" (3 bytes), more[2] is a continuation
  // byte, so n drops to 1 and only "a" is added.
  if (n < more.size())
    while (n > 0 && (static_cast<unsigned char>(more[n]) & 0xC0) == 0x80) --n;
  text.append(more.substr(0, n));
  return n == more.size();
}

}  // namespace

// Appends to text rather than replacing it, so the cap covers the whole doc across the recursive
// calls for table cells and tables of contents. Each cell is followed by a tab and each row by a
// line break: cells holding "A\n" and "B\n" give "A\n\tB\n\t\n". Other kinds of element add
// nothing.
void doc_content_text(const Json& content, std::string& text) {
  if (!content.is_array()) return;
  for (const Json& element : content) {
    // A nested call returns no status, so the size is tested again before each element.
    if (text.size() >= kLongestDocText) return;
    if (const Json* runs = path_of(element, {"paragraph", "elements"}); runs && runs->is_array())
      for (const Json& run : *runs)
        if (const Json* t = path_of(run, {"textRun", "content"}); t && t->is_string())
          if (!add_capped(text, t->get_ref<const std::string&>())) return;
    if (const Json* rows = path_of(element, {"table", "tableRows"}); rows && rows->is_array()) {
      for (const Json& row : *rows) {
        if (const Json* cells = path_of(row, {"tableCells"}); cells && cells->is_array()) {
          for (const Json& cell : *cells) {
            if (const Json* c = path_of(cell, {"content"})) doc_content_text(*c, text);
            if (!add_capped(text, "\t")) return;
          }
        }
        if (!add_capped(text, "\n")) return;
      }
    }
    if (const Json* toc = path_of(element, {"tableOfContents", "content"})) doc_content_text(*toc, text);
  }
}

// Reads one "name: value" pair per line, splitting at the first colon, so "time: 10:30" gives the
// name "time" and the value "10:30". Lines with no colon or no name are skipped without an error.
// Repeated names are all kept; resolve_placeholders takes the first.
std::vector<FillEntry> fill_entries(const Json& settings, const Json& input) {
  std::vector<FillEntry> out;
  const std::string text = registry::text_setting(settings, "fill");
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    // For a last line without a line break, end is the text's size, so begin lands past it and the
    // loop ends.
    begin = end + 1;
    // Text with Windows line endings leaves a carriage return at the end of each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trimmed(line.substr(0, colon));
    while (name.starts_with("{{")) name.erase(0, 2);
    while (name.ends_with("}}")) name.erase(name.size() - 2);
    // Trimmed a second time because removing the braces can expose spaces: "{{ name }}" becomes "
    // name " and then "name".
    name = trimmed(name);
    if (name.empty()) continue;
    // Fields are filled in only after the text has been split, so a line break or colon inside an
    // input value stays in this entry and can't start another.
    out.push_back({name, store::render_template(trimmed(line.substr(colon + 1)), input)});
  }
  return out;
}

// Scans for pairs of braces from left to right and stops at an opening pair that is never closed.
// Beyond kMostPlaceholders the scan goes on but adds nothing.
std::vector<Placeholder> find_doc_placeholders(std::string_view text) {
  std::vector<Placeholder> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    // The raw text is kept exactly as written, since the replace request has to match it in the
    // doc; the trimmed name is for looking up values. "{{ name }}" has the raw text " name " and
    // the name "name".
    Placeholder p{std::string(text.substr(open + 2, close - open - 2)), {}};
    p.name = trimmed(p.raw);
    // Moved on before the checks, so a refused name can't be found again on the next turn.
    at = close + 2;
    if (!placeholder_name(p.name) || out.size() >= kMostPlaceholders) continue;
    // Duplicates are judged by raw text, not by name: "{{name}}" and "{{ name }}" both stay, as
    // each spelling needs its own request, while repeats of one spelling are covered by a single
    // replaceAllText.
    if (std::none_of(out.begin(), out.end(), [&](const Placeholder& q) { return q.raw == p.raw; })) out.push_back(std::move(p));
  }
  return out;
}

// The settings' entries come first, matched without regard to ASCII case, so "Name: Ada" fills
// {{name}}; the input is asked only when no entry matches. An entry with an empty value still
// counts and blanks the placeholder. A name with no value, or a null one, is reported as unfilled
// and its placeholder stays in the doc.
Pairing resolve_placeholders(const std::vector<Placeholder>& found, const std::vector<FillEntry>& fill, const Json& input) {
  Pairing out;
  for (const Placeholder& p : found) {
    std::optional<std::string> value;
    for (const FillEntry& e : fill) {
      if (core::iequals_ascii(e.name, p.name)) {
        value = e.value;
        break;
      }
    }
    if (!value) {
      // Strings go in without quotes; other values go in as their JSON text, so the number 42
      // becomes "42".
      if (const Json* v = store::lookup_path(input, p.name); v && !v->is_null())
        value = v->is_string() ? v->get<std::string>() : v->dump();
    }
    if (value) out.filled.emplace_back(p.raw, std::move(*value));
    else out.unfilled.push_back(p.name);
  }
  return out;
}

// Puts the braces back around the raw text, because Placeholder holds only what stood between
// them. With matchCase on, {{Name}} and {{name}} are replaced by separate requests.
Json replace_text_requests(const Pairing& pairing) {
  Json out = Json::array();
  for (const auto& [raw, value] : pairing.filled)
    out.push_back(Json{{"replaceAllText", {{"containsText", {{"text", "{{" + raw + "}}"}, {"matchCase", true}}},
                                           {"replaceText", value}}}});
  return out;
}

// Looks at the name as typed, before fields are filled in. A name like "{{subject}}" passes here
// and can still come out empty, so the run function tests it again.
std::vector<std::string> from_template_check(const Json& settings) {
  std::vector<std::string> problems = check_files_chosen(settings);
  if (store::trim_unicode_space(registry::text_setting(settings, "name")).empty())
    problems.emplace_back("The new doc needs a name");
  return problems;
}

// Copies the template first and then edits only the copy, so the template is never written to. A
// dry run or practice mode stops before the copy and reports what would be filled.
StepOutcome from_template_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return plain(kNoDocsAccount);
  auto doc = doc_for_step(settings, input, false);
  if (!doc) return failed(doc.error());
  const std::string name = trimmed(store::render_template(registry::text_setting(settings, "name"), input));
  if (name.empty()) return plain("The new doc's name came out empty.");
  const auto fill = fill_entries(settings, input);
  const bool dry = context.testing == registry::DryRun::Yes;
  auto names_of = [](const Pairing& p) {
    Json list = Json::array();
    for (const auto& [raw, value] : p.filled) list.push_back(trimmed(raw));
    return list;
  };
  // Only a JSON true turns practice on; a missing setting or the string "true" doesn't.
  if (dry || (settings.is_object() && settings.value("practice", Json(false)) == Json(true))) {
    // No copy exists in this branch, so the placeholders are read from the template itself.
    auto read = fetch_doc_text(context, doc->id, doc->name);
    if (!read) return failed(read.error());
    const Pairing pairing = resolve_placeholders(find_doc_placeholders(read->text), fill, input);
    Json filled = Json::array();
    for (const auto& [raw, value] : pairing.filled) filled.push_back(Json{{"placeholder", trimmed(raw)}, {"value", value}});
    // Exactly one of dryRun and practice is true here: a dry run with practice also on is reported
    // as a dry run.
    return registry::StepOutput{Json{{"dryRun", dry}, {"practice", !dry}, {"wouldCreate", name}, {"filled", filled},
                                     {"unfilled", pairing.unfilled}},
                                std::nullopt};
  }
  engine::PipelineHost& host = engine::pipeline_host(context);
  engine::ApiRequest copy;
  copy.method = "POST";
  copy.path = drive_address("/files/" + doc->id + "/copy");
  // Asks Drive for just the fields used below; webViewLink has to be listed for the "url" output
  // to get a value.
  copy = engine::with_query(std::move(copy), "fields", "id,name,mimeType,webViewLink");
  copy.body = engine::JsonBody{Json{{"name", name}}};
  auto made = engine::call_service_json(host, *context.account, std::move(copy));
  if (!made) {
    if (made.error().status == 404) return plain(gone(doc->name));
    // A copy that got no answer may exist already: never made twice.
    return failed(engine::send_error_from_api(std::move(made.error())));
  }
  const std::string id = made->is_object() && made->contains("id") && (*made)["id"].is_string()
                             ? (*made)["id"].get<std::string>() : std::string();
  if (id.empty()) return plain("Google Drive didn't return the copy.");
  // The returned id is joined into the Docs paths below without escaping, so it must first pass as
  // a Drive id.
  if (!is_drive_id(id)) return plain("Google Drive didn't return the copy.");
  // Reads the copy rather than the template, so the requests are built from the very text they
  // will change. From here on the new doc already exists in Drive, even if a later call fails.
  auto read = fetch_doc_text(context, id, name);
  if (!read) return failed(read.error());
  const Pairing pairing = resolve_placeholders(find_doc_placeholders(read->text), fill, input);
  // With nothing to fill, the update is skipped and the copy stands as it is.
  if (!pairing.filled.empty()) {
    engine::ApiRequest update;
    update.method = "POST";
    update.path = docs_address("/documents/" + id + ":batchUpdate");
    update.body = engine::JsonBody{Json{{"requests", replace_text_requests(pairing)}}};
    auto filled = engine::call_service_json(host, *context.account, std::move(update));
    if (!filled) return failed(engine::step_error_from_api(std::move(filled.error())));
  }
  // The name falls back to the one asked for and the link to null when Drive leaves them out.
  // Unfilled placeholders don't fail the step; they are listed for the next one.
  return registry::StepOutput{
      Json{{"created", true},
           {"docId", id},
           {"name", made->is_object() && made->contains("name") && (*made)["name"].is_string() ? (*made)["name"] : Json(name)},
           {"url", made->is_object() && made->contains("webViewLink") ? (*made)["webViewLink"] : Json(nullptr)},
           {"filled", names_of(pairing)},
           {"unfilled", pairing.unfilled}},
      std::nullopt};
}

// Fills in the text, passes it through the confirm or practice gate, and sends what comes back
// from the gate. The doc must be chosen in the settings.
StepOutcome append_text_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return plain(kNoDocsAccount);
  auto doc = doc_for_step(settings, input, false);
  if (!doc) return failed(doc.error());
  const std::string text = store::render_template(registry::text_setting(settings, "text"), input);
  // Tested before the gate, so nobody is asked to approve an empty text.
  if (store::trim_unicode_space(text).empty()) return plain("The text to add is empty.");
  registry::GateAsk ask;
  ask.title = "Add this to the doc?";
  ask.message = fmt::format("At the end of \u201c{}\u201d", doc->name);
  ask.data = Json{{"doc", doc->name}, {"text", text}};
  // The link is shown only if same_file_link accepts it for this doc's id. The lambda holds its
  // own copy and ignores the data it is given, so later changes to the text don't affect the link.
  if (auto link = same_file_link(doc->url, doc->id))
    ask.link = std::make_shared<const std::function<std::string(const Json&)>>([l = *link](const Json&) { return l; });
  engine::PipelineHost& host = engine::pipeline_host(context);
  registry::GateContext gate{host, context.run, context.node_id, context.testing, {}};
  auto decided = registry::confirm_or_practice(gate, settings, std::move(ask));
  // Finished means the gate has already settled the outcome, so it is returned as it stands and
  // the doc is not touched.
  if (auto* finished = std::get_if<registry::Finished>(&decided)) return std::move(finished->outcome);
  // From here on the gate's data counts, not the text rendered above, so that what is sent is what
  // was approved.
  const Json approved = std::get<registry::Proceed>(decided).data();
  const std::string final_text = registry::text_setting(approved, "text");
  // An approved text can come back blank; that ends as a rejection rather than a failure.
  if (store::trim_unicode_space(final_text).empty())
    return registry::StepRejected{"The text was left empty; nothing was added"};
  // The empty endOfSegmentLocation points at the end of the doc's body, and the leading line break
  // starts a new paragraph there: "Hi" is sent as "\nHi".
  engine::ApiRequest update;
  update.method = "POST";
  update.path = docs_address("/documents/" + doc->id + ":batchUpdate");
  update.body = engine::JsonBody{
      Json{{"requests", Json::array({{{"insertText", {{"endOfSegmentLocation", Json::object()}, {"text", "\n" + final_text}}}}})}}};
  auto answer = engine::call_service_json(host, *context.account, std::move(update));
  if (!answer) return failed(api_failure(doc->name, std::move(answer.error())));
  // Reports the approved text, which may differ from the one first rendered.
  return registry::StepOutput{Json{{"added", true}, {"docId", doc->id}, {"doc", doc->name}, {"text", final_text}},
                              std::nullopt};
}

// Hands the input on with the doc's title, text and id added, replacing input fields of the same
// names. An input that isn't an object is dropped and the output holds just those three.
StepOutcome read_doc_run(const registry::StepContext& context, const Json& settings, const Json& input) {
  if (!context.account) return plain(kNoDocsAccount);
  auto doc = doc_for_step(settings, input, true);
  if (!doc) return failed(doc.error());
  auto read = fetch_doc_text(context, doc->id, doc->name);
  if (!read) return failed(read.error());
  Json out = input.is_object() ? input : Json::object();
  out["docTitle"] = read->title;
  // A second limit, counted in characters, on top of the byte cap that applied while the text was
  // gathered.
  out["docText"] = core::truncate_chars(read->text, kMostDocTextChars);
  out["docId"] = doc->id;
  return registry::StepOutput{std::move(out), std::nullopt};
}

namespace {

using registry::DataKind;
using registry::FieldKind;

// Sets what the three Docs types share. Outputs, settings and the run function are left to the
// caller.
registry::NodeType docs_base(std::string_view id, std::string_view name, std::string_view description) {
  registry::NodeType t = registry::new_node_type(id, name, registry::NodeKind::Action);
  t.description = description;
  t.category = "google";
  t.icon = "doc";
  t.summary = "{files}";
  t.inputs = {{"in", "Data", DataKind::Any}};
  t.scopes = {kDriveFileScope};
  return t;
}

Json text_property(std::string_view title, std::string_view help, int max, bool area) {
  Json p{{"type", "string"}, {"title", title}, {"description", help}, {"maxLength", max}};
  if (area) p["format"] = "textarea";
  return p;
}

}  // namespace

// Each type is built in the same order: the plain settings are gathered and handed over by
// set_settings, and only then do the helpers that work directly on config_schema add the picker,
// confirm and retry parts.
std::vector<registry::NodeType> docs_types() {
  registry::NodeType from = docs_base(
      "docs.action.from_template", "Create doc from template (Google Docs)",
      "Copies the template doc you choose and fills in its {{placeholders}} (write them in the doc like {{name}}). The "
      "copy is yours and only Talvick's to edit; it doesn't change the template.");
  from.outputs = {{"out", "New doc", DataKind::Json}};
  from.suggest_next = {"local.notify.desktop", "gmail.action.send"};
  from.keywords = {"docs", "document", "template", "create", "copy", "fill", "letter"};
  registry::SchemaParts p;
  // An empty schema with an empty list as default holds the place of "files" at the front;
  // add_picked_files_setting describes it further down.
  registry::add_setting(p, "files", Json::object(), Json::array());
  registry::add_setting(p, "name", text_property("New doc's name", "The copy's name in Drive. Fields work, e.g. {{subject}}.", 500, false),
                        "{{subject}}");
  registry::add_setting(p, "fill",
                        text_property("Fill in",
                                      "name: value, one per line, for the doc's {{name}} placeholders. A placeholder not "
                                      "listed here is filled from the input's field of that name.",
                                      20000, true),
                        "");
  // This step has no confirm gate, so it declares its own practice setting, which
  // from_template_run reads under this same key.
  registry::add_setting(p, "practice", Json{{"type", "boolean"}, {"title", "Practice mode: create nothing"}}, false);
  registry::set_settings(from, std::move(p));
  add_picked_files_setting(from.config_schema, kDocMime, "Template doc", "The doc to copy, chosen with Google's picker. It stays as it is.", 1);
  // Both writing steps pass 0 here while the reading step passes 1: repeating a copy or an append
  // would add something twice, and repeating a read changes nothing.
  registry::add_retries_setting(from.config_schema, from.default_config, 0);
  from.output_fields = {{"created", "The doc was made", "true", FieldKind::YesNo, false},
                        {"docId", "The new doc's ID", "1AbCdEfGhIjKlMnOp", FieldKind::Text, false},
                        {"name", "The new doc's name", "Contract \u2013 Zir Vuv", FieldKind::Text, false},
                        {"url", "Opens the new doc", "https://docs.google.com/document/d/1AbC\u2026/edit", FieldKind::Link, false},
                        {"filled", "The placeholders filled in", "name, date", FieldKind::List, false},
                        {"unfilled", "Placeholders left as they were", "price", FieldKind::List, true}};
  from.check_fn = from_template_check;
  from.run_fn = from_template_run;

  registry::NodeType append = docs_base(
      "docs.action.append", "Add text to a doc (Google Docs)",
      "Adds text at the end of the doc you choose, as a new paragraph. Everyone who can open the doc sees it. Asks you "
      "first unless you turn that off.");
  append.outputs = {{"out", "Added", DataKind::Json}};
  append.suggest_next = {"local.notify.desktop"};
  append.keywords = {"docs", "document", "append", "add", "write", "log", "journal"};
  registry::SchemaParts a;
  registry::add_setting(a, "files", Json::object(), Json::array());
  registry::add_setting(a, "text",
                        text_property("Text to add at the end",
                                      "Added on a new line at the end of the doc. Fields are filled in, e.g. {{summary}}.", 20000, true),
                        "{{summary}}");
  registry::set_settings(append, std::move(a));
  add_picked_files_setting(append.config_schema, kDocMime, "Doc", "The doc to add to, chosen with Google's picker.", 1);
  // These settings belong to the confirm_or_practice call in append_text_run.
  registry::add_confirm_practice_settings(append.config_schema, append.default_config, "Ask me before adding it (recommended)",
                                          "Practice mode: log the text, add nothing");
  registry::add_retries_setting(append.config_schema, append.default_config, 0);
  append.output_fields = {{"added", "The text was added", "true", FieldKind::YesNo, false},
                          {"docId", "The doc's ID", "1AbCdEfGhIjKlMnOp", FieldKind::Text, false},
                          {"doc", "The doc's name", "Meeting log", FieldKind::Text, false},
                          {"text", "The text added", "27 Oct: launch moved to Friday.", FieldKind::LongText, false}};
  // No check on the text here; append_text_run refuses one that comes out empty.
  append.check_fn = check_files_chosen;
  append.run_fn = append_text_run;

  registry::NodeType read = docs_base(
      "docs.action.read", "Read doc text (Google Docs)",
      "Reads the doc's text and adds {{docText}} and {{docTitle}}, for an AI step or a notification. Without a doc "
      "chosen, it reads the doc a Google Docs comment came from. Only reads.");
  read.outputs = {{"out", "With text", DataKind::Any}};
  read.suggest_next = {"ai.summarize", "ai.ask"};
  read.keywords = {"docs", "document", "read", "text", "content", "get"};
  read.testable = registry::Testable{registry::Testable::Kind::Live, {}};
  // Goes with read_doc_run, which copies the input's fields into its output.
  read.passes_on = true;
  registry::SchemaParts r;
  registry::add_setting(r, "files", Json::object(), Json::array());
  registry::set_settings(read, std::move(r));
  add_picked_files_setting(read.config_schema, kDocMime, "Doc",
                           "Chosen with Google's picker. Empty: the doc the input is about, such as one a Docs comment came from.", 1);
  registry::add_retries_setting(read.config_schema, read.default_config, 1);
  read.output_fields = {{"docTitle", "The doc's title", "Meeting log", FieldKind::Text, false},
                        {"docText", "The doc's text (long ones are cut)", "27 Oct: launch moved to Friday\u2026", FieldKind::LongText, false},
                        {"docId", "The doc's ID", "1AbCdEfGhIjKlMnOp", FieldKind::Text, false}};
  // No check function is set, unlike the other two, because an empty choice is valid here: the doc
  // can come from the input.
  read.run_fn = read_doc_run;
  // The catalog test expects the three ids in this order.
  return {std::move(from), std::move(append), std::move(read)};
}

}  // namespace talvick::pipelines::nodes::google
