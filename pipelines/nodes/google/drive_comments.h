// Drive's comment triggers (comments, and replies if asked, on the files picked for the trigger,
// each reported once, by its creation time against a per-file memory with a two-minute overlap)
// and the reply and resolve steps that answer them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "pipelines/engine/account_port.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/google/google_files.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/registry/step.h"

namespace talvick::pipelines::nodes::google {

inline constexpr std::int64_t kCommentOverlapMs = 120'000;
inline constexpr int kMostCommentPages = 5;
inline constexpr std::size_t kMostNewComments = 25;

[[nodiscard]] std::string drive_address(std::string_view path);

struct CommentFilters {
  std::string contains;  // trimmed, lower case
  bool include_replies = false;
  bool ignore_mine = true;
  bool mentions_me = false;
};
[[nodiscard]] CommentFilters read_comment_filters(const core::Json& settings);

struct CommentRecord {
  std::string id;
  std::int64_t created = 0;
  core::Json item;
};
[[nodiscard]] core::Json comment_item(const ChosenFile& file, const core::Json& comment,
                                      const core::Json* reply = nullptr);
[[nodiscard]] bool comment_matches_filters(const CommentFilters& filters, const core::Json& item,
                                           std::string_view address);
[[nodiscard]] std::expected<std::vector<CommentRecord>, engine::ApiError> list_file_comments(
    engine::PipelineHost& host, const std::string& account, const ChosenFile& file,
    std::optional<std::int64_t> since_ms, bool include_replies);

class CommentChecker final : public engine::TriggerState {
 public:
  CommentChecker(const core::Json& settings, std::string_view trigger_key, std::optional<std::string> account,
                 std::shared_ptr<engine::PipelineHost> host);
  [[nodiscard]] engine::TriggerItems poll(std::uint64_t at_ms) override;
  [[nodiscard]] std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] std::expected<std::vector<core::Json>, std::string> check(std::int64_t now_ms);

 private:
  std::string key_;
  std::optional<std::string> account_;
  std::optional<std::string> own_email_;
  core::Json settings_;
  std::shared_ptr<engine::PipelineHost> host_;
};

[[nodiscard]] std::unique_ptr<engine::TriggerState> new_comment_checker(const engine::TriggerStart& start);
[[nodiscard]] registry::StepOutcome comment_trigger_run(const registry::StepContext& context,
                                                        const core::Json& settings, const core::Json& input);

// The id under the key when it is a non-empty text of ASCII letters, digits, "-" and "_".
[[nodiscard]] std::optional<std::string> drive_id_from_item(const core::Json& item, const char* key);
// The input's "link", then "fileUrl", that opens this file (and names no other comment).
[[nodiscard]] std::optional<std::string> comment_link_for_approval(const core::Json& input,
                                                                   std::string_view file_id,
                                                                   std::string_view comment_id);
[[nodiscard]] registry::StepOutcome reply_comment_run(const registry::StepContext& context,
                                                      const core::Json& settings, const core::Json& input);
[[nodiscard]] registry::StepOutcome resolve_comment_run(const registry::StepContext& context,
                                                        const core::Json& settings, const core::Json& input);

// The Drive triggers and comment steps in catalog order (the upload comes after them).
[[nodiscard]] std::vector<registry::NodeType> drive_comment_types();

}  // namespace talvick::pipelines::nodes::google
