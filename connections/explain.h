// "Explain this connection": the facts about one remote of an app, the two chat messages the
// local model gets (shown to the user first, unchanged), the previews kept between the two
// steps, and the model's answer as the window shows it. Only the local model answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "monitor/snapshot.h"

namespace talvick::connections {

inline constexpr std::string_view kExplainTurnLabel = "Explain this connection";
inline constexpr std::string_view kExplainQuestion = "Who is this app talking to, and is it expected?";
inline constexpr std::string_view kPreviewExpired = "this preview expired; ask again";
inline constexpr double kPreviewLifetimeSeconds = 600;

struct ExplainMessage {
  std::string role;
  std::string content;
  friend bool operator==(const ExplainMessage&, const ExplainMessage&) = default;
};

// The facts about one remote, members in byte order of their keys; the byte counts only when
// `with_bytes` (the helper counted them).
[[nodiscard]] core::Json explain_facts(std::string_view app_name,
                                       const monitor::RemoteEndpoint& remote, bool with_bytes);
// The system text and the question with the facts as pretty JSON.
[[nodiscard]] std::vector<ExplainMessage> explain_messages(const core::Json& facts);
// "0 KB", "1000 KB", "1 MB", "1.0 GB" (decimal units, rounded to nearest, ties to even).
[[nodiscard]] std::string size_text(std::uint64_t bytes);
// Control characters removed, white space trimmed, at most 400 characters kept.
[[nodiscard]] std::string clean_answer_text(std::string_view text);

// The format the model must answer in.
[[nodiscard]] core::Json explanation_schema();

struct Explanation {
  std::string who;
  std::string why;
  std::string verdict;
  std::optional<std::string> note;
  std::string model;
};
// The model's answer read and cleaned, with `model` as the name of the model asked; "the
// model's answer wasn't usable: …" when it isn't the shape asked for.
[[nodiscard]] std::expected<Explanation, std::string> read_explanation(std::string_view answer,
                                                                       const std::string& model);
[[nodiscard]] core::OrderedJson explanation_json(const Explanation& e);

// The previews between prepare and send, each sent at most once.
class ExplainPreviews {
 public:
  using Monotonic = std::function<double()>;  // seconds
  explicit ExplainPreviews(Monotonic monotonic = {});

  // Stores the messages under a fresh id (pruning the previews 600 s old or older first).
  [[nodiscard]] std::string store(std::vector<ExplainMessage> messages);
  // Takes the preview out; none when unknown or 600 s old or older.
  [[nodiscard]] std::optional<std::vector<ExplainMessage>> take(const std::string& id);
  void discard(const std::string& id);

 private:
  struct Preview {
    std::vector<ExplainMessage> messages;
    double created = 0;
  };
  double now() const;
  Monotonic monotonic_;
  core::Guarded<std::map<std::string, Preview>> previews_{"explain previews"};
};

// The facts of the remote `ip` of app `app_id` in `snapshot`, as messages; the failure sentence
// ("the app isn't running any more", "that connection isn't listed any more") otherwise.
[[nodiscard]] std::expected<std::vector<ExplainMessage>, std::string> explain_connection_messages(
    const monitor::Snapshot& snapshot, std::string_view app_id, std::string_view ip);

}  // namespace talvick::connections
