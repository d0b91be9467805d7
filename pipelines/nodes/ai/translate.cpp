// Translate (local AI) and the languages the local model handles well.
#include <fmt/format.h>

#include <array>

#include "core/text.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/ai/ai.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"
#include "pipelines/store/template.h"

namespace talvick::pipelines::nodes::ai {
namespace {

using registry::DataKind;
using registry::FieldKind;
using registry::OutputField;
using registry::SchemaParts;
using registry::text_setting;
using store::trim_unicode_space;

// Translates fields of a pipeline item with the local AI and describes that step for the catalog.
// This table is the one source of languages: translate_catalog offers it as the setting's choices,
// translate_run turns the chosen code into a name with it, and languages_for_family returns its
// codes for a model it doesn't know. A run picks the fields, sends them as one flat JSON object
// and asks for an answer with the same keys. Each translation then goes back to the path it came
// from, and the last one also becomes "translation".
constexpr Language kLanguages[] = {
    {"en", "English"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"de", "German"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"nl", "Dutch"},
    {"tr", "Turkish"},
    {"ru", "Russian"},
    {"uk", "Ukrainian"},
    {"pl", "Polish"},
    {"cs", "Czech"},
    {"sk", "Slovak"},
    {"ro", "Romanian"},
    {"hu", "Hungarian"},
    {"el", "Greek"},
    {"bg", "Bulgarian"},
    {"sr", "Serbian"},
    {"hr", "Croatian"},
    {"bs", "Bosnian"},
    {"sl", "Slovenian"},
    {"mk", "Macedonian"},
    {"sq", "Albanian"},
    {"sv", "Swedish"},
    {"no", "Norwegian"},
    {"da", "Danish"},
    {"fi", "Finnish"},
    {"is", "Icelandic"},
    {"et", "Estonian"},
    {"lv", "Latvian"},
    {"lt", "Lithuanian"},
    {"be", "Belarusian"},
    {"ca", "Catalan"},
    {"gl", "Galician"},
    {"eu", "Basque"},
    {"cy", "Welsh"},
    {"ga", "Irish"},
    {"lb", "Luxembourgish"},
    {"mt", "Maltese"},
    {"af", "Afrikaans"},
    {"ar", "Arabic"},
    {"he", "Hebrew"},
    {"fa", "Persian"},
    {"ur", "Urdu"},
    {"hi", "Hindi"},
    {"bn", "Bengali"},
    {"pa", "Punjabi"},
    {"gu", "Gujarati"},
    {"mr", "Marathi"},
    {"ne", "Nepali"},
    {"si", "Sinhala"},
    {"ta", "Tamil"},
    {"te", "Telugu"},
    {"kn", "Kannada"},
    {"ml", "Malayalam"},
    {"zh-Hans", "Chinese (Simplified)"},
    {"zh-Hant", "Chinese (Traditional)"},
    {"yue", "Cantonese"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"vi", "Vietnamese"},
    {"th", "Thai"},
    {"lo", "Lao"},
    {"km", "Khmer"},
    {"my", "Burmese"},
    {"id", "Indonesian"},
    {"ms", "Malay"},
    {"tl", "Filipino (Tagalog)"},
    {"jv", "Javanese"},
    {"hy", "Armenian"},
    {"ka", "Georgian"},
    {"az", "Azerbaijani"},
    {"kk", "Kazakh"},
    {"uz", "Uzbek"},
    {"tt", "Tatar"},
    {"tg", "Tajik"},
    {"sw", "Swahili"},
    {"ht", "Haitian Creole"},
};
// Guards against a row dropped or doubled by accident. A language added on purpose changes this
// number, and also the counts and positions that the LanguageFamilies test expects.
static_assert(std::size(kLanguages) == 78);

// Codes here and in the next two lists are spelled as in kLanguages, so a caller can match them
// against that table. The order is kept in the result, and the test compares it for this list and
// kLlama.
constexpr std::string_view kQwen2[] = {"zh-Hans", "zh-Hant", "en", "fr", "es", "pt", "de",
                                       "it",      "ru",      "ja", "ko", "vi", "th", "ar"};
constexpr std::string_view kLlama[] = {"en", "de", "fr", "it", "pt", "hi", "es", "th"};
constexpr std::string_view kMistral[] = {"en", "fr", "de",      "es",      "it", "pt", "nl",
                                         "ru", "zh-Hans", "zh-Hant", "ja", "ko", "ar", "hi"};

// The views point into the static table, so they stay valid after the vector is gone.
std::vector<std::string_view> all_codes() {
  std::vector<std::string_view> codes;
  for (const Language& l : kLanguages) codes.push_back(l.code);
  return codes;
}

// A value as the text the model translates: a text as it is, null as nothing, else JSON text.
std::string value_text(const Json* value) {
  // A null pointer is what a lookup gives for a path that isn't there, so a missing value and a
  // JSON null both end as empty text.
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  // Numbers, lists and objects go through here: 0 becomes "0" and {"n":1} becomes the text
  // {"n":1}, so neither counts as blank.
  return core::to_json_text(*value);
}

// The fields to translate: the named one, else the summary, else the subject, text and
// transcript that hold words; none of them: the whole item as "text" (`whole` set).
std::expected<std::vector<std::string>, StepError> fields_to_translate(const Json& settings,
                                                                       const Json& item,
                                                                       bool& whole) {
  // Set on each call, so the caller's flag is right on the early returns too.
  whole = false;
  const std::string named = field_path_setting(settings);
  if (!named.empty()) {
    // A named field without words is an error and not a reason to fall back to the others: the
    // user asked for that one. It isn't retryable, since the same input would fail again.
    if (!has_text_at(item, named)) {
      // fmt reads each doubled brace as one literal brace, so with the name reply the message says
      // {{reply}}.
      return std::unexpected(StepError{
          core::ErrorKind::Other,
          fmt::format("The input has no {{{{{}}}}} to translate. Put the step that adds it first, "
                      "or empty “Translate only this field”.",
                      named),
          false});
    }
    return std::vector<std::string>{named};
  }
  // A summary goes alone, without subject or text. It passes has_text_at, so unlike the three
  // fields below it may also be a number or a list.
  if (has_text_at(item, "summary")) return std::vector<std::string>{"summary"};
  std::vector<std::string> names;
  // The order matters beyond the prompt: translate_run copies the last name's translation to
  // "translation", so a transcript wins over the text, and the text over the subject.
  for (const char* key : {"subject", "text", "transcript"}) {
    // An item that is plain text or a list has no such fields and goes on to the whole-item case.
    if (!item.is_object()) break;
    auto it = item.find(key);
    if (it != item.end() && it->is_string() &&
        !trim_unicode_space(it->get_ref<const std::string&>()).empty())
      names.emplace_back(key);
  }
  // "text" is then only a label for the model and the place to write to; `whole` tells the caller
  // to read the item itself and not look up "text" in it.
  if (names.empty()) {
    whole = true;
    names.emplace_back("text");
  }
  return names;
}

// Writes the text at the dotted path, making (or replacing with) objects on the way.
void write_at_path(Json& out, std::string_view path, const std::string& text) {
  // Walks down one path part at a time. `at` has to be an object on each turn, which holds for
  // nested levels because of the replacement below and for the first one as long as the caller
  // passes an object.
  Json* at = &out;
  while (true) {
    // Without a dot, substr takes all that is left, which is the final key.
    std::size_t dot = path.find('.');
    std::string part(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*at)[part] = text;
      return;
    }
    // The [] adds a missing key as null, which isn't an object and is replaced as well. With "a.0"
    // and the list ["one","two"] at a, a becomes {"0": text}; an object there keeps its other
    // members.
    Json& next = (*at)[part];
    if (!next.is_object()) next = Json::object();
    at = &next;
    // Drops the part and its dot: for "a.b" the dot is at 1, two characters go and "b" is left.
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

std::span<const Language> translate_languages() { return kLanguages; }

// Judges the value by the text the model would get, so 0 and {} count as text, while null, a
// missing path and white space don't.
bool has_text_at(const Json& item, std::string_view path) {
  const Json* value = store::lookup_path(item, path);
  if (value == nullptr || value->is_null()) return false;
  return !trim_unicode_space(value_text(value)).empty();
}

FamilyLanguages languages_for_family(std::optional<std::string_view> family) {
  // The shortest names matched below have five letters, so a shorter one such as "phi" can't
  // match. `known` false tells the caller that the full list is a fallback and not a statement
  // about the model.
  if (!family || family->size() < 5) return {all_codes(), false};
  std::string f;
  // Lowers only A to Z, whatever the locale, so "LLAMA3.1" is matched as "llama3.1".
  for (char c : *family) f.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  const auto list = [](std::span<const std::string_view> codes) {
    return FamilyLanguages{{codes.begin(), codes.end()}, true};
  };
  // Tested before the split by length, because it covers the bare "qwen3" as well as longer names
  // such as "qwen3moe".
  if (f.starts_with("qwen3")) return {all_codes(), true};
  // Five-letter names must match exactly, longer ones by prefix. So "llama" gets its list, while
  // "llama2" doesn't start with "llama3" and ends as unknown.
  if (f.size() == 5) {
    if (f == "qwen2") return list(kQwen2);
    if (f == "llama") return list(kLlama);
  } else {
    if (f.starts_with("gemma3") || f.starts_with("gemma4")) return {all_codes(), true};
    if (f.starts_with("qwen2")) return list(kQwen2);
    if (f.starts_with("llama3")) return list(kLlama);
    if (f.size() >= 7 && f.starts_with("mistral")) return list(kMistral);
  }
  return {all_codes(), false};
}

// Builds the catalog entry in order: texts and ports, then the three settings, then the output
// fields and the run function. The setting keys here have to be the ones translate_run and its
// helpers read.
NodeType translate_catalog() {
  NodeType t = registry::new_node_type("ai.translate", "Translate (local AI)", store::NodeKind::Ai);
  t.category = "ai";
  t.icon = "ai";
  t.summary = "to {language}";
  t.description =
      "Translates the email or text with the local AI into the language you choose. Put it "
      "before Summarize to summarize the translation, or after it to translate just the "
      "{{summary}}. Adds {{translation}}.";
  t.inputs = {{"in", "Input", DataKind::Any}};
  t.outputs = {{"out", "Translated", DataKind::Any}};
  t.keywords = {"translate", "translation", "language", "translator",
                "localize",  "english",     "ai",       "ollama"};
  t.suggest_next = {"ai.summarize", "telegram.action.notify_phone", "local.notify.desktop"};
  t.testable = {registry::Testable::Kind::Live, {}};
  // Both lists are filled in one loop, so a label and its code share the same index.
  Json codes = Json::array(), names = Json::array();
  for (const Language& l : kLanguages) {
    codes.push_back(l.code);
    names.push_back(l.name);
  }
  SchemaParts parts;
  // codes and names are moved into the schema here and hold nothing useful afterwards.
  add_setting(parts, "language",
              {{"type", "string"},
               {"title", "Translate into"},
               {"description", "The language of {{translation}}."},
               {"enum", std::move(codes)},
               {"enumLabels", std::move(names)},
               {"format", "language"}},
              "en");
  // The empty default is what sends fields_to_translate to its automatic choice.
  add_setting(parts, "field",
              {{"type", "string"},
               {"title", "Translate only this field"},
               {"description",
                "Leave empty to translate the {{summary}} if an earlier Summarize step added one, "
                "otherwise the whole email or text. Write reply to translate a drafted {{reply}}."},
               {"maxLength", 200}},
              "");
  add_setting(parts, "instructions",
              {{"type", "string"},
               {"title", "Anything else"},
               {"description",
                "More for the local AI to keep in mind, such as Keep product names in English. "
                "Fields work."},
               {"maxLength", 1000},
               {"format", "textarea"}},
              "");
  set_settings(t, std::move(parts));
  registry::add_retries_setting(t.config_schema, t.default_config, 1);
  // Only the language is required: an empty field means the automatic choice, and empty
  // instructions add nothing to the prompt.
  t.config_schema["required"] = registry::text_list_value({"language"});
  // These names must stay the same as the two keys translate_run sets at its end.
  t.output_fields = {
      OutputField{"translation", "The translated text", "Hello, the meeting moved to Friday.",
                  FieldKind::LongText},
      OutputField{"translatedTo", "The language it was translated to", "English",
                  FieldKind::Text},
  };
  t.run_fn = translate_run;
  return t;
}

// Checks the language and the fields before it asks the model, so wrong settings cost no request.
// Results are collected in `out`, and a failure on a later field returns without it, so no
// half-translated item leaves the step.
StepOutcome translate_run(const StepContext& context, const Json& settings, const Json& input) {
  const std::string code = text_setting(settings, "language");
  std::string_view language;
  // The match is exact, so "EN" finds nothing. The name found is a view into the static table, and
  // an empty one afterwards means no match.
  for (const Language& l : kLanguages)
    if (l.code == code) language = l.name;
  if (language.empty()) {
    return registry::StepFailed{
        StepError{core::ErrorKind::Other, "Choose a language to translate into.", false}};
  }
  bool whole = false;
  auto names = fields_to_translate(settings, input, whole);
  if (!names) return registry::StepFailed{std::move(names.error())};

  // Keys are the whole paths: a field "a.b" is one flat key "a.b" here, in the schema and in the
  // answer. Only write_at_path splits it.
  Json material = Json::object();
  Json properties = Json::object();
  for (const std::string& name : *names) {
    std::string text = whole ? value_text(&input) : value_text(store::lookup_path(input, name));
    // The cut applies to each field by itself, so subject, text and transcript don't share one
    // allowance.
    material[name] = core::truncate_chars(text, kPromptChars);
    properties[name] = Json{{"type", "string"}};
  }
  // Fields in the instructions are filled from the input first and trimmed after, so a template
  // that renders to blanks adds no "Also:" to the prompt.
  std::string extra(
      trim_unicode_space(store::render_template(text_setting(settings, "instructions"), input)));
  if (!extra.empty()) extra = " Also: " + extra;

  engine::LocalAiRequest request;
  request.system = fmt::format(
      "You are a translator. Translate faithfully and naturally into {0}, keeping the meaning, "
      "tone, names, numbers, links and line breaks. Don't add notes, explanations or anything "
      "that isn't in the original. Text already in {0} stays as it is.\n\n{1}",
      language, kMaterialGuard);
  // defuse_material runs on the finished JSON text before material_block wraps it. The other way
  // round it would work on the block's own tags too.
  request.user = fmt::format(
                     "The material is a JSON object. Translate the value of each key into {} and "
                     "answer with the same keys.{}",
                     language, extra) +
                 material_block(defuse_material(core::to_pretty_json_text(material)));
  // All names are required, so the schema asks the model for each key and not just some.
  // `properties` is moved and not used again.
  request.format = Json{{"type", "object"}, {"properties", std::move(properties)},
                        {"required", Json(*names)}};
  auto answer = engine::pipeline_host(context).wait_local_ai(request);
  if (!answer) return registry::StepFailed{local_ai_failed(answer.error().message)};

  Json out = output_base(input);
  std::string last;
  for (const std::string& name : *names) {
    std::string translated;
    // The schema doesn't replace this check: an answer that isn't an object, lacks the key or
    // holds something other than text leaves `translated` empty.
    if (answer->is_object())
      if (auto it = answer->find(name); it != answer->end() && it->is_string())
        translated = trim_unicode_space(it->get_ref<const std::string&>());
    // One empty field fails the whole step. This error is retryable, since another run of the
    // model may answer better.
    if (translated.empty()) {
      return registry::StepFailed{
          StepError{core::ErrorKind::Other, "The local AI gave an empty translation.", true}};
    }
    // Has to come before the move into `last`, which leaves `translated` without its text.
    write_at_path(out, name, translated);
    last = std::move(translated);
  }
  // Set after the fields, so these two replace members of the same name that the item already had.
  out["translation"] = std::move(last);
  out["translatedTo"] = std::string(language);
  return registry::StepOutput{std::move(out), std::nullopt};
}

}  // namespace talvick::pipelines::nodes::ai
