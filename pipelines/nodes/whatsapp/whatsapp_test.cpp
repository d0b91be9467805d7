// WhatsApp's readers of what the user typed by tables (numbers, language codes, template values,
// the output item), and the catalog entries against their golden file.
#include "pipelines/nodes/whatsapp/whatsapp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::whatsapp {
namespace {

// Checks the text readers with tables of typed input and expected result, then checks the catalog
// entries as data, with no server or account involved. The reader cases sit on both sides of each
// limit, and where a reader refuses, the exact sentence is compared, because that is what the user
// sees. The catalog tests pin the order of the entries, their defaults and their checks before
// comparing the whole catalog with its golden file.
TEST(WhatsAppText, PhoneNumbers) {
  const auto with_plus = [](std::string_view typed) {
    return fmt::format(
        "Write \u201c{}\u201d with + and the country code, such as +90 532 123 45 67.", typed);
  };
  const auto not_a_number = [](std::string_view typed) {
    return fmt::format("\u201c{}\u201d isn't a phone number.", typed);
  };
  struct Case {
    std::string typed;
    std::string number;  // empty: the error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"+90 532 123 45 67", "+905321234567", ""},
      {"+90 (532) 123-45-67", "+905321234567", ""},
      {"  +1.202.555.0143 ", "+12025550143", ""},
      {"+1234567", "+1234567", ""},
      {"905321234567", "", with_plus("905321234567")},
      {"00905321234567", "", with_plus("00905321234567")},
      {"   ", "", with_plus("")},
      {"+123456", "", not_a_number("+123456")},
      {"+1234567890123456", "", not_a_number("+1234567890123456")},
      {"+90 532 ABC", "", not_a_number("+90 532 ABC")},
      {"+90\t532 123 45 67", "", not_a_number("+90\t532 123 45 67")},
      {"+90\u00a0532 123 45 67", "", not_a_number("+90\u00a0532 123 45 67")},
  };
  for (const auto& c : cases) {
    auto got = normalize_phone_number(c.typed);
    if (c.number.empty()) {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << c.typed << ": " << got.error();
      EXPECT_EQ(*got, c.number);
    }
  }
}

TEST(WhatsAppText, LanguageCodes) {
  // Surrounding spaces are allowed, and zh_Hant sits right at the limit of seven characters.
  for (std::string_view code : {"en_US", "tr", "pt_BR", "zh_Hant", " en_US "})
    EXPECT_TRUE(check_template_language(code)) << code;
  // Each code breaks a different rule: upper-case start, hyphen, digits, too short, too long, and
  // braces. The last one shows that a {{field}} is not accepted as a language.
  for (std::string_view code : {"EN", "en-US", "es_419", "e", "english_us", "{{lang}}"}) {
    auto got = check_template_language(code);
    ASSERT_FALSE(got) << code;
    EXPECT_EQ(
        got.error(),
        fmt::format("\u201c{}\u201d isn't a template language code. Use the one WhatsApp Manager "
                    "shows, such as en_US or tr.",
                    code));
  }
}

TEST(WhatsAppText, TemplateValuesAreAllNamedOrAllPositional) {
  // Builds the expected parameters without parameter_name, the only thing that sets them apart
  // from the named form.
  auto positional = [](std::vector<std::string> texts) {
    std::vector<Json> out;
    for (auto& t : texts) out.push_back({{"type", "text"}, {"text", t}});
    return out;
  };
  auto named = [](std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<Json> out;
    for (auto& [n, t] : pairs)
      out.push_back({{"type", "text"}, {"parameter_name", n}, {"text", t}});
    return out;
  };
  struct Case {
    std::string text;
    std::vector<Json> parameters;
  };
  // One line that doesn't split turns the whole list positional, and the lines that did split then
  // keep their full text: "name=Zir" is sent as that value, not as Zir. A line splits at its first
  // "=", so a=b=c gives a the value b=c. A value of 1,025 characters is cut to 1,024 and gets an
  // ellipsis instead of being refused.
  const std::vector<Case> cases = {
      {"", {}},
      {"Zir\r\n\r\n  42  \r\n", positional({"Zir", "42"})},
      {"name = Zir\norder=42", named({{"name", "Zir"}, {"order", "42"}})},
      {"a=b=c", named({{"a", "b=c"}})},
      {"name=Zir\nName=Zir", positional({"name=Zir", "Name=Zir"})},
      {"name=Zir\n1st=Zir", positional({"name=Zir", "1st=Zir"})},
      {"name=Zir\n=Zir", positional({"name=Zir", "=Zir"})},
      {std::string(1025, 'v'), positional({std::string(1024, 'v') + "\u2026"})},
  };
  for (const auto& c : cases) {
    auto got = template_parameters(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.parameters) << c.text;
  }
  std::string twenty, twenty_one;
  // The text has a blank line after every value, so this also shows that blank lines don't count
  // towards the limit: 40 line breaks, but 20 values.
  for (int i = 0; i < 20; ++i) twenty += "v\n\n";
  twenty_one = twenty + "v";
  EXPECT_EQ(template_parameters(twenty)->size(), 20u);
  EXPECT_EQ(template_parameters(twenty_one).error(), "A template takes at most 20 values here.");
}

TEST(WhatsAppText, OutputFromInput) {
  // An object passes through unchanged and null becomes an empty object. Anything else, even an
  // array, is wrapped under "input", so later steps can always read fields.
  EXPECT_EQ(output_from_input("hello"), (Json{{"input", "hello"}}));
  EXPECT_EQ(output_from_input(Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_EQ(output_from_input(nullptr), Json::object());
  EXPECT_EQ(output_from_input(Json::array({1})), (Json{{"input", {1}}}));
}

TEST(WhatsAppCatalog, TypesAndDefaults) {
  const auto types = whatsapp_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) {
    ids.push_back(t.type_id);
    EXPECT_EQ(t.category, "whatsapp");
    // A step's own defaults must satisfy its schema, even though fields such as to start out
    // empty.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty())
        << t.type_id;
  }
  // The order is part of the check, since the lines below reach the template and text entries by
  // index 2 and 3.
  EXPECT_EQ(ids,
            (std::vector<std::string_view>{"whatsapp.provider", "whatsapp.account",
                                           "whatsapp.action.template", "whatsapp.action.text"}));
  EXPECT_EQ(types[2].default_config, (Json{{"to", ""},
                                           {"template", ""},
                                           {"language", "en_US"},
                                           {"values", ""},
                                           {"confirm", true},
                                           {"practice", false},
                                           {"retries", 1}}));
  EXPECT_EQ(types[3].default_config, (Json{{"to", ""},
                                           {"text", ""},
                                           {"preview", false},
                                           {"confirm", true},
                                           {"practice", false},
                                           {"retries", 1}}));
  EXPECT_TRUE(types[2].cost);
  EXPECT_FALSE(types[3].cost);
  // A single space counts as empty. The absent language isn't reported, so only the two named
  // settings are checked for being filled in.
  EXPECT_EQ(types[2].check_fn(Json{{"to", " "}, {"template", ""}}),
            (std::vector<std::string>{"To is empty", "Template is empty"}));
  EXPECT_EQ(types[3].check_fn(Json{{"to", "+1 202 555 0143"}, {"text", ""}}),
            (std::vector<std::string>{"Message is empty"}));
}

TEST(WhatsAppCatalog, MatchesTheGoldenFile) {
  registry::Registry r{{}, whatsapp_catalog()};
  // The line break is added here so that the text matches a golden file that ends with one.
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/whatsapp/testdata/catalog.json",
                        registry::registry_json_text(r) + "\n");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::whatsapp
