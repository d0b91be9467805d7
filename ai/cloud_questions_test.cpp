/*
 * Pins the exact wording, folder classes and redaction behind the cloud program checks. The tests
 * share no fixture and call the header's functions directly on small literal inputs. Sizes and
 * texts are compared exactly, so an edit to a prompt has to be matched here.
 */
#include "ai/cloud_questions.h"

#include <gtest/gtest.h>

namespace talvick::ai {
namespace {

using core::Json;

TEST(CloudQuestions, TheFourQuestionsAndTheCheckTexts) {
  std::vector<std::string_view> ids;
  for (const auto& q : check_questions()) ids.push_back(q.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"harmful", "unverified", "quit", "verify"}));
  // Lookup is exact about case, and an id it doesn't know gives null, so callers must test the
  // pointer first.
  EXPECT_EQ(find_check_question("Harmful"), nullptr);
  ASSERT_NE(find_check_question("quit"), nullptr);
  EXPECT_EQ(find_check_question("quit")->text, "Is it safe to quit it or remove the program?");

  const std::string system = check_system_text();
  // Counts bytes, not characters: the … near the end takes three in UTF-8. With the line count
  // below, it catches a change of length anywhere in the text.
  EXPECT_EQ(system.size(), 1360u);
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 15);
  EXPECT_TRUE(system.ends_with(R"( "how_to_verify": ["short concrete step", "…"]})"));
  EXPECT_NE(system.find("\n{\"verdict\": \"safe\" | \"probably_safe\" | \"suspicious\" | \"harmful\" | \"unknown\",\n"),
            std::string::npos);

  // The members are given as b, a and come out as a, b because the JSON object sorts its names, so
  // the order in which facts were gathered doesn't alter the message.
  EXPECT_EQ(check_user_message("Why?", Json{{"b", 1}, {"a", "x"}}),
            "Question: Why?\n\nFacts about the program (JSON):\n{\n  \"a\": \"x\",\n  \"b\": 1\n}");
}

TEST(CloudQuestions, FolderClasses) {
  const std::optional<std::string> win_home = "C:\\Users\\ann";
  const std::optional<std::string> home = "/home/ann/";
  struct Case {
    std::string_view path;
    const std::optional<std::string>& home;
    std::string_view folder;
  };
  const std::optional<std::string> none;
  // Narrower folders win over those around them: C:\Windows\Temp is a temporary folder, not the
  // Windows folder, and Temp inside AppData isn't AppData. C:\Users\anna shows that a home has to
  // end at a separator to match, and the home is accepted with or without a trailing slash.
  const Case cases[] = {
      {"C:\\WINDOWS\\System32\\svchost.exe", none, "Windows system folder"},
      {"C:\\Windows\\SysWOW64\\a.exe", none, "Windows system folder"},
      {"C:\\Windows\\Temp\\x.exe", none, "a temporary folder"},
      {"C:\\Windows\\explorer.exe", none, "Windows folder"},
      {"C:\\Program Files (x86)\\App\\app.exe", none, "Program Files"},
      {"C:\\Users\\ann\\AppData\\Local\\Temp\\x.exe", win_home, "a temporary folder"},
      {"C:\\Users\\ann\\Downloads\\setup.exe", win_home, "the user's Downloads folder"},
      {"C:\\Users\\ann\\Downloads2\\setup.exe", win_home, "the user's Downloads folder"},
      {"C:\\Users\\ann\\Desktop\\a.exe", win_home, "the user's Desktop"},
      {"C:\\Users\\ann\\AppData\\Roaming\\a.exe", win_home, "the user's AppData folder (per-user app files)"},
      {"C:\\Users\\ann\\tools\\a.exe", win_home, "the user's home folder"},
      {"C:\\Users\\anna\\tools\\a.exe", win_home, "another folder"},
      {"C:\\Users\\x\\AppData\\Roaming\\a.exe", none, "the user's AppData folder (per-user app files)"},
      {"/home/ann/Downloads/tool", home, "the user's Downloads folder"},
      {"/home/ann/.local/bin/tool", home, "the user's home folder"},
      {"/usr/bin/tool", home, "another folder"},
      {"/home/ann/tool", none, "another folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_program_folder(c.path, c.home), c.folder) << c.path;
}

TEST(CloudQuestions, CheckFactsNeverCarryThePath) {
  const Json opinion = {{"recognised", false}};
  Json facts = check_facts(Json{{"executable", "~/Downloads/tool"}, {"name", "tool"}},
                           std::string("/home/ann/"), opinion);
  EXPECT_EQ(facts, (Json{{"executable_file", "tool"},
                         {"executable_location", "the user's Downloads folder"},
                         {"local_ai_opinion", opinion},
                         {"name", "tool"}}));
  EXPECT_EQ(check_facts(Json{{"name", "x"}}, std::nullopt, std::nullopt), (Json{{"name", "x"}}));
  // A value that isn't text is removed with nothing put in its place, so neither of the new
  // members appears.
  EXPECT_EQ(check_facts(Json{{"executable", 3}}, std::nullopt, std::nullopt), Json::object());
  EXPECT_EQ(check_facts(Json{{"executable", "/opt/app/"}}, std::nullopt, std::nullopt)["executable_file"], "");
  EXPECT_EQ(check_facts(Json::array(), std::nullopt, std::nullopt), Json::array());
}

TEST(CloudQuestions, RedactJsonReachesEveryText) {
  const auto ids = identifying_strings_from("ann", std::nullopt, "/home/ann", std::nullopt, "annsbox");
  std::vector<std::string> labels;
  // Puts text at two depths, in an array and in an object inside it; the number and the null must
  // come through unchanged.
  const Json out = redact_json(Json{{"a", {"ann runs", 3, {{"b", "on annsbox"}}}}, {"n", nullptr}}, ids, labels);
  EXPECT_EQ(out.dump().find("annsbox"), std::string::npos);
  EXPECT_EQ(out.dump().find("ann "), std::string::npos);
  EXPECT_EQ(out["a"][1], 3);
  EXPECT_TRUE(out["n"].is_null());
  EXPECT_EQ(labels.size(), 2u);
}

}  // namespace
}  // namespace talvick::ai
