// What a cloud question is made of besides the chat itself: the four fixed questions about a
// running program, the system text and user message of such a check, the facts sent with it
// (the program's folder as a class, never its path), and the redaction of a whole JSON value.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/redaction.h"
#include "core/json.h"

namespace talvick::ai {

struct CheckQuestion {
  std::string_view id;
  std::string_view text;
};
// "harmful", "unverified", "quit", "verify", in that order.
[[nodiscard]] std::span<const CheckQuestion> check_questions();
[[nodiscard]] const CheckQuestion* find_check_question(std::string_view id);

// The system text of every program check: the rules and the JSON shape of the answer.
[[nodiscard]] std::string check_system_text();
// "Question: …\n\nFacts about the program (JSON):\n" and the facts as pretty JSON.
[[nodiscard]] std::string check_user_message(std::string_view question, const core::Json& facts);

// One of "Windows system folder", "a temporary folder", …, "another folder".
[[nodiscard]] std::string_view classify_program_folder(std::string_view path,
                                                       const std::optional<std::string>& home);

// The facts of a check from the descriptions' facts: "executable" taken out, its file name and
// folder class put in, and the local AI's stored opinion when there is one. A value that isn't an
// object goes out unchanged.
[[nodiscard]] core::Json check_facts(core::Json facts, const std::optional<std::string>& home,
                                     const std::optional<core::Json>& local_opinion);

// Every text inside `value` redacted; the labels of what was taken out join `redactions`.
[[nodiscard]] core::Json redact_json(const core::Json& value, const IdentifyingStrings& identifying,
                                     std::vector<std::string>& redactions);
// The same, changing `value` where it stands (no copy of its arrays and objects).
void redact_json_in_place(core::Json& value, const IdentifyingStrings& identifying,
                          std::vector<std::string>& redactions);

}  // namespace talvick::ai
