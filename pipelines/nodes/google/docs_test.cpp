// Google Docs: a doc's text, placeholders as tables; a doc from a template and text added at
// its end against our Google fake.
#include "pipelines/nodes/google/docs.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "tests/support/google_peer.h"

namespace talvick::pipelines::nodes::google {
namespace {

using core::Json;

// A picked file as the files setting holds it. Its id is the one DocsFake seeds, so steps given
// this entry find a real doc in the fake.
const Json kTemplate{{"id", "tmpl_1"}, {"name", "Contract template"}, {"url", "https://docs.google.com/document/d/tmpl_1/edit"},
                     {"mimeType", "application/vnd.google-apps.document"}};

// Flattens an outcome to one string for comparing. A rejection gets a prefix, so a test can tell
// it from a failure with the same words; any other outcome gives "(no failure)".
std::string failure(const registry::StepOutcome& o) {
  if (auto* f = std::get_if<registry::StepFailed>(&o)) return f->error.message;
  if (auto* r = std::get_if<registry::StepRejected>(&o)) return "rejected: " + r->text;
  return "(no failure)";
}

TEST(DocsText, ParagraphsTablesAndPlaceholders) {
  auto p = [](const char* t) { return Json{{"paragraph", {{"elements", Json::array({{{"textRun", {{"content", t}}}}})}}}}; };
  Json table{{"table", {{"tableRows", Json::array({{{"tableCells", Json::array({{{"content", {p("a\n")}}}, {{"content", {p("b\n")}}}})}},
                                                   {{"tableCells", Json::array({{{"content", {p("c\n")}}}, {{"content", {p("d\n")}}}})}}})}}}};
  std::string text;
  // Each cell's text is followed by a tab and each row by a newline, so the first row reads
  // "a\n\tb\n\t\n". The table of contents is read through its own content, and the section break
  // adds nothing.
  doc_content_text(Json::array({p("Hello\n"), table, {{"tableOfContents", {{"content", {p("TOC\n")}}}}}, {{"sectionBreak", {}}}}), text);
  EXPECT_EQ(text, "Hello\na\n\tb\n\t\nc\n\td\n\t\nTOC\n");
  // Long docs are cut at the limit, at a character's start, inside a paragraph or a table too.
  const std::string wide = std::string(199'999, 'x') + "\u00e9\u00e9";
  // The limit counts bytes. In the second case 199,999 letters leave one byte free and the next
  // character needs two, so the cut falls back to 199,999. In the third the tab after the first
  // cell takes the last byte, so "y" is left out.
  const std::pair<Json, std::size_t> cuts[] = {
      {Json::array({p(std::string(200'001, 'x').c_str()), p("more")}), 200'000},
      {Json::array({p(wide.c_str())}), 199'999},
      {Json::array({{{"table", {{"tableRows", Json::array({{{"tableCells", Json::array({{{"content", {p(std::string(199'999, 'x').c_str())}}},
                                                                                       {{"content", {p("y")}}}})}}})}}}}}),
       200'000},
  };
  for (const auto& [content, size] : cuts) {
    std::string big;
    doc_content_text(content, big);
    EXPECT_EQ(big.size(), size);
    EXPECT_TRUE(core::is_valid_utf8(big));
  }

  // The raw text keeps its inner spaces, so "name" and " Name " are two entries, while the second
  // {{name}} is dropped as a repeat. A slash, an empty pair and a nested opening give no
  // placeholder.
  const auto found = find_doc_placeholders("{{name}} {{ Name }} {{date}} {{a/b}} {{}} {{a {{b}} {{name}} {{customer.city}} {{n}}");
  std::vector<std::string> raws;
  for (const auto& f : found) raws.push_back(f.raw);
  EXPECT_EQ(raws, (std::vector<std::string>{"name", " Name ", "date", "customer.city", "n"}));
  // A line splits at its first colon, so "time: 10:30" keeps 10:30 whole. "note:" stays as an
  // entry with an empty value; the line without a colon and the one without a name are dropped.
  const auto fill = fill_entries(Json{{"fill", "{{ name }}: Zir\nno colon\ntime: 10:30\nnote:\n : x"}}, Json::object());
  ASSERT_EQ(fill.size(), 3u);
  EXPECT_EQ(fill[1].value, "10:30");
  EXPECT_EQ(fill[2].value, "");
  // Names match whatever their case and outer spaces, so one fill line serves both spellings.
  // Without a fill line the input is searched by path, and the number 42 becomes text. A null
  // there counts as unfilled.
  const Pairing pairing = resolve_placeholders(found, fill, Json{{"customer", {{"city", 42}}}, {"n", nullptr}});
  EXPECT_EQ(pairing.filled, (std::vector<std::pair<std::string, std::string>>{{"name", "Zir"}, {" Name ", "Zir"}, {"customer.city", "42"}}));
  EXPECT_EQ(pairing.unfilled, (std::vector<std::string>{"date", "n"}));
  // The search is case-sensitive, so it must carry the raw text, spaces included, exactly as it
  // stands in the doc.
  EXPECT_EQ(replace_text_requests(pairing)[1],
            (Json{{"replaceAllText", {{"containsText", {{"text", "{{ Name }}"}, {"matchCase", true}}}, {"replaceText", "Zir"}}}}));

  std::string many;
  // All 250 names differ, so the drop to 200 comes from kMostPlaceholders and not from removing
  // repeats.
  for (int i = 0; i < 250; ++i) many += "{{p" + std::to_string(i) + "}}";
  EXPECT_EQ(find_doc_placeholders(many).size(), 200u);

  // An input item counts only if it is a Google doc with a usable id: a spreadsheet, or an id with
  // a space inside, gets the same message as no doc. Spaces around an id are trimmed.
  EXPECT_EQ(doc_for_step(Json::object(), Json{{"mimeType", "application/vnd.google-apps.spreadsheet"}, {"fileId", "x"}}, true).error().message,
            "Choose the doc in this step's settings, or put it after a Google Docs trigger.");
  EXPECT_EQ(doc_for_step(Json::object(), Json{{"mimeType", "application/vnd.google-apps.document"}, {"fileId", "a b"}}, true).error().message,
            "Choose the doc in this step's settings, or put it after a Google Docs trigger.");
  EXPECT_EQ(doc_for_step(Json::object(), Json{{"mimeType", "application/vnd.google-apps.document"}, {"fileId", " d1 "}}, true)->id, "d1");
  EXPECT_EQ(doc_for_step(Json::object(), Json::object(), false).error().message, "Choose the doc in this step's settings.");
}

class DocsFake : public ::testing::Test {
 protected:
  // ADD_FAILURE is used because gtest's fatal assertions don't compile in a constructor.
  DocsFake() {
    accounts.connect(host);
    if (!accounts.fake().ready()) ADD_FAILURE() << "the Google fake didn't start";
    (void)accounts.fake().control("/doc", {{"id", "tmpl_1"}, {"title", "Contract template"},
                                           {"text", "Dear {{name}},\nprice: {{price}}\nDate {{ date }}\n"}});
  }
  registry::StepContext context(registry::DryRun dry = registry::DryRun::No) {
    registry::StepContext c{std::string(test::GoogleAccounts::kAccount), host, "N", 0, info, hidden};
    c.testing = dry;
    return c;
  }
  // Must stay declared before accounts, whose initializer uses it: members are built in
  // declaration order.
  test::TestCa ca;
  test::GoogleAccounts accounts{ca, {"https://www.googleapis.com/auth/drive.file"}};
  engine::TestHost host;
  registry::RunInfo info{"r", "P", "Pipe", "N"};
  std::vector<std::string> hidden;
};

TEST_F(DocsFake, ADocFromTheTemplateThenTextAtItsEnd) {
  // The left side of a fill line names a placeholder in the doc; {{who}} on the right, and in the
  // new doc's name, comes from the input. No line covers price.
  const Json settings{{"files", {kTemplate}}, {"name", "Contract \u2013 {{who}}"}, {"fill", "name: {{who}}\ndate: 2 Oct"}};
  const Json input{{"who", "Zir Vuv"}};
  auto dry = from_template_run(context(registry::DryRun::Yes), settings, input);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(dry)) << failure(dry);
  EXPECT_EQ(std::get<registry::StepOutput>(dry).value["wouldCreate"], "Contract \u2013 Zir Vuv");
  EXPECT_EQ(accounts.fake().state()["docs"].size(), 1u);  // nothing made

  auto made = from_template_run(context(), settings, input);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(made)) << failure(made);
  const Json out = std::get<registry::StepOutput>(made).value;
  // Both lists give trimmed names: the template has "{{ date }}", yet "date" is reported.
  EXPECT_EQ(out["filled"], (Json{"name", "date"}));
  EXPECT_EQ(out["unfilled"], (Json{"price"}));
  const std::string id = out["docId"];
  // An unfilled placeholder stays in the copy as it was, and the template itself keeps its text.
  EXPECT_EQ(accounts.fake().state()["docs"][id]["text"], "Dear Zir Vuv,\nprice: {{price}}\nDate 2 Oct\n");
  EXPECT_EQ(accounts.fake().state()["docs"]["tmpl_1"]["text"], "Dear {{name}},\nprice: {{price}}\nDate {{ date }}\n");
  EXPECT_EQ(out["url"], "https://docs.google.com/document/d/" + id + "/edit?usp=drivesdk");

  const Json doc{{"id", id}, {"name", "Contract"}, {"url", out["url"]}, {"mimeType", "application/vnd.google-apps.document"}};
  std::vector<registry::ApprovalRequest> cards;
  host.on_notify_approval = [&](registry::ApprovalRequest r) {
    cards.push_back(r);
    return registry::ApprovalDecision::approved(r.data);
  };
  auto added = append_text_run(context(), Json{{"files", {doc}}, {"text", "Signed by {{who}}."}}, input);
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(added)) << failure(added);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].message, "At the end of \u201cContract\u201d");
  // The doc already ended in a newline and the step puts another before its text, hence the blank
  // line.
  EXPECT_EQ(accounts.fake().state()["docs"][id]["text"], "Dear Zir Vuv,\nprice: {{price}}\nDate 2 Oct\n\nSigned by Zir Vuv.");

  auto read = read_doc_run(context(), Json::object(),
                           Json{{"mimeType", "application/vnd.google-apps.document"}, {"fileId", id}, {"keep", 1}});
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(read)) << failure(read);
  // The item's own fields pass through next to the doc's, and the title is the doc's real one, not
  // the shorter name used in the picked entry.
  EXPECT_EQ(std::get<registry::StepOutput>(read).value["keep"], 1);
  EXPECT_EQ(std::get<registry::StepOutput>(read).value["docTitle"], "Contract \u2013 Zir Vuv");

  // The approver can change the data, and the step must check what comes back: text blanked here
  // ends as a rejection.
  host.on_notify_approval = [&](registry::ApprovalRequest r) {
    r.data["text"] = "  ";
    return registry::ApprovalDecision::approved(r.data);
  };
  EXPECT_EQ(failure(append_text_run(context(), Json{{"files", {doc}}, {"text", "x"}}, input)),
            "rejected: The text was left empty; nothing was added");
  // The handler above is still set, so getting a plain failure shows that blank text is refused
  // before approval is asked.
  EXPECT_EQ(failure(append_text_run(context(), Json{{"files", {doc}}, {"text", " "}}, input)), "The text to add is empty.");
  // An id the fake doesn't know. The message can still name the file because the name comes from
  // the settings.
  Json lost = kTemplate;
  lost["id"] = "gone_1";
  lost["name"] = "Old";
  EXPECT_EQ(failure(from_template_run(context(), Json{{"files", {lost}}, {"name", "n"}}, input)),
            "Can't open \u201cOld\u201d any more: it was deleted, or its access was removed. Choose it again.");
  // A path missing from the input becomes empty text, and the space left over doesn't count as a
  // name.
  EXPECT_EQ(failure(from_template_run(context(), Json{{"files", {kTemplate}}, {"name", "{{nothing}} "}}, input)),
            "The new doc's name came out empty.");
  // The check reports all its problems together instead of stopping at the first.
  EXPECT_EQ(from_template_check(Json{{"name", " "}}), (std::vector<std::string>{"Choose at least one file", "The new doc needs a name"}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::google
