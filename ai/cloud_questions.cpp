/*
 * Prepares what a cloud model is asked about one process: a fixed question, the system text with
 * the answer's JSON shape, and a user message that joins the question and the facts. check_facts
 * reshapes the facts, replacing the executable's path with its file name and a described kind of
 * folder. The redaction functions pass each string in a JSON value through redact_identifiers and
 * collect what that reports in one list. Apart from the constant question table nothing is kept
 * between calls.
 */
#include "ai/cloud_questions.h"

#include <array>

namespace talvick::ai {

namespace {

constexpr std::array<CheckQuestion, 4> kQuestions{{
    {"harmful", "Is this process harmful to my computer?"},
    {"unverified", "Why isn't it verified, and should I worry about that?"},
    {"quit", "Is it safe to quit it or remove the program?"},
    {"verify", "How can I check whether it's legitimate?"},
}};

// Lower-case ASCII letters, "/" for "\".
std::string normalise_path(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII bytes only, so other UTF-8 text passes through intact. "C:\Users\Ann" becomes
    // "c:/users/ann", the form that the folder tests compare against.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::span<const CheckQuestion> check_questions() { return kQuestions; }

// The id must match exactly. The pointer leads into the constant table and stays valid for the
// whole run; null means an unknown id, so callers must test it.
const CheckQuestion* find_check_question(std::string_view id) {
  for (const auto& q : kQuestions)
    if (q.id == id) return &q;
  return nullptr;
}

// Each array element becomes one line of the prompt. Neighbouring literals without a comma between
// them join into one element, as in the calibration rule, so a dropped comma silently merges two
// lines.
std::string check_system_text() {
  static constexpr std::string_view kLines[] = {
      "You help a non-technical person decide whether a program running on their computer could be harmful.",
      "You get facts from the operating system (Talvick, a system monitor, collected them) and one question.",
      "Rules:",
      "- Judge only from the facts and your general knowledge of software. Don't invent details about this machine.",
      "- Be calibrated. An unsigned or ad-hoc signed program is common and usually fine for open-source tools, "
      "Homebrew packages, developer builds and games; it's a risk signal only together with others: an "
      "unfamiliar name, a temporary or Downloads location, a name imitating a system process, an invalid "
      "signature, or unusual network or CPU use.",
      "- An invalid signature (the file changed after signing) is a stronger warning than an unsigned one.",
      "- If you don't recognise the program, say so; use verdict \"unknown\" when the facts can't decide it.",
      "- Never tell the user to disable security features. Suggest safe, concrete checks.",
      "Answer with only a JSON object, no other text, in this shape:",
      "{\"verdict\": \"safe\" | \"probably_safe\" | \"suspicious\" | \"harmful\" | \"unknown\",",
      " \"confidence\": \"low\" | \"medium\" | \"high\",",
      " \"what_it_is\": \"one sentence\",",
      " \"answer\": \"two or three sentences answering the question directly\",",
      " \"reasons\": [\"short reason\", \"\xE2\x80\xA6\"],",
      " \"recommendation\": \"one sentence: what to do now\",",
      " \"how_to_verify\": [\"short concrete step\", \"\xE2\x80\xA6\"]}",
  };
  std::string out;
  for (std::string_view line : kLines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string check_user_message(std::string_view question, const core::Json& facts) {
  std::string out = "Question: ";
  out += question;
  out += "\n\nFacts about the program (JSON):\n";
  out += facts.dump(2);
  return out;
}

// The first match wins, so narrow folders must be tested before the wider ones that contain them.
// "C:\Users\Ann\AppData\Local\Temp\x.exe" is "a temporary folder", although it also lies in
// AppData and perhaps in the home folder.
std::string_view classify_program_folder(std::string_view path, const std::optional<std::string>& home) {
  const std::string p = normalise_path(path);
  std::optional<std::string> h;
  if (home) {
    h = normalise_path(*home);
    while (!h->empty() && h->back() == '/') h->pop_back();
  }
  // The slash put after the home folder keeps a longer name from matching: with the home
  // "/users/ann", "/users/anna/x" is not under it. Without a known home this is false for every
  // path.
  const auto under_home = [&](std::string_view sub) {
    return h && std::string_view(p).starts_with(*h + "/" + std::string(sub));
  };
  if (contains(p, "/windows/system32/") || contains(p, "/windows/syswow64/")) return "Windows system folder";
  if (contains(p, "/windows/temp/")) return "a temporary folder";
  if (contains(p, "/windows/")) return "Windows folder";
  if (contains(p, "/program files")) return "Program Files";
  if (contains(p, "/appdata/local/temp/")) return "a temporary folder";
  if (under_home("downloads")) return "the user's Downloads folder";
  if (under_home("desktop")) return "the user's Desktop";
  if (contains(p, "/appdata/")) return "the user's AppData folder (per-user app files)";
  if (under_home("")) return "the user's home folder";
  return "another folder";
}

core::Json check_facts(core::Json facts, const std::optional<std::string>& home,
                       const std::optional<core::Json>& local_opinion) {
  // Anything but an object comes back unchanged, and without the local opinion.
  if (!facts.is_object()) return facts;
  std::optional<std::string> path;
  if (auto it = facts.find("executable"); it != facts.end()) {
    // The path is copied out before the erase, which ends the iterator's life. A value that isn't
    // a string is erased as well, but then no file or location is added.
    if (it->is_string()) path = it->get<std::string>();
    facts.erase(it);
  }
  if (path) {
    // Expanded so that the folder test can recognise the home: "~/Downloads/a" with the home
    // "/Users/ann/" becomes "/Users/ann/Downloads/a".
    if (path->starts_with("~") && home) {
      std::string base = *home;
      while (!base.empty() && base.back() == '/') base.pop_back();
      *path = base + path->substr(1);
    }
    // Accepts both separators whatever the platform: "C:\Tools\a.exe" gives "a.exe". A path
    // without a separator is itself the file name.
    const auto cut = path->find_last_of("/\\");
    facts["executable_file"] = cut == std::string::npos ? *path : path->substr(cut + 1);
    facts["executable_location"] = classify_program_folder(*path, home);
  }
  if (local_opinion) facts["local_ai_opinion"] = *local_opinion;
  return facts;
}

// Works on a copy, for callers that still need the original value.
core::Json redact_json(const core::Json& value, const IdentifyingStrings& identifying,
                       std::vector<std::string>& redactions) {
  core::Json out = value;
  redact_json_in_place(out, identifying, redactions);
  return out;
}

void redact_json_in_place(core::Json& value, const IdentifyingStrings& identifying,
                          std::vector<std::string>& redactions) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text = redact_identifiers(text, identifying, redactions);
    return;
  }
  // Going through an object visits its values, so its keys stay as they are. Numbers, booleans and
  // null are left alone, and nested values add to the same `redactions` list.
  if (value.is_array() || value.is_object())
    for (auto& item : value) redact_json_in_place(item, identifying, redactions);
}

}  // namespace talvick::ai
