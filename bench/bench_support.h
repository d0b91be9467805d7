// What several benchmarks share: a temporary folder of their own and a step made in one line.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/json.h"
#include "core/random.h"
#include "pipelines/store/records.h"

namespace talvick::bench {

// TALVICK_BENCH_SHORT=1 (scripts/test's short run): each figure from a few runs.
inline bool short_mode() {
  const char* v = std::getenv("TALVICK_BENCH_SHORT");
  return v && *v == '1';
}

class BenchDir {
 public:
  BenchDir()
      : path_(std::filesystem::temp_directory_path() / ("talvick-bench-" + core::random_hex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline pipelines::store::Node step_node(std::string id, std::string type,
                                        pipelines::store::NodeKind kind, core::Json config) {
  pipelines::store::Node n;
  n.id = std::move(id);
  n.type_id = std::move(type);
  n.kind = kind;
  n.config = std::move(config);
  return n;
}

// A schedule, an If, a notification and a text file, with the id "pipeline-{i}"; every other one
// switched on.
inline pipelines::store::Workflow four_step_pipeline(int i) {
  using pipelines::store::NodeKind;
  pipelines::store::Workflow wf;
  wf.id = "pipeline-" + std::to_string(i);
  wf.name = "Pipeline " + std::to_string(i);
  wf.enabled = i % 2 == 0;
  wf.nodes = {step_node("t", "local.schedule.every", NodeKind::Trigger, {{"every", 5}, {"unit", "minutes"}}),
              step_node("if", "logic.if", NodeKind::Logic, nullptr),
              step_node("n", "local.notify.desktop", NodeKind::Action, {{"title", "Hi"}, {"body", "{{firedAt}}"}}),
              step_node("f", "local.file.write", NodeKind::Action, {{"folder", "/tmp/out"}, {"text", "x"}})};
  wf.edges = {{"e1", "t", "out", "if", "in"}, {"e2", "if", "true", "n", "in"}, {"e3", "if", "false", "f", "in"}};
  wf.created_at = wf.updated_at = 1000 + static_cast<std::uint64_t>(i);
  return wf;
}

}  // namespace talvick::bench
